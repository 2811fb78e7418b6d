/*
 * Checks which networks count as attached to the machine and which bridges count as guest bridges.
 * The first test describes machines in memory through a small builder, passes their records to
 * attachedNetworksOf and compares the result with the expected lists, so it does not depend on the
 * host. The second reads the real records of the current namespace and checks just the loopback.
 */
#include "vpn_service/local_networks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

namespace velmor::vpn_service {

// GoogleTest finds this by argument-dependent lookup when an expectation fails, so it has to stay
// in the namespace of AttachedNetworks and outside the anonymous one below.
void PrintTo(const AttachedNetworks &attached, std::ostream *out) {
    *out << "prefixes [" << attached.prefixes.join(QStringLiteral(", ")).toStdString() << "], guest bridges [";
    for (const auto &bridge : attached.guestBridges) {
        *out << bridge.name.toStdString() << " (" << bridge.prefixes.join(QStringLiteral(", ")).toStdString() << ") ";
    }
    *out << "]";
}

namespace {

// A machine as `ip link`, `ip addr` and `ip route` show it.
class Machine {
public:
    // Each builder method returns the machine for chaining. A link has to be added before its
    // addresses and routes, since those look up its index by name at the moment they are added.
    Machine &link(const QString &name, const QString &kind = {}, bool up = true) {
        // Indexes count from 1 in the order of adding, which leaves 0 free for "no such link".
        // Only the name "lo" makes a link a loopback here.
        records.links.push_back(
            LinkRecord{static_cast<int>(records.links.size()) + 1, name, kind, up, name == QLatin1String("lo")});
        return *this;
    }
    Machine &address(const QString &name, const QString &cidr) {
        const auto [ignored, prefix] = QHostAddress::parseSubnet(cidr);
        records.addresses.push_back(
            AddressRecord{indexOf(name), QHostAddress(cidr.section(QLatin1Char('/'), 0, 0)), prefix});
        return *this;
    }
    // A main-table route; "via" a gateway or on-link.
    Machine &route(const QString &destination, const QString &name, bool viaGateway) {
        // A route names a network, so here the masked address is the one to keep.
        const auto [network, prefix] = QHostAddress::parseSubnet(destination);
        records.routes.push_back(RouteRecord{indexOf(name), network, prefix, viaGateway});
        return *this;
    }
    // Adds one route per address family. Cases that need a single family, or an on-link default
    // route, call route() directly.
    Machine &defaultRoutes(const QString &name) {
        return route(QStringLiteral("0.0.0.0/0"), name, true).route(QStringLiteral("::/0"), name, true);
    }

    MachineRecords records;

private:
    int indexOf(const QString &name) const {
        const auto found = std::find_if(records.links.begin(), records.links.end(),
                                        [&name](const LinkRecord &link) { return link.name == name; });
        // A misspelt name gives index 0, which belongs to no link, rather than an error.
        return found == records.links.end() ? 0 : found->index;
    }
};

TEST(AttachedNetworks, AreTheOtherInterfacesNetworksBeyondTheFixedRangesAndTheGuestBridges) {
    const auto eth0 = QStringLiteral("eth0");
    struct Case {
        const char *name;
        Machine machine;
        // Order matters: IPv4 comes before IPv6 even when added last, and docker0 is expected
        // before virbr0 although virbr0 is added first.
        AttachedNetworks expected;
    };
    const std::vector<Case> cases{
        {"a home network: private IPv4, a global IPv6 prefix from the router",
         Machine()
             .link(eth0)
             .address(eth0, QStringLiteral("192.168.1.10/24"))
             .address(eth0, QStringLiteral("2001:db8:1::10/64"))
             .address(eth0, QStringLiteral("fe80::10/64"))
             .defaultRoutes(eth0)
             .route(QStringLiteral("192.168.1.0/24"), eth0, false)
             .route(QStringLiteral("2001:db8:1::/64"), eth0, false)
             .route(QStringLiteral("fe80::/64"), eth0, false),
         {{QStringLiteral("2001:db8:1::/64")}, {}}},
        {"a network on a public IPv4 range",
         Machine().link(eth0).address(eth0, QStringLiteral("198.51.100.2/24")).defaultRoutes(eth0),
         {{QStringLiteral("198.51.100.0/24")}, {}}},
        {"an IPv6 network announced on-link while the address itself is a /128 (DHCPv6)",
         Machine()
             .link(eth0)
             .address(eth0, QStringLiteral("2001:db8:2::5/128"))
             .route(QStringLiteral("2001:db8:2::/64"), eth0, false),
         {{QStringLiteral("2001:db8:2::/64")}, {}}},
        {"netmasks and on-link prefixes wider than /16 and /64 are left out, private ones are covered",
         Machine()
             .link(eth0)
             .address(eth0, QStringLiteral("100.64.0.5/10"))
             .address(eth0, QStringLiteral("44.1.2.3/15"))
             .address(eth0, QStringLiteral("198.51.7.1/16"))
             .address(eth0, QStringLiteral("172.20.0.5/12"))
             .address(eth0, QStringLiteral("2001:db8:3::5/56"))
             .address(eth0, QStringLiteral("fd12:3456::5/48"))
             .route(QStringLiteral("2000::/3"), eth0, false)
             .route(QStringLiteral("::/1"), eth0, false),
         {{QStringLiteral("198.51.0.0/16")}, {}}},
        {"routes through a gateway and IPv4 routes without an address of the interface are not on-link",
         Machine()
             .link(eth0)
             .route(QStringLiteral("2001:db8:9::/64"), eth0, true)
             .route(QStringLiteral("192.0.2.0/24"), eth0, false)
             .route(QStringLiteral("0.0.0.0/1"), eth0, true),
         {}},
        {"the loopback, the tunnel and links that are down count for nothing",
         Machine()
             .link(QStringLiteral("lo"))
             .address(QStringLiteral("lo"), QStringLiteral("127.0.0.1/8"))
             .address(QStringLiteral("lo"), QStringLiteral("2001:db8:7::1/64"))
             .link(QStringLiteral("velmor0"))
             .address(QStringLiteral("velmor0"), QStringLiteral("198.51.100.9/24"))
             .address(QStringLiteral("velmor0"), QStringLiteral("2001:db8:66::2/64"))
             .route(QStringLiteral("2001:db8:67::/64"), QStringLiteral("velmor0"), false)
             .link(QStringLiteral("wlan0"), {}, false)
             .address(QStringLiteral("wlan0"), QStringLiteral("203.0.113.9/24")),
         {}},
        {"each network once, none inside another, IPv4 first",
         Machine()
             .link(eth0)
             .link(QStringLiteral("eth1"))
             .address(eth0, QStringLiteral("2001:db8:1::10/64"))
             .address(QStringLiteral("eth1"), QStringLiteral("2001:db8:1::11/64"))
             .address(QStringLiteral("eth1"), QStringLiteral("2001:db8:1:0:1::1/80"))
             .route(QStringLiteral("2001:db8:1::/64"), eth0, false)
             .address(eth0, QStringLiteral("198.51.100.2/24")),
         {{QStringLiteral("198.51.100.0/24"), QStringLiteral("2001:db8:1::/64")}, {}}},
        {"a bridge with no default route through it is a guest bridge; one with any default route is the uplink",
         Machine()
             .link(QStringLiteral("virbr0"), QStringLiteral("bridge"))
             .address(QStringLiteral("virbr0"), QStringLiteral("192.168.122.1/24"))
             .address(QStringLiteral("virbr0"), QStringLiteral("fe80::1/64"))
             .link(QStringLiteral("docker0"), QStringLiteral("bridge"))
             .address(QStringLiteral("docker0"), QStringLiteral("172.17.0.1/16"))
             .address(QStringLiteral("docker0"), QStringLiteral("fd00:d0c::1/64"))
             .link(QStringLiteral("br0"), QStringLiteral("bridge"))
             .address(QStringLiteral("br0"), QStringLiteral("192.168.1.2/24"))
             .address(QStringLiteral("br0"), QStringLiteral("2001:db8:1::2/64"))
             .route(QStringLiteral("0.0.0.0/0"), QStringLiteral("br0"), true)
             .link(QStringLiteral("br1"), QStringLiteral("bridge"))
             .route(QStringLiteral("::/0"), QStringLiteral("br1"), true)
             .link(QStringLiteral("br2"), QStringLiteral("bridge"))
             .route(QStringLiteral("0.0.0.0/0"), QStringLiteral("br2"), false)
             .link(QStringLiteral("veth0"), QStringLiteral("veth"))
             .address(QStringLiteral("veth0"), QStringLiteral("10.10.0.1/24")),
         {{QStringLiteral("2001:db8:1::/64")},
          {GuestBridge{QStringLiteral("docker0"), {QStringLiteral("172.17.0.0/16"), QStringLiteral("fd00:d0c::/64")}},
           GuestBridge{QStringLiteral("virbr0"), {QStringLiteral("192.168.122.0/24")}}}}},
        {"a guest bridge's own networks follow the same limits and count as attached too",
         Machine()
             .link(QStringLiteral("virbr1"), QStringLiteral("bridge"))
             .address(QStringLiteral("virbr1"), QStringLiteral("44.0.0.1/8"))
             .address(QStringLiteral("virbr1"), QStringLiteral("10.0.0.1/8"))
             .address(QStringLiteral("virbr1"), QStringLiteral("2001:db8:5::1/64"))
             .address(QStringLiteral("virbr1"), QStringLiteral("2001:db8:6::1/60")),
         {{QStringLiteral("2001:db8:5::/64")},
          {GuestBridge{QStringLiteral("virbr1"), {QStringLiteral("10.0.0.0/8"), QStringLiteral("2001:db8:5::/64")}}}}},
        {"bridges that are down, the tunnel, or with a name no rule could hold are no guest bridges",
         Machine()
             .link(QStringLiteral("lxcbr0"), QStringLiteral("bridge"), false)
             .link(QStringLiteral("velmor0"), QStringLiteral("bridge"))
             .link(QStringLiteral("br\"x"), QStringLiteral("bridge"))
             .link(QStringLiteral("br x"), QStringLiteral("bridge")),
         {}},
    };
    for (const auto &c : cases) {
        // Adds the case's name to a failure message, which would otherwise point to the same line
        // for each case.
        SCOPED_TRACE(c.name);
        // The second argument names the tunnel's own interface, which is why velmor0 never appears
        // in a result, even as a bridge. A mismatch does not stop the remaining cases.
        EXPECT_EQ(attachedNetworksOf(c.machine.records, QStringLiteral("velmor0")), c.expected);
    }
}

// The dump of this process's own namespace, read only: whatever else it holds, it has its
// loopback, up, with 127.0.0.1/8.
TEST(AttachedNetworks, TheDumpReadsTheLinksAndAddressesOfTheNamespace) {
    const MachineRecords machine = readMachineRecords();
    // Searches by the flag rather than the name, so the name can be checked on its own below.
    const auto lo =
        std::find_if(machine.links.begin(), machine.links.end(), [](const LinkRecord &link) { return link.loopback; });
    // Has to be fatal, since the checks below dereference lo.
    ASSERT_NE(lo, machine.links.end());
    EXPECT_EQ(lo->name, QStringLiteral("lo"));
    EXPECT_TRUE(lo->up);
    // Looks for one match among all addresses, as the loopback may hold others, such as ::1.
    // Comparing linkIndex with the link's index also shows that both lists use the same numbering.
    EXPECT_TRUE(std::any_of(machine.addresses.begin(), machine.addresses.end(), [&lo](const AddressRecord &address) {
        return address.linkIndex == lo->index && address.address == QHostAddress(QStringLiteral("127.0.0.1")) &&
               address.prefix == 8;
    }));
}

} // namespace
} // namespace velmor::vpn_service
