#pragma once

#include "wireguard_plugin_platform.h"

#include "ipc/control_client.h"
#include "runtime/async.h"
#include "runtime/liveness.h"
#include "runtime/scheduler.h"

#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace velmor::wireguard_plugin {

// The plug-in on Linux: calls to velmorvpn-service over its control socket. Each call has a
// client-side limit, so a hung or dead service never holds a caller for long.
class ServiceWireguardPlugin final : public WireguardPluginPlatform {
public:
    struct Options {
        ipc::ControlClientOptions connection;
        // Calls that change the profile or the tunnel.
        runtime::Duration mutationTimeout = std::chrono::seconds(30);
        // Readings (status, statistics, ...), logDecision and cancelPendingSetup.
        runtime::Duration readingTimeout = std::chrono::seconds(5);
        // setupTunnel may wait for the user; cancelPendingSetup ends it sooner.
        runtime::Duration setupTimeout = std::chrono::minutes(5);
        // After a lost connection, status and network-change listeners reconnect with this back-off
        // (doubling up to the maximum) while any of them listens.
        runtime::Duration reconnectDelay = std::chrono::seconds(1);
        runtime::Duration maxReconnectDelay = std::chrono::seconds(30);
    };

    // The options of the process's instance: the socket path from VELMORVPN_CONTROL_SOCKET when
    // set, the peer check on (root).
    static Options defaultOptions();

    explicit ServiceWireguardPlugin(Options options = defaultOptions());
    ~ServiceWireguardPlugin() override;

    runtime::Task<void> nativeInit() override;
    runtime::Task<void> setupTunnel(QString bundleId, QString tunnelName) override;
    runtime::Task<void> connect(QString cfg, std::optional<QString> location) override;
    runtime::Task<QString> reconfigure(QString cfg, QString location) override;
    runtime::Task<void> disconnect() override;
    runtime::Task<void> startSavedTunnel() override;
    runtime::Task<QString> restartTunnel() override;
    runtime::Task<bool> restorePreviousTunnel() override;
    runtime::Task<ConnectionStatus> status() override;
    runtime::Subscription statusStream(StatusListener onStatus, StreamErrorListener onError) override;
    runtime::Task<std::optional<TunnelStatistics>> getTunnelStatistics() override;
    runtime::Task<std::optional<QString>> savedTunnelLocation() override;
    runtime::Task<std::optional<bool>> runningKillSwitch() override;
    runtime::Task<std::optional<QString>> runningPeerPublicKey() override;
    runtime::Task<bool> setKillSwitchPolicy(bool killSwitch, bool onDemand,
                                            std::optional<bool> excludeLocalNetworks) override;
    runtime::Task<KillSwitchState> getKillSwitchState() override;
    runtime::Task<void> logDecision(QString line) override;
    runtime::Task<void> cancelPendingSetup() override;
    runtime::Task<bool> isOtherVpnActive() override;
    runtime::Task<void> removeTunnelConfiguration(QString bundleId, QString tunnelName) override;
    runtime::Task<void> clearTunnelConfiguration(QString bundleId) override;
    runtime::Task<std::optional<int>> measureLatency(QString host, int timeoutMs) override;

    runtime::Task<std::optional<QString>> getCurrentSsid() override;
    void openVpnSettings(std::optional<QString> package) override;
    runtime::Subscription networkChanges(NetworkChangeListener listener) override;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

} // namespace velmor::wireguard_plugin
