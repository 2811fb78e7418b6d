#pragma once

#include "model/certificate_pins_pins_value.h"
#include "model/date_time.h"
#include "model/model_read_error.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace velmor::api {

// The certificate pins per host name.
struct CertificatePins {
    // Host name to pins. A value that is no JSON object reads as absent.
    std::optional<QMap<QString, CertificatePinsPinsValue>> pins;
    std::optional<DateTime> updatedAt;

    // Fails with ModelReadError; keys the model does not list are ignored.
    static CertificatePins fromJson(const QVariantMap &json);
    static CertificatePins fromJson(const QJsonObject &json);
    // Every key in table order, absent fields as null.
    QJsonObject toJson() const;
    size_t hashCode() const;
    QString toString() const;
    bool operator==(const CertificatePins &) const = default;
};

inline size_t qHash(const CertificatePins &value, size_t seed = 0) {
    return value.hashCode() ^ seed;
}

} // namespace velmor::api
