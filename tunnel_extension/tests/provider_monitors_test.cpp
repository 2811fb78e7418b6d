// The path and handshake monitors, sleep and wake, and the network events for the client.

#include "provider_fixture.h"

#include "testing/test_driver.h"

#include <QCryptographicHash>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace velmor::tunnel::testing {
namespace {

using namespace std::chrono_literals;
using velmor::testing::flush;

class ProviderMonitorsTest : public ProviderTest {
protected:
    QJsonObject lastNetworkEvent() const {
        return DefaultsStore(files, QString::fromLatin1(kSharedDefaultsFileName))
            .objectValue(QStringLiteral("last_network_event"));
    }
};

TEST_F(ProviderMonitorsTest, OnlyAChangeOfTransportThatLasts2SecondsReachesTheClient) {
    struct Step {
        NetworkPath path;
        std::chrono::milliseconds after; // time passing after this update
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        QStringList events;
    };
    const std::vector<Case> cases = {
        {"Wi-Fi, no network, Wi-Fi again",
         {{noPath(), 3s}, {satisfiedPath(QStringLiteral("wifi")), 3s}},
         {QStringLiteral("transport_changed:wifi")}},
        {"cellular, then cellular again within 2 s",
         {{satisfiedPath(QStringLiteral("cellular")), 1s}, {satisfiedPath(QStringLiteral("cellular")), 3s}},
         {}},
        {"cellular, then Ethernet within 2 s",
         {{satisfiedPath(QStringLiteral("cellular")), 1s}, {satisfiedPath(QStringLiteral("ethernet")), 3s}},
         {QStringLiteral("transport_changed:ethernet")}},
        {"a change, then no network within 2 s",
         {{satisfiedPath(QStringLiteral("ethernet")), 1s}, {noPath(), 3s}},
         {QStringLiteral("transport_changed:ethernet")}},
    };
    host.profile = profileWith(clientConfig(), false);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case begins on Wi-Fi, and the monitor's first update never raises an event.
        paths.current = satisfiedPath(QStringLiteral("wifi"));
        host.networkChanges.clear();
        host.reasserting.clear();
        logLines.clear();
        auto engineOwned = std::make_unique<FakeBackend>(scheduler, &events);
        const qint64 second = nowSecond();
        engineOwned->runtimeText = [second]() -> std::optional<QString> { return runtimeText(second); };
        PacketTunnelProvider provider(
            host, files, log, [&engineOwned] { return std::move(engineOwned); }, paths.factory(), scheduler);
        provider.startTunnel(appStart(), [](std::optional<ProviderError>) {});
        advance(3s);
        ASSERT_TRUE(paths.running);
        EXPECT_TRUE(host.networkChanges.isEmpty());
        for (const auto &step : c.steps) {
            paths.set(step.path);
            advance(step.after);
        }
        EXPECT_EQ(host.networkChanges, c.events);
        if (!c.events.isEmpty()) {
            // Each event pulses the reasserting flag for 1 s.
            EXPECT_EQ(host.reasserting, (std::vector<bool>{true, false}));
            EXPECT_EQ(lastNetworkEvent().value(QStringLiteral("type")).toString(), QStringLiteral("transport_changed"));
        }
        provider.stopTunnel(0, [] {});
        flush();
    }
    // A change followed by a loss names "none" in its log line.
    EXPECT_TRUE(
        logLines.contains(QStringLiteral("I Interface transition detected (none) — trusting WireGuard roaming")));
    EXPECT_TRUE(logLines.contains(QStringLiteral("I Network path unsatisfied, waiting for reconnection...")));
}

TEST_F(ProviderMonitorsTest, ANetworkEventIsStoredAsThreeTextsWithAWholeSecondWrittenWithAPoint) {
    paths.current = satisfiedPath(QStringLiteral("wifi"));
    startUp(false);
    // Virtual time starts on a whole second; the event comes 2 s after the update.
    paths.set(satisfiedPath(QStringLiteral("ethernet")));
    advance(2s);
    const QJsonObject event = lastNetworkEvent();
    EXPECT_EQ(event.size(), 3);
    EXPECT_EQ(event.value(QStringLiteral("interface")).toString(), QStringLiteral("ethernet"));
    const QString expected = QString::number(nowSecond()) + QStringLiteral(".0");
    EXPECT_EQ(event.value(QStringLiteral("timestamp")).toString(), expected);
    EXPECT_EQ(host.timestamps, QStringList{expected});
    EXPECT_TRUE(logLines.contains(
        QStringLiteral("I Posted network change notification: type=transport_changed, interface=ethernet")));
    // The engine is left alone on a transport change.
    EXPECT_TRUE(engine.updated.empty());
    EXPECT_EQ(engine.started.size(), 1u);
}

TEST_F(ProviderMonitorsTest, AStaleHandshakeIsReportedOnceAndStartsARecovery) {
    paths.current = satisfiedPath(QStringLiteral("wifi"));
    startUp(true);
    const int reads = engine.runtimeReads;
    advance(180s);
    EXPECT_EQ(engine.runtimeReads - reads, 12); // every 15 s
    EXPECT_TRUE(host.networkChanges.isEmpty());
    // The first check more than 180 s after the handshake reports it.
    advance(15s);
    EXPECT_EQ(host.networkChanges, QStringList{QStringLiteral("handshake_stale:wifi")});
    EXPECT_TRUE(logLines.contains(QStringLiteral("I Handshake stale: 195s old (threshold: 180s)")));
    EXPECT_TRUE(logLines.contains(QStringLiteral("I Recovering the tunnel in place: stale handshake")));
    EXPECT_FALSE(paths.running);
    EXPECT_EQ(engine.updated.size(), 1u);
    // The peer answers the recovery's update: up again, monitors running afresh.
    handshake = nowSecond();
    advance(1s);
    EXPECT_TRUE(paths.running);
    EXPECT_FALSE(Access::blockedReason(provider()));
    EXPECT_EQ(host.networkChanges.size(), 1);
}

TEST_F(ProviderMonitorsTest, WithoutAnyHandshakeTheAgeCountsFromTheMonitorsStart) {
    startUp(true);
    // The engine stops reporting handshakes (a new device), so the monitor's start is the reference.
    handshake = 0;
    advance(180s);
    EXPECT_TRUE(host.networkChanges.isEmpty());
    advance(15s);
    EXPECT_EQ(host.networkChanges, QStringList{QStringLiteral("handshake_stale:unknown")});
}

TEST_F(ProviderMonitorsTest, AnEngineThatGivesNoReadingIsNotTakenForAHealthyOne) {
    startUp(false);
    advance(60s);
    // The engine stops answering: what it last showed ages on, and the tunnel is not left "up".
    engine.runtimeText = []() -> std::optional<QString> { return std::nullopt; };
    advance(120s);
    EXPECT_TRUE(host.networkChanges.isEmpty());
    EXPECT_EQ(host.states.back(), QStringLiteral("up"));
    advance(15s);
    EXPECT_EQ(host.networkChanges, QStringList{QStringLiteral("handshake_stale:unknown")});
    EXPECT_TRUE(logLines.contains(QStringLiteral("I Handshake stale: 195s old (threshold: 180s)")));
    EXPECT_TRUE(logLines.contains(QStringLiteral("I Recovering the tunnel in place: stale handshake")));
    // The recovery's wait sees no handshake either: blocked, and retried.
    advance(10s);
    EXPECT_EQ(host.states.back(), QStringLiteral("blocked:no_handshake"));
    EXPECT_FALSE(sharedFlag(kVpnIsConnectedKey));
    EXPECT_EQ(Access::failures(provider()), 1);
}

TEST_F(ProviderMonitorsTest, TwoReadingsInARowThatALiveEngineLeavesUnansweredGetItReplaced) {
    using std::chrono::milliseconds;
    constexpr milliseconds silence = wireguard::kUapiTimeout;
    struct Case {
        const char *name;
        std::deque<bool> readings;           // from the first check on: true = unanswered
        std::optional<milliseconds> stopped; // when the engine is stopped, counted from "up"
    };
    const std::vector<Case> cases = {
        {"one unanswered, then an answer", {true, false}, std::nullopt},
        {"an answer between every two unanswered", {true, false, true, false, true, false}, std::nullopt},
        {"two unanswered", {true, true}, 15s + 2 * silence},
        {"an answer, then two unanswered", {false, true, true}, 30s + 2 * silence},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const qint64 second = nowSecond();
        auto [fake, tunnel] =
            startOwnTunnel(true, [second]() -> std::optional<QString> { return runtimeText(second); });
        PacketTunnelProvider &provider = *tunnel;
        ASSERT_EQ(host.states.back(), QStringLiteral("up"));
        fake.silentReadings = c.readings;
        if (c.stopped) {
            advance(*c.stopped - 1ms);
            EXPECT_EQ(fake.stops, 0);
            advance(1ms);
            EXPECT_EQ(fake.stops, 1);
            advance(1ms);
            EXPECT_EQ(host.states.back(), QStringLiteral("blocked:engine_unresponsive"));
            EXPECT_FALSE(Access::backendRunning(provider));
        } else {
            advance(60s);
            EXPECT_EQ(fake.stops, 0);
            EXPECT_EQ(host.states.back(), QStringLiteral("up"));
        }
        EXPECT_TRUE(host.networkChanges.isEmpty()); // the handshake itself never aged
        provider.stopTunnel(0, [] {});
        flush();
    }
}

TEST_F(ProviderMonitorsTest, AHungEngineOnAnIdleTunnelIsReplacedInSecondsNotWhenItsHandshakeAges) {
    for (const bool killSwitch : {true, false}) {
        SCOPED_TRACE(killSwitch ? "kill switch on" : "kill switch off");
        qint64 peer = nowSecond();
        logLines.clear();
        auto [fake, tunnel] =
            startOwnTunnel(killSwitch, [&peer]() -> std::optional<QString> { return runtimeText(peer); });
        PacketTunnelProvider &provider = *tunnel;
        ASSERT_EQ(host.states.back(), QStringLiteral("up"));

        // Nothing flows, and the process stops answering: its last handshake is still fresh.
        advance(5s);
        fake.hung = true;
        peer = nowSecond() + 30; // what the next engine's peer will answer with
        // The next check (15 s after "up") and one more reading time out; the engine is stopped
        // (SIGKILL after the grace), blocked, and the first retry starts a new one.
        advance(10s + 2 * wireguard::kUapiTimeout - 1ms);
        EXPECT_EQ(fake.stops, 0);
        advance(1ms);
        EXPECT_EQ(fake.stops, 1);
        EXPECT_TRUE(logLines.contains(QStringLiteral("E The engine does not answer: stopping it")))
            << logLines.join(u'|').toStdString();
        advance(wireguard::kStopGrace);
        EXPECT_EQ(host.states.back(), QStringLiteral("blocked:engine_unresponsive"));
        EXPECT_FALSE(sharedFlag(kVpnIsConnectedKey));
        advance(2s);
        ASSERT_EQ(fake.started.size(), 2u);
        EXPECT_EQ(host.states.back(), QStringLiteral("up"));
        EXPECT_TRUE(host.networkChanges.isEmpty());
        EXPECT_TRUE(host.cancelled.empty());
        provider.stopTunnel(0, [] {});
        flush();
    }
}

TEST_F(ProviderMonitorsTest, AStaleReportThatFindsAnAttemptRunningStartsNoSecondRecovery) {
    startUp(true);
    handshake = nowSecond() - 400;
    // A retry-driven attempt is running when the check comes: it is dropped without a log line.
    advance(15s);
    ASSERT_TRUE(Access::recovering(provider()));
    EXPECT_EQ(logLines.filter(QStringLiteral("Recovering the tunnel in place")).size(), 1);
    provider().wake();
    advance(2s);
    EXPECT_EQ(host.networkChanges.size(), 2); // reported again after the wake's reset
    EXPECT_EQ(logLines.filter(QStringLiteral("Recovering the tunnel in place")).size(), 1);
    EXPECT_EQ(engine.updated.size(), 1u);
}

TEST_F(ProviderMonitorsTest, SleepPausesTheChecksAndWakeResumesThemWithOneTimerOnly) {
    startUp(false);
    bool slept = false;
    provider().sleep([&slept] { slept = true; });
    EXPECT_TRUE(slept);
    int reads = engine.runtimeReads;
    advance(60s);
    EXPECT_EQ(engine.runtimeReads, reads);

    // Woken twice (and once more after a sleep): still one check 2 s later and one every 15 s.
    provider().wake();
    provider().wake();
    provider().sleep(nullptr);
    provider().wake();
    reads = engine.runtimeReads;
    advance(2s);
    EXPECT_EQ(engine.runtimeReads - reads, 1);
    EXPECT_TRUE(logLines.contains(QStringLiteral("I Post-wake health check")));
    advance(13s);
    EXPECT_EQ(engine.runtimeReads - reads, 2);
    advance(30s);
    EXPECT_EQ(engine.runtimeReads - reads, 4);
    EXPECT_EQ(logLines.filter(QStringLiteral("I Handshake monitor started (threshold: 180.0s)")).size(), 4);
}

TEST_F(ProviderMonitorsTest, TheCheckAfterWakeReportsAnOldHandshakeAtOnceButNeverAMissingOne) {
    startUp(true);
    provider().sleep(nullptr);
    advance(300s); // the device slept; the last handshake is now 300 s old
    provider().wake();
    advance(2s);
    EXPECT_EQ(host.networkChanges, QStringList{QStringLiteral("handshake_stale:unknown")});

    // A peer that never completed a handshake is not stale 2 s after wake.
    handshake = 0;
    ASSERT_TRUE(stop());
    host.networkChanges.clear();
    auto engineOwned = std::make_unique<FakeBackend>(scheduler, &events);
    engineOwned->runtimeText = []() -> std::optional<QString> { return runtimeText(0); };
    PacketTunnelProvider fresh(
        host, files, log, [&engineOwned] { return std::move(engineOwned); }, paths.factory(), scheduler);
    fresh.wake();
    advance(2s);
    EXPECT_TRUE(host.networkChanges.isEmpty());
}

TEST_F(ProviderMonitorsTest, OnlyASuccessfulReconfigureEndsAStandingStaleEpisode) {
    startUp(true);
    handshake = nowSecond() - 400;
    advance(15s);
    ASSERT_EQ(host.networkChanges.size(), 1);
    ASSERT_TRUE(Access::handshakeStaleNotified(provider()));
    const QByteArray digest = QCryptographicHash::hash(clientConfig().toUtf8(), QCryptographicHash::Sha256).toHex();

    engine.updateAnswer = WireGuardBackendError{WireGuardBackendError::Kind::invalidState};
    EXPECT_EQ(message("reconfigure:" + digest)->data, QByteArray("error:update"));
    EXPECT_TRUE(Access::handshakeStaleNotified(provider()));

    engine.updateAnswer.reset();
    EXPECT_EQ(message("reconfigure:" + digest)->data, QByteArray("ok"));
    EXPECT_FALSE(Access::handshakeStaleNotified(provider()));
}

} // namespace
} // namespace velmor::tunnel::testing
