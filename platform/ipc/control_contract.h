#pragma once

// The methods of the control socket between the tunnel plug-in's client and velmorvpn-service:
// each method's name and argument keys, the encoding of its arguments (the client encodes, the
// service decodes) and of its result (the service encodes, the client decodes). Framing, errors
// and pushed events: frame.h.
//
//   method                     arguments                                     result
//   nativeInit                 {protocolVersion}                             {protocolVersion: int}
//   setupTunnel                {bundleId, tunnelName}                        null
//   connect                    {cfg, location?}                              null
//   reconfigure                {cfg, location}                               text: "ok" or "error:…"
//   disconnect                 -                                             null
//   startSavedTunnel           -                                             null
//   restartTunnel              -                                             text: "ok", "in_place" or "error:…"
//   restorePreviousTunnel      -                                             bool
//   status                     -                                             text: a ConnectionStatus name
//   tunnelStatistics           -                                             JSON text, or the error no_statistics
//   savedTunnelLocation        -                                             text or null
//   runningKillSwitch          -                                             bool or null
//   runningPeerPublicKey       -                                             text or null
//   setKillSwitchPolicy        {killSwitch, excludeLocalNetworks?, onDemand} bool
//   getKillSwitchState         -                                             {settingsAvailable: bool,
//                                                                             lockdown: bool?}
//   logDecision                the line itself: a text, not a map            null
//   cancelPendingSetup         -                                             null
//   isOtherVpnActive           -                                             bool
//   removeTunnelConfiguration  {bundleId, tunnelName}                        null
//   clearTunnelConfiguration   {bundleId}                                    null
//   measureLatency             {host, timeoutMs}                             int (milliseconds) or null, or
//                                                                            the error busy
//   getCurrentSsid             -                                             text or null
//   openVpnSettings            - or {package}                                null
//   simulateSleep, simulateWake (root only: stand-ins for logind in tests)   null
//
// "-": the request carries no "args" key at all, and the service ignores whatever a request of
// such a method carries; "?": the key is left out when there is no value. Arguments of another
// shape fail with kInvalidArgumentsCode. A result of another type fails the call with
// ReplyFormatError; null ("no reply") is the method's own to interpret.
//
// Versions: nativeInit's protocolVersion is the highest version the client speaks (a client of
// version 1 sends no arguments, and a service of version 1 ignores them); the service answers the
// version the connection speaks from then on, the older of the two, and words a later version
// added reach a client of an earlier one as it knows them (resultForVersion).
//
// Errors of every method: kNotImplementedCode (an unknown method), kPermissionDeniedCode (a
// root-only method), frame.h's kBusyCode (measureLatency: too many probes at once), and what the
// method's own failure raises.

#include "runtime/errors.h"

#include <QCborMap>
#include <QCborValue>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <stdexcept>

namespace velmor::ipc::control {

// Argument keys.
inline constexpr const char *kBundleIdKey = "bundleId";
inline constexpr const char *kTunnelNameKey = "tunnelName";
inline constexpr const char *kCfgKey = "cfg";
inline constexpr const char *kLocationKey = "location";
inline constexpr const char *kKillSwitchKey = "killSwitch";
inline constexpr const char *kExcludeLocalNetworksKey = "excludeLocalNetworks";
inline constexpr const char *kOnDemandKey = "onDemand";
inline constexpr const char *kHostKey = "host";
inline constexpr const char *kTimeoutMsKey = "timeoutMs";
inline constexpr const char *kPackageKey = "package";

// Result keys of getKillSwitchState (nativeInit's is frame.h's kProtocolVersionKey).
inline constexpr const char *kSettingsAvailableKey = "settingsAvailable";
inline constexpr const char *kLockdownKey = "lockdown";

// Error codes of the methods.
inline constexpr const char *kInvalidArgumentsCode = "invalid_arguments";
inline constexpr const char *kNoStatisticsCode = "no_statistics";
inline constexpr const char *kNoStatisticsMessage = "No statistics available";

// Texts of reconfigure and restartTunnel besides "ok" (restartTunnel's "in_place": frame.h).
inline constexpr const char *kOk = "ok";
inline constexpr const char *kNoReply = "error:no_reply";
inline constexpr const char *kNotRunning = "error:not_running";
inline constexpr const char *kInvalidConfiguration = "error:invalid";

// measureLatency's limit on the service's side of the probe.
inline constexpr qint64 kMaxLatencyTimeoutMs = 10000;

// The service answered with a value of a type the method does not take.
class ReplyFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The service's refusal of arguments of another shape: "Invalid arguments for <method>".
runtime::PlatformError invalidArguments(const char *method);

// --- Results ----------------------------------------------------------------------------------
// decode gives nullopt for no reply (null or nothing) and throws ReplyFormatError for a value of
// another type.

struct NoResult {
    static QCborValue encode() { return QCborValue(nullptr); }
};

struct TextResult {
    static QCborValue encode(const QString &text) { return QCborValue(text); }
    static std::optional<QString> decode(const QCborValue &reply, const char *method);
};

struct FlagResult {
    static QCborValue encode(bool value) { return QCborValue(value); }
    static std::optional<bool> decode(const QCborValue &reply, const char *method);
};

struct IntegerResult {
    static QCborValue encode(qint64 value) { return QCborValue(value); }
    static std::optional<qint64> decode(const QCborValue &reply, const char *method);
};

// nativeInit: the protocol version; nullopt when the reply carries none (another protocol).
struct VersionResult {
    static QCborValue encode(qint64 version);
    static std::optional<qint64> decode(const QCborValue &reply);
};

// tunnelStatistics: the JSON text; anything but a text is no statistics.
struct StatisticsResult {
    static QCborValue encode(const QString &json) { return QCborValue(json); }
    static std::optional<QString> decode(const QCborValue &reply);
};

// getKillSwitchState: the map; its keys are read by the client's KillSwitchState.
struct KillSwitchStateResult {
    static QCborValue encode(bool settingsAvailable, std::optional<bool> lockdown);
    static std::optional<QCborMap> decode(const QCborValue &reply, const char *method);
};

// --- Methods ----------------------------------------------------------------------------------
// Each: kName, its Result, encode() of its arguments and, where it takes any, decode(args) for
// the service (throws invalidArguments).

// A method's name as a template argument, so that each method without arguments is a type of
// its own.
template<std::size_t N>
struct MethodName {
    char text[N] = {};
    // Implicit, so that a string literal names the method.
    constexpr MethodName(const char (&name)[N]) { std::copy_n(name, N, text); }
};

// A method that takes no arguments: the request carries no "args" key.
template<MethodName Name, typename R>
struct NoArgumentsMethod {
    static constexpr const char *kName = Name.text;
    using Result = R;
    std::optional<QCborValue> encode() const { return std::nullopt; }
};

// The first request of a connection: offers our protocol version.
struct NativeInit {
    static constexpr const char *kName = "nativeInit";
    using Result = VersionResult;
    std::optional<QCborValue> encode() const;
    // The version a connection speaks after the client offered `args` (its nativeInit's):
    // the offer capped at ours; a client that offers none (or no integer) speaks version 1.
    static qint64 agreedVersion(const std::optional<QCborValue> &args);
    // Whether a client serves a service that answered `version`.
    static bool serves(qint64 version);
};

// `result` of `method`, which the service produced, as a client of `version` reads it: the
// agreed version in nativeInit's, and restartTunnel's "in_place" as "ok" before version 2 (that
// client then finds the tunnel still up and verifies it).
QCborValue resultForVersion(const QString &method, const QCborValue &result, qint64 version);

struct SetupTunnel {
    static constexpr const char *kName = "setupTunnel";
    using Result = NoResult;
    QString bundleId;
    QString tunnelName;
    std::optional<QCborValue> encode() const;
    static SetupTunnel decode(const QCborValue &args);
};

struct Connect {
    static constexpr const char *kName = "connect";
    using Result = NoResult;
    QString cfg;
    std::optional<QString> location;
    std::optional<QCborValue> encode() const;
    // A location of another type counts as none.
    static Connect decode(const QCborValue &args);
};

struct Reconfigure {
    static constexpr const char *kName = "reconfigure";
    using Result = TextResult;
    QString cfg;
    QString location;
    std::optional<QCborValue> encode() const;
    static Reconfigure decode(const QCborValue &args);
};

using Disconnect = NoArgumentsMethod<"disconnect", NoResult>;
using StartSavedTunnel = NoArgumentsMethod<"startSavedTunnel", NoResult>;
using RestartTunnel = NoArgumentsMethod<"restartTunnel", TextResult>;
using RestorePreviousTunnel = NoArgumentsMethod<"restorePreviousTunnel", FlagResult>;
using Status = NoArgumentsMethod<"status", TextResult>;
using TunnelStatistics = NoArgumentsMethod<"tunnelStatistics", StatisticsResult>;
using SavedTunnelLocation = NoArgumentsMethod<"savedTunnelLocation", TextResult>;
using RunningKillSwitch = NoArgumentsMethod<"runningKillSwitch", FlagResult>;
using RunningPeerPublicKey = NoArgumentsMethod<"runningPeerPublicKey", TextResult>;

struct SetKillSwitchPolicy {
    static constexpr const char *kName = "setKillSwitchPolicy";
    using Result = FlagResult;
    bool killSwitch = false;
    bool onDemand = false;
    std::optional<bool> excludeLocalNetworks;
    // The keys in the order killSwitch, excludeLocalNetworks (when given), onDemand.
    std::optional<QCborValue> encode() const;
    // An excludeLocalNetworks of another type counts as not given.
    static SetKillSwitchPolicy decode(const QCborValue &args);
};

using GetKillSwitchState = NoArgumentsMethod<"getKillSwitchState", KillSwitchStateResult>;

struct LogDecision {
    static constexpr const char *kName = "logDecision";
    using Result = NoResult;
    QString line;
    std::optional<QCborValue> encode() const { return QCborValue(line); }
    static LogDecision decode(const QCborValue &args);
};

using CancelPendingSetup = NoArgumentsMethod<"cancelPendingSetup", NoResult>;
using IsOtherVpnActive = NoArgumentsMethod<"isOtherVpnActive", FlagResult>;

struct RemoveTunnelConfiguration {
    static constexpr const char *kName = "removeTunnelConfiguration";
    using Result = NoResult;
    QString bundleId;
    QString tunnelName;
    std::optional<QCborValue> encode() const;
    static RemoveTunnelConfiguration decode(const QCborValue &args);
};

struct ClearTunnelConfiguration {
    static constexpr const char *kName = "clearTunnelConfiguration";
    using Result = NoResult;
    QString bundleId;
    std::optional<QCborValue> encode() const;
    static ClearTunnelConfiguration decode(const QCborValue &args);
};

struct MeasureLatency {
    static constexpr const char *kName = "measureLatency";
    using Result = IntegerResult;
    QString host;
    qint64 timeoutMs = 0;
    std::optional<QCborValue> encode() const;
    // The limit must be an integer from 1 to kMaxLatencyTimeoutMs; the host is the service's to judge.
    static MeasureLatency decode(const QCborValue &args);
};

using GetCurrentSsid = NoArgumentsMethod<"getCurrentSsid", TextResult>;

struct OpenVpnSettings {
    static constexpr const char *kName = "openVpnSettings";
    using Result = NoResult;
    std::optional<QString> package;
    std::optional<QCborValue> encode() const;
};

using SimulateSleep = NoArgumentsMethod<"simulateSleep", NoResult>;
using SimulateWake = NoArgumentsMethod<"simulateWake", NoResult>;

} // namespace velmor::ipc::control
