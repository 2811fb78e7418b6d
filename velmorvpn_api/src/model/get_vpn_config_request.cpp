#include "model/get_vpn_config_request.h"

#include "model/json_support.h"

namespace velmor::api {

namespace {

const QString kModel = QStringLiteral("GetVpnConfigRequest");
const QString kServerId = QStringLiteral("server_id");
const QString kClientPublicKey = QStringLiteral("client_public_key");

json::ObjectWriter writer(const GetVpnConfigRequest &value) {
    json::ObjectWriter out;
    out.add(kServerId, QJsonValue(value.serverId));
    out.add(kClientPublicKey, QJsonValue(value.clientPublicKey));
    return out;
}

} // namespace

GetVpnConfigRequest GetVpnConfigRequest::fromJson(const QVariantMap &json) {
    const json::ObjectReader reader(kModel, json);
    reader.requireKeys({kServerId, kClientPublicKey});
    GetVpnConfigRequest result;
    result.serverId = reader.requiredInteger(kServerId);
    result.clientPublicKey = reader.requiredText(kClientPublicKey);
    return result;
}

GetVpnConfigRequest GetVpnConfigRequest::fromJson(const QJsonObject &json) {
    return fromJson(json.toVariantMap());
}

QJsonObject GetVpnConfigRequest::toJson() const {
    return writer(*this).object();
}

size_t GetVpnConfigRequest::hashCode() const {
    return json::hashOf(serverId) + json::hashOf(clientPublicKey);
}

QString GetVpnConfigRequest::toString() const {
    return writer(*this).text(kModel);
}

} // namespace velmor::api
