// Readiness: a started tunnel counts as connected only with a fresh handshake and traffic that
// is seen to leave through it; then the connection is accepted. Also the end of an attempt
// that the account refuses.

#include "blocs/wire_guard/wire_guard_cubit.h"
#include "blocs/wire_guard/wire_guard_cubit_internal.h"

#include "config/settings.h"
#include "services/vpn_error_handler.h"
#include "services/wire_guard/wireguard_adapter.h"
#include "util/log.h"

#include <QDateTime>

namespace velmor {

using runtime::Task;
using wireguard_plugin::ConnectionStatus;
using namespace wire_guard_internal;
using std::chrono::milliseconds;

namespace {

// Limits one native status read. hasReadyNativeTunnel runs twice in a successful pass, so this
// wait can occur twice there.
constexpr runtime::Duration kStatusRead{2000};
constexpr runtime::Duration kStatisticsRead{3000};
// Oldest handshake age that still counts as fresh, inclusive: 180000 ms passes and 180001 ms does
// not.
constexpr milliseconds kFreshHandshake{180000};
constexpr std::chrono::seconds kNoHandshakeBlocks{15};
constexpr runtime::Duration kPollConnecting{50};
constexpr runtime::Duration kPollOther{250};
constexpr runtime::Duration kAddressAfterEgress{2000};
// Least growth of the received byte counter between the two native checks of one pass that counts
// as traffic when no other check gave an answer.
constexpr qint64 kReceivedBytesProof = 2048;

// Turns a future into a task so that withTimeout can bound the wait for it. The future is taken by
// value, so the coroutine keeps its own copy while suspended.
template<typename T>
Task<T> awaitFuture(runtime::Future<T> future) {
    co_return co_await future;
}

} // namespace

// Repeats readiness passes until one yields an address, and returns it with the status generation
// the pass began under. It leaves by exception otherwise: NetworkBlocksVpn from inside the loop,
// or EngineTimeout once the loop condition fails, which also happens when the attempt is
// superseded, the cubit closes or the session ends.
Task<WireGuardCubit::ReadinessResult>
WireGuardCubit::waitForTunnelReady(int operation, std::optional<ConnectionAttemptDeadline> deadline,
                                   bool detectBlockedNetwork, runtime::Duration within) {
    // The cubit may be destroyed during any co_await, so this guard has to be tested after each
    // one before a member is touched.
    auto alive = liveness_.guard();
    auto &scheduler = runtime::Scheduler::instance();
    const auto started = scheduler.monotonic();
    int passNumber = 0;
    bool sawFreshHandshake = false;
    std::optional<std::chrono::nanoseconds> blockedSince;
    while (!isClosed() && !environmentBlocked() && sessionActive() && operation == intent_ &&
           scheduler.monotonic() - started < within) {
        // A pass gets what is left of the whole wait, shortened further by the attempt deadline.
        // With 30 s allowed, 28 s used and 5 s left on the deadline, the limit is 2 s.
        auto limit = std::chrono::duration_cast<runtime::Duration>(within - (scheduler.monotonic() - started));
        if (deadline) {
            limit = std::min(limit, deadline->remaining());
        }
        // Taken before the pass starts, so a native status change during the pass or later, up to
        // acceptance, shows as a different generation.
        const int generation = statusGeneration_;
        // Shared with the pass so that the status, timings and handshake result gathered so far
        // can still be read here when the pass times out.
        auto pass = std::make_shared<ReadinessPass>();
        ++passNumber;
        std::optional<QString> ip;
        try {
            ip = co_await runtime::withTimeout(runReadinessPass(operation, pass, generation), limit);
        } catch (...) {
            // A pass that fails or runs out of time is not ready.
        }
        if (!alive) {
            throwEngineGone();
        }
        log::l(kTag, QStringLiteral("Connect timing: readiness pass %1 status=%2 %3ms handshake %4ms ip %5ms")
                         .arg(passNumber)
                         .arg(pass->status ? pass->status->name() : QStringLiteral("none"))
                         .arg(wholeMs(pass->statusTime))
                         .arg(wholeMs(pass->handshakeTime))
                         .arg(wholeMs(pass->addressTime)));
        // An empty string is a success too: it means the tunnel is ready but its address is
        // unknown. Only an absent value leads to another pass.
        if (ip) {
            co_return ReadinessResult{*ip, generation};
        }
        if (detectBlockedNetwork) {
            // Sticky across passes: one fresh handshake proves the network lets the tunnel
            // through, so blocking is ruled out for the rest of this wait.
            sawFreshHandshake = sawFreshHandshake || pass->freshHandshake;
            // The clock starts at the first pass that saw one of these states and is not reset by
            // later ones. If that was at 2 s, the first pass ending at 17 s or later without any
            // fresh handshake so far throws.
            if (!blockedSince && pass->status &&
                (*pass->status == ConnectionStatus::connected || *pass->status == ConnectionStatus::connecting ||
                 *pass->status == ConnectionStatus::blocked)) {
                blockedSince = scheduler.monotonic();
            }
            if (!sawFreshHandshake && blockedSince && scheduler.monotonic() - *blockedSince >= kNoHandshakeBlocks) {
                throw NetworkBlocksVpn();
            }
        }
        // Polls faster while the tunnel is still coming up, since readiness may follow at once.
        const bool connecting = pass->status && *pass->status == ConnectionStatus::connecting;
        co_await scheduler.sleep(connecting ? kPollConnecting : kPollOther);
        if (!alive) {
            throwEngineGone();
        }
    }
    throw EngineTimeout(QStringLiteral("VPN traffic could not be verified. Please try again."), within);
}

// Checks the native tunnel, then the traffic, then the native tunnel again, so that a traffic
// result counts only if the tunnel was up on both sides of it. Every failure, exceptions included,
// becomes an absent value, which the caller treats as "not ready yet".
Task<std::optional<QString>> WireGuardCubit::runReadinessPass(int operation, std::shared_ptr<ReadinessPass> pass,
                                                              int generation) {
    auto alive = liveness_.guard();
    auto &scheduler = runtime::Scheduler::instance();
    std::optional<QString> result;
    try {
        const bool ready = co_await hasReadyNativeTunnel(operation, pass);
        if (!alive || !ready) {
            co_return std::nullopt;
        }
        // Must be copied now, because the second native check overwrites receivedBytes in the same
        // pass object.
        const std::optional<qint64> before = pass->receivedBytes;
        const auto checkStart = scheduler.monotonic();
        const TrafficVerdict verdict = co_await verifyTraffic();
        pass->addressTime += scheduler.monotonic() - checkStart;
        // Only a definite false ends the pass here. An unknown verdict goes on, and the byte
        // counter decides.
        if (!alive || verdict.verified == false) {
            co_return std::nullopt;
        }
        const bool stillReady = co_await hasReadyNativeTunnel(operation, pass);
        // A tunnel that dropped and came back during the traffic check looks ready again, but its
        // generation has changed, so the verdict no longer applies to it.
        if (!alive || !stillReady || statusGeneration_ != generation) {
            co_return std::nullopt;
        }
        // A verified verdict wins. Without one, the counter must have grown enough: from 10000 to
        // 12048 bytes passes, to 12047 does not.
        if (verdict.verified == true) {
            result = verdict.ip;
        } else if (before && pass->receivedBytes && *pass->receivedBytes - *before >= kReceivedBytesProof) {
            result = QString(); // traffic flows; the address is unknown
        }
    } catch (...) {
        result.reset();
    }
    co_return result;
}

// True only when the tunnel reports connected, its latest handshake is fresh and the operation
// still owns the intent. Findings go into the pass as they are made; errors and timeouts propagate
// to the caller.
Task<bool> WireGuardCubit::hasReadyNativeTunnel(int operation, std::shared_ptr<ReadinessPass> pass) {
    auto alive = liveness_.guard();
    auto &scheduler = runtime::Scheduler::instance();
    const auto statusStart = scheduler.monotonic();
    const ConnectionStatus status = co_await readNativeStatus(kStatusRead);
    // Stored before any early return, because waitForTunnelReady needs the status of failed passes
    // for its blocking check and its poll interval.
    pass->status = status;
    // Added rather than assigned, since both native checks of a pass contribute to the same total.
    pass->statusTime += scheduler.monotonic() - statusStart;
    if (!alive || !ownsIntent(operation) || status != ConnectionStatus::connected) {
        co_return false;
    }
    const auto statisticsStart = scheduler.monotonic();
    const auto statistics = co_await runtime::withTimeout(adapter_->getTunnelStatistics(), kStatisticsRead);
    pass->handshakeTime += scheduler.monotonic() - statisticsStart;
    // Missing statistics or a handshake time of zero or less means there is no handshake to judge.
    if (!alive || !ownsIntent(operation) || !statistics || statistics->latestHandshake <= 0) {
        co_return false;
    }
    // The handshake time is in seconds and the clock in milliseconds. A handshake at 1000 s seen
    // at 1100000 ms is 100000 ms old and fresh; at 1200000 ms it is 200000 ms old and stale.
    const milliseconds measured{scheduler.nowMs() - statistics->latestHandshake * 1000};
    const milliseconds age = co_await handshakeAgeAfterNudge(measured);
    if (!alive || !ownsIntent(operation)) {
        co_return false;
    }
    // A negative age, where the handshake lies ahead of the local clock, is not accepted as fresh.
    const bool fresh = age >= milliseconds::zero() && age <= kFreshHandshake;
    pass->freshHandshake = fresh;
    pass->receivedBytes = statistics->totalDownload;
    co_return fresh;
}

// Combines two sources into true, false or unknown. The egress check decides when it has an
// answer; otherwise an obtained public address counts as proof.
Task<TrafficVerdict> WireGuardCubit::verifyTraffic() {
    // The address race runs beside the egress check; late answers are ignored.
    const runtime::Future<std::optional<QString>> address = runtime::toFuture(fetchPublicIp());
    std::optional<bool> egress;
    try {
        egress = co_await velmorEgress();
    } catch (...) {
    }
    // An empty optional does not equal false, so an unknown egress passes this test. A definite no
    // returns at once without waiting for the address.
    if (egress == false) {
        co_return TrafficVerdict{QString(), false};
    }
    std::optional<QString> ip;
    try {
        // Egress has already proved the traffic, so the address is only extra information and gets
        // a short wait. If it does not arrive in time, the verdict stays verified with an empty
        // address.
        if (egress == true) {
            ip = co_await runtime::withTimeout(awaitFuture(address), kAddressAfterEgress);
        } else {
            // Here the address is the only evidence, so it gets no limit of its own; during
            // readiness the limit on the whole pass still bounds it.
            ip = co_await awaitFuture(address);
        }
    } catch (...) {
    }
    if (egress == true) {
        co_return TrafficVerdict{ip.value_or(QString()), true};
    }
    // No answer from either source is unknown, not false, which lets runReadinessPass fall back on
    // received bytes.
    if (!ip || ip->isEmpty()) {
        co_return TrafficVerdict{QString(), std::nullopt};
    }
    co_return TrafficVerdict{*ip, true};
}

// Keeps "no answer" apart from "no": an absent value leaves the decision to the address lookup,
// while false fails the pass.
Task<std::optional<bool>> WireGuardCubit::velmorEgress() {
    // Inside our own network the backend cannot tell.
    if (nestedTunnel_) {
        co_return std::nullopt;
    }
    const EgressCheckService check(plainHttpClients_, EgressCheckService::kTimeout, egressBaseUrl_);
    const std::optional<EgressResult> result = co_await check.egress();
    if (!result) {
        co_return std::nullopt;
    }
    const bool egress = result->egress;
    co_return egress;
}

Task<std::optional<QString>> WireGuardCubit::fetchPublicIp() {
    try {
        // The velmor:: qualifier is needed: the unqualified name would find this member, not the
        // free function. A failed lookup becomes an absent value.
        co_return co_await velmor::fetchPublicIp(plainHttpClients_, publicIpServices_);
    } catch (...) {
    }
    co_return std::nullopt;
}

// A failed or timed-out read counts as not connected, so acceptance cannot go through on an
// unknown status.
Task<bool> WireGuardCubit::nativeTunnelConnected() {
    try {
        const ConnectionStatus status = co_await readNativeStatus(kStatusRead);
        co_return status == ConnectionStatus::connected;
    } catch (...) {
    }
    co_return false;
}

// A key means a tunnel is running, so a disconnected state noted earlier no longer holds and is
// invalidated. Adapter errors pass to the caller.
Task<std::optional<QString>> WireGuardCubit::readRunningPeerPublicKey() {
    auto alive = liveness_.guard();
    const std::optional<QString> key = co_await adapter_->runningPeerPublicKey();
    if (alive && key) {
        invalidateNativeDisconnected();
    }
    co_return key;
}

// Applies the same freshness rule as hasReadyNativeTunnel but without the nudge or the status
// read. Absent means no usable count, which differs from a count of zero. No member is used after
// the wait, so no liveness guard is needed.
Task<std::optional<qint64>> WireGuardCubit::freshTunnelDownload() {
    std::optional<qint64> download;
    try {
        const auto statistics = co_await runtime::withTimeout(adapter_->getTunnelStatistics(), kStatisticsRead);
        if (statistics && statistics->latestHandshake > 0) {
            const milliseconds age{runtime::Scheduler::instance().nowMs() - statistics->latestHandshake * 1000};
            if (age >= milliseconds::zero() && age <= kFreshHandshake) {
                download = statistics->totalDownload;
            }
        }
    } catch (...) {
        download.reset();
    }
    co_return download;
}

// Turns a readiness result into the published connected state. Ownership is tested again after the
// waits: a superseded attempt returns quietly, while a tunnel that changed under the current
// attempt throws. The state is emitted only after settings and profile are written.
Task<void> WireGuardCubit::acceptReadyConnection(QString location, ReadinessResult result, int operation) {
    auto alive = liveness_.guard();
    if (!ownsIntent(operation)) {
        co_return;
    }
    co_await settings_->saveVpnConnectionState(true, location);
    if (!alive || !ownsIntent(operation)) {
        co_return;
    }
    // The epoch is the generation captured before the successful pass, so a mismatch means the
    // verified tunnel is not known to be the present one.
    if (result.nativeEpoch != statusGeneration_) {
        throw runtime::StateError(QStringLiteral("Native VPN state changed during readiness verification."));
    }
    co_await adoptAppleKillSwitchFromProfile();
    if (!alive || !ownsIntent(operation)) {
        co_return;
    }
    const bool killSwitch = settings_->getKillSwitchEnabled();
    // A restart is needed when the attempt began with one kill switch value and the setting now
    // has the other. Begun with false and now true gives restartOn, the reverse gives restartOff,
    // and with no recorded value neither is set.
    const bool restartOn = attemptKillSwitch_ && killSwitch && !*attemptKillSwitch_;
    const bool restartOff = attemptKillSwitch_ && !killSwitch && *attemptKillSwitch_;
    runningTunnelKillSwitch_ = attemptKillSwitch_.value_or(killSwitch);
    attemptKillSwitch_.reset();

    // The DNS choice the accepted configuration carries becomes the applied one.
    const bool keptPrevious = liveSwitchKeptConfig_;
    const std::optional<bool> pending = keptPrevious ? std::nullopt : pendingUseVelmorDns_;
    liveSwitchKeptConfig_ = false;
    pendingUseVelmorDns_.reset();
    // Without a pending choice the stored applied value is kept and simply written back.
    const bool applied = pending.value_or(settings_->getAppliedUseVelmorDns());
    co_await settings_->setAppliedUseVelmorDns(applied);
    if (!alive || !ownsIntent(operation)) {
        co_return;
    }
    // Only a configuration that carried no recorded choice is compared with the user's setting. A
    // difference leads to a reconnect further down.
    const bool dnsChanged = !keptPrevious && !pending && applied != settings_->getUseVelmorDns();

    // With the kill switch on, a failed profile write fails the acceptance. With it off, a failed
    // write is tolerated and only the release of the hold is skipped. When restartOn is set
    // neither branch runs, as the restart follows.
    if (killSwitch && !restartOn) {
        const bool written = co_await profileWriter_->write({.accepting = true});
        if (!alive || !ownsIntent(operation)) {
            co_return;
        }
        if (!written) {
            throw runtime::StateError(QStringLiteral("The kill switch could not be applied."));
        }
        co_await profileWriter_->setHeld(false);
    } else if (!killSwitch) {
        const bool written = co_await profileWriter_->write({.accepting = true});
        if (!alive || !ownsIntent(operation)) {
            co_return;
        }
        if (written) {
            co_await profileWriter_->setHeld(false);
        }
    }
    if (!alive || !ownsIntent(operation)) {
        co_return;
    }
    // The steps above waited: a tunnel that went down meanwhile is not published as connected,
    // whether or not its status change has reached us yet.
    const bool stillUp = result.nativeEpoch == statusGeneration_ && co_await nativeTunnelConnected();
    if (!alive || !ownsIntent(operation)) {
        co_return;
    }
    // The epoch is compared again because the status read itself waited, and a change may have
    // arrived meanwhile.
    if (!stillUp || result.nativeEpoch != statusGeneration_) {
        throw runtime::StateError(QStringLiteral("The tunnel went down while its connection was accepted."));
    }
    killSwitchLifted_ = false;
    resetRecoveryOnAccept();

    const bool restart = restartOn || restartOff;
    const auto now = QDateTime::fromMSecsSinceEpoch(runtime::Scheduler::instance().nowMs());
    // With a restart due, the state stays connecting, so the user is not shown a connection that
    // is about to be taken down.
    emit(state().copyWith({.connectedServerLocName = location,
                           .connectionState = restart ? VpnConnectionState::connecting : VpnConnectionState::connected,
                           .error = QString(),
                           .connectedDate = localDateTimeText(now),
                           .myIp = result.ip,
                           .killSwitchBlocking = false,
                           .isReconnecting = false}));
    startConnectionMonitors();
    if (!reconcileRestarting_) {
        resetReconcileBackOff(); // a new tunnel: the reconcile may try again
    }
    ensureAppleReconcileTimer();
    // A kill switch restart takes precedence, so the two never get spawned together from here.
    if (dnsChanged && !restart) {
        runtime::spawn(reconnectForChangedDns(location), QStringLiteral("reconnect for the DNS setting"));
    }
    if (restart) {
        runtime::spawn(restartAppleTunnelForKillSwitch(restartOn), QStringLiteral("kill switch restart"));
    } else {
        runtime::spawn(applyKillSwitchChangedOnAccept(killSwitch), QStringLiteral("kill switch after acceptance"));
    }
}

// Waits for queued connection work first, then reconnects only if the same location is still
// connected; otherwise the user or another operation has moved on.
Task<void> WireGuardCubit::reconnectForChangedDns(QString location) {
    auto alive = liveness_.guard();
    co_await connectionQueue_.drain();
    if (!alive || state().connectionState != VpnConnectionState::connected ||
        state().connectedServerLocName != location) {
        co_return;
    }
    co_await requestConnection(location, false);
}

// Stops the tunnel if this attempt still owns it, publishes the reason, and signs the user out
// when the error is not an account refusal. An exception on the way is held back so that the
// sign-out step still runs, then rethrown.
Task<void> WireGuardCubit::endRefusedConnection(int operation, std::exception_ptr error) {
    auto alive = liveness_.guard();
    const std::optional<AccountRefusal> refusal = VpnErrorHandler::connectionStop(error);
    resetRecoveryOnRefusal();
    std::exception_ptr failure;
    try {
        // A superseded attempt leaves the tunnel to the operation that owns it now.
        if (ownsIntent(operation)) {
            const NativeStop stop = co_await disconnectNativeWithTimeout(QStringLiteral("account_refused"));
            if (alive && ownsIntent(operation)) {
                // Takes a new operation number before publishing, so whatever still carries the
                // old one no longer owns the intent.
                const int successor = beginOperation();
                // A kept kill switch is shown first, whether or not the tunnel stopped. Otherwise
                // a stop that did not complete is shown as disconnecting rather than disconnected.
                if (stop.killSwitchKept) {
                    showKillSwitchKept(successor, stop.stopped);
                } else if (stop.stopped) {
                    forceDisconnectedState();
                } else {
                    emit(state().copyWith({.connectionState = VpnConnectionState::disconnecting}));
                }
                // Emitted on top of the state chosen above, adding the reason to it. Without a
                // refusal the cause is taken as an ended session and gets that message.
                WireGuardCubitState::Changes changes{.isReconnecting = false, .accountRefusal = refusal};
                if (!refusal) {
                    changes.error = token(MessageCode::authSessionEnded);
                }
                emit(state().copyWith(changes));
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // An ended sign-in signs the user out on every path.
    if (alive && !refusal && sessionEnded_) {
        sessionEnded_();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace velmor
