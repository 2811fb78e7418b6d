// Device-code and browser-based social sign-in against the local backend, run in-process over
// loopback HTTPS in virtual time: the backend's clock follows the client's virtual time at every
// wait, and another signed-in account approves or denies the code through the backend.

#include "api/core/api.h"
#include "api/core/api_client.h"
#include "blocs/auth/auth_cubit.h"
#include "blocs/device_auth/desktop_social_auth.h"
#include "blocs/device_auth/tv_code_sign_in_cubit.h"
#include "blocs/servers/servers_cubit.h"
#include "config/app_environment.h"
#include "config/environment_session.h"
#include "config/settings.h"
#include "support/app_lab_fixture.h"
#include "support/no_fingerprint.h"

namespace velmor {
namespace {

using namespace std::chrono_literals;
using local_backend::testing::kDave;
using local_backend::testing::kDavePassword;
using runtime::Task;
using testing::kRealIo;
using testing::runToEnd;
using testing::Started;

// Two clocks run side by side here: the scheduler's virtual time drives the client, and now_ is
// the backend's clock. The delay given to each run joins them, so that the expiry and polling
// rules on both sides see the same time.
class DeviceAuthLabTest : public testing::AppLabFixture {
protected:
    DeviceAuthLabTest()
        : AppLabFixture([](httplib::Server &server, local_backend::BackendState &state) {
              local_backend::registerAccountRoutes(server, state);
              // The backend is given the client id and host that the client itself uses, so the
              // two sides agree whatever the build has compiled in.
              local_backend::registerDeviceAuthRoutes(
                  server, state,
                  local_backend::DeviceAuthOptions{compiledDeviceSignInClientId().toStdString(),
                                                   {DesktopSocialAuth::environmentHost().toStdString()}});
          }) {}

    void SetUp() override {
        trustListener();
        // The environment must be selected before the next line takes the current session, because
        // the settings, the api and the account are all built on that session.
        AppEnvironment::select(AppEnvironment::production());
        session = EnvironmentSession::current();
        settings = Settings::of(session);
        ServersCubit::clearPrefetch();
        api = std::make_shared<Api>(session, listenerApiBase());
        account = std::make_shared<AuthCubit>(AuthCubit::Dependencies{
            .api = api,
            .connectivity = [] { return ConnectivityState::ethernet; },
            .biometric = std::make_shared<testing::NoFingerprint>(),
            .resetForNewAccount = []() -> Task<void> { co_return; },
        });
        // The zero point for the backend's clock: every later value is this one plus the virtual
        // time that has passed.
        backendStart = now_.load();
    }

    // The run goes first, because its callbacks use the account. Pending settings writes are
    // drained while virtual time still runs, and the objects are released only after it has ended.
    // A test may already have closed its run, so closing has to bear being repeated.
    void TearDown() override {
        if (run) {
            run->close();
        }
        account->close();
        runToEnd(Settings::drainWrites(), kRealIo);
        endVirtualTime();
        run.reset();
        account.reset();
        api.reset();
        ServersCubit::clearPrefetch();
    }

    // A run that commits through the account, as the sign-in screens make it; its waits move the
    // backend's clock along with virtual time (`lag` holds the backend back on the next wait).
    std::shared_ptr<TvCodeSignInCubit> makeRun(std::optional<NativeSocialIntent> intent = std::nullopt) {
        // The callbacks hold the account weakly, so a run does not keep it alive. They use the
        // locked pointer unchecked, so the account must exist for as long as the run is active.
        const std::weak_ptr<AuthCubit> weak = account;
        auto approve = [weak, intent](DeviceFlowToken token, int revision) -> Task<void> {
            co_await weak.lock()->onDeviceFlowApproved(std::move(token), revision, intent);
        };
        auto delay = [this](runtime::Duration wait) -> Task<void> {
            // Noted before the sleep, so the tests can read progress from the count: two entries
            // mean that the first poll was answered and the second wait has begun.
            waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(wait));
            co_await runtime::Scheduler::instance().sleep(wait);
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(scheduler.monotonic());
            // Computed from the start and not added up, so a lag affects one wait only. With a lag
            // of 1 s at 10 s of virtual time the backend stands at 9 s; exchange clears the lag,
            // and after the next wait, at 20 s, both agree again.
            now_ = backendStart + (elapsed - std::exchange(lag, 0ms)).count();
        };
        // With an intent, the run uses the device flow of the desktop social sign-in; without one,
        // the plain flow with the compiled client id.
        const DeviceFlowAuthService service = intent ? account->desktopSocialAuth().deviceFlow(api)
                                                     : DeviceFlowAuthService(api, compiledDeviceSignInClientId());
        run = std::make_shared<TvCodeSignInCubit>(
            QStringLiteral("Test PC"), approve, [weak] { return weak.lock()->authRevision(); }, service, delay);
        return run;
    }

    // Decides the run's code from Dave's signed-in session, as the approval screen does.
    void decideAsDave(const char *action) {
        // Signs in at the backend directly and so leaves the account under test signed out. The
        // run must already have its code, as the request below reads it from the run's state.
        const QJsonObject dave = signIn(kDave, kDavePassword);
        const auto reply =
            post("/v1/device-approvals", {{"user_code", run->state().authorization->userCode}, {"action", action}},
                 dave.value("access_token").toString().toStdString());
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.json.value("device_name").toString(), QStringLiteral("Test PC"));
    }

    // Asks the backend's own state, so a token that the client merely believes in does not count.
    bool sessionActiveOnBackend(const QString &accessToken) const {
        return state_.accountForBearer("Bearer " + accessToken.toStdString()).has_value();
    }

    std::shared_ptr<EnvironmentSession> session;
    std::shared_ptr<Settings> settings;
    std::shared_ptr<Api> api;
    std::shared_ptr<AuthCubit> account;
    std::shared_ptr<TvCodeSignInCubit> run;
    std::vector<std::chrono::seconds> waits;
    std::chrono::milliseconds lag{0};
    std::int64_t backendStart = 0;
};

TEST_F(DeviceAuthLabTest, AnotherAccountsApprovalSignsThisComputerIn) {
    makeRun();
    // Started only, not run to its end: the run keeps polling until someone decides, and the test
    // has to act in between.
    Started<void> running(run->start());
    // The first poll finds the code pending.
    ASSERT_TRUE(testing::driveUntil([&] { return waits.size() == 2; }, kRealIo));
    ASSERT_EQ(run->state().status, TvCodeSignInStatus::waiting);
    // The backend's clock runs a second behind for the next poll, which it finds too early.
    lag = 1s;
    ASSERT_TRUE(testing::driveUntil([&] { return waits.size() == 3; }, kRealIo));
    EXPECT_EQ(waits.back(), 10s) << "slow_down adds 5 s";
    ASSERT_TRUE(testing::driveUntil([&] { return waits.size() == 4; }, kRealIo));
    EXPECT_EQ(waits.back(), 10s) << "and keeps them: the next poll was pending";

    // Decided during the fourth wait, so the poll after it brings the token and no fifth wait is
    // recorded.
    decideAsDave("approve");
    ASSERT_TRUE(testing::driveUntil([&] { return running.done(); }, kRealIo));
    testing::flush(kRealIo);

    EXPECT_EQ(run->state().status, TvCodeSignInStatus::completing) << run->state().message.value_or("").toStdString();
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{5s, 5s, 10s, 10s}));
    ASSERT_TRUE(account->state().loggedIn);
    const SignInResponse &signIn = *account->state().signInResponse;
    EXPECT_EQ(signIn.user->email, QString::fromLatin1(kDave)) << "signed in as the approving account";
    EXPECT_EQ(signIn.authProvenance, AuthProvenance::deviceFlow);
    EXPECT_TRUE(signIn.expiresAt.has_value());
    EXPECT_TRUE(sessionActiveOnBackend(signIn.accessToken.value_or(QString())));
    // The sign-in must also have been written to the settings, equal to the one held in memory.
    EXPECT_EQ(runToEnd(settings->getSignInData(), kRealIo), signIn);
}

TEST_F(DeviceAuthLabTest, ADeniedOrExpiredCodeSignsNothingIn) {
    for (const bool deny : {true, false}) {
        SCOPED_TRACE(deny ? "denied" : "expired");
        // Both rounds add to the same list, and the expired round counts its entries.
        waits.clear();
        makeRun();
        Started<void> running(run->start());
        if (deny) {
            // Denied only after one poll has found the code pending, so the run has to notice the
            // change on a later poll. The expired round makes no decision and simply lets virtual
            // time run out.
            ASSERT_TRUE(testing::driveUntil([&] { return waits.size() == 2; }, kRealIo));
            decideAsDave("deny");
        }
        ASSERT_TRUE(testing::driveUntil([&] { return running.done(); }, kRealIo));
        EXPECT_EQ(run->state().status, deny ? TvCodeSignInStatus::denied : TvCodeSignInStatus::expired);
        EXPECT_TRUE(run->state().needsNewCode());
        EXPECT_FALSE(account->state().loggedIn);
        if (!deny) {
            EXPECT_EQ(waits.size(), 120u) << "a poll every 5 s for 600 s, none after";
        }
        run->close();
    }
}

TEST_F(DeviceAuthLabTest, ASocialSignInFinishedInTheBrowserSignsIn) {
    // The run gets the same intent as the sheet below, because the intent goes to the account with
    // the approved token as well as into the browser's address.
    makeRun(NativeSocialIntent::signup);
    QStringList opened;
    auto sheet = std::make_shared<DesktopSocialSignIn>(DesktopSocialSignIn::Dependencies{
        .provider = NativeSocialProvider::google,
        .intent = NativeSocialIntent::signup,
        .signIn = run,
        .openBrowser = [&opened](QUrl uri) -> Task<bool> {
            // Records the address instead of opening a browser, and reports success so that the
            // sheet goes on waiting.
            opened << uri.toString();
            co_return true;
        },
    });
    sheet->start();
    ASSERT_TRUE(testing::driveUntil([&] { return !opened.isEmpty(); }, kRealIo));
    const QString userCode = run->state().authorization->userCode;
    EXPECT_EQ(opened, QStringList{"https://" + DesktopSocialAuth::environmentHost() + "/device?user_code=" + userCode +
                                  "&provider=google&intent=signup"});

    // The provider's sign-in in the browser approves the code as the account it found.
    const auto reply =
        controlPost("/control/device-approvals", {{"email", kDave}, {"user_code", userCode}, {"action", "approve"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Nothing here starts the run: the sheet has done so, and its polling picks up the approval.
    ASSERT_TRUE(testing::driveUntil([&] { return account->state().loggedIn; }, kRealIo));
    testing::flush(kRealIo);
    EXPECT_EQ(account->state().signInResponse->user->email, QString::fromLatin1(kDave));
    EXPECT_EQ(sheet->state().closeSerial, 0) << "the sheet stays until the screens leave";
    // Closed before the test returns, because the sheet's browser callback refers to the local
    // list of opened addresses.
    sheet->close();
}

} // namespace
} // namespace velmor
