#pragma once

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
    bool operator==(const PolicyRule &) const = default;
};

// The rule as `ip rule` shows it, for logs and tests: "32761: not from all fwmark 0xca6c lookup 51820".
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

// The rules of a full tunnel, in the order they go in.
std::vector<PolicyRule> tunnelRules(const RulePlan &plan);

} // namespace velmor::vpn_service
