#pragma once

#include "model/model_read_error.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace velmor::api {

// A problem-details error body (RFC 7807) with the backend's further keys.
// The non-optional fields are required, in JSON too.
struct ProblemDetails {
    QString type;
    QString title;
    qint64 status{};
    std::optional<QString> detail;
    std::optional<QString> instance;
    std::optional<QString> correlationId;
    std::optional<QMap<QString, QList<QString>>> errors;
    std::optional<qint64> retryAfter;

    // Fails with ModelReadError; keys the model does not list are ignored.
    static ProblemDetails fromJson(const QVariantMap &json);
    static ProblemDetails fromJson(const QJsonObject &json);
    // Every key in table order, absent fields as null.
    QJsonObject toJson() const;
    size_t hashCode() const;
    QString toString() const;
    bool operator==(const ProblemDetails &) const = default;
};

inline size_t qHash(const ProblemDetails &value, size_t seed = 0) {
    return value.hashCode() ^ seed;
}

} // namespace velmor::api
