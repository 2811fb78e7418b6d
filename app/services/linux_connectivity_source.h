#pragma once

#include "services/connectivity_service.h"

#include <QNetworkInformation>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace velmor {

// Reads which network interfaces are up from /sys/class/net, and which of them carry a default
// route from /proc/net, so the state is known on a headless machine without a network manager.
class SysfsNetworkReader {
public:
    // `sysRoot` and `procRoot` are where sysfs and procfs are mounted; tests use fake trees.
    explicit SysfsNetworkReader(QString sysRoot = QStringLiteral("/sys"), QString procRoot = QStringLiteral("/proc"));

    // One result per kind of uplink (an interface that is up and carries a default route of the
    // main table), in interface-name order without repeats, then vpn when a tunnel is up beside
    // an uplink; [none] without an uplink. Bridges, veths of containers and our own tunnel (whose
    // routes live in a table of their own) are no network by themselves. When the routes cannot
    // be read, every interface that is up counts as an uplink. Throws runtime::PlatformError
    // when the interfaces cannot be listed.
    ConnectivityResults read() const;

private:
    QString netDirectory_;
    QString procNetDirectory_;
};

// Readings from sysfs; changes from the kernel's routing socket (links and addresses).
class LinuxConnectivitySource final : public ConnectivitySource {
public:
    explicit LinuxConnectivitySource(QString sysRoot = QStringLiteral("/sys"),
                                     QString procRoot = QStringLiteral("/proc"));

    runtime::Task<ConnectivityResults> check() override;
    // Without a routing socket (e.g. a sandbox that forbids it) no change is ever reported.
    runtime::Subscription watch(Listener listener) override;

private:
    SysfsNetworkReader reader_;
};

// What Qt's network information backend (a network manager) reports; a fake stands in for it
// in tests.
class NetworkBackend {
public:
    virtual ~NetworkBackend() = default;
    virtual QNetworkInformation::Reachability reachability() const = 0;
    virtual QNetworkInformation::TransportMedium transportMedium() const = 0;
    // Calls `changed` whenever either of them changes.
    virtual runtime::Subscription watch(std::function<void()> changed) = 0;

    // Over Qt's loaded backend, which must stay loaded for the life of the result.
    static std::shared_ptr<NetworkBackend> of(QNetworkInformation *information);
};

// Readings from Qt's network information backend, which knows when a link is actually in use;
// sysfs answers where the backend cannot tell the medium, and adds a tunnel that runs beside
// the backend's uplink (the backend names one medium only). Changes come from the backend and
// from the kernel's routing socket.
class NetworkInformationSource final : public ConnectivitySource {
public:
    explicit NetworkInformationSource(std::shared_ptr<NetworkBackend> backend, QString sysRoot = QStringLiteral("/sys"),
                                      QString procRoot = QStringLiteral("/proc"));

    runtime::Task<ConnectivityResults> check() override;
    runtime::Subscription watch(Listener listener) override;

    // The results the backend's answer stands for, or none when it names no medium.
    static std::optional<ConnectivityResults> resultsFor(QNetworkInformation::Reachability reachability,
                                                         QNetworkInformation::TransportMedium medium);

private:
    static ConnectivityResults read(const NetworkBackend &backend, const SysfsNetworkReader &reader);

    std::shared_ptr<NetworkBackend> backend_;
    SysfsNetworkReader reader_;
};

// Qt's backend when one that reports the transport medium loads, else sysfs.
std::unique_ptr<ConnectivitySource> makePlatformConnectivitySource();

} // namespace velmor
