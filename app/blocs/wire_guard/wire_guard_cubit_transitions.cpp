// Changes that come from outside a connection: the account's sign-out, an environment switch,
// the onboarding's profile request and its retry, and the DNS-filtering setting.

#include "blocs/wire_guard/wire_guard_cubit.h"
#include "blocs/wire_guard/wire_guard_cubit_internal.h"

#include "api/core/http_types.h"
#include "config/environment_controller.h"
#include "config/settings.h"
#include "services/device_identity_service.h"
#include "services/vpn_error_handler.h"
#include "services/vpn_service.h"
#include "services/wire_guard/wg_key_service.h"
#include "services/wire_guard/wireguard_adapter.h"
#include "util/log.h"

#include <QDebug>

#include <algorithm>

namespace velmor {

using runtime::Task;
using namespace wire_guard_internal;

namespace {

const QString kResetExpired = QStringLiteral("Account VPN teardown expired");
const QString kStillStopping = QStringLiteral("VPN is still stopping. Retry sign-out when it stops.");

// Folds three separate timeout types into one answer: the runtime's, the engine's and the HTTP
// layer's. The stored error is thrown again only so that the catch clauses can sort it, so the
// pointer must not be null.
bool isTimeout(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const runtime::TimeoutError &) {
        return true;
    } catch (const EngineTimeout &) {
        return true;
    } catch (const TimeoutException &) {
        return true;
    } catch (...) {
    }
    return false;
}

// How a failed removal of this device goes on.
enum class RemovalFailure { retry, alreadyGone, final };

// Sorts a failed removal by the HTTP answer behind it. No response, status 0 and status 503 all
// mean retry; 404 means alreadyGone; 401 means final, because repeating the same request would not
// change the answer. An error that is not an HttpClientError is final too.
RemovalFailure classifyRemoval(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const HttpClientError &failure) {
        const auto &response = failure.response();
        if (!response || response->statusCode <= 0 || response->statusCode >= 500) {
            return RemovalFailure::retry;
        }
        return response->statusCode == 404 ? RemovalFailure::alreadyGone : RemovalFailure::final;
    } catch (...) {
    }
    return RemovalFailure::final;
}

// Returns a copy of the platform error, so the caller can read its code and details after the
// handler has ended.
std::optional<runtime::PlatformError> asPlatformError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const runtime::PlatformError &platformError) {
        return platformError;
    } catch (...) {
    }
    return std::nullopt;
}

// Wraps the shared future in a task that withTimeout can take. Giving up on this wrapper ends only
// the wait; the teardown behind the future runs on.
Task<void> awaitFuture(runtime::Future<void> future) {
    co_await future;
}

// The co_return makes this a coroutine, so the exception reaches whoever awaits the step instead
// of escaping from the call that creates it.
Task<void> engineGoneStep() {
    throwEngineGone();
    co_return;
}

} // namespace

// Shared by the waiting resetForNewAccount and the running accountTeardown. The waiter sets the
// expired flag once its limit has passed, and the teardown notices it at its next check.
struct WireGuardCubit::AccountReset {
    bool expired = false;
    std::chrono::nanoseconds started = runtime::Scheduler::instance().monotonic();

    void check() const {
        if (expired) {
            throw TimeoutException(kResetExpired);
        }
    }
    // 13 s from the start of the reset; zero or less once spent.
    runtime::Duration releaseBudget() const {
        // The clock starts when the reset is created, so time spent queued or stopping the tunnel
        // counts as well: after 9 s of that, 4 s remain for the release.
        const auto elapsed = runtime::Scheduler::instance().monotonic() - started;
        return std::chrono::duration_cast<runtime::Duration>(kDeviceReleaseBudget - elapsed);
    }
};

QString WireGuardCubit::vpnProfileRequestText(VpnProfileRequest request) {
    switch (request) {
    case VpnProfileRequest::granted:
        return QStringLiteral("VpnProfileRequest.granted");
    case VpnProfileRequest::timedOut:
        return QStringLiteral("VpnProfileRequest.timedOut");
    case VpnProfileRequest::notAdded:
        return QStringLiteral("VpnProfileRequest.notAdded");
    case VpnProfileRequest::alwaysOn:
        return QStringLiteral("VpnProfileRequest.alwaysOn");
    case VpnProfileRequest::adminBlocked:
        return QStringLiteral("VpnProfileRequest.adminBlocked");
    }
    // Reached only by a value outside the enum, which yields a null string.
    return {};
}

// --- Environment block and drain ------------------------------------------------------------

void WireGuardCubit::blockEnvironmentMutations(bool block) {
    // Both directions begin a new operation. When the block is lifted, its number goes to the
    // reconcile below.
    const int operation = beginOperation(block ? EnginePhase::environmentBlocked : EnginePhase::idle);
    if (block) {
        // None of these timers, probes and listeners may act on the tunnel during the block.
        // Lifting it does not restart them here; the engine first reconciles with the native
        // state.
        disconnectFallback_.cancel();
        stopGettingStats();
        stopPassiveConnectivityProbes();
        stopHandshakeHealthChecks();
        stopNativeNetworkChangeListener();
        return;
    }
    // A teardown during the block may have removed the profile, so an earlier set-up no longer
    // counts.
    tunnelSetUp_ = false;
    // The future is kept so that drainEnvironmentOperations can wait for this reconcile.
    environmentReconcile_ = runtime::toFuture(reconcileNativeState(operation));
}

// Waits for the two reconciles first and for the connection queue last. The cubit may be destroyed
// during a wait, so liveness is tested before the next member is touched.
Task<void> WireGuardCubit::drainEnvironmentOperations() {
    auto alive = liveness_.guard();
    // Failures belong to their own callers; the drain only waits for them to end.
    const runtime::Future<void> reconcile = environmentReconcile_;
    try {
        co_await reconcile;
    } catch (...) {
    }
    if (!alive) {
        co_return;
    }
    if (statusErrorReconcile_) {
        // A local copy keeps the awaited future valid even if the member is replaced in the
        // meantime.
        const runtime::Future<void> statusReconcile = *statusErrorReconcile_;
        try {
            co_await statusReconcile;
        } catch (...) {
        }
        if (!alive) {
            co_return;
        }
    }
    co_await connectionQueue_.drain();
}

// --- Account reset ----------------------------------------------------------------------------

Task<void> WireGuardCubit::resetForNewAccount() {
    // The block is set before the teardown joins the queue, and finishAccountReset lifts it again
    // however the teardown ends.
    blockEnvironmentMutations(true);
    auto controller = std::make_shared<EnvironmentController>(adapter_);
    auto reset = std::make_shared<AccountReset>();
    auto alive = liveness_.guard();
    std::function<Task<void>()> step = [this, alive, reset, controller]() -> Task<void> {
        // The queue may reach this step after the cubit is gone, so liveness is tested before this
        // is used.
        if (!alive) {
            return engineGoneStep();
        }
        return accountTeardown(reset, controller);
    };
    // Started now, behind whatever the queue already holds.
    const runtime::Future<void> teardown = runtime::toFuture(serializeConnection(std::move(step)));
    // Runs apart from the wait below: if the caller gives up at the limit, the block still holds
    // until the teardown has really ended.
    runtime::spawn(finishAccountReset(teardown, controller), QStringLiteral("account reset completion"));
    bool timedOut = false;
    try {
        // Errors of the teardown other than a TimeoutError pass straight through to the caller.
        co_await runtime::withTimeout(awaitFuture(teardown), kAccountResetLimit);
    } catch (const runtime::TimeoutError &) {
        timedOut = true;
    }
    // Thrown outside the handler: GCC 12 destroys the frame's locals twice otherwise.
    if (timedOut) {
        // Tells the still running teardown to stop at its next check. The caller gets the retry
        // message, while the teardown ends with its own expiry error.
        reset->expired = true;
        throw TimeoutException(kStillStopping);
    }
}

// Lifts the block once the teardown is over. Its error is swallowed here because
// resetForNewAccount awaits the same future and reports it.
Task<void> WireGuardCubit::finishAccountReset(runtime::Future<void> teardown,
                                              std::shared_ptr<EnvironmentController> controller) {
    auto alive = liveness_.guard();
    try {
        co_await teardown;
    } catch (...) {
    }
    controller.reset();
    // Unblocking starts a reconcile, which a closed cubit must not do.
    if (alive && !isClosed()) {
        blockEnvironmentMutations(false);
    }
}

// Runs as one step of the connection queue. After each wait it stops if the cubit is gone, and up
// to the clearing of the stored state it also stops once the reset has expired, so an abandoned
// sign-out deletes nothing further.
Task<void> WireGuardCubit::accountTeardown(std::shared_ptr<AccountReset> reset,
                                           std::shared_ptr<EnvironmentController> controller) {
    auto alive = liveness_.guard();
    const auto requireAlive = [&alive] {
        if (!alive) {
            throwEngineGone();
        }
    };
    // These copies keep the services alive across the waits, even if the cubit is destroyed
    // meanwhile.
    const std::shared_ptr<WireguardAdapter> adapter = adapter_;
    const std::shared_ptr<Settings> settings = settings_;
    const std::shared_ptr<WgKeyService> keys = keyService_;

    // The kill switch goes first, since it could hold back direct traffic once the tunnel is down,
    // and the release needs that. If it cannot be turned off, the reset ends with nothing removed.
    if (!co_await adapter->setKillSwitchPolicy(false, false)) {
        throw runtime::StateError(QStringLiteral("The kill switch could not be turned off."));
    }
    requireAlive();
    reset->check();

    // The tunnel goes before the device is released. The backend drops the device's peer before
    // it answers, so a release sent through our own tunnel never hears back; sent directly, it
    // does. The key pair and the stored sign-in it needs stay until it has run.
    // Named: GCC 12 destroys a temporary closure inside a co_await expression twice.
    const EnvironmentController::Check expiryCheck = [reset] { reset->check(); };
    // With true, the profile stays installed and only its tunnel configuration is cleared.
    co_await controller->teardownNative(expiryCheck, true);
    requireAlive();
    reset->check();
    (void)co_await releaseThisDevice(kDeviceReleaseAttempts, reset->releaseBudget());
    // A failed release does not stop the sign-out: its result is dropped, and only a destroyed
    // cubit or an expired reset ends the teardown here.
    requireAlive();
    reset->check();

    const std::optional<QString> account = co_await settings->accountKey();
    if (account) {
        co_await keys->deleteKeyPair();
    }
    requireAlive();
    reset->check();

    co_await settings->clearVpnConnectionState();
    requireAlive();
    // No expiry check comes before this: once the stored connection state is cleared, the fields
    // in memory must follow, even if the limit has just passed.
    tunnelSetUp_ = false;
    probeFailures_ = 0;
    checkRequested_ = false;
    forceDisconnectedState();
    emit(state().copyWith({.clearAccountRefusal = true}));
}

// True means that there is nothing left to release: the backend removed the device, no longer knew
// it, or no account is stored. False covers a refusal, a missing answer and a destroyed cubit.
// Failed requests are logged rather than thrown, and both the attempt count and the time budget
// bound the loop.
Task<bool> WireGuardCubit::releaseThisDevice(int attempts, runtime::Duration budget) {
    auto alive = liveness_.guard();
    auto &scheduler = runtime::Scheduler::instance();
    const auto started = scheduler.monotonic();
    const auto remaining = [&] {
        return budget - std::chrono::duration_cast<runtime::Duration>(scheduler.monotonic() - started);
    };
    const std::shared_ptr<Settings> settings = settings_;
    const std::shared_ptr<VpnService> service = vpnService_;

    std::optional<DeviceIdentity> identity;
    try {
        const std::optional<QString> account = co_await settings->accountKey();
        if (!account) {
            co_return true; // no account: nothing to release
        }
        identity = co_await DeviceIdentityService::current();
    } catch (...) {
        // Not released: reported as the failure it is, never as a release.
        const QString text = QStringLiteral("Device release skipped on sign-out: ") +
                             runtime::describeException(std::current_exception());
        log::l(kTag, text);
        qWarning().noquote() << kTag + QStringLiteral(": ") + text;
        co_return false;
    }
    if (!alive) {
        co_return false;
    }

    int made = 0;
    QString lastFailure;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        // A budget that is already spent on entry ends the loop before any request, and the
        // warning at the end then reports 0 attempts and no time left.
        const runtime::Duration left = remaining();
        if (left <= runtime::Duration::zero()) {
            break;
        }
        ++made;
        // The error is carried out of the handler because a coroutine cannot co_await inside one,
        // and a retry has to sleep.
        std::exception_ptr failure;
        try {
            // The request gets the smaller of its own limit and the time left, so with 2 s
            // remaining it cannot run for longer than 2 s.
            co_await service->removeDevice(identity->deviceUuid(), std::min(kDeviceRemovalLimit, left));
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            log::l(kTag, QStringLiteral("This device was released on sign-out"));
            co_return true;
        }
        const QString description = runtime::describeException(failure);
        lastFailure = description;
        log::l(kTag, QStringLiteral("Releasing this device on sign-out failed (attempt ") + QString::number(attempt) +
                         QStringLiteral("): ") + description);
        const RemovalFailure kind = classifyRemoval(failure);
        // Counts as success. If attempt 1 removes the device but its answer is lost, it is
        // retried, and the 404 of attempt 2 confirms the removal.
        if (kind == RemovalFailure::alreadyGone) {
            log::l(kTag, QStringLiteral("This device was already released on the backend"));
            co_return true;
        }
        if (kind == RemovalFailure::final) {
            qWarning().noquote() << kTag + QStringLiteral(": this device was not released on sign-out: ") + description;
            co_return false;
        }
        // Sleeps only when another attempt follows and the budget outlasts the pause. With less
        // time than that, the next attempt starts at once and uses what is left.
        if (attempt < attempts && remaining() > kDeviceRemovalRetryWait) {
            co_await scheduler.sleep(kDeviceRemovalRetryWait);
            if (!alive) {
                co_return false;
            }
        }
    }
    // Without an answer nobody here knows whether the backend released it.
    qWarning().noquote() << kTag + QStringLiteral(": the release of this device on sign-out was not confirmed after ") +
                                QString::number(made) + QStringLiteral(" attempt(s): ") +
                                (lastFailure.isEmpty() ? QStringLiteral("no time left") : lastFailure);
    co_return false;
}

// --- Account hooks without an effect here -----------------------------------------------------

Task<void> WireGuardCubit::markSignedIn() {
    co_return;
}

void WireGuardCubit::signedOutBlockLiftShown() {}

// --- VPN profile permission -------------------------------------------------------------------

Task<WireGuardCubit::VpnProfileRequest> WireGuardCubit::requestVpnProfilePermission() {
    // A refusal here leaves the state untouched and shows no message.
    if (environmentBlocked() || !sessionActive()) {
        co_return VpnProfileRequest::notAdded;
    }
    auto alive = liveness_.guard();
    const std::shared_ptr<WireguardAdapter> adapter = adapter_;
    // Stays false until setupTunnel succeeds, so a failed or abandoned request never counts as a
    // set-up tunnel.
    tunnelSetUp_ = false;
    emit(state().copyWith({.error = QString(), .vpnPermissionDeclined = runtime::TimedBool(false)}));

    try {
        const bool otherVpn = co_await adapter->isOtherVpnActive();
        if (!alive) {
            co_return VpnProfileRequest::notAdded;
        }
        // Another active VPN only raises a warning; the set-up below still goes ahead, as it does
        // when the check itself fails.
        if (otherVpn) {
            qDebug().noquote() << "WireGuardCubit: Another VPN is active, warning user";
            emit(state().copyWith({.error = token(MessageCode::vpnSetupOtherVpnActive)}));
        }
    } catch (...) {
        qDebug().noquote() << QStringLiteral("WireGuardCubit: VPN conflict check failed (non-fatal): ") +
                                  runtime::describeException(std::current_exception());
    }
    if (!alive) {
        co_return VpnProfileRequest::notAdded;
    }

    std::exception_ptr failure;
    try {
        co_await adapter->setupTunnel(bundleIdentifier());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive) {
        co_return VpnProfileRequest::notAdded;
    }
    if (!failure) {
        tunnelSetUp_ = true;
        co_return VpnProfileRequest::granted;
    }
    // The failure is matched from the specific to the general: timeout, system extension, VPN
    // conflict, then anything else.
    if (isTimeout(failure)) {
        qDebug().noquote() << "WireGuardCubit: requestVpnProfilePermission timed out";
        emit(state().copyWith(
            {.error = token(MessageCode::vpnSetupTimedOut), .vpnPermissionDeclined = runtime::TimedBool(true)}));
        co_return VpnProfileRequest::timedOut;
    }
    qDebug().noquote() << QStringLiteral("WireGuardCubit: requestVpnProfilePermission failed: ") +
                              runtime::describeException(failure);
    const std::optional<runtime::PlatformError> platformError = asPlatformError(failure);
    // Tested before the conflict, so an extension error keeps its own message.
    if (platformError &&
        platformError->code().startsWith(QLatin1String(wireguard_plugin::kSystemExtensionCodePrefix))) {
        emit(state().copyWith(
            {.error = systemExtensionMessage(*platformError), .vpnPermissionDeclined = runtime::TimedBool(true)}));
        co_return VpnProfileRequest::notAdded;
    }
    // A conflict is published through vpnConflict alone, without marking the permission as
    // declined. A reason other than adminBlocked is answered as alwaysOn.
    if (const auto conflict = VpnConflict::fromError(failure)) {
        emit(state().copyWith({.vpnConflict = runtime::TimedValue<VpnConflict>(*conflict)}));
        co_return conflict->reason == VpnConflictReason::adminBlocked ? VpnProfileRequest::adminBlocked
                                                                      : VpnProfileRequest::alwaysOn;
    }
    emit(state().copyWith(
        {.error = token(MessageCode::vpnSetupFailed), .vpnPermissionDeclined = runtime::TimedBool(true)}));
    co_return VpnProfileRequest::notAdded;
}

// Clears the previous outcome and starts a connection in the background, so it returns before the
// result is known.
void WireGuardCubit::retryVpnSetup() {
    tunnelSetUp_ = false;
    emit(state().copyWith({.error = QString(), .vpnPermissionDeclined = runtime::TimedBool(false)}));
    runtime::spawn(onConnectToSelectedServer(), QStringLiteral("VPN setup retry"));
}

// --- DNS filtering ------------------------------------------------------------------------------

Task<bool> WireGuardCubit::setUseVelmorDns(bool value) {
    if (environmentBlocked() || !sessionActive()) {
        co_return false;
    }
    auto alive = liveness_.guard();
    const std::shared_ptr<Settings> settings = settings_;
    // Saved before anything reconnects, so that the new configuration is built from the new value.
    co_await settings->setUseVelmorDns(value);
    if (!alive) {
        co_return false;
    }
    // The result tells whether a reconnect was started. False can also mean that the value was
    // saved while no tunnel was running.
    co_return reapplyWhereTunnelRuns();
}

bool WireGuardCubit::reapplyWhereTunnelRuns() {
    // A user's connection in its double-VPN check builds its configuration with the new value.
    if (pendingUserRequest_ && ownsIntent(pendingUserRequest_->operation)) {
        return false;
    }
    std::optional<QString> location;
    // Keeps the location in use: connected to A with B selected, the setting is re-applied to A.
    // The selection serves only when no connected name is known or the connection is still being
    // made.
    if (state().connectionState == VpnConnectionState::connected) {
        location = state().connectedServerLocName ? state().connectedServerLocName : state().selectedServerLocName;
    } else if (state().connectionState == VpnConnectionState::connecting) {
        location = state().selectedServerLocName;
    }
    if (!location) {
        return false;
    }
    // Runs in the background, so true means requested, not connected.
    runtime::spawn(requestConnection(*location, false), QStringLiteral("DNS choice re-applied"));
    return true;
}

} // namespace velmor
