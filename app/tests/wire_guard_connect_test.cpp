// The connect road of the engine against a fake tunnel plug-in, a fake backend and virtual
// time: attempts, set-up, readiness, acceptance, failures and disconnect.

#include "support/wire_guard_fixture.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

using namespace wire_guard_testing;

// Gives these cases a suite name of their own over the shared fixture. The body is empty, so
// members used below such as tunnel, vpnService, settings, scheduler and published are all
// inherited.
class WireGuardConnectTest : public WireGuardEngineTest {};

TEST_F(WireGuardConnectTest, ConnectsOnlyAfterVerifiedTrafficAndDisconnects) {
    start();
    EXPECT_EQ(tunnel.calls.first(), "nativeInit");
    // Drops what start-up published, so the list of states built further down begins with the
    // attempt itself.
    published.clear();
    runToEnd(Access::requestUserConnection(*cubit, kLocationA));
    flush();

    const auto &s = cubit->state();
    EXPECT_EQ(s.connectionState, VpnConnectionState::connected);
    EXPECT_EQ(s.connectedServerLocName, kLocationA);
    EXPECT_EQ(s.myIp, kTunnelIp);
    EXPECT_EQ(errorNow(), "");
    // Stops the test here when the details or their peer are missing, because the next line
    // dereferences both.
    ASSERT_TRUE(s.serverDetails && s.serverDetails->peer);
    EXPECT_EQ(s.serverDetails->peer->publicKey, kPeerKey);
    EXPECT_TRUE(s.connectedDate.has_value());
    // One entry means the backend was asked once, and it was asked by slug, without the number
    // that stands before the colon in a location name.
    EXPECT_EQ(vpnService->slugs, QStringList{"de-frankfurt"});
    // Set up once, the old tunnel stopped before provisioning and again before the start, which
    // holds the connect block in the profile. Accepted, the profile gets the setting (off) and
    // the tunnel, started under the block, is restarted without it.
    EXPECT_EQ(tunnel.calls, (QStringList{"nativeInit", "setupTunnel", "disconnect", "disconnect", "setKillSwitchPolicy",
                                         "connect " + kLocationA, "setKillSwitchPolicy", "setKillSwitchPolicy",
                                         "restartTunnel", "startSavedTunnel", "setKillSwitchPolicy"}));
    EXPECT_GE(egressChecks, 1);
    EXPECT_TRUE(settings->wasVpnConnected());
    EXPECT_EQ(settings->getLastVpnServer(), kLocationA);
    EXPECT_EQ(settings->getLastSelectedVpnServer(), kLocationA);
    // Connecting was never reported as connected before the checks passed.
    std::vector<VpnConnectionState> states;
    // Snapshots also differ in fields other than the connection state, so runs of the same state
    // are folded into one entry. Connecting, connecting, connected becomes two entries, while a
    // fall back to connecting after connected would stay as a third and fail the comparison.
    for (const auto &p : published) {
        if (states.empty() || states.back() != p.connectionState) {
            states.push_back(p.connectionState);
        }
    }
    EXPECT_EQ(states, (std::vector{VpnConnectionState::connecting, VpnConnectionState::connected}));

    runToEnd(cubit->onDisconnectPressed());
    flush();
    EXPECT_EQ(connection(), VpnConnectionState::disconnected);
    EXPECT_EQ(cubit->state().connectedServerLocName, std::nullopt);
    EXPECT_EQ(cubit->state().myIp, std::nullopt);
    EXPECT_TRUE(cubit->state().nativeDisconnected);
    // A disconnect clears only the mark that the VPN was up. The last server stays stored, as the
    // next line checks.
    EXPECT_FALSE(settings->wasVpnConnected());
    EXPECT_EQ(settings->getLastVpnServer(), kLocationA);
}

TEST_F(WireGuardConnectTest, ToggleWhileConnectingDisconnectsAndWhileDisconnectingConnects) {
    // Saved before start-up so that the button has a location to connect to. With nothing saved,
    // the same press ends in @vpnSelectServerFirst, as NoServerToConnectTo shows.
    runToEnd(settings->saveLastSelectedVpnServer(kLocationA));
    start();
    // Holds the first attempt in provisioning: one second later it still has four to wait, so the
    // second press really meets an unfinished attempt.
    vpnService->delay = 5s;
    Started<void> connect(cubit->onConnectPressed());
    runFor(1s);
    EXPECT_EQ(connection(), VpnConnectionState::connecting);

    // Pressed while connecting: a disconnect, at once in the state.
    tunnel.disconnectStops = false;
    // Kept as a started task and not run to its end, because the third press has to arrive while
    // this one is still under way.
    Started<void> disconnect(cubit->onConnectPressed());
    flush();
    EXPECT_EQ(connection(), VpnConnectionState::disconnecting);

    // Pressed while disconnecting: a connect again.
    tunnel.disconnectStops = true;
    Started<void> again(cubit->onConnectPressed());
    flush();
    EXPECT_EQ(connection(), VpnConnectionState::connecting);
    // The overtaken calls must return as well. An attempt that lost its turn but never finished
    // would fail here even if the last one connected.
    ASSERT_TRUE(runFor(60s, [&] { return connect.done() && disconnect.done() && again.done(); }));
    EXPECT_EQ(connection(), VpnConnectionState::connected);
    EXPECT_EQ(errorsSeen(), QStringList{});
    // The first attempt and the stop gave up silently; only the last one started a tunnel.
    EXPECT_EQ(tunnel.count("connect " + kLocationA), 1);
}

TEST_F(WireGuardConnectTest, SecondRequestDuringProvisioningEndsTheFirstSilently) {
    start();
    vpnService->delay = 5s;
    Started<void> first(Access::requestUserConnection(*cubit, kLocationA));
    // The run ends as soon as the condition holds, and the assertion after it proves that the
    // first request had reached the backend. Without that, the second request could overtake an
    // attempt that had not begun provisioning.
    runFor(1s, [&] { return vpnService->slugs.size() == 1; });
    ASSERT_EQ(vpnService->slugs.size(), 1);
    // Another location while connecting: an attempt at once, without a double-VPN check.
    Started<void> second(Access::requestUserConnection(*cubit, kLocationB));
    flush();
    EXPECT_EQ(cubit->state().selectedServerLocName, kLocationB);
    ASSERT_TRUE(runFor(60s, [&] { return first.done() && second.done(); }));

    EXPECT_EQ(connection(), VpnConnectionState::connected);
    EXPECT_EQ(cubit->state().connectedServerLocName, kLocationB);
    EXPECT_EQ(errorsSeen(), QStringList{});
    // The first request to the backend is not taken back. Both slugs are recorded, and the counts
    // below show that only the second answer led to a start.
    EXPECT_EQ(vpnService->slugs, (QStringList{"de-frankfurt", "nl-amsterdam"}));
    EXPECT_EQ(tunnel.count("connect " + kLocationA), 0);
    EXPECT_EQ(tunnel.count("connect " + kLocationB), 1);
    EXPECT_EQ(cubit->state().serverDetails->peer->endpoint, "203.0.113.5:51820");
}

// Follows two separate waits. The approval takes 100 s, which is longer than the whole 60 s
// budget, so a budget counted from the press would end the attempt before the tunnel was ever
// started.
TEST_F(WireGuardConnectTest, BudgetStartsAfterTheApprovalAndEndsAHangingStart) {
    start();
    tunnel.setupDelay = 100s; // the user takes long to approve
    tunnel.connectDelay = 1000s;
    // No connect block: lifting it before the stop would wait for the hanging start.
    tunnel.policyAnswer = false;
    Started<void> attempt(Access::requestUserConnection(*cubit, kLocationA));
    runFor(3s);
    EXPECT_EQ(errorNow(), "@vpnWaitingForPermission");
    // Together with the 3 s above this makes 100 s, the moment at which the fake's set-up returns.
    runFor(97s);
    EXPECT_EQ(errorNow(), ""); // the hint leaves with the approval
    ASSERT_TRUE(runFor(1s, [&] { return tunnel.count("connect " + kLocationA) == 1; }));
    // Taken when the start call is first seen, which serves as the beginning of the budget for the
    // checks below.
    const auto approved = scheduler.monotonic();

    runFor(10s);
    EXPECT_EQ(errorNow(), "@vpnStartSlow");
    EXPECT_EQ(connection(), VpnConnectionState::connecting);
    // Runs to 59 s after the approval. Ten of those seconds have passed already, so about 49
    // remain, and one second before the limit the attempt must still be connecting.
    runFor(std::chrono::duration_cast<runtime::Duration>(approved + 59s - scheduler.monotonic()));
    EXPECT_EQ(connection(), VpnConnectionState::connecting);
    EXPECT_EQ(errorNow(), "@vpnStartSlow");
    // The stop queues behind the hanging start, so it cannot be confirmed (5 s for the call).
    ASSERT_TRUE(runFor(10s, [&] { return attempt.done(); }));
    EXPECT_EQ(errorNow(), "@vpnConnectionTimedOut");
    EXPECT_EQ(connection(), VpnConnectionState::disconnecting);
    // The budget gives the lower bound. The upper one adds the 5 s that the unconfirmed stop may
    // take, 65 s in all, and leaves one second of room.
    EXPECT_GE(scheduler.monotonic() - approved, 60s);
    EXPECT_LT(scheduler.monotonic() - approved, 66s);
}

TEST_F(WireGuardConnectTest, ApprovalWaitOfASupersededAttemptIsRetired) {
    start();
    // Far longer than the test runs, so the attempt can end only because it was overtaken and not
    // because the approval came.
    tunnel.setupDelay = 1000s;
    Started<void> attempt(Access::requestUserConnection(*cubit, kLocationA));
    runFor(1s);
    Access::beginOperation(*cubit); // a newer operation
    // Limits how late the waiting attempt may notice that it lost its turn. By then it must have
    // cancelled the pending set-up and returned, with no tunnel started.
    runFor(250ms);
    EXPECT_EQ(tunnel.count("cancelPendingSetup"), 1);
    EXPECT_TRUE(attempt.done());
    EXPECT_EQ(tunnel.count("connect " + kLocationA), 0);
}

TEST_F(WireGuardConnectTest, UserAttemptWithoutHandshakeMeansTheNetworkBlocksTheVpn) {
    start();
    // Only the handshake is missing; the start itself works. A tunnel with a handshake but no
    // verified traffic gets @vpnErrorTimeout instead, as a row of FailureMapping shows.
    tunnel.handshake = false;
    Started<void> attempt(Access::requestUserConnection(*cubit, kLocationA));
    ASSERT_TRUE(runFor(60s, [&] { return attempt.done(); }));
    EXPECT_EQ(errorNow(), "@vpnNetworkBlocksVpn");
    EXPECT_EQ(connection(), VpnConnectionState::disconnected);
    // The attempt has to give up well before the 60 s budget, since waiting longer for a handshake
    // that does not come would only delay the message.
    EXPECT_LT(scheduler.monotonic(), 20s);
}

// Runs one complete attempt per row with a single thing broken, and checks how the failure reaches
// the user: as an error text, as a device limit, as an account refusal or as a declined
// permission.
TEST_F(WireGuardConnectTest, FailureMapping) {
    // The change in arrange is made after start-up, so it hits the attempt alone. Rows that leave
    // out the last two fields expect neither a device limit nor a refusal, and an empty error
    // means that no text may be shown.
    struct Case {
        const char *label;
        std::function<void(WireGuardConnectTest &)> arrange;
        VpnConnectionState state;
        QString error;
        bool deviceLimit = false;
        std::optional<AccountRefusal> refusal;
    };
    const std::vector<Case> cases{
        {"start fails", [](auto &t) { t.tunnel.connectError = PlatformError("boom", "native failure"); },
         VpnConnectionState::disconnected, "@vpnErrorGeneric"},
        {"traffic never verified", [](auto &t) { t.egress = false; }, VpnConnectionState::disconnected,
         "@vpnErrorTimeout"},
        {"endpoint does not resolve",
         [](auto &t) {
             // A host name forces a lookup, and the empty list makes that lookup find nothing.
             // With a numeric endpoint the row would not depend on resolving at all.
             t.vpnService->endpoint = QStringLiteral("wg.velmorvpn.example:51820");
             t.resolvesTo = {};
         },
         VpnConnectionState::disconnected, "@vpnErrorGeneric"},
        {"device limit", [](auto &t) { t.vpnService->failure = provisionAnswer(409, "DEVICE_LIMIT_EXCEEDED"); },
         VpnConnectionState::disconnected, "", true},
        {"location unknown", [](auto &t) { t.vpnService->failure = provisionAnswer(404, "LOCATION_NOT_FOUND"); },
         VpnConnectionState::disconnected, "@vpnErrorLocationNotFound"},
        {"account inactive", [](auto &t) { t.vpnService->failure = provisionAnswer(403, "CLIENT_INACTIVE"); },
         VpnConnectionState::disconnected, "", false, AccountRefusal::accountInactive},
        {"sign-in ended", [](auto &t) { t.vpnService->failure = std::make_exception_ptr(SessionEnded()); },
         VpnConnectionState::disconnected, "@authSessionEnded"},
        {"stop not confirmed",
         [](auto &t) {
             // The failed start leads to a stop, which the next two lines make impossible to
             // confirm. So the row ends in disconnecting with a time-out text, whereas the same
             // start error in the first row ends disconnected with the generic one.
             t.tunnel.connectError = PlatformError("boom", "native failure");
             t.tunnel.disconnectStops = false;
             t.tunnel.current = wg::ConnectionStatus::connected;
         },
         VpnConnectionState::disconnecting, "@vpnErrorTimeout"},
        {"permission denied", [](auto &t) { t.tunnel.setupError = PlatformError("vpn_permission_denied", "no"); },
         VpnConnectionState::disconnected, ""},
        {"service missing", [](auto &t) { t.tunnel.setupError = PlatformError(wg::kNotImplementedCode, "absent"); },
         VpnConnectionState::disconnected, "@vpnPluginUnavailable"},
        {"system extension", [](auto &t) { t.tunnel.setupError = PlatformError("system_extension_other", ""); },
         VpnConnectionState::disconnected, "@vpnErrorSystemExtensionFailed|system_extension_other"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Called by hand at the top of each round, and by the framework once more after the last,
        // so TearDown() has to bear repeated calls, the first of them on an engine that was never
        // started.
        WireGuardConnectTest::TearDown();
        // A fresh engine per case over fresh fakes.
        subscription.cancel();
        // Replaced before the engine is made, because the rows set their failure on this new
        // object and the engine has to be using the same one.
        vpnService = std::make_shared<FakeVpnService>();
        makeCubit();
        sessionEndedCalls = 0;
        // Has to come before start(), whose calls on the tunnel would otherwise be wiped from the
        // record along with the old settings.
        tunnel = FakeTunnel{};
        egress = true;
        resolvesTo = {QStringLiteral("203.0.113.5")};
        // The cache is static and outlives each engine. An address remembered from earlier could
        // otherwise answer for the host name that one row needs unresolved.
        EndpointValidator::clearCache();
        start();
        c.arrange(*this);

        Started<void> attempt(Access::requestUserConnection(*cubit, kLocationA));
        ASSERT_TRUE(runFor(120s, [&] { return attempt.done(); }));
        EXPECT_EQ(connection(), c.state);
        EXPECT_EQ(errorNow(), c.error);
        EXPECT_EQ(cubit->state().deviceLimitExceeded.has_value(), c.deviceLimit);
        EXPECT_EQ(cubit->state().accountRefusal, c.refusal);
        // The label is more than a trace text: here and below it selects what is expected, so
        // renaming a row changes its checks.
        EXPECT_EQ(sessionEndedCalls, QString(c.label) == "sign-in ended" ? 1 : 0);
        if (QString(c.label) == "permission denied") {
            // A declined permission shows no error text, so this separate flag is the only sign of
            // it in the state.
            ASSERT_TRUE(cubit->state().vpnPermissionDeclined);
            EXPECT_TRUE(cubit->state().vpnPermissionDeclined->value());
        }
    }
}

TEST_F(WireGuardConnectTest, ASupersededAttemptLeavesTheTunnelToTheNewerOperation) {
    start();
    tunnel.current = wg::ConnectionStatus::connected;
    const int stale = Access::beginOperation(*cubit);
    // Raises the number once more, which makes the one just taken stale. The tunnel is connected
    // at this point, so a stop made by mistake would appear in the calls.
    Access::beginOperation(*cubit);
    const auto before = published.size();
    // The failure handler is called directly with the stale number, once with a time-out and once
    // with an ordinary exception. Both must leave the tunnel and the published states untouched.
    runToEnd(Access::mapAttemptFailure(*cubit, stale, std::make_exception_ptr(ConnectionAttemptTimeout())));
    runToEnd(Access::mapAttemptFailure(*cubit, stale, std::make_exception_ptr(std::runtime_error("x"))));
    flush();
    EXPECT_EQ(tunnel.count("disconnect"), 0);
    EXPECT_EQ(published.size(), before);

    // The current operation's time-out does stop the tunnel.
    const int current = Access::intent(*cubit);
    runToEnd(Access::mapAttemptFailure(*cubit, current, std::make_exception_ptr(ConnectionAttemptTimeout())));
    EXPECT_EQ(tunnel.count("disconnect"), 1);
    EXPECT_EQ(errorNow(), "@vpnConnectionTimedOut");
}

TEST_F(WireGuardConnectTest, ReadinessAcceptsOnlyAFreshHandshakeWithVerifiedTraffic) {
    // The expected address has three meanings: none is a wait that ran out, an empty string is a
    // ready tunnel whose address is unknown, and a text is a ready tunnel with that address. An
    // egress of none stands for a check that gave no verdict.
    struct Case {
        const char *label;
        qint64 handshakeAge;
        std::optional<bool> egress;
        QString publicIp;
        qint64 downloadStep;
        bool nested;
        std::optional<QString> expectedIp; // none: not ready within the window
    };
    // A handshake may be up to and including 180 s old. A negative egress verdict wins even over
    // 5000 bytes per step, while in a nested tunnel a positive one does not help: 3000 bytes pass
    // and 1000 do not.
    const std::vector<Case> cases{
        {"egress and address", 5, true, kTunnelIp, 0, false, kTunnelIp},
        {"handshake exactly 180 s old", 180, true, kTunnelIp, 0, false, kTunnelIp},
        {"handshake 181 s old", 181, true, kTunnelIp, 0, false, std::nullopt},
        {"egress says no", 5, false, kTunnelIp, 5000, false, std::nullopt},
        {"egress, no address", 5, true, "", 0, false, QString()},
        {"no egress check, address", 5, std::nullopt, kTunnelIp, 0, false, kTunnelIp},
        {"nested: bytes decide", 5, true, "", 3000, true, QString()},
        {"nested: too few bytes", 5, true, "", 1000, true, std::nullopt},
        {"unknown egress, no address, no bytes", 5, std::nullopt, "", 0, false, std::nullopt},
    };
    start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // One engine serves all the rows, so each round sets every input again. One left out would
        // carry over from the row before.
        tunnel.current = wg::ConnectionStatus::connected;
        tunnel.handshakeAgeSeconds = c.handshakeAge;
        tunnel.downloadStep = c.downloadStep;
        egress = c.egress;
        publicIp = c.publicIp;
        Access::setNestedTunnel(*cubit, c.nested);
        // The wait needs a number that is current, so each row takes a fresh one.
        const int operation = Access::beginOperation(*cubit);
        std::optional<QString> ip;
        try {
            // On a time-out the assignment does not happen and ip stays none, so the single
            // comparison below covers ready and not ready alike. An exception of another type
            // leaves the test and fails it.
            ip = runToEnd(Access::waitForTunnelReady(*cubit, operation, 20s)).ip;
        } catch (const EngineTimeout &timeout) {
            EXPECT_EQ(timeout.message(), "VPN traffic could not be verified. Please try again.");
        }
        EXPECT_EQ(ip, c.expectedIp);
    }
}

TEST_F(WireGuardConnectTest, AStatusChangeDuringAPassVoidsIt) {
    start();
    // The tunnel drops and comes back while the first pass checks traffic.
    onEgressCheck = [this] {
        // The drop happens during the first check only, and the tunnel is connected again before
        // the check returns. Comparing the status at the start and the end of the pass would
        // therefore not notice it.
        if (egressChecks == 1) {
            tunnel.setStatus(wg::ConnectionStatus::connecting);
            tunnel.setStatus(wg::ConnectionStatus::connected);
        }
    };
    Started<void> attempt(Access::requestUserConnection(*cubit, kLocationA));
    ASSERT_TRUE(runFor(60s, [&] { return attempt.done(); }));
    EXPECT_EQ(connection(), VpnConnectionState::connected);
    // The first positive verdict did not count; the restart that drops the connect block
    // verifies once more.
    EXPECT_EQ(egressChecks, 2 + tunnel.count("restartTunnel"));
}

// A tunnel that goes down while the acceptance stores and writes what it needs is not shown
// connected: the last look before "connected" is published finds it down.
TEST_F(WireGuardConnectTest, ATunnelLostDuringTheAcceptanceIsNotShownConnected) {
    struct Case {
        const char *label;
        bool reported; // the status stream tells
    };
    for (const Case c : {Case{"reported", true}, Case{"not yet reported", false}}) {
        SCOPED_TRACE(c.label);
        tunnel = FakeTunnel{};
        tunnel.killSwitchState.lockdown = false;
        // The acceptance's profile write is the one that lets the system start the tunnel.
        tunnel.onPolicy = [&](const FakeTunnel::Policy &policy) {
            // Profile writes made before the tunnel is up, or without the on-demand setting, pass
            // untouched. Only the write during the acceptance takes the tunnel down.
            if (policy.onDemand && tunnel.current == wg::ConnectionStatus::connected) {
                if (c.reported) {
                    tunnel.setStatus(wg::ConnectionStatus::disconnected);
                } else {
                    // Sets the field directly and so sends no status event. The engine can learn
                    // of the loss only by asking for the status, not from the stream.
                    tunnel.current = wg::ConnectionStatus::disconnected;
                }
            }
        };
        start();
        Started<void> attempt(Access::requestUserConnection(*cubit, kLocationA));
        ASSERT_TRUE(runFor(70s, [&] { return attempt.done(); }));
        runFor(1s);
        // Looks at every snapshot and not just the last, because even a connected state that was
        // corrected at once would have been shown.
        for (const auto &s : published) {
            EXPECT_NE(s.connectionState, VpnConnectionState::connected);
        }
        EXPECT_EQ(connection(), VpnConnectionState::disconnected);
        EXPECT_NE(errorNow(), "");
        EXPECT_FALSE(settings->wasVpnConnected());
        // The hook holds a reference to this round's case, so it is removed before that variable
        // goes out of scope and a later profile write could call it.
        tunnel.onPolicy = nullptr;
        cubit->close();
        published.clear();
        makeCubit();
        // The old subscription belonged to the closed engine. A new one is needed for the next
        // round's snapshots to reach the list, which was emptied so that this round's do not count
        // there.
        subscription = cubit->listen([this](const WireGuardCubitState &s) { published.push_back(s); });
    }
}

TEST_F(WireGuardConnectTest, DisconnectThatCannotBeConfirmedStaysDisconnecting) {
    start();
    runToEnd(Access::requestUserConnection(*cubit, kLocationA));
    ASSERT_EQ(connection(), VpnConnectionState::connected);
    tunnel.disconnectStops = false;
    Started<void> disconnect(cubit->onDisconnectPressed());
    ASSERT_TRUE(runFor(20s, [&] { return disconnect.done(); }));
    EXPECT_EQ(connection(), VpnConnectionState::disconnecting);
    EXPECT_EQ(errorNow(), "@vpnInactivityUnconfirmed");
    // The stored mark stays until the tunnel is known to be down, so an unconfirmed stop does not
    // count as a finished disconnect.
    EXPECT_TRUE(settings->wasVpnConnected());
    // Searches all breadcrumbs, since others may have been left before this one.
    const bool crumb = std::any_of(reporter.breadcrumbs.begin(), reporter.breadcrumbs.end(), [](const auto &b) {
        return b.message == "Native inactivity could not be confirmed" && b.category == "vpn.disconnect" &&
               b.data.value("source") == "disconnect_button";
    });
    EXPECT_TRUE(crumb);

    // Pressed again once the native side is down: disconnected.
    tunnel.disconnectStops = true;
    Started<void> again(cubit->onDisconnectPressed());
    ASSERT_TRUE(runFor(20s, [&] { return again.done(); }));
    EXPECT_EQ(connection(), VpnConnectionState::disconnected);
    EXPECT_FALSE(settings->wasVpnConnected());
}

// The service may end a tunnel later than the engine's stop call waits (a tunnel process that no
// longer answers is ended only after the service's own limits): the stop step gives up
// unconfirmed, and the service's "disconnected", when it comes, still ends the disconnect.
TEST_F(WireGuardConnectTest, AStopTheServiceEndsAfterTheStepGaveUpEndsDisconnectedWhenTheServiceSaysSo) {
    struct Case {
        const char *label;
        runtime::Duration serviceTakes;
    };
    const Case cases[] = {
        {"just past the stop call's limit", 6s},
        {"a stuck tunnel process: the service's stop limit and exit grace", 11s},
        {"much later", 90s},
    };
    start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        runToEnd(Access::requestUserConnection(*cubit, kLocationA));
        ASSERT_EQ(connection(), VpnConnectionState::connected);
        tunnel.disconnectTakes = c.serviceTakes;
        const auto pressed = scheduler.monotonic();
        Started<void> disconnect(cubit->onDisconnectPressed());
        // Waits no longer than the service needs, so the step must give up before the tunnel ends.
        // In the 6 s row that leaves about one second after the 5 s stop call.
        ASSERT_TRUE(runFor(c.serviceTakes, [&] { return disconnect.done(); }));
        EXPECT_EQ(connection(), VpnConnectionState::disconnecting);
        EXPECT_EQ(errorNow(), "@vpnInactivityUnconfirmed");

        ASSERT_TRUE(runFor(c.serviceTakes, [&] { return tunnel.current == wg::ConnectionStatus::disconnected; }));
        flush();
        // The wait above ends at the status change, so the time since the press equals the
        // service's own: 11 s in the second row, part spent in the stop step and the rest after
        // it.
        EXPECT_EQ(scheduler.monotonic() - pressed, c.serviceTakes);
        EXPECT_EQ(connection(), VpnConnectionState::disconnected);
        EXPECT_EQ(errorNow(), ""); // no longer asks to try again
        EXPECT_EQ(cubit->state().connectedServerLocName, std::nullopt);
        EXPECT_TRUE(cubit->state().nativeDisconnected);
        // The late status event clears the stored mark outside the disconnect task, which has
        // already returned. Pending writes must therefore be finished before the mark is read.
        runToEnd(Settings::drainWrites());
        EXPECT_FALSE(settings->wasVpnConnected());
        // Nothing brings the tunnel back by itself.
        runFor(60s);
        EXPECT_EQ(connection(), VpnConnectionState::disconnected);
        EXPECT_EQ(tunnel.current, wg::ConnectionStatus::disconnected);
        // Engine and fake are shared by the rows, and connecting also stops the old tunnel first,
        // so a delay left in place would slow the next round's attempt.
        tunnel.disconnectTakes = 0ms;
    }
}

TEST_F(WireGuardConnectTest, DisconnectBehindALongAttemptShowsDisconnectedAfterThreeSeconds) {
    start();
    // Keeps the attempt busy long after the press at 1 s, so the stop step has to queue behind it.
    vpnService->delay = 40s;
    Started<void> attempt(Access::requestUserConnection(*cubit, kLocationA));
    runFor(1s);
    Started<void> disconnect(cubit->onDisconnectPressed());
    flush();
    EXPECT_EQ(connection(), VpnConnectionState::disconnecting);
    runFor(2900ms);
    EXPECT_EQ(connection(), VpnConnectionState::disconnecting);
    // The two runs enclose the limit: 2.9 s after the press the state is still disconnecting, and
    // at 3.1 s it has changed.
    runFor(200ms);
    EXPECT_EQ(connection(), VpnConnectionState::disconnected);
    EXPECT_FALSE(disconnect.done()); // the stop step still waits for its turn
    ASSERT_TRUE(runFor(60s, [&] { return attempt.done() && disconnect.done(); }));
    EXPECT_EQ(connection(), VpnConnectionState::disconnected);
    EXPECT_EQ(tunnel.count("connect " + kLocationA), 0);
    EXPECT_EQ(errorsSeen(), QStringList{});
}

TEST_F(WireGuardConnectTest, EndpointHostIsResolvedBeforeTheStart) {
    start();
    vpnService->endpoint = QStringLiteral("wg.velmorvpn.example:51820");
    // The IPv4 address is chosen although it stands second in the list. The IPv6 one is used
    // further down, where it is the only answer, and then it is written in brackets before the
    // port.
    resolvesTo = {QStringLiteral("2001:db8::5"), QStringLiteral("203.0.113.9")};
    runToEnd(Access::requestUserConnection(*cubit, kLocationA));
    ASSERT_EQ(tunnel.configs.size(), 1);
    EXPECT_TRUE(tunnel.configs[0].contains("\nEndpoint = 203.0.113.9:51820\n")) << tunnel.configs[0].toStdString();

    // The host name is the one resolved a moment ago, yet the second profile must carry the new
    // answer.
    resolvesTo = {QStringLiteral("2001:db8::5")};
    runToEnd(Access::requestUserConnection(*cubit, kLocationB));
    ASSERT_EQ(tunnel.configs.size(), 2);
    EXPECT_TRUE(tunnel.configs[1].contains("\nEndpoint = [2001:db8::5]:51820\n")) << tunnel.configs[1].toStdString();
    EXPECT_EQ(connection(), VpnConnectionState::connected);
}

TEST_F(WireGuardConnectTest, DeviceLimitOfARecoveryIsAnError) {
    start();
    vpnService->failure = provisionAnswer(409, "DEVICE_LIMIT_EXCEEDED");
    // The flag marks the request as a recovery. For a user's request the same answer sets
    // deviceLimitExceeded and leaves the error empty; here it is the other way round.
    runToEnd(Access::requestConnection(*cubit, kLocationA, true));
    EXPECT_EQ(connection(), VpnConnectionState::disconnected);
    EXPECT_FALSE(cubit->state().deviceLimitExceeded.has_value());
    EXPECT_EQ(errorNow(), "@vpnErrorDeviceLimitExceeded");
}

TEST_F(WireGuardConnectTest, NoServerToConnectTo) {
    start();
    runToEnd(cubit->onConnectPressed());
    EXPECT_EQ(errorNow(), "@vpnSelectServerFirst");
    EXPECT_EQ(connection(), VpnConnectionState::disconnected);
    // The missing selection is found before set-up, so the user is not asked to approve a VPN that
    // has nowhere to connect.
    EXPECT_EQ(tunnel.count("setupTunnel"), 0);
}

TEST_F(WireGuardConnectTest, StartsOnceAndReportsAMissingService) {
    tunnel.nativeInitError = PlatformError(wg::kNotImplementedCode, "absent");
    Started<void> first(cubit->deferredInitialize());
    // Called before the first has finished. Both tasks must end, but they share one
    // initialisation, so there is one native call and one report.
    Started<void> second(cubit->deferredInitialize());
    ASSERT_TRUE(runFor(1s, [&] { return first.done() && second.done(); }));
    EXPECT_EQ(tunnel.count("nativeInit"), 1);
    EXPECT_EQ(errorNow(), "@vpnPluginUnavailable");
    EXPECT_TRUE(tunnel.listeners.empty());
    EXPECT_EQ(reporter.reports.size(), 1u);
    // The flag is true in the initial state, so this shows that a failed start also ends the
    // preloading.
    EXPECT_FALSE(cubit->state().selectionPreloading);
}

} // namespace
} // namespace velmor
