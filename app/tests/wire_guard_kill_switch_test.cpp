// The kill switch in the VPN profile against a fake tunnel plug-in and virtual time: the policy
// writes, the toggles and their restarts, adoption, the held connect block, the reconcile.

#include "support/wire_guard_fixture.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

using namespace wire_guard_testing;
using Policy = FakeTunnel::Policy;
using Policies = std::vector<Policy>;

class WireGuardKillSwitchTest : public WireGuardEngineTest {
public:
    // An existing profile without the kill switch (an absent lockdown would count as blocking).
    WireGuardKillSwitchTest() { tunnel.killSwitchState.lockdown = false; }

    // Connected to A and settled: the restart that drops the connect block's kill switch
    // without the setting, and the reconcile after it, have run.
    void connect() {
        runToEnd(Access::requestUserConnection(*cubit, kLocationA));
        runFor(15s);
        ASSERT_EQ(connection(), VpnConnectionState::connected);
        ASSERT_FALSE(cubit->state().isReconnecting);
    }
    void connectWithoutKillSwitch() {
        start();
        connect();
        ASSERT_EQ(tunnel.runningKill, false);
    }
    void connectWithKillSwitch() {
        start();
        runToEnd(cubit->toggleKillSwitch(true));
        connect();
        ASSERT_EQ(tunnel.runningKill, true);
    }
    // Runs `task` and lets what it left running settle.
    void settle(Task<void> task, runtime::Duration extra = 1s) {
        Started<void> started(std::move(task));
        ASSERT_TRUE(runFor(90s, [&] { return started.done(); }));
        runFor(extra);
    }
    QStringList callsSince(qsizetype mark) const { return tunnel.calls.mid(mark); }
    bool sawReconnecting() const {
        return std::any_of(published.begin(), published.end(), [](const auto &s) {
            return s.connectionState == VpnConnectionState::connecting && s.isReconnecting;
        });
    }
};

TEST_F(WireGuardKillSwitchTest, OnePolicyWriteFollowsTheTable) {
    struct Case {
        bool killSwitch, connecting, savedTunnel, connected, stopping;
        std::optional<Policy> written; // none: nothing written
        bool allowLocal = true;
        bool answer = true;
    };
    // excludeLocalNetworks carries "allow local network"; on-demand lets the system start it.
    const std::vector<Case> cases{
        {true, false, false, false, false, std::nullopt},
        {true, true, false, false, false, Policy{true, false, true}},
        {false, true, true, true, false, Policy{false, true, true}},
        {true, true, false, true, false, Policy{true, false, true}},
        {false, false, true, false, false, Policy{false, true, true}},
        {true, false, true, false, false, Policy{true, true, false}, false},
        {true, false, false, true, false, Policy{true, true, true}},
        {false, false, false, true, false, Policy{false, true, true}},
        {false, false, false, false, false, Policy{false, false, true}},
        {true, false, true, true, true, Policy{true, false, true}},
        {false, false, false, true, true, Policy{false, false, true}},
        {true, false, false, true, false, std::nullopt, true, false}, // the plug-in says no
    };
    start();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(::testing::Message() << "case " << i);
        runToEnd(settings->setAllowLocalNetworkEnabled(c.allowLocal));
        tunnel.policyAnswer = c.answer;
        tunnel.policies.clear();
        Access::emitState(
            *cubit, {.connectionState = c.connected ? VpnConnectionState::connected : VpnConnectionState::disconnected,
                     .nativeDisconnected = true});
        const bool ok =
            runToEnd(Access::writeApplePolicy(*cubit, c.killSwitch, c.connecting, c.savedTunnel, c.stopping));
        EXPECT_EQ(ok, c.answer);
        EXPECT_EQ(tunnel.policies, c.written ? Policies{*c.written} : Policies{});
        // On-demand means the system may start the tunnel: "natively disconnected" is void.
        const bool onDemand = c.written ? c.written->onDemand : (c.killSwitch && !c.stopping && c.connected);
        EXPECT_EQ(cubit->state().nativeDisconnected, !onDemand);
    }
}

TEST_F(WireGuardKillSwitchTest, OnWhileDisconnectedOnlyStoresTheSetting) {
    start();
    runToEnd(cubit->toggleKillSwitch(true));
    runFor(30s); // reconcile passes: no tunnel runs
    EXPECT_TRUE(settings->getKillSwitchEnabled());
    EXPECT_TRUE(cubit->state().killSwitchEnabled);
    EXPECT_EQ(tunnel.count("setKillSwitchPolicy"), 0);
    EXPECT_EQ(tunnel.count("restartTunnel"), 0);
    EXPECT_EQ(connection(), VpnConnectionState::disconnected);
    EXPECT_EQ(errorsSeen(), QStringList{});
}

TEST_F(WireGuardKillSwitchTest, ConnectWithTheKillSwitchWritesItForConnectingAndAcceptance) {
    connectWithKillSwitch();
    // Blocking while it connects (no on-demand yet), then on-demand once accepted; no restart.
    EXPECT_EQ(tunnel.policies, (Policies{{true, false, true}, {true, true, true}}));
    EXPECT_EQ(tunnel.count("restartTunnel"), 0);
    EXPECT_FALSE(settings->getConnectBlockHeld());
}

TEST_F(WireGuardKillSwitchTest, AUserConnectWithoutItHoldsTheBlockUntilAccepted) {
    start();
    bool heldWhileStarting = false;
    onEgressCheck = [&] { heldWhileStarting = heldWhileStarting || settings->getConnectBlockHeld(); };
    connect();
    EXPECT_TRUE(heldWhileStarting);
    EXPECT_FALSE(settings->getConnectBlockHeld());
    EXPECT_FALSE(settings->getKillSwitchEnabled());
    // The block while connecting, then off; the tunnel that started under the block is
    // restarted without it.
    ASSERT_GE(tunnel.policies.size(), 2u);
    EXPECT_EQ(tunnel.policies[0], (Policy{true, false, true}));
    EXPECT_EQ(tunnel.policies.back(), (Policy{false, true, true}));
    EXPECT_EQ(tunnel.count("restartTunnel"), 1);
    EXPECT_EQ(tunnel.runningKill, false);
}

TEST_F(WireGuardKillSwitchTest, OnWhileConnectedWithoutItRestartsTheTunnelUnderIt) {
    connectWithoutKillSwitch();
    const auto mark = tunnel.calls.size();
    tunnel.policies.clear();
    published.clear();
    settle(cubit->toggleKillSwitch(true));

    EXPECT_EQ(callsSince(mark), (QStringList{"setKillSwitchPolicy", "setKillSwitchPolicy", "restartTunnel",
                                             "startSavedTunnel", "setKillSwitchPolicy"}));
    EXPECT_EQ(tunnel.policies, Policies(3, Policy{true, true, true}));
    EXPECT_TRUE(sawReconnecting());
    EXPECT_EQ(connection(), VpnConnectionState::connected);
    EXPECT_EQ(cubit->state().connectedServerLocName, kLocationA);
    EXPECT_FALSE(cubit->state().isReconnecting);
    EXPECT_EQ(tunnel.runningKill, true);
    EXPECT_TRUE(settings->getKillSwitchEnabled());
    EXPECT_EQ(errorsSeen(), QStringList{});
}

TEST_F(WireGuardKillSwitchTest, OffWhileConnectedWithItRestartsTheTunnelWithout) {
    connectWithKillSwitch();
    const auto mark = tunnel.calls.size();
    tunnel.policies.clear();
    settle(cubit->toggleKillSwitch(false));

    EXPECT_EQ(callsSince(mark), (QStringList{"setKillSwitchPolicy", "setKillSwitchPolicy", "restartTunnel",
                                             "startSavedTunnel", "setKillSwitchPolicy"}));
    EXPECT_EQ(tunnel.policies, Policies(3, Policy{false, true, true}));
    EXPECT_EQ(connection(), VpnConnectionState::connected);
    EXPECT_EQ(tunnel.runningKill, false);
    EXPECT_FALSE(settings->getKillSwitchEnabled());
    EXPECT_FALSE(cubit->state().killSwitchEnabled);
}

TEST_F(WireGuardKillSwitchTest, OnWhileProtectionIsLiftedBringsTheSavedTunnelBack) {
    start();
    tunnel.savedLocation = kLocationB;
    tunnel.current = wg::ConnectionStatus::lifted;
    Access::emitState(*cubit, {.protectionLifted = true, .serverUnreachable = true});
    settle(cubit->toggleKillSwitch(true));

    EXPECT_EQ(tunnel.calls.mid(1),
              (QStringList{"setKillSwitchPolicy", "restartTunnel", "startSavedTunnel", "setKillSwitchPolicy"}));
    EXPECT_EQ(connection(), VpnConnectionState::connected);
    EXPECT_EQ(cubit->state().connectedServerLocName, kLocationB);
    EXPECT_FALSE(cubit->state().protectionLifted);
    EXPECT_EQ(tunnel.runningKill, true);
    EXPECT_TRUE(cubit->state().killSwitchEnabled);
}

TEST_F(WireGuardKillSwitchTest, OnWhileProtectionIsLiftedWithNoLocationAtAllIsTurnedOffAgain) {
    start();
    ASSERT_FALSE(cubit->state().selectedServerLocName);
    Access::emitState(*cubit, {.protectionLifted = true, .serverUnreachable = true});
    settle(cubit->toggleKillSwitch(true));

    EXPECT_FALSE(cubit->state().killSwitchEnabled);
    EXPECT_FALSE(settings->getKillSwitchEnabled());
    EXPECT_EQ(errorNow(), "@vpnKillSwitchChangeFailed");
    EXPECT_EQ(tunnel.policies, (Policies{{false, false, true}}));
    EXPECT_EQ(tunnel.count("restartTunnel"), 0);
}

TEST_F(WireGuardKillSwitchTest, OnWhileTheServerIsUnreachableStartsARecoveryConnection) {
    start();
    Access::emitState(*cubit, {.selectedServerLocName = kLocationA, .serverUnreachable = true});
    settle(cubit->toggleKillSwitch(true), 30s);

    EXPECT_EQ(tunnel.count("connect " + kLocationA), 1);
    EXPECT_TRUE(sawReconnecting());
    EXPECT_EQ(connection(), VpnConnectionState::connected);
    EXPECT_FALSE(settings->hasUserSelectedVpnServer()); // the selection was not saved
    EXPECT_EQ(tunnel.runningKill, true);
}

TEST_F(WireGuardKillSwitchTest, ARefusedWriteShowsTheOldValueAndTheError) {
    struct Case {
        const char *label;
        std::function<void(FakeTunnel &)> refuse;
    };
    const std::vector<Case> cases{
        {"answers false", [](FakeTunnel &t) { t.policyAnswer = false; }},
        {"fails", [](FakeTunnel &t) { t.policyError = PlatformError("profile", "save failed"); }},
    };
    connectWithoutKillSwitch();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        tunnel.policyAnswer = true;
        tunnel.policyError.reset();
        c.refuse(tunnel);
        published.clear();
        const auto restarts = tunnel.count("restartTunnel");
        settle(cubit->toggleKillSwitch(true), 15s);

        ASSERT_FALSE(published.empty());
        EXPECT_TRUE(published.front().killSwitchEnabled); // shown at once
        EXPECT_FALSE(cubit->state().killSwitchEnabled);   // and put back
        EXPECT_FALSE(settings->getKillSwitchEnabled());
        EXPECT_EQ(errorNow(), "@vpnKillSwitchChangeFailed");
        EXPECT_EQ(tunnel.count("restartTunnel"), restarts);
        EXPECT_EQ(connection(), VpnConnectionState::connected);
    }
}

TEST_F(WireGuardKillSwitchTest, LocalNetworkWithTheKillSwitchOffOnlyStoresThePreference) {
    connectWithoutKillSwitch();
    const auto writes = tunnel.count("setKillSwitchPolicy");
    runToEnd(cubit->toggleAllowLocalNetwork(false));
    EXPECT_FALSE(settings->getAllowLocalNetworkEnabled());
    EXPECT_FALSE(cubit->state().allowLocalNetwork);
    EXPECT_EQ(tunnel.count("setKillSwitchPolicy"), writes);
}

TEST_F(WireGuardKillSwitchTest, LocalNetworkWithTheKillSwitchOnIsWrittenAndPutBackOnFailure) {
    connectWithKillSwitch();
    tunnel.policies.clear();
    runToEnd(cubit->toggleAllowLocalNetwork(false));
    EXPECT_EQ(tunnel.policies, (Policies{{true, true, false}}));
    EXPECT_FALSE(cubit->state().allowLocalNetwork);

    tunnel.policyAnswer = false;
    published.clear();
    runToEnd(cubit->toggleAllowLocalNetwork(true));
    ASSERT_FALSE(published.empty());
    EXPECT_TRUE(published.front().allowLocalNetwork);
    EXPECT_FALSE(cubit->state().allowLocalNetwork);
    EXPECT_FALSE(settings->getAllowLocalNetworkEnabled());
    EXPECT_EQ(errorNow(), "@vpnKillSwitchChangeFailed");
    EXPECT_EQ(tunnel.count("restartTunnel"), 0);
}

TEST_F(WireGuardKillSwitchTest, StartAdoptsAProfileLockdownButNotAHeldBlock) {
    struct Case {
        const char *label;
        std::optional<bool> lockdown;
        bool held;
        bool unreadable;
        bool adopted;
    };
    const std::vector<Case> cases{
        {"lockdown", true, false, false, true},      {"lockdown of a held block", true, true, false, false},
        {"no lockdown", false, false, false, false}, {"lockdown absent", std::nullopt, false, false, false},
        {"unreadable", true, false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        WireGuardKillSwitchTest::TearDown();
        subscription.cancel();
        runToEnd(settings->setKillSwitchEnabled(false));
        runToEnd(settings->setConnectBlockHeld(c.held));
        tunnel = FakeTunnel{};
        tunnel.killSwitchState.lockdown = c.lockdown;
        if (c.unreadable) {
            tunnel.killSwitchStateError = PlatformError("state", "unreadable");
        }
        makeCubit();
        start();
        EXPECT_EQ(settings->getKillSwitchEnabled(), c.adopted);
        EXPECT_EQ(cubit->state().killSwitchEnabled, c.adopted);
        EXPECT_EQ(tunnel.count("setKillSwitchPolicy"), 0);
    }
}

TEST_F(WireGuardKillSwitchTest, AHeldBlockIsLiftedAtTheNextStop) {
    // An attempt ended while holding the block: the profile still blocks.
    runToEnd(settings->setConnectBlockHeld(true));
    tunnel.killSwitchState.lockdown = true;
    start();
    runToEnd(cubit->onDisconnectPressed());
    EXPECT_EQ(tunnel.policies, (Policies{{false, false, true}}));
    EXPECT_EQ(tunnel.killSwitchState.lockdown, false);
    EXPECT_FALSE(settings->getConnectBlockHeld());
    EXPECT_FALSE(settings->getKillSwitchEnabled());
    EXPECT_EQ(connection(), VpnConnectionState::disconnected);
    EXPECT_EQ(errorNow(), "");
}

// The user's stop while a connect is setting up its block: the stop wins, and no block is left
// in the profile with no tunnel behind it (the next start would adopt it as the user's choice).
TEST_F(WireGuardKillSwitchTest, AStopWhileTheConnectSetsUpItsBlockLeavesNoBlock) {
    start();
    prefs.writeDelay = 50ms; // the stored hold lands a moment after the engine sets it
    Started<void> attempt(Access::requestUserConnection(*cubit, kLocationA));
    ASSERT_TRUE(runFor(10s, [&] { return Access::connectBlockHeld(*cubit); }));
    Started<void> stop(cubit->onDisconnectPressed());
    ASSERT_TRUE(runFor(60s, [&] { return attempt.done() && stop.done(); }));
    runFor(30s);

    EXPECT_EQ(connection(), VpnConnectionState::disconnected);
    EXPECT_EQ(tunnel.count("connect " + kLocationA), 0);
    EXPECT_EQ(tunnel.killSwitchState.lockdown, false);
    ASSERT_FALSE(tunnel.policies.empty());
    EXPECT_EQ(tunnel.policies.back(), (Policy{false, false, true}));
    EXPECT_FALSE(settings->getConnectBlockHeld());
    EXPECT_FALSE(settings->getKillSwitchEnabled());
    EXPECT_EQ(errorNow(), "");
}

// Whatever blocks in the profile, a stop takes it out; a profile that cannot be read is left
// alone when the setting is off, and the stop goes on.
TEST_F(WireGuardKillSwitchTest, AStopLiftsWhatTheProfileHolds) {
    struct Case {
        const char *label;
        bool killSwitch;
        bool held;
        std::optional<bool> lockdown; // none: the profile cannot be read
        bool lifted;
    };
    const std::vector<Case> cases{
        {"a held block", false, true, true, true},
        {"a lockdown without the setting", false, false, true, true},
        {"no lockdown", false, false, false, false},
        {"an unreadable profile without the setting", false, false, std::nullopt, false},
        {"the kill switch on", true, false, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        WireGuardKillSwitchTest::TearDown();
        subscription.cancel();
        runToEnd(settings->setKillSwitchEnabled(c.killSwitch));
        runToEnd(settings->setConnectBlockHeld(c.held));
        tunnel = FakeTunnel{};
        tunnel.killSwitchState.lockdown = c.held;
        makeCubit();
        start();
        // What the profile holds by the time of the stop.
        tunnel.killSwitchState.lockdown = c.lockdown;
        if (!c.lockdown) {
            tunnel.killSwitchStateError = PlatformError("state", "unreadable");
        }
        runToEnd(cubit->onDisconnectPressed());
        EXPECT_EQ(tunnel.policies, (c.lifted ? Policies{{false, false, true}} : Policies{}));
        if (c.lifted) {
            EXPECT_EQ(tunnel.killSwitchState.lockdown, false);
        }
        EXPECT_FALSE(settings->getConnectBlockHeld());
        EXPECT_EQ(settings->getKillSwitchEnabled(), c.killSwitch);
        EXPECT_EQ(connection(), VpnConnectionState::disconnected);
        EXPECT_EQ(errorNow(), "");
    }
}

// A restart that fails gives the old tunnel its monitors back, the statistics included.
TEST_F(WireGuardKillSwitchTest, AFailedRestartKeepsTheStatisticsComing) {
    connectWithoutKillSwitch();
    runToEnd(settings->setKillSwitchEnabled(true));
    tunnel.policyAnswer = false;
    tunnel.killSwitchStateError = PlatformError("state", "unreadable");
    tunnel.policyDelay = 3s; // the state shows connecting while the restart's write runs
    tunnel.downloadStep = 1000;
    runFor(15s); // the reconcile restarts for the setting; its write fails
    ASSERT_EQ(connection(), VpnConnectionState::connected);
    ASSERT_EQ(errorNow(), "@vpnKillSwitchChangeFailed");

    published.clear();
    runFor(10s);
    std::vector<qint64> downloads;
    for (const auto &s : published) {
        if (s.tunnelStats && (downloads.empty() || downloads.back() != s.tunnelStats->totalDownload)) {
            downloads.push_back(s.tunnelStats->totalDownload);
        }
    }
    EXPECT_GE(downloads.size(), 5u);
    EXPECT_EQ(connection(), VpnConnectionState::connected);
}

TEST_F(WireGuardKillSwitchTest, AFailedStartOfTheSavedTunnelLeavesTrafficBlocked) {
    runToEnd(settings->setKillSwitchEnabled(true));
    tunnel.killSwitchState.lockdown = true;
    tunnel.savedLocation = kLocationA;
    tunnel.handshake = false;
    start();
    Started<void> attempt(Access::requestUserConnection(*cubit, kLocationA));
    ASSERT_TRUE(runFor(60s, [&] { return attempt.done(); }));

    // Only the saved tunnel could start, under the kill switch; it never came up.
    EXPECT_EQ(tunnel.count("startSavedTunnel"), 1);
    EXPECT_EQ(tunnel.count("connect " + kLocationA), 0);
    EXPECT_EQ(tunnel.count("disconnect"), 0);
    EXPECT_EQ(connection(), VpnConnectionState::disconnected);
    EXPECT_TRUE(cubit->state().killSwitchBlocking);
    EXPECT_FALSE(cubit->state().isReconnecting);
    EXPECT_EQ(errorNow(), "@vpnNetworkBlocksVpn");
    EXPECT_EQ(tunnel.killSwitchState.lockdown, true);
}

TEST_F(WireGuardKillSwitchTest, AQuickOffOnOffAppliesOnlyTheLastChange) {
    connectWithKillSwitch();
    tunnel.policies.clear();
    const auto restarts = tunnel.count("restartTunnel");
    Started<void> off(cubit->toggleKillSwitch(false));
    Started<void> on(cubit->toggleKillSwitch(true));
    Started<void> offAgain(cubit->toggleKillSwitch(false));
    ASSERT_TRUE(runFor(90s, [&] { return off.done() && on.done() && offAgain.done(); }));
    runFor(30s);

    // Three writes in order, then one restart without the kill switch.
    ASSERT_GE(tunnel.policies.size(), 3u);
    EXPECT_EQ((Policies{tunnel.policies.begin(), tunnel.policies.begin() + 3}),
              (Policies{{false, true, true}, {true, true, true}, {false, true, true}}));
    EXPECT_EQ(tunnel.count("restartTunnel"), restarts + 1);
    EXPECT_EQ(tunnel.runningKill, false);
    EXPECT_FALSE(settings->getKillSwitchEnabled());
    EXPECT_FALSE(cubit->state().killSwitchEnabled);
    EXPECT_EQ(connection(), VpnConnectionState::connected);
    EXPECT_EQ(errorNow(), "");
}

TEST_F(WireGuardKillSwitchTest, ReconcileBacksOffAndThenGivesUpWithTheError) {
    connectWithKillSwitch();
    // The tunnel keeps reporting no kill switch, however often it is restarted.
    tunnel.reportedRunningKill = false;
    std::vector<std::chrono::nanoseconds> restarts;
    tunnel.onRestart = [&] { restarts.push_back(scheduler.monotonic()); };
    std::optional<std::chrono::nanoseconds> gaveUp;
    const auto subscribed = cubit->listen([&](const WireGuardCubitState &s) {
        if (!gaveUp && s.errorText() == "@vpnKillSwitchChangeFailed") {
            gaveUp = scheduler.monotonic();
        }
    });
    runFor(300s, [&] { return restarts.size() > 10; }); // a runaway ends early

    ASSERT_EQ(restarts.size(), static_cast<std::size_t>(WireGuardCubit::kReconcileRestartLimit));
    EXPECT_GE(restarts[1] - restarts[0], 10s);
    EXPECT_GE(restarts[2] - restarts[1], 20s);
    ASSERT_TRUE(gaveUp.has_value());
    EXPECT_GE(*gaveUp - restarts[2], 40s);
    EXPECT_LT(*gaveUp - restarts[2], 70s);
    EXPECT_EQ(connection(), VpnConnectionState::connected);
    EXPECT_TRUE(settings->getKillSwitchEnabled());

    // The user's next toggle lets the reconcile try again.
    tunnel.reportedRunningKill.reset();
    settle(cubit->toggleKillSwitch(false), 30s);
    EXPECT_EQ(tunnel.runningKill, false);
    EXPECT_EQ(connection(), VpnConnectionState::connected);
}

TEST_F(WireGuardKillSwitchTest, ReconcileRestartsATunnelThatDiffersFromTheSetting) {
    connectWithoutKillSwitch();
    // The setting says on while the tunnel runs without it (e.g. stored by another start).
    runToEnd(settings->setKillSwitchEnabled(true));
    const auto restarts = tunnel.count("restartTunnel");
    runFor(15s);
    EXPECT_EQ(tunnel.count("restartTunnel"), restarts + 1);
    EXPECT_EQ(tunnel.runningKill, true);
    EXPECT_EQ(connection(), VpnConnectionState::connected);
    runFor(60s); // in line now: no further restart
    EXPECT_EQ(tunnel.count("restartTunnel"), restarts + 1);
}

// The service applies a change of the kill switch to the running tunnel in place: the engine
// then settles at once on the tunnel it verified.
class WireGuardKillSwitchInPlaceTest : public WireGuardKillSwitchTest {
public:
    WireGuardKillSwitchInPlaceTest() { tunnel.restartReply = QString::fromLatin1(ipc::kRestartedInPlace); }
    bool sawDisconnected() const {
        return std::any_of(published.begin(), published.end(),
                           [](const auto &s) { return s.connectionState == VpnConnectionState::disconnected; });
    }
};

TEST_F(WireGuardKillSwitchInPlaceTest, AUserConnectWithoutItLiftsTheHeldBlockWithoutASecondTunnel) {
    start();
    connect();
    EXPECT_EQ(tunnel.count("restartTunnel"), 1);
    EXPECT_EQ(tunnel.count("startSavedTunnel"), 0);
    EXPECT_EQ(egressChecks, 1); // one verification, of the one tunnel
    EXPECT_EQ(tunnel.runningKill, false);
    EXPECT_EQ(tunnel.policies.back(), (Policy{false, true, true}));
    EXPECT_FALSE(settings->getConnectBlockHeld());
    EXPECT_EQ(cubit->state().connectedServerLocName, kLocationA);
    EXPECT_EQ(errorsSeen(), QStringList{});
    runFor(30s); // the reconcile finds the tunnel as the setting wants it
    EXPECT_EQ(tunnel.count("restartTunnel"), 1);
}

TEST_F(WireGuardKillSwitchInPlaceTest, TogglesWhileConnectedSettleAtOnceOnTheVerifiedTunnel) {
    connectWithoutKillSwitch();
    const WireGuardCubitState verified = cubit->state();
    const int checks = egressChecks;
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        const auto mark = tunnel.calls.size();
        published.clear();
        settle(cubit->toggleKillSwitch(on));
        // The toggle's write and the restart's: no stop, no start, no second verification.
        EXPECT_EQ(callsSince(mark), (QStringList{"setKillSwitchPolicy", "setKillSwitchPolicy", "restartTunnel"}));
        EXPECT_EQ(egressChecks, checks);
        EXPECT_EQ(tunnel.runningKill, on);
        EXPECT_EQ(settings->getKillSwitchEnabled(), on);
        EXPECT_FALSE(sawDisconnected());
        const auto &now = cubit->state();
        EXPECT_EQ(now.connectionState, VpnConnectionState::connected);
        EXPECT_FALSE(now.isReconnecting);
        EXPECT_EQ(now.killSwitchEnabled, on);
        EXPECT_EQ(now.connectedServerLocName, verified.connectedServerLocName);
        EXPECT_EQ(now.myIp, verified.myIp);
        EXPECT_EQ(now.connectedDate, verified.connectedDate);
        EXPECT_EQ(errorsSeen(), QStringList{});
    }
    // The monitors run on: statistics keep being read.
    const int reads = tunnel.statisticsReads;
    runFor(30s);
    EXPECT_GT(tunnel.statisticsReads, reads);
    EXPECT_EQ(tunnel.count("restartTunnel"), 3);
}

TEST_F(WireGuardKillSwitchInPlaceTest, OnWhileProtectionIsLiftedVerifiesTheTunnelThatKeptRunning) {
    start();
    tunnel.savedLocation = kLocationB;
    tunnel.current = wg::ConnectionStatus::connected; // the tunnel came back meanwhile
    Access::emitState(*cubit, {.protectionLifted = true, .serverUnreachable = true});
    settle(cubit->toggleKillSwitch(true));

    EXPECT_EQ(tunnel.calls.mid(1), (QStringList{"setKillSwitchPolicy", "restartTunnel", "setKillSwitchPolicy"}));
    EXPECT_EQ(egressChecks, 1); // shown lifted, so verified before it counts as connected
    EXPECT_EQ(connection(), VpnConnectionState::connected);
    EXPECT_EQ(cubit->state().connectedServerLocName, kLocationB);
    EXPECT_FALSE(cubit->state().protectionLifted);
    EXPECT_EQ(tunnel.runningKill, true);
}

TEST_F(WireGuardKillSwitchInPlaceTest, AReconcileBringsTheRunningTunnelInLineInPlace) {
    connectWithoutKillSwitch();
    runToEnd(settings->setKillSwitchEnabled(true));
    const auto restarts = tunnel.count("restartTunnel");
    published.clear();
    runFor(15s);
    EXPECT_EQ(tunnel.count("restartTunnel"), restarts + 1);
    EXPECT_EQ(tunnel.count("startSavedTunnel"), 0);
    EXPECT_EQ(tunnel.runningKill, true);
    EXPECT_EQ(connection(), VpnConnectionState::connected);
    EXPECT_FALSE(sawDisconnected());
    runFor(60s);
    EXPECT_EQ(tunnel.count("restartTunnel"), restarts + 1);
}

// A restart that fails never leaves the state connecting.
TEST_F(WireGuardKillSwitchTest, OnButTheRestartIsRefusedShowsTheBlockingNotice) {
    connectWithoutKillSwitch();
    tunnel.restartReply = QStringLiteral("refused");
    runToEnd(cubit->toggleKillSwitch(true));
    flush();
    EXPECT_EQ(connection(), VpnConnectionState::disconnected);
    EXPECT_TRUE(cubit->state().killSwitchBlocking);
    EXPECT_EQ(errorNow(), "@vpnTrafficNotRestored");
    EXPECT_TRUE(cubit->state().killSwitchEnabled);
}

TEST_F(WireGuardKillSwitchTest, OffButTheRestartIsRefusedDisconnects) {
    connectWithKillSwitch();
    tunnel.restartReply = QStringLiteral("refused");
    const auto stops = tunnel.count("disconnect");
    settle(cubit->toggleKillSwitch(false), 10s);
    EXPECT_EQ(connection(), VpnConnectionState::disconnected);
    EXPECT_FALSE(cubit->state().killSwitchBlocking);
    EXPECT_EQ(errorNow(), "@vpnTrafficNotRestored");
    EXPECT_GT(tunnel.count("disconnect"), stops);
    EXPECT_FALSE(settings->getKillSwitchEnabled());
}

// The user's stop wins over a toggle made while it runs: the tunnel is not started again.
TEST_F(WireGuardKillSwitchTest, OffWhileTheUsersStopRunsDoesNotRestartTheTunnel) {
    connectWithKillSwitch();
    tunnel.disconnectStops = false; // the tunnel goes down a little later
    const auto restarts = tunnel.count("restartTunnel");
    Started<void> stop(cubit->onDisconnectPressed());
    runFor(500ms);
    ASSERT_EQ(connection(), VpnConnectionState::disconnecting);
    Started<void> off(cubit->toggleKillSwitch(false));
    runFor(500ms);
    tunnel.runningKill.reset();
    tunnel.setStatus(wg::ConnectionStatus::disconnected);
    ASSERT_TRUE(runFor(60s, [&] { return stop.done() && off.done(); }));
    runFor(30s);

    EXPECT_EQ(tunnel.count("restartTunnel"), restarts);
    EXPECT_EQ(tunnel.count("startSavedTunnel"), 0);
    EXPECT_EQ(connection(), VpnConnectionState::disconnected);
    EXPECT_FALSE(settings->getKillSwitchEnabled());
    EXPECT_FALSE(settings->wasVpnConnected());
}

TEST_F(WireGuardKillSwitchTest, ARestartThatCannotWriteTheProfileKeepsTheOldTunnel) {
    connectWithoutKillSwitch();
    runToEnd(settings->setKillSwitchEnabled(true));
    tunnel.policyAnswer = false;
    tunnel.killSwitchStateError = PlatformError("state", "unreadable");
    const auto restarts = tunnel.count("restartTunnel");
    runFor(15s); // the reconcile restarts for the setting; its write fails

    EXPECT_EQ(tunnel.count("restartTunnel"), restarts);
    EXPECT_EQ(connection(), VpnConnectionState::connected);
    EXPECT_FALSE(cubit->state().isReconnecting);
    EXPECT_FALSE(settings->getKillSwitchEnabled());
    EXPECT_FALSE(cubit->state().killSwitchEnabled);
    EXPECT_EQ(errorNow(), "@vpnKillSwitchChangeFailed");
}

// A restart without the kill switch that the tunnel refuses, after the user turned the kill
// switch on again while it ran: its failure path writes the profile again, and whatever the user
// does meanwhile wins over that path's late steps.
class WireGuardFailedRestartTest : public WireGuardKillSwitchTest {
public:
    // Returns while the refused restart is still being answered, the setting on again.
    void refuseRestartAfterTurnedOnAgain() {
        connectWithKillSwitch();
        tunnel.restartReply = QStringLiteral("refused");
        tunnel.restartDelay = 1s;
        const auto restarts = tunnel.count("restartTunnel");
        off.emplace(cubit->toggleKillSwitch(false));
        ASSERT_TRUE(runFor(10s, [&] { return tunnel.count("restartTunnel") > restarts; }));
        on.emplace(cubit->toggleKillSwitch(true));
        ASSERT_TRUE(runFor(500ms, [&] { return on->done(); }));
        ASSERT_TRUE(settings->getKillSwitchEnabled());
        ASSERT_EQ(connection(), VpnConnectionState::connecting);
    }
    // Calls `onWrite` with the number of each profile write answered from now on; the first is
    // the failure path's own.
    void countWrites(std::function<void(int)> onWrite) {
        tunnel.onPolicy = [onWrite, writes = 0](const Policy &) mutable { onWrite(++writes); };
    }
    void settleAll(const std::vector<const Started<void> *> &tasks) {
        ASSERT_TRUE(runFor(120s, [&] {
            return std::all_of(tasks.begin(), tasks.end(), [](const Started<void> *t) { return t->done(); });
        }));
        runFor(30s);
    }
    // The hooks point into the test's locals: none may run once it has ended.
    void TearDown() override {
        tunnel.onPolicy = nullptr;
        WireGuardKillSwitchTest::TearDown();
    }
    std::optional<Started<void>> off;
    std::optional<Started<void>> on;
};

// The user's stop taken while the failure path writes: the tunnel is stopped, not shown blocked.
TEST_F(WireGuardFailedRestartTest, AStopAskedMeanwhileEndsDisconnected) {
    refuseRestartAfterTurnedOnAgain();
    const auto stops = tunnel.count("disconnect");
    // The stop's look at the profile is still running when the restart is refused, so the
    // failure path's write queues behind it and the stop takes its number during that write.
    tunnel.killSwitchStateDelay = 1500ms;
    tunnel.policyDelay = 500ms;
    Started<void> stop(cubit->onDisconnectPressed());
    settleAll({&*off, &stop});

    EXPECT_EQ(connection(), VpnConnectionState::disconnected);
    EXPECT_FALSE(cubit->state().killSwitchBlocking);
    EXPECT_GT(tunnel.count("disconnect"), stops);
    EXPECT_EQ(tunnel.current, wg::ConnectionStatus::disconnected);
    EXPECT_FALSE(Access::tunnelWatchActive(*cubit));
}

// A sign-out during the failure path: the engine stays blocked for it while its tear-down runs.
TEST_F(WireGuardFailedRestartTest, ASignOutMeanwhileKeepsItsEnvironmentBlock) {
    refuseRestartAfterTurnedOnAgain();
    std::optional<Started<void>> reset;
    std::optional<bool> blockedAtTeardown;
    countWrites([&](int write) {
        if (write == 1) {
            reset.emplace(cubit->resetForNewAccount());
        } else if (write == 2) {
            blockedAtTeardown = Access::environmentBlocked(*cubit); // the tear-down's own write
        }
    });
    ASSERT_TRUE(runFor(10s, [&] { return reset.has_value(); }));
    settleAll({&*off, &*reset});

    EXPECT_FALSE(reset->failed());
    ASSERT_TRUE(blockedAtTeardown.has_value());
    EXPECT_TRUE(*blockedAtTeardown);
    EXPECT_EQ(connection(), VpnConnectionState::disconnected);
    EXPECT_FALSE(cubit->state().killSwitchBlocking);
    EXPECT_FALSE(Access::tunnelWatchActive(*cubit));
}

// A connect asked while the failure path's write is refused: no disconnect of that path stops it.
TEST_F(WireGuardFailedRestartTest, ANewerConnectMeanwhileIsNotStopped) {
    refuseRestartAfterTurnedOnAgain();
    std::optional<Started<void>> connectB;
    qsizetype mark = 0;
    countWrites([&](int write) {
        // The failure path's write is refused, and the profile stays without the kill switch.
        tunnel.policyAnswer = write != 1;
        if (write == 1) {
            mark = tunnel.calls.size();
            connectB.emplace(Access::requestUserConnection(*cubit, kLocationB));
        }
    });
    ASSERT_TRUE(runFor(10s, [&] { return connectB.has_value(); }));
    settleAll({&*off, &*connectB});

    EXPECT_EQ(connection(), VpnConnectionState::connected);
    EXPECT_EQ(cubit->state().connectedServerLocName, kLocationB);
    EXPECT_EQ(tunnel.current, wg::ConnectionStatus::connected);
    // The running tunnel moves to B in place; nothing stops it.
    EXPECT_FALSE(callsSince(mark).contains("disconnect"));
    EXPECT_TRUE(settings->getKillSwitchEnabled());
}

} // namespace
} // namespace velmor
