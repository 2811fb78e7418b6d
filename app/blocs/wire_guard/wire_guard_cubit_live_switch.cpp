// The live location switch: a tunnel that runs with the kill switch takes another location's
// configuration in place, so traffic never leaves unprotected. A switch that is not confirmed is
// settled by finding out which peer really runs and adopting it.

#include "blocs/wire_guard/wire_guard_cubit.h"
#include "blocs/wire_guard/wire_guard_cubit_internal.h"

#include "config/settings.h"
#include "services/wire_guard/wireguard_adapter.h"
#include "util/log.h"

#include <utility>

namespace velmor {

using runtime::Task;
using namespace wire_guard_internal;

namespace {

// Durations here are in milliseconds. This limit spans the wait in the profile queue as well as
// the reply itself, since it wraps the queued write as a whole.
constexpr runtime::Duration kReconfigureReply{12000};
constexpr runtime::Duration kReadinessWindow{45000};
// Longer than the reply limit, because a write that has already timed out for its caller may still
// be under way when settling starts.
constexpr runtime::Duration kSettleQueueDrain{20000};
constexpr runtime::Duration kSettlePeerKey{2000};
constexpr runtime::Duration kSettleReadiness{5000};

// Gives the queued lambdas a task that ends at once, for when the cubit is gone by the time the
// queue reaches them.
Task<void> nothingQueued() {
    co_return;
}

// Works on shared pointers alone and touches no cubit member, so it can finish after the caller
// has stopped waiting. A failed restore is reported as false rather than thrown.
Task<void> restorePrevious(std::shared_ptr<WireguardAdapter> adapter, std::shared_ptr<bool> restored) {
    try {
        *restored = co_await adapter->restorePreviousTunnel();
    } catch (...) {
        *restored = false;
    }
}

// Holds its own reference to the settings, because it is spawned and may outlive the call that
// started it.
Task<void> storeAppliedDns(std::shared_ptr<Settings> settings, bool use) {
    co_await settings->setAppliedUseVelmorDns(use);
}

} // namespace

bool WireGuardCubit::liveSwitchBelongsTo(int operation) const {
    return liveSwitch_ && liveSwitch_->operation == operation;
}

// Gives true when the attempt switches the running tunnel in place.
Task<bool> WireGuardCubit::prepareLiveSwitch(QString location, int operation, bool killSwitch) {
    auto alive = liveness_.guard();
    // Cleared before the early returns below, so an attempt that turns out not to be a live switch
    // leaves no older record behind.
    liveSwitch_.reset();
    if (!killSwitch) {
        co_return false;
    }
    const bool running = co_await nativeTunnelConnected();
    if (!alive || !running) {
        co_return false;
    }
    // Read behind any profile write under way, so the origin is what that write left.
    auto origin = std::make_shared<LiveSwitchOrigin>();
    std::function<Task<void>()> read = [this, alive, origin]() {
        return alive ? readLiveSwitchOrigin(origin) : nothingQueued();
    };
    co_await profileWriter_->queue(std::move(read));
    // Reading the origin can wait behind other writes. An operation replaced during that time must
    // neither change the phase nor record a switch.
    if (!alive || !ownsIntent(operation)) {
        co_return false;
    }
    enterPhase(EnginePhase::liveSwitch, false);
    // The previous location and key may be empty if they could not be read. The details are not
    // set here, and settling copes without them by treating the new peer's key as unknown.
    liveSwitch_ = LiveSwitch{.operation = operation,
                             .location = location,
                             .previousLocation = origin->location,
                             .previousPeerKey = origin->peerKey};
    // The old tunnel still carries traffic: look the new host up now.
    co_await resolveLiveSwitchHost(location);
    co_return true;
}

// The two reads fail independently, and a failed one leaves its field empty. Without both values,
// settling cannot go back from a new server that does not answer.
Task<void> WireGuardCubit::readLiveSwitchOrigin(std::shared_ptr<LiveSwitchOrigin> origin) {
    auto alive = liveness_.guard();
    try {
        origin->peerKey = co_await readRunningPeerPublicKey();
    } catch (...) {
    }
    if (!alive) {
        co_return;
    }
    try {
        origin->location = co_await adapter_->savedTunnelLocation();
    } catch (...) {
    }
}

// Queues the write, then waits for the tunnel to be ready and accepts the connection. A reply
// other than "ok", or a failure while verifying, ends in settleLiveAppleSwitch, unless a newer
// operation has taken over.
Task<void> WireGuardCubit::reconfigureLiveAppleTunnel(QString location, QString config, int operation) {
    auto alive = liveness_.guard();
    auto reply = std::make_shared<QString>();
    // The reply holder and the arguments are captured by value, so the write has what it needs
    // even after this coroutine stopped waiting for it.
    std::function<Task<void>()> write = [this, alive, reply, location, config, operation]() {
        return alive ? sendLiveReconfigure(reply, location, config, operation) : nothingQueued();
    };
    QString text;
    try {
        co_await runtime::withTimeout(profileWriter_->queue(std::move(write)), kReconfigureReply);
        text = *reply;
    } catch (const runtime::TimeoutError &) {
        // Timeouts and exceptions become reply texts, so the single comparison with "ok" below
        // covers all failures.
        text = QStringLiteral("error:timeout");
    } catch (...) {
        text = QStringLiteral("error:") + runtime::describeException(std::current_exception());
    }
    if (!alive) {
        co_return;
    }
    // Comes before the ownership check: the peer may have changed even if this operation was
    // superseded, and old connections should not be reused then.
    dropPooledConnections();
    if (!ownsIntent(operation)) {
        co_return;
    }
    log::l(kTag, QStringLiteral("Live location switch: ") + text);
    if (text != QLatin1String("ok")) {
        // Assumes for now that the old configuration still runs. Settling clears the flag when it
        // finds the new peer, and while it is set the pending DNS choice is not stored as applied.
        liveSwitchKeptConfig_ = true;
        co_await settleLiveAppleSwitch(operation);
        co_return;
    }

    std::exception_ptr failure;
    try {
        const ReadinessResult ready = co_await waitForTunnelReady(operation, std::nullopt, false, kReadinessWindow);
        if (!alive || !ownsIntent(operation)) {
            co_return;
        }
        // The new server's details are shown once the tunnel is ready, not when the configuration
        // is sent.
        if (liveSwitch_ && liveSwitch_->details) {
            emit(state().copyWith({.serverDetails = liveSwitch_->details}));
        }
        co_await acceptReadyConnection(location, ready, operation);
        if (alive && ownsIntent(operation)) {
            liveSwitch_.reset();
        }
        co_return;
    } catch (...) {
        // Kept for later because a coroutine cannot await inside a catch handler, and settling has
        // to be awaited.
        failure = std::current_exception();
    }
    if (!alive || !ownsIntent(operation)) {
        co_return;
    }
    log::l(kTag, QStringLiteral("Live location switch not verified: ") + runtime::describeException(failure));
    co_await settleLiveAppleSwitch(operation);
}

// One profile write: sends the configuration unless a newer operation took over meanwhile.
Task<void> WireGuardCubit::sendLiveReconfigure(std::shared_ptr<QString> reply, QString location, QString config,
                                               int operation) {
    // Checked when the queue reaches this write, not when it was queued, so a superseded
    // configuration is never sent.
    if (!ownsIntent(operation)) {
        *reply = QStringLiteral("error:superseded");
        co_return;
    }
    // Set before the call, so a reply that is lost or fails still counts as sent. Settling
    // compares this number to tell whether the new configuration may have gone out.
    reconfigureSender_ = operation;
    const std::shared_ptr<WireguardAdapter> adapter = adapter_;
    try {
        *reply = co_await adapter->reconfigure(config, location);
    } catch (...) {
        *reply = QStringLiteral("error:") + runtime::describeException(std::current_exception());
    }
}

// Gathers three facts: whether the configuration was sent, which peer key runs, and whether the
// tunnel answers. From these it adopts the new peer, returns to the previous one, or falls through
// to the kill switch message at the end. The cause, if given, replaces the default message when
// the previous location is kept.
Task<void> WireGuardCubit::settleLiveAppleSwitch(int operation, std::optional<QString> cause) {
    auto alive = liveness_.guard();
    if (!liveSwitch_) {
        co_return;
    }
    // A copy, because the member can be replaced or cleared during the waits below.
    const LiveSwitch record = *liveSwitch_;
    emit(state().copyWith({.isReconnecting = false}));

    // Writes already under way decide what runs: wait for them first.
    bool drained = false;
    try {
        co_await runtime::withTimeout(profileWriter_->drain(), kSettleQueueDrain);
        drained = true;
    } catch (...) {
    }
    if (!alive || !ownsIntent(operation)) {
        co_return;
    }
    // If the queue did not drain, this is false and both restore branches are skipped, so no
    // restore is queued behind a write that may be stuck.
    const bool sent = drained && reconfigureSender_ == record.operation;
    std::optional<QString> runningKey;
    try {
        runningKey = co_await runtime::withTimeout(readRunningPeerPublicKey(), kSettlePeerKey);
    } catch (...) {
    }
    if (!alive || !ownsIntent(operation)) {
        co_return;
    }
    std::optional<ReadinessResult> ready;
    try {
        ready = co_await waitForTunnelReady(operation, std::nullopt, false, kSettleReadiness);
    } catch (...) {
    }
    if (!alive || !ownsIntent(operation)) {
        co_return;
    }

    std::optional<QString> newKey;
    if (record.details && record.details->peer) {
        newKey = record.details->peer->publicKey;
    }
    // An unreadable running key makes both comparisons false. Nothing is adopted then, and the
    // code falls through to the end.
    bool onNew = runningKey && newKey && *runningKey == *newKey;
    bool onPrevious = runningKey && record.previousPeerKey && *runningKey == *record.previousPeerKey;
    // The previous peer runs and this switch never sent its configuration.
    bool keptPrevious = onPrevious && reconfigureSender_ != record.operation;

    if (!ready && onNew && sent && record.previousPeerKey && record.previousLocation) {
        // The new server does not answer: go back to the previous one, which answered a moment
        // ago, instead of waiting behind the kill switch for a server that may never come.
        log::l(kTag, QStringLiteral("Live location switch: the new server does not answer, going back"));
        auto restored = std::make_shared<bool>(false);
        const std::shared_ptr<WireguardAdapter> adapter = adapter_;
        // Captures no cubit pointer, so a restore that has been queued can run to its end even if
        // the cubit goes away.
        std::function<Task<void>()> restore = [adapter, restored]() { return restorePrevious(adapter, restored); };
        try {
            co_await runtime::withTimeout(profileWriter_->queue(std::move(restore)), kReconfigureReply);
        } catch (...) {
        }
        if (!alive || !ownsIntent(operation)) {
            co_return;
        }
        if (*restored) {
            dropPooledConnections();
            try {
                ready = co_await waitForTunnelReady(operation, std::nullopt, false, kSettleReadiness);
            } catch (...) {
            }
            if (!alive || !ownsIntent(operation)) {
                co_return;
            }
            // Forgets the first reading, which was the new peer's key. Otherwise a failed second
            // read would look as if the new peer still ran.
            runningKey.reset();
            try {
                runningKey = co_await runtime::withTimeout(readRunningPeerPublicKey(), kSettlePeerKey);
            } catch (...) {
            }
            if (!alive || !ownsIntent(operation)) {
                co_return;
            }
            onNew = runningKey && newKey && *runningKey == *newKey;
            // The previous key is dereferenced unchecked because entering this block required it.
            onPrevious = runningKey && *runningKey == *record.previousPeerKey;
            // The profile is already back, so this also keeps the second restore below from
            // running.
            keptPrevious = onPrevious;
        }
    }
    const std::optional<QString> runningLocation =
        onNew ? std::optional<QString>(record.location) : record.previousLocation;

    if (ready && onPrevious && sent && !keptPrevious) {
        // The new configuration went out, yet the previous peer runs: put its profile back.
        auto restored = std::make_shared<bool>(false);
        const std::shared_ptr<WireguardAdapter> adapter = adapter_;
        std::function<Task<void>()> restore = [adapter, restored]() { return restorePrevious(adapter, restored); };
        co_await profileWriter_->queue(std::move(restore));
        if (!alive || !ownsIntent(operation)) {
            co_return;
        }
        // If the profile could not be put back, the previous peer is not adopted even though it
        // answers, because profile and tunnel would disagree.
        keptPrevious = *restored;
    }

    if (ready && (onNew || keptPrevious) && runningLocation) {
        if (onNew) {
            emit(state().copyWith({.serverDetails = record.details}));
            // The running configuration is the one this switch built.
            liveSwitchKeptConfig_ = false;
        } else {
            liveSwitchKeptConfig_ = true;
        }
        std::exception_ptr failure;
        try {
            co_await acceptReadyConnection(*runningLocation, *ready, operation);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!alive) {
            co_return;
        }
        // Ownership is checked before the record is cleared, so a newer operation's record is left
        // alone.
        if (!failure) {
            if (!ownsIntent(operation)) {
                co_return;
            }
            liveSwitch_.reset();
            if (keptPrevious) {
                const QString label = locationLabels_.value(*runningLocation, *runningLocation);
                emit(state().copyWith(
                    {.error = cause.value_or(messageToken(MessageCode::vpnLocationSwitchKeptPrevious, label))}));
            }
            co_return;
        }
        liveSwitchKeptConfig_ = false;
        if (!ownsIntent(operation)) {
            co_return;
        }
        log::l(kTag, QStringLiteral("Live location switch not accepted: ") + runtime::describeException(failure));
    }

    std::optional<QString> saved;
    try {
        saved = co_await adapter_->savedTunnelLocation();
    } catch (...) {
    }
    if (!alive || !ownsIntent(operation)) {
        co_return;
    }
    // Taken out whether or not it is stored, so that it cannot be applied to a later switch.
    const std::optional<bool> dnsChoice = std::exchange(pendingUseVelmorDns_, std::nullopt);
    if (saved == record.location) {
        // The profile carries the new location: show its peer.
        emit(state().copyWith({.serverDetails = record.details}));
        if (dnsChoice && !liveSwitchKeptConfig_) {
            runtime::spawn(storeAppliedDns(settings_, *dnsChoice), QStringLiteral("applied DNS choice"));
        }
    }
    liveSwitchKeptConfig_ = false;
    liveSwitch_.reset();
    // A tunnel that answered but could not be matched or accepted is reported as unconfirmed; one
    // that never became ready is reported as blocked.
    showKillSwitchKept(
        operation, false,
        token(ready ? MessageCode::vpnLocationSwitchUnconfirmed : MessageCode::vpnLocationSwitchBlocked));
}

} // namespace velmor
