#pragma once

#include "model/model_read_error.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace velmor::api {

// The pins of one host: "sha256/" followed by the base64 SPKI digest.
struct CertificatePinsPinsValue {
    std::optional<QList<QString>> pins;
    std::optional<bool> includeSubdomains;
    std::optional<bool> enforce;

    // Fails with ModelReadError; keys the model does not list are ignored.
    static CertificatePinsPinsValue fromJson(const QVariantMap &json);
    static CertificatePinsPinsValue fromJson(const QJsonObject &json);
    // Every key in table order, absent fields as null.
    QJsonObject toJson() const;
    size_t hashCode() const;
    QString toString() const;
    bool operator==(const CertificatePinsPinsValue &) const = default;
};

inline size_t qHash(const CertificatePinsPinsValue &value, size_t seed = 0) {
    return value.hashCode() ^ seed;
}

} // namespace velmor::api
