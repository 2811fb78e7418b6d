/*
 * Tags requests with a correlation id, binds them to the account session, shares identical GETs in
 * flight, retries passing failures and turns problem-details bodies into typed exceptions. The
 * steps talk to one another through the request's headers and its extra map, which also travel
 * with the answer and the failure. That makes list order matter: de-duplication builds its key
 * from the stamps that authentication sets, and must settle its entry before the retry step raises
 * the retry count. The mapper reads the ids that the correlation step records. A retry sends the
 * request through the whole client again, so its failure passes these steps more than once.
 */
#include "api/core/interceptors.h"

#include "api/core/qt_http_adapter.h"

#include "config/settings.h"
#include "runtime/errors.h"
#include "runtime/reporting.h"
#include "runtime/scheduler.h"

#include <QDate>
#include <QDateTime>
#include <QDebug>
#include <QRegularExpression>
#include <QTime>
#include <QTimeZone>
#include <QUuid>

#include <algorithm>
#include <array>
#include <system_error>

namespace velmor {

using runtime::Task;

namespace {

const QString kCorrelationHeader = QStringLiteral("X-Correlation-ID");
const QString kRequestIdHeader = QStringLiteral("X-Request-ID");
const QString kAuthorization = QStringLiteral("Authorization");
const QString kBearer = QStringLiteral("Bearer ");

// Marks the request that owns a de-duplication entry, so that only its own answer or failure
// settles the entry (a duplicate's shared failure or an identical request refused before it was
// sent passes the same steps with the same key).
const QString kDedupEntry = QStringLiteral("dedup_entry");

const char *const kSessionEnded = "Account session ended";
const char *const kTransientInvalid = "Transient account token is invalid";

// Kind cancel has two effects: the client runs the failure steps even without callFollowing, and
// the plain runtime_error inside is not a transport failure, so the request is not retried.
HttpClientError cancelled(RequestOptions request, const char *text) {
    const QString message = QString::fromUtf8(text);
    return HttpClientError(HttpErrorKind::cancel, std::move(request), std::nullopt,
                           std::make_exception_ptr(std::runtime_error(text)), message);
}

// Accepts a real bool and nothing else; toBool() alone would also convert numbers and texts such
// as "true".
bool isTrue(const QVariant &value) {
    return value.typeId() == QMetaType::Bool && value.toBool();
}

bool isTransient(const RequestOptions &options) {
    return isTrue(options.extra.value(request_extra::kTransientAuth));
}

// The stamp of a request matches the settings' current account session.
bool stampMatches(const RequestOptions &options, const QString &owner, int revision) {
    // A missing stamp fails the match: an absent owner is not a QString, and an absent revision
    // leaves ok false. A request stamped with revision 3 no longer matches once the settings are
    // at 4.
    const QVariant stampedOwner = options.extra.value(request_extra::kAccountOwner);
    const QVariant stampedRevision = options.extra.value(request_extra::kAuthRevision);
    bool ok = false;
    const int value = stampedRevision.toInt(&ok);
    return stampedOwner.typeId() == QMetaType::QString && stampedOwner.toString() == owner && ok && value == revision;
}

bool isPublicPath(const QString &path) {
    static const std::array<QString, 5> words{QStringLiteral("/auth/login"), QStringLiteral("/auth/register"),
                                              QStringLiteral("/auth/signup"), QStringLiteral("/api/health"),
                                              QStringLiteral("/api/ready")};
    return std::any_of(words.begin(), words.end(), [&path](const QString &word) { return path.contains(word); });
}

} // namespace

// Failures of the connection itself, below HTTP: the operating system's (std::system_error) or
// those Qt's network stack reports for a socket.
bool isSocketFailure(const std::exception_ptr &error) {
    // Rethrowing a null exception_ptr is undefined, so a failure without an inner error is
    // answered first.
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error &) {
        return true;
    } catch (const NetworkReplyError &reply) {
        // Codes not listed, such as SslHandshakeFailedError, are no socket failure here;
        // isBrokenExchange looks at that one separately.
        switch (reply.code()) {
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::RemoteHostClosedError:
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::TimeoutError:
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::UnknownNetworkError:
        case QNetworkReply::ProxyConnectionRefusedError:
        case QNetworkReply::ProxyConnectionClosedError:
        case QNetworkReply::ProxyNotFoundError:
        case QNetworkReply::ProxyTimeoutError:
            return true;
        default:
            return false;
        }
    } catch (...) {
    }
    // An exception of another type was swallowed above and counts as no socket failure.
    return false;
}

namespace {

// An HTTP protocol failure, or a TLS handshake that the other side cut off (not one that failed
// on a certificate or a protocol version).
bool isBrokenExchange(const std::exception_ptr &error) {
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const NetworkReplyError &reply) {
        if (reply.code() == QNetworkReply::ProtocolFailure) {
            return true;
        }
        if (reply.code() == QNetworkReply::SslHandshakeFailedError) {
            // The handshake code alone does not tell a dropped connection from a refused
            // certificate, so the text decides. It is lowered first because the phrases below are
            // in lower case.
            const QString text = reply.text().toLower();
            return text.contains(QLatin1String("connection terminated")) ||
                   text.contains(QLatin1String("connection reset")) ||
                   text.contains(QLatin1String("connection closed"));
        }
    } catch (...) {
    }
    return false;
}

} // namespace

// Whether a failure is the network's and worth another try: the connection could not be
// opened, broke, or timed out. Refusals, certificate problems and cancels are not.
bool isTransientTransportFailure(const HttpClientError &error) {
    switch (error.kind()) {
    case HttpErrorKind::connectionError:
    case HttpErrorKind::connectionTimeout:
    case HttpErrorKind::sendTimeout:
    case HttpErrorKind::receiveTimeout:
        return true;
    case HttpErrorKind::unknown:
        // An unknown kind says nothing about the cause, so the inner error is examined, first for
        // a broken exchange and then, below, for a socket failure.
        if (isBrokenExchange(error.inner())) {
            return true;
        }
        break;
    case HttpErrorKind::badCertificate:
    case HttpErrorKind::badResponse:
    case HttpErrorKind::cancel:
        break;
    }
    // Also reached by the three kinds above, so their inner error decides. A cancel that came from
    // a token has no inner error and gives false.
    return isSocketFailure(error.inner());
}

namespace {

bool isRetryableStatus(int status) {
    return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// GET and HEAD can be repeated without changing anything on the server. A POST is repeated just
// for the paths named below; other methods, such as PUT and DELETE, are not retried.
bool isRetryableRequest(const RequestOptions &options) {
    // Upper-cased for the comparison, so "get" is retryable, although requestKey shares requests
    // just for the exact "GET".
    const QByteArray method = options.method.toUpper();
    if (method == "GET" || method == "HEAD") {
        return true;
    }
    if (method != "POST") {
        return false;
    }
    return options.path.contains(QLatin1String("tunnel-details")) ||
           options.path.contains(QLatin1String("locations-new")) ||
           options.path.contains(QLatin1String("provision-peer"));
}

// "Wed, 21 Oct 2015 07:28:00" (English names) as UTC; invalid when it does not read.
QDateTime parseHttpDate(const QString &text) {
    // The caller has already removed " GMT", which this pattern would refuse. \z demands the true
    // end of the text, while $ would also accept a trailing newline.
    static const QRegularExpression pattern(
        QStringLiteral(R"(^([A-Za-z]{3}), (\d{2}) ([A-Za-z]{3}) (\d{4}) (\d{2}):(\d{2}):(\d{2})\z)"));
    static const QStringList days{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const QStringList months{"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto match = pattern.match(text);
    // The weekday must be one of the names, but it is not compared with the date.
    if (!match.hasMatch() || !days.contains(match.captured(1))) {
        return {};
    }
    // An unknown month gives index -1 and so 0, which is refused below; "Oct" has index 9 and
    // gives 10.
    const int month = months.indexOf(match.captured(3)) + 1;
    const QDate date(match.captured(4).toInt(), month, match.captured(2).toInt());
    const QTime time(match.captured(5).toInt(), match.captured(6).toInt(), match.captured(7).toInt());
    if (month == 0 || !date.isValid() || !time.isValid()) {
        return {};
    }
    return QDateTime(date, time, QTimeZone::utc());
}

// Problem-details fields of the wrong type fail the mapping.
class ProblemDetailsTypeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A missing key gives an invalid QVariant and a JSON null one of type Nullptr; both mean that the
// field was not given.
bool isAbsent(const QVariant &value) {
    return !value.isValid() || value.typeId() == QMetaType::Nullptr;
}

// Returns nullopt for an absent or null field and throws for another type. An empty text counts as
// given.
std::optional<QString> textField(const QVariantMap &body, const QString &name) {
    const QVariant value = body.value(name);
    if (isAbsent(value)) {
        return std::nullopt;
    }
    if (value.typeId() != QMetaType::QString) {
        throw ProblemDetailsTypeError(QStringLiteral("problem details: \"%1\" is not a text").arg(name).toStdString());
    }
    return value.toString();
}

// Checks the type and drops the value: an absent field passes, a present one must have one of the
// listed types.
void checkField(const QVariantMap &body, const QString &name, std::initializer_list<int> types, const char *what) {
    const QVariant value = body.value(name);
    if (isAbsent(value) || std::find(types.begin(), types.end(), value.typeId()) != types.end()) {
        return;
    }
    throw ProblemDetailsTypeError(
        QStringLiteral("problem details: \"%1\" is not %2").arg(name, QString::fromLatin1(what)).toStdString());
}

// make_exception_ptr stores the static type of its argument, so each case builds its own class.
// Building through an ApiException variable would slice the subclass away and handlers for it
// would no longer match.
std::exception_ptr problemException(QString message, int status, std::optional<QString> correlationId,
                                    std::optional<QString> requestId) {
    switch (status) {
    case 401:
        return std::make_exception_ptr(UnauthorizedException(message, status, correlationId, requestId));
    case 403:
        return std::make_exception_ptr(ForbiddenException(message, status, correlationId, requestId));
    case 422:
        return std::make_exception_ptr(ValidationException(message, status, correlationId, requestId));
    case 429:
        return std::make_exception_ptr(RateLimitException(message, status, correlationId, requestId));
    case 500:
    case 502:
    case 503:
    case 504:
        return std::make_exception_ptr(ServerException(message, status, correlationId, requestId));
    default:
        // A status without its own class, such as 404, becomes a plain ApiException.
        return std::make_exception_ptr(ApiException(message, status, correlationId, requestId));
    }
}

// Fallback text for a body with neither detail nor title; the status groups match those of
// problemException.
QString defaultProblemMessage(int status) {
    switch (status) {
    case 401:
        return QStringLiteral("Authentication required");
    case 403:
        return QStringLiteral("Access forbidden");
    case 422:
        return QStringLiteral("Validation failed");
    case 429:
        return QStringLiteral("Rate limit exceeded");
    case 500:
    case 502:
    case 503:
    case 504:
        return QStringLiteral("Server error occurred");
    default:
        return QStringLiteral("An error occurred");
    }
}

// Tells whether the mapper has already dealt with this failure; the typed exception it puts inside
// serves as the mark.
bool carriesApiException(const HttpClientError &error) {
    if (!error.inner()) {
        return false;
    }
    try {
        std::rethrow_exception(error.inner());
    } catch (const ApiException &) {
        return true;
    } catch (...) {
    }
    return false;
}

// Nullopt means that the request owns no entry: it was not shareable, or it waited on another
// request's entry.
std::optional<quint64> dedupEntryOf(const RequestOptions &options) {
    const QVariant value = options.extra.value(kDedupEntry);
    if (!value.isValid()) {
        return std::nullopt;
    }
    return value.toULongLong();
}

} // namespace

// --- ApiException ----------------------------------------------------------------------------

namespace {
QString apiExceptionText(const QString &message, int status, const std::optional<QString> &correlationId,
                         const std::optional<QString> &requestId) {
    // Absent ids are left out: "Not found | Status: 404 | Correlation: abc" has no request part.
    QString text = message + QStringLiteral(" | Status: ") + QString::number(status);
    if (correlationId) {
        text += QStringLiteral(" | Correlation: ") + *correlationId;
    }
    if (requestId) {
        text += QStringLiteral(" | Request: ") + *requestId;
    }
    return text;
}
} // namespace

// The base is initialised first, so the text is complete before the parameters are moved into the
// members.
ApiException::ApiException(QString message, int status, std::optional<QString> correlationId,
                           std::optional<QString> requestId)
    : std::runtime_error(apiExceptionText(message, status, correlationId, requestId).toStdString()),
      message_(std::move(message)),
      status_(status),
      correlationId_(std::move(correlationId)),
      requestId_(std::move(requestId)) {}

// Gives the same text as what(), rebuilt from the members as a QString.
QString ApiException::toString() const {
    return apiExceptionText(message_, status_, correlationId_, requestId_);
}

// --- CorrelationIdInterceptor ----------------------------------------------------------------

std::optional<QString> CorrelationIdInterceptor::getCorrelationId(const RequestOptions &options) {
    return options.headers.value(kCorrelationHeader);
}

std::optional<QString> CorrelationIdInterceptor::getRequestId(const RequestOptions &options) {
    // The id is read from extra, where onResponse or onError put it; before an answer has arrived
    // there is normally none.
    const QVariant value = options.extra.value(request_extra::kRequestId);
    if (isAbsent(value)) {
        return std::nullopt;
    }
    return value.toString();
}

Task<RequestStep> CorrelationIdInterceptor::onRequest(RequestOptions options) {
    // A retry arrives with the header of its first attempt and keeps it.
    if (!options.headers.contains(kCorrelationHeader)) {
        options.headers.set(kCorrelationHeader, QUuid::createUuid().toString(QUuid::WithoutBraces).toLower());
    }
    co_return RequestStep::next(std::move(options));
}

Task<ResponseStep> CorrelationIdInterceptor::onResponse(HttpResponse response) {
    // The server's id is copied into the request's extra so that getRequestId can find it from the
    // request alone.
    if (const auto requestId = response.headers.value(kRequestIdHeader)) {
        response.request.extra.insert(request_extra::kRequestId, *requestId);
    }
    co_return ResponseStep::next(std::move(response));
}

Task<ErrorStep> CorrelationIdInterceptor::onError(HttpClientError error) {
    // A failure without an answer, such as a time-out, has no headers to take an id from.
    if (error.response()) {
        if (const auto requestId = error.response()->headers.value(kRequestIdHeader)) {
            // Changes the failure's own request, which is the one ProblemDetailsMapper reads; this
            // step must therefore stand before the mapper in the list.
            error.request().extra.insert(request_extra::kRequestId, *requestId);
        }
    }
    co_return ErrorStep::next(std::move(error));
}

// --- AuthInterceptor -------------------------------------------------------------------------

AuthInterceptor::AuthInterceptor(std::shared_ptr<Settings> settings) : settings_(std::move(settings)) {}

Task<RequestStep> AuthInterceptor::onRequest(RequestOptions options) {
    // Held locally: the interceptor may go while the token read is pending.
    const std::shared_ptr<Settings> settings = settings_;
    // Checked before anything is stamped, so a request does not get the marks of an account that
    // has ended.
    if (!settings->owner()->isActive()) {
        co_return RequestStep::reject(cancelled(std::move(options), kSessionEnded));
    }

    // Stamps already present are kept. A retry thus still carries those of its first attempt, and
    // if the account has changed since, the match below fails instead of sending the request for
    // the new account.
    if (!options.extra.contains(request_extra::kAccountOwner)) {
        options.extra.insert(request_extra::kAccountOwner, settings->accountOwner());
    }
    if (!options.extra.contains(request_extra::kAuthRevision)) {
        options.extra.insert(request_extra::kAuthRevision, settings->authRevision());
    }

    // Comes after the stamping because validateResponseOwnership also checks the stamps on answers
    // to public paths. No token is read or added for these.
    if (isPublicPath(options.path)) {
        co_return RequestStep::next(std::move(options));
    }

    // A transient request brings its own Authorization header, which is checked but not replaced.
    // Something must follow the prefix: "Bearer " alone has 7 characters, the size of kBearer, and
    // is refused.
    if (isTransient(options)) {
        const auto header = options.headers.value(kAuthorization);
        const bool valid = settings->owner()->isActive() &&
                           stampMatches(options, settings->accountOwner(), settings->authRevision()) && header &&
                           header->startsWith(kBearer) && header->size() > kBearer.size();
        if (!valid) {
            co_return RequestStep::reject(cancelled(std::move(options), kTransientInvalid));
        }
        co_return RequestStep::next(std::move(options));
    }

    std::optional<QString> token;
    try {
        token = co_await settings->getAccessToken();
    } catch (const runtime::StateError &) {
        // A StateError from the read is reported as the end of the session, so as a cancel; other
        // errors below keep their cause as the inner error of an unknown failure.
        co_return RequestStep::reject(cancelled(std::move(options), kSessionEnded));
    } catch (...) {
        co_return RequestStep::reject(
            HttpClientError(HttpErrorKind::unknown, std::move(options), std::nullopt, std::current_exception()));
    }

    // The account may have changed while the token was read: a request stamped for the old one
    // must not go out with the new token.
    if (!settings->owner()->isActive() || !stampMatches(options, settings->accountOwner(), settings->authRevision())) {
        co_return RequestStep::reject(cancelled(std::move(options), kSessionEnded));
    }
    // set() replaces the header of an earlier attempt, so a retry goes out with the token just
    // read. Without a token the headers stay as they came.
    if (token && !token->isEmpty()) {
        options.headers.set(kAuthorization, kBearer + *token);
    }
    co_return RequestStep::next(std::move(options));
}

// Throws a cancel when the answer no longer belongs to the current session. The response is taken
// by value, so the reference to its request stays valid in this frame across the wait for the
// token.
Task<void> AuthInterceptor::validateResponseOwnership(HttpResponse response) {
    const std::shared_ptr<Settings> settings = settings_;
    const RequestOptions &request = response.request;
    const auto header = request.headers.value(kAuthorization);

    bool belongs = false;
    if (isTransient(request)) {
        // The header is not compared with the stored token here, because a transient request's
        // token did not come from the settings.
        belongs = settings->owner()->isActive() &&
                  stampMatches(request, settings->accountOwner(), settings->authRevision()) && header &&
                  header->startsWith(kBearer);
    } else {
        std::optional<QString> token;
        if (settings->owner()->isActive()) {
            try {
                token = co_await settings->getAccessToken();
            } catch (...) {
                // Unreadable counts as no token: an answer sent with one then does not belong.
                token.reset();
            }
        }
        // Activity and stamps are checked after the token read, since the session may have changed
        // during it. A request sent without a header needs no token match, which covers public
        // paths. If it was sent with "Bearer a" and the token is now "b", the answer does not
        // belong even when the stamps match.
        belongs = settings->owner()->isActive() &&
                  stampMatches(request, settings->accountOwner(), settings->authRevision()) &&
                  (!header || (token && *header == kBearer + *token));
    }
    if (!belongs) {
        throw cancelled(request, kSessionEnded);
    }
}

Task<ResponseStep> AuthInterceptor::onResponse(HttpResponse response) {
    try {
        co_await validateResponseOwnership(response);
    } catch (const HttpClientError &error) {
        // The rejection starts the failure steps from the first interceptor, so the de-duplication
        // entry of this request can still be settled there.
        co_return ResponseStep::reject(error);
    }
    co_return ResponseStep::next(std::move(response));
}

Task<ErrorStep> AuthInterceptor::onError(HttpClientError error) {
    const std::shared_ptr<Settings> settings = settings_;
    try {
        // Read before the wait and handed to clearSignInData, so the call names the session that
        // was checked and not one that began meanwhile.
        const int revision = settings->authRevision();
        const RequestOptions &request = error.request();
        const auto header = request.headers.value(kAuthorization);
        // A 401 counts against the stored sign-in just when the request used it: transient
        // requests, requests stamped for another session and requests without a header are left
        // out, as is the time while a session is being validated. A login refused with 401
        // normally has no header and so clears nothing.
        if (settings->owner()->isActive() && error.response() && error.response()->statusCode == 401 &&
            !isTransient(request) && !settings->validatingSession() &&
            stampMatches(request, settings->accountOwner(), revision) && header) {
            const std::optional<QString> token = co_await settings->getAccessToken();
            // Only the token this request was sent with is known to be rejected.
            if (token && *header == kBearer + *token) {
                co_await settings->clearSignInData(revision);
                runtime::reporter().addBreadcrumb({QStringLiteral("api.auth"),
                                                   runtime::BreadcrumbLevel::warning,
                                                   QStringLiteral("Auth token rejected (401)"),
                                                   {}});
            }
        }
    } catch (...) {
        // Clearing is best effort; the failure that got us here is what the caller needs.
    }
    // The 401 itself is passed on unchanged, whether or not the sign-in data was cleared.
    co_return ErrorStep::next(std::move(error));
}

// --- DedupInterceptor ------------------------------------------------------------------------

struct DedupInterceptor::Pending {
    // Tells this entry from a later one under the same key, so an old request cannot settle its
    // successor.
    quint64 id = 0;
    // Duplicates wait on futures of this completer; the request that owns the entry completes it
    // once.
    runtime::Completer<HttpResponse> completion;
};

// An empty key means that the request is not shared: it neither waits on another nor registers an
// entry.
QString DedupInterceptor::requestKey(const RequestOptions &options) {
    if (options.method != "GET" || isTransient(options)) {
        return {};
    }
    const QVariant count = options.extra.value(request_extra::kRetryCount);
    // A retry goes out on its own. As the count makes the key empty, takeEntry finds nothing for a
    // retried request either.
    if (count.isValid() && count.toInt() >= 1) {
        return {};
    }
    return options.extra.value(request_extra::kAccountOwner).toString() + QLatin1Char(':') +
           options.extra.value(request_extra::kAuthRevision).toString() + QLatin1Char(':') +
           QString::fromLatin1(options.method) + QLatin1Char(':') + options.uri().toString(QUrl::FullyEncoded);
}

Task<RequestStep> DedupInterceptor::onRequest(RequestOptions options) {
    const QString key = requestKey(options);
    if (key.isEmpty()) {
        co_return RequestStep::next(std::move(options));
    }

    // No co_await lies between a failed lookup and the insert below, so on one thread two
    // identical requests cannot both become the owner.
    if (const auto found = inFlight_.constFind(key); found != inFlight_.constEnd()) {
        // Nothing of `this` is touched after the wait: the interceptor may be gone by then.
        const runtime::Future<HttpResponse> shared = found.value()->completion.future();
        try {
            HttpResponse answer = co_await shared;
            // Resolved without callFollowing, so the shared answer goes straight to this caller
            // and skips the answer steps.
            co_return RequestStep::resolve(std::move(answer));
        } catch (const HttpClientError &error) {
            // The client throws this at once, except for kind cancel, which still runs the failure
            // steps. The error carries the owner's request and entry id, but that entry has
            // already been removed, so takeEntry finds no match.
            co_return RequestStep::reject(error);
        } catch (...) {
            co_return RequestStep::reject(
                HttpClientError(HttpErrorKind::unknown, std::move(options), std::nullopt, std::current_exception()));
        }
    }

    auto pending = std::make_shared<Pending>();
    pending->id = ++lastEntryId_;
    // The id is copied into the request before the pointer is moved into the map; after the move
    // pending is null.
    options.extra.insert(kDedupEntry, pending->id);
    inFlight_.insert(key, std::move(pending));
    co_return RequestStep::next(std::move(options));
}

// Removes and returns the entry this request owns, or null when it owns none, so an entry is
// settled at most once.
std::shared_ptr<DedupInterceptor::Pending> DedupInterceptor::takeEntry(const RequestOptions &options) {
    const auto id = dedupEntryOf(options);
    if (!id) {
        return nullptr;
    }
    // The key is computed anew, so method, URL and session stamps must still be as they were in
    // onRequest. If another step changed the URL, the entry would not be found and its duplicates
    // would go on waiting.
    const QString key = requestKey(options);
    const auto found = inFlight_.find(key);
    if (key.isEmpty() || found == inFlight_.end() || found.value()->id != *id) {
        return nullptr;
    }
    // The pointer is copied before the erase, which drops the map's own reference. Removing the
    // entry before it is completed lets a request made by a resumed waiter start afresh instead of
    // joining a finished one.
    auto pending = found.value();
    inFlight_.erase(found);
    return pending;
}

Task<ResponseStep> DedupInterceptor::onResponse(HttpResponse response) {
    if (const auto pending = takeEntry(response.request)) {
        // Waiters get a copy of the answer as it stands at this step; changes by later
        // interceptors do not reach them.
        pending->completion.complete(response);
    }
    co_return ResponseStep::next(std::move(response));
}

Task<ErrorStep> DedupInterceptor::onError(HttpClientError error) {
    if (const auto pending = takeEntry(error.request())) {
        // Duplicates fail with the failure as it stands here, even if the retry step later turns
        // the owner's request into a success.
        pending->completion.completeError(std::make_exception_ptr(error));
    }
    co_return ErrorStep::next(std::move(error));
}

// --- RetryInterceptor ------------------------------------------------------------------------

namespace {
// Indexed by the number of retries already made: 1 s before the first, 2 s before the second, 4 s
// before the third.
constexpr std::array<std::chrono::milliseconds, RetryInterceptor::kMaxRetries> kBackoff{
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)};
constexpr std::chrono::milliseconds kDefaultRetryAfter = std::chrono::seconds(1);
// A server may ask for any wait; beyond a day the request is as good as lost, and the bound keeps
// the arithmetic of absurd values in range.
constexpr std::chrono::seconds kLongestRetryAfter = std::chrono::hours(24);
// An exclusive bound: the jitter lies between 0 and 999 ms.
constexpr int kMaxJitterMs = 1000;
} // namespace

// The client owns its interceptors, so a shared pointer back to it would form a cycle and neither
// would be freed. An empty jitter is replaced by a random one; a given one makes the delays
// predictable.
RetryInterceptor::RetryInterceptor(std::weak_ptr<HttpClient> client, Jitter jitter)
    : client_(std::move(client)),
      jitter_(std::move(jitter)) {
    if (!jitter_) {
        // The generator sits behind a shared pointer because the lambda's call operator is const
        // and std::function needs a copyable target; copies draw from the same generator.
        jitter_ = [random = std::make_shared<std::mt19937>(std::random_device{}())] {
            return std::uniform_int_distribution<int>(0, kMaxJitterMs - 1)(*random);
        };
    }
}

// Reads both forms of the header, whole seconds or an HTTP date, and bounds the result to between
// zero and a day. A missing or unreadable value gives 1 s.
std::chrono::milliseconds RetryInterceptor::retryAfterDelay(const HttpResponse &response) {
    const auto header = response.headers.value(QStringLiteral("Retry-After"));
    if (!header) {
        return kDefaultRetryAfter;
    }
    const QString text = header->trimmed();
    static const QRegularExpression integer(QStringLiteral(R"(^[+-]?\d+\z)"));
    if (integer.match(text).hasMatch()) {
        bool ok = false;
        const qlonglong seconds = text.toLongLong(&ok);
        if (!ok) {
            // Too many digits for any number: a wait far longer than the bound.
            return text.startsWith(QLatin1Char('-')) ? std::chrono::milliseconds(0) : kLongestRetryAfter;
        }
        // "120" gives 120 s, "-5" gives 0 and "200000" is cut to 86400 s. Clamping before the
        // conversion keeps the later change to milliseconds from overflowing.
        return std::chrono::seconds(std::clamp<qlonglong>(seconds, 0, kLongestRetryAfter.count()));
    }
    const QDateTime at = parseHttpDate(QString(text).remove(QStringLiteral(" GMT")));
    if (!at.isValid()) {
        return kDefaultRetryAfter;
    }
    // Uses the scheduler's clock, the same service that later does the waiting. A date 30 s ahead
    // gives 30000 ms; one in the past is negative and becomes 0.
    const qint64 delay = at.toMSecsSinceEpoch() - runtime::Scheduler::instance().nowMs();
    return std::chrono::milliseconds(
        std::clamp<qint64>(delay, 0, std::chrono::milliseconds(kLongestRetryAfter).count()));
}

Task<ErrorStep> RetryInterceptor::onError(HttpClientError error) {
    if (!isRetryableRequest(error.request())) {
        co_return ErrorStep::next(std::move(error));
    }
    const auto &response = error.response();
    const bool retryableStatus = response && isRetryableStatus(response->statusCode);
    // An answer with a retryable status is enough; otherwise the failure must come from the
    // transport. A 404, for example, is passed on at once.
    if (!retryableStatus && !isTransientTransportFailure(error)) {
        co_return ErrorStep::next(std::move(error));
    }
    const QVariant count = error.request().extra.value(request_extra::kRetryCount);
    // The count lives in the request itself, so the limit holds across nested fetches without any
    // state in the interceptor.
    const int attempt = count.isValid() ? count.toInt() : 0;
    if (attempt >= kMaxRetries) {
        co_return ErrorStep::next(std::move(error));
    }

    std::chrono::milliseconds delay{0};
    // Retry-After is honoured for 429 and no other status; a 503 that carries the header still
    // waits by the backoff table.
    if (response && response->statusCode == 429) {
        delay = retryAfterDelay(*response);
    } else {
        // With one retry made and a jitter of 250 the wait is 2250 ms. max() keeps a negative
        // count from indexing before the table, and clamp() bounds whatever a supplied jitter
        // function returns.
        delay = kBackoff[std::max(attempt, 0)] + std::chrono::milliseconds(std::clamp(jitter_(), 0, kMaxJitterMs - 1));
    }
    // Held locally: the interceptor may go during the wait.
    const std::weak_ptr<HttpClient> weakClient = client_;
    // A cancel during this wait is noticed by the fetch below, which checks the token before it
    // sends anything.
    co_await runtime::Scheduler::instance().sleep(delay);

    // Raised before the request is copied, so the next attempt's own onError sees the new count.
    // Retries therefore nest: the second runs inside the first one's fetch, and the innermost
    // result travels back out.
    error.request().extra.insert(request_extra::kRetryCount, attempt + 1);
    const std::shared_ptr<HttpClient> client = weakClient.lock();
    // With the client gone nothing can be sent, so the failure that led here is passed on.
    if (!client) {
        co_return ErrorStep::next(std::move(error));
    }
    // The whole request again, cancel token and headers included (the same correlation id); the
    // authentication step sets the token afresh.
    RequestOptions again = error.request();
    try {
        HttpResponse answer = co_await client->fetch(std::move(again));
        // The answer has already passed the answer steps inside the nested fetch, so it ends the
        // failure steps here.
        co_return ErrorStep::resolve(std::move(answer));
    } catch (const HttpClientError &later) {
        // The latest failure replaces the first one for the interceptors that follow, although it
        // has already passed the failure steps of the nested fetch.
        co_return ErrorStep::next(later);
    }
}

// --- ProblemDetailsMapper --------------------------------------------------------------------

Task<ErrorStep> ProblemDetailsMapper::onError(HttpClientError error) {
    // A reference into error, which must not be moved from while response is still in use.
    const auto &response = error.response();
    // A retried request's last failure comes back through this step once per attempt; it is
    // mapped the first time only.
    if (!response || response->data.typeId() != QMetaType::QVariantMap || carriesApiException(error)) {
        co_return ErrorStep::next(std::move(error));
    }
    const QVariantMap body = response->data.toMap();
    // The "type" member is what marks the body as problem details here; other JSON objects are
    // passed on unmapped.
    if (!body.contains(QStringLiteral("type"))) {
        co_return ErrorStep::next(std::move(error));
    }

    std::optional<QString> title;
    std::optional<QString> detail;
    try {
        // Called just for its check: a "type" that is not a text throws, and its value is not
        // needed.
        textField(body, QStringLiteral("type"));
        title = textField(body, QStringLiteral("title"));
        detail = textField(body, QStringLiteral("detail"));
        checkField(body, QStringLiteral("errors"), {QMetaType::QVariantMap}, "an object");
        // A fraction such as 2.5 is held as a double and fails this check.
        checkField(body, QStringLiteral("retry_after"),
                   {QMetaType::Int, QMetaType::UInt, QMetaType::LongLong, QMetaType::ULongLong}, "an integer");
    } catch (const ProblemDetailsTypeError &) {
        // A malformed body changes the kind to unknown and keeps the answer, with the type error
        // inside as the cause.
        co_return ErrorStep::next(
            HttpClientError(HttpErrorKind::unknown, error.request(), response, std::current_exception()));
    }

    const int status = response->statusCode;
    // An empty detail still counts as given and wins over the title; the default text is used when
    // both are absent.
    const QString message = detail ? *detail : title ? *title : defaultProblemMessage(status);
    const auto exception =
        problemException(message, status, CorrelationIdInterceptor::getCorrelationId(error.request()),
                         CorrelationIdInterceptor::getRequestId(error.request()));
    QString text;
    try {
        // An exception_ptr gives no access to its object, so it is thrown and caught by its base
        // class to obtain the text.
        std::rethrow_exception(exception);
    } catch (const ApiException &mapped) {
        text = mapped.toString();
    }
    qDebug().noquote() << QStringLiteral("❌ API Error: ") + text;
    // Kind, request and answer stay as they were; the typed exception becomes the inner error, by
    // which carriesApiException recognises the failure on a later pass.
    co_return ErrorStep::next(HttpClientError(error.kind(), error.request(), response, exception, text));
}

} // namespace velmor
