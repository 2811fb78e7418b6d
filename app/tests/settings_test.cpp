/*
 * Checks the persisted settings: which store key a value lands under, who owns an account value,
 * how writes queue up, and when they are refused. A test selects an environment, looks up its
 * Settings with Settings::of(), calls setters and then compares the fake stores' values and
 * recorded operations with what it expects. Writes of every Settings instance pass through one
 * process-wide chain, so a test that starts a write without finishing it has to drain that chain
 * before it looks at the result. Selecting an environment also retires the session before it, so
 * the order of select() and of() decides which session a test talks to.
 */
#include "config/app_environment.h"
#include "config/environment_session.h"
#include "config/settings.h"
#include "runtime/errors.h"
#include "support/fake_stores.h"
#include "testing/state_error_of.h"
#include "testing/virtual_time.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
using testing::FakePreferenceStore;
using testing::FakeSecureStore;
using testing::runToEnd;
using testing::Started;
using testing::stateErrorOf;

// SHA-256 of "user@example.com", computed outside this code base.
const QString kUserOwner = QStringLiteral("b4c9a289323b21a01c3e940f150eb9b8c542587f1abfd8f0e1cc1ffc5e475514");

// The StateError message a task fails with, driven to its end; nullopt when it did not fail that way.
template<typename T>
std::optional<QString> stateErrorOf(Task<T> task) {
    // Started<T> is not a Task<T>, so the call at the end picks the imported overload for started
    // tasks instead of recursing into this one.
    Started<T> started(std::move(task));
    // Driving only until done keeps the failure inside started, where it can be examined; runToEnd
    // would throw it here.
    testing::driveUntil([&] { return started.done(); });
    return stateErrorOf(started);
}

// Every test starts on a fresh production session (a new, signed-out Settings) with empty
// stores, and leaves the process-wide write chain idle for the next one.
class SettingsTest : public testing::VirtualTimeTest {
protected:
    // Selecting production replaces the session even when production is already selected, so no
    // owner or writable flag carries over from the test before.
    void SetUp() override { AppEnvironment::select(AppEnvironment::production()); }
    void TearDown() override {
        // The chain outlives the test while the fake stores are destroyed with the fixture, so
        // queued writes must finish here, against the stores they were meant for.
        runToEnd(Settings::drainWrites());
        VirtualTimeTest::TearDown();
    }

    FakePreferenceStore prefs;
    FakeSecureStore secure;
};

// Keys come in three shapes: a global value uses its bare name, an environment value adds
// env_<environment>_, and an account value adds env_<environment>_account_<owner>_, with
// signed_out as the owner when nobody is signed in. Only the last two change with the environment.
TEST_F(SettingsTest, StoresEachScopeUnderItsKeyAndFollowsTheSessionsEnvironment) {
    struct Case {
        const char *label;
        AppEnvironment environment;
        // Takes Settings as an argument because each case's instance exists only after its
        // environment has been selected, long after this table is built.
        std::function<Task<bool>(Settings &)> write;
        QString key;
    };
    const std::vector<Case> cases = {
        {"global in production", AppEnvironment::production(), [](Settings &s) { return s.setKeepInTray(true); },
         "keep_in_tray"},
        {"global in beta", AppEnvironment::beta(), [](Settings &s) { return s.setKeepInTray(true); }, "keep_in_tray"},
        {"account while signed out", AppEnvironment::production(),
         [](Settings &s) { return s.setKillSwitchEnabled(true); },
         "env_production_account_signed_out_kill_switch_enabled"},
        {"account in beta", AppEnvironment::beta(), [](Settings &s) { return s.setKillSwitchEnabled(true); },
         "env_beta_account_signed_out_kill_switch_enabled"},
        {"environment", AppEnvironment::production(), [](Settings &s) { return s.saveEmailConfirmationPending(); },
         "env_production_email_confirmation_pending"},
        {"environment in beta", AppEnvironment::beta(), [](Settings &s) { return s.saveEmailConfirmationPending(); },
         "env_beta_email_confirmation_pending"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        AppEnvironment::select(c.environment);
        // Without this the previous case's key would still be there and the comparison of the
        // whole key list below would fail.
        prefs.values.clear();
        EXPECT_TRUE(runToEnd(c.write(*Settings::of())));
        // Comparing all keys, not just looking for one, also shows that the write left nothing
        // under a second key.
        EXPECT_EQ(prefs.values.keys(), QStringList{c.key});
    }
}

// The email is trimmed and lower-cased before hashing, so three spellings of one address share one
// owner key. Input with nothing left after trimming gives no owner at all, not a digest of
// nothing.
TEST_F(SettingsTest, OwnerKeyIsTheDigestOfTheNormalisedEmail) {
    struct Case {
        const char *label;
        QString email;
        std::optional<QString> owner;
    };
    const std::vector<Case> cases = {
        {"plain", "user@example.com", kUserOwner},
        {"letter case", "User@Example.COM", kUserOwner},
        {"surrounding space", " \tuser@example.com\n", kUserOwner},
        {"another account", "other@example.com",
         QStringLiteral("5b71ed5f946240dc76f3b7c24bdcbbc3528284ec5f4519249fb702686f0df5b8")},
        {"empty", "", std::nullopt},
        {"only space", "   ", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Settings::ownerKeyFor(c.email), c.owner);
    }
}

TEST_F(SettingsTest, SignedOutNeverSeesAnAccountsValues) {
    // Both planted values are the opposite of the defaults, so a read that leaked from the account
    // would flip the expectations below.
    prefs.values.insert("env_production_account_" + kUserOwner + "_kill_switch_enabled", true);
    prefs.values.insert("env_production_account_" + kUserOwner + "_allow_local_network", false);
    auto settings = Settings::of();

    EXPECT_EQ(settings->accountOwner(), QStringLiteral("signed_out"));
    EXPECT_FALSE(settings->getKillSwitchEnabled());
    EXPECT_TRUE(settings->getAllowLocalNetworkEnabled());

    // Writes the opposite of the account's stored true; that value surviving shows the signed-out
    // write went to another key.
    runToEnd(settings->setKillSwitchEnabled(false));
    EXPECT_EQ(prefs.values.value("env_production_account_" + kUserOwner + "_kill_switch_enabled"), QVariant(true));
}

// The smallest response these tests need: a token, and the email from which the owner key is
// derived.
SignInResponse signInAs(const QString &email) {
    SignInResponse signIn;
    signIn.accessToken = QStringLiteral("access");
    signIn.user = User{std::nullopt, std::nullopt, email};
    return signIn;
}

TEST_F(SettingsTest, AnAccountWriteLandsUnderTheAccountBoundWhenItWasCalled) {
    auto settings = Settings::of();
    runToEnd(settings->saveSignInData(signInAs("user@example.com")));
    ASSERT_EQ(settings->accountOwner(), kUserOwner);
    // Set only after sign-in, so that just the writes below are slow and the sign-out starts while
    // the first is still pending.
    prefs.writeDelay = 10ms;

    // The owner is fixed by this call, not when the value reaches the store. Were the key built
    // late, the value could land under signed_out, which the checks below rule out.
    Started write(settings->setKillSwitchEnabled(true));
    Started signOut(settings->clearSignInData());
    runToEnd(Settings::drainWrites());

    ASSERT_TRUE(write.done() && !write.failed());
    EXPECT_EQ(prefs.values.value("env_production_account_" + kUserOwner + "_kill_switch_enabled"), QVariant(true));
    EXPECT_FALSE(prefs.values.contains("env_production_account_signed_out_kill_switch_enabled"));
    EXPECT_EQ(settings->accountOwner(), QStringLiteral("signed_out"));
    // The account still has true stored; signed out, the read finds no entry of its own and
    // returns the default.
    EXPECT_FALSE(settings->getKillSwitchEnabled());
}

TEST_F(SettingsTest, WritesOfAllInstancesRunOneAtATimeInCallOrder) {
    // Built directly instead of selected, because selecting beta would retire the production
    // session and both must stay active here.
    auto other = std::make_shared<EnvironmentSession>(AppEnvironment::beta());
    auto production = Settings::of();
    auto beta = Settings::of(other);
    ASSERT_NE(production, beta);
    ASSERT_EQ(Settings::of(), production);
    prefs.writeDelay = 10ms;

    Started first(production->setKeepInTray(true));
    Started second(beta->setKeepInTray(false));
    Started third(production->saveEmailConfirmationPending());
    Started fourth(beta->saveEmailConfirmationPending());

    // Each write holds the chain for its whole delay, so exactly one lands per step.
    for (int landed = 1; landed <= 4; ++landed) {
        // Four writes of 10 ms land at 10, 20, 30 and 40 ms; run side by side, all four would land
        // in the first step. The flush lets the next write begin its delay before the clock moves
        // again.
        scheduler.advance(10ms);
        testing::flush();
        EXPECT_EQ(prefs.operations.size(), landed);
    }
    EXPECT_TRUE(first.done() && second.done() && third.done() && fourth.done());
    EXPECT_EQ(prefs.operations, (QStringList{"set keep_in_tray=true", "set keep_in_tray=false",
                                             "set env_production_email_confirmation_pending=true",
                                             "set env_beta_email_confirmation_pending=true"}));
    // Production wrote true, but keep_in_tray is global and beta's later false went to the same
    // key, so the last call wins for both.
    EXPECT_FALSE(production->getKeepInTray());
    other->retire();
}

TEST_F(SettingsTest, AFailedOrRefusedWriteFailsOnlyItsOwnCaller) {
    auto settings = Settings::of();
    // A failing key makes the store throw, so the caller's task fails; a refused key makes it
    // report false, so the task completes with false. Neither may stop the write queued behind
    // them.
    prefs.failingKeys.insert("keep_in_tray");
    prefs.refusedKeys.insert("usage_statistics_notice_seen");

    Started failing(settings->setKeepInTray(true));
    Started refused(settings->setUsageStatisticsNoticeSeen());
    Started next(settings->setKeepInTrayPromptAnswered());
    runToEnd(Settings::drainWrites());

    EXPECT_TRUE(failing.failed());
    ASSERT_TRUE(refused.done() && !refused.failed());
    EXPECT_FALSE(refused.value());
    ASSERT_TRUE(next.done() && !next.failed());
    EXPECT_TRUE(next.value());
    // The fake records only writes that took effect, which is why the first two are missing.
    EXPECT_EQ(prefs.operations, QStringList{"set keep_in_tray_prompt_answered=true"});
}

TEST_F(SettingsTest, WritableIsCheckedWhenTheWritesTurnComes) {
    auto settings = Settings::of();
    // Planted as false so that a refused write of true can be told from one that went through.
    prefs.values.insert("env_production_account_signed_out_auto_connect_enabled", false);
    prefs.writeDelay = 10ms;

    Started running(settings->setKeepInTray(true));
    testing::flush(); // its turn has come; it is inside the store now
    Started queued(settings->setAutoConnectEnabled(true));
    // The flag drops while one write is inside the store and another is waiting: the first
    // completes, the second is refused although it was called while writing was allowed.
    settings->owner()->setWritable(false);
    testing::driveUntil([&] { return running.done() && queued.done(); });

    EXPECT_FALSE(running.failed());
    EXPECT_EQ(stateErrorOf(queued), QStringLiteral("Account transition is in progress."));
    EXPECT_FALSE(settings->getAutoConnectEnabled());

    EXPECT_EQ(stateErrorOf(settings->setKillSwitchEnabled(true)), QStringLiteral("Account transition is in progress."));
    settings->owner()->setWritable(true);
    // A refusal leaves nothing behind: once the session is writable again, the same call succeeds.
    EXPECT_TRUE(runToEnd(settings->setAutoConnectEnabled(true)));
    EXPECT_TRUE(settings->getAutoConnectEnabled());
}

TEST_F(SettingsTest, ARetiredSessionRefusesEverythingAndTheNextLookupIsFresh) {
    auto settings = Settings::of();
    const QString ended = QStringLiteral("This account session has ended.");

    // Queued while active; its turn comes after the session was retired.
    Started queued(settings->setKeepInTray(true));
    // Selecting the same environment still ends the old session. The queued write was accepted
    // before that, yet fails when its turn comes.
    AppEnvironment::select(AppEnvironment::production());
    testing::driveUntil([&] { return queued.done(); });
    EXPECT_EQ(stateErrorOf(queued), ended);

    EXPECT_EQ(stateErrorOf(settings->setKillSwitchEnabled(true)), ended);
    EXPECT_EQ(stateErrorOf(settings->saveDoubleVpnChoice("home", RememberedDoubleVpnChoice::stay)), ended);
    EXPECT_EQ(stateErrorOf(settings->saveLastFirewallPeer(std::nullopt)), ended);
    // Getters return plain values, so they throw directly where the setters above fail through
    // their task.
    EXPECT_THROW(settings->getKeepInTray(), runtime::StateError);
    EXPECT_THROW(settings->getFavoriteServers(), runtime::StateError);
    // Empty logs show that the refusals come before either store is changed.
    EXPECT_TRUE(prefs.operations.isEmpty());
    EXPECT_TRUE(secure.operations.isEmpty());

    auto fresh = Settings::of();
    EXPECT_NE(fresh, settings);
    EXPECT_EQ(fresh->accountOwner(), QStringLiteral("signed_out"));
    EXPECT_EQ(fresh->authRevision(), 0);
    EXPECT_TRUE(runToEnd(fresh->setKeepInTray(true)));
}

// An absent mark and a stored false both count as a first run, which sets the mark, leaves one
// breadcrumb and replaces the session, while the secure items stay as they were.
TEST_F(SettingsTest, FirstRunMarksTheInstallWithoutTouchingTheKeychain) {
    struct Case {
        const char *label;
        std::optional<bool> stored;
        bool firstRun;
    };
    const std::vector<Case> cases = {
        {"absent", std::nullopt, true},
        {"false", false, true},
        {"true", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        prefs.values.clear();
        prefs.operations.clear();
        reporter.breadcrumbs.clear();
        secure.items = {{"env_production_secure_login_data", "{}"}, {"secure_refresh_token", "x"}};
        if (c.stored) {
            prefs.values.insert("has_run_before", *c.stored);
        }
        const auto before = Settings::of();

        runToEnd(Settings::clearKeychainOnFirstRun());

        EXPECT_EQ(prefs.values.value("has_run_before"), QVariant(true));
        EXPECT_EQ(secure.items.size(), 2);
        EXPECT_TRUE(secure.operations.isEmpty());
        // Checks both directions: a first run must yield a new instance, and an already marked
        // install must keep the one it had.
        EXPECT_EQ(Settings::of() != before, c.firstRun);
        if (c.firstRun) {
            ASSERT_EQ(reporter.breadcrumbs.size(), 1u);
            EXPECT_EQ(reporter.breadcrumbs[0].category, QStringLiteral("settings"));
            EXPECT_EQ(reporter.breadcrumbs[0].level, runtime::BreadcrumbLevel::info);
            EXPECT_EQ(reporter.breadcrumbs[0].message, QStringLiteral("First run - clearing keychain"));
        }

        // A second run finds the mark and does nothing.
        prefs.operations.clear();
        reporter.breadcrumbs.clear();
        runToEnd(Settings::clearKeychainOnFirstRun());
        EXPECT_TRUE(prefs.operations.isEmpty());
        EXPECT_TRUE(reporter.breadcrumbs.empty());
    }
}

} // namespace
} // namespace velmor
