#pragma once

#include <QDBusConnection>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QFileSystemWatcher;

namespace velmor::vpn_service {

// The system bus, for a service that starts before it (ordered before the network, so before
// dbus.socket may listen). Qt keeps the first, failed connection for good; this connects again
// once the bus's socket is there.
class SystemBus {
public:
    // `address` as D-Bus writes it ("unix:path=/run/dbus/system_bus_socket"); empty: the one the
    // environment names, else that default.
    explicit SystemBus(QString address = QString(), std::function<void(const QString &line)> log = nullptr);
    ~SystemBus();
    SystemBus(const SystemBus &) = delete;
    SystemBus &operator=(const SystemBus &) = delete;

    // The connection: the one made, or a new attempt when none is and the socket is there now.
    // May be disconnected; its calls then fail at once.
    QDBusConnection connection();
    // Calls `up` once the bus is connected: at once if it is, else when its socket appears
    // (inotify on the directories that lead to it, no polling).
    void whenUp(std::function<void(QDBusConnection connection)> up);

private:
    bool connect();
    void follow();

    QString address_;
    QString socketPath_; // empty when the address names no path
    std::function<void(const QString &line)> log_;
    QString name_;
    int attempts_ = 0;
    bool connected_ = false;
    std::vector<std::function<void(QDBusConnection)>> waiting_;
    std::unique_ptr<QFileSystemWatcher> watcher_;
};

} // namespace velmor::vpn_service
