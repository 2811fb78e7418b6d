#pragma once

#include <QString>
#include <QVariant>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace velmor::runtime {

// The fixed sentences of violated state rules; callers may show or log them.
namespace state_messages {
inline constexpr const char *kAccountSessionChanged = "Account session changed.";
inline constexpr const char *kSessionEnded = "This account session has ended.";
inline constexpr const char *kAccountTransition = "Account transition is in progress.";
inline constexpr const char *kVpnEnvironmentTransition = "VPN environment transition is in progress.";
} // namespace state_messages

// A violated state rule, with an English sentence.
class StateError : public std::runtime_error {
public:
    explicit StateError(const QString &message);
    QString message() const { return QString::fromUtf8(what()); }
};

// A failure reported by a platform component (the tunnel plug-in, the VPN service).
class PlatformError : public std::runtime_error {
public:
    PlatformError(QString code, QString message, std::optional<QVariant> details = std::nullopt);
    const QString &code() const { return code_; }
    const QString &message() const { return message_; }
    const std::optional<QVariant> &details() const { return details_; }

private:
    QString code_;
    QString message_;
    std::optional<QVariant> details_;
};

// An operation did not finish within its time limit.
class TimeoutError : public std::runtime_error {
public:
    explicit TimeoutError(std::chrono::milliseconds limit);
    std::chrono::milliseconds limit() const { return limit_; }

private:
    std::chrono::milliseconds limit_;
};

// Every owner of a pending result went away without completing it.
class BrokenPromiseError : public std::logic_error {
public:
    BrokenPromiseError();
};

// A short text for an exception, for diagnostics: the message of our own types.
QString describeException(std::exception_ptr error);

} // namespace velmor::runtime
