// Failed attempts, the blocked state with its back-off retries, in-place recovery and giving
// up, with a scripted engine in virtual time.

#include "provider_fixture.h"

#include <QDir>
#include <QFileInfo>

#include "testing/test_driver.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velmor::tunnel::testing {
namespace {

using namespace std::chrono_literals;
using velmor::testing::flush;

class ProviderRecoveryTest : public ProviderTest {
protected:
    // The peer never answers.
    void startSilent(bool killSwitch) {
        host.profile = profileWith(clientConfig(), killSwitch);
        engine.runtimeText = []() -> std::optional<QString> { return runtimeText(0); };
        start(appStart());
    }

    // Seconds since the start at which the engine was updated.
    std::vector<double> updateSeconds() const {
        std::vector<double> seconds;
        for (const auto at : engine.updateTimes) {
            seconds.push_back(std::chrono::duration<double>(at).count());
        }
        return seconds;
    }

    static ProviderError giveUpError() {
        return ProviderError{QString::fromLatin1(kTunnelErrorDomain), 2,
                             QStringLiteral("VelmorVPN couldn't reach the server")};
    }
};

TEST_F(ProviderRecoveryTest, WithoutTheKillSwitchRetriesAfter2_4_8_16SecondsThenEndsTheTunnelWithCode2) {
    startSilent(false);
    // Each attempt waits 10 s for its handshake; the retries pause 2, 4, 8 and 16 s in between.
    advance(79900ms);
    EXPECT_EQ(updateSeconds(), (std::vector<double>{12, 26, 44, 70}));
    EXPECT_EQ(Access::failures(provider()), 4);
    EXPECT_TRUE(host.cancelled.empty());
    EXPECT_EQ(engine.started.size(), 1u); // a running engine is updated in place, never restarted
    EXPECT_EQ(engine.stops, 0);

    advance(100ms);
    ASSERT_EQ(host.cancelled.size(), 1u);
    EXPECT_EQ(host.cancelled[0], giveUpError());
    EXPECT_TRUE(exhaustedFlag());
    EXPECT_EQ(host.states.back(), QStringLiteral("lifted"));
    EXPECT_EQ(logLines.filter(QStringLiteral("Recovering the tunnel in place: retry")).size(), 4);
    EXPECT_TRUE(
        logLines.contains(QStringLiteral("E Automatic retries ran out with the kill switch off; ending the tunnel")));
    // Nothing else is pending: the stop the service then sends tears the rest down.
    advance(60s);
    EXPECT_EQ(engine.updated.size(), 4u);
    EXPECT_TRUE(stop());
}

TEST_F(ProviderRecoveryTest, WithTheKillSwitchRetriesEvery30SecondsWithoutEnd) {
    startSilent(true);
    advance(300s);
    const auto seconds = updateSeconds();
    ASSERT_GE(seconds.size(), 8u);
    EXPECT_EQ(std::vector<double>(seconds.begin(), seconds.begin() + 4), (std::vector<double>{12, 26, 44, 70}));
    for (std::size_t i = 4; i < seconds.size(); ++i) {
        EXPECT_EQ(seconds[i] - seconds[i - 1], 40.0) << i; // 10 s of waiting, then 30 s of pause
    }
    EXPECT_TRUE(host.cancelled.empty());
    EXPECT_FALSE(exhaustedFlag());
    EXPECT_EQ(Access::blockedReason(provider()), QStringLiteral("no_handshake"));
    EXPECT_FALSE(sharedFlag(kVpnIsConnectedKey));
    // The block installed at start stays the only settings.
    EXPECT_EQ(host.installed.size(), 1u);
}

TEST_F(ProviderRecoveryTest, TurningTheKillSwitchOnAfterThreeFailuresPreventsTheGiveUp) {
    startSilent(false);
    advance(37s);
    ASSERT_EQ(Access::failures(provider()), 3);
    host.profile->includeAllNetworks = true;
    advance(200s);
    EXPECT_GE(Access::failures(provider()), 5);
    EXPECT_TRUE(host.cancelled.empty());
    EXPECT_FALSE(exhaustedFlag());
    EXPECT_TRUE(Access::blockedReason(provider()));
}

TEST_F(ProviderRecoveryTest, OnDemandStartsStayDownAfterTheGiveUpUntilTheClientStartsTheTunnel) {
    startSilent(false);
    advance(80s);
    ASSERT_EQ(host.cancelled.size(), 1u);
    ASSERT_TRUE(stop());

    const auto startOnce = [this](std::optional<QCborMap> options) {
        PacketTunnelProvider next(
            host, files, log, [this] { return std::make_unique<FakeBackend>(scheduler, &events); }, paths.factory(),
            scheduler);
        auto error = std::make_shared<std::optional<ProviderError>>();
        next.startTunnel(std::move(options), [error](std::optional<ProviderError> e) { *error = e; });
        flush();
        next.stopTunnel(0, [] {});
        flush();
        return *error;
    };
    const ProviderError refused{QString::fromLatin1(kTunnelErrorDomain), 3,
                                QStringLiteral("Open VelmorVPN to reconnect")};
    EXPECT_EQ(startOnce(std::nullopt), refused);
    EXPECT_EQ(startOnce(std::nullopt), refused);
    EXPECT_EQ(startOnce(appStart()), std::nullopt);
    EXPECT_FALSE(exhaustedFlag());
    EXPECT_EQ(startOnce(std::nullopt), std::nullopt);
}

TEST_F(ProviderRecoveryTest, TheGiveUpOutlivesARestartOfTheMachine) {
    startSilent(false);
    advance(80s);
    ASSERT_EQ(host.cancelled.size(), 1u);
    ASSERT_TRUE(stop());
    // Kept with the profile, for root only.
    const QFileInfo flag(stateDir.filePath(QString::fromLatin1(kTunnelDefaultsFileName)));
    ASSERT_TRUE(flag.exists());
    EXPECT_EQ(flag.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther), 0);
    EXPECT_FALSE(QFile::exists(path(kTunnelDefaultsFileName)));
    // The shared container lives on tmpfs: a restart of the machine empties it.
    ASSERT_TRUE(QDir(dir.path()).removeRecursively());
    ASSERT_TRUE(QDir().mkpath(dir.path()));
    ASSERT_TRUE(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    PacketTunnelProvider next(
        host, files, log, [this] { return std::make_unique<FakeBackend>(scheduler, &events); }, paths.factory(),
        scheduler);
    auto error = std::make_shared<std::optional<ProviderError>>();
    next.startTunnel(std::nullopt, [error](std::optional<ProviderError> e) { *error = e; });
    flush();
    ASSERT_TRUE(*error);
    EXPECT_EQ((*error)->code, 3);
    next.stopTunnel(0, [] {});
    flush();
}

TEST_F(ProviderRecoveryTest, AFlagAnEarlierVersionLeftInTheSharedContainerMovesToTheState) {
    ASSERT_TRUE(FileManager::writeFileAtomically(dir.path(), QString::fromLatin1(kTunnelDefaultsFileName),
                                                 R"({"exhaustedWithoutKillSwitch":true,"other":1})"));
    host.profile = profileWith(clientConfig(), false);
    auto result = start(std::nullopt);
    ASSERT_TRUE(result->done);
    ASSERT_TRUE(result->error);
    EXPECT_EQ(result->error->code, 3); // the old flag still holds on-demand starts back
    EXPECT_FALSE(QFile::exists(path(kTunnelDefaultsFileName)));
    QFile moved(stateDir.filePath(QString::fromLatin1(kTunnelDefaultsFileName)));
    ASSERT_TRUE(moved.open(QIODevice::ReadOnly));
    EXPECT_EQ(moved.readAll(), QByteArray(R"({"exhaustedWithoutKillSwitch":true,"other":1})"));
    EXPECT_EQ(moved.permissions() & (QFile::ReadOther | QFile::ReadGroup), 0);

    // Where both exist, ours is the newer one: the old file goes, ours stays.
    ASSERT_TRUE(FileManager::writeFileAtomically(dir.path(), QString::fromLatin1(kTunnelDefaultsFileName),
                                                 R"({"exhaustedWithoutKillSwitch":false})"));
    EXPECT_TRUE(exhaustedFlag());
    EXPECT_FALSE(QFile::exists(path(kTunnelDefaultsFileName)));
}

TEST_F(ProviderRecoveryTest, ARetryThatFindsAHandshakeSinceTheLastAttemptSucceedsWithoutUpdatingTheEngine) {
    host.profile = profileWith(clientConfig(), true);
    const qint64 startSecond = nowSecond();
    qint64 handshake = 0;
    engine.runtimeText = [&handshake]() -> std::optional<QString> { return runtimeText(handshake); };
    start(appStart());
    advance(10s);
    ASSERT_EQ(Access::blockedReason(provider()), QStringLiteral("no_handshake"));
    // The peer answers after the wait gave up, before the retry.
    handshake = startSecond + 11;
    advance(2s);
    EXPECT_TRUE(engine.updated.empty());
    EXPECT_TRUE(Access::handshakeConfirmed(provider()));
    EXPECT_FALSE(Access::blockedReason(provider()));
    EXPECT_EQ(Access::failures(provider()), 0);
    EXPECT_FALSE(Access::recovering(provider()));
    EXPECT_EQ(host.states.back(), QStringLiteral("up"));
    EXPECT_TRUE(sharedFlag(kVpnIsConnectedKey));
    EXPECT_EQ(paths.starts, 1); // monitors run after the success
}

TEST_F(ProviderRecoveryTest, AHandshakeOlderThanTheAttemptsStartDoesNotCountAtTheRetry) {
    host.profile = profileWith(clientConfig(), true);
    // A handshake from before the start is recent, but not one of this attempt.
    const qint64 before = nowSecond() - 1;
    engine.runtimeText = [before]() -> std::optional<QString> { return runtimeText(before); };
    start(appStart());
    advance(12s);
    EXPECT_EQ(engine.updated.size(), 1u);
    EXPECT_FALSE(Access::handshakeConfirmed(provider()));
}

TEST_F(ProviderRecoveryTest, AnEngineThatDidNotStartIsStartedAgainWhileReasserting) {
    host.profile = profileWith(clientConfig(), true);
    engine.startAnswer = WireGuardBackendError{WireGuardBackendError::Kind::startWireGuardBackend, {}, {}, -5};
    start(appStart());
    ASSERT_EQ(Access::blockedReason(provider()), QStringLiteral("start_failed"));
    advance(2s);
    EXPECT_EQ(engine.started.size(), 2u);
    EXPECT_TRUE(engine.updated.empty());
    EXPECT_EQ(host.reasserting, (std::vector<bool>{true, false}));
    EXPECT_EQ(Access::blockedReason(provider()), QStringLiteral("reconnect_failed"));
    EXPECT_EQ(Access::failures(provider()), 2);

    // The next retry (4 s later) starts it, and the handshake wait begins.
    engine.startAnswer.reset();
    const qint64 startSecond = nowSecond();
    engine.runtimeText = [startSecond]() -> std::optional<QString> { return runtimeText(startSecond + 4); };
    advance(4s);
    EXPECT_EQ(engine.started.size(), 3u);
    EXPECT_EQ(host.reasserting, (std::vector<bool>{true, false, true, false}));
    EXPECT_TRUE(Access::handshakeConfirmed(provider()));
    EXPECT_TRUE(Access::backendRunning(provider()));
}

TEST_F(ProviderRecoveryTest, AnEngineThatRefusesTheUpdateCountsAsReconnectFailed) {
    startSilent(true);
    engine.updateAnswer = WireGuardBackendError{WireGuardBackendError::Kind::invalidState};
    advance(12s);
    EXPECT_EQ(Access::blockedReason(provider()), QStringLiteral("reconnect_failed"));
    EXPECT_EQ(Access::failures(provider()), 2);
    EXPECT_TRUE(logLines.contains(
        QStringLiteral("E Recovery could not update the backend: The WireGuard engine is in an invalid state")));
    // Not folded: the update did not happen.
    EXPECT_FALSE(Access::recovering(provider()));
}

TEST_F(ProviderRecoveryTest, AConfigurationThatWentAwayBlocksWithoutRetryOrEndsTheTunnel) {
    struct Case {
        const char *name;
        bool killSwitch;
    };
    for (const Case c : {Case{"kill switch on", true}, Case{"kill switch off", false}}) {
        SCOPED_TRACE(c.name);
        host.profile = profileWith(clientConfig(), c.killSwitch);
        host.installed.clear();
        host.cancelled.clear();
        auto engineOwned = std::make_unique<FakeBackend>(scheduler, &events);
        FakeBackend &fake = *engineOwned;
        fake.runtimeText = []() -> std::optional<QString> { return runtimeText(0); };
        PacketTunnelProvider provider(
            host, files, log, [&engineOwned] { return std::move(engineOwned); }, paths.factory(), scheduler);
        provider.startTunnel(appStart(), [](std::optional<ProviderError>) {});
        advance(10s);
        host.profile = profileWith(QStringLiteral("[Interface]\nPostUp = x\n"), c.killSwitch);
        logLines.clear();
        advance(2s);
        EXPECT_EQ(fake.stops, 1);
        EXPECT_TRUE(fake.updated.empty());
        EXPECT_FALSE(Access::backendRunning(provider));
        EXPECT_FALSE(Access::recovering(provider));
        if (c.killSwitch) {
            ASSERT_EQ(host.installed.size(), 2u);
            EXPECT_EQ(host.installed[1], Access::fallbackBlockingSettings());
            EXPECT_EQ(Access::blockedReason(provider), QStringLiteral("invalid_configuration"));
            EXPECT_TRUE(host.cancelled.empty());
            advance(120s);
            EXPECT_EQ(fake.started.size(), 1u); // no retry
        } else {
            EXPECT_EQ(host.installed.size(), 1u);
            ASSERT_EQ(host.cancelled.size(), 1u);
            EXPECT_EQ(host.cancelled[0], giveUpError());
            // The log tells this end apart from retries running out.
            EXPECT_TRUE(logLines.contains(
                QStringLiteral("E No usable tunnel configuration with the kill switch off; ending the tunnel")));
            EXPECT_TRUE(logLines.filter(QStringLiteral("retries ran out")).isEmpty());
        }
        provider.stopTunnel(0, [] {});
        flush();
    }
}

TEST_F(ProviderRecoveryTest, AnEngineThatEndsIsSeenAtOnceAndStartedAgainUnderTheRetryRules) {
    paths.current = satisfiedPath(QStringLiteral("wifi"));
    startUp(false);
    ASSERT_EQ(host.states.back(), QStringLiteral("up"));
    engine.runtimeText = []() -> std::optional<QString> { return std::nullopt; }; // nobody answers
    engine.exit(QStringLiteral("killed by signal 9"));
    flush();
    // Blocked at once: the routes into the tunnel stay, nothing is shown as connected.
    EXPECT_EQ(host.states.back(), QStringLiteral("blocked:engine_exited"));
    EXPECT_FALSE(sharedFlag(kVpnIsConnectedKey));
    EXPECT_FALSE(Access::backendRunning(provider()));
    EXPECT_EQ(Access::failures(provider()), 1);
    EXPECT_FALSE(paths.running);
    EXPECT_EQ(host.installed.size(), 1u);
    EXPECT_TRUE(logLines.contains(QStringLiteral("E The engine ended: killed by signal 9")));

    // The first retry starts a new engine, while reasserting; its handshake brings the tunnel up.
    advance(1900ms);
    EXPECT_EQ(engine.started.size(), 1u);
    engine.runtimeText = [this]() -> std::optional<QString> { return runtimeText(nowSecond()); };
    advance(100ms);
    EXPECT_EQ(engine.started.size(), 2u);
    EXPECT_TRUE(engine.updated.empty());
    EXPECT_EQ(host.reasserting, (std::vector<bool>{true, false}));
    EXPECT_EQ(host.states.back(), QStringLiteral("up"));
    EXPECT_EQ(Access::failures(provider()), 0);
    EXPECT_TRUE(paths.running);

    // An end the stop asked for is nobody's news.
    ASSERT_TRUE(stop());
    const auto states = host.states;
    engine.exit(QStringLiteral("exited with status 0"));
    advance(60s);
    EXPECT_EQ(host.states, states);
    EXPECT_EQ(engine.started.size(), 2u);
}

TEST_F(ProviderRecoveryTest, AnEngineThatEndsDuringAnAttemptOrABlockIsStartedAgainByTheNextRetry) {
    struct Case {
        const char *name;
        std::chrono::milliseconds endsAt;
        std::chrono::milliseconds newEngineBy; // the retry after the failure counted for it
    };
    // In the handshake wait: the attempt ends at its next poll, not after 10 s.
    // Blocked with a retry pending: that retry starts a new engine instead of updating a dead one.
    for (const Case c : {Case{"waiting for the handshake", 3000ms, 5500ms}, Case{"blocked", 11000ms, 12000ms}}) {
        SCOPED_TRACE(c.name);
        auto owned = std::make_unique<FakeBackend>(scheduler, &events);
        FakeBackend &fake = *owned;
        fake.runtimeText = []() -> std::optional<QString> { return runtimeText(0); };
        host.profile = profileWith(clientConfig(), false);
        host.states.clear();
        PacketTunnelProvider provider(
            host, files, log, [&owned] { return std::move(owned); }, paths.factory(), scheduler);
        const auto begin = scheduler.monotonic();
        provider.startTunnel(appStart(), [](std::optional<ProviderError>) {});
        flush();
        advance(c.endsAt);
        fake.runtimeText = []() -> std::optional<QString> { return std::nullopt; };
        fake.exit(QStringLiteral("killed by signal 9"));
        advance(c.newEngineBy - c.endsAt - 1ms);
        EXPECT_EQ(fake.started.size(), 1u);
        advance(1ms);
        EXPECT_EQ(fake.started.size(), 2u) << std::chrono::duration<double>(scheduler.monotonic() - begin).count();
        EXPECT_TRUE(fake.updated.empty());
        EXPECT_EQ(Access::failures(provider), 1);
        EXPECT_TRUE(host.states.filter(QStringLiteral("engine_exited")).isEmpty());
        provider.stopTunnel(0, [] {});
        flush();
    }
}

TEST_F(ProviderRecoveryTest, AnEngineThatHangsOnAnUpdateIsStoppedAndANewOneStartedUnderTheRetryRules) {
    struct Case {
        const char *name;
        bool killSwitch;
        bool answers; // the adapter says the engine did not answer, else the update never ends
    };
    for (const Case c :
         {Case{"no answer, kill switch on", true, false}, Case{"no answer, kill switch off", false, false},
          Case{"said unresponsive, kill switch on", true, true},
          Case{"said unresponsive, kill switch off", false, true}}) {
        SCOPED_TRACE(c.name);
        qint64 peer = nowSecond();
        events.clear();
        auto [fake, tunnel] =
            startOwnTunnel(c.killSwitch, [&peer]() -> std::optional<QString> { return runtimeText(peer); });
        PacketTunnelProvider &provider = *tunnel;
        ASSERT_EQ(host.states.back(), QStringLiteral("up"));

        // The engine stops answering: no readings, and an update either never ends or fails so.
        fake.runtimeText = []() -> std::optional<QString> { return std::nullopt; };
        if (c.answers) {
            fake.updateAnswer = WireGuardBackendError{WireGuardBackendError::Kind::unresponsive};
        } else {
            fake.updateDelay = std::chrono::hours(1);
        }
        // The handshake goes stale (checks every 15 s, 180 s): the recovery updates in place.
        advance(195s);
        ASSERT_EQ(fake.updated.size(), 1u);
        const auto updatedAt = scheduler.monotonic();
        const auto limit = c.answers ? 0ms : 10000ms;
        advance(limit);
        EXPECT_EQ(fake.stops, 1);
        EXPECT_FALSE(Access::backendRunning(provider));
        EXPECT_EQ(Access::blockedReason(provider), QStringLiteral("reconnect_failed"));
        EXPECT_EQ(Access::failures(provider), 1);

        // The first retry starts a new engine with the saved configuration; its peer answers.
        peer = nowSecond() + 2;
        fake.runtimeText = [&peer]() -> std::optional<QString> { return runtimeText(peer); };
        advance(1999ms);
        EXPECT_EQ(fake.started.size(), 1u);
        advance(1ms);
        ASSERT_EQ(fake.started.size(), 2u) << std::chrono::duration<double>(scheduler.monotonic() - updatedAt).count();
        EXPECT_EQ(fake.started[1].addresses, fake.started[0].addresses);
        EXPECT_EQ(host.states.back(), QStringLiteral("up"));
        EXPECT_EQ(Access::failures(provider), 0);
        EXPECT_TRUE(host.cancelled.empty());
        // The hung engine went before the new one came.
        const auto stopAt = std::find(events.begin(), events.end(), QStringLiteral("engine stopped"));
        const auto startAt = std::find(stopAt, events.end(), QStringLiteral("engine start"));
        EXPECT_NE(startAt, events.end());
        EXPECT_EQ(fake.updated.size(), 1u); // the new engine is not updated
        provider.stopTunnel(0, [] {});
        flush();
    }
}

TEST_F(ProviderRecoveryTest, AProfileThatCannotBeReadIsRetriedNotTakenForGone) {
    startSilent(false);
    advance(10s);
    ASSERT_EQ(Access::failures(provider()), 1);
    // The retry cannot read the profile (nor the kill switch after it): a failed attempt, not a
    // configuration that went away.
    host.unreadableReads = 2;
    advance(2s);
    EXPECT_EQ(host.unreadableReads, 0);
    EXPECT_EQ(Access::blockedReason(provider()), QStringLiteral("reconnect_failed"));
    EXPECT_EQ(Access::failures(provider()), 2);
    EXPECT_FALSE(Access::recovering(provider()));
    EXPECT_TRUE(Access::backendRunning(provider()));
    EXPECT_EQ(engine.stops, 0);
    EXPECT_TRUE(host.cancelled.empty());
    EXPECT_FALSE(exhaustedFlag());
    EXPECT_EQ(host.installed.size(), 1u); // no fallback block either
    EXPECT_TRUE(logLines.filter(QStringLiteral("E Recovery could not read the VPN profile: ")).size() == 1);

    // The next retry reads it and the peer answers: up, on the same engine.
    handshake = nowSecond() + 4;
    engine.runtimeText = [this]() -> std::optional<QString> { return runtimeText(handshake); };
    advance(4s);
    EXPECT_TRUE(Access::handshakeConfirmed(provider()));
    EXPECT_FALSE(Access::blockedReason(provider()));
    EXPECT_EQ(engine.started.size(), 1u);
    EXPECT_EQ(engine.stops, 0);
}

TEST_F(ProviderRecoveryTest, AStartThatCannotReadTheProfileTriesAgainBeforeItFails) {
    host.profile = profileWith(clientConfig(), false);
    engine.runtimeText = []() -> std::optional<QString> { return runtimeText(0); };
    host.unreadableReads = 1;
    auto result = start(appStart());
    advance(1s);
    ASSERT_TRUE(result->done);
    EXPECT_FALSE(result->error);
    EXPECT_EQ(engine.started.size(), 1u);

    // A profile that stays unreadable fails the start as an unreadable configuration would,
    // without the exhausted flag and without any settings.
    PacketTunnelProvider next(
        host, files, log, [this] { return std::make_unique<FakeBackend>(scheduler, &events); }, paths.factory(),
        scheduler);
    host.unreadableReads = 1000;
    host.installed.clear();
    auto error = std::make_shared<std::optional<std::optional<ProviderError>>>();
    next.startTunnel(appStart(QStringLiteral("attempt-2")),
                     [error](std::optional<ProviderError> e) { *error = std::move(e); });
    advance(30s);
    ASSERT_TRUE(error->has_value());
    EXPECT_EQ(**error, toProviderError(PacketTunnelProviderError::savedProtocolConfigurationIsInvalid));
    EXPECT_TRUE(host.installed.empty());
    EXPECT_FALSE(exhaustedFlag());
    EXPECT_EQ(fileContent(kLastErrorFileName), QByteArray("attempt-2\nsavedProtocolConfigurationIsInvalid"));
    host.unreadableReads = 0;
    next.stopTunnel(0, [] {});
    flush();
}

TEST_F(ProviderRecoveryTest, TheStopDropsThePendingRetryAndAFailureDuringTheStopCountsNothing) {
    startSilent(true);
    advance(10s);
    ASSERT_EQ(Access::failures(provider()), 1);
    // A retry is pending; the engine's stop answers late.
    engine.delay = 5s;
    provider().stopTunnel(0, [] {});
    flush();
    advance(30s);
    EXPECT_TRUE(engine.updated.empty());
    EXPECT_EQ(Access::failures(provider()), 1);
    EXPECT_EQ(engine.started.size(), 1u);
}

TEST_F(ProviderRecoveryTest, ABlockFlagThatCannotBeWrittenIsLogged) {
    // Without usable folders (here: ones that others may enter or write to) no flag can be stored.
    for (const QString &folder : {dir.path(), stateDir.path()}) {
        ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                      QFile::WriteOther | QFile::ReadOther | QFile::ExeOther));
    }
    startSilent(false);
    advance(80s);
    ASSERT_EQ(host.cancelled.size(), 1u);
    EXPECT_TRUE(logLines.contains(QStringLiteral("E Could not write vpn_is_connected to the shared defaults")));
    EXPECT_TRUE(logLines.contains(
        QStringLiteral("E Could not record that the retries ran out: on-demand starts are not held back")));
    for (const QString &folder : {dir.path(), stateDir.path()}) {
        ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
}

} // namespace
} // namespace velmor::tunnel::testing
