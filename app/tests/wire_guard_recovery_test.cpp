// Resume and recovery of the engine against a fake tunnel plug-in and virtual time: the check
// after sleep, the forced reconnect of a lost tunnel, the blocked and lifted watch with its
// notice, the reconcile after a lost status channel and the captive-portal check.

#include "support/wire_guard_fixture.h"

#include "l10n/app_localizations.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

using namespace wire_guard_testing;
using Status = wg::ConnectionStatus;

// Puts the fake tunnel into a condition the system may leave it in, lets the engine find out
// through a resume, a pushed status or a direct call, and checks what the user would see and which
// native calls were made. A condition that is merely set in tunnel.current has to be in place
// before the engine next asks for it, by a resume, a reconnect or a tick of its watch. Connecting
// makes native calls of its own, so later calls are mostly measured as a difference from a count
// taken after the connect. Flags for a running recovery or watch are checked at the end as well,
// since one left set would affect the next loss.
class WireGuardRecoveryTest : public WireGuardSessionTest {
public:
    // Finds the first breadcrumb with exactly this message, or returns null. The pointer refers
    // into the reporter's own list, so use it before more breadcrumbs are recorded.
    const runtime::Breadcrumb *breadcrumb(const QString &message) const {
        for (const auto &b : reporter.breadcrumbs) {
            if (b.message == message) {
                return &b;
            }
        }
        return nullptr;
    }

    // Counts native connects to the default location since the fake was set up, including the one
    // made by connect() itself.
    int connects() const { return tunnel.count("connect " + kLocationA); }
};

TEST_F(WireGuardRecoveryTest, ResumeAfterSleepWithAFreshHandshakeOnlyRecordsTheSleep) {
    connect();
    const int before = connects();
    lifecycle->send(AppLifecycleState::paused);
    // The sleep is measured on the virtual clock: advancing 120 s between paused and resumed must
    // appear as 120 in sleep_duration_sec.
    scheduler.advance(120s);
    lifecycle->send(AppLifecycleState::resumed);
    runFor(5s);

    const auto *resumed = breadcrumb("App resumed — checking VPN state");
    ASSERT_NE(resumed, nullptr);
    EXPECT_EQ(resumed->category, "vpn.resume");
    EXPECT_EQ(resumed->data.value("sleep_duration_sec").toLongLong(), 120);
    EXPECT_TRUE(resumed->data.value("silent_resume").toBool());
    // An unchanged count shows that the tunnel was kept, not quickly replaced by a new one that
    // also ends up connected.
    EXPECT_EQ(connects(), before);
    EXPECT_EQ(connection(), VpnConnectionState::connected);
    EXPECT_FALSE(cubit->state().isReconnecting);
}

TEST_F(WireGuardRecoveryTest, ResumeActsOnWhatTheTunnelSaysAfterSleep) {
    // arrange runs between paused and resumed, so the engine learns of the change through the
    // resume check.
    struct Case {
        const char *label;
        std::function<void(WireGuardRecoveryTest &)> arrange;
        VpnConnectionState state;
        int newConnects;
        bool reconnecting;
        bool lifted;
        bool blocking;
        QString error;
    };
    // Lifted and blocked both end as disconnected; the flags and the error text tell them apart. A
    // handshake 400 s old keeps the connected state with isReconnecting set and starts no connect.
    const std::vector<Case> cases{
        {"dropped during sleep: a recovery connection",
         [](WireGuardRecoveryTest &t) { t.tunnel.current = Status::disconnected; }, VpnConnectionState::connected, 1,
         false, false, false, ""},
        {"stale handshake: left to the extension, shown as reconnecting",
         [](WireGuardRecoveryTest &t) { t.tunnel.handshakeAgeSeconds = 400; }, VpnConnectionState::connected, 0, true,
         false, false, ""},
        {"lifted: the not-protected notice", [](WireGuardRecoveryTest &t) { t.tunnel.current = Status::lifted; },
         VpnConnectionState::disconnected, 0, false, true, false, "@vpnNotProtectedServerUnreachable"},
        {"blocked: the blocking notice", [](WireGuardRecoveryTest &t) { t.tunnel.current = Status::blocked; },
         VpnConnectionState::disconnected, 0, false, false, true, "@vpnTrafficNotRestored"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        fresh();
        auto &t = *this;
        t.connect();
        const int before = t.connects();
        t.lifecycle->send(AppLifecycleState::paused);
        t.scheduler.advance(30s);
        c.arrange(t);
        t.lifecycle->send(AppLifecycleState::resumed);
        t.runFor(3s);
        // A recovery connection needs more time than the resume check. Cases without one skip this
        // wait, as the stale handshake keeps isReconnecting set and would use up the full 10 s.
        if (c.newConnects > 0) {
            t.runFor(10s, [&] {
                return t.connection() == VpnConnectionState::connected && !t.cubit->state().isReconnecting;
            });
        }
        const auto &s = t.cubit->state();
        EXPECT_EQ(s.connectionState, c.state);
        EXPECT_EQ(t.connects() - before, c.newConnects);
        EXPECT_EQ(s.isReconnecting, c.reconnecting);
        EXPECT_EQ(s.protectionLifted, c.lifted);
        EXPECT_EQ(s.killSwitchBlocking, c.blocking);
        EXPECT_EQ(t.errorNow(), c.error);
        EXPECT_FALSE(Access::forcedReconnectRunning(*t.cubit));
        EXPECT_TRUE(t.notifications->shown.empty()); // in the foreground
    }
}

TEST_F(WireGuardRecoveryTest, ResumeAdoptsATunnelTheSystemRunsWhileTheEngineShowsDisconnected) {
    start();
    // The engine has made no connection here, so the location has to come from what the tunnel
    // saved. Using B makes sure the name isn't the default location.
    tunnel.savedLocation = kLocationB;
    tunnel.runningKill = false;
    tunnel.current = Status::connected;
    lifecycle->send(AppLifecycleState::resumed);
    runFor(5s, [&] { return connection() == VpnConnectionState::connected; });
    EXPECT_EQ(connection(), VpnConnectionState::connected);
    EXPECT_EQ(cubit->state().connectedServerLocName, kLocationB);
    EXPECT_EQ(tunnel.count("connect " + kLocationB), 0); // adopted, not started again
}

TEST_F(WireGuardRecoveryTest, ARunningTunnelWithoutAnyKnownLocationIsStopped) {
    start();
    // Unlike the case above, no saved location is set. The engine can't name the running tunnel,
    // so it stops it and asks the user to select a server.
    tunnel.current = Status::connected;
    lifecycle->send(AppLifecycleState::resumed);
    runFor(10s);
    EXPECT_EQ(connection(), VpnConnectionState::disconnected);
    EXPECT_EQ(errorNow(), "@vpnSelectServerToRestore");
    EXPECT_GE(tunnel.count("disconnect"), 1);
}

TEST_F(WireGuardRecoveryTest, ALostTunnelIsReconnectedAndTheRecoveryFlagEndsWithIt) {
    connect();
    const int before = connects();
    // The delay keeps the recovery connect in flight, so both flags can be seen set before it is
    // accepted.
    tunnel.connectDelay = 1s;
    push(Status::disconnected, Status::disconnected);
    EXPECT_TRUE(Access::forcedReconnectRunning(*cubit));
    EXPECT_TRUE(Access::reconnectStarted(*cubit));
    runFor(10s, [&] { return connection() == VpnConnectionState::connected; });
    // One loss must lead to exactly one connect, even though the status is pushed and the tunnel
    // reports it too.
    EXPECT_EQ(connects() - before, 1);
    EXPECT_EQ(connection(), VpnConnectionState::connected);
    EXPECT_FALSE(Access::forcedReconnectRunning(*cubit));
    EXPECT_FALSE(Access::reconnectStarted(*cubit)); // acceptance ends the reconnect period
}

TEST_F(WireGuardRecoveryTest, ASupersededReconnectStillReleasesTheFlagSoRecoveryGoesOn) {
    connect();
    // Three seconds leave room to begin another operation while the recovery's connect is pending.
    // The 10 s that follow let that connect return and clean up after itself.
    tunnel.connectDelay = 3s;
    push(Status::disconnected, Status::disconnected);
    ASSERT_TRUE(Access::forcedReconnectRunning(*cubit));
    // Another operation (a kill-switch change, say) takes over while the recovery connects.
    Access::beginOperation(*cubit);
    runFor(10s);
    EXPECT_FALSE(Access::forcedReconnectRunning(*cubit));

    // The next loss is recovered again.
    Access::emitState(*cubit, {.connectionState = VpnConnectionState::connected});
    // The second recovery has nothing to be superseded by, so it may connect at once.
    tunnel.connectDelay = 0s;
    const int before = connects();
    push(Status::disconnected, Status::disconnected);
    // The state was just set to connected by hand, so the condition also needs a higher connect
    // count; otherwise the wait could end before the loss is handled.
    runFor(10s, [&] { return connection() == VpnConnectionState::connected && connects() > before; });
    EXPECT_EQ(connects() - before, 1);
    EXPECT_FALSE(Access::forcedReconnectRunning(*cubit));
}

TEST_F(WireGuardRecoveryTest, AFailedRecoveryUnderTheKillSwitchSaysSoForTenSeconds) {
    connect(true);
    // The extension has given the tunnel up between two checks.
    tunnel.current = Status::disconnecting;
    runToEnd(Access::forceReconnect(*cubit, "test"));
    flush();
    EXPECT_EQ(errorNow(), "@vpnTrafficNotRestored");
    EXPECT_FALSE(cubit->state().isReconnecting);
    EXPECT_EQ(cubit->state().myIp, std::nullopt);
    EXPECT_FALSE(Access::forcedReconnectRunning(*cubit));
    // The notice is read before time moves, then the clock advances by exactly the 10 s after
    // which it must be gone.
    scheduler.advance(10s);
    flush();
    EXPECT_EQ(errorNow(), "");
}

TEST_F(WireGuardRecoveryTest, TheExtensionsOwnRetriesGetSixtySeconds) {
    struct Case {
        const char *label;
        bool comesBack;
    };
    for (const Case c : {Case{"back within the window: adopted", true}, Case{"never back: stopped", false}}) {
        SCOPED_TRACE(c.label);
        fresh();
        auto &t = *this;
        t.connect();
        const int before = t.connects();
        // The engine is put into connecting to agree with the tunnel, so the reconnect meets a
        // tunnel that is still trying by itself.
        Access::emitState(*t.cubit, {.connectionState = VpnConnectionState::connecting});
        t.tunnel.current = Status::connecting;
        // The forced reconnect ends early and hands over to the watch: its own flag is already
        // released while the waiting flag and the watch are active.
        runToEnd(Access::forceReconnect(*t.cubit, "test"));
        flush();
        EXPECT_TRUE(t.cubit->state().isReconnecting);
        EXPECT_TRUE(Access::waitingForTunnelRetries(*t.cubit));
        EXPECT_TRUE(Access::tunnelWatchActive(*t.cubit));
        EXPECT_FALSE(Access::forcedReconnectRunning(*t.cubit));

        if (c.comesBack) {
            // At 40 s the tunnel is still inside its 60 s window. The new status is set without an
            // event, leaving it to the watch to notice.
            t.scheduler.advance(40s);
            t.tunnel.current = Status::connected;
            t.runFor(20s, [&] { return t.connection() == VpnConnectionState::connected; });
            EXPECT_EQ(t.connection(), VpnConnectionState::connected);
            EXPECT_EQ(t.tunnel.count("disconnect"), 2); // only the connect's own stops
            EXPECT_EQ(t.errorNow(), "");
        } else {
            // 59 s is just inside the window and nothing has changed; two more seconds make 61 and
            // pass the limit.
            t.runFor(59s);
            EXPECT_EQ(t.connection(), VpnConnectionState::connecting);
            t.runFor(2s);
            EXPECT_EQ(t.connection(), VpnConnectionState::disconnected);
            // Two stops belong to the connect, so three means that giving up added exactly one.
            EXPECT_EQ(t.tunnel.count("disconnect"), 3);
            EXPECT_EQ(t.errorNow(), "@vpnTrafficNotRestored");
            EXPECT_TRUE(t.cubit->state().serverUnreachable);
        }
        EXPECT_EQ(t.connects(), before); // never a new connection
        EXPECT_FALSE(Access::waitingForTunnelRetries(*t.cubit));
        EXPECT_FALSE(Access::tunnelWatchActive(*t.cubit));
    }
}

TEST_F(WireGuardRecoveryTest, ALiftedTunnelShowsTheNoticeAndNotifiesOnlyInTheBackground) {
    // The notice's text follows the platform's language.
    const QByteArray savedLanguage = qgetenv("LANGUAGE");
    // Set before the engine is created and kept for both rounds, so the expected German text can
    // be looked up the same way below.
    qputenv("LANGUAGE", "de");
    for (const bool background : {false, true}) {
        SCOPED_TRACE(background ? "background" : "foreground");
        fresh();
        auto &t = *this;
        t.connect();
        // The same lift is pushed in both rounds and the state must be the same; the lifecycle
        // alone decides whether a notification is shown.
        t.lifecycle->send(background ? AppLifecycleState::hidden : AppLifecycleState::resumed);
        t.push(Status::connected, Status::lifted);
        t.runFor(1s);
        const auto &s = t.cubit->state();
        EXPECT_EQ(s.connectionState, VpnConnectionState::disconnected);
        EXPECT_TRUE(s.protectionLifted);
        EXPECT_TRUE(s.serverUnreachable);
        EXPECT_EQ(t.errorNow(), "@vpnNotProtectedServerUnreachable");
        EXPECT_TRUE(Access::tunnelWatchActive(*t.cubit));
        if (!background) {
            EXPECT_TRUE(t.notifications->shown.empty());
            continue;
        }
        // The size is asserted first because front() on an empty container is undefined.
        ASSERT_EQ(t.notifications->shown.size(), 1u);
        const auto &notice = t.notifications->shown.front();
        EXPECT_EQ(notice.key, 424243);
        EXPECT_EQ(notice.title, "VelmorVPN");
        EXPECT_EQ(notice.body, lookupAppLocalizations(AppLocale("de"))->vpnNotProtectedServerUnreachable());
    }
    // A null array means the variable was not set at all, while an empty one means it was set to
    // nothing. The two are restored differently.
    if (savedLanguage.isNull()) {
        qunsetenv("LANGUAGE");
    } else {
        qputenv("LANGUAGE", savedLanguage);
    }
}

TEST_F(WireGuardRecoveryTest, TheWatchFollowsALiftedTunnel) {
    // later is set on the fake without being pushed, so the watch has to find it by asking.
    struct Case {
        const char *label;
        Status later;
        VpnConnectionState state;
        bool lifted;
        bool watching;
    };
    const std::vector<Case> cases{
        {"comes back: adopted", Status::connected, VpnConnectionState::connected, false, false},
        {"stopped: the watch ends", Status::disconnected, VpnConnectionState::disconnected, false, false},
        {"still lifted: the watch goes on", Status::lifted, VpnConnectionState::disconnected, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        fresh();
        auto &t = *this;
        t.connect();
        t.push(Status::connected, Status::lifted);
        ASSERT_TRUE(t.cubit->state().protectionLifted);
        t.tunnel.current = c.later;
        t.runFor(14s);
        EXPECT_TRUE(t.cubit->state().protectionLifted); // nothing before the first tick
        // Together with the 14 s before, 20 s have passed since the lift, enough for a tick to
        // read the new status. The watch ends once the tunnel is connected or disconnected, and
        // continues while it is lifted.
        t.runFor(6s);
        EXPECT_EQ(t.connection(), c.state);
        EXPECT_EQ(t.cubit->state().protectionLifted, c.lifted);
        EXPECT_EQ(Access::tunnelWatchActive(*t.cubit), c.watching);
    }
}

TEST_F(WireGuardRecoveryTest, ABlockedTunnelThatIsLiftedTurnsIntoTheNotProtectedNotice) {
    connect(true);
    push(Status::blocked, Status::blocked);
    ASSERT_TRUE(cubit->state().killSwitchBlocking);
    ASSERT_TRUE(Access::tunnelWatchActive(*cubit));
    // 16 s include a tick that finds the tunnel still blocked, which shows that a tick without
    // news leaves the notice alone.
    runFor(16s);
    EXPECT_TRUE(cubit->state().killSwitchBlocking); // still blocked: nothing changes

    tunnel.current = Status::lifted;
    // Another 15 s bring a further tick. It swaps one flag for the other, and the watch stays on
    // because a lifted tunnel may still come back.
    runFor(15s);
    const auto &s = cubit->state();
    EXPECT_FALSE(s.killSwitchBlocking);
    EXPECT_TRUE(s.protectionLifted);
    EXPECT_EQ(errorNow(), "@vpnNotProtectedServerUnreachable");
    EXPECT_TRUE(Access::tunnelWatchActive(*cubit));
}

TEST_F(WireGuardRecoveryTest, ALostStatusChannelReconcilesWithTheTunnel) {
    // terminate is passed on to the reconcile, and stops counts the native disconnects it adds to
    // those of the connect.
    struct Case {
        const char *label;
        bool killSwitch;
        bool terminate;
        VpnConnectionState state;
        QString error;
        int stops;
    };
    // The kill switch outweighs terminate: the first case asks for a stop and still expects none.
    // Without it, the stop is made but can't be confirmed, so the state remains disconnecting.
    const std::vector<Case> cases{
        {"kill switch blocks: left to the extension", true, true, VpnConnectionState::disconnected,
         "@vpnStatusLostStopped", 0},
        {"no kill switch: the tunnel is stopped", false, true, VpnConnectionState::disconnecting,
         "@vpnStatusLostUnconfirmed", 1},
        {"not terminating: the user decides", false, false, VpnConnectionState::connecting,
         "@vpnStateUnconfirmedRetryDisconnect", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        fresh();
        auto &t = *this;
        t.connect(c.killSwitch);
        const int stopsBefore = t.tunnel.count("disconnect");
        // Set after the connect, which needs a working status, and before the reconcile that has
        // to cope without one.
        t.tunnel.statusError = PlatformError(QStringLiteral("status_failed"), QStringLiteral("no status"));
        runToEnd(Access::reconcileNativeState(*t.cubit, c.terminate));
        flush();
        EXPECT_EQ(t.connection(), c.state);
        EXPECT_EQ(t.errorNow(), c.error);
        EXPECT_EQ(t.tunnel.count("disconnect") - stopsBefore, c.stops);
    }
}

TEST_F(WireGuardRecoveryTest, TheCaptivePortalCheckReadsOnlyAClearAnswer) {
    struct Case {
        std::optional<int> status; // none: the request fails
        QByteArray body;
        bool portal;
    };
    // A 200 counts as a portal if it carries a body: the login page does, the empty answer
    // doesn't. Of the redirects, 302 and 307 count and the permanent 301 doesn't. Server errors
    // and failed requests are no evidence of a portal.
    const std::vector<Case> cases{
        {204, "", false}, {200, "<html>login</html>", true},
        {200, "", false}, {302, "", true},
        {307, "", true},  {301, "", false},
        {500, "", false}, {std::nullopt, "", false},
    };
    start();
    for (const auto &c : cases) {
        // A failed request has no status and is traced as -1.
        SCOPED_TRACE(c.status.value_or(-1));
        portalStatus = c.status;
        portalBody = c.body;
        const int checks = portalChecks;
        EXPECT_EQ(runToEnd(Access::detectCaptivePortal(*cubit)), c.portal);
        // Each check makes exactly one request, so an unclear answer is not retried.
        EXPECT_EQ(portalChecks, checks + 1);
    }
}

TEST_F(WireGuardRecoveryTest, ANetworkThatBlocksTheTunnelBehindACaptivePortalSaysSo) {
    start();
    // Without a handshake the attempt can't be accepted, and the redirect then gives the failure
    // its explanation.
    tunnel.handshake = false;
    portalStatus = 302;
    // The attempt is started and polled, which puts a limit of 60 virtual seconds on its failure.
    Started<void> attempt(Access::requestUserConnection(*cubit, kLocationA));
    ASSERT_TRUE(runFor(60s, [&] { return attempt.done(); }));
    EXPECT_EQ(errorNow(), "@vpnCaptivePortalConnect");
    EXPECT_EQ(connection(), VpnConnectionState::disconnected);
    // The portal is asked once for the whole attempt.
    EXPECT_EQ(portalChecks, 1);
}

TEST_F(WireGuardRecoveryTest, CloseEndsTheWatchAndTheLifecycleObserver) {
    connect();
    push(Status::connected, Status::lifted);
    ASSERT_TRUE(Access::tunnelWatchActive(*cubit));
    // The listener is confirmed first, so its absence after close() proves that closing removed
    // it.
    ASSERT_TRUE(lifecycle->listener);
    cubit->close();
    EXPECT_FALSE(Access::tunnelWatchActive(*cubit));
    EXPECT_FALSE(lifecycle->listener);
}

} // namespace
} // namespace velmor
