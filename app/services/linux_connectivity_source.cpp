#include "services/linux_connectivity_source.h"

#include "runtime/errors.h"
#include "runtime/reporting.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmor {

namespace {

// ARPHRD_* link types from <linux/if_arp.h>.
constexpr int kTypeEther = 1;
constexpr int kTypePpp = 512;
constexpr int kTypeLoopback = 772;
constexpr int kTypeNone = 65534; // tun and WireGuard devices

QString readText(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    // Reading "carrier" of a link that is down fails (EINVAL): that reads as empty.
    return QString::fromUtf8(file.readAll()).trimmed();
}

QString ueventDevType(const QString &interfaceDir) {
    const QStringList lines = readText(interfaceDir + QStringLiteral("/uevent")).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("DEVTYPE="))) {
            return line.mid(8).trimmed();
        }
    }
    return {};
}

bool isUp(const QString &interfaceDir) {
    const QString operstate = readText(interfaceDir + QStringLiteral("/operstate"));
    if (operstate == QLatin1String("up")) {
        return true;
    }
    // Tunnels and some drivers never report an operational state; the carrier tells.
    return operstate == QLatin1String("unknown") &&
           readText(interfaceDir + QStringLiteral("/carrier")) == QLatin1String("1");
}

ConnectivityResult classify(const QString &interfaceDir) {
    const auto has = [&interfaceDir](const char *entry) {
        return QFileInfo::exists(interfaceDir + QLatin1Char('/') + QLatin1String(entry));
    };
    if (has("wireless") || has("phy80211")) {
        return ConnectivityResult::wifi;
    }
    const QString devType = ueventDevType(interfaceDir);
    if (devType == QLatin1String("wwan")) {
        return ConnectivityResult::mobile;
    }
    bool typeKnown = false;
    const int type = readText(interfaceDir + QStringLiteral("/type")).toInt(&typeKnown);
    // tun_flags marks tun and tap devices, which carry type 1 (tap) like real Ethernet.
    if (has("tun_flags") || devType == QLatin1String("wireguard") ||
        (typeKnown && (type == kTypeNone || type == kTypePpp))) {
        return ConnectivityResult::vpn;
    }
    if (devType == QLatin1String("bluetooth")) {
        return ConnectivityResult::bluetooth; // Bluetooth tethering (bnep) looks like Ethernet
    }
    if (typeKnown && type == kTypeEther) {
        return ConnectivityResult::ethernet;
    }
    return ConnectivityResult::other;
}

// Empties the routing socket: one re-read answers however many messages a change produced.
void drain(int fd) {
    char buffer[8192];
    for (;;) {
        const ssize_t received = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (received > 0) {
            continue;
        }
        // ENOBUFS: messages were dropped; the re-read covers them. Anything else: stop here.
        if (received < 0 && (errno == EINTR || errno == ENOBUFS)) {
            continue;
        }
        return;
    }
}

void deliver(const ConnectivitySource::Listener &listener, const std::function<ConnectivityResults()> &read) {
    ConnectivityResults results;
    try {
        results = read();
    } catch (...) {
        runtime::reportUnhandled(std::current_exception(), QStringLiteral("connectivity reading"));
        return;
    }
    try {
        listener(std::move(results));
    } catch (...) {
        runtime::reportUnhandled(std::current_exception(), QStringLiteral("connectivity listener"));
    }
}

// Interfaces that carry a default route of the main table (IPv4 or IPv6); none when neither
// table can be read.
std::optional<QSet<QString>> defaultRouteInterfaces(const QString &procNet) {
    QFile v4(procNet + QStringLiteral("/route"));
    QFile v6(procNet + QStringLiteral("/ipv6_route"));
    const bool haveV4 = v4.open(QIODevice::ReadOnly);
    const bool haveV6 = v6.open(QIODevice::ReadOnly);
    if (!haveV4 && !haveV6) {
        return std::nullopt;
    }
    QSet<QString> names;
    if (haveV4) {
        // Iface Destination Gateway Flags RefCnt Use Metric Mask ...; the first line is a header.
        const QList<QByteArray> lines = v4.readAll().split('\n');
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> fields = lines[i].simplified().split(' ');
            if (fields.size() >= 8 && fields[1] == "00000000" && fields[7] == "00000000") {
                names.insert(QString::fromLatin1(fields[0]));
            }
        }
    }
    if (haveV6) {
        // destination, prefix length, source, source length, next hop, metric, refs, use, flags, device.
        for (const QByteArray &line : v6.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() >= 10 && fields[0] == QByteArray(32, '0') && fields[1] == "00" && fields[9] != "lo") {
                names.insert(QString::fromLatin1(fields[9]));
            }
        }
    }
    return names;
}

runtime::Task<ConnectivityResults> readNow(SysfsNetworkReader reader) {
    co_return reader.read();
}

// Calls `changed` after each batch of link, address or route messages of the kernel. Without a
// routing socket (e.g. a sandbox that forbids it) no change is ever reported.
runtime::Subscription watchRoutingSocket(std::function<void()> changed) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        qWarning().noquote() << "Connectivity: no routing socket, changes will not be seen:" << std::strerror(errno);
        return {};
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) < 0) {
        qWarning().noquote() << "Connectivity: cannot listen for network changes:" << std::strerror(errno);
        ::close(fd);
        return {};
    }
    auto *notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [fd, changed] {
        drain(fd);
        changed();
    });
    return runtime::Subscription([notifier, fd] {
        // Cancelling may happen inside the notifier's own slot: disable now, delete later.
        notifier->setEnabled(false);
        QObject::disconnect(notifier, nullptr, nullptr, nullptr);
        notifier->deleteLater();
        ::close(fd);
    });
}

} // namespace

SysfsNetworkReader::SysfsNetworkReader(QString sysRoot, QString procRoot)
    : netDirectory_(sysRoot + QStringLiteral("/class/net")),
      procNetDirectory_(procRoot + QStringLiteral("/net")) {}

ConnectivityResults SysfsNetworkReader::read() const {
    const QDir directory(netDirectory_);
    if (!directory.exists()) {
        throw runtime::PlatformError(QStringLiteral("connectivity_unavailable"),
                                     QStringLiteral("Cannot list the network interfaces in ") + netDirectory_);
    }
    const std::optional<QSet<QString>> routed = defaultRouteInterfaces(procNetDirectory_);
    ConnectivityResults results;
    bool tunnelUp = false;
    // The entries are symbolic links into /sys/devices; follow them.
    const QStringList names = directory.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names) {
        const QString interfaceDir = directory.filePath(name);
        if (name == QLatin1String("lo") ||
            readText(interfaceDir + QStringLiteral("/type")) == QString::number(kTypeLoopback)) {
            continue;
        }
        if (!isUp(interfaceDir)) {
            continue;
        }
        const ConnectivityResult result = classify(interfaceDir);
        if (routed && !routed->contains(name)) {
            tunnelUp = tunnelUp || result == ConnectivityResult::vpn;
            continue;
        }
        if (std::find(results.begin(), results.end(), result) == results.end()) {
            results.push_back(result);
        }
    }
    if (results.empty()) {
        results.push_back(ConnectivityResult::none);
    } else if (tunnelUp && std::find(results.begin(), results.end(), ConnectivityResult::vpn) == results.end()) {
        results.push_back(ConnectivityResult::vpn);
    }
    return results;
}

LinuxConnectivitySource::LinuxConnectivitySource(QString sysRoot, QString procRoot)
    : reader_(std::move(sysRoot), std::move(procRoot)) {}

runtime::Task<ConnectivityResults> LinuxConnectivitySource::check() {
    return readNow(reader_);
}

runtime::Subscription LinuxConnectivitySource::watch(Listener listener) {
    const SysfsNetworkReader reader = reader_; // the watch may outlive this source
    return watchRoutingSocket([reader, listener] { deliver(listener, [&reader] { return reader.read(); }); });
}

namespace {

class QtNetworkBackend final : public NetworkBackend {
public:
    explicit QtNetworkBackend(QNetworkInformation *information) : information_(information) {}

    QNetworkInformation::Reachability reachability() const override { return information_->reachability(); }
    QNetworkInformation::TransportMedium transportMedium() const override { return information_->transportMedium(); }
    runtime::Subscription watch(std::function<void()> changed) override {
        const auto reachability =
            QObject::connect(information_, &QNetworkInformation::reachabilityChanged, information_, changed);
        const auto medium =
            QObject::connect(information_, &QNetworkInformation::transportMediumChanged, information_, changed);
        return runtime::Subscription([reachability, medium] {
            QObject::disconnect(reachability);
            QObject::disconnect(medium);
        });
    }

private:
    QNetworkInformation *information_;
};

} // namespace

std::shared_ptr<NetworkBackend> NetworkBackend::of(QNetworkInformation *information) {
    return std::make_shared<QtNetworkBackend>(information);
}

NetworkInformationSource::NetworkInformationSource(std::shared_ptr<NetworkBackend> backend, QString sysRoot,
                                                   QString procRoot)
    : backend_(std::move(backend)),
      reader_(std::move(sysRoot), std::move(procRoot)) {}

std::optional<ConnectivityResults> NetworkInformationSource::resultsFor(QNetworkInformation::Reachability reachability,
                                                                        QNetworkInformation::TransportMedium medium) {
    using Medium = QNetworkInformation::TransportMedium;
    if (reachability == QNetworkInformation::Reachability::Disconnected) {
        return ConnectivityResults{ConnectivityResult::none};
    }
    switch (medium) {
    case Medium::WiFi:
        return ConnectivityResults{ConnectivityResult::wifi};
    case Medium::Ethernet:
        return ConnectivityResults{ConnectivityResult::ethernet};
    case Medium::Cellular:
        return ConnectivityResults{ConnectivityResult::mobile};
    case Medium::Bluetooth:
        return ConnectivityResults{ConnectivityResult::bluetooth};
    case Medium::Unknown:
        break;
    }
    return std::nullopt;
}

ConnectivityResults NetworkInformationSource::read(const NetworkBackend &backend, const SysfsNetworkReader &reader) {
    std::optional<ConnectivityResults> results = resultsFor(backend.reachability(), backend.transportMedium());
    if (!results) {
        return reader.read();
    }
    if (*results == ConnectivityResults{ConnectivityResult::none}) {
        return *results;
    }
    // The backend names the uplink's medium only; a tunnel beside it shows in sysfs.
    try {
        const ConnectivityResults links = reader.read();
        if (std::find(links.begin(), links.end(), ConnectivityResult::vpn) != links.end()) {
            results->push_back(ConnectivityResult::vpn);
        }
    } catch (const runtime::PlatformError &) {
        // What the backend knows stands.
    }
    return *results;
}

runtime::Task<ConnectivityResults> NetworkInformationSource::check() {
    // Read before suspending: nothing of this object is touched after the caller resumes.
    const ConnectivityResults results = read(*backend_, reader_);
    co_return results;
}

runtime::Subscription NetworkInformationSource::watch(Listener listener) {
    // Copies: the watch may outlive this source.
    const auto changed = [backend = backend_, reader = reader_, listener] {
        deliver(listener, [&] { return read(*backend, reader); });
    };
    // A tunnel coming up or going changes nothing the backend reports: the kernel tells.
    auto backendWatch = std::make_shared<runtime::Subscription>(backend_->watch(changed));
    auto kernelWatch = std::make_shared<runtime::Subscription>(watchRoutingSocket(changed));
    return runtime::Subscription([backendWatch, kernelWatch] {
        backendWatch->cancel();
        kernelWatch->cancel();
    });
}

std::unique_ptr<ConnectivitySource> makePlatformConnectivitySource() {
    using Feature = QNetworkInformation::Feature;
    // A backend without the medium (e.g. GLib's) could say only "online" or not.
    if (QNetworkInformation::loadBackendByFeatures(Feature::Reachability | Feature::TransportMedium)) {
        if (auto *information = QNetworkInformation::instance()) {
            return std::make_unique<NetworkInformationSource>(NetworkBackend::of(information));
        }
    }
    return std::make_unique<LinuxConnectivitySource>();
}

} // namespace velmor
