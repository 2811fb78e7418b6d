// The registered-devices block against the local backend, in-process over loopback HTTPS, with a
// signed-in account session: the list with this device marked, removal of another device (its
// sign-in ends), removal of this device (this sign-in ends) and signing out all devices.

#include "routes.h"

#include "api/core/api.h"
#include "api/core/api_client.h"
#include "api/core/http_client.h"
#include "api/core/interceptors.h"
#include "api/core/qt_http_adapter.h"
#include "blocs/auth/auth_cubit.h"
#include "blocs/auth/auth_cubit_biometric.h"
#include "blocs/servers/servers_cubit.h"
#include "blocs/wire_guard/wire_guard_cubit.h"
#include "config/app_environment.h"
#include "config/environment_session.h"
#include "config/settings.h"
#include "services/device_identity_service.h"
#include "services/vpn_service.h"
#include "support/app_lab_fixture.h"
#include "support/fake_stores.h"
#include "support/no_fingerprint.h"
#include "support/real_io.h"
#include "testing/recording_reporter.h"
#include "ui/settings/device_list_block.h"
#include "wireguard_engine/uapi.h"

#include <QFile>
#include <QPushButton>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <mutex>

namespace velmor {
namespace {

using local_backend::testing::kAlice;
using local_backend::testing::kAlicePassword;
using runtime::Task;
using testing::kRealIo;
using testing::runToEnd;

// The backend's WireGuard server as far as device removal can tell: peers come and go.
class MemoryEngine final : public wireguard::UapiConnection {
public:
    // Both calls are stubs: a read gives back a default-constructed device and a write is dropped.
    // Nothing a test does can be seen here, so the tests assert on the backend's device and
    // session records instead.
    wireguard::UapiDevice get() override { return {}; }
    void set(const wireguard::DeviceChange &) override {}
};

// The order inside a test matters: SetUp signs the account in through a real AuthCubit, addDevice
// fills the backend, and makeBlock comes last because it loads the list before it returns. A
// device added after that is missing from the block until something reloads it.
class DevicesLabTest : public testing::AppLabFixture {
protected:
    DevicesLabTest() : AppLabFixture(&DevicesLabTest::routes) {}

    // Static because it is handed to the base constructor as a plain function and gets its server
    // and state as arguments. The subnet here is the one addDevice takes its tunnel addresses
    // from.
    static void routes(httplib::Server &server, local_backend::BackendState &state) {
        local_backend::registerAccountRoutes(server, state);
        local_backend::VpnOptions options;
        options.wgInterface = "wgdevicestest0";
        options.wgEndpoint = "vpn.velmorvpn.example:51820";
        options.wgPublicKey = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
        options.tunnelSubnet = "10.66.0.0/24";
        options.egressIp = "10.77.1.2";
        local_backend::registerVpnRoutes(server, state, options, std::make_shared<MemoryEngine>());
    }

    void SetUp() override {
        trustListener();
        DeviceIdentityService::resetForTesting();
        // The describer is static, shared by the whole process. A fixed answer gives the same name
        // and type on any machine that runs the tests.
        DeviceIdentityService::describeDevice = []() -> Task<DeviceDescription> {
            co_return DeviceDescription{QStringLiteral("Lab PC"), DeviceType::desktop, std::nullopt};
        };
        // The selection comes before the session is read, and settings and API are then built on
        // that one session. The API still talks to the loopback listener, because its base address
        // is passed in explicitly.
        AppEnvironment::select(AppEnvironment::production());
        session = EnvironmentSession::current();
        settings = Settings::of(session);
        ServersCubit::clearPrefetch();
        api = std::make_shared<Api>(session, listenerApiBase());
        engine = std::make_shared<WireGuardCubit>(WireGuardCubit::Dependencies{
            .settings = settings,
            .vpnService = std::make_shared<VpnService>(nullptr),
        });
        cubit = std::make_shared<AuthCubit>(AuthCubit::Dependencies{
            .api = api,
            .wireGuardCubit = engine,
            .connectivity = [] { return ConnectivityState::ethernet; },
            .biometric = std::make_shared<testing::NoFingerprint>(),
        });
        runToEnd(cubit->initialize(), kRealIo);
        runToEnd(cubit->onLoginPressed(QString::fromLatin1(kAlice), QString::fromLatin1(kAlicePassword)), kRealIo);
        // A failed assertion returns from SetUp and GoogleTest skips the test body, so
        // signInResponse is dereferenced only after a sign-in that worked. TearDown still runs
        // then, with block null.
        ASSERT_TRUE(cubit->state().loggedIn);
        // Kept with its "Bearer " prefix, the form in which addDevice binds sessions and
        // accountForBearer looks them up.
        ownToken = "Bearer " + cubit->state().signInResponse->accessToken.value_or(QString()).toStdString();
        // Lower-cased because the tests use it as the device's id on the backend and compare it
        // with the ids the block reports.
        ownUuid = runToEnd(toTask(DeviceIdentityService::current()), kRealIo).deviceUuid().toLower();
        alice = state_.accountByEmail(kAlice)->id;
    }

    void TearDown() override {
        // The block goes first: its sources capture this fixture, and its service uses a client
        // that is closed right after.
        delete block;
        for (const auto &client : clients) {
            client->close();
        }
        cubit->close();
        // Settings writes still under way are run to their end before virtual time ends and the
        // objects are released, the cubit ahead of the engine and API it was built on.
        runToEnd(Settings::drainWrites(), kRealIo);
        endVirtualTime();
        cubit.reset();
        engine.reset();
        api.reset();
        ServersCubit::clearPrefetch();
        DeviceIdentityService::describeDevice = savedDescriber;
        DeviceIdentityService::resetForTesting();
    }

    // runToEnd is given a Task, while the identity service returns a Future. The future is taken
    // by value so that it lives in the coroutine's frame while awaited.
    static Task<DeviceIdentity> toTask(runtime::Future<DeviceIdentity> future) { co_return co_await future; }

    // A device of the account, signed in on a session of its own; returns that session.
    std::string addDevice(const std::string &uuid, const std::string &name, const std::string &token = {}) {
        local_backend::Device device;
        device.account = alice;
        device.uuid = uuid;
        device.name = name;
        device.type = "desktop";
        device.publicKey = uuid + "-key";
        device.tunnelAddress = "10.66.0." + std::to_string(10 + state_.devices(alice).size());
        device.updatedAtMs = now_;
        state_.putDevice(device);
        std::string session = token;
        // Without a token the device gets a fresh sign-in of its own. Passing ownToken binds the
        // cubit's session instead, which makes the new entry this very device.
        if (session.empty()) {
            session = "Bearer " + state_.signIn(kAlice, kAlicePassword, false).session->accessToken;
        }
        // The tests that expect a removal to end a sign-in count on this link between session and
        // device.
        state_.bindSessionToDevice(session, uuid);
        return session;
    }

    // This device's sign-out ran to its end: the screens are told the session ended.
    bool signOutEnded() const { return cubit->state().signInError.value() == QStringLiteral("@authSessionEnded"); }

    bool signedInOnBackend(const std::string &token) const { return state_.accountForBearer(token).has_value(); }

    // Call it once per test, since TearDown deletes only the block held last.
    DeviceListBlock *makeBlock() {
        DeviceSources sources;
        // The session's shared client as the product builds it: the backend's address and the
        // account's bearer token.
        auto client = HttpClient::create({.baseUrl = listenerApiBase()}, std::make_shared<QtHttpAdapter>());
        client->interceptors().push_back(api->authInterceptor());
        clients.push_back(client);
        sources.service = std::make_shared<VpnService>(client);
        sources.identity = [] { return DeviceIdentityService::current(); };
        sources.adopted = [] { return true; };
        // Held weakly so that the block's sources don't keep the cubit alive; once it is gone,
        // ending the session does nothing.
        std::weak_ptr<AuthCubit> auth = cubit;
        sources.endOwnSession = [auth] {
            if (const auto held = auth.lock()) {
                held->signOutEndedSession();
            }
        };
        // Stands in for the dialog and agrees at once, keeping the title so that a test can check
        // which device was asked about.
        sources.confirmRemove = [this](QWidget *, QString title) -> Task<bool> {
            confirmed << title;
            co_return true;
        };
        sources.confirmSignOutAll = [](QWidget *, qint64) -> Task<bool> { co_return true; };
        // The count taken at this moment shows the order of steps: with one device, 1 means the
        // tunnel was left before the removal and 0 would mean after it. An empty list means it was
        // not left at all.
        sources.leaveTunnel = [this]() -> Task<void> {
            tunnelLeftWithDevicesListed << int(state_.devices(alice).size());
            co_return;
        };
        block = new DeviceListBlock(std::move(sources));
        runToEnd(block->loadDevices(), kRealIo);
        return block;
    }

    // Read while the fixture is constructed, hence before SetUp replaces the describer.
    DeviceIdentityService::Describer savedDescriber = DeviceIdentityService::describeDevice;
    std::shared_ptr<EnvironmentSession> session;
    std::shared_ptr<Settings> settings;
    std::shared_ptr<Api> api;
    std::shared_ptr<WireGuardCubit> engine;
    std::shared_ptr<AuthCubit> cubit;
    local_backend::AccountId alice = 0;
    std::string ownToken;
    QString ownUuid;
    QStringList confirmed;
    // How many devices the backend still listed each time the tunnel was taken down.
    QList<int> tunnelLeftWithDevicesListed;
    DeviceListBlock *block = nullptr;
    std::vector<std::shared_ptr<HttpClient>> clients;
};

TEST_F(DevicesLabTest, ListsTheDevicesWithThisOneMarked) {
    addDevice(ownUuid.toStdString(), "This PC", ownToken);
    addDevice("other-laptop", "Laptop");
    makeBlock();
    ASSERT_EQ(block->listing().devices.size(), 2);
    EXPECT_EQ(block->listing().count, 2);
    EXPECT_EQ(block->listing().limit, 10);
    // The end of loadDevices says nothing about this device's own id, which comes from the
    // identity source, so it is waited for separately.
    ASSERT_TRUE(testing::driveUntil([this] { return block->thisDevice().has_value(); }, kRealIo));
    EXPECT_EQ(block->thisDevice(), ownUuid);
    EXPECT_FALSE(block->loading());
    EXPECT_TRUE(block->removeButton(QStringLiteral("other-laptop")));
}

TEST_F(DevicesLabTest, AnotherDevicesNameIsShownIsolatedWithoutFormatCharacters) {
    addDevice(ownUuid.toStdString(), "This PC", ownToken);
    // Stored as another client sent it: an override would show "TV exe.png" as "TV gnp.exe".
    addDevice("other-tv", QStringLiteral("TV \u202Egnp.exe").toStdString());
    makeBlock();
    const QPushButton *remove = block->removeButton(QStringLiteral("other-tv"));
    ASSERT_TRUE(remove);
    // The override U+202E is gone, and the rest sits between U+2068 and U+2069, which keep the
    // name's text direction from affecting the words around it.
    EXPECT_EQ(remove->accessibleDescription(), QStringLiteral("\u2068TV gnp.exe\u2069"));
}

TEST_F(DevicesLabTest, RemovingAnotherDeviceEndsItsSignInAndReloadsTheList) {
    addDevice(ownUuid.toStdString(), "This PC", ownToken);
    const std::string laptop = addDevice("other-laptop", "Laptop");
    makeBlock();
    // The last argument tells whether the row is this device. With false, the tunnel and this
    // sign-in are left alone.
    runToEnd(block->removeDevice(QStringLiteral("other-laptop"), QStringLiteral("Laptop"), false), kRealIo);
    EXPECT_EQ(confirmed, QStringList{"Laptop"});
    ASSERT_EQ(block->listing().devices.size(), 1) << "reloaded after the removal";
    EXPECT_EQ(block->listing().devices[0].id, ownUuid);
    EXPECT_FALSE(signedInOnBackend(laptop));
    EXPECT_TRUE(signedInOnBackend(ownToken));
    EXPECT_TRUE(cubit->state().loggedIn);
    EXPECT_TRUE(tunnelLeftWithDevicesListed.isEmpty()) << "another device's peer is not this tunnel";
}

TEST_F(DevicesLabTest, RemovingThisDeviceSignsThisDeviceOut) {
    addDevice(ownUuid.toStdString(), "This PC", ownToken);
    makeBlock();
    runToEnd(block->removeDevice(ownUuid, QStringLiteral("This PC"), true), kRealIo);
    // The checks below read the state after the sign-out, so they have to wait for it; a time-out
    // stops the test here.
    ASSERT_TRUE(testing::driveUntil([this] { return signOutEnded(); }, kRealIo));
    EXPECT_FALSE(cubit->state().loggedIn);
    EXPECT_TRUE(state_.devices(alice).empty());
    EXPECT_FALSE(signedInOnBackend(ownToken)) << "the sign-out revoked this session";
    EXPECT_EQ(tunnelLeftWithDevicesListed, QList<int>{1}) << "the tunnel goes before this device's peer";
}

TEST_F(DevicesLabTest, SigningOutAllDevicesEndsEverySignInThisOneIncluded) {
    addDevice(ownUuid.toStdString(), "This PC", ownToken);
    const std::string laptop = addDevice("other-laptop", "Laptop");
    const std::string phone = addDevice("other-phone", "Phone");
    makeBlock();
    runToEnd(block->signOutAllDevices(), kRealIo);
    ASSERT_TRUE(testing::driveUntil([this] { return signOutEnded(); }, kRealIo));
    EXPECT_FALSE(cubit->state().loggedIn);
    EXPECT_TRUE(state_.devices(alice).empty());
    EXPECT_FALSE(signedInOnBackend(laptop));
    EXPECT_FALSE(signedInOnBackend(phone));
    EXPECT_FALSE(signedInOnBackend(ownToken));
    // Stronger than the three token checks: it would also catch a session that no device here was
    // bound to.
    EXPECT_EQ(state_.sessionCount(alice), 0u);
    // A single entry of 3 also shows that the tunnel was left once, not once per device.
    EXPECT_EQ(tunnelLeftWithDevicesListed, QList<int>{3}) << "the tunnel goes before every peer";
}

} // namespace
} // namespace velmor
