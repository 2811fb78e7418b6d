// The account session against the local backend, run in-process over loopback HTTPS: sign-in by
// password and by e-mail code, renewal after the access token expired, sign-out with the
// backend session revoked and the stored sign-in gone. Built twice: with an in-memory keychain,
// and (VELMOR_AUTH_LAB_KEYCHAIN) with the real one inside the private keyring session.

#include "api/core/api.h"
#include "api/core/api_client.h"
#include "blocs/auth/auth_cubit.h"
#include "blocs/servers/servers_cubit.h"
#include "blocs/wire_guard/wire_guard_cubit.h"
#include "config/app_environment.h"
#include "config/environment_session.h"
#include "config/settings.h"
#include "config/stores/keychain_secure_store.h"
#include "services/device_identity_service.h"
#include "services/vpn_service.h"
#include "support/app_lab_fixture.h"
#include "support/no_fingerprint.h"

#include <QUrlQuery>
#include <QUuid>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using local_backend::testing::kAlice;
using local_backend::testing::kAlicePassword;
using runtime::Task;
using testing::kRealIo;
using testing::runToEnd;

// Wires a real Api, engine cubit and AuthCubit to the base fixture's listener. The tests act
// through the cubit, then compare three views of the same sign-in: the cubit's state, the items in
// the secure store and the backend's own session data.
class AuthLabTest : public testing::AppLabFixture {
protected:
    AuthLabTest() : AppLabFixture(&local_backend::registerAccountRoutes) {}

    void SetUp() override {
        trustListener();

#ifdef VELMOR_AUTH_LAB_KEYCHAIN
        // The random UUID in the name keeps one test's items apart from those of another run in
        // the same keyring.
        keychain = std::make_unique<KeychainSecureStore>(QStringLiteral("VelmorVPN-lab-") +
                                                         QUuid::createUuid().toString(QUuid::WithoutBraces));
        // The previous store is kept so TearDown can put it back; the new one is in place before
        // settings and the cubit are built.
        previousStore = SecureStore::setInstance(keychain.get());
#endif
        // The selection comes before current(), so the session and the settings derived from it
        // belong to this environment, while the Api gets the listener's address as its base.
        AppEnvironment::select(AppEnvironment::production());
        session = EnvironmentSession::current();
        settings = Settings::of(session);
        // The prefetch is static and outlives a fixture, so it is cleared both here and in
        // TearDown to keep one test's servers out of the next.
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
        // The callback captures this, and the subscription is held in a member so that it stays
        // registered for the whole test.
        renewals = cubit->onSessionRenewed([this] { ++renewalEvents; });
    }

    void TearDown() override {
        // Order matters here: the cubit is closed first, then the queued settings writes are
        // drained while the store they go to is still installed. The cubit is released before the
        // engine and Api it was given.
        cubit->close();
        runToEnd(Settings::drainWrites(), kRealIo);
        endVirtualTime();
        cubit.reset();
        engine.reset();
        api.reset();
        ServersCubit::clearPrefetch();
#ifdef VELMOR_AUTH_LAB_KEYCHAIN
        // The static instance is a raw pointer, so it must stop pointing at keychain before the
        // fixture's members are destroyed.
        SecureStore::setInstance(previousStore);
#endif
    }

    // Reads the store directly instead of asking the cubit, so it shows what was really persisted.
    // The key goes through storageKey, and nullopt means the item is absent.
    std::optional<QString> storedItem(const QString &name) {
        return runToEnd(SecureStore::instance().read(settings->storageKey(name)), kRealIo);
    }

    // Looks in the backend's in-process state without a request, so the check itself cannot
    // trigger a renewal. The lookup takes the whole header value, hence the "Bearer " prefix.
    bool sessionActiveOnBackend(const QString &accessToken) const {
        return state_.accountForBearer("Bearer " + accessToken.toStdString()).has_value();
    }

#ifdef VELMOR_AUTH_LAB_KEYCHAIN
    std::unique_ptr<KeychainSecureStore> keychain;
    SecureStore *previousStore = nullptr;
#endif
    std::shared_ptr<EnvironmentSession> session;
    std::shared_ptr<Settings> settings;
    std::shared_ptr<Api> api;
    std::shared_ptr<WireGuardCubit> engine;
    std::shared_ptr<AuthCubit> cubit;
    runtime::Subscription renewals;
    int renewalEvents = 0;
};

TEST_F(AuthLabTest, PasswordSignInRenewalAfterExpiryAndSignOut) {
    runToEnd(cubit->initialize(), kRealIo);
    ASSERT_TRUE(cubit->state().initialized);
    ASSERT_FALSE(cubit->state().loggedIn);

    runToEnd(cubit->onLoginPressed(QString::fromLatin1(kAlice), QString::fromLatin1(kAlicePassword)), kRealIo);
    ASSERT_TRUE(cubit->state().loggedIn) << cubit->state().signInError.value().toStdString();
    // Waits for the profile before the tokens are expired; a load still under way could otherwise
    // meet the 401 itself and blur which call caused the renewal.
    ASSERT_TRUE(testing::driveUntil([this] { return cubit->state().clientDetails.has_value(); }, kRealIo));
    const QString first = cubit->state().signInResponse->accessToken.value_or(QString());
    ASSERT_TRUE(sessionActiveOnBackend(first));
    ASSERT_TRUE(storedItem(QStringLiteral("secure_login_data")));

    // The access token expires: the next call's 401 renews the session with the refresh token.
    ASSERT_GT(state_.expireTokens(false), 0u);
    runToEnd(cubit->refreshUserDetails(), kRealIo);
    // The counter is polled because the renewal event need not have been delivered when the
    // refresh task ends.
    ASSERT_TRUE(testing::driveUntil([this] { return renewalEvents == 1; }, kRealIo));
    const QString renewed = cubit->state().signInResponse->accessToken.value_or(QString());
    EXPECT_NE(renewed, first);
    EXPECT_TRUE(cubit->state().loggedIn);
    EXPECT_TRUE(sessionActiveOnBackend(renewed));
    // A second call goes out with the renewed token. The error may be unset or hold an empty text;
    // both count as no error.
    runToEnd(cubit->refreshUserDetails(), kRealIo);
    EXPECT_FALSE(cubit->state().profileDataError && cubit->state().profileDataError->isNotEmpty());

    // The renewed token was copied beforehand, since the revocation check below needs it after the
    // cubit has signed out.
    runToEnd(cubit->logOut(), kRealIo);
    EXPECT_FALSE(cubit->state().loggedIn);
    EXPECT_FALSE(sessionActiveOnBackend(renewed)) << "the backend session is revoked";
    EXPECT_EQ(storedItem(QStringLiteral("secure_login_data")), std::nullopt);
    EXPECT_EQ(storedItem(QStringLiteral("secure_refresh_token")), std::nullopt);
    EXPECT_EQ(storedItem(QStringLiteral("secure_user_email")), std::nullopt);
}

TEST_F(AuthLabTest, EmailCodeSignIn) {
    runToEnd(cubit->initialize(), kRealIo);
    const QString email = QString::fromLatin1(kAlice);
    ASSERT_EQ(runToEnd(cubit->startEmail(email, false), kRealIo), EmailAuthResult(EmailAuthCodeSent{}));

    // The local backend shows the mailed code to tests.
    const auto reply = controlGet("/control/email-codes?email=" + QUrl::toPercentEncoding(email).toStdString());
    ASSERT_EQ(reply.status, 200) << reply.body;
    // A missing or non-string field gives an empty string here, so the next assertion stops the
    // test before a useless code is submitted.
    const QString code = reply.json.value(QStringLiteral("code")).toString();
    ASSERT_FALSE(code.isEmpty());

    ASSERT_EQ(runToEnd(cubit->verifyEmailCode(code, email), kRealIo), EmailAuthResult(EmailAuthSignedIn{}));
    EXPECT_TRUE(cubit->state().loggedIn);
    EXPECT_EQ(cubit->state().signInResponse->user->email, email);
    EXPECT_TRUE(storedItem(QStringLiteral("secure_login_data")));
    EXPECT_TRUE(sessionActiveOnBackend(cubit->state().signInResponse->accessToken.value_or(QString())));
}

} // namespace
} // namespace velmor
