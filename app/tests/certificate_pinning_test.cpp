/*
 * Exercises certificate pinning from the shape of a single pin up to real TLS exchanges on
 * loopback. The first tests call the static checks directly; PinningTest then feeds policies from
 * a fake backend into the session's manager and asks it for verdicts, and the fixtures derived
 * from it send requests through the HTTP clients to local servers. Those fixtures add the test
 * certificates to Qt's default CAs, so the handshake succeeds and the pins decide. The default TLS
 * configuration and the shared client are process-wide, so TearDown restores the first and resets
 * the second.
 */
#include "api/core/certificate_pinning.h"

#include "api/core/api.h"
#include "api/core/api_client.h"
#include "api/core/http_client.h"
#include "api/core/qt_http_adapter.h"
#include "config/app_environment.h"
#include "config/environment_session.h"
#include "config/settings.h"
#include "runtime/errors.h"
#include "support/fake_http_adapter.h"
#include "support/fake_stores.h"
#include "support/recording_tls_server.h"
#include "testing/console_capture.h"
#include "testing/loopback_server.h"
#include "testing/state_error_of.h"
#include "testing/virtual_time.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <variant>
#include <vector>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleCapture;
using testing::FakeHttpAdapter;
using testing::LoopbackServer;
using testing::RecordingTlsServer;
using testing::runToEnd;
using testing::Started;
using Verdict = CertificatePinningManager::Verdict;

// Real exchanges with loopback servers: virtual time stays put, so no idle time-out of a
// transport closes the connections a test means to reuse.
const testing::DriveOptions kRealOnly{.autoAdvance = false};

// A well-formed digest of no key in these tests.
QString pinOfText(const QByteArray &seed) {
    // A SHA-256 digest has 32 bytes, which base64 writes as 43 characters and one '=', so the pin
    // is 7 + 44 = 51 characters long. The same seed gives the same pin again, and the two seeds
    // used below give pins that differ.
    return QStringLiteral("sha256/") +
           QString::fromLatin1(QCryptographicHash::hash(seed, QCryptographicHash::Sha256).toBase64());
}

const QString kPin1 = pinOfText("first key");
const QString kPin2 = pinOfText("second key");
// Has the length and alphabet of a digest pin, so it passes the shape check and has to be caught
// by the placeholder check.
const QString kPlaceholder = QStringLiteral("sha256/") + QString(43, QLatin1Char('A')) + QLatin1Char('=');

// Turns the throwing checks into values a table can compare: nullopt when the call returns,
// otherwise what stateErrorOf reads from the exception. The exception is fetched inside the
// handler because std::current_exception() is null once the handler has ended.
std::optional<QString> stateErrorOfCall(const std::function<void()> &call) {
    try {
        call();
    } catch (...) {
        return testing::stateErrorOf(std::current_exception());
    }
    return std::nullopt;
}

TEST(CertificatePinning, PinShapeAndPlaceholderTestTheWholePin) {
    // The two flags are independent: the bare text AAAA is a placeholder without being well
    // formed, and a wrong shape does not by itself make a placeholder.
    struct Case {
        QString pin;
        bool wellFormed;
        bool placeholder;
    };
    // Skips the 7 characters of `sha256/` and leaves off the final '=', so the cases can rebuild
    // the pin with one thing changed.
    const QString base43 = kPin1.mid(7, 43);
    // Lengths of the digest part: 8 + 35 = 43 characters plus '=' is accepted, while 42 or 44 plus
    // '=' is not. The '-' belongs to the URL variant of base64, not to the standard alphabet, and
    // a space before the pin or a line break after it also spoils it. A run of D counts as a
    // placeholder, a run of E does not.
    const std::vector<Case> cases = {
        {kPin1, true, false},
        {kPlaceholder, true, true},
        {QStringLiteral("sha256/") + QString(43, QLatin1Char('D')) + QLatin1Char('='), true, true},
        {QStringLiteral("sha256/") + QString(43, QLatin1Char('E')) + QLatin1Char('='), true, false},
        // "AAAA" or "BBBB" inside a real digest is no stand-in.
        {QStringLiteral("sha256/AAAABBBB") + base43.mid(8) + QLatin1Char('='), true, false},
        {QStringLiteral("sha256/") + base43.left(42) + QLatin1Char('='), false, false},
        {QStringLiteral("sha256/") + base43 + QStringLiteral("A="), false, false},
        {kPin1 + QLatin1Char('\n'), false, false},
        {QStringLiteral(" ") + kPin1, false, false},
        {QStringLiteral("sha1/") + base43 + QLatin1Char('='), false, false},
        {QStringLiteral("sha256/") + base43.left(42) + QStringLiteral("-="), false, false},
        {QStringLiteral("AAAA"), false, true},
        {QString(), false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pin.toStdString());
        EXPECT_EQ(CertificatePinning::isWellFormedPin(c.pin), c.wellFormed);
        EXPECT_EQ(CertificatePinning::isPlaceholderPin(c.pin), c.placeholder);
    }
}

TEST(CertificatePinning, TheBackendCheckNamesEachProblemOfTheTable) {
    // Takes 7 + 42 characters and adds '=', which makes 50 where a well-formed pin has 51.
    const QString shortPin = kPin1.left(49) + QLatin1Char('=');
    // Entries are separated by ';' and spaces around them are dropped. A host listed again, in
    // whatever case, adds to its pins, so api.example.test ends with two. An entry without '=' and
    // one with nothing after it both give a host that is known but has no pins, which is a
    // different error from an unknown host.
    const auto table = CertificatePinning::parsePinTable(
        QStringLiteral(" api.example.test=%1 ; API.example.test=%2;bare.example.test;empty.example.test=;"
                       "short.example.test=%3;short.example.test=%1;short.example.test=sha256/x;"
                       "stand-in.example.test=%1;stand-in.example.test=%4")
            .arg(kPin1, kPin2, shortPin, kPlaceholder));
    EXPECT_EQ(table.value(QStringLiteral("api.example.test")), (QStringList{kPin1, kPin2}));

    struct Case {
        QString url;
        std::optional<QString> error;
    };
    // The malformed error lists just the offending pins: short.example.test has three, and the
    // good one is left out. One placeholder beside a real pin is enough for a refusal. The last
    // URL passes although it has capitals, a port and a path, so the lookup goes by the host name
    // without regard to case.
    const std::vector<Case> cases = {
        {QString(), QStringLiteral("Backend URL not configured")},
        {QStringLiteral("  "), QStringLiteral("Backend URL not configured")},
        {QStringLiteral("https://other.example.test/velmorvpnapi"),
         QStringLiteral("SECURITY ERROR: No certificate pins configured for other.example.test. Certificate pinning "
                        "is required for production builds.")},
        {QStringLiteral("https://bare.example.test"),
         QStringLiteral("SECURITY ERROR: No certificate pins defined for bare.example.test")},
        {QStringLiteral("https://empty.example.test"),
         QStringLiteral("SECURITY ERROR: No certificate pins defined for empty.example.test")},
        {QStringLiteral("https://short.example.test/api"),
         QStringLiteral("SECURITY ERROR: Malformed certificate pins for short.example.test: %1, sha256/x. Expected "
                        "sha256/<base64 SPKI digest>.")
             .arg(shortPin)},
        {QStringLiteral("https://stand-in.example.test/api"),
         QStringLiteral("SECURITY ERROR: Placeholder certificate pins detected for stand-in.example.test. Replace "
                        "with actual certificate fingerprints before production deployment.")},
        {QStringLiteral("https://API.Example.Test:8443/velmorvpnapi"), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        ConsoleCapture console;
        const auto error = stateErrorOfCall([&] { CertificatePinning::validatePinsForBackendUrl(c.url, table); });
        EXPECT_EQ(error, c.error);
        // Success prints exactly one line, which also counts the pins: two for this host.
        if (!c.error) {
            EXPECT_EQ(console.lines(), QStringList{QStringLiteral(
                                           u"\u2705 Certificate pinning configured for api.example.test (2 pins)")});
        }
    }
}

TEST(CertificatePinning, TheStartUpCheckPrintsItsProblemAndGoesOn) {
    ConsoleCapture console;
    std::optional<QString> problem;
    // The start-up check returns the message that validateConfiguration throws. Comparing the two,
    // instead of expecting a fixed text, lets the test hold both in a build whose configuration
    // passes and in one whose configuration does not.
    ASSERT_NO_THROW(problem = CertificatePinning::checkConfiguration());
    const auto thrown = stateErrorOfCall([] { CertificatePinning::validateConfiguration(); });
    EXPECT_EQ(problem, thrown);
    if (problem) {
        EXPECT_TRUE(console.lines().contains(QStringLiteral("Security validation failed: ") + *problem));
    }
}

// Managers of a fresh production session, whose security data comes from a fake backend.
class PinningTest : public testing::VirtualTimeTest {
protected:
    // Selecting the environment starts a new session, and with it a manager that has no policy
    // data from the test before.
    void SetUp() override {
        ApiClient::reset();
        AppEnvironment::select(AppEnvironment::production());
    }
    // The queued writes are drained while `prefs` and `secure` still exist: they are members of
    // the fixture, which gtest destroys after TearDown.
    void TearDown() override {
        ApiClient::reset();
        runToEnd(SecurityService::drainCacheWrites(), kRealOnly);
        runToEnd(Settings::drainWrites(), kRealOnly);
        VirtualTimeTest::TearDown();
    }

    // Without a value `enforce` is left out of the JSON, which is a different input from false:
    // the TLS tests below expect pins to be enforced when the key is absent.
    static QJsonObject pinSet(const QStringList &pins, std::optional<bool> enforce = std::nullopt,
                              bool includeSubdomains = false) {
        QJsonObject set{{"pins", QJsonArray::fromStringList(pins)}, {"include_subdomains", includeSubdomains}};
        if (enforce) {
            set.insert(QStringLiteral("enforce"), *enforce);
        }
        return set;
    }

    // A fresh fetch (never the cache) of a policy with pinning `enabled` and these pin sets.
    runtime::Task<void> initializeWith(bool enabled, QJsonObject pinSets,
                                       CertificatePinning::PinTable buildPins = CertificatePinning::builtInPins()) {
        // A cache write still queued from an earlier load could land after the clear and bring old
        // data back, so the writes are drained first.
        runToEnd(SecurityService::drainCacheWrites(), kRealOnly);
        prefs.values.clear();
        // Both bodies are in place before the task is made, since the adapter reads them when a
        // request arrives. This function is no coroutine: the lines up to the return run at the
        // call, whenever the returned task itself runs.
        policyBody = QJsonDocument(QJsonObject{{"version", "3"}, {"tls_pinning_enabled", enabled}}).toJson();
        pinsBody = QJsonDocument(QJsonObject{{"pins", pinSets}}).toJson();
        SecurityService service{EnvironmentSession::current(), backend};
        // `buildPins` defaults to the pins compiled in; a test that needs a known starting point
        // passes its own table or an empty one.
        return CertificatePinningManager::instance()->initialize(service, std::move(buildPins));
    }

    testing::FakePreferenceStore prefs;
    testing::FakeSecureStore secure;
    QByteArray policyBody;
    QByteArray pinsBody;
    // Captures `this` and looks up the bodies per request, so one adapter serves each policy a
    // test sets. A path ending in /policy gets the policy, other paths get the pin sets.
    std::shared_ptr<FakeHttpAdapter> adapter = std::make_shared<FakeHttpAdapter>([this](const RequestOptions &r) {
        return FakeHttpAdapter::answer(r, 200,
                                       r.uri().path().endsWith(QStringLiteral("/policy")) ? policyBody : pinsBody);
    });
    // Declared after `adapter`, because members are initialised in the order of their declaration.
    std::shared_ptr<HttpClient> backend = HttpClient::create({}, adapter);
};

TEST_F(PinningTest, InitializeChecksThePinsForReleaseOnlyWhilePinningIsOn) {
    // The exception carries this prefix, while the breadcrumb carries a different one before the
    // same detail.
    const QString critical = QStringLiteral("CRITICAL: Failed to initialize certificate pinning in release build: ");
    struct Case {
        const char *name;
        bool enabled;
        QJsonObject pins;
        std::optional<QString> error; // after the CRITICAL prefix
        QString printed;
    };
    // The first 7 + 8 = 15 characters are replaced and the rest kept, so the pin still has 51. Its
    // runs of A and B are part of a longer digest, so initialization must accept it.
    const QString realWithRuns = QStringLiteral("sha256/AAAABBBB") + kPin1.mid(15);
    // The last case holds the same kinds of bad pins as the earlier ones but with pinning off, and
    // it passes: their form matters just while the policy turns pinning on.
    const std::vector<Case> cases = {
        {"on, no pin sets",
         true,
         {},
         QStringLiteral("CRITICAL: TLS pinning enabled but no pins available. This is a "
                        "security misconfiguration."),
         {}},
        {"on, a stand-in",
         true,
         {{"api.example.test", pinSet({kPin1, kPlaceholder})}},
         QStringLiteral("CRITICAL: Placeholder certificate pin detected for api.example.test: %1\nProduction builds "
                        "MUST use real certificate pins from the backend.\nPlaceholder pins (AAAA/BBBB) are NOT "
                        "secure and indicate a deployment error.")
             .arg(kPlaceholder),
         {}},
        {"on, not sha256",
         true,
         {{"api.example.test", pinSet({QStringLiteral("md5/abc")})}},
         QStringLiteral("CRITICAL: Invalid pin format for api.example.test: md5/abc\nPins must be in format: "
                        "sha256/BASE64_ENCODED_HASH"),
         {}},
        {"on, real pins with runs of A and B",
         true,
         {{"api.example.test", pinSet({realWithRuns})}, {"beta.example.test", pinSet({kPin2})}},
         std::nullopt,
         QStringLiteral(u"\U0001F4CC Loaded 2 certificate pin sets")},
        {"off, stand-ins",
         false,
         {{"api.example.test", pinSet({kPlaceholder, QStringLiteral("md5/abc")})}},
         std::nullopt,
         QStringLiteral(u"\u2139\uFE0F TLS pinning is disabled by policy")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, so that the single breadcrumb expected below belongs to this
        // load.
        reporter.breadcrumbs.clear();
        ConsoleCapture console;
        std::optional<QString> error;
        try {
            runToEnd(initializeWith(c.enabled, c.pins));
        } catch (const std::runtime_error &e) {
            error = QString::fromUtf8(e.what());
        }
        // The whole text is compared, and a case without an expected error also fails here if the
        // load throws a runtime_error.
        EXPECT_EQ(error, c.error ? std::optional(critical + *c.error) : std::nullopt);
        const auto manager = CertificatePinningManager::instance();
        // A failed check still leaves the loaded policy in the manager. The cases share one
        // session, so each load also has to replace the data of the one before.
        ASSERT_TRUE(manager->data());
        EXPECT_EQ(manager->data()->isTlsPinningEnabled(), c.enabled);
        if (c.error) {
            ASSERT_EQ(reporter.breadcrumbs.size(), 1u);
            EXPECT_EQ(reporter.breadcrumbs[0].category, QStringLiteral("security.pinning"));
            EXPECT_EQ(reporter.breadcrumbs[0].level, runtime::BreadcrumbLevel::error);
            EXPECT_EQ(reporter.breadcrumbs[0].message,
                      QStringLiteral("Certificate pinning initialization failed: ") + *c.error);
        } else {
            EXPECT_TRUE(console.lines().contains(c.printed));
            EXPECT_TRUE(
                console.lines().contains(QStringLiteral(u"\u2705 Certificate pinning initialized successfully")));
        }
    }
}

TEST_F(PinningTest, TheBuildsPinsAreInForceBeforeAnyPolicyLoads) {
    const auto &table = CertificatePinning::builtInPins();
    ASSERT_FALSE(table.isEmpty()) << "the tests run in a lab build (VELMORVPN_LAB), which pins the lab's key";
    const auto manager = CertificatePinningManager::instance();
    ASSERT_FALSE(manager->data());
    // An empty chain is enough to ask whether a host is pinned: with pins the verdict is
    // mismatched, without pins it is notPinned. The second call writes the name in capitals with
    // the final dot of a fully qualified name, which must find the same pins.
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        // No certificate of the host's key: refused.
        EXPECT_EQ(manager->verify(it.key(), {}), Verdict::mismatched);
        EXPECT_EQ(manager->verify(it.key().toUpper() + QLatin1Char('.'), {}), Verdict::mismatched);
    }
    EXPECT_EQ(manager->verify(QStringLiteral("unlisted.example.test"), {}), Verdict::notPinned);
}

// A build that leaves its backend's pins to the security policy (a lab build whose backend is
// another host than the site's): the start-up check, which runs before the policy has loaded,
// says nothing of them; a backend still unpinned once it has loaded is the error, printed once.
TEST_F(PinningTest, UnpinnedBackendIsAnErrorOnlyOnceThePolicyHasLoaded) {
    const QString backendHost = QUrl(AppEnvironment::selected().effectiveApiBaseUrl()).host();
    const QString security = QStringLiteral("SECURITY ERROR: ");
    {
        // Captured in a block of its own, so the lines of this check are not mixed with those of
        // the loads below.
        ConsoleCapture console;
        EXPECT_EQ(CertificatePinning::checkConfiguration(), std::nullopt);
        EXPECT_EQ(console.count(security) + console.count(QStringLiteral("Security validation failed")), 0)
            << console.lines().join(QLatin1Char('\n')).toStdString();
    }

    struct Case {
        const char *name;
        bool enabled;
        QJsonObject pins;
        // Expected count over two loads of the policy, so 1 means that the second load stays
        // silent.
        qsizetype errors;
    };
    // section() from field 1 drops the first label: a backend at api.example.test would be covered
    // by a pin set of example.test with subdomains. With pinning off, an unpinned backend prints
    // no error.
    const std::vector<Case> cases = {
        {"the policy pins the backend", true, {{backendHost, pinSet({kPin1})}}, 0},
        {"the policy pins a parent domain with its subdomains",
         true,
         {{backendHost.section(QLatin1Char('.'), 1), pinSet({kPin1}, std::nullopt, true)}},
         0},
        {"the policy pins other hosts only", true, {{"api.example.test", pinSet({kPin1})}}, 1},
        {"pinning is off by policy", false, {{"api.example.test", pinSet({kPin1})}}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AppEnvironment::select(AppEnvironment::production()); // a fresh session and manager
        ConsoleCapture console;
        // The empty build table leaves the policy as the one source of pins for the backend.
        runToEnd(initializeWith(c.enabled, c.pins, {}));
        runToEnd(initializeWith(c.enabled, c.pins, {})); // the policy loads again
        EXPECT_EQ(console.count(security), c.errors) << console.lines().join(QLatin1Char('\n')).toStdString();
        if (c.errors) {
            EXPECT_TRUE(console.lines().contains(
                QStringLiteral("SECURITY ERROR: No certificate pins for %1 in the build or the security policy: its "
                               "connections are not pinned")
                    .arg(backendHost)));
        }
    }
}

TEST_F(PinningTest, InitializeActsOnlyForItsOwnActiveSession) {
    const auto manager = CertificatePinningManager::instance();
    // Within one session instance() hands out the same manager; the comparison at the end of the
    // test relies on this to show that a new session got another one.
    EXPECT_EQ(CertificatePinningManager::instance(), manager);

    // Another session's service: nothing is fetched.
    auto other = std::make_shared<EnvironmentSession>(AppEnvironment::beta());
    // The service belongs to the beta session while production is selected. initialize must return
    // without an error, and the adapter's empty request list shows that it stopped before the
    // fetch.
    SecurityService foreign{other, backend};
    runToEnd(manager->initialize(foreign));
    EXPECT_TRUE(adapter->requests.empty());
    EXPECT_FALSE(manager->data());

    // The session ends during the fetch: nothing is kept and nothing fails.
    adapter->delay = 50ms;
    // With pinning on and no pin sets, a completed load would throw, as in the first case of the
    // release check above. That this task ends without a failure shows that its result was
    // dropped.
    testing::Started<void> started(initializeWith(true, {}));
    // The delay of 50 ms keeps the fetch open here, so the change of session falls in the middle
    // of it.
    AppEnvironment::select(AppEnvironment::production());
    testing::driveUntil([&] { return started.done(); });
    EXPECT_FALSE(started.failed());
    EXPECT_FALSE(manager->data());
    // The new session has a manager of its own, with no data yet.
    const auto next = CertificatePinningManager::instance();
    EXPECT_NE(next, manager);
    EXPECT_FALSE(next->data());
}

TEST_F(PinningTest, SubdomainsAreCoveredOnlyWhenThePinSetSaysSo) {
    struct Case {
        const char *host;
        bool includeSubdomains;
        Verdict verdict;
    };
    // badexample.test ends in the pinned text but not after a dot, and example.test.evil merely
    // starts with it, so neither is a subdomain. The pin set is entered as Example.Test, so case
    // has to be ignored on both sides.
    const std::vector<Case> cases = {
        {"example.test", false, Verdict::mismatched},         {"EXAMPLE.Test.", false, Verdict::mismatched},
        {"api.example.test", false, Verdict::notPinned},      {"api.example.test", true, Verdict::mismatched},
        {"deep.api.example.test", true, Verdict::mismatched}, {"badexample.test", true, Verdict::notPinned},
        {"example.test.evil", true, Verdict::notPinned},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.host) + (c.includeSubdomains ? " with subdomains" : ""));
        runToEnd(initializeWith(true, {{"Example.Test", pinSet({kPin1}, std::nullopt, c.includeSubdomains)}}));
        EXPECT_EQ(CertificatePinningManager::instance()->verify(QString::fromLatin1(c.host), {}), c.verdict);
    }
}

// Runs a shell script of openssl commands in `directory`.
void runIn(const QTemporaryDir &directory, const QString &script) {
    QProcess shell;
    shell.setWorkingDirectory(directory.path());
    shell.start(QStringLiteral("sh"), {QStringLiteral("-c"), script});
    // Waits up to 20 seconds and does not look at the exit status. Callers begin their scripts
    // with `set -e` and judge the result by the certificate files they read afterwards.
    shell.waitForFinished(20000);
}

// A TLS server on loopback whose certificate becomes valid only in 2099: how every certificate
// looks to a device whose clock is far behind.
class FutureCertificateServer {
public:
    FutureCertificateServer() {
        // `openssl ca` takes explicit start and end dates, and it needs the index, serial and
        // configuration files made first. copy_extensions carries the address and CA:TRUE from the
        // request into the certificate: the first has to match the host of the URL, the second
        // lets the test add the certificate as a CA. With `set -e` the script stops at the first
        // failing command.
        const QString script = QStringLiteral(
            "set -e; touch index.txt; echo 01 > serial;"
            "printf '[ca]\ndefault_ca=local\n[local]\ndatabase=index.txt\nnew_certs_dir=.\nserial=serial\n"
            "default_md=sha256\npolicy=any\ncopy_extensions=copy\n[any]\ncommonName=supplied\n' > ca.cnf;"
            "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout key.pem -out req.csr"
            " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -addext basicConstraints=critical,CA:TRUE;"
            "openssl ca -batch -config ca.cnf -selfsign -keyfile key.pem -in req.csr -out cert.pem"
            " -startdate 20990101000000Z -enddate 21000101000000Z");
        runIn(directory, script);
        QFile certificateFile(directory.filePath(QStringLiteral("cert.pem")));
        QFile keyFile(directory.filePath(QStringLiteral("key.pem")));
        // On failure the server never starts to listen, which the test detects with isListening().
        if (!certificateFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
            return;
        }
        certificate = QSslCertificate(&certificateFile, QSsl::Pem);
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(certificate);
        // QSsl::Ec has to agree with the prime256v1 key the script makes; QSslKey does not detect
        // the algorithm by itself.
        tls.setPrivateKey(QSslKey(&keyFile, QSsl::Ec, QSsl::Pem));
        server.setSslConfiguration(tls);
        // Port 0 lets the system choose a free port, which url() then reads back from the server.
        server.listen(QHostAddress::LocalHost, 0);
    }

    QString url() const { return QStringLiteral("https://127.0.0.1:%1/probe").arg(server.serverPort()); }

    // Holds the script's key and certificate; the directory and its files go when this object
    // does.
    QTemporaryDir directory;
    QSslCertificate certificate;
    QSslServer server;
};

TEST_F(PinningTest, AClockBehindTheCertificateIsRecognisedThroughThePinnedTransport) {
    FutureCertificateServer future;
    ASSERT_TRUE(future.server.isListening()) << "openssl could not make the certificate";
    const QSslConfiguration previousTls = QSslConfiguration::defaultConfiguration();
    // The certificate is trusted, so that its dates are what fails the verification; an unknown
    // issuer would be a different error.
    auto trusted = previousTls;
    trusted.addCaCertificate(future.certificate);
    QSslConfiguration::setDefaultConfiguration(trusted);
    // Pinning is on with pins this server does not match: a failed verification must still come
    // out as the handshake failure it is, not as a pin refusal.
    runToEnd(initializeWith(true, {{"127.0.0.1", pinSet({kPin1})}}), kRealOnly);
    // A transport with the pin hook alone, without the backend clients around it, so `failure` is
    // what the adapter itself reports.
    QtHttpAdapter::Config config;
    config.replyHook = &CertificatePinningManager::checkReply;
    QtHttpAdapter transport(config);

    RequestOptions options;
    options.path = future.url();
    std::exception_ptr failure;
    try {
        runToEnd(transport.fetch(options), kRealOnly);
    } catch (const HttpClientError &) {
        failure = std::current_exception();
    }
    // Restored before the ASSERT below, since a failing ASSERT leaves the test at once and the
    // changed default would reach later tests.
    QSslConfiguration::setDefaultConfiguration(previousTls);

    ASSERT_TRUE(failure);
    EXPECT_TRUE(isTlsClockSkew(failure)) << runtime::describeException(failure).toStdString();
    EXPECT_EQ(clockSkewCode(failure), MessageCode::apiDeviceClockWrong);
    // The same server trusted and in its validity period would be a plain pin refusal: that
    // is no clock problem.
    const auto refusal =
        std::make_exception_ptr(HttpClientError(HttpErrorKind::badCertificate, options, std::nullopt, nullptr,
                                                QStringLiteral("Certificate pin mismatch for 127.0.0.1")));
    // The kind badCertificate on its own must not be read as a wrong clock, or users with a
    // correct clock would be told to change it.
    EXPECT_FALSE(isTlsClockSkew(refusal));
}

// The pin of a certificate as standard tooling computes it from the PEM.
QString opensslPin(const std::string &pem) {
    QTemporaryFile file;
    if (!file.open()) {
        return {};
    }
    file.write(QByteArray::fromStdString(pem));
    // Without the flush the text could still sit in Qt's buffer when the shell opens the file by
    // its name.
    file.flush();
    QProcess openssl;
    // Takes the public key out of the certificate, writes it as DER, hashes that and encodes the
    // digest. The result comes from the command line tool instead of pinOf, so an equal pin
    // confirms what is hashed: the public key info, not the whole certificate.
    openssl.start(QStringLiteral("sh"),
                  {QStringLiteral("-c"), QStringLiteral("openssl x509 -pubkey -noout -in '%1' | openssl pkey -pubin "
                                                        "-outform der | openssl dgst -sha256 -binary | base64")
                                             .arg(file.fileName())});
    openssl.waitForFinished(10000);
    // base64 ends its output with a line break, which trimmed() removes; otherwise no pin could
    // compare equal.
    return QStringLiteral("sha256/") + QString::fromLatin1(openssl.readAllStandardOutput().trimmed());
}

// A TLS server on loopback whose certificate the process trusts (as a CA), so that only the
// pins decide.
class PinnedTlsTest : public PinningTest {
protected:
    void SetUp() override {
        PinningTest::SetUp();
        // `previousTls` was copied when the fixture was built, before this change, so TearDown can
        // put it back.
        auto trusted = previousTls;
        trusted.addCaCertificate(certificate);
        QSslConfiguration::setDefaultConfiguration(trusted);
    }
    void TearDown() override {
        QSslConfiguration::setDefaultConfiguration(previousTls);
        PinningTest::TearDown();
    }

    // The answer's status, or the failure's kind.
    std::variant<int, HttpErrorKind> get(const std::shared_ptr<HttpClient> &client, const QString &path) {
        // Each path is registered before it is requested, so a request that reaches the server is
        // answered with 200 and a refusal has to come from the client side.
        server.respond(path.toStdString(), 200, "hello");
        RequestOptions options;
        options.path = QString::fromStdString(server.baseUrl()) + path;
        try {
            return runToEnd(client->fetch(options), kRealOnly).statusCode;
        } catch (const HttpClientError &error) {
            // An HttpClientError becomes a value for the caller to compare; another exception
            // leaves get() and fails the test.
            return error.kind();
        }
    }

    // The order of these members matters: the certificate is read from the running server and the
    // pin is computed from the certificate, so `server` has to come first and `serverPin` after
    // both.
    LoopbackServer server{LoopbackServer::Mode::tls};
    // value(0) gives a null certificate, not an access out of range, if the PEM yields none.
    QSslCertificate certificate =
        QSslCertificate::fromData(QByteArray::fromStdString(server.certificatePem())).value(0);
    QString serverPin = CertificatePinning::pinOf(certificate);
    QSslConfiguration previousTls = QSslConfiguration::defaultConfiguration();
};

TEST_F(PinnedTlsTest, ThePinIsTheDigestOfTheServersPublicKeyInfo) {
    EXPECT_EQ(serverPin, opensslPin(server.certificatePem()));
    EXPECT_TRUE(CertificatePinning::isWellFormedPin(serverPin));
}

TEST_F(PinnedTlsTest, BothBackendClientsAcceptTheServerOnlyWithItsPin) {
    struct Case {
        const char *name;
        bool enabled;
        QString host;
        QStringList pins; // "server" stands for the server's own pin
        std::optional<bool> enforce;
        bool refused;
    };
    // The case with other pins and no `enforce` and the one with `enforce` true both refuse, so an
    // absent key means enforced. A pin set for another host leaves this one unpinned, and the
    // request goes through.
    const std::vector<Case> cases = {
        {"on, its pin among others", true, "127.0.0.1", {kPin1, "server"}, std::nullopt, false},
        {"on, other pins", true, "127.0.0.1", {kPin1, kPin2}, std::nullopt, true},
        {"off, other pins", false, "127.0.0.1", {kPin1}, std::nullopt, false},
        {"on, pins for another host", true, "api.example.test", {kPin1}, true, false},
        {"on, other pins, not enforced", true, "127.0.0.1", {kPin1}, false, false},
        {"on, other pins, enforced", true, "127.0.0.1", {kPin1}, true, true},
    };
    Api api;
    // Both clients are made once, before the first policy of this test is loaded, and serve the
    // whole table: they have to follow the manager's current pins, not those from the time they
    // were made.
    const std::vector<std::pair<const char *, std::shared_ptr<HttpClient>>> clients = {
        {"shared client", ApiClient::getHttpClient()}, {"Api client", api.httpClient()}};
    int round = 0;
    for (const auto &c : cases) {
        QStringList pins = c.pins;
        // The server's pin is known only at run time, so the table names it by a word that is
        // replaced here.
        pins.replaceInStrings(QStringLiteral("server"), serverPin);
        runToEnd(initializeWith(c.enabled, {{c.host, pinSet(pins, c.enforce)}}), kRealOnly);
        for (const auto &[clientName, client] : clients) {
            SCOPED_TRACE(std::string(c.name) + ", " + clientName);
            reporter.breadcrumbs.clear();
            // Taken before the request, so the comparison holds whatever earlier cases have sent.
            const auto sent = server.requestCount();

            // Each request gets a new path, /probe/1, /probe/2 and so on, across cases and
            // clients.
            const auto outcome = get(client, QStringLiteral("/probe/%1").arg(++round));

            if (c.refused) {
                EXPECT_EQ(outcome, (std::variant<int, HttpErrorKind>(HttpErrorKind::badCertificate)));
                // Refused after the handshake, before the request went out.
                EXPECT_EQ(server.requestCount(), sent);
                ASSERT_FALSE(reporter.breadcrumbs.empty());
                EXPECT_EQ(reporter.breadcrumbs.back().message,
                          QStringLiteral("Certificate pin mismatch for 127.0.0.1"));
            } else {
                EXPECT_EQ(outcome, (std::variant<int, HttpErrorKind>(200)));
                EXPECT_EQ(server.requestCount(), sent + 1);
            }
            // Compares an optional with a bool: true just when it holds false. An absent value
            // does not count as false, so `!c.enforce` would be wrong here: it asks whether there
            // is a value.
            const bool reportOnly = c.enforce == false;
            // Checked in both directions: the message must appear for the pins that are not
            // enforced and must not appear in the other cases.
            EXPECT_EQ(!reporter.breadcrumbs.empty() &&
                          reporter.breadcrumbs.back().message ==
                              QStringLiteral("Certificate pin mismatch for 127.0.0.1 (not enforced)"),
                      reportOnly);
        }
    }
}

TEST_F(PinnedTlsTest, BothBackendClientsArePinnedFromASessionsFirstRequest) {
    // Before any policy has loaded (the stored token's check at start is such a request), the
    // build's pins decide.
    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared client" : "Api client");
        AppEnvironment::select(AppEnvironment::production());
        const auto manager = CertificatePinningManager::instance();
        // Pins the loopback host to a key the server does not have, without loading a policy.
        // data() stays empty, so the refusal below has to come from the build's table.
        manager->enforceBuildPins({{QStringLiteral("127.0.0.1"), {kPin1}}});
        ASSERT_FALSE(manager->data());
        // Made inside the loop, after the environment is selected, so the request below is the
        // first one of a client of the new session.
        Api api;
        const auto client = shared ? ApiClient::getHttpClient() : api.httpClient();
        const auto sent = server.requestCount();

        EXPECT_EQ(get(client, QStringLiteral("/first")),
                  (std::variant<int, HttpErrorKind>(HttpErrorKind::badCertificate)));
        EXPECT_EQ(server.requestCount(), sent);
    }
}

TEST_F(PinnedTlsTest, ThePolicyAddsToTheBuildsPinsAndNeverLoosensThem) {
    // "server" stands for the server's own pin.
    struct Case {
        const char *name;
        bool enabled;
        const char *policyHost;
        QJsonObject policyPins;
        QString buildPin; // of example.test
        const char *host;
        Verdict verdict;
    };
    // Hides the fixture's member of the same name: within this test `server` is the word used in
    // the table, not the TLS server.
    const QString server = QStringLiteral("server");
    // Pins for the same host are joined: kPin1 from the build and the server's pin from the policy
    // give matched. A policy that is off or does not enforce leaves the build's pin in force. A
    // policy for the parent `test` with subdomains does not join in: example.test has a pin set of
    // its own, so just kPin1 counts and the verdict is mismatched.
    const std::vector<Case> cases = {
        {"off by policy", false, "example.test", pinSet({server}), kPin1, "example.test", Verdict::mismatched},
        {"off by policy, the build pins the server", false, "example.test", pinSet({kPin2}), server, "example.test",
         Verdict::matched},
        {"not enforced by policy", true, "example.test", pinSet({kPin2}, false), kPin1, "example.test",
         Verdict::mismatched},
        {"the policy adds the server's pin", true, "example.test", pinSet({server}), kPin1, "example.test",
         Verdict::matched},
        {"the policy pins another host", true, "other.test", pinSet({server}), kPin1, "example.test",
         Verdict::mismatched},
        {"the policy's host beside the build's", true, "other.test", pinSet({kPin2}), kPin1, "other.test",
         Verdict::mismatched},
        {"the policy covers the build's host as a subdomain", true, "test", pinSet({server}, std::nullopt, true), kPin1,
         "example.test", Verdict::mismatched},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AppEnvironment::select(AppEnvironment::production());
        // The cases are const, so the set is copied before the word `server` in it is replaced by
        // the real pin.
        QJsonObject set = c.policyPins;
        QStringList policyPins;
        for (const auto &pin : set.value(QStringLiteral("pins")).toArray()) {
            policyPins.append(pin.toString() == server ? serverPin : pin.toString());
        }
        set.insert(QStringLiteral("pins"), QJsonArray::fromStringList(policyPins));
        const QString buildPin = c.buildPin == server ? serverPin : c.buildPin;

        runToEnd(initializeWith(c.enabled, {{QString::fromLatin1(c.policyHost), set}},
                                {{QStringLiteral("example.test"), {buildPin}}}));

        ASSERT_TRUE(CertificatePinningManager::instance()->data());
        // Asks the manager directly with a chain of one certificate and sends no request, so the
        // verdict does not depend on a client or on its open connections.
        EXPECT_EQ(CertificatePinningManager::instance()->verify(QString::fromLatin1(c.host), {certificate}), c.verdict);
    }
}

TEST_F(PinnedTlsTest, AReusedConnectionIsCheckedAgainstChangedPins) {
    struct Case {
        const char *name;
        bool backendClient; // its pooled connections are dropped when the pins change
    };
    for (const Case &c : {Case{"backend client", true}, Case{"transport nobody renews", false}}) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<HttpClient> client;
        if (c.backendClient) {
            client = ApiClient::getHttpClient();
        } else {
            QtHttpAdapter::Config config;
            // The hook also judges replies that come over a connection already open. Without that,
            // a connection accepted under the old pins would go on passing after they change.
            config.replyHook = &CertificatePinningManager::checkReply;
            client = HttpClient::create({}, std::make_shared<QtHttpAdapter>(config));
        }
        runToEnd(initializeWith(true, {{"127.0.0.1", pinSet({serverPin})}}), kRealOnly);
        ASSERT_EQ(get(client, QStringLiteral("/first")), (std::variant<int, HttpErrorKind>(200)));
        // Taken after the first request: an equal count after the second proves that the
        // connection was kept, which the rest of the case relies on.
        const auto connections = server.connectionCount();
        ASSERT_EQ(get(client, QStringLiteral("/second")), (std::variant<int, HttpErrorKind>(200)));
        ASSERT_EQ(server.connectionCount(), connections) << "the second request should reuse the connection";
        const auto sent = server.requestCount();

        // The server keeps its key while the policy moves to another pin, so the same server goes
        // from accepted to refused.
        runToEnd(initializeWith(true, {{"127.0.0.1", pinSet({kPin1})}}), kRealOnly);
        EXPECT_EQ(get(client, QStringLiteral("/third")),
                  (std::variant<int, HttpErrorKind>(HttpErrorKind::badCertificate)));

        if (c.backendClient) {
            // A new handshake, refused before the request went out.
            EXPECT_EQ(server.connectionCount(), connections + 1);
            EXPECT_EQ(server.requestCount(), sent);
        } else {
            // The request rode the connection checked against the old pins; its answer is refused.
            EXPECT_EQ(server.connectionCount(), connections);
            EXPECT_EQ(server.requestCount(), sent + 1);
        }
        // Ends this client's connections before the next case counts connections on the same
        // server.
        client->close(true);
    }
}

// Certificates made for one test with the openssl tool: a CA the client trusts, as it trusts a
// corporate proxy's CA or one that issued a certificate it should not have; a leaf that CA signed
// for 127.0.0.1, which such an interceptor presents; and the pinned server's own certificate
// (self-signed and trusted as well), which anyone can copy, since servers show it to everyone.
class InterceptorPki {
public:
    InterceptorPki() {
        // `$ec` stays unquoted so that the shell splits it into separate options. The leaf names
        // the loopback address in subjectAltName, because the check of the host name would
        // otherwise fail before the pins are reached; CA:FALSE and serverAuth make it an ordinary
        // server certificate.
        const QString script =
            QStringLiteral("set -e; ec='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes';"
                           "openssl req -x509 $ec -keyout ca-key.pem -out ca.pem -days 2 -subj '/CN=Interceptor CA'"
                           " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign;"
                           "openssl req -new $ec -keyout leaf-key.pem -out leaf.csr -subj /CN=127.0.0.1;"
                           "printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\n"
                           "extendedKeyUsage=serverAuth\n' > leaf.ext;"
                           "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2"
                           " -extfile leaf.ext -out leaf.pem;"
                           "openssl req -x509 $ec -keyout pinned-key.pem -out pinned.pem -days 2 -subj /CN=127.0.0.1"
                           " -addext subjectAltName=IP:127.0.0.1");
        runIn(directory, script);
        // A null certificate here means that openssl did not produce a usable file; the fixture's
        // SetUp asserts on both before a test runs.
        ca = certificate(QStringLiteral("ca.pem"));
        pinned = certificate(QStringLiteral("pinned.pem"));
    }

    std::string path(const QString &name) const { return directory.filePath(name).toStdString(); }

    // A file of these PEM files one after the other: the chain a server presents.
    std::string chain(const QStringList &names) const {
        // The name is built from the parts, for example chain-leaf.pem+ca.pem, so different chains
        // do not overwrite each other.
        const QString file = directory.filePath(QStringLiteral("chain-") + names.join(QLatin1Char('+')));
        QFile out(file);
        if (out.open(QIODevice::WriteOnly)) {
            // The order of `names` becomes the order in the file, and TLS expects the server's own
            // certificate first.
            for (const QString &name : names) {
                QFile in(directory.filePath(name));
                if (in.open(QIODevice::ReadOnly)) {
                    out.write(in.readAll());
                }
            }
        }
        return file.toStdString();
    }

    QTemporaryDir directory;
    QSslCertificate ca;
    QSslCertificate pinned;

private:
    QSslCertificate certificate(const QString &name) const {
        QFile file(directory.filePath(name));
        return file.open(QIODevice::ReadOnly) ? QSslCertificate(&file, QSsl::Pem) : QSslCertificate();
    }
};

// The interceptor's CA and the pinned server are trusted, and the pinned server's key is the
// one pin of 127.0.0.1: only the pins can tell the interceptor apart.
class InterceptedTlsTest : public PinningTest {
protected:
    void SetUp() override {
        PinningTest::SetUp();
        // Fails before the default configuration is changed. gtest still runs TearDown after that,
        // which then just writes the same configuration back.
        ASSERT_FALSE(pki.ca.isNull() || pki.pinned.isNull()) << "openssl could not make the certificates";
        auto trusted = previousTls;
        trusted.addCaCertificates({pki.ca, pki.pinned});
        QSslConfiguration::setDefaultConfiguration(trusted);
        runToEnd(initializeWith(true, {{"127.0.0.1", pinSet({CertificatePinning::pinOf(pki.pinned)})}}), kRealOnly);
    }
    void TearDown() override {
        QSslConfiguration::setDefaultConfiguration(previousTls);
        PinningTest::TearDown();
    }

    // The constructor runs openssl, so each test of this fixture works with new keys, and the pin
    // has to be computed from the certificate instead of being written down.
    InterceptorPki pki;
    QSslConfiguration previousTls = QSslConfiguration::defaultConfiguration();
};

TEST_F(InterceptedTlsTest, APinMatchesOnlyACertificateOfTheChainThatWasVerified) {
    struct Case {
        const char *name;
        QStringList chain; // as the server presents it, its leaf first
        QString key;
        bool caPinned; // the interceptor's CA is pinned instead of the pinned server
        bool refused;
    };
    const QString leaf = QStringLiteral("leaf.pem");
    const QString leafKey = QStringLiteral("leaf-key.pem");
    // Matching against the certificates as sent would accept the first case, since the pinned one
    // is among them; matching against the leaf alone would refuse both cases with a pinned root.
    // Together the cases leave the verified chain as the thing to compare.
    const std::vector<Case> cases = {
        // The handshake verifies through the interceptor's CA; the appended certificate is in no
        // path from the leaf to a trusted root.
        {"the interceptor's leaf with the pinned certificate appended",
         {leaf, QStringLiteral("pinned.pem")},
         leafKey,
         false,
         true},
        {"the interceptor's leaf alone", {leaf}, leafKey, false, true},
        {"the pinned server", {QStringLiteral("pinned.pem")}, QStringLiteral("pinned-key.pem"), false, false},
        // The trusted root ends the verified chain, also when the server does not send it.
        {"a pinned root the server does not send", {leaf}, leafKey, true, false},
        {"a pinned root the server sends", {leaf, QStringLiteral("ca.pem")}, leafKey, true, false},
    };
    Api api;
    const std::vector<std::pair<const char *, std::shared_ptr<HttpClient>>> clients = {
        {"shared client", ApiClient::getHttpClient()}, {"Api client", api.httpClient()}};
    for (const auto &c : cases) {
        const QSslCertificate &pinned = c.caPinned ? pki.ca : pki.pinned;
        // Replaces the pin that SetUp or the case before loaded, ahead of the first request to
        // this case's server.
        runToEnd(initializeWith(true, {{"127.0.0.1", pinSet({CertificatePinning::pinOf(pinned)})}}), kRealOnly);
        // Each case has its own server, because the chain and key are given when it is made. The
        // key has to belong to the first certificate of the chain, or no handshake could complete.
        LoopbackServer server(LoopbackServer::TlsFiles{pki.chain(c.chain), pki.path(c.key)});
        server.respond("/probe", 200, "hello");
        for (const auto &[clientName, client] : clients) {
            SCOPED_TRACE(std::string(c.name) + ", " + clientName);
            reporter.breadcrumbs.clear();
            RequestOptions options;
            options.path = QString::fromStdString(server.baseUrl()) + QStringLiteral("/probe");
            std::variant<int, HttpErrorKind> outcome;
            try {
                outcome = runToEnd(client->fetch(options), kRealOnly).statusCode;
            } catch (const HttpClientError &error) {
                outcome = error.kind();
            }
            if (c.refused) {
                EXPECT_EQ(outcome, (std::variant<int, HttpErrorKind>(HttpErrorKind::badCertificate)));
                // Refused by the pins, not by the handshake.
                EXPECT_EQ(reporter.breadcrumbs.empty() ? QString() : reporter.breadcrumbs.back().message,
                          QStringLiteral("Certificate pin mismatch for 127.0.0.1"));
            } else {
                EXPECT_EQ(outcome, (std::variant<int, HttpErrorKind>(200)));
            }
        }
        // Counted after both clients have tried: a refused chain leaves the server without a
        // single request, an accepted one brings one request from each client.
        EXPECT_EQ(server.requestCount(), c.refused ? 0u : clients.size());
    }
}

// Several requests with a token at once, to a server of a key that matches no pin and that speaks
// HTTP/2: none may go out before the connection it would ride was judged, whichever client and
// however Qt shares connections among them.
TEST_F(InterceptedTlsTest, NoRequestByteLeavesOverAConnectionBeforeItsPinsAreChecked) {
    // The leaf is trusted through the interceptor's CA, but its key is not the one SetUp pinned.
    // Its handshakes can therefore succeed, and the refusal is left to the pins.
    RecordingTlsServer server(pki.path(QStringLiteral("leaf.pem")), pki.path(QStringLiteral("leaf-key.pem")));
    // Held by a pointer so that the Api can be destroyed before the server's record is read.
    // `clients` keeps its own reference to the HTTP client, so the test relies on the end of the
    // Api to close that client, not just to let go of it.
    auto api = std::make_unique<Api>();
    const std::vector<std::shared_ptr<HttpClient>> clients = {ApiClient::getHttpClient(), api->httpClient()};
    std::vector<Started<HttpResponse>> requests;
    for (const auto &client : clients) {
        for (int i = 0; i < 6; ++i) {
            RequestOptions options;
            // Two clients with six requests each give the paths /account/0 to /account/11,
            // numbered by how many requests were started before.
            options.path = QString::fromStdString(server.url("/account/" + std::to_string(requests.size())));
            options.headers.set(QStringLiteral("Authorization"), QStringLiteral("Bearer secret-token-of-the-account"));
            // The fetch is started and not awaited, so the twelve requests overlap and can compete
            // for the same connections.
            requests.emplace_back(client->fetch(options));
        }
    }
    const auto allDone = [&] {
        return std::all_of(requests.begin(), requests.end(), [](const auto &request) { return request.done(); });
    };
    // A request that went out waits for an answer that never comes.
    EXPECT_TRUE(testing::driveUntil(allDone, kRealOnly)) << "requests went out and wait for their answers";
    // The allDone() in the condition skips the loop after a time-out, since an unfinished request
    // has no outcome to look at.
    for (std::size_t i = 0; i < requests.size() && allDone(); ++i) {
        SCOPED_TRACE(i);
        // An answered request carries no exception to rethrow, and std::rethrow_exception must not
        // be given a null pointer, so the loop goes on to the next one.
        if (!requests[i].failed()) {
            ADD_FAILURE() << "answered";
            continue;
        }
        try {
            std::rethrow_exception(requests[i].error());
        } catch (const HttpClientError &error) {
            EXPECT_EQ(error.kind(), HttpErrorKind::badCertificate) << error.what();
        } catch (...) {
            ADD_FAILURE() << runtime::describeException(std::current_exception()).toStdString();
        }
    }
    // Closed clients close their connections: the server has then read all that came.
    ApiClient::reset();
    api.reset();
    // Bytes may still be on their way when the last request fails. Waiting until the server has
    // seen its connections close makes received() final before it is checked.
    EXPECT_TRUE(
        testing::driveUntil([&] { return allDone() && server.closedConnections() == server.connections(); }, kRealOnly))
        << server.closedConnections() << " of " << server.connections() << " connections closed";

    // Keeps the check below from passing for nothing: an empty record proves little if no client
    // ever completed a handshake.
    EXPECT_FALSE(server.handshakes().empty()) << "the server was never reached";
    const std::string received = server.received();
    // Stricter than looking for the token: an HTTP/2 client opens with a preface and settings
    // before its first request, and even those must not have been sent. On failure the first 64
    // bytes are printed to show what went out.
    EXPECT_TRUE(received.empty()) << received.size() << " bytes went out over connections of "
                                  << ::testing::PrintToString(server.handshakes()) << ", starting with "
                                  << ::testing::PrintToString(received.substr(0, 64));
}

} // namespace
} // namespace velmor
