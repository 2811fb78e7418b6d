// The once-per-session security start-up: shared while it runs, skipped once done, run again
// after a failure, and failing closed to the build's pins when no policy can be had.

#include "shell/app_initializer.h"

#include "api/core/api_client.h"
#include "api/core/certificate_pinning.h"
#include "api/core/http_client.h"
#include "api/core/qt_http_adapter.h"
#include "config/app_environment.h"
#include "config/environment_session.h"
#include "config/settings.h"
#include "support/fake_http_adapter.h"
#include "support/fake_stores.h"
#include "support/real_io.h"
#include "testing/console_capture.h"
#include "testing/loopback_server.h"
#include "testing/virtual_time.h"
#include "util/log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <gtest/gtest.h>

#include <variant>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpAdapter;
using testing::kRealIo;
using testing::runToEnd;
using testing::Started;

// For waits on real work, such as writes and sockets, during which the virtual clock should not
// move on by itself.
const testing::DriveOptions kRealOnly{.autoAdvance = false};

// A console line of the initializer.
QString line(const QString &text) {
    return log::lineOf(QStringLiteral("AppInitializer"), text);
}

// Runs the real initializer and SecurityService against a scripted backend. A test steers it by
// changing policyStatus, policyBody or pinsBody, which are read anew at each request, and judges
// the outcome by requests, console lines and breadcrumbs.
class AppInitializerTest : public testing::VirtualTimeTest {
protected:
    AppInitializerTest() {
        // The shared client and the selected environment are process-wide, so leftovers of an
        // earlier test go first. The session is taken only after select(), which may replace it.
        ApiClient::reset();
        AppEnvironment::select(AppEnvironment::production());
        session = EnvironmentSession::current();
    }
    ~AppInitializerTest() override {
        ApiClient::reset();
        // Pending writes finish here, while the fake stores still exist; members are destroyed
        // only after this body has run.
        runToEnd(SecurityService::drainCacheWrites(), kRealOnly);
        runToEnd(Settings::drainWrites(), kRealOnly);
        TearDown();
        // The pins of this session go with it.
        session->retire();
    }

    std::shared_ptr<AppInitializer> makeInitializer(CertificatePinning::PinTable buildPins = {}) {
        // The factory captures the fixture and reads `session` and `backend` when it is called. A
        // test that swaps either must do so before initialize(), and the initializer must not be
        // used after the fixture is gone.
        return std::make_shared<AppInitializer>(
            session, AppInitializer::Dependencies{
                         .makeService = [this] { return std::make_shared<SecurityService>(session, backend); },
                         .buildPins = std::move(buildPins),
                     });
    }

    // Compares only the end of the path, so the API prefix in front of it does not matter.
    int requestsFor(const QString &suffix) const {
        return static_cast<int>(
            std::count_if(adapter->requests.begin(), adapter->requests.end(),
                          [&](const RequestOptions &r) { return r.uri().path().endsWith(suffix); }));
    }

    // Matches by prefix because the messages go on with the text of the underlying error.
    std::size_t breadcrumbsStartingWith(const QString &prefix, runtime::BreadcrumbLevel level) const {
        return std::count_if(reporter.breadcrumbs.begin(), reporter.breadcrumbs.end(), [&](const auto &b) {
            return b.category == QStringLiteral("app.init") && b.level == level && b.message.startsWith(prefix);
        });
    }

    testing::FakePreferenceStore prefs;
    testing::FakeSecureStore secure;
    testing::ConsoleCapture console;
    std::shared_ptr<EnvironmentSession> session;
    // Applies to the policy request only; the pins request is answered with 200 whatever this
    // says.
    int policyStatus = 200;
    // By default the policy switches pinning off, so a start-up succeeds without any usable pins.
    QByteArray policyBody = QJsonDocument(QJsonObject{{"version", "3"}, {"tls_pinning_enabled", false}}).toJson();
    QByteArray pinsBody = QJsonDocument(QJsonObject{{"pins", QJsonObject{}}}).toJson();
    // The callback looks at the members when a request arrives, so changes made in a test's body
    // take effect on the next request.
    std::shared_ptr<FakeHttpAdapter> adapter = std::make_shared<FakeHttpAdapter>([this](const RequestOptions &r) {
        const bool policy = r.uri().path().endsWith(QStringLiteral("/policy"));
        return FakeHttpAdapter::answer(r, policy ? policyStatus : 200, policy ? policyBody : pinsBody);
    });
    // Must stay below `adapter`: members are initialised in declaration order, and this one is
    // built from it.
    std::shared_ptr<HttpClient> backend = HttpClient::create({}, adapter);
};

TEST_F(AppInitializerTest, ConcurrentCallersShareOneStartUpAndLaterCallsSkip) {
    // Keeps the first start-up waiting for its answer, so the second call really overlaps it.
    adapter->delay = 500ms;
    const auto initializer = makeInitializer();

    // Both are started before either is awaited. Awaiting the first would turn the second into a
    // plain later call.
    Started<void> first(initializer->initialize());
    Started<void> second(initializer->initialize());
    runToEnd(SecurityService::drainCacheWrites());
    testing::driveUntil([&] { return first.done() && second.done(); });

    ASSERT_TRUE(first.done() && second.done());
    EXPECT_FALSE(first.failed());
    EXPECT_FALSE(second.failed());
    EXPECT_TRUE(initializer->isInitialized());
    // One policy request for two callers shows that the second joined the running start-up instead
    // of beginning its own.
    EXPECT_EQ(requestsFor(QStringLiteral("/policy")), 1);
    EXPECT_EQ(console.count(line(QStringLiteral("Starting security service initialization..."))), 1);
    EXPECT_EQ(console.count(line(QStringLiteral("Pinning enabled: false"))), 1);

    // A call after completion takes the other path: it logs the skip and sends nothing, so the
    // count of policy requests stays at 1.
    runToEnd(initializer->initialize());
    EXPECT_EQ(console.count(line(QStringLiteral("Already initialized, skipping"))), 1);
    EXPECT_EQ(requestsFor(QStringLiteral("/policy")), 1);
    EXPECT_EQ(console.count(line(QStringLiteral("Starting"))), 1);
}

// An enabled policy whose pins are refused is an error, unlike a policy that cannot be fetched,
// which falls back to the build's pins. The failure must not stick: the same initializer has to
// succeed later.
TEST_F(AppInitializerTest, AFailedStartUpFailsItsCallersAndRunsAgainOnTheNextCall) {
    // Pinning on with stand-in pins: the pinning manager refuses them, twice.
    policyBody = QJsonDocument(QJsonObject{{"version", "3"}, {"tls_pinning_enabled", true}}).toJson();
    // Pins are grouped by host, and each host's object holds its own "pins" list of "sha256/"
    // entries in base64.
    pinsBody =
        QJsonDocument(
            QJsonObject{
                {"pins",
                 QJsonObject{{"velmorvpn.example",
                              QJsonObject{{"pins", QJsonArray{QStringLiteral(
                                                       "sha256/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")}}}}}}})
            .toJson();
    const auto initializer = makeInitializer();

    EXPECT_THROW(runToEnd(initializer->initialize()), std::runtime_error);
    EXPECT_FALSE(initializer->isInitialized());
    // The first refusal is only a warning, as the defaults are still to be tried. The second,
    // below, is an error and ends the start-up.
    EXPECT_EQ(
        breadcrumbsStartingWith(QStringLiteral("Security service initialization failed, using defaults: CRITICAL"),
                                runtime::BreadcrumbLevel::warning),
        1u);
    EXPECT_EQ(breadcrumbsStartingWith(QStringLiteral("Certificate pinning initialization failed: CRITICAL"),
                                      runtime::BreadcrumbLevel::error),
              1u);
    EXPECT_EQ(console.count(line(QStringLiteral("Critical: Certificate pinning initialization failed"))), 1);

    // The backend mends its policy (and the stale cache is gone): the next call starts afresh.
    policyBody = QJsonDocument(QJsonObject{{"version", "4"}, {"tls_pinning_enabled", false}}).toJson();
    // Drained before clearing: a write still pending from the failed run could otherwise put the
    // version 3 policy back into the emptied store.
    runToEnd(SecurityService::drainCacheWrites());
    prefs.values.clear();
    runToEnd(initializer->initialize());
    EXPECT_TRUE(initializer->isInitialized());
    ASSERT_TRUE(initializer->securityData());
    // Version 4 exists only in the new answer, so the data came from a second fetch and not from
    // the failed run.
    EXPECT_EQ(initializer->securityData()->policy.version, QStringLiteral("4"));
}

// The outcome of a GET through the shared backend client: the status, or the failure's kind.
std::variant<int, HttpErrorKind> get(testing::LoopbackServer &server) {
    server.respond("/probe", 200, "hello");
    RequestOptions options;
    // The address is absolute, so the request goes to this server and not to the shared client's
    // own backend.
    options.path = QString::fromStdString(server.baseUrl()) + QStringLiteral("/probe");
    try {
        return runToEnd(ApiClient::getHttpClient()->fetch(options), kRealOnly).statusCode;
    } catch (const HttpClientError &error) {
        // Only HttpClientError becomes an outcome; another exception escapes and fails the test.
        return error.kind();
    }
}

// The policy answers 500 and the store is empty, so the build's table is all that is left. With
// it, `pinned` answers 200 and `other` fails with badCertificate; with an empty table both answer
// 200.
TEST_F(AppInitializerTest, WithoutAPolicyOrCacheTheBuildsPinsAreEnforced) {
    // The build's table pins the key of `pinned`; `other` has a key of its own on the same host.
    testing::LoopbackServer pinned(testing::LoopbackServer::TlsFiles{VELMOR_TEST_PINNED_CERT, VELMOR_TEST_PINNED_KEY});
    testing::LoopbackServer other(testing::LoopbackServer::Mode::tls);
    const QSslConfiguration previousTls = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusted = previousTls;
    // Both certificates are made trusted, so ordinary TLS validation accepts either server. A
    // badCertificate can then come only from the pin check, which the second row confirms by
    // reaching `other`.
    for (const auto *server : {&pinned, &other}) {
        trusted.addCaCertificate(
            QSslCertificate::fromData(QByteArray::fromStdString(server->certificatePem())).value(0));
    }
    QSslConfiguration::setDefaultConfiguration(trusted);
    policyStatus = 500;

    struct Case {
        const char *name;
        QString table;
        std::variant<int, HttpErrorKind> pinnedOutcome;
        std::variant<int, HttpErrorKind> otherOutcome;
    };
    const std::vector<Case> cases = {
        {"the build's table", QStringLiteral(VELMOR_TEST_PIN_TABLE), 200, HttpErrorKind::badCertificate},
        {"an empty table pins nothing", QString(), 200, 200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AppEnvironment::select(AppEnvironment::production());
        session = EnvironmentSession::current();
        // Removes whatever the previous round may have cached, since a cached policy would be used
        // in place of the build's pins.
        prefs.values.clear();
        const auto initializer = makeInitializer(CertificatePinning::parsePinTable(c.table));

        runToEnd(initializer->initialize(), kRealIo);
        ASSERT_TRUE(initializer->isInitialized());
        const auto manager = CertificatePinningManager::instance();
        ASSERT_TRUE(manager->data());
        // Marks the data as the fallback and not as something the backend supplied.
        EXPECT_TRUE(manager->data()->isDefault);

        EXPECT_EQ(get(pinned), c.pinnedOutcome);
        EXPECT_EQ(get(other), c.otherOutcome);
        // The next round must connect afresh: a connection kept open under the former table would
        // not be checked against the new one.
        ApiClient::reset();
    }
    // The default TLS configuration is process-wide, so it is put back for the tests that follow.
    QSslConfiguration::setDefaultConfiguration(previousTls);
}

TEST_F(AppInitializerTest, TheBuildsPinsGuardThePolicyFetchItself) {
    // The first request of the session is the policy's, before any policy has loaded: a server
    // without the pinned key must not even receive it.
    testing::LoopbackServer pinned(testing::LoopbackServer::TlsFiles{VELMOR_TEST_PINNED_CERT, VELMOR_TEST_PINNED_KEY});
    testing::LoopbackServer other(testing::LoopbackServer::Mode::tls);
    const QSslConfiguration previousTls = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusted = previousTls;
    // Both servers are trusted and give the same answers, which leaves the key as their only
    // difference.
    for (auto *server : {&pinned, &other}) {
        trusted.addCaCertificate(
            QSslCertificate::fromData(QByteArray::fromStdString(server->certificatePem())).value(0));
        server->respond("/api/v1/security/policy", 200, policyBody.toStdString());
        server->respond("/api/v1/security/cert-pins", 200, pinsBody.toStdString());
    }
    QSslConfiguration::setDefaultConfiguration(trusted);

    struct Case {
        const char *name;
        testing::LoopbackServer *server;
        bool reached;
    };
    for (const Case &c : {Case{"the pinned key", &pinned, true}, Case{"another key", &other, false}}) {
        SCOPED_TRACE(c.name);
        AppEnvironment::select(AppEnvironment::production());
        session = EnvironmentSession::current();
        prefs.values.clear();
        HttpClient::Options options;
        options.baseUrl = QString::fromStdString(c.server->baseUrl());
        QtHttpAdapter::Config config;
        // This backend is not the shared client, so the pin check has to be attached here; without
        // it `other` would receive the request.
        config.replyHook = &CertificatePinningManager::checkReply;
        // Replaced before initialize(), because the service factory picks up `backend` only when
        // it runs.
        backend = HttpClient::create(std::move(options), std::make_shared<QtHttpAdapter>(config));
        const auto initializer =
            makeInitializer(CertificatePinning::parsePinTable(QStringLiteral(VELMOR_TEST_PIN_TABLE)));

        runToEnd(initializer->initialize(), kRealIo);

        // Holds in both rows: a refused policy fetch falls back to the build's pins and does not
        // fail the start-up.
        ASSERT_TRUE(initializer->isInitialized());
        // With the pinned key the request arrives and its policy is used, so isDefault is false.
        // With the other key the count stays 0 and isDefault is true.
        EXPECT_EQ(c.server->requestCount() > 0, c.reached);
        ASSERT_TRUE(initializer->securityData());
        EXPECT_EQ(initializer->securityData()->isDefault, !c.reached);
        backend->close(true);
    }
    QSslConfiguration::setDefaultConfiguration(previousTls);
}

} // namespace
} // namespace velmor
