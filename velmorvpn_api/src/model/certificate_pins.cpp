/*
 * Converts the pins per host between JSON and the struct. Reading and writing share the key
 * constants, so the two directions cannot drift apart in spelling.
 */
#include "model/certificate_pins.h"

#include "model/json_support.h"

namespace velmor::api {

namespace {

const QString kModel = QStringLiteral("CertificatePins");
const QString kPins = QStringLiteral("pins");
const QString kUpdatedAt = QStringLiteral("updated_at");

// Both toJson and toString go through this, so a field added to the struct but not here would be
// missing from both.
json::ObjectWriter writer(const CertificatePins &value) {
    json::ObjectWriter out;
    out.add(kPins, json::toJsonValue(value.pins));
    out.add(kUpdatedAt, json::toJsonValue(value.updatedAt));
    return out;
}

} // namespace

CertificatePins CertificatePins::fromJson(const QVariantMap &json) {
    const json::ObjectReader reader(kModel, json);
    CertificatePins result;
    // A backend without pins sends an empty array or null here; only a malformed host fails.
    result.pins = reader.modelMap<CertificatePinsPinsValue>(kPins, /*lenient=*/true);
    result.updatedAt = reader.dateTime(kUpdatedAt);
    return result;
}

// Converts first, so both overloads follow the same reading rules.
CertificatePins CertificatePins::fromJson(const QJsonObject &json) {
    return fromJson(json.toVariantMap());
}

QJsonObject CertificatePins::toJson() const {
    return writer(*this).object();
}

size_t CertificatePins::hashCode() const {
    // Uses the same two fields that operator== compares, as equal values must hash alike.
    return json::hashOf(pins) + json::hashOf(updatedAt);
}

QString CertificatePins::toString() const {
    return writer(*this).text(kModel);
}

} // namespace velmor::api
