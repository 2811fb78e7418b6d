#pragma once

#include "runtime/completer.h"
#include "runtime/reporting.h"
#include "runtime/scheduler.h"

#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <vector>

namespace velmor::runtime {

template<typename T>
using Task = QCoro::Task<T>;

namespace detail {

template<typename T>
Task<void> forwardInto(Task<T> task, Completer<T> target) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            target.complete();
        } else {
            target.complete(co_await std::move(task));
        }
    } catch (...) {
        target.completeError(std::current_exception());
    }
}

inline Task<void> reportEscaped(Task<void> task, QString context) {
    try {
        co_await std::move(task);
    } catch (...) {
        reportUnhandled(std::current_exception(), context);
    }
}

} // namespace detail

// Starts `task` without anyone awaiting it; an exception that escapes it is reported, not lost.
inline void spawn(Task<void> task, const QString &context) {
    // The wrapper's own Task handle is dropped at once; QCoro keeps the frame until it ends.
    (void)detail::reportEscaped(std::move(task), context);
}

// Runs `task` to its end in the background and hands out its result as a Future.
template<typename T>
Future<T> toFuture(Task<T> task, Scheduler &scheduler = Scheduler::instance()) {
    Completer<T> completer(scheduler);
    auto future = completer.future();
    (void)detail::forwardInto(std::move(task), completer);
    return future;
}

// Awaits `task` for at most `limit`; after that throws TimeoutError. The task keeps running.
template<typename T>
Task<T> withTimeout(Task<T> task, Duration limit, Scheduler &scheduler = Scheduler::instance()) {
    Completer<T> completer(scheduler);
    (void)detail::forwardInto(std::move(task), completer);
    Timer deadline = scheduler.schedule(
        limit, [completer, limit]() mutable { completer.completeError(std::make_exception_ptr(TimeoutError(limit))); });
    co_return co_await completer.future();
}

// Awaits `task` for at most `limit`; after that the result comes from `onTimeout`.
template<typename T>
Task<T> withTimeout(Task<T> task, Duration limit, std::function<Task<T>()> onTimeout,
                    Scheduler &scheduler = Scheduler::instance()) {
    try {
        co_return co_await withTimeout(std::move(task), limit, scheduler);
    } catch (const TimeoutError &) {
    }
    co_return co_await onTimeout();
}

// The outcome of whichever task ends first, a value or an error; the others keep running.
template<typename T>
Task<T> race(std::vector<Task<T>> tasks, Scheduler &scheduler = Scheduler::instance()) {
    Completer<T> completer(scheduler);
    if (tasks.empty()) {
        completer.completeError(std::make_exception_ptr(std::invalid_argument("race of no tasks")));
    }
    for (auto &task : tasks) {
        (void)detail::forwardInto(std::move(task), completer);
    }
    co_return co_await completer.future();
}

namespace detail {

template<typename T>
struct WhenAllState {
    std::vector<std::optional<Stored<T>>> results;
    std::exception_ptr firstError;
    std::size_t remaining = 0;
};

template<typename T>
Task<void> collectInto(Task<T> task, std::size_t index, std::shared_ptr<WhenAllState<T>> state, Completer<void> done) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->results[index].emplace();
        } else {
            state->results[index].emplace(co_await std::move(task));
        }
    } catch (...) {
        if (!state->firstError) {
            state->firstError = std::current_exception();
        }
    }
    if (--state->remaining == 0) {
        done.complete();
    }
}

} // namespace detail

template<typename T>
using WhenAllResult = std::conditional_t<std::is_void_v<T>, void, std::vector<T>>;

// Waits for every task; then returns their results in order, or throws the first error that
// occurred (in time, not in position).
template<typename T>
Task<WhenAllResult<T>> whenAll(std::vector<Task<T>> tasks, Scheduler &scheduler = Scheduler::instance()) {
    auto state = std::make_shared<detail::WhenAllState<T>>();
    state->results.resize(tasks.size());
    state->remaining = tasks.size();
    Completer<void> done(scheduler);
    if (tasks.empty()) {
        done.complete();
    }
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        (void)detail::collectInto(std::move(tasks[i]), i, state, done);
    }
    co_await done.future();
    if (state->firstError) {
        std::rethrow_exception(state->firstError);
    }
    if constexpr (!std::is_void_v<T>) {
        std::vector<T> values;
        values.reserve(state->results.size());
        for (auto &result : state->results) {
            values.push_back(std::move(*result));
        }
        co_return values;
    }
}

} // namespace velmor::runtime
