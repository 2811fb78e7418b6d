/*
 * Turns a decoded JSON map into a ServerDetails and writes one back out as redacted text. fromJson
 * takes the two sections in turn and passes their values through small readers that check the type
 * and throw JsonTypeError. A missing or null field stays an empty optional. The debug operator
 * prints what toString returns, so logs get the same redaction.
 */
#include "services/server_details.h"

#include "util/json_errors.h"

#include <QStringList>
#include <QVariantList>

namespace velmor {

namespace {

QString typeNameOf(const QVariant &value) {
    return value.isValid() ? QString::fromLatin1(value.typeName()) : QStringLiteral("nothing");
}

bool isAbsent(const QVariant &value) {
    // A missing key gives an invalid variant, while a JSON null gives a valid one that is null;
    // both count as absent.
    return !value.isValid() || value.isNull();
}

std::optional<QString> textAt(const QVariantMap &json, const QString &key) {
    const QVariant value = json.value(key);
    if (isAbsent(value)) {
        return std::nullopt;
    }
    // Nothing is converted: a ListenPort sent as the number 51820 throws, while the text "51820"
    // is kept.
    if (value.typeId() != QMetaType::QString) {
        throw JsonTypeError(QStringLiteral("ServerDetails: \"%1\" must be a text, got %2").arg(key, typeNameOf(value)));
    }
    return value.toString();
}

QVariantMap mapOf(const QVariant &value, const QString &where) {
    if (value.typeId() != QMetaType::QVariantMap) {
        throw JsonTypeError(
            QStringLiteral("ServerDetails: \"%1\" must be an object, got %2").arg(where, typeNameOf(value)));
    }
    return value.toMap();
}

ServerDetails::Dns dnsOf(const QVariant &value, const QString &where) {
    const QVariantMap map = mapOf(value, where);
    return {textAt(map, QStringLiteral("name")), textAt(map, QStringLiteral("ip"))};
}

QList<ServerDetails::Dns> dnsListOf(const QVariant &value, const QString &key) {
    if (value.typeId() != QMetaType::QVariantList) {
        throw JsonTypeError(QStringLiteral("ServerDetails: \"%1\" must be a list, got %2").arg(key, typeNameOf(value)));
    }
    QList<ServerDetails::Dns> list;
    for (const QVariant &entry : value.toList()) {
        // Entries are checked more strictly than fields: a null entry throws here, and the message
        // names the list, not the entry's position.
        list.append(dnsOf(entry, key));
    }
    return list;
}

QString shown(const std::optional<QString> &value) {
    return value ? *value : QStringLiteral("null");
}

QString secret(const std::optional<QString> &value) {
    // Tells only whether a key was there; an empty key also shows as "***".
    return value ? QStringLiteral("***") : QStringLiteral("null");
}

QString dnsText(const std::optional<QList<ServerDetails::Dns>> &list) {
    // No list and an empty list stay apart: "null" against "[]". An entry named "a" without an ip
    // gives "[a null]".
    if (!list) {
        return QStringLiteral("null");
    }
    QStringList parts;
    for (const auto &dns : *list) {
        parts.append(shown(dns.name) + QStringLiteral(" ") + shown(dns.ip));
    }
    return QStringLiteral("[") + parts.join(QStringLiteral(", ")) + QStringLiteral("]");
}

} // namespace

ServerDetails ServerDetails::fromJson(const QVariantMap &json) {
    ServerDetails details;
    const QVariant interfaceValue = json.value(QStringLiteral("Interface"));
    // An absent section leaves the optional empty, but an empty object still yields an Interface
    // with all its fields unset, and the two compare unequal.
    if (!isAbsent(interfaceValue)) {
        const QVariantMap map = mapOf(interfaceValue, QStringLiteral("Interface"));
        Interface interface;
        interface.address = textAt(map, QStringLiteral("Address"));
        interface.privateKey = textAt(map, QStringLiteral("PrivateKey"));
        interface.listenPort = textAt(map, QStringLiteral("ListenPort"));
        const QVariant dns = map.value(QStringLiteral("dns"));
        if (!isAbsent(dns)) {
            interface.dns = dnsListOf(dns, QStringLiteral("dns"));
        }
        // Only a list counts; anything else leaves the plain resolvers out.
        const QVariant standard = map.value(QStringLiteral("dns_standard"));
        // Once it is a list, its entries are checked like those of "dns", so a malformed one still
        // throws.
        if (standard.typeId() == QMetaType::QVariantList) {
            interface.dnsStandard = dnsListOf(standard, QStringLiteral("dns_standard"));
        }
        details.interface = interface;
    }
    const QVariant peerValue = json.value(QStringLiteral("Peer"));
    if (!isAbsent(peerValue)) {
        const QVariantMap map = mapOf(peerValue, QStringLiteral("Peer"));
        Peer peer;
        peer.publicKey = textAt(map, QStringLiteral("PublicKey"));
        peer.allowedIPs = textAt(map, QStringLiteral("AllowedIPs"));
        peer.endpoint = textAt(map, QStringLiteral("Endpoint"));
        peer.presharedKey = textAt(map, QStringLiteral("PresharedKey"));
        details.peer = peer;
    }
    return details;
}

QString ServerDetails::toString() const {
    QString text = QStringLiteral("ServerDetails(interface: ");
    if (interface) {
        // One arg call with all the values replaces the markers in a single pass, so a "%2" inside
        // the address stays as it is.
        text += QStringLiteral("{address: %1, privateKey: %2, listenPort: %3, dns: %4, dnsStandard: %5}")
                    .arg(shown(interface->address), secret(interface->privateKey), shown(interface->listenPort),
                         dnsText(interface->dns), dnsText(interface->dnsStandard));
    } else {
        text += QStringLiteral("null");
    }
    text += QStringLiteral(", peer: ");
    if (peer) {
        text += QStringLiteral("{publicKey: %1, allowedIPs: %2, endpoint: %3, presharedKey: %4}")
                    .arg(shown(peer->publicKey), shown(peer->allowedIPs), shown(peer->endpoint),
                         secret(peer->presharedKey));
    } else {
        text += QStringLiteral("null");
    }
    return text + QStringLiteral(")");
}

QDebug operator<<(QDebug debug, const ServerDetails &details) {
    // Restores the caller's quoting when the operator returns, since noquote below changes the
    // stream itself.
    QDebugStateSaver saver(debug);
    debug.noquote() << details.toString();
    return debug;
}

} // namespace velmor
