#pragma once

#include "model/date_time.h"
#include "model/model_read_error.h"
#include "model/security_policy_min_app_version.h"
#include "model/security_policy_rate_limits.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace velmor::api {

// The backend's security policy.
struct SecurityPolicy {
    std::optional<QString> version;
    std::optional<DateTime> updatedAt;
    std::optional<bool> tlsPinningEnabled;
    // A JSON text here stands for all three platforms.
    std::optional<SecurityPolicyMinAppVersion> minAppVersion;
    std::optional<SecurityPolicyRateLimits> rateLimits;

    // Fails with ModelReadError; keys the model does not list are ignored.
    static SecurityPolicy fromJson(const QVariantMap &json);
    static SecurityPolicy fromJson(const QJsonObject &json);
    // Every key in table order, absent fields as null.
    QJsonObject toJson() const;
    size_t hashCode() const;
    QString toString() const;
    bool operator==(const SecurityPolicy &) const = default;
};

inline size_t qHash(const SecurityPolicy &value, size_t seed = 0) {
    return value.hashCode() ^ seed;
}

} // namespace velmor::api
