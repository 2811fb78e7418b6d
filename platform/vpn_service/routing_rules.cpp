#include "vpn_service/routing_rules.h"

#include <QHostAddress>

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>

namespace velmor::vpn_service {

namespace {

int familyOf(const QString &cidr) {
    return cidr.contains(QLatin1Char(':')) ? AF_INET6 : AF_INET;
}

// The local networks, as the kill switch lets them through: the only destinations the main table
// may still route outside a full tunnel.
const QStringList &localNetworks() {
    static const QStringList networks{
        QStringLiteral("10.0.0.0/8"),     QStringLiteral("172.16.0.0/12"), QStringLiteral("192.168.0.0/16"),
        QStringLiteral("169.254.0.0/16"), QStringLiteral("224.0.0.0/4"),   QStringLiteral("255.255.255.255/32"),
        QStringLiteral("fe80::/10"),      QStringLiteral("fc00::/7"),      QStringLiteral("ff00::/8")};
    return networks;
}

} // namespace

QString describe(const PolicyRule &rule) {
    QString text = QStringLiteral("%1: ").arg(rule.priority);
    if (rule.invert) {
        text += QStringLiteral("not ");
    }
    text += QStringLiteral("from all");
    if (!rule.destination.isEmpty()) {
        text += QStringLiteral(" to ") + rule.destination;
    }
    if (rule.fwmark) {
        text += QStringLiteral(" fwmark 0x") + QString::number(*rule.fwmark, 16);
        if (rule.fwmask != 0xffffffffU) {
            text += QStringLiteral("/0x") + QString::number(rule.fwmask, 16);
        }
    }
    text += QStringLiteral(" lookup ") +
            (rule.table == RT_TABLE_MAIN ? QStringLiteral("main") : QString::number(rule.table));
    if (rule.suppressPrefixLength) {
        text += QStringLiteral(" suppress_prefixlength %1").arg(*rule.suppressPrefixLength);
    }
    return text;
}

// Everything without the engine's mark looks in our table. Before it the main table answers for
// the local networks only, and there only with routes no wider than the network itself (a LAN's
// own routes): a default route, or a DHCP server's 0.0.0.0/1 + 128.0.0.0/1, never takes public
// traffic around the tunnel, kill switch or not. The engine's marked packets pass our rules and
// meet the main table's own rule, so the endpoint is reached as before.
std::vector<PolicyRule> tunnelRules(const RulePlan &plan) {
    std::vector<PolicyRule> rules;
    for (const int family : plan.families) {
        for (const QString &local : localNetworks()) {
            if (familyOf(local) != family) {
                continue;
            }
            const auto prefix = static_cast<std::uint32_t>(local.section(QLatin1Char('/'), 1).toUInt());
            rules.push_back(
                PolicyRule{family, plan.firstPriority, local, RT_TABLE_MAIN, std::nullopt, 0, false, prefix - 1});
        }
        rules.push_back(PolicyRule{family, plan.firstPriority + 1, QString(), plan.table, plan.fwmark, 0xffffffffU,
                                   true, std::nullopt});
    }
    return rules;
}

} // namespace velmor::vpn_service
