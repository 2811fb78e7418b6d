#include "model/disconnect_vpn200_response.h"

#include "model/json_support.h"

namespace velmor::api {

namespace {

const QString kModel = QStringLiteral("DisconnectVpn200Response");
const QString kDisconnected = QStringLiteral("disconnected");
const QString kDisconnectedAt = QStringLiteral("disconnected_at");

json::ObjectWriter writer(const DisconnectVpn200Response &value) {
    json::ObjectWriter out;
    out.add(kDisconnected, json::toJsonValue(value.disconnected));
    out.add(kDisconnectedAt, json::toJsonValue(value.disconnectedAt));
    return out;
}

} // namespace

DisconnectVpn200Response DisconnectVpn200Response::fromJson(const QVariantMap &json) {
    const json::ObjectReader reader(kModel, json);
    DisconnectVpn200Response result;
    result.disconnected = reader.boolean(kDisconnected);
    result.disconnectedAt = reader.dateTime(kDisconnectedAt);
    return result;
}

DisconnectVpn200Response DisconnectVpn200Response::fromJson(const QJsonObject &json) {
    return fromJson(json.toVariantMap());
}

QJsonObject DisconnectVpn200Response::toJson() const {
    return writer(*this).object();
}

size_t DisconnectVpn200Response::hashCode() const {
    return json::hashOf(disconnected) + json::hashOf(disconnectedAt);
}

QString DisconnectVpn200Response::toString() const {
    return writer(*this).text(kModel);
}

} // namespace velmor::api
