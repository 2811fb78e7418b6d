/*
 * Checks the text side of the engine wrapper without a running engine: a sample configuration
 * becomes a device change and then request bytes, endpoints are resolved or refused, and a start
 * without a TUN descriptor has to fail. The cases share one configuration in which only the
 * endpoint varies.
 */
#include "wireguard_engine/wireguard_go.h"

#include <gtest/gtest.h>

namespace velmor::wireguard {
namespace {

const QString kPrivate = QStringLiteral("hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
const QString kPrivateHex = QStringLiteral("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");

// One key serves as both private and public key, so a single hex constant covers both lines of the
// expected request.
wg::WgQuickConfig config(const QString &endpoint) {
    wg::WgQuickConfig result;
    result.privateKey = kPrivate;
    wg::WgQuickPeer peer;
    peer.publicKey = kPrivate;
    peer.presharedKey = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    peer.allowedIPs = {QStringLiteral("0.0.0.0/0"), QStringLiteral("::/0")};
    peer.endpoint = endpoint;
    peer.persistentKeepalive = 25;
    result.peers = {peer};
    return result;
}

TEST(WireGuardGoTest, TheConfigurationBecomesOneUapiSetThatReplacesEveryPeer) {
    const QByteArray request = buildSetRequest(deviceChangeFor(config(QStringLiteral("[2001:db8::1]:51820")), 51820));
    const QByteArray zero(64, '0');
    // The whole text is compared because line order carries meaning: device settings come before
    // the first public_key line, and replace_allowed_ips before the allowed_ip lines.
    EXPECT_EQ(request, "set=1\nprivate_key=" + kPrivateHex.toLatin1() +
                           "\nfwmark=51820\nreplace_peers=true\npublic_key=" + kPrivateHex.toLatin1() +
                           "\npreshared_key=" + zero +
                           "\nendpoint=[2001:db8::1]:51820\npersistent_keepalive_interval=25\n"
                           "replace_allowed_ips=true\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n\n");
}

TEST(WireGuardGoTest, HostNamesMustBeResolvedBeforeTheyReachTheEngine) {
    // Caught by hand so that the error kind can be checked as well as the type.
    try {
        deviceChangeFor(config(QStringLiteral("vpn.example:51820")), std::nullopt);
        FAIL() << "accepted a host name";
    } catch (const EngineError &error) {
        EXPECT_EQ(error.kind(), EngineError::Kind::configuration);
    }
    // Literals pass unchanged; "localhost" resolves from the hosts file, without any query.
    EXPECT_EQ(resolveEndpoint(QStringLiteral("192.0.2.1:51820")), QStringLiteral("192.0.2.1:51820"));
    EXPECT_EQ(resolveEndpoint(QStringLiteral("[::1]:7")), QStringLiteral("[::1]:7"));
    const QString local = resolveEndpoint(QStringLiteral("localhost:51820"));
    // Either loopback family may come first, depending on the machine's hosts file.
    EXPECT_TRUE(local == QStringLiteral("127.0.0.1:51820") || local == QStringLiteral("[::1]:51820"))
        << local.toStdString();
    EXPECT_THROW(resolveEndpoint(QStringLiteral("no-port")), EngineError);
}

TEST(WireGuardGoTest, AStartWithoutATunDescriptorStartsNothing) {
    EngineOptions options;
    options.interfaceName = QStringLiteral("vtest0");
    WireGuardGo engine(options);
    // tunFd keeps its default here; the empty pid() afterwards shows that no process was left
    // behind.
    EXPECT_THROW(engine.start(config(QStringLiteral("192.0.2.1:51820")), std::nullopt), EngineError);
    EXPECT_FALSE(engine.pid());
    EXPECT_FALSE(engine.isRunning());
}

} // namespace
} // namespace velmor::wireguard
