#pragma once

#include "analytics/crash_event.h"
#include "runtime/async.h"
#include "runtime/liveness.h"
#include "runtime/reporting.h"

#include <QByteArray>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <deque>
#include <exception>
#include <functional>
#include <optional>

class QNetworkAccessManager;

namespace velmor {

// The crash-report service's address, read from a DSN of the form
// https://<public key>@<host>[:port][/<prefix>]/<project id>.
struct CrashReportDsn {
    QString publicKey; // 32 lower-case hex digits
    QString projectId; // digits
    QUrl envelopeUrl;  // where events are posted

    // The address of `dsn`, or nothing with the reason in `problem`. Only https is accepted,
    // and plain http for loopback hosts (local test servers).
    static std::optional<CrashReportDsn> parse(const QString &dsn, QString *problem = nullptr);
};

// A small client of a DSN-keyed crash-report service: keeps the last breadcrumbs and sends
// events, cleaned by the before-send hook, to the service's envelope endpoint. Lives on the
// thread of the event loop; nothing it does throws into its caller.
class CrashReportClient {
public:
    // Returns the event to send, or nothing to drop it.
    using BeforeSend = std::function<std::optional<CrashEvent>(CrashEvent)>;
    // Returns the breadcrumb to keep, or nothing to drop it.
    using BeforeBreadcrumb = std::function<std::optional<CrashBreadcrumb>(CrashBreadcrumb)>;

    struct Options {
        QString dsn;
        QString environment;
        QString release;
        BeforeSend beforeSend;             // unset: scrubEvent
        BeforeBreadcrumb beforeBreadcrumb; // unset: scrubBreadcrumb
        std::size_t maxBreadcrumbs = 100;
        runtime::Duration sendTimeout{10000};
        qsizetype maxBodyBytes = 200 * 1024;
    };

    explicit CrashReportClient(Options options);
    ~CrashReportClient();
    CrashReportClient(const CrashReportClient &) = delete;
    CrashReportClient &operator=(const CrashReportClient &) = delete;

    // Checks the address and turns sending on. A missing or unacceptable address leaves sending
    // off (one line on the console says why) and returns false; events are then dropped.
    bool start();
    bool isSending() const { return dsn_.has_value(); }

    // Kept (after the before-breadcrumb hook) with the current UTC time; only the newest
    // `maxBreadcrumbs` stay. Breadcrumbs are kept whether or not sending is on.
    void addBreadcrumb(const runtime::Breadcrumb &breadcrumb);
    // Sent with every later event, under the event's own tags.
    void setTag(const QString &key, const QString &value);

    // Sends the error as an event; true when the service accepted it. Never throws: a failed
    // send is printed to the console and answers false.
    runtime::Task<bool> captureException(std::exception_ptr error, QString stackTrace = {});
    // Fills in what the event leaves empty (id, time, environment, release), adds the kept
    // breadcrumbs and tags, passes it through the before-send hook and sends it.
    runtime::Task<bool> captureEvent(CrashEvent event);

    // The exception part of an event: the error's type and text with the given stack.
    static CrashException exceptionOf(std::exception_ptr error, const QString &stackTrace);

private:
    CrashEvent completed(CrashEvent event) const;
    std::optional<CrashEvent> cleaned(CrashEvent event) const;

    Options options_;
    std::optional<CrashReportDsn> dsn_;
    std::deque<CrashBreadcrumb> breadcrumbs_;
    QMap<QString, QString> tags_;
    QPointer<QNetworkAccessManager> network_;
    std::optional<std::chrono::nanoseconds> quietUntil_; // the service asked us to back off
    runtime::Liveness liveness_;
};

} // namespace velmor
