/*
 * Drives ServiceCore from both of its sides, as a client that sends requests and as a tunnel
 * process that answers, asks and crashes, and checks what it does to the network. Requests enter
 * through call(), the launcher makes a FakeTunnel for each start, and the network, firewall and
 * DNS fakes write into one shared NetworkLog, whose steps give the order across all three. Status
 * and network events come back into lists of the fixture. Time is virtual, so limits and pauses
 * are measured exactly. A profile has to exist before a connect, and launcher.configure has to be
 * set before the start it should shape.
 */
#include "fakes.h"

#include "ipc/provider_protocol.h"
#include "runtime/errors.h"
#include "testing/virtual_time.h"
#include "vpn_service/profile_store.h"
#include "vpn_service/service_core.h"
#include "wireguard_engine/wireguard_go.h"

#include <QCborArray>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmor::vpn_service {
namespace {

using runtime::PlatformError;
using ::testing::ElementsAre;
using testing::FakeLauncher;
using testing::FakeTunnel;
using ::testing::HasSubstr;
using ::testing::Not;
using velmor::testing::DriveOptions;
using velmor::testing::runToEnd;

const QString kPrivate = QStringLiteral("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=");
const QString kPeer = QStringLiteral("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=");

// Text passed as extra lands in the [Interface] section because it stands before [Peer]; without
// it an empty line remains. The three-argument arg() fills all places in one pass, so a percent
// sign in extra is not taken for another place. The same argument gives the same text each time,
// which lets tests compare the saved profile with a fresh wgText() and hash it themselves.
QString wgText(const QString &extra = {}) {
    return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.66.0.2/32\nDNS = 10.66.0.1\n%2\n"
                          "[Peer]\nPublicKey = %3\nAllowedIPs = 0.0.0.0/0\nEndpoint = 10.77.1.2:51820\n")
        .arg(kPrivate, extra, kPeer);
}

// Settings of a full IPv4 tunnel, in the shape a tunnel process sends them. The map is returned by
// value, so a test can insert or remove entries in its own copy, for instance drop "dns" or raise
// "mtu" from 1280 to 1380, without changing what other tunnels ask for.
QCborMap blockingSettings() {
    return QCborMap{
        {QStringLiteral("tunnelRemoteAddress"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("mtu"), 1280},
        {QStringLiteral("ipv4"), QCborMap{{QStringLiteral("addresses"), QCborArray{QStringLiteral("10.66.0.2/32")}},
                                          {QStringLiteral("includedRoutes"), QCborArray{QStringLiteral("0.0.0.0/0")}}}},
        {QStringLiteral("dns"), QCborMap{{QStringLiteral("servers"), QCborArray{QStringLiteral("10.66.0.1")}},
                                         {QStringLiteral("matchDomains"), QCborArray{QString()}}}}};
}

// Wraps a ready value in a coroutine, since the service awaits the Wi-Fi name. The parameter is
// taken by value so that it lives in the coroutine's frame and does not depend on the caller's
// variable when the task runs later.
runtime::Task<std::optional<QString>> answer(std::optional<QString> value) {
    co_return value;
}

// The order of the members matters: the log comes before the three fakes that refer to it, and the
// service comes after the store, the launcher and the fakes it points to, so it is destroyed
// before them. The service can be rebuilt in the middle of a test while everything around it
// stays, which is how the tests play a restart of the service.
class ServiceCoreTest : public velmor::testing::VirtualTimeTest {
protected:
    // The body runs after all members are constructed, so the service can be built here. The
    // configuration is filled in first because makeService() hands it over. At this moment latency
    // and attachedNetworks are still empty functions; a test that needs them sets them and builds
    // the service again.
    ServiceCoreTest() {
        drive.realQuiet = std::chrono::milliseconds(30);
        config.sharedDir = shared.path();
        config.interfaceName = QStringLiteral("vtest0");
        makeService();
    }

    void makeService() {
        // The old service has to be gone before the new one is built. Assigning the result of
        // make_unique alone would construct the second while the first still held the same
        // launcher and firewall.
        service.reset();
        service = std::make_unique<ServiceCore>(
            config, ServiceParts{&profiles, &launcher, &network, &firewall, &dns,
                                 [this](const QString &line) { logLines << line; }, latency, [] { return true; },
                                 [this] { return answer(wifiName); }, attachedNetworks});
        // Events are sorted by name: a status goes into statuses as text, and everything else is
        // kept whole in networkEvents. std::get throws if an event carries an error where a value
        // is expected, so such an event cannot pass unnoticed. Both lists keep growing over
        // rebuilt services until a test clears them.
        service->onEvent([this](const ipc::Event &event) {
            if (event.event == QLatin1String(ipc::kStatusEvent)) {
                statuses << std::get<QCborValue>(event.outcome).toString();
            } else {
                networkEvents.push_back(std::get<QCborValue>(event.outcome));
            }
        });
    }

    // Runs one request to its end on virtual time, moving the clock past waits when nothing else
    // is left to do. The id can be 1 throughout because each call ends before the next begins. An
    // error of the service comes out as an exception, on which callError() relies. Tests that need
    // several requests in flight call service->handle() directly.
    QCborValue call(const QString &method, std::optional<QCborValue> args = std::nullopt) {
        return runToEnd(service->handle(ipc::Request{1, method, std::move(args)}), drive);
    }

    // Returns the error a request ends with. Only PlatformError is caught; another exception goes
    // on and fails the test by itself.
    PlatformError callError(const QString &method, std::optional<QCborValue> args = std::nullopt) {
        try {
            call(method, std::move(args));
        } catch (const PlatformError &error) {
            return error;
        }
        // A request that succeeds is a failure here. The helper returns a value, so a fatal ASSERT
        // is not possible; it records the failure and returns an empty error, whose code then
        // fails the caller's comparison too.
        ADD_FAILURE() << "no error from " << method.toStdString();
        return PlatformError(QString(), QString());
    }

    // Each test calls this itself; it is not the framework's SetUp. The profile is made first
    // because a policy that turns the kill switch on is answered with false while there is none.
    // With killSwitch true the block is installed by this call already, so the first
    // "firewall.killSwitch" in the log comes from here and not from a later connect.
    void setUp(bool killSwitch, bool onDemand = false) {
        call(QStringLiteral("setupTunnel"), QCborMap{{QStringLiteral("bundleId"), QStringLiteral("b")},
                                                     {QStringLiteral("tunnelName"), QStringLiteral("VelmorVPN")}});
        EXPECT_EQ(call(QStringLiteral("setKillSwitchPolicy"),
                       QCborMap{{QStringLiteral("killSwitch"), killSwitch}, {QStringLiteral("onDemand"), onDemand}}),
                  QCborValue(true));
    }

    // Returns once the tunnel has started and throws if the start fails. The location "Lab" is
    // what later checks of the saved location expect. Whether network settings are applied by then
    // depends on settingsAtStart of the fake tunnel.
    void connect(const QString &cfg = wgText()) {
        call(QStringLiteral("connect"),
             QCborMap{{QStringLiteral("cfg"), cfg}, {QStringLiteral("location"), QStringLiteral("Lab")}});
    }

    // The tunnel launched last. There must be at least one. After an on-demand start it names the
    // new process, so a test that still wants the old one has to hold a reference to it from
    // before or take it by index.
    FakeTunnel &tunnel() { return *launcher.tunnels.back(); }
    // Lets everything already under way arrive without moving virtual time. The condition is never
    // true, so the drive ends only when things are quiet or the real limit is reached. Messages to
    // and from a tunnel cross a real socket, so a check made right after a push() without this
    // could look too early.
    void settle() {
        velmor::testing::flush(drive);
        velmor::testing::driveUntil([] { return false; }, quiet());
    }
    DriveOptions quiet() const {
        DriveOptions options = drive;
        // With autoAdvance off, a timer fires only after scheduler.advance(). That makes it
        // possible to say that nothing happened after 999 ms and that something did one
        // millisecond later. The real limit of 100 ms keeps a condition that never comes true from
        // hanging the test.
        options.autoAdvance = false;
        options.realLimit = std::chrono::milliseconds(100);
        return options;
    }

    DriveOptions drive;
    QTemporaryDir state;
    QTemporaryDir shared;
    ProfileStore profiles{state.path()};
    FakeLauncher launcher;
    // One log for the network, firewall and DNS fakes. Because they share it, steps shows the
    // order between them, failStep can make one named step fail wherever it occurs, and the flags
    // and rules show what is in force at the moment.
    testing::NetworkLog netlog;
    testing::FakeNetwork network{netlog};
    testing::FakeFirewall firewall{netlog};
    testing::FakeDns dns{netlog};
    ServiceConfig config;
    std::unique_ptr<ServiceCore> service;
    QStringList logLines;
    QStringList statuses;
    std::vector<QCborValue> networkEvents;
    std::optional<QString> wifiName;
    std::function<runtime::Task<std::optional<int>>(QString host, runtime::Duration limit)> latency;
    std::function<AttachedNetworks()> attachedNetworks; // none: the service reads nothing
};

// Checks that the phase decides first and the tunnel's own state counts only once the session has
// started. So "up" during a start is still "connecting" and "up" during a stop is already
// "disconnecting". A started tunnel that waits for its first handshake, state "connecting", is
// shown as "connected".
TEST(StatusMapping, FollowsTheServiceTable) {
    struct Case {
        SessionPhase phase;
        std::optional<QString> state;
        const char *status;
    };
    const Case cases[] = {
        {SessionPhase::none, std::nullopt, "disconnected"},
        {SessionPhase::starting, std::nullopt, "connecting"},
        {SessionPhase::starting, QStringLiteral("up"), "connecting"},
        {SessionPhase::started, std::nullopt, "connected"},
        {SessionPhase::started, QStringLiteral("connecting"), "connected"},
        {SessionPhase::started, QStringLiteral("up"), "connected"},
        {SessionPhase::started, QStringLiteral("blocked"), "blocked"},
        {SessionPhase::started, QStringLiteral("lifted"), "lifted"},
        {SessionPhase::stopping, QStringLiteral("up"), "disconnecting"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(mapStatus(c.phase, c.state), QLatin1String(c.status)) << c.status;
    }
}

TEST(Statistics, ComeFromTheSessionLines) {
    // The input holds decoys. The plain rx_bytes=5 must lose to session_rx_bytes=1200, and the
    // first peer's handshake time of 0 must not hide the second's 1700000000. The start time in
    // milliseconds does not fit into 32 bits, so it also checks that the number is carried in 64.
    const auto json = statisticsJson(QStringLiteral("private_key=ab\nlast_handshake_time_sec=0\nrx_bytes=5\n"
                                                    "public_key=cd\nlast_handshake_time_sec=1700000000\n"
                                                    "session_rx_bytes=1200\nsession_tx_bytes=800\n"
                                                    "session_started_at_ms=1699999999123\n"));
    ASSERT_TRUE(json);
    const QJsonObject object = QJsonDocument::fromJson(json->toUtf8()).object();
    EXPECT_EQ(object.value(QStringLiteral("totalDownload")).toInteger(), 1200);
    EXPECT_EQ(object.value(QStringLiteral("totalUpload")).toInteger(), 800);
    EXPECT_EQ(object.value(QStringLiteral("latestHandshake")).toInteger(), 1700000000);
    EXPECT_EQ(object.value(QStringLiteral("sessionStartedAt")).toInteger(), 1699999999123);

    // Missing lines are treated differently. Without a start time the key is left out, without a
    // handshake the value is 0, and without the session counters there is no JSON at all, even
    // though rx_bytes and tx_bytes are present.
    const auto noStart = statisticsJson(QStringLiteral("session_rx_bytes=1\nsession_tx_bytes=2\n"));
    ASSERT_TRUE(noStart);
    EXPECT_FALSE(QJsonDocument::fromJson(noStart->toUtf8()).object().contains(QStringLiteral("sessionStartedAt")));
    EXPECT_EQ(QJsonDocument::fromJson(noStart->toUtf8()).object().value(QStringLiteral("latestHandshake")).toInteger(),
              0);
    EXPECT_FALSE(statisticsJson(QStringLiteral("rx_bytes=1\ntx_bytes=2\n")));
}

TEST(Helpers, EscapeControlCharactersAndCheckHosts) {
    EXPECT_EQ(escapeControl(QStringLiteral("a\nb\x1b[31m\\")), QStringLiteral("a\\u000ab\\u001b[31m\\\\"));
    for (const char *good : {"example.com", "10.0.0.1", "fe80::1", "a-b.c"}) {
        EXPECT_TRUE(isAcceptableHost(QString::fromLatin1(good))) << good;
    }
    // The refused hosts cover an empty text, a space, shell and path characters, a trailing
    // newline and letters outside ASCII.
    for (const char *bad : {"", "a b", "x;rm", "h\n", "a/b", "ex\xc3\xa4mple"}) {
        EXPECT_FALSE(isAcceptableHost(QString::fromLatin1(bad))) << bad;
    }
    // A DNS name has at most 253 characters in text form; 254 is the first length that has to be
    // refused, though each character alone would be allowed.
    EXPECT_FALSE(isAcceptableHost(QString(254, QLatin1Char('a'))));
}

TEST_F(ServiceCoreTest, AnswersTheWifiNameOrNull) {
    // No name is answered as CBOR null and not as an empty text, so a client can tell "no Wi-Fi"
    // apart. The name is read at the time of each request, which is why the second call sees the
    // new value without a rebuilt service.
    EXPECT_EQ(call(QStringLiteral("getCurrentSsid")), QCborValue(nullptr));
    wifiName = QStringLiteral("Home");
    EXPECT_EQ(call(QStringLiteral("getCurrentSsid")), QCborValue(QStringLiteral("Home")));
}

TEST_F(ServiceCoreTest, AnswersNativeInitWithTheProtocolVersionAndUnknownMethodsAsNotImplemented) {
    EXPECT_EQ(call(QStringLiteral("nativeInit")).toMap().value(QLatin1String(ipc::kProtocolVersionKey)).toInteger(),
              ipc::kProtocolVersion);
    // An unknown method ends in an error with a fixed code, so a client can tell a method this
    // service does not have from one that failed.
    EXPECT_EQ(callError(QStringLiteral("frobnicate")).code(), QLatin1String(ipc::kNotImplementedCode));
    EXPECT_EQ(call(QStringLiteral("status")).toString(), QStringLiteral("disconnected"));
    EXPECT_TRUE(call(QStringLiteral("isOtherVpnActive")).toBool());
    EXPECT_EQ(call(QStringLiteral("setKillSwitchPolicy"),
                   QCborMap{{QStringLiteral("killSwitch"), true}, {QStringLiteral("onDemand"), false}}),
              QCborValue(false)); // no profile yet
    EXPECT_EQ(call(QStringLiteral("setKillSwitchPolicy"),
                   QCborMap{{QStringLiteral("killSwitch"), false}, {QStringLiteral("onDemand"), false}}),
              QCborValue(true)); // nothing to turn off
    // The whole map is compared: without a profile only settingsAvailable is there, and no
    // kill-switch value is made up.
    EXPECT_EQ(call(QStringLiteral("getKillSwitchState")).toMap(),
              QCborMap({{QStringLiteral("settingsAvailable"), true}}));
}

TEST_F(ServiceCoreTest, ConnectWithTheKillSwitchBlocksFirstAndReachesConnected) {
    setUp(true);
    EXPECT_TRUE(netlog.killSwitch); // in force from the policy on, before any tunnel
    // Has to be set before connect(), because it shapes the tunnel while it is launched.
    // settingsAtStart makes the fake ask for its network settings during its own start, so
    // addresses, DNS and mark rules are in place by the time connect() returns. Without it the
    // tunnel starts and none of them are applied.
    launcher.configure = [](FakeTunnel &tunnel) { tunnel.settingsAtStart = blockingSettings(); };
    connect();
    ASSERT_EQ(launcher.interfaces, QStringList{QStringLiteral("vtest0")});
    const QCborMap options = tunnel().startOptions.at(0);
    // The flag marks a start the app asked for; on-demand starts carry no options at all. The
    // attempt id is new to each start and only has to be present here; its use shows where a
    // failed start leaves an error file.
    EXPECT_EQ(options.value(QStringLiteral("velmorvpnAppStart")).toInteger(), 1);
    EXPECT_FALSE(options.value(QStringLiteral("activationAttemptId")).toString().isEmpty());
    EXPECT_EQ(tunnel().configurationSeen.toMap().value(QStringLiteral("includeAllNetworks")), QCborValue(true));
    EXPECT_EQ(netlog.applied->ipv4->addresses, QStringList{QStringLiteral("10.66.0.2/32")});
    EXPECT_EQ(netlog.dnsServers, QStringList{QStringLiteral("10.66.0.1")});
    EXPECT_TRUE(netlog.markRules);
    // The table and mark were taken before the block (which carries the mark), the block came
    // before the routes, the routes before DNS; the MTU again after the engine started.
    EXPECT_THAT(netlog.steps,
                ElementsAre(QStringLiteral("firewall.killSwitch"), QStringLiteral("network.take 51820 51820"),
                            QStringLiteral("firewall.killSwitch"), QStringLiteral("network.apply vtest0"),
                            QStringLiteral("firewall.mark"), QStringLiteral("dns.apply"),
                            QStringLiteral("network.mtu 1280")));
    EXPECT_EQ(call(QStringLiteral("status")).toString(), QStringLiteral("connected"));

    tunnel().push(QString::fromLatin1(ipc::provider::kStateEvent),
                  QCborMap{{QStringLiteral("state"), QStringLiteral("blocked")}});
    // Each state is given time to arrive before the next is pushed, so that "blocked" is seen as a
    // status of its own between the two times "connected".
    settle();
    tunnel().push(QString::fromLatin1(ipc::provider::kStateEvent),
                  QCborMap{{QStringLiteral("state"), QStringLiteral("up")}});
    tunnel().push(QString::fromLatin1(ipc::provider::kNetworkChangeEvent),
                  QCborMap{{QStringLiteral("type"), QStringLiteral("transport_changed")}});
    settle();
    EXPECT_THAT(statuses, ElementsAre(QStringLiteral("connecting"), QStringLiteral("connected"),
                                      QStringLiteral("blocked"), QStringLiteral("connected")));
    ASSERT_EQ(networkEvents.size(), 1u);
    EXPECT_EQ(networkEvents[0].toMap().value(QStringLiteral("type")).toString(), QStringLiteral("transport_changed"));
    EXPECT_EQ(call(QStringLiteral("runningPeerPublicKey")).toString(), kPeer);
    EXPECT_EQ(call(QStringLiteral("savedTunnelLocation")).toString(), QStringLiteral("Lab"));
}

// The configuration is checked before it is saved and before a process is launched, so after the
// refusal the launcher is untouched and the profile holds no text. The message names the offending
// key, PostUp, which helps the user, but not its value, which may hold something private and could
// end up in a log.
TEST_F(ServiceCoreTest, RefusesAConfigurationWithAHookWithoutEchoingIt) {
    setUp(false);
    const auto error = callError(QStringLiteral("connect"),
                                 QCborMap{{QStringLiteral("cfg"), wgText(QStringLiteral("PostUp = rm -rf /secret"))}});
    EXPECT_EQ(error.code(), QStringLiteral("invalid_configuration"));
    EXPECT_THAT(error.message().toStdString(), HasSubstr("PostUp"));
    EXPECT_THAT(error.message().toStdString(), Not(HasSubstr("secret")));
    EXPECT_TRUE(launcher.interfaces.isEmpty());
    EXPECT_FALSE(profiles.load()->wgQuickConfig());
}

TEST_F(ServiceCoreTest, ConnectWithoutAProfileFails) {
    EXPECT_EQ(callError(QStringLiteral("connect"), QCborMap{{QStringLiteral("cfg"), wgText()}}).code(),
              QStringLiteral("vpn_profile_missing"));
}

TEST_F(ServiceCoreTest, ReadingsGoThroughProviderMessages) {
    setUp(false);
    // Without a tunnel the two readings differ: statistics end in an error, while the running kill
    // switch is answered with null, meaning that nothing runs.
    EXPECT_EQ(callError(QStringLiteral("tunnelStatistics")).message(), QStringLiteral("No statistics available"));
    EXPECT_TRUE(call(QStringLiteral("runningKillSwitch")).isNull());
    launcher.configure = [](FakeTunnel &tunnel) {
        tunnel.onAppMessage = [](const QByteArray &data) -> std::optional<QByteArray> {
            // The question for statistics is a single zero byte. It has to be built with a length,
            // as a comparison with a C string would end at the zero and match the empty message
            // instead. The other questions are plain words, and reconfigure carries a digest after
            // the colon.
            if (data == QByteArray(1, '\0')) {
                return QByteArrayLiteral(
                    "last_handshake_time_sec=1767225600\nsession_rx_bytes=10\nsession_tx_bytes=20\n");
            }
            if (data == "killSwitch") {
                return QByteArrayLiteral("0");
            }
            if (data.startsWith("reconfigure:")) {
                return QByteArrayLiteral("ok");
            }
            // No reply to anything else. The service turns this into "error:no_reply", which the
            // restart at the end of the test runs into.
            return std::nullopt;
        };
    };
    connect();
    const auto stats = QJsonDocument::fromJson(call(QStringLiteral("tunnelStatistics")).toString().toUtf8()).object();
    EXPECT_EQ(stats.value(QStringLiteral("totalDownload")).toInteger(), 10);
    EXPECT_EQ(stats.value(QStringLiteral("latestHandshake")).toInteger(), 1767225600);
    EXPECT_EQ(call(QStringLiteral("runningKillSwitch")), QCborValue(false));

    // The extra MTU line makes the text differ from the one the tunnel started with, so its digest
    // differs as well.
    const QString next = wgText(QStringLiteral("MTU = 1380"));
    EXPECT_EQ(call(QStringLiteral("reconfigure"),
                   QCborMap{{QStringLiteral("cfg"), next}, {QStringLiteral("location"), QStringLiteral("B")}})
                  .toString(),
              QStringLiteral("ok"));
    // The tunnel is sent only the SHA-256 of the new text in hex, 64 characters, and not the text
    // with its private key. The text itself is in the profile, where the process reads it.
    const QByteArray digest = QCryptographicHash::hash(next.toUtf8(), QCryptographicHash::Sha256).toHex();
    const auto &sent = tunnel().received.back();
    EXPECT_EQ(sent.args->toMap().value(QStringLiteral("data")).toByteArray(), "reconfigure:" + digest);
    EXPECT_EQ(profiles.load()->wgQuickConfig(), next);
    // The text that was replaced is kept in the profile together with its location.
    // restorePreviousTunnel puts both back, so after it the location is "Lab" again and not "B".
    EXPECT_EQ(profiles.load()->previousConfiguration, wgText());
    EXPECT_EQ(call(QStringLiteral("restorePreviousTunnel")), QCborValue(true));
    EXPECT_EQ(profiles.load()->wgQuickConfig(), wgText());
    EXPECT_EQ(profiles.load()->location, QStringLiteral("Lab"));
    EXPECT_EQ(call(QStringLiteral("restartTunnel")).toString(), QStringLiteral("error:no_reply")); // this fake
}

// Plays the tunnel's side of a reconfigure: it asks for the profile as the process would and
// compares that with the question it was sent. If the service saved the new text only after the
// answer, a tunnel reading at once would get the old text, whose digest does not match.
TEST_F(ServiceCoreTest, AReconfigureFindsTheNewTextSavedBeforeTheTunnelIsAsked) {
    setUp(true);
    QCborValue seen;
    launcher.configure = [](FakeTunnel &tunnel) {
        tunnel.onAppMessage = [](const QByteArray &data) -> std::optional<QByteArray> {
            return data.startsWith("reconfigure:") ? std::optional<QByteArray>("ok") : std::nullopt;
        };
    };
    connect();
    const QString next = wgText(QStringLiteral("MTU = 1380"));
    call(QStringLiteral("reconfigure"),
         QCborMap{{QStringLiteral("cfg"), next}, {QStringLiteral("location"), QStringLiteral("B")}});
    // The tunnel re-reads the profile when asked: the new text is there at its first read.
    seen = runToEnd(tunnel().request(QString::fromLatin1(ipc::provider::kProviderConfiguration), std::nullopt), drive);
    const QString text = seen.toMap()
                             .value(QStringLiteral("providerConfiguration"))
                             .toMap()
                             .value(QStringLiteral("WgQuickConfig"))
                             .toString();
    // The last request the tunnel received. The digest in it is compared with a hash of the text
    // just read, so the two sides are tied together by content and not by the order in which the
    // test looks at them.
    const QByteArray asked = tunnel().received.back().args->toMap().value(QStringLiteral("data")).toByteArray();
    EXPECT_EQ(text, next);
    EXPECT_EQ(asked, "reconfigure:" + QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
    EXPECT_EQ(seen.toMap().value(QStringLiteral("location")).toString(), QStringLiteral("B"));
    EXPECT_EQ(call(QStringLiteral("runningPeerPublicKey")).toString(), kPeer);
}

TEST_F(ServiceCoreTest, AReconfigureWaitsOutTheTunnelsOwnLimitsOnAHungEngine) {
    setUp(true);
    launcher.configure = [](FakeTunnel &tunnel) {
        // Every answer as late as the tunnel process takes to give up on an engine that answers nothing.
        tunnel.onAppMessage = [](const QByteArray &data) -> std::optional<QByteArray> {
            return data.startsWith("reconfigure:") ? QByteArrayLiteral("error:update") : QByteArrayLiteral("0");
        };
        // Each answer takes this long, on virtual time, the real answer of a tunnel included. The
        // reconfigure has to outwait it to bring back "error:update"; a shorter limit in the
        // service would hide the tunnel's own verdict behind a timeout.
        tunnel.appMessageDelay = wireguard::kSilentEngineUpdateTime;
    };
    connect();
    auto before = scheduler.monotonic();
    EXPECT_EQ(
        call(QStringLiteral("reconfigure"), QCborMap{{QStringLiteral("cfg"), wgText(QStringLiteral("MTU = 1380"))},
                                                     {QStringLiteral("location"), QStringLiteral("B")}})
            .toString(),
        QStringLiteral("error:update"));
    // The exact time shows that the call ended with the answer and not with a limit of the
    // service.
    EXPECT_EQ(scheduler.monotonic() - before, wireguard::kSilentEngineUpdateTime);
    // Readings keep their own, shorter wait.
    before = scheduler.monotonic();
    // The same late tunnel is too slow for a reading, which gives up after messageLimit. A reading
    // must not hang a client for as long as a change of the engine may take.
    EXPECT_EQ(callError(QStringLiteral("runningKillSwitch")).code(), QStringLiteral("timed_out"));
    EXPECT_EQ(scheduler.monotonic() - before, config.messageLimit);
}

TEST_F(ServiceCoreTest, SleepAndWakeGoOnlyToTheTunnelAndASilentTunnelDoesNotHoldTheSleep) {
    setUp(false);
    runToEnd(service->sleep(), drive); // no tunnel: nothing to tell
    service->wake();
    connect();
    // Reads the list of the newest tunnel at each call, in the order of arrival, so it can be
    // compared as a whole. It also shows that nothing else was sent, such as a periodic question,
    // since virtual time has not moved far enough for one.
    const auto methods = [this] {
        QStringList names;
        for (const auto &request : tunnel().received) {
            names << request.method;
        }
        return names;
    };
    const QStringList statusesBefore = statuses;
    call(QStringLiteral("simulateSleep"));
    call(QStringLiteral("simulateWake"));
    settle();
    EXPECT_THAT(methods(), ElementsAre(QLatin1String(ipc::provider::kStartTunnel), QLatin1String(ipc::provider::kSleep),
                                       QLatin1String(ipc::provider::kWake)));
    EXPECT_EQ(statuses, statusesBefore); // a pause is no change of status
    EXPECT_EQ(service->status(), QStringLiteral("connected"));

    // A tunnel that ignores the sleep message delays the machine's sleep by sleepLimit at most.
    // sleep() then returns without an error, leaves one line in the log, and a single miss does
    // not end the session.
    tunnel().answerSleep = false;
    const auto before = scheduler.now();
    runToEnd(service->sleep(), drive);
    EXPECT_EQ(scheduler.now() - before, config.sleepLimit);
    EXPECT_TRUE(logLines.filter(QStringLiteral("sleep: ")).size() == 1);
    EXPECT_EQ(service->status(), QStringLiteral("connected"));
    EXPECT_THAT(ServiceCore::rootOnlyMethods(),
                ElementsAre(QStringLiteral("simulateSleep"), QStringLiteral("simulateWake")));
}

TEST_F(ServiceCoreTest, LaterNetworkSettingsReplaceAddressesDnsAndMtuInPlace) {
    setUp(true);
    launcher.configure = [](FakeTunnel &tunnel) { tunnel.settingsAtStart = blockingSettings(); };
    connect();
    // Drops the steps of the start, so that the lists below show what the second set of settings
    // causes and nothing else.
    netlog.steps.clear();
    const auto apply = [this](const QCborMap &settings) {
        return runToEnd(tunnel().request(QString::fromLatin1(ipc::provider::kSetTunnelNetworkSettings),
                                         QCborMap{{QStringLiteral("settings"), settings}}),
                        drive);
    };
    // insert() replaces the value of a key that exists, so this is the first set with another MTU,
    // address and DNS server but the same route. The later parts of the test go on changing the
    // same map.
    QCborMap second = blockingSettings();
    second.insert(QStringLiteral("mtu"), 1380);
    second.insert(QStringLiteral("ipv4"),
                  QCborMap{{QStringLiteral("addresses"), QCborArray{QStringLiteral("10.67.0.2/32")}},
                           {QStringLiteral("includedRoutes"), QCborArray{QStringLiteral("0.0.0.0/0")}}});
    second.insert(QStringLiteral("dns"),
                  QCborMap{{QStringLiteral("servers"), QCborArray{QStringLiteral("10.67.0.1")}}});
    apply(second);
    // One replacement: no clearing, no moment without the table or the mark rules.
    EXPECT_THAT(netlog.steps, ElementsAre(QStringLiteral("network.apply vtest0"), QStringLiteral("dns.apply")));
    EXPECT_EQ(netlog.applied->ipv4->addresses, QStringList{QStringLiteral("10.67.0.2/32")});
    EXPECT_EQ(netlog.applied->ipv4->includedRoutes, QStringList{QStringLiteral("0.0.0.0/0")});
    EXPECT_EQ(netlog.applied->mtu, 1380);
    EXPECT_EQ(netlog.dnsServers, QStringList{QStringLiteral("10.67.0.1")});
    EXPECT_TRUE(netlog.killSwitch);
    EXPECT_TRUE(netlog.markRules);

    // A refusal reaches the tunnel as an error and leaves the block as it was.
    netlog.steps.clear();
    // The network step has gone through by the time DNS fails. On a first set of settings that
    // would be rolled back; here a tunnel is running, so the routes, the mark rules and the block
    // stay, because taking them out would open a gap for its traffic.
    netlog.failStep = QStringLiteral("dns.apply");
    second.insert(QStringLiteral("dns"),
                  QCborMap{{QStringLiteral("servers"), QCborArray{QStringLiteral("10.68.0.1")}}});
    EXPECT_THROW(apply(second), PlatformError);
    EXPECT_THAT(netlog.steps, ElementsAre(QStringLiteral("network.apply vtest0"), QStringLiteral("dns.apply")));
    EXPECT_TRUE(netlog.applied);
    EXPECT_TRUE(netlog.killSwitch);
    EXPECT_TRUE(netlog.markRules);
    netlog.failStep.clear();

    // Settings without DNS give the resolver back; disconnect still takes everything back.
    second.remove(QStringLiteral("dns"));
    // The same map once more without its DNS part. The resolver is released while the addresses
    // and routes remain.
    apply(second);
    EXPECT_TRUE(netlog.dnsServers.isEmpty());
    call(QStringLiteral("disconnect"));
    EXPECT_FALSE(netlog.applied);
    EXPECT_FALSE(netlog.markRules);
}

// A tunnel that answers "killSwitch" with what it read at its start, and "restart" as the real
// one does; its state follows what the test pushes.
void answerRestarts(FakeTunnel &tunnel, const char *reconfigureReply = "ok") {
    // The lambda keeps the pointer and not a copy of the text, so the reply has to outlive the
    // tunnel. A string literal does. "killSwitch" is answered with "0" whatever happens later,
    // which lets a test tell an answer of the process from one the service gives itself.
    tunnel.onAppMessage = [reconfigureReply](const QByteArray &data) -> std::optional<QByteArray> {
        if (data == "killSwitch") {
            return QByteArrayLiteral("0");
        }
        if (data == "restart") {
            return QByteArrayLiteral("ok");
        }
        if (data.startsWith("reconfigure:")) {
            return QByteArray(reconfigureReply);
        }
        return std::nullopt;
    };
}

bool askedToRestart(const FakeTunnel &tunnel) {
    // Tells a restart through the process from a change made in place. The method is compared
    // first, and only an app message has its arguments read: other requests may carry none, and
    // reading through an empty optional is undefined.
    return std::any_of(tunnel.received.begin(), tunnel.received.end(), [](const ipc::Request &request) {
        return request.method == QLatin1String(ipc::provider::kAppMessage) &&
               request.args->toMap().value(QStringLiteral("data")).toByteArray() == "restart";
    });
}

TEST_F(ServiceCoreTest, AKillSwitchOrLocalNetworkChangeOfAnUpTunnelTakesEffectInPlace) {
    setUp(false);
    launcher.configure = [](FakeTunnel &tunnel) {
        tunnel.settingsAtStart = blockingSettings();
        answerRestarts(tunnel);
    };
    connect();
    tunnel().push(QString::fromLatin1(ipc::provider::kStateEvent),
                  QCborMap{{QStringLiteral("state"), QStringLiteral("up")}});
    settle();
    const QStringList before = statuses;
    const auto policy = [this](bool killSwitch, bool allowLocal) {
        call(QStringLiteral("setKillSwitchPolicy"), QCborMap{{QStringLiteral("killSwitch"), killSwitch},
                                                             {QStringLiteral("onDemand"), true},
                                                             {QStringLiteral("excludeLocalNetworks"), allowLocal}});
    };
    struct Step {
        bool killSwitch;
        bool allowLocal;
    };
    // The steps build on each other: from off to on, then local networks allowed while it is on,
    // then off with that choice kept. Each one is a different change of the firewall against the
    // state the one before left.
    for (const Step step : {Step{true, false}, Step{true, true}, Step{false, true}}) {
        SCOPED_TRACE(::testing::Message() << "kill switch " << step.killSwitch << ", local " << step.allowLocal);
        policy(step.killSwitch, step.allowLocal);
        // Cleared after the policy is set, as that call may touch the firewall itself. What
        // remains in the list is the work of restartTunnel alone, and it may consist of firewall
        // steps only: a network or DNS step would mean a moment without routes or resolver.
        netlog.steps.clear();
        EXPECT_EQ(call(QStringLiteral("restartTunnel")).toString(), QString::fromLatin1(ipc::kRestartedInPlace));
        // The firewall follows the profile; the routes, DNS and the process stay.
        EXPECT_EQ(netlog.killSwitch, step.killSwitch);
        if (step.killSwitch) {
            EXPECT_EQ(netlog.rules->allowLocalNetworks, step.allowLocal);
        }
        EXPECT_TRUE(std::all_of(netlog.steps.begin(), netlog.steps.end(), [](const QString &step) {
            return step.startsWith(QStringLiteral("firewall."));
        })) << netlog.steps.join(QStringLiteral(", ")).toStdString();
        // The settings are still in, no second process was launched and the first was not asked to
        // restart. Together these prove that the change took place under the running tunnel.
        EXPECT_TRUE(netlog.applied);
        EXPECT_EQ(launcher.tunnels.size(), 1u);
        EXPECT_FALSE(tunnel().ended);
        EXPECT_FALSE(askedToRestart(tunnel()));
        // What the running tunnel carries now, whatever the process read at its start.
        EXPECT_EQ(call(QStringLiteral("runningKillSwitch")), QCborValue(step.killSwitch));
        EXPECT_EQ(statuses, before);
        // The tunnel process is told, so it answers and falls back on the new value too.
        settle();
        const auto &received = tunnel().received;
        // Searched from the end, because the tunnel collects the messages of all three steps and
        // an older one with another value must not be taken for this one.
        const auto told = std::find_if(received.rbegin(), received.rend(), [](const ipc::Request &request) {
            return request.method == QLatin1String(ipc::provider::kKillSwitchChanged);
        });
        // Has to be fatal: the next line reads through the iterator.
        ASSERT_NE(told, received.rend());
        EXPECT_EQ(told->args.value_or(QCborValue()).toMap().value(QStringLiteral("value")),
                  QCborValue(step.killSwitch));
    }
}

TEST_F(ServiceCoreTest, AnInPlaceChangeTheFirewallCannotFollowFailsAndKeepsTheRunningPolicy) {
    struct Case {
        const char *name;
        bool from; // the kill switch the tunnel runs with
        const char *failing;
    };
    const Case cases[] = {
        {"turning it off: the table cannot be deleted", true, "firewall.remove"},
        {"turning it on: the table cannot be installed", false, "firewall.killSwitch"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Assigned in place, so the fakes keep referring to the same object while its flags, steps
        // and failures start anew. The profile store is not reset; setUp() brings the policy to
        // what the case needs.
        netlog = testing::NetworkLog{};
        makeService();
        setUp(c.from);
        // The flag is copied into both lambdas because the launcher keeps them beyond this
        // statement. The fake answers "1" or "0" as a process would that read the profile at its
        // start.
        launcher.configure = [from = c.from](FakeTunnel &tunnel) {
            tunnel.settingsAtStart = blockingSettings();
            tunnel.onAppMessage = [from](const QByteArray &data) -> std::optional<QByteArray> {
                if (data == "killSwitch") {
                    return QByteArray(from ? "1" : "0");
                }
                if (data == "restart") {
                    return QByteArrayLiteral("ok");
                }
                return std::nullopt;
            };
        };
        connect();
        tunnel().push(QString::fromLatin1(ipc::provider::kStateEvent),
                      QCborMap{{QStringLiteral("state"), QStringLiteral("up")}});
        settle();
        const QCborMap policy{{QStringLiteral("killSwitch"), !c.from}, {QStringLiteral("onDemand"), true}};

        netlog.failStep = QString::fromLatin1(c.failing);
        // Whether this call reports the firewall's failure is left open on purpose. What counts is
        // that the profile has the new policy afterwards, so that the restart below has a change
        // to bring into force.
        try {
            call(QStringLiteral("setKillSwitchPolicy"), policy); // the profile takes it; the firewall may not
        } catch (const PlatformError &) {
        }
        // An in-place change that fails ends in an error and does not fall back to a restart of
        // the process. The running policy is still reported, so a client is never told of a block
        // that is not there, or of its absence while it stands.
        EXPECT_EQ(callError(QStringLiteral("restartTunnel")).code(), QStringLiteral("firewall_failed"));
        // The table still stands as it was, and the service says so; the tunnel runs on.
        EXPECT_EQ(netlog.killSwitch, c.from);
        EXPECT_EQ(call(QStringLiteral("runningKillSwitch")), QCborValue(c.from));
        EXPECT_FALSE(askedToRestart(tunnel()));
        EXPECT_FALSE(tunnel().ended);

        // Once the firewall follows again, the same change goes through in place.
        netlog.failStep.clear();
        // The policy is not sent again. The retry works because the profile already holds the wish
        // and the service still knows that the running tunnel differs from it.
        EXPECT_EQ(call(QStringLiteral("restartTunnel")).toString(), QString::fromLatin1(ipc::kRestartedInPlace));
        EXPECT_EQ(netlog.killSwitch, !c.from);
        EXPECT_EQ(call(QStringLiteral("runningKillSwitch")), QCborValue(!c.from));
        call(QStringLiteral("disconnect"));
    }
}

TEST_F(ServiceCoreTest, ARestartOfATunnelThatIsBlockedOrStartingOrRunsAnotherConfigurationRestartsIt) {
    struct Case {
        const char *name;
        const char *state; // pushed by the tunnel; none: nothing pushed since its start
        bool reconfigureRefused = false;
        bool killSwitch = true; // in the profile at the restart; the tunnel started without it
        bool inPlace = false;
    };
    const std::vector<Case> cases{
        {"not started yet", nullptr},
        {"blocked", "blocked"},
        {"given up", "lifted"},
        {"the profile holds a configuration the tunnel refused", "up", true},
        {"nothing differs", "up", false, false},
        // The client may see the first handshake before the tunnel process does.
        {"waiting for its first handshake", "connecting", false, true, true},
    };
    // Only a tunnel that runs, with the configuration of the profile and another kill switch than
    // the profile's, may be changed in place. The first five cases each break one of these
    // conditions. The last one, waiting for a handshake, meets them all, so it is the only one
    // with inPlace set.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        makeService();
        setUp(false);
        launcher.configure = [&c](FakeTunnel &tunnel) {
            tunnel.settingsAtStart = blockingSettings();
            answerRestarts(tunnel, c.reconfigureRefused ? "error:stale" : "ok");
        };
        connect();
        if (c.state) {
            tunnel().push(QString::fromLatin1(ipc::provider::kStateEvent),
                          QCborMap{{QStringLiteral("state"), QString::fromLatin1(c.state)}});
            settle();
        }
        // A refused reconfigure leaves the new text in the profile while the process goes on with
        // the old one. A change of the firewall alone would then hide that the two differ, so the
        // process has to start over.
        if (c.reconfigureRefused) {
            call(QStringLiteral("reconfigure"), QCborMap{{QStringLiteral("cfg"), wgText(QStringLiteral("MTU = 1380"))},
                                                         {QStringLiteral("location"), QStringLiteral("B")}});
        }
        call(QStringLiteral("setKillSwitchPolicy"),
             QCborMap{{QStringLiteral("killSwitch"), c.killSwitch}, {QStringLiteral("onDemand"), true}});
        // "ok" is the fake's own reply to "restart", handed through; the other answer comes from
        // the service without asking the process.
        EXPECT_EQ(call(QStringLiteral("restartTunnel")).toString(),
                  c.inPlace ? QString::fromLatin1(ipc::kRestartedInPlace) : QStringLiteral("ok"));
        EXPECT_EQ(askedToRestart(tunnel()), !c.inPlace);
        // Without the change in place the old process answers what it read at its start.
        EXPECT_EQ(call(QStringLiteral("runningKillSwitch")), QCborValue(c.inPlace));
        call(QStringLiteral("disconnect"));
    }
}

TEST_F(ServiceCoreTest, AGiveUpIsLiftedThenEndsAndOnDemandStartsMayBeRefusedUntilTheAppStarts) {
    setUp(false, true);
    connect();
    statuses.clear();
    tunnel().push(QString::fromLatin1(ipc::provider::kStateEvent),
                  QCborMap{{QStringLiteral("state"), QStringLiteral("blocked")},
                           {QStringLiteral("reason"), QStringLiteral("no_handshake")}});
    tunnel().push(QString::fromLatin1(ipc::provider::kStateEvent),
                  QCborMap{{QStringLiteral("state"), QStringLiteral("lifted")}});
    settle();
    // The tunnel's own order: "lifted" first, then the cancel with code 2.
    launcher.configure = [](FakeTunnel &next) {
        next.startError = std::pair{QStringLiteral("3"), QStringLiteral("Open VelmorVPN to reconnect")};
    };
    runToEnd(tunnel().request(QString::fromLatin1(ipc::provider::kCancelTunnel),
                              QCborMap{{QStringLiteral("error"),
                                        QCborMap{{QStringLiteral("code"), QStringLiteral("2")},
                                                 {QStringLiteral("message"),
                                                  QStringLiteral("VelmorVPN couldn't reach the server")}}}}),
             drive);
    // Drives without moving the clock: the end of the tunnel must be complete while the on-demand
    // start is still waiting for its pause.
    velmor::testing::driveUntil([this] { return service->status() == QLatin1String("disconnected"); }, quiet());
    EXPECT_THAT(statuses, ElementsAre(QStringLiteral("blocked"), QStringLiteral("lifted"),
                                      QStringLiteral("disconnecting"), QStringLiteral("disconnected")));
    EXPECT_EQ(
        logLines.filter(QStringLiteral("the tunnel cancelled itself: 2 VelmorVPN couldn't reach the server")).size(),
        1);

    // The on-demand start carries no options; the tunnel refuses it with code 3.
    ASSERT_TRUE(service->onDemandPending());
    scheduler.advance(config.onDemandFirstDelay);
    // The count is checked first, because until the second launch tunnel() still names the first
    // process, which has already ended and would satisfy the condition at once.
    velmor::testing::driveUntil([this] { return launcher.tunnels.size() == 2 && tunnel().ended; }, quiet());
    ASSERT_EQ(launcher.tunnels.size(), 2u);
    // No options means no start by the app, and that is what the tunnel goes by when it refuses
    // with code 3. The refusal is logged and leaves the service disconnected.
    EXPECT_TRUE(tunnel().startOptions.at(0).isEmpty());
    EXPECT_EQ(logLines.filter(QStringLiteral("tunnel start failed (3)")).size(), 1);
    EXPECT_EQ(service->status(), QStringLiteral("disconnected"));

    // The app's own start carries the flag that lets the tunnel try again.
    launcher.configure = [](FakeTunnel &next) { next.startError.reset(); };
    call(QStringLiteral("startSavedTunnel"));
    ASSERT_EQ(launcher.tunnels.size(), 3u);
    EXPECT_EQ(tunnel().startOptions.at(0).value(QStringLiteral("velmorvpnAppStart")).toInteger(), 1);
    EXPECT_EQ(service->status(), QStringLiteral("connected"));
}

// A tunnel that cannot start leaves its reason in last-error.txt of the shared directory, with the
// attempt id on the first line and the message below. The service shows that message in place of
// the short "settings" from the protocol. The id ties the file to this attempt, so a file left by
// an earlier start is not taken for the reason.
TEST_F(ServiceCoreTest, AFailedStartReportsTheStartErrorFileOfItsAttempt) {
    setUp(true);
    const QString path = shared.path() + QStringLiteral("/last-error.txt");
    launcher.configure = [path](FakeTunnel &tunnel) {
        tunnel.startError = std::pair{QStringLiteral("4"), QStringLiteral("settings")};
        // The file has to be written during the start, as the id is made for this attempt and is
        // first known from the start options.
        tunnel.onStart = [path](FakeTunnel &, const QCborMap &options) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(options.value(QStringLiteral("activationAttemptId")).toString().toUtf8() +
                       "\nThe network settings could not be set");
        };
    };
    const auto error = callError(QStringLiteral("connect"), QCborMap{{QStringLiteral("cfg"), wgText()}});
    EXPECT_EQ(error.code(), QStringLiteral("tunnel_start_failed"));
    EXPECT_EQ(error.message(), QStringLiteral("The network settings could not be set"));
    EXPECT_EQ(call(QStringLiteral("status")).toString(), QStringLiteral("disconnected"));
    EXPECT_TRUE(tunnel().ended);
    // Opening the network after a failed start would let traffic out that the user asked to have
    // blocked.
    EXPECT_TRUE(netlog.killSwitch); // a failed start keeps the kill switch's block
}

TEST_F(ServiceCoreTest, NetworkSettingsAreOneStepAndComeOutAgainOnFailure) {
    setUp(false);
    connect();
    // DNS is the last of the steps, so its failure is the case with the most to take back: by then
    // the addresses, the routes and the mark rules are in. No settings were applied before, so the
    // state to return to is none.
    netlog.failStep = QStringLiteral("dns.apply");
    EXPECT_THROW(runToEnd(tunnel().request(QString::fromLatin1(ipc::provider::kSetTunnelNetworkSettings),
                                           QCborMap{{QStringLiteral("settings"), blockingSettings()}}),
                          drive),
                 PlatformError);
    EXPECT_FALSE(netlog.applied);
    EXPECT_FALSE(netlog.markRules);
    netlog.failStep.clear();
    // The failing step has been cleared, so this refusal comes from the settings themselves: 300
    // is no part of an IPv4 address. The good settings that follow must go in as if nothing had
    // happened.
    EXPECT_THROW(
        runToEnd(tunnel().request(QString::fromLatin1(ipc::provider::kSetTunnelNetworkSettings),
                                  QCborMap{{QStringLiteral("settings"),
                                            QCborMap{{QStringLiteral("ipv4"),
                                                      QCborMap{{QStringLiteral("addresses"),
                                                                QCborArray{QStringLiteral("10.66.0.300/32")}}}}}}}),
                 drive),
        PlatformError);
    runToEnd(tunnel().request(QString::fromLatin1(ipc::provider::kSetTunnelNetworkSettings),
                              QCborMap{{QStringLiteral("settings"), blockingSettings()}}),
             drive);
    EXPECT_TRUE(netlog.applied);
    // Null in place of settings is a request to clear them; the tunnel itself goes on.
    runToEnd(tunnel().request(QString::fromLatin1(ipc::provider::kSetTunnelNetworkSettings),
                              QCborMap{{QStringLiteral("settings"), QCborValue(nullptr)}}),
             drive);
    EXPECT_FALSE(netlog.applied);
    EXPECT_TRUE(netlog.dnsServers.isEmpty());
}

// DNS through resolved is answered over D-Bus, and resolved may take its time. Meanwhile the
// service goes on (a table another process removed goes back at once), and the tunnel's request
// is answered with resolved's outcome, a refusal included.
TEST_F(ServiceCoreTest, WhileDnsWaitsForItsAnswerTheServiceGoesOnAndTheTunnelGetsTheOutcome) {
    struct Case {
        const char *name;
        bool refused;
    };
    for (const Case c : {Case{"answered", false}, Case{"refused", true}}) {
        SCOPED_TRACE(c.name);
        // The log, the list of open answers and the service start anew for each case. answerLater
        // makes the DNS fake hand out an answer that the test completes, which holds the tunnel's
        // request open for as long as needed.
        netlog = testing::NetworkLog{};
        dns.answerLater = true;
        dns.answers.clear();
        makeService();
        setUp(true);
        connect();
        // Started and left running, as runToEnd() would wait for an answer that only this test can
        // give. The connect above applied no settings, so this is the tunnel's first set.
        velmor::testing::Started<QCborValue> request(
            tunnel().request(QString::fromLatin1(ipc::provider::kSetTunnelNetworkSettings),
                             QCborMap{{QStringLiteral("settings"), blockingSettings()}}));
        velmor::testing::driveUntil([this] { return !dns.answers.empty(); }, quiet());
        ASSERT_EQ(dns.answers.size(), 1u);
        // Happens while the request hangs on DNS. The two tables are checked straight after the
        // call, without driving anything, so putting them back cannot depend on the DNS answer.
        // The mark table counts as wanted already, although the settings are not yet complete.
        firewall.flushedFromOutside();
        service->tablesRemoved(RemovedTables{true, true});
        EXPECT_TRUE(netlog.killSwitch);
        EXPECT_TRUE(netlog.markRules);
        EXPECT_EQ(service->status(), QStringLiteral("connected"));
        settle();
        // The request must not be answered early: the tunnel would otherwise believe that its DNS
        // is in force before the resolver has agreed.
        EXPECT_FALSE(request.done());

        if (c.refused) {
            dns.answers.back().completeError(std::make_exception_ptr(
                PlatformError(QStringLiteral("dns_failed"), QStringLiteral("resolved refused SetLinkDNS"))));
        } else {
            dns.answers.back().complete();
        }
        velmor::testing::driveUntil([&request] { return request.done(); }, quiet());
        ASSERT_TRUE(request.done());
        EXPECT_EQ(request.failed(), c.refused);
        if (c.refused) {
            // The exception is thrown again to reach its code. The tunnel sees the resolver's own
            // error and not a general one.
            try {
                std::rethrow_exception(request.error());
            } catch (const PlatformError &error) {
                EXPECT_EQ(error.code(), QStringLiteral("dns_failed"));
            }
        }
        // A refusal takes back what went in with it; the block stays.
        EXPECT_EQ(netlog.applied.has_value(), !c.refused);
        EXPECT_EQ(netlog.markRules, !c.refused);
        EXPECT_TRUE(netlog.killSwitch);
        call(QStringLiteral("disconnect"));
    }
    dns.answerLater = false;
}

// A disconnect by the user also takes the kill switch's table away, though the policy stays on in
// the profile. That sets it apart from a crash or a failed start, after which the block remains.
// It also leaves no on-demand start behind.
TEST_F(ServiceCoreTest, DisconnectStopsTheTunnelAndTakesEverythingBack) {
    setUp(true);
    connect();
    runToEnd(tunnel().request(QString::fromLatin1(ipc::provider::kSetTunnelNetworkSettings),
                              QCborMap{{QStringLiteral("settings"), blockingSettings()}}),
             drive);
    statuses.clear();
    call(QStringLiteral("disconnect"));
    EXPECT_EQ(tunnel().received.back().method, QLatin1String(ipc::provider::kStopTunnel));
    EXPECT_TRUE(tunnel().ended);
    EXPECT_FALSE(netlog.applied);
    EXPECT_FALSE(netlog.markRules);
    EXPECT_TRUE(netlog.dnsServers.isEmpty());
    EXPECT_FALSE(netlog.killSwitch);
    EXPECT_THAT(statuses, ElementsAre(QStringLiteral("disconnecting"), QStringLiteral("disconnected")));
    EXPECT_FALSE(service->onDemandPending());
}

// A tunnel process that stops answering while connected (stopped with SIGSTOP, its loop hung)
// while its engine still carries traffic: the service's own calls to it go unanswered within
// their limits, a few in a row, and it is ended as a crashed one is. The kill switch stays and
// on-demand brings the tunnel back. One answer or word from it in between shows it alive.
TEST_F(ServiceCoreTest, ATunnelProcessThatLeavesCallsUnansweredInARowIsEndedAsACrashedOne) {
    enum class Step { silentReading, silentSleep, answeredReading, event };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        bool ended;
    };
    const Case cases[] = {
        {"three readings unanswered", {Step::silentReading, Step::silentReading, Step::silentReading}, true},
        {"a sleep and two readings unanswered", {Step::silentSleep, Step::silentReading, Step::silentReading}, true},
        {"an answer in between",
         {Step::silentReading, Step::silentReading, Step::answeredReading, Step::silentReading, Step::silentReading},
         false},
        {"an event in between",
         {Step::silentReading, Step::silentReading, Step::event, Step::silentReading, Step::silentReading},
         false},
    };
    // Long enough that the service's periodic question never falls due within a case; otherwise an
    // unanswered one would count as well and end the tunnel a step early. It is set before
    // makeService() builds the service that uses it.
    config.livenessInterval = std::chrono::hours(1); // only the calls of each case ask
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        netlog = testing::NetworkLog{};
        makeService();
        setUp(true, true);
        launcher.configure = [](FakeTunnel &tunnel) {
            tunnel.settingsAtStart = blockingSettings();
            tunnel.onAppMessage = [](const QByteArray &) -> std::optional<QByteArray> {
                return QByteArrayLiteral("session_rx_bytes=1\nsession_tx_bytes=2\n");
            };
        };
        connect();
        // The launcher is not reset between the cases, so the tunnel of this case is found by the
        // count at its start. After an on-demand restart tunnel() would name the next process.
        const std::size_t launched = launcher.tunnels.size();
        tunnel().push(QString::fromLatin1(ipc::provider::kStateEvent),
                      QCborMap{{QStringLiteral("state"), QStringLiteral("up")}});
        settle();
        logLines.clear();
        for (const Step step : c.steps) {
            // Set anew before each step, so an answered reading or an event finds the process
            // awake. The count runs like this: two silent readings make 2, an answer or an event
            // sets it back to 0, and two more make 2 again, which is below the 3 that end the
            // process.
            tunnel().stopped = step == Step::silentReading || step == Step::silentSleep;
            if (step == Step::event) {
                tunnel().push(QString::fromLatin1(ipc::provider::kNetworkChangeEvent),
                              QCborMap{{QStringLiteral("type"), QStringLiteral("transport_changed")}});
                settle();
            } else if (step == Step::silentSleep) {
                call(QStringLiteral("simulateSleep")); // the machine's sleep goes on regardless
            } else if (step == Step::answeredReading) {
                call(QStringLiteral("tunnelStatistics"));
            } else {
                // call() moves virtual time, so the reading really runs into its limit. The client
                // gets the timeout as an error even on the third miss, which ends the process.
                EXPECT_EQ(callError(QStringLiteral("tunnelStatistics")).code(), QStringLiteral("timed_out"));
            }
        }
        settle();
        auto &first = *launcher.tunnels.at(launched - 1);
        EXPECT_EQ(first.ended, c.ended);
        const bool said = std::any_of(logLines.begin(), logLines.end(), [](const QString &line) {
            return line.startsWith(QStringLiteral("the tunnel process left 3 calls in a row unanswered"));
        });
        EXPECT_EQ(said, c.ended) << logLines.join(QLatin1Char('\n')).toStdString();
        if (c.ended) {
            EXPECT_EQ(service->status(), QStringLiteral("disconnected"));
            EXPECT_TRUE(netlog.killSwitch); // as after a crash
            EXPECT_FALSE(netlog.applied);
            ASSERT_TRUE(service->onDemandPending());
            // The restart waits for its normal first pause, so an ended process is treated like a
            // crashed one and does not start again at once.
            scheduler.advance(config.onDemandFirstDelay);
            velmor::testing::driveUntil([this] { return service->status() == QLatin1String("connected"); }, quiet());
            EXPECT_EQ(launcher.tunnels.size(), launched + 1);
        } else {
            EXPECT_EQ(service->status(), QStringLiteral("connected"));
        }
        // Woken before the disconnect, so that the stop is answered and does not have to wait for
        // its limit. In the cases that ended, this is the second process, which was never stopped.
        tunnel().stopped = false;
        call(QStringLiteral("disconnect"));
    }
}

// With no client reading anything, the service's own periodic question notices a stopped
// process; one that answers it runs on however long.
TEST_F(ServiceCoreTest, TheServicesOwnQuestionNoticesAStoppedTunnelProcessAndLeavesAnAnsweringOneAlone) {
    setUp(true, true);
    launcher.configure = [](FakeTunnel &tunnel) { tunnel.settingsAtStart = blockingSettings(); };
    connect();
    const auto asked = [this] {
        return std::count_if(tunnel().received.begin(), tunnel().received.end(), [](const ipc::Request &request) {
            return request.method == QLatin1String(ipc::provider::kAppMessage) &&
                   request.args->toMap().value(QStringLiteral("data")).toByteArray() == "state";
        });
    };
    // Many intervals with an answer each show that answered questions do not add up to anything.
    // The condition compares with the exact number, so one interval brings one question, neither
    // none nor two.
    for (int question = 1; question <= 24; ++question) {
        scheduler.advance(config.livenessInterval);
        // Its answer comes over a real socket before the next question.
        velmor::testing::driveUntil([&] { return asked() == question; }, quiet());
        settle();
    }
    EXPECT_EQ(asked(), 24);
    EXPECT_FALSE(tunnel().ended);
    EXPECT_EQ(service->status(), QStringLiteral("connected"));

    tunnel().stopped = true;
    const auto stoppedAt = scheduler.monotonic();
    // Uses the options that advance time by themselves, since no request of a client is there to
    // move it.
    velmor::testing::driveUntil([this] { return tunnel().ended; }, drive);
    ASSERT_TRUE(tunnel().ended);
    // Three questions, each left without an answer for its limit.
    EXPECT_EQ(scheduler.monotonic() - stoppedAt, 3 * config.livenessInterval + config.messageLimit);
    EXPECT_EQ(service->status(), QStringLiteral("disconnected"));
    EXPECT_TRUE(netlog.killSwitch);
    EXPECT_TRUE(service->onDemandPending());
}

// However stuck the tunnel process, a disconnect ends: its stop goes unanswered, the SIGTERM
// waits, and the kill after the grace ends it.
TEST_F(ServiceCoreTest, ADisconnectOfAStoppedTunnelProcessEndsWithinTheStopLimitAndTheGrace) {
    setUp(true, true);
    launcher.configure = [](FakeTunnel &tunnel) { tunnel.settingsAtStart = blockingSettings(); };
    connect();
    tunnel().stopped = true;
    statuses.clear();
    const auto before = scheduler.now();
    // The two waits follow each other: first the stop request for stopLimit, then the grace after
    // SIGTERM, which a stopped process does not act on. Only the kill after that ends it. The
    // client's call returns without an error and everything is taken back as after an ordinary
    // stop.
    call(QStringLiteral("disconnect"));
    EXPECT_EQ(scheduler.now() - before, config.stopLimit + config.exitGrace);
    EXPECT_TRUE(tunnel().ended);
    EXPECT_THAT(statuses, ElementsAre(QStringLiteral("disconnecting"), QStringLiteral("disconnected")));
    EXPECT_FALSE(netlog.applied);
    EXPECT_FALSE(netlog.killSwitch);
    EXPECT_FALSE(service->onDemandPending());
}

TEST_F(ServiceCoreTest, OnDemandRestartsAnUnexpectedEndWithAGrowingPauseAndWithoutStartOptions) {
    setUp(true, true);
    connect();
    tunnel().crash();
    settle();
    EXPECT_EQ(call(QStringLiteral("status")).toString(), QStringLiteral("disconnected"));
    EXPECT_TRUE(netlog.killSwitch); // survives the crash
    ASSERT_TRUE(service->onDemandPending());
    // One millisecond before the first pause of 1000 ms is over nothing may start, and the next
    // millisecond brings the start. Waiting for less exact times would not show where the limit
    // lies.
    scheduler.advance(std::chrono::milliseconds(999));
    settle();
    EXPECT_EQ(launcher.tunnels.size(), 1u);
    scheduler.advance(std::chrono::milliseconds(1));
    velmor::testing::driveUntil(
        [this] { return launcher.tunnels.size() == 2 && service->status() == QLatin1String("connected"); }, quiet());
    ASSERT_EQ(launcher.tunnels.size(), 2u);
    EXPECT_TRUE(tunnel().startOptions.at(0).isEmpty());

    // The second tunnel was connected but never reported "up", so the pause is not reset and
    // doubles: 1999 ms bring nothing and 2000 ms bring the third tunnel.
    tunnel().crash();
    settle();
    scheduler.advance(std::chrono::milliseconds(1999));
    settle();
    EXPECT_EQ(launcher.tunnels.size(), 2u); // the second pause is twice the first
    scheduler.advance(std::chrono::milliseconds(1));
    velmor::testing::driveUntil([this] { return launcher.tunnels.size() == 3; }, quiet());
    EXPECT_EQ(launcher.tunnels.size(), 3u);

    // A tunnel that came up resets the pause; a client disconnect ends the on-demand starts.
    tunnel().push(QString::fromLatin1(ipc::provider::kStateEvent),
                  QCborMap{{QStringLiteral("state"), QStringLiteral("up")}});
    settle();
    call(QStringLiteral("disconnect"));
    EXPECT_FALSE(service->onDemandPending());
    // Far longer than the pauses before, so a start that was still planned after the disconnect
    // would show up here.
    scheduler.advance(std::chrono::seconds(120));
    settle();
    EXPECT_EQ(launcher.tunnels.size(), 3u);
}

TEST_F(ServiceCoreTest, ServiceStartRestoresTheBlockAndStartsOnDemandProfiles) {
    // The profile is written straight into the store, as an earlier run of the service would have
    // left it, with the kill switch in includeAllNetworks. makeService() then gives a service that
    // knows nothing but the store.
    Profile saved;
    saved.name = QStringLiteral("VelmorVPN");
    saved.includeAllNetworks = true;
    saved.onDemand = true;
    saved.providerConfiguration = QCborMap{{QStringLiteral("WgQuickConfig"), wgText()}};
    profiles.save(saved);
    makeService();
    // The block is checked directly after this call, with nothing driven in between, so it has to
    // be installed within start() itself. The tunnel follows later and carries no options, because
    // no app asked for it.
    service->start();
    EXPECT_TRUE(netlog.killSwitch); // before anything else
    velmor::testing::driveUntil([this] { return service->status() == QLatin1String("connected"); }, quiet());
    ASSERT_EQ(launcher.tunnels.size(), 1u);
    EXPECT_TRUE(tunnel().startOptions.at(0).isEmpty());
}

TEST_F(ServiceCoreTest, InTheMachinesOwnNamespaceNothingOfTheNetworkIsTouched) {
    // With this set the service has to leave the network alone. The log of the fakes and the
    // number of reads together show that it neither changed nor looked at anything.
    config.networkChangesRefused = true;
    int reads = 0;
    attachedNetworks = [&reads] {
        ++reads;
        return AttachedNetworks{{QStringLiteral("2001:db8:1::/64")}, {}};
    };
    makeService();
    service->start();
    setUp(false);
    EXPECT_EQ(callError(QStringLiteral("setKillSwitchPolicy"),
                        QCborMap{{QStringLiteral("killSwitch"), true}, {QStringLiteral("onDemand"), false}})
                  .code(),
              QStringLiteral("system_namespace_refused"));
    EXPECT_FALSE(netlog.killSwitch);
    // The refused policy has still reached the profile, for a connect is refused as long as it is
    // on. Once it is turned off below, the same connect goes through, though without any network
    // settings.
    EXPECT_EQ(callError(QStringLiteral("connect"), QCborMap{{QStringLiteral("cfg"), wgText()}}).code(),
              QStringLiteral("system_namespace_refused"));
    call(QStringLiteral("setKillSwitchPolicy"),
         QCborMap{{QStringLiteral("killSwitch"), false}, {QStringLiteral("onDemand"), false}});
    connect();
    // The tunnel process runs, but its request for addresses and routes is turned down with an
    // error.
    EXPECT_THROW(runToEnd(tunnel().request(QString::fromLatin1(ipc::provider::kSetTunnelNetworkSettings),
                                           QCborMap{{QStringLiteral("settings"), blockingSettings()}}),
                          drive),
                 PlatformError);
    service->routingChanged(RoutingChanges{false, false, true});
    EXPECT_TRUE(netlog.steps.isEmpty());
    EXPECT_EQ(reads, 0);
}

TEST_F(ServiceCoreTest, LatencyProbesRunBoundedAndAFreedSlotTakesTheNext) {
    // Probes that answer only when the test says so.
    std::vector<runtime::Completer<std::optional<int>>> pending;
    // Each probe leaves a completer in the list and waits for it. The copy in the list and the one
    // awaited here share their state, so completing an entry lets that probe end. The size of the
    // list counts the probes that were really begun.
    latency = [&pending](QString, runtime::Duration) -> runtime::Task<std::optional<int>> {
        runtime::Completer<std::optional<int>> answer;
        pending.push_back(answer);
        co_return co_await answer.future();
    };
    makeService();
    const auto probe = [this](int i) {
        return service->handle(ipc::Request{i, QStringLiteral("measureLatency"),
                                            QCborMap{{QStringLiteral("host"), QStringLiteral("h%1.example").arg(i)},
                                                     {QStringLiteral("timeoutMs"), 3000}}});
    };
    using Started = velmor::testing::Started<QCborValue>;
    std::vector<std::unique_ptr<Started>> calls;
    // All 64 are started before one is answered. 16 of them get a slot and the other 48 have to
    // fail at once with "busy" instead of queueing.
    for (int i = 0; i < 64; ++i) {
        calls.push_back(std::make_unique<Started>(probe(i)));
    }
    velmor::testing::flush(drive);
    // A client that floods the socket gets a bounded number of probes; the rest are refused at once.
    ASSERT_EQ(pending.size(), 16u);
    int refused = 0;
    // Calls that still run are passed over. Only those that failed are counted, and each must have
    // failed with "busy" and not for another reason.
    for (const auto &call : calls) {
        if (call->failed()) {
            try {
                std::rethrow_exception(call->error());
            } catch (const PlatformError &error) {
                EXPECT_EQ(error.code(), QStringLiteral("busy"));
                ++refused;
            }
        }
    }
    EXPECT_EQ(refused, 64 - 16);

    // A probe that ends frees its slot, also when it fails.
    pending[0].complete(12);
    // The error is deliberately not a PlatformError: the slot has to be given back however a probe
    // ends, or each failure would lower the limit for good.
    pending[1].completeError(std::make_exception_ptr(std::runtime_error("socket")));
    velmor::testing::driveUntil([&calls] { return calls[1]->done(); }, drive);
    EXPECT_EQ(calls[0]->value(), QCborValue(12));
    // Two slots are free, so the first two of these get in and the third is refused. The list then
    // holds 16 + 2 = 18 entries.
    Started next(probe(100));
    Started another(probe(101));
    Started over(probe(102));
    velmor::testing::flush(drive);
    EXPECT_EQ(pending.size(), 18u);
    EXPECT_TRUE(over.failed());
    // Ends the remaining probes, so none is left waiting when the test is over. A probe without a
    // result is answered with null and not with an error.
    for (std::size_t i = 2; i < pending.size(); ++i) {
        pending[i].complete(std::nullopt);
    }
    velmor::testing::driveUntil([&next] { return next.done(); }, drive);
    EXPECT_TRUE(next.value().isNull());
}

TEST_F(ServiceCoreTest, LogsDecisionsOnOneLineAndClearsTheConfiguration) {
    // The newline in the client's text is escaped, so "fake line" cannot pass for a log entry of
    // the service.
    call(QStringLiteral("logDecision"), QCborValue(QStringLiteral("pick\nfake line")));
    EXPECT_TRUE(logLines.contains(QStringLiteral("decision: pick\\u000afake line")));
    setUp(false);
    connect();
    // Clearing stops the running tunnel and drops the configuration text but keeps the profile
    // with its name. Removing, further down, deletes the profile itself.
    call(QStringLiteral("clearTunnelConfiguration"), QCborMap{{QStringLiteral("bundleId"), QStringLiteral("b")}});
    EXPECT_TRUE(tunnel().ended);
    ASSERT_TRUE(profiles.load());
    EXPECT_FALSE(profiles.load()->wgQuickConfig());
    EXPECT_EQ(profiles.load()->name, QStringLiteral("VelmorVPN"));
    call(QStringLiteral("removeTunnelConfiguration"),
         QCborMap{{QStringLiteral("bundleId"), QStringLiteral("b")},
                  {QStringLiteral("tunnelName"), QStringLiteral("VelmorVPN")}});
    EXPECT_FALSE(profiles.load());
}

TEST_F(ServiceCoreTest, TablesRemovedFromOutsideComeBackAtOnceAndTheServiceSaysSo) {
    setUp(true);
    launcher.configure = [](FakeTunnel &tunnel) { tunnel.settingsAtStart = blockingSettings(); };
    connect();
    // A copy taken while the tunnel runs. The table put back has to equal it in full, interface,
    // mark and networks included.
    const auto rules = netlog.rules;
    struct Case {
        const char *name;
        RemovedTables removed;
        const char *line;
    };
    const Case cases[] = {
        {"the kill-switch table", {true, false}, "the kill-switch table was removed from outside; put back"},
        {"the mark table", {false, true}, "the mark table was removed from outside; put back"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        logLines.clear();
        netlog.steps.clear();
        // The fakes' flag is turned off by hand to stand for the removal, and the service is then
        // told about it. Each case removes one table, so making the other one again would show as
        // an extra step.
        if (c.removed.killSwitch) {
            netlog.killSwitch = false;
        } else {
            netlog.markRules = false;
        }
        service->tablesRemoved(c.removed);
        // Only what went missing is made again, with the rules it had; routes and DNS stay.
        EXPECT_THAT(netlog.steps,
                    ElementsAre(QString::fromLatin1(c.removed.killSwitch ? "firewall.killSwitch" : "firewall.mark")));
        EXPECT_TRUE(netlog.killSwitch);
        EXPECT_TRUE(netlog.markRules);
        EXPECT_EQ(netlog.rules, rules);
        EXPECT_TRUE(logLines.contains(QString::fromLatin1(c.line))) << logLines.join(QLatin1Char('\n')).toStdString();
    }
    EXPECT_EQ(call(QStringLiteral("status")).toString(), QStringLiteral("connected"));

    // A table that cannot be put back is said so; the next removal tries again.
    netlog.failStep = QStringLiteral("firewall.killSwitch");
    firewall.flushedFromOutside();
    service->tablesRemoved(RemovedTables{true, true});
    EXPECT_FALSE(netlog.killSwitch);
    EXPECT_TRUE(netlog.markRules);
    EXPECT_TRUE(std::any_of(logLines.begin(), logLines.end(), [](const QString &line) {
        return line.startsWith(QStringLiteral("the kill-switch table was removed from outside and cannot be put back"));
    })) << logLines.join(QLatin1Char('\n')).toStdString();
    netlog.failStep.clear();
    // No timer repeats a failed attempt in this test; it is the next event that leads to success.
    service->tablesRemoved(RemovedTables{true, false});
    EXPECT_TRUE(netlog.killSwitch);
}

TEST_F(ServiceCoreTest, TablesAnotherProcessMadeInOursPlaceGiveWayToWhatIsWanted) {
    // nftables.service loads a ruleset saved while the kill switch was on and a tunnel ran: the
    // copies of our tables stand there again after the kill switch went off and the user
    // disconnected. Neither is wanted now, so both go.
    setUp(false);
    call(QStringLiteral("disconnect"));
    netlog.steps.clear();
    // Setting the flags stands for the foreign copies. The same event as for a removal arrives, so
    // the service has to go by what it wants at the moment and not by what the event reports.
    netlog.killSwitch = true;
    netlog.markRules = true;
    service->tablesRemoved(RemovedTables{true, true});
    EXPECT_THAT(netlog.steps, ElementsAre(QStringLiteral("firewall.remove"), QStringLiteral("firewall.unmark")));
    EXPECT_FALSE(netlog.killSwitch);
    EXPECT_FALSE(netlog.markRules);

    // With the kill switch on and a tunnel's settings in, the copies are replaced by ours.
    setUp(true);
    launcher.configure = [](FakeTunnel &tunnel) { tunnel.settingsAtStart = blockingSettings(); };
    connect();
    const auto rules = netlog.rules;
    netlog.steps.clear();
    // A table that stands but is not ours: mark 1 and local networks allowed. If the service only
    // checked whether a table exists, these rules would stay.
    netlog.rules = KillSwitchRules{QStringLiteral("vtest0"), 1, true};
    service->tablesRemoved(RemovedTables{true, true});
    EXPECT_THAT(netlog.steps, ElementsAre(QStringLiteral("firewall.killSwitch"), QStringLiteral("firewall.mark")));
    EXPECT_EQ(netlog.rules, rules);
}

// Another program rewrote resolv.conf: the tunnel's DNS goes back while a session has it applied,
// and only then. A put-back is logged, the event of our own write is not, a failure is.
TEST_F(ServiceCoreTest, AResolvConfRewrittenFromOutsideGetsTheTunnelsDnsBackOnlyWhileItIsApplied) {
    // Plays one change of the file and returns the steps it led to. dnsReplaced tells the fake
    // whether it was another program's write; the service gets the same event either way and
    // cannot tell by itself.
    const auto rewritten = [this](bool byAnother = true) {
        netlog.steps.clear();
        logLines.clear();
        netlog.dnsReplaced = byAnother;
        service->resolvConfChanged();
        return netlog.steps;
    };
    const auto logged = [this](const char *text) {
        return std::any_of(logLines.begin(), logLines.end(),
                           [text](const QString &line) { return line.contains(QLatin1String(text)); });
    };
    const auto settings = [this](const QCborValue &value) {
        runToEnd(tunnel().request(QString::fromLatin1(ipc::provider::kSetTunnelNetworkSettings),
                                  QCborMap{{QStringLiteral("settings"), value}}),
                 drive);
    };
    setUp(false);
    EXPECT_THAT(rewritten(), ElementsAre()) << "no tunnel";
    connect();
    EXPECT_THAT(rewritten(), ElementsAre()) << "a tunnel without its settings yet";

    settings(blockingSettings());
    EXPECT_THAT(rewritten(), ElementsAre(QStringLiteral("dns.reassert")));
    EXPECT_FALSE(netlog.dnsReplaced);
    EXPECT_TRUE(logged("resolv.conf was rewritten")) << logLines.join(QLatin1Char('\n')).toStdString();

    // The reassert step runs here as well, since only looking at the file shows whose write it
    // was. It finds its own content and nothing is logged. Without this rule the service's own
    // write would be reported each time.
    EXPECT_THAT(rewritten(false), ElementsAre(QStringLiteral("dns.reassert"))) << "our own write";
    EXPECT_EQ(logLines, QStringList{});

    // A failed attempt is logged and nothing more: the tunnel goes on and the status stays.
    netlog.failStep = QStringLiteral("dns.reassert");
    rewritten();
    EXPECT_TRUE(logged("cannot be put back")) << logLines.join(QLatin1Char('\n')).toStdString();
    netlog.failStep.clear();
    EXPECT_EQ(call(QStringLiteral("status")).toString(), QStringLiteral("connected"));

    // Applied settings alone are not enough. Without a DNS part the file is not the tunnel's
    // business, and with DNS in the settings again the guard is back.
    QCborMap withoutDns = blockingSettings();
    withoutDns.remove(QStringLiteral("dns"));
    settings(withoutDns);
    EXPECT_THAT(rewritten(), ElementsAre()) << "settings without DNS";
    settings(blockingSettings());
    EXPECT_THAT(rewritten(), ElementsAre(QStringLiteral("dns.reassert")));
    call(QStringLiteral("disconnect"));
    EXPECT_THAT(rewritten(), ElementsAre()) << "after the disconnect";
}

// What is attached to the machine is read at service start and followed as links and addresses
// change: the routing rules get the local networks whenever they changed, and a kill-switch table
// in force is replaced with them; nothing is read or replaced for other changes or when nothing
// attached changed.
TEST_F(ServiceCoreTest, TheAttachedNetworksReachTheRulesAndTheTableAndFollowTheMachine) {
    AttachedNetworks machine{{QStringLiteral("2001:db8:1::/64")}, {}};
    std::optional<QString> failure;
    int reads = 0;
    // Counts the reads and, when failure is set, throws as a machine would whose networks cannot
    // be listed. It refers to the variables of the test, so changing machine between two events
    // changes what the service sees next.
    attachedNetworks = [&] {
        ++reads;
        if (failure) {
            throw PlatformError(QStringLiteral("attached_networks_failed"), *failure);
        }
        return machine;
    };
    Profile saved;
    saved.name = QStringLiteral("VelmorVPN");
    // Kill switch and local networks are both on, so the table exists from start() on and contains
    // the attached networks; otherwise a change of them could not be seen in the firewall.
    saved.includeAllNetworks = true;
    saved.excludeLocalNetworks = true;
    profiles.save(saved);
    makeService();
    service->start();
    EXPECT_EQ(netlog.attachedNetworks, machine.prefixes);
    ASSERT_TRUE(netlog.rules);
    EXPECT_EQ(netlog.rules->attached, machine);

    const QStringList both{QStringLiteral("198.51.100.0/24"), QStringLiteral("2001:db8:1::/64")};
    const QString bothStep = QStringLiteral("network.attached 198.51.100.0/24 2001:db8:1::/64");
    const RoutingChanges attachments{false, false, true};
    struct Case {
        const char *name;
        std::function<void()> meanwhile; // what happens to the machine (or the service) first
        RoutingChanges changes;
        QStringList steps;
        bool read = true;
        const char *logged = nullptr;
    };
    // The cases run in this order and each starts from what the one before left. The first reads
    // and finds nothing new, so no step follows. When the guest bridge comes up the prefixes are
    // unchanged, yet both steps run, because the bridges are part of what is compared.
    const std::vector<Case> cases{
        {"an address of the tunnel came: nothing attached changed", [] {}, attachments, {}},
        {"a rule was removed: nothing is read", [] {}, RoutingChanges{true, true, false}, {}, false},
        {"an address on a public range came to the LAN interface",
         [&] { machine.prefixes = both; },
         attachments,
         {bothStep, QStringLiteral("firewall.killSwitch")}},
        {"a guest bridge came up",
         [&] {
             machine.guestBridges = {GuestBridge{QStringLiteral("virbr0"), {QStringLiteral("192.168.122.0/24")}}};
         },
         attachments,
         {bothStep, QStringLiteral("firewall.killSwitch")}},
        {"the machine cannot be read: what was read stays in force",
         [&] {
             failure = QStringLiteral("netlink is gone");
             machine = {};
         },
         attachments,
         {},
         true,
         "cannot read the attached networks: attached_networks_failed: netlink is gone"},
        {"without the kill switch only the rules follow",
         [&] {
             failure.reset();
             call(QStringLiteral("setKillSwitchPolicy"),
                  QCborMap{{QStringLiteral("killSwitch"), false}, {QStringLiteral("onDemand"), false}});
             netlog.steps.clear();
         },
         attachments,
         {QStringLiteral("network.attached ")}},
    };
    // What the service should have in force: the result of the last read that worked. A failed
    // read must leave it alone, since an empty list taken as the truth would drop the local
    // networks from the table.
    AttachedNetworks inForce = machine;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        netlog.steps.clear();
        logLines.clear();
        c.meanwhile();
        // Taken after meanwhile(), so a read caused by a policy call inside it is not mistaken for
        // one caused by the event.
        const int readsBefore = reads;
        service->routingChanged(c.changes);
        EXPECT_EQ(netlog.steps, c.steps);
        EXPECT_EQ(reads > readsBefore, c.read);
        if (c.read && !failure) {
            inForce = machine;
        }
        if (netlog.killSwitch) {
            ASSERT_TRUE(netlog.rules);
            EXPECT_EQ(netlog.rules->attached, inForce);
        }
        if (c.logged) {
            EXPECT_TRUE(logLines.contains(QString::fromLatin1(c.logged)))
                << logLines.join(QLatin1Char('\n')).toStdString();
        }
    }
    EXPECT_EQ(netlog.attachedNetworks, QStringList{});
    EXPECT_FALSE(netlog.killSwitch);

    // A tunnel's routes go in with the local networks of that moment.
    machine.prefixes = both;
    launcher.configure = [](FakeTunnel &tunnel) { tunnel.settingsAtStart = blockingSettings(); };
    connect();
    EXPECT_EQ(netlog.attachedNetworks, both);
}

// Rules or routes of ours that another process removed (`ip rule flush`, a network manager that
// drops foreign rules, a deleted route) are put back as soon as the kernel says so, with one line
// when something was missing; events of our own changes find nothing missing and say nothing.
TEST_F(ServiceCoreTest, RoutingRulesOrRoutesRemovedFromOutsideComeBackAtOnceAndTheServiceSaysSo) {
    const QString putBack = QStringLiteral("the tunnel's routing rules or routes were removed from outside; put back");
    const auto said = [this](const QString &line) { return logLines.count(line); };
    // Before any tunnel settings there is nothing to put back.
    setUp(false);
    service->routingChanged(RoutingChanges{true, true, false});
    // Looks only for the missing reassert, as setUp() may have left other steps in the log.
    EXPECT_THAT(netlog.steps, Not(::testing::Contains(QStringLiteral("network.reassert"))));

    launcher.configure = [](FakeTunnel &tunnel) { tunnel.settingsAtStart = blockingSettings(); };
    connect();
    struct Case {
        const char *name;
        RoutingChanges changes;
        bool missing;
    };
    const Case cases[] = {
        {"rules removed", {true, false, false}, true},
        {"routes of a table removed", {false, true, false}, true},
        {"both in one read", {true, true, false}, true},
        {"our own change", {true, false, false}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        logLines.clear();
        netlog.steps.clear();
        // Tells the fake whether something is missing. The reassert step is expected in both
        // cases, because an event does not say who caused it; the log line depends on what the
        // step found.
        netlog.routingRemoved = c.missing;
        service->routingChanged(c.changes);
        EXPECT_THAT(netlog.steps, ElementsAre(QStringLiteral("network.reassert")));
        EXPECT_FALSE(netlog.routingRemoved);
        EXPECT_EQ(said(putBack), c.missing ? 1 : 0) << logLines.join(QLatin1Char('\n')).toStdString();
    }
    EXPECT_EQ(call(QStringLiteral("status")).toString(), QStringLiteral("connected"));

    // A put-back that fails is said so; the next event tries again.
    logLines.clear();
    netlog.failStep = QStringLiteral("network.reassert");
    service->routingChanged(RoutingChanges{true, false, false});
    EXPECT_TRUE(std::any_of(logLines.begin(), logLines.end(), [](const QString &line) {
        return line.startsWith(
            QStringLiteral("the tunnel's routing rules or routes were removed from outside and cannot be put back"));
    })) << logLines.join(QLatin1Char('\n')).toStdString();
    netlog.failStep.clear();
    netlog.routingRemoved = true;
    service->routingChanged(RoutingChanges{true, false, false});
    // Exactly one line since the list was cleared: the failed attempt must not claim that anything
    // was put back.
    EXPECT_EQ(said(putBack), 1);

    // Once the tunnel's settings are gone, what is gone stays gone.
    call(QStringLiteral("disconnect"));
    // The disconnect removes rules and routes itself, so removal events follow it in practice.
    // Putting them back then would undo the disconnect.
    netlog.steps.clear();
    service->routingChanged(RoutingChanges{true, true, false});
    EXPECT_EQ(netlog.steps, QStringList{});
}

// Each tunnel takes a table and a mark that are free when it starts (another tunnel may hold the
// configured ones); the tunnel process, the kill switch and the mark table all carry that mark,
// and without a tunnel the kill switch keeps the mark taken last, also after a restart.
TEST_F(ServiceCoreTest, TheMarkTakenAtEachStartReachesTheTunnelProcessTheKillSwitchAndTheMarkTable) {
    setUp(true);
    launcher.configure = [](FakeTunnel &tunnel) { tunnel.settingsAtStart = blockingSettings(); };
    // Stands for a machine on which another tunnel holds the configured table and mark. It is set
    // before connect(), as the pair is taken at the start of a tunnel. Table and mark differ from
    // each other here, so mixing them up would show.
    netlog.freeRouting = TunnelRouting{51821, 51822};
    connect();
    EXPECT_EQ(launcher.fwmarks, std::vector<std::uint32_t>{51822});
    ASSERT_TRUE(netlog.rules);
    EXPECT_EQ(netlog.rules->fwmark, 51822u);
    EXPECT_EQ(netlog.markRulesFwmark, 51822u);
    // After a flush both tables are made with the mark in use, not with the configured one.
    // Otherwise the engine's own packets, marked 51822, would no longer be let through.
    firewall.flushedFromOutside();
    service->tablesRemoved(RemovedTables{true, true});
    EXPECT_EQ(netlog.rules->fwmark, 51822u);
    EXPECT_EQ(netlog.markRulesFwmark, 51822u);

    // The tunnel ends by itself: the block stays, with the same mark.
    tunnel().crash();
    settle();
    ASSERT_TRUE(netlog.killSwitch);
    EXPECT_EQ(netlog.rules->fwmark, 51822u);

    // The service starts again: its block carries the mark taken last.
    netlog.rules.reset();
    makeService();
    service->start();
    ASSERT_TRUE(netlog.killSwitch && netlog.rules);
    EXPECT_EQ(netlog.rules->fwmark, 51822u);

    // The next tunnel takes afresh.
    netlog.freeRouting = TunnelRouting{51820, 51820};
    connect();
    EXPECT_EQ(launcher.fwmarks, (std::vector<std::uint32_t>{51822, 51820}));
    EXPECT_EQ(netlog.rules->fwmark, 51820u);
    EXPECT_EQ(netlog.markRulesFwmark, 51820u);
}

// The kill-switch table of every service phase, per kill switch and local-network choice:
// docs/security.md, row by row. The rulesets below are written from that page.
namespace golden {

// The machine of every row: a LAN on a public IPv4 range and a global IPv6 prefix, and a libvirt
// bridge with a global IPv6 prefix of its own.
AttachedNetworks machine() {
    return {{QStringLiteral("198.51.100.0/24"), QStringLiteral("2001:db8:1::/64"), QStringLiteral("2001:db8:122::/64")},
            {GuestBridge{QStringLiteral("virbr0"),
                         {QStringLiteral("192.168.122.0/24"), QStringLiteral("2001:db8:122::/64")}}}};
}

// The closed ruleset; the rows marked local are there only when local networks are allowed.
QString closedRuleset(bool allowLocalNetworks) {
    // The optional rows are cut out whole, with their line ends, so the text without them has no
    // gaps. The comparison is by exact text, including spaces and the order of rows.
    const auto local = [allowLocalNetworks](const char *rows) {
        return allowLocalNetworks ? QString::fromLatin1(rows) : QString();
    };
    // Declaring the table before deleting it keeps the delete from failing when there is none.
    // Output copies the engine's mark to the connection, and input accepts replies by that
    // connection mark. The counter at the end of each chain counts what the drop policy is about
    // to discard. The bridge rows do not depend on the choice about local networks, so guests keep
    // DHCP and name resolution. Multicast and broadcast appear only as destinations in output,
    // because they are no source addresses.
    return QStringLiteral(R"(table inet velmorvpn {}
delete table inet velmorvpn
table inet velmorvpn {
  chain output {
    type filter hook output priority 0; policy drop;
    oifname "lo" accept
    oifname "vtest0" accept
    meta mark 51820 ct mark set meta mark accept
    meta nfproto ipv4 udp sport 68 udp dport 67 accept
    meta nfproto ipv6 udp sport 546 udp dport 547 accept
    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept
    meta oifkind "bridge" meta nfproto ipv4 udp sport 67 udp dport 68 accept
    meta oifkind "bridge" ct direction reply meta l4proto { tcp, udp } th sport 53 accept
    oifname { "virbr0" } ip daddr { 224.0.0.0/4, 255.255.255.255, 192.168.122.0/24 } accept
    oifname { "virbr0" } ip6 daddr { fe80::/10, ff00::/8, 2001:db8:122::/64 } accept
)") + local(R"(    ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255, 198.51.100.0/24 } accept
    ip6 daddr { fe80::/10, fc00::/7, ff00::/8, 2001:db8:1::/64, 2001:db8:122::/64 } accept
)") + QStringLiteral(R"(    counter
  }
  chain input {
    type filter hook input priority 0; policy drop;
    iifname "lo" accept
    iifname "vtest0" accept
    ct mark 51820 accept
    meta nfproto ipv4 udp sport 67 udp dport 68 accept
    meta nfproto ipv6 udp sport 547 udp dport 546 accept
    icmpv6 type { nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert } accept
    meta iifkind "bridge" meta nfproto ipv4 udp sport 68 udp dport 67 accept
    meta iifkind "bridge" fib daddr . iif type local meta l4proto { tcp, udp } th dport 53 accept
    iifname { "virbr0" } ip saddr { 192.168.122.0/24 } accept
    iifname { "virbr0" } ip6 saddr { fe80::/10, 2001:db8:122::/64 } accept
)") + local(R"(    ip saddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 198.51.100.0/24 } accept
    ip6 saddr { fe80::/10, fc00::/7, 2001:db8:1::/64, 2001:db8:122::/64 } accept
)") + QStringLiteral(R"(    counter
  }
  chain forward {
    type filter hook forward priority 0; policy drop;
    oifname "vtest0" accept
    iifname "vtest0" ct state established,related accept
)") + local(R"(    ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 198.51.100.0/24 } accept
    ip6 daddr { fe80::/10, fc00::/7, 2001:db8:1::/64, 2001:db8:122::/64 } accept
)") + QStringLiteral(R"(    counter
  }
}
)");
}

// A cell of the page's table.
enum class Traffic { open, routedIntoTunnel, closed };

// A column of the page's table.
struct Column {
    // Becomes part of the test's name, so it may hold only letters and digits and has to be
    // unique.
    const char *name;
    bool killSwitch;
    bool allowLocalNetworks;
};

} // namespace golden

// Takes one column of the table as its parameter and walks the phases of the service as rows.
// expectRow() checks a cell before and after an outside flush, and expectCell() compares either
// the full ruleset or the absence of one.
class KillSwitchTable : public ServiceCoreTest, public ::testing::WithParamInterface<golden::Column> {
protected:
    KillSwitchTable() {
        // The base constructor has already built a service without a source for attached networks,
        // so it is built a second time after the source is set.
        attachedNetworks = golden::machine;
        makeService();
    }

    // What the firewall and the routes let through now, checked against the cell this column has
    // for `traffic` when the kill switch is on and `withoutKillSwitch` when it is off; then the
    // same again once another process flushed the whole ruleset and the service heard of it.
    void expectRow(const char *row, golden::Traffic withKillSwitch, golden::Traffic withoutKillSwitch) {
        SCOPED_TRACE(row);
        expectCell(withKillSwitch, withoutKillSwitch);
        SCOPED_TRACE("after an outside flush");
        firewall.flushedFromOutside();
        // Both tables are reported as removed even in phases that have none. The second check
        // therefore also shows that the event does not create a table where none belongs.
        service->tablesRemoved(RemovedTables{true, true});
        expectCell(withKillSwitch, withoutKillSwitch);
    }

    void expectCell(golden::Traffic withKillSwitch, golden::Traffic withoutKillSwitch) {
        const auto column = GetParam();
        const golden::Traffic expected = column.killSwitch ? withKillSwitch : withoutKillSwitch;
        // The routing rules are looked at only while settings are applied; without a tunnel there
        // is nothing they would have to agree with.
        if (netlog.applied) {
            // The tunnel's rules let the same local networks around it.
            EXPECT_EQ(netlog.attachedNetworks, golden::machine().prefixes);
        }
        if (expected == golden::Traffic::closed) {
            // Fatal because the next line reads the rules through an optional. It ends only this
            // helper, and the traces name the row.
            ASSERT_TRUE(netlog.killSwitch && netlog.rules) << "no kill-switch table";
            EXPECT_EQ(killSwitchRuleset(QStringLiteral("velmorvpn"), *netlog.rules).toStdString(),
                      golden::closedRuleset(column.allowLocalNetworks).toStdString());
            // With the table closed the text decides everything, so the routes are not checked as
            // well.
            return;
        }
        EXPECT_FALSE(netlog.killSwitch) << "a kill-switch table where none belongs";
        // Traffic counts as routed only with the settings and the mark rules both in. One without
        // the other is a half-applied state and must not pass as either cell.
        const bool routed = netlog.applied.has_value() && netlog.markRules;
        EXPECT_EQ(routed, expected == golden::Traffic::routedIntoTunnel);
    }

    void setPolicy() {
        const auto column = GetParam();
        // Needs the profile to exist, which is why it runs after setupTunnel; the answer is then
        // true in all four columns. On-demand is off, so no tunnel starts by itself between two
        // rows.
        EXPECT_EQ(call(QStringLiteral("setKillSwitchPolicy"),
                       QCborMap{{QStringLiteral("killSwitch"), column.killSwitch},
                                {QStringLiteral("excludeLocalNetworks"), column.allowLocalNetworks},
                                {QStringLiteral("onDemand"), false}}),
                  QCborValue(true));
    }

    void pushState(const char *state) {
        tunnel().push(QString::fromLatin1(ipc::provider::kStateEvent),
                      QCborMap{{QStringLiteral("state"), QString::fromLatin1(state)}});
        settle();
    }
};

TEST_P(KillSwitchTable, EveryPhaseHasTheRulesetOfItsRow) {
    using golden::Traffic;
    expectRow("no profile", Traffic::open, Traffic::open);

    call(QStringLiteral("setupTunnel"), QCborMap{{QStringLiteral("bundleId"), QStringLiteral("b")},
                                                 {QStringLiteral("tunnelName"), QStringLiteral("VelmorVPN")}});
    setPolicy();
    expectRow("no tunnel, policy just set", Traffic::closed, Traffic::open);

    // Without this flag a callback that never ran would leave its row unchecked and the test would
    // still pass.
    bool probedStart = false;
    launcher.configure = [this, &probedStart](FakeTunnel &tunnel) {
        tunnel.settingsAtStart = blockingSettings();
        // Runs inside the start of the tunnel, while connect() has not returned yet. That is the
        // only moment at which the phase can be observed.
        tunnel.onStart = [this, &probedStart](FakeTunnel &, const QCborMap &) {
            probedStart = true;
            // The process has asked for its blocking settings already.
            expectRow("starting, blocking settings applied", Traffic::closed, Traffic::routedIntoTunnel);
        };
    };
    connect();
    EXPECT_TRUE(probedStart);
    expectRow("started, connecting", Traffic::closed, Traffic::routedIntoTunnel);
    for (const char *state : {"up", "blocked", "lifted"}) {
        pushState(state);
        expectRow(state, Traffic::closed, Traffic::routedIntoTunnel);
    }

    bool probedStop = false;
    // Set on the running tunnel before the disconnect. It shows that the block and the routes stay
    // until the process has been told to stop and are taken back afterwards.
    tunnel().onStop = [this, &probedStop] {
        probedStop = true;
        expectRow("stopping", Traffic::closed, Traffic::routedIntoTunnel);
    };
    call(QStringLiteral("disconnect"));
    EXPECT_TRUE(probedStop);
    // The one row in which a kill switch that is on leaves the network open while a profile
    // exists: the user asked for the end of the tunnel.
    expectRow("no tunnel, the user disconnected", Traffic::open, Traffic::open);

    // The service starts again with the saved profile: fail closed.
    makeService();
    // The earlier disconnect does not carry over into the new service. It has the profile with the
    // kill switch on and no tunnel, so it closes the network again until a tunnel or the user
    // decides otherwise.
    service->start();
    expectRow("no tunnel, service start", Traffic::closed, Traffic::open);

    connect();
    tunnel().crash();
    settle();
    // The crash has been fully handled at this point, so the next row describes the state without
    // a tunnel and not a session that is still ending.
    EXPECT_FALSE(service->hasSession());
    expectRow("no tunnel, it ended by itself", Traffic::closed, Traffic::open);

    call(QStringLiteral("removeTunnelConfiguration"),
         QCborMap{{QStringLiteral("bundleId"), QStringLiteral("b")},
                  {QStringLiteral("tunnelName"), QStringLiteral("VelmorVPN")}});
    expectRow("no tunnel, configuration removed", Traffic::open, Traffic::open);
}

// Two choices with two values each give four columns. The last argument turns a column's name into
// the name of its test, so a failure names the column directly.
INSTANTIATE_TEST_SUITE_P(Columns, KillSwitchTable,
                         ::testing::Values(golden::Column{"KillSwitchOff", false, false},
                                           golden::Column{"KillSwitchOffLocalAllowed", false, true},
                                           golden::Column{"Closed", true, false},
                                           golden::Column{"ClosedLocalAllowed", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace velmor::vpn_service
