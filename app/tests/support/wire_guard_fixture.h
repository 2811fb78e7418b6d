// The engine against a fake tunnel plug-in, a fake backend and virtual time: the fakes and the
// fixture that the engine's test files share.

#pragma once

#include "blocs/wire_guard/wire_guard_cubit.h"

#include "api/core/http_client.h"
#include "config/app_environment.h"
#include "config/settings.h"
#include "ipc/frame.h"
#include "services/device_identity_service.h"
#include "services/vpn_service.h"
#include "services/wire_guard/wg_key_service.h"
#include "support/fake_connectivity.h"
#include "support/fake_http_adapter.h"
#include "support/fake_stores.h"
#include "support/fake_vpn_service.h"
#include "testing/virtual_time.h"
#include "wireguard_plugin_platform.h"

#include <QSet>
#include <QStringList>

#include <deque>
#include <map>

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
    // A state as the engine's own work would publish it.
    static bool emit(WireGuardCubit &c, WireGuardCubitState s) { return c.emit(std::move(s)); }
    static int intent(const WireGuardCubit &c) { return c.intent_; }
    static bool nestedTunnel(const WireGuardCubit &c) { return c.nestedTunnel_; }
    static const QHash<QString, QString> &locationLabels(const WireGuardCubit &c) { return c.locationLabels_; }
    static const QHash<QString, QString> &endpointHosts(const WireGuardCubit &c) { return c.endpointHosts_; }
    static void setNestedTunnel(WireGuardCubit &c, bool nested) { c.nestedTunnel_ = nested; }
    // The connection monitors.
    static void startConnectionMonitors(WireGuardCubit &c) { c.startConnectionMonitors(); }
    static bool checkRequested(const WireGuardCubit &c) { return c.checkRequested_; }
    static bool reconnectStarted(const WireGuardCubit &c) { return c.reconnectStartedAt_.has_value(); }
    static void setReconnectStartedAt(WireGuardCubit &c, runtime::WallTime at) { c.reconnectStartedAt_ = at; }
    static void setLastConnectivity(WireGuardCubit &c, ConnectivityResults results) { c.lastConnectivity_ = results; }
    static bool hasNetworkTypeChanged(const ConnectivityResults &a, const ConnectivityResults &b) {
        return WireGuardCubit::hasNetworkTypeChanged(a, b);
    }
    static void watchConnectivity(WireGuardCubit &c, std::shared_ptr<ConnectivitySource> source) {
        c.connectivitySource_ = std::move(source);
        c.initializeConnectivityWatchers();
    }
    static auto evaluateDoubleVpn(WireGuardCubit &c) { return c.evaluateDoubleVpnGuard(); }
    static bool holdsPromptRequest(const WireGuardCubit &c) { return c.heldPromptRequest_.has_value(); }
    static void setDoubleVpnConnectivity(WireGuardCubit &c, std::function<runtime::Task<ConnectivityResults>()> query) {
        c.doubleVpnConnectivity_ = std::move(query);
    }
    // Resume and recovery.
    static runtime::Task<void> forceReconnect(WireGuardCubit &c, QString reason) {
        return c.forceReconnect(std::move(reason));
    }
    static runtime::Task<void> reconcileNativeState(WireGuardCubit &c, bool terminateOnFailure) {
        return c.reconcileNativeState(c.intent_, terminateOnFailure);
    }
    static runtime::Task<bool> detectCaptivePortal(WireGuardCubit &c) { return c.detectCaptivePortal(); }
    static bool forcedReconnectRunning(const WireGuardCubit &c) { return c.forcedReconnectRunning_; }
    static bool waitingForTunnelRetries(const WireGuardCubit &c) { return c.waitingForTunnelRetries_; }
    static bool tunnelWatchActive(const WireGuardCubit &c) { return c.appleTunnelWatch_.isActive(); }
    // Account, environment and permission transitions.
    static bool environmentBlocked(const WireGuardCubit &c) { return c.environmentBlocked(); }
    // The connect block's hold as the engine keeps it (set before it is stored).
    static bool connectBlockHeld(const WireGuardCubit &c) { return c.profileWriter_->held(); }
    static bool tunnelSetUp(const WireGuardCubit &c) { return c.tunnelSetUp_; }
    static void setTunnelSetUp(WireGuardCubit &c, bool setUp) { c.tunnelSetUp_ = setUp; }
    static void setLocationLabel(WireGuardCubit &c, QString location, QString label) {
        c.locationLabels_.insert(std::move(location), std::move(label));
    }
    static void emitState(WireGuardCubit &c, WireGuardCubitState::Changes changes) {
        c.emit(c.state().copyWith(changes));
    }
    static runtime::Task<bool> writeApplePolicy(WireGuardCubit &c, bool killSwitch, bool connecting, bool savedTunnel,
                                                bool stopping) {
        return c.profileWriter_->writePolicy(killSwitch, connecting, savedTunnel, stopping);
    }
};

namespace wire_guard_testing {

using namespace std::chrono_literals;
using Access = WireGuardCubitTestAccess;
using runtime::PlatformError;
using runtime::Subscription;
using runtime::Task;
using testing::flush;
using testing::runToEnd;
using testing::Started;
namespace wg = wireguard_plugin;

inline const QString kPeerKey = testing::kFakePeerKey;
inline const QString kLocationA = QStringLiteral("7:de-frankfurt");
inline const QString kLocationB = QStringLiteral("3:nl-amsterdam");
inline const QString kTunnelIp = QStringLiteral("198.51.100.7");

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
    // A stop that takes the service this long (a tunnel process that no longer answers is ended
    // only after the service's own limits): the status says disconnecting meanwhile, and the
    // call answers at its end.
    runtime::Duration disconnectTakes{0};
    bool handshake = true;
    // With a value, no handshake before this (monotonic) time, whatever `handshake` says after.
    std::optional<std::chrono::nanoseconds> handshakeFrom;
    qint64 handshakeAgeSeconds = 5;
    qint64 download = 0;
    qint64 downloadStep = 0;
    std::vector<StatusListener> listeners;
    QStringList configs;
    // The VPN profile's kill-switch policy: accepted writes, the answer to the next one, what
    // getKillSwitchState reads, and the running tunnel's kill switch.
    struct Policy {
        bool killSwitch;
        bool onDemand;
        std::optional<bool> excludeLocalNetworks;
        friend bool operator==(const Policy &, const Policy &) = default;
    };
    std::vector<Policy> policies;
    bool policyAnswer = true;
    std::optional<PlatformError> policyError;
    wg::KillSwitchState killSwitchState;
    std::optional<PlatformError> killSwitchStateError;
    runtime::Duration killSwitchStateDelay{0};
    std::optional<bool> runningKill;
    std::optional<QString> savedLocation;
    QString restartReply = QStringLiteral("ok");
    runtime::Duration restartDelay{0}; // before the reply
    wg::ConnectionStatus afterRestart = wg::ConnectionStatus::disconnected;
    std::optional<PlatformError> startSavedError;
    // What runningKillSwitch reports whatever the starts left (none: what they left), and a
    // hook run as a restart is answered.
    std::optional<bool> reportedRunningKill;
    std::function<void()> onRestart;
    // Start: a slow plug-in start, a failing status read, a slow read of the saved location.
    runtime::Duration nativeInitDelay{0};
    std::optional<PlatformError> statusError;
    runtime::Duration savedLocationDelay{0};
    // The peer that runs (the key of the last configuration that took effect), the reply to
    // a reconfigure and its delay, and the answer of a restore of the previous tunnel.
    std::optional<QString> runningPeer;
    QString reconfigureReply = QStringLiteral("ok");
    runtime::Duration reconfigureDelay{0};
    bool restoreAnswer = true;
    std::optional<QString> previousSavedLocation;
    std::optional<QString> previousPeer; // the peer a reconfigure replaced
    std::function<void()> onReconfigure; // runs as the reply is given
    // Peers whose server does not answer: no handshake while one of them runs.
    QSet<QString> silentPeers;
    // A profile write that takes time, and a hook run as a write is answered.
    runtime::Duration policyDelay{0};
    std::function<void(const Policy &)> onPolicy;

    static std::optional<QString> peerKeyOf(const QString &cfg) {
        for (const QString &line : cfg.split(QLatin1Char('\n'))) {
            if (line.startsWith(QStringLiteral("PublicKey = "))) {
                return line.mid(12).trimmed();
            }
        }
        return std::nullopt;
    }

    void setStatus(wg::ConnectionStatus status) {
        current = status;
        for (const auto &listener : listeners) {
            listener(status);
        }
    }

    Task<void> nativeInit() override {
        calls << QStringLiteral("nativeInit");
        if (nativeInitDelay > 0ms) {
            co_await runtime::Scheduler::instance().sleep(nativeInitDelay);
        }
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
        runningKill = killSwitchState.lockdown.value_or(false);
        runningPeer = peerKeyOf(cfg);
        setStatus(afterConnect);
    }
    Task<QString> reconfigure(QString cfg, QString location) override {
        calls << QStringLiteral("reconfigure ") + location;
        configs << cfg;
        if (reconfigureDelay > 0ms) {
            co_await runtime::Scheduler::instance().sleep(reconfigureDelay);
        }
        // The profile takes the new configuration whatever the running tunnel answers.
        previousSavedLocation = savedLocation;
        previousPeer = runningPeer;
        savedLocation = location;
        if (reconfigureReply == QStringLiteral("ok")) {
            runningPeer = peerKeyOf(cfg);
        }
        if (onReconfigure) {
            onReconfigure();
        }
        co_return QString(reconfigureReply); // a copy: QCoro moves from a returned lvalue
    }
    Task<void> disconnect() override {
        calls << QStringLiteral("disconnect");
        if (disconnectTakes > 0ms && current != wg::ConnectionStatus::disconnected) {
            setStatus(wg::ConnectionStatus::disconnecting);
            co_await runtime::Scheduler::instance().sleep(disconnectTakes);
        }
        if (disconnectStops) {
            runningKill.reset();
            setStatus(wg::ConnectionStatus::disconnected);
        }
        co_return;
    }
    Task<void> startSavedTunnel() override {
        calls << QStringLiteral("startSavedTunnel");
        if (startSavedError) {
            throw *startSavedError;
        }
        runningKill = killSwitchState.lockdown.value_or(false);
        setStatus(wg::ConnectionStatus::connecting);
        setStatus(afterConnect);
        co_return;
    }
    Task<QString> restartTunnel() override {
        calls << QStringLiteral("restartTunnel");
        if (onRestart) {
            onRestart();
        }
        if (restartDelay > 0ms) {
            co_await runtime::Scheduler::instance().sleep(restartDelay);
        }
        if (restartReply == QStringLiteral("ok")) {
            runningKill = policyKillSwitch();
            setStatus(afterRestart);
        } else if (restartReply == QLatin1String(ipc::kRestartedInPlace)) {
            runningKill = policyKillSwitch(); // the same tunnel, its status unchanged
        }
        co_return QString(restartReply); // a copy: QCoro moves from a returned lvalue
    }
    Task<bool> restorePreviousTunnel() override {
        calls << QStringLiteral("restorePreviousTunnel");
        if (restoreAnswer) {
            // The profile and the running tunnel take the previous configuration again.
            savedLocation = previousSavedLocation;
            if (previousPeer) {
                runningPeer = previousPeer;
            }
        }
        co_return restoreAnswer;
    }
    Task<wg::ConnectionStatus> status() override {
        if (statusError) {
            throw *statusError;
        }
        co_return current;
    }
    Subscription statusStream(StatusListener onStatus, StreamErrorListener onError) override {
        listeners.push_back(std::move(onStatus));
        errorListeners.push_back(std::move(onError));
        return Subscription([] {});
    }
    // The status channel fails (the subscription stays).
    void failStatusStream(const PlatformError &error) {
        for (const auto &listener : errorListeners) {
            listener(std::make_exception_ptr(error));
        }
    }
    std::vector<StreamErrorListener> errorListeners;
    Task<std::optional<wg::TunnelStatistics>> getTunnelStatistics() override {
        ++statisticsReads;
        if (statisticsDelay > 0ms) {
            co_await runtime::Scheduler::instance().sleep(statisticsDelay);
        }
        if (statisticsError) {
            std::rethrow_exception(statisticsError);
        }
        if (statisticsMissing) {
            co_return std::nullopt; // the service has none: the tunnel's engine gave no reading
        }
        download += downloadStep;
        const qint64 now = runtime::Scheduler::instance().nowMs() / 1000;
        const bool answers = !runningPeer || !silentPeers.contains(*runningPeer);
        const bool shaken =
            answers && (handshakeFrom ? runtime::Scheduler::instance().monotonic() >= *handshakeFrom : handshake);
        co_return wg::TunnelStatistics{download, upload, shaken ? now - handshakeAgeSeconds : 0, sessionStartedAt};
    }
    // Statistics besides the download: the upload, the session start, a failure, a slow reply.
    qint64 upload = 0;
    std::optional<qint64> sessionStartedAt;
    std::exception_ptr statisticsError;
    bool statisticsMissing = false;
    runtime::Duration statisticsDelay{0};
    int statisticsReads = 0;
    Task<std::optional<QString>> savedTunnelLocation() override {
        if (savedLocationDelay > 0ms) {
            co_await runtime::Scheduler::instance().sleep(savedLocationDelay);
        }
        co_return std::optional<QString>(savedLocation); // a copy, as above
    }
    Task<std::optional<bool>> runningKillSwitch() override {
        co_return reportedRunningKill ? reportedRunningKill : runningKill;
    }
    Task<std::optional<QString>> runningPeerPublicKey() override {
        co_return std::optional<QString>(runningPeer); // a copy, as above
    }
    Task<bool> setKillSwitchPolicy(bool killSwitch, bool onDemand, std::optional<bool> excludeLocal) override {
        calls << QStringLiteral("setKillSwitchPolicy");
        if (policyDelay > 0ms) {
            co_await runtime::Scheduler::instance().sleep(policyDelay);
        }
        if (onPolicy) {
            onPolicy(Policy{killSwitch, onDemand, excludeLocal});
        }
        if (policyError) {
            throw *policyError;
        }
        if (policyAnswer) {
            policies.push_back({killSwitch, onDemand, excludeLocal});
            killSwitchState.lockdown = killSwitch;
        }
        co_return policyAnswer;
    }
    Task<wg::KillSwitchState> getKillSwitchState() override {
        if (killSwitchStateDelay > 0ms) {
            co_await runtime::Scheduler::instance().sleep(killSwitchStateDelay);
        }
        if (killSwitchStateError) {
            throw *killSwitchStateError;
        }
        co_return killSwitchState;
    }
    // The kill switch the profile holds now, as the last accepted policy write left it.
    std::optional<bool> policyKillSwitch() const { return killSwitchState.lockdown; }
    Task<void> logDecision(QString) override { co_return; }
    Task<void> cancelPendingSetup() override {
        calls << QStringLiteral("cancelPendingSetup");
        co_return;
    }
    Task<bool> isOtherVpnActive() override {
        ++otherVpnChecks;
        co_return otherVpnActive;
    }
    Task<void> removeTunnelConfiguration(QString, QString) override {
        ++profileRemovals;
        co_return;
    }
    Task<void> clearTunnelConfiguration(QString) override {
        ++configurationClears;
        co_return;
    }
    // The VPN profile's removals and the clears of its tunnel configuration.
    int profileRemovals = 0;
    int configurationClears = 0;
    Task<std::optional<int>> measureLatency(QString, int) override { co_return std::nullopt; }
    Task<std::optional<QString>> getCurrentSsid() override {
        const std::optional<QString> name = currentSsid;
        if (onCurrentSsid) {
            onCurrentSsid();
        }
        co_return name;
    }
    // The double-VPN guard's view: the service's route answer and the Wi-Fi name.
    bool otherVpnActive = false;
    int otherVpnChecks = 0;
    std::optional<QString> currentSsid;
    std::function<void()> onCurrentSsid;
    void openVpnSettings(std::optional<QString>) override {}
    Subscription networkChanges(NetworkChangeListener listener) override {
        const int id = ++networkListenerIds;
        networkListeners->emplace(id, std::move(listener));
        // Weak: a test may replace the whole fake while an engine still holds the subscription.
        std::weak_ptr<std::map<int, NetworkChangeListener>> listeners = networkListeners;
        return Subscription([listeners, id] {
            if (auto open = listeners.lock()) {
                open->erase(id);
            }
        });
    }
    // The tunnel's network events: sent to every open subscription.
    std::shared_ptr<std::map<int, NetworkChangeListener>> networkListeners =
        std::make_shared<std::map<int, NetworkChangeListener>>();
    int networkListenerIds = 0;
    void sendNetworkChange(const QString &type) {
        const wg::NetworkChange change{type, QVariantMap{{QStringLiteral("type"), type}}};
        const auto listeners = *networkListeners;
        for (const auto &[id, listener] : listeners) {
            listener(change);
        }
    }
    int openNetworkListeners() const { return static_cast<int>(networkListeners->size()); }

    int count(const QString &call) const { return static_cast<int>(calls.count(call)); }
};

using testing::FakeConnectivity;

using testing::FakeVpnService;

inline std::exception_ptr provisionAnswer(int status, const QString &code) {
    RequestOptions request;
    request.method = "POST";
    request.path = QStringLiteral("https://velmorvpn.example/velmorvpnapi/api/v1/vpn/provision-peer");
    HttpResponse response;
    response.request = request;
    response.statusCode = status;
    response.data = QVariantMap{{QStringLiteral("error"), code}};
    return std::make_exception_ptr(
        HttpClientError(HttpErrorKind::badResponse, request, response, nullptr,
                        QStringLiteral("Provision-peer failed with status: %1").arg(status)));
}

// The application's lifecycle as the engine follows it; send() delivers a change.
class FakeLifecycle final : public AppLifecycle {
public:
    Subscription listen(Listener onChange) override {
        listener = std::move(onChange);
        return Subscription([this] { listener = nullptr; });
    }
    void send(AppLifecycleState state) {
        if (listener) {
            listener(state);
        }
    }
    Listener listener;
};

// Desktop notices: what was posted under which key.
class FakeNotifications final : public DesktopNotifications {
public:
    struct Notice {
        int key;
        QString title;
        QString body;
    };
    Task<void> show(int key, QString title, QString body) override {
        shown.push_back({key, title, body});
        co_return;
    }
    Task<void> close(int key) override {
        closed.push_back(key);
        co_return;
    }
    std::vector<Notice> shown;
    std::vector<int> closed;
};

inline const QString kCaptivePortalUrl = QStringLiteral("http://portal.test/generate_204");

class WireGuardEngineTest : public testing::VirtualTimeTest {
public:
    WireGuardEngineTest() {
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
    // The engine's monitors tick for ever: it is closed before the abandoned work runs out, so
    // that no tick calls into a finished test's locals.
    void TearDown() override {
        if (cubit) {
            cubit->close();
        }
        VirtualTimeTest::TearDown();
    }
    ~WireGuardEngineTest() override {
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

    // Over the fake service unless another one (the real one, say) is given.
    void makeCubit(std::shared_ptr<VpnService> service = nullptr) {
        cubit = std::make_unique<WireGuardCubit>(WireGuardCubit::Dependencies{
            .settings = settings,
            .vpnService = service ? std::move(service) : vpnService,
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
            .lifecycle = lifecycle,
            .notifications = notifications,
            .captivePortalUrl = kCaptivePortalUrl,
            .connectivity = connectivity,
        });
        cubit->setSessionEndedHook([this] { ++sessionEndedCalls; });
        // As while the dashboard is on screen.
        cubit->setStatisticsShown(true);
        Access::setDoubleVpnConnectivity(*cubit, [this] { return answerTransports(transports); });
    }

    // The connectivity facility's transports; none: the query fails.
    static Task<ConnectivityResults> answerTransports(std::optional<ConnectivityResults> results) {
        if (!results) {
            throw PlatformError(QStringLiteral("connectivity_unavailable"), QStringLiteral("no reading"));
        }
        co_return ConnectivityResults(*results);
    }

    HttpResponse answerProbe(const RequestOptions &request) {
        const QString url = request.uri().toString();
        if (url == kCaptivePortalUrl) {
            ++portalChecks;
            if (!portalStatus) {
                throw std::runtime_error("portal check failed");
            }
            return testing::FakeHttpAdapter::answer(request, *portalStatus, portalBody);
        }
        if (url.endsWith(QStringLiteral("/api/v1/utils/egress-check"))) {
            ++egressChecks;
            if (onEgressCheck) {
                onEgressCheck();
            }
            if (!egress) {
                return testing::FakeHttpAdapter::answer(request, 503);
            }
            if (*egress && !egressLabel.isEmpty()) {
                return testing::FakeHttpAdapter::answer(
                    request, 200,
                    QStringLiteral(R"({"velmorvpn_egress": true, "label": "%1"})").arg(egressLabel).toUtf8());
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
    bool runFor(
        runtime::Duration limit, const std::function<bool()> &done = [] { return false; }) {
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
    QString egressLabel;               // the location an egress true names, when not empty
    // What the double-VPN guard sees; no Wi-Fi or Ethernet, so no check unless a test says so.
    std::optional<ConnectivityResults> transports = ConnectivityResults{ConnectivityResult::other};
    QString publicIp = kTunnelIp; // empty: every service fails
    int egressChecks = 0;
    std::function<void()> onEgressCheck;
    QStringList resolvesTo{QStringLiteral("203.0.113.5")};
    QStringList lookups;
    int sessionEndedCalls = 0;
    // Recovery's platform: the lifecycle, the notices and the captive-portal answer (none:
    // the check fails).
    std::shared_ptr<FakeLifecycle> lifecycle = std::make_shared<FakeLifecycle>();
    // Quiet unless a test reports a change.
    std::shared_ptr<FakeConnectivity> connectivity = std::make_shared<FakeConnectivity>();
    std::shared_ptr<FakeNotifications> notifications = std::make_shared<FakeNotifications>();
    std::optional<int> portalStatus = 204;
    QByteArray portalBody;
    int portalChecks = 0;
};

// An engine over an existing profile without the kill switch (an absent lockdown would count as
// blocking), renewed for each case of a table, that connects and lets the connection settle.
class WireGuardSessionTest : public WireGuardEngineTest {
public:
    WireGuardSessionTest() { tunnel.killSwitchState.lockdown = false; }

    // A new engine over fresh fakes, for the next case of a table.
    void fresh() {
        subscription.cancel();
        cubit->close();
        TearDown();
        cubit.reset();
        tunnel = FakeTunnel{};
        tunnel.killSwitchState.lockdown = false;
        vpnService = std::make_shared<FakeVpnService>();
        lifecycle = std::make_shared<FakeLifecycle>();
        notifications = std::make_shared<FakeNotifications>();
        portalStatus = 204;
        egress = true;
        egressLabel.clear();
        transports = ConnectivityResults{ConnectivityResult::other};
        reporter.breadcrumbs.clear();
        EndpointValidator::clearCache();
        makeCubit();
        published.clear();
        subscription = cubit->listen([this](const WireGuardCubitState &s) { published.push_back(s); });
    }

    void connect(bool killSwitch = false) {
        start();
        if (settings->getKillSwitchEnabled() != killSwitch) {
            runToEnd(cubit->toggleKillSwitch(killSwitch));
            flush();
        }
        runToEnd(Access::requestUserConnection(*cubit, kLocationA));
        // Lets the restart that drops the connect block, and the reconcile after it, settle.
        runFor(15s);
        ASSERT_EQ(connection(), VpnConnectionState::connected);
        ASSERT_FALSE(cubit->state().isReconnecting);
        ASSERT_EQ(tunnel.runningKill, killSwitch);
    }

    // The tunnel reports `pushed` while its status reads `reads` (a lifted tunnel reports
    // connected).
    void push(wg::ConnectionStatus pushed, wg::ConnectionStatus reads) {
        tunnel.current = reads;
        for (const auto &listener : tunnel.listeners) {
            listener(pushed);
        }
        flush();
    }
};

} // namespace wire_guard_testing
} // namespace velmor
