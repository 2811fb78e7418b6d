/*
 * Formats log messages for stderr and holds the process-wide Logger. The sink escapes control
 * characters, masks the text and writes it as one line; the Logger is created by configureGlobal,
 * read through global and dropped by resetGlobal, all through one static pointer.
 */
#include "tunnel_log.h"

#include "runtime/sanitize.h"

#include <cstdio>
#include <memory>

namespace velmor::tunnel {
namespace {

std::unique_ptr<Logger> &globalLogger() {
    static std::unique_ptr<Logger> logger;
    return logger;
}

const char *levelName(LogLevel level) {
    switch (level) {
    case LogLevel::info:
        return "info";
    case LogLevel::error:
        return "error";
    case LogLevel::debug:
        return "debug";
    }
    return "info";
}

} // namespace

TunnelLog::Sink TunnelLog::stderrSink() {
    return [](LogLevel level, const QString &message) {
        QString line;
        line.reserve(message.size());
        for (const QChar c : message) {
            // A line break inside a message becomes the text \x0a, so one message cannot pass for
            // two lines.
            if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
                line += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
            } else {
                line += c;
            }
        }
        // Both values go into one arg call, so a "%2" within the message stays as it is.
        const QByteArray bytes = QStringLiteral("velmorvpn-tunnel [%1] %2\n")
                                     .arg(QLatin1String(levelName(level)), runtime::log::sanitize(line))
                                     .toUtf8();
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
        std::fflush(stderr);
    };
}

void Logger::configureGlobal(const TunnelLog &log, const QString &tag, const std::optional<QString> &path) {
    if (globalLogger()) {
        return;
    }
    // Nothing is stored on this path, so a later call with a path can still set the logger.
    if (!path) {
        log.error(QStringLiteral("Unable to determine log destination path. Log will not be saved to file."));
        return;
    }
    globalLogger() = std::make_unique<Logger>(tag);
}

// Null until configured; the pointer dangles after resetGlobal.
const Logger *Logger::global() {
    return globalLogger().get();
}

void Logger::resetGlobal() {
    globalLogger().reset();
}

} // namespace velmor::tunnel
