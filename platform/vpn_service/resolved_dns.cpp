/*
 * Drives systemd-resolved over D-Bus to point a tunnel link's DNS at given servers, and tells from
 * resolv.conf whether lookups go there at all. Applying builds three calls and returns at once
 * with a future that a separate method awaits, so refusals and timeouts surface there. Restoring
 * reverts the link noted by the last apply. A generation counter ties these together: each apply
 * or restore raises it, and a sequence still under way stops at its next reply when its number is
 * out of date.
 */
#include "vpn_service/resolved_dns.h"

#include "runtime/async.h"
#include "runtime/errors.h"
#include "runtime/liveness.h"
#include "runtime/scheduler.h"
#include "vpn_service/dbus_reply.h"
#include "vpn_service/profile_store.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QtEndian>

#include <net/if.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace velmor::vpn_service {

namespace {

const QString kPath = QStringLiteral("/org/freedesktop/resolve1");
const QString kManager = QStringLiteral("org.freedesktop.resolve1.Manager");
// resolved answers at once; one that does not is stuck or gone.
constexpr runtime::Duration kCallLimit = std::chrono::seconds(5);

} // namespace

// One entry of SetLinkDNS's a(iay).
struct ResolvedAddress {
    // An int and a QByteArray marshal as "i" and "ay", so the types and order of these fields fix
    // the D-Bus signature.
    int family = AF_INET;
    QByteArray address;
};

// One entry of SetLinkDomains's a(sb).
struct ResolvedDomain {
    QString domain;
    bool routingOnly = true;
};

// The streaming operators must handle the fields in the same order both ways; another order would
// change the signature of the call.
QDBusArgument &operator<<(QDBusArgument &argument, const ResolvedAddress &value) {
    argument.beginStructure();
    argument << value.family << value.address;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, ResolvedAddress &value) {
    argument.beginStructure();
    argument >> value.family >> value.address;
    argument.endStructure();
    return argument;
}

QDBusArgument &operator<<(QDBusArgument &argument, const ResolvedDomain &value) {
    argument.beginStructure();
    argument << value.domain << value.routingOnly;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, ResolvedDomain &value) {
    argument.beginStructure();
    argument >> value.domain >> value.routingOnly;
    argument.endStructure();
    return argument;
}

} // namespace velmor::vpn_service

// The macro specializes a Qt template, so it has to stand outside the namespace, and before the
// first use of these types in a QVariant.
Q_DECLARE_METATYPE(velmor::vpn_service::ResolvedAddress)
Q_DECLARE_METATYPE(velmor::vpn_service::ResolvedDomain)

namespace velmor::vpn_service {

namespace {

class ResolvedDns final : public DnsControl {
public:
    // The list types are registered as well as their elements, since the calls carry lists and
    // QtDBus cannot marshal a type it does not know. Registering again is harmless.
    ResolvedDns(std::function<QDBusConnection()> bus, QString service)
        : bus_(std::move(bus)),
          service_(std::move(service)) {
        qDBusRegisterMetaType<ResolvedAddress>();
        qDBusRegisterMetaType<QList<ResolvedAddress>>();
        qDBusRegisterMetaType<ResolvedDomain>();
        qDBusRegisterMetaType<QList<ResolvedDomain>>();
    }

    // Fails at once only when the interface does not exist; what resolved answers is learned from
    // applied(). The old future is dropped first, so after such a failure applied() does not
    // report an earlier apply.
    void apply(const QString &interfaceName, const QStringList &servers, const QStringList &matchDomains) override {
        applying_.reset();
        const int index = static_cast<int>(::if_nametoindex(QFile::encodeName(interfaceName).constData()));
        if (index <= 0) {
            throw runtime::PlatformError(QStringLiteral("dns_failed"), QStringLiteral("No tunnel link for DNS"));
        }
        QList<ResolvedAddress> addresses;
        for (const auto &server : servers) {
            const QHostAddress address(server);
            if (address.protocol() == QAbstractSocket::IPv4Protocol) {
                const quint32 value = qToBigEndian(address.toIPv4Address());
                addresses.append({AF_INET, QByteArray(reinterpret_cast<const char *>(&value), 4)});
            } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
                const Q_IPV6ADDR value = address.toIPv6Address();
                addresses.append({AF_INET6, QByteArray(reinterpret_cast<const char *>(value.c), 16)});
            }
        }
        // (".", routing only) is "~.": every lookup goes to this link; match domains only add routing.
        QList<ResolvedDomain> domains{{QStringLiteral("."), true}};
        for (const auto &domain : matchDomains) {
            if (!domain.isEmpty()) {
                domains.append({domain, true});
            }
        }
        // Noted before the first call, so that a restore also reverts a link set in part.
        index_ = index;
        // The raised generation also stops the sequence of a previous apply, so two sets of calls
        // do not both run to their end.
        applying_ = runtime::toFuture(send(
            {
                methodCall(QStringLiteral("SetLinkDNS"), {index, QVariant::fromValue(addresses)}),
                methodCall(QStringLiteral("SetLinkDomains"), {index, QVariant::fromValue(domains)}),
                methodCall(QStringLiteral("SetLinkDefaultRoute"), {index, true}),
            },
            ++generation_, liveness_.guard()));
    }

    // The future is copied out of the member because another apply may reset that member while
    // this coroutine is suspended. Without an apply there is nothing to wait for, and it returns
    // at once.
    runtime::Task<void> applied() override {
        if (!applying_) {
            co_return;
        }
        const runtime::Future<void> applying = *applying_;
        co_await applying;
    }

    void restore() override {
        ++generation_; // an apply under way sends nothing more
        if (index_ <= 0) {
            return;
        }
        // Taking the index out makes a second restore send nothing.
        const int index = std::exchange(index_, 0);
        // Not awaited: resolved takes one connection's calls in order, and a link that is gone
        // already took its settings with it.
        bus_().send(methodCall(QStringLiteral("RevertLink"), {index}));
    }

private:
    QDBusMessage methodCall(const QString &method, const QVariantList &arguments) const {
        QDBusMessage message = QDBusMessage::createMethodCall(service_, kPath, kManager, method);
        message.setArguments(arguments);
        return message;
    }

    // The calls one at a time, in order: a refusal, or a restore meanwhile, leaves the later
    // ones unsent.
    runtime::Task<void> send(std::vector<QDBusMessage> calls, std::uint64_t generation, runtime::LivenessGuard alive) {
        for (const auto &message : calls) {
            QDBusMessage reply;
            try {
                auto answered = replyTo(bus_(), message, kCallLimit);
                reply = co_await std::move(answered);
            } catch (const runtime::TimeoutError &) {
                throw runtime::PlatformError(
                    QStringLiteral("dns_failed"),
                    QStringLiteral("resolved did not answer %1 in time").arg(message.member()));
            }
            // A refusal comes back as an ordinary reply of error type, so it has to be turned into
            // an exception here.
            if (reply.type() == QDBusMessage::ErrorMessage) {
                throw runtime::PlatformError(
                    QStringLiteral("dns_failed"),
                    QStringLiteral("resolved refused %1: %2").arg(message.member(), reply.errorMessage()));
            }
            // The guard is tested first: once the object is gone, reading generation_ would touch
            // freed memory. The test follows the last reply too, so an apply overtaken by a
            // restore ends in an error instead of success.
            if (!alive || generation != generation_) {
                throw runtime::PlatformError(QStringLiteral("dns_failed"),
                                             QStringLiteral("The tunnel's DNS settings were taken back meanwhile"));
            }
        }
    }

    std::function<QDBusConnection()> bus_;
    QString service_;
    // The link to revert; 0 means none, as interface indexes start at 1.
    int index_ = 0;
    // Raised by each apply and restore; a running send compares it with the number it was given.
    std::uint64_t generation_ = 0;
    std::optional<runtime::Future<void>> applying_;
    runtime::Liveness liveness_;
};

} // namespace

std::unique_ptr<DnsControl> makeResolvedDns(std::function<QDBusConnection()> bus, QString service) {
    return std::make_unique<ResolvedDns>(std::move(bus), std::move(service));
}

bool resolvConfUsesResolved(const QString &resolvConfPath) {
    const QFileInfo info(resolvConfPath);
    if (info.isSymLink() && info.symLinkTarget().contains(QLatin1String("/run/systemd/resolve/"))) {
        return true;
    }
    QFile file(resolvConfPath);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    for (const auto &line : file.readAll().split('\n')) {
        if (line.simplified() == "nameserver 127.0.0.53") {
            return true;
        }
    }
    return false;
}

} // namespace velmor::vpn_service
