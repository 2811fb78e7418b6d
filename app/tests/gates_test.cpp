// The auth gate and the main gate without widgets: the real account state holder over in-memory
// stores (offline, so the stored sign-in is trusted without the backend), the rest recorded.

#include "shell/gates.h"

#include "api/core/api.h"
#include "api/core/api_client.h"
#include "blocs/auth/auth_cubit.h"
#include "config/app_environment.h"
#include "config/environment_session.h"
#include "config/settings.h"
#include "runtime/errors.h"
#include "support/fake_stores.h"
#include "support/no_fingerprint.h"
#include "testing/console_capture.h"
#include "testing/virtual_time.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
using testing::flush;
using testing::runToEnd;

// The one address used for both the stored user and the email to confirm, so the route check in
// the email sign-in test can be built from it.
const QString kEmail = QStringLiteral("ada@example.com");

enum class Flag { set, unset, unreadable };

// Fixture holding one gate and what it works on. The settings, session and account state holder
// are real, while navigation, engine start, launch connect and splash removal only add to the
// fields at the bottom, which the tests then compare.
class AuthGateTest : public testing::VirtualTimeTest {
protected:
    // The set-up runs in the constructor body, when the fake stores and the console capture
    // declared below are already built.
    AuthGateTest() { newSession(); }

    // A fresh session, its settings and its backend client, as after an environment commit.
    void newSession() {
        // Null only on the first call, from the constructor. Later calls dispose the old client
        // before it is replaced.
        if (api) {
            api->dispose();
        }
        // The environment is selected first because the session is then read as the current one,
        // and the settings and the client are both made for that session.
        AppEnvironment::select(AppEnvironment::production());
        session = EnvironmentSession::current();
        settings = Settings::of(session);
        // Nothing listens there: offline, the account state holder never asks.
        api = std::make_shared<Api>(session, QStringLiteral("http://127.0.0.1:9/api"));
    }
    // The gate goes first, since its ports capture this fixture and share the account state
    // holder. The holder is closed before the pending settings writes are drained and released
    // only after that.
    ~AuthGateTest() override {
        gate.reset();
        if (auth) {
            auth->close();
        }
        TearDown();
        runToEnd(Settings::drainWrites());
        auth.reset();
        api->dispose();
    }

    // Waits for the save to end, so a gate started afterwards finds the sign-in in the store.
    void storeSignIn() {
        SignInResponse signIn;
        signIn.accessToken = QStringLiteral("access-1");
        signIn.tokenType = QStringLiteral("Bearer");
        signIn.user = User{QStringLiteral("Ada"), QStringLiteral("Lovelace"), kEmail};
        signIn.authProvenance = AuthProvenance::password;
        runToEnd(settings->saveSignInData(signIn));
    }

    // Replaces the fixture's holder. A test that needs the holder initialised early calls this
    // itself, and makeGate then uses that one.
    std::shared_ptr<AuthCubit> makeAuth() {
        auth = std::make_shared<AuthCubit>(AuthCubit::Dependencies{
            .api = api,
            .connectivity = [] { return ConnectivityState::none; },
            .biometric = std::make_shared<testing::NoFingerprint>(),
        });
        return auth;
    }

    void makeGate() {
        // An existing holder is reused, so a test that opens a new session must reset auth first
        // or the gate would listen to the holder of the old session.
        if (!auth) {
            makeAuth();
        }
        gate = std::make_unique<AuthGate>(AuthGate::Ports{
            .auth = auth,
            .session = session,
            .deferredInitialize = [this]() -> Task<void> {
                ++engineStarts;
                co_return;
            },
            .connectOnLaunch = [this]() -> Task<void> {
                ++launchConnects;
                co_return;
            },
            .autoConnectEnabled = [this] { return settings->getAutoConnectEnabled(); },
            .vpnProfileSetUp =
                [this] {
                    // Only the unreadable case is faked. Set and unset both read the real
                    // settings, so Flag::set has no effect unless the test also stores the flag.
                    if (flag == Flag::unreadable) {
                        throw runtime::StateError(QStringLiteral("store unreadable"));
                    }
                    return settings->hasCompletedVpnProfileSetup();
                },
            .isShown = [this] { return shown; },
            .navigate = [this](const QString &route) { routes << route; },
            .openConfirmEmailSignIn =
                [this](const QString &email, const QString &returnRoute) {
                    emailSignIns << email + QStringLiteral(" -> ") + returnRoute;
                },
            .removeSplash = [this] { ++splashRemovals; },
        });
        // Started here, so delays, stored values and flag must be in place before makeGate is
        // called.
        gate->start();
    }

    // Lets virtual time run until `limit`, in steps, as a user would wait.
    void waitFor(runtime::Duration limit) {
        // The end is fixed once. Each round runs what is ready and then moves the clock 100 ms, so
        // 3900ms takes 39 steps and a limit off that grid ends at the next full step.
        const auto end = scheduler.monotonic() + limit;
        while (scheduler.monotonic() < end) {
            flush();
            scheduler.advance(100ms);
        }
        // Runs the work that the last step of the clock made due.
        flush();
    }

    // Counts exact matches of the message. Category and level play no part.
    std::size_t breadcrumbs(const QString &message) const {
        return std::count_if(reporter.breadcrumbs.begin(), reporter.breadcrumbs.end(),
                             [&](const runtime::Breadcrumb &b) { return b.message == message; });
    }

    // The two stores and the console come before the session, settings and gate, so they are
    // destroyed after them.
    testing::FakePreferenceStore prefs;
    testing::FakeSecureStore secure;
    testing::ConsoleCapture console;
    std::shared_ptr<EnvironmentSession> session;
    std::shared_ptr<Settings> settings;
    std::shared_ptr<Api> api;
    std::shared_ptr<AuthCubit> auth;
    std::unique_ptr<AuthGate> gate;
    Flag flag = Flag::unset;
    bool shown = true;
    QStringList routes;
    QStringList emailSignIns;
    int engineStarts = 0;
    int launchConnects = 0;
    int splashRemovals = 0;
};

TEST_F(AuthGateTest, ASlowRestoreKeepsTheGateWaitingUntilItEnds) {
    storeSignIn();
    // Each keychain read takes 3 s: the first two reads time out (1 s, 2 s), the third ends at 6 s.
    secure.readDelay = 3s;
    makeGate();

    // At 5 s the third read is still running and the 4 s limit of the next test has passed. The
    // gate must still wait, because the holder is still initializing.
    waitFor(5s);
    EXPECT_TRUE(auth->initializing());
    EXPECT_TRUE(routes.isEmpty()) << routes.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(splashRemovals, 0);

    // Now 9 s in, past the end of the restore at 6 s. The profile flag was not stored, so the
    // route is the onboarding one.
    waitFor(4s);
    EXPECT_FALSE(auth->initializing());
    EXPECT_EQ(routes, QStringList{QStringLiteral("/onboarding/vpn-profile")});
    EXPECT_EQ(breadcrumbs(QStringLiteral("Auth gate timed out")), 0u);
    EXPECT_EQ(splashRemovals, 1);
    EXPECT_TRUE(gate->hasNavigated());

    // The cancelled wait never fires later.
    waitFor(10s);
    EXPECT_EQ(routes.size(), 1);
}

TEST_F(AuthGateTest, AnAccountStateInitialisedBeforeTheGateListensEndsOnTheTimer) {
    storeSignIn();
    makeAuth();
    // The holder finishes before the gate is started, so no change of state is left for the gate
    // to hear. Only its 4 s timer ends the wait, and it leads to the welcome screen although a
    // sign-in is stored.
    runToEnd(auth->initialize());
    ASSERT_TRUE(auth->state().initialized);
    makeGate();

    // 3.9 s is just short of the limit, and the 200 ms that follow cross it at 4.1 s.
    waitFor(3900ms);
    EXPECT_TRUE(routes.isEmpty());

    waitFor(200ms);
    EXPECT_EQ(routes, QStringList{QStringLiteral("/welcome")});
    EXPECT_EQ(breadcrumbs(QStringLiteral("Auth gate timed out")), 1u);
    const auto crumb = std::find_if(reporter.breadcrumbs.begin(), reporter.breadcrumbs.end(),
                                    [](const auto &b) { return b.message == QStringLiteral("Auth gate timed out"); });
    EXPECT_EQ(crumb->category, QStringLiteral("app.nav"));
    EXPECT_EQ(crumb->level, runtime::BreadcrumbLevel::warning);
    EXPECT_EQ(console.count(QStringLiteral("AuthGate: initialization timed out after 4s, proceeding to welcome")), 1);
    EXPECT_EQ(splashRemovals, 1);
    // The timer path does not start the engine, unlike the signed-in path in the next test.
    EXPECT_EQ(engineStarts, 0);
}

TEST_F(AuthGateTest, ASignedInUserLandsByTheVpnProfileFlag) {
    struct Case {
        const char *name;
        Flag flag;
        bool autoConnect;
        QString route;
    };
    // An unreadable flag counts as set up and leads to the main screen. Auto-connect is off in one
    // row and on in two, so the launch connect is checked both ways and on both routes.
    const std::vector<Case> cases = {
        {"flag set", Flag::set, false, QStringLiteral("/main")},
        {"flag not set", Flag::unset, true, QStringLiteral("/onboarding/vpn-profile")},
        {"flag unreadable", Flag::unreadable, true, QStringLiteral("/main")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Pending writes of the previous round end before the stores are cleared. A late one could
        // otherwise put an old value back.
        runToEnd(Settings::drainWrites());
        prefs.values.clear();
        secure.items.clear();
        newSession();
        storeSignIn();
        if (c.flag == Flag::set) {
            ASSERT_TRUE(runToEnd(settings->setHasCompletedVpnProfileSetup()));
        }
        if (c.autoConnect) {
            ASSERT_TRUE(runToEnd(settings->setAutoConnectEnabled(true)));
        }
        flag = c.flag;
        routes.clear();
        reporter.breadcrumbs.clear();
        console.lines().clear();
        engineStarts = 0;
        launchConnects = 0;
        // Makes makeGate build a holder for the new session instead of reusing the closed one.
        auth.reset();
        makeGate();

        waitFor(1s);
        EXPECT_EQ(routes, QStringList{c.route});
        EXPECT_EQ(breadcrumbs(QStringLiteral("Navigating to %1 (logged in)").arg(c.route)), 1u);
        EXPECT_EQ(engineStarts, 1);
        EXPECT_EQ(launchConnects, c.autoConnect ? 1 : 0);
        EXPECT_EQ(console.count(QStringLiteral("_AuthGate: failed to read VPN profile flag: store unreadable")),
                  c.flag == Flag::unreadable ? 1 : 0);
        // Same order as in the destructor: the gate goes before its holder is closed.
        gate.reset();
        auth->close();
    }
}

TEST_F(AuthGateTest, ASignedOutUserWithAnEmailToConfirmGoesToTheEmailSignIn) {
    // No sign-in is stored here. The pending confirmation and the login email together send the
    // user to the email sign-in, through its own port and not through navigate.
    ASSERT_TRUE(runToEnd(settings->saveEmailConfirmationPending()));
    runToEnd(settings->saveLoginEmail(kEmail));
    makeGate();

    waitFor(1s);
    EXPECT_TRUE(routes.isEmpty());
    EXPECT_EQ(emailSignIns, QStringList{kEmail + QStringLiteral(" -> /sign-in")});
    EXPECT_EQ(breadcrumbs(QStringLiteral("Navigating to the email sign-in (email not confirmed)")), 1u);
    EXPECT_EQ(engineStarts, 0);
}

TEST_F(AuthGateTest, ASignedOutUserGoesToTheWelcomeScreen) {
    makeGate();
    waitFor(1s);
    EXPECT_EQ(routes, QStringList{QStringLiteral("/welcome")});
    EXPECT_TRUE(emailSignIns.isEmpty());
    EXPECT_EQ(breadcrumbs(QStringLiteral("Navigating to /welcome (not logged in)")), 1u);
    EXPECT_EQ(splashRemovals, 1);
}

TEST_F(AuthGateTest, AGateNoLongerShownOrOfARetiredSessionNavigatesNowhere) {
    // Nothing is stored, so a live gate would go to the welcome screen. Each round takes away one
    // condition and leaves the other in place, so either one alone must stop the navigation.
    for (const bool retire : {false, true}) {
        SCOPED_TRACE(retire ? "session retired" : "gate gone");
        newSession();
        routes.clear();
        shown = true;
        auth.reset();
        // Keeps the restore running past makeGate, so the session is retired or the gate hidden
        // before there is a result to act on.
        secure.readDelay = 500ms;
        makeGate();
        if (retire) {
            session->retire();
        } else {
            shown = false;
        }
        // Long enough for both ways out, the end of the restore and the 4 s timer.
        waitFor(10s);
        EXPECT_TRUE(routes.isEmpty());
        gate.reset();
        auth->close();
    }
}

// --- Main gate -------------------------------------------------------------------------------------

TEST(MainGateTest, TheMainScreenWaitsForTheVpnProfileFlag) {
    struct Case {
        const char *name;
        std::optional<bool> flag; // none: unreadable
        bool shown;
        bool mainScreen;
        QStringList replaced;
    };
    // An unreadable flag opens the main screen, as at the auth gate. The last row has the flag
    // unset, so only the hidden gate keeps it from redirecting.
    const std::vector<Case> cases = {
        {"set", true, true, true, {}},
        {"not set", false, true, false, {QStringLiteral("/onboarding/vpn-profile")}},
        {"unreadable", std::nullopt, true, true, {}},
        {"gone", false, false, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // There is no fixture here, so each row installs its own reporter and console capture and
        // counts from zero.
        testing::RecordingReporter reporter;
        testing::ConsoleCapture console;
        bool mainScreen = false;
        QStringList replaced;
        MainGate gate(MainGate::Ports{
            .vpnProfileSetUp =
                [&] {
                    if (!c.flag) {
                        throw runtime::StateError(QStringLiteral("store unreadable"));
                    }
                    return *c.flag;
                },
            .isShown = [&] { return c.shown; },
            .showMainScreen = [&] { mainScreen = true; },
            .replaceRoute = [&](const QString &route) { replaced << route; },
        });
        // The results are read right after start, with no turn of the loop between, so the
        // decision must be made within the call.
        gate.start();
        EXPECT_EQ(mainScreen, c.mainScreen);
        EXPECT_EQ(gate.isReady(), c.mainScreen);
        EXPECT_EQ(replaced, c.replaced);
        EXPECT_EQ(reporter.breadcrumbs.size(), c.replaced.isEmpty() ? 0u : 1u);
        if (!c.replaced.isEmpty()) {
            EXPECT_EQ(reporter.breadcrumbs[0].message,
                      QStringLiteral("Redirecting to VPN profile onboarding from _MainGate"));
            EXPECT_EQ(reporter.breadcrumbs[0].category, QStringLiteral("app.nav"));
        }
        EXPECT_EQ(console.count(QStringLiteral("_MainGate: failed to read VPN profile flag: store unreadable")),
                  c.flag ? 0 : 1);
    }
}

} // namespace
} // namespace velmor
