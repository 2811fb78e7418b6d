#pragma once

#include "models/connection_status.h"
#include "models/kill_switch_state.h"
#include "models/tunnel_statistics.h"
#include "wireguard_plugin_platform.h"

#include "runtime/async.h"
#include "runtime/liveness.h"

#include <QString>

#include <optional>

namespace velmor::wireguard_plugin {

// The VPN profile's visible name.
inline constexpr const char *kTunnelName = "VelmorVPN";
// The time-out measureLatency always asks for.
inline constexpr int kLatencyTimeoutMs = 2000;

// The tunnel process's bundle identifier (a build setting shared with the service).
QString tunnelExtensionBundleId();

// The tunnel plug-in. Holds no state: every operation forwards to
// WireguardPluginPlatform::instance() as it is when the operation is called, adding the fixed
// values (tunnel name, bundle id, latency time-out). Create as many as you like.
class WireguardPlugin {
public:
    runtime::Task<void> nativeInit();
    runtime::Task<void> setupTunnel(QString bundleId);
    runtime::Task<void> connect(QString cfg, std::optional<QString> location = std::nullopt);
    runtime::Task<QString> reconfigure(QString cfg, QString location);
    runtime::Task<void> disconnect();
    runtime::Task<void> startSavedTunnel();
    runtime::Task<QString> restartTunnel();
    runtime::Task<bool> restorePreviousTunnel();
    runtime::Task<ConnectionStatus> status();
    runtime::Subscription statusStream(WireguardPluginPlatform::StatusListener onStatus,
                                       WireguardPluginPlatform::StreamErrorListener onError);
    runtime::Task<std::optional<TunnelStatistics>> getTunnelStatistics();
    runtime::Task<std::optional<QString>> savedTunnelLocation();
    runtime::Task<std::optional<bool>> runningKillSwitch();
    runtime::Task<std::optional<QString>> runningPeerPublicKey();
    runtime::Task<bool> setKillSwitchPolicy(bool killSwitch, bool onDemand,
                                            std::optional<bool> excludeLocalNetworks = std::nullopt);
    runtime::Task<KillSwitchState> getKillSwitchState();
    runtime::Task<void> logDecision(QString line);
    runtime::Task<void> cancelPendingSetup();
    runtime::Task<bool> isOtherVpnActive();
    runtime::Task<void> removeTunnelConfiguration();
    runtime::Task<void> clearTunnelConfiguration();
    runtime::Task<std::optional<int>> measureLatency(QString host);
};

} // namespace velmor::wireguard_plugin
