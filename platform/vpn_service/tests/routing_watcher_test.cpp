/*
 * Builds netlink datagrams byte by byte, hands each to RoutingChangeReader::read and compares the
 * three flags that come back. notification() lays out the header, the body and an optional table
 * attribute, and route() uses it for the two ways a route can name its table. The flags stand, in
 * order, for a removed rule, a removed route, and a change of links, addresses or main-table
 * routes. Added rules, and routes added outside the main table, leave them all clear.
 */
#include "vpn_service/routing_watcher.h"

#include <QByteArray>

#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace velmor::vpn_service {
namespace {

// One notification as the kernel sends it: nlmsghdr, the family's header, then attributes, each
// padded to four bytes.
template<typename Header>
QByteArray notification(std::uint16_t type, const Header &body, std::optional<std::uint32_t> tableAttribute = {}) {
    QByteArray payload(reinterpret_cast<const char *>(&body), sizeof body);
    payload.append(static_cast<qsizetype>(NLMSG_ALIGN(payload.size())) - payload.size(), '\0');
    if (tableAttribute) {
        rtattr attr{};
        // The length covers the 4-byte attribute header and the 4-byte number, 8 in all, which is
        // already aligned, so no padding follows.
        attr.rta_len = RTA_LENGTH(sizeof(std::uint32_t));
        attr.rta_type = RTA_TABLE;
        payload.append(reinterpret_cast<const char *>(&attr), sizeof attr);
        payload.append(reinterpret_cast<const char *>(&*tableAttribute), sizeof(std::uint32_t));
    }
    nlmsghdr header{};
    // The total counts the header itself: a rule's 12-byte body gives 16 + 12 = 28.
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + payload.size());
    header.nlmsg_type = type;
    QByteArray out(reinterpret_cast<const char *>(&header), sizeof header);
    out += payload;
    return out;
}

QByteArray route(std::uint16_t type, std::uint32_t table) {
    rtmsg body{};
    body.rtm_family = AF_INET;
    // rtm_table is one byte wide. Table 200 fits and travels there; 51820 does not, so the byte
    // says RT_TABLE_UNSPEC and the attribute carries the number.
    body.rtm_table = static_cast<unsigned char>(table < 256 ? table : RT_TABLE_UNSPEC);
    return notification(type, body, table < 256 ? std::nullopt : std::optional<std::uint32_t>(table));
}

TEST(RoutingChangeReader, SaysWhatANotificationChanged) {
    fib_rule_hdr rule{};
    rule.family = AF_INET6;
    ifaddrmsg address{};
    address.ifa_family = AF_INET6;
    ifinfomsg link{};
    const struct {
        const char *name;
        QByteArray datagram;
        RoutingChanges expected;
    } cases[] = {
        {"a rule removed", notification(RTM_DELRULE, rule), {true, false, false}},
        {"a rule added", notification(RTM_NEWRULE, rule), {}},
        {"a route of a numbered table removed", route(RTM_DELROUTE, 51820), {false, true, false}},
        {"a route of table 200 removed", route(RTM_DELROUTE, 200), {false, true, false}},
        {"a route of that table added", route(RTM_NEWROUTE, 51820), {}},
        {"a route of the local table removed", route(RTM_DELROUTE, RT_TABLE_LOCAL), {}},
        {"a main-table route added", route(RTM_NEWROUTE, RT_TABLE_MAIN), {false, false, true}},
        {"a main-table route removed", route(RTM_DELROUTE, RT_TABLE_MAIN), {false, false, true}},
        {"an address added", notification(RTM_NEWADDR, address), {false, false, true}},
        {"an address removed", notification(RTM_DELADDR, address), {false, false, true}},
        {"a link changed", notification(RTM_NEWLINK, link), {false, false, true}},
        {"a link removed", notification(RTM_DELLINK, link), {false, false, true}},
        {"a rule and a route removed at once",
         notification(RTM_DELRULE, rule) + route(RTM_DELROUTE, 51820),
         {true, true, false}},
        {"a truncated message", notification(RTM_DELRULE, rule).first(10), {}},
    };
    // The truncated case keeps 10 bytes, fewer than the 16 of a netlink header, and must read as
    // no change.
    for (const auto &c : cases) {
        EXPECT_EQ(RoutingChangeReader::read(c.datagram), c.expected) << c.name;
    }
}

} // namespace
} // namespace velmor::vpn_service
