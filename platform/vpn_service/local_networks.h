#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <vector>

namespace velmor::vpn_service {

// A bridge of this machine with its guests (virtual machines, containers) behind it: a bridge
// through which no default route of the main table leaves. One that holds a default route is the
// uplink (a physical interface enslaved to it) and is no guest bridge.
struct GuestBridge {
    QString name;
    // Its own networks, canonical "network/prefix"; link-local ones are left out (every bridge
    // has them).
    QStringList prefixes;
    bool operator==(const GuestBridge &) const = default;
};

// What is attached to the machine besides the tunnel: the local networks beyond the fixed private
// and link-local ranges, and the guest bridges.
struct AttachedNetworks {
    // Prefixes on-link on the other interfaces that the fixed ranges do not cover, canonical
    // "network/prefix", none inside another, IPv4 first.
    QStringList prefixes;
    QList<GuestBridge> guestBridges; // by name
    bool operator==(const AttachedNetworks &) const = default;
};

// The fixed local ranges: private and link-local, both families.
const QStringList &privateAndLinkLocalRanges();

// What an rtnetlink dump tells of the machine.
struct LinkRecord {
    int index = 0;
    QString name;
    QString kind; // IFLA_INFO_KIND ("bridge", "veth", ...), empty for a plain device
    bool up = false;
    bool loopback = false;
};
struct AddressRecord {
    int linkIndex = 0;
    QHostAddress address; // of a point-to-point link: its peer
    int prefix = 0;
};
// A unicast route of the main table, one record per next hop.
struct RouteRecord {
    int linkIndex = 0;
    QHostAddress destination; // of the route's family; "0.0.0.0" / "::" for a default route
    int prefix = 0;
    bool viaGateway = false;
};
struct MachineRecords {
    std::vector<LinkRecord> links;
    std::vector<AddressRecord> addresses;
    std::vector<RouteRecord> routes;
};

// The attached networks of those records. Links that are down, the loopback and the tunnel
// interface count for nothing. An IPv4 network is an address's own prefix; an IPv6 one is an
// address's prefix or a route of the main table without a gateway (on-link, as router
// advertisements announce them). Networks wider than /16 (IPv4) or /64 (IPv6) are left out
// unless they lie inside the fixed ranges: the interface's netmask and the advertised on-link
// prefixes come from a DHCP server or a router of the network, and a short one would take a
// large share of the internet around the tunnel.
AttachedNetworks attachedNetworksOf(const MachineRecords &machine, const QString &tunnelInterface);

// The machine's links, addresses and main-table routes, read over rtnetlink in this network
// namespace. Throws PlatformError when netlink fails.
MachineRecords readMachineRecords();

inline AttachedNetworks readAttachedNetworks(const QString &tunnelInterface) {
    return attachedNetworksOf(readMachineRecords(), tunnelInterface);
}

} // namespace velmor::vpn_service
