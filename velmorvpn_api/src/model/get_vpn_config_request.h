#pragma once

#include "model/model_read_error.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace velmor::api {

// Asks for a server's configuration.
// The non-optional fields are required, in JSON too.
struct GetVpnConfigRequest {
    qint64 serverId{};
    QString clientPublicKey;

    // Fails with ModelReadError; keys the model does not list are ignored.
    static GetVpnConfigRequest fromJson(const QVariantMap &json);
    static GetVpnConfigRequest fromJson(const QJsonObject &json);
    // Every key in table order, absent fields as null.
    QJsonObject toJson() const;
    size_t hashCode() const;
    QString toString() const;
    bool operator==(const GetVpnConfigRequest &) const = default;
};

inline size_t qHash(const GetVpnConfigRequest &value, size_t seed = 0) {
    return value.hashCode() ^ seed;
}

} // namespace velmor::api
