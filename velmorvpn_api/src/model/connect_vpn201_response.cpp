#include "model/connect_vpn201_response.h"

#include "model/json_support.h"

namespace velmor::api {

namespace {

const QString kModel = QStringLiteral("ConnectVpn201Response");
const QString kConnectionId = QStringLiteral("connection_id");
const QString kConnectedAt = QStringLiteral("connected_at");

json::ObjectWriter writer(const ConnectVpn201Response &value) {
    json::ObjectWriter out;
    out.add(kConnectionId, json::toJsonValue(value.connectionId));
    out.add(kConnectedAt, json::toJsonValue(value.connectedAt));
    return out;
}

} // namespace

ConnectVpn201Response ConnectVpn201Response::fromJson(const QVariantMap &json) {
    const json::ObjectReader reader(kModel, json);
    ConnectVpn201Response result;
    result.connectionId = reader.integer(kConnectionId);
    result.connectedAt = reader.dateTime(kConnectedAt);
    return result;
}

ConnectVpn201Response ConnectVpn201Response::fromJson(const QJsonObject &json) {
    return fromJson(json.toVariantMap());
}

QJsonObject ConnectVpn201Response::toJson() const {
    return writer(*this).object();
}

size_t ConnectVpn201Response::hashCode() const {
    return json::hashOf(connectionId) + json::hashOf(connectedAt);
}

QString ConnectVpn201Response::toString() const {
    return writer(*this).text(kModel);
}

} // namespace velmor::api
