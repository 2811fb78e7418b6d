#include "navigation/overlay_host.h"

#include "design/metrics.h"
#include "design/theme.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QWidget>

namespace velmor {

namespace {

constexpr int kEdgeMargin = design::Spacing::xxl;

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
        event->accept();
        if (onPress) {
            onPress();
        }
    }
};

// The first widget inside `content` that takes keyboard focus, or `content` itself.
QWidget *focusTarget(QWidget *content) {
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

} // namespace

OverlayHost::OverlayHost(QWidget *surface) : QObject(surface), surface_(surface) {
    setObjectName(QStringLiteral("overlayHost"));
    surface->installEventFilter(this);
}

OverlayHost::~OverlayHost() {
    // Whoever waits on an overlay hears that it is gone.
    for (const auto &entry : queue_) {
        entry->result.complete(QVariant());
    }
    for (const auto *held : {&modal_, &toast_, &banner_}) {
        if (*held) {
            (*held)->result.complete(QVariant());
        }
    }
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

std::shared_ptr<OverlayHost::Entry> &OverlayHost::slot(Slot which) {
    return which == Slot::modal ? modal_ : which == Slot::toast ? toast_ : banner_;
}

const std::shared_ptr<OverlayHost::Entry> &OverlayHost::slot(Slot which) const {
    return which == Slot::modal ? modal_ : which == Slot::toast ? toast_ : banner_;
}

runtime::Future<QVariant> OverlayHost::open(QWidget *content, OverlayOptions options) {
    auto entry = std::make_shared<Entry>();
    entry->content = content;
    entry->options = options;
    auto future = entry->result.future();
    content->hide();
    content->setParent(surface_);
    queue_.push_back(std::move(entry));
    pump();
    return future;
}

void OverlayHost::close(QWidget *content, QVariant result) {
    for (const auto *held : {&modal_, &toast_, &banner_}) {
        if (*held && (*held)->content == content) {
            finish(*held, std::move(result));
            return;
        }
    }
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if ((*it)->content == content) {
            const auto entry = *it;
            queue_.erase(it);
            entry->result.complete(std::move(result));
            if (entry->content) {
                entry->content->deleteLater();
            }
            pump();
            return;
        }
    }
}

QWidget *OverlayHost::shown(OverlayKind kind) const {
    const auto &entry = slot(slotOf(kind));
    return entry ? entry->content.data() : nullptr;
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
        if (slot(slotOf(head->options.kind))) {
            return;
        }
        queue_.pop_front();
        present(head);
    }
}

void OverlayHost::present(const std::shared_ptr<Entry> &entry) {
    slot(slotOf(entry->options.kind)) = entry;
    QWidget *content = entry->content.data();
    content->installEventFilter(this);
    {
        // Deleted by its owner while shown: its place frees up like on a dismissal.
        std::weak_ptr<Entry> weak = entry;
        connect(content, &QObject::destroyed, this, [this, weak] {
            if (auto held = weak.lock()) {
                finish(held, QVariant());
            }
        });
    }
    if (slotOf(entry->options.kind) == Slot::modal) {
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
        content->setParent(scrim);
        scrim->setGeometry(surface_->rect());
        scrim->show();
        scrim->raise();
    } else {
        content->raise();
    }
    place(*entry);
    content->show();
    content->raise();
    if (entry->scrim) {
        focusTarget(content)->setFocus(Qt::PopupFocusReason);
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

void OverlayHost::finish(std::shared_ptr<Entry> entry, QVariant result) {
    auto &held = slot(slotOf(entry->options.kind));
    if (held != entry) {
        return;
    }
    held.reset();
    entry->expiry.cancel();
    if (QWidget *content = entry->content.data()) {
        content->disconnect(this);
        content->removeEventFilter(this);
        content->hide();
        content->deleteLater();
    }
    if (QWidget *scrim = entry->scrim.data()) {
        scrim->hide();
        scrim->deleteLater();
    }
    if (entry->scrim || slotOf(entry->options.kind) == Slot::modal) {
        QWidget *before = entry->focusBefore.data();
        if (before && before->isVisible() && before->isEnabled()) {
            before->setFocus(Qt::PopupFocusReason);
        }
    }
    entry->result.complete(std::move(result));
    pump();
}

void OverlayHost::place(const Entry &entry) const {
    QWidget *content = entry.content.data();
    if (!content || !surface_) {
        return;
    }
    const QRect area = surface_->rect();
    QSize size = content->sizeHint().expandedTo(content->minimumSizeHint());
    switch (entry.options.kind) {
    case OverlayKind::dialog: {
        size = size.boundedTo(area.size() - QSize(2 * kEdgeMargin, 2 * kEdgeMargin)).expandedTo(QSize(0, 0));
        if (entry.scrim) {
            entry.scrim->setGeometry(area);
        }
        content->setGeometry((area.width() - size.width()) / 2, (area.height() - size.height()) / 2, size.width(),
                             size.height());
        break;
    }
    case OverlayKind::slideOver: {
        const int width = std::min(size.width(), area.width());
        if (entry.scrim) {
            entry.scrim->setGeometry(area);
        }
        const bool rightToLeft = surface_->layoutDirection() == Qt::RightToLeft;
        content->setGeometry(rightToLeft ? 0 : area.width() - width, 0, width, area.height());
        break;
    }
    case OverlayKind::toast: {
        size = size.boundedTo(area.size() - QSize(2 * kEdgeMargin, 2 * kEdgeMargin)).expandedTo(QSize(0, 0));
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
    for (const auto *held : {&modal_, &toast_, &banner_}) {
        if (*held) {
            place(**held);
        }
    }
}

bool OverlayHost::eventFilter(QObject *watched, QEvent *event) {
    if (watched == surface_ && event->type() == QEvent::Resize) {
        placeAll();
    } else if (event->type() == QEvent::KeyPress && modal_ && modal_->options.dismissible &&
               (watched == modal_->content || watched == modal_->scrim) &&
               static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
        finish(modal_, QVariant());
        return true;
    }
    return QObject::eventFilter(watched, event);
}

OverlayHost *OverlayHost::of(const QWidget *widget) {
    for (const QWidget *at = widget; at; at = at->parentWidget()) {
        if (auto *host = at->findChild<OverlayHost *>(QStringLiteral("overlayHost"), Qt::FindDirectChildrenOnly)) {
            return host;
        }
    }
    return nullptr;
}

} // namespace velmor
