// The live location switch against a fake tunnel plug-in and virtual time: a tunnel running
// with the kill switch changes location in place, and a switch that is not confirmed settles on
// the peer that really runs.

#include "support/wire_guard_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velmor {
namespace {

using namespace wire_guard_testing;

const QString kPeerKeyB = QStringLiteral("AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=");
const QString kStrangerKey = QStringLiteral("ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=");

class WireGuardLiveSwitchTest : public WireGuardEngineTest {
public:
    // Connected at A with the kill switch on; B's peer has a key of its own.
    void connectAWithKillSwitch() {
        runToEnd(settings->setKillSwitchEnabled(true));
        tunnel.killSwitchState.lockdown = false; // a profile without lockdown yet
        vpnService->peerKeys.insert(QStringLiteral("nl-amsterdam"), kPeerKeyB);
        start();
        Access::setLocationLabel(*cubit, kLocationA, QStringLiteral("Frankfurt"));
        runToEnd(Access::requestUserConnection(*cubit, kLocationA));
        flush();
        ASSERT_EQ(connection(), VpnConnectionState::connected);
        ASSERT_EQ(tunnel.runningPeer, kPeerKey);
        ASSERT_EQ(tunnel.policyKillSwitch(), true);
        tunnel.savedLocation = kLocationA; // what the connect saved in the profile
        tunnel.calls.clear();
        tunnel.policies.clear();
        published.clear();
    }

    // The user picks B while connected; drives until the switch has settled.
    void switchToB() {
        Started<void> attempt(Access::requestUserConnection(*cubit, kLocationB));
        ASSERT_TRUE(runFor(120s, [&] { return attempt.done(); }));
        runFor(1s); // a hand-over adopts the running tunnel without the queue
    }

    std::optional<QString> shownPeer() const {
        const auto &details = cubit->state().serverDetails;
        return details && details->peer ? details->peer->publicKey : std::nullopt;
    }

    // No step of a live switch takes the kill switch out of the profile or stops the tunnel.
    void expectKillSwitchKept() {
        EXPECT_EQ(tunnel.count("disconnect"), 0);
        for (const auto &policy : tunnel.policies) {
            EXPECT_TRUE(policy.killSwitch);
        }
        EXPECT_EQ(tunnel.policyKillSwitch(), true);
        for (const auto &s : published) {
            EXPECT_NE(s.connectionState, VpnConnectionState::disconnected);
        }
    }
};

TEST_F(WireGuardLiveSwitchTest, SwitchesARunningTunnelInPlaceUnderTheKillSwitch) {
    connectAWithKillSwitch();
    switchToB();

    const auto &s = cubit->state();
    EXPECT_EQ(s.connectionState, VpnConnectionState::connected);
    EXPECT_EQ(s.connectedServerLocName, kLocationB);
    EXPECT_EQ(errorNow(), "");
    EXPECT_EQ(shownPeer(), kPeerKeyB);
    EXPECT_TRUE(s.killSwitchEnabled);
    EXPECT_FALSE(s.killSwitchBlocking);
    // Nothing stopped and nothing started: the running tunnel took B's configuration.
    EXPECT_EQ(tunnel.calls.filter(QStringLiteral("reconfigure")), QStringList{"reconfigure " + kLocationB});
    EXPECT_EQ(tunnel.calls.filter(QStringLiteral("connect")), QStringList{});
    EXPECT_TRUE(tunnel.configs.last().contains("PublicKey = " + kPeerKeyB));
    EXPECT_EQ(tunnel.runningPeer, kPeerKeyB);
    expectKillSwitchKept();
    // B's peer is shown only as the switch is accepted, not while it is provisioned.
    const auto firstB = std::find_if(published.begin(), published.end(), [](const WireGuardCubitState &p) {
        return p.serverDetails && p.serverDetails->peer && p.serverDetails->peer->publicKey == kPeerKeyB;
    });
    ASSERT_NE(firstB, published.end());
    ASSERT_NE(firstB + 1, published.end());
    EXPECT_EQ((firstB + 1)->connectionState, VpnConnectionState::connected);
    EXPECT_EQ(vpnService->slugs.last(), "nl-amsterdam");
    EXPECT_EQ(settings->getLastVpnServer(), kLocationB);
}

TEST_F(WireGuardLiveSwitchTest, ALateOkStillRecordsTheNewConfigurationsDnsChoice) {
    connectAWithKillSwitch();
    ASSERT_TRUE(settings->getAppliedUseVelmorDns());
    runToEnd(settings->setUseVelmorDns(false));
    tunnel.reconfigureReply = QStringLiteral("ok");
    tunnel.reconfigureDelay = 15s; // the reply misses its 12 s, yet B's peer runs
    switchToB();
    EXPECT_EQ(cubit->state().connectedServerLocName, kLocationB);
    EXPECT_FALSE(settings->getAppliedUseVelmorDns());
    EXPECT_EQ(tunnel.count("reconfigure " + kLocationB), 1); // no reconnect for the DNS setting
}

// How a switch ends, from what the plug-in answers and which peer then runs.
struct Outcome {
    const char *name;
    std::function<void(WireGuardLiveSwitchTest &)> arrange;
    VpnConnectionState state;
    QString connectedAt;
    QString error;
    QString shownPeer;
    QString savedAt; // the profile's location afterwards
    int reconfigures;
    int restores;
};

void PrintTo(const Outcome &o, std::ostream *out) {
    *out << o.name;
}

class LiveSwitchOutcomeTest : public WireGuardLiveSwitchTest, public ::testing::WithParamInterface<Outcome> {};

TEST_P(LiveSwitchOutcomeTest, SettlesOnThePeerThatRuns) {
    const Outcome &o = GetParam();
    connectAWithKillSwitch();
    o.arrange(*this);
    switchToB();

    EXPECT_EQ(connection(), o.state);
    EXPECT_EQ(cubit->state().connectedServerLocName, o.connectedAt);
    EXPECT_EQ(errorNow(), o.error);
    EXPECT_EQ(shownPeer(), o.shownPeer);
    EXPECT_EQ(tunnel.savedLocation, o.savedAt);
    EXPECT_EQ(tunnel.count("reconfigure " + kLocationB), o.reconfigures);
    EXPECT_EQ(tunnel.count("restorePreviousTunnel"), o.restores);
    EXPECT_FALSE(cubit->state().isReconnecting);
    expectKillSwitchKept();
}

const auto kConnected = VpnConnectionState::connected;

INSTANTIATE_TEST_SUITE_P(
    Outcomes, LiveSwitchOutcomeTest,
    ::testing::Values(Outcome{"OkAndVerified", [](auto &) {}, kConnected, kLocationB, "", kPeerKeyB, kLocationB, 1, 0},
                      // The reply came too late, but the new peer runs once the queue has drained.
                      Outcome{"LateOkNewPeerRuns", [](auto &t) { t.tunnel.reconfigureDelay = 15s; }, kConnected,
                              kLocationB, "", kPeerKeyB, kLocationB, 1, 0},
                      Outcome{"RefusedPreviousPeerRestored",
                              [](auto &t) { t.tunnel.reconfigureReply = QStringLiteral("error:stale"); }, kConnected,
                              kLocationA, "@vpnLocationSwitchKeptPrevious|Frankfurt", kPeerKey, kLocationA, 1, 1},
                      // The profile keeps B: the hand-over adopts the tunnel at the saved location.
                      Outcome{"RefusedRestoreFails",
                              [](auto &t) {
                                  t.tunnel.reconfigureReply = QStringLiteral("error:update");
                                  t.tunnel.restoreAnswer = false;
                              },
                              kConnected, kLocationB, "@vpnLocationSwitchUnconfirmed", kPeerKeyB, kLocationB, 1, 1},
                      Outcome{"NeitherPeerRuns",
                              [](auto &t) {
                                  t.tunnel.reconfigureReply = QStringLiteral("error:invalid");
                                  t.tunnel.onReconfigure = [&t] { t.tunnel.runningPeer = kStrangerKey; };
                              },
                              kConnected, kLocationB, "@vpnLocationSwitchUnconfirmed", kPeerKeyB, kLocationB, 1, 0},
                      // The tunnel comes up just after the switch's 5-s check: the hand-over adopts it.
                      Outcome{"NoPeerKeyNothingReady",
                              [](auto &t) {
                                  t.tunnel.reconfigureReply = QStringLiteral("error:no_reply");
                                  t.tunnel.runningPeer.reset();
                                  t.tunnel.handshakeFrom = runtime::Scheduler::instance().monotonic() + 5500ms;
                              },
                              kConnected, kLocationB, "@vpnLocationSwitchBlocked", kPeerKeyB, kLocationB, 1, 0},
                      // Nothing was sent: the attempt's own failure is the message.
                      Outcome{"ProvisioningFails",
                              [](auto &t) { t.vpnService->failure = provisionAnswer(404, "LOCATION_NOT_FOUND"); },
                              kConnected, kLocationA, "@vpnErrorLocationNotFound", kPeerKey, kLocationA, 0, 0},
                      Outcome{"BudgetRunsOut", [](auto &t) { t.vpnService->delay = 70s; }, kConnected, kLocationA,
                              "@vpnLocationSwitchKeptPrevious|Frankfurt", kPeerKey, kLocationA, 0, 0}),
    [](const ::testing::TestParamInfo<Outcome> &info) { return std::string(info.param.name); });

// The kill switch turned off while a switch to B is on its way: the tunnel restarts without it,
// and the state names what the restarted tunnel runs.
TEST_F(WireGuardLiveSwitchTest, KillSwitchOffDuringASwitchNamesTheLocationThatRuns) {
    connectAWithKillSwitch();
    tunnel.reconfigureDelay = 3s;
    Started<void> attempt(Access::requestUserConnection(*cubit, kLocationB));
    ASSERT_TRUE(runFor(10s, [&] { return tunnel.count("reconfigure " + kLocationB) == 1; }));
    Started<void> off(cubit->toggleKillSwitch(false));
    ASSERT_TRUE(runFor(120s, [&] { return attempt.done() && off.done(); }));
    runFor(30s);

    ASSERT_EQ(tunnel.savedLocation, kLocationB);
    ASSERT_EQ(tunnel.runningPeer, kPeerKeyB);
    EXPECT_EQ(tunnel.policyKillSwitch(), false);
    EXPECT_EQ(connection(), VpnConnectionState::connected);
    EXPECT_EQ(cubit->state().connectedServerLocName, kLocationB);
    EXPECT_EQ(shownPeer(), kPeerKeyB);
    EXPECT_FALSE(settings->getKillSwitchEnabled());
    EXPECT_EQ(settings->getLastVpnServer(), kLocationB);
}

// A switch to a server that does not answer goes back to the previous location within the
// switch's limits, and says so; the kill switch holds throughout.
TEST_F(WireGuardLiveSwitchTest, ASwitchToAServerThatDoesNotAnswerGoesBack) {
    connectAWithKillSwitch();
    tunnel.silentPeers.insert(kPeerKeyB);
    const auto started = scheduler.monotonic();
    switchToB();
    // The attempt's budget, then settling: queue, peer key, readiness; the way back: its
    // reconfiguration and readiness.
    EXPECT_LE(scheduler.monotonic() - started, 60s + 20s + 2s + 5s + 12s + 5s + 1s);

    EXPECT_EQ(connection(), VpnConnectionState::connected);
    EXPECT_FALSE(cubit->state().isReconnecting);
    EXPECT_EQ(cubit->state().connectedServerLocName, kLocationA);
    EXPECT_EQ(errorNow(), "@vpnLocationSwitchKeptPrevious|Frankfurt");
    EXPECT_EQ(shownPeer(), kPeerKey);
    EXPECT_EQ(tunnel.runningPeer, kPeerKey);
    EXPECT_EQ(tunnel.savedLocation, kLocationA);
    EXPECT_EQ(tunnel.count("restorePreviousTunnel"), 1);
    EXPECT_EQ(settings->getLastVpnServer(), kLocationA);
    expectKillSwitchKept();
}

// When the way back is refused the switch hands over to the tunnel that runs; once its server
// answers, the engine is connected there and says so, instead of connecting for ever.
TEST_F(WireGuardLiveSwitchTest, AHandedOverSwitchIsAdoptedOnceItsServerAnswers) {
    connectAWithKillSwitch();
    tunnel.silentPeers.insert(kPeerKeyB);
    tunnel.restoreAnswer = false;
    switchToB();
    ASSERT_EQ(connection(), VpnConnectionState::connecting);
    runFor(90s); // the hand-over's adoption finds no traffic either
    ASSERT_NE(connection(), VpnConnectionState::connected);
    EXPECT_TRUE(errorsSeen().contains("@vpnLocationSwitchBlocked"));

    tunnel.silentPeers.clear(); // the server answers now
    ASSERT_TRUE(runFor(120s, [&] { return connection() == VpnConnectionState::connected; }));
    EXPECT_EQ(cubit->state().connectedServerLocName, kLocationB);
    EXPECT_EQ(shownPeer(), kPeerKeyB);
    EXPECT_EQ(tunnel.savedLocation, kLocationB);
    EXPECT_EQ(tunnel.policyKillSwitch(), true);
    EXPECT_EQ(tunnel.count("disconnect"), 0);
}

TEST_F(WireGuardLiveSwitchTest, ANewerRequestTakesOverARunningSwitch) {
    connectAWithKillSwitch();
    tunnel.reconfigureDelay = 5s;
    Started<void> first(Access::requestUserConnection(*cubit, kLocationB));
    ASSERT_TRUE(runFor(10s, [&] { return tunnel.count("reconfigure " + kLocationB) == 1; }));
    // Back to A while B's write is under way: B's switch ends silently, A's takes over.
    Started<void> second(Access::requestUserConnection(*cubit, kLocationA));
    ASSERT_TRUE(runFor(120s, [&] { return first.done() && second.done(); }));
    runFor(1s);
    EXPECT_EQ(connection(), VpnConnectionState::connected);
    EXPECT_EQ(cubit->state().connectedServerLocName, kLocationA);
    EXPECT_EQ(errorsSeen(), QStringList{});
    EXPECT_EQ(tunnel.count("reconfigure " + kLocationA), 1);
    EXPECT_EQ(tunnel.runningPeer, kPeerKey);
    expectKillSwitchKept();
}

} // namespace
} // namespace velmor
