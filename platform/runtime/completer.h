#pragma once

#include "runtime/errors.h"
#include "runtime/scheduler.h"

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

namespace velmor::runtime {

namespace detail {

template<typename T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template<typename T>
struct CompletionState {
    explicit CompletionState(Scheduler &scheduler) : scheduler(scheduler) {}

    Scheduler &scheduler;
    std::optional<Stored<T>> value;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;

    bool done() const { return value.has_value() || error != nullptr; }

    // Waiters resume on a later turn, never inside the completing call.
    bool settle() {
        for (auto handle : std::exchange(waiters, {})) {
            scheduler.post([handle] { handle.resume(); });
        }
        return true;
    }
};

// Fails the pending result when the last completer handle goes away unfinished.
template<typename T>
struct CompleterOwner {
    explicit CompleterOwner(std::shared_ptr<CompletionState<T>> state) : state(std::move(state)) {}
    ~CompleterOwner() {
        if (!state->done()) {
            state->error = std::make_exception_ptr(BrokenPromiseError());
            state->settle();
        }
    }
    std::shared_ptr<CompletionState<T>> state;
};

} // namespace detail

// The reading side of a Completer: awaitable any number of times, by any number of coroutines.
template<typename T>
class Future {
public:
    explicit Future(std::shared_ptr<detail::CompletionState<T>> state) : state_(std::move(state)) {}

    bool isDone() const { return state_->done(); }

    auto operator co_await() const {
        struct Awaiter {
            std::shared_ptr<detail::CompletionState<T>> state;
            bool await_ready() const noexcept { return state->done(); }
            void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
            T await_resume() const {
                if (state->error) {
                    std::rethrow_exception(state->error);
                }
                if constexpr (!std::is_void_v<T>) {
                    return *state->value;
                }
            }
        };
        return Awaiter{state_};
    }

private:
    std::shared_ptr<detail::CompletionState<T>> state_;
};

// A one-shot promise. The first completion wins; later ones are ignored and return false.
// Copies share the result; when every copy is gone unfinished, awaiters get BrokenPromiseError.
template<typename T = void>
class Completer {
public:
    explicit Completer(Scheduler &scheduler = Scheduler::instance())
        : owner_(std::make_shared<detail::CompleterOwner<T>>(std::make_shared<detail::CompletionState<T>>(scheduler))) {
    }

    template<typename U = T>
    requires(!std::is_void_v<U>) bool complete(U value) {
        auto &state = *owner_->state;
        if (state.done()) {
            return false;
        }
        state.value.emplace(std::move(value));
        return state.settle();
    }

    template<typename U = T>
    requires std::is_void_v<U>
    bool complete() {
        auto &state = *owner_->state;
        if (state.done()) {
            return false;
        }
        state.value.emplace();
        return state.settle();
    }

    bool completeError(std::exception_ptr error) {
        auto &state = *owner_->state;
        if (state.done()) {
            return false;
        }
        state.error = error ? error : std::make_exception_ptr(BrokenPromiseError());
        return state.settle();
    }

    bool isCompleted() const { return owner_->state->done(); }
    Future<T> future() const { return Future<T>(owner_->state); }

private:
    std::shared_ptr<detail::CompleterOwner<T>> owner_;
};

} // namespace velmor::runtime
