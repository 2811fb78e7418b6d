#include "ipc/provider_protocol.h"
#include "packet_tunnel_provider.h"
#include "path_monitor.h"
#include "runtime/sanitize.h"
#include "service_link.h"
#include "shared_container.h"
#include "tunnel_log.h"
#include "wireguard_engine/uapi.h"
#include "wireguard_go_backend.h"

#include <QCoreApplication>
#include <QDir>
#include <QTextStream>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>

namespace {

using namespace velmor;

struct Arguments {
    int controlFd = -1;
    int tunFd = -1;
    QString interfaceName;
    QString sharedDir;
    QString stateDir;
    std::uint32_t fwmark = 0;
    QString wireguardGo;
};

// The service starts us with a fixed argv; anything else is refused rather than guessed at.
std::optional<Arguments> parseArguments(const QStringList &args, QString *problem) {
    std::map<QString, QString> values;
    const QStringList known = {QStringLiteral("--control-fd"), QStringLiteral("--tun-fd"),
                               QStringLiteral("--interface"),  QStringLiteral("--shared-dir"),
                               QStringLiteral("--state-dir"),  QStringLiteral("--fwmark"),
                               QStringLiteral("--wireguard-go")};
    for (qsizetype i = 1; i < args.size(); i += 2) {
        if (!known.contains(args[i]) || i + 1 >= args.size() || values.count(args[i]) != 0) {
            *problem = QStringLiteral("unexpected or repeated argument");
            return std::nullopt;
        }
        values[args[i]] = args[i + 1];
    }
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
    if (!QDir::isAbsolutePath(result.sharedDir) || !QDir::isAbsolutePath(result.stateDir)
        || !QDir::isAbsolutePath(result.wireguardGo)) {
        *problem = QStringLiteral("--shared-dir, --state-dir and --wireguard-go must be absolute paths");
        return std::nullopt;
    }
    result.fwmark = values[QStringLiteral("--fwmark")].toUInt(&ok);
    if (!ok) {
        *problem = QStringLiteral("bad --fwmark");
        return std::nullopt;
    }
    return result;
}

bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) >= 0;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    velmor::runtime::log::installConsoleSanitizer();
    QCoreApplication::setApplicationName(QStringLiteral("velmorvpn-tunnel"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELMORVPN_VERSION));
    const auto args = QCoreApplication::arguments();
    if (args.size() == 2 && args[1] == QStringLiteral("--version")) {
        QTextStream(stdout) << "velmorvpn-tunnel " << QCoreApplication::applicationVersion() << Qt::endl;
        return 0;
    }
    // A write to a link the service closed must fail, not kill us before the engine is stopped.
    std::signal(SIGPIPE, SIG_IGN);

    const tunnel::TunnelLog log(tunnel::TunnelLog::stderrSink());
    QString problem;
    const auto options = parseArguments(args, &problem);
    if (!options) {
        log.error(QStringLiteral("Refusing to start: ") + problem);
        return 64; // EX_USAGE
    }
    if (!isOpen(options->controlFd) || !isOpen(options->tunFd)) {
        log.error(QStringLiteral("Refusing to start: the control or TUN descriptor is not open"));
        return 66; // EX_NOINPUT
    }
    // Neither descriptor leaks into a child; the engine gets the TUN on purpose, by number.
    ::fcntl(options->controlFd, F_SETFD, FD_CLOEXEC);
    ::fcntl(options->tunFd, F_SETFD, FD_CLOEXEC);

    wireguard::EngineOptions engine;
    engine.program = options->wireguardGo;
    engine.interfaceName = options->interfaceName;
    engine.tunFd = options->tunFd;
    engine.fwmark = options->fwmark;

    const tunnel::FileManager files(options->sharedDir, options->stateDir, log);
    tunnel::ServiceLink link(log, [](int status) { QCoreApplication::exit(status); });
    const QString interfaceName = options->interfaceName;
    tunnel::PacketTunnelProvider provider(
        link, files, log,
        [&engine, &link, &log]() { return std::make_unique<tunnel::WireGuardGoBackend>(engine, link, log); },
        [interfaceName]() { return std::make_unique<tunnel::RtnetlinkPathMonitor>(interfaceName); });
    link.setProvider(&provider);
    if (!link.open(options->controlFd)) {
        log.error(QStringLiteral("Refusing to start: the control descriptor is not a connected socket"));
        return 66;
    }
    const int status = QCoreApplication::exec();
    link.setProvider(nullptr);
    return status;
}
