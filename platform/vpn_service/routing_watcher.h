#pragma once

#include "vpn_service/netlink_listener.h"

#include <QByteArrayView>
#include <QString>

#include <functional>

namespace velmor::vpn_service {

// What the kernel's routing notifications of one read said changed.
struct RoutingChanges {
    // A policy rule of either family went (`ip rule flush`, systemd-networkd dropping foreign rules).
    bool rulesRemoved = false;
    // A route of a table other than main and local went (a table of policy routing, ours among them).
    bool tableRoutesRemoved = false;
    // A link or an address came, changed or went, or a route of the main table did: what counts
    // as attached to the machine may differ now.
    bool attachments = false;
    bool any() const { return rulesRemoved || tableRoutesRemoved || attachments; }
    bool operator==(const RoutingChanges &) const = default;
};

// Reads rtnetlink notifications (links, addresses, rules and routes of both families).
class RoutingChangeReader {
public:
    // One datagram of the socket.
    static RoutingChanges read(QByteArrayView datagram);
};

// Follows those notifications in the event loop and calls `changed` once per batch read. No
// process is told apart: the consumer puts back what it still wants, which is idempotent, so its
// own changes cost one more look and nothing else. When the kernel dropped notifications (the
// socket overran), everything counts as changed.
class RoutingWatcher {
public:
    RoutingWatcher(std::function<void(RoutingChanges)> changed, std::function<void(const QString &line)> log);

    // Joins the groups; false (logged) when the kernel refuses.
    bool start() { return listener_.start(); }

private:
    std::function<void(RoutingChanges)> changed_;
    RoutingChanges batch_;
    NetlinkListener listener_;
};

} // namespace velmor::vpn_service
