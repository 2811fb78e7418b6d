#pragma once

#include <QString>
#include <QStringList>

#include <any>

namespace velmor {

// A route as pushed: its name and the arguments that came with it (none for most routes).
struct RouteSettings {
    QString name;
    std::any arguments;
};

// The view each route name builds.
enum class RouteView {
    authGate,
    login,
    mainGate,
    registration,
    resetPassword,
    notificationOnboarding,
    vpnProfileOnboarding,
    welcome,
    signInMethods,
    deviceSignIn,
    approveDevice,
    emailStep,
    emailCode,
};

// What the route table gives for a name: the view, and whether the name was unknown (the view
// is then the auth gate, wrapped in the unknown-route page).
struct ResolvedRoute {
    RouteView view = RouteView::authGate;
    bool unknown = false;

    friend bool operator==(const ResolvedRoute &, const ResolvedRoute &) = default;
};

// The route table: exact names only (no trailing "/", no letter-case folding).
ResolvedRoute resolveRoute(const QString &name);

// Every name the table knows, in the table's order.
const QStringList &knownRouteNames();

} // namespace velmor
