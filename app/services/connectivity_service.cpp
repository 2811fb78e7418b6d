/*
 * Reduces the kinds of network the platform reports to one state and tells listeners when it
 * changes. Readings come from the source's check() during initialize() and from its watch
 * callback; both pass through apply(), which maps them with stateFor(), drops repeats and hands a
 * change to publish(). Delivery is posted to the scheduler, so a listener runs after the call that
 * changed the state. Two counters let a suspended initialize() notice that its reading has been
 * overtaken.
 */
#include "services/connectivity_service.h"

#include "runtime/reporting.h"
#include "runtime/scheduler.h"
#include "services/linux_connectivity_source.h"

#include <QDebug>

#include <algorithm>

namespace velmor {

QString connectivityStateText(ConnectivityState state) {
    const char *name = "unknown";
    switch (state) {
    case ConnectivityState::none:
        name = "none";
        break;
    case ConnectivityState::wifi:
        name = "wifi";
        break;
    case ConnectivityState::ethernet:
        name = "ethernet";
        break;
    case ConnectivityState::mobile:
        name = "mobile";
        break;
    case ConnectivityState::vpn:
        name = "vpn";
        break;
    case ConnectivityState::other:
        name = "other";
        break;
    case ConnectivityState::unknown:
        name = "unknown";
        break;
    }
    return QStringLiteral("ConnectivityState.") + QLatin1String(name);
}

ConnectivityService::ConnectivityService(std::unique_ptr<ConnectivitySource> source) : source_(std::move(source)) {}

ConnectivityService &ConnectivityService::instance() {
    // Never destroyed: the platform source's socket notifier must not outlive the event loop.
    static auto *service = new ConnectivityService(makePlatformConnectivitySource());
    return *service;
}

runtime::Task<void> ConnectivityService::initialize() {
    subscription_.cancel();
    // Each call takes its own number. If a second call starts while the first awaits, runs_ goes
    // from 1 to 2, and the first then finds 1 != 2 and stops.
    const auto run = ++runs_;
    const auto alive = liveness_.guard();
    // Watching starts before the read, so a change that lands during check() is still seen.
    subscription_ = source_->watch([this](ConnectivityResults results) {
        ++changeEvents_;
        apply(results);
    });
    const auto eventsBefore = changeEvents_;
    const ConnectivityResults results = co_await source_->check();
    // alive is tested first: once the service is gone, runs_ must not be read.
    if (!alive || run != runs_) {
        co_return; // gone, or started over: the newer run applies its own reading
    }
    if (changeEvents_ != eventsBefore) {
        co_return; // a change event landed while we read; it is newer than this reading
    }
    apply(results);
}

runtime::Subscription ConnectivityService::onStateChanged(Listener listener) {
    const auto id = listeners_->nextId++;
    listeners_->entries.emplace(id, std::move(listener));
    // The weak reference makes cancelling harmless after the service is gone. Ids are not reused,
    // so a late cancel cannot remove a newer listener.
    std::weak_ptr<Listeners> weak = listeners_;
    return runtime::Subscription([weak, id] {
        if (auto listeners = weak.lock()) {
            listeners->entries.erase(id);
        }
    });
}

ConnectivityState ConnectivityService::stateFor(const ConnectivityResults &results) {
    const auto holds = [&results](ConnectivityResult result) {
        return std::find(results.begin(), results.end(), result) != results.end();
    };
    // none overrides whatever else is present: {wifi, none} gives none.
    if (results.empty() || holds(ConnectivityResult::none)) {
        return ConnectivityState::none;
    }
    const std::pair<ConnectivityResult, ConnectivityState> priority[] = {
        {ConnectivityResult::wifi, ConnectivityState::wifi},
        {ConnectivityResult::ethernet, ConnectivityState::ethernet},
        {ConnectivityResult::mobile, ConnectivityState::mobile},
        {ConnectivityResult::vpn, ConnectivityState::vpn},
    };
    // The table's order decides, not the reading's: {vpn, ethernet} gives ethernet, while
    // {bluetooth} matches no row and gives other.
    for (const auto &[result, state] : priority) {
        if (holds(result)) {
            return state;
        }
    }
    return ConnectivityState::other;
}

void ConnectivityService::apply(const ConnectivityResults &results) {
    const ConnectivityState next = stateFor(results);
    // stateFor() never returns unknown, so the first reading applied always counts as a change.
    if (next == state_) {
        return;
    }
    state_ = next;
    qDebug().noquote() << QStringLiteral("ConnectivityService: state changed to ") + connectivityStateText(next);
    publish(next);
}

void ConnectivityService::publish(ConnectivityState state) {
    // Only those listening now hear of it, even if others subscribe before it is delivered.
    std::vector<std::uint64_t> ids;
    for (const auto &entry : listeners_->entries) {
        ids.push_back(entry.first);
    }
    if (ids.empty()) {
        return;
    }
    std::weak_ptr<Listeners> weak = listeners_;
    // The state is captured by value: after two quick changes each delivery carries its own,
    // though state() may already be newer.
    runtime::Scheduler::instance().post([weak, ids = std::move(ids), state] {
        for (const auto id : ids) {
            // Locked afresh for each id, because a listener may destroy the service; the rest are
            // then skipped.
            const auto listeners = weak.lock();
            if (!listeners) {
                return;
            }
            const auto it = listeners->entries.find(id);
            if (it == listeners->entries.end()) {
                continue; // cancelled in the meantime
            }
            const Listener listener = it->second; // the listener may cancel itself
            try {
                listener(state);
            } catch (...) {
                runtime::reportUnhandled(std::current_exception(), QStringLiteral("connectivity listener"));
            }
        }
    });
}

} // namespace velmor
