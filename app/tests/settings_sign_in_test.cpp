/*
 * Exercises the sign-in side of Settings on virtual time: saving, reading, renewing and clearing a
 * session, and cleaning up older keys. The session lies in the keychain as JSON, with the refresh
 * token in an item of its own next to the e-mail it belongs to, and reading or saving a session
 * also sets the account owner. Operations are guarded by a revision number that saves, clears and
 * claims move on; work begun under an outdated number fails or has no effect. The tests overlap
 * operations with Started, move the clock, and then judge by the keychain's log, the breadcrumbs,
 * the console and the elapsed time.
 */
#include "config/settings.h"
#include "runtime/errors.h"
#include "support/fake_stores.h"
#include "testing/console_capture.h"
#include "testing/state_error_of.h"
#include "testing/virtual_time.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

using namespace std::chrono_literals;
using velmor::AppEnvironment;
using velmor::EnvironmentSession;
using velmor::Settings;
using velmor::SignInResponse;
using velmor::StoredSignIn;
using velmor::StoredSignInRead;
using velmor::User;
using velmor::runtime::BreadcrumbLevel;
using velmor::runtime::PlatformError;
using velmor::runtime::StateError;
using velmor::testing::ConsoleCapture;
using velmor::testing::FakePreferenceStore;
using velmor::testing::FakeSecureStore;
using velmor::testing::runToEnd;
using velmor::testing::Started;
using velmor::testing::stateMessage;
using velmor::testing::VirtualTimeTest;

namespace {

// Apart from the e-mail and the tokens, all sessions are alike, so a difference between two of
// them comes from those arguments.
SignInResponse session(QString email, QString access, std::optional<QString> refresh = std::nullopt) {
    SignInResponse signIn;
    signIn.accessToken = access;
    signIn.tokenType = QStringLiteral("Bearer");
    signIn.expiresAt = QStringLiteral("2026-02-01T00:00:00Z");
    signIn.user = User{QStringLiteral("Alice"), QStringLiteral("Liddell"), email};
    signIn.refreshToken = refresh;
    return signIn;
}

// The exact text a save puts into secure_login_data, used both to plant a session and to compare
// one. It has no refresh token in it, even for a session that carries one.
QString storedText(const SignInResponse &signIn) {
    return QString::fromUtf8(QJsonDocument(signIn.toJson()).toJson(QJsonDocument::Compact));
}

// Each test gets its own EnvironmentSession, so the revision starts at 0 and no account is bound,
// whatever ran before it in the process.
class SignInTest : public VirtualTimeTest {
protected:
    void TearDown() override {
        // The write chain is process-wide: leave it idle for the next test in this process.
        runToEnd(Settings::drainWrites());
        // Comes after the drain because a retired session refuses sign-in operations, and queued
        // ones should end normally. One test retires the session itself, so this can be the second
        // call.
        owner->retire();
        VirtualTimeTest::TearDown();
    }

    QString key(const QString &name) const { return owner->storageKey(name); }

    // Matches the whole log entry, so the argument needs the verb and the full key, as in "write "
    // followed by key("secure_login_data").
    int count(const QString &operation) const { return keychain.operations.count(operation); }

    // Returns copies in the order reported, so a test can check both how many there were and what
    // they carried.
    std::vector<velmor::runtime::Breadcrumb> breadcrumbs(const QString &message) const {
        std::vector<velmor::runtime::Breadcrumb> found;
        for (const auto &crumb : reporter.breadcrumbs) {
            if (crumb.message == message) {
                found.push_back(crumb);
            }
        }
        return found;
    }

    // Virtual time, which moves only as far as a test or a driven task takes it. It starts at 0 in
    // each test, so some tests compare it with absolute numbers.
    qint64 elapsedMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(scheduler.monotonic()).count();
    }

    FakePreferenceStore preferences;
    FakeSecureStore keychain;
    // Has to stand before settings: members are initialised in the order they are declared, and
    // Settings::of is given this session.
    std::shared_ptr<EnvironmentSession> owner = std::make_shared<EnvironmentSession>(AppEnvironment::production());
    std::shared_ptr<Settings> settings = Settings::of(owner);
    // The spaces and capitals are deliberate: they let the tests tell where the e-mail is
    // normalised and where it is kept as typed.
    const SignInResponse alice =
        session(QStringLiteral("  Alice@Example.com "), QStringLiteral("access-a"), QStringLiteral("refresh-a"));
    const SignInResponse bob =
        session(QStringLiteral("bob@example.com"), QStringLiteral("access-b"), QStringLiteral("refresh-b"));
};

// The main path of a save: what is written and deleted, in which order, and what the object knows
// afterwards without reading again.
TEST_F(SignInTest, SaveWritesTheItemsInOrderAndBindsTheAccount) {
    // Leftovers in two older places, a plain preference and a separate access token item. A save
    // must remove both, or an outdated token would remain beside the new session.
    preferences.values.insert(key(QStringLiteral("login_data")), QStringLiteral("{\"access_token\":\"old\"}"));
    keychain.items.insert(key(QStringLiteral("secure_access_token")), QStringLiteral("old"));

    runToEnd(settings->saveSignInData(alice, /*clearLoginCredentials=*/true));

    // The session itself is written last. If an earlier step fails, no new session is in the
    // keychain yet, so a session never appears there before its refresh token has been dealt with.
    EXPECT_EQ(keychain.operations, (QStringList{
                                       "delete " + key("secure_user_password"),
                                       "delete " + key("secure_user_email"),
                                       "write " + key("secure_refresh_token"),
                                       "delete " + key("secure_access_token"),
                                       "write " + key("secure_login_data"),
                                   }));
    EXPECT_FALSE(preferences.values.contains(key(QStringLiteral("login_data"))));
    const QString stored = keychain.items.value(key(QStringLiteral("secure_login_data")));
    EXPECT_FALSE(stored.contains(QStringLiteral("refresh"))) << "the refresh token is kept apart";
    // The token is stored together with the normalised e-mail, which is what getRefreshToken later
    // compares with the address it is asked for.
    EXPECT_EQ(
        QJsonDocument::fromJson(keychain.items.value(key(QStringLiteral("secure_refresh_token"))).toUtf8()).object(),
        (QJsonObject{{"email", "alice@example.com"}, {"token", "refresh-a"}}));
    EXPECT_EQ(settings->accountOwner(), *Settings::ownerKeyFor(QStringLiteral("alice@example.com")));
    EXPECT_EQ(settings->authRevision(), 1);
    ASSERT_EQ(breadcrumbs(QStringLiteral("Sign-in data saved")).size(), 1u);

    // The cached token answers without touching the keychain.
    keychain.operations.clear();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(runToEnd(settings->getAccessToken()), QStringLiteral("access-a"));
    }
    EXPECT_TRUE(keychain.operations.isEmpty());

    // What comes back equals what was saved except for the refresh token. The e-mail keeps its
    // spaces and capitals in the session; only the owner key and the refresh token record use the
    // normalised form.
    auto expected = alice;
    expected.refreshToken.reset();
    const StoredSignIn read = runToEnd(settings->readStoredSignIn());
    ASSERT_EQ(read.read, StoredSignInRead::found);
    EXPECT_EQ(*read.signIn, expected);
    EXPECT_EQ(runToEnd(settings->accountKey()), settings->accountOwner());
}

// A refresh token without an e-mail could never be matched to an account again, so it is not
// stored, and a blank address counts as none.
TEST_F(SignInTest, RefreshTokenIsStoredOnlyWithATokenAndAnEMail) {
    struct Case {
        const char *name;
        std::optional<QString> refresh;
        std::optional<QString> email;
        bool stored;
    };
    const std::vector<Case> cases{
        {"token and e-mail", QStringLiteral("r"), QStringLiteral("a@example.com"), true},
        {"no token", std::nullopt, QStringLiteral("a@example.com"), false},
        {"empty token", QString(), QStringLiteral("a@example.com"), false},
        {"no e-mail", QStringLiteral("r"), std::nullopt, false},
        {"blank e-mail", QStringLiteral("r"), QStringLiteral("   "), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Planted before each save so that the negative cases require a deletion. Merely not
        // writing would leave the token of an earlier sign-in in place.
        keychain.items.insert(key(QStringLiteral("secure_refresh_token")), QStringLiteral("left from before"));
        auto signIn = session(QString(), QStringLiteral("access"), c.refresh);
        // Set separately because session() takes a plain text and could not express a missing
        // e-mail.
        signIn.user->email = c.email;
        runToEnd(settings->saveSignInData(signIn));
        EXPECT_EQ(keychain.items.contains(key(QStringLiteral("secure_refresh_token"))), c.stored);
    }
}

// Keeps one account's refresh token from being used for another. The address asked for is trimmed
// and compared without regard to case, and a record that cannot be read counts as no token rather
// than an error.
TEST_F(SignInTest, RefreshTokenIsGivenOnlyToItsOwnEMail) {
    const QString record = QStringLiteral("{\"email\":\"alice@example.com\",\"token\":\"refresh-a\"}");
    struct Case {
        const char *name;
        QString stored;
        QString asked;
        std::optional<QString> expected;
    };
    // The malformed records differ in kind: plain text where JSON is expected, a token that is
    // empty, and a token that is a number. All of them end in no value, so the caller has to cope
    // with just one outcome.
    const std::vector<Case> cases{
        {"same e-mail", record, QStringLiteral("alice@example.com"), QStringLiteral("refresh-a")},
        {"other case and spaces", record, QStringLiteral("  ALICE@example.COM\t"), QStringLiteral("refresh-a")},
        {"another e-mail", record, QStringLiteral("bob@example.com"), std::nullopt},
        {"empty e-mail", record, QString(), std::nullopt},
        {"not JSON", QStringLiteral("refresh-a"), QStringLiteral("alice@example.com"), std::nullopt},
        {"empty token", QStringLiteral("{\"email\":\"alice@example.com\",\"token\":\"\"}"),
         QStringLiteral("alice@example.com"), std::nullopt},
        {"token not a text", QStringLiteral("{\"email\":\"alice@example.com\",\"token\":7}"),
         QStringLiteral("alice@example.com"), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        keychain.items.insert(key(QStringLiteral("secure_refresh_token")), c.stored);
        EXPECT_EQ(runToEnd(settings->getRefreshToken(c.asked)), c.expected);
    }

    // A keychain slower than a second is a failure, not a missing token.
    keychain.readDelay = 1500ms;
    EXPECT_THROW(runToEnd(settings->getRefreshToken(QStringLiteral("alice@example.com"))),
                 velmor::runtime::TimeoutError);
}

// Starting the second save outdates the first one's revision while the first is still waiting for
// its turn. The first then finds its number no longer current and fails before it writes, so the
// two sessions cannot mix in storage.
TEST_F(SignInTest, OfTwoSavesInARowOnlyTheLastStores) {
    Started<void> first(settings->saveSignInData(alice));
    Started<void> second(settings->saveSignInData(bob));
    // Both are driven together, because the first one is meant to fail and its error is looked at
    // afterwards.
    velmor::testing::driveUntil([&] { return first.done() && second.done(); });

    ASSERT_TRUE(first.failed());
    EXPECT_EQ(stateMessage(first.error()), QStringLiteral("Account session changed."));
    ASSERT_FALSE(second.failed());
    EXPECT_EQ(count("write " + key("secure_login_data")), 1) << "the first save must not touch storage";
    EXPECT_EQ(keychain.items.value(key(QStringLiteral("secure_login_data"))), storedText(bob));
    EXPECT_EQ(settings->accountOwner(), *Settings::ownerKeyFor(QStringLiteral("bob@example.com")));
    EXPECT_EQ(runToEnd(settings->getAccessToken()), QStringLiteral("access-b"));
}

// Here the save is past its first check and already writing. It is not broken off: it writes to
// the end, then finds that its revision is outdated and fails, and the clear queued behind it
// removes what it wrote.
TEST_F(SignInTest, ASaveStillWritingWhenAClearIsCalledNeverComesBack) {
    // Deletions are slowed down as well as writes. At 150 ms one step of 100 ms is over and the
    // second is under way, so the session item, which comes last, is still to be written.
    keychain.writeDelay = 100ms;
    Started<void> save(settings->saveSignInData(alice));
    // Into the save's keychain writes, before it wrote the session itself.
    scheduler.advance(150ms);
    ASSERT_FALSE(save.done());
    Started<void> clear(settings->clearSignInData());
    velmor::testing::driveUntil([&] { return save.done() && clear.done(); });

    ASSERT_TRUE(save.failed());
    EXPECT_EQ(stateMessage(save.error()), QStringLiteral("Account session changed."));
    ASSERT_FALSE(clear.failed());
    EXPECT_EQ(count("write " + key("secure_login_data")), 1) << "the save did finish writing";
    // Depends on the clear taking its turn after the save. If it could overtake the save, the
    // session would be back in the keychain after the user signed out.
    EXPECT_FALSE(keychain.items.contains(key(QStringLiteral("secure_login_data"))));
    EXPECT_FALSE(keychain.items.contains(key(QStringLiteral("secure_refresh_token"))));
    EXPECT_EQ(settings->accountOwner(), QStringLiteral("signed_out"));
    EXPECT_EQ(runToEnd(settings->getAccessToken()), std::nullopt);
}

// A renewal remembers the revision it began with and passes it to the save. When the user signs
// out in between, the number no longer fits and the renewed session must not bring the account
// back.
TEST_F(SignInTest, RenewalAfterSignOutFailsBeforeTouchingStorage) {
    runToEnd(settings->saveSignInData(alice));
    const int renewalStarted = settings->authRevision();
    runToEnd(settings->clearSignInData());
    keychain.operations.clear();

    EXPECT_THROW(runToEnd(settings->saveSignInData(bob, false, renewalStarted)), StateError);
    EXPECT_TRUE(keychain.operations.isEmpty());
    // The one step comes from the clear. The refused save did not move the number on, so it
    // outdates nobody else's work.
    EXPECT_EQ(settings->authRevision(), renewalStarted + 1);
    EXPECT_EQ(breadcrumbs(QStringLiteral("Sign-in data saved")).size(), 1u);
}

// An outdated clear is ignored without an error, whereas clearLoginCredentials throws for the same
// number. Callers therefore cannot tell from a normal return that clearSignInData has cleared
// anything.
TEST_F(SignInTest, ClearHonoursOnlyTheCurrentRevision) {
    runToEnd(settings->saveSignInData(alice));
    // The second claim outdates the first at once, with nothing cleared yet.
    const int stale = settings->claimAuthRevision();
    const int current = settings->claimAuthRevision();

    runToEnd(settings->clearSignInData(stale));
    EXPECT_TRUE(keychain.items.contains(key(QStringLiteral("secure_login_data"))));
    // The ignored clear leaves the revision alone, so the newer claim is still good for the real
    // sign-out below.
    EXPECT_EQ(settings->authRevision(), current);
    EXPECT_NE(settings->accountOwner(), QStringLiteral("signed_out"));
    EXPECT_TRUE(breadcrumbs(QStringLiteral("Sign-in data cleared")).empty());

    // The sign-out order: favourites and session with the claim, then the e-mail with claim + 1.
    keychain.items.insert(key(QStringLiteral("secure_user_email")), QStringLiteral("alice@example.com"));
    EXPECT_THROW(runToEnd(settings->clearLoginCredentials(stale)), StateError);
    runToEnd(settings->clearSignInData(current));
    // The clear moves the revision on by one itself, so the next step of the sign-out has to pass
    // claim + 1; the claim itself would be outdated by now.
    runToEnd(settings->clearLoginCredentials(current + 1));

    for (const char *item : {"secure_login_data", "secure_refresh_token", "secure_access_token", "secure_user_email"}) {
        EXPECT_FALSE(keychain.items.contains(key(QString::fromLatin1(item)))) << item;
    }
    EXPECT_EQ(breadcrumbs(QStringLiteral("Sign-in data cleared")).size(), 1u);
}

// The token is cached only when there is one. After a clear each request goes to the keychain, so
// "no token" is never an answer from memory.
TEST_F(SignInTest, AfterAClearTheAccessTokenIsReadFromStorageAgain) {
    runToEnd(settings->saveSignInData(alice));
    runToEnd(settings->clearSignInData());
    EXPECT_EQ(settings->accountOwner(), QStringLiteral("signed_out"));

    keychain.operations.clear();
    EXPECT_EQ(runToEnd(settings->getAccessToken()), std::nullopt);
    EXPECT_EQ(count("read " + key("secure_login_data")), 1);

    // A session that reappears in storage is found by the next read, not hidden by a cache.
    keychain.items.insert(key(QStringLiteral("secure_login_data")), storedText(bob));
    EXPECT_EQ(runToEnd(settings->getAccessToken()), QStringLiteral("access-b"));
    // Asking for the token was enough to bind the account of the session found; no separate read
    // of the session is needed.
    EXPECT_EQ(settings->accountOwner(), *Settings::ownerKeyFor(QStringLiteral("bob@example.com")));
}

// An error while storing or deleting must not be swallowed, since the caller would otherwise
// believe that the user is signed in or out. The cases cover both stores and both directions.
TEST_F(SignInTest, AFailedWriteReachesTheCaller) {
    struct Case {
        const char *name;
        bool save;
        QString failingItem;       // keychain write or delete that throws
        QString refusedPreference; // preference removal the store does not confirm
    };
    const std::vector<Case> cases{
        {"clear, keychain delete fails", false, "secure_login_data", {}},
        {"clear, legacy preference not removed", false, {}, "login_data"},
        {"save, keychain write fails", true, "secure_login_data", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The faults of the previous case have to be lifted before the save below, which sets up
        // the same starting state for each case and must succeed.
        keychain.failingKeys.clear();
        preferences.refusedKeys.clear();
        runToEnd(settings->saveSignInData(alice));
        ASSERT_TRUE(keychain.items.contains(key(QStringLiteral("secure_refresh_token"))));
        if (!c.failingItem.isEmpty()) {
            keychain.failingKeys.insert(key(c.failingItem));
        }
        if (!c.refusedPreference.isEmpty()) {
            preferences.refusedKeys.insert(key(c.refusedPreference));
        }
        const QString ownerBefore = settings->accountOwner();

        // The kind of exception differs between a keychain that throws and a preference store that
        // refuses, so only the fact of a failure is checked.
        EXPECT_ANY_THROW(runToEnd(c.save ? settings->saveSignInData(bob) : settings->clearSignInData()));
        if (c.save) {
            // Not bound to the session that was not stored, and no token of it cached.
            EXPECT_EQ(settings->accountOwner(), ownerBefore);
            EXPECT_EQ(runToEnd(settings->getAccessToken()), QStringLiteral("access-a"));
        } else {
            // There is no rollback: the refresh token was deleted before the failing step and
            // stays deleted. A caller that repeats the clear has to expect some items to be gone.
            EXPECT_FALSE(keychain.items.contains(key(QStringLiteral("secure_refresh_token"))))
                << "items handled before the failure stay changed";
        }
    }
}

// A failure with the code StorageError gets one more try after 500 ms; other codes are final at
// once. A breadcrumb is left only when the read fails in the end, so a brief hiccup goes
// unreported.
TEST_F(SignInTest, AStorageErrorIsReadOnceMoreAfterAPause) {
    struct Case {
        const char *name;
        // One entry is used up by each read, in order; once the list is empty, reads succeed
        // again.
        std::vector<QString> failureCodes;
        StoredSignInRead expected;
        int reads;
        qint64 elapsedMs;
        bool breadcrumb;
    };
    // In the first case the read at 0 ms fails, the one at 500 ms succeeds, and the session is
    // found. With two failures the second read fails as well and the answer is none. AccessDenied
    // ends after a single read with no time passed.
    const std::vector<Case> cases{
        {"transient", {"StorageError"}, StoredSignInRead::found, 2, 500, false},
        {"twice", {"StorageError", "StorageError"}, StoredSignInRead::none, 2, 500, true},
        {"other failure", {"AccessDenied"}, StoredSignInRead::none, 1, 0, true},
    };
    keychain.items.insert(key(QStringLiteral("secure_login_data")), storedText(alice));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reporter.breadcrumbs.clear();
        keychain.operations.clear();
        keychain.readFailures.clear();
        for (const auto &code : c.failureCodes) {
            keychain.readFailures.emplace_back(code, QStringLiteral("keyring busy"));
        }
        // The clock runs on from case to case, so the time is taken as a difference.
        const qint64 start = elapsedMs();
        const StoredSignIn read = runToEnd(settings->readStoredSignIn());
        EXPECT_EQ(read.read, c.expected);
        EXPECT_EQ(read.signIn.has_value(), c.expected == StoredSignInRead::found);
        EXPECT_EQ(count("read " + key("secure_login_data")), c.reads);
        EXPECT_EQ(elapsedMs() - start, c.elapsedMs);
        EXPECT_EQ(breadcrumbs(QStringLiteral("getSignInData failed")).size(), c.breadcrumb ? 1u : 0u);
    }
}

// A time-out answers unknown, not none: the keychain has not said that there is no session, so the
// caller should not treat the user as signed out. No account is bound in that case.
TEST_F(SignInTest, ASlowKeychainGivesUnknownAndALongerReadFindsTheSession) {
    keychain.items.insert(key(QStringLiteral("secure_login_data")), storedText(alice));
    // Lies between the default limit of one second and the two seconds allowed further down, so
    // the first read must give up and the second must succeed.
    keychain.readDelay = 1500ms;
    ConsoleCapture console;

    StoredSignIn read = runToEnd(settings->readStoredSignIn());
    EXPECT_EQ(read.read, StoredSignInRead::unknown);
    EXPECT_FALSE(read.signIn);
    EXPECT_EQ(elapsedMs(), 1000);
    EXPECT_EQ(settings->accountOwner(), QStringLiteral("signed_out"));
    EXPECT_TRUE(
        ConsoleCapture::lines().contains(QStringLiteral("Settings: sign-in data read timed out after 1000 ms")));
    EXPECT_TRUE(reporter.breadcrumbs.empty()) << "a time-out is not a failed read";

    // The limit is an argument of the call, so a caller that got unknown can ask again with more
    // patience.
    read = runToEnd(settings->readStoredSignIn(2s));
    EXPECT_EQ(read.read, StoredSignInRead::found);
    EXPECT_EQ(settings->accountOwner(), *Settings::ownerKeyFor(QStringLiteral("alice@example.com")));
}

// The stored text may contain tokens and personal data, so the breadcrumb and the console line
// name only the kind of fault, never the text or a parser message quoting it.
TEST_F(SignInTest, UnreadableStoredSessionGivesNoneAndNamesOnlyTheKindOfFault) {
    struct Case {
        QString stored;
        QString kind;
    };
    // Each text contains the word "secret", which the last check searches for. They are a text cut
    // off in the middle, a list instead of an object, a user that is plain text, and an expiry
    // given as a number.
    const std::vector<Case> cases{
        {QStringLiteral("{\"access_token\":\"secret-token"), QStringLiteral("invalid JSON")},
        {QStringLiteral("[\"secret-token\"]"), QStringLiteral("wrong type")},
        {QStringLiteral("{\"access_token\":\"secret-token\",\"user\":\"secret-user\"}"), QStringLiteral("wrong type")},
        {QStringLiteral("{\"access_token\":\"secret-token\",\"expires_at\":1700000000}"), QStringLiteral("wrong type")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored.toStdString());
        reporter.breadcrumbs.clear();
        // Created anew for each case, because the check below expects exactly one failure line.
        ConsoleCapture console;
        keychain.items.insert(key(QStringLiteral("secure_login_data")), c.stored);

        EXPECT_EQ(runToEnd(settings->readStoredSignIn()).read, StoredSignInRead::none);
        EXPECT_EQ(settings->accountOwner(), QStringLiteral("signed_out"));
        const auto crumbs = breadcrumbs(QStringLiteral("getSignInData failed"));
        ASSERT_EQ(crumbs.size(), 1u);
        EXPECT_EQ(crumbs[0].category, QStringLiteral("settings"));
        EXPECT_EQ(crumbs[0].level, BreadcrumbLevel::error);
        EXPECT_EQ(crumbs[0].data.value(QStringLiteral("error")).toString(), c.kind);
        EXPECT_EQ(ConsoleCapture::lines().filter(QStringLiteral("Settings: getSignInData failed: ")),
                  QStringList{QStringLiteral("Settings: getSignInData failed: ") + c.kind});
        EXPECT_TRUE(ConsoleCapture::lines().filter(QStringLiteral("secret")).isEmpty());
    }
}

// No session is the normal state before the first sign-in and must not look like a fault. Empty
// text is treated the same way as a missing item.
TEST_F(SignInTest, EmptyOrAbsentStoredSessionIsNoneWithoutAReport) {
    for (const std::optional<QString> &stored : {std::optional<QString>(), std::optional<QString>(QString())}) {
        // Clears the item first, so the first pass has none at all and the second has one with
        // empty text.
        keychain.items.remove(key(QStringLiteral("secure_login_data")));
        if (stored) {
            keychain.items.insert(key(QStringLiteral("secure_login_data")), *stored);
        }
        EXPECT_EQ(runToEnd(settings->readStoredSignIn()).read, StoredSignInRead::none);
        // accountKey gives no value here, while accountOwner answers "signed_out" in the same
        // state; the two are not interchangeable.
        EXPECT_EQ(runToEnd(settings->accountKey()), std::nullopt);
    }
    EXPECT_TRUE(reporter.breadcrumbs.empty());
}

// The read is called at 0 ms and gets its answer at 100 ms, but the other user's save comes at 50
// ms. Returning the old session then would hand out the wrong account and bind to it, so the read
// fails instead.
TEST_F(SignInTest, AReadNeverReturnsASessionReplacedWhileItWaited) {
    keychain.items.insert(key(QStringLiteral("secure_login_data")), storedText(alice));
    keychain.readDelay = 100ms;
    Started<StoredSignIn> read(settings->readStoredSignIn());
    scheduler.advance(50ms);
    Started<void> save(settings->saveSignInData(bob));
    velmor::testing::driveUntil([&] { return read.done() && save.done(); });

    ASSERT_TRUE(read.failed());
    EXPECT_EQ(stateMessage(read.error()), QStringLiteral("Account session changed."));
    EXPECT_FALSE(save.failed());
    // The late read must not set the owner back to the account it had found.
    EXPECT_EQ(settings->accountOwner(), *Settings::ownerKeyFor(QStringLiteral("bob@example.com")));
}

// The migration deletes a password item left in the keychain. A read starts it and waits for it
// for at most a second; after that the read goes on and the deletion continues by itself.
TEST_F(SignInTest, TheLoginMigrationRunsOncePerObjectAndNeverHoldsAReadLong) {
    keychain.items.insert(key(QStringLiteral("secure_login_data")), storedText(alice));
    keychain.items.insert(key(QStringLiteral("secure_user_password")), QStringLiteral("hunter2"));
    // Makes the one deletion last from 0 to 2500 ms. The first read waits until 1000, the second
    // until 2000, and the third needs only the remaining 500 ms.
    keychain.writeDelay = 2500ms;
    ConsoleCapture console;

    EXPECT_EQ(runToEnd(settings->readStoredSignIn()).read, StoredSignInRead::found);
    EXPECT_EQ(elapsedMs(), 1000);
    EXPECT_TRUE(ConsoleCapture::lines().contains(QStringLiteral("Settings: login migration timed out")));
    // The second read waits for the same deletion, again for at most a second.
    EXPECT_EQ(runToEnd(settings->readStoredSignIn()).read, StoredSignInRead::found);
    EXPECT_EQ(elapsedMs(), 2000);
    // The third sees it end.
    EXPECT_EQ(runToEnd(settings->readStoredSignIn()).read, StoredSignInRead::found);
    EXPECT_EQ(elapsedMs(), 2500);
    // One deletion for three reads: later reads join the one already running and do not start
    // their own.
    EXPECT_EQ(count("delete " + key("secure_user_password")), 1);
    EXPECT_FALSE(keychain.items.contains(key(QStringLiteral("secure_user_password"))));

    // Done now: a further read does not wait at all.
    EXPECT_EQ(runToEnd(settings->readStoredSignIn()).read, StoredSignInRead::found);
    EXPECT_EQ(elapsedMs(), 2500);
    // The deleted password must not turn up in the console, not even in the time-out message.
    EXPECT_TRUE(ConsoleCapture::lines().filter(QStringLiteral("hunter2")).isEmpty());
}

// Failing to delete the old password is no reason to withhold the session, so the read logs the
// fault and still returns it.
TEST_F(SignInTest, AFailedLoginMigrationIsReportedAndTheReadGoesOn) {
    keychain.items.insert(key(QStringLiteral("secure_login_data")), storedText(alice));
    keychain.failingKeys.insert(key(QStringLiteral("secure_user_password")));
    ConsoleCapture console;

    // Both reads print the failure, because the second meets the remembered result of the same
    // deletion.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(runToEnd(settings->readStoredSignIn()).read, StoredSignInRead::found);
    }
    EXPECT_EQ(ConsoleCapture::lines().filter(QStringLiteral("Settings: login migration failed: ")).size(), 2);
    // Not started again: the failed deletion is remembered, so lifting the fault changes nothing.
    keychain.failingKeys.clear();
    // Planted as a marker: if the deletion were started again, the item would be gone after the
    // next read.
    keychain.items.insert(key(QStringLiteral("secure_user_password")), QStringLiteral("x"));
    EXPECT_EQ(runToEnd(settings->readStoredSignIn()).read, StoredSignInRead::found);
    EXPECT_TRUE(keychain.items.contains(key(QStringLiteral("secure_user_password"))));
}

// The address only prefills the sign-in form, so losing it is harmless: an empty item or a failed
// read both mean no e-mail, and no error is thrown.
TEST_F(SignInTest, LoginEmailIsRememberedAndAFailedReadGivesNone) {
    runToEnd(settings->saveLoginEmail(QStringLiteral("Alice@Example.com")));
    EXPECT_EQ(runToEnd(settings->getLoginEmail()), QStringLiteral("Alice@Example.com"))
        << "kept as the sign-in form had it";

    keychain.items.insert(key(QStringLiteral("secure_user_email")), QString());
    EXPECT_EQ(runToEnd(settings->getLoginEmail()), std::nullopt);

    ConsoleCapture console;
    // For readStoredSignIn this code leads to a second attempt; here it ends in one console line
    // and no value.
    keychain.readFailures.emplace_back(QStringLiteral("StorageError"), QStringLiteral("locked"));
    EXPECT_EQ(runToEnd(settings->getLoginEmail()), std::nullopt);
    EXPECT_EQ(ConsoleCapture::lines().filter(QStringLiteral("Settings: getLoginEmail failed: ")).size(), 1);

    // A sign-in called while the e-mail waited for its turn wins over it.
    Started<void> email(settings->saveLoginEmail(QStringLiteral("late@example.com")));
    // The pending save took its revision when it was called, so this claim outdates it before its
    // turn and it fails instead of storing an address over the newer sign-in.
    settings->claimAuthRevision();
    velmor::testing::driveUntil([&] { return email.done(); });
    EXPECT_TRUE(email.failed());
}

// Retiring ends a session for good. Operations called on it afterwards fail with one message of
// their own, different from the one for an outdated revision, so a caller can tell the two apart.
TEST_F(SignInTest, ARetiredSessionRefusesEverySignInOperation) {
    keychain.items.insert(key(QStringLiteral("secure_login_data")), storedText(alice));
    keychain.items.insert(key(QStringLiteral("secure_user_email")), QStringLiteral("alice@example.com"));
    owner->retire();
    // Wrapped in functions without a result because the operations return different types;
    // claimAuthRevision is no task at all and throws straight from the call.
    const std::vector<std::pair<const char *, std::function<void()>>> operations{
        {"readStoredSignIn", [&] { runToEnd(settings->readStoredSignIn()); }},
        {"getAccessToken", [&] { runToEnd(settings->getAccessToken()); }},
        {"getRefreshToken", [&] { runToEnd(settings->getRefreshToken(QStringLiteral("alice@example.com"))); }},
        {"saveSignInData", [&] { runToEnd(settings->saveSignInData(bob)); }},
        {"clearSignInData", [&] { runToEnd(settings->clearSignInData()); }},
        {"claimAuthRevision", [&] { settings->claimAuthRevision(); }},
        {"clearLoginCredentials", [&] { runToEnd(settings->clearLoginCredentials(settings->authRevision())); }},
        {"saveLoginEmail", [&] { runToEnd(settings->saveLoginEmail(QStringLiteral("x@example.com"))); }},
    };
    for (const auto &[name, operation] : operations) {
        SCOPED_TRACE(name);
        try {
            operation();
            ADD_FAILURE() << "no failure";
        } catch (const StateError &e) {
            EXPECT_EQ(e.message(), QStringLiteral("This account session has ended."));
        }
    }
    // The exception to the rule: this getter turns failures into no value, so it does not throw
    // even here.
    EXPECT_EQ(runToEnd(settings->getLoginEmail()), std::nullopt);
    // Still the starting value, so neither the refused claim nor the refused save and clear moved
    // the number on.
    EXPECT_EQ(settings->authRevision(), 0);
    // The refusal comes before any access to the store: not even a read of the two planted items
    // is in the log.
    EXPECT_TRUE(keychain.operations.isEmpty());
}

// The call names its environment and needs no session for it, so beta can be cleared while this
// test's own session belongs to production.
TEST_F(SignInTest, EnvironmentAuthIsClearedForThatEnvironmentOnly) {
    const QStringList items{"secure_login_data", "secure_access_token", "secure_user_email", "secure_user_password",
                            "secure_refresh_token"};
    for (const QString &item : items) {
        // The keys are put together by hand, because key() builds them only for the environment of
        // this test's session.
        keychain.items.insert(QStringLiteral("env_beta_") + item, QStringLiteral("b"));
        keychain.items.insert(QStringLiteral("env_production_") + item, QStringLiteral("p"));
    }
    runToEnd(Settings::clearEnvironmentAuth(AppEnvironment::beta()));
    for (const QString &item : items) {
        EXPECT_FALSE(keychain.items.contains(QStringLiteral("env_beta_") + item)) << item.toStdString();
        EXPECT_TRUE(keychain.items.contains(QStringLiteral("env_production_") + item)) << item.toStdString();
    }
}

// Removes data from before keys had an environment prefix. Preferences are swept except for a few
// global names and prefixed keys, while keychain items are deleted from a fixed list.
TEST_F(SignInTest, LegacyCleanUpKeepsGlobalAndEnvironmentKeysOnly) {
    struct Case {
        QString key;
        bool kept;
    };
    // The last entry shows that the test for the prefix is not a loose one: "environment" begins
    // like a kept key but is neither prefixed nor the global "environment_selection", so it goes.
    const std::vector<Case> cases{
        {"device_uuid", true},
        {"theme_colors_data", true},
        {"environment_selection", true},
        {"env_production_login_data", true},
        {"env_beta_account_signed_out_favorite_servers", true},
        {"mac_direct_update_dismissed", false},
        {"favorite_servers", false},
        {"login_data", false},
        {"environment", false},
    };
    for (const auto &c : cases) {
        preferences.values.insert(c.key, QStringLiteral("v"));
    }
    // The order counts, since the log of deletions is compared with this list entry by entry.
    const QStringList legacyItems{"secure_login_data",    "secure_access_token",  "secure_user_email",
                                  "secure_user_password", "secure_refresh_token", "wg_private_key",
                                  "wg_public_key",        "wg_key_created_at"};
    for (const QString &item : legacyItems) {
        keychain.items.insert(item, QStringLiteral("old"));
    }
    // A current session under its prefixed key, which has to survive although its name ends like
    // one of the old items.
    keychain.items.insert(key(QStringLiteral("secure_login_data")), storedText(alice));

    runToEnd(Settings::invalidateLegacyState());

    for (const auto &c : cases) {
        EXPECT_EQ(preferences.values.contains(c.key), c.kept) << c.key.toStdString();
    }
    QStringList deleted;
    for (const QString &item : legacyItems) {
        deleted << QStringLiteral("delete ") + item;
    }
    EXPECT_EQ(keychain.operations, deleted) << "in order, and nothing prefixed";
    EXPECT_TRUE(keychain.items.contains(key(QStringLiteral("secure_login_data"))));
}

// The sweep stops at the first removal that is not confirmed and reports it, unlike the
// multi-write operations of Settings, which let their other writes run.
TEST_F(SignInTest, LegacyCleanUpStopsAtARemovalTheStoreDoesNotConfirm) {
    // The names sort in the order in which the removals are expected: the first is gone, the
    // second is refused, and the third is never reached and so stays.
    for (const char *k : {"a_removed", "b_refused", "c_after"}) {
        preferences.values.insert(QString::fromLatin1(k), QStringLiteral("v"));
    }
    preferences.refusedKeys.insert(QStringLiteral("b_refused"));
    try {
        runToEnd(Settings::invalidateLegacyState());
        ADD_FAILURE() << "no failure";
    } catch (const StateError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Could not clear old account data."));
    }
    EXPECT_EQ(preferences.values.keys(), (QStringList{"b_refused", "c_after"}));
}

} // namespace
