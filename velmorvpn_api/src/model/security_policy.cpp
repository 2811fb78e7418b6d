/*
 * Reads and writes the security policy, in which every field may be absent. Plain values come
 * straight from the reader and the two nested objects are read by their own models, except that
 * the minimum version also has a short text form, handled before the nested model is tried.
 * Writing knows just the object form, so a policy read from the short form is written back in the
 * long one.
 */
#include "model/security_policy.h"

#include "model/json_support.h"

namespace velmor::api {

namespace {

const QString kModel = QStringLiteral("SecurityPolicy");
const QString kVersion = QStringLiteral("version");
const QString kUpdatedAt = QStringLiteral("updated_at");
const QString kTlsPinningEnabled = QStringLiteral("tls_pinning_enabled");
const QString kMinAppVersion = QStringLiteral("min_app_version");
const QString kRateLimits = QStringLiteral("rate_limits");

// A JSON text stands for all three platforms; older backends send one version for every client.
std::optional<SecurityPolicyMinAppVersion> readMinAppVersion(const json::ObjectReader &reader) {
    // The pointer is null when the key is missing or null, so it is tested before the type is
    // looked at.
    const QVariant *value = reader.find(kMinAppVersion);
    // A text such as "2.1.0" sets android, ios and web to "2.1.0" each. This has to be caught
    // here, since the model read below expects an object.
    if (value && value->typeId() == QMetaType::QString) {
        const QString version = value->toString();
        return SecurityPolicyMinAppVersion{.android = version, .ios = version, .web = version};
    }
    // A missing or null key gives an absent field; any other value that is not an object fails,
    // naming SecurityPolicy and min_app_version.
    return reader.model<SecurityPolicyMinAppVersion>(kMinAppVersion);
}

json::ObjectWriter writer(const SecurityPolicy &value) {
    json::ObjectWriter out;
    out.add(kVersion, json::toJsonValue(value.version));
    out.add(kUpdatedAt, json::toJsonValue(value.updatedAt));
    out.add(kTlsPinningEnabled, json::toJsonValue(value.tlsPinningEnabled));
    out.add(kMinAppVersion, json::toJsonValue(value.minAppVersion));
    out.add(kRateLimits, json::toJsonValue(value.rateLimits));
    return out;
}

} // namespace

SecurityPolicy SecurityPolicy::fromJson(const QVariantMap &json) {
    const json::ObjectReader reader(kModel, json);
    SecurityPolicy result;
    result.version = reader.text(kVersion);
    result.updatedAt = reader.dateTime(kUpdatedAt);
    result.tlsPinningEnabled = reader.boolean(kTlsPinningEnabled);
    result.minAppVersion = readMinAppVersion(reader);
    // When a value inside the nested object is bad, the error names SecurityPolicyRateLimits and
    // its key, not this model.
    result.rateLimits = reader.model<SecurityPolicyRateLimits>(kRateLimits);
    return result;
}

SecurityPolicy SecurityPolicy::fromJson(const QJsonObject &json) {
    return fromJson(json.toVariantMap());
}

QJsonObject SecurityPolicy::toJson() const {
    return writer(*this).object();
}

size_t SecurityPolicy::hashCode() const {
    // Nested models add their own hashCode, so a field added to one of them must be counted there
    // to reach this sum.
    return json::hashOf(version) + json::hashOf(updatedAt) + json::hashOf(tlsPinningEnabled) +
           json::hashOf(minAppVersion) + json::hashOf(rateLimits);
}

QString SecurityPolicy::toString() const {
    return writer(*this).text(kModel);
}

} // namespace velmor::api
