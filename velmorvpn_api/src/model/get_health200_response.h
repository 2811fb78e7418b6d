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

// The liveness answer.
struct GetHealth200Response {
    std::optional<QString> status;
    std::optional<DateTime> timestamp;

    // Fails with ModelReadError; keys the model does not list are ignored.
    static GetHealth200Response fromJson(const QVariantMap &json);
    static GetHealth200Response fromJson(const QJsonObject &json);
    // Every key in table order, absent fields as null.
    QJsonObject toJson() const;
    size_t hashCode() const;
    QString toString() const;
    bool operator==(const GetHealth200Response &) const = default;
};

inline size_t qHash(const GetHealth200Response &value, size_t seed = 0) {
    return value.hashCode() ^ seed;
}

} // namespace velmor::api
