#include "session_bus_probe.h"

#include <QStringList>

#include <unistd.h>

namespace velmor::host {

std::optional<BusSocket> busSocketOf(const QString &address) {
    for (const QString &entry : address.split(u';', Qt::SkipEmptyParts)) {
        const QString transport = entry.section(u':', 0, 0).trimmed();
        if (transport != QLatin1String("unix")) {
            continue;
        }
        for (const QString &pair : entry.section(u':', 1).split(u',', Qt::SkipEmptyParts)) {
            const QString key = pair.section(u'=', 0, 0);
            // Values are percent-encoded in D-Bus addresses.
            const QString value = QString::fromUtf8(QByteArray::fromPercentEncoding(pair.section(u'=', 1).toUtf8()));
            if (key == QLatin1String("path") && !value.isEmpty()) {
                return BusSocket{value, false};
            }
            if (key == QLatin1String("abstract") && !value.isEmpty()) {
                return BusSocket{value, true};
            }
        }
    }
    return std::nullopt;
}

SessionBusProbe::SessionBusProbe(const BusSocket &socket, QObject *parent) : QObject(parent) {
    connect(&socket_, &QLocalSocket::connected, this, [this] {
        // The credentials byte, then the first command of the authentication.
        const QByteArray uid = QByteArray::number(static_cast<qulonglong>(::getuid())).toHex();
        socket_.write(QByteArray(1, '\0') + "AUTH EXTERNAL " + uid + "\r\n");
    });
    connect(&socket_, &QLocalSocket::readyRead, this, [this] { finish(true); });
    connect(&socket_, &QLocalSocket::errorOccurred, this, [this] { finish(false); });
    connect(&socket_, &QLocalSocket::disconnected, this, [this] { finish(false); });
    if (socket.abstract) {
        socket_.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
    }
    socket_.connectToServer(socket.name);
}

void SessionBusProbe::finish(bool alive) {
    if (done_) {
        return;
    }
    done_ = true;
    // Signals of the socket may follow; it closes after this turn.
    QMetaObject::invokeMethod(
        this,
        [this, alive] {
            socket_.abort();
            Q_EMIT answered(alive);
        },
        Qt::QueuedConnection);
}

} // namespace velmor::host
