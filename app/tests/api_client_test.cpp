/*
 * Checks how two kinds of HTTP client are put together and torn down: the process-wide one behind
 * ApiClient and the one an Api object holds for its owner. The URL helpers are tested as tables of
 * input and expected output. The other tests run on a fixture that resets the shared client and
 * selects an environment first, since both outlive a single test. They build a client, then read
 * back its options, interceptor types and innermost adapter. Requests are started in just two
 * places, to see what closing a client does to a running call and to a later one.
 */
#include "api/core/api_client.h"
#include "api/core/interceptors.h"
#include "api/core/qt_http_adapter.h"
#include "config/app_environment.h"
#include "config/environment_session.h"
#include "config/settings.h"
#include "support/fake_stores.h"
#include "testing/loopback_server.h"
#include "testing/virtual_time.h"

#include <gtest/gtest.h>

#include <typeindex>
#include <vector>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackResponse;
using testing::LoopbackServer;
using testing::RecordedRequest;
using testing::runToEnd;
using testing::Started;

const QString kBase = QStringLiteral("https://backend.example.test/velmorvpnapi");

// Keeps the chain's order, so comparing the result checks the order in which interceptors are
// installed as well as which ones are present.
std::vector<std::type_index> typesOf(const std::shared_ptr<HttpClient> &client) {
    std::vector<std::type_index> types;
    for (const auto &interceptor : client->interceptors()) {
        // The dereference matters: typeid of the pointer itself would give the same type for every
        // entry, while the object behind it reports its concrete class.
        types.emplace_back(typeid(*interceptor));
    }
    return types;
}

// Looks through the renewable wrapper to the adapter in use at this moment. Null means one of the
// two layers has another type. The returned pointer is a snapshot that keeps an adapter alive
// after a renewal, so a test can still inspect the replaced one.
std::shared_ptr<QtHttpAdapter> innerAdapterOf(const std::shared_ptr<HttpClient> &client) {
    auto renewable = std::dynamic_pointer_cast<RenewableHttpClientAdapter>(client->adapter());
    return renewable ? std::dynamic_pointer_cast<QtHttpAdapter>(renewable->current()) : nullptr;
}

// Each test starts on a fresh production session with no shared client, whatever ran before in
// this process.
class ApiClientTest : public testing::VirtualTimeTest {
protected:
    // Selecting production starts a new session even if production was already selected, so no
    // session state carries over from an earlier test.
    void SetUp() override {
        ApiClient::reset();
        AppEnvironment::select(AppEnvironment::production());
    }
    void TearDown() override {
        ApiClient::reset();
        // Queued settings writes are finished here, while the fake stores still exist: they are
        // members and go away only after TearDown.
        runToEnd(Settings::drainWrites());
        VirtualTimeTest::TearDown();
    }

    testing::FakePreferenceStore prefs;
    testing::FakeSecureStore secure;
};

TEST(ApiBaseUrls, NormalizeBaseUrlStripsOneSlashAndOneApiSuffix) {
    struct Case {
        QString input;
        QString expected;
    };
    // Outer whitespace goes first, then one trailing slash, then one "/api" or "/api/v<digits>".
    // So "/api/v12/" becomes "/api/v12" and then nothing, while "//" keeps a slash and "/api/api"
    // keeps its first "/api". "/api/v" has no digits and "/rapi" has no slash before "api", so
    // both stay whole.
    const std::vector<Case> cases = {
        {kBase + QStringLiteral("/api/"), kBase},
        {kBase + QStringLiteral("/api/v2"), kBase},
        {kBase + QStringLiteral("/api/v12/"), kBase},
        {kBase, kBase},
        {kBase + QStringLiteral("//"), kBase + QStringLiteral("/")},
        {QStringLiteral("  ") + kBase + QStringLiteral("/api\t\n"), kBase},
        {kBase + QStringLiteral("/api/api"), kBase + QStringLiteral("/api")},
        {kBase + QStringLiteral("/api/v"), kBase + QStringLiteral("/api/v")},
        {kBase + QStringLiteral("/rapi"), kBase + QStringLiteral("/rapi")},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ApiClient::normalizeBaseUrl(c.input), c.expected) << c.input.toStdString();
    }
}

TEST(ApiBaseUrls, LegacyBasePathAlwaysEndsInOneApi) {
    struct Case {
        QString input;
        QString expected;
    };
    const QString api = kBase + QStringLiteral("/api");
    // Unlike normalizeBaseUrl, every trailing slash goes, so "///" leaves the bare base before
    // "/api" is added. A versioned suffix is replaced by the plain one. "/api/v" is no version, so
    // it counts as part of the base and gets its own "/api".
    const std::vector<Case> cases = {
        {kBase, api},
        {kBase + QStringLiteral("/api/v1/"), api},
        {kBase + QStringLiteral("/api/v23"), api},
        {api, api},
        {kBase + QStringLiteral("///"), api},
        {QStringLiteral(" ") + api + QStringLiteral("// "), api},
        {kBase + QStringLiteral("/api/v"), kBase + QStringLiteral("/api/v/api")},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(legacyApiBasePathFor(c.input), c.expected) << c.input.toStdString();
    }
}

TEST_F(ApiClientTest, AnEmptyLegacyBaseMeansTheSelectedEnvironmentsBackend) {
    for (const auto environment : AppEnvironment::values()) {
        AppEnvironment::select(environment);
        // Two spaces count as empty. The fallback is looked up on each call, so it follows the
        // selection made just above.
        EXPECT_EQ(legacyApiBasePathFor(QStringLiteral("  ")), environment.backendBaseUrl() + QStringLiteral("/api"));
    }
}

TEST_F(ApiClientTest, TheSharedClientIsBuiltForTheSelectedEnvironment) {
    for (const auto environment : AppEnvironment::values()) {
        SCOPED_TRACE(environment.name().toStdString());
        AppEnvironment::select(environment);
        const auto client = ApiClient::getHttpClient();
        const auto &options = client->options();
        // Both the build's own address (no "/api") and the other environment's API address
        // (with "/api") come down to the backend base.
        EXPECT_EQ(options.baseUrl, environment.backendBaseUrl());
        EXPECT_EQ(options.headers.value(QStringLiteral("Content-Type")), QStringLiteral("application/json"));
        EXPECT_EQ(options.headers.value(QStringLiteral("Accept")), QStringLiteral("application/json"));
        EXPECT_EQ(options.connectTimeout, 10s);
        EXPECT_EQ(options.receiveTimeout, 20s);
        EXPECT_EQ(options.sendTimeout, 20s);
        EXPECT_FALSE(options.validateStatus) << "every status is an answer";
        // Vector equality makes this strict: an added, missing or reordered interceptor fails.
        EXPECT_EQ(typesOf(client),
                  (std::vector<std::type_index>{typeid(CorrelationIdInterceptor), typeid(AuthInterceptor),
                                                typeid(RetryInterceptor), typeid(ProblemDetailsMapper)}));
        const auto inner = innerAdapterOf(client);
        ASSERT_TRUE(inner);
        EXPECT_EQ(inner->config().maxConnectionsPerHost, 0);
        EXPECT_EQ(inner->config().idleTimeout, 0ms);
    }
}

TEST_F(ApiClientTest, OneSharedClientPerEnvironmentSession) {
    const auto first = ApiClient::getHttpClient();
    EXPECT_EQ(ApiClient::getHttpClient(), first);

    // The same environment is selected again on purpose: the client belongs to the session, not to
    // the environment's name, so it must still be replaced.
    AppEnvironment::select(AppEnvironment::production());
    const auto second = ApiClient::getHttpClient();
    // Holding on to the first client keeps its address from being reused, so differing pointers
    // really mean a new object.
    EXPECT_NE(second, first);
    EXPECT_TRUE(first->isClosed());
    EXPECT_FALSE(second->isClosed());

    ApiClient::reset();
    EXPECT_TRUE(second->isClosed());
    EXPECT_NE(ApiClient::getHttpClient(), second);
}

TEST_F(ApiClientTest, ResettingFailsTheSharedClientsRequestsInFlight) {
    LoopbackServer server;
    server.on("/slow", [](const RecordedRequest &) {
        LoopbackResponse response{200, "late"};
        // Longer than the 1s limit on the wait below, so a request that ends in time cannot have
        // ended through this answer.
        response.delay = 2s;
        return response;
    });
    const auto client = ApiClient::getHttpClient();
    // The virtual clock stays put while real sockets work, so the wait cannot jump ahead to a
    // virtual timer.
    const testing::DriveOptions realOnly{.autoAdvance = false};
    Started<HttpResponse> inFlight(
        client->post(QString::fromStdString(server.baseUrl()) + QStringLiteral("/slow"), "{}"));
    // The reset must hit a request that has already reached the server; this also makes the first
    // recorded request valid to read.
    ASSERT_TRUE(testing::driveUntil([&] { return server.requestCount() == 1; }, realOnly));
    // The shared client's default headers go out even though the absolute URL bypasses its base
    // URL.
    EXPECT_EQ(server.requests()[0].header("Accept"), "application/json");

    ApiClient::reset();
    ASSERT_TRUE(testing::driveUntil([&] { return inFlight.done(); }, {.autoAdvance = false, .realLimit = 1s}))
        << "ends at once, not when the server answers";
    ASSERT_TRUE(inFlight.failed());
    try {
        std::rethrow_exception(inFlight.error());
    } catch (const HttpClientError &error) {
        EXPECT_EQ(error.kind(), HttpErrorKind::connectionError) << error.what();
    }
}

TEST_F(ApiClientTest, DroppingPooledConnectionsRenewsTheAdapters) {
    ApiClient::dropPooledConnections(); // no shared client yet: nothing to renew, nothing built
    const auto client = ApiClient::getHttpClient();
    const auto before = innerAdapterOf(client);
    ApiClient::dropPooledConnections();
    const auto after = innerAdapterOf(client);
    ASSERT_TRUE(after);
    // The client object stays the same; only the adapter inside it is swapped, and the old one is
    // closed.
    EXPECT_NE(after, before);
    EXPECT_TRUE(before->isClosed());

    Api api;
    const auto apiBefore = innerAdapterOf(api.httpClient());
    api.dropPooledConnections();
    const auto apiAfter = innerAdapterOf(api.httpClient());
    ASSERT_TRUE(apiAfter);
    EXPECT_NE(apiAfter, apiBefore);
    EXPECT_EQ(apiAfter->config().maxConnectionsPerHost, 4) << "a renewed adapter is made like the first";
}

TEST_F(ApiClientTest, TheApiClientIsBuiltForItsOwner) {
    const auto current = EnvironmentSession::current();
    Api api;
    EXPECT_EQ(api.owner(), current);
    EXPECT_EQ(api.settings(), Settings::of(current));

    // This session is never selected, so the owner can only come from the constructor argument.
    const auto other = std::make_shared<EnvironmentSession>(AppEnvironment::beta());
    Api owned(other);
    EXPECT_EQ(owned.owner(), other);

    const auto client = api.httpClient();
    const auto &options = client->options();
    // Unlike the shared client, this one carries no base URL or default headers.
    EXPECT_TRUE(options.baseUrl.isEmpty());
    EXPECT_TRUE(options.headers.fields().isEmpty());
    EXPECT_EQ(options.connectTimeout, 10s);
    EXPECT_EQ(options.receiveTimeout, 25s);
    EXPECT_EQ(options.sendTimeout, 15s);
    EXPECT_FALSE(options.validateStatus);
    EXPECT_EQ(typesOf(client), (std::vector<std::type_index>{typeid(CorrelationIdInterceptor), typeid(AuthInterceptor),
                                                             typeid(DedupInterceptor), typeid(ResponseCacheInterceptor),
                                                             typeid(RetryInterceptor)}));
    // Compares identity, not just type, and relies on the order checked above, where index 1 is
    // the auth interceptor.
    EXPECT_EQ(client->interceptors()[1], api.authInterceptor()) << "the one the calls check answers with";
    EXPECT_EQ(api.cacheOptions().maxStale, 3600s);
    const auto inner = innerAdapterOf(client);
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->config().maxConnectionsPerHost, 4);
    EXPECT_EQ(inner->config().idleTimeout, 30s);
}

TEST_F(ApiClientTest, TheBasePathComesFromTheOwnersEnvironment) {
    for (const auto environment : AppEnvironment::values()) {
        SCOPED_TRACE(environment.name().toStdString());
        // Production stays selected throughout, so a path taken from the selected environment
        // would not match any other owner.
        Api api(std::make_shared<EnvironmentSession>(environment));
        EXPECT_EQ(api.basePath(), environment.backendBaseUrl() + QStringLiteral("/api"));
    }
}

TEST_F(ApiClientTest, DisposeClosesTheClientAndEmptiesTheCache) {
    Api api;
    // Without an entry here, the size check after disposal would pass even if nothing had been
    // cleared.
    api.cacheStore()->set(QStringLiteral("key"), {});
    api.dispose();
    EXPECT_TRUE(api.isDisposed());
    EXPECT_TRUE(api.httpClient()->isClosed());
    EXPECT_EQ(api.cacheStore()->size(), 0);
    try {
        runToEnd(api.httpClient()->get(QStringLiteral("http://127.0.0.1:1/x")));
        ADD_FAILURE() << "a disposed client still sends";
    } catch (const HttpClientError &error) {
        // The message is checked because a refused connection could raise the same exception type;
        // the text shows that the closed client turned the call down.
        EXPECT_TRUE(error.message().endsWith(QStringLiteral("closed client")));
    }
}

} // namespace
} // namespace velmor
