/*
 * Reads and writes the two rate expressions as optional texts. An expression such as "10/min" is
 * passed on as it stands, so a malformed one is not noticed here.
 */
#include "model/security_policy_rate_limits.h"

#include "model/json_support.h"

namespace velmor::api {

namespace {

const QString kModel = QStringLiteral("SecurityPolicyRateLimits");
const QString kVpnConfig = QStringLiteral("vpn_config");
const QString kApiDefault = QStringLiteral("api_default");

json::ObjectWriter writer(const SecurityPolicyRateLimits &value) {
    json::ObjectWriter out;
    out.add(kVpnConfig, json::toJsonValue(value.vpnConfig));
    out.add(kApiDefault, json::toJsonValue(value.apiDefault));
    return out;
}

} // namespace

// No key is required, so an empty object gives a model with both fields absent instead of a
// failure.
SecurityPolicyRateLimits SecurityPolicyRateLimits::fromJson(const QVariantMap &json) {
    const json::ObjectReader reader(kModel, json);
    SecurityPolicyRateLimits result;
    result.vpnConfig = reader.text(kVpnConfig);
    result.apiDefault = reader.text(kApiDefault);
    return result;
}

SecurityPolicyRateLimits SecurityPolicyRateLimits::fromJson(const QJsonObject &json) {
    return fromJson(json.toVariantMap());
}

QJsonObject SecurityPolicyRateLimits::toJson() const {
    return writer(*this).object();
}

size_t SecurityPolicyRateLimits::hashCode() const {
    // Two absent fields give 0, the same as the absent model itself gives in the policy's hash;
    // equality keeps those cases apart.
    return json::hashOf(vpnConfig) + json::hashOf(apiDefault);
}

QString SecurityPolicyRateLimits::toString() const {
    return writer(*this).text(kModel);
}

} // namespace velmor::api
