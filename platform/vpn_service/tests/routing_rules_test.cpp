#include "vpn_service/routing_rules.h"

#include "runtime/errors.h"

#include <QHostAddress>

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace velmor::vpn_service {
namespace {

constexpr std::uint32_t kTable = 51821;
constexpr std::uint32_t kMark = 51822;
constexpr std::uint32_t kEngine = kMark;

// Where the kernel's policy routing takes a packet, as it walks the rules by priority (the
// namespace's own main rule at 32766 last): "tunnel" when a rule looks in our table, whose route
// is the default into the tunnel; the main-table route that answers; or "none". A main-table
// route no longer than a rule's suppress_prefixlength does not answer, and the walk goes on.
QString routeOf(std::vector<PolicyRule> rules, const QStringList &mainRoutes, const QString &destination,
                std::uint32_t mark = 0) {
    const QHostAddress address(destination);
    const int family = address.protocol() == QAbstractSocket::IPv6Protocol ? AF_INET6 : AF_INET;
    rules.push_back(PolicyRule{family, 32766, QString(), RT_TABLE_MAIN, std::nullopt, 0, false, std::nullopt});
    std::stable_sort(rules.begin(), rules.end(),
                     [](const PolicyRule &a, const PolicyRule &b) { return a.priority < b.priority; });
    const auto contains = [&address](const QString &cidr) {
        return address.isInSubnet(QHostAddress::parseSubnet(cidr));
    };
    for (const PolicyRule &rule : rules) {
        if (rule.family != family) {
            continue;
        }
        bool match = rule.destination.isEmpty() || contains(rule.destination);
        match = match && (!rule.fwmark || ((mark ^ *rule.fwmark) & rule.fwmask) == 0);
        if (match == rule.invert) {
            continue;
        }
        if (rule.table == kTable) {
            return QStringLiteral("tunnel");
        }
        if (rule.table != RT_TABLE_MAIN) {
            continue;
        }
        QString best;
        int bestLength = -1;
        for (const QString &route : mainRoutes) {
            const int length = QHostAddress::parseSubnet(route).second;
            if (contains(route) && length > bestLength) {
                best = route;
                bestLength = length;
            }
        }
        if (best.isEmpty() || (rule.suppressPrefixLength && bestLength <= int(*rule.suppressPrefixLength))) {
            continue;
        }
        return best;
    }
    return QStringLiteral("none");
}

RulePlan laptopPlan() {
    RulePlan plan;
    plan.firstPriority = 32760;
    plan.table = kTable;
    plan.fwmark = kMark;
    plan.families = {AF_INET, AF_INET6};
    plan.tunnelAddresses = {QStringLiteral("10.66.0.2/24"), QStringLiteral("fd66::2/128")};
    plan.dnsServers = {QStringLiteral("10.66.0.1"), QStringLiteral("fd66::1")};
    plan.attachedNetworks = {QStringLiteral("100.64.5.0/24"), QStringLiteral("2001:db8:1::/64")};
    return plan;
}

// A full tunnel on a laptop whose LAN or DHCP server hands out routes of every width: public
// traffic and the tunnel's own addresses and DNS servers go into the tunnel whatever the main
// table holds; a local network (private, link-local, or attached to another interface) keeps
// only its own routes, none wider than itself; the engine's marked packets follow the main table,
// even to an address inside the tunnel's own networks.
TEST(TunnelRules, SendTheTunnelsOwnAddressesIntoItAndLetLocalNetworksKeepOnlyTheirOwnRoutes) {
    const QStringList lan4{QStringLiteral("0.0.0.0/0"), QStringLiteral("10.77.0.0/24")};
    const QStringList lan6{QStringLiteral("::/0"), QStringLiteral("fd77::/64")};
    struct Case {
        const char *name;
        QStringList mainRoutes;
        const char *destination;
        std::uint32_t mark;
        const char *expected;
    };
    const Case cases[] = {
        {"public, default route only", lan4, "198.51.100.7", 0, "tunnel"},
        {"public, a DHCP server's half-default", lan4 + QStringList{QStringLiteral("0.0.0.0/1")}, "8.8.8.8", 0,
         "tunnel"},
        {"the LAN itself", lan4, "10.77.0.3", 0, "10.77.0.0/24"},
        {"a private address only the default covers", lan4, "10.1.2.3", 0, "tunnel"},
        {"a private address under a /8 LAN route", lan4 + QStringList{QStringLiteral("10.0.0.0/8")}, "10.1.2.3", 0,
         "10.0.0.0/8"},
        {"the tunnel's DNS server under a /8 LAN route", lan4 + QStringList{QStringLiteral("10.0.0.0/8")}, "10.66.0.1",
         0, "tunnel"},
        {"an address of the tunnel's /24 under a /8 LAN route", lan4 + QStringList{QStringLiteral("10.0.0.0/8")},
         "10.66.0.77", 0, "tunnel"},
        {"the tunnel's DNS server under a route as long as its own", lan4 + QStringList{QStringLiteral("10.66.0.1/32")},
         "10.66.0.1", 0, "tunnel"},
        {"the tunnel's IPv6 DNS server under fc00::/7", lan6 + QStringList{QStringLiteral("fc00::/7")}, "fd66::1", 0,
         "tunnel"},
        {"a unique local address under fc00::/7", lan6 + QStringList{QStringLiteral("fc00::/7")}, "fd12::5", 0,
         "fc00::/7"},
        {"the IPv6 LAN itself", lan6, "fd77::3", 0, "fd77::/64"},
        {"an attached network's own route", lan4 + QStringList{QStringLiteral("100.64.5.0/24")}, "100.64.5.9", 0,
         "100.64.5.0/24"},
        {"a route wider than the attached network", lan4 + QStringList{QStringLiteral("100.64.0.0/10")}, "100.64.5.9",
         0, "tunnel"},
        {"an attached IPv6 network's own route", lan6 + QStringList{QStringLiteral("2001:db8:1::/64")}, "2001:db8:1::5",
         0, "2001:db8:1::/64"},
        {"the engine's UDP to a public endpoint", lan4, "198.51.100.7", kEngine, "0.0.0.0/0"},
        {"the engine's UDP to an endpoint in the tunnel's own /24", lan4, "10.66.0.9", kEngine, "0.0.0.0/0"},
        {"the engine's UDP to an IPv6 endpoint", lan6, "2001:db8:77::7", kEngine, "::/0"},
        {"another program's mark", lan4, "198.51.100.7", 0x1234, "tunnel"},
    };
    const auto rules = tunnelRules(laptopPlan());
    for (const Case &c : cases) {
        EXPECT_EQ(routeOf(rules, c.mainRoutes, QLatin1String(c.destination), c.mark).toStdString(), c.expected)
            << c.name;
    }
}

// One contiguous band from the first priority, every rule before the namespace's main rule; the
// rule that sends everything into the tunnel comes last in each family, so nothing goes there
// before the exceptions are in place.
TEST(TunnelRules, TakeFourPrioritiesFromTheFirstAndSendEverythingIntoTheTunnelLast) {
    for (const std::uint32_t first : {32760U, 1000U, 32762U}) {
        RulePlan plan = laptopPlan();
        plan.firstPriority = first;
        const auto rules = tunnelRules(plan);
        std::vector<std::uint32_t> priorities;
        for (const PolicyRule &rule : rules) {
            priorities.push_back(rule.priority);
        }
        EXPECT_EQ(*std::min_element(priorities.begin(), priorities.end()), first);
        EXPECT_EQ(*std::max_element(priorities.begin(), priorities.end()), first + 3);
        for (const int family : {AF_INET, AF_INET6}) {
            std::vector<PolicyRule> own;
            std::copy_if(rules.begin(), rules.end(), std::back_inserter(own),
                         [family](const PolicyRule &rule) { return rule.family == family; });
            ASSERT_FALSE(own.empty());
            EXPECT_EQ(describe(own.back()).toStdString(),
                      describe(PolicyRule{family, first + 3, QString(), kTable, kMark, 0xffffffffU, true, std::nullopt})
                          .toStdString());
            EXPECT_TRUE(std::is_sorted(own.begin(), own.end(), [](const PolicyRule &a, const PolicyRule &b) {
                return a.priority < b.priority;
            }));
        }
    }
}

// The networks attached to the machine's other interfaces: each usable one is one more local
// network of its family, no wider than itself; the rest adds nothing.
TEST(TunnelRules, AddOneLocalNetworkRuleForEachUsableAttachedNetwork) {
    struct Case {
        const char *name;
        QStringList attached;
        QStringList added; // the rules beyond those without attached networks
    };
    const Case cases[] = {
        {"none", {}, {}},
        {"a LAN of each family",
         {QStringLiteral("100.64.5.0/24"), QStringLiteral("2001:db8:1::/64")},
         {QStringLiteral("32762: from all to 100.64.5.0/24 lookup main suppress_prefixlength 23"),
          QStringLiteral("32762: from all to 2001:db8:1::/64 lookup main suppress_prefixlength 63")}},
        {"a point-to-point address",
         {QStringLiteral("198.51.100.1/32")},
         {QStringLiteral("32762: from all to 198.51.100.1/32 lookup main suppress_prefixlength 31")}},
        {"the same network twice, and one of the fixed list",
         {QStringLiteral("100.64.5.0/24"), QStringLiteral("100.64.5.0/24"), QStringLiteral("192.168.0.0/16")},
         {QStringLiteral("32762: from all to 100.64.5.0/24 lookup main suppress_prefixlength 23")}},
        {"a whole family, a text that is no network",
         {QStringLiteral("0.0.0.0/0"), QStringLiteral("example.org/24")},
         {}},
    };
    RulePlan plan = laptopPlan();
    plan.attachedNetworks.clear();
    const auto base = tunnelRules(plan);
    for (const Case &c : cases) {
        plan.attachedNetworks = c.attached;
        QStringList added;
        for (const PolicyRule &rule : tunnelRules(plan)) {
            if (std::find(base.begin(), base.end(), rule) == base.end()) {
                added << describe(rule);
            }
        }
        EXPECT_EQ(added, c.added) << c.name;
    }
    // A family whose default route does not go into the tunnel gets no rule at all.
    plan.families = {AF_INET};
    plan.attachedNetworks = {QStringLiteral("2001:db8:1::/64")};
    for (const PolicyRule &rule : tunnelRules(plan)) {
        EXPECT_EQ(rule.family, AF_INET) << describe(rule).toStdString();
    }
}

// What a start removes: at our priorities, the shapes any version of the service made (an
// earlier one looked up the main table without a destination and used the configured 51820),
// naming a table or mark a run used; nothing of another program's, here or at other priorities.
TEST(LeftByTunnel, IsEveryShapeOfOursAtOurPrioritiesAndNothingElse) {
    const std::vector<std::uint32_t> tables{51820, 51823};
    const std::vector<std::uint32_t> marks{51820, 51824};
    const auto main = RT_TABLE_MAIN;
    struct Case {
        const char *name;
        PolicyRule rule;
        bool ours;
    };
    const Case cases[] = {
        {"an earlier version's rule without a destination",
         {AF_INET, 32760, QString(), main, std::nullopt, 0, false, 0},
         true},
        {"an earlier version's inverted mark rule",
         {AF_INET6, 32761, QString(), 51820, 51820, 0xffffffffU, true},
         true},
        {"a local network's rule",
         {AF_INET, 32762, QStringLiteral("10.0.0.0/8"), main, std::nullopt, 0, false, 7},
         true},
        {"the engine's rule with the mark taken last", {AF_INET, 32760, QString(), main, 51824, 0xffffffffU}, true},
        {"the tunnel's own address", {AF_INET, 32761, QStringLiteral("10.66.0.1/32"), 51823}, true},
        {"the same shape at another priority", {AF_INET, 32000, QString(), main, std::nullopt, 0, false, 0}, false},
        {"the same shape just after ours", {AF_INET, 32764, QString(), main, std::nullopt, 0, false, 0}, false},
        {"another program's table at our priority", {AF_INET, 32761, QStringLiteral("192.0.2.0/24"), 100}, false},
        {"another program's mark at our priority", {AF_INET, 32763, QString(), 200, 0x1234, 0xffffffffU, true}, false},
        {"the main table without suppress_prefixlength", {AF_INET, 32762, QStringLiteral("10.0.0.0/8"), main}, false},
        {"our shape with a selector we never use",
         {AF_INET, 32760, QString(), main, std::nullopt, 0, false, 0, true},
         false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(leftByTunnel(c.rule, 32760, tables, marks), c.ours) << c.name;
    }
}

// A table is free when no route is in it and no rule names it; a mark when no rule's fwmark
// selector matches it. wg-quick takes 51820 of both; the kernel's own tables are never taken.
TEST(FreeRouting, TakesTheFirstTableAndMarkFromTheConfiguredOnesThatNothingUses) {
    const PolicyRule wgQuick{AF_INET, 32765, QString(), 51820, 51820, 0xffffffffU, true};
    const PolicyRule wgQuickMain{AF_INET, 32764, QString(), RT_TABLE_MAIN, std::nullopt, 0, false, 0};
    EXPECT_EQ(freeTable(51820, {}, {}), 51820u);
    EXPECT_EQ(freeMark(51820, {}), 51820u);
    EXPECT_EQ(freeTable(51820, {wgQuick, wgQuickMain}, {51820}), 51821u);
    EXPECT_EQ(freeMark(51820, {wgQuick, wgQuickMain}), 51821u);
    // A table with a route and no rule, one named by a rule only, the next of each free.
    EXPECT_EQ(freeTable(51820, {PolicyRule{AF_INET6, 100, QString(), 51821}}, {51820, 254}), 51822u);
    // Marks matched through a mask: 0xca6c/0xfffffffc covers 51820 to 51823; Tailscale's
    // 0x80000/0xff0000 none of those.
    EXPECT_EQ(freeMark(51820, {PolicyRule{AF_INET, 100, QString(), 300, 0xca6cU, 0xfffffffcU}}), 51824u);
    EXPECT_EQ(freeMark(51820, {PolicyRule{AF_INET, 100, QString(), 52, 0x80000U, 0xff0000U}}), 51820u);
    EXPECT_EQ(freeTable(253, {}, {}), 256u);
    EXPECT_THROW(freeMark(0xfffffffeU, {PolicyRule{AF_INET, 1, QString(), 300, 0xfffffffeU, 0xfffffffeU}}),
                 runtime::PlatformError);
}

} // namespace
} // namespace velmor::vpn_service
