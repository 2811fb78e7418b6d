/*
 * Configuration text in wg-quick's format is parsed here, and the tests fix what the parser
 * accepts and how it refuses the rest. Most cases start from one well-formed text, replace a
 * single piece and check either the parsed fields or the error's key and line. The line numbers in
 * the tables are positions in that text, so adding or moving a line in it shifts them. Errors must
 * say where the trouble is without quoting the line, since it may hold a private key.
 */
#include "wireguard_engine/wg_quick_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::wg {
namespace {

const QString kPrivate = QStringLiteral("hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
const QString kPublic = QStringLiteral("3p7bfXt9wbTTV2b3EXvLkXGgOzYbtuqBH7fKgBW1jUw=");
// 32 bytes of 0xff in base64. It is a valid key like the others, and one test also uses it as a
// second public key.
const QString kPreshared = QStringLiteral("//////////////////////////////////////////8=");

// The text as the client writes it: no ListenPort, no trailing line feed.
QString clientText() {
    return QStringLiteral("[Interface]\n"
                          "PrivateKey = %1\n"
                          "Address = 10.64.0.2/32, fd00:5645:4c4d:4f52::2/128\n"
                          "DNS = 10.64.0.1, 9.9.9.9\n"
                          "MTU = 1280\n"
                          "\n"
                          "[Peer]\n"
                          "PublicKey = %2\n"
                          "PresharedKey = %3\n"
                          "AllowedIPs = 0.0.0.0/0, ::/0\n"
                          "Endpoint = 203.0.113.7:51820\n"
                          "PersistentKeepalive = 25")
        .arg(kPrivate, kPublic, kPreshared);
}

// Returns a copy of the error so that callers can check its parts. If the text is accepted, the
// failure is recorded and line -1 is returned, which matches no expected line.
WgQuickConfigError parseError(const QString &text) {
    try {
        parseWgQuickConfig(text);
    } catch (const WgQuickConfigError &error) {
        return error;
    }
    ADD_FAILURE() << "accepted: " << text.toStdString();
    return WgQuickConfigError("", QString(), -1);
}

TEST(WgQuickConfigTest, ParsesTheClientsText) {
    const auto config = parseWgQuickConfig(clientText());
    EXPECT_EQ(config.privateKey, kPrivate);
    // Lists are split at commas and the blanks around each item are dropped.
    EXPECT_EQ(config.addresses, (QStringList{"10.64.0.2/32", "fd00:5645:4c4d:4f52::2/128"}));
    EXPECT_EQ(config.dns, (QStringList{"10.64.0.1", "9.9.9.9"}));
    EXPECT_EQ(config.mtu, 1280);
    ASSERT_EQ(config.peers.size(), 1u);
    const auto &peer = config.peers.front();
    EXPECT_EQ(peer.publicKey, kPublic);
    EXPECT_EQ(peer.presharedKey, kPreshared);
    EXPECT_EQ(peer.allowedIPs, (QStringList{"0.0.0.0/0", "::/0"}));
    EXPECT_EQ(peer.endpoint, QStringLiteral("203.0.113.7:51820"));
    EXPECT_EQ(peer.persistentKeepalive, 25);
}

TEST(WgQuickConfigTest, AcceptsTheFormsWgQuickAllows) {
    // Section and key names are matched whatever their case, a comment may follow a value, and a
    // repeated Address adds to the list where other repeated keys are errors. Endpoints may be
    // host names here, unlike in the engine's own protocol.
    const QString text = QStringLiteral("# saved by hand\n"
                                        "[interface]\n"
                                        "privatekey=%1   # trailing comment\n"
                                        "Address = 10.0.0.2/32\n"
                                        "Address = fd00::2/128\n"
                                        "[PEER]\n"
                                        "PublicKey = %2\n"
                                        "Endpoint = vpn-1.example.net:443\n"
                                        "[Peer]\n"
                                        "PublicKey = %3\n"
                                        "Endpoint = [2001:db8::1]:51820\n"
                                        "\n")
                             .arg(kPrivate, kPublic, kPreshared);
    const auto config = parseWgQuickConfig(text);
    EXPECT_EQ(config.addresses, (QStringList{"10.0.0.2/32", "fd00::2/128"}));
    EXPECT_FALSE(config.mtu);
    ASSERT_EQ(config.peers.size(), 2u);
    EXPECT_EQ(config.peers[0].endpoint, QStringLiteral("vpn-1.example.net:443"));
    EXPECT_FALSE(config.peers[0].presharedKey);
    // A peer without AllowedIPs is accepted and has an empty list, not a default route.
    EXPECT_TRUE(config.peers[0].allowedIPs.isEmpty());
    // The third argument served as this peer's public key; it only has to be a valid key different
    // from the first peer's.
    EXPECT_EQ(config.peers[1].publicKey, kPreshared);
    EXPECT_EQ(config.peers[1].endpoint, QStringLiteral("[2001:db8::1]:51820"));
}

TEST(WgQuickConfigTest, RefusesWithTheKeyAndLineButNeverTheLine) {
    struct Case {
        const char *name;
        QString from; // a line of the client's text ...
        QString to;   // ... replaced by this
        QString key;
        int line;
    };
    const QString pk = QStringLiteral("PrivateKey = ") + kPrivate;
    const std::vector<Case> cases = {
        {"PostUp hook", "MTU = 1280", "PostUp = touch /tmp/x", "PostUp", 5},
        {"PreUp hook", "MTU = 1280", "PreUp = id", "PreUp", 5},
        {"PreDown hook", "MTU = 1280", "PreDown = id", "PreDown", 5},
        {"PostDown hook", "PersistentKeepalive = 25", "PostDown = id", "PostDown", 12},
        {"SaveConfig", "MTU = 1280", "SaveConfig = true", "SaveConfig", 5},
        {"Table", "MTU = 1280", "Table = off", "Table", 5},
        {"FwMark", "MTU = 1280", "FwMark = 51820", "FwMark", 5},
        // The client never writes a port: one in the text would have root's engine bind it.
        {"ListenPort", "MTU = 1280", "ListenPort = 53", "ListenPort", 5},
        {"ListenPort zero", "MTU = 1280", "ListenPort = 0", "ListenPort", 5},
        {"interface key in peer", "PersistentKeepalive = 25", pk, "PrivateKey", 12},
        {"peer key in interface", "MTU = 1280", "Endpoint = 1.2.3.4:5", "Endpoint", 5},
        {"unknown section", "[Peer]", "[Hooks]", "", 7},
        {"second interface", "[Peer]", "[Interface]", "", 7},
        {"no equals sign", "MTU = 1280", kPrivate, "", 5},
        {"key not a word", "MTU = 1280", kPrivate + " = 1", "", 5},
        {"key outside a section", "[Interface]", "MTU = 1280", "MTU", 1},
        {"empty value", "MTU = 1280", "MTU =", "MTU", 5},
        {"repeated private key", "MTU = 1280", pk, "PrivateKey", 5},
        {"repeated endpoint", "PersistentKeepalive = 25", "Endpoint = 1.2.3.4:5", "Endpoint", 12},
        {"short private key", pk, "PrivateKey = " + kPrivate.mid(4), "PrivateKey", 2},
        {"hex public key", "PublicKey = " + kPublic, "PublicKey = " + QString(64, u'a'), "PublicKey", 8},
        {"bad preshared key", "PresharedKey = " + kPreshared, "PresharedKey = x", "PresharedKey", 9},
        {"address without prefix", "Address = 10.64.0.2/32, fd00:5645:4c4d:4f52::2/128", "Address = 10.64.0.2",
         "Address", 3},
        {"address prefix too long", "Address = 10.64.0.2/32, fd00:5645:4c4d:4f52::2/128", "Address = 10.0.0.1/33",
         "Address", 3},
        {"empty list item", "AllowedIPs = 0.0.0.0/0, ::/0", "AllowedIPs = 0.0.0.0/0,,::/0", "AllowedIPs", 10},
        {"dns name", "DNS = 10.64.0.1, 9.9.9.9", "DNS = dns.example", "DNS", 4},
        {"mtu too small", "MTU = 1280", "MTU = 100", "MTU", 5},
        {"mtu not a number", "MTU = 1280", "MTU = 1280x", "MTU", 5},
        {"negative keepalive", "PersistentKeepalive = 25", "PersistentKeepalive = -1", "PersistentKeepalive", 12},
        {"endpoint without port", "Endpoint = 203.0.113.7:51820", "Endpoint = 203.0.113.7", "Endpoint", 11},
        {"endpoint port zero", "Endpoint = 203.0.113.7:51820", "Endpoint = 203.0.113.7:0", "Endpoint", 11},
        {"endpoint bad ipv4", "Endpoint = 203.0.113.7:51820", "Endpoint = 203.0.113.999:1", "Endpoint", 11},
        {"endpoint bare ipv6", "Endpoint = 203.0.113.7:51820", "Endpoint = 2001:db8::1:51820", "Endpoint", 11},
        {"endpoint with path", "Endpoint = 203.0.113.7:51820", "Endpoint = a/b:1", "Endpoint", 11},
        {"peer without public key", "PublicKey = " + kPublic, "", "PublicKey", 12},
        // A second section for the same peer would silently replace the first one's routes.
        {"same peer twice", "PersistentKeepalive = 25", "[Peer]\nPublicKey = " + kPublic, "PublicKey", 13},
        {"no peer", "[Peer]", "# gone", "", 0},
        {"no private key", pk, "", "PrivateKey", 0},
    };
    for (const auto &c : cases) {
        QString text = clientText();
        // Without this check, a pattern that no longer occurs in the text would leave it
        // unchanged, and the case would fail with a misleading message.
        ASSERT_TRUE(text.contains(c.from)) << c.name;
        text.replace(c.from, c.to);
        // The std::string makes this a comparison of characters; two const char pointers would be
        // compared by address.
        if (c.name == std::string("no peer")) {
            // Drops the whole peer section.
            text = text.left(text.indexOf(QStringLiteral("# gone")));
        }
        const auto error = parseError(text);
        EXPECT_EQ(error.key(), c.key) << c.name;
        EXPECT_EQ(error.line(), c.line) << c.name;
        const std::string message = error.what();
        // The search starts at the fifth character because the short private key case drops the
        // first four. Looking for the start of the key would miss a leak of that value.
        EXPECT_EQ(message.find(kPrivate.mid(4, 20).toStdString()), std::string::npos) << c.name << ": " << message;
        if (!c.key.isEmpty()) {
            EXPECT_NE(message.find(c.key.toStdString()), std::string::npos) << c.name << ": " << message;
        }
    }
}

TEST(WgQuickConfigTest, RefusesInterfaceAddressesNoTunnelCanUse) {
    const char *refused[] = {
        "127.0.0.1/32",
        "127.10.0.2/8",
        "::1/128", // loopback
        "224.0.0.5/32",
        "239.1.2.3/24",
        "ff02::1/128", // multicast
        "169.254.7.1/16",
        "fe80::2/64",
        "febf::1/128", // link-local
        "0.0.0.0/0",
        "0.0.0.0/32",
        "::/128", // unspecified
        "::ffff:127.0.0.1/128",
        "::ffff:169.254.1.1/128", // the same, IPv4-mapped
    };
    for (const char *address : refused) {
        // The bad address comes second, after a good one, so a parser that checked only the first
        // item would fail here.
        const QString line = QStringLiteral("Address = 10.64.0.2/32, ") + QLatin1String(address);
        const auto error = parseError(clientText().replace(QStringLiteral("Address = 10.64.0.2/32"), line));
        EXPECT_EQ(error.key(), QStringLiteral("Address")) << address;
        EXPECT_EQ(error.line(), 3) << address;
    }
    // Private, shared, documentation and global ranges are the server's choice.
    const char *accepted[] = {"10.66.66.2/24", "100.64.0.2/32",  "192.0.2.9/32", "8.8.4.4/32",
                              "fd00::2/128",   "2001:db8::2/64", "fec0::1/128",  "::ffff:10.0.0.2/128"};
    for (const char *address : accepted) {
        const QString line = QStringLiteral("Address = ") + QLatin1String(address);
        const auto config = parseWgQuickConfig(clientText().replace(QStringLiteral("Address = 10.64.0.2/32"), line));
        // The IPv6 address of the original line is still behind it, so only the front item is
        // compared.
        EXPECT_EQ(config.addresses.front(), QLatin1String(address));
    }
    // The peer's routes are not interface addresses: the client writes 0.0.0.0/0 and ::/0 there.
    EXPECT_EQ(parseWgQuickConfig(clientText()).peers.front().allowedIPs, (QStringList{"0.0.0.0/0", "::/0"}));
}

TEST(WgQuickConfigTest, RefusesControlCharactersAnywhere) {
    const std::vector<std::pair<QString, int>> cases = {
        {QStringLiteral("\r"), 2}, {QStringLiteral("\t"), 2}, {QString(QChar(0)), 2},      {QString(QChar(0x1b)), 2},
        {QString(QChar(0x7f)), 2}, {QString(QChar(0x85)), 2}, {QString(QChar(0x2028)), 2}, {QString(QChar(0x0b)), 2},
    };
    for (const auto &[control, line] : cases) {
        // After the private key's value: the error may name the key, never the value.
        QString text = clientText();
        // The character stands at the very end of the line, where trimming would silently drop a
        // tab or carriage return. The check therefore has to see the line before it is trimmed.
        text.replace(QStringLiteral("PrivateKey = ") + kPrivate, QStringLiteral("PrivateKey = ") + kPrivate + control);
        const auto error = parseError(text);
        // A failure prints the character's code, because the character itself would be invisible
        // or garble the output.
        EXPECT_EQ(error.line(), line) << int(control.front().unicode());
        EXPECT_EQ(error.key(), QStringLiteral("PrivateKey"));
        EXPECT_EQ(std::string(error.what()).find(kPrivate.left(20).toStdString()), std::string::npos);
    }
    // A control character in a comment or a blank line counts too.
    EXPECT_EQ(parseError(clientText().replace(QStringLiteral("\n\n"), QStringLiteral("\n# \r\n\n"))).line(), 6);
}

} // namespace
} // namespace velmor::wg
