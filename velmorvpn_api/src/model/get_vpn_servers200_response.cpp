#include "model/get_vpn_servers200_response.h"

#include "model/json_support.h"

namespace velmor::api {

namespace {

const QString kModel = QStringLiteral("GetVpnServers200Response");
const QString kServers = QStringLiteral("servers");
const QString kCount = QStringLiteral("count");

json::ObjectWriter writer(const GetVpnServers200Response &value) {
    json::ObjectWriter out;
    out.add(kServers, json::toJsonValue(value.servers));
    out.add(kCount, json::toJsonValue(value.count));
    return out;
}

} // namespace

GetVpnServers200Response GetVpnServers200Response::fromJson(const QVariantMap &json) {
    const json::ObjectReader reader(kModel, json);
    GetVpnServers200Response result;
    result.servers = reader.modelList<VpnServer>(kServers);
    result.count = reader.integer(kCount);
    return result;
}

GetVpnServers200Response GetVpnServers200Response::fromJson(const QJsonObject &json) {
    return fromJson(json.toVariantMap());
}

QJsonObject GetVpnServers200Response::toJson() const {
    return writer(*this).object();
}

size_t GetVpnServers200Response::hashCode() const {
    return json::hashOf(servers) + json::hashOf(count);
}

QString GetVpnServers200Response::toString() const {
    return writer(*this).text(kModel);
}

} // namespace velmor::api
