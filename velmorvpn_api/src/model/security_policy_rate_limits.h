#pragma once

#include "model/model_read_error.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace velmor::api {

// Rate expressions such as "10/min".
struct SecurityPolicyRateLimits {
    std::optional<QString> vpnConfig;
    std::optional<QString> apiDefault;

    // Fails with ModelReadError; keys the model does not list are ignored.
    static SecurityPolicyRateLimits fromJson(const QVariantMap &json);
    static SecurityPolicyRateLimits fromJson(const QJsonObject &json);
    // Every key in table order, absent fields as null.
    QJsonObject toJson() const;
    size_t hashCode() const;
    QString toString() const;
    bool operator==(const SecurityPolicyRateLimits &) const = default;
};

inline size_t qHash(const SecurityPolicyRateLimits &value, size_t seed = 0) {
    return value.hashCode() ^ seed;
}

} // namespace velmor::api
