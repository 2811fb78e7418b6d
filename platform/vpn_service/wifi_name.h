#pragma once

#include "runtime/async.h"
#include "runtime/liveness.h"
#include "runtime/scheduler.h"

#include <QDBusConnection>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace velmor::vpn_service {

// The name (SSID) of the Wi-Fi network NetworkManager's primary connection uses. nullopt when
// that connection is no Wi-Fi, there is none, or NetworkManager cannot tell (absent, an error, no
// answer within `callLimit` per call): a failure is logged once until an answer comes again.
class NetworkManagerSsid {
public:
    // `service` is NetworkManager's bus name ("org.freedesktop.NetworkManager"; empty on a peer
    // connection).
    NetworkManagerSsid(std::function<QDBusConnection()> bus, QString service,
                       std::function<void(const QString &line)> log,
                       runtime::Duration callLimit = std::chrono::seconds(2));
    ~NetworkManagerSsid();
    NetworkManagerSsid(const NetworkManagerSsid &) = delete;
    NetworkManagerSsid &operator=(const NetworkManagerSsid &) = delete;

    runtime::Task<std::optional<QString>> current();

private:
    std::function<QDBusConnection()> bus_;
    QString service_;
    std::function<void(const QString &line)> log_;
    runtime::Duration callLimit_;
    bool failureLogged_ = false;
    runtime::Liveness liveness_;
};

} // namespace velmor::vpn_service
