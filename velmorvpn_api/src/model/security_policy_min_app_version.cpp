/*
 * Reads and writes the per-platform minimum versions as an object with three optional texts. The
 * versions are carried as text and are neither parsed nor compared here. The single-text form that
 * SecurityPolicy accepts does not pass through this reader; it fills the struct directly.
 */
#include "model/security_policy_min_app_version.h"

#include "model/json_support.h"

namespace velmor::api {

namespace {

const QString kModel = QStringLiteral("SecurityPolicyMinAppVersion");
const QString kAndroid = QStringLiteral("android");
const QString kIos = QStringLiteral("ios");
const QString kWeb = QStringLiteral("web");

// The order of these calls is the key order of the text form.
json::ObjectWriter writer(const SecurityPolicyMinAppVersion &value) {
    json::ObjectWriter out;
    out.add(kAndroid, json::toJsonValue(value.android));
    out.add(kIos, json::toJsonValue(value.ios));
    out.add(kWeb, json::toJsonValue(value.web));
    return out;
}

} // namespace

SecurityPolicyMinAppVersion SecurityPolicyMinAppVersion::fromJson(const QVariantMap &json) {
    const json::ObjectReader reader(kModel, json);
    SecurityPolicyMinAppVersion result;
    result.android = reader.text(kAndroid);
    result.ios = reader.text(kIos);
    result.web = reader.text(kWeb);
    return result;
}

SecurityPolicyMinAppVersion SecurityPolicyMinAppVersion::fromJson(const QJsonObject &json) {
    return fromJson(json.toVariantMap());
}

QJsonObject SecurityPolicyMinAppVersion::toJson() const {
    return writer(*this).object();
}

size_t SecurityPolicyMinAppVersion::hashCode() const {
    // The sum does not depend on which platform holds which version: android "1" with ios "2"
    // hashes like the reverse, and equality separates them.
    return json::hashOf(android) + json::hashOf(ios) + json::hashOf(web);
}

QString SecurityPolicyMinAppVersion::toString() const {
    return writer(*this).text(kModel);
}

} // namespace velmor::api
