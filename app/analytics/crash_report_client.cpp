/*
 * Turns exceptions and events into envelopes and posts them to the crash-report service.
 * captureException() wraps an exception for captureEvent(), which fills in the event's gaps,
 * cleans it, fits it into the size limit and sends it with a timeout. Breadcrumbs and tags
 * gathered between events are merged in while the gaps are filled, ahead of the cleaning. start()
 * must have accepted the service address first, otherwise nothing is sent. A 429 answer sets a
 * quiet time during which further events are dropped, not queued.
 */
#include "analytics/crash_report_client.h"

#include "analytics/scrubbing.h"
#include "api/core/http_types.h"
#include "runtime/errors.h"

#include <QCoroNetwork>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUuid>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace velmor {

namespace {

constexpr qsizetype kTruncatedTextLength = 4096;
// The default applies when the answer names no usable delay; the longest keeps a huge value from
// silencing reports for more than an hour.
constexpr std::chrono::seconds kDefaultBackOff{60};
constexpr std::chrono::seconds kLongestBackOff{3600};

const QString &clientName() {
    static const QString name = QStringLiteral("velmorvpn-linux/") + QStringLiteral(VELMORVPN_VERSION);
    return name;
}

// Takes the time from the scheduler, the same source the quiet time uses for its monotonic clock.
QDateTime utcNow() {
    return QDateTime::fromMSecsSinceEpoch(runtime::Scheduler::instance().nowMs(), Qt::UTC);
}

QString isoTime(const QDateTime &time) {
    return time.toUTC().toString(Qt::ISODateWithMs);
}

// The switch has no default, so a compiler can warn when a level is added. The return after it
// serves values outside the enum.
QString levelName(runtime::BreadcrumbLevel level) {
    switch (level) {
    case runtime::BreadcrumbLevel::info:
        return QStringLiteral("info");
    case runtime::BreadcrumbLevel::warning:
        return QStringLiteral("warning");
    case runtime::BreadcrumbLevel::error:
        return QStringLiteral("error");
    }
    return QStringLiteral("info");
}

QString levelName(CrashLevel level) {
    switch (level) {
    case CrashLevel::info:
        return QStringLiteral("info");
    case CrashLevel::warning:
        return QStringLiteral("warning");
    case CrashLevel::error:
        return QStringLiteral("error");
    case CrashLevel::fatal:
        return QStringLiteral("fatal");
    }
    return QStringLiteral("error");
}

// The demangler allocates its result with malloc, so it is released with free(), which accepts the
// null of a failed call. "St13runtime_error" becomes "std::runtime_error"; a name that cannot be
// demangled is used as it is.
QString demangled(const char *name) {
    int status = 0;
    char *readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    QString result = QString::fromUtf8(status == 0 && readable ? readable : name);
    std::free(readable);
    return result;
}

QString truncated(const QString &text) {
    return text.size() <= kTruncatedTextLength ? text : text.left(kTruncatedTextLength) + QStringLiteral("…");
}

QJsonObject breadcrumbJson(const CrashBreadcrumb &breadcrumb) {
    QJsonObject json{{QStringLiteral("timestamp"), isoTime(breadcrumb.timestamp)},
                     {QStringLiteral("category"), breadcrumb.category},
                     {QStringLiteral("level"), levelName(breadcrumb.level)}};
    if (!breadcrumb.message.isEmpty()) {
        json.insert(QStringLiteral("message"), breadcrumb.message);
    }
    if (!breadcrumb.data.isEmpty()) {
        json.insert(QStringLiteral("data"), QJsonObject::fromVariantMap(breadcrumb.data));
    }
    return json;
}

// An absent value is left out, while an empty but present one is sent as an empty string.
QJsonObject exceptionJson(const CrashException &exception) {
    QJsonObject json{{QStringLiteral("type"), exception.type}};
    if (exception.value) {
        json.insert(QStringLiteral("value"), *exception.value);
    }
    if (exception.stackTrace) {
        // Stack texts list the innermost call first; the service wants it last.
        QJsonArray frames;
        const auto lines = exception.stackTrace->split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Walks backwards to turn the order round: "#0 a", "#1 b" gives the frames "#1 b", "#0 a".
        // Each line goes whole into "function" without being parsed, and lines of only blanks are
        // skipped.
        for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
            if (const auto line = it->trimmed(); !line.isEmpty()) {
                frames.append(QJsonObject{{QStringLiteral("function"), line}});
            }
        }
        if (!frames.isEmpty()) {
            json.insert(QStringLiteral("stacktrace"), QJsonObject{{QStringLiteral("frames"), frames}});
        }
    }
    return json;
}

// Empty parts are left out instead of being sent as empty values. The id, timestamp and level are
// written as they stand, so completed() has to run before this.
QByteArray payloadOf(const CrashEvent &event) {
    QJsonObject json{
        {QStringLiteral("event_id"), event.eventId},
        {QStringLiteral("timestamp"), isoTime(event.timestamp)},
        {QStringLiteral("platform"), QStringLiteral("native")},
        {QStringLiteral("level"), levelName(event.level)},
        {QStringLiteral("sdk"), QJsonObject{{QStringLiteral("name"), QStringLiteral("velmorvpn.linux")},
                                            {QStringLiteral("version"), QStringLiteral(VELMORVPN_VERSION)}}},
    };
    if (!event.environment.isEmpty()) {
        json.insert(QStringLiteral("environment"), event.environment);
    }
    if (!event.release.isEmpty()) {
        json.insert(QStringLiteral("release"), event.release);
    }
    if (event.message) {
        json.insert(QStringLiteral("message"), QJsonObject{{QStringLiteral("formatted"), *event.message}});
    }
    if (!event.exceptions.isEmpty()) {
        QJsonArray values;
        for (const auto &exception : event.exceptions) {
            values.append(exceptionJson(exception));
        }
        json.insert(QStringLiteral("exception"), QJsonObject{{QStringLiteral("values"), values}});
    }
    if (!event.breadcrumbs.isEmpty()) {
        QJsonArray values;
        for (const auto &breadcrumb : event.breadcrumbs) {
            values.append(breadcrumbJson(breadcrumb));
        }
        json.insert(QStringLiteral("breadcrumbs"), QJsonObject{{QStringLiteral("values"), values}});
    }
    if (!event.tags.isEmpty()) {
        QJsonObject tags;
        for (auto it = event.tags.cbegin(); it != event.tags.cend(); ++it) {
            tags.insert(it.key(), it.value());
        }
        json.insert(QStringLiteral("tags"), tags);
    }
    if (!event.extra.isEmpty()) {
        json.insert(QStringLiteral("extra"), QJsonObject::fromVariantMap(event.extra));
    }
    return QJsonDocument(json).toJson(QJsonDocument::Compact);
}

// Three lines: the envelope's header, the item's header and the payload. "length" counts the
// payload's bytes without the closing newline, so it must be taken from the very bytes that are
// sent. Compact JSON has no raw line breaks that could split a line.
QByteArray envelopeOf(const CrashEvent &event) {
    const QByteArray payload = payloadOf(event);
    const QJsonObject header{{QStringLiteral("event_id"), event.eventId},
                             {QStringLiteral("sent_at"), isoTime(utcNow())}};
    const QJsonObject item{{QStringLiteral("type"), QStringLiteral("event")},
                           {QStringLiteral("length"), payload.size()},
                           {QStringLiteral("content_type"), QStringLiteral("application/json")}};
    return QJsonDocument(header).toJson(QJsonDocument::Compact) + '\n' +
           QJsonDocument(item).toJson(QJsonDocument::Compact) + '\n' + payload + '\n';
}

// The envelope within `limit` bytes: the oldest breadcrumbs go first, then the extra values,
// then long texts are cut. Empty when even that does not fit.
QByteArray boundedEnvelopeOf(CrashEvent event, qsizetype limit) {
    bool cut = false;
    while (true) {
        QByteArray body = envelopeOf(event);
        if (body.size() <= limit) {
            return body;
        }
        if (!event.breadcrumbs.isEmpty()) {
            // Rounded up so that the last one goes as well: 10 breadcrumbs become 5, then 2, 1 and
            // 0. Halving keeps the number of rebuilt envelopes small.
            event.breadcrumbs.remove(0, (event.breadcrumbs.size() + 1) / 2);
        } else if (!event.extra.isEmpty()) {
            event.extra.clear();
        } else if (!cut) {
            cut = true;
            if (event.message) {
                event.message = truncated(*event.message);
            }
            // The stack text keeps its beginning, which holds the innermost calls. Tags and
            // exception types are not shortened, so an event made large by them ends as an empty
            // result.
            for (auto &exception : event.exceptions) {
                if (exception.value) {
                    exception.value = truncated(*exception.value);
                }
                if (exception.stackTrace) {
                    exception.stackTrace = truncated(*exception.stackTrace);
                }
            }
        } else {
            return {};
        }
    }
}

// Shared between post() and captureEvent(), so that the latter can abort the request after a
// timeout. The pointer turns null by itself when the reply is deleted.
struct Flight {
    QPointer<QNetworkReply> reply;
};

// The status stays 0 when no HTTP answer arrived, for instance after a failed connection; `error`
// then tells why.
struct Answer {
    int status = 0;
    QString error;
    QByteArray retryAfter;
};

// All parameters are taken by value, since a coroutine can outlive the expressions it was called
// with. The network manager may be gone by the time this runs, hence the guarded pointer and the
// check.
runtime::Task<Answer> post(QPointer<QNetworkAccessManager> network, QNetworkRequest request, QByteArray body,
                           std::shared_ptr<Flight> flight) {
    if (!network) {
        throw std::runtime_error("the client is gone");
    }
    QNetworkReply *reply = network->post(request, body);
    // Stored before the wait, or a timeout would find nothing to abort.
    flight->reply = reply;
    // Only the status matters; dropping the answer's body as it comes keeps memory bounded.
    QObject::connect(reply, &QIODevice::readyRead, reply, [reply] { reply->readAll(); });
    co_await reply;
    Answer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Qt also reports HTTP statuses such as 429 as errors, so `error` can be set alongside a real
    // status, and the caller looks at the status first.
    if (reply->error() != QNetworkReply::NoError) {
        answer.error = reply->errorString();
    }
    answer.retryAfter = reply->rawHeader("Retry-After");
    // Deleted later and not at once, because this may be running from the reply's own finished
    // signal.
    reply->deleteLater();
    co_return answer;
}

// "120" gives 120 seconds and "86400" is capped at 3600. An empty header, zero, a negative number
// or the date form gives the default of 60.
std::chrono::seconds backOffOf(const QByteArray &retryAfter) {
    bool ok = false;
    const qint64 seconds = retryAfter.trimmed().toLongLong(&ok);
    if (!ok || seconds <= 0) {
        return kDefaultBackOff;
    }
    return std::min(std::chrono::seconds(seconds), kLongestBackOff);
}

} // namespace

// Checks the address step by step and stops at the first problem, whose text goes to `problem`
// unless that is null. The result holds the key, the project id and the URL to post to.
std::optional<CrashReportDsn> CrashReportDsn::parse(const QString &dsn, QString *problem) {
    const auto fail = [problem](const char *why) -> std::optional<CrashReportDsn> {
        if (problem) {
            *problem = QString::fromLatin1(why);
        }
        return std::nullopt;
    };
    const QString text = dsn.trimmed();
    if (text.isEmpty()) {
        return fail("no service address is set");
    }
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        return fail("the service address cannot be read");
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http")) {
        if (!isLoopbackHost(url.host())) {
            return fail("plain http is accepted only for a loopback host");
        }
    } else if (scheme != QLatin1String("https")) {
        return fail("the service address must use https");
    }
    if (!url.password().isEmpty()) {
        return fail("the service address must not carry a secret key");
    }
    // \A and \z match only the very ends of the text, whereas $ would also accept a trailing
    // newline. Upper-case digits are refused.
    static const QRegularExpression keyForm(QStringLiteral("\\A[0-9a-f]{32}\\z"));
    if (!keyForm.match(url.userName()).hasMatch()) {
        return fail("the service address has no valid public key");
    }
    // Empty segments are skipped, so a trailing slash after the project id does no harm.
    QStringList segments = url.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    static const QRegularExpression projectForm(QStringLiteral("\\A[0-9]+\\z"));
    if (segments.isEmpty() || !projectForm.match(segments.last()).hasMatch()) {
        return fail("the service address has no project id");
    }

    CrashReportDsn result;
    result.publicKey = url.userName();
    // Taking the id off leaves only the path in front of it: "/prefix/42" becomes
    // "/prefix/api/42/envelope/", and "/42" becomes "/api/42/envelope/".
    result.projectId = segments.takeLast();
    // Built from nothing instead of copied, so the user name and any query of the address stay out
    // of the request URL; the key travels in a header. An address without a port gives -1, which
    // leaves the port unset here too.
    QUrl envelope;
    envelope.setScheme(scheme);
    envelope.setHost(url.host());
    envelope.setPort(url.port());
    segments << QStringLiteral("api") << result.projectId << QStringLiteral("envelope");
    envelope.setPath(QLatin1Char('/') + segments.join(QLatin1Char('/')) + QLatin1Char('/'));
    result.envelopeUrl = envelope;
    return result;
}

CrashReportClient::CrashReportClient(Options options)
    : options_(std::move(options)),
      network_(new QNetworkAccessManager) {
    // Redirects are not followed, so a report goes only to the configured host. A 3xx answer
    // counts as a failed send.
    network_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

CrashReportClient::~CrashReportClient() {
    // Revoked before the aborts below: an aborted send can resume during them, and captureEvent()
    // asks this guard before it writes to the client again.
    liveness_.revoke();
    if (network_) {
        // Finish the sends in flight now, so that none waits on a reply that goes with the manager.
        for (auto *reply : network_->findChildren<QNetworkReply *>()) {
            reply->abort();
        }
        network_->deleteLater();
    }
}

// Returns whether reports can be sent. After a false, captureEvent() drops events quietly, so this
// console line is the one that tells why.
bool CrashReportClient::start() {
    QString problem;
    dsn_ = CrashReportDsn::parse(options_.dsn, &problem);
    if (!dsn_) {
        qWarning().noquote() << QStringLiteral("Crash reports are not sent:") << problem;
    }
    return dsn_.has_value();
}

// Cleans the breadcrumb on arrival, so uncleaned data is not held until the next event. A
// beforeBreadcrumb hook replaces the built-in scrubbing instead of adding to it, and can drop the
// breadcrumb by returning nothing.
void CrashReportClient::addBreadcrumb(const runtime::Breadcrumb &breadcrumb) {
    try {
        CrashBreadcrumb kept{breadcrumb.message, breadcrumb.category, breadcrumb.data, breadcrumb.level, utcNow()};
        std::optional<CrashBreadcrumb> cleanedCrumb =
            options_.beforeBreadcrumb ? options_.beforeBreadcrumb(std::move(kept)) : scrubBreadcrumb(std::move(kept));
        if (!cleanedCrumb) {
            return;
        }
        breadcrumbs_.push_back(std::move(*cleanedCrumb));
        // The oldest go first. With a maximum of 0 the new one is removed again at once.
        while (breadcrumbs_.size() > options_.maxBreadcrumbs) {
            breadcrumbs_.pop_front();
        }
    } catch (...) {
        // A breadcrumb the hook cannot clean is not kept at all.
        qWarning().noquote() << QStringLiteral("Crash report breadcrumb dropped: it could not be cleaned");
    }
}

// A later value for the same key replaces the earlier one. It applies to events captured from now
// on, unless an event brings its own value for the key.
void CrashReportClient::setTag(const QString &key, const QString &value) {
    tags_.insert(key, value);
}

CrashException CrashReportClient::exceptionOf(std::exception_ptr error, const QString &stackTrace) {
    CrashException exception;
    if (!stackTrace.isEmpty()) {
        exception.stackTrace = stackTrace;
    }
    try {
        // Rethrowing a null exception pointer is undefined, so this case is settled before the
        // rethrow.
        if (!error) {
            exception.type = QStringLiteral("Error");
            exception.value = runtime::describeException(error);
            return exception;
        }
        // Rethrowing is the way to look inside an exception_ptr. Caught by reference, the object
        // keeps its own class, and typeid names that class and not std::exception. Anything not
        // derived from std::exception lands in the last handler.
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        exception.type = demangled(typeid(e).name());
        exception.value = QString::fromUtf8(e.what());
    } catch (...) {
        exception.type = QStringLiteral("unknown");
        exception.value = runtime::describeException(error);
    }
    return exception;
}

runtime::Task<bool> CrashReportClient::captureException(std::exception_ptr error, QString stackTrace) {
    CrashEvent event;
    // A failure while describing the exception must not escape into the code that is reporting an
    // error, so it becomes false. The event keeps its default level, error.
    try {
        event.exceptions.append(exceptionOf(error, stackTrace));
    } catch (...) {
        co_return false;
    }
    co_return co_await captureEvent(std::move(event));
}

// Fills only what the event leaves open; values set by the caller stay.
CrashEvent CrashReportClient::completed(CrashEvent event) const {
    if (event.eventId.isEmpty()) {
        // Id128 writes the UUID without braces and dashes, which gives the 32 hex digits that an
        // event id has.
        event.eventId = QUuid::createUuid().toString(QUuid::Id128);
    }
    if (!event.timestamp.isValid()) {
        event.timestamp = utcNow();
    }
    if (event.environment.isEmpty()) {
        event.environment = options_.environment;
    }
    if (event.release.isEmpty()) {
        event.release = options_.release;
    }
    QList<CrashBreadcrumb> breadcrumbs(breadcrumbs_.begin(), breadcrumbs_.end());
    // The client's breadcrumbs come first and the event's own last, so cutting from the front
    // drops the oldest of the client's: with a maximum of 100, 98 kept and 5 own make 103, and the
    // first 3 go.
    breadcrumbs.append(event.breadcrumbs);
    if (static_cast<std::size_t>(breadcrumbs.size()) > options_.maxBreadcrumbs) {
        breadcrumbs.remove(0, breadcrumbs.size() - static_cast<qsizetype>(options_.maxBreadcrumbs));
    }
    event.breadcrumbs = std::move(breadcrumbs);
    for (auto it = tags_.cbegin(); it != tags_.cend(); ++it) {
        if (!event.tags.contains(it.key())) {
            event.tags.insert(it.key(), it.value());
        }
    }
    return event;
}

// Works on the completed event, so merged tags and breadcrumbs pass through it too. A beforeSend
// hook takes the place of scrubEvent() and may return nothing to drop the event.
std::optional<CrashEvent> CrashReportClient::cleaned(CrashEvent event) const {
    try {
        if (options_.beforeSend) {
            return options_.beforeSend(std::move(event));
        }
        return scrubEvent(std::move(event));
    } catch (...) {
        // Never send what could not be cleaned.
        qWarning().noquote() << QStringLiteral("Crash report dropped: it could not be cleaned");
        return std::nullopt;
    }
}

runtime::Task<bool> CrashReportClient::captureEvent(CrashEvent event) {
    // Copied because the client may be destroyed while the send is awaited; the code after the
    // wait uses locals and touches a member only if the guard still holds.
    const auto limit = options_.sendTimeout;
    auto flight = std::make_shared<Flight>();
    try {
        if (!dsn_) {
            co_return false;
        }
        // Measured on the monotonic clock, so changing the system time neither shortens nor
        // stretches the quiet time.
        if (quietUntil_ && runtime::Scheduler::instance().monotonic() < *quietUntil_) {
            co_return false;
        }
        const auto ready = cleaned(completed(std::move(event)));
        if (!ready) {
            co_return false;
        }
        // Comes after the cleaning, because a hook or the scrubbing can change the event's size.
        const QByteArray body = boundedEnvelopeOf(*ready, options_.maxBodyBytes);
        if (body.isEmpty()) {
            qWarning().noquote() << QStringLiteral("Crash report not sent: the event is too large");
            co_return false;
        }
        QNetworkRequest request(dsn_->envelopeUrl);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-sentry-envelope"));
        request.setHeader(QNetworkRequest::UserAgentHeader, clientName());
        request.setRawHeader("X-Sentry-Auth", QStringLiteral("Sentry sentry_version=7, sentry_client=%1, sentry_key=%2")
                                                  .arg(clientName(), dsn_->publicKey)
                                                  .toLatin1());

        // Taken before the wait, while the client certainly exists.
        const auto alive = liveness_.guard();
        bool timedOut = false;
        Answer answer;
        try {
            answer = co_await runtime::withTimeout(post(network_, request, body, flight), limit);
        } catch (const runtime::TimeoutError &) {
            timedOut = true;
        }
        if (timedOut) {
            // Null when the request was never posted or its reply is already deleted. Without the
            // abort the request would go on after its result had been given up.
            if (flight->reply) {
                flight->reply->abort();
            }
            qWarning().noquote() << QStringLiteral("Crash report not sent: no answer within %1 ms").arg(limit.count());
            co_return false;
        }
        if (answer.status >= 200 && answer.status < 300) {
            co_return true;
        }
        // The quiet time belongs to the client, so it is skipped when the client is gone. A 429
        // with "120" drops events for the next two minutes; this event is not sent again.
        if (answer.status == 429 && alive) {
            quietUntil_ = runtime::Scheduler::instance().monotonic() + backOffOf(answer.retryAfter);
        }
        qWarning().noquote() << QStringLiteral("Crash report not sent:")
                             << (answer.error.isEmpty() ? QStringLiteral("status %1").arg(answer.status)
                                                        : answer.error);
        co_return false;
    } catch (const std::exception &error) {
        qWarning().noquote() << QStringLiteral("Crash report not sent:") << QString::fromUtf8(error.what());
    } catch (...) {
        qWarning().noquote() << QStringLiteral("Crash report not sent: unknown failure");
    }
    co_return false;
}

} // namespace velmor
