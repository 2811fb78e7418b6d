#pragma once

#include "runtime/async.h"
#include "runtime/liveness.h"
#include "runtime/scheduler.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace velmor {

class EnvironmentSession;
class WireguardAdapter;

// A step that gave up because its time ran out; the text is the whole message.
class TimeoutException : public std::runtime_error {
public:
    explicit TimeoutException(const QString &text) : std::runtime_error(text.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

// Aligns what is stored on the device with the build's environment before the session view
// exists: blocks VPN changes, tears down a VPN profile of another environment or an older
// version, migrates legacy storage, persists the selection and selects the environment.
// Listeners are told after every change of busy, ready or errorToken.
class EnvironmentController {
public:
    // Throws when the step it guards must stop; called between the steps of a tear-down.
    using Check = std::function<void()>;

    static constexpr runtime::Duration kDeadline{15000};
    static constexpr runtime::Duration kTeardownPoll{100};
    static constexpr const char *kSelectionKey = "environment_selection";

    // Without an adapter: one of the current session that bypasses the transition guard.
    explicit EnvironmentController(std::shared_ptr<WireguardAdapter> adapter = nullptr);
    ~EnvironmentController();
    EnvironmentController(const EnvironmentController &) = delete;
    EnvironmentController &operator=(const EnvironmentController &) = delete;

    // Process-wide: while set, adapters that do not bypass the guard refuse every change to
    // the VPN profile or the tunnel. Only the transaction sets it.
    static bool vpnMutationsBlocked();
    static void setVpnMutationsBlocked(bool blocked);

    const std::shared_ptr<WireguardAdapter> &adapter() const { return adapter_; }
    bool ready() const { return ready_; }
    bool busy() const { return busy_; }
    const std::optional<QString> &errorToken() const { return errorToken_; }

    runtime::Subscription addListener(std::function<void()> listener);

    // Bound by the session view: the engine's block and drain.
    void setBlockVpnMutations(std::function<void(bool)> hook) { blockVpnMutations_ = std::move(hook); }
    void setDrainVpnOperations(std::function<runtime::Task<void>()> hook) { drainVpnOperations_ = std::move(hook); }
    // Bound by the environment host; awaited after the commit.
    void setOnCommitted(std::function<runtime::Task<void>()> hook) { onCommitted_ = std::move(hook); }

    // Runs the transaction; never fails. Returns at once while one runs.
    runtime::Task<void> initialize();

    // Removes the VPN of a previous environment or account. `check` runs after every step and
    // may throw to abort. With keepProfile the profile stays and only its tunnel configuration
    // is cleared.
    runtime::Task<void> teardownNative(Check check, bool keepProfile = false);

private:
    struct Transaction;

    runtime::Task<void> runSteps(std::shared_ptr<Transaction> transaction);
    // After a commit that left the profile unowned: the first profile the service sets up from
    // then on is this environment's, so a later start keeps it.
    void watchForOwner(QString environment);
    runtime::Task<void> recordOwner(QString environment);
    void finish(const std::shared_ptr<Transaction> &transaction);
    void notify();

    std::shared_ptr<WireguardAdapter> adapter_;
    bool ready_ = false;
    bool busy_ = false;
    std::optional<QString> errorToken_;
    std::function<void(bool)> blockVpnMutations_;
    std::function<runtime::Task<void>()> drainVpnOperations_;
    std::function<runtime::Task<void>()> onCommitted_;
    runtime::Timer deadline_;
    std::weak_ptr<Transaction> running_;
    runtime::Subscription ownerWatch_;
    std::shared_ptr<std::vector<std::pair<std::uint64_t, std::function<void()>>>> listeners_;
    std::uint64_t nextListener_ = 0;
    runtime::Liveness liveness_;
};

} // namespace velmor
