#pragma once

#include "core/viewmodels/vpn_viewmodel.h"
#include "runtime/liveness.h"
#include "services/tray/desktop_tray_service.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <utility>

namespace velmor {

class AuthCubit;
class SettingsCubit;
class WireGuardCubit;

// Keeps the tray icon and its menu in step with the connection, the sign-in and the settings of
// its environment session, around the session's navigator (so it sees every route). The icon
// exists while the desktop has a tray and the user keeps the application there. Passes its child
// through unchanged.
class DesktopTrayHost : public QWidget {
    Q_OBJECT
public:
    // Where the icon and the window come from; the desktop's tray and the window of the host
    // when absent.
    struct Adapters {
        std::function<std::shared_ptr<TrayManagerAdapter>()> tray;
        std::function<std::shared_ptr<WindowManagerAdapter>(QWidget *host)> window;
    };

    // `parent` must be inside the session's scope: the host finds the session's objects there.
    DesktopTrayHost(QWidget *child, QWidget *parent, Adapters adapters = {});
    // Removes the icon and lets the window close again.
    ~DesktopTrayHost() override;

    // Made the first time the icon is wanted; null before.
    DesktopTrayService *service() const { return service_.get(); }

    // What the menu says where the connection goes: the city of the shown location, else its
    // name, else the connected server's id, else nothing.
    static QString locationText(const VpnUiState &state);

protected:
    void changeEvent(QEvent *event) override;

private:
    void sync();
    void followVpnViewModel();

    Adapters adapters_;
    std::shared_ptr<SettingsCubit> settings_;
    std::shared_ptr<AuthCubit> auth_;
    std::weak_ptr<WireGuardCubit> engine_;
    std::shared_ptr<VpnViewModel> vpnViewModel_;
    std::shared_ptr<WindowManagerAdapter> windowAdapter_;
    std::shared_ptr<DesktopTrayService> service_;
    // What the menu last followed: tray available and kept there, signed in, status and place.
    std::pair<bool, bool> lastTray_;
    bool lastLoggedIn_ = false;
    std::pair<VpnConnectionStatus, QString> lastShown_;
    runtime::Subscription settingsSubscription_;
    runtime::Subscription authSubscription_;
    runtime::Subscription vpnSubscription_;
    runtime::Liveness liveness_;
};

} // namespace velmor
