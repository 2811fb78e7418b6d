#pragma once

#include "model/model_read_error.h"
#include "model/vpn_server.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace velmor::api {

// The body of the server list.
struct GetVpnServers200Response {
    std::optional<QList<VpnServer>> servers;
    std::optional<qint64> count;

    // Fails with ModelReadError; keys the model does not list are ignored.
    static GetVpnServers200Response fromJson(const QVariantMap &json);
    static GetVpnServers200Response fromJson(const QJsonObject &json);
    // Every key in table order, absent fields as null.
    QJsonObject toJson() const;
    size_t hashCode() const;
    QString toString() const;
    bool operator==(const GetVpnServers200Response &) const = default;
};

inline size_t qHash(const GetVpnServers200Response &value, size_t seed = 0) {
    return value.hashCode() ^ seed;
}

} // namespace velmor::api
