#include "runtime/errors.h"
#include "vpn_service/network.h"

#include <QCborArray>

#include <gtest/gtest.h>

namespace velmor::vpn_service {
namespace {

TEST(KillSwitchRuleset, ReplacesTheTableAtomicallyAndAllowsLocalNetworksOnlyWhenAsked) {
    const QString closed = killSwitchRuleset(QStringLiteral("velmorvpn"), {QStringLiteral("velmor0"), 51820, false});
    // Declared, deleted and made anew in one transaction: no moment without the block.
    EXPECT_TRUE(closed.startsWith(QStringLiteral("table inet velmorvpn {}\ndelete table inet velmorvpn\n")));
    EXPECT_TRUE(closed.contains(QStringLiteral("policy drop;")));
    EXPECT_TRUE(closed.contains(QStringLiteral("oifname \"velmor0\" accept")));
    EXPECT_TRUE(closed.contains(QStringLiteral("meta mark 51820 ")));
    EXPECT_FALSE(closed.contains(QStringLiteral("192.168.0.0/16")));
    const QString open = killSwitchRuleset(QStringLiteral("velmorvpn"), {QStringLiteral("velmor0"), 51820, true});
    EXPECT_TRUE(open.contains(QStringLiteral("ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16")));
    EXPECT_TRUE(open.contains(QStringLiteral("ip6 daddr { fe80::/10, fc00::/7, ff00::/8 } accept")));
}

TEST(TunnelNetworkSettings, RefusesWhatDoesNotParseInItsFamily) {
    const auto ipv4 = [](const QString &address) {
        return QCborMap{{QStringLiteral("ipv4"), QCborMap{{QStringLiteral("addresses"), QCborArray{address}}}}};
    };
    EXPECT_NO_THROW(TunnelNetworkSettings::fromCbor(ipv4(QStringLiteral("10.66.0.2/32"))));
    for (const auto &bad : {QStringLiteral("10.66.0.2"), QStringLiteral("fd00::1/128"), QStringLiteral("10.66.0.2/33"),
                            QStringLiteral("10.66.0.2/32; rm")}) {
        EXPECT_THROW(TunnelNetworkSettings::fromCbor(ipv4(bad)), runtime::PlatformError) << bad.toStdString();
    }
    EXPECT_THROW(TunnelNetworkSettings::fromCbor(QCborMap{{QStringLiteral("mtu"), 70000}}), runtime::PlatformError);
    EXPECT_THROW(TunnelNetworkSettings::fromCbor(QCborMap{{QStringLiteral("dns"),
                                                           QCborMap{{QStringLiteral("servers"),
                                                                     QCborArray{QStringLiteral("resolver.example")}}}}}),
                 runtime::PlatformError);
    const auto settings = TunnelNetworkSettings::fromCbor(
        QCborMap{{QStringLiteral("mtu"), 1280},
                 {QStringLiteral("ipv6"), QCborMap{{QStringLiteral("addresses"), QCborArray{QStringLiteral("fd00:0::1/128")}},
                                                   {QStringLiteral("includedRoutes"), QCborArray{QStringLiteral("::/0")}}}},
                 {QStringLiteral("dns"), QCborMap{{QStringLiteral("servers"), QCborArray{QStringLiteral("10.66.0.1")}}}}});
    EXPECT_EQ(settings.mtu, 1280);
    EXPECT_EQ(settings.ipv6->addresses, QStringList{QStringLiteral("fd00::1/128")});
    EXPECT_EQ(settings.ipv6->includedRoutes, QStringList{QStringLiteral("::/0")});
    EXPECT_EQ(settings.dnsServers, QStringList{QStringLiteral("10.66.0.1")});
}

} // namespace
} // namespace velmor::vpn_service
