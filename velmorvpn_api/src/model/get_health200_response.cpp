#include "model/get_health200_response.h"

#include "model/json_support.h"

namespace velmor::api {

namespace {

const QString kModel = QStringLiteral("GetHealth200Response");
const QString kStatus = QStringLiteral("status");
const QString kTimestamp = QStringLiteral("timestamp");

json::ObjectWriter writer(const GetHealth200Response &value) {
    json::ObjectWriter out;
    out.add(kStatus, json::toJsonValue(value.status));
    out.add(kTimestamp, json::toJsonValue(value.timestamp));
    return out;
}

} // namespace

GetHealth200Response GetHealth200Response::fromJson(const QVariantMap &json) {
    const json::ObjectReader reader(kModel, json);
    GetHealth200Response result;
    result.status = reader.text(kStatus);
    result.timestamp = reader.dateTime(kTimestamp);
    return result;
}

GetHealth200Response GetHealth200Response::fromJson(const QJsonObject &json) {
    return fromJson(json.toVariantMap());
}

QJsonObject GetHealth200Response::toJson() const {
    return writer(*this).object();
}

size_t GetHealth200Response::hashCode() const {
    return json::hashOf(status) + json::hashOf(timestamp);
}

QString GetHealth200Response::toString() const {
    return writer(*this).text(kModel);
}

} // namespace velmor::api
