// The engine's phases against the fake tunnel plug-in and virtual time: the sequence of phases
// each main operation goes through, read from the engine's own log of its transitions.

#include "support/wire_guard_fixture.h"

#include "testing/console_capture.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>

namespace velmor {
namespace {

using namespace wire_guard_testing;
using testing::ConsoleCapture;
using Status = wg::ConnectionStatus;

// Runs one engine operation at a time while a console capture is open, and rebuilds the chain of
// phases from the transition lines written meanwhile. The chain is compared with an expected list,
// next to the connection state the operation leaves behind. The capture opens after the
// arrangement, so the transitions of setting up stay out of the chain, and it has to be read
// before it closes. The second test applies the same reading to closing the engine while the
// environment is blocked.
class WireGuardPhaseTest : public WireGuardSessionTest {
public:
    // The phases the log names since the capture began: the first one left, then every one
    // entered. Each transition must leave the phase the one before it entered.
    static QStringList loggedPhases() {
        // Both names are captured as single words around a spaced arrow. Lines that don't match,
        // such as other log output, are skipped by the caller.
        static const QRegularExpression transition(QStringLiteral("Phase (\\w+) -> (\\w+)"));
        QStringList phases;
        for (const QString &line : ConsoleCapture::lines()) {
            const auto match = transition.match(line);
            if (!match.hasMatch()) {
                continue;
            }
            // The first transition adds both of its ends and later ones just their target, so two
            // transitions give three entries: "idle -> disconnecting" and "disconnecting -> idle"
            // become idle, disconnecting, idle. A capture without transitions gives an empty list.
            if (phases.isEmpty()) {
                phases << match.captured(1);
            } else {
                // A break in the chain is reported without stopping, as a fatal assertion can't be
                // used in a function that returns a value. The target is still added, so the
                // caller's comparison shows the rest.
                EXPECT_EQ(match.captured(1), phases.last())
                    << "a transition that was not logged before " << line.toStdString();
            }
            phases << match.captured(2);
        }
        return phases;
    }
};

TEST_F(WireGuardPhaseTest, EachOperationGoesThroughItsPhases) {
    // The callbacks get the fixture as an argument, which lets the table be written without
    // capturing it. The default for check lets a case end after its state.
    struct Case {
        const char *label;
        std::function<void(WireGuardPhaseTest &)> arrange; // before the capture
        std::function<void(WireGuardPhaseTest &)> act;
        QStringList phases;
        VpnConnectionState state;
        std::function<void(WireGuardPhaseTest &)> check = [](WireGuardPhaseTest &) {};
    };
    const auto disconnected = [](WireGuardPhaseTest &t) { t.start(); };
    const auto connected = [](WireGuardPhaseTest &t) { t.connect(false); };
    const auto connectedWithKillSwitch = [](WireGuardPhaseTest &t) { t.connect(true); };
    const std::vector<Case> cases{
        {"the user's connect checks for another VPN, then connects",
         disconnected,
         [](WireGuardPhaseTest &t) {
             // The virtual time after the request's end still counts towards the capture, so
             // phases entered by follow-up work are part of the expected list.
             runToEnd(Access::requestUserConnection(*t.cubit, kLocationA));
             t.runFor(15s);
         },
         // The acceptance drops the connect block the attempt held with a restart of its own.
         {"idle", "doubleVpnCheck", "connecting", "killSwitchRestart", "idle"},
         VpnConnectionState::connected},
        {"another VPN holds the connect for the user's answer",
         disconnected,
         [](WireGuardPhaseTest &t) {
             // With the other VPN active the check goes back to idle without entering connecting.
             // The pending question shows in the state as doubleVpnPrompt, not as a phase.
             t.transports = ConnectivityResults{ConnectivityResult::wifi};
             t.tunnel.currentSsid = QStringLiteral("Home");
             t.tunnel.otherVpnActive = true;
             t.egress = false;
             runToEnd(Access::requestUserConnection(*t.cubit, kLocationA));
             t.runFor(5s);
         },
         {"idle", "doubleVpnCheck", "idle"},
         VpnConnectionState::disconnected,
         [](WireGuardPhaseTest &t) { EXPECT_TRUE(t.cubit->state().doubleVpnPrompt); }},
        {"the user's stop",
         connected,
         [](WireGuardPhaseTest &t) {
             runToEnd(t.cubit->onDisconnectPressed());
             t.runFor(10s);
         },
         {"idle", "disconnecting", "idle"},
         VpnConnectionState::disconnected},
        {"a stop supersedes a connect queued behind a running attempt",
         disconnected,
         [](WireGuardPhaseTest &t) {
             // The first attempt waits for the profile's set-up, on the connection queue.
             Access::setTunnelSetUp(*t.cubit, false);
             // The delay keeps the first attempt inside the set-up while the second connect and
             // the stop are issued; without it the attempt could finish before there was anything
             // to supersede.
             t.tunnel.setupDelay = 5s;
             Started<void> first(Access::requestConnection(*t.cubit, kLocationA, false));
             flush();
             // A failed ASSERT here leaves just this lambda. The test body goes on and compares
             // whatever phases were logged.
             ASSERT_GE(t.tunnel.count(QStringLiteral("setupTunnel")), 1);
             Started<void> queued(Access::requestConnection(*t.cubit, kLocationB, false));
             flush();
             Started<void> stop(t.cubit->onDisconnectPressed());
             // The stop begins once its lift had its turn on the profile write queue.
             ASSERT_TRUE(t.runFor(1s, [&] { return t.cubit->phase() == EnginePhase::disconnecting; }));
             ASSERT_EQ(t.tunnel.count("connect " + kLocationB), 0) << "the connect is still queued";
             // The wait ends as soon as the three operations are done, or after 30 virtual
             // seconds.
             t.runFor(30s, [&] { return first.done() && queued.done() && stop.done(); });
             EXPECT_TRUE(stop.done());
         },
         {"idle", "connecting", "disconnecting", "idle"},
         VpnConnectionState::disconnected,
         [](WireGuardPhaseTest &t) {
             // Neither location reaches the plug-in's connect: the stop overtakes the first
             // attempt during its set-up, and the queued one gives up its turn. That is why
             // connecting appears once in the chain.
             EXPECT_EQ(t.tunnel.count("connect " + kLocationA), 0);
             EXPECT_EQ(t.tunnel.count("connect " + kLocationB), 0);
         }},
        {"a kill-switch change restarts the tunnel",
         connected,
         [](WireGuardPhaseTest &t) {
             runToEnd(t.cubit->toggleKillSwitch(true));
             t.runFor(15s);
         },
         {"idle", "killSwitchRestart", "idle"},
         VpnConnectionState::connected},
        {"another location under the kill switch switches live",
         connectedWithKillSwitch,
         [](WireGuardPhaseTest &t) {
             // The tunnel is already connected when this starts, so the connected state alone
             // would prove nothing. The check on the location's name shows that the switch took
             // place.
             runToEnd(Access::requestUserConnection(*t.cubit, kLocationB));
             t.runFor(15s);
         },
         {"idle", "connecting", "liveSwitch", "idle"},
         VpnConnectionState::connected,
         [](WireGuardPhaseTest &t) { EXPECT_EQ(t.cubit->state().connectedServerLocName, kLocationB); }},
        {"a forced reconnect whose recovery connects",
         connected,
         [](WireGuardPhaseTest &t) {
             // Just the status the fake reports is changed here, and the reconnect is then
             // requested directly.
             t.tunnel.current = Status::disconnected;
             runToEnd(Access::forceReconnect(*t.cubit, QStringLiteral("test")));
             t.runFor(10s);
         },
         {"idle", "forcedReconnect", "reconnecting", "idle"},
         VpnConnectionState::connected},
        {"a recovery that fails hands back to the forced reconnect until it ends",
         connected,
         [](WireGuardPhaseTest &t) {
             t.tunnel.current = Status::disconnected;
             // The native connect now fails, so reconnecting returns to forcedReconnect before
             // idle. The check makes sure the flag of the forced reconnect doesn't outlive it.
             t.tunnel.connectError = PlatformError("boom", "native failure");
             runToEnd(Access::forceReconnect(*t.cubit, QStringLiteral("test")));
             t.runFor(10s);
         },
         {"idle", "forcedReconnect", "reconnecting", "forcedReconnect", "idle"},
         VpnConnectionState::disconnected,
         [](WireGuardPhaseTest &t) { EXPECT_FALSE(Access::forcedReconnectRunning(*t.cubit)); }},
        {"a lost status channel stops the tunnel",
         connected,
         [](WireGuardPhaseTest &t) {
             // Status queries fail from here on, so the stop can't be confirmed and the connection
             // is expected to remain at disconnecting although the phase is idle again.
             t.tunnel.statusError = PlatformError(QStringLiteral("status_failed"), QStringLiteral("no status"));
             runToEnd(Access::reconcileNativeState(*t.cubit, true));
             flush();
         },
         // Its stop reads as a dropped tunnel to the status listener, whose forced reconnect
         // finds no status to act on.
         {"idle", "statusLost", "forcedReconnect", "idle"},
         VpnConnectionState::disconnecting},
        {"an environment switch holds the engine until it ends",
         connected,
         [](WireGuardPhaseTest &t) {
             // Setting and lifting the block around the drain gives a single visit to
             // environmentBlocked, and the tunnel is connected at the end.
             t.cubit->blockEnvironmentMutations(true);
             EXPECT_TRUE(Access::environmentBlocked(*t.cubit));
             t.cubit->blockEnvironmentMutations(false);
             runToEnd(t.cubit->drainEnvironmentOperations());
             t.runFor(5s);
         },
         {"idle", "environmentBlocked", "idle"},
         VpnConnectionState::connected},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        fresh();
        c.arrange(*this);
        // The expected lists begin with idle, so an arrangement that left the engine busy would
        // spoil the comparison. Failing here ends the whole test, not just this case.
        ASSERT_EQ(cubit->phase(), EnginePhase::idle);
        QStringList phases;
        {
            // The inner scope closes the capture before the checks run; phases is declared outside
            // it to survive.
            const ConsoleCapture capture;
            c.act(*this);
            phases = loggedPhases();
        }
        // Joined into one string, a mismatch prints both chains in full, such as "idle >
        // disconnecting > idle".
        EXPECT_EQ(phases.join(QStringLiteral(" > ")).toStdString(), c.phases.join(QStringLiteral(" > ")).toStdString());
        // The engine's current phase must match the end of the list too, which would reveal a
        // change of phase that was not logged.
        EXPECT_EQ(enginePhaseName(cubit->phase()), c.phases.last());
        EXPECT_EQ(connection(), c.state);
        c.check(*this);
    }
}

TEST_F(WireGuardPhaseTest, AClosedEngineSaysSoWhileTheEnvironmentBlockStillHoldsItsSteps) {
    connect(false);
    // The block is set before the capture opens, so the chain starts at environmentBlocked and
    // holds one transition.
    cubit->blockEnvironmentMutations(true);
    const ConsoleCapture capture;
    cubit->close();
    EXPECT_EQ(cubit->phase(), EnginePhase::closed);
    EXPECT_EQ(loggedPhases(), (QStringList{"environmentBlocked", "closed"}));
    // Closing keeps the block it met: what the block refuses stays refused.
    EXPECT_TRUE(Access::environmentBlocked(*cubit));
    // The refusal arrives as a false result, so the operation still completes on a closed engine.
    EXPECT_FALSE(runToEnd(cubit->setUseVelmorDns(false)));
}

} // namespace
} // namespace velmor
