#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace velmor::vpn_service {

// A policy routing rule in the fields the tunnel's rules use.
struct PolicyRule {
    int family = 0; // AF_INET or AF_INET6
    std::uint32_t priority = 0;
    QString destination; // "network/prefix"; empty: every address
    std::uint32_t table = 0;
    std::optional<std::uint32_t> fwmark;
    std::uint32_t fwmask = 0;
    bool invert = false;
    std::optional<std::uint32_t> suppressPrefixLength;
    // A selector or an action beyond the fields above, which the tunnel's rules never have.
    bool more = false;
    bool operator==(const PolicyRule &) const = default;
};

// The rule as `ip rule` shows it, for logs and tests: "32763: not from all fwmark 0xca6c lookup 51820".
QString describe(const PolicyRule &rule);

// What the rules of a full tunnel follow.
struct RulePlan {
    std::uint32_t firstPriority = 32760;
    std::uint32_t table = 51820;
    std::uint32_t fwmark = 51820;
    // The families whose default route goes into the tunnel; the others get no rule.
    std::vector<int> families;
    // The tunnel's interface addresses ("address/prefix") and DNS servers (addresses).
    QStringList tunnelAddresses;
    QStringList dnsServers;
    // The networks attached to the machine's other interfaces ("network/prefix").
    QStringList attachedNetworks;
};

// The priorities the rules take, from the first on.
inline constexpr std::uint32_t kTunnelRulePriorities = 4;

// The rules of a full tunnel, per family in the order they go in, in one band of priorities:
//   first + 0  fwmark M lookup main           the engine's own UDP follows the main table, even to
//                                             an endpoint inside the tunnel's own networks
//   first + 1  to <own> lookup T              the tunnel's DNS servers and its addresses' networks
//                                             (a /24 address covers its server) go into the tunnel,
//                                             however specific a route the LAN has for them
//   first + 2  to <local> lookup main         each local network (private and link-local ranges,
//              suppress_prefixlength <len-1>  multicast, the attached networks) takes a main-table
//                                             route only when it is no wider than the network
//   first + 3  not fwmark M lookup T          everything else goes into the tunnel
// The last comes last, so nothing is sent into the tunnel before its exceptions are in place.
std::vector<PolicyRule> tunnelRules(const RulePlan &plan);

// The rule of one RTM_NEWRULE message (the payload after the netlink header), as a dump of the
// kernel's rules gives it; nullopt when the payload is too short to be one.
std::optional<PolicyRule> parseRule(QByteArrayView payload);

// True for a rule that a run of this service, of this version or an earlier one, left behind: at
// one of its priorities and of its shapes, a look-up of the main table with suppress_prefixlength
// or a rule naming a table or mark it used. A rule with any other selector or action is another
// program's.
bool leftByTunnel(const PolicyRule &rule, std::uint32_t firstPriority, const std::vector<std::uint32_t> &tables,
                  const std::vector<std::uint32_t> &marks);

// The first routing table from `from` on that holds no route and that no rule names; the first
// mark from `from` on that no rule's fwmark selector matches. The kernel's own tables and mark 0
// are skipped. Throws PlatformError when none of the next few thousand is free.
std::uint32_t freeTable(std::uint32_t from, const std::vector<PolicyRule> &rules,
                        const std::vector<std::uint32_t> &tablesWithRoutes);
std::uint32_t freeMark(std::uint32_t from, const std::vector<PolicyRule> &rules);

} // namespace velmor::vpn_service
