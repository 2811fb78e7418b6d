#pragma once

// Log lines of the tunnel process and the global logger that the start configures.

#include <QString>

#include <functional>
#include <optional>

namespace velmor::tunnel {

enum class LogLevel { info, error, debug };

// Every log line goes to one sink: stderr in the process (the service captures it), a recorder
// in tests.
class TunnelLog {
public:
    using Sink = std::function<void(LogLevel level, const QString &message)>;

    explicit TunnelLog(Sink sink) : sink_(std::move(sink)) {}

    void info(const QString &message) const { sink_(LogLevel::info, message); }
    void error(const QString &message) const { sink_(LogLevel::error, message); }
    void debug(const QString &message) const { sink_(LogLevel::debug, message); }

    // One line per message on stderr, with control characters escaped and secrets masked.
    static Sink stderrSink();

private:
    Sink sink_;
};

// The process's one logger, set by the first configuration with a destination path. The path
// is only tested for presence: nothing is written there, every line goes to the TunnelLog.
class Logger {
public:
    explicit Logger(QString tag) : tag_(std::move(tag)) {}

    static void configureGlobal(const TunnelLog &log, const QString &tag, const std::optional<QString> &path);
    static const Logger *global();
    // A fresh process has none; tests start each case that way.
    static void resetGlobal();

    const QString &tag() const { return tag_; }

private:
    QString tag_;
};

} // namespace velmor::tunnel
