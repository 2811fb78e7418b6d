// The settings tab in the product: its sources from the session scope, and the main screen's
// factory.

#include "blocs/auth/auth_cubit.h"
#include "blocs/wire_guard/wire_guard_cubit.h"
#include "config/settings.h"
#include "navigation/navigator.h"
#include "navigation/route_names.h"
#include "navigation/session_scope.h"
#include "services/analytics/analytics.h"
#include "ui/common/global_utils.h"
#include "ui/main/main_tabs.h"
#include "ui/settings/account_panels.h"
#include "ui/settings/licences_dialog.h"
#include "ui/settings/settings_tab.h"
#include "ui/settings/sign_out_action.h"

namespace velmor {

namespace {

// The usage statistics choice of the process's Analytics as a state holder of its own.
class StatisticsChoice final : public runtime::StateHolder<std::optional<bool>> {
public:
    // Seeds the state with the choice Analytics already holds, so a reader has a value before the
    // first change is announced.
    explicit StatisticsChoice(Analytics &analytics) : StateHolder(analytics.choice()) {
        // The callback captures this, which is why the subscription is kept in a member and not
        // dropped at the end of the constructor.
        subscription_ = analytics.listenChoice([this](const std::optional<bool> &choice) { emit(choice); });
    }

private:
    runtime::Subscription subscription_;
};

} // namespace

SettingsTab::Sources SettingsTab::Sources::of(const QWidget *context) {
    Sources s;
    const auto vpn = lookup<VpnViewModel>(context);
    const auto settings = lookup<SettingsCubit>(context);
    const auto auth = lookup<AuthCubit>(context);
    s.account = lookup<AuthViewModel>(context);
    s.vpn = vpn;
    // The closures capture weak pointers, so a stored callback does not by itself keep the view
    // model alive. Once it is gone, the two toggles finish without doing anything.
    std::weak_ptr<VpnViewModel> weakVpn = vpn;
    s.toggleKillSwitch = [weakVpn](bool on) -> runtime::Task<void> {
        if (const auto held = weakVpn.lock()) {
            // held is a local of the coroutine frame: it keeps the view model alive across the
            // await, and nothing after the suspension reads the lambda's captures.
            co_await held->toggleKillSwitch(on);
        }
    };
    s.toggleAllowLocalNetwork = [weakVpn](bool on) -> runtime::Task<void> {
        if (const auto held = weakVpn.lock()) {
            co_await held->toggleAllowLocalNetwork(on);
        }
    };
    // This setter has a result to hand back, so a view model that is gone gives false instead of a
    // silent return.
    s.setUseVelmorDns = [weakVpn](bool on) -> runtime::Task<bool> {
        if (const auto held = weakVpn.lock()) {
            co_return co_await held->setUseVelmorDns(on);
        }
        co_return false;
    };
    s.settings = settings;
    std::weak_ptr<SettingsCubit> weakSettings = settings;
    s.setKeepInTray = [weakSettings](bool keep) -> runtime::Task<void> {
        if (const auto held = weakSettings.lock()) {
            co_await held->setKeepInTray(keep);
        }
    };
    s.setLocale = [weakSettings](std::optional<QString> code) -> runtime::Task<void> {
        if (const auto held = weakSettings.lock()) {
            co_await held->setLocale(std::move(code));
        }
    };
    // Settings::of() is looked up inside each call, so these closures hold no pointer to the
    // settings object.
    s.autoConnect = [] { return Settings::of()->getAutoConnectEnabled(); };
    s.setAutoConnect = [](bool on) { return Settings::of()->setAutoConnectEnabled(on); };
    s.useVelmorDns = [] { return Settings::of()->getUseVelmorDns(); };
    Analytics &analytics = Analytics::instance();
    s.statistics = std::make_shared<StatisticsChoice>(analytics);
    // Capturing the local reference by reference binds to the Analytics object itself, so the
    // closures stay valid after this function has returned.
    s.statisticsOffered = [&analytics] { return analytics.offeredHere(); };
    s.setStatistics = [&analytics](bool on) { return analytics.setEnabled(on); };
    // Both halves of the action come from one SignOutAction and watch the same AuthCubit, so the
    // later check concerns the session that was signed out.
    SignOutAction signOut = SignOutAction::of(auth);
    s.logOut = std::move(signOut.logOut);
    s.accountStillActive = std::move(signOut.accountStillActive);
    s.openAccountSecurity = [](QWidget *from) { (void)AccountSecurityModal::show(from); };
    s.openActiveSessions = [](QWidget *from) { (void)ActiveSessionsModal::show(from); };
    s.openAddDevice = [](QWidget *from) {
        if (Navigator *navigator = Navigator::of(from)) {
            navigator->push(QString::fromLatin1(routes::kApproveDevice));
        }
    };
    s.openLicences = [weakSettings](QWidget *from) {
        // The version is read when the dialog is opened, not when the sources are built. With the
        // settings cubit gone, an empty string is passed.
        const auto held = weakSettings.lock();
        (void)showLicences(from, held ? resolveLocalizedMessage(held->state().version) : QString());
    };
    return s;
}

QWidget *makeSettingsTab(QWidget *parent) {
    return new SettingsTab(parent);
}

} // namespace velmor
