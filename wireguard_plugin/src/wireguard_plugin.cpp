/*
 * Passes tunnel operations on to the platform installed at the moment of the call and hands back
 * the task or subscription it returns. Nothing is awaited, cached or caught on the way, so a
 * caller meets the platform's results and failures unchanged. Strings and listeners are moved
 * through, and the values that callers do not choose are filled in here.
 */
#include "wireguard_plugin.h"

namespace velmor::wireguard_plugin {

namespace {
// Looked up again for each operation because setInstance may swap the platform between two calls;
// a kept reference would go on naming the one that was replaced.
WireguardPluginPlatform &platform() {
    return WireguardPluginPlatform::instance();
}
QString tunnelName() {
    return QString::fromLatin1(kTunnelName);
}
} // namespace

QString tunnelExtensionBundleId() {
    // Build setting: the tunnel process's bundle identifier, shared with the service.
    return QStringLiteral("com.velmorvpn.tunnel");
}

runtime::Task<void> WireguardPlugin::nativeInit() {
    return platform().nativeInit();
}

// The bundle id is the caller's here, while removeTunnelConfiguration and clearTunnelConfiguration
// use tunnelExtensionBundleId(). Pass that same id, or the later removal names another bundle than
// the setup did.
runtime::Task<void> WireguardPlugin::setupTunnel(QString bundleId) {
    return platform().setupTunnel(std::move(bundleId), tunnelName());
}

runtime::Task<void> WireguardPlugin::connect(QString cfg, std::optional<QString> location) {
    return platform().connect(std::move(cfg), std::move(location));
}

runtime::Task<QString> WireguardPlugin::reconfigure(QString cfg, QString location) {
    return platform().reconfigure(std::move(cfg), std::move(location));
}

runtime::Task<void> WireguardPlugin::disconnect() {
    return platform().disconnect();
}

runtime::Task<void> WireguardPlugin::startSavedTunnel() {
    return platform().startSavedTunnel();
}

runtime::Task<QString> WireguardPlugin::restartTunnel() {
    return platform().restartTunnel();
}

runtime::Task<bool> WireguardPlugin::restorePreviousTunnel() {
    return platform().restorePreviousTunnel();
}

runtime::Task<ConnectionStatus> WireguardPlugin::status() {
    return platform().status();
}

runtime::Subscription WireguardPlugin::statusStream(WireguardPluginPlatform::StatusListener onStatus,
                                                    WireguardPluginPlatform::StreamErrorListener onError) {
    return platform().statusStream(std::move(onStatus), std::move(onError));
}

runtime::Task<std::optional<TunnelStatistics>> WireguardPlugin::getTunnelStatistics() {
    return platform().getTunnelStatistics();
}

runtime::Task<std::optional<QString>> WireguardPlugin::savedTunnelLocation() {
    return platform().savedTunnelLocation();
}

runtime::Task<std::optional<bool>> WireguardPlugin::runningKillSwitch() {
    return platform().runningKillSwitch();
}

runtime::Task<std::optional<QString>> WireguardPlugin::runningPeerPublicKey() {
    return platform().runningPeerPublicKey();
}

runtime::Task<bool> WireguardPlugin::setKillSwitchPolicy(bool killSwitch, bool onDemand,
                                                         std::optional<bool> excludeLocalNetworks) {
    return platform().setKillSwitchPolicy(killSwitch, onDemand, excludeLocalNetworks);
}

runtime::Task<KillSwitchState> WireguardPlugin::getKillSwitchState() {
    return platform().getKillSwitchState();
}

runtime::Task<void> WireguardPlugin::logDecision(QString line) {
    return platform().logDecision(std::move(line));
}

runtime::Task<void> WireguardPlugin::cancelPendingSetup() {
    return platform().cancelPendingSetup();
}

runtime::Task<bool> WireguardPlugin::isOtherVpnActive() {
    return platform().isOtherVpnActive();
}

// Sends the same tunnel name as setupTunnel, so that both speak of one profile;
// clearTunnelConfiguration sends the bundle id alone.
runtime::Task<void> WireguardPlugin::removeTunnelConfiguration() {
    return platform().removeTunnelConfiguration(tunnelExtensionBundleId(), tunnelName());
}

runtime::Task<void> WireguardPlugin::clearTunnelConfiguration() {
    return platform().clearTunnelConfiguration(tunnelExtensionBundleId());
}

// The limit travels as an argument of the platform call, in milliseconds; no timer runs on this
// level.
runtime::Task<std::optional<int>> WireguardPlugin::measureLatency(QString host) {
    return platform().measureLatency(std::move(host), kLatencyTimeoutMs);
}

} // namespace velmor::wireguard_plugin
