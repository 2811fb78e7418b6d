/*
 * Builds the HTTP clients that talk to the backend, in two forms. One is shared by the process and
 * is replaced when a caller asks for it under a different current environment session; the other
 * belongs to an Api object and keeps that object's session. Both put a Qt transport with a
 * certificate check behind a renewable adapter, so connections can be dropped while the client and
 * its interceptors stay. Base addresses are reduced to a common form first, with or without the
 * "/api" ending.
 */
#include "api/core/api_client.h"

#include "api/core/certificate_pinning.h"
#include "api/core/interceptors.h"
#include "api/core/qt_http_adapter.h"
#include "config/app_environment.h"
#include "config/environment_session.h"
#include "config/settings.h"

#include <QRegularExpression>

namespace velmor {

namespace {

using namespace std::chrono_literals;

struct SharedClient {
    std::shared_ptr<HttpClient> client;
    // Weak, so the shared client does not keep a finished session alive; an expired one locks to
    // null and no longer equals a live current session.
    std::weak_ptr<EnvironmentSession> session;
};

SharedClient &shared() {
    static SharedClient instance;
    return instance;
}

// "/api" or "/api/v<digits>" at the very end (\z: `$` would also match before a final line feed).
const QRegularExpression &apiSuffix() {
    // Matches only a whole ending: "/api" and "/api/v2" match, "/apis" and "/api/v2beta" do not.
    static const QRegularExpression pattern(QStringLiteral("/api(/v\\d+)?\\z"));
    return pattern;
}

// Does nothing when the client's adapter is of another type.
void renewAdapterOf(const std::shared_ptr<HttpClient> &client) {
    if (auto renewable = std::dynamic_pointer_cast<RenewableHttpClientAdapter>(client->adapter())) {
        renewable->renew();
    }
}

} // namespace

// Gives a base that ends in "/api" without a version: "host/api/v2//" loses its slashes, then
// "/api/v2" is cut and "/api" added, giving "host/api". "host" becomes "host/api" too. Blank input
// falls back to the selected environment's backend.
QString legacyApiBasePathFor(const QString &apiBaseUrl) {
    QString text = apiBaseUrl.trimmed();
    if (text.isEmpty()) {
        text = AppEnvironment::selected().backendBaseUrl() + QStringLiteral("/api");
    }
    while (text.endsWith(QLatin1Char('/'))) {
        text.chop(1);
    }
    const auto match = apiSuffix().match(text);
    if (!match.hasMatch()) {
        return text + QStringLiteral("/api");
    }
    // "/api/v<digits>" becomes "/api"; "/api" stays.
    return text.left(match.capturedStart()) + QStringLiteral("/api");
}

std::shared_ptr<HttpClient> ApiClient::getHttpClient() {
    auto &state = shared();
    const auto current = EnvironmentSession::current();
    if (state.session.lock() != current) {
        // The cached client's auth interceptor was built with the previous session's settings, so
        // it cannot serve the new session.
        reset();
    }
    state.session = current;
    if (state.client) {
        return state.client;
    }

    HttpClient::Options options;
    options.baseUrl = normalizeBaseUrl(AppEnvironment::effectiveBackendBaseUrl());
    options.headers.set(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    options.headers.set(QStringLiteral("Accept"), QStringLiteral("application/json"));
    options.connectTimeout = 10s;
    options.receiveTimeout = 20s;
    options.sendTimeout = 20s;
    // Every status reaches the caller as an answer.
    options.validateStatus = nullptr;
    auto adapter = std::make_shared<RenewableHttpClientAdapter>([] {
        QtHttpAdapter::Config config;
        config.replyHook = &CertificatePinningManager::checkReply;
        return std::make_shared<QtHttpAdapter>(std::move(config));
    });
    // Must come before create(), which takes over this pointer and leaves it empty.
    CertificatePinningManager::watchTransport(adapter);
    auto client = HttpClient::create(std::move(options), std::move(adapter));

    auto &interceptors = client->interceptors();
    interceptors.push_back(std::make_shared<CorrelationIdInterceptor>());
    interceptors.push_back(std::make_shared<AuthInterceptor>(Settings::of(current)));
    interceptors.push_back(std::make_shared<RetryInterceptor>(client));
    interceptors.push_back(std::make_shared<ProblemDetailsMapper>());

    // Stored only once the interceptors are in place, so an exception during the set-up leaves no
    // half-built client for later calls.
    state.client = client;
    return client;
}

void ApiClient::reset() {
    // The shared slot is emptied before the close, so a call to getHttpClient() from then on
    // builds a new client.
    if (auto client = std::exchange(shared().client, nullptr)) {
        client->close(true);
    }
}

// Unlike legacyApiBasePathFor(), removes the "/api" ending altogether: "host/api/v1/" becomes
// "host".
QString ApiClient::normalizeBaseUrl(const QString &apiBaseUrl) {
    QString text = apiBaseUrl.trimmed();
    if (text.endsWith(QLatin1Char('/'))) {
        text.chop(1);
    }
    const auto match = apiSuffix().match(text);
    if (match.hasMatch()) {
        text.truncate(match.capturedStart());
    }
    return text;
}

void ApiClient::dropPooledConnections() {
    if (const auto &client = shared().client) {
        renewAdapterOf(client);
    }
}

// Without an owner the session current at construction is used, and later session changes do not
// affect this object. No base address is set on the client; basePath() supplies it.
Api::Api(std::shared_ptr<EnvironmentSession> owner)
    : owner_(owner ? std::move(owner) : EnvironmentSession::current()),
      cacheStore_(std::make_shared<MemoryCacheStore>()) {
    HttpClient::Options options;
    options.connectTimeout = 10s;
    options.receiveTimeout = 25s;
    options.sendTimeout = 15s;
    options.validateStatus = nullptr;
    // At most 4 connections per host, closed after 30 s without requests.
    auto adapter = std::make_shared<RenewableHttpClientAdapter>([] {
        QtHttpAdapter::Config config;
        config.maxConnectionsPerHost = 4;
        config.idleTimeout = 30s;
        // Set inside the factory, so each transport it makes carries the certificate check.
        config.replyHook = &CertificatePinningManager::checkReply;
        return std::make_shared<QtHttpAdapter>(std::move(config));
    });
    CertificatePinningManager::watchTransport(adapter);
    client_ = HttpClient::create(std::move(options), std::move(adapter));

    auto &interceptors = client_->interceptors();
    interceptors.push_back(std::make_shared<CorrelationIdInterceptor>());
    // Already usable here: it builds the settings on demand from owner_, which the initialiser
    // list has set.
    interceptors.push_back(authInterceptor());
    interceptors.push_back(std::make_shared<DedupInterceptor>());
    interceptors.push_back(std::make_shared<ResponseCacheInterceptor>(cacheStore_, cacheOptions()));
    interceptors.push_back(std::make_shared<RetryInterceptor>(client_));
}

Api::~Api() {
    // Not disposed by its owner: requests still in flight end now rather than outlive it.
    if (!disposed_) {
        dispose();
    }
}

const std::shared_ptr<Settings> &Api::settings() {
    if (!settings_) {
        settings_ = Settings::of(owner_);
    }
    return settings_;
}

const std::shared_ptr<AuthInterceptor> &Api::authInterceptor() {
    if (!authInterceptor_) {
        authInterceptor_ = std::make_shared<AuthInterceptor>(settings());
    }
    return authInterceptor_;
}

const CacheOptions &Api::cacheOptions() {
    if (!cacheOptions_) {
        cacheOptions_.emplace();
    }
    return *cacheOptions_;
}

// Worked out on the first call and then kept, so a later change to the environment's address is
// not picked up.
const QString &Api::basePath() {
    if (!basePath_) {
        basePath_ = legacyApiBasePathFor(owner_->environment().effectiveApiBaseUrl());
    }
    return *basePath_;
}

void Api::dispose() {
    // Marks the work as done so that the destructor does not repeat it after an explicit call.
    disposed_ = true;
    client_->close(true);
    cacheStore_->clear();
    errors_->close();
}

void Api::dropPooledConnections() {
    renewAdapterOf(client_);
}

} // namespace velmor
