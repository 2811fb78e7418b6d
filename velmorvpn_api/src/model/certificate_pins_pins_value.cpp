/*
 * Converts one host's pins and its two flags between JSON and the struct. The pin texts are
 * carried as they come: their form is not checked here, and no flag is acted on.
 */
#include "model/certificate_pins_pins_value.h"

#include "model/json_support.h"

namespace velmor::api {

namespace {

const QString kModel = QStringLiteral("CertificatePinsPinsValue");
const QString kPins = QStringLiteral("pins");
const QString kIncludeSubdomains = QStringLiteral("include_subdomains");
const QString kEnforce = QStringLiteral("enforce");

json::ObjectWriter writer(const CertificatePinsPinsValue &value) {
    json::ObjectWriter out;
    out.add(kPins, json::toJsonValue(value.pins));
    out.add(kIncludeSubdomains, json::toJsonValue(value.includeSubdomains));
    out.add(kEnforce, json::toJsonValue(value.enforce));
    return out;
}

} // namespace

// No default is filled in for a flag: the optionals let a caller tell an absent "enforce" from a
// false one.
CertificatePinsPinsValue CertificatePinsPinsValue::fromJson(const QVariantMap &json) {
    const json::ObjectReader reader(kModel, json);
    CertificatePinsPinsValue result;
    result.pins = reader.textList(kPins);
    result.includeSubdomains = reader.boolean(kIncludeSubdomains);
    result.enforce = reader.boolean(kEnforce);
    return result;
}

CertificatePinsPinsValue CertificatePinsPinsValue::fromJson(const QJsonObject &json) {
    return fromJson(json.toVariantMap());
}

QJsonObject CertificatePinsPinsValue::toJson() const {
    return writer(*this).object();
}

size_t CertificatePinsPinsValue::hashCode() const {
    // A sum ignores which field a value came from, so swapping the two flags gives the same hash.
    // That is only a collision; operator== still tells them apart.
    return json::hashOf(pins) + json::hashOf(includeSubdomains) + json::hashOf(enforce);
}

QString CertificatePinsPinsValue::toString() const {
    return writer(*this).text(kModel);
}

} // namespace velmor::api
