#pragma once

#include "navigation/route_table.h"

#include <QPointer>
#include <QStackedWidget>
#include <QStringList>

#include <any>
#include <functional>
#include <memory>
#include <vector>

namespace velmor {

class EnvironmentSession;

// The route history of one window: a stack of pages, the last one shown. Pages are made by the
// factory when their route is pushed and deleted (later, never during the caller's own event)
// when their route leaves the stack. Every operation is synchronous.
class Navigator : public QStackedWidget {
    Q_OBJECT
public:
    // Makes the page of a route; it must not return null. The navigator owns what it returns.
    using PageFactory = std::function<QWidget *(const RouteSettings &)>;

    explicit Navigator(PageFactory factory, QWidget *parent = nullptr);
    ~Navigator() override;

    void push(const QString &name, std::any arguments = {});
    // Replaces the top route.
    void replace(const QString &name, std::any arguments = {});
    // Replaces the route of `page`, wherever it is in the stack; throws runtime::StateError when
    // `page` has no route here. Here and below, a widget inside a page stands for its page.
    void replaceRoute(const QWidget *page, const QString &name, std::any arguments = {});
    // Empties the stack, then pushes.
    void replaceAll(const QString &name, std::any arguments = {});
    // Removes the top route; false (and nothing changes) when it is the only one, or when its page
    // refuses plain pops (then its handler runs instead).
    bool pop();
    // Makes every plain pop of the route holding `widget` run `instead` and leave the route in
    // place, for as long as `widget` lives. Replacing or removing the route is not a plain pop.
    static void refusePops(QWidget &widget, std::function<void()> instead);
    // Removes the route of `page`, unless it is the only one; false when nothing was removed.
    bool removeRoute(const QWidget *page);

    // Route names, first route first.
    QStringList routeNames() const;
    QString currentRouteName() const;
    QWidget *currentPage() const;
    bool hasRoute(const QWidget *page) const;
    bool isFirstRoute(const QWidget *page) const;
    bool isCurrent(const QWidget *page) const;
    const RouteSettings *settingsOf(const QWidget *page) const;

    // The nearest navigator above `widget` (the page's own), or null.
    static Navigator *of(const QWidget *widget);

Q_SIGNALS:
    void routesChanged();

private:
    struct Entry {
        RouteSettings settings;
        QPointer<QWidget> page;
    };

    Entry make(const QString &name, std::any arguments);
    void discard(Entry &entry);
    void showTop();
    int indexOf(const QWidget *page) const;

    PageFactory factory_;
    std::vector<Entry> entries_;
};

// Finds the navigator of the application: one key per environment session.
class NavigatorKey {
public:
    // The navigator attached last, while it exists.
    Navigator *currentState() const { return navigator_.data(); }
    void attach(Navigator *navigator) { navigator_ = navigator; }

private:
    QPointer<Navigator> navigator_;
};

// The key of the current environment session: a new one whenever the current session is not
// the one the last key was made for.
std::shared_ptr<NavigatorKey> appNavigatorKey();

} // namespace velmor
