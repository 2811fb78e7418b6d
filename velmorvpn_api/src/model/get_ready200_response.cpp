#include "model/get_ready200_response.h"

#include "model/json_support.h"

namespace velmor::api {

namespace {

const QString kModel = QStringLiteral("GetReady200Response");
const QString kStatus = QStringLiteral("status");
const QString kTimestamp = QStringLiteral("timestamp");
const QString kChecks = QStringLiteral("checks");

json::ObjectWriter writer(const GetReady200Response &value) {
    json::ObjectWriter out;
    out.add(kStatus, json::toJsonValue(value.status));
    out.add(kTimestamp, json::toJsonValue(value.timestamp));
    out.add(kChecks, json::toJsonValue(value.checks));
    return out;
}

} // namespace

GetReady200Response GetReady200Response::fromJson(const QVariantMap &json) {
    const json::ObjectReader reader(kModel, json);
    GetReady200Response result;
    result.status = reader.text(kStatus);
    result.timestamp = reader.dateTime(kTimestamp);
    result.checks = reader.model<GetReady200ResponseChecks>(kChecks);
    return result;
}

GetReady200Response GetReady200Response::fromJson(const QJsonObject &json) {
    return fromJson(json.toVariantMap());
}

QJsonObject GetReady200Response::toJson() const {
    return writer(*this).object();
}

size_t GetReady200Response::hashCode() const {
    return json::hashOf(status) + json::hashOf(timestamp) + json::hashOf(checks);
}

QString GetReady200Response::toString() const {
    return writer(*this).text(kModel);
}

} // namespace velmor::api
