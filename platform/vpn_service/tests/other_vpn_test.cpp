/*
 * Checks how the service decides whether another VPN carries the machine's traffic: it looks up
 * the interface that the routes to public addresses leave through and judges that interface by its
 * kind. The first test answers both questions from tables through a RouteView. The second runs the
 * real route lookup and link probe on loopback.
 */
#include "runtime/errors.h"
#include "vpn_service/network.h"
#include "vpn_service/system_probes.h"

#include <QFile>
#include <QHash>

#include <gtest/gtest.h>

#include <stdexcept>

namespace velmor::vpn_service {
namespace {

TEST(OtherVpn, DecidedByTheInterfaceThePublicRoutesLeaveThrough) {
    const QString v4 = QStringLiteral("1.1.1.1");
    const QString v6 = QStringLiteral("2606:4700:4700::1111");
    // The service's own velmor0 is of the WireGuard kind too, so the kind alone would take it for
    // another VPN; the name passed to otherVpnCarriesTraffic is what rules it out.
    const QHash<QString, LinkKind> kinds{{QStringLiteral("eth0"), LinkKind::other},
                                         {QStringLiteral("wg0"), LinkKind::wireguard},
                                         {QStringLiteral("tun0"), LinkKind::tunnel},
                                         {QStringLiteral("velmor0"), LinkKind::wireguard}};
    struct Case {
        const char *name;
        QHash<QString, QString> routes; // address -> interface; "!" throws
        bool expected;
    };
    const Case cases[] = {
        {"no route at all", {}, false},
        {"plain uplink in both families", {{v4, "eth0"}, {v6, "eth0"}}, false},
        {"WireGuard carries IPv4", {{v4, "wg0"}, {v6, "eth0"}}, true},
        {"a tun device carries only IPv6", {{v4, "eth0"}, {v6, "tun0"}}, true},
        {"our own tunnel is not another VPN", {{v4, "velmor0"}, {v6, "velmor0"}}, false},
        {"a failed IPv4 lookup leaves IPv6 to decide", {{v4, "!"}, {v6, "wg0"}}, true},
        {"both lookups fail", {{v4, "!"}, {v6, "!"}}, false},
    };
    for (const auto &c : cases) {
        QStringList asked;
        // An address missing from the case's routes gives an empty name, returned as nullopt for
        // "no route", while "!" throws as a failed lookup does. The cases expect such a failure to
        // count as no answer and not to reach the caller.
        const RouteView view{[&](const QString &address) -> std::optional<QString> {
                                 asked << address;
                                 const QString name = c.routes.value(address);
                                 if (name == QLatin1String("!")) {
                                     throw runtime::PlatformError(QStringLiteral("network_settings_failed"),
                                                                  QStringLiteral("lookup"));
                                 }
                                 return name.isEmpty() ? std::nullopt : std::optional<QString>(name);
                             },
                             [&](const QString &name) { return kinds.value(name, LinkKind::other); }};
        EXPECT_EQ(otherVpnCarriesTraffic(QStringLiteral("velmor0"), view), c.expected) << c.name;
        // Another VPN on the IPv4 route settles the answer, so the IPv6 lookup may be left out.
        EXPECT_TRUE(asked.size() == 1 || asked.size() == 2) << c.name;
        EXPECT_TRUE(asked.contains(v4)) << c.name; // the IPv4 route is always asked first
    }
}

// A real lookup (unprivileged, nothing sent): loopback leaves through lo, which is no tunnel.
TEST(OtherVpn, RouteLookupThroughNetlink) {
    EXPECT_EQ(routeInterfaceFor(QStringLiteral("127.0.0.1")), QStringLiteral("lo"));
    QFile disabled(QStringLiteral("/proc/sys/net/ipv6/conf/lo/disable_ipv6"));
    // ::1 is looked up only where IPv6 is on for lo; if the file is missing or does not read 0,
    // the check is skipped.
    if (disabled.open(QIODevice::ReadOnly) && disabled.readAll().trimmed() == "0") {
        EXPECT_EQ(routeInterfaceFor(QStringLiteral("::1")), QStringLiteral("lo"));
    }
    EXPECT_EQ(linkKind(QStringLiteral("lo")), LinkKind::other);
    EXPECT_EQ(linkKind(QStringLiteral("../lo")), LinkKind::other);
    // A host name is not an address, so the lookup throws and gives no interface.
    EXPECT_THROW(routeInterfaceFor(QStringLiteral("one.one.one.one")), runtime::PlatformError);
}

} // namespace
} // namespace velmor::vpn_service
