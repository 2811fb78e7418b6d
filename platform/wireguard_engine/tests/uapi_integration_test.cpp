// A real wireguard-go in a network namespace of its own. Needs root; skipped otherwise.

#include "wireguard_engine/uapi.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace velmor::wireguard {
namespace {

using namespace std::chrono_literals;

// The upper bound of bounded() is exclusive, so this yields 0 to 255. Nothing is clamped, which
// suits peer public keys and preshared keys but not a private key that is compared after a read
// back.
Key randomKey() {
    Key::Bytes bytes{};
    for (auto &b : bytes) {
        b = static_cast<std::uint8_t>(QRandomGenerator::global()->bounded(256));
    }
    return Key(bytes);
}

// The engine clamps a private key as X25519 does; a clamped one reads back unchanged.
Key randomPrivateKey() {
    Key::Bytes bytes = randomKey().bytes();
    // Clamping clears the three lowest bits of the first byte, so 0xff becomes 0xf8. In the last
    // byte it clears the top bit and sets the next one, so 0xff becomes 0x7f and 0x00 becomes
    // 0x40.
    bytes[0] &= 248;
    bytes[31] = static_cast<std::uint8_t>((bytes[31] & 127) | 64);
    return Key(bytes);
}

// True only if the command started, ended within ten seconds and returned 0. A crash or a timeout
// counts as failure.
bool runIp(const QStringList &arguments) {
    QProcess ip;
    ip.start(QStringLiteral("ip"), arguments);
    return ip.waitForFinished(10000) && ip.exitStatus() == QProcess::NormalExit && ip.exitCode() == 0;
}

class UapiIntegrationTest : public ::testing::Test {
protected:
    // The order matters: checks that can skip come before anything is created, then the namespace,
    // then the engine inside it, then the wait for its socket. TearDown also runs after a skip or
    // a failed ASSERT, so each step records what it made for cleanUp().
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root (network namespace, TUN device, UAPI socket)";
        }
        if (QStandardPaths::findExecutable(QStringLiteral("wireguard-go")).isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty()) {
            GTEST_SKIP() << "wireguard-go or ip is not installed";
        }
        // The UAPI socket path is global: the interface name must be unique on the machine.
        const quint32 tag = QRandomGenerator::global()->generate();
        // "vu" and eight hex digits make 10 characters, within the kernel's limit of 15 for an
        // interface name.
        interface_ = QStringLiteral("vu%1").arg(tag, 8, 16, QLatin1Char('0'));
        namespace_ = QStringLiteral("velmor-uapi-%1-%2").arg(::getpid()).arg(tag, 8, 16, QLatin1Char('0'));
        ASSERT_TRUE(runIp({QStringLiteral("netns"), QStringLiteral("add"), namespace_}));
        // Set only once the command has succeeded, so cleanUp() never deletes a namespace this
        // fixture did not create.
        namespaceMade_ = true;

        // `ip netns exec` and `env` exec, so the PID is wireguard-go's own.
        engine_.setProcessChannelMode(QProcess::MergedChannels);
        engine_.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), namespace_,
                                             QStringLiteral("env"), QStringLiteral("WG_PROCESS_FOREGROUND=1"),
                                             QStringLiteral("wireguard-go"), QStringLiteral("-f"), interface_});
        ASSERT_TRUE(engine_.waitForStarted(5000));
        pid_ = engine_.processId();

        // Taking the path from the client keeps the wait and the later requests on the same file.
        const QString socket = UapiClient(interface_).socketPath();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!QFileInfo(socket).exists()) {
            // An engine that dies early fails here at once, with its merged output as the message,
            // instead of using up the ten seconds.
            ASSERT_EQ(engine_.state(), QProcess::Running) << engine_.readAll().toStdString();
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no UAPI socket at " << socket.toStdString();
            std::this_thread::sleep_for(10ms);
            // No event loop runs here, so QProcess notices output and the end of the process only
            // inside its wait calls. Without this one, state() above would stay Running after the
            // engine had died.
            engine_.waitForReadyRead(0);
        }
    }

    // Both TearDown and the destructor call cleanUp(); clearing pid_ and namespaceMade_ makes the
    // second call do nothing.
    void TearDown() override { cleanUp(); }
    ~UapiIntegrationTest() override { cleanUp(); }

    // Ends only our own engine and removes only our own namespace, also after a failed step.
    void cleanUp() {
        // The guard also matters for kill() itself, since PID 0 would signal the whole process
        // group of the test.
        if (pid_ > 0) {
            ::kill(static_cast<pid_t>(pid_), SIGTERM);
            if (!engine_.waitForFinished(3000)) {
                ::kill(static_cast<pid_t>(pid_), SIGKILL);
                engine_.waitForFinished(3000);
            }
            pid_ = 0;
            // After a SIGKILL the socket file stays behind.
            QFile::remove(UapiClient(interface_).socketPath());
        }
        if (namespaceMade_) {
            // This comes after the engine has ended, because the engine lives inside the
            // namespace.
            runIp({QStringLiteral("netns"), QStringLiteral("del"), namespace_});
            namespaceMade_ = false;
        }
    }

    QString interface_;
    QString namespace_;
    bool namespaceMade_ = false;
    QProcess engine_;
    qint64 pid_ = 0;
};

TEST_F(UapiIntegrationTest, ConfiguresPeersOfARealEngine) {
    // One pass through the life of a device: empty, two peers set and read back, one peer removed,
    // one request refused. Each stage builds on the state the one before left in the engine.
    UapiClient uapi(interface_);
    EXPECT_TRUE(uapi.get().peers.empty());

    const Key privateKey = randomPrivateKey();
    const Key first = randomKey();
    const Key second = randomKey();
    const Key psk = randomKey();

    DeviceChange setUp;
    setUp.privateKey = privateKey;
    setUp.listenPort = 51820;
    // The first peer sets a value for each optional setting that is read back below, the second
    // only its allowed IPs, so both full and sparse peers reach the engine.
    PeerChange a{first};
    a.presharedKey = psk;
    a.endpoint = QStringLiteral("10.99.0.2:51820");
    a.persistentKeepaliveInterval = 25;
    a.replaceAllowedIps = true;
    a.allowedIps = {QStringLiteral("10.66.0.2/32")};
    PeerChange b{second};
    b.allowedIps = {QStringLiteral("10.66.0.3/32"), QStringLiteral("fd00::3/128")};
    setUp.peers = {a, b};
    uapi.set(setUp);

    UapiDevice device = uapi.get();
    EXPECT_EQ(device.privateKey, privateKey);
    EXPECT_EQ(device.listenPort, 51820);
    ASSERT_EQ(device.peers.size(), 2u);
    // Peers are looked up by key because the test does not rely on the order in which the engine
    // lists them.
    const UapiPeer *readA = device.findPeer(first);
    ASSERT_NE(readA, nullptr);
    EXPECT_EQ(readA->presharedKey, psk);
    EXPECT_EQ(readA->endpoint, QStringLiteral("10.99.0.2:51820"));
    EXPECT_EQ(readA->persistentKeepaliveInterval, 25);
    EXPECT_EQ(readA->allowedIps, QStringList{QStringLiteral("10.66.0.2/32")});
    ASSERT_NE(device.findPeer(second), nullptr);
    EXPECT_EQ(device.findPeer(second)->allowedIps.size(), 2);

    DeviceChange removal;
    PeerChange gone{first};
    gone.remove = true;
    removal.peers = {gone};
    uapi.set(removal);
    // readA points into the old peer list, so it must not be used after this assignment.
    device = uapi.get();
    ASSERT_EQ(device.peers.size(), 1u);
    EXPECT_EQ(device.peers.front().publicKey, second);

    // What the engine says to a key it cannot read: a negative errno in this version.
    try {
        // The text goes out raw, since a PeerChange holds a Key and could not carry "zz". The
        // empty line at the end is still needed to finish the request.
        checkSetReply(uapi.exchange("set=1\npublic_key=zz\n\n"));
        FAIL() << "the engine accepted a malformed key";
    } catch (const UapiError &error) {
        EXPECT_EQ(error.kind(), UapiError::Kind::refused);
        // The error carries the positive number, although the engine sends it negated.
        EXPECT_EQ(error.errnoValue(), EINVAL);
    }
    // The refusal left the device as it was.
    EXPECT_EQ(uapi.get().peers.size(), 1u);
}

} // namespace
} // namespace velmor::wireguard
