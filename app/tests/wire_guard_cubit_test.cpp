/*
 * Tests the engine's state rules and single steps on virtual time, without starting a tunnel:
 * copying and publishing states, expiring errors, numbering operations, building a profile and
 * provisioning. An access struct forwards to private members, so a case can call one step without
 * the attempt around it. Most engine cases share a fixture with fake stores and a VPN service that
 * has no client; provisioning has its own, with a fake HTTP adapter and a fixed device
 * description. A new state is readable at once but reaches listeners later, so cases flush before
 * they count what was published.
 */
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

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace velmor {

// Reaches the engine's private steps.
struct WireGuardCubitTestAccess {
    // The result tells whether the state was taken. It is false for a state equal to the current
    // one, after close() and once the session is retired.
    static bool emit(WireGuardCubit &c, WireGuardCubitState s) { return c.emit(std::move(s)); }
    static void emitErrorIfNew(WireGuardCubit &c, const QString &text) { c.emitErrorIfNew(text); }
    static int beginOperation(WireGuardCubit &c) { return c.beginOperation(); }
    static bool ownsIntent(const WireGuardCubit &c, int n) { return c.ownsIntent(n); }
    // Lifting the block always sets idle and not the phase that was there before, so it suits only
    // cases in which the engine was idle.
    static void setEnvironmentBlocked(WireGuardCubit &c, bool blocked) {
        c.phase_ = blocked ? EnginePhase::environmentBlocked : EnginePhase::idle;
    }
    static void setNestedTunnel(WireGuardCubit &c, bool nested) { c.nestedTunnel_ = nested; }
    static std::optional<bool> pendingUseVelmorDns(const WireGuardCubit &c) { return c.pendingUseVelmorDns_; }
    static runtime::Task<ServerDetails> getServerDetails(WireGuardCubit &c, QString location) {
        return c.getServerDetails(std::move(location));
    }
    // The location name is fixed, as the cases vary only the details, the endpoint and the
    // settings. An endpoint given here replaces the one in the details; none keeps it.
    static runtime::Task<QString> createTunnelConfig(WireGuardCubit &c, ServerDetails d, std::optional<QString> e) {
        return c.createTunnelConfig(std::move(d), std::move(e), QStringLiteral("7:de-frankfurt"));
    }
};

namespace {

using namespace std::chrono_literals;
using Access = WireGuardCubitTestAccess;
using Changes = WireGuardCubitState::Changes;
using testing::flush;
using testing::runToEnd;

// Shows where fields depend on each other in a copy: a new connection state can drop other fields,
// and a clear flag beats a value given in the same call.
TEST(WireGuardCubitStateTest, CopyRules) {
    const auto initial = WireGuardCubitState::initial();
    EXPECT_EQ(initial.connectionState, VpnConnectionState::disconnected);
    EXPECT_TRUE(initial.selectionPreloading);
    EXPECT_TRUE(initial.autoSelectionPending);

    // Both flags are raised first. Moving on to connecting drops them, while disconnected keeps
    // them, so what was said about a lost connection survives until the next attempt.
    const auto lifted = initial.copyWith({.protectionLifted = true, .serverUnreachable = true});
    const auto connecting = lifted.copyWith({.connectionState = VpnConnectionState::connecting});
    EXPECT_FALSE(connecting.protectionLifted);
    EXPECT_FALSE(connecting.serverUnreachable);
    const auto disconnected = lifted.copyWith({.connectionState = VpnConnectionState::disconnected});
    EXPECT_TRUE(disconnected.protectionLifted);
    EXPECT_TRUE(disconnected.serverUnreachable);
    // A flag given along with the new state is kept. Only protectionLifted is given here, so
    // serverUnreachable still falls.
    const auto setTogether =
        lifted.copyWith({.connectionState = VpnConnectionState::connected, .protectionLifted = true});
    EXPECT_TRUE(setTogether.protectionLifted);
    EXPECT_FALSE(setTogether.serverUnreachable);

    // A refusal behaves differently from protectionLifted: with connected it is dropped even
    // though it was given in the same call.
    const auto refused = initial.copyWith(
        {.connectionState = VpnConnectionState::connected, .accountRefusal = AccountRefusal::accountInactive});
    EXPECT_EQ(refused.accountRefusal, std::nullopt);
    const auto kept = initial.copyWith({.accountRefusal = AccountRefusal::accountInactive});
    EXPECT_EQ(kept.accountRefusal, AccountRefusal::accountInactive);
    EXPECT_EQ(kept.copyWith({.clearAccountRefusal = true}).accountRefusal, std::nullopt);

    const auto withIp = initial.copyWith({.connectedServerLocName = QStringLiteral("7:de"),
                                          .tunnelStats = TunnelStats{1, 2},
                                          .connectedDate = QStringLiteral("2026-01-01 00:00:00.000"),
                                          .myIp = QStringLiteral("198.51.100.1")});
    // The call carries both a new address and the flag that clears it, and the flag wins.
    const auto cleared = withIp.copyWith({.myIp = QStringLiteral("198.51.100.2"),
                                          .clearConnectedServer = true,
                                          .clearTunnelStats = true,
                                          .clearConnectedDate = true,
                                          .clearMyIp = true});
    EXPECT_EQ(cleared.myIp, std::nullopt);
    EXPECT_EQ(cleared.connectedServerLocName, std::nullopt);
    EXPECT_EQ(cleared.tunnelStats, std::nullopt);
    EXPECT_EQ(cleared.connectedDate, std::nullopt);
    // No argument keeps a field; there is no way back to none for the selection.
    EXPECT_EQ(withIp.copyWith({}).myIp, "198.51.100.1");
}

class WireGuardCubitTest : public testing::VirtualTimeTest {
protected:
    // The order matters: the environment is chosen first, the session is taken from it, and the
    // settings belong to that session. The stores are members, so they exist before this body
    // runs. The service has no client, so these cases must not provision.
    WireGuardCubitTest() {
        AppEnvironment::select(AppEnvironment::production());
        session = EnvironmentSession::current();
        cubit = std::make_unique<WireGuardCubit>(WireGuardCubit::Dependencies{
            .settings = Settings::of(session),
            .vpnService = std::make_shared<VpnService>(nullptr),
        });
        subscription = cubit->listen([this](const WireGuardCubitState &s) { published.push_back(s); });
    }
    // The listener writes to published through this. Left to the order of the members, that list
    // would be destroyed before the engine, so the subscription and then the engine are ended here
    // while it still exists.
    ~WireGuardCubitTest() override {
        subscription.cancel();
        cubit.reset();
    }

    QString errorNow() const { return cubit->state().errorText(); }

    testing::FakePreferenceStore prefs;
    testing::FakeSecureStore secure;
    std::shared_ptr<EnvironmentSession> session;
    std::unique_ptr<WireGuardCubit> cubit;
    std::vector<WireGuardCubitState> published;
    runtime::Subscription subscription;
};

TEST_F(WireGuardCubitTest, PublishesOnlyChanges) {
    flush(); // the constructor's preload of the selection publishes first
    published.clear();
    const auto next = cubit->state().copyWith({.selectedServerLocName = QStringLiteral("7:de-frankfurt")});
    EXPECT_TRUE(Access::emit(*cubit, next));
    EXPECT_FALSE(Access::emit(*cubit, next));
    flush();
    ASSERT_EQ(published.size(), 1u);

    // The same error text set again is a new stamp, so a new state.
    Access::emit(*cubit, cubit->state().copyWith({.error = QStringLiteral("@vpnErrorGeneric")}));
    // The stamp comes from the virtual clock, which does not move by itself. Without this step the
    // second error could carry the same stamp and the two states would be equal.
    scheduler.advance(1ms);
    const auto again = cubit->state().copyWith({.error = QStringLiteral("@vpnErrorGeneric")});
    EXPECT_NE(again, cubit->state());
    EXPECT_TRUE(Access::emit(*cubit, again));
    // Without an error argument the very same TimedString stays.
    EXPECT_EQ(cubit->state().copyWith({}).error, cubit->state().error);
}

// Follows a single timer through its cases: the same text does not restart it, a text set without
// it is still emptied by it, a new text restarts it, and an error that is already empty publishes
// nothing.
TEST_F(WireGuardCubitTest, ErrorsClearThemselvesAfterTenSeconds) {
    Access::emitErrorIfNew(*cubit, QStringLiteral("@vpnSelectServerFirst"));
    EXPECT_EQ(errorNow(), "@vpnSelectServerFirst");
    const auto stamp = cubit->state().error;
    scheduler.advance(1s);
    Access::emitErrorIfNew(*cubit, QStringLiteral("@vpnSelectServerFirst"));
    EXPECT_EQ(cubit->state().error, stamp); // same text: no new stamp and no new timer

    // Nine seconds have now passed since the first error. The next two steps end at 9.999 s and at
    // 10 s, just before and exactly when the timer fires.
    scheduler.advance(8s);
    // Set without a timer of its own: the pending one empties it.
    Access::emit(*cubit, cubit->state().copyWith({.error = QStringLiteral("@vpnErrorDns")}));
    scheduler.advance(999ms);
    EXPECT_EQ(errorNow(), "@vpnErrorDns");
    scheduler.advance(1ms);
    EXPECT_EQ(errorNow(), "");
    // The error object stays in the state and only its text is empty.
    ASSERT_TRUE(cubit->state().error);

    // A new text re-arms the timer from its own moment.
    Access::emitErrorIfNew(*cubit, QStringLiteral("@vpnErrorTimeout"));
    scheduler.advance(5s);
    Access::emitErrorIfNew(*cubit, QStringLiteral("@vpnErrorHandshake"));
    // This is 14 s after the first text and 9 s after the second. The first timer would have fired
    // at 10 s, so the text still standing shows that it was replaced.
    scheduler.advance(9s);
    EXPECT_EQ(errorNow(), "@vpnErrorHandshake");
    scheduler.advance(1s);
    EXPECT_EQ(errorNow(), "");

    // Already empty when it fires: nothing is published.
    Access::emitErrorIfNew(*cubit, QStringLiteral("@vpnErrorTimeout"));
    // Empties the text without touching the timer, which therefore still fires during the 10 s
    // below.
    Access::emit(*cubit, cubit->state().copyWith({.error = QString()}));
    flush();
    const auto count = published.size();
    scheduler.advance(10s);
    flush();
    EXPECT_EQ(published.size(), count);
}

TEST_F(WireGuardCubitTest, OperationNumbers) {
    // Zero is the number in force before any operation has begun.
    EXPECT_TRUE(Access::ownsIntent(*cubit, 0));
    const int first = Access::beginOperation(*cubit);
    EXPECT_FALSE(Access::ownsIntent(*cubit, 0));
    EXPECT_TRUE(Access::ownsIntent(*cubit, first));
    const int second = Access::beginOperation(*cubit);
    EXPECT_FALSE(Access::ownsIntent(*cubit, first));
    EXPECT_TRUE(Access::ownsIntent(*cubit, second));

    // A block suspends ownership without using up a number, so the same operation owns the intent
    // again once the block is lifted.
    Access::setEnvironmentBlocked(*cubit, true);
    EXPECT_FALSE(Access::ownsIntent(*cubit, second));
    Access::setEnvironmentBlocked(*cubit, false);
    EXPECT_TRUE(Access::ownsIntent(*cubit, second));

    cubit->close();
    EXPECT_FALSE(Access::ownsIntent(*cubit, second));
    // The address differs from the current one, so the refusal comes from the closed engine and
    // not from two equal states.
    EXPECT_FALSE(Access::emit(*cubit, cubit->state().copyWith({.myIp = QStringLiteral("x")})));
}

TEST_F(WireGuardCubitTest, RetiredSessionPublishesNothing) {
    // Retired before the queue has run, so the selection preload started by the constructor is
    // still pending. The last check covers it too: it must leave the state as it was.
    session->retire();
    EXPECT_FALSE(Access::ownsIntent(*cubit, 0));
    EXPECT_FALSE(cubit->isClosed());
    EXPECT_FALSE(Access::emit(*cubit, cubit->state().copyWith({.myIp = QStringLiteral("x")})));
    Access::emitErrorIfNew(*cubit, QStringLiteral("@vpnErrorGeneric"));
    flush();
    EXPECT_TRUE(published.empty());
    EXPECT_EQ(cubit->state(), WireGuardCubitState::initial());
}

TEST_F(WireGuardCubitTest, TunnelConfigFollowsTheSettingsAndNestedFlag) {
    ServerDetails details;
    details.interface = ServerDetails::Interface{
        .address = QStringLiteral("10.64.12.7"),
        .privateKey = QStringLiteral("yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs="),
        .dns = QList<ServerDetails::Dns>{{QStringLiteral("velmor"), QStringLiteral("10.64.0.1")}},
    };
    details.peer = ServerDetails::Peer{.publicKey = QStringLiteral("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="),
                                       .allowedIPs = QStringLiteral("0.0.0.0/0"),
                                       .endpoint = QStringLiteral("203.0.113.5:51820")};

    // The first pass uses the defaults: the DNS server from the details and an MTU of 1280. The
    // value kept as pending records the DNS choice this profile was built with.
    const QString filtered = runToEnd(Access::createTunnelConfig(*cubit, details, std::nullopt));
    EXPECT_TRUE(filtered.contains("\nDNS = 10.64.0.1\nMTU = 1280\n")) << filtered.toStdString();
    EXPECT_EQ(Access::pendingUseVelmorDns(*cubit), true);

    runToEnd(Settings::of(session)->setUseVelmorDns(false));
    // The DNS setting and the nested flag are both changed before the second pass, whose profile
    // lists public resolvers, has an MTU of 1200 and uses the endpoint passed in.
    Access::setNestedTunnel(*cubit, true);
    const QString plain = runToEnd(Access::createTunnelConfig(*cubit, details, QStringLiteral("198.51.100.2:51820")));
    EXPECT_TRUE(plain.contains("\nDNS = 9.9.9.9, 149.112.112.112, 1.1.1.1, 1.0.0.1\nMTU = 1200\n"))
        << plain.toStdString();
    EXPECT_TRUE(plain.contains("\nEndpoint = 198.51.100.2:51820\n"));
    EXPECT_EQ(Access::pendingUseVelmorDns(*cubit), false);

    // A check that fails touches no setting.
    details.peer.reset();
    // Without a peer the profile cannot be built. The count of store operations is compared to
    // show that the failure comes before the stores are touched.
    const auto before = prefs.operations.size();
    EXPECT_THROW(runToEnd(Access::createTunnelConfig(*cubit, details, std::nullopt)), std::runtime_error);
    EXPECT_EQ(prefs.operations.size(), before);
}

class WireGuardCubitProvisionTest : public testing::VirtualTimeTest {
protected:
    WireGuardCubitProvisionTest() {
        AppEnvironment::select(AppEnvironment::production());
        // The identity is held statically, so one left by an earlier test would hide the
        // description set below.
        DeviceIdentityService::resetForTesting();
        DeviceIdentityService::describeDevice = []() -> runtime::Task<DeviceDescription> {
            co_return DeviceDescription{QStringLiteral("Test PC"), DeviceType::desktop, std::nullopt};
        };
    }
    // Pending key and settings writes are finished first, while the fake stores still exist. Then
    // the static describer is put back and the identity reset, so neither reaches the next test,
    // and the session is retired last.
    ~WireGuardCubitProvisionTest() override {
        runToEnd(WgKeyService::drainPending());
        runToEnd(Settings::drainWrites());
        DeviceIdentityService::describeDevice = savedDescriber;
        DeviceIdentityService::resetForTesting();
        EnvironmentSession::current()->retire();
    }

    // This initialiser runs before the constructor's body and so keeps the original describer, not
    // the replacement.
    DeviceIdentityService::Describer savedDescriber = DeviceIdentityService::describeDevice;
    testing::FakePreferenceStore prefs;
    testing::FakeSecureStore secure;
};

TEST_F(WireGuardCubitProvisionTest, ProvisionsWithTheAccountsKeysAndThisDevice) {
    const auto settings = Settings::of();
    SignInResponse signIn;
    signIn.accessToken = QStringLiteral("access");
    signIn.tokenType = QStringLiteral("Bearer");
    signIn.user = User{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("a@example.com")};
    // The keys belong to an account, so sign-in data is stored before the engine asks for them.
    runToEnd(settings->saveSignInData(signIn));

    // The answer brings a private key of its own. The details must carry the local one instead,
    // since the backend was sent only the matching public key.
    auto adapter = std::make_shared<testing::FakeHttpAdapter>([](const RequestOptions &request) {
        return testing::FakeHttpAdapter::answer(
            request, 201, R"({"Interface": {"Address": "10.0.0.2", "PrivateKey": "c2VydmVy"}, "Peer": {}})");
    });
    auto client = HttpClient::create({.baseUrl = QStringLiteral("https://velmorvpn.example/velmorvpnapi")}, adapter);
    WireGuardCubit cubit({.settings = settings, .vpnService = std::make_shared<VpnService>(client)});

    const ServerDetails details = runToEnd(Access::getServerDetails(cubit, QStringLiteral("3:nl-amsterdam")));
    // Asked for after provisioning, so this returns the pair the engine has already created. If a
    // second pair were made, the public key in the request would not match.
    const WgKeyPair keys = runToEnd(WgKeyService(settings).getOrCreateKeyPair());
    const DeviceIdentity identity =
        runToEnd([]() -> runtime::Task<DeviceIdentity> { co_return co_await DeviceIdentityService::current(); }());

    ASSERT_EQ(adapter->requests.size(), 1u);
    const QVariantMap body = QJsonDocument::fromJson(adapter->requests[0].body).toVariant().toMap();
    // Only the part after the colon is sent: 3:nl-amsterdam becomes nl-amsterdam.
    EXPECT_EQ(body.value("location_slug").toString(), "nl-amsterdam");
    EXPECT_EQ(body.value("public_key").toString(), keys.publicKey);
    EXPECT_EQ(body.value("device_uuid").toString(), identity.deviceUuid());
    EXPECT_EQ(body.value("device_name").toString(), "Test PC");
    ASSERT_TRUE(details.interface);
    EXPECT_EQ(details.interface->privateKey, keys.privateKey);
    EXPECT_EQ(details.interface->address, "10.0.0.2");
    cubit.close();
}

} // namespace
} // namespace velmor
