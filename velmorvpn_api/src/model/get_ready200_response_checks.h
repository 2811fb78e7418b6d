#pragma once

#include "model/health_check.h"
#include "model/model_read_error.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace velmor::api {

// The readiness of each dependency.
struct GetReady200ResponseChecks {
    std::optional<HealthCheck> database;
    std::optional<HealthCheck> redis;
    std::optional<HealthCheck> storage;
    std::optional<HealthCheck> queue;

    // Fails with ModelReadError; keys the model does not list are ignored.
    static GetReady200ResponseChecks fromJson(const QVariantMap &json);
    static GetReady200ResponseChecks fromJson(const QJsonObject &json);
    // Every key in table order, absent fields as null.
    QJsonObject toJson() const;
    size_t hashCode() const;
    QString toString() const;
    bool operator==(const GetReady200ResponseChecks &) const = default;
};

inline size_t qHash(const GetReady200ResponseChecks &value, size_t seed = 0) {
    return value.hashCode() ^ seed;
}

} // namespace velmor::api
