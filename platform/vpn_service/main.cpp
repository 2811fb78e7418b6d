/*
 * Runs the VPN service as one Qt event loop: it parses the options, builds the parts that touch
 * the machine, hands them to a ServiceCore and puts a ControlServer in front of it, which passes
 * requests in and events out. The parts are owned by pointers in main while the core gets plain
 * ones, so the order of declaration decides what outlives what. The socket listens and the
 * watchers are set up before the core starts, and readiness is reported after that. A handled
 * signal is read in the loop and starts the core's asynchronous shutdown, which finally ends the
 * loop.
 */
#include "runtime/async.h"
#include "runtime/errors.h"
#include "runtime/sanitize.h"
#include "vpn_service/control_server.h"
#include "vpn_service/local_networks.h"
#include "vpn_service/network.h"
#include "vpn_service/nft_watcher.h"
#include "vpn_service/profile_store.h"
#include "vpn_service/readiness.h"
#include "vpn_service/resolv_conf_watcher.h"
#include "vpn_service/resolved_dns.h"
#include "vpn_service/routing_watcher.h"
#include "vpn_service/service_core.h"
#include "vpn_service/service_options.h"
#include "vpn_service/sleep_watcher.h"
#include "vpn_service/system_bus.h"
#include "vpn_service/system_probes.h"
#include "vpn_service/tunnel_process.h"
#include "vpn_service/wifi_name.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTextStream>

#include <grp.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>

using namespace velmor;
using namespace velmor::vpn_service;

namespace {

void logLine(const QString &line) {
    // Through the console sanitizer: stderr may land in the journal.
    qInfo().noquote() << line;
}

// An empty name means no group was asked for and gives nullopt. A name that cannot be resolved
// throws invalid_argument, which main turns into a usage error, so a mistyped group stops the
// start instead of being ignored.
std::optional<gid_t> groupId(const QString &name) {
    if (name.isEmpty()) {
        return std::nullopt;
    }
    group entry{};
    group *found = nullptr;
    // getgrnam_r stores the strings that entry points to in this buffer, so nothing but the
    // numeric id may leave the function.
    std::vector<char> buffer(16384);
    if (::getgrnam_r(name.toLocal8Bit().constData(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        throw std::invalid_argument(("no group named " + name).toStdString());
    }
    return found->gr_gid;
}

// A coroutine, so the event loop keeps running while the core shuts down. A failed shutdown is
// logged and the loop is still told to quit; otherwise the process would stay up after a stop
// signal.
runtime::Task<void> stopAndQuit(ServiceCore *service) {
    try {
        co_await service->shutdown();
    } catch (const std::exception &error) {
        logLine(QStringLiteral("shutdown: ") + QString::fromUtf8(error.what()));
    }
    QCoreApplication::quit();
}

} // namespace

int main(int argc, char **argv) {
    // Signals are read from a descriptor, in the loop, so a stop runs our clean-up.
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGHUP);
    // Blocked before QCoreApplication exists, because threads inherit the mask of the thread that
    // creates them. A thread with SIGTERM unblocked could receive it with the default action, and
    // the process would end without the shutdown.
    sigprocmask(SIG_BLOCK, &handled, nullptr);

    QCoreApplication app(argc, argv);
    runtime::log::installConsoleSanitizer();
    QCoreApplication::setApplicationName(QStringLiteral("velmorvpn-service"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELMORVPN_VERSION));

    ServiceOptions options;
    std::optional<gid_t> socketGroup;
    try {
        options = parseServiceOptions(QCoreApplication::arguments().mid(1));
        if (options.showHelp) {
            QTextStream(stdout) << serviceUsage();
            return 0;
        }
        if (options.showVersion) {
            QTextStream(stdout) << "velmorvpn-service " << QCoreApplication::applicationVersion() << Qt::endl;
            return 0;
        }
        // Resolved inside this try so that an unknown group ends with the usage exit code, before
        // any directory or network state is touched.
        socketGroup = groupId(options.socketGroup);
    } catch (const std::invalid_argument &error) {
        QTextStream(stderr) << "velmorvpn-service: " << error.what() << "; see velmorvpn-service --help" << Qt::endl;
        return 64; // EX_USAGE
    }

    // Routes, DNS and the firewall of the machine itself are changed only by the packaged unit.
    const bool refused = inInitialNetworkNamespace() && !options.system;

    // The firewall and the table watcher must agree on this pair of names. With nftTable set to
    // "vpn", the second table is "vpn_mark".
    const QString markTable = options.nftTable + QStringLiteral("_mark");
    // Before the network means before the bus, maybe: it is reached once it is there.
    SystemBus systemBus(QString(), logLine);
    // ServiceParts takes raw pointers to these objects, so they are declared before the core and
    // destroyed after it.
    std::unique_ptr<ProfileStore> profiles;
    std::unique_ptr<TunnelLauncher> launcher;
    std::unique_ptr<NetworkControl> network;
    std::unique_ptr<Firewall> firewall;
    std::unique_ptr<DnsControl> dns;
    bool dnsInResolvConf = false;
    try {
        // The directories come first: the profile store, the routing record and the resolv.conf
        // backup all have paths under stateDir.
        ensurePrivateDirectory(options.stateDir, 0700);
        // Root-owned: the tunnel process writes its files here, nobody else may.
        ensurePrivateDirectory(options.sharedDir, 0700);
        profiles = std::make_unique<ProfileStore>(options.stateDir);
        launcher = makeSpawningLauncher(SpawnOptions{
            options.tunnelProgram, options.wireguardGo, options.sharedDir, options.stateDir, std::chrono::seconds(5),
            [](const QString &line) { logLine(QStringLiteral("tunnel: ") + line); }});
        network = makeNetlinkControl(NetlinkOptions{options.fwmark, options.routeTable, options.rulePriority,
                                                    options.stateDir + QStringLiteral("/routing")});
        firewall = makeNftFirewall(options.nftTable, markTable);
        // "resolved" forces the bus interface. "auto" picks it when the system option is set and
        // resolv.conf already points to resolved. Other values, and "auto" without the system
        // option, go to the resolv.conf file.
        const bool useResolved = options.dnsMode == QLatin1String("resolved") ||
                                 (options.dnsMode == QLatin1String("auto") && options.system && !refused &&
                                  resolvConfUsesResolved(options.resolvConf));
        if (useResolved) {
            // The connection is fetched through a call because the bus may come up after this
            // point; a connection copied here could be a dead one.
            dns = makeResolvedDns([&systemBus] { return systemBus.connection(); },
                                  QStringLiteral("org.freedesktop.resolve1"));
        } else {
            dns = makeResolvConfDns(options.resolvConf, options.stateDir + QStringLiteral("/resolv.conf.backup"),
                                    logLine);
            dnsInResolvConf = true;
        }
    } catch (const std::exception &error) {
        logLine(QStringLiteral("cannot start: ") + QString::fromUtf8(error.what()));
        return 71; // EX_OSERR
    }

    ServiceConfig config;
    config.interfaceName = options.interfaceName;
    config.sharedDir = options.sharedDir;
    config.networkChangesRefused = refused;
    NetworkManagerSsid wifiName([&systemBus] { return systemBus.connection(); },
                                QStringLiteral("org.freedesktop.NetworkManager"), logLine);
    // Filled by position, so the order here has to follow the fields of ServiceParts. The
    // interface name is captured by value, wifiName by reference, which is why wifiName is
    // declared before the core.
    ServiceParts parts{profiles.get(),
                       launcher.get(),
                       network.get(),
                       firewall.get(),
                       dns.get(),
                       logLine,
                       [](QString host, runtime::Duration limit) { return measureLatency(std::move(host), limit); },
                       [name = options.interfaceName] {
                           return otherVpnCarriesTraffic(name, RouteView{routeInterfaceFor, linkKind});
                       },
                       [&wifiName] { return wifiName.current(); },
                       [name = options.interfaceName] { return readAttachedNetworks(name); }};
    ServiceCore service(config, parts);

    ControlServer::Options serverOptions;
    serverOptions.path = options.socketPath;
    serverOptions.group = socketGroup;
    serverOptions.mode = options.socketMode;
    serverOptions.rootOnlyMethods = ServiceCore::rootOnlyMethods();
    serverOptions.log = logLine;
    ControlServer server(
        serverOptions,
        [socketGroup](int fd) {
            // A peer whose credentials cannot be read is turned away, as is one that
            // isPermittedPeer rejects for the configured group.
            const auto peer = peerCredentials(fd);
            return peer && isPermittedPeer(*peer, socketGroup);
        },
        [&service](ipc::Request request) { return service.handle(std::move(request)); });
    // Connected before listen and start, so events of the start already have a way out to the
    // clients.
    service.onEvent([&server](const ipc::Event &event) { server.broadcast(event); });
    try {
        server.listen();
    } catch (const runtime::PlatformError &error) {
        logLine(QStringLiteral("cannot listen on %1: %2").arg(options.socketPath, error.message()));
        return 71;
    }

    // The descriptor must not block: the loop below reads until nothing is left, and a blocking
    // read would then hang the whole event loop.
    const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    QSocketNotifier notifier(signals, QSocketNotifier::Read);
    bool stopping = false;
    QObject::connect(&notifier, &QSocketNotifier::activated, &notifier, [&] {
        signalfd_siginfo info{};
        // Empties the descriptor, so two signals that arrive together cause one activation's worth
        // of work. Which signal it was does not matter: SIGHUP stops the service just like
        // SIGTERM.
        while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        }
        // A second signal during a slow shutdown is read and dropped; without the flag it would
        // start another shutdown beside the first.
        if (!stopping) {
            stopping = true;
            logLine(QStringLiteral("stopping"));
            runtime::spawn(stopAndQuit(&service), QStringLiteral("service stop"));
        }
    });

    // Sleep and wake come from logind where there is one (a system bus, which may come up after
    // the service); tests inject them.
    std::unique_ptr<SleepWatcher> sleepWatcher;
    // The callback may run long after this line, so the pointer it fills lives in main. Without a
    // bus it stays empty and the service runs without sleep events.
    systemBus.whenUp([&sleepWatcher, &service](QDBusConnection bus) {
        sleepWatcher = std::make_unique<SleepWatcher>(
            bus, QStringLiteral("org.freedesktop.login1"),
            SleepWatcher::Hooks{[&service] { return service.sleep(); }, [&service] { service.wake(); }, logLine});
        if (!sleepWatcher->start()) {
            logLine(QStringLiteral("cannot follow logind's sleep signal"));
        }
    });

    // Our tables come back as soon as another process removes them (a flush of the whole ruleset).
    std::unique_ptr<NftTableWatcher> tableWatcher;
    // With network changes refused, none of the three watchers below is created.
    if (!refused) {
        tableWatcher = std::make_unique<NftTableWatcher>(
            options.nftTable, markTable, [&service](RemovedTables removed) { service.tablesRemoved(removed); },
            logLine);
        tableWatcher->start();
    }
    // So do the rules and routes of the tunnel, and the local networks follow links and addresses.
    std::unique_ptr<RoutingWatcher> routingWatcher;
    if (!refused) {
        routingWatcher = std::make_unique<RoutingWatcher>(
            [&service](RoutingChanges changes) { service.routingChanged(changes); }, logLine);
        routingWatcher->start();
    }

    // And resolv.conf, when another program rewrites it while the tunnel's DNS is in.
    std::unique_ptr<ResolvConfWatcher> resolvConfWatcher;
    // With resolved in charge of DNS this file is not the one being edited, so there is nothing to
    // watch.
    if (!refused && dnsInResolvConf) {
        resolvConfWatcher = std::make_unique<ResolvConfWatcher>(
            options.resolvConf, [&service] { service.resolvConfChanged(); }, logLine);
        resolvConfWatcher->start();
    }

    logLine(QStringLiteral("listening on ") + options.socketPath);
    service.start();
    // The start put the kill switch's table back; a unit ordered before the network waits for this.
    if (!notifyReady()) {
        logLine(QStringLiteral("cannot tell the service manager that the start is complete"));
    }
    // Returns once stopAndQuit has called quit, which makes the code 0.
    const int code = QCoreApplication::exec();
    ::close(signals);
    return code;
}
