/*
 * Reads and writes a client's configuration together with the server it belongs to, which is read
 * by its own model. JSON and text output start from the same writer but differ on purpose: toJson
 * carries the full configuration, while toString masks it. Use toString for logs, and keep toJson
 * output out of them.
 */
#include "model/vpn_config_response.h"

#include "model/json_support.h"

namespace velmor::api {

namespace {

const QString kModel = QStringLiteral("VpnConfigResponse");
const QString kConfig = QStringLiteral("config");
const QString kServer = QStringLiteral("server");
const QString kClientIp = QStringLiteral("client_ip");
const QString kExpiresAt = QStringLiteral("expires_at");

json::ObjectWriter writer(const VpnConfigResponse &value) {
    json::ObjectWriter out;
    out.add(kConfig, json::toJsonValue(value.config));
    out.add(kServer, json::toJsonValue(value.server));
    out.add(kClientIp, json::toJsonValue(value.clientIp));
    out.add(kExpiresAt, json::toJsonValue(value.expiresAt));
    return out;
}

} // namespace

VpnConfigResponse VpnConfigResponse::fromJson(const QVariantMap &json) {
    const json::ObjectReader reader(kModel, json);
    VpnConfigResponse result;
    result.config = reader.text(kConfig);
    // A missing or null server gives an absent field; one that is not an object fails under this
    // model's name, and a bad value inside it under the inner model's.
    result.server = reader.model<VpnServer>(kServer);
    result.clientIp = reader.text(kClientIp);
    result.expiresAt = reader.dateTime(kExpiresAt);
    return result;
}

VpnConfigResponse VpnConfigResponse::fromJson(const QJsonObject &json) {
    return fromJson(json.toVariantMap());
}

QJsonObject VpnConfigResponse::toJson() const {
    return writer(*this).object();
}

size_t VpnConfigResponse::hashCode() const {
    return json::hashOf(config) + json::hashOf(server) + json::hashOf(clientIp) + json::hashOf(expiresAt);
}

QString VpnConfigResponse::toString() const {
    // The text form ends up in logs; the configuration may hold key material.
    json::ObjectWriter out = writer(*this);
    // An absent configuration stays null, so a log line still shows whether there was one. The
    // replacement keeps the entry's place and touches just this local writer, not the model.
    if (config) {
        out.replace(kConfig, QStringLiteral("<redacted>"));
    }
    return out.text(kModel);
}

} // namespace velmor::api
