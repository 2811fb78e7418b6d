#pragma once

#include "model/model_read_error.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace velmor::api {

// The health of one dependency.
struct HealthCheck {
    std::optional<bool> healthy;
    std::optional<QString> message;

    // Fails with ModelReadError; keys the model does not list are ignored.
    static HealthCheck fromJson(const QVariantMap &json);
    static HealthCheck fromJson(const QJsonObject &json);
    // Every key in table order, absent fields as null.
    QJsonObject toJson() const;
    size_t hashCode() const;
    QString toString() const;
    bool operator==(const HealthCheck &) const = default;
};

inline size_t qHash(const HealthCheck &value, size_t seed = 0) {
    return value.hashCode() ^ seed;
}

} // namespace velmor::api
