/*
 * Builds changed copies of the engine's state and turns states into text. Callers describe a
 * change as a set of optional arguments; copyWith applies them to a copy, then the rules that tie
 * fields together, then the clear flags, leaving the original untouched. The text functions feed
 * one another: the debug operator prints toString, which in turn uses the state name and the error
 * text.
 */
#include "blocs/wire_guard/wire_guard_cubit_state.h"

namespace velmor {

QString vpnConnectionStateText(VpnConnectionState state) {
    switch (state) {
    case VpnConnectionState::connected:
        return QStringLiteral("VpnConnectionState.connected");
    case VpnConnectionState::connecting:
        return QStringLiteral("VpnConnectionState.connecting");
    case VpnConnectionState::disconnected:
        return QStringLiteral("VpnConnectionState.disconnected");
    case VpnConnectionState::disconnecting:
        return QStringLiteral("VpnConnectionState.disconnecting");
    }
    // Reached only for a value outside the enumeration, as each enumerator returns above.
    return QStringLiteral("VpnConnectionState.disconnected");
}

// Converts to local time first. A local time of 9:07:02 and 4 ms on 5 March 2024 gives "2024-03-05
// 09:07:02.004"; an invalid time gives an empty text.
QString localDateTimeText(const QDateTime &time) {
    // QDateTime keeps milliseconds only, so the microsecond digits never apply.
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

namespace {
// Chosen for fields that are themselves optional. An absent argument keeps the field, so this
// cannot empty one; that is what the clear flags are for.
template<typename T>
void take(std::optional<T> &field, const std::optional<T> &argument) {
    if (argument) {
        field = argument;
    }
}
// Chosen for plain fields such as the booleans, where a present argument is unwrapped, so an
// explicit false does overwrite true.
template<typename T>
void take(T &field, const std::optional<T> &argument) {
    if (argument) {
        field = *argument;
    }
}
} // namespace

WireGuardCubitState WireGuardCubitState::copyWith(const Changes &c) const {
    WireGuardCubitState next = *this;
    take(next.selectedServerLocName, c.selectedServerLocName);
    take(next.connectedServerLocName, c.connectedServerLocName);
    take(next.serverDetails, c.serverDetails);
    take(next.tunnelStats, c.tunnelStats);
    take(next.connectionState, c.connectionState);
    // Stamped anew even for the same text, so that a repeated error makes a different state.
    if (c.error) {
        next.error = runtime::TimedString(*c.error);
    }
    take(next.vpnPermissionDeclined, c.vpnPermissionDeclined);
    take(next.vpnConflict, c.vpnConflict);
    take(next.deviceLimitExceeded, c.deviceLimitExceeded);
    take(next.connectedDate, c.connectedDate);
    take(next.myIp, c.myIp);
    take(next.killSwitchEnabled, c.killSwitchEnabled);
    take(next.allowLocalNetwork, c.allowLocalNetwork);
    take(next.killSwitchBlocking, c.killSwitchBlocking);
    take(next.isReconnecting, c.isReconnecting);
    take(next.accountRefusal, c.accountRefusal);
    take(next.selectionPreloading, c.selectionPreloading);
    take(next.autoSelectionPending, c.autoSelectionPending);
    take(next.doubleVpnPrompt, c.doubleVpnPrompt);
    take(next.nativeDisconnected, c.nativeDisconnected);

    // Any state but disconnected starts without the lifted and unreachable marks, unless this
    // copy sets them itself.
    const bool leavesDisconnected = c.connectionState && *c.connectionState != VpnConnectionState::disconnected;
    // With the mark set, a change to connecting gives false, while a change to disconnected or a
    // copy without connectionState keeps true. An explicit argument wins in each case.
    next.protectionLifted = c.protectionLifted ? *c.protectionLifted : (leavesDisconnected ? false : protectionLifted);
    next.serverUnreachable =
        c.serverUnreachable ? *c.serverUnreachable : (leavesDisconnected ? false : serverUnreachable);

    // The clear flags are applied after the arguments; moved above them, a value in the same copy
    // would win over its flag.
    if (c.clearConnectedServer) {
        next.connectedServerLocName.reset();
    }
    if (c.clearTunnelStats) {
        next.tunnelStats.reset();
    }
    if (c.clearConnectedDate) {
        next.connectedDate.reset();
    }
    if (c.clearMyIp) {
        next.myIp.reset();
    }
    // An absent connectionState does not equal connected, so a later copy of a connected state
    // keeps its refusal. A copy that enters connected drops even a refusal passed along with it.
    if (c.clearAccountRefusal || c.connectionState == VpnConnectionState::connected) {
        next.accountRefusal.reset();
    }
    return next;
}

QString WireGuardCubitState::errorText() const {
    return error ? error->value() : QString();
}

QString WireGuardCubitState::toString() const {
    const auto opt = [](const std::optional<QString> &value) { return value ? *value : QStringLiteral("null"); };
    // The first arg call fills %1 to %9 together and the second fills %10. The IP address, traffic
    // counts and connected date are left out.
    return QStringLiteral("WireGuardCubitState(selected: %1, connected: %2, state: %3, error: %4, "
                          "killSwitch: %5, blocking: %6, reconnecting: %7, lifted: %8, unreachable: %9, "
                          "serverDetails: %10)")
        .arg(opt(selectedServerLocName), opt(connectedServerLocName), vpnConnectionStateText(connectionState),
             errorText(), killSwitchEnabled ? QStringLiteral("true") : QStringLiteral("false"),
             killSwitchBlocking ? QStringLiteral("true") : QStringLiteral("false"),
             isReconnecting ? QStringLiteral("true") : QStringLiteral("false"),
             protectionLifted ? QStringLiteral("true") : QStringLiteral("false"),
             serverUnreachable ? QStringLiteral("true") : QStringLiteral("false"))
        .arg(serverDetails ? serverDetails->toString() : QStringLiteral("null"));
}

QDebug operator<<(QDebug debug, const WireGuardCubitState &state) {
    // Restores the caller's stream settings on return, so noquote does not affect what is printed
    // next.
    QDebugStateSaver saver(debug);
    debug.noquote() << state.toString();
    return debug;
}

} // namespace velmor
