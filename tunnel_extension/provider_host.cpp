/*
 * Builds the tunnel's network settings from a WireGuard configuration and turns them into the CBOR
 * map sent over the link. tunnelNetworkSettings() starts from the fixed blocking settings and
 * replaces only what the configuration provides, so anything it leaves out keeps its blocking
 * value. The functions share no state.
 */
#include "provider_host.h"

#include <QCborArray>
#include <QHostAddress>

#include <algorithm>
#include <bit>

namespace velmor::tunnel {
namespace {

QCborArray texts(const QStringList &list) {
    QCborArray array;
    for (const QString &item : list) {
        array.append(item);
    }
    return array;
}

int prefixOfMask(const QString &mask) {
    return std::popcount(QHostAddress(mask).toIPv4Address());
}

// Length 24 shifts by 8 and gives 255.255.255.0. Zero is handled apart because shifting a 32-bit
// value by 32 is undefined; lengths above 32 are treated as 32.
QString subnetMask(int prefixLength) {
    const quint32 mask = prefixLength <= 0 ? 0U : ~0U << (32 - std::min(prefixLength, 32));
    return QHostAddress(mask).toString();
}

} // namespace

std::optional<PacketTunnelNetworkSettings> tunnelNetworkSettings(const wg::WgQuickConfig &configuration) {
    IPv4Settings ipv4;
    IPv6Settings ipv6;
    for (const QString &range : configuration.addresses) {
        // Without a slash the index is -1, for which left() returns the whole text, and the prefix
        // length of -1 then stands for a single host: /32 or /128. Text that is not an IP address
        // matches neither family and is skipped.
        const qsizetype slash = range.indexOf(QLatin1Char('/'));
        const QHostAddress address(range.left(slash));
        const int prefixLength = slash >= 0 ? range.mid(slash + 1).toInt() : -1;
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            ipv4.addresses.append(address.toString());
            ipv4.subnetMasks.append(subnetMask(prefixLength < 0 ? 32 : prefixLength));
        } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
            ipv6.addresses.append(address.toString());
            ipv6.networkPrefixLengths.append(prefixLength < 0 ? 128 : prefixLength);
        }
    }
    if (ipv4.addresses.isEmpty() && ipv6.addresses.isEmpty()) {
        return std::nullopt;
    }
    PacketTunnelNetworkSettings settings = fixedBlockingNetworkSettings();
    if (!ipv4.addresses.isEmpty()) {
        // The whole family is replaced below, so its default route has to be carried over first.
        ipv4.includedRoutes = settings.ipv4Settings->includedRoutes;
        settings.ipv4Settings = ipv4;
    }
    // With only IPv4 addresses configured, the fixed fd00::1 and ::/0 remain, so IPv6 traffic is
    // still routed into the tunnel instead of around it.
    if (!ipv6.addresses.isEmpty()) {
        ipv6.includedRoutes = settings.ipv6Settings->includedRoutes;
        settings.ipv6Settings = ipv6;
    }
    if (!configuration.dns.isEmpty()) {
        QStringList servers;
        for (const QString &server : configuration.dns) {
            servers.append(QHostAddress(server).toString());
        }
        // Only the servers change; the match domains of the fixed settings stay.
        settings.dnsSettings->servers = servers;
    }
    settings.mtu = configuration.mtu.value_or(1280);
    return settings;
}

// Both address families and the DNS settings must stay filled in here, because
// tunnelNetworkSettings() dereferences them without checking.
PacketTunnelNetworkSettings fixedBlockingNetworkSettings() {
    PacketTunnelNetworkSettings settings;
    settings.tunnelRemoteAddress = QStringLiteral("127.0.0.1");
    settings.ipv4Settings =
        IPv4Settings{{QStringLiteral("10.64.0.1")}, {QStringLiteral("255.255.255.255")}, {QStringLiteral("0.0.0.0/0")}};
    settings.ipv6Settings = IPv6Settings{{QStringLiteral("fd00::1")}, {128}, {QStringLiteral("::/0")}};
    // One empty match domain sends every lookup to these servers.
    settings.dnsSettings = DNSSettings{{QStringLiteral("127.0.0.1")}, {QString()}};
    settings.mtu = 1280;
    return settings;
}

// Settings that are not present leave their key out of the map instead of writing a null.
QCborMap PacketTunnelNetworkSettings::toCbor() const {
    QCborMap map;
    map.insert(QStringLiteral("tunnelRemoteAddress"), tunnelRemoteAddress);
    if (mtu) {
        map.insert(QStringLiteral("mtu"), *mtu);
    }
    if (ipv4Settings) {
        QStringList addresses;
        for (qsizetype i = 0; i < ipv4Settings->addresses.size(); ++i) {
            const QString mask = ipv4Settings->subnetMasks.value(i, QStringLiteral("255.255.255.255"));
            addresses.append(ipv4Settings->addresses[i] + QLatin1Char('/') + QString::number(prefixOfMask(mask)));
        }
        map.insert(QStringLiteral("ipv4"),
                   QCborMap{{QStringLiteral("addresses"), texts(addresses)},
                            {QStringLiteral("includedRoutes"), texts(ipv4Settings->includedRoutes)},
                            {QStringLiteral("excludedRoutes"), QCborArray()}});
    }
    if (ipv6Settings) {
        QStringList addresses;
        for (qsizetype i = 0; i < ipv6Settings->addresses.size(); ++i) {
            // A missing prefix length falls back to 128, again a single host.
            addresses.append(ipv6Settings->addresses[i] + QLatin1Char('/') +
                             QString::number(ipv6Settings->networkPrefixLengths.value(i, 128)));
        }
        map.insert(QStringLiteral("ipv6"),
                   QCborMap{{QStringLiteral("addresses"), texts(addresses)},
                            {QStringLiteral("includedRoutes"), texts(ipv6Settings->includedRoutes)},
                            {QStringLiteral("excludedRoutes"), QCborArray()}});
    }
    if (dnsSettings) {
        map.insert(QStringLiteral("dns"), QCborMap{{QStringLiteral("servers"), texts(dnsSettings->servers)},
                                                   {QStringLiteral("matchDomains"), texts(dnsSettings->matchDomains)}});
    }
    return map;
}

} // namespace velmor::tunnel
