#include "vpn_service/routing_watcher.h"

#include <QSocketNotifier>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmor::vpn_service {

namespace {

// The table of a route message: RTA_TABLE where present (tables above 255), else the header's.
std::uint32_t routeTable(QByteArrayView payload) {
    rtmsg header{};
    std::memcpy(&header, payload.data(), sizeof header);
    std::uint32_t table = header.rtm_table;
    auto at = static_cast<qsizetype>(NLMSG_ALIGN(sizeof(rtmsg)));
    while (at + static_cast<qsizetype>(sizeof(rtattr)) <= payload.size()) {
        rtattr attr{};
        std::memcpy(&attr, payload.data() + at, sizeof attr);
        if (attr.rta_len < sizeof(rtattr) || at + attr.rta_len > payload.size()) {
            break;
        }
        if (attr.rta_type == RTA_TABLE && attr.rta_len >= RTA_LENGTH(sizeof(std::uint32_t))) {
            std::memcpy(&table, payload.data() + at + RTA_LENGTH(0), sizeof table);
        }
        at += RTA_ALIGN(attr.rta_len);
    }
    return table;
}

} // namespace

RoutingChanges RoutingChangeReader::read(QByteArrayView datagram) {
    RoutingChanges changes;
    qsizetype at = 0;
    while (at + static_cast<qsizetype>(sizeof(nlmsghdr)) <= datagram.size()) {
        nlmsghdr header{};
        std::memcpy(&header, datagram.data() + at, sizeof header);
        if (header.nlmsg_len < sizeof(nlmsghdr) || at + header.nlmsg_len > datagram.size()) {
            break;
        }
        const QByteArrayView payload = datagram.sliced(at + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
        switch (header.nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
        case RTM_NEWADDR:
        case RTM_DELADDR:
            changes.attachments = true;
            break;
        case RTM_DELRULE:
            changes.rulesRemoved = true;
            break;
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
            if (payload.size() >= static_cast<qsizetype>(sizeof(rtmsg))) {
                const std::uint32_t table = routeTable(payload);
                if (table == RT_TABLE_MAIN) {
                    changes.attachments = true;
                } else if (header.nlmsg_type == RTM_DELROUTE && table != RT_TABLE_LOCAL) {
                    changes.tableRoutesRemoved = true;
                }
            }
            break;
        default:
            break;
        }
        at += NLMSG_ALIGN(header.nlmsg_len);
    }
    return changes;
}

RoutingWatcher::RoutingWatcher(std::function<void(RoutingChanges)> changed,
                               std::function<void(const QString &line)> log)
    : changed_(std::move(changed)),
      log_(std::move(log)) {}

RoutingWatcher::~RoutingWatcher() {
    notifier_.reset();
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool RoutingWatcher::start() {
    const auto refuse = [this](const char *what) {
        const int error = errno;
        if (log_) {
            log_(QStringLiteral("cannot follow routing changes (%1): %2")
                     .arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(error))));
        }
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        return false;
    };
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd_ < 0) {
        return refuse("socket");
    }
    // A link going down announces each of its routes: room for many before the socket overruns.
    const int size = 4 * 1024 * 1024;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        return refuse("bind");
    }
    for (const int group : {RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR, RTNLGRP_IPV4_RULE,
                            RTNLGRP_IPV6_RULE, RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE}) {
        if (::setsockopt(fd_, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
            return refuse("group");
        }
    }
    buffer_.resize(64 * 1024);
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { readPending(); });
    return true;
}

void RoutingWatcher::readPending() {
    RoutingChanges changes;
    for (;;) {
        const ssize_t received = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        if (received > 0) {
            const RoutingChanges read = RoutingChangeReader::read(QByteArrayView(buffer_.data(), received));
            changes.rulesRemoved = changes.rulesRemoved || read.rulesRemoved;
            changes.tableRoutesRemoved = changes.tableRoutesRemoved || read.tableRoutesRemoved;
            changes.attachments = changes.attachments || read.attachments;
            continue;
        }
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received < 0 && errno == ENOBUFS) {
            if (log_) {
                log_(QStringLiteral("routing notifications were lost; everything counts as changed"));
            }
            changes = RoutingChanges{true, true, true};
            continue;
        }
        break;
    }
    if (changes.any() && changed_) {
        changed_(changes);
    }
}

} // namespace velmor::vpn_service
