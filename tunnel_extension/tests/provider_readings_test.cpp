/*
 * Checks what the provider makes of the engine's key=value text: the newest handshake, the byte
 * counters, the session totals and the reply to a message of one zero byte. The first tests call
 * the parsers and the error descriptions directly with fixed values. The later ones feed readings
 * into a provider, where each is compared with the last one kept, so the order of the readings
 * decides the totals. The reply tests then show those totals appended to the engine's own text.
 */
#include "provider_fixture.h"

#include "testing/test_driver.h"

#include <gtest/gtest.h>

namespace velmor::tunnel::testing {
namespace {

using namespace std::chrono_literals;
using velmor::testing::flush;

// The newest value wins whatever its position, and zero means that no handshake took place, so 0
// and 500 give 500 while 0 and 0 give no value. A key counts only at the very start of its line.
TEST(EngineReadingsTest, LatestHandshakeIsTheNewestPositiveValue) {
    struct Case {
        const char *name;
        QString text;
        std::optional<double> expected;
    };
    const std::vector<Case> cases = {
        {"two peers",
         QStringLiteral("public_key=a\nlast_handshake_time_sec=0\npublic_key=b\nlast_handshake_time_sec=500\n"), 500.0},
        {"never", QStringLiteral("last_handshake_time_sec=0\nlast_handshake_time_sec=0\n"), std::nullopt},
        {"no peer", QStringLiteral("private_key=x\nlisten_port=1\n"), std::nullopt},
        {"a value that is not a number is skipped",
         QStringLiteral("last_handshake_time_sec=soon\nlast_handshake_time_sec=42\n"), 42.0},
        {"a key after a blank does not count", QStringLiteral(" last_handshake_time_sec=900\n"), std::nullopt},
        {"decimal fraction", QStringLiteral("last_handshake_time_sec=12.5"), 12.5},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(PacketTunnelProviderTestAccess::latestHandshake(c.text), c.expected) << c.name;
    }
}

// Each direction is a sum over its readable lines, and a result exists only when both have at
// least one. Values of -1, nothing or 2^64 are skipped: 5, -1 and an empty value sum to 5, but a
// lone 2^64 leaves no received count and so no result.
TEST(EngineReadingsTest, ByteCountersSumThePeersAndNeedBothDirections) {
    struct Case {
        const char *name;
        QString text;
        bool present;
        quint64 received;
        quint64 sent;
        // The last port line decides: 51820 followed by x leaves no port, as does 70000, which
        // does not fit 16 bits. A missing port does not discard the counters.
        std::optional<std::uint16_t> port;
    };
    const std::vector<Case> cases = {
        {"two peers", QStringLiteral("listen_port=51820\nrx_bytes=100\ntx_bytes=7\nrx_bytes=50\ntx_bytes=3\n"), true,
         150, 10, 51820},
        {"no sent line", QStringLiteral("rx_bytes=100\n"), false, 0, 0, std::nullopt},
        {"later port not a number", QStringLiteral("listen_port=51820\nlisten_port=x\nrx_bytes=1\ntx_bytes=2\n"), true,
         1, 2, std::nullopt},
        {"port out of range", QStringLiteral("listen_port=70000\nrx_bytes=1\ntx_bytes=2\n"), true, 1, 2, std::nullopt},
        {"received after a blank is not counted", QStringLiteral(" rx_bytes=100\nrx_bytes=5\ntx_bytes=2\n"), true, 5, 2,
         std::nullopt},
        {"an unreadable value leaves the total", QStringLiteral("rx_bytes=5\nrx_bytes=-1\nrx_bytes=\ntx_bytes=2\n"),
         true, 5, 2, std::nullopt},
        {"largest counter", QStringLiteral("rx_bytes=18446744073709551615\ntx_bytes=0\n"), true,
         18446744073709551615ULL, 0, std::nullopt},
        {"overflowing counter unreadable", QStringLiteral("rx_bytes=18446744073709551616\ntx_bytes=0\n"), false, 0, 0,
         std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto counters = PacketTunnelProviderTestAccess::byteCounters(c.text);
        // When no counters are expected the zeros in the table are only fillers, since the
        // comparisons below are skipped.
        ASSERT_EQ(counters.has_value(), c.present);
        if (counters) {
            EXPECT_EQ(counters->received, c.received);
            EXPECT_EQ(counters->sent, c.sent);
            EXPECT_EQ(counters->listenPort, c.port);
        }
    }
}

TEST(EngineReadingsTest, DescribesEachBackendError) {
    using Kind = WireGuardBackendError::Kind;
    WireGuardBackendError dns{Kind::dnsResolution, {QStringLiteral("a.example:1"), QStringLiteral("b.example:2")}};
    WireGuardBackendError settings{Kind::setNetworkSettings};
    settings.settingsError = ProviderError{QStringLiteral("d"), 1, QStringLiteral("refused")};
    // The two empty braces keep the places of the members in between, so that -22 lands in the
    // fourth one, the code that the text quotes.
    WireGuardBackendError backend{Kind::startWireGuardBackend, {}, {}, -22};
    EXPECT_EQ(PacketTunnelProviderTestAccess::describe(dns),
              QStringLiteral("DNS resolution failed for a.example:1, b.example:2"));
    EXPECT_EQ(PacketTunnelProviderTestAccess::describe(settings),
              QStringLiteral("setTunnelNetworkSettings failed: refused"));
    EXPECT_EQ(PacketTunnelProviderTestAccess::describe(backend), QStringLiteral("wgTurnOn returned -22"));
    EXPECT_EQ(PacketTunnelProviderTestAccess::describe({Kind::cannotLocateTunnelFileDescriptor}),
              QStringLiteral("could not determine the file descriptor"));
    EXPECT_EQ(PacketTunnelProviderTestAccess::describe({Kind::invalidState}),
              QStringLiteral("the adapter was in an invalid state"));
}

class SessionTrafficTest : public ProviderTest {};

TEST_F(SessionTrafficTest, TotalsOnlyGrowAcrossFallingCountersAndNewPorts) {
    auto &p = provider();
    // Returns a copy of the totals, so a result kept from one reading can be compared with the
    // state after later ones.
    const auto reading = [&p](quint64 rx, quint64 tx, std::optional<int> port) {
        QString text = QStringLiteral("rx_bytes=%1\ntx_bytes=%2\n").arg(rx).arg(tx);
        if (port) {
            text += QStringLiteral("listen_port=%1\n").arg(*port);
        }
        Access::recordTraffic(p, text);
        return Access::sessionTraffic(p);
    };
    reading(900, 500, 1000);
    // Counters fell on the same port: the engine restarted.
    auto traffic = reading(200, 600, 1000);
    // Only the received count fell, from 900 to 200, while sent rose from 500 to 600. Both
    // previous values still move into the base, because one restart resets both counters: 900 +
    // 200 and 500 + 600 each give 1100.
    EXPECT_EQ(traffic.baseReceived, 900u);
    EXPECT_EQ(traffic.baseSent, 500u);
    EXPECT_EQ(traffic.totalReceived(), 1100u);
    EXPECT_EQ(traffic.totalSent(), 1100u);
    // A new port folds although nothing fell.
    traffic = reading(250, 700, 2000);
    // The base already holds 900 + 200 received and 500 + 600 sent when the new port's 250 and 700
    // are added, giving 1350 and 1800.
    EXPECT_EQ(traffic.totalReceived(), 200u + 900u + 250u);
    EXPECT_EQ(traffic.totalSent(), 600u + 500u + 700u);
    // A reading without a port keeps the last one; no counters, no change.
    traffic = reading(260, 710, std::nullopt);
    EXPECT_EQ(traffic.lastDevice, 2000);
    // A text with only one direction yields no counters, so it must leave the state untouched,
    // just like an absent text.
    Access::recordTraffic(p, QStringLiteral("rx_bytes=1\n"));
    Access::recordTraffic(p, std::nullopt);
    EXPECT_EQ(Access::sessionTraffic(p), traffic);

    // Separately: readings 900/500 then 950/700 on another port give 1850/1200.
    PacketTunnelProvider fresh(
        host, files, log, [this] { return std::make_unique<FakeBackend>(scheduler, &events); }, paths.factory(),
        scheduler);
    // Both counters rise here, so the changed port is the only sign of a new device. Without it
    // the totals would be 950 and 700.
    Access::recordTraffic(fresh, QStringLiteral("rx_bytes=900\ntx_bytes=500\nlisten_port=1\n"));
    Access::recordTraffic(fresh, QStringLiteral("rx_bytes=950\ntx_bytes=700\nlisten_port=2\n"));
    EXPECT_EQ(Access::sessionTraffic(fresh).totalReceived(), 1850u);
    EXPECT_EQ(Access::sessionTraffic(fresh).totalSent(), 1200u);
}

// Stopping takes a last reading, moves it into the base and clears the last values, so traffic
// since the previous reading is not lost.
TEST_F(SessionTrafficTest, StopBackendReadsFoldsAndResetsSoARestartCountsFromZero) {
    engine.runtimeText = [] { return std::optional<QString>(QStringLiteral("rx_bytes=300\ntx_bytes=200\n")); };
    host.profile = profileWith(clientConfig(), true);
    start(std::nullopt);
    EXPECT_TRUE(Access::backendRunning(provider()));
    velmor::testing::runToEnd(Access::stopBackend(provider()));
    const auto traffic = Access::sessionTraffic(provider());
    EXPECT_EQ(traffic.baseReceived, 300u);
    EXPECT_EQ(traffic.lastReceived, 0u);
    EXPECT_FALSE(Access::backendRunning(provider()));
    EXPECT_FALSE(Access::attemptBaseline(provider()));
    EXPECT_EQ(engine.stops, 1);
    // A restarted engine's first small reading is not a fall.
    Access::recordTraffic(provider(), QStringLiteral("rx_bytes=10\ntx_bytes=10\n"));
    // The base of 300 plus the new 10. Had the last value stayed at 300, the 10 would look like a
    // fall and 300 would be added twice, giving 610.
    EXPECT_EQ(Access::sessionTraffic(provider()).totalReceived(), 310u);
}

class ZeroByteReplyTest : public ProviderTest {
protected:
    // The outer optional tells whether the handler was called, the inner one whether it was given
    // data. An empty outer value therefore means no call at all, and an empty inner one a call
    // without a reply.
    std::optional<std::optional<QByteArray>> send(const QByteArray &message, bool withHandler = true) {
        // Shared ownership keeps the slot alive for a handler that runs after this function has
        // returned.
        auto reply = std::make_shared<std::optional<std::optional<QByteArray>>>();
        PacketTunnelProvider::ReplyHandler handler;
        if (withHandler) {
            handler = [reply](std::optional<QByteArray> data) { *reply = std::move(data); };
        }
        provider().handleAppMessage(message, handler);
        flush();
        return *reply;
    }
};

TEST_F(ZeroByteReplyTest, AppendsTheSessionLinesToTheEngineText) {
    std::optional<QString> text = QStringLiteral("listen_port=1\nrx_bytes=70\ntx_bytes=30\n");
    // The text is captured by reference, so assigning to it changes what the engine reports to the
    // next message.
    engine.runtimeText = [&text] { return text; };
    const QByteArray zero(1, '\0');

    // Before any start: two session lines.
    EXPECT_EQ(send(zero),
              QByteArray("listen_port=1\nrx_bytes=70\ntx_bytes=30\nsession_rx_bytes=70\nsession_tx_bytes=30\n"));

    // A text without a final line feed gets exactly one.
    text = QStringLiteral("rx_bytes=80\ntx_bytes=40");
    EXPECT_EQ(send(zero), QByteArray("rx_bytes=80\ntx_bytes=40\nsession_rx_bytes=80\nsession_tx_bytes=40\n"));

    // After the start: the start time in milliseconds, truncated (a start at x.2349 s gives x234).
    runtime::VirtualScheduler fine(runtime::WallTime(std::chrono::seconds(1767225600)) +
                                   std::chrono::microseconds(1234900));
    // This provider runs on its own clock, so each flush for it must be given these options.
    const velmor::testing::DriveOptions onFine{&fine};
    auto fineEngine = std::make_unique<FakeBackend>(fine, &events);
    fineEngine->runtimeText = [&text] { return text; };
    host.profile = profileWith(clientConfig(), true);
    // The factory moves the engine out, so it can serve one call only; a second would return a
    // null pointer.
    PacketTunnelProvider started(
        host, files, log, [&fineEngine] { return std::move(fineEngine); }, paths.factory(), fine);
    started.startTunnel(appStart(), [](std::optional<ProviderError>) {});
    flush(onFine);
    // The text is now present but empty, which still earns a reply, unlike the absent text at the
    // end. The totals of 80 and 40 then come from readings taken during the start.
    text = QString();
    auto reply = std::make_shared<std::optional<QByteArray>>();
    started.handleAppMessage(zero, [reply](std::optional<QByteArray> data) { *reply = std::move(data); });
    flush(onFine);
    // The start falls at 1767225601.2349 s, or 1767225601234.9 ms; rounding instead of truncating
    // would end in 235.
    EXPECT_EQ(*reply, QByteArray("\nsession_rx_bytes=80\nsession_tx_bytes=40\nsession_started_at_ms=1767225601234\n"));
    // A blocked tunnel retries for ever with the kill switch: stop it so its work ends.
    started.stopTunnel(0, [] {});
    // Runs the remaining timers until none is left, with a limit of 100 steps so that work which
    // keeps rescheduling itself cannot hang the test.
    for (int step = 0; step < 100 && fine.advanceToNext(); ++step) {
    }

    // No text, no reply.
    text = std::nullopt;
    const auto none = send(zero);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(ZeroByteReplyTest, OtherMessagesGetNoReplyAndNoHandlerMeansNothingHappens) {
    engine.runtimeText = [] { return std::optional<QString>(QStringLiteral("rx_bytes=1\ntx_bytes=1\n")); };
    // The explicit length matters for the third message: built from the literal alone, it would
    // end at the zero byte and repeat the empty case.
    for (const QByteArray &message : {QByteArray(), QByteArray(2, '\0'), QByteArray("\0x", 2), QByteArray("STATE")}) {
        const auto reply = send(message);
        ASSERT_TRUE(reply);
        EXPECT_FALSE(*reply);
    }
    EXPECT_EQ(engine.runtimeReads, 0);
    // With no handler the result is empty in any case, so the unchanged read count and the
    // untouched totals below are what show that the message did nothing.
    EXPECT_FALSE(send(QByteArray(1, '\0'), false));
    EXPECT_EQ(engine.runtimeReads, 0);
    EXPECT_EQ(Access::sessionTraffic(provider()), SessionTraffic{});
}

} // namespace
} // namespace velmor::tunnel::testing
