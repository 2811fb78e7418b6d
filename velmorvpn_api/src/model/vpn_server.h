#pragma once

#include "model/model_read_error.h"
#include "model/vpn_server_region.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace velmor::api {

// One server of the server list.
struct VpnServer {
    std::optional<qint64> id;
    std::optional<VpnServerRegion> region;
    std::optional<QString> city;
    std::optional<QString> endpoint;
    std::optional<QString> dns;
    std::optional<qint64> mtuHint;
    std::optional<bool> ipv6Capable;
    std::optional<qint64> loadPercentage;

    // Fails with ModelReadError; keys the model does not list are ignored.
    static VpnServer fromJson(const QVariantMap &json);
    static VpnServer fromJson(const QJsonObject &json);
    // Every key in table order, absent fields as null.
    QJsonObject toJson() const;
    size_t hashCode() const;
    QString toString() const;
    bool operator==(const VpnServer &) const = default;
};

inline size_t qHash(const VpnServer &value, size_t seed = 0) {
    return value.hashCode() ^ seed;
}

} // namespace velmor::api
