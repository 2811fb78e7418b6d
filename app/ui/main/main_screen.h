#pragma once

#include "blocs/auth/auth_cubit_state.h"
#include "blocs/wire_guard/double_vpn_decision.h"
#include "blocs/wire_guard/wire_guard_cubit_state.h"
#include "core/viewmodels/servers_viewmodel.h"
#include "runtime/async.h"
#include "runtime/liveness.h"
#include "services/update/update_banner_model.h"
#include "ui/main/main_screen_view.h"
#include "ui/prompts/first_run_prompts.h"

#include <functional>
#include <memory>
#include <optional>

namespace velmor {

class AuthCubit;
class ServersCubit;
class ThemeCubit;
class WireGuardCubit;

// The user's answer to the double-VPN question: none when the dialog was closed without one.
struct DoubleVpnAnswer {
    DoubleVpnChoice choice = DoubleVpnChoice::stay;
    bool remember = false;
};
// Asks whether to connect although the network already carries the VPN; remembering is offered
// only when the Wi-Fi's name is known.
using DoubleVpnAsker =
    std::function<runtime::Task<std::optional<DoubleVpnAnswer>>(QWidget *context, bool networkKnown, QString label)>;
// Installs another way for the main screen to ask; without one it shows the double-VPN dialog
// (ui/dashboard/confirm_dialogs.h).
void setDoubleVpnAsker(DoubleVpnAsker asker);

// The screen of "/main": header, banners, rail and tabs, bound to the session's state holders
// (found above `parent`, which must be inside the session's scope). After its first frame it
// starts the catalogue and the engine, chooses a first location when the user has none, then
// offers the first-run questions. Leaves for the signed-out route when the user signs out.
class MainScreen : public MainScreenView {
    Q_OBJECT
public:
    struct Options {
        // Ends the application (Escape on the dashboard); closes the window and quits when absent.
        std::function<void()> exitApp;
        // Finds the newer release for the update banner; the package feed when absent.
        MacDirectUpdateBannerModel::Check updateCheck;
        // The first-run questions; the kit's cards and the system's tray and usage ping when absent.
        std::shared_ptr<FirstRunPromptDialogs> promptDialogs;
        FirstRunPrompts::Services promptServices;
    };

    explicit MainScreen(QWidget *parent, Options options = {});
    ~MainScreen() override;

    // Makes `index` the current tab.
    void switchTab(int index);
    // A location picked on the servers tab: the dashboard first, then the user's connection.
    void onServerSelected(const VpnServerPtr &server);
    // Escape or Back: to the dashboard, and from there out of the application.
    void handleBackNavigation();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void bind();
    void onAuthState(const AuthCubitState &state);
    void onEngineState(const WireGuardCubitState &state);
    void onServersState(const ServersUiState &state);
    void onDoubleVpnHold(const DoubleVpnHold &hold);
    void showRememberedStay(const DoubleVpnHold &hold);
    void exitApp();
    void signOut();
    void toggleTheme();
    // Waits for the engine's selection preload and the user's stored choice, then applies the
    // rule to the lists of now.
    runtime::Task<void> preselect();
    runtime::Task<void> askDoubleVpn(DoubleVpnHold hold);

    Options options_;
    std::shared_ptr<WireGuardCubit> engine_;
    std::shared_ptr<ServersCubit> serversCubit_;
    std::shared_ptr<ServersViewModel> servers_;
    std::shared_ptr<AuthCubit> auth_;
    std::shared_ptr<ThemeCubit> theme_;
    bool lastLoggedIn_ = false;
    runtime::TimedString lastSignInError_{QString()};
    std::optional<runtime::TimedValue<DoubleVpnHold>> lastDoubleVpn_;
    bool hadServers_ = false;
    bool hadQuickConnect_ = false;
    runtime::Subscription authSubscription_;
    runtime::Subscription engineSubscription_;
    runtime::Subscription serversSubscription_;
    runtime::Subscription themeSubscription_;
    runtime::Liveness liveness_;
};

} // namespace velmor
