#pragma once

#include "runtime/async.h"
#include "runtime/scheduler.h"

#include <QString>

#include <optional>

namespace velmor::vpn_service {

// Round trip to `host` in milliseconds: an ICMP echo when we may open raw sockets (root), else
// the time a TCP connection to port 443 takes to be accepted or refused. nullopt when nothing
// answered within `limit` (the name lookup included) or the host does not resolve.
runtime::Task<std::optional<int>> measureLatency(QString host, runtime::Duration limit);

// Another VPN as far as the service can see one: a tunnel (TUN/TAP) or WireGuard interface other
// than ours that is up.
bool otherVpnInterfaceUp(const QString &ourInterface);

} // namespace velmor::vpn_service
