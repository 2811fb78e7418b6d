#pragma once

#include <QObject>
#include <QtGlobal>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace velmor::runtime {

using Duration = std::chrono::milliseconds;
using WallTime = std::chrono::system_clock::time_point;

namespace detail {
struct TimerState {
    bool active = true;
    bool periodic = false;
    std::function<void()> callback;
    std::function<void()> disarm; // releases the scheduler's resources for this timer
};
} // namespace detail

// Owns one armed timer: it is cancelled when the handle is cancelled, reassigned or destroyed,
// so a callback never outlives the object that armed it.
class [[nodiscard]] Timer {
public:
    Timer() = default;
    explicit Timer(std::shared_ptr<detail::TimerState> state) : state_(std::move(state)) {}
    Timer(const Timer &) = delete;
    Timer &operator=(const Timer &) = delete;
    Timer(Timer &&other) noexcept : state_(std::move(other.state_)) {}
    Timer &operator=(Timer &&other) noexcept;
    ~Timer() { cancel(); }

    void cancel();
    // Armed and not yet fired (a periodic timer stays active until cancelled).
    bool isActive() const { return state_ && state_->active; }

private:
    std::shared_ptr<detail::TimerState> state_;
};

class Scheduler;

// co_await scheduler.sleep(d): resumes the coroutine after `d` of scheduler time.
class SleepAwaiter {
public:
    SleepAwaiter(Scheduler &scheduler, Duration delay) : scheduler_(scheduler), delay_(delay) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle);
    void await_resume() noexcept {}

private:
    Scheduler &scheduler_;
    Duration delay_;
    Timer timer_;
};

// The one source of time for the logic: "now", delays, deadlines and periodic timers.
// Production uses RealScheduler (Qt timers); tests use VirtualScheduler and advance time.
class Scheduler {
public:
    virtual ~Scheduler() = default;

    virtual WallTime now() const = 0;
    // Milliseconds since the Unix epoch, rounded towards negative infinity.
    qint64 nowMs() const;
    // Time that never jumps: for measuring intervals and deadlines.
    virtual std::chrono::nanoseconds monotonic() const = 0;

    // The longest delay armed: ten years, longer than any process runs; a longer one counts as
    // this, which keeps every clock's arithmetic (nanoseconds included) in range.
    static constexpr Duration kLongestDelay = std::chrono::hours(24 * 365 * 10);

    // Runs `callback` once after `delay` (a negative delay counts as zero, one past
    // kLongestDelay as kLongestDelay).
    Timer schedule(Duration delay, std::function<void()> callback);
    // Runs `callback` every `interval` (bounded as above) until the handle is cancelled.
    Timer periodic(Duration interval, std::function<void()> callback);
    // Runs `callback` on a later turn of the loop, after work posted before it.
    virtual void post(std::function<void()> callback) = 0;

    SleepAwaiter sleep(Duration delay) { return SleepAwaiter(*this, delay); }

    // The process's scheduler: a RealScheduler unless one was installed.
    static Scheduler &instance();
    // Installs `scheduler` (not owned) for the process; nullptr restores the real one.
    // Returns the one installed before.
    static Scheduler *setInstance(Scheduler *scheduler);

protected:
    virtual void arm(const std::shared_ptr<detail::TimerState> &state, Duration delay) = 0;
    static void fire(const std::shared_ptr<detail::TimerState> &state);
    static void runGuarded(const std::function<void()> &callback, const char *context);
};

// Qt timers count whole milliseconds in an int (about 24.8 days): a longer delay is armed in
// parts, each re-armed with what is left when the one before runs out.
class RealScheduler final : public Scheduler {
public:
    RealScheduler();
    WallTime now() const override;
    std::chrono::nanoseconds monotonic() const override;
    void post(std::function<void()> callback) override;

protected:
    void arm(const std::shared_ptr<detail::TimerState> &state, Duration delay) override;

private:
    QObject context_;
};

// Time moves only when the test says so; due work runs in order of due time, then of arming.
class VirtualScheduler final : public Scheduler {
public:
    // 2026-01-01T00:00:00Z unless told otherwise.
    explicit VirtualScheduler(WallTime start = WallTime(std::chrono::seconds(1767225600)));

    WallTime now() const override { return start_ + std::chrono::duration_cast<WallTime::duration>(elapsed_); }
    std::chrono::nanoseconds monotonic() const override { return elapsed_; }
    void post(std::function<void()> callback) override;

    // Runs everything due now, including work that the run itself makes due now.
    // Returns how many callbacks ran.
    std::size_t runReady();
    // Moves time forward by `by`, running each piece of work when its time comes.
    void advance(Duration by);
    // Moves time to the next armed timer and runs what is due then; false when none is armed.
    bool advanceToNext();
    // When the next piece of work is due, if any.
    std::optional<std::chrono::nanoseconds> nextDue() const;
    // Active timers and posted work still waiting.
    std::size_t pending() const;
    // Whether anything but periodic timers waits: a one-shot timer or posted work.
    bool oneShotPending() const;

protected:
    void arm(const std::shared_ptr<detail::TimerState> &state, Duration delay) override;

private:
    struct Entry {
        std::shared_ptr<detail::TimerState> timer;
        std::function<void()> posted;
    };
    using Key = std::pair<std::chrono::nanoseconds, std::uint64_t>;

    void dropCancelled();
    bool runFirstDueBy(std::chrono::nanoseconds limit);

    WallTime start_;
    std::chrono::nanoseconds elapsed_{0};
    std::uint64_t sequence_ = 0;
    std::map<Key, Entry> queue_;
};

// Installs a scheduler as the process's one for the life of this object.
class ScopedScheduler {
public:
    explicit ScopedScheduler(Scheduler &scheduler) : previous_(Scheduler::setInstance(&scheduler)) {}
    ~ScopedScheduler() { Scheduler::setInstance(previous_); }
    ScopedScheduler(const ScopedScheduler &) = delete;
    ScopedScheduler &operator=(const ScopedScheduler &) = delete;

private:
    Scheduler *previous_;
};

} // namespace velmor::runtime
