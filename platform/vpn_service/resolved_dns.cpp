#include "vpn_service/resolved_dns.h"

#include "runtime/errors.h"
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

namespace velmor::vpn_service {

namespace {

const QString kPath = QStringLiteral("/org/freedesktop/resolve1");
const QString kManager = QStringLiteral("org.freedesktop.resolve1.Manager");

} // namespace

// One entry of SetLinkDNS's a(iay).
struct ResolvedAddress {
    int family = AF_INET;
    QByteArray address;
};

// One entry of SetLinkDomains's a(sb).
struct ResolvedDomain {
    QString domain;
    bool routingOnly = true;
};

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

Q_DECLARE_METATYPE(velmor::vpn_service::ResolvedAddress)
Q_DECLARE_METATYPE(velmor::vpn_service::ResolvedDomain)

namespace velmor::vpn_service {

namespace {

class ResolvedDns final : public DnsControl {
public:
    ResolvedDns(QDBusConnection connection, QString service)
        : connection_(std::move(connection)),
          service_(std::move(service)) {
        qDBusRegisterMetaType<ResolvedAddress>();
        qDBusRegisterMetaType<QList<ResolvedAddress>>();
        qDBusRegisterMetaType<ResolvedDomain>();
        qDBusRegisterMetaType<QList<ResolvedDomain>>();
    }

    void apply(const QString &interfaceName, const QStringList &servers, const QStringList &matchDomains) override {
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
        call(QStringLiteral("SetLinkDNS"), {index, QVariant::fromValue(addresses)});
        call(QStringLiteral("SetLinkDomains"), {index, QVariant::fromValue(domains)});
        call(QStringLiteral("SetLinkDefaultRoute"), {index, true});
        index_ = index;
    }

    void restore() override {
        if (index_ <= 0) {
            return;
        }
        const int index = std::exchange(index_, 0);
        try {
            call(QStringLiteral("RevertLink"), {index});
        } catch (const runtime::PlatformError &) {
            // A link that is gone already took its settings with it.
        }
    }

private:
    void call(const QString &method, const QVariantList &arguments) {
        QDBusMessage message = QDBusMessage::createMethodCall(service_, kPath, kManager, method);
        message.setArguments(arguments);
        const QDBusMessage reply = connection_.call(message, QDBus::Block, 5000);
        if (reply.type() == QDBusMessage::ErrorMessage) {
            throw runtime::PlatformError(QStringLiteral("dns_failed"),
                                         QStringLiteral("resolved refused %1: %2").arg(method, reply.errorMessage()));
        }
    }

    QDBusConnection connection_;
    QString service_;
    int index_ = 0;
};

} // namespace

std::unique_ptr<DnsControl> makeResolvedDns(QDBusConnection connection, QString service) {
    return std::make_unique<ResolvedDns>(std::move(connection), std::move(service));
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
