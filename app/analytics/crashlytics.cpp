#include "analytics/crashlytics.h"

#include "runtime/errors.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonObject>

namespace velmor {

namespace {

void printFailure(const char *what, std::exception_ptr error) {
    qWarning().noquote() << QString::fromLatin1(what) << runtime::describeException(error);
}

// Awaits a capture nobody else waits for; whatever goes wrong is printed and dropped.
runtime::Task<void> captureQuietly(runtime::Task<bool> capture) {
    try {
        co_await std::move(capture);
    } catch (...) {
        printFailure("Crash report capture failed:", std::current_exception());
    }
}

// "<type>: <text>" for the recorder, which keeps one text per error.
QString recordTextOf(const CrashException &exception) {
    return exception.type + QStringLiteral(": ") + exception.value.value_or(QString());
}

CrashEvent eventOf(CrashException exception) {
    CrashEvent event;
    event.exceptions.append(std::move(exception));
    return event;
}

// The event of a fatal-signal record: at the time and in the release of the run that died.
CrashEvent eventOfSignalRecord(const QJsonObject &record) {
    CrashEvent event;
    event.level = CrashLevel::fatal;
    event.timestamp = QDateTime::fromString(record.value(QStringLiteral("time")).toString(), Qt::ISODate);
    event.release = record.value(QStringLiteral("release")).toString();
    const QString name = record.value(QStringLiteral("name")).toString();
    event.exceptions.append(
        {name.isEmpty() ? QStringLiteral("signal") : name,
         QStringLiteral("fatal signal %1 in an earlier run").arg(record.value(QStringLiteral("signal")).toInt()),
         std::nullopt});
    return event;
}

} // namespace

Crashlytics &Crashlytics::instance() {
    static Crashlytics crashlytics;
    return crashlytics;
}

void Crashlytics::attach(CrashRecorder *recorder, CrashReportClient *client) {
    recorder_ = recorder;
    client_ = client;
}

void Crashlytics::capture(CrashEvent event) {
    if (!client_) {
        return;
    }
    try {
        runtime::spawn(captureQuietly(client_->captureEvent(std::move(event))), QStringLiteral("crash report"));
    } catch (...) {
        printFailure("Crash report capture failed:", std::current_exception());
    }
}

void Crashlytics::error(std::exception_ptr error, const QString &stackTrace) {
    try {
        CrashException exception = CrashReportClient::exceptionOf(error, stackTrace);
        if (recorder_) {
            recorder_->recordError(recordTextOf(exception), stackTrace, false);
        }
        capture(eventOf(std::move(exception)));
    } catch (...) {
        printFailure("Error report failed:", std::current_exception());
    }
}

void Crashlytics::error(const QString &error, const QString &stackTrace) {
    try {
        if (recorder_) {
            recorder_->recordError(error, stackTrace, false);
        }
        CrashException exception{QStringLiteral("Error"), error, std::nullopt};
        if (!stackTrace.isEmpty()) {
            exception.stackTrace = stackTrace;
        }
        capture(eventOf(std::move(exception)));
    } catch (...) {
        printFailure("Error report failed:", std::current_exception());
    }
}

void Crashlytics::report(std::exception_ptr error, CrashLevel level, QMap<QString, QString> tags, QVariantMap extra) {
    try {
        CrashEvent event = eventOf(CrashReportClient::exceptionOf(error, {}));
        event.level = level;
        event.tags = std::move(tags);
        event.extra = std::move(extra);
        capture(std::move(event));
    } catch (...) {
        printFailure("Error report failed:", std::current_exception());
    }
}

void Crashlytics::errorFramework(const FrameworkErrorDetails &details) {
    try {
        if (recorder_) {
            recorder_->recordFrameworkError(details);
        }
        CrashException exception;
        if (details.exception) {
            exception = CrashReportClient::exceptionOf(details.exception, details.stackTrace);
        } else {
            exception = {QStringLiteral("FrameworkError"), details.exceptionText, std::nullopt};
            if (!details.stackTrace.isEmpty()) {
                exception.stackTrace = details.stackTrace;
            }
        }
        CrashEvent event = eventOf(std::move(exception));
        if (!details.library.isEmpty()) {
            event.extra.insert(QStringLiteral("library"), details.library);
        }
        if (!details.context.isEmpty()) {
            event.extra.insert(QStringLiteral("context"), details.context);
        }
        capture(std::move(event));
    } catch (...) {
        printFailure("Framework error report failed:", std::current_exception());
    }
}

bool Crashlytics::handleUncaughtError(std::exception_ptr error, const QString &stackTrace, const QString &context) {
    std::optional<CrashException> exception;
    try {
        exception = CrashReportClient::exceptionOf(error, stackTrace);
        if (recorder_ && !recorder_->recordError(recordTextOf(*exception), stackTrace, true, context)) {
            qWarning().noquote() << QStringLiteral("Uncaught error not recorded");
        }
    } catch (...) {
        printFailure("Uncaught error not recorded:", std::current_exception());
    }
    try {
        if (!exception) {
            exception = CrashReportClient::exceptionOf(error, stackTrace);
        }
        CrashEvent event = eventOf(std::move(*exception));
        event.level = CrashLevel::fatal;
        if (!context.isEmpty()) {
            event.tags.insert(QStringLiteral("context"), context);
        }
        capture(std::move(event));
    } catch (...) {
        printFailure("Uncaught error not captured:", std::current_exception());
    }
    return true;
}

void Crashlytics::addBreadcrumb(const runtime::Breadcrumb &breadcrumb) {
    try {
        if (client_) {
            client_->addBreadcrumb(breadcrumb);
        }
    } catch (...) {
        // A lost breadcrumb must not become an error of its caller.
    }
}

void CrashReportingSink::addBreadcrumb(const runtime::Breadcrumb &breadcrumb) {
    crashlytics_.addBreadcrumb(breadcrumb);
}

void CrashReportingSink::reportError(std::exception_ptr error, const QString &context, bool) {
    // Whatever reaches the sink escaped every handler: that is the uncaught-error hook's case.
    crashlytics_.handleUncaughtError(error, {}, context);
}

runtime::Task<int> reportEarlierCrashes(CrashRecorder &recorder, CrashReportClient &client) {
    int sent = 0;
    try {
        for (const auto &crash : recorder.earlierCrashes()) {
            if (!co_await client.captureEvent(eventOfSignalRecord(crash.record))) {
                break; // the rest waits for the next start
            }
            ++sent;
            if (!recorder.markReported(crash)) {
                qWarning().noquote() << QStringLiteral(
                    "Earlier crash sent but not marked: the next start sends it again");
                break;
            }
        }
    } catch (...) {
        printFailure("Earlier crashes not reported:", std::current_exception());
    }
    co_return sent;
}

} // namespace velmor
