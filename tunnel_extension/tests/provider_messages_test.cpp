// Provider messages byte for byte, the restart and the live reconfiguration.

#include "provider_fixture.h"

#include "testing/test_driver.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

namespace velmor::tunnel::testing {
namespace {

using namespace std::chrono_literals;
using velmor::testing::flush;

// toHex() gives lower-case digits, and the provider compares them as they are: the same digest in
// capitals is answered as stale further down.
QByteArray digestOf(const QString &text) {
    return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex();
}

// A second location: another server, other tunnel addresses.
QString secondConfig() {
    return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.65.0.9/32\nDNS = 10.65.0.1\n\n[Peer]\n"
                          "PublicKey = %2\nAllowedIPs = 0.0.0.0/0\nEndpoint = 198.51.100.4:51820")
        .arg(kPrivateKey, kPeerKey);
}

class ProviderMessagesTest : public ProviderTest {};

TEST_F(ProviderMessagesTest, RequestsAndRepliesByteForByte) {
    // One table is asked at three stages. A column of nullopt still expects an answer, but one
    // without data: `ask` requires `done` first and compares the data after it.
    struct Case {
        const char *name;
        QByteArray request;
        std::optional<QByteArray> beforeStart;
        std::optional<QByteArray> whileUp;
        std::optional<QByteArray> whileBlocked;
    };
    // The request with the embedded zero needs its explicit length, since a plain literal would
    // end at the zero and become the valid "state". Two zero bytes are refused although a single
    // one asks for the runtime text.
    const std::vector<Case> cases = {
        {"state", "state", "connecting", "up", "blocked"},
        {"kill switch", "killSwitch", std::nullopt, "0", "0"},
        {"case differs", "State", std::nullopt, std::nullopt, std::nullopt},
        {"trailing line feed", "state\n", std::nullopt, std::nullopt, std::nullopt},
        {"trailing blank", "killSwitch ", std::nullopt, std::nullopt, std::nullopt},
        {"leading blank", " state", std::nullopt, std::nullopt, std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBFstate", std::nullopt, std::nullopt, std::nullopt},
        {"embedded zero", QByteArray("state\0", 6), std::nullopt, std::nullopt, std::nullopt},
        {"reconfigure without the colon", "reconfigure", std::nullopt, std::nullopt, std::nullopt},
        {"not UTF-8", "\xFFstate", std::nullopt, std::nullopt, std::nullopt},
        {"not UTF-8 after the prefix", "reconfigure:\xC3", std::nullopt, std::nullopt, std::nullopt},
        {"empty", QByteArray(), std::nullopt, std::nullopt, std::nullopt},
        {"two zero bytes", QByteArray(2, '\0'), std::nullopt, std::nullopt, std::nullopt},
        {"restart in capitals", "RESTART", std::nullopt, std::nullopt, std::nullopt},
    };
    // `column` is a pointer to a member, so the same loop checks whichever stage it is given.
    const auto ask = [this, &cases](std::optional<QByteArray> Case::*column, const char *stage) {
        for (const auto &c : cases) {
            const auto reply = message(c.request);
            ASSERT_TRUE(reply->done) << stage << ": " << c.name;
            EXPECT_EQ(reply->data, c.*column) << stage << ": " << c.name;
        }
    };
    ask(&Case::beforeStart, "before the start");
    startUp(false);
    ask(&Case::whileUp, "up");
    // Blocked after having been up: the blocked reason wins.
    handshake = nowSecond() - 400;
    // The handshake is already 400 s old when the clock moves and is not renewed, so it is 430 s
    // old at the end. That blocks the tunnel, while handshakeConfirmed stays true from the time it
    // was up.
    advance(30s);
    ASSERT_TRUE(Access::blockedReason(provider()));
    ASSERT_TRUE(Access::handshakeConfirmed(provider()));
    ask(&Case::whileBlocked, "blocked");
    // The kill switch is off here, yet one blocked spell does not end the tunnel.
    EXPECT_TRUE(host.cancelled.empty());
}

// The profile changes here without a call of killSwitchChanged(), so the answer must stay "1". The
// next test makes that call and expects the new value.
TEST_F(ProviderMessagesTest, KillSwitchAnswersTheModeReadAtStart) {
    startUp(true);
    host.profile->includeAllNetworks = false; // a later change of the profile does not count here
    EXPECT_EQ(message("killSwitch")->data, QByteArray("1"));
}

TEST_F(ProviderMessagesTest, AKillSwitchChangedInPlaceIsWhatTheTunnelAnswersAndFallsBackOn) {
    struct Case {
        const char *name;
        bool atStart;
    };
    for (const Case c : {Case{"on, then off", true}, Case{"off, then on", false}}) {
        SCOPED_TRACE(c.name);
        const bool changed = !c.atStart;
        auto owned = std::make_unique<FakeBackend>(scheduler, &events);
        FakeBackend &fake = *owned;
        // Taken once, unlike the fixture's `handshake`, so the peer's last handshake grows old as
        // the clock advances and the failures below come about by themselves.
        const qint64 peer = nowSecond();
        fake.runtimeText = [peer]() -> std::optional<QString> { return runtimeText(peer); };
        host.profile = profileWith(clientConfig(), c.atStart);
        host.cancelled.clear();
        // The factory captures `owned` by reference, so the provider must not outlive this pass of
        // the loop. `fake` still points at the engine after the move.
        PacketTunnelProvider provider(
            host, files, log, [&owned] { return std::move(owned); }, paths.factory(), scheduler);
        provider.startTunnel(appStart(), [](std::optional<ProviderError>) {});
        flush();
        ASSERT_TRUE(Access::handshakeConfirmed(provider));

        // The service saved the profile and changed the firewall without a restart, and says so.
        host.profile->includeAllNetworks = changed;
        provider.killSwitchChanged(changed);
        std::optional<QByteArray> reply;
        // There is no flush between the request and the check: this answer is expected before the
        // call returns, which also makes the capture by reference sound.
        provider.handleAppMessage("killSwitch", [&reply](std::optional<QByteArray> data) { reply = data; });
        EXPECT_EQ(reply, QByteArray(changed ? "1" : "0"));

        // The peer goes quiet and the profile can no longer be read: each failure falls back on
        // the kill switch in force, so the fifth ends the tunnel only when it is off now.
        host.unreadableReads = 1000;
        // The waits of 2, 4, 8 and 16 s lie between the five failures and add up to 30 s. With the
        // 195 s before them and 1 s to spare, the clock moves 226 s.
        advance(195s + 2s + 4s + 8s + 16s + 1s);
        // At least five, not exactly five, because a tunnel with the kill switch on goes on
        // retrying.
        EXPECT_GE(Access::failures(provider), 5);
        EXPECT_EQ(host.cancelled.size(), changed ? 0u : 1u);
        // The host is shared with the next case, whose start has to read the profile again.
        host.unreadableReads = 0;
        provider.stopTunnel(0, [] {});
        flush();
    }
}

// The two steps of 199 ms and 1 ms pin the delay at 200 ms: "ok" is answered at once, and the
// cancel must follow neither earlier nor later.
TEST_F(ProviderMessagesTest, RestartAnswersOkThenCancelsWithCode1) {
    startUp(false);
    const auto reply = message("restart");
    EXPECT_EQ(reply->data, QByteArray("ok"));
    EXPECT_TRUE(host.cancelled.empty());
    advance(199ms);
    EXPECT_TRUE(host.cancelled.empty());
    advance(1ms);
    ASSERT_EQ(host.cancelled.size(), 1u);
    EXPECT_EQ(host.cancelled[0], (ProviderError{QString::fromLatin1(kTunnelErrorDomain), 1,
                                                QStringLiteral("Restart requested by the app")}));
    EXPECT_TRUE(logLines.contains(QStringLiteral("I Restart requested by the app")));
}

// 5 s is well past both the 200 ms after which a restart cancels and the 2 s for which a
// reconfigure keeps reading. Unchanged reads show that the request was dropped at the start rather
// than run without an answer.
TEST_F(ProviderMessagesTest, AMessageWithoutAReplyHandlerDoesNothing) {
    startUp(false);
    const int reads = host.profileReads;
    for (const QByteArray request :
         {QByteArray("restart"), QByteArray("reconfigure:") + digestOf(clientConfig()), QByteArray(1, '\0')}) {
        provider().handleAppMessage(request, nullptr);
    }
    advance(5s);
    EXPECT_TRUE(host.cancelled.empty());
    EXPECT_EQ(host.profileReads, reads);
    EXPECT_TRUE(engine.updated.empty());
}

// The two secret lines are dropped, while the public key and the other lines keep their order. The
// two session totals are appended at the end and equal the engine's own counters here. The tunnel
// is not started, so the filter must work in that state too.
TEST_F(ProviderMessagesTest, TheRuntimeReplyNeverCarriesTheKeys) {
    engine.runtimeText = []() -> std::optional<QString> {
        return QStringLiteral("private_key=%1\nlisten_port=51000\nfwmark=51820\npublic_key=%2\npreshared_key=%3\n"
                              "rx_bytes=10\ntx_bytes=20\n")
            .arg(QString(64, u'a'), QString(64, u'b'), QString(64, u'c'));
    };
    const auto reply = message(QByteArray(1, '\0'));
    EXPECT_EQ(reply->data, QByteArray("listen_port=51000\nfwmark=51820\npublic_key=" + QByteArray(64, 'b') +
                                      "\nrx_bytes=10\ntx_bytes=20\nsession_rx_bytes=10\nsession_tx_bytes=20\n"));
}

// The digest names the text the client is about to save, so the request can arrive before the
// profile does. Until a read finds a text with that digest, the reply stays open and the old
// configuration is left alone.
TEST_F(ProviderMessagesTest, ReconfigureAppliesTheSavedConfigurationOnceItHasArrived) {
    startUp(false);
    const int reads = host.profileReads;
    const QString next = secondConfig();
    const auto reply = message("reconfigure:" + digestOf(next));
    EXPECT_FALSE(reply->done);
    // The client's profile write reaches us 1.5 s after the request.
    advance(1500ms);
    EXPECT_FALSE(reply->done);
    host.profile = profileWith(next, false);
    advance(100ms);
    ASSERT_TRUE(reply->done);
    EXPECT_EQ(reply->data, QByteArray("ok"));
    // One read at 0 s and sixteen from 0.1 s to 1.6 s make 17. The read at 1.5 s still saw the old
    // text, and the one at 1.6 s found the new one.
    EXPECT_EQ(host.profileReads - reads, 17); // at once, then every 0.1 s
    ASSERT_EQ(engine.updated.size(), 1u);
    EXPECT_EQ(engine.updated[0].addresses, QStringList{QStringLiteral("10.65.0.9/32")});
    EXPECT_EQ(engine.updated[0].peers.at(0).endpoint, QStringLiteral("198.51.100.4:51820"));
    // Neither the engine nor the TUN was torn down; no settings of its own.
    EXPECT_EQ(engine.stops, 0);
    EXPECT_EQ(engine.started.size(), 1u);
    // The single entry is the one from the start.
    EXPECT_EQ(host.installed.size(), 1u);
    EXPECT_TRUE(logLines.contains(QStringLiteral("I Tunnel configuration updated successfully")));
}

// The digest is checked before the text is parsed: a text that never matches is stale, and only a
// matching one can be invalid or refused by the engine. That is why the invalid text comes with
// its own digest.
TEST_F(ProviderMessagesTest, ReconfigureRefusesWhatItCannotApply) {
    struct Case {
        const char *name;
        QByteArray digest;
        std::optional<QString> saved;
        std::optional<WireGuardBackendError> updateAnswer;
        QByteArray reply;
        int reads;
        QString logLine;
    };
    const QString invalid = QStringLiteral("[Interface]\nPreUp = touch /tmp/x\n");
    // 21 reads are one at once and twenty more at steps of 0.1 s up to 2.0 s, where the provider
    // gives up. A single read means that the digest matched straight away and the outcome did not
    // wait for another.
    const std::vector<Case> cases = {
        {"digest of another text", digestOf(secondConfig()), clientConfig(), std::nullopt, "error:stale", 21,
         QStringLiteral("E Reconfigure: the saved configuration did not arrive")},
        {"digest in capitals", digestOf(clientConfig()).toUpper(), clientConfig(), std::nullopt, "error:stale", 21,
         QStringLiteral("E Reconfigure: the saved configuration did not arrive")},
        {"empty digest", QByteArray(), clientConfig(), std::nullopt, "error:stale", 21,
         QStringLiteral("E Reconfigure: the saved configuration did not arrive")},
        {"no saved text", digestOf(clientConfig()), std::nullopt, std::nullopt, "error:stale", 21,
         QStringLiteral("E Reconfigure: the saved configuration did not arrive")},
        {"saved text that does not parse", digestOf(invalid), invalid, std::nullopt, "error:invalid", 1,
         QStringLiteral("E Reconfigure: the saved configuration is invalid")},
        {"engine refuses", digestOf(clientConfig()), clientConfig(),
         WireGuardBackendError{WireGuardBackendError::Kind::invalidState}, "error:update", 1,
         QStringLiteral("E Tunnel update failed: The WireGuard engine is in an invalid state")},
    };
    startUp(false);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        host.profile = profileWith(c.saved, false);
        engine.updateAnswer = c.updateAnswer;
        logLines.clear();
        const int reads = host.profileReads;
        const auto reply = message("reconfigure:" + c.digest);
        advance(1999ms);
        // One millisecond before the 2 s are over, only the requests that matched at their first
        // read may have an answer.
        EXPECT_EQ(reply->done, c.reads == 1);
        advance(1ms);
        ASSERT_TRUE(reply->done);
        EXPECT_EQ(reply->data, c.reply);
        EXPECT_EQ(host.profileReads - reads, c.reads);
        EXPECT_TRUE(logLines.contains(c.logLine)) << logLines.join(u'|').toStdString();
        // Moves well past the 2 s window, so that nothing left of this request can reach the next
        // case's log or read count.
        advance(5s);
    }
    EXPECT_EQ(engine.stops, 0); // an engine that answers is kept, whatever it answered
}

// With the kill switch on, an engine that has to be replaced leaves the tunnel blocked and
// retrying instead of cancelled, which is what the second half relies on. The missing runtime text
// makes the engine silent in every respect.
TEST_F(ProviderMessagesTest, AReconfigureWhoseUpdateNeverEndsReplacesTheEngineUnderTheRetryRules) {
    startUp(true);
    engine.updateDelay = std::chrono::hours(1);
    engine.runtimeText = []() -> std::optional<QString> { return std::nullopt; };
    const QString next = secondConfig();
    host.profile = profileWith(next, true);
    const auto reply = message("reconfigure:" + digestOf(next));
    // The profile already holds the new text, so the update begins with the request and the 10 s
    // limit counts from here.
    ASSERT_EQ(engine.updated.size(), 1u);
    advance(9999ms);
    EXPECT_FALSE(reply->done);
    EXPECT_EQ(engine.stops, 0);
    advance(1ms);
    ASSERT_TRUE(reply->done);
    EXPECT_EQ(reply->data, QByteArray("error:update"));
    EXPECT_EQ(engine.stops, 1);
    EXPECT_EQ(host.states.back(), QStringLiteral("blocked:engine_unresponsive"));
    EXPECT_FALSE(sharedFlag(kVpnIsConnectedKey));
    EXPECT_FALSE(paths.running);

    // The retry starts a new engine with what the profile holds now.
    handshake = nowSecond() + 2;
    // The retry comes 2 s later, so the handshake was set to that very second: it belongs to the
    // new start, not to the engine's earlier run.
    engine.runtimeText = [this]() -> std::optional<QString> { return runtimeText(handshake); };
    advance(2s);
    ASSERT_EQ(engine.started.size(), 2u);
    EXPECT_EQ(engine.started[1].addresses, QStringList{QStringLiteral("10.65.0.9/32")});
    EXPECT_EQ(host.states.back(), QStringLiteral("up"));
    // Still the one update from before: the second start took the new addresses from the profile,
    // so the update delay of an hour no longer matters.
    EXPECT_EQ(engine.updated.size(), 1u);
}

// The 15 s look-up is longer than the 10 s after which a silent update is given up in the test
// above. It must still end in "ok", so the time spent preparing cannot count towards that limit.
TEST_F(ProviderMessagesTest, OnlyTheEnginesOwnSilenceCountsAsHungNotItsLookUpsOrSettings) {
    struct Case {
        const char *name;
        runtime::Duration prepareDelay; // the look-ups and the service's settings
        std::optional<WireGuardBackendError> prepareAnswer;
        QByteArray reply;
        QString logLine;
    };
    WireGuardBackendError unresolved{WireGuardBackendError::Kind::dnsResolution};
    // The names that failed are part of the error, and the expected log line ends with them.
    unresolved.failedEndpoints = QStringList{QStringLiteral("de-1.velmorvpn.example:51820")};
    const std::vector<Case> cases = {
        {"a slow look-up, then a live engine", 15s, std::nullopt, "ok",
         QStringLiteral("I Tunnel configuration updated successfully")},
        {"a name that does not resolve", 2s, unresolved, "error:update",
         QStringLiteral("E Tunnel update failed: The endpoint could not be resolved: de-1.velmorvpn.example:51820")},
    };
    startUp(true);
    const QString next = secondConfig();
    host.profile = profileWith(next, true);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        engine.prepareDelay = c.prepareDelay;
        engine.prepareAnswer = c.prepareAnswer;
        logLines.clear();
        const auto reply = message("reconfigure:" + digestOf(next));
        // The cast turns the runtime's duration into the milliseconds that advance() takes. The
        // extra second lets the update itself finish.
        advance(std::chrono::duration_cast<std::chrono::milliseconds>(c.prepareDelay) + 1s);
        ASSERT_TRUE(reply->done);
        EXPECT_EQ(reply->data, c.reply);
        EXPECT_TRUE(logLines.contains(c.logLine)) << logLines.join(u'|').toStdString();
        // The engine answers: it is kept, and the tunnel stays up.
        EXPECT_EQ(engine.stops, 0);
        EXPECT_EQ(host.states.back(), QStringLiteral("up"));
        EXPECT_TRUE(Access::backendRunning(provider()));
    }
}

// Two waits add up here, the look-up to its limit and then the engine's silence. The constant has
// to cover both, so raising either limit without it makes this test fail.
TEST_F(ProviderMessagesTest, AHungEnginesReconfigureAnswersWithinTheTimeItsWaiterGivesIt) {
    startUp(true);
    const QString next = secondConfig();
    host.profile = profileWith(next, true);
    engine.hung = true;
    // The endpoint's look-up runs out its limit too.
    engine.prepareDelay = wireguard::kEndpointLookupLimit;
    const auto reply = message("reconfigure:" + digestOf(next));
    advance(wireguard::kSilentEngineUpdateTime);
    ASSERT_TRUE(reply->done);
    EXPECT_EQ(reply->data, QByteArray("error:update"));
    EXPECT_EQ(engine.stops, 1);
    EXPECT_EQ(host.states.back(), QStringLiteral("blocked:engine_unresponsive"));
}

// The two keys differ only in the case of their first letter. The first is present but holds a
// number, so it must be passed over like a missing one.
TEST_F(ProviderMessagesTest, ReconfigureReadsTheLegacyKeyWhenTheFirstHoldsNoText) {
    startUp(false);
    host.profile->providerConfiguration.insert(QStringLiteral("WgQuickConfig"), 7);
    host.profile->providerConfiguration.insert(QStringLiteral("wgQuickConfig"), secondConfig());
    const auto reply = message("reconfigure:" + digestOf(secondConfig()));
    // Shorter than the 0.1 s between two reads, so the very first read has to find the legacy
    // text.
    advance(10ms);
    EXPECT_EQ(reply->data, QByteArray("ok"));
}

// The provider is never started, and the saved text never matches the digest, so both requests are
// still waiting when it is destroyed. Each must get its own answer, or its caller would wait for
// ever.
TEST_F(ProviderMessagesTest, PendingReconfiguresAnswerStaleWhenTheProviderGoes) {
    host.profile = profileWith(clientConfig(), false);
    auto adapter = std::make_unique<FakeBackend>(scheduler, &events);
    auto released = std::make_unique<PacketTunnelProvider>(
        host, files, log, [&adapter]() -> std::unique_ptr<WireGuardBackend> { return std::move(adapter); },
        paths.factory(), scheduler);
    std::vector<std::optional<QByteArray>> replies;
    for (int i = 0; i < 2; ++i) {
        released->handleAppMessage("reconfigure:" + digestOf(secondConfig()),
                                   [&replies](std::optional<QByteArray> data) { replies.push_back(data); });
    }
    advance(300ms);
    EXPECT_TRUE(replies.empty());
    // Destroyed at 0.3 s, well inside the 2 s window. Advancing by 200 ms afterwards passes the
    // times of the next reads, which must no longer touch the provider.
    released.reset();
    advance(200ms);
    EXPECT_EQ(replies, (std::vector<std::optional<QByteArray>>{QByteArray("error:stale"), QByteArray("error:stale")}));
}

} // namespace
} // namespace velmor::tunnel::testing
