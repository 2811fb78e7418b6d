#pragma once

#include "model/date_time.h"
#include "model/get_ready200_response_checks.h"
#include "model/model_read_error.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace velmor::api {

// The readiness answer.
struct GetReady200Response {
    std::optional<QString> status;
    std::optional<DateTime> timestamp;
    std::optional<GetReady200ResponseChecks> checks;

    // Fails with ModelReadError; keys the model does not list are ignored.
    static GetReady200Response fromJson(const QVariantMap &json);
    static GetReady200Response fromJson(const QJsonObject &json);
    // Every key in table order, absent fields as null.
    QJsonObject toJson() const;
    size_t hashCode() const;
    QString toString() const;
    bool operator==(const GetReady200Response &) const = default;
};

inline size_t qHash(const GetReady200Response &value, size_t seed = 0) {
    return value.hashCode() ^ seed;
}

} // namespace velmor::api
