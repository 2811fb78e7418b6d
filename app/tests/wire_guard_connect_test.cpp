// The connect road of the engine against a fake tunnel plug-in, a fake backend and virtual
// time: attempts, set-up, readiness, acceptance, failures and disconnect.

#include "blocs/wire_guard/wire_guard_cubit.h"

#include "api/core/http_client.h"
#include "config/app_environment.h"
#include "config/settings.h"
#include "services/device_identity_service.h"
#include "services/vpn_service.h"
#include "services/wire_guard/wg_key_service.h"
#include "support/fake_http_adapter.h"
#include "support/fake_stores.h"
#include "testing/virtual_time.h"
#include "wireguard_plugin_platform.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace velmor {

struct WireGuardCubitTestAccess {
    static runtime::Task<void> requestUserConnection(WireGuardCubit &c, QString location) {
        return c.requestUserConnection(std::move(location));
    }
    static runtime::Task<void> requestConnection(WireGuardCubit &c, QString location, bool recovery) {
        return c.requestConnection(std::move(location), true, recovery);
    }
    static runtime::Task<void> mapAttemptFailure(WireGuardCubit &c, int operation, std::exception_ptr error) {
        return c.mapAttemptFailure(operation, false, error);
    }
    static runtime::Task<WireGuardCubit::ReadinessResult> waitForTunnelReady(WireGuardCubit &c, int operation,
                                                                             runtime::Duration within) {
        return c.waitForTunnelReady(operation, std::nullopt, false, within);
    }
    static int beginOperation(WireGuardCubit &c) { return c.beginOperation(); }
    static int intent(const WireGuardCubit &c) { return c.intent_; }
    static void setNestedTunnel(WireGuardCubit &c, bool nested) { c.nestedTunnel_ = nested; }
};

namespace {

using namespace std::chrono_literals;
using Access = WireGuardCubitTestAccess;
using runtime::PlatformError;
using runtime::Subscription;
using runtime::Task;
using testing::flush;
using testing::runToEnd;
using testing::Started;
namespace wg = wireguard_plugin;

const QString kPeerKey = QStringLiteral("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=");
const QString kLocationA = QStringLiteral("7:de-frankfurt");
const QString kLocationB = QStringLiteral("3:nl-amsterdam");
const QString kTunnelIp = QStringLiteral("198.51.100.7");

// The tunnel plug-in as the engine sees it: a status, statistics, and calls that take the
// virtual time they are told to.
class FakeTunnel final : public wg::WireguardPluginPlatform {
public:
    QStringList calls;
    wg::ConnectionStatus current = wg::ConnectionStatus::disconnected;
    runtime::Duration setupDelay{0};
    std::optional<PlatformError> nativeInitError;
    std::optional<PlatformError> setupError;
    runtime::Duration connectDelay{0};
    std::optional<PlatformError> connectError;
    wg::ConnectionStatus afterConnect = wg::ConnectionStatus::connected;
    bool disconnectStops = true;
    bool handshake = true;
    qint64 handshakeAgeSeconds = 5;
    qint64 download = 0;
    qint64 downloadStep = 0;
    std::vector<StatusListener> listeners;
    QStringList configs;

    void setStatus(wg::ConnectionStatus status) {
        current = status;
        for (const auto &listener : listeners) {
            listener(status);
        }
    }

    Task<void> nativeInit() override {
        calls << QStringLiteral("nativeInit");
        if (nativeInitError) {
            throw *nativeInitError;
        }
        co_return;
    }
    Task<void> setupTunnel(QString, QString) override {
        calls << QStringLiteral("setupTunnel");
        if (setupDelay > 0ms) {
            co_await runtime::Scheduler::instance().sleep(setupDelay);
        }
        if (setupError) {
            throw *setupError;
        }
    }
    Task<void> connect(QString cfg, std::optional<QString> location) override {
        calls << QStringLiteral("connect ") + location.value_or(QString());
        configs << cfg;
        setStatus(wg::ConnectionStatus::connecting);
        if (connectDelay > 0ms) {
            co_await runtime::Scheduler::instance().sleep(connectDelay);
        }
        if (connectError) {
            throw *connectError;
        }
        setStatus(afterConnect);
    }
    Task<QString> reconfigure(QString, QString) override { co_return QString(); }
    Task<void> disconnect() override {
        calls << QStringLiteral("disconnect");
        if (disconnectStops) {
            setStatus(wg::ConnectionStatus::disconnected);
        }
        co_return;
    }
    Task<void> startSavedTunnel() override { co_return; }
    Task<QString> restartTunnel() override { co_return QString(); }
    Task<bool> restorePreviousTunnel() override { co_return false; }
    Task<wg::ConnectionStatus> status() override { co_return current; }
    Subscription statusStream(StatusListener onStatus, StreamErrorListener) override {
        listeners.push_back(std::move(onStatus));
        return Subscription([] {});
    }
    Task<std::optional<wg::TunnelStatistics>> getTunnelStatistics() override {
        download += downloadStep;
        const qint64 now = runtime::Scheduler::instance().nowMs() / 1000;
        co_return wg::TunnelStatistics{download, 0, handshake ? now - handshakeAgeSeconds : 0, std::nullopt};
    }
    Task<std::optional<QString>> savedTunnelLocation() override { co_return std::nullopt; }
    Task<std::optional<bool>> runningKillSwitch() override { co_return std::nullopt; }
    Task<std::optional<QString>> runningPeerPublicKey() override { co_return std::nullopt; }
    Task<bool> setKillSwitchPolicy(bool, bool, std::optional<bool>) override {
        calls << QStringLiteral("setKillSwitchPolicy");
        co_return true;
    }
    Task<wg::KillSwitchState> getKillSwitchState() override { co_return wg::KillSwitchState{}; }
    Task<void> logDecision(QString) override { co_return; }
    Task<void> cancelPendingSetup() override {
        calls << QStringLiteral("cancelPendingSetup");
        co_return;
    }
    Task<bool> isOtherVpnActive() override { co_return false; }
    Task<void> removeTunnelConfiguration(QString, QString) override { co_return; }
    Task<void> clearTunnelConfiguration(QString) override { co_return; }
    Task<std::optional<int>> measureLatency(QString, int) override { co_return std::nullopt; }
    Task<std::optional<QString>> getCurrentSsid() override { co_return std::nullopt; }
    void openVpnSettings(std::optional<QString>) override {}
    Subscription networkChanges(NetworkChangeListener) override { return Subscription([] {}); }

    int count(const QString &call) const { return static_cast<int>(calls.count(call)); }
};

// Provisions a fixed peer for the location asked for, after an optional delay or failure.
class FakeVpnService final : public VpnService {
public:
    FakeVpnService() : VpnService(nullptr) {}

    Task<ProvisionResult> provisionPeer(QString privateKey, QString, DeviceIdentity, QString slug, int) override {
        slugs << slug;
        if (delay > 0ms) {
            co_await runtime::Scheduler::instance().sleep(delay);
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
        ProvisionResult result;
        result.details.interface = ServerDetails::Interface{.address = QStringLiteral("10.64.0.2"),
                                                            .privateKey = privateKey,
                                                            .dns = QList<ServerDetails::Dns>{
                                                                {QStringLiteral("velmor"), QStringLiteral("10.64.0.1")}}};
        result.details.peer = ServerDetails::Peer{.publicKey = kPeerKey,
                                                  .allowedIPs = QStringLiteral("0.0.0.0/0"),
                                                  .endpoint = endpoint};
        co_return result;
    }

    QStringList slugs;
    runtime::Duration delay{0};
    std::exception_ptr failure;
    QString endpoint = QStringLiteral("203.0.113.5:51820");
};

std::exception_ptr provisionAnswer(int status, const QString &code) {
    RequestOptions request;
    request.method = "POST";
    request.path = QStringLiteral("https://velmorvpn.example/velmorvpnapi/api/v1/vpn/provision-peer");
    HttpResponse response;
    response.request = request;
    response.statusCode = status;
    response.data = QVariantMap{{QStringLiteral("error"), code}};
    return std::make_exception_ptr(HttpClientError(HttpErrorKind::badResponse, request, response, nullptr,
                                                   QStringLiteral("Provision-peer failed with status: %1").arg(status)));
}

class WireGuardConnectTest : public testing::VirtualTimeTest {
public:
    WireGuardConnectTest() {
        AppEnvironment::select(AppEnvironment::production());
        DeviceIdentityService::resetForTesting();
        DeviceIdentityService::describeDevice = []() -> Task<DeviceDescription> {
            co_return DeviceDescription{QStringLiteral("Test PC"), DeviceType::desktop, std::nullopt};
        };
        EndpointValidator::clearCache();
        EndpointValidator::setLookup([this](QString host) -> Task<QStringList> {
            lookups << host;
            co_return resolvesTo;
        });
        settings = Settings::of();
        SignInResponse signIn;
        signIn.accessToken = QStringLiteral("access");
        signIn.tokenType = QStringLiteral("Bearer");
        signIn.user = User{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("a@example.com")};
        runToEnd(settings->saveSignInData(signIn));
        makeCubit();
        subscription = cubit->listen([this](const WireGuardCubitState &s) { published.push_back(s); });
    }
    ~WireGuardConnectTest() override {
        subscription.cancel();
        cubit.reset();
        TearDown();
        runToEnd(WgKeyService::drainPending());
        runToEnd(Settings::drainWrites());
        EndpointValidator::setLookup({});
        EndpointValidator::clearCache();
        DeviceIdentityService::describeDevice = savedDescriber;
        DeviceIdentityService::resetForTesting();
        EnvironmentSession::current()->retire();
    }

    void makeCubit() {
        cubit = std::make_unique<WireGuardCubit>(WireGuardCubit::Dependencies{
            .settings = settings,
            .vpnService = vpnService,
            .plainHttpClients =
                [this] {
                    auto adapter = std::make_shared<testing::FakeHttpAdapter>(
                        [this](const RequestOptions &request) { return answerProbe(request); });
                    return HttpClient::create({}, adapter);
                },
            .publicIpServices = QStringList{QStringLiteral("https://ip1.test/"), QStringLiteral("https://ip2.test/ip")},
            .egressBaseUrl = QStringLiteral("https://velmorvpn.example/velmorvpnapi"),
            .hostLookup = [this](QString host) -> Task<QStringList> {
                lookups << host;
                co_return resolvesTo;
            },
        });
        cubit->setSessionEndedHook([this] { ++sessionEndedCalls; });
    }

    HttpResponse answerProbe(const RequestOptions &request) {
        const QString url = request.uri().toString();
        if (url.endsWith(QStringLiteral("/api/v1/utils/egress-check"))) {
            ++egressChecks;
            if (onEgressCheck) {
                onEgressCheck();
            }
            if (!egress) {
                return testing::FakeHttpAdapter::answer(request, 503);
            }
            return testing::FakeHttpAdapter::answer(
                request, 200, *egress ? R"({"velmorvpn_egress": true})" : R"({"velmorvpn_egress": false})");
        }
        return testing::FakeHttpAdapter::answer(request, publicIp.isEmpty() ? 500 : 200, publicIp.toUtf8());
    }

    // Starts the engine and lets its start settle.
    void start() {
        runToEnd(cubit->deferredInitialize());
        flush();
    }

    // Drives virtual time until `done` or `limit` of it has passed.
    bool runFor(runtime::Duration limit, const std::function<bool()> &done = [] { return false; }) {
        const auto end = scheduler.monotonic() + limit;
        while (!done() && scheduler.monotonic() < end) {
            flush();
            if (done()) {
                break;
            }
            const auto next = scheduler.nextDue();
            if (!next || *next > end) {
                scheduler.advance(std::chrono::duration_cast<runtime::Duration>(end - scheduler.monotonic()));
                break;
            }
            scheduler.advance(std::chrono::duration_cast<runtime::Duration>(*next - scheduler.monotonic()));
        }
        flush();
        return done();
    }

    VpnConnectionState connection() const { return cubit->state().connectionState; }
    QString errorNow() const { return cubit->state().errorText(); }
    QStringList errorsSeen() const {
        QStringList errors;
        for (const auto &s : published) {
            if (!s.errorText().isEmpty() && (errors.isEmpty() || errors.last() != s.errorText())) {
                errors << s.errorText();
            }
        }
        return errors;
    }

    DeviceIdentityService::Describer savedDescriber = DeviceIdentityService::describeDevice;
    testing::FakePreferenceStore prefs;
    testing::FakeSecureStore secure;
    FakeTunnel tunnel;
    wg::ScopedWireguardPluginPlatform installedTunnel{tunnel};
    std::shared_ptr<FakeVpnService> vpnService = std::make_shared<FakeVpnService>();
    std::shared_ptr<Settings> settings;
    std::unique_ptr<WireGuardCubit> cubit;
    std::vector<WireGuardCubitState> published;
    Subscription subscription;
    std::optional<bool> egress = true; // none: the check fails
    QString publicIp = kTunnelIp;      // empty: every service fails
    int egressChecks = 0;
    std::function<void()> onEgressCheck;
    QStringList resolvesTo{QStringLiteral("203.0.113.5")};
    QStringList lookups;
    int sessionEndedCalls = 0;
};

TEST_F(WireGuardConnectTest, ConnectsOnlyAfterVerifiedTrafficAndDisconnects) {
    start();
    EXPECT_EQ(tunnel.calls.first(), "nativeInit");
    published.clear();
    runToEnd(Access::requestUserConnection(*cubit, kLocationA));
    flush();

    const auto &s = cubit->state();
    EXPECT_EQ(s.connectionState, VpnConnectionState::connected);
    EXPECT_EQ(s.connectedServerLocName, kLocationA);
    EXPECT_EQ(s.myIp, kTunnelIp);
    EXPECT_EQ(errorNow(), "");
    ASSERT_TRUE(s.serverDetails && s.serverDetails->peer);
    EXPECT_EQ(s.serverDetails->peer->publicKey, kPeerKey);
    EXPECT_TRUE(s.connectedDate.has_value());
    EXPECT_EQ(vpnService->slugs, QStringList{"de-frankfurt"});
    // Set up once, the old tunnel stopped before provisioning and again before the start.
    EXPECT_EQ(tunnel.calls, (QStringList{"nativeInit", "setupTunnel", "disconnect", "disconnect", "connect " + kLocationA}));
    EXPECT_GE(egressChecks, 1);
    EXPECT_TRUE(settings->wasVpnConnected());
    EXPECT_EQ(settings->getLastVpnServer(), kLocationA);
    EXPECT_EQ(settings->getLastSelectedVpnServer(), kLocationA);
    // Connecting was never reported as connected before the checks passed.
    std::vector<VpnConnectionState> states;
    for (const auto &p : published) {
        if (states.empty() || states.back() != p.connectionState) {
            states.push_back(p.connectionState);
        }
    }
    EXPECT_EQ(states, (std::vector{VpnConnectionState::connecting, VpnConnectionState::connected}));

    runToEnd(cubit->onDisconnectPressed());
    flush();
    EXPECT_EQ(connection(), VpnConnectionState::disconnected);
    EXPECT_EQ(cubit->state().connectedServerLocName, std::nullopt);
    EXPECT_EQ(cubit->state().myIp, std::nullopt);
    EXPECT_TRUE(cubit->state().nativeDisconnected);
    EXPECT_FALSE(settings->wasVpnConnected());
    EXPECT_EQ(settings->getLastVpnServer(), kLocationA);
}

TEST_F(WireGuardConnectTest, ToggleWhileConnectingDisconnectsAndWhileDisconnectingConnects) {
    runToEnd(settings->saveLastSelectedVpnServer(kLocationA));
    start();
    vpnService->delay = 5s;
    Started<void> connect(cubit->onConnectPressed());
    runFor(1s);
    EXPECT_EQ(connection(), VpnConnectionState::connecting);

    // Pressed while connecting: a disconnect, at once in the state.
    tunnel.disconnectStops = false;
    Started<void> disconnect(cubit->onConnectPressed());
    flush();
    EXPECT_EQ(connection(), VpnConnectionState::disconnecting);

    // Pressed while disconnecting: a connect again.
    tunnel.disconnectStops = true;
    Started<void> again(cubit->onConnectPressed());
    flush();
    EXPECT_EQ(connection(), VpnConnectionState::connecting);
    ASSERT_TRUE(runFor(60s, [&] { return connect.done() && disconnect.done() && again.done(); }));
    EXPECT_EQ(connection(), VpnConnectionState::connected);
    EXPECT_EQ(errorsSeen(), QStringList{});
    // The first attempt and the stop gave up silently; only the last one started a tunnel.
    EXPECT_EQ(tunnel.count("connect " + kLocationA), 1);
}

TEST_F(WireGuardConnectTest, SecondRequestDuringProvisioningEndsTheFirstSilently) {
    start();
    vpnService->delay = 5s;
    Started<void> first(Access::requestUserConnection(*cubit, kLocationA));
    runFor(1s, [&] { return vpnService->slugs.size() == 1; });
    ASSERT_EQ(vpnService->slugs.size(), 1);
    // Another location while connecting: an attempt at once, without a double-VPN check.
    Started<void> second(Access::requestUserConnection(*cubit, kLocationB));
    flush();
    EXPECT_EQ(cubit->state().selectedServerLocName, kLocationB);
    ASSERT_TRUE(runFor(60s, [&] { return first.done() && second.done(); }));

    EXPECT_EQ(connection(), VpnConnectionState::connected);
    EXPECT_EQ(cubit->state().connectedServerLocName, kLocationB);
    EXPECT_EQ(errorsSeen(), QStringList{});
    EXPECT_EQ(vpnService->slugs, (QStringList{"de-frankfurt", "nl-amsterdam"}));
    EXPECT_EQ(tunnel.count("connect " + kLocationA), 0);
    EXPECT_EQ(tunnel.count("connect " + kLocationB), 1);
    EXPECT_EQ(cubit->state().serverDetails->peer->endpoint, "203.0.113.5:51820");
}

TEST_F(WireGuardConnectTest, BudgetStartsAfterTheApprovalAndEndsAHangingStart) {
    start();
    tunnel.setupDelay = 100s; // the user takes long to approve
    tunnel.connectDelay = 1000s;
    Started<void> attempt(Access::requestUserConnection(*cubit, kLocationA));
    runFor(3s);
    EXPECT_EQ(errorNow(), "@vpnWaitingForPermission");
    runFor(97s);
    EXPECT_EQ(errorNow(), ""); // the hint leaves with the approval
    ASSERT_TRUE(runFor(1s, [&] { return tunnel.count("connect " + kLocationA) == 1; }));
    const auto approved = scheduler.monotonic();

    runFor(10s);
    EXPECT_EQ(errorNow(), "@vpnStartSlow");
    EXPECT_EQ(connection(), VpnConnectionState::connecting);
    runFor(std::chrono::duration_cast<runtime::Duration>(approved + 59s - scheduler.monotonic()));
    EXPECT_EQ(connection(), VpnConnectionState::connecting);
    EXPECT_EQ(errorNow(), "@vpnStartSlow");
    // The stop queues behind the hanging start, so it cannot be confirmed (5 s for the call).
    ASSERT_TRUE(runFor(10s, [&] { return attempt.done(); }));
    EXPECT_EQ(errorNow(), "@vpnConnectionTimedOut");
    EXPECT_EQ(connection(), VpnConnectionState::disconnecting);
    EXPECT_GE(scheduler.monotonic() - approved, 60s);
    EXPECT_LT(scheduler.monotonic() - approved, 66s);
}

TEST_F(WireGuardConnectTest, ApprovalWaitOfASupersededAttemptIsRetired) {
    start();
    tunnel.setupDelay = 1000s;
    Started<void> attempt(Access::requestUserConnection(*cubit, kLocationA));
    runFor(1s);
    Access::beginOperation(*cubit); // a newer operation
    runFor(250ms);
    EXPECT_EQ(tunnel.count("cancelPendingSetup"), 1);
    EXPECT_TRUE(attempt.done());
    EXPECT_EQ(tunnel.count("connect " + kLocationA), 0);
}

TEST_F(WireGuardConnectTest, UserAttemptWithoutHandshakeMeansTheNetworkBlocksTheVpn) {
    start();
    tunnel.handshake = false;
    Started<void> attempt(Access::requestUserConnection(*cubit, kLocationA));
    ASSERT_TRUE(runFor(60s, [&] { return attempt.done(); }));
    EXPECT_EQ(errorNow(), "@vpnNetworkBlocksVpn");
    EXPECT_EQ(connection(), VpnConnectionState::disconnected);
    EXPECT_LT(scheduler.monotonic(), 20s);
}

TEST_F(WireGuardConnectTest, FailureMapping) {
    struct Case {
        const char *label;
        std::function<void(WireGuardConnectTest &)> arrange;
        VpnConnectionState state;
        QString error;
        bool deviceLimit = false;
        std::optional<AccountRefusal> refusal;
    };
    const std::vector<Case> cases{
        {"start fails", [](auto &t) { t.tunnel.connectError = PlatformError("boom", "native failure"); },
         VpnConnectionState::disconnected, "@vpnErrorGeneric"},
        {"traffic never verified", [](auto &t) { t.egress = false; }, VpnConnectionState::disconnected,
         "@vpnErrorTimeout"},
        {"endpoint does not resolve",
         [](auto &t) {
             t.vpnService->endpoint = QStringLiteral("wg.velmorvpn.example:51820");
             t.resolvesTo = {};
         },
         VpnConnectionState::disconnected, "@vpnErrorGeneric"},
        {"device limit", [](auto &t) { t.vpnService->failure = provisionAnswer(409, "DEVICE_LIMIT_EXCEEDED"); },
         VpnConnectionState::disconnected, "", true},
        {"location unknown", [](auto &t) { t.vpnService->failure = provisionAnswer(404, "LOCATION_NOT_FOUND"); },
         VpnConnectionState::disconnected, "@vpnErrorLocationNotFound"},
        {"account inactive", [](auto &t) { t.vpnService->failure = provisionAnswer(403, "CLIENT_INACTIVE"); },
         VpnConnectionState::disconnected, "", false, AccountRefusal::accountInactive},
        {"sign-in ended", [](auto &t) { t.vpnService->failure = std::make_exception_ptr(SessionEnded()); },
         VpnConnectionState::disconnected, "@authSessionEnded"},
        {"stop not confirmed",
         [](auto &t) {
             t.tunnel.connectError = PlatformError("boom", "native failure");
             t.tunnel.disconnectStops = false;
             t.tunnel.current = wg::ConnectionStatus::connected;
         },
         VpnConnectionState::disconnecting, "@vpnErrorTimeout"},
        {"permission denied", [](auto &t) { t.tunnel.setupError = PlatformError("vpn_permission_denied", "no"); },
         VpnConnectionState::disconnected, ""},
        {"service missing", [](auto &t) { t.tunnel.setupError = PlatformError(wg::kNotImplementedCode, "absent"); },
         VpnConnectionState::disconnected, "@vpnPluginUnavailable"},
        {"system extension", [](auto &t) { t.tunnel.setupError = PlatformError("system_extension_other", ""); },
         VpnConnectionState::disconnected, "@vpnErrorSystemExtensionFailed|system_extension_other"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        WireGuardConnectTest::TearDown();
        // A fresh engine per case over fresh fakes.
        subscription.cancel();
        vpnService = std::make_shared<FakeVpnService>();
        makeCubit();
        sessionEndedCalls = 0;
        tunnel = FakeTunnel{};
        egress = true;
        resolvesTo = {QStringLiteral("203.0.113.5")};
        EndpointValidator::clearCache();
        start();
        c.arrange(*this);

        Started<void> attempt(Access::requestUserConnection(*cubit, kLocationA));
        ASSERT_TRUE(runFor(120s, [&] { return attempt.done(); }));
        EXPECT_EQ(connection(), c.state);
        EXPECT_EQ(errorNow(), c.error);
        EXPECT_EQ(cubit->state().deviceLimitExceeded.has_value(), c.deviceLimit);
        EXPECT_EQ(cubit->state().accountRefusal, c.refusal);
        EXPECT_EQ(sessionEndedCalls, QString(c.label) == "sign-in ended" ? 1 : 0);
        if (QString(c.label) == "permission denied") {
            ASSERT_TRUE(cubit->state().vpnPermissionDeclined);
            EXPECT_TRUE(cubit->state().vpnPermissionDeclined->value());
        }
    }
}

TEST_F(WireGuardConnectTest, ASupersededAttemptLeavesTheTunnelToTheNewerOperation) {
    start();
    tunnel.current = wg::ConnectionStatus::connected;
    const int stale = Access::beginOperation(*cubit);
    Access::beginOperation(*cubit);
    const auto before = published.size();
    runToEnd(Access::mapAttemptFailure(*cubit, stale, std::make_exception_ptr(ConnectionAttemptTimeout())));
    runToEnd(Access::mapAttemptFailure(*cubit, stale, std::make_exception_ptr(std::runtime_error("x"))));
    flush();
    EXPECT_EQ(tunnel.count("disconnect"), 0);
    EXPECT_EQ(published.size(), before);

    // The current operation's time-out does stop the tunnel.
    const int current = Access::intent(*cubit);
    runToEnd(Access::mapAttemptFailure(*cubit, current, std::make_exception_ptr(ConnectionAttemptTimeout())));
    EXPECT_EQ(tunnel.count("disconnect"), 1);
    EXPECT_EQ(errorNow(), "@vpnConnectionTimedOut");
}

TEST_F(WireGuardConnectTest, ReadinessAcceptsOnlyAFreshHandshakeWithVerifiedTraffic) {
    struct Case {
        const char *label;
        qint64 handshakeAge;
        std::optional<bool> egress;
        QString publicIp;
        qint64 downloadStep;
        bool nested;
        std::optional<QString> expectedIp; // none: not ready within the window
    };
    const std::vector<Case> cases{
        {"egress and address", 5, true, kTunnelIp, 0, false, kTunnelIp},
        {"handshake exactly 180 s old", 180, true, kTunnelIp, 0, false, kTunnelIp},
        {"handshake 181 s old", 181, true, kTunnelIp, 0, false, std::nullopt},
        {"egress says no", 5, false, kTunnelIp, 5000, false, std::nullopt},
        {"egress, no address", 5, true, "", 0, false, QString()},
        {"no egress check, address", 5, std::nullopt, kTunnelIp, 0, false, kTunnelIp},
        {"nested: bytes decide", 5, true, "", 3000, true, QString()},
        {"nested: too few bytes", 5, true, "", 1000, true, std::nullopt},
        {"unknown egress, no address, no bytes", 5, std::nullopt, "", 0, false, std::nullopt},
    };
    start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        tunnel.current = wg::ConnectionStatus::connected;
        tunnel.handshakeAgeSeconds = c.handshakeAge;
        tunnel.downloadStep = c.downloadStep;
        egress = c.egress;
        publicIp = c.publicIp;
        Access::setNestedTunnel(*cubit, c.nested);
        const int operation = Access::beginOperation(*cubit);
        std::optional<QString> ip;
        try {
            ip = runToEnd(Access::waitForTunnelReady(*cubit, operation, 20s)).ip;
        } catch (const EngineTimeout &timeout) {
            EXPECT_EQ(timeout.message(), "VPN traffic could not be verified. Please try again.");
        }
        EXPECT_EQ(ip, c.expectedIp);
    }
}

TEST_F(WireGuardConnectTest, AStatusChangeDuringAPassVoidsIt) {
    start();
    // The tunnel drops and comes back while the first pass checks traffic.
    onEgressCheck = [this] {
        if (egressChecks == 1) {
            tunnel.setStatus(wg::ConnectionStatus::connecting);
            tunnel.setStatus(wg::ConnectionStatus::connected);
        }
    };
    Started<void> attempt(Access::requestUserConnection(*cubit, kLocationA));
    ASSERT_TRUE(runFor(60s, [&] { return attempt.done(); }));
    EXPECT_EQ(connection(), VpnConnectionState::connected);
    EXPECT_EQ(egressChecks, 2); // the first positive verdict did not count
}

TEST_F(WireGuardConnectTest, DisconnectThatCannotBeConfirmedStaysDisconnecting) {
    start();
    runToEnd(Access::requestUserConnection(*cubit, kLocationA));
    ASSERT_EQ(connection(), VpnConnectionState::connected);
    tunnel.disconnectStops = false;
    Started<void> disconnect(cubit->onDisconnectPressed());
    ASSERT_TRUE(runFor(20s, [&] { return disconnect.done(); }));
    EXPECT_EQ(connection(), VpnConnectionState::disconnecting);
    EXPECT_EQ(errorNow(), "@vpnInactivityUnconfirmed");
    EXPECT_TRUE(settings->wasVpnConnected());
    const bool crumb = std::any_of(reporter.breadcrumbs.begin(), reporter.breadcrumbs.end(), [](const auto &b) {
        return b.message == "Native inactivity could not be confirmed" && b.category == "vpn.disconnect" &&
               b.data.value("source") == "disconnect_button";
    });
    EXPECT_TRUE(crumb);

    // Pressed again once the native side is down: disconnected.
    tunnel.disconnectStops = true;
    Started<void> again(cubit->onDisconnectPressed());
    ASSERT_TRUE(runFor(20s, [&] { return again.done(); }));
    EXPECT_EQ(connection(), VpnConnectionState::disconnected);
    EXPECT_FALSE(settings->wasVpnConnected());
}

TEST_F(WireGuardConnectTest, DisconnectBehindALongAttemptShowsDisconnectedAfterThreeSeconds) {
    start();
    vpnService->delay = 40s;
    Started<void> attempt(Access::requestUserConnection(*cubit, kLocationA));
    runFor(1s);
    Started<void> disconnect(cubit->onDisconnectPressed());
    flush();
    EXPECT_EQ(connection(), VpnConnectionState::disconnecting);
    runFor(2900ms);
    EXPECT_EQ(connection(), VpnConnectionState::disconnecting);
    runFor(200ms);
    EXPECT_EQ(connection(), VpnConnectionState::disconnected);
    EXPECT_FALSE(disconnect.done()); // the stop step still waits for its turn
    ASSERT_TRUE(runFor(60s, [&] { return attempt.done() && disconnect.done(); }));
    EXPECT_EQ(connection(), VpnConnectionState::disconnected);
    EXPECT_EQ(tunnel.count("connect " + kLocationA), 0);
    EXPECT_EQ(errorsSeen(), QStringList{});
}

TEST_F(WireGuardConnectTest, EndpointHostIsResolvedBeforeTheStart) {
    start();
    vpnService->endpoint = QStringLiteral("wg.velmorvpn.example:51820");
    resolvesTo = {QStringLiteral("2001:db8::5"), QStringLiteral("203.0.113.9")};
    runToEnd(Access::requestUserConnection(*cubit, kLocationA));
    ASSERT_EQ(tunnel.configs.size(), 1);
    EXPECT_TRUE(tunnel.configs[0].contains("\nEndpoint = 203.0.113.9:51820\n")) << tunnel.configs[0].toStdString();

    resolvesTo = {QStringLiteral("2001:db8::5")};
    runToEnd(Access::requestUserConnection(*cubit, kLocationB));
    ASSERT_EQ(tunnel.configs.size(), 2);
    EXPECT_TRUE(tunnel.configs[1].contains("\nEndpoint = [2001:db8::5]:51820\n")) << tunnel.configs[1].toStdString();
    EXPECT_EQ(connection(), VpnConnectionState::connected);
}

TEST_F(WireGuardConnectTest, DeviceLimitOfARecoveryIsAnError) {
    start();
    vpnService->failure = provisionAnswer(409, "DEVICE_LIMIT_EXCEEDED");
    runToEnd(Access::requestConnection(*cubit, kLocationA, true));
    EXPECT_EQ(connection(), VpnConnectionState::disconnected);
    EXPECT_FALSE(cubit->state().deviceLimitExceeded.has_value());
    EXPECT_EQ(errorNow(), "@vpnErrorDeviceLimitExceeded");
}

TEST_F(WireGuardConnectTest, NoServerToConnectTo) {
    start();
    runToEnd(cubit->onConnectPressed());
    EXPECT_EQ(errorNow(), "@vpnSelectServerFirst");
    EXPECT_EQ(connection(), VpnConnectionState::disconnected);
    EXPECT_EQ(tunnel.count("setupTunnel"), 0);
}

TEST_F(WireGuardConnectTest, StartsOnceAndReportsAMissingService) {
    tunnel.nativeInitError = PlatformError(wg::kNotImplementedCode, "absent");
    Started<void> first(cubit->deferredInitialize());
    Started<void> second(cubit->deferredInitialize());
    ASSERT_TRUE(runFor(1s, [&] { return first.done() && second.done(); }));
    EXPECT_EQ(tunnel.count("nativeInit"), 1);
    EXPECT_EQ(errorNow(), "@vpnPluginUnavailable");
    EXPECT_TRUE(tunnel.listeners.empty());
    EXPECT_EQ(reporter.reports.size(), 1u);
    EXPECT_FALSE(cubit->state().selectionPreloading);
}

} // namespace
} // namespace velmor
