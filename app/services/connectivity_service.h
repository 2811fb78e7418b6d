#pragma once

#include "runtime/async.h"
#include "runtime/liveness.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace velmor {

// unknown is the state before the first reading.
enum class ConnectivityState { none, wifi, ethernet, mobile, vpn, other, unknown };

// "ConnectivityState.<value>", e.g. "ConnectivityState.wifi".
QString connectivityStateText(ConnectivityState state);

// One kind of network the platform reports as connected.
enum class ConnectivityResult { none, wifi, ethernet, mobile, vpn, bluetooth, other };
using ConnectivityResults = std::vector<ConnectivityResult>;

// The operating system's view of the networks. Kept behind this interface so the service can
// be driven by a fake.
class ConnectivitySource {
public:
    using Listener = std::function<void(ConnectivityResults)>;

    virtual ~ConnectivitySource() = default;

    // The current results; throws when the platform cannot be read.
    virtual runtime::Task<ConnectivityResults> check() = 0;
    // Calls `listener` with a fresh reading after each change the platform reports (a reading
    // may repeat the last one), until the subscription ends. Never calls it from inside watch().
    virtual runtime::Subscription watch(Listener listener) = 0;
};

// Follows the operating system's network state. One instance per process (instance());
// tests make their own with a fake source.
class ConnectivityService {
public:
    using Listener = std::function<void(ConnectivityState)>;

    explicit ConnectivityService(std::unique_ptr<ConnectivitySource> source);
    ConnectivityService(const ConnectivityService &) = delete;
    ConnectivityService &operator=(const ConnectivityService &) = delete;

    // The process's service over the platform's source, made on first use and never closed.
    static ConnectivityService &instance();

    // Starts following the platform, or starts over (the old subscription is cancelled first).
    // Completes once the first reading has been applied; a failed reading propagates and
    // leaves the state as it was.
    runtime::Task<void> initialize();

    // One call per change, on a later turn of the loop; a listener hears only of changes made
    // after it subscribed.
    runtime::Subscription onStateChanged(Listener listener);

    ConnectivityState state() const { return state_; }

    // none for an empty reading or one that holds none; otherwise the first of wifi,
    // ethernet, mobile, vpn that it holds; otherwise other.
    static ConnectivityState stateFor(const ConnectivityResults &results);

private:
    struct Listeners {
        std::map<std::uint64_t, Listener> entries;
        std::uint64_t nextId = 0;
    };

    void apply(const ConnectivityResults &results);
    void publish(ConnectivityState state);

    std::unique_ptr<ConnectivitySource> source_;
    runtime::Subscription subscription_;
    ConnectivityState state_ = ConnectivityState::unknown;
    std::shared_ptr<Listeners> listeners_ = std::make_shared<Listeners>();
    std::uint64_t runs_ = 0;
    std::uint64_t changeEvents_ = 0;
    runtime::Liveness liveness_;
};

} // namespace velmor
