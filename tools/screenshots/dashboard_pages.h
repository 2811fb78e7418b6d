#pragma once

#include "ui/dashboard/dashboard_model.h"

#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

namespace velmor::screenshots {

class FixtureRegistry;

// The user's connection to Frankfurt in `status`, as the view model maps it; connected an hour
// ago with traffic.
VpnUiState dashboardConnection(VpnConnectionStatus status);
// The dashboard's sources over fixed states; its commands do nothing.
DashboardSources dashboardSources(VpnUiState vpn, ServersUiState servers, WireGuardCubitState engine);

// The dashboard tab in each of its states (disconnected, connecting, connected, disconnecting,
// blocked by the kill switch, with an error and a refusal, the browse prompt, the locations'
// error, loading, stalled) and each of its dialogs, over fixed view-model states.
void registerDashboardFixtures(FixtureRegistry &registry);

} // namespace velmor::screenshots
