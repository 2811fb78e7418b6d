// How the engine gets a tunnel back or says that it cannot: the check when the application
// resumes, the forced reconnect the monitors hand over to, the reconcile with the native tunnel,
// the adoption of a tunnel that runs without the engine, the 15 s watch of a blocked or lifted
// tunnel, the "not protected" notice and the captive-portal check.

#include "blocs/wire_guard/wire_guard_cubit.h"
#include "blocs/wire_guard/wire_guard_cubit_internal.h"

#include "config/settings.h"
#include "l10n/app_localizations.h"
#include "runtime/reporting.h"
#include "services/wire_guard/wireguard_adapter.h"
#include "util/log.h"

#include <QDebug>

namespace velmor {

using runtime::Task;
using wireguard_plugin::ConnectionStatus;
using namespace wire_guard_internal;

namespace {

// Limit in milliseconds, like the other runtime::Duration values here. It bounds the status reads
// of the disconnected resume check and of the reconcile, where a read that fails is a case of its
// own.
constexpr runtime::Duration kStatusRead{2000};
constexpr runtime::Duration kResumeSettle{2000};
// Applied twice in the connected resume check, once to the status and once to the statistics, so
// the two reads together can take up to 10 s after the 2 s of settling.
constexpr runtime::Duration kResumeRead{5000};
constexpr runtime::Duration kCaptivePortalTimeout{5000};
// Compared with a strict "greater than" in milliseconds: an age of exactly 180 s still counts as
// fresh, 180,001 ms does not.
constexpr std::chrono::seconds kStaleHandshake{180};
// Only labels the breadcrumb of a resume: 60 s of sleep gives silent_resume false, 61 s gives
// true. No decision hangs on it.
constexpr qint64 kSilentResumeSeconds = 60;
const QString kCaptiveTag = QStringLiteral("_detectCaptivePortal");

// The adopt closure in observeNativeConnection must return a task even when the cubit is gone.
// This one finishes without touching any member.
Task<void> nothingToAdopt() {
    co_return;
}

// Runs its action when the scope ends, on every path out of a coroutine too.
struct OnExit {
    // Must be set: calling an empty std::function throws, and an exception leaving a destructor
    // ends the program.
    std::function<void()> action;
    ~OnExit() { action(); }
};

} // namespace

// --- Lifecycle and the resume check --------------------------------------------------------

void WireGuardCubit::didChangeAppLifecycleState(AppLifecycleState lifecycle) {
    // Any state other than resumed counts as background. The flag later decides whether a lifted
    // tunnel is also announced with a system notification.
    appInForeground_ = lifecycle == AppLifecycleState::resumed;
    if (lifecycle == AppLifecycleState::paused) {
        pausedAt_ = runtime::Scheduler::instance().now();
    } else if (lifecycle == AppLifecycleState::resumed) {
        // Spawned because this callback is synchronous and cannot wait for the native status.
        runtime::spawn(checkConnectionOnResume(), QStringLiteral("resume check"));
    }
}

// Branches on the shown state: connected gets the health check, disconnected is compared with the
// native tunnel, and every other state is left to the operation that put it there. watchAppleLift
// uses this method too, to adopt a tunnel that came back.
Task<void> WireGuardCubit::checkConnectionOnResume() {
    // A wait can outlast the cubit, so alive is tested after it before any member is touched. The
    // methods below follow the same pattern.
    auto alive = liveness_.guard();
    // The operation number is taken before the first wait and compared again afterwards. If
    // another operation has begun in between, this check must not change the state any more.
    const int operation = intent_;
    if (!ownsIntent(operation) || stopping() || attemptRunning_) {
        co_return;
    }
    if (state().connectionState == VpnConnectionState::connected) {
        co_await resumeCheckConnected(operation);
        co_return;
    }
    if (state().connectionState != VpnConnectionState::disconnected) {
        co_return;
    }
    ConnectionStatus status;
    try {
        status = co_await readNativeStatus(kStatusRead);
    } catch (...) {
        // A failed or timed-out read proves nothing about the tunnel, so the disconnected state
        // stays as it is.
        co_return;
    }
    if (!alive) {
        co_return;
    }
    if (status == ConnectionStatus::lifted) {
        // Showing lifted begins a new operation and restarts the watch, so it is not repeated when
        // the lifted state is already on display.
        if (ownsIntent(operation) && !state().protectionLifted) {
            showAppleLifted(false);
        }
        co_return;
    }
    if (status != ConnectionStatus::connected || !ownsIntent(operation)) {
        co_return;
    }
    // The system kept the tunnel, or started it on demand, while the engine showed disconnected.
    std::optional<QString> location = co_await savedAppleTunnelLocation();
    if (!alive) {
        co_return;
    }
    // The location saved with the tunnel comes first, since it describes the tunnel that is
    // running; the last used server is only a substitute.
    if (!location) {
        location = settings_->getLastVpnServer();
    }
    if (ownsIntent(operation)) {
        // With neither location known an empty string goes on. The adoption treats that as a
        // failure, and observeNativeConnection ends by asking the user to select a server.
        co_await observeNativeConnection(location.value_or(QString()), operation);
    }
}

// Looks for two kinds of damage: a tunnel the system reports as disconnected, and one that reports
// connected but whose handshake is too old. Both lead to forceReconnect; blocked and lifted are
// only shown, and an inconclusive answer changes nothing.
Task<void> WireGuardCubit::resumeCheckConnected(int operation) {
    auto alive = liveness_.guard();
    log::l(kTag, QStringLiteral("App resumed, checking VPN connection..."));
    // Wall time: the monotonic clock stands still while the machine sleeps.
    qint64 sleepSeconds = 0;
    // The lower bound of 0 covers a wall clock set back during the pause: paused at 10:00:00 and
    // resumed at 09:59:00 gives 0, not -60.
    if (pausedAt_) {
        sleepSeconds = std::max<qint64>(
            0, std::chrono::duration_cast<std::chrono::seconds>(runtime::Scheduler::instance().now() - *pausedAt_)
                   .count());
    }
    runtime::reporter().addBreadcrumb({QStringLiteral("vpn.resume"),
                                       runtime::BreadcrumbLevel::info,
                                       QStringLiteral("App resumed — checking VPN state"),
                                       {{QStringLiteral("sleep_duration_sec"), sleepSeconds},
                                        {QStringLiteral("silent_resume"), sleepSeconds > kSilentResumeSeconds}}});
    // The state is tested again after this pause because another step may have ended the
    // connection meanwhile, and then there is nothing left to check.
    co_await runtime::Scheduler::instance().sleep(kResumeSettle);
    if (!alive || state().connectionState != VpnConnectionState::connected) {
        co_return;
    }
    ConnectionStatus status = ConnectionStatus::unknown;
    try {
        // A timeout leaves the status at unknown, which the switch passes over without action. Any
        // other exception is recorded as a breadcrumb and ends the check.
        status = co_await readNativeStatus(kResumeRead);
    } catch (const runtime::TimeoutError &) {
        // Counts as unknown.
    } catch (...) {
        const QString text = runtime::describeException(std::current_exception());
        qDebug().noquote() << "WireGuardCubit: Failed to get status on resume: " + text;
        runtime::reporter().addBreadcrumb({QStringLiteral("vpn.resume"),
                                           runtime::BreadcrumbLevel::error,
                                           QStringLiteral("Native status call failed on resume"),
                                           {{QStringLiteral("error"), text}}});
        co_return;
    }
    if (!alive) {
        co_return;
    }
    log::l(kTag, QStringLiteral("Resume status check"), status.name());
    // Evaluated after the waits, because any of these can change during them. It guards the two
    // calls that show a settled state, which must not cut across a running attempt, a stop or a
    // reconnect. The disconnected case tests only the operation, as forceReconnect refuses the
    // rest itself.
    const bool unhindered = ownsIntent(operation) && !attemptRunning_ && !stopping() && !forcedReconnectRunning_;
    switch (status) {
    case ConnectionStatus::lifted:
        if (unhindered && !state().protectionLifted) {
            showAppleLifted(false);
        }
        co_return;
    case ConnectionStatus::blocked:
        if (unhindered) {
            showKillSwitchBlocking(token(MessageCode::vpnTrafficNotRestored));
        }
        co_return;
    case ConnectionStatus::disconnected:
        log::l(kTag, QStringLiteral("VPN dropped during sleep/resume, reconciling runtime state"));
        if (ownsIntent(operation)) {
            co_await forceReconnect(QStringLiteral("resume_disconnected"), {.sleepDurationSec = sleepSeconds});
        }
        co_return;
    case ConnectionStatus::connected:
        break;
    default:
        co_return;
    }
    std::optional<qint64> staleSeconds;
    try {
        std::optional<wireguard_plugin::TunnelStatistics> stats;
        try {
            // The inner try turns a timeout into empty statistics. Missing statistics are no proof
            // of a dead tunnel, so the check then ends without a reconnect.
            stats = co_await runtime::withTimeout(adapter_->getTunnelStatistics(), kResumeRead);
        } catch (const runtime::TimeoutError &) {
        }
        if (!alive) {
            co_return;
        }
        // The handshake time is in seconds, hence the factor 1000 below. With 0 there is no
        // handshake whose age could be judged.
        if (stats && stats->latestHandshake > 0) {
            // Taken afresh right before the nudge, so the test after it notices an operation that
            // began during the nudge.
            const int current = intent_;
            // Example: now 1,000,200,500 ms and a handshake at 1,000,000 s give an age of 200,500
            // ms. If the nudge leaves it there, it exceeds 180 s and staleSeconds becomes 200.
            const std::chrono::milliseconds age(runtime::Scheduler::instance().nowMs() - stats->latestHandshake * 1000);
            // The age measured after the nudge decides, not the one computed above, so a tunnel
            // that was merely idle can show a new handshake first.
            const std::chrono::milliseconds measured = co_await handshakeAgeAfterNudge(age);
            if (!alive || !ownsIntent(current) || stopping() ||
                state().connectionState != VpnConnectionState::connected) {
                co_return;
            }
            if (measured > kStaleHandshake) {
                staleSeconds = std::chrono::duration_cast<std::chrono::seconds>(measured).count();
            }
        }
    } catch (...) {
        const QString text = runtime::describeException(std::current_exception());
        qDebug().noquote() << "WireGuardCubit: Resume handshake check failed: " + text;
        runtime::reporter().addBreadcrumb({QStringLiteral("vpn.resume"),
                                           runtime::BreadcrumbLevel::error,
                                           QStringLiteral("Native getTunnelStatistics failed on resume"),
                                           {{QStringLiteral("error"), text}}});
        co_return;
    }
    if (!staleSeconds) {
        co_return;
    }
    log::l(kTag, QStringLiteral("Resume: handshake stale (") + QString::number(*staleSeconds) +
                     QStringLiteral("s), reconnecting..."));
    log::l(kTag, QStringLiteral("VPN tunnel stale after sleep, auto-reconnecting silently"));
    // Called outside the try block, so an exception from the reconnect is not logged as a failed
    // statistics call.
    co_await forceReconnect(QStringLiteral("resume_handshake_stale"),
                            {.handshakeAgeSec = *staleSeconds, .sleepDurationSec = sleepSeconds});
}

// --- The forced reconnect -----------------------------------------------------------------------

Task<void> WireGuardCubit::forceReconnect(QString reason, ForceReconnectDetails details) {
    // Lets in one reconnect at a time and none beside a connection attempt or a stop. Callers can
    // therefore call it without testing these conditions first.
    if (stopping() || forcedReconnectRunning_ || attemptRunning_) {
        co_return;
    }
    const int operation = intent_;
    // The destination is the connected server, else the selected one, else the last used one. With
    // none of them the method returns before it sets any flag.
    std::optional<QString> location = state().connectedServerLocName;
    if (!location) {
        location = state().selectedServerLocName;
    }
    if (!location) {
        location = settings_->getLastVpnServer();
    }
    if (!location || !ownsIntent(operation)) {
        co_return;
    }
    auto alive = liveness_.guard();
    // The flag belongs to this reconnect until it ends, whichever way: a flag left set would
    // keep every later recovery from starting.
    const int serial = ++forcedReconnectSerial_;
    forcedReconnectRunning_ = true;
    enterPhase(EnginePhase::forcedReconnect);
    // The serial keeps an old reconnect from ending a newer one. If reconnect 5 is ended early by
    // endForcedReconnect and reconnect 6 starts, the late exit of 5 finds the serial at 6 and
    // leaves the flag alone.
    OnExit release{[this, alive, serial] {
        if (alive && forcedReconnectSerial_ == serial) {
            endForcedReconnect();
        }
    }};
    // Set by the first reconnect of a series only, so the time runs from the first loss and not
    // from the latest try. An accepted connection, a disconnect or a request that is no recovery
    // clears it.
    if (!reconnectStartedAt_) {
        reconnectStartedAt_ = runtime::Scheduler::instance().now();
    }
    QString text = QStringLiteral("Forced reconnect (") + reason + QStringLiteral(") to ") + *location;
    if (details.handshakeAgeSec) {
        text += QStringLiteral(", handshake age ") + QString::number(*details.handshakeAgeSec) + QStringLiteral("s");
    }
    if (details.sleepDurationSec) {
        text += QStringLiteral(", slept ") + QString::number(*details.sleepDurationSec) + QStringLiteral("s");
    }
    log::l(kTag, text);
    // Awaited here so that this frame, and release with it, lasts until the steps are over.
    co_await forceReconnectSteps(operation, *location);
}

// Picks the way back from two facts, whether the profile blocks traffic without a tunnel and what
// the native side reports. A new connection is requested only when the tunnel is disconnected;
// otherwise the existing tunnel is left in place and the state tells the user what is going on.
Task<void> WireGuardCubit::forceReconnectSteps(int operation, QString location) {
    auto alive = liveness_.guard();
    const QString notRestored = token(MessageCode::vpnTrafficNotRestored);
    const bool blocks = co_await profileWriter_->blocks();
    if (!alive || !ownsIntent(operation)) {
        co_return;
    }
    const ConnectionStatus status = co_await nativeStatusOrUnknown();
    if (!alive || !ownsIntent(operation) || stopping()) {
        co_return;
    }
    if (blocks) {
        switch (status) {
        // The emitted isReconnecting outlasts this method: the exit handler of forceReconnect
        // clears the internal flag and the phase, not the shown state.
        case ConnectionStatus::connecting:
            // The extension retries behind the kill switch.
            emit(state().copyWith(
                {.connectionState = VpnConnectionState::connecting, .isReconnecting = true, .clearMyIp = true}));
            break;
        case ConnectionStatus::blocked:
            // Ended before the blocked state is shown, because watchAppleLift does nothing while a
            // forced reconnect is marked as running.
            endForcedReconnect();
            showKillSwitchBlocking(notRestored);
            break;
        case ConnectionStatus::connected:
        case ConnectionStatus::unknown:
            // An engine that already shows connected keeps that state and only adds the
            // reconnecting mark, so the tunnel does not have to be adopted again.
            if (state().connectionState == VpnConnectionState::connected) {
                emit(state().copyWith({.isReconnecting = true, .clearMyIp = true}));
            } else {
                // A tunnel that runs but could not be adopted (its server does not answer): the
                // kill switch blocks, and the watch adopts the tunnel once traffic flows.
                endForcedReconnect();
                showKillSwitchBlocking(notRestored);
            }
            break;
        case ConnectionStatus::disconnected:
            // False means either connected or superseded. In both cases the state belongs to
            // someone else and no error may be written over it.
            if (co_await recoveryConnection(location)) {
                emit(state().copyWith({.isReconnecting = false, .clearMyIp = true}));
                emitErrorIfNew(notRestored);
            }
            break;
        default: // disconnecting, lifted
            emit(state().copyWith({.isReconnecting = false, .clearMyIp = true}));
            emitErrorIfNew(notRestored);
            break;
        }
        co_return;
    }
    switch (status) {
    case ConnectionStatus::lifted:
        endForcedReconnect();
        // The system notification is sent only when the application is in the background; in the
        // foreground the state itself tells the user.
        showAppleLifted(!appInForeground_);
        break;
    case ConnectionStatus::disconnected:
        if (co_await recoveryConnection(location)) {
            emit(state().copyWith(
                {.error = notRestored, .isReconnecting = false, .serverUnreachable = true, .clearMyIp = true}));
        }
        break;
    default:
        emit(state().copyWith({.isReconnecting = true, .clearMyIp = true}));
        // A connected tunnel is left to the extension's own recovery and the passive probe.
        if (state().connectionState != VpnConnectionState::connected) {
            // Turns the watch into a wait with an end: the ticks now look for a recovered tunnel
            // and, once the window is over, for the moment to give up.
            waitingForTunnelRetries_ = true;
            // Kept when already set, so repeated reconnects share one window and cannot postpone
            // its end. Recovery requests leave the value alone for the same reason.
            if (!tunnelRetriesSince_) {
                tunnelRetriesSince_ = runtime::Scheduler::instance().monotonic();
            }
            startAppleTunnelWatch();
        }
        break;
    }
}

// A recovery connection; true when its operation is still current and did not connect.
Task<bool> WireGuardCubit::recoveryConnection(QString location) {
    auto alive = liveness_.guard();
    Task<void> request = requestConnection(location, false, true);
    // The request took its operation number before its first wait.
    const int operation = intent_;
    co_await std::move(request);
    // alive comes first so that the members behind it are not read once the cubit is gone.
    co_return alive &&ownsIntent(operation) && state().connectionState != VpnConnectionState::connected;
}

// --- Reconcile and adoption ---------------------------------------------------------------------

Task<void> WireGuardCubit::reconcileNativeState(int operation, bool terminateOnFailure) {
    if (!ownsIntent(operation)) {
        co_return;
    }
    auto alive = liveness_.guard();
    // Taken before the read and passed on with a disconnected answer, so that the answer is tied
    // to the moment the question was asked.
    const int epoch = nativeReadEpoch_;
    std::exception_ptr failure;
    try {
        const ConnectionStatus status = co_await readNativeStatus(kStatusRead);
        if (!alive || !ownsIntent(operation)) {
            co_return;
        }
        switch (status) {
        case ConnectionStatus::disconnected:
            forceDisconnectedState(epoch);
            co_return;
        case ConnectionStatus::blocked:
            showKillSwitchBlocking();
            co_return;
        case ConnectionStatus::lifted:
            if (!state().protectionLifted) {
                showAppleLifted(false);
            }
            co_return;
        case ConnectionStatus::connected: {
            std::optional<QString> location = state().connectedServerLocName;
            if (!location) {
                location = settings_->getLastVpnServer();
            }
            // Needed before the call below: observeNativeConnection returns at once while the
            // state still says connected, and the tunnel would not be checked.
            emit(state().copyWith({.connectionState = VpnConnectionState::connecting}));
            co_await observeNativeConnection(location.value_or(QString()), operation);
            co_return;
        }
        default:
            // Thrown into the handler below, so that an inconclusive status such as unknown or
            // connecting ends the same way as a failed read.
            throw runtime::StateError(QStringLiteral("Native VPN state is inconclusive."));
        }
    } catch (...) {
        // Only stored here, because co_await is not allowed inside a catch handler and
        // terminateAfterStatusLoss has to be awaited.
        failure = std::current_exception();
    }
    if (!alive || !ownsIntent(operation)) {
        co_return;
    }
    log::l(kTag, QStringLiteral("Native state reconcile failed"), runtime::describeException(failure));
    // The caller chooses how uncertainty ends: either the tunnel is stopped, or the state stays at
    // connecting with a message that asks for another disconnect. Disconnected is not shown
    // without a native answer.
    if (terminateOnFailure) {
        co_await terminateAfterStatusLoss();
        co_return;
    }
    emit(state().copyWith({.connectionState = VpnConnectionState::connecting,
                           .error = token(MessageCode::vpnStateUnconfirmedRetryDisconnect),
                           .clearTunnelStats = true,
                           .clearMyIp = true}));
}

// The status channel failed and the tunnel's state cannot be read: stop it, or leave a blocking
// kill switch to the extension.
Task<void> WireGuardCubit::terminateAfterStatusLoss() {
    auto alive = liveness_.guard();
    // Begins an operation of its own, so whatever was waiting under the old number finds itself
    // superseded.
    const int operation = beginOperation(EnginePhase::statusLost);
    const PhaseScope inPhase = phaseScope();
    const bool blocks = co_await profileWriter_->blocks();
    if (!alive) {
        co_return;
    }
    // With a blocking profile the tunnel is not stopped from here; only the shown state changes,
    // and only if no newer operation has started during the wait.
    if (blocks) {
        if (ownsIntent(operation)) {
            forceDisconnectedState();
            emit(state().copyWith({.error = token(MessageCode::vpnStatusLostStopped)}));
        }
        co_return;
    }
    // An empty result ends the method without a message. Otherwise its stopped field selects
    // between a confirmed stop and one that could not be confirmed.
    const auto stop = co_await stopAfterFailure(QStringLiteral("status_stream_failed"), operation);
    if (!stop) {
        co_return;
    }
    emit(state().copyWith(
        {.error = token(stop->stopped ? MessageCode::vpnStatusLostStopped : MessageCode::vpnStatusLostUnconfirmed)}));
}

Task<void> WireGuardCubit::observeNativeConnection(QString location, int operation) {
    // A running attempt is not a reason to give up: a tunnel it handed over (the kill switch
    // kept it) is adopted on the queue once the attempt has ended; the queued step checks again.
    if (stopping() || isClosed() || state().connectionState == VpnConnectionState::connected ||
        !ownsIntent(operation)) {
        co_return;
    }
    auto alive = liveness_.guard();
    // Shared, because the closure is handed to the connection queue and must not refer to a local
    // of this frame.
    auto failed = std::make_shared<bool>(false);
    std::function<Task<void>()> adopt = [this, alive, operation, location, failed]() {
        return alive ? adoptNativeTunnel(operation, location, failed) : nothingToAdopt();
    };
    // The queue keeps the adoption from running beside another connection step. The flag is true
    // afterwards only if the adoption threw while its operation was still current.
    co_await serializeConnection(std::move(adopt));
    if (!alive || !*failed || !ownsIntent(operation)) {
        co_return;
    }
    // With a known server a failed adoption turns into a forced reconnect. Without one there is no
    // destination, so the rest of the method can only settle the state.
    if (!location.isEmpty()) {
        checkRequested_ = true;
        co_await forceReconnect(QStringLiteral("adopt_failed"));
        co_return;
    }
    // A blocking kill switch is left in place and only the state is set to disconnected; without
    // one the running tunnel is taken down through the normal disconnect.
    if (co_await profileWriter_->blocks()) {
        if (!alive) {
            co_return;
        }
        forceDisconnectedState();
    } else {
        if (!alive) {
            co_return;
        }
        co_await onDisconnectPressed();
    }
    if (alive) {
        // Emitted last, after either branch has set its own state, so that the request to select a
        // server is what remains visible.
        emit(state().copyWith({.error = token(MessageCode::vpnSelectServerToRestore)}));
    }
}

Task<void> WireGuardCubit::adoptNativeTunnel(int operation, QString location, std::shared_ptr<bool> failed) {
    // Repeats the caller's tests because the step may have waited in the queue while an attempt
    // connected or another operation began.
    if (!ownsIntent(operation) || stopping() || attemptRunning_ ||
        state().connectionState == VpnConnectionState::connected) {
        co_return;
    }
    auto alive = liveness_.guard();
    // Marks the adoption as an attempt, which keeps forced reconnects, the resume check and the
    // watch out until ClearOnExit resets it on whichever path the coroutine ends.
    attemptRunning_ = true;
    ClearOnExit running{alive, attemptRunning_};
    try {
        emit(state().copyWith({.connectionState = VpnConnectionState::connecting}));
        nestedTunnel_ = settings_->getVpnNestedTunnel();
        // Thrown inside the try block so that a missing location sets the failure flag like a
        // tunnel that does not get ready.
        if (location.isEmpty()) {
            throw runtime::StateError(QStringLiteral("Saved VPN location is unavailable."));
        }
        // No deadline is passed, since an adoption is not part of a connection attempt with a
        // budget; compare finishNativeStart, which passes its own.
        const ReadinessResult result = co_await waitForTunnelReady(operation, std::nullopt);
        if (alive && ownsIntent(operation)) {
            co_await acceptReadyConnection(location, result, operation);
        }
    } catch (...) {
        // A superseded adoption is logged but not marked as failed, so the caller does not start a
        // reconnect against the newer operation.
        if (alive) {
            *failed = ownsIntent(operation);
            log::l(kTag, QStringLiteral("Adopting the running tunnel failed"),
                   runtime::describeException(std::current_exception()));
        }
    }
}

// --- The blocked/lifted watch ---------------------------------------------------------------------

void WireGuardCubit::startAppleTunnelWatch() {
    // The old timer goes first, so repeated calls restart the period and do not leave two timers
    // running.
    appleTunnelWatch_.cancel();
    auto alive = liveness_.guard();
    appleTunnelWatch_ = runtime::Scheduler::instance().periodic(kAppleTunnelWatchPeriod, [this, alive] {
        if (alive) {
            runtime::spawn(watchAppleLift(), QStringLiteral("blocked/lifted watch"));
        }
    });
}

// True only during a wait that has a start time, and from the exact end of the window on. The
// monotonic clock is used, so time the machine spends asleep does not use up the window.
bool WireGuardCubit::tunnelRetriesExpired() const {
    return waitingForTunnelRetries_ && tunnelRetriesSince_ &&
           runtime::Scheduler::instance().monotonic() - *tunnelRetriesSince_ >= kTunnelRetriesWindow;
}

// One tick compares the native status with what is shown. While they agree, or the wait may go on,
// it returns and the timer keeps running; any other finding stops the timer and is acted on once.
Task<void> WireGuardCubit::watchAppleLift() {
    // With none of the three reasons left the timer stops itself, so the steps that clear the
    // flags need not cancel it.
    if (!state().protectionLifted && !state().killSwitchBlocking && !waitingForTunnelRetries_) {
        appleTunnelWatch_.cancel();
        co_return;
    }
    auto alive = liveness_.guard();
    const int operation = intent_;
    const int epoch = nativeReadEpoch_;
    const ConnectionStatus status = co_await nativeStatusOrUnknown();
    if (!alive || isClosed()) {
        co_return;
    }
    // The flags are read after the wait because they can change during it, while the operation
    // number and the epoch had to be taken before it.
    const bool expired = tunnelRetriesExpired();
    const bool waiting = waitingForTunnelRetries_;
    const bool lifted = state().protectionLifted;
    const bool blocking = state().killSwitchBlocking;
    // A late or superseded tick leaves everything to whoever owns the engine now.
    if ((!lifted && !blocking && !waiting) || !ownsIntent(operation) || attemptRunning_ || stopping() ||
        forcedReconnectRunning_) {
        co_return;
    }
    // The cases with no news. Example: blocked during a wait stays quiet until the window ends,
    // then passes on to endTunnelRetries. Outside a wait expired is false, so an unknown or
    // connecting status stays quiet for good.
    if (((status == ConnectionStatus::unknown || status == ConnectionStatus::connecting) && !expired) ||
        (status == ConnectionStatus::lifted && lifted) || (status == ConnectionStatus::blocked && blocking) ||
        (status == ConnectionStatus::blocked && waiting && !expired)) {
        co_return;
    }
    // Stopped before the awaits below, so no further tick starts on the same finding. Branches
    // that still need watching start the timer again.
    appleTunnelWatch_.cancel();
    // Lifted goes to the switch even during a wait, because showAppleLifted ends the wait itself.
    if (waiting && status != ConnectionStatus::lifted) {
        co_await endTunnelRetries(status, operation, epoch, expired);
        co_return;
    }
    waitingForTunnelRetries_ = false;
    switch (status) {
    case ConnectionStatus::lifted:
        showAppleLifted(!appInForeground_);
        break;
    case ConnectionStatus::blocked:
        showKillSwitchBlocking();
        break;
    case ConnectionStatus::disconnected:
    case ConnectionStatus::disconnecting:
        // The lifted mark goes at once, but the inactive reading is handed to confirmInactiveLater
        // with its epoch instead of being taken as final here.
        emit(state().copyWith({.protectionLifted = false}));
        confirmInactiveLater(status, epoch);
        break;
    case ConnectionStatus::connected:
        // From the disconnected state the resume check adopts the tunnel.
        co_await checkConnectionOnResume();
        // The resume check may end without adopting anything, for instance when its own status
        // read fails. The timer was cancelled above, so it has to be started again while a reason
        // to watch remains.
        if (alive && !isClosed() &&
            (state().protectionLifted || state().killSwitchBlocking || waitingForTunnelRetries_)) {
            startAppleTunnelWatch();
        }
        break;
    default:
        break;
    }
}

// The end of the wait for the extension's own retries: adopt what came back, or give up.
Task<void> WireGuardCubit::endTunnelRetries(ConnectionStatus status, int operation, int epoch, bool expired) {
    auto alive = liveness_.guard();
    const QString notRestored = token(MessageCode::vpnTrafficNotRestored);
    waitingForTunnelRetries_ = false;
    // A tunnel that came back within the window is adopted. The same status after the window does
    // not count any more and runs down to the stop below.
    if (status == ConnectionStatus::connected && !expired) {
        std::optional<QString> location = state().connectedServerLocName;
        if (!location) {
            location = co_await savedAppleTunnelLocation();
            if (!alive) {
                co_return;
            }
        }
        co_await observeNativeConnection(location.value_or(QString()), operation);
        co_return;
    }
    if (status == ConnectionStatus::disconnected) {
        // The tunnel is already down, so the state is settled without a stop request.
        forceDisconnectedState(epoch);
        emit(state().copyWith({.error = notRestored, .serverUnreachable = true}));
        co_return;
    }
    // Reached by a status that is neither of the above, or by connected after the window. An empty
    // result means no state may be written here.
    if (!co_await stopAfterFailure(QStringLiteral("apple_retries_timeout"), operation)) {
        co_return;
    }
    emit(state().copyWith({.error = notRestored, .isReconnecting = false, .serverUnreachable = true}));
}

// --- Lifted mode and the "not protected" notice -----------------------------------------------------

Task<bool> WireGuardCubit::appleTunnelLifted() {
    // The method returns true only when this call itself switched to the lifted state. A state
    // that was already shown, a failed test or a running reconnect all give false.
    if (forcedReconnectRunning_) {
        co_return false;
    }
    auto alive = liveness_.guard();
    const int operation = intent_;
    const ConnectionStatus status = co_await nativeStatusOrUnknown();
    if (!alive || isClosed() || !ownsIntent(operation) || attemptRunning_ || stopping() || forcedReconnectRunning_ ||
        status != ConnectionStatus::lifted || state().protectionLifted) {
        co_return false;
    }
    showAppleLifted(!appInForeground_);
    co_return true;
}

// The new operation makes the callers' own numbers stale, so each of them ends right after this
// call.
void WireGuardCubit::showAppleLifted(bool notify) {
    // Lifted is a settled state: whatever ran is superseded and the watch takes over.
    beginOperation(EnginePhase::idle);
    invalidateNativeDisconnected();
    forceDisconnectedState();
    waitingForTunnelRetries_ = false;
    tunnelRetriesSince_.reset();
    // Follows forceDisconnectedState, which sets the base the lifted marks are added to.
    // protectionLifted must be set for the watch started below, since a tick without any reason
    // cancels the timer.
    emit(state().copyWith({.error = token(MessageCode::vpnNotProtectedServerUnreachable),
                           .protectionLifted = true,
                           .serverUnreachable = true}));
    if (notify) {
        runtime::spawn(notifyProtectionLifted(), QStringLiteral("lifted notification"));
    }
    startAppleTunnelWatch();
}

Task<void> WireGuardCubit::notifyProtectionLifted() {
    // The local copy keeps the notification service alive during the wait. No member is used after
    // that, which is why there is no liveness guard here.
    const std::shared_ptr<DesktopNotifications> notifications = notifications_;
    try {
        const auto texts = lookupAppLocalizations(deviceLocales().value(0));
        co_await notifications->show(kProtectionLiftedNotice, QStringLiteral("VelmorVPN"),
                                     texts->vpnNotProtectedServerUnreachable());
    } catch (...) {
        // A notice that cannot be posted is only logged; the state already carries the same
        // message.
        log::l(kTag, QStringLiteral("Could not post the lifted notification: ") +
                         runtime::describeException(std::current_exception()));
    }
}

// --- Captive portal ---------------------------------------------------------------------------------

Task<bool> WireGuardCubit::detectCaptivePortal() {
    // Held in a local, so the request and the final close work even if the cubit goes away during
    // the wait.
    const std::shared_ptr<HttpClient> client = plainHttpClients_();
    RequestOptions request;
    request.method = "GET";
    request.path = captivePortalUrl_;
    // A followed redirect would hide the very answer that gives a portal away, so 302 and 307 must
    // arrive here unfollowed.
    request.followRedirects = false;
    // Accepts every status, so the codes are judged by the branches below and do not surface as
    // exceptions.
    request.validateStatus = [](int) { return true; };
    request.responseType = ResponseType::bytes;
    bool portal = false;
    try {
        const HttpResponse response =
            co_await runtime::withTimeout(client->fetch(std::move(request)), kCaptivePortalTimeout);
        const int status = response.statusCode;
        // 204 is the answer of an open network. 200 with a body, 302 and 307 count as a portal;
        // the rest, such as 404 or an empty 200, is logged and counts as none.
        if (status == 204) {
            portal = false;
        } else if (status == 200 && !response.body.isEmpty()) {
            log::l(kCaptiveTag, QStringLiteral("HTTP 200 with content (likely captive portal)"));
            portal = true;
        } else if (status == 302 || status == 307) {
            log::l(kCaptiveTag, QStringLiteral("HTTP redirect detected (captive portal)"));
            portal = true;
        } else {
            log::l(kCaptiveTag, QStringLiteral("Unexpected status code: ") + QString::number(status));
        }
    } catch (...) {
        log::l(kCaptiveTag, QStringLiteral("Check failed (assuming no portal)"),
               runtime::describeException(std::current_exception()));
    }
    // Placed after the handler, so the client is closed on success, failure and timeout alike.
    client->close(true);
    co_return portal;
}

// --- The bookkeeping other steps reset ----------------------------------------------------------------

void WireGuardCubit::resetRecoveryForRequest(bool recovery) {
    waitingForTunnelRetries_ = false;
    // A recovery runs inside a forced reconnect and continues its series, so the clocks and the
    // flag stay. Any other request starts from scratch.
    if (!recovery) {
        tunnelRetriesSince_.reset();
        reconnectStartedAt_.reset();
        endForcedReconnect();
    }
}

// Both clocks are kept: a refused request does not end the series, and the next try still counts
// from the first loss.
void WireGuardCubit::resetRecoveryOnRefusal() {
    endForcedReconnect();
    waitingForTunnelRetries_ = false;
}

// An accepted connection ends the series, so the next loss gets a full retry window and a new
// start time.
void WireGuardCubit::resetRecoveryOnAccept() {
    tunnelRetriesSince_.reset();
    reconnectStartedAt_.reset();
    endForcedReconnect();
}

void WireGuardCubit::resetRecoveryOnDisconnect() {
    waitingForTunnelRetries_ = false;
    tunnelRetriesSince_.reset();
    reconnectStartedAt_.reset();
    endForcedReconnect();
}

void WireGuardCubit::endForcedReconnect() {
    forcedReconnectRunning_ = false;
    // May be called when no reconnect runs. The phase is changed only while it is still the
    // reconnect's own, so a phase entered by a newer step survives.
    if (phase_ == EnginePhase::forcedReconnect) {
        enterPhase(EnginePhase::idle);
    }
}

} // namespace velmor
