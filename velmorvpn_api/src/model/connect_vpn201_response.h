#pragma once

#include "model/date_time.h"
#include "model/model_read_error.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace velmor::api {

// An opened connection.
struct ConnectVpn201Response {
    std::optional<qint64> connectionId;
    std::optional<DateTime> connectedAt;

    // Fails with ModelReadError; keys the model does not list are ignored.
    static ConnectVpn201Response fromJson(const QVariantMap &json);
    static ConnectVpn201Response fromJson(const QJsonObject &json);
    // Every key in table order, absent fields as null.
    QJsonObject toJson() const;
    size_t hashCode() const;
    QString toString() const;
    bool operator==(const ConnectVpn201Response &) const = default;
};

inline size_t qHash(const ConnectVpn201Response &value, size_t seed = 0) {
    return value.hashCode() ^ seed;
}

} // namespace velmor::api
