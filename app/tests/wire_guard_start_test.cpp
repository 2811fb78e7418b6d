// The engine's start against a fake tunnel plug-in and virtual time: the preload of the
// selection, a tunnel that already runs, the restore after a restart, connect on launch, the
// status listener, the selection and the failures of the start.

#include "support/wire_guard_fixture.h"

#include "repository/models/server_location.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

using namespace wire_guard_testing;

// Settings, the fake tunnel and the recorded states come from the fixture. A test writes the
// settings and arranges the fake first, then calls restart() or start(), because the engine reads
// both while it comes up.
class WireGuardStartTest : public WireGuardEngineTest {
protected:
    // A new engine over the same settings and fakes, as after a restart of the program.
    void restart() {
        // The old subscription goes before the engine it listens to. The record is emptied after
        // the new engine is built and before the new subscription, so that it holds states of the
        // new engine alone.
        subscription.cancel();
        cubit.reset();
        makeCubit();
        published.clear();
        subscription = cubit->listen([this](const WireGuardCubitState &s) { published.push_back(s); });
    }

    // Leaves the settings as they are when the program ends while connected. It has to run before
    // the engine starts, since the restore decides from these values.
    void rememberConnection(std::optional<QString> location) {
        runToEnd(settings->saveVpnConnectionState(true, std::move(location)));
    }

    // Both parts must hold. A connected state without a location compares unequal, and so does a
    // tunnel that runs at another location.
    bool connectedTo(const QString &location) const {
        return connection() == VpnConnectionState::connected && cubit->state().connectedServerLocName == location;
    }

    // Searches the recorded states instead of the current one, because the connecting phase is
    // over by the time a test asks. Both flags must stand in the same state: connecting alone
    // would also fit a user's own connect.
    bool seenReconnecting() const {
        return std::any_of(published.begin(), published.end(), [](const auto &s) {
            return s.connectionState == VpnConnectionState::connecting && s.isReconnecting;
        });
    }
};

TEST_F(WireGuardStartTest, PreloadPrefersTheUsersChoiceOverTheLastConnectedLocation) {
    struct Case {
        const char *label;
        std::optional<QString> chosen;
        std::optional<QString> lastConnected;
        std::optional<QString> selection;
        bool autoSelectionPending;
    };
    const std::vector<Case> cases{
        {"both", kLocationB, kLocationA, kLocationB, false},
        {"only the last connected", std::nullopt, kLocationA, kLocationA, false},
        {"neither", std::nullopt, std::nullopt, std::nullopt, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Without this the second case would still find location B, stored as the user's choice by
        // the first, and would select it instead of location A.
        prefs.values.clear();
        if (c.chosen) {
            runToEnd(settings->saveLastSelectedVpnServer(*c.chosen));
        }
        if (c.lastConnected) {
            // Saved as not connected, so the location counts for the selection even where there is
            // no connection to restore.
            runToEnd(settings->saveVpnConnectionState(false, *c.lastConnected));
        }
        // The engine is rebuilt after the settings are written, as its preload reads them. With B
        // chosen and A last connected it must select B; with A alone it takes A; with neither the
        // automatic choice stays pending.
        restart();
        // Constructed: the preload runs on the next turn of the loop.
        EXPECT_TRUE(cubit->state().selectionPreloading);
        flush();
        EXPECT_FALSE(cubit->state().selectionPreloading);
        EXPECT_EQ(cubit->state().selectedServerLocName, c.selection);
        EXPECT_EQ(cubit->state().autoSelectionPending, c.autoSelectionPending);
    }
}

// The one-second delay in the plug-in's start leaves a gap between the start of the engine and its
// look at the tunnel. An operation begun in that gap must make the engine discard what it then
// finds.
TEST_F(WireGuardStartTest, StartUpFindingsApplyOnlyUntilTheUserActs) {
    struct Case {
        const char *label;
        wg::ConnectionStatus status;
        bool userActs;
    };
    const std::vector<Case> cases{
        {"running tunnel", wg::ConnectionStatus::connected, false},
        {"running tunnel, user acted", wg::ConnectionStatus::connected, true},
        {"blocked", wg::ConnectionStatus::blocked, false},
        {"blocked, user acted", wg::ConnectionStatus::blocked, true},
        {"lifted", wg::ConnectionStatus::lifted, false},
        {"lifted, user acted", wg::ConnectionStatus::lifted, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // A new fake for each case, so that the call counts checked at the end are those of this
        // case. It is arranged before restart(), as the new engine meets it during its start.
        tunnel = FakeTunnel{};
        tunnel.current = c.status;
        tunnel.savedLocation = kLocationA;
        tunnel.nativeInitDelay = 1s;
        restart();
        Started<void> init(cubit->deferredInitialize());
        // Brings the start as far as the delayed plug-in call, so that the operation below falls
        // in the middle of it and not before it.
        flush();
        if (c.userActs) {
            Access::beginOperation(*cubit);
        }
        ASSERT_TRUE(runFor(10s, [&] { return init.done(); }));
        // Extra time for a late reaction, such as a connection attempt, to show itself before the
        // calls are counted.
        runFor(3s);

        const auto &s = cubit->state();
        // Each expectation is this flag combined with one status. For "lifted" without a user's
        // action, protectionLifted, serverUnreachable and the error are set while
        // killSwitchBlocking stays false; once the user acts, all of them stay unset.
        const bool applied = !c.userActs;
        EXPECT_EQ(connectedTo(kLocationA), applied && c.status == wg::ConnectionStatus::connected);
        EXPECT_EQ(s.killSwitchBlocking, applied && c.status == wg::ConnectionStatus::blocked);
        EXPECT_EQ(s.protectionLifted, applied && c.status == wg::ConnectionStatus::lifted);
        EXPECT_EQ(s.serverUnreachable, applied && c.status == wg::ConnectionStatus::lifted);
        EXPECT_EQ(errorNow(), applied && c.status == wg::ConnectionStatus::lifted
                                  ? QStringLiteral("@vpnNotProtectedServerUnreachable")
                                  : QString());
        // Nothing was started or stopped: the engine only looked.
        EXPECT_EQ(tunnel.count("connect " + kLocationA), 0);
        EXPECT_EQ(tunnel.count("disconnect"), 0);
        // No location was requested from the service either, so no new profile was prepared behind
        // the scenes.
        EXPECT_TRUE(vpnService->slugs.isEmpty());
    }
}

TEST_F(WireGuardStartTest, AdoptedTunnelTakesTheSavedLocationElseTheLastConnectedOne) {
    struct Case {
        const char *label;
        runtime::Duration savedLocationDelay;
        std::optional<QString> chosen;
        QString connected;
        QString selected;
    };
    const std::vector<Case> cases{
        // The user's own choice stays selected beside the tunnel that runs elsewhere.
        {"saved location", 0ms, kLocationB, kLocationA, kLocationB},
        // The profile answers too late: the last connected location stands in.
        {"saved location too slow", 3s, std::nullopt, kLocationB, kLocationB},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        prefs.values.clear();
        // The remembered location differs from the one the tunnel was saved with, so the result
        // shows which source was used: A comes from the tunnel's profile, B from the settings.
        runToEnd(settings->saveVpnConnectionState(true, kLocationB));
        if (c.chosen) {
            runToEnd(settings->saveLastSelectedVpnServer(*c.chosen));
        }
        tunnel = FakeTunnel{};
        tunnel.current = wg::ConnectionStatus::connected;
        tunnel.savedLocation = kLocationA;
        tunnel.savedLocationDelay = c.savedLocationDelay;
        restart();
        runToEnd(cubit->deferredInitialize());
        // Long enough for the slow answer, due after 3 s, to come in late. It must not move the
        // adopted tunnel from B to A.
        runFor(3s);
        EXPECT_TRUE(connectedTo(c.connected));
        EXPECT_EQ(cubit->state().selectedServerLocName, c.selected);
        // Set up once for this engine; the adoption's acceptance writes the profile's policy;
        // the running tunnel is neither stopped nor restarted.
        EXPECT_EQ(tunnel.calls, (QStringList{"nativeInit", "setupTunnel", "setKillSwitchPolicy"}));
    }
}

TEST_F(WireGuardStartTest, RestoresTheConnectionThatRanBeforeTheRestart) {
    rememberConnection(kLocationA);
    // Stored before the restart, so the check below shows that the new engine loads this setting
    // itself.
    runToEnd(settings->setVpnNestedTunnel(true));
    tunnel.downloadStep = 5000;
    restart();
    start();
    // Half a second passes before the restore begins.
    runFor(400ms);
    EXPECT_EQ(tunnel.count("setupTunnel"), 0);
    ASSERT_TRUE(runFor(60s, [&] { return connectedTo(kLocationA); }));

    EXPECT_TRUE(seenReconnecting()); // a recovery, not a user's connect
    EXPECT_TRUE(Access::nestedTunnel(*cubit));
    EXPECT_EQ(settings->getLastSelectedVpnServer(), std::nullopt); // the selection is not persisted
    EXPECT_EQ(tunnel.count("connect " + kLocationA), 1);
}

// The restore needs both the connected flag and a location. Each case takes one of them away, and
// the start must then end after the plug-in's own start without even setting up the tunnel.
TEST_F(WireGuardStartTest, RestoreNeedsTheRememberedConnection) {
    struct Case {
        const char *label;
        bool wasConnected;
        std::optional<QString> lastServer;
    };
    const std::vector<Case> cases{
        {"not connected before", false, kLocationA},
        {"connected, but nowhere to", true, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        prefs.values.clear();
        runToEnd(settings->saveVpnConnectionState(c.wasConnected, c.lastServer));
        tunnel = FakeTunnel{};
        restart();
        start();
        // Well past the half second that a restore waits, so one that did begin would appear in
        // the calls.
        runFor(5s);
        EXPECT_EQ(tunnel.calls, QStringList{"nativeInit"});
        EXPECT_EQ(connection(), VpnConnectionState::disconnected);
        // In the second case the flag was stored as true, so reading false here shows that the
        // start itself cleared it. Otherwise each later start would find a connection with nowhere
        // to go.
        EXPECT_FALSE(settings->wasVpnConnected());
        EXPECT_EQ(errorNow(), "");
    }
}

TEST_F(WireGuardStartTest, RestoreLeavesATunnelAdoptedDuringItsWait) {
    rememberConnection(kLocationA);
    restart();
    start();
    // The system brings the tunnel back on its own before the restore begins.
    tunnel.savedLocation = kLocationA;
    tunnel.current = wg::ConnectionStatus::connected;
    // The location and the current status are in place before the listeners are told, because the
    // adoption that this triggers asks for the saved location.
    tunnel.setStatus(wg::ConnectionStatus::connected);
    // Far longer than the restore's wait. When the restore wakes it must find the adopted tunnel
    // and neither connect again nor stop it.
    runFor(60s);
    EXPECT_TRUE(connectedTo(kLocationA));
    EXPECT_EQ(tunnel.count("connect " + kLocationA), 0);
    EXPECT_EQ(tunnel.count("disconnect"), 0);
}

TEST_F(WireGuardStartTest, UsersConnectDuringTheRestoreWaitWins) {
    rememberConnection(kLocationA);
    restart();
    start();
    // No time has passed since the start, so this request falls into the restore's half-second
    // wait. It asks for B while the remembered connection is at A, which tells the two apart.
    Started<void> user(Access::requestUserConnection(*cubit, kLocationB));
    ASSERT_TRUE(runFor(60s, [&] { return user.done(); }));
    runFor(5s);
    EXPECT_TRUE(connectedTo(kLocationB));
    EXPECT_EQ(tunnel.count("connect " + kLocationA), 0);
    // A single request to the service, for the user's location: the restore gave up before it
    // asked for a profile for A.
    EXPECT_EQ(vpnService->slugs, QStringList{"nl-amsterdam"});
}

TEST_F(WireGuardStartTest, ConnectOnLaunchConnectsWithoutARememberedConnection) {
    runToEnd(settings->saveLastSelectedVpnServer(kLocationA));
    restart();
    // Without connect on launch the start alone connects nothing.
    start();
    runFor(5s);
    EXPECT_EQ(tunnel.calls, QStringList{"nativeInit"});

    // Called on an engine that has already started. It must join that start instead of making a
    // second one, and then connect to the stored choice.
    Started<void> launch(cubit->connectOnLaunch());
    ASSERT_TRUE(runFor(60s, [&] { return launch.done() && connectedTo(kLocationA); }));
    EXPECT_EQ(tunnel.count("nativeInit"), 1); // the same start
    EXPECT_EQ(tunnel.count("connect " + kLocationA), 1);
}

TEST_F(WireGuardStartTest, ConnectOnLaunchWithNothingToConnectToDoesNothing) {
    // There is no start() before this call, so connectOnLaunch() has to bring the engine up on its
    // own; this is where the one "nativeInit" comes from. An empty selection ends it quietly and
    // without an error.
    Started<void> launch(cubit->connectOnLaunch());
    ASSERT_TRUE(runFor(5s, [&] { return launch.done(); }));
    runFor(5s);
    EXPECT_EQ(tunnel.calls, QStringList{"nativeInit"});
    EXPECT_EQ(connection(), VpnConnectionState::disconnected);
    EXPECT_EQ(errorNow(), "");
}

TEST_F(WireGuardStartTest, ConnectOnLaunchKeepsATunnelAdoptedAtStart) {
    // Set before the launch, so the start inside connectOnLaunch() finds a running tunnel and
    // adopts it. The launch must then see that it is connected: the expected calls contain no
    // "connect".
    tunnel.current = wg::ConnectionStatus::connected;
    tunnel.savedLocation = kLocationA;
    Started<void> launch(cubit->connectOnLaunch());
    ASSERT_TRUE(runFor(5s, [&] { return launch.done(); }));
    runFor(60s);
    EXPECT_TRUE(connectedTo(kLocationA));
    EXPECT_EQ(tunnel.calls, (QStringList{"nativeInit", "setupTunnel", "setKillSwitchPolicy"}));
}

TEST_F(WireGuardStartTest, SelectionOnlySelectsUnlessItConnects) {
    start();
    // The main screen's automatic choice: the state only.
    published.clear();
    cubit->onServerSelected(kLocationA, {.connectIfDisconnected = false, .persistSelection = false});
    flush();
    EXPECT_EQ(cubit->state().selectedServerLocName, kLocationA);
    EXPECT_FALSE(cubit->state().autoSelectionPending);
    EXPECT_FALSE(settings->hasUserSelectedVpnServer());
    // The selection and the end of the pending flag arrive in one state. Two states would let a
    // listener see a location selected while the choice still counts as pending.
    EXPECT_EQ(published.size(), 1u);

    // Settled while nothing is pending: nothing is published.
    cubit->markAutoSelectionSettled();
    flush();
    EXPECT_EQ(published.size(), 1u);

    // A tap in the servers list: selected and remembered as the user's own, not connected.
    cubit->onServerSelected(kLocationB, {.connectIfDisconnected = false});
    runFor(1s);
    EXPECT_EQ(cubit->state().selectedServerLocName, kLocationB);
    EXPECT_TRUE(settings->hasUserSelectedVpnServer());
    EXPECT_EQ(settings->getLastSelectedVpnServer(), kLocationB);
    EXPECT_EQ(tunnel.calls, QStringList{"nativeInit"});
    EXPECT_EQ(connection(), VpnConnectionState::disconnected);
}

TEST_F(WireGuardStartTest, SettlingTheAutomaticChoiceEndsItsPendingFlag) {
    start();
    ASSERT_TRUE(cubit->state().autoSelectionPending); // nothing remembered
    cubit->markAutoSelectionSettled();
    // Checked without running the loop first: the flag falls within the call itself, and no
    // location is selected in its place.
    EXPECT_FALSE(cubit->state().autoSelectionPending);
    EXPECT_EQ(cubit->state().selectedServerLocName, std::nullopt);
}

TEST_F(WireGuardStartTest, SelectionThatConnectsMovesARunningTunnel) {
    start();
    cubit->onServerSelected(kLocationA, {.userStarted = true});
    ASSERT_TRUE(runFor(60s, [&] { return connectedTo(kLocationA); }));
    EXPECT_EQ(settings->getLastSelectedVpnServer(), kLocationA);

    // With a tunnel already up at A, the same call moves it to B. The requests recorded at the end
    // show one profile for each location, in that order.
    cubit->onServerSelected(kLocationB, {.userStarted = true});
    ASSERT_TRUE(runFor(60s, [&] { return connectedTo(kLocationB); }));
    EXPECT_EQ(settings->getLastSelectedVpnServer(), kLocationB);
    EXPECT_EQ(vpnService->slugs, (QStringList{"de-frankfurt", "nl-amsterdam"}));
}

TEST_F(WireGuardStartTest, CatalogueLabelsFallBackToTheCountryAndBlankHostsAreSkipped) {
    auto location = [](std::optional<QString> id, std::optional<QString> label, std::optional<QString> host,
                       std::optional<QString> country = std::nullopt) {
        ServerLocation l;
        l.locName = id;
        l.locLabel = label;
        l.hostName = host;
        l.country = country;
        return makeServerLocation(l);
    };
    // The first label and host are trimmed. The second label is blank once trimmed, so the country
    // replaces it, and its blank host leaves no entry. The third has no id to be filed under and
    // is dropped, which leaves two labels.
    cubit->cacheServerEndpoints({
        location(kLocationA, " Germany - Frankfurt ", " wg-de.velmorvpn.example "),
        location(kLocationB, "   ", "   ", "Netherlands"),
        location(std::nullopt, "Nowhere", "wg-x.velmorvpn.example"),
    });
    // Both are references into the engine's own tables, so the second catalogue further down shows
    // through them. They hold only as long as this engine is not replaced.
    const auto &labels = Access::locationLabels(*cubit);
    const auto &hosts = Access::endpointHosts(*cubit);
    EXPECT_EQ(labels.value(kLocationA), "Germany - Frankfurt");
    EXPECT_EQ(labels.value(kLocationB), "Netherlands");
    EXPECT_EQ(hosts.value(kLocationA), "wg-de.velmorvpn.example");
    EXPECT_FALSE(hosts.contains(kLocationB));
    EXPECT_EQ(labels.size(), 2);

    // A later catalogue replaces entries and never removes one.
    cubit->cacheServerEndpoints({location(kLocationA, "Germany - Berlin", std::nullopt)});
    EXPECT_EQ(labels.value(kLocationA), "Germany - Berlin");
    // The new entry carries no host, which leaves the cached one in place.
    EXPECT_EQ(hosts.value(kLocationA), "wg-de.velmorvpn.example");
    EXPECT_EQ(labels.value(kLocationB), "Netherlands");
}

TEST_F(WireGuardStartTest, StatusListenerAdoptsReconnectsAndShowsTheBlock) {
    start();
    // The system starts the tunnel on its own: adopted at the location saved with it.
    tunnel.savedLocation = kLocationA;
    tunnel.setStatus(wg::ConnectionStatus::connected);
    ASSERT_TRUE(runFor(5s, [&] { return connectedTo(kLocationA); }));
    EXPECT_EQ(tunnel.count("connect " + kLocationA), 0);

    // It drops while shown connected: a recovery connection to the same location.
    published.clear();
    tunnel.setStatus(wg::ConnectionStatus::disconnected);
    // The call count is part of the condition because the state may still read connected to A
    // right after the drop. The location alone could end the wait before the recovery has begun.
    ASSERT_TRUE(runFor(60s, [&] { return tunnel.count("connect " + kLocationA) == 1 && connectedTo(kLocationA); }));
    EXPECT_TRUE(seenReconnecting());

    // The kill switch holds traffic: shown as blocking, disconnected.
    tunnel.setStatus(wg::ConnectionStatus::blocked);
    runFor(1s);
    EXPECT_TRUE(cubit->state().killSwitchBlocking);
    EXPECT_EQ(connection(), VpnConnectionState::disconnected);
    // The location is cleared together with the connection, so nothing shows a server while
    // traffic is held.
    EXPECT_EQ(cubit->state().connectedServerLocName, std::nullopt);
}

TEST_F(WireGuardStartTest, ConnectedStatusWhileProtectionIsLiftedChangesNothing) {
    tunnel.current = wg::ConnectionStatus::lifted;
    start();
    ASSERT_TRUE(cubit->state().protectionLifted);
    tunnel.savedLocation = kLocationA;
    // A direct query and the event agree that the tunnel is connected, so the lifted protection
    // alone keeps the engine from adopting it.
    tunnel.current = wg::ConnectionStatus::connected;
    published.clear();
    tunnel.setStatus(wg::ConnectionStatus::connected);
    runFor(5s);
    EXPECT_EQ(connection(), VpnConnectionState::disconnected);
    EXPECT_TRUE(cubit->state().protectionLifted);
    // Looks at each published state and not just the last one, so that a brief flip to connected
    // fails the test too.
    for (const auto &s : published) {
        EXPECT_NE(s.connectionState, VpnConnectionState::connected);
    }
}

TEST_F(WireGuardStartTest, FailuresOfTheStartAreReportedOnce) {
    struct Case {
        const char *label;
        std::function<void(FakeTunnel &)> arrange;
        // Tells how far the start came. A failing plug-in start ends it before the status listener
        // is attached; an unreadable status comes later, so the listener stays attached.
        bool subscribed;
    };
    const std::vector<Case> cases{
        {"plug-in start fails", [](FakeTunnel &t) { t.nativeInitError = PlatformError("boom", "native failure"); },
         false},
        {"status unreadable", [](FakeTunnel &t) { t.statusError = PlatformError("boom", "no status"); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        tunnel = FakeTunnel{};
        c.arrange(tunnel);
        restart();
        // Emptied after the restart and before the start, so the single report counted below
        // belongs to this start.
        reporter.reports.clear();
        reporter.breadcrumbs.clear();
        Started<void> first(cubit->deferredInitialize());
        ASSERT_TRUE(runFor(5s, [&] { return first.done(); }));
        EXPECT_TRUE(errorNow().startsWith("@vpnInitFailed|")) << errorNow().toStdString();
        EXPECT_EQ(reporter.reports.size(), 1u);
        EXPECT_TRUE(std::any_of(reporter.breadcrumbs.begin(), reporter.breadcrumbs.end(), [](const auto &b) {
            return b.category == "vpn.init" && b.message.startsWith("WireGuard init error: ");
        }));
        EXPECT_EQ(!tunnel.listeners.empty(), c.subscribed);

        // No second try: a later start waits for the same one.
        runToEnd(cubit->deferredInitialize());
        EXPECT_EQ(tunnel.count("nativeInit"), 1);
    }
}

TEST_F(WireGuardStartTest, CloseDuringAnAttemptEndsItSilently) {
    start();
    // Holds the attempt in its request to the service. One second later it is still connecting,
    // and the engine closes with the answer 4 s away.
    vpnService->delay = 5s;
    Started<void> attempt(Access::requestUserConnection(*cubit, kLocationA));
    runFor(1s);
    ASSERT_EQ(connection(), VpnConnectionState::connecting);
    cubit->close();
    flush();
    // States up to and including the close are dropped here. From this point a closed engine must
    // publish nothing.
    published.clear();
    // The attempt still has to finish rather than hang. Its late answer must not lead to a
    // "connect" call on the plug-in.
    ASSERT_TRUE(runFor(120s, [&] { return attempt.done(); }));
    EXPECT_TRUE(published.empty());
    EXPECT_EQ(tunnel.count("connect " + kLocationA), 0);
}

} // namespace
} // namespace velmor
