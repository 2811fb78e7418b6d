/*
 * Turns a decoded JSON value into a C++ value chosen by a type name given as text. deserializeAny
 * tries the scalar names, then the model table, then the List, Set and Map patterns, calling
 * itself for each element. Its results travel as std::any, and TypedFrom in the header unpacks
 * them into the type the caller asked for. One element that cannot be read throws and drops the
 * whole result.
 */
#include "deserialize.h"

#include "model/certificate_pins.h"
#include "model/certificate_pins_pins_value.h"
#include "model/connect_vpn201_response.h"
#include "model/connect_vpn_request.h"
#include "model/disconnect_vpn200_response.h"
#include "model/get_health200_response.h"
#include "model/get_ready200_response.h"
#include "model/get_ready200_response_checks.h"
#include "model/get_vpn_config_request.h"
#include "model/get_vpn_servers200_response.h"
#include "model/health_check.h"
#include "model/json_support.h"
#include "model/problem_details.h"
#include "model/security_policy.h"
#include "model/security_policy_min_app_version.h"
#include "model/security_policy_rate_limits.h"
#include "model/vpn_config_response.h"
#include "model/vpn_server.h"
#include "model/vpn_server_region.h"

#include <QJsonDocument>
#include <QLocale>
#include <QRegularExpression>

#include <functional>
#include <utility>

namespace velmor::api {

namespace detail {

// Reached from TypedFrom once the value has been read: the std::any then holds another type than
// the caller's T, so the type name and the template argument disagree.
void throwTypeMismatch(const char *wanted) {
    throw DeserializeError(
        QStringLiteral("Cannot deserialize: the type name does not give %1").arg(QString::fromLatin1(wanted)));
}

} // namespace detail

namespace {

using detail::AnyList;
using detail::AnyMap;
using detail::AnySet;

// Being noreturn lets deserializeAny end in this call without a return value.
[[noreturn]] void cannotDeserialize() {
    throw DeserializeError(QStringLiteral("Cannot deserialize"));
}

// The value as text: a number in decimal, a flag as "true"/"false", null as "null".
QString textForm(const QVariant &value) {
    if (json::isNull(value)) {
        return QStringLiteral("null");
    }
    switch (value.typeId()) {
    case QMetaType::QString:
        return value.toString();
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Double:
    case QMetaType::Float:
        // Gives the fewest digits that read back as the same double: 0.1 stays "0.1" and 42.0
        // becomes "42".
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    default:
        break;
    }
    if (json::isNumber(value)) {
        return value.toString();
    }
    // An object or array asked for as text becomes compact JSON, such as {"a":1}, so "String"
    // accepts structured values too.
    const QJsonValue asJson = QJsonValue::fromVariant(value);
    if (asJson.isObject()) {
        return QString::fromUtf8(QJsonDocument(asJson.toObject()).toJson(QJsonDocument::Compact));
    }
    if (asJson.isArray()) {
        return QString::fromUtf8(QJsonDocument(asJson.toArray()).toJson(QJsonDocument::Compact));
    }
    return value.toString();
}

bool isFloating(const QVariant &value) {
    return value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float;
}

qint64 toInt(const QVariant &value) {
    if (json::isNumber(value) && !isFloating(value)) {
        bool ok = false;
        const qint64 number = value.toLongLong(&ok);
        if (ok && !(value.typeId() == QMetaType::ULongLong && value.toULongLong() > quint64(number))) {
            return number;
        }
        throw DeserializeError(QStringLiteral("Cannot deserialize: the number is outside the integer range"));
    }
    // A floating-point value never reads as an integer, even 42.0.
    if (value.typeId() == QMetaType::QString) {
        // Text must pass both the pattern and the parse: the pattern admits only a sign and
        // decimal digits, and the parse fails beyond 64 bits. After trimming, " +7 " gives 7,
        // while "42.0" and an empty string throw.
        static const QRegularExpression digits(QStringLiteral("^[+-]?[0-9]+\\z"));
        const QString text = value.toString().trimmed();
        bool ok = false;
        const qint64 number = text.toLongLong(&ok);
        if (digits.match(text).hasMatch() && ok) {
            return number;
        }
    }
    throw DeserializeError(QStringLiteral("Cannot deserialize %1 as int").arg(json::describe(value)));
}

// Takes numbers and numeric text alike, so "1e3" gives 1000. Integers beyond 2^53 may be rounded:
// 9007199254740993 becomes 9007199254740992.
double toDouble(const QVariant &value) {
    if (json::isNumber(value)) {
        return value.toDouble();
    }
    if (value.typeId() == QMetaType::QString) {
        bool ok = false;
        const double number = value.toString().trimmed().toDouble(&ok);
        if (ok) {
            return number;
        }
    }
    throw DeserializeError(QStringLiteral("Cannot deserialize %1 as double").arg(json::describe(value)));
}

bool toBool(const QVariant &value) {
    if (value.typeId() == QMetaType::Bool) {
        return value.toBool();
    }
    const QString text = textForm(value).toLower();
    return text == QLatin1String("true") || text == QLatin1String("1");
}

// Wraps M in a std::any, so that models of different types share one reader signature. A value
// that is no object fails here with DeserializeError; errors from M::fromJson pass through
// unchanged.
template<typename M>
std::any readModel(const QVariant &value) {
    const auto object = json::asObject(value);
    if (!object) {
        throw DeserializeError(
            QStringLiteral("Cannot deserialize %1 as a model: a JSON object is needed").arg(json::describe(value)));
    }
    return M::fromJson(*object);
}

using ModelReader = std::function<std::any(const QVariant &)>;

// In the order the names are tested.
const std::vector<std::pair<QString, ModelReader>> &modelReaders() {
    // Built once, on the first call. Names are compared whole, so "CertificatePins" does not catch
    // "CertificatePinsPinsValue". A new model needs an entry here before deserialize can find it
    // by name, alone or as an element.
    static const std::vector<std::pair<QString, ModelReader>> readers{
        {QStringLiteral("CertificatePins"), readModel<CertificatePins>},
        {QStringLiteral("CertificatePinsPinsValue"), readModel<CertificatePinsPinsValue>},
        {QStringLiteral("ConnectVpn201Response"), readModel<ConnectVpn201Response>},
        {QStringLiteral("ConnectVpnRequest"), readModel<ConnectVpnRequest>},
        {QStringLiteral("DisconnectVpn200Response"), readModel<DisconnectVpn200Response>},
        {QStringLiteral("GetHealth200Response"), readModel<GetHealth200Response>},
        {QStringLiteral("GetReady200Response"), readModel<GetReady200Response>},
        {QStringLiteral("GetReady200ResponseChecks"), readModel<GetReady200ResponseChecks>},
        {QStringLiteral("GetVpnConfigRequest"), readModel<GetVpnConfigRequest>},
        {QStringLiteral("GetVpnServers200Response"), readModel<GetVpnServers200Response>},
        {QStringLiteral("HealthCheck"), readModel<HealthCheck>},
        {QStringLiteral("ProblemDetails"), readModel<ProblemDetails>},
        {QStringLiteral("SecurityPolicy"), readModel<SecurityPolicy>},
        {QStringLiteral("SecurityPolicyMinAppVersion"), readModel<SecurityPolicyMinAppVersion>},
        {QStringLiteral("SecurityPolicyRateLimits"), readModel<SecurityPolicyRateLimits>},
        {QStringLiteral("VpnConfigResponse"), readModel<VpnConfigResponse>},
        {QStringLiteral("VpnServer"), readModel<VpnServer>},
        {QStringLiteral("VpnServerRegion"), readModel<VpnServerRegion>},
    };
    return readers;
}

// The greedy group runs to the last ">", which keeps nested names whole: "List<List<int>>"
// captures "List<int>".
const QRegularExpression &listPattern() {
    static const QRegularExpression pattern(QStringLiteral("^List<(.*)>\\z"));
    return pattern;
}

const QRegularExpression &setPattern() {
    static const QRegularExpression pattern(QStringLiteral("^Set<(.*)>\\z"));
    return pattern;
}

// Only String keys are matched, since JSON object keys are text. A space after the comma lands in
// the group, so "Map<String, int>" captures " int" and the caller has to trim it.
const QRegularExpression &mapPattern() {
    static const QRegularExpression pattern(QStringLiteral("^Map<String,(.*)>\\z"));
    return pattern;
}

} // namespace

namespace detail {

// Scalar names come first and match exactly, so a null asked for as "String" gives the text "null"
// and not a failure. Containers need both a fitting name and a fitting value; one without the
// other falls through to the throw at the end.
std::any deserializeAny(const QVariant &value, const QString &typeName) {
    if (typeName == QLatin1String("String")) {
        return textForm(value);
    }
    if (typeName == QLatin1String("int")) {
        return toInt(value);
    }
    if (typeName == QLatin1String("bool")) {
        return toBool(value);
    }
    if (typeName == QLatin1String("double")) {
        return toDouble(value);
    }
    for (const auto &[name, reader] : modelReaders()) {
        if (typeName == name) {
            return reader(value);
        }
    }
    // The element name is looked at only when there is an element to read, so an empty array gives
    // an empty container even if that name is unknown.
    if (const auto array = json::asArray(value)) {
        if (const auto match = listPattern().match(typeName); match.hasMatch()) {
            AnyList list;
            list.items.reserve(array->size());
            for (const QVariant &element : *array) {
                list.items.push_back(deserializeAny(element, match.captured(1)));
            }
            return list;
        }
        if (const auto match = setPattern().match(typeName); match.hasMatch()) {
            // Duplicates stay in at this stage, as std::any has no equality to compare by; they
            // merge when TypedFrom inserts into the QSet. [1,1,2] read as "Set<int>" holds three
            // items here and two in the end.
            AnySet set;
            for (const QVariant &element : *array) {
                set.items.push_back(deserializeAny(element, match.captured(1)));
            }
            return set;
        }
    }
    if (const auto object = json::asObject(value)) {
        if (const auto match = mapPattern().match(typeName); match.hasMatch()) {
            // Without the trim, " int" would equal no known name and every entry would throw.
            const QString inner = match.captured(1).trimmed();
            AnyMap map;
            for (auto it = object->cbegin(); it != object->cend(); ++it) {
                map.entries.emplace_back(it.key(), deserializeAny(it.value(), inner));
            }
            return map;
        }
    }
    // Ends here for an unknown name as well as for a value of the wrong shape, such as an object
    // asked for as "List<int>".
    cannotDeserialize();
}

} // namespace detail

} // namespace velmor::api
