#pragma once

#include "runtime/async.h"
#include "runtime/completer.h"
#include "runtime/errors.h"
#include "runtime/scheduler.h"

#include <QString>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace velmor {

// A time-out of one of the engine's own steps. The text says so, so the error classification
// shows it as a time-out.
class EngineTimeout : public std::runtime_error {
public:
    EngineTimeout(const QString &message, runtime::Duration duration)
        : std::runtime_error((QStringLiteral("Timeout: ") + message).toStdString()),
          message_(message),
          duration_(duration) {}
    const QString &message() const { return message_; }
    runtime::Duration duration() const { return duration_; }

private:
    QString message_;
    runtime::Duration duration_;
};

// The 60 s budget of a connection attempt ran out.
class ConnectionAttemptTimeout : public EngineTimeout {
public:
    static constexpr runtime::Duration kBudget{60000};
    ConnectionAttemptTimeout() : EngineTimeout(QStringLiteral("VPN connection attempt timed out."), kBudget) {}
};

// A user's attempt saw no handshake at all: the network most likely blocks WireGuard.
class NetworkBlocksVpn : public ConnectionAttemptTimeout {};

// While the kill switch blocks traffic only the saved tunnel may start; carries its location.
class KillSwitchLocationBlocked : public std::runtime_error {
public:
    explicit KillSwitchLocationBlocked(std::optional<QString> saved)
        : std::runtime_error("Only the saved tunnel can start while the kill switch blocks traffic."),
          saved_(std::move(saved)) {}
    const std::optional<QString> &saved() const { return saved_; }

private:
    std::optional<QString> saved_;
};

// The kill switch could not be taken out of the VPN profile, so the tunnel was left alone.
class KillSwitchKept : public std::runtime_error {
public:
    KillSwitchKept() : std::runtime_error("The kill switch could not be lifted from the VPN profile.") {}
};

// The budget of one connection attempt: 60 s from its creation, measured on the scheduler's
// monotonic clock. Copies share the same start.
class ConnectionAttemptDeadline {
public:
    ConnectionAttemptDeadline() : start_(runtime::Scheduler::instance().monotonic()) {}

    // What is left; throws ConnectionAttemptTimeout once nothing is.
    runtime::Duration remaining() const {
        const auto elapsed = runtime::Scheduler::instance().monotonic() - start_;
        const auto left = std::chrono::duration_cast<runtime::Duration>(ConnectionAttemptTimeout::kBudget - elapsed);
        if (left <= runtime::Duration::zero()) {
            throw ConnectionAttemptTimeout();
        }
        return left;
    }

    // The task's result within what is left of the budget (or `maximum`, when shorter); past
    // that ConnectionAttemptTimeout. The limit is taken now, so a spent budget fails at once;
    // the task itself keeps running.
    template<typename T>
    runtime::Task<T> wait(runtime::Task<T> task, std::optional<runtime::Duration> maximum = std::nullopt) const {
        runtime::Completer<T> completer;
        const auto result = completer.future();
        (void)runtime::detail::forwardInto(std::move(task), completer);
        runtime::Duration limit = remaining();
        if (maximum) {
            limit = std::min(limit, *maximum);
        }
        runtime::Timer expiry = runtime::Scheduler::instance().schedule(limit, [completer]() mutable {
            completer.completeError(std::make_exception_ptr(ConnectionAttemptTimeout()));
        });
        co_return co_await result;
    }

private:
    std::chrono::nanoseconds start_;
};

} // namespace velmor
