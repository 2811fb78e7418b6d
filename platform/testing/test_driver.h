#pragma once

#include "runtime/async.h"
#include "runtime/scheduler.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace velmor::testing {

struct DriveOptions {
    // Virtual time to drive; by default the process's scheduler when it is a virtual one.
    runtime::VirtualScheduler *virtualTime = nullptr;
    // Jump to the next armed timer whenever nothing else can run. Turn it off while real I/O
    // (a loopback server) is in flight, or its time-outs fire before the answer comes.
    bool autoAdvance = true;
    // With real I/O and virtual time together (a loopback server and virtual back-offs): before
    // each jump of virtual time, give real events this long to arrive. Loopback exchanges end
    // well within it, so only the waits of the logic itself are skipped.
    std::chrono::milliseconds realQuiet{0};
    // True while real exchanges are under way (requests in flight). Their set-up can stall
    // for a while on a loaded machine (a first TLS connection, a busy server thread) with no
    // event to show for it, so virtual time then waits for busyQuiet of quiet instead.
    std::function<bool()> realBusy;
    std::chrono::milliseconds busyQuiet{1000};
    // Real time after which the driver gives up instead of hanging the test.
    std::chrono::milliseconds realLimit{20000};
};

// Thrown when a driven task did not end within the real-time limit.
class DriveTimeout : public std::runtime_error {
public:
    DriveTimeout() : std::runtime_error("the task did not finish within the real-time limit") {}
};

// Runs the event loop and virtual time until `done` holds; false when the real limit passed.
bool driveUntil(const std::function<bool()> &done, const DriveOptions &options = {});

// Runs posted work, Qt events and virtual work due now, without moving virtual time.
void flush(const DriveOptions &options = {});

namespace detail {
template<typename T>
struct Outcome {
    bool done = false;
    std::optional<runtime::detail::Stored<T>> value;
    std::exception_ptr error;
};

template<typename T>
runtime::Task<void> capture(runtime::Task<T> task, std::shared_ptr<Outcome<T>> outcome) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            outcome->value.emplace();
        } else {
            outcome->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
}
} // namespace detail

// Drives `task` to its end and returns its value, or rethrows what it threw. Unlike
// QCoro::waitFor it never hangs on a task that throws; it throws DriveTimeout instead of
// hanging on one that never ends.
template<typename T>
T runToEnd(runtime::Task<T> task, const DriveOptions &options = {}) {
    auto outcome = std::make_shared<detail::Outcome<T>>();
    (void)detail::capture(std::move(task), outcome);
    if (!driveUntil([&outcome] { return outcome->done; }, options)) {
        throw DriveTimeout();
    }
    if (outcome->error) {
        std::rethrow_exception(outcome->error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*outcome->value);
    }
}

// Starts `task` now and lets the test look at it while it runs.
template<typename T>
class Started {
public:
    explicit Started(runtime::Task<T> task) : outcome_(std::make_shared<detail::Outcome<T>>()) {
        (void)detail::capture(std::move(task), outcome_);
    }
    bool done() const { return outcome_->done; }
    bool failed() const { return outcome_->done && outcome_->error; }
    std::exception_ptr error() const { return outcome_->error; }
    const runtime::detail::Stored<T> &value() const { return *outcome_->value; }

private:
    std::shared_ptr<detail::Outcome<T>> outcome_;
};

} // namespace velmor::testing
