// The engine's account, environment and permission transitions against the fake plug-in.

#include "support/wire_guard_fixture.h"

#include "api/core/qt_http_adapter.h"
#include "config/environment_controller.h"
#include "fake_control_service.h"
#include "l10n/message_code.h"
#include "service_wireguard_plugin.h"
#include "support/real_io.h"
#include "testing/console_capture.h"
#include "testing/loopback_server.h"

namespace velmor::wire_guard_testing {
namespace {

using Request = WireGuardCubit::VpnProfileRequest;

// Makes one failed removal for the fake service to hand out. With no status it is a cancelled
// request without a response, as after a time-out; with one it is a bad response whose status code
// decides whether the engine tries again.
std::exception_ptr removalAnswer(std::optional<int> status) {
    RequestOptions request;
    request.method = "DELETE";
    request.path = QStringLiteral("https://velmorvpn.example/velmorvpnapi/api/v1/vpn/devices/x");
    if (!status) {
        return std::make_exception_ptr(HttpClientError(HttpErrorKind::cancel, request, std::nullopt, nullptr,
                                                       QStringLiteral("Device removal timed out")));
    }
    // As the service refuses a removal: a bad response that carries the answer.
    HttpResponse response;
    response.request = request;
    response.statusCode = *status;
    return std::make_exception_ptr(HttpClientError(HttpErrorKind::badResponse, request, response, nullptr,
                                                   QStringLiteral("Failed to remove device: %1").arg(*status)));
}

// Tests here begin with an account that has something to lose: a key pair and a remembered
// connection. After a sign-out these show whether the account's data was deleted or kept.
class TransitionsTest : public WireGuardEngineTest {
protected:
    TransitionsTest() {
        // A key pair and a remembered connection of the account that signs out.
        runToEnd(WgKeyService(settings).getOrCreateKeyPair());
        // This also gives a start a connection to restore once its wait is over. A test that lets
        // time pass after start() and wants no such connection has to clear or block it.
        runToEnd(settings->saveVpnConnectionState(true, kLocationA));
    }

    bool hasKeyPair() const {
        // Looks for the name anywhere within the stored key, so that an entry with a prefix or
        // suffix counts as well.
        for (auto it = secure.items.cbegin(); it != secure.items.cend(); ++it) {
            if (it.key().contains(QStringLiteral("wg_private_key"))) {
                return true;
            }
        }
        return false;
    }

    void connectTo(const QString &location) {
        runToEnd(Access::requestConnection(*cubit, location, false));
        flush();
        // An assertion that fails in a helper leaves the helper alone and not the test that called
        // it; the test carries on and its own checks run too.
        ASSERT_EQ(connection(), VpnConnectionState::connected);
    }

    // Virtual time, which moves when the scheduler advances. This is why the tests can compare
    // durations exactly instead of allowing a margin.
    std::chrono::nanoseconds now() const { return scheduler.monotonic(); }
};

// --- Plug-in time-outs ------------------------------------------------------------------------

// The onboarding's set-up through the real plug-in client, whose service never answers it: a
// time-out of its own, never "plug-in unavailable" with a crash report.
TEST_F(TransitionsTest, ASetUpTheServiceNeverAnswersIsATimeOut) {
    testing::FakeControlService service;
    service.hold(QStringLiteral("setupTunnel"));
    wg::ServiceWireguardPlugin::Options options;
    options.connection = service.clientOptions();
    wg::ServiceWireguardPlugin plugin(options);
    // Declared last and so destroyed first, while the plug-in it refers to still exists.
    wg::ScopedWireguardPluginPlatform installed{plugin};
    const std::size_t reportsBefore = reporter.reports.size();

    const auto began = now();
    const Request answer = runToEnd(cubit->requestVpnProfilePermission(), {.realQuiet = 100ms});
    EXPECT_EQ(answer, Request::timedOut);
    // Exactly the plug-in's own set-up limit: no other time-out cuts the request short, and no
    // second attempt adds to it.
    EXPECT_EQ(now() - began, options.setupTimeout);
    EXPECT_EQ(errorNow(), "@vpnSetupTimedOut");
    // Stops the test when no answer about the permission was published, since the next line
    // dereferences it.
    ASSERT_TRUE(cubit->state().vpnPermissionDeclined);
    EXPECT_TRUE(cubit->state().vpnPermissionDeclined->value());
    EXPECT_EQ(reporter.reports.size(), reportsBefore) << "a time-out is no crash";
    EXPECT_EQ(service.requestsOf(QStringLiteral("setupTunnel")).size(), 1u);
}

// --- Sign-out ----------------------------------------------------------------------------------

TEST_F(TransitionsTest, SignOutWithoutTunnelLeavesNoTunnelWithinItsBudget) {
    start();
    const auto began = now();
    runToEnd(cubit->resetForNewAccount());
    flush();
    EXPECT_LE(now() - began, WireGuardCubit::kAccountResetLimit);

    // The last policy counts, because a tear-down writes more than one. Whatever came before, the
    // profile must end with everything switched off.
    EXPECT_EQ(tunnel.policies.back(), (FakeTunnel::Policy{false, false, std::nullopt}));
    EXPECT_EQ(tunnel.current, wg::ConnectionStatus::disconnected);
    EXPECT_EQ(tunnel.configurationClears, 1);
    EXPECT_EQ(tunnel.profileRemovals, 0) << "the VPN profile stays";
    ASSERT_EQ(vpnService->removals.size(), 1u) << "no release before the tear-down without a tunnel";
    EXPECT_EQ(vpnService->removals[0].limit, WireGuardCubit::kDeviceRemovalLimit);
    EXPECT_FALSE(hasKeyPair());
    EXPECT_FALSE(settings->wasVpnConnected());
    EXPECT_EQ(settings->getLastVpnServer(), std::nullopt);
    EXPECT_EQ(connection(), VpnConnectionState::disconnected);
    EXPECT_FALSE(Access::environmentBlocked(*cubit)) << "the engine is unblocked once the tear-down ends";
}

TEST_F(TransitionsTest, SignOutWithConnectedTunnelStopsItBeforeReleasingThisDevice) {
    runToEnd(settings->saveLastSelectedVpnServer(kLocationA));
    start();
    connectTo(kLocationA);
    // Compared as a difference, so that stops made while connecting do not count as the stop of
    // the sign-out.
    const int disconnectsBefore = tunnel.count(QStringLiteral("disconnect"));
    // Keeps the release open for a moment. The wait below ends as soon as the removal is called,
    // which leaves time to see that the tunnel is already down while the key pair still exists.
    vpnService->removalDelay = 10ms;
    Started<void> reset(cubit->resetForNewAccount());
    ASSERT_TRUE(runFor(1s, [&] { return !vpnService->removals.empty(); }));
    EXPECT_GT(tunnel.count(QStringLiteral("disconnect")), disconnectsBefore) << "released while the tunnel still ran";
    EXPECT_EQ(tunnel.current, wg::ConnectionStatus::disconnected);
    EXPECT_TRUE(hasKeyPair()) << "the key pair stays until the release has run";
    ASSERT_TRUE(runFor(15s, [&] { return reset.done(); }));
    ASSERT_FALSE(reset.failed());

    EXPECT_EQ(vpnService->removals.size(), 1u);
    EXPECT_EQ(tunnel.configurationClears, 1);
    EXPECT_EQ(connection(), VpnConnectionState::disconnected);
    EXPECT_FALSE(hasKeyPair());
}

// Against a backend shaped like the real one: it drops the device's peer before it answers, so an
// answer through this device's tunnel would never arrive.
TEST_F(TransitionsTest, SignOutWhileConnectedEndsAtOnceAndLogsTheReleaseAsItWent) {
    runToEnd(settings->saveLastSelectedVpnServer(kLocationA));
    start();
    connectTo(kLocationA);
    // As long as this returns true the answer to a removal is lost. The engine gets its answer
    // only if it stops the tunnel before it asks for the release.
    vpnService->answersThroughTunnel = [this] { return tunnel.current != wg::ConnectionStatus::disconnected; };
    testing::ConsoleCapture console;

    const auto began = now();
    runToEnd(cubit->resetForNewAccount());
    // A single lost answer would cost the full 4 s of an attempt, so this bound fails if even one
    // attempt goes through the running tunnel.
    EXPECT_LE(now() - began, 1s) << "the sign-out waited for an answer that cannot come";
    EXPECT_TRUE(vpnService->deviceDropped);
    EXPECT_EQ(vpnService->removals.size(), 1u);
    EXPECT_EQ(console.lines().filter(QStringLiteral("This device was released on sign-out")).size(), 1)
        << console.lines().join(QLatin1Char('\n')).toStdString();
    for (const QString &line : console.lines()) {
        EXPECT_FALSE(line.contains(QStringLiteral("not released")) || line.contains(QStringLiteral("not confirmed")) ||
                     line.contains(QStringLiteral("failed")))
            << line.toStdString();
    }
    EXPECT_EQ(tunnel.current, wg::ConnectionStatus::disconnected);
    EXPECT_FALSE(hasKeyPair());
}

TEST_F(TransitionsTest, DeviceReleaseRetriesOnlyWhatIsWorthRetryingWithinItsBudget) {
    struct Case {
        const char *name;
        std::vector<std::optional<int>> failures; // none: cancelled without a response
        runtime::Duration delay;
        // Its length is also the number of attempts expected. A queue of failures shorter than
        // this means that the next attempt succeeds.
        std::vector<runtime::Duration> limits;      // of each attempt
        std::vector<runtime::Duration> startsAfter; // from the first attempt
    };
    // The release has 13 s, an attempt up to 4 s, and attempts are a second apart. In the last
    // case they start at 0 s, 5 s and 10 s, and the third gets 13 - 10 = 3 s. In the first case
    // the failures are immediate, so the third attempt starts at 2 s with its full 4 s. There is
    // no fourth.
    const std::vector<Case> cases{
        {"server errors are retried a second apart", {503, 503, 503}, 0ms, {4s, 4s, 4s}, {0ms, 1s, 2s}},
        {"not found ends at once", {404}, 0ms, {4s}, {0ms}},
        {"a refusal is not retried", {401}, 0ms, {4s}, {0ms}},
        {"a cancelled removal is retried", {std::nullopt}, 0ms, {4s, 4s}, {0ms, 1s}},
        {"the last attempt gets what is left of 13 s",
         {std::nullopt, std::nullopt, std::nullopt},
         4s,
         {4s, 4s, 3s},
         {0ms, 5s, 10s}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vpnService->removals.clear();
        // The cases share one service, and a failure left in the queue would be handed to the next
        // case.
        vpnService->removalFailures.clear();
        for (const auto &status : c.failures) {
            vpnService->removalFailures.push_back(removalAnswer(status));
        }
        vpnService->removalDelay = c.delay;
        const auto began = now();
        // After the first case the account is already reset and its key pair gone. The release is
        // sent again all the same, so each case sees its own attempts.
        runToEnd(cubit->resetForNewAccount());
        EXPECT_LE(now() - began, WireGuardCubit::kAccountResetLimit);
        ASSERT_EQ(vpnService->removals.size(), c.limits.size());
        for (std::size_t i = 0; i < c.limits.size(); ++i) {
            EXPECT_EQ(vpnService->removals[i].limit, c.limits[i]) << "attempt " << i + 1;
            // Measured from the first attempt, which keeps the time of the tear-down before it out
            // of the figures.
            EXPECT_EQ(vpnService->removals[i].at - vpnService->removals[0].at, c.startsAfter[i]) << "attempt " << i + 1;
        }
        flush();
        EXPECT_EQ(connection(), VpnConnectionState::disconnected);
    }
}

// The release through the real service and HTTP client, against a loopback backend.
class ReleaseThroughTheServiceTest : public TransitionsTest {
protected:
    ReleaseThroughTheServiceTest() {
        client = HttpClient::create({.baseUrl = QString::fromStdString(server.baseUrl())},
                                    std::make_shared<QtHttpAdapter>());
        // The engine takes its service when it is built, so the fixture's engine is replaced by
        // one over the real service. The old subscription ends before its engine does.
        subscription.cancel();
        cubit.reset();
        makeCubit(std::make_shared<VpnService>(client, [](std::exception_ptr, const ProvisionFailureReport &) {}));
        subscription = cubit->listen([this](const WireGuardCubitState &s) { published.push_back(s); });
        // The route has to match the path of this device's removal exactly, so it is built from
        // the same device identity that the release uses.
        devicePath = "/api/v1/vpn/devices/" + runToEnd(thisDevice()).deviceUuid().toStdString();
    }
    // Runs before the members are destroyed: the client closes and its pending work drains while
    // the loopback server still exists.
    ~ReleaseThroughTheServiceTest() override {
        client->close();
        testing::flush(testing::kRealIo);
    }

    static Task<DeviceIdentity> thisDevice() { co_return co_await DeviceIdentityService::current(); }

    std::shared_ptr<HttpClient> client;
    testing::LoopbackServer server;
    std::string devicePath;
};

TEST_F(ReleaseThroughTheServiceTest, ServerErrorsAreRetriedAndNotFoundCountsAsReleased) {
    struct Case {
        const char *name;
        std::vector<int> answers; // the last one repeats
        std::size_t removals;
    };
    const std::vector<Case> cases{
        {"server errors are retried until one goes through", {503, 503, 200}, 3},
        {"a device the backend no longer knows is released", {404}, 1},
        {"a refusal is not retried", {401}, 1},
        {"server errors use up every attempt", {500}, 3},
    };
    start();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tunnel.current = wg::ConnectionStatus::connected; // released once it is stopped
        auto answered = std::make_shared<std::size_t>(0);
        // The handler stays in the server after this pass of the loop, so it owns a copy of the
        // answers and a share of the counter. Each case installs its own handler and begins again
        // at the first answer.
        server.on(devicePath, [answers = c.answers, answered](const testing::RecordedRequest &) {
            // Moves one answer further with each request and stops at the last. {503, 503, 200}
            // gives its third answer to the third request; {500} stays at index 0 and answers 500
            // each time.
            const int status = answers[std::min((*answered)++, answers.size() - 1)];
            return testing::LoopbackResponse{status, status == 200 ? "{}" : R"({"error": "x"})", "application/json"};
        });
        // The server counts across all cases, so the requests of one case are a difference.
        const std::size_t before = server.requestCount();
        runToEnd(cubit->resetForNewAccount(), testing::kRealIo);
        EXPECT_EQ(server.requestCount() - before, c.removals);
        EXPECT_EQ(tunnel.current, wg::ConnectionStatus::disconnected);
        EXPECT_EQ(connection(), VpnConnectionState::disconnected);
    }
}

TEST_F(TransitionsTest, LessThanASecondOfBudgetLeftSkipsTheWaitAndLimitsTheLastAttempt) {
    runToEnd(settings->saveLastSelectedVpnServer(kLocationA));
    start();
    connectTo(kLocationA);
    tunnel.policyDelay = 1650ms; // the two slow profile writes of the tear-down use up 3.3 s
    for (int i = 0; i < 3; ++i) {
        vpnService->removalFailures.push_back(removalAnswer(503));
    }
    // Just under the 4 s limit, so the first two attempts end with their 503 and not by time-out.
    // The third has less time than this and is cut off by its limit.
    vpnService->removalDelay = 3900ms;
    const auto began = now();
    runToEnd(cubit->resetForNewAccount());
    EXPECT_LE(now() - began, WireGuardCubit::kAccountResetLimit);

    // 9.7 s left after the tear-down: two attempts a second apart, then 0.9 s for the last one.
    const std::vector<runtime::Duration> limits{4s, 4s, 900ms};
    // The first attempt ends at 3.9 s and the second starts a second later, at 4.9 s. It ends at
    // 8.8 s with 9.7 - 8.8 = 0.9 s left. A wait of one second would use all of it, so the last
    // attempt starts at once and gets those 900 ms.
    const std::vector<runtime::Duration> starts{0ms, 4900ms, 8800ms};
    ASSERT_EQ(vpnService->removals.size(), limits.size());
    for (std::size_t i = 0; i < limits.size(); ++i) {
        EXPECT_EQ(vpnService->removals[i].limit, limits[i]) << "attempt " << i + 1;
        EXPECT_EQ(vpnService->removals[i].at - vpnService->removals[0].at, starts[i]) << "attempt " << i + 1;
    }
    EXPECT_EQ(tunnel.current, wg::ConnectionStatus::disconnected);
    EXPECT_FALSE(hasKeyPair()) << "a failed release does not stop the sign-out";
}

TEST_F(TransitionsTest, SignOutGivesUpAfterFifteenSecondsAndStaysBlockedUntilTheTearDownStops) {
    runToEnd(settings->saveLastSelectedVpnServer(kLocationA));
    start();
    connectTo(kLocationA);
    tunnel.disconnectStops = false; // the tunnel never stops
    tunnel.policyDelay = 25ms;      // two profile writes: the tear-down's checks fall between the 100 ms marks

    Started<void> reset(cubit->resetForNewAccount());
    // Stops 100 ms short of the limit to show that the sign-out does not give up early; the next
    // step lands exactly on 15 s.
    scheduler.advance(14900ms);
    flush();
    EXPECT_FALSE(reset.done());
    scheduler.advance(100ms);
    flush();
    ASSERT_TRUE(reset.failed());
    // The stored error is thrown again to get at its message. An error of another type passes this
    // handler and fails the test.
    try {
        std::rethrow_exception(reset.error());
    } catch (const TimeoutException &timeout) {
        EXPECT_EQ(timeout.message(), "VPN is still stopping. Retry sign-out when it stops.");
    }
    EXPECT_TRUE(Access::environmentBlocked(*cubit)) << "blocked until the tear-down reaches its next check";
    // The two writes of 25 ms shift the checks to 50 ms past each 100 ms mark. The sign-out gives
    // up at 15 s, the next check is due at 15.05 s, and there the tear-down notices and lifts the
    // block.
    ASSERT_TRUE(runFor(50ms, [&] { return !Access::environmentBlocked(*cubit); }));
    EXPECT_TRUE(hasKeyPair()) << "nothing of the account is deleted";
    // The remembered connection is kept along with the key pair, so the account stays whole and
    // the sign-out can be tried again.
    EXPECT_TRUE(settings->wasVpnConnected());
    EXPECT_EQ(tunnel.configurationClears, 0);
}

TEST_F(TransitionsTest, AKillSwitchThatStaysOnFailsTheSignOutAndKeepsTheAccount) {
    start();
    // The policy call itself goes through but answers that the policy was not applied. The engine
    // has to treat that answer as a failure, just like a thrown error.
    tunnel.policyAnswer = false;
    try {
        runToEnd(cubit->resetForNewAccount());
        ADD_FAILURE() << "the reset should fail";
    } catch (const runtime::StateError &error) {
        EXPECT_EQ(error.message(), "The kill switch could not be turned off.");
    }
    flush();
    // The kill switch is dealt with before the release and the deletion of keys. A failure there
    // therefore leaves the device registered and the account usable.
    EXPECT_TRUE(vpnService->removals.empty());
    EXPECT_TRUE(hasKeyPair());
    // A reset that fails must lift its block as well, or the engine would refuse all further work.
    EXPECT_FALSE(Access::environmentBlocked(*cubit));
}

// --- Environment block and drain ---------------------------------------------------------------

TEST_F(TransitionsTest, BlockStopsNewWorkAndOneUnblockEndsEveryBlock) {
    runToEnd(settings->saveLastSelectedVpnServer(kLocationA));
    start();
    const int setupsBefore = tunnel.count(QStringLiteral("setupTunnel"));
    cubit->blockEnvironmentMutations(true);
    // Blocks are not counted: the single call with false further down ends both.
    cubit->blockEnvironmentMutations(true);
    runToEnd(cubit->onConnectToSelectedServer());
    // Also outlasts the wait of the restore, which has a remembered connection to A here and must
    // be held back like the user's request.
    runFor(5s);
    EXPECT_EQ(tunnel.count("connect " + kLocationA), 0);
    EXPECT_FALSE(runToEnd(cubit->setUseVelmorDns(false)));
    EXPECT_TRUE(settings->getUseVelmorDns()) << "nothing is stored while blocked";
    // Refused before the plug-in is reached, as the unchanged number of set-ups shows.
    EXPECT_EQ(runToEnd(cubit->requestVpnProfilePermission()), Request::notAdded);
    EXPECT_EQ(tunnel.count(QStringLiteral("setupTunnel")), setupsBefore);

    cubit->blockEnvironmentMutations(false);
    // The drain also forgets that the tunnel was set up, so a profile made for the former
    // environment is not reused.
    runToEnd(cubit->drainEnvironmentOperations());
    EXPECT_FALSE(Access::environmentBlocked(*cubit));
    EXPECT_FALSE(Access::tunnelSetUp(*cubit)) << "the profile is set up again by the next connection";
    runToEnd(cubit->onConnectToSelectedServer());
    ASSERT_TRUE(runFor(30s, [&] { return connection() == VpnConnectionState::connected; }));
}

TEST_F(TransitionsTest, DrainWaitsForTheQueuedAttemptToEnd) {
    start();
    tunnel.connectDelay = 5s;
    Started<void> attempt(Access::requestConnection(*cubit, kLocationA, false));
    // Waits until the plug-in call is under way. A block set earlier would stop the attempt before
    // it got there, and there would be nothing to drain.
    ASSERT_TRUE(runFor(1s, [&] { return tunnel.count("connect " + kLocationA) == 1; }));
    cubit->blockEnvironmentMutations(true);
    Started<void> drain(cubit->drainEnvironmentOperations());
    // The call takes 5 s, so after 3 s the drain must still be waiting. The block does not cut the
    // call short; it makes the attempt turn down the tunnel once the call returns.
    scheduler.advance(3s);
    flush();
    EXPECT_FALSE(drain.done()) << "the attempt still waits for its plug-in call";
    ASSERT_TRUE(runFor(5s, [&] { return drain.done(); }));
    EXPECT_TRUE(attempt.done());
    EXPECT_NE(connection(), VpnConnectionState::connected) << "the blocked attempt did not accept the tunnel";
}

// --- VPN profile permission --------------------------------------------------------------------

TEST_F(TransitionsTest, ProfilePermissionOutcomes) {
    struct Case {
        const char *name;
        bool otherVpn;
        std::optional<PlatformError> setupError;
        Request result;
        // Empty for both conflicts: they are shown through vpnConflict and not as an error text,
        // and they do not count as declined.
        QString error;
        bool declined;
        bool conflict;
    };
    const std::vector<Case> cases{
        {"granted", false, std::nullopt, Request::granted, "", false, false},
        {"granted beside another VPN", true, std::nullopt, Request::granted,
         messageToken(MessageCode::vpnSetupOtherVpnActive), false, false},
        {"extension needs a restart", false, PlatformError("system_extension_reboot_required", "restart"),
         Request::notAdded, messageToken(MessageCode::vpnErrorSystemExtensionRestart), true, false},
        {"device policy forbids it", false,
         PlatformError("err_vpn_conflict", "conflict", QVariantMap{{"reason", "admin"}}), Request::adminBlocked, "",
         false, true},
        {"always-on VPN of another app", false,
         PlatformError("err_vpn_conflict", "conflict", QVariantMap{{"reason", "alwaysOn"}}), Request::alwaysOn, "",
         false, true},
        {"user refused", false, PlatformError("vpn_permission_denied", "no"), Request::notAdded,
         messageToken(MessageCode::vpnSetupFailed), true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tunnel.otherVpnActive = c.otherVpn;
        tunnel.setupError = c.setupError;
        // The cases share one engine, and a conflict stays in the state after its case. Comparing
        // with the value before the request tells a new conflict from an old one, as in the last
        // case, which follows two conflicts and adds none.
        const auto conflictBefore = cubit->state().vpnConflict;
        const Request result = runToEnd(cubit->requestVpnProfilePermission());
        // Compared as text, which makes a failed check print a readable outcome.
        EXPECT_EQ(WireGuardCubit::vpnProfileRequestText(result), WireGuardCubit::vpnProfileRequestText(c.result));
        EXPECT_EQ(errorNow(), c.error);
        ASSERT_TRUE(cubit->state().vpnPermissionDeclined);
        EXPECT_EQ(cubit->state().vpnPermissionDeclined->value(), c.declined);
        EXPECT_EQ(cubit->state().vpnConflict != conflictBefore, c.conflict);
        // Also shows that a failed request takes back an earlier grant: the third case fails after
        // two that succeeded.
        EXPECT_EQ(Access::tunnelSetUp(*cubit), c.result == Request::granted);
    }
}

TEST_F(TransitionsTest, RetryOfTheSetUpSetsTheProfileUpAgainAndConnects) {
    runToEnd(settings->saveLastSelectedVpnServer(kLocationA));
    start();
    tunnel.setupError = PlatformError("vpn_permission_denied", "no");
    runToEnd(cubit->requestVpnProfilePermission());
    ASSERT_TRUE(cubit->state().vpnPermissionDeclined->value());
    // The user has given permission in the meantime, so the next set-up goes through.
    tunnel.setupError.reset();
    const int setupsBefore = tunnel.count(QStringLiteral("setupTunnel"));
    cubit->retryVpnSetup();
    // Checked straight after the call: the old refusal and its error disappear at once, while the
    // set-up and the connection follow as time runs.
    EXPECT_FALSE(cubit->state().vpnPermissionDeclined->value());
    EXPECT_EQ(errorNow(), "");
    ASSERT_TRUE(runFor(30s, [&] { return connection() == VpnConnectionState::connected; }));
    EXPECT_GT(tunnel.count(QStringLiteral("setupTunnel")), setupsBefore);
    EXPECT_EQ(cubit->state().connectedServerLocName, kLocationA);
}

// --- DNS filtering -----------------------------------------------------------------------------

TEST_F(TransitionsTest, DnsChoiceReconnectsWhereTheTunnelRuns) {
    enum class Where { disconnected, connecting, connected, blocked };
    struct Case {
        const char *name;
        Where where;
        bool reconnects;
        bool stored;
    };
    const std::vector<Case> cases{
        {"disconnected", Where::disconnected, false, true},
        {"connecting", Where::connecting, true, true},
        {"connected", Where::connected, true, true},
        {"blocked", Where::blocked, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each pass starts with the setting on, so that switching it off is a real change.
        runToEnd(settings->setUseVelmorDns(true));
        runToEnd(settings->clearVpnConnectionState()); // no restore at start
        // The engine of the previous pass was closed, so each pass needs its own.
        makeCubit();
        start();
        tunnel.connectDelay = 0ms;
        // Declared outside the branch so that the started attempt lives on while the DNS choice
        // changes.
        std::optional<Started<void>> attempt;
        if (c.where == Where::connected) {
            connectTo(kLocationA);
        } else if (c.where == Where::connecting) {
            tunnel.connectDelay = 5s;
            attempt.emplace(Access::requestConnection(*cubit, kLocationA, false));
            ASSERT_TRUE(runFor(1s, [&] { return connection() == VpnConnectionState::connecting; }));
        } else if (c.where == Where::blocked) {
            cubit->blockEnvironmentMutations(true);
        }
        const int connectsBefore = tunnel.count("connect " + kLocationA);
        // Lifted before the choice changes, so the connection that follows from it comes up
        // without delay.
        tunnel.connectDelay = 0ms;

        // The result says whether a reconnection follows, not whether the choice was stored: it is
        // false both when disconnected, where the choice is kept, and when blocked, where it is
        // not. The next line tells these two apart.
        EXPECT_EQ(runToEnd(cubit->setUseVelmorDns(false)), c.reconnects);
        EXPECT_EQ(settings->getUseVelmorDns(), !c.stored);
        // Without a reconnection the condition cannot become true, so the full 30 s pass and a
        // late connect would show in the count below.
        runFor(30s, [&] {
            return c.reconnects && connection() == VpnConnectionState::connected &&
                   tunnel.count("connect " + kLocationA) > connectsBefore;
        });
        if (c.reconnects) {
            EXPECT_GT(tunnel.count("connect " + kLocationA), connectsBefore);
            EXPECT_TRUE(tunnel.configs.last().contains(QStringLiteral("DNS = 9.9.9.9"))) << "the new choice applies";
            EXPECT_EQ(connection(), VpnConnectionState::connected);
        } else {
            EXPECT_EQ(tunnel.count("connect " + kLocationA), connectsBefore);
        }
        // Closing comes before the tunnel is reported as disconnected. A live engine would take
        // that drop for a lost connection and recover it; a tunnel left running would be adopted
        // by the engine of the next pass.
        cubit->close();
        runFor(10s);
        tunnel.setStatus(wg::ConnectionStatus::disconnected);
    }
}

} // namespace
} // namespace velmor::wire_guard_testing
