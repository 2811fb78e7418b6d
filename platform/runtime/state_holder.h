#pragma once

#include "runtime/liveness.h"
#include "runtime/reporting.h"
#include "runtime/scheduler.h"

#include <QString>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace velmor::runtime {

// Base of the state holders: an immutable state, readable at once, that changes only through
// emit(). A state equal to the current one is not published. Listeners get every published
// state on a later turn of the loop, in order, never re-entrantly: a state emitted by a listener
// is delivered after every listener has seen the one before it.
template<typename S>
class StateHolder {
public:
    using Listener = std::function<void(const S &)>;

    explicit StateHolder(S initial, Scheduler &scheduler = Scheduler::instance())
        : state_(std::move(initial)),
          hub_(std::make_shared<Hub>(scheduler)) {}
    virtual ~StateHolder() = default;
    StateHolder(const StateHolder &) = delete;
    StateHolder &operator=(const StateHolder &) = delete;

    const S &state() const { return state_; }
    bool isClosed() const { return closed_; }

    // Listens to states published from now on.
    Subscription listen(Listener listener) {
        const auto id = hub_->nextId++;
        hub_->listeners.push_back({id, std::move(listener)});
        std::weak_ptr<Hub> weak = hub_;
        return Subscription([weak, id] {
            if (auto hub = weak.lock()) {
                std::erase_if(hub->listeners, [id](const auto &entry) { return entry.first == id; });
            }
        });
    }

    // Stops publishing; states published before still reach their listeners.
    virtual void close() { closed_ = true; }

protected:
    // Publishes `next` when it differs from the current state; ignored once closed.
    // Returns whether it was published.
    bool emit(S next) {
        if (closed_ || next == state_) {
            return false;
        }
        state_ = std::move(next);
        hub_->pending.push_back(state_);
        if (!hub_->deliveryQueued && !hub_->delivering) {
            hub_->deliveryQueued = true;
            std::weak_ptr<Hub> weak = hub_;
            hub_->scheduler.post([weak] {
                if (auto hub = weak.lock()) {
                    hub->deliver();
                }
            });
        }
        return true;
    }

private:
    struct Hub {
        explicit Hub(Scheduler &scheduler) : scheduler(scheduler) {}

        void deliver() {
            deliveryQueued = false;
            delivering = true;
            while (!pending.empty()) {
                const S state = std::move(pending.front());
                pending.pop_front();
                // Listeners added or removed by a listener take effect from the next state.
                const auto snapshot = listeners;
                for (const auto &[id, listener] : snapshot) {
                    const bool stillListening = std::any_of(listeners.begin(), listeners.end(),
                                                            [id = id](const auto &e) { return e.first == id; });
                    if (!stillListening) {
                        continue;
                    }
                    try {
                        listener(state);
                    } catch (...) {
                        reportUnhandled(std::current_exception(), QStringLiteral("state listener"));
                    }
                }
            }
            delivering = false;
        }

        Scheduler &scheduler;
        std::vector<std::pair<std::uint64_t, Listener>> listeners;
        std::uint64_t nextId = 0;
        std::deque<S> pending;
        bool deliveryQueued = false;
        bool delivering = false;
    };

    S state_;
    bool closed_ = false;
    std::shared_ptr<Hub> hub_;
};

} // namespace velmor::runtime
