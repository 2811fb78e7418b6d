#pragma once

#include "api/core/http_client.h"
#include "api/core/response_cache.h"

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
class Api {
public:
    // `owner`: the session it belongs to; the current one when none is given.
    explicit Api(std::shared_ptr<EnvironmentSession> owner = nullptr);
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

    // Closes the client at once and clears the cache store.
    void dispose();
    bool isDisposed() const { return disposed_; }
    // Next requests open fresh connections; requests in flight finish on the old ones.
    void dropPooledConnections();

private:
    std::shared_ptr<EnvironmentSession> owner_;
    std::shared_ptr<Settings> settings_;
    std::shared_ptr<AuthInterceptor> authInterceptor_;
    std::shared_ptr<MemoryCacheStore> cacheStore_;
    std::optional<CacheOptions> cacheOptions_;
    std::shared_ptr<HttpClient> client_;
    std::optional<QString> basePath_;
    bool disposed_ = false;
};

} // namespace velmor
