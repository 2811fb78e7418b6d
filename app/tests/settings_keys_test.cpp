/*
 * Drives Settings against fake preference and secure stores on virtual time and checks which keys
 * a setter writes, in which form, and what the getters make of stored text. A test either runs a
 * setter's task to its end and inspects the fake's values and operation log, or plants a value and
 * calls the getter. Writes queue on one chain shared by the whole process, so several tests start
 * two operations before either has run and check that the later one sees the earlier one's result.
 * Keys come plain, with an environment prefix or with an environment and account prefix, so the
 * environment must be selected before Settings is fetched.
 */
#include "config/app_environment.h"
#include "config/settings.h"
#include "runtime/errors.h"
#include "support/fake_stores.h"
#include "testing/virtual_time.h"
#include "util/json_errors.h"

#include <QJsonDocument>
#include <QJsonObject>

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

// Prefix of account-bound keys while nobody is signed in, so the kill switch is expected under
// env_production_account_signed_out_kill_switch_enabled. It holds only for the production
// environment that SetUp selects and stops matching once a test signs in.
const QString kAccount = QStringLiteral("env_production_account_signed_out_");

// Parsing first makes comparisons independent of member order and spacing. Text that is not JSON,
// or is a list, comes back as an empty object, so damaged text fails a comparison with a non-empty
// object instead of throwing.
QJsonObject jsonObjectOf(const QVariant &stored) {
    return QJsonDocument::fromJson(stored.toString().toUtf8()).object();
}

// Members are destroyed in reverse order, so the Settings pointer is released before the two fakes
// and the fakes before the virtual-time base.
class SettingsKeysTest : public testing::VirtualTimeTest {
protected:
    // Settings::of() is given no environment here, so the selection has to come first; the
    // env_production_ keys expected below depend on it.
    void SetUp() override {
        AppEnvironment::select(AppEnvironment::production());
        settings = Settings::of();
    }
    // The chain outlives a single test, so it is emptied while the fakes and the virtual clock
    // still exist. A write left over would otherwise run after the stores of this test are gone.
    void TearDown() override {
        runToEnd(Settings::drainWrites());
        VirtualTimeTest::TearDown();
    }

    // Holds the stored values and a log of changes as "set key=value" or "remove key". A key in
    // failingKeys makes the write throw, one in refusedKeys makes the store answer "not written"
    // and leaves no log entry, and writeDelay makes writes take virtual time.
    FakePreferenceStore prefs;
    FakeSecureStore secure;
    std::shared_ptr<Settings> settings;
};

// Missing keys are an ordinary state on first start: the getters answer with no value, ascending
// order, an empty list or false, and do not throw. For favourites this differs from a key that
// exists with empty text, which is a format error further down.
TEST_F(SettingsKeysTest, EveryOptionalValueIsAbsentWithNothingStored) {
    EXPECT_EQ(settings->readCurrentColorsTheme(), std::nullopt);
    EXPECT_EQ(settings->getPreferredLocaleCode(), std::nullopt);
    EXPECT_EQ(settings->getUsageStatisticsActiveDay(), std::nullopt);
    EXPECT_EQ(settings->getServersOrderBy(), ServersOrder::asc);
    EXPECT_EQ(settings->getFavoriteServers(), QStringList{});
    EXPECT_EQ(settings->getLastVpnServer(), std::nullopt);
    EXPECT_EQ(settings->getLastSelectedVpnServer(), std::nullopt);
    EXPECT_FALSE(settings->hasUserSelectedVpnServer());
    EXPECT_EQ(settings->getDoubleVpnChoice("home"), std::nullopt);
}

// Each flag: its default with nothing stored, then the key and stored form a change writes,
// then the changed value read back.
TEST_F(SettingsKeysTest, FlagsDefaultAndStoreUnderTheirKeys) {
    // The change has to move the flag away from its default; writing the default could not be told
    // from writing nothing when the flag is read back.
    struct Case {
        const char *label;
        std::function<Task<bool>(Settings &)> change; // to the value that is not the default
        std::function<bool(const Settings &)> read;
        bool byDefault;
        QString key;
        // What lies in the store, which need not equal the flag's new value: switching usage
        // statistics off stores true under usage_statistics_off.
        bool stored;
    };
    // The key column also fixes the scope of a flag. Plain keys are shared by all environments and
    // accounts, the e-mail confirmation belongs to the environment, and keys with kAccount follow
    // the signed-in account. Changing a key here means existing users lose the value stored under
    // the old one.
    const std::vector<Case> cases = {
        {"notification onboarding", [](Settings &s) { return s.setHasSeenNotificationOnboarding(); },
         [](const Settings &s) { return s.hasSeenNotificationOnboarding(); }, false, "has_seen_notification_onboarding",
         true},
        {"keep in tray", [](Settings &s) { return s.setKeepInTray(true); },
         [](const Settings &s) { return s.getKeepInTray(); }, false, "keep_in_tray", true},
        {"keep in tray prompt", [](Settings &s) { return s.setKeepInTrayPromptAnswered(); },
         [](const Settings &s) { return s.hasAnsweredKeepInTrayPrompt(); }, false, "keep_in_tray_prompt_answered",
         true},
        {"usage statistics, stored negated", [](Settings &s) { return s.setUsageStatisticsEnabled(false); },
         [](const Settings &s) { return s.getUsageStatisticsEnabled(); }, true, "usage_statistics_off", true},
        {"usage statistics notice", [](Settings &s) { return s.setUsageStatisticsNoticeSeen(); },
         [](const Settings &s) { return s.hasSeenUsageStatisticsNotice(); }, false, "usage_statistics_notice_seen",
         true},
        {"filtering DNS", [](Settings &s) { return s.setUseVelmorDns(false); },
         [](const Settings &s) { return s.getUseVelmorDns(); }, true, "use_velmor_dns", false},
        {"applied filtering DNS", [](Settings &s) { return s.setAppliedUseVelmorDns(false); },
         [](const Settings &s) { return s.getAppliedUseVelmorDns(); }, true, "applied_use_velmor_dns", false},
        {"nested tunnel", [](Settings &s) { return s.setVpnNestedTunnel(true); },
         [](const Settings &s) { return s.getVpnNestedTunnel(); }, false, kAccount + "vpn_nested_tunnel", true},
        {"auto-connect", [](Settings &s) { return s.setAutoConnectEnabled(true); },
         [](const Settings &s) { return s.getAutoConnectEnabled(); }, false, kAccount + "auto_connect_enabled", true},
        {"device id adopted", [](Settings &s) { return s.setDeviceUuidAdopted(); },
         [](const Settings &s) { return s.getDeviceUuidAdopted(); }, false, kAccount + "device_uuid_adopted", true},
        {"kill switch", [](Settings &s) { return s.setKillSwitchEnabled(true); },
         [](const Settings &s) { return s.getKillSwitchEnabled(); }, false, kAccount + "kill_switch_enabled", true},
        {"connect block held", [](Settings &s) { return s.setConnectBlockHeld(true); },
         [](const Settings &s) { return s.getConnectBlockHeld(); }, false, kAccount + "connect_block_held", true},
        {"local network", [](Settings &s) { return s.setAllowLocalNetworkEnabled(false); },
         [](const Settings &s) { return s.getAllowLocalNetworkEnabled(); }, true, kAccount + "allow_local_network",
         false},
        {"biometric", [](Settings &s) { return s.setBiometricEnabled(true); },
         [](const Settings &s) { return s.getBiometricEnabled(); }, false, kAccount + "biometric_enabled", true},
        {"profile setup", [](Settings &s) { return s.setHasCompletedVpnProfileSetup(); },
         [](const Settings &s) { return s.hasCompletedVpnProfileSetup(); }, false,
         kAccount + "has_completed_vpn_profile_setup", true},
        {"e-mail confirmation", [](Settings &s) { return s.saveEmailConfirmationPending(); },
         [](const Settings &s) { return s.getEmailConfirmationPending(); }, false,
         "env_production_email_confirmation_pending", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // One Settings object serves all the cases, so the default read next also shows that the
        // getter goes to the store and does not answer from an earlier case.
        prefs.values.clear();
        EXPECT_EQ(c.read(*settings), c.byDefault);
        EXPECT_TRUE(runToEnd(c.change(*settings)));
        // Comparing the complete key list, not just looking the key up, catches a setter that also
        // writes a second key or uses another scope.
        EXPECT_EQ(prefs.values.keys(), QStringList{c.key});
        EXPECT_EQ(prefs.values.value(c.key), QVariant(c.stored));
        EXPECT_EQ(c.read(*settings), !c.byDefault);
    }
}

// Values that only other components (or nothing) write: read from what is stored.
TEST_F(SettingsKeysTest, ReadOnlyValuesFollowWhatIsStored) {
    // There is no setter to run for these values, so the case carries only the getter, the key and
    // the default.
    struct Case {
        const char *label;
        std::function<bool(const Settings &)> read;
        QString key;
        bool byDefault;
    };
    const std::vector<Case> cases = {
        {"location failover, stored negated", [](const Settings &s) { return s.getLocationFailoverEnabled(); },
         kAccount + "location_failover_off", true},
        {"two-factor", [](const Settings &s) { return s.getTwoFactorEnabled(); }, kAccount + "two_factor_enabled",
         false},
        {"grouped servers", [](const Settings &s) { return s.getServersGrouped(); }, "server_grouped", false},
        {"was connected", [](const Settings &s) { return s.wasVpnConnected(); }, kAccount + "vpn_was_connected", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        prefs.values.clear();
        EXPECT_EQ(c.read(*settings), c.byDefault);
        // Storing true flips both kinds of flag: two_factor_enabled goes from false to true, while
        // location_failover_off turns failover from its default true to false.
        prefs.values.insert(c.key, true);
        EXPECT_EQ(c.read(*settings), !c.byDefault);
    }
}

// The stored text is compared as it is, without trimming or folding case. Whatever is not exactly
// "desc" falls back to ascending, so damaged text never makes the getter fail.
TEST_F(SettingsKeysTest, OnlyAnExactDescOrdersDescending) {
    const std::vector<std::pair<QString, ServersOrder>> cases = {
        {"desc", ServersOrder::desc}, {"DESC", ServersOrder::asc}, {" desc", ServersOrder::asc},
        {"asc", ServersOrder::asc},   {"", ServersOrder::asc},
    };
    for (const auto &[stored, order] : cases) {
        SCOPED_TRACE(stored.toStdString());
        prefs.values.insert("servers_order_by", stored);
        EXPECT_EQ(settings->getServersOrderBy(), order);
    }
}

// The theme is stored with its type name in front, as in "AppTheme.dark". That text is the stored
// format, so renaming the enum must not change it.
TEST_F(SettingsKeysTest, ThemeRoundTripsAndUnknownTextIsNoTheme) {
    runToEnd(settings->saveCurrentColorsTheme(AppTheme::dark));
    EXPECT_EQ(prefs.values.value("theme_colors_data"), QVariant("AppTheme.dark"));
    EXPECT_EQ(settings->readCurrentColorsTheme(), AppTheme::dark);
    runToEnd(settings->saveCurrentColorsTheme(AppTheme::light));
    EXPECT_EQ(prefs.values.value("theme_colors_data"), QVariant("AppTheme.light"));
    EXPECT_EQ(settings->readCurrentColorsTheme(), AppTheme::light);

    // Near misses give no theme rather than a guessed one: wrong case, a missing prefix, a
    // well-formed but unknown name, and empty text.
    for (const char *stored : {"AppTheme.Dark", "dark", "AppTheme.system", ""}) {
        SCOPED_TRACE(stored);
        prefs.values.insert("theme_colors_data", QString::fromLatin1(stored));
        EXPECT_EQ(settings->readCurrentColorsTheme(), std::nullopt);
    }
}

TEST_F(SettingsKeysTest, AnEmptyOrMissingLocaleCodeRemovesTheOverride) {
    // Empty text and no value at all both mean "no override". The code is saved anew in each pass
    // so that the second pass has something to remove as well.
    for (const std::optional<QString> &cleared : {std::optional<QString>(""), std::optional<QString>()}) {
        runToEnd(settings->savePreferredLocaleCode("de"));
        EXPECT_EQ(settings->getPreferredLocaleCode(), QStringLiteral("de"));
        EXPECT_TRUE(runToEnd(settings->savePreferredLocaleCode(cleared)));
        EXPECT_FALSE(prefs.values.contains("preferred_locale_code"));
        // The log tells a real removal from storing an empty text, which a getter could hide by
        // treating both as absent.
        EXPECT_EQ(prefs.operations.last(), QStringLiteral("remove preferred_locale_code"));
    }
}

// The day has to be in the form yyyy-MM-dd and exist in the calendar, and the setter rejects
// anything else with invalid_argument.
TEST_F(SettingsKeysTest, UsageDayAcceptsOnlyACalendarDate) {
    EXPECT_TRUE(runToEnd(settings->setUsageStatisticsActiveDay("2026-02-28")));
    EXPECT_EQ(settings->getUsageStatisticsActiveDay(), QStringLiteral("2026-02-28"));
    // The first entry has the right form but names a day February does not have; the others are a
    // month without its leading zero, another notation, empty text and a date followed by a time.
    for (const char *bad : {"2026-02-30", "2026-2-28", "28.02.2026", "", "2026-02-28T00:00"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(runToEnd(settings->setUsageStatisticsActiveDay(bad)), std::invalid_argument);
    }
    // One entry for the one good date: the five rejected calls threw before anything was written,
    // so the stored day stays as it was.
    EXPECT_EQ(prefs.operations.size(), 1);
}

// All choices share one JSON object, keyed by network name. Reading is lenient: unusable text
// counts as nothing stored, and a bad entry is dropped without taking its neighbours along. In the
// mixed case "home" still gives stay while "office":3 gives no choice.
TEST_F(SettingsKeysTest, DoubleVpnChoicesSurviveBadStoredText) {
    struct Case {
        const char *label;
        std::optional<QString> stored;
        std::optional<RememberedDoubleVpnChoice> home;
        std::optional<RememberedDoubleVpnChoice> office;
    };
    const std::vector<Case> cases = {
        {"nothing stored", std::nullopt, std::nullopt, std::nullopt},
        {"not JSON", "{home: stay", std::nullopt, std::nullopt},
        {"a list", R"(["stay"])", std::nullopt, std::nullopt},
        {"a non-text entry is dropped", R"({"home":"stay","office":3})", RememberedDoubleVpnChoice::stay, std::nullopt},
        {"both names", R"({"home":"connectAnyway","office":"stay"})", RememberedDoubleVpnChoice::connectAnyway,
         RememberedDoubleVpnChoice::stay},
        {"unknown and wrongly cased names", R"({"home":"maybe","office":"Stay"})", std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        prefs.values.clear();
        // With no stored text the key stays absent, which is a different case from a key holding
        // empty text.
        if (c.stored) {
            prefs.values.insert("env_production_double_vpn_choices", *c.stored);
        }
        EXPECT_EQ(settings->getDoubleVpnChoice("home"), c.home);
        EXPECT_EQ(settings->getDoubleVpnChoice("office"), c.office);
    }
}

// Saving one choice means reading the object, changing one entry and writing it all back. The read
// must happen when the operation's turn comes, not when it is called: otherwise both saves would
// start from the object holding only "cafe", and the later write would wipe out "home".
TEST_F(SettingsKeysTest, DoubleVpnSavesReadTheStoredObjectInTheirTurn) {
    const QString key = QStringLiteral("env_production_double_vpn_choices");
    // The numeric entry is planted to show that a save drops unusable entries when it rewrites the
    // object, while the valid "cafe" entry is kept.
    prefs.values.insert(key, R"({"cafe":"stay","broken":1})");
    // The delay keeps the first write busy for a while, so the second save really has to wait for
    // it.
    prefs.writeDelay = 10ms;

    // Neither save has run when the other is called; both must survive.
    Started home(settings->saveDoubleVpnChoice("home", RememberedDoubleVpnChoice::connectAnyway));
    Started office(settings->saveDoubleVpnChoice("office", RememberedDoubleVpnChoice::stay));
    runToEnd(Settings::drainWrites());
    ASSERT_TRUE(home.done() && office.done());
    EXPECT_EQ(jsonObjectOf(prefs.values.value(key)),
              (QJsonObject{{"cafe", "stay"}, {"home", "connectAnyway"}, {"office", "stay"}}));

    // Forgetting a network without an entry rewrites the object unchanged.
    const QJsonObject before = jsonObjectOf(prefs.values.value(key));
    // No choice means "forget this network". The call reports success even when there was nothing
    // to forget.
    EXPECT_TRUE(runToEnd(settings->saveDoubleVpnChoice("airport", std::nullopt)));
    EXPECT_EQ(jsonObjectOf(prefs.values.value(key)), before);

    EXPECT_TRUE(runToEnd(settings->saveDoubleVpnChoice("cafe", std::nullopt)));
    EXPECT_EQ(settings->getDoubleVpnChoice("cafe"), std::nullopt);
    EXPECT_EQ(settings->getDoubleVpnChoice("home"), RememberedDoubleVpnChoice::connectAnyway);

    // A save over unreadable text starts from an empty object, so only the new entry is left
    // afterwards and the choice for "office" is gone with the damaged text.
    prefs.values.insert(key, "not json");
    EXPECT_TRUE(runToEnd(settings->saveDoubleVpnChoice("home", RememberedDoubleVpnChoice::stay)));
    EXPECT_EQ(jsonObjectOf(prefs.values.value(key)), (QJsonObject{{"home", "stay"}}));
}

// The record consists of a connected flag and the last location. Disconnecting changes only the
// flag, so the location can still be offered later; only the explicit clear removes it, along with
// the nested tunnel flag.
TEST_F(SettingsKeysTest, ConnectionRecordKeepsTheLastLocationUntilCleared) {
    runToEnd(settings->saveVpnConnectionState(true, QStringLiteral("de-fra")));
    runToEnd(settings->setVpnNestedTunnel(true));
    EXPECT_TRUE(settings->wasVpnConnected());
    EXPECT_EQ(settings->getLastVpnServer(), QStringLiteral("de-fra"));

    // Passing no location leaves the stored one alone; it does not remove it.
    runToEnd(settings->saveVpnConnectionState(false, std::nullopt));
    EXPECT_FALSE(settings->wasVpnConnected());
    EXPECT_EQ(settings->getLastVpnServer(), QStringLiteral("de-fra"));

    // Emptied so that the comparison below sees only the three removals of the clear, in their
    // order.
    prefs.operations.clear();
    runToEnd(settings->clearVpnConnectionState());
    EXPECT_EQ(prefs.operations,
              (QStringList{"remove " + kAccount + "vpn_was_connected", "remove " + kAccount + "vpn_last_server",
                           "remove " + kAccount + "vpn_nested_tunnel"}));
    EXPECT_EQ(settings->getLastVpnServer(), std::nullopt);
    EXPECT_FALSE(settings->getVpnNestedTunnel());
}

// The flag's write throws, yet the location behind it is still written and the caller still gets
// the error. After such a failure the store can hold half of an operation: here the location is
// nl-ams while the flag still reads false.
TEST_F(SettingsKeysTest, AFailedWriteOfAMultiWriteOperationStillLetsTheOthersRun) {
    prefs.failingKeys.insert(kAccount + "vpn_was_connected");
    EXPECT_THROW(runToEnd(settings->saveVpnConnectionState(true, QStringLiteral("nl-ams"))), std::runtime_error);
    EXPECT_EQ(settings->getLastVpnServer(), QStringLiteral("nl-ams"));
    EXPECT_FALSE(settings->wasVpnConnected());
}

// A store that answers "not written" fails the operation like one that throws; the other
// writes of the operation still land.
TEST_F(SettingsKeysTest, ARefusedWriteFailsItsMultiWriteOperation) {
    struct Case {
        const char *label;
        std::function<Task<void>(Settings &)> run;
        // Given without the account prefix, because it is also the text the error message has to
        // contain.
        QString refused;
        // The log entries expected in spite of the refusal; the refused write itself is missing
        // from it.
        QStringList landed;
    };
    // The refusal is placed at different positions: first of three when clearing, in the middle
    // for the last selection, and last of two in the other cases. The saved_at time is the start
    // of the virtual clock, as nothing here advances it.
    const std::vector<Case> cases = {
        {"connection record",
         [](Settings &s) { return s.saveVpnConnectionState(true, QStringLiteral("nl-ams")); },
         "vpn_last_server",
         {"set " + kAccount + "vpn_was_connected=true"}},
        {"clearing the connection record",
         [](Settings &s) { return s.clearVpnConnectionState(); },
         "vpn_was_connected",
         {"remove " + kAccount + "vpn_last_server", "remove " + kAccount + "vpn_nested_tunnel"}},
        {"last selection",
         [](Settings &s) { return s.saveLastSelectedVpnServer(QStringLiteral("se-sto")); },
         "vpn_last_selected_server_source",
         {"set " + kAccount + "vpn_last_selected_server=se-sto",
          "set " + kAccount + "vpn_last_selected_server_saved_at=2026-01-01T00:00:00.000Z"}},
        {"retired DNS overrides",
         [](Settings &s) { return s.removeRetiredDnsOverrides(); },
         "malware_protection_enabled",
         {"remove " + kAccount + "ad_blocker_enabled"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        prefs.operations.clear();
        // Assigning replaces the set, so the key refused in the previous case works again in this
        // one.
        prefs.refusedKeys = {kAccount + c.refused};
        // Caught by hand, as the message is checked too: it must name the refused key. Returning
        // normally is the failure here, hence the ADD_FAILURE after the call.
        try {
            runToEnd(c.run(*settings));
            ADD_FAILURE() << "reported as written";
        } catch (const std::runtime_error &error) {
            EXPECT_TRUE(QString::fromUtf8(error.what()).contains(c.refused)) << error.what();
        }
        EXPECT_EQ(prefs.operations, c.landed);
    }
    prefs.refusedKeys.clear();
    // With nothing refused any more this must finish without throwing, which shows that the
    // earlier failures did not stick to the write chain.
    runToEnd(settings->clearVpnConnectionState());
}

// A selection is three entries: the location, who chose it and when. The time is written in UTC
// with milliseconds, so it does not depend on the time zone of the machine.
TEST_F(SettingsKeysTest, LastSelectionIsMarkedAsTheUsersWithAUtcTime) {
    scheduler.advance(3723456ms); // 01:02:03.456 on the virtual clock's first day
    runToEnd(settings->saveLastSelectedVpnServer("se-sto"));

    EXPECT_EQ(prefs.operations,
              (QStringList{"set " + kAccount + "vpn_last_selected_server=se-sto",
                           "set " + kAccount + "vpn_last_selected_server_source=user",
                           "set " + kAccount + "vpn_last_selected_server_saved_at=2026-01-01T01:02:03.456Z"}));
    EXPECT_EQ(settings->getLastSelectedVpnServer(), QStringLiteral("se-sto"));
    EXPECT_TRUE(settings->hasUserSelectedVpnServer());

    // The answer depends on the source entry, not on whether a location is stored: the location is
    // still there, but with "auto" it no longer counts as the user's choice.
    prefs.values.insert(kAccount + "vpn_last_selected_server_source", "auto");
    EXPECT_FALSE(settings->hasUserSelectedVpnServer());
}

// Duplicates are dropped at their later positions, so the first mention decides the order: us-nyc,
// de-fra, us-nyc is stored as us-nyc, de-fra.
TEST_F(SettingsKeysTest, FavouritesAreAnOrderedSetStoredAsAJsonList) {
    runToEnd(settings->saveFavoriteServers({"us-nyc", "de-fra", "us-nyc"}));
    EXPECT_EQ(prefs.values.value(kAccount + "favorite_servers"), QVariant(R"(["us-nyc","de-fra"])"));
    EXPECT_EQ(settings->getFavoriteServers(), (QStringList{"us-nyc", "de-fra"}));

    // The getter removes duplicates by itself as well, so a list stored with them, b a b c a,
    // still reads as b a c.
    prefs.values.insert(kAccount + "favorite_servers", R"(["b","a","b","c","a"])");
    EXPECT_EQ(settings->getFavoriteServers(), (QStringList{"b", "a", "c"}));

    // Reading is strict here, unlike for the double VPN choices: one entry that is not text makes
    // the whole list a FormatError, and so does empty text. Callers of getFavoriteServers have to
    // expect it.
    for (const char *stored : {"", "not json", R"({"a":"b"})", R"("a")", R"(["a",1])", R"(["a",null])"}) {
        SCOPED_TRACE(stored);
        prefs.values.insert(kAccount + "favorite_servers", QString::fromLatin1(stored));
        EXPECT_THROW(settings->getFavoriteServers(), FormatError);
    }
}

// A claim hands out a new revision number and thereby outdates the ones before it. The clear
// compares its number when its turn comes, so a claim made while it waits still stops it.
TEST_F(SettingsKeysTest, ClearingFavouritesChecksTheRevisionInItsTurn) {
    const QString key = kAccount + "favorite_servers";
    prefs.values.insert(key, R"(["a"])");

    // Claimed and queued in time, but another claim comes before the write's turn.
    const int claimed = settings->claimAuthRevision();
    Started stale(settings->clearFavoriteServers(claimed));
    settings->claimAuthRevision();
    // Driven by condition because the task is expected to fail; its error is examined afterwards
    // through the Started object.
    testing::driveUntil([&] { return stale.done(); });
    ASSERT_TRUE(stale.failed());
    try {
        std::rethrow_exception(stale.error());
    } catch (const runtime::StateError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Account session changed."));
    }
    EXPECT_TRUE(prefs.values.contains(key));

    // Claiming in the argument makes the number the newest one when the clear runs, so the same
    // call now goes through.
    EXPECT_TRUE(runToEnd(settings->clearFavoriteServers(settings->claimAuthRevision())));
    EXPECT_FALSE(prefs.values.contains(key));
    EXPECT_EQ(settings->getFavoriteServers(), QStringList{});
}

// Only the e-mail matters to these tests, because the account part of the keys is derived from it.
// The two names and the refresh token stay unset.
SignInResponse signInAs(const QString &email) {
    SignInResponse signIn;
    signIn.accessToken = QStringLiteral("access");
    signIn.user = User{std::nullopt, std::nullopt, email};
    return signIn;
}

// Signing in switches the account part of the keys. Values of the previous account are neither
// copied nor deleted, so they reappear when that account signs in again.
TEST_F(SettingsKeysTest, EachAccountSeesOnlyItsOwnValues) {
    runToEnd(settings->saveSignInData(signInAs("user@example.com")));
    runToEnd(settings->setKillSwitchEnabled(true));
    runToEnd(settings->setAutoConnectEnabled(true));
    runToEnd(settings->saveFavoriteServers({"de-fra"}));

    runToEnd(settings->saveSignInData(signInAs("other@example.com")));
    // The second account starts from the defaults although the first one has just switched both
    // flags on.
    EXPECT_FALSE(settings->getKillSwitchEnabled());
    EXPECT_FALSE(settings->getAutoConnectEnabled());
    EXPECT_EQ(settings->getFavoriteServers(), QStringList{});
    runToEnd(settings->saveFavoriteServers({"us-nyc"}));

    // The same account, written differently at sign-in.
    runToEnd(settings->saveSignInData(signInAs("  User@EXAMPLE.com ")));
    // Spaces around the address and its case do not count, so this sign-in leads back to the first
    // account's keys.
    EXPECT_TRUE(settings->getKillSwitchEnabled());
    EXPECT_TRUE(settings->getAutoConnectEnabled());
    EXPECT_EQ(settings->getFavoriteServers(), QStringList{"de-fra"});

    runToEnd(settings->saveSignInData(signInAs("other@example.com")));
    EXPECT_EQ(settings->getFavoriteServers(), QStringList{"us-nyc"});
}

// The kill switch entry is a bystander: it belongs to the same account and must survive, so the
// clean-up has to name its keys and not sweep the prefix.
TEST_F(SettingsKeysTest, RetiredDnsOverridesAreRemovedInOrder) {
    prefs.values.insert(kAccount + "ad_blocker_enabled", true);
    prefs.values.insert(kAccount + "malware_protection_enabled", true);
    prefs.values.insert(kAccount + "kill_switch_enabled", true);

    runToEnd(settings->removeRetiredDnsOverrides());

    EXPECT_EQ(prefs.operations, (QStringList{"remove " + kAccount + "ad_blocker_enabled",
                                             "remove " + kAccount + "malware_protection_enabled"}));
    EXPECT_EQ(prefs.values.keys(), QStringList{kAccount + "kill_switch_enabled"});
}

// Secure store writes queue on the same chain as preference writes, so their order across the two
// stores is the order of the calls.
TEST_F(SettingsKeysTest, TheLegacyPeerRecordIsWrittenOrDeletedOnTheChain) {
    const QString key = QStringLiteral("env_production_windows_last_peer");
    prefs.writeDelay = 10ms;
    Started before(settings->setKeepInTray(true));
    Started peer(settings->saveLastFirewallPeer(QStringLiteral("peer")));
    testing::flush();
    EXPECT_TRUE(secure.operations.isEmpty()); // waits for the preference write ahead of it
    runToEnd(Settings::drainWrites());
    EXPECT_EQ(secure.items.value(key), QStringLiteral("peer"));

    // No peer means delete, so the record does not stay behind as an empty item.
    runToEnd(settings->saveLastFirewallPeer(std::nullopt));
    EXPECT_FALSE(secure.items.contains(key));
    EXPECT_EQ(secure.operations, (QStringList{"write " + key, "delete " + key}));

    // The record is already gone at this point, yet the deletion is still sent to the store and
    // its error reaches the caller.
    secure.failingKeys.insert(key);
    EXPECT_THROW(runToEnd(settings->saveLastFirewallPeer(std::nullopt)), runtime::PlatformError);
}

} // namespace
} // namespace velmor
