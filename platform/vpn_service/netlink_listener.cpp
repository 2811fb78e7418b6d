/*
 * Opens a non-blocking netlink socket and hands what arrives to callbacks. start() prepares the
 * socket, then a notifier through which the Qt event loop calls readPending(), which drains the
 * socket into one reused buffer. The view a datagram handler gets points into that buffer, so it
 * must copy what it keeps.
 */
#include "vpn_service/netlink_listener.h"

#include <QSocketNotifier>

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmor::vpn_service {

NetlinkListener::NetlinkListener(int protocol, std::vector<int> groups, QString what, Handlers handlers,
                                 std::function<void(const QString &line)> log)
    : protocol_(protocol),
      groups_(std::move(groups)),
      what_(std::move(what)),
      handlers_(std::move(handlers)),
      log_(std::move(log)) {}

NetlinkListener::~NetlinkListener() {
    // The notifier goes first, while the descriptor it watches is still open.
    notifier_.reset();
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool NetlinkListener::start() {
    const auto refuse = [this](const char *step) {
        // Saved before logging and close(), which may change errno.
        const int error = errno;
        if (log_) {
            log_(QStringLiteral("cannot follow %1 (%2): %3")
                     .arg(what_, QLatin1String(step), QString::fromLocal8Bit(std::strerror(error))));
        }
        if (fd_ >= 0) {
            ::close(fd_);
            // Keeps the destructor from closing the same number again.
            fd_ = -1;
        }
        return false;
    };
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol_);
    if (fd_ < 0) {
        return refuse("socket");
    }
    // A flush of a large ruleset, or a link going down with its routes, announces many changes at
    // once: room for them before the socket overruns.
    const int size = 4 * 1024 * 1024;
    // The forced size may exceed rmem_max but needs CAP_NET_ADMIN; the fallback is capped by that
    // limit, and start() goes on with whatever it gets.
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    // nl_pid stays 0, so the kernel picks the port id.
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        return refuse("bind");
    }
    for (const int group : groups_) {
        if (::setsockopt(fd_, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
            return refuse("group");
        }
    }
    buffer_.resize(64 * 1024);
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { readPending(); });
    return true;
}

void NetlinkListener::readPending() {
    for (;;) {
        const ssize_t received = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        if (received > 0) {
            if (handlers_.datagram) {
                handlers_.datagram(QByteArrayView(buffer_.data(), received));
            }
            continue;
        }
        if (received < 0 && errno == EINTR) {
            continue;
        }
        // The overrun is reported as an error once; reading then goes on with what is still
        // queued.
        if (received < 0 && errno == ENOBUFS) {
            if (log_) {
                log_(QStringLiteral("%1: notifications were lost").arg(what_));
            }
            if (handlers_.lost) {
                handlers_.lost();
            }
            continue;
        }
        // Usually EAGAIN: the queue is empty.
        break;
    }
    if (handlers_.batchEnd) {
        handlers_.batchEnd();
    }
}

} // namespace velmor::vpn_service
