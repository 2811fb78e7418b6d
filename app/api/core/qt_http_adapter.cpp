/*
 * Carries out HTTP requests over Qt's network access manager and hands each back as an awaitable
 * response or a typed failure. A request passes the closed and cancel checks, is counted as in
 * flight, waits for a turn of its origin if connections are limited, and then makes one exchange
 * per redirect hop. Signals of the reply drive a watch that holds the phase time-outs and the
 * first abort reason, and the finished signal leaves a snapshot from which the result is judged.
 * All requests of an adapter share one state object, which they keep alive themselves, so a gentle
 * close lets them run out while a forced one aborts them. A renewable wrapper swaps the whole
 * transport for a fresh one and drains the old. The counters and tables have no locks and rely on
 * a single thread.
 */
#include "api/core/qt_http_adapter.h"

#include "runtime/completer.h"
#include "runtime/scheduler.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>

#include <deque>
#include <vector>

namespace velmor {

namespace {

// Dynamic properties by which refuse leaves its verdict on the reply; the finished handler copies
// them into the snapshot before the reply is deleted.
const char *const kRefusedKind = "velmorRefusedKind";
const char *const kRefusedMessage = "velmorRefusedMessage";

const QString kClosedAdapter = QStringLiteral("closed adapter");

// What a finished reply left: read inside its `finished` signal, so the reply itself can go at
// once and nothing touches it after that.
struct ReplySnapshot {
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;
    QVariant status;
    QString reason;
    QList<QNetworkReply::RawHeaderPair> headers;
    QByteArray body;
    // Set when refuse was called on the reply. It takes precedence over the abort reason and over
    // Qt's own error when the result is judged.
    std::optional<HttpErrorKind> refusedKind;
    QString refusedMessage;
};

// One reply in flight: its phase, the time-out of that phase, and why we aborted it if we did.
struct ReplyWatch : std::enable_shared_from_this<ReplyWatch> {
    // Phases move forward only. A request without a body skips sending, and an answer that starts
    // early ends sending at once.
    enum class Phase { connecting, sending, receiving };

    // Clears itself when Qt deletes the reply, so a late time-out or cancel finds null instead of
    // a dangling pointer.
    QPointer<QNetworkReply> reply;
    Phase phase = Phase::connecting;
    bool hasBody = false;
    // Zero or less means that the phase has no time limit.
    runtime::Duration connectLimit{0};
    runtime::Duration sendLimit{0};
    runtime::Duration receiveLimit{0};
    runtime::Timer timer;
    bool certificateProblem = false;
    std::optional<HttpErrorKind> abortKind;
    QString abortMessage;
    std::exception_ptr abortInner;
    // Filled once, when the reply finishes. From then on no timer is armed and no abort is
    // accepted, so a late event cannot change the outcome.
    std::optional<ReplySnapshot> snapshot;

    // Replaces the running timer, so at most one limit applies at a time. The old timer is
    // cancelled before the early return, so entering a phase without a limit also ends the limit
    // of the phase before.
    void arm(runtime::Duration limit, HttpErrorKind kind, const char *what) {
        timer.cancel();
        if (limit <= runtime::Duration::zero() || snapshot) {
            return;
        }
        // The timer holds the watch weakly: a pending time-out must not keep a finished request's
        // watch alive.
        std::weak_ptr<ReplyWatch> weak = weak_from_this();
        timer = runtime::Scheduler::instance().schedule(limit, [weak, kind, limit, what] {
            if (auto self = weak.lock()) {
                self->abortWith(kind,
                                QStringLiteral("%1 time-out after %2 ms").arg(QLatin1String(what)).arg(limit.count()));
            }
        });
    }

    void armPhase() {
        switch (phase) {
        case Phase::connecting:
            arm(connectLimit, HttpErrorKind::connectionTimeout, "connect");
            break;
        case Phase::sending:
            arm(sendLimit, HttpErrorKind::sendTimeout, "send");
            break;
        case Phase::receiving:
            arm(receiveLimit, HttpErrorKind::receiveTimeout, "receive");
            break;
        }
    }

    // The connection is up: the body goes out next, or the answer is awaited.
    void connected() {
        // Several signals report the connection, and the later ones must neither set the phase
        // back nor restart its timer.
        if (phase == Phase::connecting) {
            phase = hasBody ? Phase::sending : Phase::receiving;
            armPhase();
        }
    }

    // Each progress report restarts the send timer, so the limit bounds a stall and not the whole
    // upload. With a limit of 5 s, an upload of 20 s passes as long as reports come less than 5 s
    // apart.
    void uploaded(qint64 sent, qint64 total) {
        if (sent > 0) {
            connected();
        }
        if (phase != Phase::sending) {
            return;
        }
        // The last byte is out, so the wait for the answer begins. With a total of 100, a report
        // of 60 stays in sending and one of 100 moves on to receiving. An unknown total is not
        // positive, and then the first sign of the answer ends the phase.
        if (total > 0 && sent >= total) {
            phase = Phase::receiving;
        }
        armPhase();
    }

    // Bytes (or headers) of the answer arrived.
    void received() {
        connected();
        // Set whatever connected chose, because a server may answer before the whole body is sent.
        // Rearming on every arrival makes the receive limit a limit on the gap between arrivals,
        // not on the whole download.
        phase = Phase::receiving;
        armPhase();
    }

    // The first reason wins: a cancel that follows a time-out leaves the time-out as the reported
    // failure, and a finished reply is left as it is.
    void abortWith(HttpErrorKind kind, const QString &message, std::exception_ptr inner = nullptr) {
        timer.cancel();
        if (snapshot || abortKind) {
            return;
        }
        // The reason is stored before the abort, because QNetworkReply::abort emits finished
        // itself and the waiting request may then look for it.
        abortKind = kind;
        abortMessage = message;
        abortInner = std::move(inner);
        if (reply) {
            reply->abort();
        }
    }
};

// Key for connection turns and for the redirect check. The port is filled in from the scheme, so
// an https URL without a port and one that names 443 give the same key, while http and https on
// one host differ.
QString originOf(const QUrl &url) {
    return url.scheme().toLower() + QStringLiteral("://") + url.host().toLower() + QLatin1Char(':') +
           QString::number(
               url.port(url.scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) == 0 ? 443 : 80));
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

HttpErrorKind kindOf(QNetworkReply::NetworkError error, bool certificateProblem) {
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::RemoteHostClosedError:
        return HttpErrorKind::connectionError;
    case QNetworkReply::SslHandshakeFailedError:
        // Qt reports each failed handshake with the same code. Only if certificate errors were
        // signalled before is it a certificate problem; otherwise it counts as a broken
        // connection.
        return certificateProblem ? HttpErrorKind::badCertificate : HttpErrorKind::connectionError;
    default:
        return HttpErrorKind::unknown;
    }
}

// Whether the reply carries an answer of the server (Qt reports 4xx and 5xx answers as
// errors too).
bool isAnswer(const ReplySnapshot &snapshot) {
    // Without a status code no response header was received, so the failure lies below HTTP.
    if (!snapshot.status.isValid()) {
        return false;
    }
    if (snapshot.error == QNetworkReply::NoError) {
        return true;
    }
    // The comparison goes by Qt's error ranges. A 404 comes as ContentNotFoundError, inside the
    // content range, and is an answer. A connection that closes halfway through a 200 body also
    // has a status, but RemoteHostClosedError lies outside both ranges, so the partial body is not
    // passed off as a response.
    const int code = snapshot.error;
    const bool contentError = code >= QNetworkReply::ContentAccessDenied && code <= QNetworkReply::UnknownContentError;
    const bool serverError = code >= QNetworkReply::InternalServerError && code <= QNetworkReply::UnknownServerError;
    // Qt reports a 400 answer with this protocol error, which lies outside both ranges.
    return contentError || serverError || snapshot.error == QNetworkReply::ProtocolInvalidOperationError;
}

// Decoding does not fail: a body that is not JSON comes back as text even when JSON was asked for.
// A body of 42 is no document, but wrapped as [42] it parses and its first element gives the
// number.
QVariant decode(const QByteArray &body, ResponseType type) {
    switch (type) {
    case ResponseType::bytes:
        return body;
    case ResponseType::plain:
        return QString::fromUtf8(body);
    case ResponseType::json:
        break;
    }
    QJsonParseError error{};
    QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error == QJsonParseError::NoError) {
        return document.toVariant();
    }
    // A bare value (text, number, flag) is no document of its own.
    document = QJsonDocument::fromJson("[" + body + "]", &error);
    // An empty body would parse as an empty array with no first element, so it is kept out here
    // and ends as empty text.
    if (error.error == QJsonParseError::NoError && !body.trimmed().isEmpty()) {
        return document.array().first().toVariant();
    }
    return QString::fromUtf8(body);
}

QNetworkRequest networkRequest(const RequestOptions &options, const QUrl &url, bool judgesConnections) {
    QNetworkRequest request(url);
    // See ReplyHook: only over HTTP/1.1 does every connection show its handshake first.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, !judgesConnections);
    // Redirects, cookies, caching and credentials are the caller's business, never Qt's.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);

    // Fields of one name go out as one comma-joined field.
    QList<QByteArray> names;
    // Keyed by the lower-case name, as header names ignore case, while names keeps the first
    // spelling and the order. Accept with a and accept with b go out as one field, Accept with "a,
    // b". Joining is needed because setRawHeader replaces an earlier value of the same name.
    QHash<QByteArray, QByteArray> values;
    for (const auto &[name, value] : options.headers.fields()) {
        const QByteArray key = name.toLatin1().toLower();
        if (!values.contains(key)) {
            names.append(name.toLatin1());
            values.insert(key, value.toUtf8());
        } else {
            values[key] += ", " + value.toUtf8();
        }
    }
    for (const QByteArray &name : names) {
        request.setRawHeader(name, values.value(name.toLower()));
    }
    return request;
}

QNetworkReply *send(QNetworkAccessManager &manager, const RequestOptions &options, const QUrl &url,
                    bool judgesConnections) {
    const QNetworkRequest request = networkRequest(options, url, judgesConnections);
    const QByteArray method = options.method.toUpper();
    // A GET with a body falls through to the custom request below, since this call sends none.
    if (method == "GET" && options.body.isEmpty()) {
        return manager.get(request);
    }
    if (method == "HEAD") {
        return manager.head(request);
    }
    // POST, PUT and PATCH take the overload with a payload even when the body is empty; other
    // methods without a body go out with no payload at all.
    if (!options.body.isEmpty() || method == "POST" || method == "PUT" || method == "PATCH") {
        return manager.sendCustomRequest(request, method, options.body);
    }
    return manager.sendCustomRequest(request, method);
}

} // namespace

// Shared by the adapter and the requests it started, so a request can still finish and clean up
// after the adapter itself is gone.
struct QtHttpAdapter::State : std::enable_shared_from_this<State> {
    struct Host {
        // Turns taken, including one already granted to a waiter that has not resumed yet.
        int active = 0;
        // Served in order of arrival.
        std::deque<runtime::Completer<void>> waiting;
    };

    // Adapters live on the main thread only.
    static inline int inFlightInProcess = 0;

    Config config;
    QPointer<QNetworkAccessManager> manager;
    bool closed = false;
    // Set by a gentle close: new requests are refused, those already counted go on, and the last
    // of them releases the manager.
    bool draining = false;
    int inFlight = 0;
    QHash<QString, Host> hosts;
    // Held weakly, just so that a forced close can reach the running replies; each exchange
    // removes its own entry when it ends.
    std::vector<std::weak_ptr<ReplyWatch>> watches;
    runtime::Timer idleTimer;

    void begin() {
        ++inFlight;
        ++inFlightInProcess;
        // Keeps the idle clean-up from running while a request is under way.
        idleTimer.cancel();
    }

    // Counterpart of begin. The last request to leave either finishes a gentle close or starts the
    // idle countdown, after which the kept connections are dropped.
    void end() {
        --inFlightInProcess;
        if (--inFlight > 0) {
            return;
        }
        if (draining) {
            releaseManager();
        } else if (!closed && config.idleTimeout > runtime::Duration::zero()) {
            std::weak_ptr<State> weak = weak_from_this();
            idleTimer = runtime::Scheduler::instance().schedule(config.idleTimeout, [weak] {
                auto self = weak.lock();
                // Checked again when the timer fires, since the manager may have been released in
                // the meantime.
                if (self && self->manager && self->inFlight == 0) {
                    self->manager->clearConnectionCache();
                }
            });
        }
    }

    void releaseManager() {
        idleTimer.cancel();
        if (manager) {
            manager->clearConnectionCache();
            // Deletion waits for the event loop, so code still running under a signal of the
            // manager or of its replies keeps a live object.
            manager->deleteLater();
            manager = nullptr;
        }
    }

    // Gives back one turn. With a limit of 2, both turns taken and one waiter, the count drops to
    // 1 and rises to 2 again before the waiter resumes, so a new request cannot slip in between.
    void release(const QString &origin) {
        auto it = hosts.find(origin);
        if (it == hosts.end()) {
            return;
        }
        --it->active;
        // The turn passes to the first waiter still waiting (a cancelled one has given up).
        while (!it->waiting.empty()) {
            auto next = it->waiting.front();
            it->waiting.pop_front();
            if (next.complete()) {
                ++it->active;
                break;
            }
        }
        // Origins without requests are dropped, so the table does not grow with every host ever
        // contacted.
        if (it->active == 0 && it->waiting.empty()) {
            hosts.erase(it);
        }
    }

    void forceClose() {
        // The list is moved out first, because an aborted exchange erases its entry from watches
        // and that must not disturb this loop.
        for (const auto &weak : std::exchange(watches, {})) {
            if (auto watch = weak.lock()) {
                watch->abortWith(HttpErrorKind::connectionError, kClosedAdapter);
            }
        }
        for (auto &host : hosts) {
            for (auto &waiter : host.waiting) {
                waiter.completeError(std::make_exception_ptr(std::runtime_error("closed")));
            }
            // The entry itself stays: running requests still hold turns counted in it and give
            // them back through release.
            host.waiting.clear();
        }
        releaseManager();
    }
};

namespace {

using State = QtHttpAdapter::State;

// Counts the request as in flight for as long as it lives.
struct InFlight {
    // The constructor parameter hides the member and has been moved from by now, hence the
    // explicit this.
    explicit InFlight(std::shared_ptr<State> state) : state(std::move(state)) { this->state->begin(); }
    ~InFlight() { state->end(); }
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;
    std::shared_ptr<State> state;
};

// One of the origin's turns, handed on when it goes.
struct HostTurn {
    // Takes over a turn that awaitTurn has already counted; it only gives the turn back.
    HostTurn(std::shared_ptr<State> state, QString origin) : state(std::move(state)), origin(std::move(origin)) {}
    ~HostTurn() { state->release(origin); }
    HostTurn(const HostTurn &) = delete;
    HostTurn &operator=(const HostTurn &) = delete;
    std::shared_ptr<State> state;
    QString origin;
};

HttpClientError closedError(const RequestOptions &options) {
    return HttpClientError(HttpErrorKind::unknown, options, std::nullopt, nullptr, kClosedAdapter);
}

HttpClientError cancelError(const RequestOptions &options) {
    return HttpClientError(HttpErrorKind::cancel, options, std::nullopt, nullptr, options.cancelToken->reason());
}

// Waits for a turn of `origin`; the turn is ours when this returns.
runtime::Task<void> awaitTurn(std::shared_ptr<State> state, QString origin, RequestOptions options) {
    auto &host = state->hosts[origin];
    if (host.active < state->config.maxConnectionsPerHost) {
        ++host.active;
        co_return;
    }
    runtime::Completer<void> turn;
    // The queue, the cancel callback and this coroutine share one completion, so whichever of
    // grant, cancel and close comes first decides how the wait ends.
    host.waiting.push_back(turn);
    runtime::Subscription cancelled;
    if (options.cancelToken) {
        cancelled = options.cancelToken->onCancel(
            [turn]() mutable { turn.completeError(std::make_exception_ptr(std::runtime_error("cancelled"))); });
    }
    try {
        // On success nothing is counted here, because release has already done it on behalf of
        // this waiter.
        co_await turn.future();
    } catch (...) {
        // The errors that wake the wait are mere signals. The token tells a cancel from a close,
        // and the caller gets the matching typed error.
        if (options.cancelToken && options.cancelToken->isCancelled()) {
            throw cancelError(options);
        }
        throw closedError(options);
    }
}

// One exchange with the server: one reply, no redirects.
runtime::Task<HttpResponse> exchangeOnce(std::shared_ptr<State> state, RequestOptions options, QUrl url) {
    // A forced close may have released the manager since the request was accepted.
    if (!state->manager) {
        throw closedError(options);
    }
    auto watch = std::make_shared<ReplyWatch>();
    watch->hasBody = !options.body.isEmpty();
    watch->connectLimit = options.connectTimeout.value_or(runtime::Duration::zero());
    watch->sendLimit = options.sendTimeout.value_or(runtime::Duration::zero());
    watch->receiveLimit = options.receiveTimeout.value_or(runtime::Duration::zero());

    QNetworkReply *reply = send(*state->manager, options, url, static_cast<bool>(state->config.replyHook));
    watch->reply = reply;
    // From here on a forced close can abort this reply.
    state->watches.push_back(watch);

    // The connection shows itself by any of these, whichever comes first.
    auto connected = [watch] { watch->connected(); };
    QObject::connect(reply, &QNetworkReply::requestSent, reply, connected);
    QObject::connect(reply, &QNetworkReply::encrypted, reply, connected);
    QObject::connect(reply, &QNetworkReply::uploadProgress, reply,
                     [watch](qint64 sent, qint64 total) { watch->uploaded(sent, total); });
    auto received = [watch] { watch->received(); };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, received);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, received);
    if (const auto limit = options.maxResponseBytes) {
        // Stops the transfer as soon as the answer says or shows that it is too long.
        auto refuseAbove = [watch, limit = *limit](qint64 bytes) {
            // The limit itself is allowed: with 1000, a declared length of 1000 passes and 1001
            // aborts. Later calls for the same reply change nothing, as abortWith keeps the first
            // reason.
            if (bytes > limit) {
                const ResponseTooLargeError error(limit);
                watch->abortWith(HttpErrorKind::badResponse, QString::fromUtf8(error.what()),
                                 std::make_exception_ptr(error));
            }
        };
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, refuseAbove] {
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid()) {
                refuseAbove(length.toLongLong());
            }
        });
        // The body stays unread until the reply ends, so what is available is all received so
        // far. (downloadProgress is throttled by Qt and may come only at the end.)
        QObject::connect(reply, &QNetworkReply::readyRead, reply,
                         [reply, refuseAbove] { refuseAbove(reply->bytesAvailable()); });
    }
    QObject::connect(reply, &QNetworkReply::sslErrors, reply, [watch](const QList<QSslError> &errors) {
        // Matters only when the handshake then fails: the hook did not accept these errors, so
        // the failure is a certificate problem.
        watch->certificateProblem = !errors.isEmpty();
    });

    runtime::Completer<void> finished;
    const QtHttpAdapter::ReplyHook hook = state->config.replyHook;
    // The reply is the context object, so its handlers go with it. They hold the watch strongly
    // while the watch only points weakly at the reply, which avoids an ownership cycle.
    QObject::connect(reply, &QNetworkReply::finished, reply, [watch, finished, hook, reply]() mutable {
        watch->timer.cancel();
        // Runs before the snapshot is taken, so a refusal made by the hook in this phase is still
        // picked up below.
        if (hook) {
            hook(reply, QtHttpAdapter::ReplyPhase::finished);
        }
        ReplySnapshot snapshot;
        snapshot.error = reply->error();
        snapshot.errorText = reply->errorString();
        snapshot.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        snapshot.reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        snapshot.headers = reply->rawHeaderPairs();
        // An aborted reply is already closed and has nothing left to read.
        if (reply->isOpen()) {
            snapshot.body = reply->readAll();
        }
        if (const QVariant kind = reply->property(kRefusedKind); kind.isValid()) {
            snapshot.refusedKind = static_cast<HttpErrorKind>(kind.toInt());
            snapshot.refusedMessage = reply->property(kRefusedMessage).toString();
        }
        // Must be in place before finished completes, since the resumed exchange takes a missing
        // snapshot to mean that the reply was destroyed.
        watch->snapshot = std::move(snapshot);
        reply->deleteLater();
        finished.complete();
    });
    // A reply that goes without finishing (its manager went) must not leave the request hanging.
    QObject::connect(reply, &QObject::destroyed, [finished]() mutable { finished.complete(); });

    watch->armPhase();
    if (hook) {
        hook(reply, QtHttpAdapter::ReplyPhase::beforeSend);
    }
    runtime::Subscription cancelled;
    if (options.cancelToken) {
        const auto token = options.cancelToken;
        cancelled = token->onCancel([watch, token] { watch->abortWith(HttpErrorKind::cancel, token->reason()); });
    }

    // Everything the exchange needs later comes from the watch; the reply may be deleted by the
    // time this resumes.
    co_await finished.future();
    cancelled.cancel();
    watch->timer.cancel();
    // Also clears out expired entries of other exchanges, so the list stays short.
    std::erase_if(state->watches, [&watch](const auto &weak) { return weak.expired() || weak.lock() == watch; });

    // The reply went without a finished signal, as happens when its manager is deleted.
    if (!watch->snapshot) {
        throw HttpClientError(HttpErrorKind::connectionError, options, std::nullopt, nullptr, kClosedAdapter);
    }
    const ReplySnapshot &snapshot = *watch->snapshot;
    // The order of these checks matters. A refusal and our own aborts both show up in Qt as a
    // cancelled operation, so the specific reason has to be looked at before Qt's error. An answer
    // stopped for its size may even carry status 200, and would be misjudged if isAnswer came
    // first.
    if (snapshot.refusedKind) {
        throw HttpClientError(*snapshot.refusedKind, options, std::nullopt, nullptr, snapshot.refusedMessage);
    }
    if (watch->abortKind) {
        throw HttpClientError(*watch->abortKind, options, std::nullopt, watch->abortInner, watch->abortMessage);
    }
    // Decompression can make the body longer than the bytes that came over the wire.
    if (options.maxResponseBytes && snapshot.body.size() > *options.maxResponseBytes) {
        const ResponseTooLargeError error(*options.maxResponseBytes);
        throw HttpClientError(HttpErrorKind::badResponse, options, std::nullopt, std::make_exception_ptr(error),
                              QString::fromUtf8(error.what()));
    }
    if (!isAnswer(snapshot)) {
        const auto inner = std::make_exception_ptr(NetworkReplyError(snapshot.error, snapshot.errorText));
        throw HttpClientError(kindOf(snapshot.error, watch->certificateProblem), options, std::nullopt, inner,
                              snapshot.errorText);
    }

    HttpResponse response;
    response.request = options;
    response.statusCode = snapshot.status.toInt();
    response.statusMessage = snapshot.reason;
    for (const auto &[name, value] : snapshot.headers) {
        response.headers.add(QString::fromLatin1(name), QString::fromUtf8(value));
    }
    response.body = snapshot.body;
    response.data = decode(snapshot.body, options.responseType);
    // The URL of this hop, so after redirects the caller sees where the answer really came from.
    response.realUri = url;
    co_return response;
}

runtime::Task<HttpResponse> perform(std::shared_ptr<State> state, RequestOptions options) {
    if (state->closed) {
        throw closedError(options);
    }
    if (options.cancelToken && options.cancelToken->isCancelled()) {
        throw cancelError(options);
    }
    QUrl url = options.uri();
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() ||
        (scheme != QStringLiteral("http") && scheme != QStringLiteral("https"))) {
        throw HttpClientError(HttpErrorKind::unknown, options, std::nullopt, nullptr,
                              QStringLiteral("not an http(s) URL"));
    }

    // Counted before the wait for a turn, so a gentle close keeps the manager for queued requests
    // too.
    InFlight inFlight(state);
    const QString origin = originOf(url);
    // Filled only after the wait succeeds: a request that was cancelled in the queue holds no turn
    // and must not give one back. Being declared after inFlight, it is also destroyed first, so
    // the turn is passed on before the request stops counting.
    std::optional<HostTurn> turn;
    if (state->config.maxConnectionsPerHost > 0) {
        co_await awaitTurn(state, origin, options);
        turn.emplace(state, origin);
    }

    // Redirects of other methods go back to the caller as ordinary responses.
    const bool follows = options.followRedirects && options.method.toUpper() == "GET";
    for (int redirects = 0;; ++redirects) {
        // Checked before each hop, as the adapter may have closed during the wait or the previous
        // exchange. While draining, an accepted request may still follow its redirects.
        if (state->closed && !state->draining) {
            throw closedError(options);
        }
        if (options.cancelToken && options.cancelToken->isCancelled()) {
            throw cancelError(options);
        }
        HttpResponse response = co_await exchangeOnce(state, options, url);
        const auto location = response.headers.value(QStringLiteral("Location"));
        if (!follows || !isRedirect(response.statusCode) || !location) {
            co_return response;
        }
        // Location may be relative, so it is resolved against the URL of the current hop.
        const QUrl next = url.resolved(QUrl(*location));
        // Another origin never sees this request's headers: the caller gets the redirect.
        if (originOf(next) != origin) {
            co_return response;
        }
        // With maxRedirects of 2, two hops are followed and a third redirect fails. The error
        // carries that last redirect response.
        if (redirects >= options.maxRedirects) {
            throw HttpClientError(HttpErrorKind::unknown, options, response, nullptr,
                                  QStringLiteral("redirect limit exceeded"));
        }
        // The origin is unchanged, so the turn already held covers the next hop as well.
        url = next;
    }
}

} // namespace

QtHttpAdapter::QtHttpAdapter() : QtHttpAdapter(Config{}) {}

QtHttpAdapter::QtHttpAdapter(Config config) : state_(std::make_shared<State>()) {
    state_->config = std::move(config);
    // Has no parent object; releaseManager is what deletes it.
    state_->manager = new QNetworkAccessManager();
    state_->manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

// An adapter that was closed gently is left alone, so its remaining requests finish on the shared
// state.
QtHttpAdapter::~QtHttpAdapter() {
    if (!state_->closed) {
        close(true);
    }
}

runtime::Task<HttpResponse> QtHttpAdapter::fetch(RequestOptions options) {
    // Passing the shared state, not the adapter, lets the request outlive this object.
    return perform(state_, std::move(options));
}

// A forced close may follow a gentle one and cuts the draining short. Repeating a gentle close
// while draining does nothing.
void QtHttpAdapter::close(bool force) {
    const bool wasDraining = state_->draining;
    state_->closed = true;
    if (force) {
        // Cleared before forceClose, so a queued request that gets its turn during the shutdown
        // stops at the check in perform instead of starting an exchange.
        state_->draining = false;
        state_->forceClose();
        return;
    }
    if (wasDraining) {
        return;
    }
    state_->draining = true;
    // With requests still running, the last one releases the manager in end.
    if (state_->inFlight == 0) {
        state_->releaseManager();
    }
}

const QtHttpAdapter::Config &QtHttpAdapter::config() const {
    return state_->config;
}

bool QtHttpAdapter::isClosed() const {
    return state_->closed;
}

int QtHttpAdapter::inFlight() const {
    return state_->inFlight;
}

int QtHttpAdapter::inFlightInProcess() {
    return State::inFlightInProcess;
}

// The first refusal stands. The properties are set before the abort, because abort emits finished
// and that handler reads them. In the finished phase the reply no longer runs, so the properties
// alone carry the refusal.
void QtHttpAdapter::refuse(QNetworkReply *reply, HttpErrorKind kind, const QString &message) {
    if (!reply || reply->property(kRefusedKind).isValid()) {
        return;
    }
    reply->setProperty(kRefusedKind, static_cast<int>(kind));
    reply->setProperty(kRefusedMessage, message);
    if (reply->isRunning()) {
        reply->abort();
    }
}

RenewableHttpClientAdapter::RenewableHttpClientAdapter(Factory factory)
    : factory_(std::move(factory)),
      current_(factory_()) {}

namespace {
runtime::Task<HttpResponse> failClosed(RequestOptions options) {
    throw closedError(options);
    // Not reached, but it makes this function a coroutine, so the error travels in the task
    // instead of being thrown at the caller of fetch.
    co_return HttpResponse{};
}

// The adapter is a by-value parameter of a coroutine, so the coroutine's frame owns a share of it
// until the request is done.
runtime::Task<HttpResponse> fetchOn(std::shared_ptr<HttpAdapter> adapter, RequestOptions options) {
    co_return co_await adapter->fetch(std::move(options));
}
} // namespace

runtime::Task<HttpResponse> RenewableHttpClientAdapter::fetch(RequestOptions options) {
    if (closed_) {
        return failClosed(std::move(options));
    }
    // The request holds the inner transport it started on, whatever renew does meanwhile.
    return fetchOn(current_, std::move(options));
}

void RenewableHttpClientAdapter::renew() {
    if (closed_) {
        return;
    }
    // The new transport is built before the old one is given up: if the factory throws, current_
    // stays in place and open. The old one then drains, so requests already on it finish.
    auto previous = std::exchange(current_, factory_());
    previous->close(false);
}

void RenewableHttpClientAdapter::close(bool force) {
    // Later fetches fail and renew does nothing, but the inner transport is kept, so a second call
    // can still turn a gentle close into a forced one.
    closed_ = true;
    current_->close(force);
}

} // namespace velmor
