// The environment transaction and the tear-down of a previous environment's VPN, against the
// fake plug-in, in-memory stores and virtual time.

#include "config/environment_controller.h"

#include "config/app_environment.h"
#include "config/environment_session.h"
#include "config/settings.h"
#include "ipc/control_client.h"
#include "l10n/message_code.h"
#include "service_wireguard_plugin.h"
#include "services/wire_guard/wg_key_service.h"
#include "services/wire_guard/wireguard_adapter.h"
#include "support/wire_guard_fixture.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using testing::flush;
using testing::runToEnd;
using testing::Started;
using wire_guard_testing::FakeTunnel;
namespace wg = wireguard_plugin;

// The key of the controller's stored record in the preference store. The tests read it back, seed
// it with older contents and refuse writes under it.
const QString kSelection = QStringLiteral("environment_selection");

// Builds the text the controller is expected to store once it owns the VPN profile. Tests compare
// it as a string, so spacing and key order count: QJsonObject keeps its keys sorted and Compact
// adds no blanks, which gives {"environment":"x","nativeOwner":"x","version":1} for record("x",
// 1).
QString record(const QString &environment, int version) {
    return QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("environment"), environment},
                                                       {QStringLiteral("nativeOwner"), environment},
                                                       {QStringLiteral("version"), version}})
                                 .toJson(QJsonDocument::Compact));
}

// One device: its stores, its plug-in and a controller, for the build's environment.
struct Device {
    // The members are built before this body runs, so the stores and the installed plug-in are
    // there when the controller is created. The environment is selected first and the leftovers
    // are seeded before the controller exists, as they would be on a real device at start.
    Device() {
        AppEnvironment::select(target);
        // This environment's sign-in and an older version's unprefixed leftovers.
        secure.items.insert(QStringLiteral("env_") + target.name() + QStringLiteral("_secure_login_data"),
                            QStringLiteral("{}"));
        // Seeds for the clean-up checks: StoredRecordDecidesTearDownAndCleanUp looks at this key
        // and at vpn_was_connected to tell whether the legacy clean-up ran.
        secure.items.insert(QStringLiteral("wg_private_key"), QStringLiteral("legacy"));
        prefs.values.insert(QStringLiteral("vpn_was_connected"), true);
        // Starting connected gives the tear-down something to stop. A later status of disconnected
        // then proves that it did its work.
        tunnel.current = wg::ConnectionStatus::connected;
        controller = std::make_unique<EnvironmentController>();
        // Counts for this first controller only. A test that puts another controller in its place
        // gets no notifications from the new one unless it adds a listener itself.
        subscription = controller->addListener([this] { ++notifications; });
    }

    // The environment a foreign record is made for. With production as the target this is beta,
    // with any other target it is production, so it differs from the target in either case.
    AppEnvironment other() const {
        return target == AppEnvironment::production() ? AppEnvironment::beta() : AppEnvironment::production();
    }
    bool hasTargetSignIn() const {
        return secure.items.contains(QStringLiteral("env_") + target.name() + QStringLiteral("_secure_login_data"));
    }
    // Takes a call of nativeInit as the sign that a tear-down began. It says nothing about its
    // success, so tests also check the tunnel's status, and it stays true until the recorded calls
    // are cleared.
    bool tornDown() const { return tunnel.count(QStringLiteral("nativeInit")) > 0; }

    // The order of the members matters. The target is ready before the constructor body uses it,
    // and the tunnel is built before the scope that installs it. Destruction runs backwards:
    // subscription, controller, installed plug-in, and the fakes last, so nothing outlives what it
    // refers to.
    const AppEnvironment target = AppEnvironment::resolve();
    testing::FakePreferenceStore prefs;
    testing::FakeSecureStore secure;
    FakeTunnel tunnel;
    wg::ScopedWireguardPluginPlatform installedTunnel{tunnel};
    std::unique_ptr<EnvironmentController> controller;
    runtime::Subscription subscription;
    int notifications = 0;
};

// The client of the VPN service while the service does not serve this user: every call fails as
// the real client's do (nobody at the socket, or the socket refuses this user, set-up mapped to
// its onboarding refusal); without a refusal each call reaches the service.
class ServiceClient final : public wg::WireguardPluginPlatform {
public:
    // Keeps a reference and owns nothing, so the device's tunnel must outlive the client.
    explicit ServiceClient(FakeTunnel &service) : service_(service) {}

    // Read anew at each call. Setting it makes the following calls fail, and resetting it lets the
    // same client through to the service, without installing another plug-in.
    std::optional<runtime::PlatformError> refusal;

    // The pattern of most methods here: refuse() comes before the service is touched, so a refused
    // call leaves no trace in the fake's list of calls. As the body is a coroutine, the error
    // reaches whoever awaits the task.
    runtime::Task<void> nativeInit() override {
        refuse();
        co_await service_.nativeInit();
    }
    runtime::Task<void> setupTunnel(QString bundleId, QString name) override {
        if (refusal) {
            throw wg::setupRefusal(*refusal, wg::ServiceGroupMembership::joinedLater);
        }
        co_await service_.setupTunnel(bundleId, name);
    }
    runtime::Task<void> connect(QString cfg, std::optional<QString> location) override {
        refuse();
        co_await service_.connect(cfg, location);
    }
    runtime::Task<QString> reconfigure(QString cfg, QString location) override {
        refuse();
        co_return co_await service_.reconfigure(cfg, location);
    }
    runtime::Task<void> disconnect() override {
        refuse();
        co_await service_.disconnect();
    }
    runtime::Task<void> startSavedTunnel() override {
        refuse();
        co_await service_.startSavedTunnel();
    }
    runtime::Task<QString> restartTunnel() override {
        refuse();
        co_return co_await service_.restartTunnel();
    }
    runtime::Task<bool> restorePreviousTunnel() override {
        refuse();
        co_return co_await service_.restorePreviousTunnel();
    }
    runtime::Task<wg::ConnectionStatus> status() override {
        refuse();
        co_return co_await service_.status();
    }
    runtime::Subscription statusStream(StatusListener onStatus, StreamErrorListener onError) override {
        // This is no coroutine and has to return a subscription, so a refusal goes to the error
        // listener instead of being thrown. It must be reported before the next statement, which
        // moves onError away. The subscription is made in both cases, so status changes still
        // arrive after the refusal is lifted.
        if (refusal) {
            onError(std::make_exception_ptr(*refusal));
        }
        return service_.statusStream(std::move(onStatus), std::move(onError));
    }
    runtime::Task<std::optional<wg::TunnelStatistics>> getTunnelStatistics() override {
        refuse();
        co_return co_await service_.getTunnelStatistics();
    }
    runtime::Task<std::optional<QString>> savedTunnelLocation() override {
        refuse();
        co_return co_await service_.savedTunnelLocation();
    }
    runtime::Task<std::optional<bool>> runningKillSwitch() override {
        refuse();
        co_return co_await service_.runningKillSwitch();
    }
    runtime::Task<std::optional<QString>> runningPeerPublicKey() override {
        refuse();
        co_return co_await service_.runningPeerPublicKey();
    }
    runtime::Task<bool> setKillSwitchPolicy(bool killSwitch, bool onDemand, std::optional<bool> local) override {
        refuse();
        co_return co_await service_.setKillSwitchPolicy(killSwitch, onDemand, local);
    }
    runtime::Task<wg::KillSwitchState> getKillSwitchState() override {
        refuse();
        co_return co_await service_.getKillSwitchState();
    }
    runtime::Task<void> logDecision(QString line) override {
        refuse();
        co_await service_.logDecision(line);
    }
    runtime::Task<void> cancelPendingSetup() override {
        refuse();
        co_await service_.cancelPendingSetup();
    }
    runtime::Task<bool> isOtherVpnActive() override {
        // Only a refusal that counts as "not implemented" becomes the answer false. Any other
        // refusal falls through to refuse() below and is thrown.
        if (refusal && wg::isNotImplemented(*refusal)) {
            co_return false; // nobody to ask
        }
        refuse();
        co_return co_await service_.isOtherVpnActive();
    }
    runtime::Task<void> removeTunnelConfiguration(QString bundleId, QString name) override {
        refuse();
        co_await service_.removeTunnelConfiguration(bundleId, name);
    }
    runtime::Task<void> clearTunnelConfiguration(QString bundleId) override {
        refuse();
        co_await service_.clearTunnelConfiguration(bundleId);
    }
    runtime::Task<std::optional<int>> measureLatency(QString host, int timeoutMs) override {
        refuse();
        co_return co_await service_.measureLatency(host, timeoutMs);
    }
    // Not gated by the refusal, and neither is networkChanges below: both go straight to the fake
    // even while the service refuses the user.
    runtime::Task<std::optional<QString>> getCurrentSsid() override { return service_.getCurrentSsid(); }
    void openVpnSettings(std::optional<QString>) override {}
    runtime::Subscription networkChanges(NetworkChangeListener listener) override {
        return service_.networkChanges(std::move(listener));
    }

private:
    // Throws a copy of the stored error, so the same refusal can answer any number of calls.
    void refuse() const {
        if (refusal) {
            throw *refusal;
        }
    }

    FakeTunnel &service_;
};

class EnvironmentControllerTest : public testing::VirtualTimeTest {
protected:
    // Runs after the test body's locals are gone, and also when an ASSERT left the body early. The
    // base fixture, with its virtual time, still exists here, which end() needs to run the
    // remaining work.
    ~EnvironmentControllerTest() override { end(); }

    // Lets the device's leftover work end, then forgets it.
    void end() {
        if (!device) {
            return;
        }
        // The order is needed: the listener goes before its controller, and the controller before
        // the queued work is run, so that no running transaction is left to add to it. TearDown()
        // is called here in addition to GoogleTest's own call, so it must bear being repeated.
        device->subscription.cancel();
        device->controller.reset();
        TearDown();
        // Settings and key writes still under way use the device's stores, so they are run to
        // their end before device.reset() destroys those stores. The session is shared by the
        // whole process and is retired here so that it does not pass to the next device.
        runToEnd(Settings::drainWrites());
        runToEnd(WgKeyService::drainPending());
        EnvironmentSession::current()->retire();
        device.reset();
    }
    void renew() {
        // The old device must be gone before the new one is built. A plain assignment would
        // construct the new one first, and the two scoped plug-in installations would overlap,
        // with the older one ending last.
        end();
        device = std::make_unique<Device>();
    }

    // Gives every test a device before its body starts. Tests that loop over cases may read target
    // and other() from it for their table, then replace it with renew().
    std::unique_ptr<Device> device = std::make_unique<Device>();
};

// A service that does not run, or does not take this user yet, is set up by the onboarding step
// after this one: the start goes on and leaves the profile unowned, so the next start that
// reaches the service tears it down. Any other failure still stops the start.
TEST_F(EnvironmentControllerTest, AServiceNotUsableYetLeavesTheTearDownToALaterStart) {
    struct Case {
        const char *name;
        QString code;
        bool ready;
    };
    // The first two codes mean that the service cannot be used yet, so the start succeeds without
    // a tear-down. The third comes from a service that answered and failed, so the controller must
    // not become ready.
    const std::vector<Case> cases{
        {"not running", QString::fromLatin1(wg::kNotImplementedCode), true},
        {"user not allowed", QString::fromLatin1(wg::kVpnPermissionDeniedCode), true},
        {"other failure", QStringLiteral("tunnel_start_failed"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        // There is no stored record, so the start attempts a tear-down, and its first call to the
        // plug-in meets this error.
        device->tunnel.nativeInitError = runtime::PlatformError(c.code, QStringLiteral("refused"));

        runToEnd(device->controller->initialize());

        EXPECT_EQ(device->controller->ready(), c.ready);
        if (!c.ready) {
            EXPECT_EQ(device->controller->errorToken(), messageToken(MessageCode::environmentVpnStateInitFailed));
            continue;
        }
        EXPECT_EQ(device->controller->errorToken(), std::nullopt);
        const QJsonObject stored =
            QJsonDocument::fromJson(device->prefs.values.value(kSelection).toString().toUtf8()).object();
        EXPECT_EQ(stored.value(QStringLiteral("environment")).toString(), device->target.name());
        // The environment is committed although nobody owns the profile. toString() gives an empty
        // string for a missing key as well as for an empty value, so either form passes.
        EXPECT_EQ(stored.value(QStringLiteral("nativeOwner")).toString(), QString());

        // The service answers at the next start: the profile is torn down and owned.
        device->tunnel.nativeInitError.reset();
        // Without this, calls recorded during the first start could satisfy tornDown() below. A
        // new controller over the same stores then stands for the next start of the program.
        device->tunnel.calls.clear();
        device->controller = std::make_unique<EnvironmentController>();
        runToEnd(device->controller->initialize());
        EXPECT_TRUE(device->controller->ready());
        EXPECT_TRUE(device->tornDown());
        EXPECT_EQ(device->tunnel.current, wg::ConnectionStatus::disconnected);
        const QJsonObject owned =
            QJsonDocument::fromJson(device->prefs.values.value(kSelection).toString().toUtf8()).object();
        EXPECT_EQ(owned.value(QStringLiteral("nativeOwner")).toString(), device->target.name());
    }
}

// The service comes to serve this user while the first start's program runs, and the person sets
// the profile up: the next start keeps what they set up.
TEST_F(EnvironmentControllerTest, AProfileSetUpOnceTheServiceServesIsKeptByTheNextStart) {
    struct Case {
        const char *name;
        runtime::PlatformError refusal;
    };
    const std::vector<Case> cases{
        {"service started later", ipc::unavailableError(QStringLiteral("absent"))},
        {"group joined later",
         runtime::PlatformError(QString::fromLatin1(wg::kVpnPermissionDeniedCode),
                                QStringLiteral("No permission to reach the VPN service."),
                                QVariantMap{{QStringLiteral("reason"), QStringLiteral("user_refused")}})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        renew(); // a fresh installation: no record
        ServiceClient client(device->tunnel);
        client.refusal = c.refusal;
        // Installed over the device's own plug-in for this round. It is declared after the client
        // and so ends before it, and both end before the next renew() destroys the tunnel they
        // lead to.
        wg::ScopedWireguardPluginPlatform installed(client);

        runToEnd(device->controller->initialize());
        ASSERT_TRUE(device->controller->ready());
        EXPECT_TRUE(device->tunnel.calls.isEmpty()) << "nothing reached the service";

        // Reads the store afresh at each call. A missing record, unreadable JSON and an empty
        // owner all come out as an empty string.
        const auto storedOwner = [this] {
            return QJsonDocument::fromJson(device->prefs.values.value(kSelection).toString().toUtf8())
                .object()
                .value(QStringLiteral("nativeOwner"))
                .toString();
        };
        // A set-up the service refuses sets nothing up.
        WireguardAdapter engineAdapter;
        // The refusal must leave the profile unowned: an attempt is not enough to claim it. If it
        // were, the next start would keep a profile that nobody set up here. The flush lets any
        // write this caused land before the owner is read.
        EXPECT_THROW(runToEnd(engineAdapter.setupTunnel(QStringLiteral("net.velmor.vpn"))), runtime::PlatformError);
        flush();
        EXPECT_EQ(storedOwner(), QString());

        // The service serves this user now; the engine sets the profile up.
        client.refusal.reset();
        runToEnd(engineAdapter.setupTunnel(QStringLiteral("net.velmor.vpn")));
        flush();
        ASSERT_EQ(device->tunnel.count(QStringLiteral("setupTunnel")), 1);

        // The next start, over what this one stored.
        device->tunnel.calls.clear();
        device->subscription.cancel();
        device->controller = std::make_unique<EnvironmentController>();
        runToEnd(device->controller->initialize());
        EXPECT_TRUE(device->controller->ready());
        // Policy, disconnect and removal are the traces a tear-down leaves. All three must be
        // missing, because the successful set-up above made the profile this environment's own.
        EXPECT_EQ(device->tunnel.count(QStringLiteral("setKillSwitchPolicy")), 0) << "kill switch left as set";
        EXPECT_EQ(device->tunnel.count(QStringLiteral("disconnect")), 0) << "tunnel not stopped";
        EXPECT_EQ(device->tunnel.profileRemovals, 0) << "profile not removed";
        EXPECT_EQ(storedOwner(), device->target.name());
    }
}

TEST_F(EnvironmentControllerTest, StoredRecordDecidesTearDownAndCleanUp) {
    struct Case {
        const char *name;
        std::optional<QString> stored; // none: absent
        bool tearDown;
        bool legacyCleanUp;
        bool authCleanUp;
    };
    // A record of this environment and version changes nothing. A valid record of the other
    // environment causes a tear-down and drops the target's stored sign-in, but keeps the
    // unprefixed leftovers. A record with another version, unreadable, unknown or absent counts as
    // an older installation: tear-down, leftovers removed, sign-in kept. For record(other, 1),
    // tornDown() is thus true, wg_private_key remains and hasTargetSignIn() is false.
    const std::vector<Case> cases{
        {"same environment", record(device->target.name(), 1), false, false, false},
        {"other environment", record(device->other().name(), 1), true, false, true},
        {"other version", record(device->target.name(), 2), true, true, false},
        {"not JSON", QStringLiteral("{oops"), true, true, false},
        {"unknown environment", record(QStringLiteral("staging"), 1), true, true, false},
        {"absent", std::nullopt, true, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        renew(); // each case on its own stores and plug-in
        if (c.stored) {
            device->prefs.values.insert(kSelection, *c.stored);
        }
        std::vector<bool> blocks;
        int drains = 0;
        bool refusedDuringTransaction = false;
        device->controller->setBlockVpnMutations([&](bool block) { blocks.push_back(block); });
        // The drain runs inside the transaction, which makes it the place to try an engine call.
        // Just a StateError counts as the expected refusal; any other exception leaves the
        // callback and fails the transaction.
        device->controller->setDrainVpnOperations([&]() -> runtime::Task<void> {
            ++drains;
            // An engine adapter is refused while the transaction runs.
            WireguardAdapter engineAdapter;
            try {
                co_await engineAdapter.disconnect();
            } catch (const runtime::StateError &) {
                refusedDuringTransaction = true;
            }
        });
        const auto before = EnvironmentSession::current();

        runToEnd(device->controller->initialize());

        EXPECT_TRUE(device->controller->ready());
        EXPECT_FALSE(device->controller->busy());
        EXPECT_EQ(device->controller->errorToken(), std::nullopt);
        EXPECT_EQ(device->tornDown(), c.tearDown);
        if (c.tearDown) {
            // The last policy sent must have its flags off, so that the kill switch of the old
            // profile does not outlast the tear-down.
            EXPECT_EQ(device->tunnel.policies.back(), (FakeTunnel::Policy{false, false, std::nullopt}));
            EXPECT_EQ(device->tunnel.current, wg::ConnectionStatus::disconnected);
            EXPECT_EQ(device->tunnel.profileRemovals, 1);
        }
        EXPECT_EQ(device->secure.items.contains(QStringLiteral("wg_private_key")), !c.legacyCleanUp);
        EXPECT_EQ(device->prefs.values.contains(QStringLiteral("vpn_was_connected")), !c.legacyCleanUp);
        EXPECT_EQ(device->hasTargetSignIn(), !c.authCleanUp);
        EXPECT_EQ(device->prefs.values.value(kSelection).toString(), record(device->target.name(), 1));
        EXPECT_NE(EnvironmentSession::current(), before) << "a new session is selected";
        // Exactly one block and one release, in that order, also when there is nothing to tear
        // down.
        EXPECT_EQ(blocks, (std::vector<bool>{true, false}));
        EXPECT_EQ(drains, 1);
        EXPECT_TRUE(refusedDuringTransaction);
        EXPECT_FALSE(EnvironmentController::vpnMutationsBlocked());
        EXPECT_TRUE(EnvironmentSession::current()->isWritable());
    }
}

TEST_F(EnvironmentControllerTest, TunnelThatNeverStopsEndsAtTheDeadline) {
    device->prefs.values.insert(kSelection, record(device->other().name(), 1));
    // The fake accepts disconnect but stays connected, so the transaction keeps waiting for a stop
    // that does not come.
    device->tunnel.disconnectStops = false;
    Started<void> transaction(device->controller->initialize());
    // Brackets the deadline of 15 seconds: at 14 the transaction is still busy and holds the
    // block, and one second more ends it. Started runs it alongside the test, which can then look
    // at it midway.
    scheduler.advance(14s);
    flush();
    EXPECT_TRUE(device->controller->busy());
    EXPECT_TRUE(EnvironmentController::vpnMutationsBlocked());
    scheduler.advance(1s);
    flush();
    EXPECT_EQ(device->controller->errorToken(), messageToken(MessageCode::environmentTeardownPending));
    EXPECT_TRUE(transaction.done());
    EXPECT_FALSE(device->controller->busy()) << "Retry is offered";
    EXPECT_FALSE(device->controller->ready());
    EXPECT_FALSE(EnvironmentController::vpnMutationsBlocked());
    // The old record must survive the failure. It still names the other environment, so a retry or
    // the next start tears down again instead of taking a live foreign tunnel for its own.
    EXPECT_EQ(device->prefs.values.value(kSelection).toString(), record(device->other().name(), 1))
        << "the record is unchanged";
    EXPECT_GE(device->tunnel.count(QStringLiteral("disconnect")), 1);
}

TEST_F(EnvironmentControllerTest, HungCallIsAbandonedAtTheDeadline) {
    device->tunnel.nativeInitDelay = std::chrono::hours(1); // the plug-in never answers
    Started<void> transaction(device->controller->initialize());
    // Here one single call hangs, for far longer than the deadline, so the time limit has to cut
    // through a pending call and not merely be looked at between calls.
    scheduler.advance(15s);
    flush();
    ASSERT_TRUE(transaction.done());
    EXPECT_FALSE(device->controller->busy());
    EXPECT_EQ(device->controller->errorToken(), messageToken(MessageCode::environmentTeardownPending));
    EXPECT_FALSE(EnvironmentController::vpnMutationsBlocked());
    EXPECT_TRUE(EnvironmentSession::current()->isWritable());
    // With no record stored, the retry below starts from the "absent" case and repeats the whole
    // tear-down.
    EXPECT_FALSE(device->prefs.values.contains(kSelection));

    // Retry once the plug-in answers again.
    device->tunnel.nativeInitDelay = 0ms;
    runToEnd(device->controller->initialize());
    EXPECT_TRUE(device->controller->ready());
    EXPECT_EQ(device->controller->errorToken(), std::nullopt);
}

TEST_F(EnvironmentControllerTest, FailuresBeforeAndAfterTheCommit) {
    // The plug-in answers false without throwing. That too counts as a failed tear-down, and
    // nothing is stored.
    device->tunnel.policyAnswer = false;
    runToEnd(device->controller->initialize());
    EXPECT_EQ(device->controller->errorToken(), messageToken(MessageCode::environmentVpnStateInitFailed));
    EXPECT_FALSE(device->controller->ready());
    EXPECT_FALSE(device->prefs.values.contains(kSelection));

    device->tunnel.policyAnswer = true;
    // Now the tear-down succeeds but the record cannot be written. This is still before the
    // commit, so the error is the same as for a failed tear-down.
    device->prefs.refusedKeys.insert(kSelection);
    runToEnd(device->controller->initialize());
    EXPECT_EQ(device->controller->errorToken(), messageToken(MessageCode::environmentVpnStateInitFailed));
    device->prefs.refusedKeys.clear();

    device->controller->setOnCommitted([]() -> runtime::Task<void> {
        // The co_return after the throw is not reached, but it makes the lambda a coroutine, so
        // the error arrives through the awaited task like that of a real callback.
        throw runtime::StateError(QStringLiteral("rebuild failed"));
        co_return;
    });
    const auto before = EnvironmentSession::current();
    runToEnd(device->controller->initialize());
    // After the commit the error is a different one, and nothing is rolled back: the record is
    // stored and the new session stays current, while ready() remains false.
    EXPECT_EQ(device->controller->errorToken(), messageToken(MessageCode::environmentInitFailed));
    EXPECT_FALSE(device->controller->ready());
    EXPECT_NE(EnvironmentSession::current(), before) << "the environment stays selected";
    EXPECT_EQ(device->prefs.values.value(kSelection).toString(), record(device->target.name(), 1));
}

TEST_F(EnvironmentControllerTest, SecondInitializeWhileRunningReturnsAtOnce) {
    device->tunnel.nativeInitDelay = 1s;
    Started<void> first(device->controller->initialize());
    flush();
    ASSERT_TRUE(device->controller->busy());
    // Virtual time stands still during this call, and the first transaction needs a second of it.
    // The second call can therefore finish only by returning without waiting for the first.
    runToEnd(device->controller->initialize(), {.autoAdvance = false});
    EXPECT_TRUE(device->controller->busy());
    ASSERT_TRUE(testing::driveUntil([&] { return first.done(); }));
    EXPECT_EQ(device->tunnel.count(QStringLiteral("nativeInit")), 1);
    EXPECT_TRUE(device->controller->ready());
    EXPECT_GE(device->notifications, 2); // busy, then done
}

// What a transaction holds (the process-wide block, a frozen session) goes with its controller,
// wherever the transaction waits.
TEST_F(EnvironmentControllerTest, AControllerGoneMidTransactionLiftsWhatItHeld) {
    struct Case {
        const char *label;
        bool hangInTearDown; // else in the drain of the store writes, after the session froze
    };
    for (const Case c : {Case{"hung in the tear-down", true}, Case{"hung draining the store writes", false}}) {
        SCOPED_TRACE(c.label);
        renew();
        std::optional<Started<bool>> pendingWrite;
        if (c.hangInTearDown) {
            device->tunnel.nativeInitDelay = 10min;
        } else {
            device->prefs.writeDelay = 10min;
            // Put in the queue before the transaction starts, so that its drain of the store
            // writes has a write to wait for. The optional keeps the pending task alive until the
            // end of the round.
            pendingWrite.emplace(Settings::of()->setKeepInTray(true));
        }
        Started<void> transaction(device->controller->initialize());
        // Two seconds are enough to reach the point where it hangs and well short of the 15 second
        // deadline, so the transaction is still running when its controller goes.
        scheduler.advance(2s);
        flush();
        ASSERT_TRUE(EnvironmentController::vpnMutationsBlocked());
        // Tells the two places apart: the tear-down runs before the session is frozen, so the
        // session is still writable there, and in the drain it is not.
        EXPECT_EQ(EnvironmentSession::current()->isWritable(), c.hangInTearDown);

        device->subscription.cancel();
        device->controller.reset();
        flush();
        EXPECT_FALSE(EnvironmentController::vpnMutationsBlocked());
        EXPECT_TRUE(EnvironmentSession::current()->isWritable());
        device->tunnel.nativeInitDelay = 0ms;
        device->prefs.writeDelay = 0ms;
        // Lets the hung call, or the hung write, come back after the controller is gone. The
        // transaction must then finish without touching that controller and without setting the
        // block again.
        scheduler.advance(10min);
        flush();
        EXPECT_TRUE(transaction.done());
        EXPECT_FALSE(EnvironmentController::vpnMutationsBlocked());
    }
}

// A controller that went mid-transaction ends late, when its hung call returns: the block of
// the transaction that runs by then stays.
TEST_F(EnvironmentControllerTest, AGoneControllersLateEndLeavesTheNextTransactionsBlock) {
    device->tunnel.nativeInitDelay = 10min;
    Started<void> abandoned(device->controller->initialize());
    scheduler.advance(2s);
    flush();
    device->subscription.cancel();
    device->controller = std::make_unique<EnvironmentController>();
    device->tunnel.nativeInitDelay = 0ms;
    runtime::Completer<void> rebuilt;
    // Holds the second transaction open after its commit until the test completes the future. The
    // tear-down deadline does not apply there: it is still busy after the ten minutes below.
    device->controller->setOnCommitted([future = rebuilt.future()]() -> runtime::Task<void> { co_await future; });
    Started<void> next(device->controller->initialize());
    flush();
    ASSERT_TRUE(device->controller->busy());

    // The abandoned call was due ten minutes after its start and two seconds have passed already,
    // so it returns within this step, while the next transaction holds the block.
    scheduler.advance(10min);
    flush();
    EXPECT_TRUE(abandoned.done());
    EXPECT_TRUE(device->controller->busy());
    EXPECT_TRUE(EnvironmentController::vpnMutationsBlocked()) << "still held by the running transaction";

    rebuilt.complete();
    ASSERT_TRUE(testing::driveUntil([&] { return next.done(); }));
    EXPECT_TRUE(device->controller->ready());
    EXPECT_FALSE(EnvironmentController::vpnMutationsBlocked());
}

TEST_F(EnvironmentControllerTest, TearDownKeepingTheProfileStopsAtAFailedCheck) {
    device->tunnel.disconnectStops = false;
    int checks = 0;
    auto teardown = device->controller->teardownNative(
        [&] {
            // Checks 1 to 20 pass and the 21st throws. As the tunnel does not stop, the tear-down
            // keeps asking while it waits, and the exception reaches the caller unchanged.
            if (++checks > 20) {
                throw TimeoutException(QStringLiteral("Account VPN teardown expired"));
            }
        },
        true);
    EXPECT_THROW(runToEnd(std::move(teardown)), TimeoutException);
    // A failed check ends the tear-down before its destructive steps, so the saved configuration
    // is still there for another attempt.
    EXPECT_EQ(device->tunnel.configurationClears, 0);
    EXPECT_EQ(device->tunnel.profileRemovals, 0);

    device->tunnel.disconnectStops = true;
    // An empty check is accepted and sets no limit. With true as the second argument the
    // configuration is cleared once, but the profile itself is not removed.
    runToEnd(device->controller->teardownNative({}, true));
    EXPECT_EQ(device->tunnel.configurationClears, 1);
    EXPECT_EQ(device->tunnel.profileRemovals, 0) << "the profile stays";
}

} // namespace
} // namespace velmor
