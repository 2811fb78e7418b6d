#pragma once

#include "runtime/async.h"
#include "runtime/completer.h"
#include "runtime/liveness.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QUrlQuery>
#include <QVariant>
#include <QVariantMap>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace velmor {

// HTTP header fields, in order; names compare without regard to letter case.
class HttpHeaders {
public:
    std::optional<QString> value(const QString &name) const;
    bool contains(const QString &name) const { return value(name).has_value(); }
    // Replaces every field of that name.
    void set(const QString &name, const QString &value);
    void remove(const QString &name);
    void add(const QString &name, const QString &value);
    const QList<QPair<QString, QString>> &fields() const { return fields_; }
    bool operator==(const HttpHeaders &) const = default;

private:
    QList<QPair<QString, QString>> fields_;
};

// Cancels the requests that carry it (a retried request keeps its original's token).
class CancelToken : public std::enable_shared_from_this<CancelToken> {
public:
    void cancel(const QString &reason = QStringLiteral("cancelled"));
    bool isCancelled() const { return cancelled_; }
    const QString &reason() const { return reason_; }
    // Runs `callback` once when cancelled (at once if it already is); dropping the
    // subscription withdraws it. Tokens are held by shared_ptr.
    runtime::Subscription onCancel(std::function<void()> callback);

private:
    bool cancelled_ = false;
    QString reason_;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
    std::uint64_t nextId_ = 0;
};

enum class ResponseType { json, plain, bytes };

// One request as the interceptors and the transport see it.
struct RequestOptions {
    QByteArray method = "GET";
    // As the caller gave it: a full URL, or a path under baseUrl.
    QString path;
    QString baseUrl;
    QUrlQuery queryParameters;
    HttpHeaders headers;
    // Sent as it is; set "Content-Type" to say what it is.
    QByteArray body;
    std::optional<std::chrono::milliseconds> connectTimeout;
    std::optional<std::chrono::milliseconds> sendTimeout;
    std::optional<std::chrono::milliseconds> receiveTimeout;
    // The status rule: answers whose status it rejects fail with kind badResponse.
    std::function<bool(int)> validateStatus;
    ResponseType responseType = ResponseType::json;
    bool followRedirects = true; // GET only, same origin only (see HttpClient)
    int maxRedirects = 5;
    // The most bytes the answer's body may have: a longer body (or a longer declared length)
    // stops the transfer at once and fails with kind badResponse and a ResponseTooLargeError.
    std::optional<qint64> maxResponseBytes;
    // Values that travel with the request, its answer and its failure.
    QVariantMap extra;
    std::shared_ptr<CancelToken> cancelToken;

    // baseUrl + path (unless path is a full URL) + query.
    QUrl uri() const;
};

struct HttpResponse {
    RequestOptions request;
    int statusCode = 0;
    QString statusMessage;
    HttpHeaders headers;
    QByteArray body;
    // The decoded body: for ResponseType::json the JSON value as QVariant (map, list, text,
    // number, flag; an invalid document leaves the text), for plain the text, for bytes the bytes.
    QVariant data;
    QUrl realUri;
};

enum class HttpErrorKind {
    connectionTimeout,
    sendTimeout,
    receiveTimeout,
    badCertificate,
    badResponse,
    cancel,
    connectionError,
    unknown
};

QString httpErrorKindName(HttpErrorKind kind);

// The inner error of a failure whose answer was longer than RequestOptions::maxResponseBytes.
class ResponseTooLargeError : public std::runtime_error {
public:
    explicit ResponseTooLargeError(qint64 limit);
    qint64 limit() const { return limit_; }

private:
    qint64 limit_;
};

// Whether `host` is "localhost" or a loopback address: the only hosts that plain http may reach
// where a client otherwise insists on https (local test servers).
bool isLoopbackHost(const QString &host);

// The failure of a request. Carries the request, the answer when there was one, an inner error
// and its kind.
class HttpClientError : public std::runtime_error {
public:
    HttpClientError(HttpErrorKind kind, RequestOptions request, std::optional<HttpResponse> response = std::nullopt,
                    std::exception_ptr inner = nullptr, const QString &message = {});

    HttpErrorKind kind() const { return kind_; }
    const RequestOptions &request() const { return request_; }
    RequestOptions &request() { return request_; }
    const std::optional<HttpResponse> &response() const { return response_; }
    std::exception_ptr inner() const { return inner_; }
    QString message() const { return QString::fromUtf8(what()); }

private:
    HttpErrorKind kind_;
    RequestOptions request_;
    std::optional<HttpResponse> response_;
    std::exception_ptr inner_;
};

// What an interceptor's step decides.
struct RequestStep {
    enum class Action { next, resolve, reject } action = Action::next;
    RequestOptions options;                 // next
    std::optional<HttpResponse> response;   // resolve
    std::shared_ptr<HttpClientError> error; // reject
    // resolve: the answer passes the answer steps of every interceptor; reject: the failure
    // passes every failure step (always so for kind cancel).
    bool callFollowing = false;

    static RequestStep next(RequestOptions options);
    static RequestStep resolve(HttpResponse response, bool callFollowing = false);
    static RequestStep reject(HttpClientError error, bool callFollowing = false);
};

struct ResponseStep {
    enum class Action { next, resolve, reject } action = Action::next;
    std::optional<HttpResponse> response;   // next, resolve (resolve ends the answer steps)
    std::shared_ptr<HttpClientError> error; // reject: the failure steps run from the first

    static ResponseStep next(HttpResponse response);
    static ResponseStep resolve(HttpResponse response);
    static ResponseStep reject(HttpClientError error);
};

struct ErrorStep {
    enum class Action { next, resolve, reject } action = Action::next;
    std::shared_ptr<HttpClientError> error; // next (possibly replaced), reject (ends the steps)
    std::optional<HttpResponse> response;   // resolve: the request ends with this answer

    static ErrorStep next(HttpClientError error);
    static ErrorStep resolve(HttpResponse response);
    static ErrorStep reject(HttpClientError error);
};

// A request, answer and failure step; each passes its item on unless it decides otherwise.
// Requests, answers and failures all pass the interceptors in list order.
class Interceptor {
public:
    virtual ~Interceptor() = default;
    virtual runtime::Task<RequestStep> onRequest(RequestOptions options);
    virtual runtime::Task<ResponseStep> onResponse(HttpResponse response);
    virtual runtime::Task<ErrorStep> onError(HttpClientError error);
};

// Carries a request over the network and gives back the answer of any status, or fails with
// an HttpClientError (time-outs, connection failures, cancel, bad certificate).
class HttpAdapter {
public:
    virtual ~HttpAdapter() = default;
    virtual runtime::Task<HttpResponse> fetch(RequestOptions options) = 0;
    // force: abort requests in flight; otherwise let them finish and close the pool after.
    virtual void close(bool force) = 0;
};

} // namespace velmor
