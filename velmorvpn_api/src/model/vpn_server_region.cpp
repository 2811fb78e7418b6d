/*
 * Reads and writes a server's region as three optional texts, the innermost model of a
 * configuration response. The two codes are kept as received, without a check of their length or
 * case.
 */
#include "model/vpn_server_region.h"

#include "model/json_support.h"

namespace velmor::api {

namespace {

const QString kModel = QStringLiteral("VpnServerRegion");
const QString kCode = QStringLiteral("code");
const QString kCountry = QStringLiteral("country");
const QString kCountryCode = QStringLiteral("country_code");

// The enclosing server's text form holds this region as the JSON object built here, not as the
// output of toString.
json::ObjectWriter writer(const VpnServerRegion &value) {
    json::ObjectWriter out;
    out.add(kCode, json::toJsonValue(value.code));
    out.add(kCountry, json::toJsonValue(value.country));
    out.add(kCountryCode, json::toJsonValue(value.countryCode));
    return out;
}

} // namespace

// A wrong kind of value here ends the reading of the whole enclosing server or response, with
// VpnServerRegion named in the error.
VpnServerRegion VpnServerRegion::fromJson(const QVariantMap &json) {
    const json::ObjectReader reader(kModel, json);
    VpnServerRegion result;
    result.code = reader.text(kCode);
    result.country = reader.text(kCountry);
    result.countryCode = reader.text(kCountryCode);
    return result;
}

VpnServerRegion VpnServerRegion::fromJson(const QJsonObject &json) {
    return fromJson(json.toVariantMap());
}

QJsonObject VpnServerRegion::toJson() const {
    return writer(*this).object();
}

size_t VpnServerRegion::hashCode() const {
    return json::hashOf(code) + json::hashOf(country) + json::hashOf(countryCode);
}

QString VpnServerRegion::toString() const {
    return writer(*this).text(kModel);
}

} // namespace velmor::api
