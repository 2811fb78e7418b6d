/*
 * Computes the policy routing rules of a full tunnel and reads the kernel's rules back into the
 * same structure; it talks to no socket itself. Planning turns addresses into normalized network
 * texts per family, so that equal networks compare equal, and emits rules in rising priority.
 * Parsed rules feed the other half: recognizing those left by an earlier run, and finding a table
 * and a mark that nothing uses. What the structure cannot express is flagged on parsing, which
 * keeps foreign rules from being taken for the tunnel's.
 */
#include "vpn_service/routing_rules.h"

#include "vpn_service/local_networks.h"

#include "runtime/errors.h"

#include <QHostAddress>
#include <QtEndian>

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace velmor::vpn_service {

namespace {

// How many numbers a search for a free table or mark tries before it gives up.
constexpr std::uint32_t kSearchLimit = 4096;

// "network/prefix" with the host bits cleared, and its family; nullopt for anything else (a
// whole family, /0, counts as nothing: it would make every address local).
std::optional<std::pair<QString, int>> network(const QString &cidr) {
    auto [address, prefix] = QHostAddress::parseSubnet(cidr);
    const auto protocol = address.protocol();
    if (prefix <= 0 || (protocol != QAbstractSocket::IPv4Protocol && protocol != QAbstractSocket::IPv6Protocol)) {
        return std::nullopt;
    }
    address.setScopeId(QString());
    return std::pair{QStringLiteral("%1/%2").arg(address.toString()).arg(prefix),
                     protocol == QAbstractSocket::IPv4Protocol ? AF_INET : AF_INET6};
}

// Turns a single address into a network of its own, /32 or /128. IPv6 is rebuilt from its 16
// bytes, which drops a scope: fe80::1%eth0 becomes fe80::1/128.
std::optional<std::pair<QString, int>> hostNetwork(const QString &text) {
    const QHostAddress address(text);
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        return network(text + QStringLiteral("/32"));
    }
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        return network(QHostAddress(address.toIPv6Address()).toString() + QStringLiteral("/128"));
    }
    return std::nullopt;
}

// The private and link-local ranges, multicast and the broadcast, as the kill switch lets them out.
const QStringList &fixedLocalNetworks() {
    static const QStringList networks =
        privateAndLinkLocalRanges() +
        QStringList{QStringLiteral("224.0.0.0/4"), QStringLiteral("255.255.255.255/32"), QStringLiteral("ff00::/8")};
    return networks;
}

// The networks of the texts that are of `family`, each once, in their order.
QStringList networksOf(int family, const QStringList &texts, bool hosts) {
    QStringList found;
    for (const QString &text : texts) {
        const auto parsed = hosts ? hostNetwork(text) : network(text);
        if (parsed && parsed->second == family && !found.contains(parsed->first)) {
            found << parsed->first;
        }
    }
    return found;
}

// Copies rather than casts, as the payload need not be aligned for T. The caller must have checked
// that sizeof(T) bytes are there.
template<typename T>
T attribute(const char *data) {
    T value{};
    std::memcpy(&value, data, sizeof value);
    return value;
}

bool contains(const std::vector<std::uint32_t> &list, std::uint32_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The second condition stops the search when the number wraps: from 0xffffffff just one candidate
// is tried, since the next would be 0.
std::uint32_t firstFree(std::uint32_t from, const char *what, const std::function<bool(std::uint32_t)> &taken) {
    for (std::uint32_t n = 0, candidate = from; n < kSearchLimit && candidate >= from; ++n, ++candidate) {
        if (!taken(candidate)) {
            return candidate;
        }
    }
    throw runtime::PlatformError(QStringLiteral("network_settings_failed"),
                                 QStringLiteral("no free %1 from %2 on").arg(QLatin1String(what)).arg(from));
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
    if (rule.more) {
        text += QStringLiteral(" (and more)");
    }
    return text;
}

// With the default first priority 32760, each family gets rules at 32760 to 32763. Several
// destinations share a priority, so the vector's order is the order for adding them.
std::vector<PolicyRule> tunnelRules(const RulePlan &plan) {
    std::vector<PolicyRule> rules;
    const std::uint32_t first = plan.firstPriority;
    for (const int family : plan.families) {
        rules.push_back(PolicyRule{family, first, QString(), RT_TABLE_MAIN, plan.fwmark, 0xffffffffU});
        QStringList own = networksOf(family, plan.tunnelAddresses, false);
        for (const QString &server : networksOf(family, plan.dnsServers, true)) {
            if (!own.contains(server)) {
                own << server;
            }
        }
        for (const QString &destination : own) {
            rules.push_back(PolicyRule{family, first + 1, destination, plan.table});
        }
        QStringList local = networksOf(family, fixedLocalNetworks(), false);
        for (const QString &attached : networksOf(family, plan.attachedNetworks, false)) {
            if (!local.contains(attached)) {
                local << attached;
            }
        }
        for (const QString &destination : local) {
            const auto prefix = destination.section(QLatin1Char('/'), 1).toUInt();
            rules.push_back(
                PolicyRule{family, first + 2, destination, RT_TABLE_MAIN, std::nullopt, 0, false, prefix - 1});
        }
        // Inverted, so it takes packets without the mark; the engine's marked ones never re-enter
        // the tunnel through it.
        rules.push_back(PolicyRule{family, first + 3, QString(), plan.table, plan.fwmark, 0xffffffffU, true});
    }
    return rules;
}

// Walks the attributes after the fixed header. Known ones fill the fields, and an unknown one sets
// `more` instead of failing, so the rule still counts when a free table or mark is sought.
std::optional<PolicyRule> parseRule(QByteArrayView payload) {
    if (payload.size() < static_cast<qsizetype>(sizeof(fib_rule_hdr))) {
        return std::nullopt;
    }
    const auto header = attribute<fib_rule_hdr>(payload.data());
    PolicyRule rule;
    rule.family = header.family;
    rule.table = header.table;
    rule.invert = (header.flags & FIB_RULE_INVERT) != 0;
    rule.more = header.action != FR_ACT_TO_TBL || header.src_len != 0 || header.tos != 0;
    auto at = static_cast<qsizetype>(NLMSG_ALIGN(sizeof(fib_rule_hdr)));
    while (at + static_cast<qsizetype>(sizeof(rtattr)) <= payload.size()) {
        const auto attr = attribute<rtattr>(payload.data() + at);
        // A length below the attribute's own header would keep the loop from advancing properly,
        // and one past the end would read outside the payload. Either ends the walk with what was
        // read so far.
        if (attr.rta_len < sizeof(rtattr) || at + attr.rta_len > payload.size()) {
            break;
        }
        const char *data = payload.data() + at + RTA_LENGTH(0);
        const std::size_t length = attr.rta_len - RTA_LENGTH(0);
        const bool u32 = length >= sizeof(std::uint32_t);
        switch (attr.rta_type) {
        case FRA_DST:
            // The length tells the family: 4 bytes arrive in network order and are swapped for
            // QHostAddress, 16 are taken as they are. The prefix length comes from the header.
            if (length == 4 || length == 16) {
                QHostAddress address;
                if (length == 4) {
                    address.setAddress(qFromBigEndian(attribute<quint32>(data)));
                } else {
                    address.setAddress(reinterpret_cast<const quint8 *>(data));
                }
                rule.destination = QStringLiteral("%1/%2").arg(address.toString()).arg(header.dst_len);
            }
            break;
        case FRA_PRIORITY:
            rule.priority = u32 ? attribute<std::uint32_t>(data) : 0;
            break;
        case FRA_FWMARK:
            rule.fwmark = u32 ? attribute<std::uint32_t>(data) : 0;
            break;
        case FRA_FWMASK:
            rule.fwmask = u32 ? attribute<std::uint32_t>(data) : 0;
            break;
        case FRA_TABLE:
            // The header's table field has only 8 bits, so a number such as 51820 comes in this
            // attribute and overrides it.
            rule.table = u32 ? attribute<std::uint32_t>(data) : rule.table;
            break;
        case FRA_SUPPRESS_PREFIXLEN:
            // All ones is the kernel's -1, meaning no suppression, so the field stays empty.
            if (u32 && attribute<std::uint32_t>(data) != 0xffffffffU) {
                rule.suppressPrefixLength = attribute<std::uint32_t>(data);
            }
            break;
        case FRA_SUPPRESS_IFGROUP:
            rule.more = rule.more || !u32 || attribute<std::uint32_t>(data) != 0xffffffffU;
            break;
        case FRA_PROTOCOL:
        case FRA_PAD:
            break;
        default: // a source, an interface, ports, a protocol, a user range, a goto ...
            rule.more = true;
            break;
        }
        // Attributes are padded to 4 bytes; the step may pass the end after the last one, which
        // the loop's condition catches.
        at += RTA_ALIGN(attr.rta_len);
    }
    if (rule.fwmark && rule.fwmask == 0) {
        rule.fwmask = 0xffffffffU; // a mark given alone is matched whole
    }
    return rule;
}

// The lower bound is tested before subtracting, as the unsigned difference would wrap. From 32760
// on, 32763 is within the band and 32764 is not.
bool leftByTunnel(const PolicyRule &rule, std::uint32_t firstPriority, const std::vector<std::uint32_t> &tables,
                  const std::vector<std::uint32_t> &marks) {
    if (rule.more || rule.priority < firstPriority || rule.priority - firstPriority >= kTunnelRulePriorities) {
        return false;
    }
    // Naming the main table proves nothing by itself, so such a rule also needs a suppressed
    // prefix length or a known mark.
    if (rule.table == RT_TABLE_MAIN) {
        return rule.suppressPrefixLength || (rule.fwmark && contains(marks, *rule.fwmark));
    }
    return contains(tables, rule.table) || (rule.fwmark && contains(marks, *rule.fwmark));
}

// A table counts as taken if it has routes or if a rule merely points at it. The reserved numbers
// 253 to 255 are stepped over: with 252 in use, the search from there gives 256.
std::uint32_t freeTable(std::uint32_t from, const std::vector<PolicyRule> &rules,
                        const std::vector<std::uint32_t> &tablesWithRoutes) {
    return firstFree(from, "routing table", [&](std::uint32_t table) {
        return table == RT_TABLE_UNSPEC || (table >= RT_TABLE_DEFAULT && table <= RT_TABLE_LOCAL) ||
               contains(tablesWithRoutes, table) ||
               std::any_of(rules.begin(), rules.end(), [table](const PolicyRule &rule) { return rule.table == table; });
    });
}

// A rule matches when mark and selector agree in the mask's bits. Against 0x6c/0xff, 0xca6c is
// taken because its low byte is equal, while 0xca6d differs in one masked bit and is free.
std::uint32_t freeMark(std::uint32_t from, const std::vector<PolicyRule> &rules) {
    return firstFree(from, "mark", [&](std::uint32_t mark) {
        return mark == 0 || std::any_of(rules.begin(), rules.end(), [mark](const PolicyRule &rule) {
                   return rule.fwmark && rule.fwmask != 0 && ((mark ^ *rule.fwmark) & rule.fwmask) == 0;
               });
    });
}

} // namespace velmor::vpn_service
