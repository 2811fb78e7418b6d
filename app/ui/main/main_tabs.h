#pragma once

// The three tabs of the main screen. Each tab's own work provides its factory; the main screen
// makes the three once, keeps them alive in one stack and hands each what the table below says.
//
// | tab       | object name     | given by the main screen                                    |
// |-----------|-----------------|-------------------------------------------------------------|
// | dashboard | "HomeScreen"    | showServers: switches to the servers tab                    |
// | servers   | "ServersScreen" | onServerSelected: switches to the dashboard, then connects  |
// | settings  | "ProfileScreen" | nothing                                                     |
//
// A tab finds the session's state holders above itself (lookup<T>(tab), navigation/session_scope.h)
// once it is inside the main screen; the factories run with the tab stack as parent.

#include "core/models/vpn_server.h"

#include <functional>

class QWidget;

namespace velmor {

struct DashboardTabHooks {
    std::function<void()> showServers;
};

struct ServersTabHooks {
    std::function<void(const VpnServerPtr &server)> onServerSelected;
};

QWidget *makeDashboardTab(const DashboardTabHooks &hooks, QWidget *parent);
QWidget *makeServersTab(const ServersTabHooks &hooks, QWidget *parent);
QWidget *makeSettingsTab(QWidget *parent);

} // namespace velmor
