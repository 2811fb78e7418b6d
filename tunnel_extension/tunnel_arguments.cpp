/*
 * Turns the process's argument list into a checked Arguments value, and recognises a lone help or
 * version request. Parsing first collects flag and value pairs into a map, then requires the full
 * set, and only then converts and checks the values one by one. The first failure ends it with an
 * empty result and a reason, so a caller gets either a complete Arguments or none.
 */
#include "tunnel_arguments.h"

#include "wireguard_engine/uapi.h"

#include <QDir>

#include <map>

namespace velmor::tunnel {

// `problem` must not be null: it is written without a check on failure, and left untouched on
// success.
std::optional<Arguments> parseArguments(const QStringList &args, QString *problem) {
    std::map<QString, QString> values;
    const QStringList known = {QStringLiteral("--control-fd"),  QStringLiteral("--tun-fd"),
                               QStringLiteral("--interface"),   QStringLiteral("--shared-dir"),
                               QStringLiteral("--state-dir"),   QStringLiteral("--fwmark"),
                               QStringLiteral("--wireguard-go")};
    // Index 0 is the program's name, so flags sit at odd indexes and values at even ones. A full
    // command line has 15 entries: the name and seven pairs.
    for (qsizetype i = 1; i < args.size(); i += 2) {
        // A last flag without a value is refused here too, which keeps the read of args[i + 1]
        // below within the list.
        if (!known.contains(args[i]) || i + 1 >= args.size() || values.count(args[i]) != 0) {
            *problem = QStringLiteral("unexpected or repeated argument \"%1\"").arg(args[i]);
            return std::nullopt;
        }
        values[args[i]] = args[i + 1];
    }
    // The loop let in known flags only, each once, so equal counts mean that none is absent and
    // the look-ups below find real entries.
    if (values.size() != static_cast<std::size_t>(known.size())) {
        *problem = QStringLiteral("missing arguments");
        return std::nullopt;
    }
    Arguments result;
    bool ok = false;
    result.controlFd = values[QStringLiteral("--control-fd")].toInt(&ok);
    if (!ok || result.controlFd < 0) {
        *problem = QStringLiteral("bad --control-fd");
        return std::nullopt;
    }
    result.tunFd = values[QStringLiteral("--tun-fd")].toInt(&ok);
    // One number for both would make the control socket and the TUN device the same descriptor.
    if (!ok || result.tunFd < 0 || result.tunFd == result.controlFd) {
        *problem = QStringLiteral("bad --tun-fd");
        return std::nullopt;
    }
    result.interfaceName = values[QStringLiteral("--interface")];
    if (!wireguard::UapiClient::isValidInterfaceName(result.interfaceName)) {
        *problem = QStringLiteral("bad --interface");
        return std::nullopt;
    }
    result.sharedDir = values[QStringLiteral("--shared-dir")];
    result.stateDir = values[QStringLiteral("--state-dir")];
    result.wireguardGo = values[QStringLiteral("--wireguard-go")];
    if (!QDir::isAbsolutePath(result.sharedDir) || !QDir::isAbsolutePath(result.stateDir) ||
        !QDir::isAbsolutePath(result.wireguardGo)) {
        *problem = QStringLiteral("--shared-dir, --state-dir and --wireguard-go must be absolute paths");
        return std::nullopt;
    }
    // Read as decimal, so "51820" passes but "0xca6c" fails; 0 is accepted.
    result.fwmark = values[QStringLiteral("--fwmark")].toUInt(&ok);
    if (!ok) {
        *problem = QStringLiteral("bad --fwmark");
        return std::nullopt;
    }
    return result;
}

// Answers only when the request is the sole argument, so "--help" beside other flags gives none.
Answer requestedAnswer(const QStringList &args) {
    if (args.size() != 2) {
        return Answer::none;
    }
    if (args[1] == QLatin1String("--help") || args[1] == QLatin1String("-h")) {
        return Answer::help;
    }
    return args[1] == QLatin1String("--version") ? Answer::version : Answer::none;
}

// The flags are spelled out again here, apart from parseArguments: a renamed or added one must
// change in both.
QString tunnelUsage() {
    return QStringLiteral("Usage: velmorvpn-tunnel --control-fd FD --tun-fd FD --interface NAME --shared-dir PATH\n"
                          "                        --state-dir PATH --fwmark NUMBER --wireguard-go PATH\n"
                          "       velmorvpn-tunnel --help | --version\n"
                          "The VelmorVPN tunnel process: runs one tunnel with wireguard-go. The VPN service\n"
                          "starts it, one per tunnel, handing it the control socket and the TUN device as\n"
                          "open descriptors; it is not meant to be started by hand.\n"
                          "\n"
                          "  --control-fd FD       The connected control socket to the service.\n"
                          "  --tun-fd FD           The TUN device.\n"
                          "  --interface NAME      The tunnel interface's name.\n"
                          "  --shared-dir PATH     Directory shared with the service.\n"
                          "  --state-dir PATH      The service's state directory.\n"
                          "  --fwmark NUMBER       Mark of the engine's own packets.\n"
                          "  --wireguard-go PATH   The wireguard-go program.\n"
                          "  -h, --help            Show this help and exit.\n"
                          "  --version             Show the version and exit.\n");
}

} // namespace velmor::tunnel
