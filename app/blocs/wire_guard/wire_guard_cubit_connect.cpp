// Connection attempts: the connect requests, the connection queue, the attempt under its
// budget with the mapping of its failures, and the work for one location.

#include "blocs/wire_guard/wire_guard_cubit.h"
#include "blocs/wire_guard/wire_guard_cubit_internal.h"

#include "api/core/api.h"
#include "api/core/api_client.h"
#include "config/settings.h"
#include "services/vpn_error_handler.h"
#include "services/wire_guard/wireguard_adapter.h"
#include "util/log.h"

namespace velmor {

using runtime::Task;
using wireguard_plugin::ConnectionStatus;
using namespace wire_guard_internal;

namespace {

// Rethrowing is how the stored error's type gets tested: SessionEnded answers directly, and any
// other type falls through to VpnErrorHandler. The exception_ptr stays usable afterwards, so the
// caller can still describe or map the same error.
bool isSessionEndedError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const SessionEnded &) {
        return true;
    } catch (...) {
    }
    return VpnErrorHandler::isSessionEnded(error);
}

// An empty task for two cases: a queue turn that comes after the cubit is gone, and a recovery in
// connectLocation that waits for a tunnel without issuing a start call.
Task<void> nothingToStart() {
    co_return;
}

} // namespace

// Works as a toggle. A press while still connecting cancels the attempt, because connecting is
// treated like connected; a press while disconnecting counts as a connect request.
Task<void> WireGuardCubit::onConnectPressed() {
    const VpnConnectionState current = state().connectionState;
    if (current == VpnConnectionState::connected || current == VpnConnectionState::connecting) {
        co_await onDisconnectPressed();
    } else {
        co_await onConnectToSelectedServer();
    }
}

// The target is the first that exists of the selected, the connected and the last saved location.
// With nothing selected but a connected server "A", "A" is requested again. With none of the
// three, an error is shown and no operation begins, so a running one keeps its number.
Task<void> WireGuardCubit::onConnectToSelectedServer() {
    const int operation = intent_;
    std::optional<QString> target = state().selectedServerLocName;
    if (!target) {
        target = state().connectedServerLocName;
    }
    if (!target) {
        target = settings_->getLastVpnServer();
    }
    if (!ownsIntent(operation)) {
        co_return;
    }
    if (!target) {
        emit(state().copyWith({.error = token(MessageCode::vpnSelectServerFirst)}));
        co_return;
    }
    co_await requestUserConnection(*target);
}

// The double-VPN check runs just for requests made while disconnected. From any other state the
// request goes straight to requestConnection, and nestedTunnel_ keeps the value it had.
Task<void> WireGuardCubit::requestUserConnection(QString location) {
    // A request during a running double-VPN check joins it: the location chosen last wins.
    if (pendingUserRequest_ && ownsIntent(pendingUserRequest_->operation)) {
        // The call that started the check reads this record once the check ends. If A started it
        // and B is requested meanwhile, this call returns at once and the first one connects to B,
        // with no second check.
        pendingUserRequest_->location = location;
        emit(state().copyWith({.selectedServerLocName = location}));
        co_return;
    }
    if (state().connectionState != VpnConnectionState::disconnected) {
        co_await requestConnection(location, true);
        co_return;
    }
    if (isClosed() || environmentBlocked() || !sessionActive()) {
        co_return;
    }
    auto alive = liveness_.guard();
    // Takes a new operation number, which makes older operations fail their ownsIntent checks. It
    // has to come before the pending record below, since that record carries the number and is
    // matched by it later.
    const int operation = beginOperation(EnginePhase::doubleVpnCheck);
    const PhaseScope inPhase = phaseScope();
    heldPromptRequest_.reset();
    pendingUserRequest_ = PendingUserRequest{location, true, operation};
    emit(state().copyWith(
        {.selectedServerLocName = location, .connectionState = VpnConnectionState::connecting, .error = QString()}));

    const auto started = runtime::Scheduler::instance().monotonic();
    DoubleVpnDecision decision;
    // The failure is kept instead of handled in the catch block, so that the liveness test below
    // runs before any member is used.
    std::exception_ptr checkFailure;
    try {
        decision = co_await evaluateDoubleVpnGuard();
    } catch (...) {
        checkFailure = std::current_exception();
    }
    // The cubit may have been destroyed during the wait. The guard is a local copy, so it can be
    // asked before `this` is touched; the same test follows the other waits for this reason.
    if (!alive) {
        co_return;
    }
    // A failed check must not keep the user from connecting, so its result is replaced by a
    // default decision and the flow goes on.
    if (checkFailure) {
        log::l(kTag, QStringLiteral("Double-VPN check failed open: ") + runtime::describeException(checkFailure));
        decision = DoubleVpnDecision{};
    }
    log::l(kTag, QStringLiteral("Connect timing: double-VPN check ") +
                     msText(runtime::Scheduler::instance().monotonic() - started));

    // Read after the wait, so a location that joined during the check is seen. It is a copy
    // because the member is cleared next, and it is cleared only when it carries this operation's
    // number: a newer request may have put its own record there.
    const std::optional<PendingUserRequest> request = pendingUserRequest_;
    if (request && request->operation == operation) {
        pendingUserRequest_.reset();
    }
    if (!ownsIntent(operation) || !request || request->operation != operation) {
        co_return;
    }
    if (!decision.hold) {
        nestedTunnel_ = decision.nested;
        co_await requestConnection(request->location, request->persistSelection);
        co_return;
    }
    // Only the "ask" kind keeps the request, with its location and number, so that it can be taken
    // up again after the prompt. Other kinds show the prompt and drop the request.
    if (decision.hold->kind == DoubleVpnHold::Kind::ask) {
        heldPromptRequest_ =
            HeldPromptRequest{request->location, request->persistSelection, operation, decision.hold->wifiName};
    }
    // The state was set to connecting before the check, so it has to go back to disconnected
    // together with the prompt; otherwise the UI would show an attempt that is not running.
    emit(state().copyWith({.connectionState = VpnConnectionState::disconnected,
                           .doubleVpnPrompt = runtime::TimedValue<DoubleVpnHold>(*decision.hold)}));
}

// Takes over as the current operation and shows "connecting" right away, then queues the real
// work. The new number already makes the previous attempt stale while this one still waits for its
// turn.
Task<void> WireGuardCubit::requestConnection(QString location, bool persistSelection, bool recovery) {
    if (isClosed() || environmentBlocked() || !sessionActive()) {
        co_return;
    }
    const int operation = beginOperation(recovery ? EnginePhase::reconnecting : EnginePhase::connecting);
    const PhaseScope inPhase = phaseScope();
    resetRecoveryForRequest(recovery);
    // A timer left from an earlier disconnect is dropped here. Its check would also find its
    // number stale, but this spares the native status read.
    disconnectFallback_.cancel();
    stopConnectionMonitors();
    emit(state().copyWith({.selectedServerLocName = location,
                           .connectionState = VpnConnectionState::connecting,
                           .error = QString(),
                           .killSwitchBlocking = false,
                           .isReconnecting = recovery,
                           .clearTunnelStats = true,
                           .clearMyIp = true}));
    auto alive = liveness_.guard();
    // Called when the queue reaches it, which may be after the cubit is gone, so the guard is
    // tested before any member call. The arguments are captured by value because the request's own
    // variables may have changed or ended by then.
    std::function<Task<void>()> attempt = [this, alive, operation, location, persistSelection, recovery]() {
        return alive ? runAttempt(operation, location, persistSelection, recovery) : nothingToStart();
    };
    co_await serializeConnection(std::move(attempt));
}

// Takes a function and not a started task, so the work can begin when its turn comes. Connects and
// button disconnects both pass through here, which keeps a native stop from overlapping a running
// attempt.
Task<void> WireGuardCubit::serializeConnection(std::function<Task<void>()> action) {
    // The chain lets a failed action fail only its own caller; the next one still runs.
    co_await connectionQueue_.run(std::move(action));
}

// The outer frame of one attempt: tunnel approval, then attemptBody under the time budget, then
// the mapping of whatever failed. Ownership is tested first because a newer request may have
// arrived while this one was queued.
Task<void> WireGuardCubit::runAttempt(int operation, QString location, bool persistSelection, bool recovery) {
    auto alive = liveness_.guard();
    if (!ownsIntent(operation)) {
        co_return;
    }
    attemptRunning_ = true;
    // Resets the flag on every way out, including early returns and exceptions. It holds the guard
    // because the flag is a member, which may no longer exist when this scope ends.
    ClearOnExit running{alive, attemptRunning_};

    if (!tunnelSetUp_) {
        // Waits for the user's approval without a limit; the budget starts after it.
        const bool setUp = co_await setupAppleTunnelForConnect(operation);
        if (!alive) {
            co_return;
        }
        if (!setUp) {
            if (ownsIntent(operation)) {
                emit(state().copyWith({.connectionState = VpnConnectionState::disconnected, .isReconnecting = false}));
            }
            co_return;
        }
    }
    if (!ownsIntent(operation)) {
        co_return;
    }
    // The same deadline limits the whole body from outside and is handed into it, so the inner
    // steps draw on one budget and do not each get a fresh one.
    const ConnectionAttemptDeadline deadline;
    std::exception_ptr failure;
    try {
        co_await deadline.wait(attemptBody(operation, location, persistSelection, recovery, deadline));
    } catch (...) {
        // C++ does not allow co_await inside a catch handler, so the error is stored and mapped
        // after the block. The same pattern is used wherever a failure leads to more waiting.
        failure = std::current_exception();
    }
    if (!alive || !failure) {
        co_return;
    }
    co_await mapAttemptFailure(operation, recovery, failure);
}

Task<void> WireGuardCubit::attemptBody(int operation, QString location, bool persistSelection, bool recovery,
                                       ConnectionAttemptDeadline deadline) {
    // Saves the selection, sets up the tunnel and connects, then decides which failures may leave.
    // What is rethrown here reaches runAttempt through the deadline and ends in mapAttemptFailure.
    auto alive = liveness_.guard();
    if (persistSelection) {
        co_await settings_->saveLastSelectedVpnServer(location);
        if (!alive) {
            co_return;
        }
    }
    if (ownsIntent(operation)) {
        const bool setUp = co_await setupTunnelIfNeeded({.intent = operation, .deadline = deadline});
        if (!alive) {
            co_return;
        }
        // A setup that returns false is not an error: the state goes back to disconnected without
        // a message, and only if no newer operation has taken over.
        if (!setUp) {
            if (ownsIntent(operation)) {
                emit(state().copyWith({.connectionState = VpnConnectionState::disconnected, .isReconnecting = false}));
            }
            co_return;
        }
    }
    if (!ownsIntent(operation)) {
        co_return;
    }
    std::exception_ptr failure;
    try {
        co_await connectLocation(location, operation, deadline, recovery);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || !alive) {
        co_return;
    }
    // The budget and a kept kill switch always report; anything else only for the current
    // operation: a superseded attempt never reports its failure.
    bool always = false;
    // NetworkBlocksVpn has its own handler ahead of the timeout's, so `always` stays false for it
    // and it is reported only while this operation is current.
    try {
        std::rethrow_exception(failure);
    } catch (const NetworkBlocksVpn &) {
    } catch (const ConnectionAttemptTimeout &) {
        always = true;
    } catch (const KillSwitchKept &) {
        always = true;
    } catch (...) {
    }
    if (always || ownsIntent(operation)) {
        std::rethrow_exception(failure);
    }
}

// Maps an error to its visible result. The order matters: timeouts first, then a location the kill
// switch refuses, then refused sessions, then a failed live switch, and last the general case that
// stops the tunnel.
Task<void> WireGuardCubit::mapAttemptFailure(int operation, bool recovery, std::exception_ptr error) {
    auto alive = liveness_.guard();
    bool timedOut = false;
    bool networkBlocks = false;
    std::optional<KillSwitchLocationBlocked> locationBlocked;
    try {
        std::rethrow_exception(error);
    } catch (const NetworkBlocksVpn &) {
        // A blocking network takes the timeout path too; the second flag changes the message and
        // allows the captive portal check.
        timedOut = networkBlocks = true;
    } catch (const ConnectionAttemptTimeout &) {
        timedOut = true;
    } catch (const KillSwitchLocationBlocked &blocked) {
        locationBlocked = blocked;
    } catch (...) {
    }

    if (timedOut) {
        // A new number stops the attempt's own steps that still wait.
        std::optional<int> successor;
        // From here on `operation` is stale by design, so later checks use the successor. If a
        // newer request had already taken over, the successor stays empty and the steps below
        // leave state and tunnel to that request.
        if (ownsIntent(operation)) {
            successor = beginOperation();
        }
        MessageCode code = networkBlocks ? MessageCode::vpnNetworkBlocksVpn : MessageCode::vpnConnectionTimedOut;
        // A live switch works on a tunnel that was already running, so its timeout is settled
        // against that tunnel and skips the stop below.
        if (liveSwitchBelongsTo(operation)) {
            if (successor && ownsIntent(*successor)) {
                co_await settleLiveAppleSwitch(*successor);
            }
            co_return;
        }
        const bool leaves = co_await leavesAppleKillSwitch(recovery, operation);
        if (!alive) {
            co_return;
        }
        if (leaves) {
            // The kill switch holds traffic: the attempt ends blocked instead of stopping.
            if (!successor || !ownsIntent(*successor)) {
                co_return;
            }
            forceDisconnectedState();
            // Must follow forceDisconnectedState, which sets killSwitchBlocking to false and stops
            // the connection monitors. In the other order the blocking flag would be lost at once.
            emit(state().copyWith({.killSwitchBlocking = true}));
            startAppleTunnelWatch();
            emit(state().copyWith({.error = token(code), .isReconnecting = false}));
            log::l(kTag, QStringLiteral("Connection attempt timed out"), runtime::describeException(error));
            co_return;
        }
        // A superseded attempt leaves the tunnel to the operation that owns it now.
        if (!successor || !ownsIntent(*successor)) {
            co_return;
        }
        const NativeStop stop = co_await disconnectNativeWithTimeout(QStringLiteral("connection_attempt_timeout"));
        if (!alive || !ownsIntent(*successor)) {
            co_return;
        }
        // The kill switch could not be lifted, so no plain "disconnected" may be shown.
        // showKillSwitchKept gets whether the tunnel itself reads inactive.
        if (stop.killSwitchKept) {
            showKillSwitchKept(*successor, stop.stopped);
            co_return;
        }
        // The portal probe runs only for a blocking network and after a confirmed stop. A portal
        // found replaces the general message with the one about the portal.
        if (stop.stopped && networkBlocks) {
            const bool portal = co_await detectCaptivePortal();
            if (!alive || !ownsIntent(*successor)) {
                co_return;
            }
            if (portal) {
                code = MessageCode::vpnCaptivePortalConnect;
            }
        }
        // Without a confirmed stop the state stays at disconnecting, since the tunnel may still be
        // up.
        if (stop.stopped) {
            forceDisconnectedState();
        } else {
            emit(state().copyWith({.connectionState = VpnConnectionState::disconnecting}));
        }
        emit(state().copyWith({.error = token(code), .isReconnecting = false}));
        log::l(kTag, QStringLiteral("Connection attempt timed out"), runtime::describeException(error));
        co_return;
    }

    // connectLocation throws this before it starts anything, so no native stop is needed here.
    if (locationBlocked) {
        if (!ownsIntent(operation)) {
            co_return;
        }
        forceDisconnectedState();
        QString text = token(MessageCode::vpnKillSwitchBlocksConnect);
        // Names the location that may start. A saved "de-1" labelled "Germany" gives "Germany";
        // without a label the raw "de-1" is used; with nothing saved the general text stays.
        if (const auto saved = locationBlocked->saved()) {
            text = messageToken(MessageCode::vpnKillSwitchLocationBlocked, locationLabels_.value(*saved, *saved));
        }
        emit(state().copyWith({.error = text, .isReconnecting = false}));
        co_return;
    }

    if (!ownsIntent(operation)) {
        co_return;
    }
    // Tested before the general case because a refused session or device needs its own ending, not
    // just an error text after a stop.
    if (isSessionEndedError(error) || VpnErrorHandler::connectionStop(error)) {
        co_await endRefusedConnection(operation, error);
        co_return;
    }
    if (liveSwitchBelongsTo(operation)) {
        co_await settleLiveAppleSwitch(operation, VpnErrorHandler::describe(error));
        co_return;
    }
    const bool leaves = co_await leavesAppleKillSwitch(recovery, operation);
    if (!alive || !ownsIntent(operation)) {
        co_return;
    }
    if (leaves) {
        forceDisconnectedState();
        emit(state().copyWith({.killSwitchBlocking = true}));
        startAppleTunnelWatch();
    } else {
        const auto stop = co_await stopAfterFailure(QStringLiteral("connection_failed"), operation);
        // An empty result means that a newer operation took over or that the kept kill switch is
        // already shown. An error emitted now would overwrite that state.
        if (!stop) {
            co_return;
        }
    }
    // The device limit notice is for attempts the user started; a recovery in the background
    // reports the same error as plain text.
    if (!recovery && VpnErrorHandler::isDeviceLimitExceeded(error)) {
        emit(state().copyWith(
            {.deviceLimitExceeded = runtime::TimedString(VpnErrorHandler::deviceLimitMessage(error))}));
    } else {
        emit(state().copyWith({.error = VpnErrorHandler::describe(error)}));
    }
    // Expected provisioning failures are shown to the user but kept out of the log.
    if (!VpnErrorHandler::isExpectedProvisioningFailure(error)) {
        log::l(kTag, QStringLiteral("Connection readiness failed"), runtime::describeException(error));
    }
}

// --- One location ----------------------------------------------------------------------------

Task<void> WireGuardCubit::connectLocation(QString location, int operation, ConnectionAttemptDeadline deadline,
                                           bool recovery) {
    // There are four ways to a tunnel: start the saved one under a blocking kill switch, wait for
    // the extension during a recovery, switch the running one in place, or stop and start a new
    // one. Each wait is followed by a liveness test, and ownership is tested before steps that
    // change state or tunnel, because a newer request can take over during a wait.
    auto alive = liveness_.guard();
    auto &scheduler = runtime::Scheduler::instance();
    const auto totalStart = scheduler.monotonic();
    auto stepStart = totalStart;
    // Read once, so the whole attempt follows one path even if the setting changes during a wait.
    const bool killSwitch = settings_->getKillSwitchEnabled();
    if (!ownsIntent(operation)) {
        co_return;
    }

    // Only the saved tunnel may start while the kill switch holds traffic.
    if (killSwitch && !killSwitchLifted_) {
        const bool running = co_await nativeTunnelConnected();
        if (!alive) {
            co_return;
        }
        bool blocks = false;
        // A running tunnel means the profile is not asked here; that case is left to the live
        // switch further down.
        if (!running) {
            blocks = co_await profileWriter_->blocks();
            if (!alive) {
                co_return;
            }
        }
        if (blocks) {
            const std::optional<QString> saved = co_await adapter_->savedTunnelLocation();
            if (!alive) {
                co_return;
            }
            // An empty optional also differs from any location, so having no saved tunnel is
            // refused as well, and the exception then carries no name.
            if (saved != location) {
                throw KillSwitchLocationBlocked(saved);
            }
            if (!ownsIntent(operation)) {
                co_return;
            }
            killSwitchArmedOperation_ = operation;
            const bool written = co_await profileWriter_->write({.savedTunnel = true});
            if (!alive || !ownsIntent(operation)) {
                co_return;
            }
            if (!written) {
                throw runtime::StateError(QStringLiteral("The kill switch could not be applied."));
            }
            attemptKillSwitch_ = true;
            pendingUseVelmorDns_.reset();
            // Must come before the start call in the next statement: it makes status readings
            // begun earlier too old to confirm "disconnected" for a tunnel that may now be coming
            // up.
            nativeMayStart();
            co_await finishNativeStart(adapter_->startSavedTunnel(), location, operation, deadline, stepStart,
                                       totalStart, !recovery);
            co_return;
        }
    }

    // A recovery under a blocking kill switch waits for the tunnel the extension brings back.
    if (recovery && killSwitch) {
        const bool blocks = co_await profileWriter_->blocks();
        if (!alive) {
            co_return;
        }
        if (blocks) {
            // No start is issued on this path, so the empty task stands in for the start call and
            // finishNativeStart does the waiting.
            attemptKillSwitch_ = true;
            co_await finishNativeStart(nothingToStart(), location, operation, deadline, stepStart, totalStart, false);
            co_return;
        }
    }

    // A tunnel running with the kill switch is switched in place; otherwise the old tunnel is
    // stopped and a new one started.
    const bool live = co_await prepareLiveSwitch(location, operation, killSwitch);
    if (!alive) {
        co_return;
    }
    // Without the kill switch the old tunnel goes down before provisioning. With it, the stop
    // waits until the new configuration is ready and its endpoint checked, so a provisioning
    // failure does not take the old tunnel down at this point.
    if (ownsIntent(operation) && !killSwitch) {
        co_await stopNativeForConnection();
        if (!alive) {
            co_return;
        }
    }
    log::l(kTag, QStringLiteral("Connect timing: pre-stop ") + msText(scheduler.monotonic() - stepStart));

    if (!ownsIntent(operation)) {
        co_return;
    }
    emit(state().copyWith({.selectedServerLocName = location}));
    stepStart = scheduler.monotonic();
    const ServerDetails details = co_await getServerDetails(location);
    if (!alive) {
        co_return;
    }
    log::l(kTag, QStringLiteral("Connect timing: provision ") + msText(scheduler.monotonic() - stepStart));

    if (!ownsIntent(operation)) {
        co_return;
    }
    // Kept out of the co_await expression: GCC 12 destroys a conditional's temporary there twice.
    std::optional<QString> provisionedEndpoint;
    // Without a peer the endpoint stays empty and is passed on that way.
    if (details.peer) {
        provisionedEndpoint = details.peer->endpoint;
    }
    // During a live switch no lookup is made: only the address cached before provisioning.
    std::optional<QString> endpoint;
    if (live) {
        endpoint = resolvedEndpoint(location, provisionedEndpoint);
    } else {
        endpoint = co_await appleEndpoint(location, provisionedEndpoint);
    }
    if (!alive || !ownsIntent(operation)) {
        co_return;
    }
    const QString config = co_await createTunnelConfig(details, endpoint, location);
    if (!alive || !ownsIntent(operation)) {
        co_return;
    }
    // Checked before the kill switch path stops the old tunnel and before a live switch changes
    // it, so an unreachable server fails while that tunnel is still untouched.
    const bool reachable = co_await validateEndpoint(config);
    if (!alive || !ownsIntent(operation)) {
        co_return;
    }
    if (!reachable) {
        throw runtime::StateError(QStringLiteral("VPN server endpoint is unreachable."));
    }
    // New details go into the state only for a fresh start. A live switch parks them in its own
    // record, since the running tunnel still belongs to the old server.
    if (!live) {
        emit(state().copyWith({.serverDetails = details}));
    } else if (liveSwitchBelongsTo(operation)) {
        liveSwitch_->details = details;
    }
    co_await settings_->setVpnNestedTunnel(nestedTunnel_);
    if (!alive || !ownsIntent(operation)) {
        co_return;
    }
    if (live) {
        // The running tunnel keeps its profile while it is reconfigured, so the attempt takes over
        // that tunnel's kill switch value instead of the current setting.
        attemptKillSwitch_ = runningTunnelKillSwitch_;
        co_await reconfigureLiveAppleTunnel(location, config, operation);
        co_return;
    }

    if (killSwitch) {
        // The stop lifts the kill switch first, so the connecting profile has to be written after
        // it and before the start; written earlier, it would be undone.
        co_await stopNativeForConnection();
        if (!alive || !ownsIntent(operation)) {
            co_return;
        }
        const bool written = co_await profileWriter_->write({.connecting = true});
        if (!alive || !ownsIntent(operation)) {
            co_return;
        }
        if (!written) {
            throw runtime::StateError(QStringLiteral("The kill switch could not be applied."));
        }
    } else if (!recovery) {
        // A user's attempt holds traffic outside the tunnel while it connects; acceptance lifts it.
        co_await stopNativeForConnection();
        if (!alive || !ownsIntent(operation)) {
            co_return;
        }
        co_await profileWriter_->hold(operation);
        if (!alive || !ownsIntent(operation)) {
            co_return;
        }
    }
    stepStart = scheduler.monotonic();
    // Asked from the profile after the writes above, so the attempt records what was really
    // applied and not what the setting wants.
    attemptKillSwitch_ = co_await profileWriter_->profileBlocks(false);
    if (!alive || !ownsIntent(operation)) {
        co_return;
    }
    nativeMayStart();
    co_await finishNativeStart(adapter_->connect(config, location), location, operation, deadline, stepStart,
                               totalStart, !recovery);
}

// Lifts the kill switch, then stops the tunnel. If the lift fails, KillSwitchKept is thrown and
// the native stop is not tried. Both new attempts and the disconnect path rely on this order.
Task<void> WireGuardCubit::stopNativeForConnection() {
    auto alive = liveness_.guard();
    const bool lifted = co_await profileWriter_->lift();
    if (!alive) {
        // Throws instead of returning, so that callers do not mistake a destroyed cubit for a
        // completed stop.
        throwEngineGone();
    }
    if (!lifted) {
        throw KillSwitchKept();
    }
    // Set before the stop, because the lift has succeeded even if the stop fails. While it is set,
    // connectLocation skips the check that admits only the saved tunnel.
    killSwitchLifted_ = true;
    std::exception_ptr failure;
    try {
        co_await stopNative();
    } catch (...) {
        failure = std::current_exception();
    }
    // Done even when the stop failed, because pooled connections may have been opened over the old
    // tunnel's route. The failure is rethrown afterwards.
    if (alive) {
        dropPooledConnections();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Clears both the shared pool of ApiClient and the one reached through api_, which may be unset.
void WireGuardCubit::dropPooledConnections() {
    ApiClient::dropPooledConnections();
    if (api_) {
        api_->dropPooledConnections();
    }
}

} // namespace velmor
