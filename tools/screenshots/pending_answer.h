#pragma once

#include "runtime/async.h"
#include "runtime/completer.h"
#include "runtime/scheduler.h"

#include <QObject>

#include <utility>

namespace velmor::screenshots {

// An answer a fixture holds back, on a clock of its own, so a screen can be framed while its
// request runs. Parent it to the fixture's root after the screen: when it goes, the answer is
// given and run through, so the screen's request ends rather than waiting (and leaking) past
// the fixture.
template<typename T>
class PendingAnswer final : public QObject {
public:
    explicit PendingAnswer(T given) : given_(std::move(given)) {}
    ~PendingAnswer() override {
        answer.complete(given_);
        time.runReady();
    }

    runtime::Task<T> wait() { co_return co_await answer.future(); }

    runtime::VirtualScheduler time;
    runtime::Completer<T> answer{time};

private:
    T given_;
};

} // namespace velmor::screenshots
