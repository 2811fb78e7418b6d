#include "model/health_check.h"

#include "model/json_support.h"

namespace velmor::api {

namespace {

const QString kModel = QStringLiteral("HealthCheck");
const QString kHealthy = QStringLiteral("healthy");
const QString kMessage = QStringLiteral("message");

json::ObjectWriter writer(const HealthCheck &value) {
    json::ObjectWriter out;
    out.add(kHealthy, json::toJsonValue(value.healthy));
    out.add(kMessage, json::toJsonValue(value.message));
    return out;
}

} // namespace

HealthCheck HealthCheck::fromJson(const QVariantMap &json) {
    const json::ObjectReader reader(kModel, json);
    HealthCheck result;
    result.healthy = reader.boolean(kHealthy);
    result.message = reader.text(kMessage);
    return result;
}

HealthCheck HealthCheck::fromJson(const QJsonObject &json) {
    return fromJson(json.toVariantMap());
}

QJsonObject HealthCheck::toJson() const {
    return writer(*this).object();
}

size_t HealthCheck::hashCode() const {
    return json::hashOf(healthy) + json::hashOf(message);
}

QString HealthCheck::toString() const {
    return writer(*this).text(kModel);
}

} // namespace velmor::api
