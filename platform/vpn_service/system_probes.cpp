/*
 * Measures how quickly a host answers and tells whether another VPN carries this machine's
 * traffic. A latency probe first turns the host into an address, then spends what is left of the
 * limit on an ICMP echo when running as root, or on a TCP connect to port 443 otherwise or when no
 * raw socket opens. Both kinds of probe suspend on a completer that a socket event or a deadline
 * timer completes, so the event loop keeps running. The VPN check sends nothing: it asks the
 * caller's RouteView which interface each public address leaves through and what kind of link that
 * is.
 */
#include "vpn_service/system_probes.h"

#include "runtime/completer.h"

#include <QFile>
#include <QHostAddress>
#include <QHostInfo>
#include <QSocketNotifier>
#include <QTcpSocket>

#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace velmor::vpn_service {

using runtime::Task;

namespace {

// Internet checksum: the complement of the one's-complement sum of big-endian 16-bit words. The
// checksum field must still be zero when this runs. For an IPv4 echo with id 0x1234 and sequence 1
// the words 0x0800, 0x1234 and 0x0001 sum to 0x1a35, which gives 0xe5ca.
std::uint16_t checksum(const unsigned char *data, std::size_t length) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < length; i += 2) {
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    }
    if (length % 2) {
        sum += static_cast<std::uint32_t>(data[length - 1] << 8);
    }
    // Folding can carry again, hence the loop: 0x1ffff becomes 0x10000, then 1.
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

// Resolves without blocking the loop; the first address, or a null one.
Task<QHostAddress> resolve(QString host, runtime::Duration limit) {
    const QHostAddress literal(host);
    // An address written as text needs no lookup.
    if (!literal.isNull()) {
        co_return literal;
    }
    runtime::Completer<QHostAddress> found;
    auto future = found.future();
    // The context is deleted in the lookup's callback, not after the await: a lookup that ends
    // after the deadline still finds its receiver alive.
    auto *context = new QObject();
    QHostInfo::lookupHost(host, context, [found, context](const QHostInfo &info) mutable {
        found.complete(info.addresses().isEmpty() ? QHostAddress() : info.addresses().constFirst());
        context->deleteLater();
    });
    runtime::Timer deadline =
        runtime::Scheduler::instance().schedule(limit, [found]() mutable { found.complete(QHostAddress()); });
    QHostAddress address = co_await future;
    co_return address;
}

// State of one probe, held through a shared_ptr by the coroutine and its handlers, so a handler
// that runs late still finds it. Elapsed time is cut to whole milliseconds: 1.9 ms gives 1, and 0
// is a valid answer, distinct from nullopt.
struct Probe {
    runtime::Completer<std::optional<int>> done;
    std::chrono::nanoseconds started{};
    runtime::Timer deadline;
    int elapsedMs() const {
        const auto elapsed = runtime::Scheduler::instance().monotonic() - started;
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }
};

// An echo on a raw socket; nullopt when the socket cannot be opened.
std::optional<Task<std::optional<int>>> icmpEcho(QHostAddress address, runtime::Duration limit) {
    const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            v6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP));
    if (fd < 0) {
        return std::nullopt;
    }
    // The lambda takes parameters instead of captures because a coroutine copies its parameters
    // into its frame, while the closure itself is gone once this return statement ends.
    return [](int fd, QHostAddress address, runtime::Duration limit, bool v6) -> Task<std::optional<int>> {
        static std::uint16_t probes = 0;
        // A raw socket also sees replies meant for other pings, so each probe gets its own id. The
        // cast wraps: pid 70000 with the first probe gives 70001 - 65536 = 4465.
        const std::uint16_t id = static_cast<std::uint16_t>(::getpid() + ++probes);
        unsigned char packet[16] = {};
        packet[0] = static_cast<unsigned char>(v6 ? int(ICMP6_ECHO_REQUEST) : int(ICMP_ECHO));
        packet[4] = static_cast<unsigned char>(id >> 8);
        packet[5] = static_cast<unsigned char>(id & 0xff);
        packet[7] = 1;
        if (!v6) { // the kernel fills in the ICMPv6 checksum
            const std::uint16_t sum = checksum(packet, sizeof packet);
            packet[2] = static_cast<unsigned char>(sum >> 8);
            packet[3] = static_cast<unsigned char>(sum & 0xff);
        }
        auto probe = std::make_shared<Probe>();
        probe->started = runtime::Scheduler::instance().monotonic();
        sockaddr_storage target{};
        socklen_t targetLength = 0;
        if (v6) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&target);
            in6->sin6_family = AF_INET6;
            const Q_IPV6ADDR bytes = address.toIPv6Address();
            std::memcpy(&in6->sin6_addr, bytes.c, 16);
            targetLength = sizeof *in6;
        } else {
            auto *in4 = reinterpret_cast<sockaddr_in *>(&target);
            in4->sin_family = AF_INET;
            // toIPv4Address gives host byte order, unlike the IPv6 bytes above, which are already
            // in network order.
            in4->sin_addr.s_addr = htonl(address.toIPv4Address());
            targetLength = sizeof *in4;
        }
        if (::sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&target), targetLength) < 0) {
            ::close(fd);
            co_return std::nullopt;
        }
        QSocketNotifier notifier(fd, QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, &notifier, [probe, fd, id, v6] {
            unsigned char answer[1500];
            ssize_t n;
            // The socket is non-blocking, so this drains what is queued and ends when recv has
            // nothing more.
            while ((n = ::recv(fd, answer, sizeof answer, 0)) > 0) {
                std::size_t offset = 0;
                if (!v6) {
                    // The low four bits count 32-bit words: a first byte of 0x45 means 5 * 4 = 20
                    // bytes. An ICMPv6 raw socket delivers no IP header, so its offset stays 0.
                    offset = static_cast<std::size_t>((answer[0] & 0x0f) * 4); // past the IP header
                }
                // Type and id are read from the 8-byte ICMP header, so anything shorter is
                // skipped.
                if (static_cast<std::size_t>(n) < offset + 8) {
                    continue;
                }
                const unsigned char *icmp = answer + offset;
                const int expected = v6 ? int(ICMP6_ECHO_REPLY) : int(ICMP_ECHOREPLY);
                const bool reply = icmp[0] == expected;
                const std::uint16_t answerId = static_cast<std::uint16_t>(icmp[4] << 8 | icmp[5]);
                if (reply && answerId == id) {
                    probe->done.complete(probe->elapsedMs());
                    return;
                }
            }
        });
        probe->deadline =
            runtime::Scheduler::instance().schedule(limit, [probe] { probe->done.complete(std::nullopt); });
        auto future = probe->done.future();
        std::optional<int> measured = co_await future;
        // Disabled before the close, so that the notifier never watches a closed descriptor or one
        // reused under the same number.
        notifier.setEnabled(false);
        ::close(fd);
        co_return measured;
    }(fd, address, limit, v6);
}

Task<std::optional<int>> tcpConnect(QHostAddress address, runtime::Duration limit) {
    auto probe = std::make_shared<Probe>();
    probe->started = runtime::Scheduler::instance().monotonic();
    auto *socket = new QTcpSocket();
    QObject::connect(socket, &QTcpSocket::connected, socket, [probe] { probe->done.complete(probe->elapsedMs()); });
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [probe](QAbstractSocket::SocketError error) {
        // A refusal is an answer from the host too.
        probe->done.complete(error == QAbstractSocket::ConnectionRefusedError ? std::optional<int>(probe->elapsedMs())
                                                                              : std::nullopt);
    });
    probe->deadline = runtime::Scheduler::instance().schedule(limit, [probe] { probe->done.complete(std::nullopt); });
    // Started only after the handlers are connected, so that no outcome is missed.
    socket->connectToHost(address, 443);
    auto future = probe->done.future();
    std::optional<int> measured = co_await future;
    socket->abort();
    socket->deleteLater();
    co_return measured;
}

} // namespace

Task<std::optional<int>> measureLatency(QString host, runtime::Duration limit) {
    const auto started = runtime::Scheduler::instance().monotonic();
    const QHostAddress address = co_await resolve(host, limit);
    if (address.isNull()) {
        co_return std::nullopt;
    }
    const auto spent =
        std::chrono::duration_cast<runtime::Duration>(runtime::Scheduler::instance().monotonic() - started);
    // The lookup counts against the limit, but the probe gets at least one unit of Duration even
    // when nothing is left.
    const auto remaining = std::max(limit - spent, runtime::Duration(1));
    if (::geteuid() == 0) {
        // An empty outer optional means no raw socket, and TCP is tried instead. Once the echo
        // task exists its result is final: nullopt from it does not lead to a TCP attempt.
        if (auto echo = icmpEcho(address, remaining)) {
            std::optional<int> measured = co_await std::move(*echo);
            co_return measured;
        }
    }
    std::optional<int> measured = co_await tcpConnect(address, remaining);
    co_return measured;
}

LinkKind linkKind(const QString &interfaceName) {
    // The name becomes part of a sysfs path: a slash or a leading dot could point outside the
    // interface's own directory, and an empty name would point at the directory of all interfaces.
    if (interfaceName.isEmpty() || interfaceName.contains(QLatin1Char('/')) ||
        interfaceName.startsWith(QLatin1Char('.'))) {
        return LinkKind::other;
    }
    const QString base = QStringLiteral("/sys/class/net/") + interfaceName;
    QFile uevent(base + QStringLiteral("/uevent"));
    if (uevent.open(QIODevice::ReadOnly) && uevent.readAll().contains("DEVTYPE=wireguard")) {
        return LinkKind::wireguard;
    }
    return QFile::exists(base + QStringLiteral("/tun_flags")) ? LinkKind::tunnel : LinkKind::other;
}

const QStringList &publicProbeAddresses() {
    // One address for each family, since IPv4 and IPv6 traffic can leave through different
    // interfaces.
    static const QStringList addresses{QStringLiteral("1.1.1.1"), QStringLiteral("2606:4700:4700::1111")};
    return addresses;
}

bool otherVpnCarriesTraffic(const QString &ourInterface, const RouteView &view) {
    for (const QString &address : publicProbeAddresses()) {
        std::optional<QString> name;
        try {
            name = view.route(address);
        } catch (...) {
            continue;
        }
        // With ours as wg0, an IPv4 route through wg0 is passed over, and an IPv6 route through a
        // TUN interface tun0 then gives true.
        if (name && *name != ourInterface && view.kind(*name) != LinkKind::other) {
            return true;
        }
    }
    return false;
}

} // namespace velmor::vpn_service
