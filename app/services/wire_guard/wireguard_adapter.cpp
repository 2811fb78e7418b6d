/*
 * Puts the WireGuard plug-in behind an adapter that separates changes from reads. Operations that
 * alter the tunnel or its profile are wrapped as steps and handed to mutate(), while status
 * queries, streams, logging and cancelling go straight to the plug-in. The change chain and the
 * list of profile listeners are process-wide, shared by all adapters. A successful profile set-up
 * also notifies those listeners before its step ends.
 */
#include "services/wire_guard/wireguard_adapter.h"

#include "runtime/reporting.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace velmor {

using runtime::Task;
using wireguard_plugin::WireguardPlugin;

// Without a session, the one current at construction is taken; a later switch of environment does
// not change that choice.
WireguardAdapter::WireguardAdapter(bool bypassGuard, std::shared_ptr<EnvironmentSession> session,
                                   WireguardPlugin plugin)
    : bypassGuard_(bypassGuard),
      session_(session ? std::move(session) : EnvironmentSession::current()),
      plugin_(std::move(plugin)) {}

namespace {

using ProfileListeners = std::vector<std::pair<std::uint64_t, std::function<void()>>>;

// A function-local static, so it exists by the first use whatever the initialisation order.
// Listeners carry an id because std::function objects cannot be compared for removal. There is no
// lock, so calls must not overlap across threads.
ProfileListeners &profileListeners() {
    static ProfileListeners listeners;
    return listeners;
}

// Listeners run only if the plug-in's set-up succeeds; its error leaves the coroutine before they
// are reached.
Task<void> setUpProfile(WireguardPlugin plugin, QString bundleId) {
    co_await plugin.setupTunnel(bundleId);
    // Iterating over a copy lets a listener subscribe or unsubscribe without invalidating the
    // loop. One added during the round is first called at the next set-up, and one removed during
    // it may still be called this time.
    const ProfileListeners snapshot = profileListeners();
    for (const auto &[id, listener] : snapshot) {
        try {
            listener();
        } catch (...) {
            // A throwing listener is reported and skipped, so the others still run and the set-up
            // still counts as successful.
            runtime::reportUnhandled(std::current_exception(), QStringLiteral("profile set-up listener"));
        }
    }
}

} // namespace

// Ids only grow and are not reused, so ending an old subscription cannot remove a newer listener.
// The cancel callback holds just the id and does nothing if the entry is already gone.
runtime::Subscription WireguardAdapter::listenProfileSetUp(std::function<void()> listener) {
    static std::uint64_t nextId = 0;
    const std::uint64_t id = nextId++;
    profileListeners().emplace_back(id, std::move(listener));
    return runtime::Subscription(
        [id] { std::erase_if(profileListeners(), [id](const auto &entry) { return entry.first == id; }); });
}

runtime::SerialChain &WireguardAdapter::mutations() {
    // Shared by the adapters of every session; takes the process's scheduler per step.
    static runtime::SerialChain chain;
    return chain;
}

Task<void> WireguardAdapter::drainMutations() {
    return mutations().drain();
}

// Each step works on its own copy of the plug-in (it has no state), so a step queued by an
// adapter that is gone by its turn still runs safely, to fail or pass at its guard.

Task<void> WireguardAdapter::setupTunnel(QString bundleId, Cancelled cancelled) {
    return mutate([plugin = plugin_, bundleId, cancelled = std::move(cancelled)]() mutable {
        // Asked when the step's turn comes, not when it is queued, so a cancellation made while
        // waiting behind other changes still counts. It is not asked again once set-up has begun.
        // An empty callback means the set-up cannot be cancelled this way.
        if (cancelled && cancelled()) {
            // Carrying the plug-in's own superseded code lets callers tell a cancelled set-up from
            // a real failure.
            throw runtime::PlatformError(QString::fromLatin1(wireguard_plugin::kVpnOperationSupersededCode),
                                         QStringLiteral("VPN setup was cancelled before it started"));
        }
        return setUpProfile(plugin, bundleId);
    });
}

// The arguments are copied into the step because it may run long after this call has returned.
Task<void> WireguardAdapter::connect(QString cfg, std::optional<QString> location) {
    return mutate([plugin = plugin_, cfg, location]() mutable { return plugin.connect(cfg, location); });
}

Task<QString> WireguardAdapter::reconfigure(QString cfg, QString location) {
    return mutate([plugin = plugin_, cfg, location]() mutable { return plugin.reconfigure(cfg, location); });
}

// Queued like the other changes, so a disconnect requested after a connect does not overtake it.
Task<void> WireguardAdapter::disconnect() {
    return mutate([plugin = plugin_]() mutable { return plugin.disconnect(); });
}

Task<void> WireguardAdapter::startSavedTunnel() {
    return mutate([plugin = plugin_]() mutable { return plugin.startSavedTunnel(); });
}

Task<QString> WireguardAdapter::restartTunnel() {
    return mutate([plugin = plugin_]() mutable { return plugin.restartTunnel(); });
}

Task<bool> WireguardAdapter::restorePreviousTunnel() {
    return mutate([plugin = plugin_]() mutable { return plugin.restorePreviousTunnel(); });
}

Task<bool> WireguardAdapter::setKillSwitchPolicy(bool killSwitch, bool onDemand,
                                                 std::optional<bool> excludeLocalNetworks) {
    // An unset excludeLocalNetworks is passed on as unset, which is not the same as false.
    return mutate([plugin = plugin_, killSwitch, onDemand, excludeLocalNetworks]() mutable {
        return plugin.setKillSwitchPolicy(killSwitch, onDemand, excludeLocalNetworks);
    });
}

Task<void> WireguardAdapter::removeTunnelConfiguration() {
    return mutate([plugin = plugin_]() mutable { return plugin.removeTunnelConfiguration(); });
}

Task<void> WireguardAdapter::clearTunnelConfiguration() {
    return mutate([plugin = plugin_]() mutable { return plugin.clearTunnelConfiguration(); });
}

Task<void> WireguardAdapter::nativeInit() {
    return plugin_.nativeInit();
}

// Does not wait for queued changes, so the answer can describe the tunnel as it was before a
// change that has already been requested.
Task<WireguardAdapter::ConnectionStatus> WireguardAdapter::status() {
    return plugin_.status();
}

runtime::Subscription WireguardAdapter::statusStream(Platform::StatusListener onStatus,
                                                     Platform::StreamErrorListener onError) {
    return plugin_.statusStream(std::move(onStatus), std::move(onError));
}

Task<std::optional<WireguardAdapter::TunnelStatistics>> WireguardAdapter::getTunnelStatistics() {
    return plugin_.getTunnelStatistics();
}

Task<std::optional<QString>> WireguardAdapter::savedTunnelLocation() {
    return plugin_.savedTunnelLocation();
}

// The result has three states; callers must keep none apart from false.
Task<std::optional<bool>> WireguardAdapter::runningKillSwitch() {
    return plugin_.runningKillSwitch();
}

Task<std::optional<QString>> WireguardAdapter::runningPeerPublicKey() {
    return plugin_.runningPeerPublicKey();
}

Task<WireguardAdapter::KillSwitchState> WireguardAdapter::getKillSwitchState() {
    return plugin_.getKillSwitchState();
}

Task<void> WireguardAdapter::logDecision(QString line) {
    return plugin_.logDecision(std::move(line));
}

// Must stay off the change chain: as a queued step it would wait behind the very set-up it is
// meant to cancel.
Task<void> WireguardAdapter::cancelPendingSetup() {
    return plugin_.cancelPendingSetup();
}

Task<bool> WireguardAdapter::isOtherVpnActive() {
    return plugin_.isOtherVpnActive();
}

} // namespace velmor
