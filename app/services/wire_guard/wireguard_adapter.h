#pragma once

#include "config/environment_controller.h"
#include "config/environment_session.h"
#include "runtime/async.h"
#include "runtime/errors.h"
#include "runtime/liveness.h"
#include "runtime/serial_chain.h"
#include "wireguard_plugin.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace velmor {

// The only way the engine and the environment controller reach the tunnel plug-in.
// Every change to the VPN profile or the tunnel runs on one process-wide chain, so no two
// changes ever overlap, whoever asks for them; each one, when its turn comes, refuses to run
// while EnvironmentController::vpnMutationsBlocked is set or after the adapter's session has
// ended (unless the adapter was built to bypass that guard), failing with runtime::StateError
// "VPN environment transition is in progress.". Reads pass straight through.
// Nothing here retries or times out: callers put their own limits around the tasks, and a
// step whose caller gave up still runs to its end before the next one starts.
class WireguardAdapter {
public:
    using ConnectionStatus = wireguard_plugin::ConnectionStatus;
    using KillSwitchState = wireguard_plugin::KillSwitchState;
    using TunnelStatistics = wireguard_plugin::TunnelStatistics;
    using Platform = wireguard_plugin::WireguardPluginPlatform;
    // Asked when a queued set-up gets its turn; true means its attempt is no longer current.
    using Cancelled = std::function<bool()>;

    // `session` defaults to the current one. The environment controller's adapter bypasses the
    // guard: it must tear a tunnel down while its own transaction blocks everyone else.
    explicit WireguardAdapter(bool bypassGuard = false, std::shared_ptr<EnvironmentSession> session = nullptr,
                              wireguard_plugin::WireguardPlugin plugin = {});

    bool bypassGuard() const { return bypassGuard_; }
    const std::shared_ptr<EnvironmentSession> &session() const { return session_; }

    // --- Queued and guarded ----------------------------------------------------------------
    // With `cancelled` true at its turn: runtime::PlatformError "vpn_operation_superseded"
    // "VPN setup was cancelled before it started", and the plug-in is not called.
    runtime::Task<void> setupTunnel(QString bundleId, Cancelled cancelled = {});
    runtime::Task<void> connect(QString cfg, std::optional<QString> location = std::nullopt);
    runtime::Task<QString> reconfigure(QString cfg, QString location);
    runtime::Task<void> disconnect();
    runtime::Task<void> startSavedTunnel();
    runtime::Task<QString> restartTunnel();
    runtime::Task<bool> restorePreviousTunnel();
    runtime::Task<bool> setKillSwitchPolicy(bool killSwitch, bool onDemand,
                                            std::optional<bool> excludeLocalNetworks = std::nullopt);
    runtime::Task<void> removeTunnelConfiguration();
    runtime::Task<void> clearTunnelConfiguration();

    // --- Direct: neither queued nor guarded ------------------------------------------------
    runtime::Task<void> nativeInit();
    runtime::Task<ConnectionStatus> status();
    runtime::Subscription statusStream(Platform::StatusListener onStatus, Platform::StreamErrorListener onError);
    runtime::Task<std::optional<TunnelStatistics>> getTunnelStatistics();
    runtime::Task<std::optional<QString>> savedTunnelLocation();
    runtime::Task<std::optional<bool>> runningKillSwitch();
    runtime::Task<std::optional<QString>> runningPeerPublicKey();
    runtime::Task<KillSwitchState> getKillSwitchState();
    runtime::Task<void> logDecision(QString line);
    // Direct so that it reaches the service while a queued set-up still waits for its answer.
    runtime::Task<void> cancelPendingSetup();
    runtime::Task<bool> isOtherVpnActive();

    // Completes once every change queued so far, by any adapter, has ended (the environment
    // controller awaits it during a switch).
    static runtime::Task<void> drainMutations();
    // Called each time the service has set up the VPN profile, whichever adapter asked, until
    // the subscription ends.
    static runtime::Subscription listenProfileSetUp(std::function<void()> listener);

private:
    // Queues `operation` (a callable returning a Task) on the chain; the guard is checked when
    // the step starts, not when it is queued.
    template<typename Operation>
    auto mutate(Operation operation) -> std::invoke_result_t<Operation>;

    static runtime::SerialChain &mutations();

    bool bypassGuard_;
    std::shared_ptr<EnvironmentSession> session_;
    wireguard_plugin::WireguardPlugin plugin_;
};

template<typename Operation>
auto WireguardAdapter::mutate(Operation operation) -> std::invoke_result_t<Operation> {
    return mutations().run([bypass = bypassGuard_, session = session_, operation = std::move(operation)]() mutable {
        if (!bypass && (EnvironmentController::vpnMutationsBlocked() || !session->isActive())) {
            throw runtime::StateError(QString::fromUtf8(runtime::state_messages::kVpnEnvironmentTransition));
        }
        return operation();
    });
}

} // namespace velmor
