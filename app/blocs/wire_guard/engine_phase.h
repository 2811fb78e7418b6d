#pragma once

#include <QString>

namespace velmor {

// What the engine's current operation began for. Steps that supersede an operation to finish
// its own work (a timed-out attempt stopping its tunnel, a refusal) keep its phase; the phase is
// left when the work that entered it ends and no later operation took the engine over.
enum class EnginePhase {
    idle,               // no operation under way: disconnected, connected, blocked or lifted
    doubleVpnCheck,     // the user's connect while it checks for another VPN
    connecting,         // a connection attempt, from its request to the end of its queued step
    reconnecting,       // an attempt to bring a lost tunnel back (restore, recovery, kill switch)
    liveSwitch,         // an attempt that moves the running tunnel to another location in place
    killSwitchRestart,  // the tunnel restarted (or changed in place) for a kill-switch change
    disconnecting,      // the user's stop, until its queued step ends
    forcedReconnect,    // a forced reconnect, under the operation that was current when it began
    statusLost,         // the stop that follows a status channel that cannot be read
    environmentBlocked, // an environment switch or sign-out holds every step
    closed,             // the engine is closed for good
};

inline QString enginePhaseName(EnginePhase phase) {
    switch (phase) {
    case EnginePhase::idle:
        return QStringLiteral("idle");
    case EnginePhase::doubleVpnCheck:
        return QStringLiteral("doubleVpnCheck");
    case EnginePhase::connecting:
        return QStringLiteral("connecting");
    case EnginePhase::reconnecting:
        return QStringLiteral("reconnecting");
    case EnginePhase::liveSwitch:
        return QStringLiteral("liveSwitch");
    case EnginePhase::killSwitchRestart:
        return QStringLiteral("killSwitchRestart");
    case EnginePhase::disconnecting:
        return QStringLiteral("disconnecting");
    case EnginePhase::forcedReconnect:
        return QStringLiteral("forcedReconnect");
    case EnginePhase::statusLost:
        return QStringLiteral("statusLost");
    case EnginePhase::environmentBlocked:
        return QStringLiteral("environmentBlocked");
    case EnginePhase::closed:
        return QStringLiteral("closed");
    }
    return {};
}

} // namespace velmor
