#include "vpn_service/system_bus.h"

#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>

#include <cstdlib>

namespace velmor::vpn_service {

namespace {

constexpr const char *kDefaultAddress = "unix:path=/run/dbus/system_bus_socket";

// The path of a "unix:path=..." address (the first of a list); empty for any other kind.
QString socketPathOf(const QString &address) {
    const QString first = address.section(QLatin1Char(';'), 0, 0);
    if (!first.startsWith(QLatin1String("unix:"))) {
        return QString();
    }
    for (const QString &part : first.mid(5).split(QLatin1Char(','))) {
        if (part.startsWith(QLatin1String("path="))) {
            return part.mid(5);
        }
    }
    return QString();
}

} // namespace

SystemBus::SystemBus(QString address, std::function<void(const QString &line)> log)
    : address_(std::move(address)),
      log_(std::move(log)) {
    if (address_.isEmpty()) {
        const char *fromEnvironment = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        address_ = fromEnvironment && *fromEnvironment ? QString::fromLocal8Bit(fromEnvironment)
                                                       : QString::fromLatin1(kDefaultAddress);
    }
    socketPath_ = socketPathOf(address_);
    connect();
}

SystemBus::~SystemBus() {
    watcher_.reset();
    if (!name_.isEmpty()) {
        QDBusConnection::disconnectFromBus(name_);
    }
}

bool SystemBus::connect() {
    if (!name_.isEmpty()) {
        QDBusConnection::disconnectFromBus(name_);
    }
    // A new name each time: Qt hands back the failed connection for a name it knows.
    name_ = QStringLiteral("velmorvpn-system-%1").arg(++attempts_);
    connected_ = QDBusConnection::connectToBus(address_, name_).isConnected();
    return connected_;
}

QDBusConnection SystemBus::connection() {
    if (!connected_ || !QDBusConnection(name_).isConnected()) {
        connected_ = false;
        if (!socketPath_.isEmpty() && QFileInfo::exists(socketPath_)) {
            connect();
        }
    }
    return QDBusConnection(name_);
}

void SystemBus::whenUp(std::function<void(QDBusConnection connection)> up) {
    if (connection().isConnected()) {
        up(QDBusConnection(name_));
        return;
    }
    waiting_.push_back(std::move(up));
    if (log_ && waiting_.size() == 1) {
        log_(QStringLiteral("no system bus at %1 yet; waiting for it").arg(address_));
    }
    follow();
}

void SystemBus::follow() {
    if (socketPath_.isEmpty()) {
        return; // nothing to watch for: only a later use connects
    }
    if (!watcher_) {
        watcher_ = std::make_unique<QFileSystemWatcher>();
        QObject::connect(watcher_.get(), &QFileSystemWatcher::directoryChanged, watcher_.get(), [this] {
            if (!connection().isConnected()) {
                follow(); // a directory on the way may have come
                return;
            }
            if (log_) {
                log_(QStringLiteral("the system bus is up"));
            }
            const auto waiting = std::exchange(waiting_, {});
            watcher_.release()->deleteLater(); // inside its own signal
            for (const auto &up : waiting) {
                up(QDBusConnection(name_));
            }
        });
    }
    // The deepest directory on the way that exists: the socket, or the next directory, comes there.
    QString directory = QFileInfo(socketPath_).absolutePath();
    while (!QFileInfo(directory).isDir() && directory != QDir::rootPath()) {
        directory = QFileInfo(directory).absolutePath();
    }
    const QStringList watched = watcher_->directories();
    if (watched != QStringList{directory}) {
        if (!watched.isEmpty()) {
            watcher_->removePaths(watched);
        }
        watcher_->addPath(directory);
    }
}

} // namespace velmor::vpn_service
