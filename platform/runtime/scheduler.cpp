/*
 * Runs one-shot and periodic callbacks from either Qt's event loop or a clock moved by hand.
 * schedule() and periodic() build a shared TimerState and pass it to the virtual arm(); when it
 * falls due, the concrete scheduler hands it to fire(), which checks that it is still active and
 * runs the callback through runGuarded(). Cancelling goes through the same state: the handle
 * clears its active flag, and whatever the scheduler still holds for it does nothing.
 */
#include "runtime/scheduler.h"

#include "runtime/reporting.h"

#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace velmor::runtime {

Timer &Timer::operator=(Timer &&other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

void Timer::cancel() {
    if (!state_) {
        return;
    }
    // Emptying the handle first makes a repeated or re-entrant cancel() return early.
    auto state = std::move(state_);
    state->active = false;
    // The callback may be the one running right now (a timer cancelling itself): fire()
    // holds its own copy, so dropping ours is safe.
    state->callback = nullptr;
    if (auto disarm = std::move(state->disarm)) {
        disarm();
    }
}

void SleepAwaiter::await_suspend(std::coroutine_handle<> handle) {
    // The handle is a member of the awaiter, so destroying the suspended coroutine cancels the
    // timer and the dead handle is not resumed.
    timer_ = scheduler_.schedule(delay_, [handle] { handle.resume(); });
}

qint64 Scheduler::nowMs() const {
    // For example, -1500 us gives -(2499 / 1000) = -2, where plain division would give -1.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now().time_since_epoch()).count();
    // Floor division: timestamps round towards negative infinity.
    return micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000);
}

Timer Scheduler::schedule(Duration delay, std::function<void()> callback) {
    auto state = std::make_shared<detail::TimerState>();
    state->callback = std::move(callback);
    arm(state, std::clamp(delay, Duration::zero(), kLongestDelay));
    return Timer(state);
}

Timer Scheduler::periodic(Duration interval, std::function<void()> callback) {
    auto state = std::make_shared<detail::TimerState>();
    state->periodic = true;
    // At least 1 ms: with a zero interval each firing would re-arm at the same instant, and
    // VirtualScheduler::advance() would never finish.
    interval = std::clamp(interval, Duration(1), kLongestDelay);
    // The callback is stored inside this state, so a shared_ptr captured here would form a cycle
    // and leak it.
    std::weak_ptr<detail::TimerState> weak = state;
    state->callback = [this, weak, interval, callback = std::move(callback)] {
        auto self = weak.lock();
        if (!self || !self->active) {
            return;
        }
        // Re-arm first, so the callback may cancel its own timer.
        arm(self, interval);
        callback();
    };
    arm(state, interval);
    return Timer(state);
}

void Scheduler::fire(const std::shared_ptr<detail::TimerState> &state) {
    if (!state->active || !state->callback) {
        return;
    }
    std::function<void()> callback;
    if (state->periodic) {
        // Copied because the next firing needs it too. Changes a callback makes to values it
        // captured by copy are therefore lost between firings.
        callback = state->callback;
    } else {
        // Cleared before the callback runs, so isActive() is already false inside it.
        state->active = false;
        state->disarm = nullptr;
        callback = std::move(state->callback);
    }
    runGuarded(callback, "timer callback");
}

void Scheduler::runGuarded(const std::function<void()> &callback, const char *context) {
    try {
        callback();
    } catch (...) {
        reportUnhandled(std::current_exception(), QString::fromLatin1(context));
    }
}

namespace {
Scheduler *installedScheduler = nullptr;
}

Scheduler &Scheduler::instance() {
    // Checked on every call, so the real scheduler is built only when first needed. Its QObject
    // belongs to the thread that makes that call, and callbacks run there.
    if (installedScheduler) {
        return *installedScheduler;
    }
    // Never destroyed: its QObject must not outlive the event dispatcher at exit.
    static auto *real = new RealScheduler();
    return *real;
}

Scheduler *Scheduler::setInstance(Scheduler *scheduler) {
    return std::exchange(installedScheduler, scheduler);
}

// --- RealScheduler -------------------------------------------------------------------------

RealScheduler::RealScheduler() = default;

WallTime RealScheduler::now() const {
    return std::chrono::system_clock::now();
}

std::chrono::nanoseconds RealScheduler::monotonic() const {
    return std::chrono::steady_clock::now().time_since_epoch();
}

void RealScheduler::post(std::function<void()> callback) {
    QMetaObject::invokeMethod(
        &context_, [callback = std::move(callback)] { runGuarded(callback, "posted callback"); }, Qt::QueuedConnection);
}

void RealScheduler::arm(const std::shared_ptr<detail::TimerState> &state, Duration delay) {
    // QTimer::start(milliseconds) narrows to int: 2^32 ms would become 0 and fire at once, and a
    // value past INT_MAX turns negative and never fires.
    constexpr Duration longestPart{std::numeric_limits<int>::max()};
    // For 30 days (2592000000 ms), part is 2147483647 and rest is 444516353.
    const Duration part = std::min(delay, longestPart);
    const Duration rest = delay - part;
    auto *timer = new QTimer(&context_);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    std::weak_ptr<detail::TimerState> weak = state;
    QObject::connect(timer, &QTimer::timeout, timer, [this, timer, weak, rest] {
        // Deferred, because the timer is still emitting its signal here.
        timer->deleteLater();
        auto locked = weak.lock();
        if (!locked) {
            return;
        }
        // Only a part has run out: the same state is armed again, which also replaces its disarm,
        // and the callback waits.
        if (rest > Duration::zero()) {
            if (locked->active) {
                arm(locked, rest);
            }
            return;
        }
        fire(locked);
    });
    // QPointer turns null once the timer is deleted, so a late disarm does nothing.
    state->disarm = [guard = QPointer<QTimer>(timer)] {
        if (guard) {
            guard->stop();
            guard->deleteLater();
        }
    };
    timer->start(part);
}

// --- VirtualScheduler ----------------------------------------------------------------------

VirtualScheduler::VirtualScheduler(WallTime start) : start_(start) {}

void VirtualScheduler::post(std::function<void()> callback) {
    // The sequence number breaks ties: entries due at the same time run in the order they were
    // queued.
    queue_.emplace(Key{elapsed_, sequence_++}, Entry{nullptr, std::move(callback)});
}

void VirtualScheduler::arm(const std::shared_ptr<detail::TimerState> &state, Duration delay) {
    // No disarm is set, so a cancelled timer stays queued until it is skipped or dropped.
    queue_.emplace(Key{elapsed_ + delay, sequence_++}, Entry{state, nullptr});
}

void VirtualScheduler::dropCancelled() {
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->second.timer && !it->second.timer->active) {
            it = queue_.erase(it);
        } else {
            ++it;
        }
    }
}

// Runs at most one live entry due by `limit`, discarding cancelled ones on the way. The entry
// leaves the queue before it runs, since its callback may add others.
bool VirtualScheduler::runFirstDueBy(std::chrono::nanoseconds limit) {
    for (auto it = queue_.begin(); it != queue_.end(); it = queue_.begin()) {
        if (it->first.first > limit) {
            return false;
        }
        auto entry = std::move(it->second);
        const auto due = it->first.first;
        queue_.erase(it);
        if (entry.timer && !entry.timer->active) {
            continue;
        }
        elapsed_ = std::max(elapsed_, due);
        if (entry.timer) {
            fire(entry.timer);
        } else {
            runGuarded(entry.posted, "posted callback");
        }
        return true;
    }
    return false;
}

std::size_t VirtualScheduler::runReady() {
    std::size_t count = 0;
    while (runFirstDueBy(elapsed_)) {
        ++count;
    }
    return count;
}

void VirtualScheduler::advance(Duration by) {
    const auto target = elapsed_ + std::max(by, Duration::zero());
    // With a 4 ms periodic timer armed at 0, advance(10 ms) fires it at 4 and 8, then leaves the
    // clock at 10 and the next firing at 12.
    while (runFirstDueBy(target)) {
    }
    elapsed_ = target;
}

bool VirtualScheduler::advanceToNext() {
    // Without this, time would jump to the due time of a cancelled timer.
    dropCancelled();
    if (queue_.empty()) {
        return false;
    }
    elapsed_ = std::max(elapsed_, queue_.begin()->first.first);
    runReady();
    return true;
}

std::optional<std::chrono::nanoseconds> VirtualScheduler::nextDue() const {
    // The map is sorted by due time, so the first live entry is the earliest.
    for (const auto &[key, entry] : queue_) {
        if (!entry.timer || entry.timer->active) {
            return key.first;
        }
    }
    return std::nullopt;
}

std::size_t VirtualScheduler::pending() const {
    std::size_t count = 0;
    for (const auto &[key, entry] : queue_) {
        // Cancelled timers may still be queued, so the queue's size would count too many.
        if (!entry.timer || entry.timer->active) {
            ++count;
        }
    }
    return count;
}

bool VirtualScheduler::oneShotPending() const {
    for (const auto &[key, entry] : queue_) {
        // An active periodic timer keeps advanceToNext() returning true forever; this tells when
        // only such timers are left.
        if (!entry.timer || (entry.timer->active && !entry.timer->periodic)) {
            return true;
        }
    }
    return false;
}

} // namespace velmor::runtime
