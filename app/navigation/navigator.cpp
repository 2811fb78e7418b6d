/*
 * Keeps the route history as a vector of entries, each pairing a route's settings with its page in
 * the stacked widget. An operation that adds a route makes the new page before it discards an old
 * one, so a factory that throws leaves the history as it was. Changes end with showTop() and then
 * routesChanged, so listeners find the new top already in place. The key at the end lets other
 * code reach the navigator attached for the current session.
 */
#include "navigation/navigator.h"

#include "navigation/overlay_host.h"

#include "config/environment_session.h"
#include "runtime/errors.h"

#include <QApplication>

#include <stdexcept>

namespace velmor {

namespace {

// Rides on the widget that refuses pops, so the refusal ends with it.
class PopRefusal final : public QObject {
    Q_OBJECT
public:
    PopRefusal(QWidget &widget, std::function<void()> instead) : QObject(&widget), instead_(std::move(instead)) {}
    void run() const { instead_(); }

private:
    std::function<void()> instead_;
};

} // namespace

Navigator::Navigator(PageFactory factory, QWidget *parent) : QStackedWidget(parent), factory_(std::move(factory)) {}

Navigator::~Navigator() = default;

Navigator::Entry Navigator::make(const QString &name, std::any arguments) {
    Entry entry{RouteSettings{name, std::move(arguments)}, nullptr};
    QWidget *page = factory_(entry.settings);
    if (!page) {
        throw std::logic_error("the page factory made no page");
    }
    entry.page = page;
    // Makes the navigator the page's parent, which indexOf() relies on to recognise a page.
    addWidget(page);
    return entry;
}

void Navigator::discard(Entry &entry) {
    if (QWidget *page = entry.page.data()) {
        // removeWidget() takes the page out of the layout but leaves it a child of the navigator,
        // so it has to be hidden until its deletion runs.
        removeWidget(page);
        page->hide();
        // The caller may be running inside one of the page's own events.
        page->deleteLater();
    }
}

void Navigator::showTop() {
    if (entries_.empty()) {
        return;
    }
    QWidget *top = entries_.back().page.data();
    if (!top) {
        return;
    }
    const QWidget *focused = QApplication::focusWidget();
    // Worked out before the switch, which can move the focus itself. The new page takes the focus
    // when nothing had it or when it was inside the navigator; a focus elsewhere in the
    // application stays put.
    const bool focusWasHere = !focused || isAncestorOf(focused) || focused == this;
    setCurrentWidget(top);
    if (focusWasHere && isVisible()) {
        initialFocusOf(top)->setFocus(Qt::OtherFocusReason);
    }
}

void Navigator::push(const QString &name, std::any arguments) {
    entries_.push_back(make(name, std::move(arguments)));
    showTop();
    Q_EMIT routesChanged();
}

void Navigator::replace(const QString &name, std::any arguments) {
    if (entries_.empty()) {
        push(name, std::move(arguments));
        return;
    }
    Entry next = make(name, std::move(arguments));
    discard(entries_.back());
    entries_.back() = std::move(next);
    showTop();
    Q_EMIT routesChanged();
}

void Navigator::replaceRoute(const QWidget *page, const QString &name, std::any arguments) {
    const int index = indexOf(page);
    if (index < 0) {
        throw runtime::StateError(QStringLiteral("The route to replace is no longer in the navigator."));
    }
    Entry next = make(name, std::move(arguments));
    discard(entries_[static_cast<std::size_t>(index)]);
    // The new page goes to the end of the stacked widget but takes the old route's place in the
    // history.
    entries_[static_cast<std::size_t>(index)] = std::move(next);
    showTop();
    Q_EMIT routesChanged();
}

void Navigator::replaceAll(const QString &name, std::any arguments) {
    Entry next = make(name, std::move(arguments));
    for (Entry &entry : entries_) {
        discard(entry);
    }
    entries_.clear();
    entries_.push_back(std::move(next));
    showTop();
    Q_EMIT routesChanged();
}

void Navigator::refusePops(QWidget &widget, std::function<void()> instead) {
    // A widget has one refusal at most, so a second call replaces the handler. Searching direct
    // children leaves the refusals of widgets nested inside this one alone.
    delete widget.findChild<PopRefusal *>(QString(), Qt::FindDirectChildrenOnly);
    new PopRefusal(widget, std::move(instead));
}

bool Navigator::pop() {
    if (QWidget *top = currentPage()) {
        // Searches the whole page, so a refusal set on a widget deep inside counts too. It comes
        // before the size check, so the handler also runs when the page is the only route.
        if (const auto *refusal = top->findChild<PopRefusal *>()) {
            refusal->run();
            return false;
        }
    }
    if (entries_.size() <= 1) {
        return false;
    }
    discard(entries_.back());
    entries_.pop_back();
    showTop();
    Q_EMIT routesChanged();
    return true;
}

bool Navigator::removeRoute(const QWidget *page) {
    const int index = indexOf(page);
    if (index < 0 || entries_.size() <= 1) {
        return false;
    }
    discard(entries_[static_cast<std::size_t>(index)]);
    entries_.erase(entries_.begin() + index);
    // When the removed route was not on top, the last entry is unchanged and the same page stays
    // shown.
    showTop();
    Q_EMIT routesChanged();
    return true;
}

QStringList Navigator::routeNames() const {
    QStringList names;
    for (const Entry &entry : entries_) {
        names.append(entry.settings.name);
    }
    return names;
}

QString Navigator::currentRouteName() const {
    return entries_.empty() ? QString() : entries_.back().settings.name;
}

QWidget *Navigator::currentPage() const {
    return entries_.empty() ? nullptr : entries_.back().page.data();
}

// Gives the position in the history, not in the stacked widget; the two can differ after a
// replacement. With pages A, B and C, a button inside B gives 1. Null, the navigator's outside and
// a page already discarded give -1.
int Navigator::indexOf(const QWidget *widget) const {
    // A widget inside a page stands for its page.
    const QWidget *page = widget;
    while (page && page->parentWidget() != this) {
        page = page->parentWidget();
    }
    if (!page) {
        return -1;
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].page.data() == page) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool Navigator::hasRoute(const QWidget *page) const {
    return indexOf(page) >= 0;
}

bool Navigator::isFirstRoute(const QWidget *page) const {
    return indexOf(page) == 0;
}

bool Navigator::isCurrent(const QWidget *page) const {
    const int index = indexOf(page);
    return index >= 0 && static_cast<std::size_t>(index) + 1 == entries_.size();
}

const RouteSettings *Navigator::settingsOf(const QWidget *page) const {
    const int index = indexOf(page);
    // Points into the vector, so the result must not be kept across a change of the stack.
    return index < 0 ? nullptr : &entries_[static_cast<std::size_t>(index)].settings;
}

Navigator *Navigator::of(const QWidget *widget) {
    // Starts at the parent, so a navigator passed in finds the one around it, not itself.
    for (QWidget *at = widget ? widget->parentWidget() : nullptr; at; at = at->parentWidget()) {
        if (auto *navigator = qobject_cast<Navigator *>(at)) {
            return navigator;
        }
    }
    return nullptr;
}

std::shared_ptr<NavigatorKey> appNavigatorKey() {
    static std::weak_ptr<EnvironmentSession> keySession;
    static std::shared_ptr<NavigatorKey> key;
    const auto current = EnvironmentSession::current();
    // The weak pointer does not keep a session alive, and an ended one compares as null, so a new
    // session at the same address still gets a new key. While there is no session, null equals
    // null and the key stays.
    if (!key || keySession.lock() != current) {
        key = std::make_shared<NavigatorKey>();
        keySession = current;
    }
    return key;
}

} // namespace velmor

#include "navigator.moc"
