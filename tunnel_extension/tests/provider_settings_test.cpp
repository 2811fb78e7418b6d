/*
 * Checks three conversions that need no running provider: a parsed wg-quick configuration into the
 * settings that block traffic, those settings into the CBOR map sent on, and a stored provider
 * configuration into a parsed one. The first two share configWith, which supplies the fixed keys
 * so that a case varies just its [Interface] lines. The table tests run their cases in a loop
 * under SCOPED_TRACE, so a failure names its case. No case depends on one before it.
 */
#include "provider_fixture.h"

#include <QCborArray>

#include <gtest/gtest.h>

namespace velmor::tunnel::testing {
namespace {

using Access = PacketTunnelProviderTestAccess;

// The given lines land in the [Interface] section, after PrivateKey and before [Peer], so they
// must be keys of that section; several are joined by line feeds. The three-argument arg() fills
// all markers in one pass, so a percent sign in an inserted value is not taken for a marker.
wg::WgQuickConfig configWith(const QString &interfaceLines) {
    return wg::parseWgQuickConfig(QStringLiteral("[Interface]\nPrivateKey = %1\n%2\n[Peer]\nPublicKey = %3\n")
                                      .arg(kPrivateKey, interfaceLines, kPeerKey));
}

TEST(BlockingSettingsTest, FollowTheInterfaceAndFillEachFamilyThatHasNoAddress) {
    struct Case {
        const char *name;
        QString lines;
        IPv4Settings ipv4;
        IPv6Settings ipv6;
        QStringList dns;
        int mtu;
    };
    const QStringList v4Default{QStringLiteral("0.0.0.0/0")};
    const QStringList v6Default{QStringLiteral("::/0")};
    const std::vector<Case> cases = {
        {"one IPv4 /32",
         QStringLiteral("Address = 10.64.0.2/32\nDNS = 10.64.0.1"),
         {{"10.64.0.2"}, {"255.255.255.255"}, v4Default},
         {{"fd00::1"}, {128}, v6Default},
         {"10.64.0.1"},
         1280},
        {"two IPv4 and one IPv6 keep their order",
         QStringLiteral("Address = 10.1.2.3/24, FD00:0:0::5/64, 192.168.7.1/16\nMTU = 1200"),
         {{"10.1.2.3", "192.168.7.1"}, {"255.255.255.0", "255.255.0.0"}, v4Default},
         {{"fd00::5"}, {64}, v6Default},
         {"127.0.0.1"},
         1200},
        {"IPv6 only",
         QStringLiteral("Address = fd00::2/128\nDNS = 2001:DB8::53, 9.9.9.9"),
         {{"10.64.0.1"}, {"255.255.255.255"}, v4Default},
         {{"fd00::2"}, {128}, v6Default},
         {"2001:db8::53", "9.9.9.9"},
         1280},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto settings = Access::blockingSettings(configWith(c.lines));
        ASSERT_TRUE(settings);
        EXPECT_EQ(settings->tunnelRemoteAddress, QStringLiteral("127.0.0.1"));
        EXPECT_EQ(settings->ipv4Settings, c.ipv4);
        EXPECT_EQ(settings->ipv6Settings, c.ipv6);
        EXPECT_EQ(settings->dnsSettings, (DNSSettings{c.dns, {QString()}}));
        EXPECT_EQ(settings->mtu, c.mtu);
    }
    // Placeholders fill a gap beside a real address. With no address in either family there are no
    // settings at all, even though DNS is given.
    EXPECT_FALSE(Access::blockingSettings(configWith(QStringLiteral("DNS = 10.0.0.1"))));

    // The fallback takes no configuration, so it equals the placeholders of both families combined
    // with the default DNS and MTU.
    const auto fixed = Access::fallbackBlockingSettings();
    EXPECT_EQ(fixed.tunnelRemoteAddress, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(fixed.ipv4Settings, (IPv4Settings{{"10.64.0.1"}, {"255.255.255.255"}, v4Default}));
    EXPECT_EQ(fixed.ipv6Settings, (IPv6Settings{{"fd00::1"}, {128}, v6Default}));
    EXPECT_EQ(fixed.dnsSettings, (DNSSettings{{"127.0.0.1"}, {QString()}}));
    EXPECT_EQ(fixed.mtu, 1280);
}

TEST(BlockingSettingsTest, TravelToTheServiceAsAddressesWithPrefixLengths) {
    const auto settings =
        Access::blockingSettings(configWith(QStringLiteral("Address = 10.1.2.3/24, fd00::5/64\nDNS = 10.64.0.1")));
    ASSERT_TRUE(settings);
    const QCborMap map = settings->toCbor();
    EXPECT_EQ(map.value(QStringLiteral("tunnelRemoteAddress")).toString(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(map.value(QStringLiteral("mtu")).toInteger(), 1280);
    const QCborMap ipv4 = map.value(QStringLiteral("ipv4")).toMap();
    EXPECT_EQ(ipv4.value(QStringLiteral("addresses")).toArray(), QCborArray{QStringLiteral("10.1.2.3/24")});
    EXPECT_EQ(ipv4.value(QStringLiteral("includedRoutes")).toArray(), QCborArray{QStringLiteral("0.0.0.0/0")});
    // This accepts an empty array and an absent key alike, because toArray() returns an empty
    // array for both.
    EXPECT_TRUE(ipv4.value(QStringLiteral("excludedRoutes")).toArray().isEmpty());
    const QCborMap ipv6 = map.value(QStringLiteral("ipv6")).toMap();
    EXPECT_EQ(ipv6.value(QStringLiteral("addresses")).toArray(), QCborArray{QStringLiteral("fd00::5/64")});
    EXPECT_EQ(ipv6.value(QStringLiteral("includedRoutes")).toArray(), QCborArray{QStringLiteral("::/0")});
    const QCborMap dns = map.value(QStringLiteral("dns")).toMap();
    EXPECT_EQ(dns.value(QStringLiteral("servers")).toArray(), QCborArray{QStringLiteral("10.64.0.1")});
    EXPECT_EQ(dns.value(QStringLiteral("matchDomains")).toArray(), QCborArray{QString()});
}

// The search stops at the first key that holds text, whether or not that text parses. A number
// under WgQuickConfig is passed over silently, while unparsable text there ends the search with
// one error, and a valid legacy value is not used.
TEST(TunnelConfigurationTest, ReadsTheFirstKeyThatHoldsTextAndNoOther) {
    const QString valid = clientConfig();
    // Valid except for PostUp, and it holds the real test key, so the check that the log does not
    // contain the key has something to find.
    const QString hook = QStringLiteral("[Interface]\nPrivateKey = %1\nPostUp = id\n[Peer]\nPublicKey = %2\n")
                             .arg(kPrivateKey, kPeerKey);
    struct Case {
        const char *name;
        QCborMap configuration;
        bool parsed;
        int errorLines;
    };
    const std::vector<Case> cases = {
        {"current key", QCborMap{{QStringLiteral("WgQuickConfig"), valid}}, true, 0},
        {"legacy key", QCborMap{{QStringLiteral("wgQuickConfig"), valid}}, true, 0},
        {"current key unparsable, legacy valid",
         QCborMap{{QStringLiteral("WgQuickConfig"), hook}, {QStringLiteral("wgQuickConfig"), valid}}, false, 1},
        {"current key a number, legacy valid",
         QCborMap{{QStringLiteral("WgQuickConfig"), 7}, {QStringLiteral("wgQuickConfig"), valid}}, true, 0},
        {"legacy key a number", QCborMap{{QStringLiteral("wgQuickConfig"), 7}}, false, 0},
        {"empty", QCborMap{}, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QStringList errors;
        // Counts errors alone, so lines at other levels do not disturb the expected numbers.
        const TunnelLog log([&errors](LogLevel level, const QString &message) {
            if (level == LogLevel::error) {
                errors.append(message);
            }
        });
        TunnelProviderProtocol protocol;
        protocol.providerConfiguration = c.configuration;
        const auto configuration = Access::tunnelConfiguration(protocol, log);
        EXPECT_EQ(configuration.has_value(), c.parsed);
        if (configuration) {
            EXPECT_EQ(configuration->privateKey, kPrivateKey);
        }
        ASSERT_EQ(errors.size(), c.errorLines);
        for (const auto &line : errors) {
            EXPECT_TRUE(line.startsWith(QStringLiteral("Failed to parse wgQuickConfig: ")));
            EXPECT_FALSE(line.contains(kPrivateKey));
        }
    }
}

} // namespace
} // namespace velmor::tunnel::testing
