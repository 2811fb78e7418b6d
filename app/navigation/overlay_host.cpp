/*
 * Shows dialogs, slide-overs, toasts and banners over one surface widget and reports how each
 * ended through a future. open() queues an overlay, pump() presents the head of the queue once its
 * slot is free, and finish() takes a shown one down, completes its result and pumps again. Dialogs
 * and slide-overs share a stack of modals, while toast and banner have one place each. Escape, a
 * press on the scrim, a toast's expiry, close() and deletion of a shown overlay's content all lead
 * to finish(). holdInput() keeps what lies beneath the top modal disabled.
 */
#include "navigation/overlay_host.h"

#include "design/metrics.h"
#include "design/theme.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <iterator>

namespace velmor {

namespace {

constexpr int kEdgeMargin = design::Spacing::xxl;

// The size `content` really takes when it asks for `wanted` and `room` is what there is:
// setGeometry() holds a widget to its own width and height limits whatever it is given, so a
// placement worked out from the hint alone is off by the difference. A height that follows the
// width is asked for at the width it gets.
QSize fitted(const QWidget &content, QSize wanted, QSize room) {
    // The content's own minimum wins over the room: a wish of 600 in a room of 400 with a minimum
    // of 450 gives 450. A negative room counts as zero, and raising the upper bound to the minimum
    // keeps the range valid for std::clamp.
    const int width = std::clamp(std::min(wanted.width(), std::max(room.width(), 0)), content.minimumWidth(),
                                 std::max(content.minimumWidth(), content.maximumWidth()));
    int height = wanted.height();
    if (content.hasHeightForWidth()) {
        // A negative answer means no height for this width, so the hint's height stays.
        if (const int needed = content.heightForWidth(width); needed >= 0) {
            height = needed;
        }
    }
    height = std::clamp(std::min(height, std::max(room.height(), 0)), content.minimumHeight(),
                        std::max(content.minimumHeight(), content.maximumHeight()));
    return {width, height};
}

// The dimmed layer under a modal overlay; a press on it is a dismissal.
class Scrim final : public QWidget {
public:
    explicit Scrim(QWidget *parent) : QWidget(parent) {
        setObjectName(QStringLiteral("overlayScrim"));
        setAttribute(Qt::WA_NoSystemBackground);
    }
    std::function<void()> onPress;

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter(this).fillRect(rect(), design::VelmorTheme::current().colors.scrim);
    }
    void mousePressEvent(QMouseEvent *event) override {
        // Accepted, so the press does not travel on to the surface beneath.
        event->accept();
        if (onPress) {
            onPress();
        }
    }
};

constexpr const char *kSurfaceProperty = "velmorOverlaySurface";

// The surface as assistive technology sees it: while a modal overlay shows, its children are what
// stands above the overlays; the page and the overlays beneath are out of reach, as they are for
// the keyboard and the pointer.
class SurfaceAccessible final : public QAccessibleWidget {
public:
    explicit SurfaceAccessible(QWidget *surface)
        : QAccessibleWidget(surface, surface->isWindow() ? QAccessible::Window : QAccessible::Client) {}

    int childCount() const override {
        const auto above = reachable();
        return above ? int(above->size()) : QAccessibleWidget::childCount();
    }
    QAccessibleInterface *child(int index) const override {
        const auto above = reachable();
        if (!above) {
            return QAccessibleWidget::child(index);
        }
        // The index counts within the reachable widgets here, so it must agree with childCount()
        // and indexOfChild(), which use the same list.
        return index >= 0 && index < above->size() ? QAccessible::queryAccessibleInterface(above->at(index)) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface *child) const override {
        const auto above = reachable();
        if (!above) {
            return QAccessibleWidget::indexOfChild(child);
        }
        return child ? int(above->indexOf(qobject_cast<QWidget *>(child->object()))) : -1;
    }

private:
    std::optional<QList<QWidget *>> reachable() const {
        // Looked up on each call, so the answer follows overlays as they come and go. An empty
        // list means no modal shows, and the callers then fall back to the ordinary children.
        const auto *host =
            widget()->findChild<OverlayHost *>(QStringLiteral("overlayHost"), Qt::FindDirectChildrenOnly);
        QList<QWidget *> above = host ? host->aboveModals() : QList<QWidget *>();
        if (above.isEmpty()) {
            return std::nullopt;
        }
        return above;
    }
};

QAccessibleInterface *surfaceAccessible(const QString &, QObject *object) {
    auto *widget = qobject_cast<QWidget *>(object);
    // Qt asks this factory about other objects as well; null leaves those to the usual interfaces.
    return widget && widget->property(kSurfaceProperty).toBool() ? new SurfaceAccessible(widget) : nullptr;
}

} // namespace

// Picks the widget that gets the focus when `content` appears: the first enabled one in Tab order
// that accepts Tab. The focus chain is a ring through the whole window, so widgets outside
// `content` are skipped and the walk ends when it comes round. isVisibleTo() also works before
// `content` itself is shown. Without a match `content` is returned, as it is when it has a focus
// proxy, since setFocus() forwards to that.
QWidget *initialFocusOf(QWidget *content) {
    if (content->focusProxy()) {
        return content;
    }
    for (QWidget *at = content->nextInFocusChain(); at && at != content; at = at->nextInFocusChain()) {
        if (content->isAncestorOf(at) && at->isEnabled() && at->isVisibleTo(content) &&
            (at->focusPolicy() & Qt::TabFocus)) {
            return at;
        }
    }
    return content;
}

OverlayHost::OverlayHost(QWidget *surface) : QObject(surface), surface_(surface) {
    setObjectName(QStringLiteral("overlayHost"));
    surface->installEventFilter(this);
    // The factory is registered once per process, however many hosts are made.
    static const bool installed = [] {
        QAccessible::installFactory(&surfaceAccessible);
        return true;
    }();
    (void)installed;
    // Has to be set before an interface is asked for again, because surfaceAccessible() goes by
    // this mark.
    surface->setProperty(kSurfaceProperty, true);
    // One made before the surface had overlays is the plain kind: the next one asked for is ours.
    if (QAccessibleInterface *plain = QAccessible::queryAccessibleInterface(surface);
        plain && !dynamic_cast<SurfaceAccessible *>(plain)) {
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(plain));
    }
}

OverlayHost::~OverlayHost() {
    // Whoever waits on an overlay hears that it is gone.
    for (const auto &entry : queue_) {
        entry->result.complete(QVariant());
    }
    for (const auto &held : modals_) {
        held->result.complete(QVariant());
    }
    for (const auto *held : {&toast_, &banner_}) {
        if (*held) {
            (*held)->result.complete(QVariant());
        }
    }
}

QList<QWidget *> OverlayHost::aboveModals() const {
    QList<QWidget *> above;
    // The top scrim stands for its overlay too, as the content is its child. The toast is listed
    // because holdInput() leaves it usable; a banner is not, since it belongs to the page.
    if (const auto &held = top(); held && held->scrim) {
        above << held->scrim.data();
        if (toast_ && toast_->content) {
            above << toast_->content.data();
        }
    }
    return above;
}

OverlayHost::Slot OverlayHost::slotOf(OverlayKind kind) {
    switch (kind) {
    case OverlayKind::dialog:
    case OverlayKind::slideOver:
        return Slot::modal;
    case OverlayKind::toast:
        return Slot::toast;
    case OverlayKind::banner:
        return Slot::banner;
    }
    return Slot::modal;
}

bool OverlayHost::isFree(Slot which) const {
    switch (which) {
    case Slot::modal:
        // A queued modal waits until the whole stack is gone, not just the top one.
        return modals_.empty();
    case Slot::toast:
        return !toast_;
    case Slot::banner:
        return !banner_;
    }
    return false;
}

// Returns a reference to avoid a copy, with a shared null for the empty stack. It points into
// modals_, so it must not be used after the stack has changed.
const std::shared_ptr<OverlayHost::Entry> &OverlayHost::top() const {
    static const std::shared_ptr<Entry> none;
    return modals_.empty() ? none : modals_.back();
}

runtime::Future<QVariant> OverlayHost::open(QWidget *content, OverlayOptions options) {
    auto entry = std::make_shared<Entry>();
    entry->content = content;
    entry->options = options;
    // Taken now, because the entry is moved into the queue below.
    auto future = entry->result.future();
    content->hide();
    content->setParent(surface_);
    const auto &above = top();
    // An example is a confirmation opened by a button inside the dialog on top, with that button
    // as `from`. Queued, it would wait for the dialog to close while the dialog waits for its
    // answer. Without `from`, a modal queues like the rest.
    if (slotOf(options.kind) == Slot::modal && above && above->content && options.from &&
        (above->content == options.from || above->content->isAncestorOf(options.from))) {
        // Asked for by the overlay on top, which waits for the answer: it cannot wait its turn.
        present(entry);
        return future;
    }
    queue_.push_back(std::move(entry));
    pump();
    return future;
}

void OverlayHost::close(QWidget *content, QVariant result) {
    for (const auto &held : modals_) {
        if (held->content == content) {
            finish(held, std::move(result));
            return;
        }
    }
    for (const auto *held : {&toast_, &banner_}) {
        if (*held && (*held)->content == content) {
            finish(*held, std::move(result));
            return;
        }
    }
    // Not shown, so it may still be waiting. Content found nowhere is ignored.
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if ((*it)->content == content) {
            const auto entry = *it;
            queue_.erase(it);
            entry->result.complete(std::move(result));
            if (entry->content) {
                entry->content->deleteLater();
            }
            // The one removed may have been the head that held up the others: with a dialog
            // showing, a second dialog waiting and a toast behind it, closing the second lets the
            // toast appear.
            pump();
            return;
        }
    }
}

QWidget *OverlayHost::shown(OverlayKind kind) const {
    switch (slotOf(kind)) {
    case Slot::modal:
        // Dialogs and slide-overs share a slot, so asking for one kind can return the other.
        return top() ? top()->content.data() : nullptr;
    case Slot::toast:
        return toast_ ? toast_->content.data() : nullptr;
    case Slot::banner:
        return banner_ ? banner_->content.data() : nullptr;
    }
    return nullptr;
}

void OverlayHost::pump() {
    while (!queue_.empty()) {
        const auto head = queue_.front();
        if (!head->content) {
            // Deleted by its owner while it waited.
            queue_.pop_front();
            head->result.complete(QVariant());
            continue;
        }
        // Strictly first come, first served: a head whose slot is taken also holds back later
        // overlays whose own slot is free.
        if (!isFree(slotOf(head->options.kind))) {
            return;
        }
        // Removed before it is presented, because holdInput() passes over whatever is still
        // queued, and a banner opening beneath a modal would then stay enabled.
        queue_.pop_front();
        present(head);
    }
}

void OverlayHost::present(const std::shared_ptr<Entry> &entry) {
    switch (slotOf(entry->options.kind)) {
    case Slot::modal:
        modals_.push_back(entry);
        break;
    case Slot::toast:
        toast_ = entry;
        break;
    case Slot::banner:
        banner_ = entry;
        break;
    }
    QWidget *content = entry->content.data();
    content->installEventFilter(this);
    {
        // Deleted by its owner while shown: its place frees up like on a dismissal.
        std::weak_ptr<Entry> weak = entry;
        // Holds the entry weakly, as do the other callbacks here, so a late call after the entry
        // is gone does nothing.
        connect(content, &QObject::destroyed, this, [this, weak] {
            if (auto held = weak.lock()) {
                finish(held, QVariant());
            }
        });
    }
    if (slotOf(entry->options.kind) == Slot::modal) {
        // Noted before the scrim appears and the focus moves, so that finish() can give it back.
        entry->focusBefore = QApplication::focusWidget();
        auto *scrim = new Scrim(surface_);
        std::weak_ptr<Entry> weak = entry;
        scrim->onPress = [this, weak] {
            if (auto held = weak.lock(); held && held->options.dismissible) {
                finish(held, QVariant());
            }
        };
        scrim->installEventFilter(this);
        entry->scrim = scrim;
        // As a child of the scrim, the content escapes holdInput(), which disables direct children
        // of the surface other than the top scrim.
        content->setParent(scrim);
        scrim->setGeometry(surface_->rect());
        scrim->show();
        scrim->raise();
    } else if (entry->options.kind == OverlayKind::banner && top() && top()->scrim) {
        // A banner belongs to the page: beneath a modal overlay that shows.
        content->stackUnder(modals_.front()->scrim);
    } else {
        content->raise();
    }
    // Placed before it is shown, so it does not first appear somewhere else.
    place(*entry);
    content->show();
    if (entry->scrim || entry->options.kind == OverlayKind::toast) {
        content->raise();
    }
    // Comes before the focus is set, because disabling the widget that has the focus makes Qt move
    // it.
    holdInput();
    if (entry->scrim) {
        // A focus proxy names where the focus starts. Kept, it would make the overlay itself say it
        // has the focus (a screen reader then takes it for the focused control), and Qt's Tab
        // skips controls that come before the proxy.
        QWidget *first = content->focusProxy();
        content->setFocusProxy(nullptr);
        (first ? first : initialFocusOf(content))->setFocus(Qt::PopupFocusReason);
    }
    if (entry->options.kind == OverlayKind::toast) {
        std::weak_ptr<Entry> weak = entry;
        entry->expiry = runtime::Scheduler::instance().schedule(entry->options.duration, [this, weak] {
            if (auto held = weak.lock()) {
                finish(held, QVariant());
            }
        });
    }
}

// Takes the entry by value on purpose: callers pass references to toast_, banner_ or an element of
// modals_, which are reset or erased below while the entry is still needed.
void OverlayHost::finish(std::shared_ptr<Entry> entry, QVariant result) {
    // A modal overlay closes with those that stand above it: they asked on its behalf.
    std::vector<std::shared_ptr<Entry>> closing;
    switch (slotOf(entry->options.kind)) {
    case Slot::modal: {
        const auto at = std::find(modals_.begin(), modals_.end(), entry);
        // An entry that is no longer held has been finished already, so the first dismissal wins
        // and its result is completed once. The toast and banner cases check the same.
        if (at == modals_.end()) {
            return;
        }
        // Collected from the top down: with A, B and C stacked, finishing B closes C and then B,
        // and A stays.
        closing.assign(std::make_reverse_iterator(modals_.end()), std::make_reverse_iterator(at));
        modals_.erase(at, modals_.end());
        break;
    }
    case Slot::toast:
        if (toast_ != entry) {
            return;
        }
        toast_.reset();
        closing.push_back(entry);
        break;
    case Slot::banner:
        if (banner_ != entry) {
            return;
        }
        banner_.reset();
        closing.push_back(entry);
        break;
    }
    for (const auto &gone : closing) {
        gone->expiry.cancel();
        if (QWidget *content = gone->content.data()) {
            // Without this, the deletion requested below would come back through the destroyed
            // signal.
            content->disconnect(this);
            content->removeEventFilter(this);
            content->hide();
            // Deferred, because the dismissal may come from an event that the content or its scrim
            // is still handling.
            content->deleteLater();
        }
        if (QWidget *scrim = gone->scrim.data()) {
            scrim->hide();
            scrim->deleteLater();
        }
    }
    if (slotOf(entry->options.kind) == Slot::modal) {
        // Has to run before the focus goes back: the earlier widget may still be disabled, and
        // would then fail the check below.
        holdInput();
        QWidget *before = entry->focusBefore.data();
        if (before && before->isVisible() && before->isEnabled()) {
            before->setFocus(Qt::PopupFocusReason);
        } else if (const auto &beneath = top(); beneath && beneath->content) {
            // Focus never falls to the page while an overlay still shows.
            initialFocusOf(beneath->content)->setFocus(Qt::PopupFocusReason);
        }
    }
    // The one asked for last hears first: the one beneath waited for it.
    for (const auto &gone : closing) {
        // Just the entry asked to finish carries the result; those above it end with an empty one.
        // It is the last in the list, so moving the result out is fine. By now the overlays are
        // off the host's lists, so whoever reacts at once can open another.
        gone->result.complete(gone == entry ? std::move(result) : QVariant());
    }
    pump();
}

// Works out afresh what must be disabled, then compares that with inert_, the widgets it disabled
// earlier. It therefore has to run after each change of the modal stack. With no modal left the
// list is empty and everything still in inert_ is enabled again.
void OverlayHost::holdInput() {
    if (!surface_) {
        return;
    }
    QWidget *above = top() ? top()->scrim.data() : nullptr;
    const auto waiting = [this](const QWidget *widget) {
        return std::any_of(queue_.begin(), queue_.end(), [widget](const auto &e) { return e->content == widget; });
    };
    std::vector<QWidget *> beneath;
    if (above) {
        for (QObject *child : surface_->children()) {
            auto *widget = qobject_cast<QWidget *>(child);
            // Left alone are the top scrim, separate windows, the shown toast and overlays still
            // waiting. Scrims lower in the stack are not exempt, so the overlays in them go inert
            // with the page.
            if (!widget || widget == above || widget->isWindow() || (toast_ && widget == toast_->content) ||
                waiting(widget)) {
                continue;
            }
            beneath.push_back(widget);
        }
    }
    // Enable again what is no longer beneath; a widget disabled by its own screen stays so.
    std::vector<QPointer<QWidget>> held;
    for (const QPointer<QWidget> &widget : inert_) {
        if (!widget) {
            continue;
        }
        if (std::find(beneath.begin(), beneath.end(), widget.data()) == beneath.end()) {
            widget->setEnabled(true);
        } else {
            held.push_back(widget);
        }
    }
    for (QWidget *widget : beneath) {
        // Qt sets this attribute on a widget that was disabled explicitly. It covers those a
        // screen disabled itself, which must not enter inert_ or they would be enabled later, and
        // those already carried over above, which would otherwise be listed twice.
        if (widget->testAttribute(Qt::WA_ForceDisabled)) {
            continue;
        }
        widget->setEnabled(false);
        held.emplace_back(widget);
    }
    inert_ = std::move(held);
}

void OverlayHost::place(const Entry &entry) const {
    QWidget *content = entry.content.data();
    if (!content || !surface_) {
        return;
    }
    const QRect area = surface_->rect();
    if (QLayout *layout = content->layout()) {
        // Placed before it is shown: its layout has not yet set its limits.
        layout->activate();
    }
    // The hint may be smaller than the minimum hint, so the larger of each dimension counts.
    QSize size = content->sizeHint().expandedTo(content->minimumSizeHint());
    switch (entry.options.kind) {
    case OverlayKind::dialog: {
        size = fitted(*content, size, area.size() - QSize(2 * kEdgeMargin, 2 * kEdgeMargin));
        if (entry.scrim) {
            entry.scrim->setGeometry(area);
        }
        // Centred in the scrim, which covers the surface, so both share coordinates: 400 by 300 in
        // an area of 1000 by 700 lands at 300, 200.
        content->setGeometry((area.width() - size.width()) / 2, (area.height() - size.height()) / 2, size.width(),
                             size.height());
        break;
    }
    case OverlayKind::slideOver: {
        const int width = fitted(*content, size, area.size()).width();
        if (entry.scrim) {
            entry.scrim->setGeometry(area);
        }
        const bool rightToLeft = surface_->layoutDirection() == Qt::RightToLeft;
        // Full height at the trailing edge: a panel 360 wide in an area of 1000 starts at 640, or
        // at 0 in a right-to-left layout.
        content->setGeometry(rightToLeft ? 0 : area.width() - width, 0, width, area.height());
        break;
    }
    case OverlayKind::toast: {
        size = fitted(*content, size, area.size() - QSize(2 * kEdgeMargin, 2 * kEdgeMargin));
        // Centred across, with its lower edge one margin above the bottom of the surface.
        content->setGeometry((area.width() - size.width()) / 2, area.height() - kEdgeMargin - size.height(),
                             size.width(), size.height());
        break;
    }
    case OverlayKind::banner:
        content->setGeometry(0, 0, area.width(), std::min(size.height(), area.height()));
        break;
    }
}

void OverlayHost::placeAll() const {
    // Covers the whole stack, so a modal beneath already fits when the ones above it close.
    for (const auto &held : modals_) {
        place(*held);
    }
    for (const auto *held : {&toast_, &banner_}) {
        if (*held) {
            place(**held);
        }
    }
}

bool OverlayHost::eventFilter(QObject *watched, QEvent *event) {
    if (watched == surface_ && event->type() == QEvent::Resize) {
        placeAll();
    } else if (const auto &held = top(); event->type() == QEvent::KeyPress && held && held->options.dismissible &&
                                         (watched == held->content || watched == held->scrim) &&
                                         static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
        finish(held, QVariant());
        return true;
    }
    return QObject::eventFilter(watched, event);
}

OverlayHost *OverlayHost::of(const QWidget *widget) {
    // Starts at the widget itself, so a surface finds its own host; the nearest one upwards wins.
    for (const QWidget *at = widget; at; at = at->parentWidget()) {
        if (auto *host = at->findChild<OverlayHost *>(QStringLiteral("overlayHost"), Qt::FindDirectChildrenOnly)) {
            return host;
        }
    }
    return nullptr;
}

} // namespace velmor
