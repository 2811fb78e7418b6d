#pragma once

#include "services/connectivity_service.h"

#include <QNetworkInformation>
#include <QString>

#include <memory>
#include <optional>

namespace velmor {

// Reads which network interfaces are up from /sys/class/net, so the state is known on a
// headless machine without a network manager too.
class SysfsNetworkReader {
public:
    // `sysRoot` is where sysfs is mounted; tests point it at a fake tree.
    explicit SysfsNetworkReader(QString sysRoot = QStringLiteral("/sys"));

    // One result per kind of interface that is up, in interface-name order without repeats;
    // [none] when none is. Throws runtime::PlatformError when the interfaces cannot be listed.
    ConnectivityResults read() const;

private:
    QString netDirectory_;
};

// Readings from sysfs; changes from the kernel's routing socket (links and addresses).
class LinuxConnectivitySource final : public ConnectivitySource {
public:
    explicit LinuxConnectivitySource(QString sysRoot = QStringLiteral("/sys"));

    runtime::Task<ConnectivityResults> check() override;
    // Without a routing socket (e.g. a sandbox that forbids it) no change is ever reported.
    runtime::Subscription watch(Listener listener) override;

private:
    SysfsNetworkReader reader_;
};

// Readings from Qt's network information backend (a network manager), which knows when a link
// is actually in use; sysfs answers where the backend cannot tell the medium.
class NetworkInformationSource final : public ConnectivitySource {
public:
    // `information` must stay loaded for the life of this source.
    explicit NetworkInformationSource(QNetworkInformation *information, QString sysRoot = QStringLiteral("/sys"));

    runtime::Task<ConnectivityResults> check() override;
    runtime::Subscription watch(Listener listener) override;

    // The results the backend's answer stands for, or none when it names no medium.
    static std::optional<ConnectivityResults> resultsFor(QNetworkInformation::Reachability reachability,
                                                         QNetworkInformation::TransportMedium medium);

private:
    ConnectivityResults read() const;

    QNetworkInformation *information_;
    SysfsNetworkReader reader_;
};

// Qt's backend when one that reports the transport medium loads, else sysfs.
std::unique_ptr<ConnectivitySource> makePlatformConnectivitySource();

} // namespace velmor
