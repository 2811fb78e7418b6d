#pragma once

#include "models/connection_status.h"
#include "models/kill_switch_state.h"
#include "models/tunnel_statistics.h"

#include "ipc/control_contract.h"
#include "ipc/frame.h"
#include "runtime/async.h"
#include "runtime/errors.h"
#include "runtime/liveness.h"

#include <QString>
#include <QVariantMap>

#include <exception>
#include <functional>
#include <optional>

namespace velmor::wireguard_plugin {

// Platform error codes. The not-implemented error means nobody answers: the service is not
// installed, not running, hung or gone ("plug-in unavailable").
inline constexpr const char *kNotImplementedCode = ipc::kNotImplementedCode;
inline constexpr const char *kVpnPermissionDeniedCode = ipc::kPermissionDeniedCode;
inline constexpr const char *kVpnConflictCode = "err_vpn_conflict";
inline constexpr const char *kSystemExtensionCodePrefix = "system_extension_";
inline constexpr const char *kVpnOperationSupersededCode = "vpn_operation_superseded";

// Whether `error` is a runtime::PlatformError with kNotImplementedCode.
bool isNotImplemented(std::exception_ptr error);
bool isNotImplemented(const runtime::PlatformError &error);

// The service answered with a value of a type the operation does not take.
using ReplyFormatError = ipc::control::ReplyFormatError;

// One network event of the tunnel: "transport_changed", "lifted" or "handshake_stale".
struct NetworkChange {
    QString type;
    QVariantMap data; // the whole event map, "type" included; for logging only
};

// What the tunnel plug-in can do, in typed form. Failures are runtime::PlatformError (as the
// service sent them, or the not-implemented error), ReplyFormatError, or what an operation says.
class WireguardPluginPlatform {
public:
    using StatusListener = std::function<void(ConnectionStatus status)>;
    using StreamErrorListener = std::function<void(std::exception_ptr error)>;
    using NetworkChangeListener = std::function<void(const NetworkChange &change)>;

    virtual ~WireguardPluginPlatform() = default;

    // The process's instance: created on first use as the service client, unless one was set.
    static WireguardPluginPlatform &instance();
    // Installs `platform` (not owned) for the process; nullptr restores the default one.
    // Returns the one installed before (nullptr when it was the default).
    static WireguardPluginPlatform *setInstance(WireguardPluginPlatform *platform);

    virtual runtime::Task<void> nativeInit() = 0;
    virtual runtime::Task<void> setupTunnel(QString bundleId, QString tunnelName) = 0;
    virtual runtime::Task<void> connect(QString cfg, std::optional<QString> location) = 0;
    // The reply text; "error:no_reply" when there was none.
    virtual runtime::Task<QString> reconfigure(QString cfg, QString location) = 0;
    virtual runtime::Task<void> disconnect() = 0;
    virtual runtime::Task<void> startSavedTunnel() = 0;
    // The reply text; "error:no_reply" when there was none.
    virtual runtime::Task<QString> restartTunnel() = 0;
    // false when there was no reply.
    virtual runtime::Task<bool> restorePreviousTunnel() = 0;
    // unknown when there was no reply.
    virtual runtime::Task<ConnectionStatus> status() = 0;
    // Status events until the subscription ends; an event equal to the one before it (per
    // subscription) is dropped. Errors of the stream go to `onError`; the stream goes on.
    virtual runtime::Subscription statusStream(StatusListener onStatus, StreamErrorListener onError) = 0;
    // nullopt when there was no reply or it had the wrong shape, or when the service has no
    // statistics; throws TunnelStatisticsError on any other failure.
    virtual runtime::Task<std::optional<TunnelStatistics>> getTunnelStatistics() = 0;
    virtual runtime::Task<std::optional<QString>> savedTunnelLocation() = 0;
    virtual runtime::Task<std::optional<bool>> runningKillSwitch() = 0;
    virtual runtime::Task<std::optional<QString>> runningPeerPublicKey() = 0;
    // false when there was no reply.
    virtual runtime::Task<bool> setKillSwitchPolicy(bool killSwitch, bool onDemand,
                                                    std::optional<bool> excludeLocalNetworks) = 0;
    // No reply: runtime::StateError "Kill switch state is unavailable".
    virtual runtime::Task<KillSwitchState> getKillSwitchState() = 0;
    // `line` may embed a configuration; it is never written to a log on this side.
    virtual runtime::Task<void> logDecision(QString line) = 0;
    // Also abandons a setupTunnel still waiting here, with kVpnOperationSupersededCode.
    virtual runtime::Task<void> cancelPendingSetup() = 0;
    // false when there was no reply or the plug-in is unavailable.
    virtual runtime::Task<bool> isOtherVpnActive() = 0;
    virtual runtime::Task<void> removeTunnelConfiguration(QString bundleId, QString tunnelName) = 0;
    virtual runtime::Task<void> clearTunnelConfiguration(QString bundleId) = 0;
    virtual runtime::Task<std::optional<int>> measureLatency(QString host, int timeoutMs) = 0;

    // Called by the engine directly. The Wi-Fi name without double quotes; nullopt when there is
    // none or on any failure (logged as "Failed to get current SSID: <error>").
    virtual runtime::Task<std::optional<QString>> getCurrentSsid() = 0;
    // Opens the system's VPN settings, or with `package` that app's page; not awaited.
    virtual void openVpnSettings(std::optional<QString> package) = 0;
    // Network events of the tunnel; events of another shape are dropped.
    virtual runtime::Subscription networkChanges(NetworkChangeListener listener) = 0;
};

// Installs a platform for the life of this object (tests).
class ScopedWireguardPluginPlatform {
public:
    explicit ScopedWireguardPluginPlatform(WireguardPluginPlatform &platform)
        : previous_(WireguardPluginPlatform::setInstance(&platform)) {}
    ~ScopedWireguardPluginPlatform() { WireguardPluginPlatform::setInstance(previous_); }
    ScopedWireguardPluginPlatform(const ScopedWireguardPluginPlatform &) = delete;
    ScopedWireguardPluginPlatform &operator=(const ScopedWireguardPluginPlatform &) = delete;

private:
    WireguardPluginPlatform *previous_;
};

} // namespace velmor::wireguard_plugin
