#include "session_bus_probe.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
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
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = socket.abstract ? socket.name.toUtf8() : QFile::encodeName(socket.name);
    // An abstract name starts with a NUL byte and has no terminator; a path has one.
    const std::size_t offset = socket.abstract ? 1 : 0;
    if (fd_ < 0 || name.isEmpty() || offset + std::size_t(name.size()) >= sizeof(address.sun_path)) {
        finish(false);
        return;
    }
    std::memcpy(address.sun_path + offset, name.constData(), std::size_t(name.size()));
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + offset + std::size_t(name.size()) + (1 - offset));
    if (::connect(fd_, reinterpret_cast<const sockaddr *>(&address), length) != 0) {
        // A full backlog is a bus that does not take the connection now: no answer, the caller's
        // limit decides. Anything else refuses.
        if (errno != EAGAIN) {
            finish(false);
        }
        return;
    }
    // The credentials byte, then the first command of the authentication.
    const QByteArray uid = QByteArray::number(static_cast<qulonglong>(::getuid())).toHex();
    const QByteArray hello = QByteArray(1, '\0') + "AUTH EXTERNAL " + uid + "\r\n";
    if (::send(fd_, hello.constData(), std::size_t(hello.size()), MSG_NOSIGNAL) != hello.size()) {
        finish(false);
        return;
    }
    readable_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(readable_, &QSocketNotifier::activated, this, [this] {
        char byte = 0;
        const ssize_t got = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        // Any reply is an answer; the end of the connection or an error is a refusal.
        finish(got > 0);
    });
}

SessionBusProbe::~SessionBusProbe() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void SessionBusProbe::finish(bool alive) {
    if (done_) {
        return;
    }
    done_ = true;
    if (readable_) {
        readable_->setEnabled(false);
    }
    // Answered on the event loop: the constructor may not have returned yet.
    QMetaObject::invokeMethod(
        this,
        [this, alive] {
            if (fd_ >= 0) {
                ::close(fd_);
                fd_ = -1;
            }
            Q_EMIT answered(alive);
        },
        Qt::QueuedConnection);
}

} // namespace velmor::host
