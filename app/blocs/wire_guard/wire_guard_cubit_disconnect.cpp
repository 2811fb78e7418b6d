// Disconnect and the native stop every stopping path shares, the 3 s fallback, the forced
// "disconnected" state and the native status readings that keep nativeDisconnected honest.

#include "blocs/wire_guard/wire_guard_cubit.h"
#include "blocs/wire_guard/wire_guard_cubit_internal.h"

#include "config/settings.h"
#include "runtime/reporting.h"
#include "services/wire_guard/wireguard_adapter.h"
#include "util/log.h"

namespace velmor {

using runtime::Task;
using wireguard_plugin::ConnectionStatus;
using namespace wire_guard_internal;

namespace {

// The fallback is shorter than the stop call's limit on purpose of use: with a native call that
// hangs for 5 s, the check at 3 s can already show "disconnected" if the tunnel reads inactive.
constexpr runtime::Duration kDisconnectFallback{3000};
constexpr runtime::Duration kStopCall{5000};
constexpr runtime::Duration kStopPolling{5000};
// With a pause of 100 ms inside a 5 s window, stopNative makes at most about 50 status reads.
constexpr runtime::Duration kStopPoll{100};
constexpr runtime::Duration kStatusRead{2000};

// Owns a share of the settings, so the write can finish after the cubit is gone. It is spawned
// with nobody waiting for it, so a standard exception is logged here.
Task<void> saveDisconnected(std::shared_ptr<Settings> settings) {
    try {
        co_await settings->saveVpnConnectionState(false, std::nullopt);
    } catch (const std::exception &error) {
        log::l(kTag, QStringLiteral("storing the disconnected state failed: ") + QString::fromUtf8(error.what()));
    }
}

// An empty step for a queue turn that comes after the cubit is gone.
Task<void> nothingToStop() {
    co_return;
}

} // namespace

// The kill switch is lifted before a new operation begins. If that fails, the current operation
// keeps its number and its tunnel, and the user just sees the error.
Task<void> WireGuardCubit::onDisconnectPressed() {
    if (isClosed() || environmentBlocked() || !sessionActive()) {
        co_return;
    }
    auto alive = liveness_.guard();
    if (pendingSetupRetire_) {
        // The callback is copied first because running it may clear the member that holds it.
        const auto retire = pendingSetupRetire_;
        (*retire)();
    }
    const bool lifted = co_await profileWriter_->lift();
    if (!alive) {
        co_return;
    }
    if (!lifted) {
        emit(state().copyWith({.error = token(MessageCode::vpnKillSwitchChangeFailed)}));
        co_return;
    }
    const int operation = beginOperation(EnginePhase::disconnecting);
    resetRecoveryOnDisconnect();
    nestedTunnel_ = false;
    stopConnectionMonitors();
    emit(state().copyWith({.connectionState = VpnConnectionState::disconnecting, .isReconnecting = false}));
    // Started before queueing, since the stop step may have to wait behind an attempt that is
    // still running.
    startDisconnectFallback();
    std::function<Task<void>()> step = [this, alive, operation]() -> Task<void> {
        if (alive) {
            return queuedStop(operation);
        }
        return nothingToStop();
    };
    co_await serializeConnection(std::move(step));
}

// The stop as it runs in the queue. The three results are a kept kill switch, an unconfirmed stop,
// which shows an error and leaves the state at disconnecting, and a confirmed stop.
Task<void> WireGuardCubit::queuedStop(int operation) {
    auto alive = liveness_.guard();
    if (!ownsIntent(operation)) {
        co_return; // whoever made the number stale owns the phase now
    }
    std::exception_ptr failure;
    try {
        const NativeStop stop = co_await disconnectNativeWithTimeout(QStringLiteral("disconnect_button"));
        if (alive && ownsIntent(operation)) {
            if (stop.killSwitchKept) {
                disconnectFallback_.cancel();
                enterPhase(EnginePhase::idle);
                showKillSwitchKept(operation, stop.stopped);
            } else if (!stop.stopped) {
                emit(state().copyWith({.error = token(MessageCode::vpnInactivityUnconfirmed)}));
            } else {
                forceDisconnectedState();
                // forceDisconnectedState also spawns this write, but that one only logs its
                // failure. This one is awaited, so a failure reaches the caller.
                co_await settings_->saveVpnConnectionState(false, std::nullopt);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs after a failure too, so that neither the phase nor the timer stays behind. A newer
    // operation is left alone.
    if (alive && ownsIntent(operation)) {
        disconnectFallback_.cancel();
        enterPhase(EnginePhase::idle);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void WireGuardCubit::startDisconnectFallback() {
    auto alive = liveness_.guard();
    // Reads the current number, so this must be called after beginOperation; the later check then
    // ignores itself once a newer request exists.
    const int operation = intent_;
    disconnectFallback_ = runtime::Scheduler::instance().schedule(kDisconnectFallback, [this, alive, operation] {
        if (alive) {
            runtime::spawn(disconnectFallbackCheck(operation), QStringLiteral("disconnect fallback"));
        }
    });
}

// Forces the state only if the same disconnect is still current, still stopping, and the tunnel
// reads inactive. It does not end the phase; queuedStop does that.
Task<void> WireGuardCubit::disconnectFallbackCheck(int operation) {
    auto alive = liveness_.guard();
    try {
        const bool inactive = co_await nativeIsInactive();
        if (alive && ownsIntent(operation) && stopping() && inactive) {
            forceDisconnectedState();
        }
    } catch (...) {
        // The queued stop step still decides.
    }
}

// An empty result tells the caller to show nothing more: the operation was superseded, the cubit
// is gone, or the kept kill switch was already shown.
Task<std::optional<WireGuardCubit::NativeStop>> WireGuardCubit::stopAfterFailure(QString source, int operation) {
    auto alive = liveness_.guard();
    const NativeStop stop = co_await disconnectNativeWithTimeout(std::move(source));
    if (!alive || !ownsIntent(operation)) {
        co_return std::nullopt;
    }
    if (stop.killSwitchKept) {
        showKillSwitchKept(operation, stop.stopped);
        co_return std::nullopt;
    }
    if (stop.stopped) {
        forceDisconnectedState();
    } else {
        emit(state().copyWith({.connectionState = VpnConnectionState::disconnecting}));
    }
    co_return stop;
}

// Turns the exceptions of a stop into a result of kill switch kept and stopped: success gives
// {false, true}, a failed stop {false, false}, and a kept kill switch {true, reading}. A destroyed
// cubit also ends as a failed stop, so callers test their own guard before using it.
Task<WireGuardCubit::NativeStop> WireGuardCubit::disconnectNativeWithTimeout(QString source) {
    auto alive = liveness_.guard();
    bool kept = false;
    bool failed = false;
    try {
        co_await stopNativeForConnection();
    } catch (const KillSwitchKept &) {
        kept = true;
    } catch (...) {
        failed = true;
    }
    if (!kept && !failed) {
        co_return NativeStop{false, true};
    }
    if (failed) {
        runtime::reporter().addBreadcrumb({QStringLiteral("vpn.disconnect"),
                                           runtime::BreadcrumbLevel::warning,
                                           QStringLiteral("Native inactivity could not be confirmed"),
                                           {{QStringLiteral("source"), source}}});
        co_return NativeStop{false, false};
    }
    bool stopped = false;
    if (alive) {
        // With the kill switch kept, no native stop was tried, so the status is read to learn
        // whether the tunnel is inactive anyway. A failed reading counts as not stopped.
        try {
            stopped = co_await nativeIsInactive();
        } catch (...) {
            stopped = false;
        }
    }
    log::l(kTag, QStringLiteral("Kill switch kept in the profile (") + source + QStringLiteral(")"));
    co_return NativeStop{true, stopped};
}

// A returned call is not proof of a stop. The native status is polled until it reads disconnected,
// and EngineTimeout is thrown if that does not happen in time. A failed status read also ends the
// wait with its own error.
Task<void> WireGuardCubit::stopNative() {
    auto alive = liveness_.guard();
    auto &scheduler = runtime::Scheduler::instance();
    std::exception_ptr callFailure;
    try {
        co_await runtime::withTimeout(adapter_->disconnect(), kStopCall);
    } catch (...) {
        callFailure = std::current_exception();
    }
    if (!alive) {
        throwEngineGone();
    }
    if (callFailure) {
        // A hung or failed call still counts when the native side reads disconnected.
        const bool inactive = co_await nativeIsInactive();
        if (inactive) {
            co_return;
        }
        std::rethrow_exception(callFailure);
    }
    const auto started = scheduler.monotonic();
    while (scheduler.monotonic() - started < kStopPolling) {
        const bool inactive = co_await nativeIsInactive();
        if (inactive) {
            co_return;
        }
        co_await scheduler.sleep(kStopPoll);
        if (!alive) {
            throwEngineGone();
        }
    }
    throw EngineTimeout(QStringLiteral("VPN did not stop before reconnect."), kStopPolling);
}

Task<bool> WireGuardCubit::nativeIsInactive() {
    auto alive = liveness_.guard();
    // Taken before the read, so a start during the wait makes the answer outdated. If the epoch is
    // 4 here and 5 when the answer arrives, "disconnected" still returns true but does not set
    // nativeDisconnected.
    const int epoch = nativeReadEpoch_;
    const ConnectionStatus status = co_await readNativeStatus(kStatusRead);
    if (!alive) {
        throwEngineGone();
    }
    co_return confirmInactive(status, epoch);
}

// Changes what is shown and stored; it does not stop the tunnel. nativeDisconnected is set only
// when a caller passes the epoch of its own reading, and only if that epoch is still current.
void WireGuardCubit::forceDisconnectedState(std::optional<int> nativeReadEpoch) {
    emit(state().copyWith({.connectionState = VpnConnectionState::disconnected,
                           .killSwitchBlocking = false,
                           .isReconnecting = false,
                           .clearConnectedServer = true,
                           .clearTunnelStats = true,
                           .clearConnectedDate = true,
                           .clearMyIp = true}));
    if (nativeReadEpoch) {
        confirmInactiveLater(ConnectionStatus::disconnected, *nativeReadEpoch);
    }
    runtime::spawn(saveDisconnected(settings_), QStringLiteral("store the disconnected state"));
    stopConnectionMonitors();
}

// A timeout or adapter error passes to the caller. After a wait that outlived the cubit, the
// status is still returned but no member is touched.
Task<ConnectionStatus> WireGuardCubit::readNativeStatus(std::optional<runtime::Duration> timeout) {
    auto alive = liveness_.guard();
    ConnectionStatus status;
    if (timeout) {
        status = co_await runtime::withTimeout(adapter_->status(), *timeout);
    } else {
        status = co_await adapter_->status();
    }
    if (alive) {
        noteNativeTunnel(status);
    }
    co_return status;
}

// Any failure becomes unknown, which confirmInactive does not accept as inactive, so a failed read
// cannot pass for a stopped tunnel.
Task<ConnectionStatus> WireGuardCubit::nativeStatusOrUnknown() {
    try {
        co_return co_await readNativeStatus(kStatusRead);
    } catch (...) {
    }
    co_return ConnectionStatus::unknown;
}

// Empty stands for both "nothing saved" and "could not be read in time"; callers cannot tell them
// apart.
Task<std::optional<QString>> WireGuardCubit::savedAppleTunnelLocation() {
    try {
        co_return co_await runtime::withTimeout(adapter_->savedTunnelLocation(), kStatusRead);
    } catch (...) {
    }
    co_return std::nullopt;
}

// Unknown is left out because it says nothing about the tunnel; any other status except
// disconnected shows that an earlier confirmation no longer holds.
void WireGuardCubit::noteNativeTunnel(ConnectionStatus status) {
    if (status != ConnectionStatus::disconnected && status != ConnectionStatus::unknown) {
        invalidateNativeDisconnected();
    }
}

// The epoch grows even when the flag is already false, because a read still under way must not set
// it later.
void WireGuardCubit::invalidateNativeDisconnected() {
    ++nativeReadEpoch_;
    if (state().nativeDisconnected) {
        emit(state().copyWith({.nativeDisconnected = false}));
    }
}

// Has to be called before each native start, so that a reading taken before the start cannot
// confirm "disconnected" after it.
void WireGuardCubit::nativeMayStart() {
    ++nativeStartCounter_;
    invalidateNativeDisconnected();
}

// The result depends on the status alone; the epoch decides only whether the flag in the state may
// be set.
bool WireGuardCubit::confirmInactive(ConnectionStatus status, int epoch) {
    if (status != ConnectionStatus::disconnected) {
        return false;
    }
    confirmNativeDisconnected(epoch);
    return true;
}

void WireGuardCubit::confirmInactiveLater(ConnectionStatus status, int epoch) {
    confirmInactive(status, epoch);
}

// Sets the flag only if no start or active reading came after the epoch was taken, and emits
// nothing when it is already set.
void WireGuardCubit::confirmNativeDisconnected(int epoch) {
    if (epoch == nativeReadEpoch_ && !state().nativeDisconnected) {
        emit(state().copyWith({.nativeDisconnected = true}));
    }
}

} // namespace velmor
