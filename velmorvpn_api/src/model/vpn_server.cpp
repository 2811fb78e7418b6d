/*
 * Reads and writes one server entry, with its region as a nested object read by its own model. All
 * fields are optional, so a caller has to check even the id before using it. Values are checked
 * for their kind and not for their range; a load percentage of 250 is not turned away here.
 */
#include "model/vpn_server.h"

#include "model/json_support.h"

namespace velmor::api {

namespace {

const QString kModel = QStringLiteral("VpnServer");
const QString kId = QStringLiteral("id");
const QString kRegion = QStringLiteral("region");
const QString kCity = QStringLiteral("city");
const QString kEndpoint = QStringLiteral("endpoint");
const QString kDns = QStringLiteral("dns");
const QString kMtuHint = QStringLiteral("mtu_hint");
const QString kIpv6Capable = QStringLiteral("ipv6_capable");
const QString kLoadPercentage = QStringLiteral("load_percentage");

// A new field needs a line here, in fromJson and in hashCode; the defaulted equality picks it up
// by itself. If it is left out here, both toJson and toString lose it.
json::ObjectWriter writer(const VpnServer &value) {
    json::ObjectWriter out;
    out.add(kId, json::toJsonValue(value.id));
    out.add(kRegion, json::toJsonValue(value.region));
    out.add(kCity, json::toJsonValue(value.city));
    out.add(kEndpoint, json::toJsonValue(value.endpoint));
    out.add(kDns, json::toJsonValue(value.dns));
    out.add(kMtuHint, json::toJsonValue(value.mtuHint));
    out.add(kIpv6Capable, json::toJsonValue(value.ipv6Capable));
    out.add(kLoadPercentage, json::toJsonValue(value.loadPercentage));
    return out;
}

} // namespace

VpnServer VpnServer::fromJson(const QVariantMap &json) {
    const json::ObjectReader reader(kModel, json);
    VpnServer result;
    result.id = reader.integer(kId);
    // The one nested read: a region given as a plain text fails with key region, as there is no
    // short form for it.
    result.region = reader.model<VpnServerRegion>(kRegion);
    result.city = reader.text(kCity);
    result.endpoint = reader.text(kEndpoint);
    result.dns = reader.text(kDns);
    result.mtuHint = reader.integer(kMtuHint);
    result.ipv6Capable = reader.boolean(kIpv6Capable);
    result.loadPercentage = reader.integer(kLoadPercentage);
    return result;
}

VpnServer VpnServer::fromJson(const QJsonObject &json) {
    return fromJson(json.toVariantMap());
}

QJsonObject VpnServer::toJson() const {
    return writer(*this).object();
}

size_t VpnServer::hashCode() const {
    // Equal numbers in different fields add the same amount, so id 5 with load 7 hashes like id 7
    // with load 5. That is allowed, as equal servers still hash equally.
    return json::hashOf(id) + json::hashOf(region) + json::hashOf(city) + json::hashOf(endpoint) + json::hashOf(dns) +
           json::hashOf(mtuHint) + json::hashOf(ipv6Capable) + json::hashOf(loadPercentage);
}

QString VpnServer::toString() const {
    return writer(*this).text(kModel);
}

} // namespace velmor::api
