/*
 * Boils rtnetlink datagrams down to three flags and hands them on a batch at a time. The
 * listener's first callback parses a datagram with the static reader and ORs the result into
 * batch_, the second marks everything as changed, and the third empties batch_ and calls the
 * consumer if a flag is set. The parser copies each struct out with memcpy, since the buffer need
 * not be aligned for it, and stops at the first length that does not fit.
 */
#include "vpn_service/routing_watcher.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <utility>

namespace velmor::vpn_service {

namespace {

// The table of a route message: RTA_TABLE where present (tables above 255), else the header's.
std::uint32_t routeTable(QByteArrayView payload) {
    // The caller has already checked that the payload holds a whole rtmsg; this copy relies on it.
    rtmsg header{};
    std::memcpy(&header, payload.data(), sizeof header);
    std::uint32_t table = header.rtm_table;
    auto at = static_cast<qsizetype>(NLMSG_ALIGN(sizeof(rtmsg)));
    while (at + static_cast<qsizetype>(sizeof(rtattr)) <= payload.size()) {
        rtattr attr{};
        std::memcpy(&attr, payload.data() + at, sizeof attr);
        // A zero length would keep `at` where it is and loop for ever, and one past the end would
        // read outside the payload. The table found so far then stands.
        if (attr.rta_len < sizeof(rtattr) || at + attr.rta_len > payload.size()) {
            break;
        }
        // RTA_LENGTH(4) is 8: four bytes of attribute header and four of table number.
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
        // The same two checks as for attributes. They also keep the subtraction below from going
        // negative, because NLMSG_HDRLEN equals the header's size.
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
        // Only a removal counts; an added rule falls through to default.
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
        // Messages start on four-byte boundaries, so a length of 30 moves on by 32.
        at += NLMSG_ALIGN(header.nlmsg_len);
    }
    return changes;
}

RoutingWatcher::RoutingWatcher(std::function<void(RoutingChanges)> changed,
                               std::function<void(const QString &line)> log)
    : changed_(std::move(changed)),
      listener_(NETLINK_ROUTE,
                {RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR, RTNLGRP_IPV4_RULE, RTNLGRP_IPV6_RULE,
                 RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE},
                QStringLiteral("routing changes"),
                NetlinkListener::Handlers{[this](QByteArrayView datagram) {
                                              const RoutingChanges read = RoutingChangeReader::read(datagram);
                                              batch_.rulesRemoved = batch_.rulesRemoved || read.rulesRemoved;
                                              batch_.tableRoutesRemoved =
                                                  batch_.tableRoutesRemoved || read.tableRoutesRemoved;
                                              batch_.attachments = batch_.attachments || read.attachments;
                                          },
                                          [this] {
                                              batch_ = RoutingChanges{true, true, true};
                                          },
                                          [this] {
                                              // The batch is emptied before the consumer runs, so
                                              // the next one starts from nothing whatever the
                                              // consumer does.
                                              const RoutingChanges changes = std::exchange(batch_, {});
                                              if (changes.any() && changed_) {
                                                  changed_(changes);
                                              }
                                          }},
                std::move(log)) {}

} // namespace velmor::vpn_service
