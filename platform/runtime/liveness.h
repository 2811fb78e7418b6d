#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace velmor::runtime {

// Lets a member coroutine or a deferred callback find out, after a wait, whether the object
// that started it still exists:
//   auto alive = liveness_.guard();
//   co_await something;
//   if (!alive) co_return;
class LivenessGuard {
public:
    LivenessGuard() = default;
    explicit LivenessGuard(std::weak_ptr<const void> token) : token_(std::move(token)) {}
    bool alive() const { return !token_.expired(); }
    explicit operator bool() const { return alive(); }

private:
    std::weak_ptr<const void> token_;
};

class Liveness {
public:
    Liveness() = default;
    // A copy of an object is a different object: it gets its own token.
    Liveness(const Liveness &) : Liveness() {}
    Liveness &operator=(const Liveness &) { return *this; }

    LivenessGuard guard() const { return LivenessGuard(token_); }
    // Ends every guard handed out so far, before the object itself goes (e.g. on close).
    void revoke() { token_ = std::make_shared<char>(0); }

private:
    std::shared_ptr<const void> token_ = std::make_shared<char>(0);
};

// A cancellable registration (a listener, a stream subscription). Cancelled when destroyed.
class [[nodiscard]] Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(const Subscription &) = delete;
    Subscription &operator=(const Subscription &) = delete;
    Subscription(Subscription &&other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    Subscription &operator=(Subscription &&other) noexcept {
        if (this != &other) {
            cancel();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    ~Subscription() { cancel(); }

    void cancel() {
        if (auto cancel = std::exchange(cancel_, nullptr)) {
            cancel();
        }
    }
    bool isActive() const { return static_cast<bool>(cancel_); }

private:
    std::function<void()> cancel_;
};

} // namespace velmor::runtime
