/*
 * Decides what the VPN profile says about blocking and on-demand start, and writes it one step at
 * a time through a single queue. write(), lift() and hold() each queue a step that first checks
 * the writer is still alive, then ends in writePolicy(), which turns the flags into the adapter
 * call. The hold flag and the count of lifts link a connect's temporary block with the stop that
 * may overtake it.
 */
#include "blocs/wire_guard/kill_switch_profile_writer.h"

#include "blocs/wire_guard/wire_guard_cubit_internal.h"

#include "config/settings.h"
#include "services/wire_guard/wireguard_adapter.h"
#include "util/log.h"

namespace velmor {

using runtime::Task;
using namespace wire_guard_internal;

namespace {

constexpr runtime::Duration kProfileRead{2000};

} // namespace

KillSwitchProfileWriter::KillSwitchProfileWriter(std::shared_ptr<Settings> settings,
                                                 std::shared_ptr<WireguardAdapter> adapter, Hooks hooks)
    : settings_(std::move(settings)),
      adapter_(std::move(adapter)),
      hooks_(std::move(hooks)) {}

void KillSwitchProfileWriter::close() {
    // Steps of write(), lift() and hold() check this when their turn comes; an action passed to
    // queue() gets no such check here.
    liveness_.revoke();
}

// --- The queue -------------------------------------------------------------------------------------

Task<void> KillSwitchProfileWriter::queue(std::function<Task<void>()> action) {
    co_await queue_.run(std::move(action));
}

// Shares the queue with queue(), which lets failures through. Here even the engine-gone error of a
// closed writer becomes false, so callers need only test the result.
Task<bool> KillSwitchProfileWriter::queueWrite(std::function<Task<bool>()> action) {
    try {
        co_return co_await queue_.run(std::move(action));
    } catch (...) {
        log::l(kTag,
               QStringLiteral("Kill switch write failed: ") + runtime::describeException(std::current_exception()));
    }
    co_return false;
}

Task<void> KillSwitchProfileWriter::drain() {
    co_await queue_.drain();
}

// --- Writes ----------------------------------------------------------------------------------------

Task<bool> KillSwitchProfileWriter::writePolicy(bool killSwitch, bool connecting, bool savedTunnel, bool stopping) {
    const bool allowLocal = settings_->getAllowLocalNetworkEnabled();
    const bool connected = hooks_.connected();
    // On-demand needs a saved tunnel, or a connected one with no connect under way. A hold passes
    // (true, true, false) and so blocks without on-demand; a lift sets stopping, which turns it
    // off whatever the other flags say.
    const bool onDemand = !stopping && (savedTunnel || (connected && !connecting));
    if (onDemand) {
        hooks_.mayStartOnDemand();
    }
    // Returning true without touching the profile lets write() still store the setting when the
    // kill switch is turned on while disconnected.
    if (killSwitch && !connecting && !savedTunnel && !connected) {
        co_return true; // nothing to protect yet; the next tunnel's write carries it
    }
    co_return co_await adapter_->setKillSwitchPolicy(killSwitch, onDemand, allowLocal);
}

Task<bool> KillSwitchProfileWriter::write(KillSwitchWrite options) {
    auto alive = liveness_.guard();
    const bool savedTunnel = options.savedTunnel || options.accepting;
    std::function<Task<bool>()> step = [this, alive, options, savedTunnel]() -> Task<bool> {
        if (!alive) {
            throwEngineGone();
        }
        // Read when the step runs, not when it was queued, so a setting stored by an earlier step
        // is seen.
        const bool value = options.killSwitch.value_or(settings_->getKillSwitchEnabled());
        const bool written = co_await writePolicy(value, options.connecting, savedTunnel);
        if (written && options.killSwitch && alive) {
            co_await settings_->setKillSwitchEnabled(*options.killSwitch);
        }
        co_return written;
    };
    co_return co_await queueWrite(std::move(step));
}

Task<bool> KillSwitchProfileWriter::lift() {
    // Counted on asking rather than in the step, so a hold already queued ahead notices it: a hold
    // that began at 0 finds 1 on its turn and writes nothing.
    ++liftsAsked_;
    auto alive = liveness_.guard();
    std::function<Task<bool>()> step = [this, alive]() -> Task<bool> {
        if (!alive) {
            throwEngineGone();
        }
        return liftStep();
    };
    co_return co_await queueWrite(std::move(step));
}

Task<bool> KillSwitchProfileWriter::liftStep() {
    auto alive = liveness_.guard();
    // A held block is known to be there, so the profile is not asked. Otherwise an unreadable
    // profile counts as blocking while the setting is on, and as not blocking while it is off.
    if (!held_) {
        // With the setting off, a lockdown the profile still reports is lifted too: whatever left
        // it there, a stop must not leave traffic blocked with no tunnel.
        const bool blocking = settings_->getKillSwitchEnabled() ? co_await blocks() : co_await profileBlocks(false);
        if (!alive) {
            throwEngineGone();
        }
        if (!blocking) {
            co_return true;
        }
    }
    const bool written = co_await writePolicy(false, false, false, true);
    // A failed write keeps the flag, so the next lift writes again without asking the profile.
    if (written && alive) {
        co_await setHeld(false);
    }
    co_return written;
}

Task<bool> KillSwitchProfileWriter::hold(int operation) {
    auto alive = liveness_.guard();
    // Counted before the hold is even set: a stop asked from here on wins over it.
    const int liftsBefore = liftsAsked_;
    // Stored before the block is written, so a run that ends in between still leaves the mark for
    // resumeStoredHold() to find.
    co_await setHeld(true);
    if (!alive) {
        co_return false;
    }
    std::function<Task<bool>()> step = [this, alive, operation, liftsBefore]() -> Task<bool> {
        if (!alive) {
            throwEngineGone();
        }
        return holdStep(operation, liftsBefore);
    };
    const bool written = co_await queueWrite(std::move(step));
    if (!written && alive) {
        co_await setHeld(false);
    }
    co_return written;
}

Task<bool> KillSwitchProfileWriter::holdStep(int operation, int liftsBefore) {
    if (liftsAsked_ != liftsBefore || !hooks_.isCurrent(operation)) {
        log::l(kTag, QStringLiteral("Connect block not written: its connect was stopped or superseded"));
        co_return false;
    }
    co_return co_await writePolicy(true, true, false);
}

Task<void> KillSwitchProfileWriter::setHeld(bool held) {
    // Set before the store is awaited, so steps that run meanwhile already see the new value.
    held_ = held;
    co_await settings_->setConnectBlockHeld(held);
}

bool KillSwitchProfileWriter::resumeStoredHold() {
    if (held_ || settings_->getConnectBlockHeld()) {
        // Restores only the flag and writes no profile; the next lift then removes the block
        // without reading it first.
        held_ = true;
        return true;
    }
    return false;
}

// --- Questions -------------------------------------------------------------------------------------

Task<bool> KillSwitchProfileWriter::blocks() {
    if (!settings_->getKillSwitchEnabled()) {
        co_return false;
    }
    // Doubt counts as blocked: a missing value, an error or a read longer than 2 s all give true.
    try {
        const auto profile = co_await runtime::withTimeout(adapter_->getKillSwitchState(), kProfileRead);
        co_return profile.lockdown.value_or(true);
    } catch (...) {
        log::l(kTag, QStringLiteral("Kill switch state unavailable: ") +
                         runtime::describeException(std::current_exception()));
    }
    co_return true;
}

Task<bool> KillSwitchProfileWriter::profileBlocks(bool unknown) {
    try {
        const auto profile = co_await runtime::withTimeout(adapter_->getKillSwitchState(), kProfileRead);
        co_return profile.lockdown.value_or(unknown);
    } catch (...) {
    }
    co_return unknown;
}

} // namespace velmor
