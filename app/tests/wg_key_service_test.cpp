/*
 * Exercises the WireGuard key service against in-memory preference and keychain fakes on a virtual
 * clock. Each test signs an account in through Settings, runs the service's asynchronous calls to
 * completion, then compares the returned pair with the raw keychain items, the logged keychain
 * operations and the reporter's breadcrumbs. The account's storage prefix ties these together, so
 * it has to be recomputed whenever a test switches the account behind the fixture's settings.
 * Queued work in the service and in Settings is process-wide, which is why every test ends by
 * draining both.
 */
#include "services/wire_guard/wg_key_service.h"

#include "config/settings.h"
#include "runtime/errors.h"
#include "support/fake_stores.h"
#include "testing/console_capture.h"
#include "testing/state_error_of.h"
#include "testing/virtual_time.h"

#include <QByteArray>
#include <QDateTime>
#include <QRegularExpression>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

using namespace std::chrono_literals;
using velmor::AppEnvironment;
using velmor::EnvironmentSession;
using velmor::Settings;
using velmor::SignInResponse;
using velmor::User;
using velmor::WgKeyPair;
using velmor::WgKeyService;
using velmor::runtime::StateError;
using velmor::testing::ConsoleCapture;
using velmor::testing::driveUntil;
using velmor::testing::FakePreferenceStore;
using velmor::testing::FakeSecureStore;
using velmor::testing::runToEnd;
using velmor::testing::Started;
using velmor::testing::stateMessage;
using velmor::testing::VirtualTimeTest;

namespace {

// RFC 7748 section 6.1: Alice's private key and the public key it gives.
const QByteArray kAlicePrivate =
    QByteArray::fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const QByteArray kAlicePublic = QByteArray::fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
// Bob's public key from the same section: a valid key that does not belong to Alice's.
const QByteArray kBobPublic = QByteArray::fromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");

// Standard alphabet with padding, the form in which the tests plant keys and expect them back: 32
// bytes become 44 characters, the last of them '='.
QString base64(const QByteArray &bytes) {
    return QString::fromLatin1(bytes.toBase64());
}

// Only the email differs between accounts here; the storage prefix is derived from it, so two
// responses with the same email address the same key items.
SignInResponse signInOf(const QString &email) {
    SignInResponse signIn;
    signIn.accessToken = QStringLiteral("access");
    signIn.tokenType = QStringLiteral("Bearer");
    signIn.user = User{QStringLiteral("A"), QStringLiteral("B"), email};
    return signIn;
}

// A 32-byte key in the stored form.
bool isKeyText(const QString &text) {
    // 32 bytes fill ten groups of three with two left over, so 11 groups of 4 characters, 44 in
    // all. The text length is checked as well because fromBase64 skips illegal characters by
    // default, so the decoded size alone would accept a key with stray characters in it.
    return text.size() == 44 && QByteArray::fromBase64(text.toLatin1()).size() == 32;
}

// Fixture that starts each test signed in as Alice in the production environment. The fake
// keychain is open to direct edits, so a test can plant damaged items and see exactly what the
// service leaves behind.
class WgKeyServiceTest : public VirtualTimeTest {
protected:
    void SetUp() override { signIn(QStringLiteral("alice@example.com")); }

    void TearDown() override {
        // Both chains are process-wide: leave them idle for the next test in this process.
        runToEnd(WgKeyService::drainPending());
        runToEnd(Settings::drainWrites());
        owner->retire();
        VirtualTimeTest::TearDown();
    }

    // Saves the sign-in first, then points prefix at that account. From then on item() reads the
    // new account's entries, so a test that still needs the previous account must copy prefix
    // beforehand.
    void signIn(const QString &email) {
        runToEnd(settings->saveSignInData(signInOf(email)));
        prefix = owner->storageKey(QStringLiteral("account_") + *Settings::ownerKeyFor(email) + QLatin1Char('_'));
    }

    // An absent item comes back as a null string, so comparing with a real key also proves that
    // the item exists.
    QString item(const QString &name) const { return keychain.items.value(prefix + name); }
    // The leading underscore limits this to prefixed names: "write ..._wg_private_key" matches,
    // while "delete wg_private_key" has a space before "wg" and does not.
    QStringList keyOperations() const { return keychain.operations.filter(QRegularExpression(QStringLiteral("_wg_"))); }
    int crumbs(const QString &message) const {
        return static_cast<int>(std::count_if(reporter.breadcrumbs.begin(), reporter.breadcrumbs.end(),
                                              [&](const auto &crumb) { return crumb.message == message; }));
    }

    FakePreferenceStore preferences;
    FakeSecureStore keychain;
    std::shared_ptr<EnvironmentSession> owner = std::make_shared<EnvironmentSession>(AppEnvironment::production());
    // Must stay declared after owner, since members are initialized in declaration order and this
    // initializer uses it.
    std::shared_ptr<Settings> settings = Settings::of(owner);
    QString prefix;
};

TEST_F(WgKeyServiceTest, ConcurrentCallersGetOnePairThatIsStored) {
    // Slow writes let both callers look before either has stored, as they would without the chain.
    keychain.writeDelay = 10ms;
    // Read after the fixture's sign-in has finished, so it is a lower bound for the creation stamp
    // checked at the end.
    const qint64 startMs = scheduler.nowMs();
    WgKeyService first(settings);
    WgKeyService second(settings);
    // Both calls are started before the scheduler is driven; running the first to its end here
    // would remove the overlap under test.
    Started<WgKeyPair> a(first.getOrCreateKeyPair());
    Started<WgKeyPair> b(second.getOrCreateKeyPair());
    ASSERT_TRUE(driveUntil([&] { return a.done() && b.done(); }));
    ASSERT_FALSE(a.failed());
    ASSERT_FALSE(b.failed());

    EXPECT_EQ(a.value(), b.value());
    EXPECT_TRUE(isKeyText(a.value().privateKey));
    EXPECT_TRUE(isKeyText(a.value().publicKey));
    EXPECT_NE(a.value().privateKey, a.value().publicKey);
    // Equal results alone would not rule out a second pair overwriting the first, so the private
    // key must have been written exactly once.
    EXPECT_EQ(keychain.operations.count("write " + prefix + "wg_private_key"), 1);
    EXPECT_EQ(crumbs("Generating new WireGuard keypair"), 1);
    EXPECT_EQ(crumbs("WireGuard keypair generated"), 1);

    EXPECT_EQ(item("wg_private_key"), a.value().privateKey);
    EXPECT_EQ(item("wg_public_key"), a.value().publicKey);
    // Local time without a zone, taken while the first caller wrote.
    const QString created = item("wg_key_created_at");
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(\\d{3})?$"))
                    .match(created)
                    .hasMatch())
        << created.toStdString();
    // Text without a zone is parsed as local time, which makes the result comparable with the
    // scheduler's epoch milliseconds. Both bounds are strict, so the stamp must fall inside the
    // delayed writes, not at either end.
    const qint64 createdMs = QDateTime::fromString(created, Qt::ISODateWithMs).toMSecsSinceEpoch();
    EXPECT_GT(createdMs, startMs) << created.toStdString();
    EXPECT_LT(createdMs, scheduler.nowMs()) << created.toStdString();
}

// The stored private key decides the pair. A public half that is absent or disagrees is recomputed
// and written back, and the private key itself is never rewritten. The RFC vectors give a known
// answer to check the derivation against.
TEST_F(WgKeyServiceTest, PublicHalfIsDerivedFromTheStoredPrivateKey) {
    struct Case {
        const char *name;
        std::optional<QString> storedPublic;
        // Whether a write of the public half is expected. The matching case expects none, so a
        // valid pair costs no keychain write.
        bool rewritten;
    };
    const std::vector<Case> cases = {
        {"missing public half", std::nullopt, true},
        {"public half of another key", base64(kBobPublic), true},
        {"public half not even a key", QStringLiteral("garbage"), true},
        {"matching public half", base64(kAlicePublic), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // This empties the whole keychain, not just the key items, so the sign-in is saved again
        // before keys are planted. The email is the one SetUp used, so prefix stays valid.
        keychain.items.clear();
        keychain.operations.clear();
        reporter.breadcrumbs.clear();
        runToEnd(settings->saveSignInData(signInOf(QStringLiteral("alice@example.com"))));
        keychain.items.insert(prefix + "wg_private_key", base64(kAlicePrivate));
        if (c.storedPublic) {
            keychain.items.insert(prefix + "wg_public_key", *c.storedPublic);
        }

        const WgKeyPair pair = runToEnd(WgKeyService(settings).getOrCreateKeyPair());

        EXPECT_EQ(pair.privateKey, base64(kAlicePrivate));
        EXPECT_EQ(pair.publicKey, base64(kAlicePublic));
        EXPECT_EQ(item("wg_public_key"), base64(kAlicePublic));
        EXPECT_EQ(item("wg_private_key"), base64(kAlicePrivate));
        EXPECT_EQ(keychain.operations.contains("write " + prefix + "wg_public_key"), c.rewritten);
        EXPECT_FALSE(keychain.operations.contains("write " + prefix + "wg_private_key"));
        EXPECT_EQ(crumbs("Generating new WireGuard keypair"), 0);
    }
}

// A stored private key that cannot be used leads to a whole new pair and a breadcrumb giving the
// reason, with no key text in any output.
TEST_F(WgKeyServiceTest, UnusableStoredPrivateKeyIsReplacedWithoutLeakingIt) {
    const QString validKey = base64(kAlicePrivate);
    struct Case {
        const char *name;
        QString stored;
        QString reason;
    };
    const QString encoding = QStringLiteral("Invalid stored WireGuard private key encoding");
    const QString length = QStringLiteral("Invalid stored WireGuard private key length");
    // Text length cannot separate the two length cases from a good key: 31, 32 and 33 bytes all
    // encode to 44 characters, with two, one and no '=' at the end. Only the decoded size tells
    // them apart. The encoding cases are stricter than a lenient decoder: cutting to 43 characters
    // loses just the '=', and 32 bytes of 0xff give 42 slashes, each turned into an underscore.
    const std::vector<Case> cases = {
        {"not base64", QStringLiteral("this is not a key at all!"), encoding},
        {"31 bytes", base64(kAlicePrivate.left(31)), length},
        {"33 bytes", base64(kAlicePrivate + '\x01'), length},
        {"missing padding", validKey.left(43), encoding},
        {"trailing text", validKey + QStringLiteral("AAAA"), encoding},
        {"surrounding space", QLatin1Char(' ') + validKey, encoding},
        {"url-safe alphabet", base64(QByteArray(32, '\xff')).replace(QLatin1Char('/'), QLatin1Char('_')), encoding},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        keychain.items.clear();
        reporter.breadcrumbs.clear();
        ConsoleCapture console;
        runToEnd(settings->saveSignInData(signInOf(QStringLiteral("alice@example.com"))));
        keychain.items.insert(prefix + "wg_private_key", c.stored);
        // A well-formed public half that must not survive: the check below requires the stored one
        // to equal the new pair's.
        keychain.items.insert(prefix + "wg_public_key", base64(kBobPublic));

        const WgKeyPair pair = runToEnd(WgKeyService(settings).getOrCreateKeyPair());

        EXPECT_TRUE(isKeyText(pair.privateKey));
        EXPECT_NE(pair.privateKey, c.stored);
        EXPECT_EQ(item("wg_private_key"), pair.privateKey);
        EXPECT_EQ(item("wg_public_key"), pair.publicKey);
        EXPECT_FALSE(item("wg_key_created_at").isEmpty());

        const auto replaced = std::find_if(reporter.breadcrumbs.begin(), reporter.breadcrumbs.end(), [](const auto &b) {
            return b.message == QStringLiteral("Replacing invalid stored WireGuard keypair");
        });
        // Fatal, because the lines after it dereference the iterator.
        ASSERT_NE(replaced, reporter.breadcrumbs.end());
        EXPECT_EQ(replaced->category, QStringLiteral("vpn.keys"));
        EXPECT_EQ(replaced->data.value(QStringLiteral("reason")).toString(), c.reason);

        // Neither the old text nor the new keys reach a breadcrumb or a log line.
        QStringList surfaced = console.lines();
        for (const auto &crumb : reporter.breadcrumbs) {
            surfaced << crumb.message;
            for (const auto &value : crumb.data) {
                surfaced << value.toString();
            }
        }
        // Trimmed for the case with a leading space, as a line quoting the key without that space
        // would otherwise go unnoticed.
        for (const QString &secret : {c.stored.trimmed(), pair.privateKey, pair.publicKey}) {
            for (const QString &line : surfaced) {
                EXPECT_FALSE(line.contains(secret)) << line.toStdString();
            }
        }

        // The replacement is now the account's pair.
        EXPECT_EQ(runToEnd(WgKeyService(settings).getOrCreateKeyPair()), pair);
    }
}

TEST_F(WgKeyServiceTest, EachAccountAndEnvironmentHasItsOwnPair) {
    // Kept because signing in as Bob overwrites prefix, and Alice's item is looked up again
    // afterwards.
    const QString alicePrefix = prefix;
    const WgKeyPair alice = runToEnd(WgKeyService(settings).getOrCreateKeyPair());

    signIn(QStringLiteral("bob@example.com"));
    const WgKeyPair bob = runToEnd(WgKeyService(settings).getOrCreateKeyPair());
    EXPECT_NE(bob.privateKey, alice.privateKey);
    EXPECT_EQ(item("wg_private_key"), bob.privateKey);
    EXPECT_EQ(keychain.items.value(alicePrefix + "wg_private_key"), alice.privateKey);

    // The same account in the other environment.
    auto betaOwner = std::make_shared<EnvironmentSession>(AppEnvironment::beta());
    // Both environments share the one fake keychain, so only the storage key made by each session
    // keeps their items apart.
    auto beta = Settings::of(betaOwner);
    runToEnd(beta->saveSignInData(signInOf(QStringLiteral("alice@example.com"))));
    const WgKeyPair betaAlice = runToEnd(WgKeyService(beta).getOrCreateKeyPair());
    EXPECT_NE(betaAlice.privateKey, alice.privateKey);
    EXPECT_TRUE(keychain.items.contains(
        betaOwner->storageKey("account_" + *Settings::ownerKeyFor("alice@example.com") + "_wg_private_key")));
    betaOwner->retire();

    // Returning to the first account must yield the original pair, which shows that neither Bob's
    // nor the beta pair replaced it.
    signIn(QStringLiteral("alice@example.com"));
    EXPECT_EQ(runToEnd(WgKeyService(settings).getOrCreateKeyPair()), alice);
}

TEST_F(WgKeyServiceTest, RefusesWithoutAccountOrWritableSession) {
    WgKeyService service(settings);

    // Queued while writable, refused when its turn comes.
    Started<WgKeyPair> queued(service.getOrCreateKeyPair());
    // Switched off after the call was made but before the scheduler is driven, so the check has to
    // happen when the queued work runs.
    owner->setWritable(false);
    ASSERT_TRUE(driveUntil([&] { return queued.done(); }));
    ASSERT_TRUE(queued.failed());
    EXPECT_EQ(stateMessage(queued.error()), "Account transition is in progress.");
    owner->setWritable(true);

    runToEnd(settings->clearSignInData());
    keychain.operations.clear();
    try {
        runToEnd(service.getOrCreateKeyPair());
        ADD_FAILURE() << "expected a state error";
    } catch (const StateError &error) {
        EXPECT_EQ(error.message(), "Sign in before configuring VPN.");
    }
    // The refusal comes before any logged operation on the account's key items.
    EXPECT_TRUE(keyOperations().isEmpty()) << keyOperations().join(", ").toStdString();

    // The chain goes on after refusals.
    signIn(QStringLiteral("alice@example.com"));
    EXPECT_TRUE(isKeyText(runToEnd(service.getOrCreateKeyPair()).privateKey));
}

TEST_F(WgKeyServiceTest, DeletionRemovesTheAccountsItemsAndTheNextCallMakesANewPair) {
    WgKeyService service(settings);
    const WgKeyPair before = runToEnd(service.getOrCreateKeyPair());
    const QString createdBefore = item("wg_key_created_at");
    // Unprefixed names, outside every account's storage prefix.
    keychain.items.insert("wg_private_key", "legacy");
    keychain.items.insert("wg_public_key", "legacy");
    keychain.items.insert("wg_key_created_at", "legacy");
    keychain.operations.clear();

    runToEnd(service.deleteKeyPair());
    // Lists compare element by element, so this fixes the order as well as the set. Deletes of
    // unprefixed items would not pass the filter, hence the separate check that the legacy item is
    // still there.
    EXPECT_EQ(keyOperations(), (QStringList{"delete " + prefix + "wg_private_key", "delete " + prefix + "wg_public_key",
                                            "delete " + prefix + "wg_key_created_at"}));
    EXPECT_FALSE(keychain.items.contains(prefix + "wg_private_key"));
    EXPECT_TRUE(keychain.items.contains("wg_private_key")); // legacy items are another operation's

    // Moves the virtual clock so the new pair's creation stamp can differ from the old one.
    scheduler.advance(1500ms);
    const WgKeyPair after = runToEnd(service.getOrCreateKeyPair());
    EXPECT_NE(after.privateKey, before.privateKey);
    EXPECT_NE(item("wg_key_created_at"), createdBefore);

    keychain.operations.clear();
    runToEnd(WgKeyService::invalidateLegacyState());
    // Compares the unfiltered log, so the cleanup may touch the three unprefixed items and nothing
    // else.
    EXPECT_EQ(keychain.operations,
              (QStringList{"delete wg_private_key", "delete wg_public_key", "delete wg_key_created_at"}));
    EXPECT_EQ(item("wg_private_key"), after.privateKey);
}

} // namespace
