#pragma once

#include "blocs/wire_guard/double_vpn_decision.h"
#include "runtime/timed_value.h"
#include "services/server_details.h"
#include "services/vpn_error_handler.h"

#include <QDateTime>
#include <QDebug>
#include <QString>

#include <optional>
#include <stdexcept>

namespace velmor {

enum class VpnConnectionState { connected, connecting, disconnected, disconnecting };

// "VpnConnectionState.<name>"
QString vpnConnectionStateText(VpnConnectionState state);

struct TunnelStats {
    qint64 totalDownload = 0;
    qint64 totalUpload = 0;
    friend bool operator==(const TunnelStats &, const TunnelStats &) = default;
};

// Ends engine work when the account's session ended while it ran.
class SessionEnded : public std::runtime_error {
public:
    SessionEnded() : std::runtime_error("The sign-in has ended.") {}
};

// A local date-time as "yyyy-MM-dd HH:mm:ss.zzz" (no zone), the form of connectedDate.
QString localDateTimeText(const QDateTime &time);

// The connection engine's published state. Compared by value over every field; the one-shot
// signals are timed values, so setting the same one again makes a new state. Never log a state
// whole: its text form leaves out the peer's keys, but it is still more than a log needs.
struct WireGuardCubitState {
    std::optional<QString> selectedServerLocName;
    std::optional<QString> connectedServerLocName;
    std::optional<ServerDetails> serverDetails;
    std::optional<TunnelStats> tunnelStats;
    VpnConnectionState connectionState = VpnConnectionState::disconnected;
    // A message token; an empty text means no error.
    std::optional<runtime::TimedString> error;
    std::optional<runtime::TimedBool> vpnPermissionDeclined;
    std::optional<runtime::TimedValue<VpnConflict>> vpnConflict;
    std::optional<runtime::TimedString> deviceLimitExceeded;
    std::optional<QString> connectedDate;
    std::optional<QString> myIp;
    bool killSwitchEnabled = false;
    bool allowLocalNetwork = false;
    bool killSwitchBlocking = false;
    bool isReconnecting = false;
    bool protectionLifted = false;
    bool serverUnreachable = false;
    std::optional<AccountRefusal> accountRefusal;
    bool selectionPreloading = true;
    bool autoSelectionPending = true;
    std::optional<runtime::TimedValue<DoubleVpnHold>> doubleVpnPrompt;
    bool nativeDisconnected = false;

    // The arguments of copyWith: an absent one keeps the field (see copyWith for the rules).
    struct Changes {
        std::optional<QString> selectedServerLocName;
        std::optional<QString> connectedServerLocName;
        std::optional<ServerDetails> serverDetails;
        std::optional<TunnelStats> tunnelStats;
        std::optional<VpnConnectionState> connectionState;
        // Plain text: the copy stamps a new TimedString, also for the same text. "" clears.
        std::optional<QString> error;
        std::optional<runtime::TimedBool> vpnPermissionDeclined;
        std::optional<runtime::TimedValue<VpnConflict>> vpnConflict;
        std::optional<runtime::TimedString> deviceLimitExceeded;
        std::optional<QString> connectedDate;
        std::optional<QString> myIp;
        std::optional<bool> killSwitchEnabled;
        std::optional<bool> allowLocalNetwork;
        std::optional<bool> killSwitchBlocking;
        std::optional<bool> isReconnecting;
        std::optional<bool> protectionLifted;
        std::optional<bool> serverUnreachable;
        std::optional<AccountRefusal> accountRefusal;
        std::optional<bool> selectionPreloading;
        std::optional<bool> autoSelectionPending;
        std::optional<runtime::TimedValue<DoubleVpnHold>> doubleVpnPrompt;
        std::optional<bool> nativeDisconnected;
        bool clearConnectedServer = false;
        bool clearTunnelStats = false;
        bool clearConnectedDate = false;
        bool clearMyIp = false;
        bool clearAccountRefusal = false;
    };

    static WireGuardCubitState initial() { return {}; }

    // A changed copy. Clear flags win over their field's argument; entering connected drops the
    // account refusal; entering any state but disconnected resets protectionLifted and
    // serverUnreachable unless the same copy sets them.
    WireGuardCubitState copyWith(const Changes &changes) const;

    // The error's text, empty when there is none.
    QString errorText() const;
    // Redacted summary for diagnostics.
    QString toString() const;

    friend bool operator==(const WireGuardCubitState &, const WireGuardCubitState &) = default;
};

QDebug operator<<(QDebug debug, const WireGuardCubitState &state);

} // namespace velmor
