#include "model/get_ready200_response_checks.h"

#include "model/json_support.h"

namespace velmor::api {

namespace {

const QString kModel = QStringLiteral("GetReady200ResponseChecks");
const QString kDatabase = QStringLiteral("database");
const QString kRedis = QStringLiteral("redis");
const QString kStorage = QStringLiteral("storage");
const QString kQueue = QStringLiteral("queue");

json::ObjectWriter writer(const GetReady200ResponseChecks &value) {
    json::ObjectWriter out;
    out.add(kDatabase, json::toJsonValue(value.database));
    out.add(kRedis, json::toJsonValue(value.redis));
    out.add(kStorage, json::toJsonValue(value.storage));
    out.add(kQueue, json::toJsonValue(value.queue));
    return out;
}

} // namespace

GetReady200ResponseChecks GetReady200ResponseChecks::fromJson(const QVariantMap &json) {
    const json::ObjectReader reader(kModel, json);
    GetReady200ResponseChecks result;
    result.database = reader.model<HealthCheck>(kDatabase);
    result.redis = reader.model<HealthCheck>(kRedis);
    result.storage = reader.model<HealthCheck>(kStorage);
    result.queue = reader.model<HealthCheck>(kQueue);
    return result;
}

GetReady200ResponseChecks GetReady200ResponseChecks::fromJson(const QJsonObject &json) {
    return fromJson(json.toVariantMap());
}

QJsonObject GetReady200ResponseChecks::toJson() const {
    return writer(*this).object();
}

size_t GetReady200ResponseChecks::hashCode() const {
    return json::hashOf(database) + json::hashOf(redis) + json::hashOf(storage) + json::hashOf(queue);
}

QString GetReady200ResponseChecks::toString() const {
    return writer(*this).text(kModel);
}

} // namespace velmor::api
