// Two real wireguard-go engines on TUN descriptors of our own, in a network namespace of the
// test's own. Needs root; skipped otherwise.

#include "engine_test_support.h"
#include "wireguard_engine/wireguard_go.h"

#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

namespace velmor::wireguard {
namespace {

using namespace std::chrono_literals;
using testing::openTun;
using testing::publicKeyOf;
using testing::randomPrivateKey;
using testing::runTool;

class WireGuardGoIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = wireguard::testing::whyEnginesCannotRun()) {
            GTEST_SKIP() << reason->toStdString();
        }
        program_ = QStandardPaths::findExecutable(QStringLiteral("wireguard-go"));
        const quint32 tag = QRandomGenerator::global()->generate();
        // The UAPI socket path is global: names unique on the machine.
        names_[0] = QStringLiteral("vga%1").arg(tag, 8, 16, QLatin1Char('0'));
        names_[1] = QStringLiteral("vgb%1").arg(tag, 8, 16, QLatin1Char('0'));
        // This thread works inside the namespace; its TUNs and children are created there.
        namespace_ = std::make_unique<testing::NamespaceScope>(QStringLiteral("velmor-wggo"));
        ASSERT_TRUE(namespace_->entered());
        for (int i = 0; i < 2; ++i) {
            tun_[i] = openTun(names_[i]);
            ASSERT_GE(tun_[i], 0) << "TUN " << names_[i].toStdString();
            ASSERT_TRUE(testing::setLinkUp(names_[i]));
        }
    }

    void TearDown() override {
        // The engines first (by their own PIDs), then our descriptors and namespace.
        for (auto &engine : engines_) {
            engine.reset();
        }
        for (int &fd : tun_) {
            if (fd >= 0) {
                ::close(fd);
                fd = -1;
            }
        }
        namespace_.reset();
        for (const auto &name : names_) {
            if (!name.isEmpty()) {
                QFile::remove(UapiClient(name).socketPath());
            }
        }
    }

    WireGuardGo &engine(int i, std::optional<std::uint32_t> fwmark = std::nullopt,
                        std::optional<int> listenPort = std::nullopt) {
        EngineOptions options;
        options.program = program_;
        options.interfaceName = names_[i];
        options.tunFd = tun_[i];
        options.fwmark = fwmark;
        options.listenPort = listenPort;
        engines_[i] = std::make_unique<WireGuardGo>(options);
        return *engines_[i];
    }

    static wg::WgQuickConfig configFor(const Key &ownKey, const QString &peerKey, int peerPort) {
        wg::WgQuickConfig config;
        config.privateKey = ownKey.toBase64();
        wg::WgQuickPeer peer;
        peer.publicKey = peerKey;
        peer.allowedIPs = {QStringLiteral("10.77.0.0/24")};
        peer.endpoint = QStringLiteral("127.0.0.1:%1").arg(peerPort);
        peer.persistentKeepalive = 1;
        config.peers = {peer};
        return config;
    }

    QString program_;
    QString names_[2];
    std::unique_ptr<testing::NamespaceScope> namespace_;
    int tun_[2] = {-1, -1};
    std::unique_ptr<WireGuardGo> engines_[2];
};

TEST_F(WireGuardGoIntegrationTest, TwoEnginesShakeHandsAndStopWithoutATrace) {
    const Key keyA = randomPrivateKey();
    const Key keyB = randomPrivateKey();
    const QString publicA = publicKeyOf(keyA);
    const QString publicB = publicKeyOf(keyB);
    ASSERT_TRUE(Key::fromBase64(publicA) && Key::fromBase64(publicB));
    const int portA = 20000 + static_cast<int>(QRandomGenerator::global()->bounded(20000));
    const int portB = portA + 1;

    WireGuardGo &a = engine(0, 51820, portA);
    WireGuardGo &b = engine(1, std::nullopt, portB);
    a.start(configFor(keyA, publicB, portB), 1280);
    b.start(configFor(keyB, publicA, portA), std::nullopt);
    ASSERT_TRUE(a.pid() && b.pid());

    // The MTU we asked for replaces the 1420 wireguard-go sets at start.
    QByteArray link;
    ASSERT_TRUE(runTool(QStringLiteral("ip"),
                        {QStringLiteral("-o"), QStringLiteral("link"), QStringLiteral("show"), names_[0]}, &link));
    EXPECT_TRUE(link.contains(" mtu 1280 ")) << link.toStdString();

    // The keepalive starts a handshake by itself.
    QString text;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        text = a.runtimeConfiguration();
        const UapiDevice device = parseGetReply((text + QStringLiteral("errno=0\n\n")).toLatin1());
        if (!device.peers.empty() && device.peers.front().lastHandshakeSec > 0) {
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no handshake";
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(text.startsWith(QStringLiteral("private_key=") + keyA.toHex() + QLatin1Char('\n')));
    EXPECT_TRUE(text.contains(QStringLiteral("\nlisten_port=%1\n").arg(portA)));
    EXPECT_TRUE(text.contains(QStringLiteral("\nfwmark=51820\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("\npublic_key=") + Key::parseBase64(publicB).toHex() + QLatin1Char('\n')));
    EXPECT_TRUE(text.endsWith(QLatin1Char('\n')));
    EXPECT_FALSE(text.contains(QStringLiteral("errno=")));

    // An update replaces the peers in place and keeps the port.
    wg::WgQuickConfig changed = configFor(keyA, publicB, portB);
    changed.peers.front().allowedIPs = {QStringLiteral("10.78.0.0/24")};
    a.update(changed);
    EXPECT_TRUE(a.runtimeConfiguration().contains(QStringLiteral("\nallowed_ip=10.78.0.0/24\n")));
    EXPECT_FALSE(a.runtimeConfiguration().contains(QStringLiteral("10.77.0.0/24")));
    EXPECT_TRUE(a.runtimeConfiguration().contains(QStringLiteral("\nlisten_port=%1\n").arg(portA)));

    const pid_t pidA = *a.pid();
    a.stop();
    EXPECT_FALSE(a.pid());
    EXPECT_FALSE(a.isRunning());
    // Reaped: the PID no longer names a process (not even a zombie).
    EXPECT_NE(::kill(pidA, 0), 0);
    EXPECT_FALSE(QFile::exists(UapiClient(names_[0]).socketPath()));
    EXPECT_THROW(a.runtimeConfiguration(), UapiError);
}

TEST_F(WireGuardGoIntegrationTest, ARefusedStartLeavesNoProcess) {
    // Not an executable: the child fails at exec and the start says so.
    EngineOptions options;
    options.program = QStringLiteral("/nonexistent/wireguard-go");
    options.interfaceName = names_[0];
    options.tunFd = tun_[0];
    WireGuardGo missing(options);
    try {
        missing.start(configFor(randomPrivateKey(), randomPrivateKey().toBase64(), 1), std::nullopt);
        FAIL() << "started";
    } catch (const EngineError &error) {
        EXPECT_EQ(error.kind(), EngineError::Kind::exited);
        EXPECT_EQ(error.code(), 127);
    }
    EXPECT_FALSE(missing.pid());

    // A real engine that fails after it started (the MTU is out of range) is stopped again.
    WireGuardGo &a = engine(0);
    try {
        a.start(configFor(randomPrivateKey(), randomPrivateKey().toBase64(), 1), 70000);
        FAIL() << "started";
    } catch (const EngineError &error) {
        EXPECT_EQ(error.kind(), EngineError::Kind::interface);
    }
    EXPECT_FALSE(a.pid());
    EXPECT_FALSE(QFile::exists(UapiClient(names_[0]).socketPath()));
}

} // namespace
} // namespace velmor::wireguard
