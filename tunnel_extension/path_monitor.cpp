/*
 * Boils the kernel's links and routes down to one NetworkPath and hands it to the handler when it
 * differs from the last one delivered. A long-lived netlink socket, opened by start(), only
 * signals that something changed; changed() throws its messages away and calls read(), which takes
 * a full snapshot over a short-lived socket of its own. The path delivered last is kept in last_,
 * so kernel events that leave the result the same go no further. When the subscription cannot be
 * set up, the first delivery still happens but no later ones follow.
 */
#include "path_monitor.h"

#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <netlink/netlink.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>

#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <limits>
#include <map>

namespace velmor::tunnel {
namespace {

struct SocketDeleter {
    void operator()(nl_sock *socket) const { nl_socket_free(socket); }
};
struct CacheDeleter {
    void operator()(nl_cache *cache) const { nl_cache_free(cache); }
};
using SocketPtr = std::unique_ptr<nl_sock, SocketDeleter>;
using CachePtr = std::unique_ptr<nl_cache, CacheDeleter>;

// Null when either step fails; a socket that was allocated but not connected is freed by its
// SocketPtr on the way out.
SocketPtr connectedSocket() {
    SocketPtr socket(nl_socket_alloc());
    if (!socket || nl_connect(socket.get(), NETLINK_ROUTE) < 0) {
        return nullptr;
    }
    return socket;
}

// Empty when the file cannot be opened or has no DEVTYPE line. The prefix is 8 characters long, so
// "DEVTYPE=wlan" yields "wlan".
QString ueventDevType(const QString &interfaceDir) {
    QFile file(interfaceDir + QStringLiteral("/uevent"));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    for (const QByteArray &line : file.read(4096).split('\n')) {
        if (line.startsWith("DEVTYPE=")) {
            return QString::fromLatin1(line.mid(8).trimmed());
        }
    }
    return {};
}

} // namespace

QString NetworkPath::statusName(Status status) {
    switch (status) {
    case Status::satisfied:
        return QStringLiteral("satisfied");
    case Status::unsatisfied:
        return QStringLiteral("unsatisfied");
    case Status::requiresConnection:
        return QStringLiteral("requiresConnection");
    }
    return QString();
}

// The order matters: Wi-Fi devices usually report ARPHRD_ETHER too, and so can WWAN ones, so
// testing the link type first would call them "ethernet".
QString interfaceTypeOf(const QString &sysClassNet, const QString &name, int arpType) {
    const QString dir = sysClassNet + QLatin1Char('/') + name;
    const QString devType = ueventDevType(dir);
    if (devType == QLatin1String("wlan") || QFileInfo::exists(dir + QStringLiteral("/wireless")) ||
        QFileInfo::exists(dir + QStringLiteral("/phy80211"))) {
        return QStringLiteral("wifi");
    }
    if (devType == QLatin1String("wwan")) {
        return QStringLiteral("cellular");
    }
    if (arpType == ARPHRD_ETHER) {
        return QStringLiteral("ethernet");
    }
    return QStringLiteral("other");
}

// Members are destroyed in reverse order, so the notifier goes before the socket whose descriptor
// it watches.
struct RtnetlinkPathMonitor::Subscription {
    SocketPtr socket;
    std::unique_ptr<QSocketNotifier> notifier;
};

RtnetlinkPathMonitor::RtnetlinkPathMonitor(QString ownInterface, runtime::Scheduler &scheduler, QString sysClassNet)
    : ownInterface_(std::move(ownInterface)),
      scheduler_(scheduler),
      sysClassNet_(std::move(sysClassNet)) {}

RtnetlinkPathMonitor::~RtnetlinkPathMonitor() {
    cancel();
}

void RtnetlinkPathMonitor::start(Handler handler) {
    cancel();
    handler_ = std::move(handler);
    auto subscription = std::make_unique<Subscription>();
    subscription->socket = connectedSocket();
    if (subscription->socket) {
        // Multicast notifications answer no request of ours, so their sequence numbers would fail
        // libnl's check.
        nl_socket_disable_seq_check(subscription->socket.get());
        // The trailing 0 ends the variadic list of groups.
        if (nl_socket_add_memberships(subscription->socket.get(), RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR,
                                      RTNLGRP_IPV6_IFADDR, RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE, 0) == 0 &&
            nl_socket_set_nonblocking(subscription->socket.get()) == 0) {
            subscription->notifier =
                std::make_unique<QSocketNotifier>(nl_socket_get_fd(subscription->socket.get()), QSocketNotifier::Read);
            QObject::connect(subscription->notifier.get(), &QSocketNotifier::activated, subscription->notifier.get(),
                             [this] { changed(); });
        }
    }
    subscription_ = std::move(subscription);
    // Like the platform's monitor: the first path comes right after the start, even unchanged.
    first_ = scheduler_.schedule(runtime::Duration::zero(), [this] {
        // A failed read counts as the default path, which is unsatisfied. last_ is set before the
        // handler runs, so later changes are compared with what was delivered here.
        last_ = read().value_or(NetworkPath{});
        if (auto handler = handler_) { // the handler may cancel this monitor
            handler(*last_);
        }
    });
}

// Forgetting last_ as well keeps a later start() from comparing its paths with those of an earlier
// run.
void RtnetlinkPathMonitor::cancel() {
    first_.cancel();
    subscription_.reset();
    handler_ = nullptr;
    last_.reset();
}

void RtnetlinkPathMonitor::changed() {
    if (!subscription_ || !subscription_->socket) {
        return;
    }
    // One re-read answers however many messages a change produced; ENOBUFS (dropped messages)
    // is covered by the re-read too.
    const int fd = nl_socket_get_fd(subscription_->socket.get());
    char buffer[8192];
    // The socket is emptied before the snapshot is taken, not after: a change arriving in between
    // then raises a new event, while draining afterwards could discard the message of a change the
    // snapshot missed. Leftover data would keep waking the notifier.
    for (;;) {
        const ssize_t received = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (received > 0 || (received < 0 && (errno == EINTR || errno == ENOBUFS))) {
            continue;
        }
        break;
    }
    if (first_.isActive()) {
        return; // the first delivery reads the newest state anyway
    }
    const NetworkPath path = read().value_or(NetworkPath{});
    if (last_ && *last_ == path) {
        return;
    }
    last_ = path;
    if (handler_) {
        auto handler = handler_; // the handler may cancel this monitor
        handler(path);
    }
}

// Uses its own socket so that dump replies do not mix with the notifications on the subscribed
// one. An empty result means the kernel could not be asked; having no default route is a valid
// answer with status unsatisfied.
std::optional<NetworkPath> RtnetlinkPathMonitor::read() const {
    const SocketPtr socket = connectedSocket();
    if (!socket) {
        return std::nullopt;
    }
    nl_cache *rawLinks = nullptr;
    nl_cache *rawRoutes = nullptr;
    if (rtnl_link_alloc_cache(socket.get(), AF_UNSPEC, &rawLinks) < 0) {
        return std::nullopt;
    }
    const CachePtr links(rawLinks);
    if (rtnl_route_alloc_cache(socket.get(), AF_UNSPEC, 0, &rawRoutes) < 0) {
        return std::nullopt;
    }
    const CachePtr routes(rawRoutes);

    struct Link {
        QString name;
        int arpType = 0;
        bool usable = false;
    };
    // Next hops name their link by index, hence the key.
    std::map<int, Link> byIndex;
    for (nl_object *object = nl_cache_get_first(links.get()); object != nullptr; object = nl_cache_get_next(object)) {
        auto *link = reinterpret_cast<rtnl_link *>(object);
        const unsigned flags = rtnl_link_get_flags(link);
        const char *name = rtnl_link_get_name(link);
        byIndex[rtnl_link_get_ifindex(link)] =
            Link{QString::fromLocal8Bit(name != nullptr ? name : ""), static_cast<int>(rtnl_link_get_arptype(link)),
                 (flags & IFF_UP) != 0 && (flags & IFF_LOWER_UP) != 0 && (flags & IFF_LOOPBACK) == 0};
    }

    const Link *best = nullptr;
    std::uint32_t bestMetric = std::numeric_limits<std::uint32_t>::max();
    for (nl_object *object = nl_cache_get_first(routes.get()); object != nullptr; object = nl_cache_get_next(object)) {
        auto *route = reinterpret_cast<rtnl_route *>(object);
        nl_addr *destination = rtnl_route_get_dst(route);
        // A default route shows up either without a destination or with prefix length 0, so both
        // pass. The unicast test drops blackhole and unreachable defaults, which carry no traffic.
        if (rtnl_route_get_table(route) != RT_TABLE_MAIN || rtnl_route_get_type(route) != RTN_UNICAST ||
            (destination != nullptr && nl_addr_get_prefixlen(destination) != 0)) {
            continue;
        }
        const std::uint32_t metric = rtnl_route_get_priority(route);
        // A multipath route has several next hops, and one dead hop must not rule out the others.
        for (int i = 0; i < rtnl_route_get_nnexthops(route); ++i) {
            rtnl_nexthop *hop = rtnl_route_nexthop_n(route, i);
            if ((rtnl_route_nh_get_flags(hop) & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) != 0) {
                continue;
            }
            const auto found = byIndex.find(rtnl_route_nh_get_ifindex(hop));
            if (found == byIndex.end() || !found->second.usable || found->second.name == ownInterface_) {
                continue;
            }
            // With Ethernet at metric 100 and Wi-Fi at 600, Ethernet wins; once its carrier is
            // lost it was skipped above and Wi-Fi is chosen. On a tie the first one found stays.
            // The null test lets a route with the highest possible metric win when it is alone.
            if (best == nullptr || metric < bestMetric) {
                best = &found->second;
                bestMetric = metric;
            }
        }
    }

    NetworkPath path;
    if (best != nullptr) {
        path.status = NetworkPath::Status::satisfied;
        path.interfaceName = best->name;
        path.interfaceType = interfaceTypeOf(sysClassNet_, best->name, best->arpType);
    }
    return path;
}

} // namespace velmor::tunnel
