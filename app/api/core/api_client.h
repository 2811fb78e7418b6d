#pragma once

#include "api/core/api.h"
#include "api/core/http_client.h"
#include "api/core/response_cache.h"
#include "repository/models/account_models.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace velmor {

class AuthInterceptor;
class EnvironmentSession;
class Settings;

// The base path of the older endpoints for an API base URL; it always ends in "/api". An empty
// text stands for the selected environment's backend.
QString legacyApiBasePathFor(const QString &apiBaseUrl);

// The shared HTTP client of the current environment session. A holder without instances.
class ApiClient {
public:
    ApiClient() = delete;

    // Built on first use and again after the environment session changed (the old one is
    // closed then).
    static std::shared_ptr<HttpClient> getHttpClient();
    // Closes the shared client at once (requests in flight fail) and forgets it.
    static void reset();
    // The shared client's base URL from an API base URL: trimmed, one trailing "/" and one
    // trailing "/api" or "/api/v<digits>" removed.
    static QString normalizeBaseUrl(const QString &apiBaseUrl);
    // Next requests open fresh connections (when a shared client exists).
    static void dropPooledConnections();
};

// The client of the older endpoints, one per session view (and per repository). Every call
// builds its full URL and headers itself.
//
// Failures of the calls: an answer other than 200 throws ApiError (also published to onError
// listeners); a time-out throws ApiTimeoutException; a clock-skewed TLS handshake or a
// connection that could not be made throws an ApiError with a message token; a request or
// answer that no longer belongs to the account session throws the HttpClientError of kind
// cancel; a body of the wrong shape throws JsonTypeError.
class Api {
public:
    // `owner`: the session it belongs to; the current one when none is given.
    explicit Api(std::shared_ptr<EnvironmentSession> owner = nullptr);
    // Talks to the backend at `apiBaseUrl` (a local server) instead of the owner environment's.
    Api(std::shared_ptr<EnvironmentSession> owner, QString apiBaseUrl);
    ~Api();
    Api(const Api &) = delete;
    Api &operator=(const Api &) = delete;

    const std::shared_ptr<EnvironmentSession> &owner() const { return owner_; }
    // The owner's settings, made on first use.
    const std::shared_ptr<Settings> &settings();
    // The authentication interceptor over those settings, made on first use.
    const std::shared_ptr<AuthInterceptor> &authInterceptor();
    const std::shared_ptr<MemoryCacheStore> &cacheStore() const { return cacheStore_; }
    const CacheOptions &cacheOptions();
    const std::shared_ptr<HttpClient> &httpClient() const { return client_; }
    // `legacyApiBasePathFor` of the owner environment's API base URL, computed on first use.
    const QString &basePath();

    // Closes the client at once, clears the cache store and closes the error stream.
    void dispose();
    bool isDisposed() const { return disposed_; }
    // Next requests open fresh connections; requests in flight finish on the old ones.
    void dropPooledConnections();

    // Errors of failed answers while the owner session is active, until dispose.
    runtime::Subscription onError(ApiErrorStream::Listener listener);

    runtime::Task<ClientDetailsResponse> getClientDetails();
    // With `accessToken` as bearer instead of the stored one (a session not stored yet). A
    // token that is empty, longer than 8192 characters or holds a control character fails
    // with FormatError before any request.
    runtime::Task<ClientDetailsResponse> getClientDetailsWithAccessToken(QString accessToken);
    // The older server list: each element a JSON object (one location).
    runtime::Task<QList<QJsonObject>> loadAvailableServers();
    runtime::Task<EmailStartResponse> emailStart(QString deviceId, QString email, bool signUp);
    runtime::Task<SignInResponse> emailVerify(QString code, QString deviceId, QString email);
    runtime::Task<SignInResponse> signIn(QString email, QString password);
    runtime::Task<GeneralSuccessResponse> signUp(QString deviceId, QString email, QString password, bool termsAccepted);
    runtime::Task<ResetPasswordResponse> resetPassword(QString email);
    runtime::Task<GeneralSuccessResponse> changePassword(QString currentPassword, QString newPassword);
    // POST of the caller's path (under the base path) and body; an answer that is no JSON
    // object gives an empty one. With `anySuccess` every 2xx answer counts, not only 200.
    runtime::Task<QJsonObject> deviceFlowRequest(QString path, QJsonObject body, bool anySuccess = false);

    // On a client of their own without interceptors that shares this client's connections.
    // Neither publishes to onError, and transport failures come as HttpClientError.
    // A status other than 200 throws ApiError; an answer without an access token FormatError.
    runtime::Task<SignInResponse> refreshSession(QString refreshToken);
    // Any status outside 2xx fails with HttpClientError of kind badResponse.
    runtime::Task<void> revokeSession(QString accessToken);

private:
    static HttpHeaders headers();
    // The body of an answer of exactly 200 to `path` (one leading "/" dropped) under the base
    // path. GET sends `params` as query, other methods as JSON body.
    runtime::Task<QJsonValue> call(QString path, QByteArray method, QJsonObject params = {},
                                   std::optional<QString> transientAccessToken = std::nullopt, bool anySuccess = false);
    runtime::Task<QJsonValue> get(QString path, QJsonObject params = {},
                                  std::optional<QString> transientAccessToken = std::nullopt);
    runtime::Task<QJsonValue> post(QString path, QJsonObject body, bool anySuccess = false);
    // Static: a call in flight must not depend on the Api object, which may go first.
    static runtime::Task<QJsonValue> exchange(std::shared_ptr<HttpClient> client, std::shared_ptr<AuthInterceptor> auth,
                                              std::shared_ptr<EnvironmentSession> owner,
                                              std::shared_ptr<ApiErrorStream> errors, RequestOptions request,
                                              bool anySuccess);
    // Throws the ApiError of an answer other than 200 (any 2xx with `anySuccess`), publishing
    // it first.
    static void checkError(const HttpResponse &response, const EnvironmentSession &owner, ApiErrorStream &errors,
                           bool anySuccess = false);

    std::shared_ptr<EnvironmentSession> owner_;
    std::shared_ptr<Settings> settings_;
    std::shared_ptr<AuthInterceptor> authInterceptor_;
    std::shared_ptr<MemoryCacheStore> cacheStore_;
    std::optional<CacheOptions> cacheOptions_;
    std::shared_ptr<HttpClient> client_;
    std::optional<QString> basePath_;
    std::shared_ptr<ApiErrorStream> errors_ = std::make_shared<ApiErrorStream>();
    bool disposed_ = false;
};

} // namespace velmor
