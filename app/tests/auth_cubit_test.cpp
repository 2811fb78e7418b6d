/*
 * Drives an AuthCubit through start-up, renewal, sign-in, registration, biometric unlock and
 * sign-out, and checks its published state, what stays stored and which requests were sent. HTTP
 * goes to a loopback server in real time, while timers, limits and pauses run on a virtual clock,
 * so the drivers take kRealIo to let both advance. The usual order is to store a session, script
 * the server's answers, call makeCubit() and then initialize(). The fixture's fields are shared
 * with the callbacks given to the cubit, so a test steers it by changing them. The engine's two
 * hooks exist only once makeCubit() has built the cubit.
 */
#include "blocs/auth/auth_cubit.h"

#include "api/core/api.h"
#include "api/core/api_client.h"
#include "blocs/auth/auth_cubit_biometric.h"
#include "blocs/servers/servers_cubit.h"
#include "blocs/wire_guard/wire_guard_cubit.h"
#include "config/app_environment.h"
#include "config/environment_session.h"
#include "config/settings.h"
#include "core/viewmodels/auth_viewmodel.h"
#include "l10n/app_localizations.h"
#include "runtime/errors.h"
#include "services/device_identity_service.h"
#include "services/vpn_service.h"
#include "support/answer_gate.h"
#include "support/fake_stores.h"
#include "support/real_io.h"
#include "support/scripted_fingerprint.h"
#include "testing/console_capture.h"
#include "testing/loopback_server.h"
#include "testing/state_error_of.h"
#include "testing/virtual_time.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <atomic>

namespace velmor {

// The engine's renewal hook as the account state holder installed it.
struct WireGuardCubitTestAccess {
    // Both accessors return the hook by value, so a test can keep it and call it as the engine
    // would. They are useful only after a cubit was built over this engine, because the cubit is
    // what installs the hooks.
    static SessionRenewalHook renewalHook(WireGuardCubit &engine) { return engine.renewSession_; }
    static std::function<void()> sessionEndedHook(WireGuardCubit &engine) { return engine.sessionEnded_; }
};

namespace {

using namespace std::chrono_literals;
using runtime::Task;
using testing::kRealIo;
using testing::LoopbackResponse;
using testing::RecordedRequest;
using testing::runToEnd;
using testing::Started;

const QString kEmail = QStringLiteral("ada@example.com");
using Gate = testing::AnswerGate;

std::string json(const QJsonObject &object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// The delay passes in real time on the server, unlike the delays and limits of the cubit, which
// pass on the virtual clock.
LoopbackResponse jsonAnswer(int status, const QJsonObject &body, std::chrono::milliseconds delay = 0ms) {
    LoopbackResponse response{status, json(body), "application/json"};
    response.delay = delay;
    return response;
}

// The default refresh token is refresh-2 while storedSession() holds refresh-1, so a test can tell
// from the stored token whether an answer was really saved.
QJsonObject sessionBody(const QString &access, const QString &refresh = QStringLiteral("refresh-2"),
                        const QString &provenance = QStringLiteral("password")) {
    return {{"access_token", access},
            {"token_type", "Bearer"},
            {"expires_at", "2026-01-01T01:00:00Z"},
            {"user", QJsonObject{{"firstname", "Ada"}, {"lastname", "Lovelace"}, {"email", kEmail}}},
            {"auth_provenance", provenance},
            {"refresh_token", refresh}};
}

// The sign-in as an earlier run would have left it. Its access-1 and refresh-1 differ from what
// the scripted answers hand out, which keeps old and new sessions apart in the assertions.
SignInResponse storedSession(const QString &access = QStringLiteral("access-1"),
                             AuthProvenance provenance = AuthProvenance::password) {
    SignInResponse signIn;
    signIn.accessToken = access;
    signIn.tokenType = QStringLiteral("Bearer");
    signIn.user = User{QStringLiteral("Ada"), QStringLiteral("Lovelace"), kEmail};
    signIn.authProvenance = provenance;
    signIn.refreshToken = QStringLiteral("refresh-1");
    return signIn;
}

// Wraps the lookup in a task so that runToEnd() can drive it, and gives the value that request
// bodies are compared with.
Task<QString> deviceUuid() {
    const DeviceIdentity identity = co_await DeviceIdentityService::current();
    co_return identity.deviceUuid();
}

// What the account state holder sees of the engine's sign-out teardown.
struct FakeTeardown {
    int calls = 0;
    // When set, it is rethrown after the delay, so a failing teardown can also be a slow one.
    std::exception_ptr failure;
    // Virtual time, slept on the scheduler. Zero skips the sleep altogether.
    runtime::Duration delay{0};
    // Taken when the teardown starts: what was stored and shown at that moment.
    std::optional<QString> storedAtStart;
    std::optional<bool> loggedInAtStart;
};

class AuthCubitTest : public testing::VirtualTimeTest {
protected:
    // Runs once per test through the framework and again for each row of the start-up table, so it
    // has to work when called repeatedly. The environment is selected before the session is taken,
    // and the settings and the Api are then both built on that one session.
    void SetUp() override {
        AppEnvironment::select(AppEnvironment::production());
        session = EnvironmentSession::current();
        settings = Settings::of(session);
        DeviceIdentityService::resetForTesting();
        // A fixed description keeps the device identity independent of the machine the tests run
        // on.
        DeviceIdentityService::describeDevice = []() -> Task<DeviceDescription> {
            co_return DeviceDescription{QStringLiteral("Test PC"), DeviceType::desktop, std::nullopt};
        };
        // The prefetch is static and outlives a test, so it is dropped here and again in
        // TearDown() to keep one test's result out of the next.
        ServersCubit::clearPrefetch();
        // An empty location list is scripted up front, so a request for it gets an answer without
        // each test setting one up.
        server.respond("/api/authentication/locations-new", 200, "[]");
        api = std::make_shared<Api>(session, QString::fromStdString(server.baseUrl()));
        engine = std::make_shared<WireGuardCubit>(WireGuardCubit::Dependencies{
            .settings = settings,
            .vpnService = std::make_shared<VpnService>(nullptr),
        });
    }

    // The order matters. Listening stops first, so that closing the cubit adds nothing to the
    // published states, and the objects are released only after the pending writes have ended. The
    // cubit may already be gone, because the start-up table calls this itself and the framework
    // calls it once more afterwards.
    void TearDown() override {
        subscription.cancel();
        if (cubit) {
            cubit->close();
        }
        // Writes still queued must land now. A late one could otherwise put a session into the
        // fake stores after the next table row had emptied them.
        runToEnd(Settings::drainWrites(), kRealIo);
        cubit.reset();
        engine.reset();
        api.reset();
        ServersCubit::clearPrefetch();
        DeviceIdentityService::describeDevice = savedDescriber;
        DeviceIdentityService::resetForTesting();
        VirtualTimeTest::TearDown();
    }

    // Not part of SetUp(), because most tests must first put a session into the stores or choose
    // the network. Calling it again replaces the cubit, the subscriptions and the ended-session
    // hook together.
    std::shared_ptr<AuthCubit> makeCubit() {
        cubit = std::make_shared<AuthCubit>(AuthCubit::Dependencies{
            .api = api,
            .wireGuardCubit = engine,
            .connectivity = [this] { return connectivity; },
            .biometric = biometric,
            .resetForNewAccount = [this]() { return teardownTask(); },
            .markSignedIn = [this]() -> Task<void> {
                // Counts how often the cubit reports a completed sign-in.
                ++signedInNotices;
                co_return;
            },
        });
        // Read after construction, since the constructor installs the hook.
        endedSessionHook = WireGuardCubitTestAccess::sessionEndedHook(*engine);
        // Recording starts with the first change after construction. The current state is not
        // replayed, which is why some tests can expect the list to be empty.
        subscription = cubit->listen([this](const AuthCubitState &state) { published.push_back(state); });
        renewals = cubit->onSessionRenewed([this] { ++renewalEvents; });
        return cubit;
    }

    // Takes its snapshot before sleeping or failing, so the values describe the moment at which
    // sign-out called it, whatever happens later.
    Task<void> teardownTask() {
        ++teardown.calls;
        teardown.storedAtStart = secure.items.value(settings->storageKey(QStringLiteral("secure_login_data")));
        teardown.loggedInAtStart = cubit->state().loggedIn;
        if (teardown.delay > runtime::Duration::zero()) {
            co_await runtime::Scheduler::instance().sleep(teardown.delay);
        }
        if (teardown.failure) {
            std::rethrow_exception(teardown.failure);
        }
    }

    // Writes the session and the remembered e-mail, which are separate entries: a forced sign-out
    // removes the first and keeps the second.
    void store(const SignInResponse &signIn) {
        runToEnd(settings->saveSignInData(signIn), kRealIo);
        runToEnd(settings->saveLoginEmail(kEmail), kRealIo);
    }

    // Looks into the fake keychain itself instead of asking Settings, so it tells whether the
    // entry is there, not whether it can be read or is valid.
    bool hasStoredSignIn() const {
        return secure.items.contains(settings->storageKey(QStringLiteral("secure_login_data")));
    }
    // No value means that there is no entry. An entry holding an empty text would still give a
    // value.
    std::optional<QString> loginEmail() const {
        const auto key = settings->storageKey(QStringLiteral("secure_user_email"));
        return secure.items.contains(key) ? std::optional<QString>(secure.items.value(key)) : std::nullopt;
    }

    // Counts exact path matches over the server's whole life. Nothing resets the list between
    // table rows, so a test that repeats a request has to compare against an earlier count.
    std::size_t requestsTo(const std::string &path) const {
        std::size_t count = 0;
        for (const auto &request : server.requests()) {
            count += request.path == path ? 1 : 0;
        }
        return count;
    }

    // Signed in with a stored password session, validated by the backend.
    void signedInAtStart() {
        // The session is stored before the cubit exists, so initialize() finds it as a restarted
        // app would. Afterwards one details request has been made and start-up states are already
        // in the published list; tests that count either must allow for that.
        store(storedSession());
        server.on("/api/authentication/client/details", [](const RecordedRequest &) {
            return jsonAnswer(200, {{"email", kEmail}});
        });
        makeCubit();
        runToEnd(cubit->initialize(), kRealIo);
        testing::flush(kRealIo);
        // A failed ASSERT leaves only this helper. The calling test would go on with a cubit that
        // is not signed in.
        ASSERT_TRUE(cubit->state().loggedIn);
    }

    std::size_t breadcrumbCount(const QString &message) const {
        std::size_t count = 0;
        for (const auto &crumb : reporter.breadcrumbs) {
            count += crumb.message == message ? 1 : 0;
        }
        return count;
    }

    // The stores and the server are declared first and therefore destroyed last, after the cubit,
    // the engine and the settings that use them.
    testing::FakePreferenceStore prefs;
    testing::FakeSecureStore secure;
    testing::LoopbackServer server;
    std::shared_ptr<EnvironmentSession> session;
    std::shared_ptr<Settings> settings;
    std::shared_ptr<Api> api;
    std::shared_ptr<WireGuardCubit> engine;
    std::shared_ptr<testing::ScriptedFingerprint> biometric = std::make_shared<testing::ScriptedFingerprint>();
    // The cubit reads this through a callback at the time it asks, so changing it before
    // initialize() is enough.
    ConnectivityState connectivity = ConnectivityState::ethernet;
    FakeTeardown teardown;
    std::function<void()> endedSessionHook;
    int signedInNotices = 0;
    std::shared_ptr<AuthCubit> cubit;
    std::vector<AuthCubitState> published;
    runtime::Subscription subscription;
    runtime::Subscription renewals;
    int renewalEvents = 0;
    // Captured when the fixture is constructed, before SetUp() installs the test describer. Saving
    // it in SetUp() would not work: the start-up table calls SetUp() a second time without a
    // TearDown() between, and would save the test describer as the original.
    DeviceIdentityService::Describer savedDescriber = DeviceIdentityService::describeDevice;
};

// --- Start-up -------------------------------------------------------------------------------------

TEST_F(AuthCubitTest, StartUpValidatesTheStoredSignIn) {
    // One row is one start of the app. A refreshStatus of 0 marks a row that expects no refresh,
    // and detailsRequests counts that row's requests alone.
    struct Case {
        const char *name;
        bool stored;
        AuthProvenance provenance;
        ConnectivityState network;
        int detailsStatus;
        int refreshStatus;
        bool loggedIn;
        std::optional<QString> accessToken; // of the state's session
        bool storedAfter;
        bool loginEmailAfter;
        std::size_t detailsRequests;
    };
    // Only a definite rejection signs out. With details 401 and refresh 200 the session becomes
    // access-2; with refresh 500 it stays access-1; with refresh 401 it goes, but the e-mail
    // stays. The social row shows that such a session is not renewed: the refresh would answer
    // 200, yet the user ends signed out and loses the e-mail too.
    const std::vector<Case> cases = {
        {"valid", true, AuthProvenance::password, ConnectivityState::wifi, 200, 0, true, "access-1", true, true, 1},
        {"offline: trusted without asking", true, AuthProvenance::password, ConnectivityState::none, 200, 0, true,
         "access-1", true, true, 0},
        {"server error: trusted", true, AuthProvenance::password, ConnectivityState::wifi, 503, 0, true, "access-1",
         true, true, 1},
        {"expired, renewed", true, AuthProvenance::password, ConnectivityState::wifi, 401, 200, true, "access-2", true,
         true, 1},
        {"expired, renewal unavailable: trusted", true, AuthProvenance::password, ConnectivityState::wifi, 401, 500,
         true, "access-1", true, true, 1},
        {"expired, renewal rejected: e-mail kept", true, AuthProvenance::password, ConnectivityState::wifi, 401, 401,
         false, std::nullopt, false, true, 1},
        {"social session rejected: e-mail gone too", true, AuthProvenance::social, ConnectivityState::wifi, 401, 200,
         false, std::nullopt, false, false, 1},
        {"nothing stored", false, AuthProvenance::password, ConnectivityState::wifi, 200, 0, false, std::nullopt, false,
         false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The stores are emptied before SetUp() creates new Settings, so that a row cannot start
        // from the session or preferences of the row before it.
        secure.items.clear();
        prefs.values.clear();
        SetUp();
        if (c.stored) {
            store(storedSession(QStringLiteral("access-1"), c.provenance));
        }
        connectivity = c.network;
        server.on("/api/authentication/client/details", [status = c.detailsStatus](const RecordedRequest &) {
            return jsonAnswer(status, {{"email", kEmail}});
        });
        server.on("/api/auth/refresh", [status = c.refreshStatus](const RecordedRequest &) {
            return status == 200 ? jsonAnswer(200, sessionBody(QStringLiteral("access-2")))
                                 : jsonAnswer(status, {{"message", "no"}});
        });
        // The server keeps its request list across rows. Before the fourth row it holds 2 details
        // requests, from the first and third rows, so 3 afterwards means that this row made 1.
        const std::size_t detailsBefore = requestsTo("/api/authentication/client/details");
        makeCubit();
        runToEnd(cubit->initialize(), kRealIo);
        // A renewal that retries outlasts the start-up limit; let the validation end.
        ASSERT_TRUE(testing::driveUntil([this] { return !settings->validatingSession(); }, kRealIo));
        testing::flush(kRealIo);

        EXPECT_TRUE(cubit->state().initialized);
        EXPECT_FALSE(cubit->initializing());
        EXPECT_EQ(cubit->state().loggedIn, c.loggedIn);
        EXPECT_EQ(cubit->state().signInResponse ? cubit->state().signInResponse->accessToken : std::nullopt,
                  c.accessToken);
        EXPECT_EQ(hasStoredSignIn(), c.storedAfter);
        EXPECT_EQ(loginEmail().has_value(), c.loginEmailAfter);
        EXPECT_EQ(requestsTo("/api/authentication/client/details") - detailsBefore, c.detailsRequests);
        // True only for the renewed row, since a missing token never equals a text. There the new
        // token must also have reached the store, and the listeners must have been told exactly
        // once.
        if (c.accessToken == QStringLiteral("access-2")) {
            EXPECT_EQ(runToEnd(settings->getAccessToken(), kRealIo), QStringLiteral("access-2"));
            EXPECT_EQ(renewalEvents, 1);
        }
        // Ends the row as the framework ends a test. The recorded states and the renewal count are
        // not reset by SetUp(), so they are cleared by hand, after listening has stopped.
        TearDown();
        published.clear();
        renewalEvents = 0;
    }
}

// The read delay decides which attempt succeeds. 5 s is longer than the limits of 1, 2 and 4 s but
// shorter than 8 s, so three reads time out and the fourth returns the session.
TEST_F(AuthCubitTest, UnreadableKeychainIsReadUpToFourTimesWithGrowingLimits) {
    // Stored while reads are still immediate; the delay is set only afterwards.
    store(storedSession());
    server.on("/api/authentication/client/details", [](const RecordedRequest &) { return jsonAnswer(200, {}); });
    testing::ConsoleCapture console;

    // Three reads time out (1, 2 and 4 s); the fourth (8 s) finds the sign-in.
    secure.readDelay = 5s;
    makeCubit();
    runToEnd(cubit->initialize(), kRealIo);
    EXPECT_TRUE(cubit->state().loggedIn);
    EXPECT_EQ(console.count(QStringLiteral("AuthCubit: stored sign-in read unknown in ")), 3);
    EXPECT_EQ(console.count(QStringLiteral("AuthCubit: stored sign-in read found in 5000 ms")), 1);
    EXPECT_EQ(breadcrumbCount(QStringLiteral("Stored sign-in unreadable at start-up")), 0u);

    // Four time-outs: signed out, the stored data left alone, one breadcrumb.
    cubit->close();
    // The session, the settings and the Api are built again to act as a second start, over the
    // same fake stores, which still hold the sign-in.
    AppEnvironment::select(AppEnvironment::production());
    session = EnvironmentSession::current();
    settings = Settings::of(session);
    api = std::make_shared<Api>(session, QString::fromStdString(server.baseUrl()));
    // 9 s is longer than the largest limit of 8 s, so no attempt can succeed.
    secure.readDelay = 9s;
    makeCubit();
    runToEnd(cubit->initialize(), kRealIo);
    EXPECT_FALSE(cubit->state().loggedIn);
    EXPECT_TRUE(cubit->state().initialized);
    // An unreadable entry is not the same as a missing one. Deleting it here would turn a passing
    // keychain problem into a lost session.
    EXPECT_TRUE(hasStoredSignIn());
    EXPECT_EQ(breadcrumbCount(QStringLiteral("Stored sign-in unreadable at start-up")), 1u);
}

// The start-up limit only ends the waiting, not the validation. The user is let in with the stored
// session after 3 s, and the late answer is still acted on.
TEST_F(AuthCubitTest, SlowValidationTrustsTheSessionAtThreeSecondsAndMaySignOutLater) {
    store(storedSession());
    server.on("/api/authentication/client/details", [](const RecordedRequest &) {
        return jsonAnswer(401, {{"message", "expired"}}, 1500ms);
    });
    server.on("/api/auth/refresh", [](const RecordedRequest &) { return jsonAnswer(401, {{"message", "revoked"}}); });
    makeCubit();
    // Taken from the virtual clock, so the 3 s below are exact however long the test really takes.
    const auto started = scheduler.now();
    // Started begins the task at once and returns while it is still running, which lets the test
    // look at the cubit in the middle of initialize().
    Started<void> initialization(cubit->initialize());
    EXPECT_TRUE(cubit->initializing()) << "the auth gate keeps waiting meanwhile";
    // Virtual time must overtake the slow answer here: wait for less real quiet than it takes.
    auto overtaking = kRealIo;
    // The answer takes 1500 ms of real time. With 500 ms of quiet as the threshold, the driver
    // moves virtual time on to the 3 s limit before the answer arrives.
    overtaking.busyQuiet = 500ms;
    ASSERT_TRUE(testing::driveUntil([&] { return initialization.done(); }, overtaking));
    EXPECT_FALSE(cubit->initializing());
    EXPECT_EQ(scheduler.now() - started, 3s);
    EXPECT_TRUE(cubit->state().loggedIn);
    EXPECT_TRUE(cubit->state().initialized);

    // The validation went on: its 401 and the rejected renewal sign the user out.
    ASSERT_TRUE(testing::driveUntil([this] { return !cubit->state().loggedIn; }, kRealIo));
    EXPECT_FALSE(hasStoredSignIn());
    EXPECT_TRUE(loginEmail());
}

// The waiting flag must be lowered even though the retired session publishes nothing; otherwise
// whoever waits for initializing() to end would wait forever.
TEST_F(AuthCubitTest, InitializeEndsInitializedEvenWhenTheSessionWasRetired) {
    store(storedSession());
    makeCubit();
    session->retire();
    runToEnd(cubit->initialize(), kRealIo);
    EXPECT_FALSE(cubit->initializing());
    EXPECT_TRUE(published.empty()) << "nothing is published for a retired session";
}

// Two entries work together here: the flag says that a confirmation is pending, and the remembered
// login e-mail supplies the address. No session is stored, so the user stays signed out.
TEST_F(AuthCubitTest, PendingEmailConfirmationIsLoadedAtStartUp) {
    runToEnd(settings->saveLoginEmail(QStringLiteral("new@example.com")), kRealIo);
    runToEnd(settings->saveEmailConfirmationPending(), kRealIo);
    makeCubit();
    runToEnd(cubit->initialize(), kRealIo);
    EXPECT_EQ(cubit->state().emailToConfirm, QStringLiteral("new@example.com"));
    EXPECT_FALSE(cubit->state().loggedIn);
}

// --- Renewal --------------------------------------------------------------------------------------

TEST_F(AuthCubitTest, ConcurrentUnauthorizedAnswersAndTheEngineShareOneRenewal) {
    // Five askers meet here, three calls answered 401 and two asks from the engine, and they must
    // share a single refresh request. A second one would send refresh-1 again, although the first
    // answer replaces it with refresh-2.
    signedInAtStart();
    server.on("/api/authentication/client/details", [](const RecordedRequest &) {
        return jsonAnswer(401, {{"message", "expired"}});
    });
    // The gate holds the refresh answer back until all askers have joined. The handler shares
    // ownership of it, so it lives as long as the handler can run.
    auto gate = std::make_shared<Gate>();
    server.on("/api/auth/refresh", [gate](const RecordedRequest &) {
        gate->wait();
        return jsonAnswer(200, sessionBody(QStringLiteral("access-2")));
    });

    // Three calls answered 401 together, and the engine asking at the same moment.
    auto call = [this]() -> Task<void> {
        // How each call itself ends is not the subject here, so a failure is swallowed; the
        // assertions look at the renewal.
        try {
            co_await api->getClientDetails();
        } catch (...) {
        }
    };
    std::vector<Started<void>> calls;
    for (int i = 0; i < 3; ++i) {
        calls.emplace_back(call());
    }
    const SessionRenewalHook hook = WireGuardCubitTestAccess::renewalHook(*engine);
    ASSERT_TRUE(hook);
    // The engine may ask only once the refresh is on its way, so that its asks meet a running
    // renewal and cannot start one of their own.
    ASSERT_TRUE(testing::driveUntil([&] { return requestsTo("/api/auth/refresh") == 1; }, kRealIo));
    std::vector<Started<std::optional<SessionRenewal>>> engineAsks;
    engineAsks.emplace_back(hook());
    engineAsks.emplace_back(hook());
    // Gives both asks time to reach the running renewal before the gate opens. Opened earlier, the
    // renewal could be over before they join.
    testing::flush(kRealIo);
    gate->open();
    ASSERT_TRUE(testing::driveUntil(
        [&] {
            return engineAsks[0].done() && engineAsks[1].done() &&
                   cubit->state().signInResponse->accessToken == QStringLiteral("access-2");
        },
        kRealIo))
        << "asks done " << engineAsks[0].done() << engineAsks[1].done() << " refreshes "
        << requestsTo("/api/auth/refresh") << " token "
        << cubit->state().signInResponse->accessToken.value_or("-").toStdString() << " revision "
        << settings->authRevision();
    testing::flush(kRealIo);

    EXPECT_EQ(requestsTo("/api/auth/refresh"), 1u);
    // Both asks get the shared result, not a refusal for having come second.
    EXPECT_EQ(engineAsks[0].value(), SessionRenewal::renewed);
    EXPECT_EQ(engineAsks[1].value(), SessionRenewal::renewed);
    EXPECT_EQ(renewalEvents, 1);
    EXPECT_TRUE(cubit->state().loggedIn);
    EXPECT_EQ(runToEnd(settings->getAccessToken(), kRealIo), QStringLiteral("access-2"));
    // The refresh token is stored under the e-mail. The old refresh-1 must have been replaced
    // along with the access token.
    EXPECT_EQ(runToEnd(settings->getRefreshToken(kEmail), kRealIo), QStringLiteral("refresh-2"));
}

// After a renewal, asks are refused for 30 s unless the stored session changes in the meantime.
// Saving the renewed session itself does not lift that limit, as the refused ask at 29 s shows.
TEST_F(AuthCubitTest, NoSecondRefreshWithinThirtySecondsAtTheSameRevision) {
    signedInAtStart();
    server.on("/api/auth/refresh",
              [](const RecordedRequest &) { return jsonAnswer(200, sessionBody(QStringLiteral("access-2"))); });
    const SessionRenewalHook hook = WireGuardCubitTestAccess::renewalHook(*engine);

    EXPECT_EQ(runToEnd(hook(), kRealIo), SessionRenewal::renewed);
    // At 29 s the hook answers unavailable without a request, so the count stays at 1.
    scheduler.advance(29s);
    EXPECT_EQ(runToEnd(hook(), kRealIo), SessionRenewal::unavailable);
    EXPECT_EQ(requestsTo("/api/auth/refresh"), 1u);
    // Now exactly 30 s after the renewal, the ask is accepted. The period therefore runs from the
    // renewal and was not restarted by the refused ask a second ago.
    scheduler.advance(1s);
    EXPECT_EQ(runToEnd(hook(), kRealIo), SessionRenewal::renewed);
    EXPECT_EQ(requestsTo("/api/auth/refresh"), 2u);

    // A changed revision ends the quiet period at once.
    runToEnd(settings->saveSignInData(storedSession(QStringLiteral("access-3"))), kRealIo);
    EXPECT_EQ(runToEnd(hook(), kRealIo), SessionRenewal::renewed);
    EXPECT_EQ(requestsTo("/api/auth/refresh"), 3u);
}

TEST_F(AuthCubitTest, FailedRefreshIsTriedOnceMoreAfterFiveSeconds) {
    signedInAtStart();
    // The handlers run beside the test thread, which is what lets them block on a gate elsewhere,
    // so the values shared with them are atomic.
    std::atomic<int> answered{0};
    std::atomic<bool> secondSucceeds{true};
    server.on("/api/auth/refresh", [&](const RecordedRequest &) {
        const int n = ++answered;
        // The first answer always fails. The second one succeeds or fails depending on the flag,
        // which covers both endings with one handler.
        if (n == 1 || !secondSucceeds) {
            return jsonAnswer(500, {{"message", "down"}});
        }
        return jsonAnswer(200, sessionBody(QStringLiteral("access-2")));
    });
    const SessionRenewalHook hook = WireGuardCubitTestAccess::renewalHook(*engine);

    const auto started = scheduler.now();
    EXPECT_EQ(runToEnd(hook(), kRealIo), SessionRenewal::renewed);
    // Exactly the pause between the two attempts: the requests themselves take no virtual time.
    EXPECT_EQ(scheduler.now() - started, 5s);
    EXPECT_EQ(answered.load(), 2);

    // Moves past the 30 s quiet period of the renewal above; without this the next ask would be
    // refused and no request sent. Resetting the counter makes the next answer the first one
    // again.
    scheduler.advance(30s);
    answered = 0;
    secondSucceeds = false;
    EXPECT_EQ(runToEnd(hook(), kRealIo), SessionRenewal::unavailable);
    // Two attempts and no third. A server that is down proves nothing about the session, so the
    // user stays signed in and the stored session is kept.
    EXPECT_EQ(answered.load(), 2);
    EXPECT_TRUE(cubit->state().loggedIn);
    EXPECT_TRUE(hasStoredSignIn());
}

// The chain runs from a call answered 401 to a refresh that is also answered 401, and from there
// to a forced sign-out. The refusal of the refresh is what ends the session; the first 401 alone
// does not.
TEST_F(AuthCubitTest, RejectedRenewalAfterA401SignsOutWithTheSessionEndedToken) {
    signedInAtStart();
    server.on("/api/authentication/client/details", [](const RecordedRequest &) {
        return jsonAnswer(401, {{"message", "expired"}});
    });
    server.on("/api/auth/refresh", [](const RecordedRequest &) { return jsonAnswer(401, {{"message", "revoked"}}); });
    server.respond("/api/authentication/logout", 200, "{}");

    // The ApiError of the call is accepted but not required. Any other exception would fail the
    // test.
    try {
        runToEnd(api->getClientDetails(), kRealIo);
    } catch (const ApiError &) {
    }
    // The sign-out goes on in the background after the call has ended, so the test waits for the
    // message to appear in the state.
    ASSERT_TRUE(testing::driveUntil([this] { return cubit->state().signInError.isNotEmpty(); }, kRealIo));
    testing::flush(kRealIo);

    EXPECT_EQ(cubit->state().signInError.value(), QStringLiteral("@authSessionEnded"));
    EXPECT_FALSE(cubit->state().loggedIn);
    EXPECT_EQ(teardown.calls, 1);
    EXPECT_FALSE(hasStoredSignIn());
    EXPECT_EQ(loginEmail(), kEmail) << "a forced sign-out keeps the remembered e-mail";
    EXPECT_EQ(breadcrumbCount(QStringLiteral("Session refresh rejected")), 1u);
}

// A renewal that comes back after its session was ended must be dropped. Saving access-2 at that
// point would quietly sign the user in again.
TEST_F(AuthCubitTest, RenewalSupersededBySignOutStoresAndPublishesNothing) {
    signedInAtStart();
    auto gate = std::make_shared<Gate>();
    server.on("/api/auth/refresh", [gate](const RecordedRequest &) {
        gate->wait();
        return jsonAnswer(200, sessionBody(QStringLiteral("access-2")));
    });
    server.respond("/api/authentication/logout", 200, "{}");
    const SessionRenewalHook hook = WireGuardCubitTestAccess::renewalHook(*engine);

    Started<std::optional<SessionRenewal>> renewal(hook());
    // Makes sure that the refresh is under way before the sign-out begins, and the gate then keeps
    // its answer back until the sign-out is complete.
    ASSERT_TRUE(testing::driveUntil([&] { return requestsTo("/api/auth/refresh") == 1; }, kRealIo));
    runToEnd(cubit->logOut(), kRealIo);
    gate->open();
    ASSERT_TRUE(testing::driveUntil([&] { return renewal.done(); }, kRealIo));
    testing::flush(kRealIo);

    // The server did answer 200 with a new session, but the asker is told unavailable, because
    // nothing was renewed for a user who has left.
    EXPECT_EQ(renewal.value(), SessionRenewal::unavailable);
    EXPECT_FALSE(hasStoredSignIn());
    EXPECT_FALSE(cubit->state().loggedIn);
    EXPECT_EQ(renewalEvents, 0);
}

// The hook works from construction on, without initialize(). With no stored session it answers
// unavailable before any request is made.
TEST_F(AuthCubitTest, RenewalHookWithoutAStoredSessionAsksNothing) {
    makeCubit();
    const SessionRenewalHook hook = WireGuardCubitTestAccess::renewalHook(*engine);
    EXPECT_EQ(runToEnd(hook(), kRealIo), SessionRenewal::unavailable);
    EXPECT_EQ(requestsTo("/api/auth/refresh"), 0u);
}

// --- Sign-out -------------------------------------------------------------------------------------

TEST_F(AuthCubitTest, SignOutTearsTheTunnelDownFirstThenClearsAndRevokes) {
    signedInAtStart();
    // A favourite stands for the data that belongs to the account and has to go with it.
    runToEnd(settings->saveFavoriteServers({QStringLiteral("7:de")}), kRealIo);
    server.respond("/api/authentication/logout", 200, "{}");
    // Start-up may have published states of its own. They are dropped so that the count below
    // covers the sign-out alone.
    published.clear();

    runToEnd(cubit->logOut(), kRealIo);
    testing::flush(kRealIo);

    ASSERT_EQ(teardown.calls, 1);
    EXPECT_TRUE(teardown.storedAtStart) << "the sign-in is still stored while the tunnel goes";
    EXPECT_EQ(teardown.loggedInAtStart, true);
    EXPECT_FALSE(hasStoredSignIn());
    EXPECT_FALSE(loginEmail());
    EXPECT_TRUE(settings->getFavoriteServers().isEmpty());
    // The change to signed out is published once, so a listener that reacts to it, for instance by
    // switching screens, does so once.
    const auto signedOut =
        std::count_if(published.begin(), published.end(), [](const AuthCubitState &s) { return !s.loggedIn; });
    EXPECT_EQ(signedOut, 1);
    EXPECT_EQ(cubit->state().signInResponse, std::nullopt);
    ASSERT_EQ(requestsTo("/api/authentication/logout"), 1u);
    for (const auto &request : server.requests()) {
        if (request.path == "/api/authentication/logout") {
            // The revoke carries the token of the session being ended. The sign-out must therefore
            // still have access-1 at hand when it sends this, even though the stored copy is
            // cleared.
            EXPECT_EQ(request.header("Authorization"), "Bearer access-1");
        }
    }
}

// The revoke is a courtesy to the server: if no answer comes in time, the local sign-out completes
// anyway and leaves a breadcrumb.
TEST_F(AuthCubitTest, SignOutWaitsAtMostThreeSecondsForTheRevoke) {
    signedInAtStart();
    server.on("/api/authentication/logout", [](const RecordedRequest &) {
        LoopbackResponse never{200, "{}"};
        never.delay = 20s; // cut short when the server stops
        return never;
    });
    // Virtual time, spent before the 3 s limit of the revoke starts to count. The two add up, 2 s
    // + 3 s = 5 s.
    teardown.delay = 2s;
    const auto started = scheduler.now();
    runToEnd(cubit->logOut(), kRealIo);
    EXPECT_EQ(scheduler.now() - started, 5s) << "2 s of teardown, then at most 3 s for the revoke";
    EXPECT_FALSE(cubit->state().loggedIn);
    EXPECT_EQ(breadcrumbCount(QStringLiteral("Server session revoke on sign-out failed")), 1u);
}

// The teardown is the first step and its failure stops the sign-out there. Clearing the session
// regardless would show a signed-out user while the tunnel might still be up.
TEST_F(AuthCubitTest, FailedTeardownClearsNothingAndReachesTheCaller) {
    signedInAtStart();
    teardown.failure =
        std::make_exception_ptr(runtime::StateError(QStringLiteral("The kill switch could not be turned off.")));
    // Started keeps the exception for inspection through error(), so its message can be compared.
    Started<void> signOut(cubit->logOut());
    ASSERT_TRUE(testing::driveUntil([&] { return signOut.done(); }, kRealIo));
    EXPECT_EQ(testing::stateMessage(signOut.error()), QStringLiteral("The kill switch could not be turned off."));
    EXPECT_TRUE(hasStoredSignIn());
    EXPECT_TRUE(cubit->state().loggedIn);
    // The token is not revoked either, so the session that was kept is still usable and the
    // sign-out can be tried again.
    EXPECT_EQ(requestsTo("/api/authentication/logout"), 0u);
}

TEST_F(AuthCubitTest, ForcedSignOutWhoseCleanupFailsNeverShowsSignedOut) {
    signedInAtStart();
    // Only a value to rethrow: nothing here waits 15 s.
    teardown.failure = std::make_exception_ptr(runtime::TimeoutError(15s));
    ASSERT_TRUE(endedSessionHook);
    // The hook returns nothing, so unlike logOut() it has no caller to throw to. The failure has
    // to show up in the state instead.
    endedSessionHook();
    ASSERT_TRUE(testing::driveUntil([this] { return cubit->state().signInError.isNotEmpty(); }, kRealIo));
    EXPECT_EQ(cubit->state().signInError.value(), QStringLiteral("@authSignOutIncomplete"));
    EXPECT_TRUE(cubit->state().loggedIn) << "the stored session and the tunnel are still there";
    EXPECT_TRUE(hasStoredSignIn());
    EXPECT_EQ(breadcrumbCount(QStringLiteral("Automatic sign-out cleanup failed")), 1u);
}

// The check for a retired session comes before the teardown, so a cubit left over from an ended
// session cannot take down the tunnel of its successor.
TEST_F(AuthCubitTest, SignOutOfARetiredSessionFailsAtOnce) {
    makeCubit();
    session->retire();
    Started<void> signOut(cubit->logOut());
    testing::flush(kRealIo);
    ASSERT_TRUE(signOut.done());
    EXPECT_EQ(testing::stateMessage(signOut.error()), QStringLiteral("This account session has ended."));
    EXPECT_EQ(teardown.calls, 0);
}

// --- Password sign-in -------------------------------------------------------------------------------

TEST_F(AuthCubitTest, PasswordSignInCommitsTheSessionAndLoadsTheProfile) {
    // initialize() is not called: signing in does not depend on start-up having run.
    makeCubit();
    server.on("/api/auth/login",
              [](const RecordedRequest &) { return jsonAnswer(200, sessionBody(QStringLiteral("access-9"))); });
    server.on("/api/authentication/client/details", [](const RecordedRequest &) {
        return jsonAnswer(200, {{"email", kEmail}});
    });

    // Sent as typed: nothing trims a password.
    runToEnd(cubit->onLoginPressed(kEmail, QStringLiteral(" pass word 1 ")), kRealIo);
    // The profile is loaded after the sign-in has been committed and may end later than
    // onLoginPressed(), so it is awaited separately.
    ASSERT_TRUE(testing::driveUntil([this] { return cubit->state().clientDetails.has_value(); }, kRealIo));
    testing::flush(kRealIo);

    // Held in a local because the iterator found next points into it.
    const auto login = server.requests();
    const auto sent =
        std::find_if(login.begin(), login.end(), [](const RecordedRequest &r) { return r.path == "/api/auth/login"; });
    ASSERT_NE(sent, login.end());
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(sent->body)).object();
    EXPECT_EQ(body.value("password").toString(), QStringLiteral(" pass word 1 "));
    // Asks the backend for a refresh token. The one it answers with, refresh-2, is looked up in
    // the store further down.
    EXPECT_EQ(body.value("issue_refresh_token").toBool(), true);

    EXPECT_TRUE(cubit->state().loggedIn);
    EXPECT_EQ(cubit->state().signInResponse->accessToken, QStringLiteral("access-9"));
    EXPECT_FALSE(cubit->state().profileDataLoading);
    EXPECT_TRUE(hasStoredSignIn());
    EXPECT_EQ(loginEmail(), kEmail);
    EXPECT_EQ(runToEnd(settings->getRefreshToken(kEmail), kRealIo), QStringLiteral("refresh-2"));
    EXPECT_EQ(signedInNotices, 1);
    EXPECT_EQ(breadcrumbCount(QStringLiteral("Login successful")), 1u);
}

TEST_F(AuthCubitTest, PasswordSignInErrorsBecomeTokens) {
    // A signInError beginning with @ is a token for a known case, and other text is the server's
    // own message, shown unchanged.
    struct Case {
        const char *name;
        int status;
        std::optional<QString> message;
        QString signInError;
    };
    // The cubit compares the whole sentence exactly. One added full stop or a change of case
    // already makes the 401 count as wrong credentials.
    const QString verify = QStringLiteral("You must verify your email address before continuing");
    // The status is looked at first: 401, 429 and 502 give tokens and their message is not shown.
    // For 418, which has no token, the message passes through, and without a message the general
    // error is used.
    const std::vector<Case> cases = {
        {"unconfirmed address", 401, verify, "@registerSuccessSubtitle"},
        {"same words with a full stop", 401, verify + QLatin1Char('.'), "@loginInvalidCredentials"},
        {"same words in other case", 401, verify.toLower(), "@loginInvalidCredentials"},
        {"wrong password", 401, QStringLiteral("Invalid credentials"), "@loginInvalidCredentials"},
        {"too many attempts", 429, QStringLiteral("slow down"), "@loginTooManyAttempts"},
        {"bad gateway", 502, QStringLiteral("upstream"), "@apiServerError"},
        {"teapot with a message", 418, QStringLiteral("I am a teapot"), "I am a teapot"},
        {"teapot without one", 418, std::nullopt, "@commonUnknownError"},
    };
    makeCubit();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject body;
        if (c.message) {
            body.insert("message", *c.message);
        }
        server.on("/api/auth/login",
                  [status = c.status, body](const RecordedRequest &) { return jsonAnswer(status, body); });
        runToEnd(cubit->onLoginPressed(kEmail, QStringLiteral("pw")), kRealIo);
        EXPECT_FALSE(cubit->state().loggedIn);
        EXPECT_EQ(cubit->state().signInError.value(), c.signInError);
        EXPECT_FALSE(hasStoredSignIn());
        // Without this the next row would be refused with @authRetryWait and never reach the
        // server.
        scheduler.advance(3s); // past the retry guard
    }
}

// Two separate checks are at work. While a press is running, another one is ignored and sets no
// error; once it has ended, a press less than 3 s after the accepted one is refused with
// @authRetryWait.
TEST_F(AuthCubitTest, PressesWithinThreeSecondsOfAnAcceptedOneAreRefused) {
    makeCubit();
    server.on("/api/auth/login", [](const RecordedRequest &) {
        return jsonAnswer(401, {{"message", "Invalid credentials"}}, 200ms);
    });

    // The first press is busy from its start on.
    Started<void> first(cubit->onLoginPressed(kEmail, QStringLiteral("pw")));
    scheduler.advance(1s);
    runToEnd(cubit->onLoginPressed(kEmail, QStringLiteral("pw")), kRealIo); // ignored while the first runs
    EXPECT_EQ(cubit->state().signInError.value(), QString());
    ASSERT_TRUE(testing::driveUntil([&] { return first.done(); }, kRealIo));
    EXPECT_EQ(cubit->state().signInError.value(), QStringLiteral("@loginInvalidCredentials"));

    runToEnd(cubit->onLoginPressed(kEmail, QStringLiteral("pw")), kRealIo); // 1 s after the accepted one
    EXPECT_EQ(cubit->state().signInError.value(), QStringLiteral("@authRetryWait"));
    EXPECT_EQ(requestsTo("/api/auth/login"), 1u);

    // At exactly 3 s the press goes through. The refused press in between did not start the wait
    // again, otherwise this one would be refused as well.
    scheduler.advance(2s); // 3 s after the accepted one
    runToEnd(cubit->onLoginPressed(kEmail, QStringLiteral("pw")), kRealIo);
    EXPECT_EQ(requestsTo("/api/auth/login"), 2u);
}

// Signing out while the answer is still outstanding makes the sign-in void. A late 200 must
// neither store access-9 nor put an error on the screen.
TEST_F(AuthCubitTest, SignOutWhileSignInWaitsDropsTheAnswer) {
    makeCubit();
    auto gate = std::make_shared<Gate>();
    server.on("/api/auth/login", [gate](const RecordedRequest &) {
        gate->wait();
        return jsonAnswer(200, sessionBody(QStringLiteral("access-9")));
    });
    Started<void> signIn(cubit->onLoginPressed(kEmail, QStringLiteral("pw")));
    // The request must have reached the server first; otherwise the sign-out would come before the
    // sign-in it is meant to overtake.
    ASSERT_TRUE(testing::driveUntil([&] { return requestsTo("/api/auth/login") == 1; }, kRealIo));
    runToEnd(cubit->logOut(), kRealIo);
    gate->open();
    ASSERT_TRUE(testing::driveUntil([&] { return signIn.done(); }, kRealIo));
    testing::flush(kRealIo);
    EXPECT_FALSE(cubit->state().loggedIn);
    EXPECT_FALSE(hasStoredSignIn());
    EXPECT_EQ(cubit->state().signInError.value(), QString());
}

// --- Registration and reset ------------------------------------------------------------------------

TEST_F(AuthCubitTest, RegistrationOutcomes) {
    // A status of 200 is not enough for a success: the body must also say so, and a result of
    // "pending" becomes the unknown error. A message sent with 422 is shown as it is, while one
    // sent with 500 is replaced by a token.
    struct Case {
        const char *name;
        LoopbackResponse answer;
        bool succeeded;
        QString registerError;
    };
    const std::vector<Case> cases = {
        {"created", jsonAnswer(200, {{"result", "success"}}), true, ""},
        {"other result", jsonAnswer(200, {{"result", "pending"}}), false, "@commonUnknownError"},
        {"refused with a message", jsonAnswer(422, {{"message", "Email already taken"}}), false, "Email already taken"},
        {"server error", jsonAnswer(500, {{"message", "boom"}}), false, "@apiServerError"},
    };
    makeCubit();
    const QString expectedDeviceId = runToEnd(deviceUuid(), kRealIo);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.on("/api/auth/signup", [answer = c.answer](const RecordedRequest &) { return answer; });
        runToEnd(cubit->onRegisterPressed(kEmail, QStringLiteral("long password 12"), true), kRealIo);
        EXPECT_FALSE(cubit->state().registerInProgress);
        EXPECT_EQ(cubit->state().registerSuccess.value(), c.succeeded);
        EXPECT_EQ(cubit->state().registerError.value(), c.registerError);
        EXPECT_FALSE(cubit->state().loggedIn) << "a registration never signs in";
        // Closing the screen resets the outcome, so a success or an error does not greet the user
        // when the screen opens again. It also gives the next row an empty start.
        cubit->onRegisterScreenClosed();
        EXPECT_FALSE(cubit->state().registerSuccess.value());
        EXPECT_EQ(cubit->state().registerError.value(), QString());
    }
    const auto requests = server.requests();
    const auto sent = std::find_if(requests.begin(), requests.end(),
                                   [](const RecordedRequest &r) { return r.path == "/api/auth/signup"; });
    ASSERT_NE(sent, requests.end());
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(sent->body)).object();
    // The registration must carry the same identity as the other requests, so it is compared with
    // the value the service gives.
    EXPECT_EQ(body.value("deviceId").toString(), expectedDeviceId);
    EXPECT_EQ(body.value("terms_accepted").toBool(), true);
}

TEST_F(AuthCubitTest, ResetCountsTheSuccessAnswerAndARedirectWithinTheBackendAsSent) {
    struct Case {
        const char *name;
        LoopbackResponse answer;
        std::optional<QString> result;
    };
    // A null location leaves the header out altogether, which is a different case from a header
    // with an unsuitable address.
    const auto redirect = [](int status, const char *location) {
        LoopbackResponse answer{status, ""};
        if (location) {
            answer.headers = {{"Location", location}};
        }
        return answer;
    };
    // Built at run time, because the address of the loopback server is not a constant.
    const std::string ownOrigin = server.baseUrl() + "/password/sent";
    // No value means that the mail counts as sent. Among redirects only a 302 that stays on the
    // backend's own origin does; another host, another port, a missing Location or a 303 do not.
    // The 404 gives the same token as the other failures, so its "no such user" never reaches the
    // screen.
    const std::vector<Case> cases = {
        {"sent", jsonAnswer(200, {{"result", "success"}, {"email", kEmail}}), std::nullopt},
        {"other result", jsonAnswer(200, {{"result", "queued"}}), QStringLiteral("@resetPasswordSendError")},
        {"redirect on the backend's own pages", redirect(302, "/password/sent"), std::nullopt},
        {"redirect to the backend's own origin in full", redirect(302, ownOrigin.c_str()), std::nullopt},
        {"redirect to another host", redirect(302, "https://elsewhere.example/sent"),
         QStringLiteral("@resetPasswordSendError")},
        {"redirect to another port of the host", redirect(302, "https://127.0.0.1:1/sent"),
         QStringLiteral("@resetPasswordSendError")},
        {"redirect without a Location", redirect(302, nullptr), QStringLiteral("@resetPasswordSendError")},
        {"another redirect status", redirect(303, "/password/sent"), QStringLiteral("@resetPasswordSendError")},
        {"not found", jsonAnswer(404, {{"message", "no such user"}}), QStringLiteral("@resetPasswordSendError")},
    };
    makeCubit();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.on("/api/auth/reset-password", [answer = c.answer](const RecordedRequest &) { return answer; });
        EXPECT_EQ(runToEnd(cubit->resetPassword(kEmail), kRealIo), c.result);
    }
    EXPECT_TRUE(published.empty()) << "a reset request changes no state";
}

// --- E-mail code ----------------------------------------------------------------------------------

TEST_F(AuthCubitTest, EmailStepOutcomes) {
    struct Case {
        const char *name;
        bool verify;
        LoopbackResponse answer;
        EmailAuthResult result;
        bool signedIn;
    };
    // An account_created answer is a complete session with a status added, so the step can sign in
    // directly without a code.
    QJsonObject created = sessionBody(QStringLiteral("access-5"));
    created.insert("status", "account_created");
    // The same status without a usable token: it must end as not finished and store nothing.
    QJsonObject createdWithoutToken = sessionBody(QString());
    createdWithoutToken.insert("status", "account_created");
    // The row that signs in has to stay last. The cubit is shared by the rows and not reset, so a
    // later row would find the user signed in. Note that 404, 405 and 503 mean that the step is
    // not offered, while 500 is a failure, and that a retry_after of 42 becomes 42 s.
    const std::vector<Case> cases = {
        {"code sent", false, jsonAnswer(200, {{"status", "code_sent"}}), EmailAuthCodeSent{}, false},
        {"not offered (405)", false, jsonAnswer(405, {}), EmailAuthUnavailable{}, false},
        {"not offered (404)", false, jsonAnswer(404, {}), EmailAuthUnavailable{}, false},
        {"not offered (503)", false, jsonAnswer(503, {}), EmailAuthUnavailable{}, false},
        {"too many, no message", false, jsonAnswer(429, {{"retry_after", 42}}),
         EmailAuthFailed{QStringLiteral("@loginTooManyAttempts"), 42s}, false},
        {"too many, with message", false, jsonAnswer(429, {{"message", "Wait a bit"}}),
         EmailAuthFailed{QStringLiteral("Wait a bit"), std::nullopt}, false},
        {"refused", false, jsonAnswer(400, {{"message", "Bad address"}}),
         EmailAuthFailed{QStringLiteral("Bad address"), std::nullopt}, false},
        {"server error", false, jsonAnswer(500, {}), EmailAuthFailed{QStringLiteral("@apiServerError"), std::nullopt},
         false},
        {"unknown status", false, jsonAnswer(200, {{"status", "later"}}),
         EmailAuthFailed{QStringLiteral("@authSignInNotFinished"), std::nullopt}, false},
        {"created without a token", false, jsonAnswer(200, createdWithoutToken),
         EmailAuthFailed{QStringLiteral("@authSignInNotFinished"), std::nullopt}, false},
        {"wrong code", true, jsonAnswer(400, {{"message", "Invalid code"}}),
         EmailAuthFailed{QStringLiteral("Invalid code"), std::nullopt}, false},
        {"created", false, jsonAnswer(200, created), EmailAuthSignedIn{}, true},
    };
    makeCubit();
    // No time is advanced between the rows, so consecutive steps are accepted at once. Only steps
    // that overlap are refused.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.verify ? "/api/auth/email/verify" : "/api/auth/email/start";
        server.on(path, [answer = c.answer](const RecordedRequest &) { return answer; });
        const EmailAuthResult result = c.verify
                                           ? runToEnd(cubit->verifyEmailCode(QStringLiteral("123456"), kEmail), kRealIo)
                                           : runToEnd(cubit->startEmail(kEmail, true), kRealIo);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(cubit->state().loggedIn, c.signedIn);
        EXPECT_EQ(hasStoredSignIn(), c.signedIn);
    }
    // A new account's address awaits confirmation.
    EXPECT_EQ(cubit->state().emailToConfirm, kEmail);
    EXPECT_TRUE(settings->getEmailConfirmationPending());

    const auto requests = server.requests();
    const auto sent = std::find_if(requests.begin(), requests.end(),
                                   [](const RecordedRequest &r) { return r.path == "/api/auth/email/start"; });
    ASSERT_NE(sent, requests.end());
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(sent->body)).object();
    // Comes from the second argument of startEmail(), which is true here.
    EXPECT_EQ(body.value("intent").toString(), QStringLiteral("signup"));
    EXPECT_EQ(body.value("deviceId").toString(), runToEnd(deviceUuid(), kRealIo));
}

// Entering the code confirms the address, so both traces of the pending confirmation must go. If
// the stored flag were left, the next start would load the address again.
TEST_F(AuthCubitTest, VerifiedCodeSignsInAndClearsAPendingConfirmation) {
    runToEnd(settings->saveEmailConfirmationPending(), kRealIo);
    runToEnd(settings->saveLoginEmail(kEmail), kRealIo);
    makeCubit();
    runToEnd(cubit->initialize(), kRealIo);
    ASSERT_EQ(cubit->state().emailToConfirm, kEmail);
    server.on("/api/auth/email/verify",
              [](const RecordedRequest &) { return jsonAnswer(200, sessionBody(QStringLiteral("access-6"))); });
    // The expected value is wrapped so that both sides of the comparison have the same type.
    EXPECT_EQ(runToEnd(cubit->verifyEmailCode(QStringLiteral("123456"), kEmail), kRealIo),
              EmailAuthResult(EmailAuthSignedIn{}));
    EXPECT_TRUE(cubit->state().loggedIn);
    EXPECT_EQ(cubit->state().emailToConfirm, std::nullopt);
    EXPECT_FALSE(settings->getEmailConfirmationPending());
}

TEST_F(AuthCubitTest, SecondEmailStepWhileOneRunsIsRefused) {
    makeCubit();
    // The answer is held for 200 ms of real time, which keeps the first step running while the
    // second is tried.
    server.on("/api/auth/email/start", [](const RecordedRequest &) {
        return jsonAnswer(200, {{"status", "code_sent"}}, 200ms);
    });
    Started<EmailAuthResult> first(cubit->startEmail(kEmail, false));
    // Unlike a second password press, which is ignored without a word, this one gets an explicit
    // refusal, because the caller receives a result. The first step carries on undisturbed.
    EXPECT_EQ(runToEnd(cubit->startEmail(kEmail, false), kRealIo),
              EmailAuthResult(EmailAuthFailed{QStringLiteral("@authRetryWait"), std::nullopt}));
    ASSERT_TRUE(testing::driveUntil([&] { return first.done(); }, kRealIo));
    EXPECT_EQ(first.value(), EmailAuthResult(EmailAuthCodeSent{}));
}

// A new account whose address is unconfirmed can lose its session in the normal course of things.
// The user is then still shown the address to confirm, and the message about an ended session is
// left out.
TEST_F(AuthCubitTest, ForcedSignOutWithAPendingConfirmationShowsNoEndedNotice) {
    makeCubit();
    QJsonObject created = sessionBody(QStringLiteral("access-5"));
    created.insert("status", "account_created");
    server.on("/api/auth/email/start", [created](const RecordedRequest &) { return jsonAnswer(200, created); });
    server.respond("/api/authentication/logout", 200, "{}");
    ASSERT_EQ(runToEnd(cubit->startEmail(kEmail, true), kRealIo), EmailAuthResult(EmailAuthSignedIn{}));

    endedSessionHook();
    ASSERT_TRUE(testing::driveUntil([this] { return !cubit->state().loggedIn; }, kRealIo));
    // Waited for separately, because the signed-out state can appear before the revoke has reached
    // the server.
    ASSERT_TRUE(testing::driveUntil([this] { return requestsTo("/api/authentication/logout") == 1; }, kRealIo));
    testing::flush(kRealIo);
    EXPECT_EQ(cubit->state().signInError.value(), QString());
    EXPECT_EQ(cubit->state().emailToConfirm, kEmail);
    // The flag and the e-mail survive together. Start-up needs both to show the pending
    // confirmation again.
    EXPECT_TRUE(settings->getEmailConfirmationPending());
    EXPECT_EQ(loginEmail(), kEmail);
    EXPECT_FALSE(hasStoredSignIn());
}

// --- Profile and biometric unlock ----------------------------------------------------------------

TEST_F(AuthCubitTest, ProfileLoadsOnceAtATimeAndReportsFailuresInTheState) {
    makeCubit();
    server.on("/api/authentication/client/details", [](const RecordedRequest &) {
        return jsonAnswer(200, {{"email", kEmail}}, 200ms);
    });
    Started<void> first(cubit->refreshUserDetails());
    // A second load while one runs ends immediately and sends nothing, so it is already done
    // without any driving.
    Started<void> second(cubit->refreshUserDetails());
    EXPECT_TRUE(second.done());
    ASSERT_TRUE(testing::driveUntil([&] { return first.done(); }, kRealIo));
    EXPECT_EQ(requestsTo("/api/authentication/client/details"), 1u);
    EXPECT_TRUE(cubit->state().clientDetails);

    // Replaces the handler for the same path. The failure that follows is reported in the state
    // and not thrown, so runToEnd() returns normally.
    server.on("/api/authentication/client/details", [](const RecordedRequest &) { return jsonAnswer(500, {}); });
    runToEnd(cubit->refreshUserDetails(), kRealIo);
    ASSERT_TRUE(cubit->state().profileDataError);
    EXPECT_EQ(cubit->state().profileDataError->value(), QStringLiteral("@apiServerError"));
    EXPECT_FALSE(cubit->state().profileDataLoading);
}

// Needs two things, the preference and a matching finger. It then signs in with the session
// already in the store, and no request of any kind is made.
TEST_F(AuthCubitTest, BiometricUnlockUsesTheStoredSessionWithoutTheBackend) {
    store(storedSession());
    makeCubit();
    testing::ConsoleCapture console;
    const QString reason = QStringLiteral("Unlock VelmorVPN");

    EXPECT_EQ(runToEnd(cubit->tryBiometricLogin(reason), kRealIo).outcome, BiometricOutcome::ignored);
    EXPECT_TRUE(biometric->reasons.isEmpty()) << "not asked while the preference is off";

    runToEnd(settings->setBiometricEnabled(true), kRealIo);
    EXPECT_EQ(runToEnd(cubit->tryBiometricLogin(reason), kRealIo).outcome, BiometricOutcome::matched);
    EXPECT_TRUE(cubit->state().loggedIn);
    EXPECT_EQ(cubit->state().signInResponse->accessToken, QStringLiteral("access-1"));
    EXPECT_EQ(biometric->reasons.last(), reason);
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(console.count(QStringLiteral("AuthCubit: Biometric auth cancelled by user")), 0);
}

TEST_F(AuthCubitTest, BiometricUnlockShowsItsReasonWhileTheReaderWaitsTakesOneAtATimeAndCancels) {
    store(storedSession());
    makeCubit();
    runToEnd(settings->setBiometricEnabled(true), kRealIo);
    testing::ConsoleCapture console;
    const std::shared_ptr<BiometricPrompt> prompt = cubit->biometric();
    std::vector<BiometricPromptState> shown;
    const runtime::Subscription watching = prompt->listen([&](const BiometricPromptState &s) { shown.push_back(s); });
    // The scripted reader now holds its answer back until it is cancelled, which leaves the prompt
    // open for inspection.
    biometric->waits = true;

    Started<BiometricResult> first(cubit->tryBiometricLogin(QStringLiteral("Unlock VelmorVPN")));
    // The state is compared only once the reader is really waiting, as the reason is shown for
    // just that time.
    ASSERT_TRUE(testing::driveUntil([&] { return biometric->waiting(); }, kRealIo));
    EXPECT_EQ(prompt->state(),
              (BiometricPromptState{.busy = true, .waitingReason = QStringLiteral("Unlock VelmorVPN")}));

    // The second request ends by itself as ignored and must not disturb the first, whose prompt
    // stays open.
    Started<BiometricResult> second(cubit->tryBiometricLogin(QStringLiteral("Unlock VelmorVPN")));
    ASSERT_TRUE(testing::driveUntil([&] { return second.done(); }, kRealIo));
    EXPECT_EQ(second.value().outcome, BiometricOutcome::ignored) << "a second request while one waits";
    EXPECT_EQ(biometric->reasons.size(), 1) << "the reader is asked once";

    prompt->cancel();
    ASSERT_TRUE(testing::driveUntil([&] { return first.done(); }, kRealIo));
    EXPECT_EQ(first.value().outcome, BiometricOutcome::cancelled);
    EXPECT_EQ(biometricFailureText(*AppLocalizations::of(), first.value().outcome), QString()) << "nothing to say";
    EXPECT_FALSE(cubit->state().loggedIn);
    EXPECT_EQ(prompt->state(), BiometricPromptState{});
    EXPECT_EQ(console.count(QStringLiteral("AuthCubit: Biometric auth cancelled by user")), 1);
    // Lets a state that is still on its way reach the listener before the last one is examined.
    testing::flush(kRealIo);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), BiometricPromptState{}) << "the prompt goes when the check ends";

    // Once one has ended, the next is taken.
    biometric->waits = false;
    EXPECT_EQ(runToEnd(cubit->tryBiometricLogin(QStringLiteral("Unlock VelmorVPN")), kRealIo).outcome,
              BiometricOutcome::matched);
    EXPECT_TRUE(cubit->state().loggedIn);
}

TEST_F(AuthCubitTest, AFailedBiometricUnlockSaysWhyInTheCataloguesWords) {
    store(storedSession());
    makeCubit();
    runToEnd(settings->setBiometricEnabled(true), kRealIo);
    // The expected texts are read from the catalogue, so rewording them does not break the test.
    const AppLocalizations &t = *AppLocalizations::of();
    struct Case {
        const char *name;
        BiometricReadiness ready;
        QString answer;
        BiometricOutcome outcome;
        QString text;
    };
    // In the first two rows the reader would answer "match", so staying signed out shows that
    // readiness is checked before the finger is asked for. An error the cubit does not know
    // becomes failed and shares its text with a missing reader. A cancelled check has no text,
    // since the user chose it.
    const Case cases[] = {
        {"no reader", BiometricReadiness::noReader, "match", BiometricOutcome::noReader,
         t.accountSecurityBiometricUnavailable()},
        {"no enrolled finger", BiometricReadiness::noEnrolledFinger, "match", BiometricOutcome::noEnrolledFinger,
         t.biometricNoEnrolledFinger()},
        {"prints removed before the verification", BiometricReadiness::ready, biometric_error::kNoEnrolledFinger,
         BiometricOutcome::noEnrolledFinger, t.biometricNoEnrolledFinger()},
        {"no match", BiometricReadiness::ready, "no match", BiometricOutcome::noMatch, t.biometricNoMatch()},
        {"time-out", BiometricReadiness::ready, biometric_error::kTimedOut, BiometricOutcome::timedOut,
         t.biometricTimedOut()},
        {"reader gone mid-way", BiometricReadiness::ready, biometric_error::kNoReader, BiometricOutcome::noReader,
         t.accountSecurityBiometricUnavailable()},
        {"reader broken", BiometricReadiness::ready, "verify-unknown-error", BiometricOutcome::failed,
         t.accountSecurityBiometricUnavailable()},
        {"cancelled", BiometricReadiness::ready, biometric_error::kCancelled, BiometricOutcome::cancelled, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        biometric->ready = c.ready;
        biometric->answer = c.answer;
        const BiometricResult result = runToEnd(cubit->tryBiometricLogin(QStringLiteral("Unlock VelmorVPN")), kRealIo);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(biometricFailureText(t, result.outcome), c.text);
        EXPECT_FALSE(cubit->state().loggedIn);
        // The prompt has to be idle again after a failure; if it stayed busy, the next row would
        // be ignored.
        EXPECT_EQ(cubit->biometric()->state(), BiometricPromptState{});
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

// The subscription is left in place, so an empty list is the work of close() and not of a missing
// listener. Both calls below would publish on an open cubit, and the registration must still come
// to an end.
TEST_F(AuthCubitTest, NothingIsPublishedAfterClose) {
    makeCubit();
    cubit->close();
    cubit->onRegisterScreenClosed();
    runToEnd(cubit->onRegisterPressed(kEmail, QStringLiteral("pw"), true), kRealIo);
    testing::flush(kRealIo);
    EXPECT_TRUE(published.empty());
}

// --- View model ------------------------------------------------------------------------------------

TEST_F(AuthCubitTest, ViewModelFollowsTheCubitThroughLoadingToSuccess) {
    // The view model only follows the cubit. The login goes in through it, and the results come
    // back as the cubit's states turned into statuses.
    makeCubit();
    server.on("/api/auth/login",
              [](const RecordedRequest &) { return jsonAnswer(200, sessionBody(QStringLiteral("access-9"))); });
    server.on("/api/authentication/client/details", [](const RecordedRequest &) {
        return jsonAnswer(500, {{"message", "down"}});
    });
    AuthViewModel viewModel(cubit);
    EXPECT_EQ(viewModel.state().status, AuthStatus::idle);
    std::vector<AuthStatus> statuses;
    // Kept until the end of the test, so that the silence checked at the end comes from close()
    // and not from a subscription that has gone.
    auto listening = viewModel.listen([&statuses](const AuthUiState &ui) { statuses.push_back(ui.status); });

    runToEnd(viewModel.login(kEmail, QStringLiteral("pw")), kRealIo);
    // The profile load is the last step of the sign-in. Waiting for its error makes sure that the
    // final status has had its chance to appear.
    ASSERT_TRUE(testing::driveUntil(
        [this] { return cubit->state().profileDataError.has_value() && cubit->state().profileDataError->isNotEmpty(); },
        kRealIo));
    testing::flush(kRealIo);
    // A failed profile load still ends in success.
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), AuthStatus::success);
    // Only the presence of loading is checked, since how many states pass through it is not fixed.
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), AuthStatus::loading), statuses.end());
    EXPECT_EQ(viewModel.state().email, kEmail);

    viewModel.close();
    const auto seen = statuses.size();
    runToEnd(cubit->logOut(), kRealIo);
    testing::flush(kRealIo);
    EXPECT_EQ(statuses.size(), seen) << "nothing after close";
    // After close() the view model keeps the last state it saw. It still says signed in although
    // the cubit has signed out, so a closed view model must not be asked for the current state.
    EXPECT_TRUE(viewModel.state().isLoggedIn);
}

} // namespace
} // namespace velmor
