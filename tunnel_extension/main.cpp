/*
 * Starts the tunnel process: it answers help and version requests, checks the arguments and the
 * two inherited descriptors, and then connects the service link to the tunnel provider and runs
 * the event loop. The link and the provider refer to each other, so the link is built first, gets
 * the provider before it is opened, and lets go of it before the provider is destroyed. Exit
 * statuses tell bad arguments (64) from unusable descriptors (66).
 */
#include "ipc/provider_protocol.h"
#include "packet_tunnel_provider.h"
#include "path_monitor.h"
#include "runtime/sanitize.h"
#include "service_link.h"
#include "shared_container.h"
#include "tunnel_arguments.h"
#include "tunnel_log.h"
#include "wireguard_engine/uapi.h"
#include "wireguard_go_backend.h"

#include <QCoreApplication>
#include <QTextStream>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <optional>

namespace {

using namespace velmor;

// Asking for the descriptor's flags changes nothing and fails on a number that is not open.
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
    switch (tunnel::requestedAnswer(args)) {
    case tunnel::Answer::help:
        QTextStream(stdout) << tunnel::tunnelUsage();
        return 0;
    case tunnel::Answer::version:
        QTextStream(stdout) << "velmorvpn-tunnel " << QCoreApplication::applicationVersion() << Qt::endl;
        return 0;
    case tunnel::Answer::none:
        break;
    }
    // A write to a link the service closed must fail, not kill us before the engine is stopped.
    std::signal(SIGPIPE, SIG_IGN);

    const tunnel::TunnelLog log(tunnel::TunnelLog::stderrSink());
    QString problem;
    const auto options = tunnel::parseArguments(args, &problem);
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
    // The link ends the process through the event loop, so the cleanup after exec() still runs.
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
    // Locals are destroyed in reverse order, the provider before the link, so the link must not
    // keep its pointer.
    link.setProvider(nullptr);
    return status;
}
