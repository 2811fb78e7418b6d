#pragma once

#include "model/model_read_error.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace velmor::api {

// Opens a connection to a server.
// The non-optional fields are required, in JSON too.
struct ConnectVpnRequest {
    qint64 serverId{};
    QString deviceId;
    QString platform;
    QString clientPublicKey;

    // Fails with ModelReadError; keys the model does not list are ignored.
    static ConnectVpnRequest fromJson(const QVariantMap &json);
    static ConnectVpnRequest fromJson(const QJsonObject &json);
    // Every key in table order, absent fields as null.
    QJsonObject toJson() const;
    size_t hashCode() const;
    QString toString() const;
    bool operator==(const ConnectVpnRequest &) const = default;
};

inline size_t qHash(const ConnectVpnRequest &value, size_t seed = 0) {
    return value.hashCode() ^ seed;
}

} // namespace velmor::api
