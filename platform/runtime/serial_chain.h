#pragma once

#include "runtime/async.h"
#include "runtime/completer.h"
#include "runtime/scheduler.h"

#include <deque>
#include <functional>
#include <memory>
#include <type_traits>

namespace velmor::runtime {

// Runs queued steps one at a time, in the order they were queued. Each caller awaits its own
// step's result; a step that fails fails only its caller, and the next step still runs.
class SerialChain {
public:
    // Without a scheduler the chain uses whichever is the process's one when a step is queued,
    // so a process-wide chain outlives the schedulers that tests install.
    SerialChain() : state_(std::make_shared<State>(nullptr)) {}
    explicit SerialChain(Scheduler &scheduler) : state_(std::make_shared<State>(&scheduler)) {}
    SerialChain(const SerialChain &) = delete;
    SerialChain &operator=(const SerialChain &) = delete;

    // Queues `factory` (a callable returning Task<R>); it is called when its turn comes,
    // on a later turn of the loop at the earliest.
    template<typename Factory>
    auto run(Factory factory) -> std::invoke_result_t<Factory> {
        using R = typename std::invoke_result_t<Factory>::value_type;
        Completer<R> completer(state_->currentScheduler());
        auto future = completer.future();
        state_->steps.push_back([factory = std::move(factory), completer]() mutable -> Task<void> {
            try {
                return detail::forwardInto(factory(), completer);
            } catch (...) {
                // The factory threw before it produced a task.
                completer.completeError(std::current_exception());
                return nothingToDo();
            }
        });
        startIfIdle(state_);
        co_return co_await future;
    }

    // Completes once every step queued before it has ended (whatever its outcome).
    Task<void> drain() {
        return run([]() -> Task<void> { co_return; });
    }

    // Steps queued and not yet ended, the running one included.
    std::size_t pending() const { return state_->steps.size() + (state_->inFlight ? 1 : 0); }
    bool isIdle() const { return pending() == 0; }

private:
    struct State {
        explicit State(Scheduler *scheduler) : scheduler(scheduler) {}
        Scheduler &currentScheduler() const { return scheduler ? *scheduler : Scheduler::instance(); }
        Scheduler *scheduler;
        std::deque<std::function<Task<void>()>> steps;
        bool running = false;  // the pump is queued or running
        bool inFlight = false; // a step has started and not yet ended
    };

    static void startIfIdle(const std::shared_ptr<State> &state) {
        if (state->running) {
            return;
        }
        state->running = true;
        state->currentScheduler().post([state] { spawn(pump(state), QStringLiteral("serial chain")); });
    }

    static Task<void> nothingToDo() { co_return; }

    // Keeps the state alive while steps remain, even if the chain's owner is gone.
    static Task<void> pump(std::shared_ptr<State> state) {
        while (!state->steps.empty()) {
            auto step = std::move(state->steps.front());
            state->steps.pop_front();
            state->inFlight = true;
            try {
                co_await step();
            } catch (...) {
                // Outcomes go to each step's own caller; nothing may stop the chain.
            }
            state->inFlight = false;
        }
        state->running = false;
    }

    std::shared_ptr<State> state_;
};

} // namespace velmor::runtime
