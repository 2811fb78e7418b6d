// The shell's rules without widgets: the route table, the theme state holder and the look's
// mode, the build-configuration check.

#include "blocs/theme/theme_cubit.h"
#include "config/app_environment.h"
#include "config/settings.h"
#include "navigation/route_names.h"
#include "navigation/route_table.h"
#include "runtime/errors.h"
#include "shell/security_checks.h"
#include "shell/session_view.h"
#include "support/fake_stores.h"
#include "testing/virtual_time.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

using testing::flush;
using testing::runToEnd;
using testing::Started;

// --- Route table -------------------------------------------------------------------------------

TEST(RouteTableTest, EveryKnownNameBuildsItsViewAndEveryOtherTheAuthGateAsUnknown) {
    // The flag in expected marks an unknown name. "/" and "/dashboard" both lead to the auth gate,
    // and only this flag tells them apart.
    struct Case {
        const char *name;
        ResolvedRoute expected;
    };
    const std::vector<Case> cases = {
        {"/", {RouteView::authGate, false}},
        {"/login", {RouteView::login, false}},
        {"/main", {RouteView::mainGate, false}},
        {"/register", {RouteView::registration, false}},
        {"/reset-password", {RouteView::resetPassword, false}},
        {"/onboarding/notifications", {RouteView::notificationOnboarding, false}},
        {"/onboarding/vpn-profile", {RouteView::vpnProfileOnboarding, false}},
        {"/welcome", {RouteView::welcome, false}},
        {"/sign-in", {RouteView::signInMethods, false}},
        {"/sign-in/device", {RouteView::deviceSignIn, false}},
        {"/sign-in/approve-device", {RouteView::approveDevice, false}},
        {"/sign-in/email", {RouteView::emailStep, false}},
        {"/sign-in/email/code", {RouteView::emailCode, false}},
        // Names are exact: no folding of case, slashes or blanks.
        {"/Welcome", {RouteView::authGate, true}},
        {"/welcome/", {RouteView::authGate, true}},
        {" /main", {RouteView::authGate, true}},
        {"", {RouteView::authGate, true}},
        {"/onboarding", {RouteView::authGate, true}},
        {"/dashboard", {RouteView::authGate, true}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolveRoute(QString::fromUtf8(c.name)), c.expected);
    }
    // Equals the number of rows above whose flag is false, so a route added to the table without a
    // row here makes this fail.
    EXPECT_EQ(knownRouteNames().size(), 13);
    // The two signed-out routes differ on purpose of use: a start opens the welcome view, a return
    // goes to the choice of sign-in methods. Both names must stay in the table above, or they
    // would resolve to the auth gate as unknown.
    EXPECT_EQ(routes::signedOutStartRoute(), QStringLiteral("/welcome"));
    EXPECT_EQ(routes::signedOutReturnRoute(), QStringLiteral("/sign-in"));
}

// --- Theme ----------------------------------------------------------------------------------------

class ThemeCubitTest : public testing::VirtualTimeTest {
protected:
    // A constructor body runs after the members are built, so the fake store exists before the
    // environment is selected.
    ThemeCubitTest() { AppEnvironment::select(AppEnvironment::production()); }
    // The body runs before prefs is destroyed, so a write still in the chain finishes against a
    // live store.
    ~ThemeCubitTest() override { runToEnd(Settings::drainWrites()); }

    testing::FakePreferenceStore prefs;
    // A bare name with no environment or account prefix, the same shape as the other global
    // settings.
    const QString key = QStringLiteral("theme_colors_data");
};

// Only the exact texts "AppTheme.light" and "AppTheme.dark" count as a choice. Anything else, such
// as "light" or "AppTheme.Light", is treated like a missing entry: dark, and not chosen by the
// user.
TEST_F(ThemeCubitTest, InitializeTakesOnlyTheTwoStoredTextForms) {
    struct Case {
        std::optional<QString> stored;
        ThemeState expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, {.isDark = true, .isUserChosen = false}},
        {QStringLiteral("AppTheme.light"), {.isDark = false, .isUserChosen = true}},
        {QStringLiteral("AppTheme.dark"), {.isDark = true, .isUserChosen = true}},
        {QStringLiteral("light"), {.isDark = true, .isUserChosen = false}},
        {QStringLiteral("AppTheme.Light"), {.isDark = true, .isUserChosen = false}},
        {QString(), {.isDark = true, .isUserChosen = false}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored.value_or(QStringLiteral("<nothing>")).toStdString());
        prefs.values.clear();
        if (c.stored) {
            prefs.values.insert(key, *c.stored);
        }
        // A new cubit for each case, since one that already holds a choice would not take the
        // stored value.
        ThemeCubit cubit;
        runToEnd(cubit.initialize());
        EXPECT_EQ(cubit.state(), c.expected);
    }
}

TEST_F(ThemeCubitTest, SetThemePublishesAtOnceAndStoresTheTextForm) {
    ThemeCubit cubit;
    std::vector<ThemeState> published;
    // The single entry expected in published at the end of this step shows two things: listening
    // does not replay the current state, and the finished write does not publish the choice a
    // second time.
    auto subscription = cubit.listen([&](const ThemeState &state) { published.push_back(state); });
    // Opens a gap between publishing and storing, so the checks right after the call see the new
    // state while the key is still absent.
    prefs.writeDelay = std::chrono::milliseconds(500);

    Started<void> setting(cubit.setTheme(AppTheme::light));
    EXPECT_EQ(cubit.state(), (ThemeState{.isDark = false, .isUserChosen = true}));
    EXPECT_FALSE(prefs.values.contains(key));
    runToEnd(Settings::drainWrites());
    // The value is stored once the chain is idle, but the setTheme task waiting on it may still
    // need a turn to finish.
    flush();
    ASSERT_TRUE(setting.done());
    EXPECT_FALSE(setting.failed());
    EXPECT_EQ(prefs.values.value(key).toString(), QStringLiteral("AppTheme.light"));
    EXPECT_EQ(published, (std::vector<ThemeState>{{.isDark = false, .isUserChosen = true}}));

    runToEnd(cubit.setTheme(AppTheme::dark));
    EXPECT_EQ(prefs.values.value(key).toString(), QStringLiteral("AppTheme.dark"));
    EXPECT_EQ(cubit.state(), (ThemeState{.isDark = true, .isUserChosen = true}));
}

TEST_F(ThemeCubitTest, AChoiceMadeBeforeTheStoredOneIsReadStands) {
    prefs.values.insert(key, QStringLiteral("AppTheme.dark"));
    ThemeCubit cubit;
    // Starting the task is enough, because the choice enters the state during the call.
    // initialize() then has to leave a state with isUserChosen set alone, whatever it reads from
    // the store.
    Started<void> choosing(cubit.setTheme(AppTheme::light));
    runToEnd(cubit.initialize());
    EXPECT_EQ(cubit.state(), (ThemeState{.isDark = false, .isUserChosen = true}));
}

// Settings reports a refused write as false and a throwing store as a failed task; setTheme turns
// both into an exception for its caller. The published theme is not rolled back, so the choice
// holds for this cubit although nothing was stored, and a later one would start from the default.
TEST_F(ThemeCubitTest, AFailedWriteReachesTheCallerAndKeepsThePublishedChoice) {
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "the store throws" : "the store refuses");
        // Both sets are emptied so that each pass meets just one kind of failure.
        prefs.refusedKeys.clear();
        prefs.failingKeys.clear();
        (throws ? prefs.failingKeys : prefs.refusedKeys).insert(key);
        ThemeCubit cubit;
        EXPECT_ANY_THROW(runToEnd(cubit.setTheme(AppTheme::light)));
        EXPECT_EQ(cubit.state(), (ThemeState{.isDark = false, .isUserChosen = true}));
        EXPECT_FALSE(prefs.values.contains(key));
    }
}

// The system's setting counts only when auth is initialised, nobody is signed in and isUserChosen
// is false; in every other case isDark from the theme state decides. In the first row isDark is
// true, yet a light system gives light; with the user signed in, the same state stays dark.
TEST(ThemeModeTest, TheSystemDecidesOnlyForASignedOutUserWhoHasNotChosen) {
    struct Case {
        const char *name;
        // Filled by position in the rows below: isDark first, then isUserChosen. {true, false} is
        // therefore the default dark that nobody has picked.
        ThemeState theme;
        bool initialized;
        bool loggedIn;
        bool systemDark;
        bool expectedDark;
    };
    const std::vector<Case> cases = {
        {"signed out, not chosen, system light", {true, false}, true, false, false, false},
        {"signed out, not chosen, system dark", {true, false}, true, false, true, true},
        {"signed in, not chosen: the default dark", {true, false}, true, true, false, true},
        {"not yet initialised: the default dark", {true, false}, false, false, false, true},
        {"signed out, chosen light, system dark", {false, true}, true, false, true, false},
        {"signed out, chosen dark, system light", {true, true}, true, false, false, true},
        {"signed in, chosen light", {false, true}, true, true, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AuthCubitState auth;
        auth.initialized = c.initialized;
        auth.loggedIn = c.loggedIn;
        EXPECT_EQ(SessionView::usesDarkTheme(c.theme, auth, c.systemDark), c.expectedDark);
    }
}

// --- Build configuration ------------------------------------------------------------------------

QString configurationError(const QString &url) {
    try {
        SecurityChecks::validateSecurityConfig(url);
    } catch (const runtime::StateError &error) {
        return error.message();
    }
    return QString();
}

TEST(SecurityChecksTest, EmptyAndLoopbackAddressesAreRefusedWithTheirMessages) {
    AppEnvironment::select(AppEnvironment::production());
    // Both messages end with this sample command. It shows production's own base URL, not the
    // address being checked, so it is built once here.
    const QString example = QStringLiteral("  cmake -DBACKEND_BASE_URL=") + AppEnvironment::production().apiBaseUrl() +
                            QStringLiteral(" ...");
    const QString empty = configurationError(QString());
    // The whole text is compared, blank lines and indentation included, so a change of wording in
    // the check has to be repeated here.
    EXPECT_EQ(empty, QStringLiteral(u"\U0001F6A8 CONFIGURATION ERROR \U0001F6A8\n\n"
                                    "Production build detected with EMPTY backend URL.\n\n"
                                    "Required: Set BACKEND_BASE_URL via cmake -DBACKEND_BASE_URL=<address>\n") +
                         example + QStringLiteral("\n\nThe app cannot function without a valid API endpoint."));

    struct Case {
        const char *url;
        // True when the address must be refused with the LOCALHOST message; false when it must get
        // past the address checks.
        bool loopback;
    };
    const std::vector<Case> cases = {
        {"https://localhost/velmorvpnapi", true},
        {"http://127.0.0.1:8080/api", true},
        {"https://backend.example/10.0.2.2/api", true}, // anywhere, even in the path
        {"https://0.0.0.0/api", true},
        {"https://LOCALHOST/api", false}, // the check is case-sensitive
        {"https://127.0.0.2/api", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        const QString url = QString::fromUtf8(c.url);
        const QString message = configurationError(url);
        if (c.loopback) {
            // The message repeats the offending URL on an indented line of its own, which ties
            // each refusal to its case.
            EXPECT_EQ(message, QStringLiteral(u"\U0001F6A8 CONFIGURATION ERROR \U0001F6A8\n\n"
                                              "Production build detected with LOCALHOST backend URL:\n  ") +
                                   url +
                                   QStringLiteral("\n\nThis will not work on real devices.\n\n"
                                                  "Required: Set BACKEND_BASE_URL to production URL via "
                                                  "cmake -DBACKEND_BASE_URL=<address>\n") +
                                   example);
        } else {
            // Past the address checks only the build's pins can fail.
            EXPECT_FALSE(message.contains(QStringLiteral("CONFIGURATION ERROR"))) << message.toStdString();
        }
    }
}

} // namespace
} // namespace velmor
