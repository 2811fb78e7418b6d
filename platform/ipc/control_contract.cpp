/*
 * Translates the arguments and results of the control methods between typed values and CBOR.
 * Encoders build maps under shared keys, and decoders check the type of a field before reading it.
 * A wrong required argument throws invalidArguments with the method's name, while hasReply throws
 * ReplyFormatError for a reply of the wrong type; optional fields are simply left unset. For peers
 * of different versions, agreedVersion settles on a number and resultForVersion adapts results to
 * it.
 */
#include "ipc/control_contract.h"

#include "ipc/frame.h"

#include <algorithm>
#include <string>

namespace velmor::ipc::control {

namespace {

// False for no reply (null or nothing); throws ReplyFormatError for a reply that is not of the
// `expected` type (`isExpected` says whether it is).
bool hasReply(const QCborValue &reply, const char *method, bool isExpected, const char *expected) {
    // Tested before the type, so an empty reply is "no value" for the callers and not a format
    // error.
    if (reply.isNull() || reply.isUndefined()) {
        return false;
    }
    if (!isExpected) {
        throw ReplyFormatError(std::string("reply of \"") + method + "\" is not " + expected);
    }
    return true;
}

// Arguments that are not a map act as an empty one, and a missing key gives an undefined value, so
// callers need only test the type of what they get.
QCborValue argument(const QCborValue &args, const char *key) {
    return args.toMap().value(QLatin1String(key));
}

// An empty string passes; only a missing value or another type is rejected.
QString text(const QCborValue &args, const char *key, const char *method) {
    const QCborValue value = argument(args, key);
    if (!value.isString()) {
        throw invalidArguments(method);
    }
    return value.toString();
}

// Nothing is converted: an integer 1 in place of true is rejected.
bool flag(const QCborValue &args, const char *key, const char *method) {
    const QCborValue value = argument(args, key);
    if (!value.isBool()) {
        throw invalidArguments(method);
    }
    return value.toBool();
}

QCborValue map(std::initializer_list<std::pair<const char *, QCborValue>> entries) {
    QCborMap made;
    for (const auto &[key, value] : entries) {
        made.insert(QLatin1String(key), value);
    }
    return made;
}

} // namespace

runtime::PlatformError invalidArguments(const char *method) {
    return runtime::PlatformError(QString::fromLatin1(kInvalidArgumentsCode),
                                  QStringLiteral("Invalid arguments for ") + QString::fromLatin1(method));
}

std::optional<QString> TextResult::decode(const QCborValue &reply, const char *method) {
    return hasReply(reply, method, reply.isString(), "a text") ? std::optional(reply.toString()) : std::nullopt;
}

std::optional<bool> FlagResult::decode(const QCborValue &reply, const char *method) {
    return hasReply(reply, method, reply.isBool(), "a boolean") ? std::optional(reply.toBool()) : std::nullopt;
}

std::optional<qint64> IntegerResult::decode(const QCborValue &reply, const char *method) {
    return hasReply(reply, method, reply.isInteger(), "an integer") ? std::optional(reply.toInteger()) : std::nullopt;
}

QCborValue VersionResult::encode(qint64 version) {
    return map({{kProtocolVersionKey, QCborValue(version)}});
}

// Unlike the decoders built on hasReply it does not throw, so resultForVersion can use it to ask
// whether a result carries a version.
std::optional<qint64> VersionResult::decode(const QCborValue &reply) {
    const QCborValue version = reply.toMap().value(QLatin1String(kProtocolVersionKey));
    return version.isInteger() ? std::optional<qint64>(version.toInteger()) : std::nullopt;
}

// A reply of another type is treated as no statistics, not as an error.
std::optional<QString> StatisticsResult::decode(const QCborValue &reply) {
    return reply.isString() ? std::optional<QString>(reply.toString()) : std::nullopt;
}

QCborValue KillSwitchStateResult::encode(bool settingsAvailable, std::optional<bool> lockdown) {
    QCborMap state{{QLatin1String(kSettingsAvailableKey), settingsAvailable}};
    // An unknown lockdown state is left out, so that it differs from a known false.
    if (lockdown) {
        state.insert(QLatin1String(kLockdownKey), *lockdown);
    }
    return state;
}

// Checks only that the reply is a map; the entries are left for the caller to check.
std::optional<QCborMap> KillSwitchStateResult::decode(const QCborValue &reply, const char *method) {
    return hasReply(reply, method, reply.isMap(), "a map") ? std::optional(reply.toMap()) : std::nullopt;
}

std::optional<QCborValue> NativeInit::encode() const {
    return map({{kProtocolVersionKey, QCborValue(kProtocolVersion)}});
}

// An offer above kProtocolVersion is lowered to it and one below kOldestProtocolVersion is raised
// to it, so the outcome always satisfies serves.
qint64 NativeInit::agreedVersion(const std::optional<QCborValue> &args) {
    const QCborValue offered = args ? argument(*args, kProtocolVersionKey) : QCborValue();
    // Missing arguments, a missing key and a value that is no integer all count as no offer, which
    // means the oldest version.
    if (!offered.isInteger()) {
        return kOldestProtocolVersion;
    }
    return std::clamp(offered.toInteger(), kOldestProtocolVersion, kProtocolVersion);
}

bool NativeInit::serves(qint64 version) {
    return version >= kOldestProtocolVersion && version <= kProtocolVersion;
}

QCborValue resultForVersion(const QString &method, const QCborValue &result, qint64 version) {
    // The version is replaced only in a result that has one; any other result of this method goes
    // on unchanged.
    if (method == QLatin1String(NativeInit::kName) && VersionResult::decode(result)) {
        return VersionResult::encode(version);
    }
    // A peer at version 1 gets kOk where one at version 2 gets kRestartedInPlace. Other results of
    // the method are the same for both.
    if (method == QLatin1String(RestartTunnel::kName) && version < 2 && result.isString() &&
        result.toString() == QLatin1String(kRestartedInPlace)) {
        return TextResult::encode(QString::fromLatin1(kOk));
    }
    return result;
}

std::optional<QCborValue> SetupTunnel::encode() const {
    return map({{kBundleIdKey, bundleId}, {kTunnelNameKey, tunnelName}});
}

SetupTunnel SetupTunnel::decode(const QCborValue &args) {
    return {text(args, kBundleIdKey, kName), text(args, kTunnelNameKey, kName)};
}

std::optional<QCborValue> Connect::encode() const {
    QCborMap args{{QLatin1String(kCfgKey), cfg}};
    // Without a location the key is omitted, not sent as null.
    if (location) {
        args.insert(QLatin1String(kLocationKey), *location);
    }
    return QCborValue(args);
}

// The location is optional here, and a value that is not a string counts as absent; the
// configuration text is required.
Connect Connect::decode(const QCborValue &args) {
    const QCborValue location = argument(args, kLocationKey);
    return {text(args, kCfgKey, kName),
            location.isString() ? std::optional<QString>(location.toString()) : std::nullopt};
}

std::optional<QCborValue> Reconfigure::encode() const {
    return map({{kCfgKey, cfg}, {kLocationKey, location}});
}

// In contrast to Connect, a missing location is an error here.
Reconfigure Reconfigure::decode(const QCborValue &args) {
    return {text(args, kCfgKey, kName), text(args, kLocationKey, kName)};
}

std::optional<QCborValue> SetKillSwitchPolicy::encode() const {
    // QCborMap keeps insertion order on the wire.
    QCborMap args{{QLatin1String(kKillSwitchKey), killSwitch}};
    // Left out when unset, so the receiver can tell "not stated" from false.
    if (excludeLocalNetworks) {
        args.insert(QLatin1String(kExcludeLocalNetworksKey), *excludeLocalNetworks);
    }
    args.insert(QLatin1String(kOnDemandKey), onDemand);
    return QCborValue(args);
}

// Both flags are required. The local networks entry is optional, and a value that is not a boolean
// leaves the field as it was constructed.
SetKillSwitchPolicy SetKillSwitchPolicy::decode(const QCborValue &args) {
    SetKillSwitchPolicy policy;
    policy.killSwitch = flag(args, kKillSwitchKey, kName);
    policy.onDemand = flag(args, kOnDemandKey, kName);
    const QCborValue local = argument(args, kExcludeLocalNetworksKey);
    if (local.isBool()) {
        policy.excludeLocalNetworks = local.toBool();
    }
    return policy;
}

LogDecision LogDecision::decode(const QCborValue &args) {
    // The argument is the bare string itself, not a map with a key.
    if (!args.isString()) {
        throw invalidArguments(kName);
    }
    return {args.toString()};
}

std::optional<QCborValue> RemoveTunnelConfiguration::encode() const {
    return map({{kBundleIdKey, bundleId}, {kTunnelNameKey, tunnelName}});
}

RemoveTunnelConfiguration RemoveTunnelConfiguration::decode(const QCborValue &args) {
    // The tunnel name is the client's to send; the one profile is removed whatever it says.
    const QCborValue name = argument(args, kTunnelNameKey);
    // The bundle id remains required, while a missing or mistyped name becomes an empty string.
    return {text(args, kBundleIdKey, kName), name.isString() ? name.toString() : QString()};
}

std::optional<QCborValue> ClearTunnelConfiguration::encode() const {
    return map({{kBundleIdKey, bundleId}});
}

ClearTunnelConfiguration ClearTunnelConfiguration::decode(const QCborValue &args) {
    return {text(args, kBundleIdKey, kName)};
}

std::optional<QCborValue> MeasureLatency::encode() const {
    return map({{kHostKey, host}, {kTimeoutMsKey, timeoutMs}});
}

MeasureLatency MeasureLatency::decode(const QCborValue &args) {
    const QString host = text(args, kHostKey, kName);
    const QCborValue timeout = argument(args, kTimeoutMsKey);
    // Zero and negative limits are rejected, and kMaxLatencyTimeoutMs itself is the largest
    // accepted. The type is tested first because toInteger would turn a non-integer into a
    // default.
    if (!timeout.isInteger() || timeout.toInteger() <= 0 || timeout.toInteger() > kMaxLatencyTimeoutMs) {
        throw invalidArguments(kName);
    }
    return {host, timeout.toInteger()};
}

std::optional<QCborValue> OpenVpnSettings::encode() const {
    // Without a package there are no arguments at all, rather than an empty map.
    if (!package) {
        return std::nullopt;
    }
    return map({{kPackageKey, *package}});
}

} // namespace velmor::ipc::control
