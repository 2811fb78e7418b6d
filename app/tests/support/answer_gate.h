#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velmor::testing {

// Holds answers back until the test opens it, so the test can act while a request waits (time
// would not do: virtual time-outs fire while real time passes).
class AnswerGate {
public:
    ~AnswerGate() { open(); }
    void wait() {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(15), [this] { return open_; });
    }
    // True once a request is held at the gate.
    bool entered() {
        std::lock_guard lock(mutex_);
        return entered_;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

} // namespace velmor::testing
