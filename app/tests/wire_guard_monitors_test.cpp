// The monitors of a connected tunnel against a fake tunnel plug-in and virtual time: the
// statistics poll, the handshake health check, the passive traffic probe, the network events.

#include "support/wire_guard_fixture.h"

#include "l10n/message_code.h"
#include "services/vpn_error_handler.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velmor {
namespace {

using namespace wire_guard_testing;

// Runs a connected engine on virtual time and checks which monitor acted by comparing the fakes'
// counters and the published states before and after. connect() restarts the monitors, so the
// runFor() spans of a test add up from there to known tick times; changing one span moves each
// later step against the ticks. Tests with a table of cases share one fixture: each round puts the
// fakes back as they were and then calls freshEngine(), so that no setting reaches the next case.
class WireGuardMonitorsTest : public WireGuardEngineTest {
public:
    // Connected to A, then the monitors started over so that their ticks fall at known times:
    // statistics every second, the handshake check at 15 s, the probe at 60 s from here.
    void connect() {
        start();
        runToEnd(Access::requestUserConnection(*cubit, kLocationA));
        ASSERT_TRUE(runFor(15s, [this] { return connection() == VpnConnectionState::connected; }));
        Access::startConnectionMonitors(*cubit);
        flush();
    }
    // A new engine for the next case of a table, with the tunnel down.
    void freshEngine() {
        // The old engine is closed while its subscription is still open, and the second that
        // follows lets work in flight end before the engine is replaced.
        cubit->close();
        runFor(1s);
        subscription.cancel();
        makeCubit();
        // The new engine publishes into the same list, which is not emptied here. A case that
        // judges the history, as with sawReconnecting(), has to clear it itself.
        subscription = cubit->listen([this](const WireGuardCubitState &s) { published.push_back(s); });
        tunnel.setStatus(wg::ConnectionStatus::disconnected);
        flush();
    }
    // Searches all states since the list was last cleared, so it also finds a reconnect notice
    // that has already gone from the current state.
    bool sawReconnecting() const {
        return std::any_of(published.begin(), published.end(), [](const auto &s) { return s.isReconnecting; });
    }
    int breadcrumbs(const QString &category) const {
        return static_cast<int>(std::count_if(reporter.breadcrumbs.begin(), reporter.breadcrumbs.end(),
                                              [&](const auto &b) { return b.category == category; }));
    }
};

TEST_F(WireGuardMonitorsTest, StatisticsArePublishedEverySecondWhileConnected) {
    connect();
    tunnel.downloadStep = 1000;
    tunnel.upload = 700;
    // A start 42 s in the past cannot be mistaken for the moment of connecting, so the shown date
    // must come from the tunnel's session.
    const qint64 sessionStart = scheduler.nowMs() - 42000;
    tunnel.sessionStartedAt = sessionStart;
    const int readsBefore = tunnel.statisticsReads;

    runFor(1s);
    ASSERT_TRUE(cubit->state().tunnelStats);
    EXPECT_EQ(*cubit->state().tunnelStats, (TunnelStats{tunnel.download, 700}));
    EXPECT_EQ(cubit->state().connectedDate, localDateTimeText(QDateTime::fromMSecsSinceEpoch(sessionStart)));
    runFor(4s);
    // One tick from the first second and four from the next four. The handshake check also reads
    // statistics, but its first turn at 15 s is still ahead, so it does not disturb the count.
    EXPECT_EQ(tunnel.statisticsReads - readsBefore, 5);
    EXPECT_EQ(cubit->state().tunnelStats->totalDownload, tunnel.download);

    // Without a session start the connection time stays.
    tunnel.sessionStartedAt.reset();
    runFor(1s);
    EXPECT_EQ(cubit->state().connectedDate, localDateTimeText(QDateTime::fromMSecsSinceEpoch(sessionStart)));

    runToEnd(cubit->onDisconnectPressed());
    runFor(2s);
    const int readsAfterStop = tunnel.statisticsReads;
    runFor(10s);
    EXPECT_EQ(tunnel.statisticsReads, readsAfterStop);
}

// The poll feeds only the screen; the handshake check at 15 s reads statistics either way.
TEST_F(WireGuardMonitorsTest, TheStatisticsPollRunsOnlyWhileShownAndReadsAtOnceWhenShownAgain) {
    // Hidden before connecting, so the poll is already off when the monitors start and the count
    // below begins without its readings.
    cubit->setStatisticsShown(false);
    connect();
    tunnel.downloadStep = 1000;
    int before = tunnel.statisticsReads;
    runFor(14s);
    EXPECT_EQ(tunnel.statisticsReads, before) << "nothing shows the statistics";
    runFor(1s);
    EXPECT_EQ(tunnel.statisticsReads, before + 1) << "the handshake check keeps its cadence";

    cubit->setStatisticsShown(true);
    flush();
    // Two more than at the start: the handshake check at 15 s and this immediate reading. Only
    // flush() ran in between, so no one-second tick can have produced it.
    EXPECT_EQ(tunnel.statisticsReads, before + 2) << "a reading at once, not a second later";
    ASSERT_TRUE(cubit->state().tunnelStats);
    EXPECT_EQ(cubit->state().tunnelStats->totalDownload, tunnel.download);
    before = tunnel.statisticsReads;
    runFor(3s);
    EXPECT_EQ(tunnel.statisticsReads, before + 3);

    cubit->setStatisticsShown(false);
    before = tunnel.statisticsReads;
    const std::size_t publishedBefore = published.size();
    // The clock stands at 14 + 1 + 3 = 18 s here, so 12 s more ends exactly on the check at 30 s.
    // A longer span above would bring in a second check.
    runFor(12s);
    EXPECT_EQ(tunnel.statisticsReads, before + 1) << "only the handshake check at 30 s";
    EXPECT_EQ(published.size(), publishedBefore) << "no state published for a hidden screen";

    // Shown while disconnected, the poll waits for a connection.
    runToEnd(cubit->onDisconnectPressed());
    runFor(2s);
    cubit->setStatisticsShown(true);
    before = tunnel.statisticsReads;
    runFor(10s);
    EXPECT_EQ(tunnel.statisticsReads, before);
}

// A failed reading never wipes the figures on screen. Whether it also raises a notice and a report
// depends on the kind of error, which each case states in its last field.
TEST_F(WireGuardMonitorsTest, StatisticsFailuresShowOnlyRealErrors) {
    struct Case {
        const char *name;
        std::exception_ptr error;
        bool shown;
    };
    const auto boom = std::make_exception_ptr(PlatformError(QStringLiteral("boom"), QStringLiteral("engine gone")));
    const std::vector<Case> cases{
        {"no statistics",
         std::make_exception_ptr(PlatformError(QStringLiteral("x"), QStringLiteral("no statistics available"))), false},
        {"native error", std::make_exception_ptr(PlatformError(QStringLiteral("NATIVE_ERR"), QStringLiteral("busy"))),
         false},
        {"not statistics", std::make_exception_ptr(wg::ReplyFormatError("reply is not a text")), false},
        {"other", boom, true},
    };
    connect();
    tunnel.downloadStep = 1000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // One good reading comes first, so there are figures to keep and the dereference on the
        // next line has a value. Each case lasts 1 + 3 + 11 = 15 s, which puts the handshake
        // checks at the end of a case, outside the three seconds of failing readings.
        runFor(1s);
        const TunnelStats last = *cubit->state().tunnelStats;
        const std::size_t reports = reporter.reports.size();
        tunnel.statisticsError = c.error;
        runFor(3s);
        EXPECT_EQ(*cubit->state().tunnelStats, last);
        EXPECT_EQ(errorNow(), c.shown ? VpnErrorHandler::describe(c.error) : QString());
        // Only growth is asked for, since three ticks fail in a row and the number of reports they
        // make is not what this test fixes.
        EXPECT_EQ(reporter.reports.size() > reports, c.shown);
        tunnel.statisticsError = nullptr;
        runFor(11s); // the shown error clears itself
    }
}

TEST_F(WireGuardMonitorsTest, AHangingStatisticsReadingHoldsBackTheNextOnes) {
    connect();
    tunnel.statisticsDelay = 10s;
    const int before = tunnel.statisticsReads;
    runFor(1s);
    EXPECT_EQ(tunnel.statisticsReads, before + 1);
    runFor(8s); // past the 3-s limit, the reading still runs
    // The ticks from 2 s to 9 s have passed without a reading. Running out of the limit ends the
    // wait but does not free the slot; if it did, a hung tunnel would gather a new open call on
    // each tick.
    EXPECT_EQ(tunnel.statisticsReads, before + 1);
    EXPECT_EQ(errorNow(), QString());
    tunnel.statisticsDelay = 0ms;
    runFor(3s); // it settles at 11 s; the next tick reads again
    EXPECT_GT(tunnel.statisticsReads, before + 1);
}

TEST_F(WireGuardMonitorsTest, TheHandshakeCheckReconnectsOnlyAStaleHandshake) {
    struct Case {
        const char *name;
        bool handshake;
        qint64 age;
        // Without a value the nudge changes nothing, so the age of 200 s is found again on the
        // second look and the reconnect follows.
        std::optional<qint64> ageAfterNudge; // what the egress nudge leaves
        bool reconnects;
        int nudges;
    };
    const std::vector<Case> cases{
        {"fresh", true, 5, std::nullopt, false, 0},
        {"stale, fresh after the nudge", true, 200, 3, false, 1},
        {"stale after the nudge", true, 200, std::nullopt, true, 1},
        {"no handshake", false, 5, std::nullopt, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        connect();
        tunnel.handshake = c.handshake;
        tunnel.handshakeAgeSeconds = c.age;
        // Runs inside the engine's egress check, between the two looks at the handshake. This is
        // how traffic sent through the tunnel can renew an old handshake before a reconnect is
        // decided.
        onEgressCheck = [this, c] {
            if (c.ageAfterNudge) {
                tunnel.handshakeAgeSeconds = *c.ageAfterNudge;
            }
        };
        const int egressBefore = egressChecks;
        const int healthBefore = breadcrumbs(QStringLiteral("vpn.health"));
        runFor(14s);
        EXPECT_FALSE(Access::reconnectStarted(*cubit));
        runFor(1s);
        EXPECT_EQ(Access::reconnectStarted(*cubit), c.reconnects);
        EXPECT_EQ(egressChecks - egressBefore, c.nudges);
        // Only an old handshake leaves a health breadcrumb. A handshake that is missing altogether
        // reconnects at once, with no nudge and no breadcrumb, even though its age field says 5.
        const bool stale = c.reconnects && c.handshake;
        EXPECT_EQ(breadcrumbs(QStringLiteral("vpn.health")) - healthBefore, stale ? 1 : 0);
        if (stale) {
            EXPECT_TRUE(Access::checkRequested(*cubit));
        }
        // A fresh engine for the next case.
        onEgressCheck = nullptr;
        tunnel.handshake = true;
        tunnel.handshakeAgeSeconds = 5;
        published.clear(); // the closed engine publishes nothing more
        freshEngine();
    }
}

TEST_F(WireGuardMonitorsTest, TheHandshakeCheckReconnectsWhenTwoReadingsInARowGiveNothing) {
    enum Reading { answered, timedOut, missing };
    struct Case {
        const char *name;
        std::vector<Reading> checks; // what the reading of each check gives, from the first at 15 s
        bool reconnects;
    };
    const std::vector<Case> cases{
        {"one reading runs out its limit", {timedOut, answered, answered}, false},
        {"an answer between every two without", {timedOut, answered, missing, answered, timedOut}, false},
        {"two in a row run out their limit", {timedOut, timedOut}, true},
        {"an answer, then two in a row without", {answered, missing, timedOut}, true},
        {"none twice", {missing, missing}, true},
    };
    cubit->setStatisticsShown(false); // only the handshake check reads
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        connect();
        published.clear();
        for (const Reading reading : c.checks) {
            // Four seconds exceed the 3-s limit of a reading. The value is set at the start of a
            // 15-s round and takes effect in the check at its end, so that reading runs out early
            // in the next round.
            tunnel.statisticsDelay = reading == timedOut ? 4s : 0ms;
            tunnel.statisticsMissing = reading == missing;
            // Asked before each round, so a reconnect that comes one reading too early fails here
            // and not only in the final comparison.
            EXPECT_FALSE(Access::reconnectStarted(*cubit));
            runFor(15s);
        }
        // With two readings timed out, the second starts at 30 s, just as the loop ends, and gives
        // up at 33 s. Without this wait the result would be judged too soon.
        runFor(4s); // the last reading's limit
        EXPECT_EQ(Access::reconnectStarted(*cubit), c.reconnects);
        EXPECT_EQ(sawReconnecting(), c.reconnects);
        tunnel.statisticsDelay = 0ms;
        tunnel.statisticsMissing = false;
        published.clear();
        freshEngine();
    }
}

TEST_F(WireGuardMonitorsTest, FailedProbesReconnectAtTheirThreshold) {
    struct Case {
        const char *name;
        std::optional<ConnectivityResults> transports;
        // Number of failed probes in a row that forces the reconnect. Mobile alone is given eight,
        // and a VPN entry beside it does not count as a second transport; with Wi-Fi present or
        // nothing known it is five.
        int threshold;
    };
    const std::vector<Case> cases{
        {"unknown transports", std::nullopt, 5},
        {"Wi-Fi and mobile", ConnectivityResults{ConnectivityResult::wifi, ConnectivityResult::mobile}, 5},
        {"mobile only", ConnectivityResults{ConnectivityResult::mobile, ConnectivityResult::vpn}, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        connect();
        if (c.transports) {
            Access::setLastConnectivity(*cubit, *c.transports);
        }
        egress = false;
        // For a threshold of 5 the probes at 60, 120, 180 and 240 s only show the notice, and the
        // one at 300 s reconnects. isReconnecting is already true during the notice, so
        // reconnectStarted() is what tells the two apart.
        for (int failure = 1; failure < c.threshold; ++failure) {
            runFor(60s);
            ASSERT_EQ(errorNow(), messageToken(MessageCode::vpnTrafficUnverified)) << failure;
            ASSERT_TRUE(cubit->state().isReconnecting);
            ASSERT_FALSE(cubit->state().myIp);
            ASSERT_FALSE(Access::reconnectStarted(*cubit)) << failure;
        }
        runFor(60s);
        EXPECT_TRUE(Access::reconnectStarted(*cubit));

        egress = true;
        freshEngine();
    }
}

TEST_F(WireGuardMonitorsTest, AVerifiedProbeClearsTheNoticeAndTheCount) {
    connect();
    egress = false;
    // Two failures now and four after the good probe make six, above the threshold of five, so a
    // count that was not reset would show up as a reconnect at the end.
    runFor(120s);
    ASSERT_EQ(errorNow(), messageToken(MessageCode::vpnTrafficUnverified));
    egress = true;
    runFor(60s);
    EXPECT_EQ(errorNow(), QString());
    EXPECT_FALSE(cubit->state().isReconnecting);
    EXPECT_EQ(cubit->state().myIp, kTunnelIp);
    // The count started over: four more failures do not reconnect.
    egress = false;
    runFor(240s);
    EXPECT_FALSE(Access::reconnectStarted(*cubit));
}

TEST_F(WireGuardMonitorsTest, AnUndecidedProbeCountsTrafficSeenDuringTheCheck) {
    struct Case {
        qint64 step;
        bool verified;
    };
    for (const Case c : {Case{4096, true}, Case{100, false}}) {
        SCOPED_TRACE(c.step);
        connect();
        // An empty value means undecided, unlike false, which is a definite failure. Only then
        // does the growth of the download counter decide: 4096 a reading passes as traffic, 100
        // does not.
        egress.reset();   // the egress check cannot tell
        publicIp.clear(); // nor the address services
        tunnel.downloadStep = c.step;
        runFor(60s);
        EXPECT_EQ(errorNow(), c.verified ? QString() : messageToken(MessageCode::vpnTrafficUnverified));
        EXPECT_EQ(cubit->state().isReconnecting, !c.verified);

        egress = true;
        publicIp = kTunnelIp;
        tunnel.downloadStep = 0;
        freshEngine();
    }
}

TEST_F(WireGuardMonitorsTest, ATransportChangePausesProbesUnlessAReconnectJustBegan) {
    connect();
    runFor(45s);
    tunnel.sendNetworkChange(QStringLiteral("transport_changed"));
    const int before = egressChecks;
    runFor(16s); // the probe at 60 s is skipped
    EXPECT_EQ(egressChecks, before);
    EXPECT_FALSE(Access::reconnectStarted(*cubit));
    EXPECT_EQ(connection(), VpnConnectionState::connected);
    runFor(60s); // 75 s after the change the probe runs again
    EXPECT_EQ(egressChecks, before + 1);

    // During the first 10 s of a forced reconnect the event is ignored.
    Access::startConnectionMonitors(*cubit);
    runFor(45s);
    // Five seconds ago lies within the ten in which the event is ignored. No pause begins, so this
    // time the probe at 60 s does run.
    Access::setReconnectStartedAt(*cubit, scheduler.now() - 5s);
    tunnel.sendNetworkChange(QStringLiteral("transport_changed"));
    const int cooled = egressChecks;
    runFor(16s);
    EXPECT_EQ(egressChecks, cooled + 1);
}

TEST_F(WireGuardMonitorsTest, NetworkEventsActOnlyWhileConnected) {
    start();
    tunnel.sendNetworkChange(QStringLiteral("handshake_stale")); // nobody listens yet
    EXPECT_EQ(tunnel.openNetworkListeners(), 0);

    connect();
    EXPECT_EQ(tunnel.openNetworkListeners(), 1);
    tunnel.sendNetworkChange(QStringLiteral("something_else"));
    flush();
    EXPECT_FALSE(Access::reconnectStarted(*cubit));
    EXPECT_FALSE(Access::checkRequested(*cubit));

    tunnel.sendNetworkChange(QStringLiteral("handshake_stale"));
    flush();
    // Only flush() has run since the event, so the reconnect came from the event itself and not
    // from the handshake check, which would need 15 s.
    EXPECT_TRUE(Access::reconnectStarted(*cubit));

    runToEnd(cubit->onDisconnectPressed());
    runFor(2s);
    EXPECT_EQ(tunnel.openNetworkListeners(), 0);
}

TEST_F(WireGuardMonitorsTest, ALiftedEventShowsTheNotice) {
    connect();
    // The status changes before the event goes out, so an engine that reads it in answer to the
    // event finds the same news there.
    tunnel.current = wg::ConnectionStatus::lifted;
    tunnel.sendNetworkChange(QStringLiteral("lifted"));
    runFor(1s);
    EXPECT_TRUE(cubit->state().protectionLifted);
}

TEST_F(WireGuardMonitorsTest, CloseCancelsEveryMonitor) {
    connect();
    const int reads = tunnel.statisticsReads;
    const int checks = egressChecks;
    cubit->close();
    // Checked before any time passes: the listener has to be gone when close() returns. The two
    // minutes after that would hold eight handshake checks and two probes.
    EXPECT_EQ(tunnel.openNetworkListeners(), 0);
    runFor(120s);
    EXPECT_EQ(tunnel.statisticsReads, reads);
    EXPECT_EQ(egressChecks, checks);
}

class WireGuardConnectivityTest : public WireGuardMonitorsTest {
public:
    // Connected on Wi-Fi, watched from here.
    void connectOnWifi() {
        connect();
        // Gives the first report something to be compared with; without a known transport before
        // it, a change could not be told from a first sighting.
        Access::setLastConnectivity(*cubit, {ConnectivityResult::wifi});
        Access::watchConnectivity(*cubit, connectivity);
        connectivity->current = {ConnectivityResult::wifi};
    }
};

TEST_F(WireGuardConnectivityTest, ATransportChangeIsCheckedOnlyWhenItIsNotRoaming) {
    using R = ConnectivityResult;
    struct Case {
        const char *name;
        ConnectivityResults next;
        bool checked;
    };
    const std::vector<Case> cases{
        {"Wi-Fi to Ethernet", {R::ethernet}, false},
        {"the VPN appears beside Wi-Fi", {R::wifi, R::vpn}, false},
        {"Ethernet joins Wi-Fi", {R::wifi, R::ethernet}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        connectOnWifi();
        runFor(1s); // clear of the probe at 60 s for the next 50 s
        const int before = egressChecks;
        connectivity->report(c.next);
        // The debounce lasts 8 s, so 7 s is just before its end and the 2 s that follow go just
        // past it. Both lie far from the probe at 60 s, whose egress check would spoil the count.
        runFor(7s);
        EXPECT_EQ(egressChecks, before); // still debounced
        runFor(2s);
        EXPECT_EQ(egressChecks, before + (c.checked ? 1 : 0));
        EXPECT_FALSE(Access::reconnectStarted(*cubit));
        freshEngine();
    }
}

TEST_F(WireGuardConnectivityTest, ANetworkLostForThirtySecondsReconnects) {
    connectOnWifi();
    connectivity->report({});
    // The loss is accepted after 8 s of debounce and would reconnect at 38 s. Wi-Fi returns at 28
    // s, and even if its report is debounced too, it counts from 36 s, still in time.
    runFor(8s + 20s);
    connectivity->report({ConnectivityResult::wifi}); // back within 30 s
    runFor(60s);
    EXPECT_FALSE(Access::reconnectStarted(*cubit));
    EXPECT_NE(errorNow(), messageToken(MessageCode::messageNetworkChanged));

    connectivity->report({ConnectivityResult::none});
    // Now the network stays away: nothing may happen at 37 s, and the reconnect must have begun by
    // 39 s. An explicit none is treated like the empty list above.
    runFor(8s + 29s);
    EXPECT_FALSE(Access::reconnectStarted(*cubit));
    runFor(2s);
    EXPECT_TRUE(Access::reconnectStarted(*cubit));
    EXPECT_TRUE(errorsSeen().contains(messageToken(MessageCode::messageNetworkChanged)));
}

TEST(WireGuardNetworkTypeChange, ComparesThePrimaryTransports) {
    using R = ConnectivityResult;
    struct Case {
        ConnectivityResults a, b;
        bool changed;
    };
    // The primary is chosen by rank and not by position: Wi-Fi goes before Ethernet and mobile,
    // and a VPN is never primary. So Ethernet joining Wi-Fi is no change, while Wi-Fi joining
    // mobile is one. If either side has no primary, the answer is false.
    const std::vector<Case> cases{
        {{R::wifi}, {R::ethernet}, true},
        {{R::vpn, R::wifi}, {R::wifi, R::vpn}, false},
        {{R::wifi}, {R::wifi, R::ethernet}, false},
        {{R::mobile}, {R::wifi, R::mobile}, true},
        {{}, {R::wifi}, false},
        {{R::wifi}, {R::none}, false},
        {{R::vpn}, {R::wifi}, false}, // no primary before
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(WireGuardCubitTestAccess::hasNetworkTypeChanged(cases[i].a, cases[i].b), cases[i].changed);
    }
}

TEST_F(WireGuardMonitorsTest, AFailedStatusChannelShowsCheckingAndReconcilesWithTheTunnel) {
    const PlatformError broken(QStringLiteral("status_stream"), QStringLiteral("channel closed"));

    // Disconnected: nothing to confirm.
    start();
    published.clear();
    tunnel.failStatusStream(broken);
    flush();
    EXPECT_TRUE(published.empty());

    // Connected and the tunnel still runs: "checking", then connected again; the monitors that
    // were stopped start with the new acceptance.
    connect();
    // One tick fills in the statistics, so that their absence in the first state after the failure
    // shows they were cleared and not merely never read.
    runFor(1s);
    ASSERT_TRUE(cubit->state().tunnelStats);
    const int stops = tunnel.count("disconnect");
    published.clear();
    tunnel.failStatusStream(broken);
    flush();
    ASSERT_FALSE(published.empty());
    // The first state after the failure is examined, because the engine goes on to confirm the
    // tunnel and the current state may already have moved on.
    EXPECT_EQ(published.front().connectionState, VpnConnectionState::connecting);
    EXPECT_EQ(published.front().errorText(), "@vpnStatusUnavailableChecking");
    EXPECT_FALSE(published.front().tunnelStats);
    EXPECT_FALSE(published.front().myIp);
    // Exactly one, although the channel has failed twice by now: the failure while disconnected
    // left no breadcrumb.
    EXPECT_EQ(breadcrumbs(QStringLiteral("vpn.status")), 1);
    ASSERT_TRUE(runFor(60s, [this] { return connection() == VpnConnectionState::connected; }));
    EXPECT_EQ(tunnel.count("disconnect"), stops);

    // The status cannot be read either: without the kill switch the tunnel is stopped.
    tunnel.statusError = PlatformError(QStringLiteral("status_failed"), QStringLiteral("no status"));
    tunnel.failStatusStream(broken);
    runFor(30s);
    EXPECT_EQ(errorNow(), "@vpnStatusLostUnconfirmed");
    EXPECT_EQ(tunnel.count("disconnect"), stops + 1);
}

} // namespace
} // namespace velmor
