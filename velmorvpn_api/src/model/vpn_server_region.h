#pragma once

#include "model/model_read_error.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace velmor::api {

// One region of a server of the list.
struct VpnServerRegion {
    std::optional<QString> code;
    std::optional<QString> country;
    std::optional<QString> countryCode;

    // Fails with ModelReadError; keys the model does not list are ignored.
    static VpnServerRegion fromJson(const QVariantMap &json);
    static VpnServerRegion fromJson(const QJsonObject &json);
    // Every key in table order, absent fields as null.
    QJsonObject toJson() const;
    size_t hashCode() const;
    QString toString() const;
    bool operator==(const VpnServerRegion &) const = default;
};

inline size_t qHash(const VpnServerRegion &value, size_t seed = 0) {
    return value.hashCode() ^ seed;
}

} // namespace velmor::api
