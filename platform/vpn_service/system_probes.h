#pragma once

#include "runtime/async.h"
#include "runtime/scheduler.h"

#include <QString>
#include <QStringList>

#include <functional>

#include <optional>

namespace velmor::vpn_service {

// Round trip to `host` in milliseconds: an ICMP echo when we may open raw sockets (root), else
// the time a TCP connection to port 443 takes to be accepted or refused. nullopt when nothing
// answered within `limit` (the name lookup included) or the host does not resolve.
runtime::Task<std::optional<int>> measureLatency(QString host, runtime::Duration limit);

enum class LinkKind { other, wireguard, tunnel };

// WireGuard (its device type) or TUN/TAP (tun_flags) as sysfs tells; other when it cannot tell.
LinkKind linkKind(const QString &interfaceName);

// The public addresses whose routes tell where this machine's traffic leaves (nothing is sent).
const QStringList &publicProbeAddresses();

struct RouteView {
    // The interface a packet to the address would leave through; none without a route.
    std::function<std::optional<QString>(const QString &address)> route;
    std::function<LinkKind(const QString &interfaceName)> kind;
};

// Another VPN carries this machine's traffic: the route to a public address of either family
// leaves through a WireGuard or TUN/TAP interface other than ours. A lookup that fails counts as
// no answer for its family.
bool otherVpnCarriesTraffic(const QString &ourInterface, const RouteView &view);

} // namespace velmor::vpn_service
