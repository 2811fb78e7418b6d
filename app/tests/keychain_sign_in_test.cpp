/*
 * Saves a sign-in through one settings session, reads it back through a second one, then clears
 * it. Both sessions work on the same installed secure store, so what the second one finds has to
 * come from storage. Each task is run to its end before the next starts, because the read relies
 * on a finished save and the last checks on a finished clear.
 */
#include "config/app_environment.h"
#include "config/environment_session.h"
#include "config/settings.h"
#include "config/stores/keychain_secure_store.h"
#include "support/fake_stores.h"
#include "testing/qt_printers.h"
#include "testing/test_driver.h"

#include <QUuid>

#include <gtest/gtest.h>

namespace velmor {
namespace {

using testing::runToEnd;

// A sign-in saved, read back and cleared through the real desktop keychain (inside the
// private keyring session of scripts/test), with the preferences kept in memory.
TEST(KeychainSignIn, SaveReadAndClearThroughTheRealKeychain) {
    testing::FakePreferenceStore preferences;
    KeychainSecureStore keychain(QStringLiteral("VelmorVPN-test-") +
                                 QUuid::createUuid().toString(QUuid::WithoutBraces));
    // setInstance hands back the store it replaces; it is kept so that the last line can reinstall
    // it before the local keychain object goes out of scope.
    SecureStore *previous = SecureStore::setInstance(&keychain);
    // Keychain replies arrive in real time, so the clock is not advanced automatically, and a
    // stuck call ends after 20 real seconds.
    const testing::DriveOptions realTime{.autoAdvance = false, .realLimit = std::chrono::seconds(20)};

    AppEnvironment::select(AppEnvironment::production());
    auto settings = Settings::of();

    SignInResponse signIn;
    signIn.accessToken = QStringLiteral("access-token-value");
    signIn.tokenType = QStringLiteral("Bearer");
    signIn.user = User{QStringLiteral("Ada"), QStringLiteral("Lovelace"), QStringLiteral("Ada@Example.com")};
    signIn.refreshToken = QStringLiteral("refresh-token-value");

    runToEnd(settings->saveSignInData(signIn), realTime);

    // A fresh session reads what the keychain holds, not what the first one cached.
    AppEnvironment::select(AppEnvironment::production());
    auto reread = Settings::of();
    ASSERT_NE(reread, settings);
    const StoredSignIn stored = runToEnd(reread->readStoredSignIn(std::chrono::seconds(5)), realTime);
    ASSERT_EQ(stored.read, StoredSignInRead::found);
    EXPECT_EQ(stored.signIn->accessToken, signIn.accessToken);
    EXPECT_EQ(stored.signIn->user, signIn.user);
    EXPECT_EQ(stored.signIn->refreshToken, std::nullopt) << "the refresh token is kept apart";
    EXPECT_EQ(reread->accountOwner(), Settings::ownerKeyFor(QStringLiteral("ada@example.com")));
    EXPECT_EQ(runToEnd(reread->getRefreshToken(QStringLiteral("ada@example.com")), realTime),
              QStringLiteral("refresh-token-value"));

    runToEnd(reread->clearSignInData(), realTime);
    EXPECT_EQ(runToEnd(reread->readStoredSignIn(std::chrono::seconds(5)), realTime).read, StoredSignInRead::none);
    // Asking the keychain directly, under the session's own storage key, shows that the item
    // itself is gone and not just hidden by the session.
    EXPECT_EQ(runToEnd(keychain.read(reread->storageKey(QStringLiteral("secure_refresh_token"))), realTime),
              std::nullopt);

    SecureStore::setInstance(previous);
}

} // namespace
} // namespace velmor
