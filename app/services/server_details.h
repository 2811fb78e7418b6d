#pragma once

#include <QDebug>
#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>

namespace velmor {

// A provisioned WireGuard peer. Its text and debug forms never show the private or preshared
// key.
struct ServerDetails {
    struct Dns {
        std::optional<QString> name;
        std::optional<QString> ip;
        friend bool operator==(const Dns &, const Dns &) = default;
    };

    struct Interface {
        std::optional<QString> address; // one or more, comma-separated
        std::optional<QString> privateKey;
        std::optional<QString> listenPort;
        std::optional<QList<Dns>> dns;         // the service's own filtering resolvers
        std::optional<QList<Dns>> dnsStandard; // its plain resolvers
        friend bool operator==(const Interface &, const Interface &) = default;
    };

    struct Peer {
        std::optional<QString> publicKey;
        std::optional<QString> allowedIPs;
        std::optional<QString> endpoint; // host and port
        std::optional<QString> presharedKey;
        friend bool operator==(const Peer &, const Peer &) = default;
    };

    std::optional<Interface> interface;
    std::optional<Peer> peer;

    // Exact keys, no aliases. Throws JsonTypeError on a value of the wrong type.
    static ServerDetails fromJson(const QVariantMap &json);
    // Redacted: keys appear as "***".
    QString toString() const;
    friend bool operator==(const ServerDetails &, const ServerDetails &) = default;
};

QDebug operator<<(QDebug debug, const ServerDetails &details);

} // namespace velmor
