#pragma once

#include "api/core/http_client.h"

#include <QMap>

#include <memory>
#include <random>

namespace velmor {

class Settings;

// Keys of RequestOptions::extra that the interceptors use.
namespace request_extra {
inline const QString kAccountOwner = QStringLiteral("accountOwner");
inline const QString kAuthRevision = QStringLiteral("authRevision");
inline const QString kTransientAuth = QStringLiteral("transientAuth");
inline const QString kRetryCount = QStringLiteral("retry_count");
inline const QString kRequestId = QStringLiteral("request_id");
} // namespace request_extra

// Failures of the connection itself, below HTTP: the operating system's or those Qt's network
// stack reports for a socket.
bool isSocketFailure(const std::exception_ptr &error);
// Whether a failure is the network's and worth another try: the connection could not be
// opened, broke, or timed out. Refusals, certificate problems and cancels are not.
bool isTransientTransportFailure(const HttpClientError &error);

// A problem-details answer as a typed failure.
class ApiException : public std::runtime_error {
public:
    ApiException(QString message, int status, std::optional<QString> correlationId = std::nullopt,
                 std::optional<QString> requestId = std::nullopt);
    const QString &message() const { return message_; }
    int status() const { return status_; }
    const std::optional<QString> &correlationId() const { return correlationId_; }
    const std::optional<QString> &requestId() const { return requestId_; }
    // "<message> | Status: <status>[ | Correlation: <id>][ | Request: <id>]"
    QString toString() const;

private:
    QString message_;
    int status_;
    std::optional<QString> correlationId_;
    std::optional<QString> requestId_;
};
class UnauthorizedException : public ApiException {
    using ApiException::ApiException;
};
class ForbiddenException : public ApiException {
    using ApiException::ApiException;
};
class ValidationException : public ApiException {
    using ApiException::ApiException;
};
class RateLimitException : public ApiException {
    using ApiException::ApiException;
};
class ServerException : public ApiException {
    using ApiException::ApiException;
};

class CorrelationIdInterceptor : public Interceptor {
public:
    static std::optional<QString> getCorrelationId(const RequestOptions &options);
    static std::optional<QString> getRequestId(const RequestOptions &options);

    runtime::Task<RequestStep> onRequest(RequestOptions options) override;
    runtime::Task<ResponseStep> onResponse(HttpResponse response) override;
    runtime::Task<ErrorStep> onError(HttpClientError error) override;
};

// The account's bearer token, the account stamp of each request, and the ownership check that
// drops answers meant for another account session.
class AuthInterceptor : public Interceptor {
public:
    explicit AuthInterceptor(std::shared_ptr<Settings> settings);

    // Completes when the answer belongs to the current account session; otherwise fails with
    // the cancel error "Account session ended".
    runtime::Task<void> validateResponseOwnership(HttpResponse response);

    runtime::Task<RequestStep> onRequest(RequestOptions options) override;
    runtime::Task<ResponseStep> onResponse(HttpResponse response) override;
    runtime::Task<ErrorStep> onError(HttpClientError error) override;

private:
    std::shared_ptr<Settings> settings_;
};

// One network request for identical GETs in flight.
class DedupInterceptor : public Interceptor {
public:
    // Empty when the request is not de-duplicated.
    static QString requestKey(const RequestOptions &options);

    runtime::Task<RequestStep> onRequest(RequestOptions options) override;
    runtime::Task<ResponseStep> onResponse(HttpResponse response) override;
    runtime::Task<ErrorStep> onError(HttpClientError error) override;

private:
    struct Pending;
    // The entry that `options` itself opened, removed from the table; null for any other request.
    std::shared_ptr<Pending> takeEntry(const RequestOptions &options);

    QMap<QString, std::shared_ptr<Pending>> inFlight_;
    quint64 lastEntryId_ = 0;
};

// Retries with back-off on the client it belongs to.
class RetryInterceptor : public Interceptor {
public:
    static constexpr int kMaxRetries = 3;
    // A random whole number of milliseconds from 0 to 999 (replaceable in tests).
    using Jitter = std::function<int()>;

    explicit RetryInterceptor(std::weak_ptr<HttpClient> client, Jitter jitter = {});

    // The wait a 429 answer asks for ("Retry-After" seconds or HTTP date; 1 s otherwise).
    static std::chrono::milliseconds retryAfterDelay(const HttpResponse &response);

    runtime::Task<ErrorStep> onError(HttpClientError error) override;

private:
    std::weak_ptr<HttpClient> client_;
    Jitter jitter_;
};

// Problem-details answers ({"type": …}) to ApiException failures.
class ProblemDetailsMapper : public Interceptor {
public:
    runtime::Task<ErrorStep> onError(HttpClientError error) override;
};

} // namespace velmor
