#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace velmor::vpn_service {

// Every path and name of the service is an option, so tests and the lab run it in namespaces of
// their own without touching the machine's files.
struct ServiceOptions {
    QString socketPath = QStringLiteral("/run/velmorvpn/control.sock");
    QString socketGroup = QStringLiteral("velmorvpn"); // empty: root only
    unsigned socketMode = 0660;
    QString stateDir = QStringLiteral("/var/lib/velmorvpn");
    QString sharedDir = QStringLiteral("/run/velmorvpn/shared");
    QString resolvConf = QStringLiteral("/etc/resolv.conf");
    // "file", "resolved", or "auto": resolved when the service may change the machine's own
    // network (--system) and resolv.conf points at resolved's stub, else the file.
    QString dnsMode = QStringLiteral("auto");
    QString interfaceName = QStringLiteral("velmor0");
    // Where each tunnel's search for a free mark and routing table starts.
    std::uint32_t fwmark = 51820;
    std::uint32_t routeTable = 51820;
    // The first of the four priorities of the tunnel's policy rules.
    std::uint32_t rulePriority = 32760;
    QString nftTable = QStringLiteral("velmorvpn");
    QString tunnelProgram = QStringLiteral("/usr/lib/velmorvpn/velmorvpn-tunnel");
    QString wireguardGo = QStringLiteral("/usr/bin/wireguard-go");
    bool system = false;
    bool showHelp = false;
    bool showVersion = false;
};

// Parses the command line (arguments without the program name). Throws std::invalid_argument
// naming the faulty option.
ServiceOptions parseServiceOptions(const QStringList &arguments);

// What --help prints: every option parseServiceOptions takes, with its default.
QString serviceUsage();

} // namespace velmor::vpn_service
