#pragma once

#include "model/date_time.h"
#include "model/model_read_error.h"
#include "model/vpn_server.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace velmor::api {

// A server's WireGuard configuration for this client.
struct VpnConfigResponse {
    std::optional<QString> config;
    std::optional<VpnServer> server;
    std::optional<QString> clientIp;
    std::optional<DateTime> expiresAt;

    // Fails with ModelReadError; keys the model does not list are ignored.
    static VpnConfigResponse fromJson(const QVariantMap &json);
    static VpnConfigResponse fromJson(const QJsonObject &json);
    // Every key in table order, absent fields as null.
    QJsonObject toJson() const;
    size_t hashCode() const;
    QString toString() const;
    bool operator==(const VpnConfigResponse &) const = default;
};

inline size_t qHash(const VpnConfigResponse &value, size_t seed = 0) {
    return value.hashCode() ^ seed;
}

} // namespace velmor::api
