#include "model/connect_vpn_request.h"

#include "model/json_support.h"

namespace velmor::api {

namespace {

const QString kModel = QStringLiteral("ConnectVpnRequest");
const QString kServerId = QStringLiteral("server_id");
const QString kDeviceId = QStringLiteral("device_id");
const QString kPlatform = QStringLiteral("platform");
const QString kClientPublicKey = QStringLiteral("client_public_key");

json::ObjectWriter writer(const ConnectVpnRequest &value) {
    json::ObjectWriter out;
    out.add(kServerId, QJsonValue(value.serverId));
    out.add(kDeviceId, QJsonValue(value.deviceId));
    out.add(kPlatform, QJsonValue(value.platform));
    out.add(kClientPublicKey, QJsonValue(value.clientPublicKey));
    return out;
}

} // namespace

ConnectVpnRequest ConnectVpnRequest::fromJson(const QVariantMap &json) {
    const json::ObjectReader reader(kModel, json);
    reader.requireKeys({kServerId, kDeviceId, kPlatform, kClientPublicKey});
    ConnectVpnRequest result;
    result.serverId = reader.requiredInteger(kServerId);
    result.deviceId = reader.requiredText(kDeviceId);
    result.platform = reader.requiredText(kPlatform);
    result.clientPublicKey = reader.requiredText(kClientPublicKey);
    return result;
}

ConnectVpnRequest ConnectVpnRequest::fromJson(const QJsonObject &json) {
    return fromJson(json.toVariantMap());
}

QJsonObject ConnectVpnRequest::toJson() const {
    return writer(*this).object();
}

size_t ConnectVpnRequest::hashCode() const {
    return json::hashOf(serverId) + json::hashOf(deviceId) + json::hashOf(platform) + json::hashOf(clientPublicKey);
}

QString ConnectVpnRequest::toString() const {
    return writer(*this).text(kModel);
}

} // namespace velmor::api
