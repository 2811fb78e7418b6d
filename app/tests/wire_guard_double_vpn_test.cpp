// The double-VPN guard of the engine against fakes: its decision table, the held connect and the
// user's answer to the prompt.

#include "support/wire_guard_fixture.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

using namespace wire_guard_testing;

// Drives the engine's double-VPN guard by setting fake inputs (transports, Wi-Fi name, another
// VPN, egress answer) and reading back what it decided. The guard is reached either by calling its
// evaluation directly or through a user connect, where a hold appears as a prompt in the state and
// waits for an answer. Outcomes are read from the tunnel's recorded calls, the published state and
// the stored choices. Tests that connect call start() first and set the fakes before the connect,
// because the guard reads them while the request runs.
class WireGuardDoubleVpnTest : public WireGuardEngineTest {
public:
    // The user's connect from disconnected, run until it settles.
    void userConnect(const QString &location = kLocationA) {
        runToEnd(Access::requestUserConnection(*cubit, location));
        flush();
    }
    // Copies the hold out of its wrapper in the state, so a test can compare plain fields; none
    // means no prompt is shown.
    std::optional<DoubleVpnHold> prompt() const {
        const auto &p = cubit->state().doubleVpnPrompt;
        return p ? std::optional<DoubleVpnHold>(p->value()) : std::nullopt;
    }
    // Counts over the whole test, not since the last step. The trailing space matters: the filter
    // matches substrings, and a bare "disconnect" entry must not count as a connect.
    int connects() const { return static_cast<int>(tunnel.calls.filter(QStringLiteral("connect ")).size()); }
};

TEST_F(WireGuardDoubleVpnTest, DecisionTable) {
    const ConnectivityResults wifi{ConnectivityResult::wifi};
    const ConnectivityResults ethernet{ConnectivityResult::ethernet};
    struct Case {
        const char *name;
        std::optional<ConnectivityResults> transports; // none: the query fails
        std::optional<QString> ssid;
        bool otherVpn;
        std::optional<bool> egress; // none: the check fails
        QString label;
        std::optional<RememberedDoubleVpnChoice> remembered; // for "Home"
        // Expected.
        std::optional<DoubleVpnHold::Kind> hold; // none: proceed
        // Expected true only where a finding is passed because of a remembered "connect anyway"; a
        // network with no finding proceeds with it false.
        bool nested;
        QString holdLabel;
        std::optional<QString> holdSsid;
        // One even in the rows where another VPN is active: that finding does not spare the egress
        // check. Zero means the guard left before checking, although those rows set both findings
        // to true.
        int egressChecks;
    };
    using K = DoubleVpnHold::Kind;
    const auto stay = RememberedDoubleVpnChoice::stay;
    const auto anyway = RememberedDoubleVpnChoice::connectAnyway;
    // The Wi-Fi rows show how the name becomes the key of the stored choice. "  Home " is trimmed
    // to "Home", finds the stored stay and gives a rememberedStay hold. "   " trims to nothing, so
    // the same stored stay is not found and the guard asks, with no Wi-Fi name in the hold.
    const Case cases[] = {
        {"cellular only: no check",
         ConnectivityResults{ConnectivityResult::mobile},
         {},
         true,
         true,
         {},
         {},
         {},
         false,
         {},
         {},
         0},
        {"connectivity unknown: no check", std::nullopt, {}, true, true, {}, {}, {}, false, {}, {}, 0},
        {"wired, nothing found", ethernet, {}, false, false, {}, {}, {}, false, {}, {}, 1},
        {"wired, egress check fails open", ethernet, {}, false, std::nullopt, {}, {}, {}, false, {}, {}, 1},
        {"wired, our network: ask without a name",
         ethernet,
         {},
         false,
         true,
         "Frankfurt",
         {},
         K::ask,
         false,
         "Frankfurt",
         {},
         1},
        {"wired, another VPN of this machine: ask without a label",
         ethernet,
         {},
         true,
         false,
         {},
         {},
         K::ask,
         false,
         {},
         {},
         1},
        {"Wi-Fi, trimmed name, remembered stay", wifi, "  Home ", false, true, "Frankfurt", stay, K::rememberedStay,
         false, "Frankfurt", "Home", 1},
        {"Wi-Fi, remembered connect anyway", wifi, "Home", true, true, {}, anyway, {}, true, {}, {}, 1},
        {"Wi-Fi, a blank name counts as none: ask", wifi, "   ", true, false, {}, stay, K::ask, false, {}, {}, 1},
        {"Wi-Fi, quotes of the name removed, nothing remembered",
         wifi,
         "\"Home\"",
         false,
         true,
         {},
         {},
         K::ask,
         false,
         {},
         "Home",
         1},
    };
    // All rows share one engine and one set of fakes, so each row overwrites every input and
    // resets the check counter.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        transports = c.transports;
        tunnel.currentSsid = c.ssid;
        tunnel.otherVpnActive = c.otherVpn;
        egress = c.egress;
        egressLabel = c.label;
        egressChecks = 0;
        // Saved for each row, none included: the last row also resolves to "Home" and would
        // otherwise find the stay of the row before it instead of asking.
        runToEnd(settings->saveDoubleVpnChoice(QStringLiteral("Home"), c.remembered));
        const auto decision = runToEnd(Access::evaluateDoubleVpn(*cubit));
        EXPECT_EQ(egressChecks, c.egressChecks);
        EXPECT_EQ(decision.nested, c.nested);
        // Fatal on a mismatch, because the checks below dereference the hold.
        ASSERT_EQ(decision.hold.has_value(), c.hold.has_value());
        if (c.hold) {
            EXPECT_EQ(decision.hold->kind, *c.hold);
            EXPECT_EQ(decision.hold->label, c.holdLabel);
            EXPECT_EQ(decision.hold->wifiName, c.holdSsid);
        }
    }
}

TEST_F(WireGuardDoubleVpnTest, NetworkOrSessionChangeDuringTheCheckProceedsWithoutNesting) {
    transports = ConnectivityResults{ConnectivityResult::wifi};
    tunnel.currentSsid = QStringLiteral("Home");
    runToEnd(settings->saveDoubleVpnChoice(QStringLiteral("Home"), RememberedDoubleVpnChoice::stay));
    // The hook runs inside the egress check, so the guard started on "Home" and finishes on
    // "Cafe". The stay stored for "Home" must not hold a connect on another network.
    onEgressCheck = [this] { tunnel.currentSsid = QStringLiteral("Cafe"); };
    auto decision = runToEnd(Access::evaluateDoubleVpn(*cubit));
    EXPECT_FALSE(decision.hold);
    EXPECT_FALSE(decision.nested);

    // The name is already "Cafe" and stays so; this time only the set of transports changes, with
    // Wi-Fi still in it.
    onEgressCheck = [this] {
        transports = ConnectivityResults{ConnectivityResult::wifi, ConnectivityResult::ethernet};
    };
    decision = runToEnd(Access::evaluateDoubleVpn(*cubit));
    EXPECT_FALSE(decision.hold);
}

TEST_F(WireGuardDoubleVpnTest, AskHoldsTheConnectAndConnectAnywayRunsItNestedAndIsRemembered) {
    start();
    transports = ConnectivityResults{ConnectivityResult::wifi};
    tunnel.currentSsid = QStringLiteral("Home");
    tunnel.otherVpnActive = true;
    // Leaves the other VPN as the only finding behind the prompt.
    egress = false;
    userConnect();
    EXPECT_EQ(connection(), VpnConnectionState::disconnected);
    ASSERT_TRUE(prompt());
    EXPECT_EQ(prompt()->kind, DoubleVpnHold::Kind::ask);
    EXPECT_EQ(prompt()->wifiName, QStringLiteral("Home"));
    EXPECT_EQ(connects(), 0);
    // The hold comes before the VPN service is asked for a location.
    EXPECT_TRUE(vpnService->slugs.isEmpty());
    EXPECT_TRUE(Access::holdsPromptRequest(*cubit));

    // Turned on only once the prompt is up, because the guard reads the same fake value and would
    // have taken it as a finding of its own.
    egress = true; // the tunnel's traffic check
    runToEnd(cubit->resolveDoubleVpnPrompt(DoubleVpnChoice::connectAnyway, true));
    flush();
    EXPECT_EQ(connection(), VpnConnectionState::connected);
    EXPECT_EQ(cubit->state().connectedServerLocName, kLocationA);
    EXPECT_TRUE(Access::nestedTunnel(*cubit));
    // Fatal, since last() must not be called on an empty list.
    ASSERT_FALSE(tunnel.configs.isEmpty());
    // A nested connect gets an MTU below WireGuard's usual 1420, which leaves room for the headers
    // of the outer tunnel.
    EXPECT_TRUE(tunnel.configs.last().contains(QStringLiteral("MTU = 1200")));
    EXPECT_EQ(settings->getDoubleVpnChoice(QStringLiteral("Home")), RememberedDoubleVpnChoice::connectAnyway);
    EXPECT_FALSE(Access::holdsPromptRequest(*cubit));

    // A second answer finds nothing held.
    const int before = connects();
    runToEnd(cubit->resolveDoubleVpnPrompt(DoubleVpnChoice::connectAnyway, true));
    EXPECT_EQ(connects(), before);

    runToEnd(cubit->forgetDoubleVpnChoice(QStringLiteral("Home")));
    EXPECT_EQ(settings->getDoubleVpnChoice(QStringLiteral("Home")), std::nullopt);
}

TEST_F(WireGuardDoubleVpnTest, AnswersThatStartNothing) {
    start();
    transports = ConnectivityResults{ConnectivityResult::wifi};
    tunnel.currentSsid = QStringLiteral("Home");
    tunnel.otherVpnActive = true;
    egress = false;
    struct Case {
        const char *name;
        DoubleVpnChoice choice;
        bool otherOperationFirst;
        // What must be stored afterwards, although every answer is given with the flag that asks
        // to remember it.
        std::optional<RememberedDoubleVpnChoice> stored;
    };
    const Case cases[] = {
        {"stay is remembered", DoubleVpnChoice::stay, false, RememberedDoubleVpnChoice::stay},
        {"bypass stores nothing", DoubleVpnChoice::bypass, false, std::nullopt},
        {"connect anyway after another operation", DoubleVpnChoice::connectAnyway, true, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the stay stored by the first row would turn the next row's prompt into
        // rememberedStay.
        runToEnd(cubit->forgetDoubleVpnChoice(QStringLiteral("Home")));
        userConnect();
        ASSERT_TRUE(prompt());
        ASSERT_EQ(prompt()->kind, DoubleVpnHold::Kind::ask);
        // A newer operation makes the held request stale before the answer arrives, so the answer
        // neither connects nor stores.
        if (c.otherOperationFirst) {
            Access::beginOperation(*cubit);
        }
        runToEnd(cubit->resolveDoubleVpnPrompt(c.choice, true));
        flush();
        EXPECT_EQ(connection(), VpnConnectionState::disconnected);
        EXPECT_EQ(connects(), 0);
        EXPECT_EQ(settings->getDoubleVpnChoice(QStringLiteral("Home")), c.stored);
    }

    // The remembered stay holds the next connect without a held request.
    runToEnd(settings->saveDoubleVpnChoice(QStringLiteral("Home"), RememberedDoubleVpnChoice::stay));
    userConnect();
    ASSERT_TRUE(prompt());
    EXPECT_EQ(prompt()->kind, DoubleVpnHold::Kind::rememberedStay);
    EXPECT_FALSE(Access::holdsPromptRequest(*cubit));
    EXPECT_EQ(connects(), 0);
}

// Differs from the stale answer above in timing: here the operation begins after the answer has
// started, so the choice is still stored and only the connect is dropped.
TEST_F(WireGuardDoubleVpnTest, AnOperationDuringTheStoredAnswerKeepsItButConnectsNothing) {
    start();
    transports = ConnectivityResults{ConnectivityResult::wifi};
    tunnel.currentSsid = QStringLiteral("Home");
    tunnel.otherVpnActive = true;
    userConnect();
    ASSERT_TRUE(Access::holdsPromptRequest(*cubit));
    Started<void> answer(cubit->resolveDoubleVpnPrompt(DoubleVpnChoice::connectAnyway, true));
    Access::beginOperation(*cubit); // before the settings write chain has run
    flush();
    // The answer waits for its save. Draining the writes and flushing again takes it to the point
    // where it would connect, so the zero below is not just an answer that has not got that far.
    runToEnd(Settings::drainWrites());
    flush();
    EXPECT_EQ(settings->getDoubleVpnChoice(QStringLiteral("Home")), RememberedDoubleVpnChoice::connectAnyway);
    EXPECT_EQ(connects(), 0);
    EXPECT_EQ(connection(), VpnConnectionState::disconnected);
}

TEST_F(WireGuardDoubleVpnTest, WithoutANetworkToCheckTheConnectGoesStraightThrough) {
    start();
    tunnel.otherVpnActive = true; // never asked on an unknown network
    userConnect();
    EXPECT_EQ(connection(), VpnConnectionState::connected);
    // Shows that the guard never looked for another VPN, rather than finding one and letting it
    // pass.
    EXPECT_EQ(tunnel.otherVpnChecks, 0);
    EXPECT_FALSE(prompt());
    EXPECT_FALSE(Access::nestedTunnel(*cubit));
}

} // namespace
} // namespace velmor
