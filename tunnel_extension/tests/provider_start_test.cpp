/*
 * Drives starts of the packet tunnel provider with a fake host and engine in virtual time, from
 * the installed block through the engine start to a handshake wait that ends up or blocked, and
 * also through refused, failed, stopped and abandoned starts. A test starts the provider, flushes
 * so that queued steps run, then advances the scheduler for whatever waits and flushes again. Host
 * and engine write to one shared event list, which is how their order can be checked. Tests that
 * need several starts build further providers on the same host, files and log, so they reset the
 * recorded values they compare.
 */
#include "provider_fixture.h"

#include "testing/test_driver.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace velmor::tunnel::testing {
namespace {

using namespace std::chrono_literals;
using velmor::testing::flush;

class ProviderStartTest : public ProviderTest {};

// The start completes once the engine runs, while the attempt still counts as recovering. The step
// to "up" comes later from the handshake polls, so the state is checked on both sides of the first
// second.
TEST_F(ProviderStartTest, AnAppStartBlocksFirstThenCompletesWithoutWaitingForTheHandshake) {
    host.profile = profileWith(clientConfig(), false);
    // Handshake times in the runtime text are whole seconds, so the start is cut to the same unit.
    const qint64 startSecond =
        std::chrono::duration_cast<std::chrono::seconds>(scheduler.now().time_since_epoch()).count();
    int polls = 0;
    engine.runtimeText = [&polls, startSecond]() -> std::optional<QString> {
        // The peer answers at the third poll (1 s into the wait).
        return runtimeText(++polls >= 3 ? startSecond + 1 : 0, 900, 500);
    };

    const auto result = start(appStart());
    ASSERT_TRUE(result->done);
    EXPECT_FALSE(result->error);
    // The block is in force before the engine starts.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], QStringLiteral("settings"));
    EXPECT_EQ(events[1], QStringLiteral("engine start"));
    ASSERT_EQ(host.installed.size(), 1u);
    EXPECT_EQ(host.installed[0], Access::blockingSettings(wg::parseWgQuickConfig(clientConfig())));
    ASSERT_EQ(engine.started.size(), 1u);
    EXPECT_EQ(engine.started[0].privateKey, kPrivateKey);

    // Completed before the handshake: the session starts at the completion.
    const auto startedAt = Access::sessionStartedAt(provider());
    ASSERT_TRUE(startedAt);
    // Exact equality works because virtual time has not moved since the start.
    EXPECT_EQ(*startedAt, scheduler.now());
    EXPECT_TRUE(Access::recovering(provider()));
    EXPECT_FALSE(Access::handshakeConfirmed(provider()));
    EXPECT_EQ(host.states, QStringList{QStringLiteral("connecting")});
    EXPECT_TRUE(Access::backendRunning(provider()));
    EXPECT_TRUE(Access::startedWithKillSwitch(provider()) == false);

    // The wait polls at 0, 0.5 and 1 s, so this step reaches exactly the third poll, the first one
    // to report a handshake.
    scheduler.advance(1000ms);
    flush();
    EXPECT_EQ(polls, 3);
    EXPECT_TRUE(Access::handshakeConfirmed(provider()));
    EXPECT_FALSE(Access::recovering(provider()));
    // The baseline belongs to the running attempt and is dropped when that attempt succeeds.
    EXPECT_FALSE(Access::attemptBaseline(provider()));
    EXPECT_EQ(host.states, (QStringList{QStringLiteral("connecting"), QStringLiteral("up")}));
    EXPECT_TRUE(sharedFlag(kVpnIsConnectedKey));
    // The polls counted the traffic.
    EXPECT_EQ(Access::sessionTraffic(provider()).lastReceived, 900u);
    EXPECT_TRUE(logLines.contains(QStringLiteral("I Starting tunnel from the app")));
    EXPECT_TRUE(logLines.contains(QStringLiteral("I Tunnel started, includeAllNetworks=0")));
    EXPECT_TRUE(logLines.contains(QStringLiteral("I Tunnel interface is vtun0")));
    EXPECT_TRUE(logLines.contains(QStringLiteral("I Handshake completed: tunnel up")));
    EXPECT_FALSE(QFile::exists(path(kLastErrorFileName)));
}

// Handshake times have no fraction. For an attempt begun at x.7 s, a handshake at x.9 s is
// reported as x, which looks older than the start. Comparing against the start cut to x accepts
// it, while x - 1 stays refused.
TEST_F(ProviderStartTest, AHandshakeInTheAttemptsFirstSecondCountsAnOlderOneDoesNot) {
    host.profile = profileWith(clientConfig(), true);
    scheduler.advance(700ms); // the attempt starts at x.7 s
    const qint64 second = std::chrono::duration_cast<std::chrono::seconds>(scheduler.now().time_since_epoch()).count();
    qint64 handshake = second - 1;
    engine.runtimeText = [&handshake]() -> std::optional<QString> { return runtimeText(handshake); };
    // No options means an on-demand start, which waits for its handshake in the same way as an app
    // start.
    start(std::nullopt);
    scheduler.advance(2000ms);
    flush();
    EXPECT_FALSE(Access::handshakeConfirmed(provider()));
    // The wait is still running after 2 s, so the poll at 2.5 s picks up the changed reading.
    handshake = second;
    scheduler.advance(500ms);
    flush();
    EXPECT_TRUE(Access::handshakeConfirmed(provider()));
}

// Pins the deadline from both sides: not blocked at 9.5 s, blocked at 10 s. A reported handshake
// time of 0 means none has happened.
TEST_F(ProviderStartTest, NoHandshakeWithinTenSecondsBlocksTheTunnel) {
    host.profile = profileWith(clientConfig(), true);
    engine.runtimeText = []() -> std::optional<QString> { return runtimeText(0); };
    start(appStart());
    scheduler.advance(9500ms);
    flush();
    EXPECT_FALSE(Access::blockedReason(provider()));
    scheduler.advance(500ms);
    flush();
    EXPECT_EQ(Access::blockedReason(provider()), QStringLiteral("no_handshake"));
    // 10 s in steps of 0.5 s are 20 intervals, which with the poll at 0 s makes 21 reads. The last
    // one falls on the deadline itself.
    EXPECT_EQ(engine.runtimeReads, 21); // at once, then every 0.5 s up to the deadline
    EXPECT_EQ(Access::failures(provider()), 1);
    EXPECT_FALSE(Access::recovering(provider()));
    // A failed attempt leaves the engine running and the block in force.
    EXPECT_TRUE(Access::backendRunning(provider()));
    EXPECT_EQ(host.installed.size(), 1u);
    EXPECT_EQ(host.states, (QStringList{QStringLiteral("connecting"), QStringLiteral("blocked:no_handshake")}));
    EXPECT_FALSE(sharedFlag(kVpnIsConnectedKey));
    EXPECT_TRUE(logLines.contains(QStringLiteral("E Tunnel blocked: no_handshake")));
    EXPECT_TRUE(host.cancelled.empty());
}

// An engine that fails to start is a failed attempt, not a failed start: the completion carries no
// error, the session begins, and the tunnel stays blocked until a retry.
TEST_F(ProviderStartTest, AnEngineThatDoesNotStartStillCompletesTheStartAfterCountingTheFailure) {
    host.profile = profileWith(clientConfig(), false);
    engine.startAnswer = WireGuardBackendError{WireGuardBackendError::Kind::startWireGuardBackend, {}, {}, -2};
    auto observed = std::make_shared<std::optional<QString>>();
    const auto result = std::make_shared<bool>(false);
    // The blocked reason is read inside the completion, which proves that the failure was counted
    // before the caller was told. Reading it after the flush would not show that order.
    provider().startTunnel(appStart(), [this, result, observed](std::optional<ProviderError> error) {
        EXPECT_FALSE(error);
        *result = true;
        *observed = Access::blockedReason(provider());
    });
    flush();
    ASSERT_TRUE(*result);
    EXPECT_EQ(*observed, QStringLiteral("start_failed"));
    EXPECT_EQ(Access::failures(provider()), 1);
    EXPECT_FALSE(Access::backendRunning(provider()));
    EXPECT_TRUE(Access::sessionStartedAt(provider()));
    EXPECT_TRUE(logLines.contains(QStringLiteral("E Backend start failed: wgTurnOn returned -2")));
    EXPECT_FALSE(QFile::exists(path(kLastErrorFileName))); // retried, not written
}

// A start is refused when three things meet: the flag is set, the kill switch is off, and the
// start does not come from the app. An app start clears the flag. An on-demand start with the kill
// switch on goes through but leaves the flag set. The text "1" in place of the app's own marker
// value does not make an app start.
TEST_F(ProviderStartTest, TheExhaustedFlagKeepsOnDemandStartsDownWithoutTheKillSwitch) {
    struct Case {
        const char *name;
        std::optional<QCborMap> options;
        bool killSwitch;
        bool refused;
        bool flagAfter;
    };
    const std::vector<Case> cases = {
        {"on-demand, kill switch off", std::nullopt, false, true, true},
        {"app start", appStart(), false, false, false},
        {"app start flag as text", QCborMap{{QStringLiteral("velmorvpnAppStart"), QStringLiteral("1")}}, false, true,
         true},
        {"on-demand, kill switch on", std::nullopt, true, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share host and events, and the app start clears the flag, so lists and flag
        // are set anew for each case. Otherwise the refused case after the app start would be let
        // through.
        events.clear();
        host.installed.clear();
        setExhaustedFlag();
        host.profile = profileWith(clientConfig(), c.killSwitch);
        PacketTunnelProvider provider(
            host, files, log, [this] { return std::make_unique<FakeBackend>(scheduler, &events); }, paths.factory(),
            scheduler);
        auto error = std::make_shared<std::optional<ProviderError>>();
        provider.startTunnel(c.options, [error](std::optional<ProviderError> e) { *error = e; });
        flush();
        if (c.refused) {
            ASSERT_TRUE(*error);
            EXPECT_EQ(**error, (ProviderError{QString::fromLatin1(kTunnelErrorDomain), 3,
                                              QStringLiteral("Open VelmorVPN to reconnect")}));
            // The refusal comes before the block is installed, so it leaves neither settings nor
            // an engine start behind.
            EXPECT_TRUE(host.installed.empty());
            EXPECT_TRUE(events.empty());
        } else {
            EXPECT_FALSE(*error);
            EXPECT_EQ(host.installed.size(), 1u);
        }
        EXPECT_EQ(exhaustedFlag(), c.flagAfter);
    }
}

// Without a usable configuration there is nothing to start an engine with. The fixed block goes in
// either way and the start completes without error. The kill switch then decides whether the
// tunnel stays blocked or is cancelled.
TEST_F(ProviderStartTest, AMissingConfigurationBlocksWithTheKillSwitchAndEndsTheTunnelWithout) {
    // Kill switch on: the fixed block, no engine, no retry.
    host.profile = profileWith(QStringLiteral("[Interface]\nPostUp = rm -rf /\n"), true);
    const auto blocked = start(appStart());
    ASSERT_TRUE(blocked->done);
    EXPECT_FALSE(blocked->error);
    ASSERT_EQ(host.installed.size(), 1u);
    EXPECT_EQ(host.installed[0], Access::fallbackBlockingSettings());
    EXPECT_TRUE(engine.started.empty());
    EXPECT_EQ(Access::blockedReason(provider()), QStringLiteral("invalid_configuration"));
    EXPECT_EQ(host.states.back(), QStringLiteral("blocked:invalid_configuration"));
    EXPECT_TRUE(host.cancelled.empty());
    // An empty schedule shows that no retry is waiting, unlike the block after a missed handshake.
    EXPECT_EQ(scheduler.pending(), 0u);
    EXPECT_TRUE(logLines.contains(QStringLiteral("E Failed to parse wgQuickConfig: wg-quick configuration refused: "
                                                 "line 2: PostUp: key not allowed in [Interface]")));
    EXPECT_TRUE(logLines.contains(QStringLiteral("E No valid tunnel configuration: starting blocked")));

    // Kill switch off: the same block, then the tunnel ends with code 2 and the flag is set.
    host.profile = profileWith(std::nullopt, false);
    host.installed.clear();
    PacketTunnelProvider second(
        host, files, log, [this] { return std::make_unique<FakeBackend>(scheduler, &events); }, paths.factory(),
        scheduler);
    // Begins with an error in place, so the later check for no error also proves that the
    // completion ran and overwrote it.
    auto error = std::make_shared<std::optional<ProviderError>>(ProviderError{});
    second.startTunnel(std::nullopt, [error](std::optional<ProviderError> e) { *error = e; });
    flush();
    EXPECT_FALSE(*error);
    EXPECT_EQ(host.installed.size(), 1u);
    // The end arrives as a cancellation after a successful completion, not as an error of the
    // start. The first half left this list empty, so the entry comes from the second provider.
    ASSERT_EQ(host.cancelled.size(), 1u);
    EXPECT_EQ(host.cancelled[0], (ProviderError{QString::fromLatin1(kTunnelErrorDomain), 2,
                                                QStringLiteral("VelmorVPN couldn't reach the server")}));
    EXPECT_TRUE(exhaustedFlag());
    EXPECT_EQ(host.states.back(), QStringLiteral("lifted"));
}

// The file holds the app's attempt id, a line feed and the error's name. It is written when the
// start brought an id of at most 128 characters without a line feed, since a line feed inside the
// id would blur the border between the two parts.
TEST_F(ProviderStartTest, FailedStartsWriteTheStartErrorFileOnlyForAnAttemptOfTheApp) {
    // An earlier start's file goes at the beginning of every start.
    ASSERT_TRUE(FileManager::writeFileAtomically(dir.path(), QString::fromLatin1(kLastErrorFileName), "old\nerror"));

    // The block cannot be installed: position 4.
    host.profile = profileWith(clientConfig(), false);
    host.settingsAnswer = ProviderError{QStringLiteral("service"), 0, QStringLiteral("no route")};
    auto first = start(appStart(QStringLiteral("A-1")));
    ASSERT_TRUE(first->done);
    // The caller gets the general error, while the host's own reason, "no route", goes to the log.
    EXPECT_EQ(first->error, toProviderError(PacketTunnelProviderError::couldNotSetNetworkSettings));
    EXPECT_EQ(fileContent(kLastErrorFileName), "A-1\ncouldNotSetNetworkSettings");
    EXPECT_TRUE(engine.started.empty());
    EXPECT_TRUE(
        logLines.contains(QStringLiteral("E Starting tunnel failed: the block could not be installed: no route")));

    struct Case {
        const char *name;
        std::optional<QCborMap> options;
        std::optional<TunnelProviderProtocol> profile;
        std::optional<ProviderError> settingsAnswer;
        std::optional<PacketTunnelProviderError> error;
        QByteArray file;
    };
    // One character over the limit; the last case uses 128 to show that the limit itself is still
    // accepted.
    const QString tooLong(129, u'x');
    // When the fallback block is refused, the invalid configuration that led to it is reported,
    // not the settings error. A default ProviderError{} still counts as a refusal, because the
    // optional holds a value.
    const std::vector<Case> cases = {
        {"no tunnel-provider profile", appStart(QStringLiteral("B-2")), std::nullopt, std::nullopt,
         PacketTunnelProviderError::savedProtocolConfigurationIsInvalid, "B-2\nsavedProtocolConfigurationIsInvalid"},
        {"fallback block refused", appStart(QStringLiteral("C-3")), profileWith(std::nullopt, true),
         ProviderError{QStringLiteral("service"), 0, QStringLiteral("x")},
         PacketTunnelProviderError::savedProtocolConfigurationIsInvalid, "C-3\nsavedProtocolConfigurationIsInvalid"},
        {"on-demand start", std::nullopt, profileWith(clientConfig(), true), ProviderError{},
         PacketTunnelProviderError::couldNotSetNetworkSettings, "<missing>"},
        {"attempt id too long", appStart(tooLong), profileWith(clientConfig(), true), ProviderError{},
         PacketTunnelProviderError::couldNotSetNetworkSettings, "<missing>"},
        {"attempt id with a line feed", appStart(QStringLiteral("D\n4")), profileWith(clientConfig(), true),
         ProviderError{}, PacketTunnelProviderError::couldNotSetNetworkSettings, "<missing>"},
        {"attempt id of 128 characters", appStart(QString(128, u'y')), profileWith(clientConfig(), true),
         ProviderError{}, PacketTunnelProviderError::couldNotSetNetworkSettings,
         QByteArray(128, 'y') + "\ncouldNotSetNetworkSettings"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        host.profile = c.profile;
        host.settingsAnswer = c.settingsAnswer;
        PacketTunnelProvider provider(
            host, files, log, [this] { return std::make_unique<FakeBackend>(scheduler, &events); }, paths.factory(),
            scheduler);
        auto error = std::make_shared<std::optional<ProviderError>>();
        provider.startTunnel(c.options, [error](std::optional<ProviderError> e) { *error = e; });
        flush();
        // An optional without a value differs from any error, so this also fails if the completion
        // did not run.
        EXPECT_EQ(*error, toProviderError(*c.error));
        // The order of cases matters here: C-3 leaves a file behind, so "<missing>" in the
        // on-demand case proves that the start removed the older file and wrote no new one.
        EXPECT_EQ(fileContent(kLastErrorFileName), c.file);
    }
}

// A stop during the wait must win over the attempt: the wait may end afterwards, but it must not
// report a failure, a block or a connection.
TEST_F(ProviderStartTest, StopDuringTheHandshakeWaitChangesNothingButTheStop) {
    host.profile = profileWith(clientConfig(), false);
    engine.runtimeText = []() -> std::optional<QString> { return runtimeText(0); };
    start(appStart());
    // The file and the connected flag are planted by hand, since the start has produced neither at
    // this point, so that the stop has something to clear.
    ASSERT_TRUE(FileManager::writeFileAtomically(dir.path(), QString::fromLatin1(kLastErrorFileName), "x\ny"));
    DefaultsStore(files, QString::fromLatin1(kSharedDefaultsFileName))
        .setBool(QString::fromLatin1(kVpnIsConnectedKey), true);

    // The engine's stop answers later; the flag is written before, the file removed after.
    engine.delay = 300ms;
    // A failed engine stop is logged and nothing more; the stop still completes and still removes
    // the file.
    engine.stopAnswer = WireGuardBackendError{WireGuardBackendError::Kind::invalidState};
    bool stopped = false;
    provider().stopTunnel(0, [&stopped] { stopped = true; });
    flush();
    // The engine has not answered yet, so this is the middle of the stop: the flag is already
    // cleared, the file still there and the completion outstanding.
    EXPECT_FALSE(sharedFlag(kVpnIsConnectedKey));
    EXPECT_TRUE(QFile::exists(path(kLastErrorFileName)));
    EXPECT_TRUE(Access::stopping(provider()));
    scheduler.advance(300ms);
    flush();
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(QFile::exists(path(kLastErrorFileName)));
    EXPECT_TRUE(logLines.contains(
        QStringLiteral("E Failed to stop WireGuard adapter: The WireGuard engine is in an invalid state")));

    // The wait ends at its next poll, whatever it finds; only `recovering` is cleared.
    scheduler.advance(1000ms);
    flush();
    EXPECT_FALSE(Access::handshakeConfirmed(provider()));
    // The last poll found no handshake, yet no failure is counted, as a counted one would bring a
    // retry into a tunnel that is being stopped.
    EXPECT_EQ(Access::failures(provider()), 0);
    EXPECT_FALSE(Access::blockedReason(provider()));
    EXPECT_FALSE(Access::recovering(provider()));
    EXPECT_FALSE(sharedFlag(kVpnIsConnectedKey));
    EXPECT_EQ(host.states, (QStringList{QStringLiteral("connecting"), QStringLiteral("down")}));
    EXPECT_EQ(logLines.filter(QStringLiteral("Stopping tunnel")).size(), 1);
}

// The engine's answer is due after the provider is gone. It must neither call the completion nor
// report a further state, so the host's last word stays "connecting".
TEST_F(ProviderStartTest, AProviderReleasedWhileTheEngineStartsNeverCompletes) {
    host.profile = profileWith(clientConfig(), false);
    // The factory moves this one backend out, so it can serve a single request; a second call
    // would return null.
    auto adapter = std::make_unique<FakeBackend>(scheduler, &events);
    adapter->delay = 1000ms;
    auto released = std::make_unique<PacketTunnelProvider>(
        host, files, log, [&adapter]() -> std::unique_ptr<WireGuardBackend> { return std::move(adapter); },
        paths.factory(), scheduler);
    bool completed = false;
    released->startTunnel(appStart(), [&completed](std::optional<ProviderError>) { completed = true; });
    flush();
    // Confirms that the release happens with the engine start under way, not before it; otherwise
    // the rest would prove nothing.
    EXPECT_EQ(events, (std::vector<QString>{QStringLiteral("settings"), QStringLiteral("engine start")}));
    released.reset();
    // Runs past the engine's 1 s delay, so a late answer would have had its chance to arrive.
    scheduler.advance(2000ms);
    flush();
    EXPECT_FALSE(completed);
    EXPECT_EQ(host.states, QStringList{QStringLiteral("connecting")});
}

} // namespace
} // namespace velmor::tunnel::testing
