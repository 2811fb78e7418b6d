#pragma once

#include "model/model_read_error.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace velmor::api {

// The minimum application version for each platform family.
struct SecurityPolicyMinAppVersion {
    std::optional<QString> android;
    std::optional<QString> ios;
    std::optional<QString> web;

    // Fails with ModelReadError; keys the model does not list are ignored.
    static SecurityPolicyMinAppVersion fromJson(const QVariantMap &json);
    static SecurityPolicyMinAppVersion fromJson(const QJsonObject &json);
    // Every key in table order, absent fields as null.
    QJsonObject toJson() const;
    size_t hashCode() const;
    QString toString() const;
    bool operator==(const SecurityPolicyMinAppVersion &) const = default;
};

inline size_t qHash(const SecurityPolicyMinAppVersion &value, size_t seed = 0) {
    return value.hashCode() ^ seed;
}

} // namespace velmor::api
