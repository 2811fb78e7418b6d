#pragma once

#include "vpn_service/network.h"

#include <QDBusConnection>

#include <QString>
#include <functional>

#include <memory>

namespace velmor::vpn_service {

// DNS through systemd-resolved (real installs in the machine's own namespace): the tunnel link
// gets the servers, the routing domain "~." (every lookup) and the default route; restore reverts
// the link. `service` is the bus name ("org.freedesktop.resolve1"; empty on a peer connection).
std::unique_ptr<DnsControl> makeResolvedDns(std::function<QDBusConnection()> bus, QString service);

// Whether resolv.conf hands lookups to resolved's stub (a link into /run/systemd/resolve/ or a
// nameserver 127.0.0.53 line).
bool resolvConfUsesResolved(const QString &resolvConfPath);

} // namespace velmor::vpn_service
