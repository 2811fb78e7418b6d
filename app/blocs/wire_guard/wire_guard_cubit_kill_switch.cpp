// The kill switch in the VPN profile as the engine uses it: the toggles, the restart that makes a
// change take effect, the periodic reconcile, and the "blocking" and "kept" notices. The profile
// writes themselves go through KillSwitchProfileWriter.

#include "blocs/wire_guard/wire_guard_cubit.h"
#include "blocs/wire_guard/wire_guard_cubit_internal.h"

#include "config/settings.h"
#include "ipc/frame.h"
#include "services/wire_guard/wireguard_adapter.h"
#include "util/log.h"

namespace velmor {

using runtime::Task;
using wireguard_plugin::ConnectionStatus;
using namespace wire_guard_internal;

namespace {

// Bounds the native status, profile and peer key reads. A read that fails or runs out of time ends
// in an exception, which the callers turn into a cautious default, so a slow service cannot hold
// up a toggle or a restart.
constexpr runtime::Duration kProfileRead{2000};
constexpr runtime::Duration kRestartPoll{100};
// With a poll step of 100 this allows at most about 100 further status readings, fewer when the
// readings themselves take time.
constexpr runtime::Duration kRestartSettle{10000};

QString boolText(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The saved tunnel's start; a failure counts only when the tunnel was disconnected.
Task<void> startSaved(std::shared_ptr<WireguardAdapter> adapter, bool ignoreFailure) {
    // The adapter comes in as a shared pointer by value, so the coroutine frame keeps it alive
    // while the start is awaited, whatever happens to the engine.
    try {
        co_await adapter->startSavedTunnel();
    } catch (...) {
        if (!ignoreFailure) {
            throw;
        }
    }
}

// Stands in where a task must be handed over but the tunnel already runs, or where a queued step
// finds its engine gone.
Task<void> nothingToStart() {
    co_return;
}

} // namespace

// --- Public toggles ------------------------------------------------------------------------------

Task<void> WireGuardCubit::toggleKillSwitch(bool on) {
    // Without an active session, in a blocked environment or after closing, the toggle is dropped
    // silently: neither the setting nor the state changes.
    if (isClosed() || environmentBlocked() || !sessionActive()) {
        co_return;
    }
    co_await setAppleKillSwitch(on);
}

// Stores the wish first, then writes the profile if the kill switch is on, and takes the wish back
// if that write fails. With the kill switch off nothing in the profile depends on it yet, so
// storing is enough.
Task<void> WireGuardCubit::toggleAllowLocalNetwork(bool allow) {
    if (isClosed() || environmentBlocked() || !sessionActive()) {
        co_return;
    }
    auto alive = liveness_.guard();
    co_await settings_->setAllowLocalNetworkEnabled(allow);
    if (!alive) {
        co_return;
    }
    emit(state().copyWith({.allowLocalNetwork = allow}));
    if (!settings_->getKillSwitchEnabled()) {
        co_return; // the next policy write carries it
    }
    const bool written = co_await profileWriter_->write();
    if (!alive || written) {
        co_return;
    }
    // Rollback stores the opposite of the request: allow=true that could not be written ends as
    // false, both in the settings and in the state emitted below, together with the error.
    co_await settings_->setAllowLocalNetworkEnabled(!allow);
    if (!alive) {
        co_return;
    }
    emit(state().copyWith({.error = token(MessageCode::vpnKillSwitchChangeFailed), .allowLocalNetwork = !allow}));
}

// --- Questions ---------------------------------------------------------------------------------

Task<bool> WireGuardCubit::statusIsBlocked() {
    // A failed read counts as not blocked, so callers treat traffic as blocked only when the
    // native status has confirmed it.
    try {
        const ConnectionStatus status = co_await readNativeStatus(kProfileRead);
        co_return status == ConnectionStatus::blocked;
    } catch (...) {
    }
    co_return false;
}

// Tells whether a failed or ended attempt leaves a blocking profile behind. Outside recovery the
// profile is consulted only for the operation that armed the kill switch: with 7 armed, a call for
// operation 8 gets false without a read.
Task<bool> WireGuardCubit::leavesAppleKillSwitch(bool recovery, int operation) {
    if (!recovery && killSwitchArmedOperation_ != operation) {
        co_return false;
    }
    co_return co_await profileWriter_->blocks();
}

Task<std::optional<bool>> WireGuardCubit::readRunningKillSwitch() {
    auto alive = liveness_.guard();
    const std::optional<bool> running = co_await adapter_->runningKillSwitch();
    // Either value, true or false, means a tunnel profile is running; an empty result means none
    // is. A remembered "natively disconnected" is therefore wrong even when the answer is false.
    if (alive && running) {
        invalidateNativeDisconnected(); // a tunnel profile runs
    }
    co_return running;
}

// Counts every status except disconnected and unknown as running, so a connecting or blocked
// tunnel does too. If the status cannot be read, the engine's own connected state decides.
Task<bool> WireGuardCubit::appleTunnelRunning() {
    auto alive = liveness_.guard();
    try {
        const ConnectionStatus status = co_await readNativeStatus(kProfileRead);
        co_return status != ConnectionStatus::disconnected &&status != ConnectionStatus::unknown;
    } catch (...) {
    }
    co_return alive &&state().connectionState == VpnConnectionState::connected;
}

// Brings the stored setting in line with a profile that already blocks. It works in one direction:
// an off setting can become on, but a profile without lockdown never turns the setting off.
Task<void> WireGuardCubit::adoptAppleKillSwitchFromProfile() {
    auto alive = liveness_.guard();
    if (profileWriter_->resumeStoredHold()) {
        co_return; // a held block is the attempt's, not the user's choice
    }
    if (settings_->getKillSwitchEnabled()) {
        co_return;
    }
    std::optional<bool> lockdown;
    try {
        const auto profile = co_await runtime::withTimeout(adapter_->getKillSwitchState(), kProfileRead);
        lockdown = profile.lockdown;
    } catch (...) {
        log::l(kTag, QStringLiteral("Kill switch state unavailable: ") +
                         runtime::describeException(std::current_exception()));
        co_return;
    }
    // The lockdown value is optional. Both an empty value and false leave the setting alone, since
    // only a definite true shows that the profile blocks.
    if (!alive || lockdown != true) {
        co_return;
    }
    co_await settings_->setKillSwitchEnabled(true);
    if (alive) {
        emit(state().copyWith({.killSwitchEnabled = true}));
    }
}

// --- The toggle ----------------------------------------------------------------------------------

Task<void> WireGuardCubit::setAppleKillSwitch(bool on) {
    // Writes the profile, then repairs whatever tunnel state no longer fits it. A newer toggle can
    // arrive during any wait, so each change takes a generation number and every later step first
    // asks whether it is still the latest; an overtaken change stops acting and leaves the rest to
    // its successor.
    auto alive = liveness_.guard();
    const int generation = profileWriter_->beginChange();
    ensureAppleReconcileTimer();
    resetReconcileBackOff(); // the user asked again
    bool recover = false;
    if (on) {
        // Recovery is decided before the write, from the state the user saw when asking. Lifted
        // protection is enough by itself; a "blocking" notice may be outdated, so the native
        // status has to confirm it.
        recover = state().protectionLifted;
        if (!recover && state().killSwitchBlocking) {
            recover = co_await statusIsBlocked();
            if (!alive) {
                co_return;
            }
        }
    }
    // Also taken before the wait, and checked again against the state after the write, because a
    // connection may have begun in between. It excludes recovery, so one toggle does not start
    // both a saved tunnel and a new connection.
    const bool reconnect =
        on && !recover && state().serverUnreachable && state().connectionState == VpnConnectionState::disconnected;
    // The switch moves at once, ahead of the slower profile write; the failure branch at the end
    // puts it back.
    emit(state().copyWith({.killSwitchEnabled = on}));

    const bool ok = co_await profileWriter_->write({.killSwitch = on});
    if (!alive) {
        co_return;
    }
    // A function rather than a stored value: the answer can change at every wait and has to be
    // asked afresh each time.
    const auto latest = [this, generation] { return profileWriter_->isLatest(generation); };

    // Off: a tunnel that runs with the kill switch is restarted without it.
    if (latest() && ok && !on && runningTunnelKillSwitch_ == true) {
        const bool running = co_await appleTunnelRunning();
        if (!alive) {
            co_return;
        }
        if (running && latest()) {
            // Left empty when the state names a connected location, which the restart then finds
            // itself. A filled value also tells the restart that there is no verified connection
            // to fall back on if it fails.
            std::optional<QString> lifted;
            if (!state().connectedServerLocName) {
                lifted = co_await savedAppleTunnelLocation();
                if (!alive) {
                    co_return;
                }
                if (!lifted) {
                    lifted = settings_->getLastVpnServer();
                }
            }
            co_await restartAppleTunnelForKillSwitch(false, lifted);
            if (!alive) {
                co_return;
            }
        }
    }

    // A connected tunnel not known to carry the kill switch while the profile blocks.
    if (latest() && state().connectionState == VpnConnectionState::connected && runningTunnelKillSwitch_ != true) {
        // This check depends neither on which way the switch was turned nor on whether the write
        // succeeded; what the profile holds decides. If switching off failed and the profile still
        // blocks, for example, the tunnel is restarted with the kill switch on.
        const bool blocks = co_await profileWriter_->profileBlocks();
        if (!alive) {
            co_return;
        }
        if (blocks && latest()) {
            co_await restartAppleTunnelForKillSwitch(true);
            if (!alive) {
                co_return;
            }
        }
    }

    // On while protection is lifted or blocked: the saved tunnel is brought back under it.
    if (latest() && ok && recover && (state().protectionLifted || state().killSwitchBlocking)) {
        // The saved tunnel is what will be started, so its own location comes first, then the last
        // server, and the user's selection only as a last resort.
        std::optional<QString> location = co_await savedAppleTunnelLocation();
        if (!alive) {
            co_return;
        }
        if (!location) {
            location = settings_->getLastVpnServer();
        }
        if (!location) {
            location = state().selectedServerLocName;
        }
        if (!location) {
            // With no location there is no tunnel to bring back, and leaving the profile on would
            // block traffic without a way out, so the kill switch is turned off again and the
            // error shown.
            co_await profileWriter_->write({.killSwitch = false});
            if (!alive) {
                co_return;
            }
            emit(
                state().copyWith({.error = token(MessageCode::vpnKillSwitchChangeFailed), .killSwitchEnabled = false}));
        } else {
            co_await restartAppleTunnelForKillSwitch(true, location);
            if (!alive) {
                co_return;
            }
        }
    }

    // On while the server was unreachable: a recovery connection, the selection left alone.
    if (latest() && ok && reconnect && state().serverUnreachable &&
        state().connectionState == VpnConnectionState::disconnected) {
        // The order differs from the recovery above: a new connection is made here, so the
        // selected server goes before the last one used.
        std::optional<QString> location = state().selectedServerLocName;
        if (!location) {
            location = settings_->getLastVpnServer();
        }
        if (location) {
            // Spawned rather than awaited, so the toggle finishes without waiting for the whole
            // connection attempt.
            runtime::spawn(requestConnection(*location, false, true), QStringLiteral("kill switch reconnect"));
        }
    }

    if (latest() && ok) {
        runtime::spawn(reconcileAfterQueue(generation), QStringLiteral("kill switch reconcile"));
    }

    if (!ok) {
        // The failed write left the stored setting as it was.
        WireGuardCubitState::Changes changes{.error = token(MessageCode::vpnKillSwitchChangeFailed)};
        // Only the latest change may move the switch back. An older one that failed still reports
        // its error, but must not overwrite what a newer toggle is showing.
        if (latest()) {
            changes.killSwitchEnabled = settings_->getKillSwitchEnabled();
        }
        emit(state().copyWith(changes));
    }
}

// Waits for queued connection steps first, because a comparison made while a restart is pending
// would see the old tunnel. The generation is checked after the wait, so a toggle made meanwhile
// leaves the reconcile to its own call.
Task<void> WireGuardCubit::reconcileAfterQueue(int generation) {
    auto alive = liveness_.guard();
    co_await connectionQueue_.drain();
    if (alive && profileWriter_->isLatest(generation)) {
        co_await reconcileAppleKillSwitch();
    }
}

// Handles a setting that changed while a connection was being accepted; the argument is the value
// from before. Switched on, it goes straight to the restart, whose step writes the profile.
// Switched off, the profile must be written first. In both cases, and with no change at all, a
// reconcile follows once the queue is empty.
Task<void> WireGuardCubit::applyKillSwitchChangedOnAccept(bool before) {
    auto alive = liveness_.guard();
    const bool now = settings_->getKillSwitchEnabled();
    if (now != before) {
        if (now) {
            co_await restartAppleTunnelForKillSwitch(true);
        } else {
            const bool written = co_await profileWriter_->write();
            if (!alive) {
                co_return;
            }
            if (written) {
                co_await restartAppleTunnelForKillSwitch(false);
            } else {
                // If the profile could not be written, the old setting returns: before=true and
                // now=false ends as true again, which matches what the tunnel still runs with.
                co_await settings_->setKillSwitchEnabled(before);
                if (!alive) {
                    co_return;
                }
                emit(state().copyWith(
                    {.error = token(MessageCode::vpnKillSwitchChangeFailed), .killSwitchEnabled = before}));
            }
        }
        if (!alive) {
            co_return;
        }
    }
    co_await connectionQueue_.drain();
    if (alive) {
        co_await reconcileAppleKillSwitch();
    }
}

// --- Restart -------------------------------------------------------------------------------------

Task<void> WireGuardCubit::restartAppleTunnelForKillSwitch(bool on, std::optional<QString> liftedLocation) {
    auto alive = liveness_.guard();
    if (stopping()) {
        // The user's stop ends this tunnel anyway; a restart would take its number and start
        // the tunnel again. The next connection writes the setting.
        co_return;
    }
    std::optional<QString> location = liftedLocation;
    if (!location) {
        location = state().connectedServerLocName;
    }
    if (!location) {
        // With no known location there is nothing to restart. Switching off then ends in a
        // disconnect, so no tunnel stays under the old kill switch; switching on does nothing
        // here.
        if (!on) {
            co_await disconnectAfterKillSwitchOff();
        }
        co_return;
    }
    // Takes a new operation number, which supersedes whatever ran before. The queued step compares
    // against this number when its turn comes and quits if someone else has taken over since.
    const int operation = beginOperation(EnginePhase::killSwitchRestart);
    const PhaseScope inPhase = phaseScope();
    emit(state().copyWith(
        {.connectionState = VpnConnectionState::connecting, .error = QString(), .isReconnecting = true}));
    const QString target = *location;
    // The step may get its turn after the engine is gone, so liveness is tested before any member
    // is touched. The lambda is not a coroutine itself: it passes its values on by copy, and no
    // suspended code depends on its captures.
    std::function<Task<void>()> step = [this, alive, operation, on, target, liftedLocation]() -> Task<void> {
        if (!alive) {
            return nothingToStart();
        }
        return killSwitchRestartStep(operation, on, target, liftedLocation);
    };
    co_await serializeConnection(std::move(step));
}

// Runs inside the connection queue: writes the profile, confirms that the change is still wanted,
// restarts the tunnel and has it verified. Failures are collected and handled at the end, where
// the outcome depends on the direction, on whether the restart was already requested, and on
// whether a connected tunnel existed before.
Task<void> WireGuardCubit::killSwitchRestartStep(int operation, bool on, QString location,
                                                 std::optional<QString> liftedLocation) {
    auto alive = liveness_.guard();
    if (!ownsIntent(operation)) {
        co_return;
    }
    // Keeps the reconcile from judging a tunnel that is in the middle of a change. The scope
    // object clears it on every exit, early returns and exceptions included.
    attemptRunning_ = true;
    ClearOnExit running{alive, attemptRunning_};
    const ConnectionAttemptDeadline deadline;
    bool restarted = false;
    bool writeFailed = false;
    bool changedAgain = false;
    std::exception_ptr failure;
    try {
        const bool ok = co_await profileWriter_->write({.savedTunnel = true});
        if (!alive) {
            co_return;
        }
        // A failed write is tolerated when the profile already says what is wanted. With on=true,
        // a blocking profile lets the restart go ahead, while one that does not block counts as a
        // write failure.
        if (!ok) {
            const bool blocks = co_await profileWriter_->profileBlocks(!on);
            if (!alive) {
                co_return;
            }
            if (blocks != on) {
                writeFailed = true;
                throw runtime::StateError(QStringLiteral("The kill switch could not be applied."));
            }
        }
        // A live switch this restart superseded may have sent its configuration before the write
        // above had its turn: the restarted tunnel runs that location, so the state names it.
        if (!liftedLocation && liveSwitch_ && liveSwitch_->operation != operation && ownsIntent(operation)) {
            const std::optional<QString> switched = co_await locationOfSupersededSwitch();
            if (!alive) {
                co_return;
            }
            if (switched && ownsIntent(operation)) {
                location = *switched;
            }
        }
        deadline.remaining();
        if (ownsIntent(operation)) {
            // Last look before the tunnel is touched. A restart for "off" is outdated if the
            // setting is on again; one for "on" is outdated if the profile no longer blocks.
            bool changed = !on && settings_->getKillSwitchEnabled();
            if (on) {
                const bool blocks = co_await profileWriter_->profileBlocks(false);
                if (!alive) {
                    co_return;
                }
                changed = !blocks;
            }
            if (changed) {
                changedAgain = true;
                throw runtime::StateError(QStringLiteral("The kill switch changed again."));
            }
        }
        deadline.remaining();
        if (ownsIntent(operation)) {
            killSwitchArmedOperation_ = operation;
            attemptKillSwitch_ = on;
            // Set before the request goes out: from here on the old tunnel may be gone even if the
            // call throws, and the failure handling must not claim that it still runs.
            restarted = true;
            nativeMayStart();
            const QString reply = co_await deadline.wait(adapter_->restartTunnel());
            if (!alive) {
                co_return;
            }
            // The service changed the running tunnel's firewall in place: the tunnel, its engine
            // and its routes stayed, so there is no second tunnel to wait for. A connection that
            // was verified keeps its state; any other is verified as a tunnel that is still up.
            const bool inPlace = reply == QLatin1String(ipc::kRestartedInPlace);
            if (inPlace && ownsIntent(operation)) {
                logDecision(QStringLiteral("Kill switch restart (on=") + boolText(on) +
                            QStringLiteral("): settled in place"));
            }
            if (inPlace && !liftedLocation) {
                if (ownsIntent(operation) && profileWriter_->held()) {
                    // The tunnel carries traffic again, so a block held for the attempt is
                    // released before the state is shown as connected.
                    co_await profileWriter_->setHeld(false);
                    if (!alive) {
                        co_return;
                    }
                }
                if (ownsIntent(operation)) {
                    settleKillSwitchInPlace(on, location);
                }
                co_return;
            }
            if (inPlace) {
                if (ownsIntent(operation)) {
                    const auto now = runtime::Scheduler::instance().monotonic();
                    // Nothing needs starting, but this tunnel was never verified under its
                    // location, so it goes through the same verification as a new one.
                    co_await finishNativeStart(nothingToStart(), location, operation, deadline, now, now, false);
                }
                co_return;
            }
            if (reply != QStringLiteral("ok")) {
                throw runtime::StateError(QStringLiteral("Tunnel restart: ") + reply);
            }
            auto &scheduler = runtime::Scheduler::instance();
            const auto settleEnd = scheduler.monotonic() + kRestartSettle;
            ConnectionStatus status = co_await nativeStatusOrUnknown();
            // Right after the request the status can still describe the old tunnel, connected or
            // on its way down. The loop waits until that has passed or the settle time is over, so
            // the choice below is made on the new situation.
            while (alive && (status == ConnectionStatus::connected || status == ConnectionStatus::disconnecting) &&
                   scheduler.monotonic() < settleEnd) {
                co_await scheduler.sleep(kRestartPoll);
                if (!alive) {
                    co_return;
                }
                status = co_await nativeStatusOrUnknown();
            }
            if (!alive) {
                co_return;
            }
            if (ownsIntent(operation)) {
                logDecision(QStringLiteral("Kill switch restart (on=") + boolText(on) +
                            QStringLiteral("): settled at ") + status.name());
                nativeMayStart();
                Task<void> start = nothingToStart();
                // Disconnected means the restart did not bring the tunnel up, so it must be
                // started and a failure counts. Still connected needs no start. Anything in
                // between, such as connecting, gets a start whose failure is ignored, as the
                // tunnel may already be coming up by itself.
                if (status == ConnectionStatus::disconnected) {
                    start = startSaved(adapter_, false);
                } else if (status != ConnectionStatus::connected) {
                    start = startSaved(adapter_, true);
                }
                auto &clock = runtime::Scheduler::instance();
                const auto now = clock.monotonic();
                co_await finishNativeStart(std::move(start), location, operation, deadline, now, now, false);
            }
        }
    } catch (...) {
        // C++ does not allow co_await inside a catch handler, so the exception is kept and the
        // recovery, which has to wait several times, follows after the block.
        failure = std::current_exception();
    }
    // A step that lost its number stays silent: the newer operation owns the tunnel and the state,
    // and an error from here would overwrite them.
    if (!failure || !alive || !ownsIntent(operation)) {
        co_return;
    }

    logDecision(QStringLiteral("Kill switch restart failed (on=") + boolText(on) + QStringLiteral("): ") +
                runtime::describeException(failure));
    if (!on) {
        // The kill switch is still meant to be off but the tunnel could not be restarted without
        // it, so the connection is ended rather than left running with the old setting.
        if (!settings_->getKillSwitchEnabled()) {
            disconnectAfterRestartStep();
            co_return;
        }
        // Turned on again meanwhile: the profile must block again. A stop, a sign-out or a
        // connect that took the number during a wait owns the tunnel from then on.
        const bool written = co_await profileWriter_->write({.savedTunnel = true});
        if (!alive || !ownsIntent(operation)) {
            co_return;
        }
        if (!written) {
            const bool blocks = co_await profileWriter_->profileBlocks(false);
            if (!alive || !ownsIntent(operation)) {
                co_return;
            }
            if (!blocks) {
                co_await settings_->setKillSwitchEnabled(false);
                if (!alive || !ownsIntent(operation)) {
                    co_return;
                }
                emit(state().copyWith({.killSwitchEnabled = false}));
                disconnectAfterRestartStep();
                co_return;
            }
        }
        // The profile blocks as the setting now demands, so the earlier failure must not turn the
        // setting off further down.
        writeFailed = false;
    }
    // The old tunnel may already be down while the profile blocks, so the state says that traffic
    // is blocked rather than claiming a connection.
    if (restarted) {
        showKillSwitchBlocking(token(MessageCode::vpnTrafficNotRestored));
        co_return;
    }
    // Reached only when switching on: the profile could not take the kill switch, so the stored
    // setting must not promise it.
    if (writeFailed) {
        co_await settings_->setKillSwitchEnabled(false);
        if (!alive || !ownsIntent(operation)) {
            co_return;
        }
    }
    // A newer change overtook this one, which is no failure to report to the user.
    const QString error = changedAgain ? QString() : token(MessageCode::vpnKillSwitchChangeFailed);
    WireGuardCubitState::Changes changes{.error = error};
    if (writeFailed) {
        changes.killSwitchEnabled = false;
    }
    if (!liftedLocation) {
        // The old tunnel still runs: its monitors, the statistics among them, watch it again.
        changes.connectionState = VpnConnectionState::connected;
        changes.isReconnecting = false;
        emit(state().copyWith(changes));
        startConnectionMonitors();
        co_return;
    }
    // There was no connected tunnel before this restart, so the native status decides between the
    // blocking notice and the "not protected" one.
    const bool blocked = co_await statusIsBlocked();
    if (!alive || !ownsIntent(operation)) {
        co_return;
    }
    if (blocked) {
        showKillSwitchBlocking();
    } else {
        // The "not protected" notice, without a system notification. Its watch belongs to
        // recovery (startAppleTunnelWatch).
        beginOperation(EnginePhase::idle);
        invalidateNativeDisconnected();
        forceDisconnectedState();
        emit(state().copyWith({.error = token(MessageCode::vpnNotProtectedServerUnreachable),
                               .protectionLifted = true,
                               .serverUnreachable = true}));
        startAppleTunnelWatch();
    }
    emit(state().copyWith(changes));
}

// Finds out whether a live switch that this restart superseded had already reached the tunnel, and
// if so returns its location. The caller must have checked that a switch is recorded, as it is
// dereferenced at once.
Task<std::optional<QString>> WireGuardCubit::locationOfSupersededSwitch() {
    auto alive = liveness_.guard();
    const LiveSwitch record = *liveSwitch_;
    // The record is copied and cleared before the first wait, so it is used once and a switch
    // recorded during the wait is not erased.
    liveSwitch_.reset();
    if (!record.details || !record.details->peer) {
        co_return std::nullopt;
    }
    std::optional<QString> runningKey;
    try {
        runningKey = co_await runtime::withTimeout(readRunningPeerPublicKey(), kProfileRead);
    } catch (...) {
    }
    // The peer key of the running tunnel is the proof: only if it equals the key of the switch's
    // server did the switch take effect. A failed read leaves no key to match, and the caller
    // keeps its own location.
    if (!alive || runningKey != record.details->peer->publicKey) {
        co_return std::nullopt;
    }
    logDecision(QStringLiteral("Kill switch restart: the superseded switch to ") + record.location +
                QStringLiteral(" runs"));
    emit(state().copyWith({.serverDetails = record.details}));
    co_await settings_->saveVpnConnectionState(true, record.location);
    // Uses the local copy, so nothing of the engine is touched after the save; the caller checks
    // liveness itself.
    co_return QString(record.location);
}

// Records the new kill switch on a connection that was already verified and shows it as connected,
// without another verification.
void WireGuardCubit::settleKillSwitchInPlace(bool on, const QString &location) {
    runningTunnelKillSwitch_ = on;
    attemptKillSwitch_.reset();
    killSwitchLifted_ = false;
    emit(state().copyWith({.connectedServerLocName = location,
                           .connectionState = VpnConnectionState::connected,
                           .error = QString(),
                           .killSwitchBlocking = false,
                           .isReconnecting = false}));
    startConnectionMonitors();
    // A restart made by the reconcile keeps its failure count, otherwise a tunnel that keeps
    // coming back different would be restarted without end.
    if (!reconcileRestarting_) {
        resetReconcileBackOff();
    }
    ensureAppleReconcileTimer();
    // Must not be awaited: the task drains the connection queue, and the restart step that calls
    // this is still running in it.
    runtime::spawn(applyKillSwitchChangedOnAccept(settings_->getKillSwitchEnabled()),
                   QStringLiteral("kill switch after a change in place"));
}

Task<void> WireGuardCubit::disconnectAfterKillSwitchOff() {
    emit(state().copyWith({.error = token(MessageCode::vpnTrafficNotRestored)}));
    co_await onDisconnectPressed();
}

void WireGuardCubit::disconnectAfterRestartStep() {
    // The disconnect's stop step queues behind the restart step that starts it: waiting for it
    // there would hold the connection queue for good.
    runtime::spawn(disconnectAfterKillSwitchOff(), QStringLiteral("disconnect after the kill switch went off"));
}

// --- Reconcile -----------------------------------------------------------------------------------

void WireGuardCubit::ensureAppleReconcileTimer() {
    // Repeated calls are harmless: an active timer is kept and its period does not start over.
    if (reconcileTimer_.isActive()) {
        return;
    }
    auto alive = liveness_.guard();
    reconcileTimer_ = runtime::Scheduler::instance().periodic(kReconcilePeriod, [this, alive] {
        // A tick is skipped while the previous reconcile is still running, so slow reads or
        // restarts never pile up. The flag is set before the spawn for the same reason.
        if (!alive || isClosed() || reconcileRunning_) {
            return;
        }
        reconcileRunning_ = true;
        runtime::spawn(reconcileTick(), QStringLiteral("kill switch reconcile"));
    });
}

Task<void> WireGuardCubit::reconcileTick() {
    auto alive = liveness_.guard();
    std::exception_ptr failure;
    try {
        co_await reconcileAppleKillSwitch();
    } catch (...) {
        failure = std::current_exception();
    }
    // The flag is released before the failure is passed on; left set, it would make the timer skip
    // every later tick.
    if (alive) {
        reconcileRunning_ = false;
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

Task<void> WireGuardCubit::reconcileAppleKillSwitch() {
    auto alive = liveness_.guard();
    // During an attempt or a stop the tunnel is expected to differ from the setting. The same test
    // is repeated after each wait, because either can begin meanwhile.
    if (attemptRunning_ || stopping()) {
        co_return;
    }
    // Remembers who owns the tunnel now; if another operation takes over during the reads below,
    // its result is not disturbed by a restart.
    const int operation = intent_;
    std::optional<bool> running;
    try {
        running = co_await runtime::withTimeout(readRunningKillSwitch(), kProfileRead);
    } catch (...) {
        co_return;
    }
    if (!alive || !running) {
        co_return; // no running tunnel profile
    }
    if (attemptRunning_ || stopping()) {
        co_return;
    }
    runningTunnelKillSwitch_ = running;
    const bool wanted = settings_->getKillSwitchEnabled();
    // Agreement ends the series of failures, so a later difference gets the full number of
    // restarts again.
    if (*running == wanted) {
        resetReconcileBackOff();
        co_return;
    }
    // Restarts that keep leaving the tunnel different from the setting are not repeated
    // forever: each waits longer than the last, and after the last one the error is shown.
    auto &scheduler = runtime::Scheduler::instance();
    if (reconcileGaveUp_ || reconcileRestarting_ ||
        (reconcileFailures_ > 0 && scheduler.monotonic() < reconcileQuietUntil_)) {
        co_return;
    }
    // Once the limit is reached the error is shown a single time; the flag then keeps later ticks
    // quiet until the back-off is reset.
    if (reconcileFailures_ >= kReconcileRestartLimit) {
        reconcileGaveUp_ = true;
        logDecision(QStringLiteral("Kill switch reconcile: running=") + boolText(*running) +
                    QStringLiteral(" wanted=") + boolText(wanted) + QStringLiteral(", giving up"));
        emit(state().copyWith({.error = token(MessageCode::vpnKillSwitchChangeFailed)}));
        co_return;
    }
    std::optional<QString> location;
    // For a connected tunnel the location stays empty and the restart uses the connected one.
    // Otherwise the saved tunnel's location is passed, which also marks the restart as having no
    // connection to return to.
    if (state().connectionState != VpnConnectionState::connected) {
        location = co_await savedAppleTunnelLocation();
        if (!alive) {
            co_return;
        }
        if (!location) {
            location = settings_->getLastVpnServer();
        }
    }
    if (!ownsIntent(operation) || attemptRunning_ || stopping()) {
        co_return;
    }
    logDecision(QStringLiteral("Kill switch reconcile: running=") + boolText(*running) + QStringLiteral(" wanted=") +
                boolText(wanted) + QStringLiteral(", restarting"));
    // Counted before the outcome is known; a later reading that matches the setting sets the count
    // back to zero.
    ++reconcileFailures_;
    {
        reconcileRestarting_ = true;
        ClearOnExit restarting{alive, reconcileRestarting_};
        co_await restartAppleTunnelForKillSwitch(wanted, location);
    }
    if (alive) {
        reconcileQuietUntil_ = scheduler.monotonic() + kReconcilePeriod * (1 << (reconcileFailures_ - 1));
    }
}

// Gives the reconcile a fresh start: after a toggle by the user, after a matching reading, and
// after a change in place that the reconcile did not cause itself.
void WireGuardCubit::resetReconcileBackOff() {
    reconcileFailures_ = 0;
    reconcileQuietUntil_ = std::chrono::nanoseconds{0};
    reconcileGaveUp_ = false;
}

// --- Notices -------------------------------------------------------------------------------------

void WireGuardCubit::showKillSwitchBlocking(const QString &error) {
    // Blocked is a settled state: whatever ran is superseded and the watch takes over.
    beginOperation(EnginePhase::idle);
    forceDisconnectedState();
    emit(state().copyWith(
        {.error = error, .killSwitchBlocking = true, .isReconnecting = false, .protectionLifted = false}));
    startAppleTunnelWatch();
}

// Used when the kill switch stays in force after an operation. A stopped tunnel is shown as
// disconnected with the message at once; otherwise the state goes to connecting and the tunnel
// still there is adopted in the background, with the message following later.
void WireGuardCubit::showKillSwitchKept(int operation, bool stopped, std::optional<QString> error) {
    const QString text = error.value_or(token(MessageCode::vpnKillSwitchChangeFailed));
    if (stopped) {
        forceDisconnectedState();
        emit(state().copyWith({.error = text, .isReconnecting = false}));
        return;
    }
    emit(state().copyWith({.connectionState = VpnConnectionState::connecting, .isReconnecting = false}));
    runtime::spawn(adoptKeptTunnel(operation, text), QStringLiteral("kill switch kept"));
}

Task<void> WireGuardCubit::adoptKeptTunnel(int operation, QString error) {
    auto alive = liveness_.guard();
    // A failed or slow reading gives none, and so the connected location.
    std::optional<QString> location = co_await savedAppleTunnelLocation();
    // If another operation took over while the location was being read, neither the adoption nor
    // its message belongs on the screen any more.
    if (!alive || !ownsIntent(operation)) {
        co_return;
    }
    if (!location) {
        location = state().connectedServerLocName;
    }
    co_await observeNativeConnection(location.value_or(QString()), operation);
    // Not adopted, the kill switch blocks (its watch adopts the tunnel later): the hand-over's
    // own message still says why.
    if (alive && (ownsIntent(operation) || state().killSwitchBlocking)) {
        // Emitted after the observation, whose own state changes could otherwise replace the
        // message.
        emit(state().copyWith({.error = error}));
    }
}

} // namespace velmor
