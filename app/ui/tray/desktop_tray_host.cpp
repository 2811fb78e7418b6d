/*
 * Drives one tray service from the settings, the sign-in and the VPN view model. Each listener
 * compares the values it cares about with the last ones recorded and calls sync() only on a
 * difference; sync() then rebuilds the content and the enabled flag from the current states. The
 * view model and the service are obtained by the first sync() that finds the tray available and
 * kept, and both then stay for the host's lifetime. Turning the setting off later only disables
 * the service.
 */
#include "ui/tray/desktop_tray_host.h"

#include "blocs/auth/auth_cubit.h"
#include "blocs/settings/settings_cubit.h"
#include "blocs/wire_guard/wire_guard_cubit.h"
#include "l10n/app_localizations.h"
#include "navigation/session_scope.h"
#include "runtime/errors.h"

#include <QDebug>
#include <QEvent>
#include <QVBoxLayout>

namespace velmor {

using runtime::Task;

namespace {

// Treats an empty string as absent, so a field that is present but blank does not win over a later
// candidate.
std::optional<QString> nonEmpty(const std::optional<QString> &text) {
    if (text && !text->isEmpty()) {
        return text;
    }
    return std::nullopt;
}

// Connects unless a connection is up or being made.
Task<void> connectUnlessBusy(std::weak_ptr<WireGuardCubit> engine) {
    // The shared pointer lives in the coroutine's frame and keeps the engine alive across the
    // await below.
    const auto held = engine.lock();
    if (!held) {
        co_return;
    }
    const VpnConnectionState state = held->state().connectionState;
    if (state == VpnConnectionState::connected || state == VpnConnectionState::connecting) {
        co_return;
    }
    co_await held->onConnectPressed();
}

// Unlike connecting, this passes the press on whatever the connection state is.
Task<void> disconnectVpn(std::weak_ptr<WireGuardCubit> engine) {
    if (const auto held = engine.lock()) {
        co_await held->onDisconnectPressed();
    }
}

} // namespace

QString DesktopTrayHost::locationText(const VpnUiState &state) {
    // The order is the preference. With an empty city and a server name of "Berlin 2", the city is
    // skipped and "Berlin 2" is returned.
    for (const auto &candidate : {state.city, state.serverName, state.connectedServerId}) {
        if (const auto text = nonEmpty(candidate)) {
            return *text;
        }
    }
    return QString();
}

DesktopTrayHost::DesktopTrayHost(QWidget *child, QWidget *parent, Adapters adapters)
    : QWidget(parent),
      adapters_(std::move(adapters)) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(child);

    // The defaults must be in place before the factories are called: calling an empty
    // std::function throws.
    if (!adapters_.tray) {
        adapters_.tray = &TrayManagerAdapter::system;
    }
    if (!adapters_.window) {
        adapters_.window = &WindowManagerAdapter::forWidget;
    }
    windowAdapter_ = adapters_.window(this);

    // Made by the session's first build already; the view model only once the icon is wanted.
    settings_ = lookup<SettingsCubit>(this);
    auth_ = lookup<AuthCubit>(this);
    engine_ = lookup<WireGuardCubit>(this);

    // Listeners are called through copies: what they compare against lives here.
    const runtime::LivenessGuard alive = liveness_.guard();
    // Recorded before listening, so the first notification is compared with the present state and
    // not with default values.
    lastTray_ = {settings_->state().trayAvailable, settings_->state().keepInTray};
    settingsSubscription_ = settings_->listen([this, alive](const SettingsState &state) {
        const std::pair now{state.trayAvailable, state.keepInTray};
        if (alive && now != lastTray_) {
            lastTray_ = now;
            sync();
        }
    });
    lastLoggedIn_ = auth_->state().loggedIn;
    authSubscription_ = auth_->listen([this, alive](const AuthCubitState &state) {
        if (alive && state.loggedIn != lastLoggedIn_) {
            lastLoggedIn_ = state.loggedIn;
            sync();
        }
    });
    // The listeners react only to differences from the values recorded above, so the present state
    // needs this one direct call.
    sync();
}

DesktopTrayHost::~DesktopTrayHost() {
    // Revoked first: a listener still running from a copy then stops at its alive check, before it
    // reads any member.
    liveness_.revoke();
    settingsSubscription_.cancel();
    authSubscription_.cancel();
    vpnSubscription_.cancel();
    if (service_) {
        runtime::spawn(service_->dispose(), QStringLiteral("tray host dispose"));
    }
}

// Called on each sync() but subscribes only once. Only the status and the place are compared, so
// other changes in the view model's state cause no update.
void DesktopTrayHost::followVpnViewModel() {
    if (vpnViewModel_) {
        return;
    }
    vpnViewModel_ = lookup<VpnViewModel>(this);
    const runtime::LivenessGuard alive = liveness_.guard();
    lastShown_ = {vpnViewModel_->state().status, locationText(vpnViewModel_->state())};
    vpnSubscription_ = vpnViewModel_->listen([this, alive](const VpnUiState &state) {
        const std::pair shown{state.status, locationText(state)};
        if (alive && shown != lastShown_) {
            lastShown_ = shown;
            sync();
        }
    });
}

void DesktopTrayHost::sync() {
    try {
        const SettingsState &settings = settings_->state();
        const bool enabled = settings.trayAvailable && settings.keepInTray;
        // Until the icon is first wanted there is nothing to keep in step.
        if (!service_ && !enabled) {
            return;
        }
        followVpnViewModel();
        if (!service_) {
            // The callbacks capture this weak pointer and not the host, so they neither depend on
            // the host nor keep the engine alive.
            const std::weak_ptr<WireGuardCubit> engine = engine_;
            service_ = DesktopTrayService::create([engine] { return connectUnlessBusy(engine); },
                                                  [engine] { return disconnectVpn(engine); }, adapters_.tray(),
                                                  [engine] {
                                                      const auto held = engine.lock();
                                                      // True when the engine is gone, or when it is
                                                      // disconnected and the kill switch is not blocking.
                                                      // Disconnected with the kill switch blocking gives
                                                      // false.
                                                      return !held || (held->state().connectionState ==
                                                                           VpnConnectionState::disconnected &&
                                                                       !held->state().killSwitchBlocking);
                                                  },
                                                  windowAdapter_);
        }
        const VpnUiState &vpn = vpnViewModel_->state();
        const auto texts = AppLocalizations::of();
        TrayContent content = TrayContent::forState(vpn.status, *texts, locationText(vpn), auth_->state().loggedIn);
        runtime::spawn(service_->setContent(std::move(content)), QStringLiteral("tray content"));
        runtime::spawn(service_->setEnabled(enabled), QStringLiteral("tray enabled"));
    } catch (...) {
        // A session that is going away has nothing left to show.
        qDebug().noquote() << QStringLiteral("Desktop tray host: ") +
                                  runtime::describeException(std::current_exception());
    }
}

// The language is not among the values the listeners compare, so a change of it has to call sync()
// itself, which fetches the texts anew.
void DesktopTrayHost::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) {
        sync();
    }
    QWidget::changeEvent(event);
}

} // namespace velmor
