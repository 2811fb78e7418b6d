/*
 * Resolves a route name to the view it builds. One ordered list of rows is the source for both the
 * lookup hash and the list of known names, each derived from it on first use and then kept, so a
 * route added as a row shows up in both.
 */
#include "navigation/route_table.h"

#include "navigation/route_names.h"

#include <QHash>

#include <utility>
#include <vector>

namespace velmor {

namespace {

const std::vector<std::pair<QString, RouteView>> &table() {
    static const std::vector<std::pair<QString, RouteView>> rows{
        {QString::fromLatin1(routes::kRoot), RouteView::authGate},
        {QString::fromLatin1(routes::kLogin), RouteView::login},
        {QString::fromLatin1(routes::kMain), RouteView::mainGate},
        {QString::fromLatin1(routes::kRegister), RouteView::registration},
        {QString::fromLatin1(routes::kResetPassword), RouteView::resetPassword},
        {QString::fromLatin1(routes::kNotificationOnboarding), RouteView::notificationOnboarding},
        {QString::fromLatin1(routes::kVpnProfileOnboarding), RouteView::vpnProfileOnboarding},
        {QString::fromLatin1(routes::kWelcome), RouteView::welcome},
        {QString::fromLatin1(routes::kSignIn), RouteView::signInMethods},
        {QString::fromLatin1(routes::kDeviceSignIn), RouteView::deviceSignIn},
        {QString::fromLatin1(routes::kApproveDevice), RouteView::approveDevice},
        {QString::fromLatin1(routes::kEmailStep), RouteView::emailStep},
        {QString::fromLatin1(routes::kEmailCode), RouteView::emailCode},
    };
    return rows;
}

} // namespace

ResolvedRoute resolveRoute(const QString &name) {
    static const QHash<QString, RouteView> byName = [] {
        QHash<QString, RouteView> map;
        // Inserting a name twice would keep the later row's view, while knownRouteNames() would
        // list both, so each name should have one row.
        for (const auto &[routeName, view] : table()) {
            map.insert(routeName, view);
        }
        return map;
    }();
    // The match is exact: "/login" gives the login view, while "/login/" and "/Login" fall through
    // to the unknown result.
    const auto found = byName.constFind(name);
    if (found == byName.cend()) {
        // The flag is what tells this apart from "/", which gives the same view with false.
        return {RouteView::authGate, true};
    }
    return {*found, false};
}

const QStringList &knownRouteNames() {
    static const QStringList names = [] {
        QStringList list;
        for (const auto &row : table()) {
            list.append(row.first);
        }
        return list;
    }();
    return names;
}

} // namespace velmor
