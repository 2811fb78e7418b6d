#pragma once

#include "wireguard_plugin_platform.h"

#include "ipc/control_client.h"
#include "runtime/async.h"
#include "runtime/liveness.h"
#include "runtime/scheduler.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace velmor::wireguard_plugin {

// How the user of this process belongs to the service's group: in this session's groups, only
// in the group database (joined after this session began), or not at all.
enum class ServiceGroupMembership { active, joinedLater, absent };
// Looks `group` up for this process's user; absent when the group does not exist.
ServiceGroupMembership serviceGroupMembership(const QString &group);

// The refusal setupTunnel reports for `error`, in the onboarding's terms: nobody serves the
// socket -> "system_extension_needs_approval" (install or start the service); refused while
// the user is not in the group -> "system_extension_not_in_applications"; refused while the
// group was joined after this session began -> "system_extension_reboot_required" (log out
// and in). Anything else stays as it is.
runtime::PlatformError setupRefusal(const runtime::PlatformError &error, ServiceGroupMembership membership);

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
        // The group the service lets use its socket, and how this process belongs to it
        // (none: looked up in the system's databases).
        QString serviceGroup = QStringLiteral("velmorvpn");
        std::function<ServiceGroupMembership(const QString &group)> groupMembership;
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
