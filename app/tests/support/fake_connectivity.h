#pragma once

#include "runtime/errors.h"
#include "runtime/scheduler.h"
#include "services/connectivity_service.h"

#include <map>

namespace velmor::testing {

// The platform's connectivity facility: the current transports when asked (after an optional
// delay, so the answer may be stale by then, or a failure), and every change reported to each
// watcher.
class FakeConnectivity final : public ConnectivitySource {
public:
    runtime::Task<ConnectivityResults> check() override {
        ++checks;
        const ConnectivityResults reading = current;
        const bool fail = failChecks;
        if (checkDelay > runtime::Duration::zero()) {
            co_await runtime::Scheduler::instance().sleep(checkDelay);
        }
        if (fail) {
            throw runtime::PlatformError(QStringLiteral("unavailable"), QStringLiteral("no network information"));
        }
        co_return reading;
    }
    runtime::Subscription watch(Listener listener) override {
        const int id = nextWatcher_++;
        watchers.emplace(id, std::move(listener));
        return runtime::Subscription([this, id] { watchers.erase(id); });
    }
    void report(ConnectivityResults results) {
        current = results;
        const auto listeners = watchers;
        for (const auto &[id, listener] : listeners) {
            listener(results);
        }
    }

    ConnectivityResults current;
    runtime::Duration checkDelay{0};
    bool failChecks = false;
    int checks = 0;
    std::map<int, Listener> watchers;

private:
    int nextWatcher_ = 0;
};

} // namespace velmor::testing
