/*
 * Turns loosely shaped server JSON into ServerLocation values and back, and works out which
 * country a server belongs to. fromJson looks through several spellings of a key, then hands the
 * value it finds to a converter that yields an absent field for blank or unreadable input; load
 * and ping are stricter and throw on a value that is not a number. toJson writes one fixed
 * spelling per field, and toString prints that same object in a fixed order. resolvedCountry
 * combines the parsed fields with the first of the constant tables at the end, which are built on
 * first use and then shared.
 */
#include "repository/models/server_location.h"

#include "util/json_errors.h"
#include "util/json_text.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QLocale>
#include <QRegularExpression>
#include <QStringList>

#include <cmath>
#include <initializer_list>
#include <limits>

namespace velmor {

namespace {

// Text made only of white space counts as absent, so callers can test for presence alone.
std::optional<QString> normalizedText(const std::optional<QString> &text) {
    if (!text)
        return std::nullopt;
    QString result = collapsedWhiteSpace(*text);
    if (result.isEmpty())
        return std::nullopt;
    return result;
}

// Saturates instead of overflowing; JSON numbers cannot be NaN or infinite.
qint64 truncatedInteger(double value) {
    // As a double this literal rounds up to 2^63, the first value that no longer fits in qint64.
    // The upper test therefore has to include equality, or the cast below would overflow.
    constexpr double kMax = 9223372036854775807.0;
    if (std::isnan(value))
        return 0;
    if (value >= kMax)
        return std::numeric_limits<qint64>::max();
    if (value <= -kMax)
        return std::numeric_limits<qint64>::min();
    // Rounds toward zero: 3.9 gives 3 and -3.9 gives -3.
    return static_cast<qint64>(std::trunc(value));
}

// Whole numbers below 2^53 are printed as plain integers, so 51.0 reads "51" and never takes an
// exponent. Everything else gets the shortest text that reads back as the same double, such as
// "51.5".
QString numberText(double value) {
    if (std::trunc(value) == value && std::fabs(value) < 9007199254740992.0)
        return QString::number(static_cast<qint64>(value));
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

// Serves both directions: fromJson uses it to accept numbers and other types as text, and toString
// uses it to print fields. Null and undefined give a null string.
QString valueText(const QJsonValue &value) {
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double:
        return numberText(value.toDouble());
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Array:
        return compactJsonText(value.toArray());
    case QJsonValue::Object:
        return compactJsonText(value.toObject());
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        break;
    }
    return {};
}

// Accepts any JSON type, so a longitude sent as the number -0.5 is stored as "-0.5". Only the ends
// are trimmed; runs of spaces inside the text stay until a caller collapses them.
std::optional<QString> stringFromJson(const QJsonValue &value) {
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    QString text = valueText(value).trimmed();
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

// The first key whose value is present and not null wins, even an empty text.
QJsonValue readValue(const QJsonObject &json, std::initializer_list<const char *> keys) {
    for (const char *key : keys) {
        const QJsonValue value = json.value(QLatin1String(key));
        if (!value.isUndefined() && !value.isNull())
            return value;
    }
    // Undefined tells callers that no key had a value, which fromJson tests before it turns to the
    // region object.
    return QJsonValue(QJsonValue::Undefined);
}

// The order of the keys is their precedence. A blank text under an earlier key gives an absent
// result, and the later spellings are not consulted.
std::optional<QString> readText(const QJsonObject &json, std::initializer_list<const char *> keys) {
    return stringFromJson(readValue(json, keys));
}

// Strict, with a single spelling: missing or null gives absent, a fraction is truncated, and the
// text "51" throws.
std::optional<qint64> readNumber(const QJsonObject &json, const char *key) {
    const QJsonValue value = json.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isDouble())
        throw JsonTypeError(QStringLiteral("ServerLocation.%1: expected a number").arg(QLatin1String(key)));
    return truncatedInteger(value.toDouble());
}

// The lenient counterpart of readNumber: it never throws, and whatever it cannot read becomes
// absent. The number 12.5 gives 12 and the text " 42 " gives 42, but the texts "12.5" and "42%"
// give nothing.
std::optional<qint64> intFromJson(const QJsonValue &value) {
    if (value.isDouble())
        return truncatedInteger(value.toDouble());
    if (!value.isString())
        return std::nullopt;
    static const QRegularExpression integer(QStringLiteral("^[+-]?[0-9]+$"));
    const QString text = value.toString().trimmed();
    if (!integer.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 parsed = text.toLongLong(&ok);
    // A digit run too long for qint64 becomes absent, whereas an oversized JSON number saturates.
    if (!ok)
        return std::nullopt;
    return parsed;
}

// The region may be plain text or an object. Without the object branch, stringFromJson would store
// the object's whole JSON text as the code.
std::optional<QString> regionCodeFrom(const QJsonValue &value) {
    if (value.isObject())
        return readText(value.toObject(), {"code", "region_code", "regionCode", "name"});
    return stringFromJson(value);
}

// Keeps what follows the last colon: "a:b:wguk01" gives "wguk01", and a name without a colon is
// returned whole. An absent name gives empty text, which matches no key in the country table.
QString serverCodeOf(const std::optional<QString> &locName) {
    const QString name = locName.value_or(QString());
    const qsizetype colon = name.lastIndexOf(QLatin1Char(':'));
    return colon < 0 ? name : name.mid(colon + 1);
}

// An absent field leaves its key out instead of writing null.
void put(QJsonObject &json, const char *key, const std::optional<QString> &text) {
    if (text)
        json.insert(QLatin1String(key), *text);
}

void put(QJsonObject &json, const char *key, const std::optional<qint64> &number) {
    if (number)
        json.insert(QLatin1String(key), *number);
}

// Writer order; QJsonObject sorts its keys, so the text form walks this list.
constexpr const char *kWriterOrder[] = {"locname",     "loclabel", "loclng",      "loclat",          "hostname",
                                        "icon",        "load",     "ping",        "load_percentage", "protocol",
                                        "region_code", "country",  "country_code"};

} // namespace

// Trims both ends and turns each inner run of white space into one plain space in a single pass: "
// New   York " gives "New York".
QString collapsedWhiteSpace(const QString &text) {
    QString result;
    result.reserve(text.size());
    bool pendingSpace = false;
    for (const QChar c : text) {
        if (c.isSpace()) {
            // A space is only remembered here and written before the next visible character.
            // Leading runs are dropped because the result is still empty, and a trailing run is
            // never written.
            pendingSpace = !result.isEmpty();
            continue;
        }
        if (pendingSpace)
            result.append(QLatin1Char(' '));
        pendingSpace = false;
        result.append(c);
    }
    return result;
}

// Each field is read on its own from its list of spellings, and keys outside those lists are
// ignored. A throw from load or ping abandons the whole location.
ServerLocation ServerLocation::fromJson(const QJsonObject &json) {
    ServerLocation location;
    location.locName = readText(json, {"locname", "loc_name", "locName", "key"});
    location.locLabel = readText(json, {"loclabel", "loc_label", "locLabel", "label"});
    location.locLng = readText(json, {"loclng", "Loclng", "loc_lng", "locLng", "longitude", "lng"});
    location.locLat = readText(json, {"loclat", "Loclat", "loc_lat", "locLat", "latitude", "lat"});
    location.hostName = readText(json, {"hostname", "host_name", "hostName", "endpoint"});
    location.icon = readText(json, {"icon", "flag", "icon_url", "iconUrl", "flag_url"});
    location.load = readNumber(json, "load");
    location.ping = readNumber(json, "ping");
    // "load" is also a fallback here, so {"load": 37} sets both load and loadPercentage to 37. The
    // strict read above has already run, so a "load" that reaches this point is a number.
    location.loadPercentage =
        intFromJson(readValue(json, {"load_percentage", "loadPercentage", "load", "server_load", "load_percent"}));
    location.protocol = readText(json, {"protocol", "vpn_protocol", "proto"});
    location.regionCode = regionCodeFrom(readValue(json, {"region_code", "regionCode", "region", "region_name"}));

    // Fetched again on its own because a region object can also supply the country. {"region":
    // {"code": "de-frankfurt", "country": "Germany"}} fills both regionCode and country.
    const QJsonValue region = json.value(QLatin1String("region"));
    const QJsonValue country = readValue(json, {"country", "country_name"});
    // A key with a value settles the matter even if its text is blank: the country is then absent
    // and the region object is not asked.
    if (!country.isUndefined())
        location.country = stringFromJson(country);
    else if (region.isObject())
        location.country = readText(region.toObject(), {"country", "name"});
    // Same precedence as for the country: a top-level key first, then the region object.
    const QJsonValue countryCode = readValue(json, {"country_code", "countryCode", "cc", "icon_code", "iso_code"});
    if (!countryCode.isUndefined())
        location.countryCode = stringFromJson(countryCode);
    else if (region.isObject())
        location.countryCode = readText(region.toObject(), {"country_code", "countryCode"});
    return location;
}

// Each key written is the first spelling fromJson looks for, so output read back does not depend
// on the aliases.
QJsonObject ServerLocation::toJson() const {
    QJsonObject json;
    put(json, "locname", locName);
    put(json, "loclabel", locLabel);
    put(json, "loclng", locLng);
    put(json, "loclat", locLat);
    put(json, "hostname", hostName);
    put(json, "icon", icon);
    put(json, "load", load);
    put(json, "ping", ping);
    put(json, "load_percentage", loadPercentage);
    put(json, "protocol", protocol);
    put(json, "region_code", regionCode);
    put(json, "country", country);
    put(json, "country_code", countryCode);
    return json;
}

// Gives text such as {locname: wguk01, load: 37}. Texts are neither quoted nor escaped, so the
// result is for reading and not for parsing.
QString ServerLocation::toString() const {
    const QJsonObject json = toJson();
    QStringList pairs;
    // The list has to name each key toJson writes; one that is left out would silently be missing
    // from the text.
    for (const char *key : kWriterOrder) {
        const QJsonValue value = json.value(QLatin1String(key));
        if (value.isUndefined())
            continue;
        // Both values go in through one arg call, so a "%1" or "%2" inside a value is not taken
        // for a placeholder.
        pairs << QStringLiteral("%1: %2").arg(QLatin1String(key), valueText(value));
    }
    return QLatin1Char('{') + pairs.join(QStringLiteral(", ")) + QLatin1Char('}');
}

// Cuts a label down to its country part: "Germany - Berlin" gives "Germany", "United States 01"
// gives "United States", and "Japan" comes back unchanged. A blank or absent label gives nothing.
std::optional<QString> ServerLocation::countryFromLabel(const std::optional<QString> &label) {
    const std::optional<QString> text = normalizedText(label);
    if (!text)
        return std::nullopt;
    // White space is required around the hyphen, so a hyphenated name such as "Guinea-Bissau" is
    // not cut.
    static const QRegularExpression separator(QStringLiteral("\\s+-\\s+"),
                                              QRegularExpression::UseUnicodePropertiesOption);
    const QRegularExpressionMatch split = separator.match(*text);
    if (split.hasMatch())
        return normalizedText(text->left(split.capturedStart()));
    // The lazy group leaves the whole trailing number to \d+, and the white space before it is
    // required, so "Server7" stays as it is.
    static const QRegularExpression numbered(QStringLiteral("^(.+?)\\s+\\d+$"),
                                             QRegularExpression::UseUnicodePropertiesOption);
    const QRegularExpressionMatch name = numbered.match(*text);
    if (name.hasMatch())
        return normalizedText(name.captured(1));
    return text;
}

// An explicit country wins, then the table entry for the server code, then the label. With locName
// "a:wguk02" and no country, the result is "United Kingdom" whatever the label says.
std::optional<QString> ServerLocation::resolvedCountry() const {
    if (auto named = normalizedText(country))
        return named;
    const auto legacy = legacyServerCountries().constFind(serverCodeOf(locName));
    // The names in the table have no separator or trailing number, so they pass through unchanged.
    if (legacy != legacyServerCountries().constEnd())
        return countryFromLabel(*legacy);
    return countryFromLabel(locLabel);
}

// Keys are matched exactly, including case. resolvedCountry looks up the part after the last
// colon, while the location tree looks up the full locName, so a change here can move servers in
// both.
const QHash<QString, QString> &legacyServerCountries() {
    static const QHash<QString, QString> table{
        {QStringLiteral("wgau01"), QStringLiteral("Australia")},
        {QStringLiteral("wgca01"), QStringLiteral("Canada")},
        {QStringLiteral("wges01"), QStringLiteral("Spain")},
        {QStringLiteral("wgfl01"), QStringLiteral("Finland")},
        {QStringLiteral("wgfr01"), QStringLiteral("France")},
        {QStringLiteral("wgfr02"), QStringLiteral("France")},
        {QStringLiteral("wgin01"), QStringLiteral("India")},
        {QStringLiteral("wgit01"), QStringLiteral("Italy")},
        {QStringLiteral("wgjp01"), QStringLiteral("Japan")},
        {QStringLiteral("wgnl01"), QStringLiteral("Netherlands")},
        {QStringLiteral("wgpl01"), QStringLiteral("Poland")},
        {QStringLiteral("wgromania01"), QStringLiteral("Romania")},
        {QStringLiteral("wgsg01"), QStringLiteral("Singapore")},
        {QStringLiteral("wgtk01"), QStringLiteral("Turkey")},
        {QStringLiteral("wguk01"), QStringLiteral("United Kingdom")},
        {QStringLiteral("wguk02"), QStringLiteral("United Kingdom")},
        {QStringLiteral("wguk03"), QStringLiteral("United Kingdom")},
        {QStringLiteral("wgus01"), QStringLiteral("United States")},
        {QStringLiteral("wgus02"), QStringLiteral("United States")},
        {QStringLiteral("wgus03"), QStringLiteral("United States")},
        {QStringLiteral("wgiceland"), QStringLiteral("Iceland")},
        {QStringLiteral("wgusa"), QStringLiteral("United States")},
        {QStringLiteral("wgaustria"), QStringLiteral("Austria")},
        {QStringLiteral("wgnetherlands"), QStringLiteral("Netherlands")},
        {QStringLiteral("wgdenmark"), QStringLiteral("Denmark")},
        {QStringLiteral("wggermany"), QStringLiteral("Germany")},
        {QStringLiteral("wgfrance"), QStringLiteral("France")},
        {QStringLiteral("wguk"), QStringLiteral("United Kingdom")},
    };
    return table;
}

// Codes are two lower-case letters. They are listed in full because they cannot be cut from the
// key: "wguk01" maps to "gb", "wgfl01" to "fi" and "wgtk01" to "tr".
const QHash<QString, QString> &serverCountryCodes() {
    // Filled inside a lambda so that the loop can add entries before the table becomes const. This
    // runs once, on the first call.
    static const QHash<QString, QString> table = [] {
        QHash<QString, QString> codes{
            {QStringLiteral("wgau01"), QStringLiteral("au")},
            {QStringLiteral("wgca01"), QStringLiteral("ca")},
            {QStringLiteral("wges01"), QStringLiteral("es")},
            {QStringLiteral("wgfl01"), QStringLiteral("fi")},
            {QStringLiteral("wgfr01"), QStringLiteral("fr")},
            {QStringLiteral("wgfr02"), QStringLiteral("fr")},
            {QStringLiteral("wgin01"), QStringLiteral("in")},
            {QStringLiteral("wgit01"), QStringLiteral("it")},
            {QStringLiteral("wgjp01"), QStringLiteral("jp")},
            {QStringLiteral("wgnl01"), QStringLiteral("nl")},
            {QStringLiteral("wgpl01"), QStringLiteral("pl")},
            {QStringLiteral("wgromania01"), QStringLiteral("ro")},
            {QStringLiteral("wgsg01"), QStringLiteral("sg")},
            {QStringLiteral("wgtk01"), QStringLiteral("tr")},
            {QStringLiteral("wguk01"), QStringLiteral("gb")},
            {QStringLiteral("wguk02"), QStringLiteral("gb")},
            {QStringLiteral("wguk03"), QStringLiteral("gb")},
            {QStringLiteral("wgus01"), QStringLiteral("us")},
            {QStringLiteral("wgus02"), QStringLiteral("us")},
            {QStringLiteral("wgus03"), QStringLiteral("us")},
            {QStringLiteral("wgiceland"), QStringLiteral("is")},
            {QStringLiteral("wgusa"), QStringLiteral("us")},
            {QStringLiteral("wgaustria"), QStringLiteral("at")},
            {QStringLiteral("wgnetherlands"), QStringLiteral("nl")},
            {QStringLiteral("wgdenmark"), QStringLiteral("dk")},
            {QStringLiteral("wggermany"), QStringLiteral("de")},
            {QStringLiteral("wgfrance"), QStringLiteral("fr")},
            {QStringLiteral("wguk"), QStringLiteral("gb")},
        };
        // Region codes map to their own first two letters.
        for (const char *region :
             {"ae-dubai",     "at-vienna",     "be-brussels",    "bg-sofia",    "br-saopaulo", "ch-zurich",
              "cz-prague",    "de-frankfurt",  "dk-copenhagen",  "hk-hongkong", "hu-budapest", "ie-dublin",
              "is-reykjavik", "kr-seoul",      "my-kualalumpur", "no-oslo",     "nz-auckland", "rs-belgrade",
              "se-stockholm", "sk-bratislava", "za-johannesburg"}) {
            // "de-frankfurt" is stored with the value "de", so a region added to the list must
            // begin with its two-letter country code.
            const QString code = QLatin1String(region);
            codes.insert(code, code.left(2));
        }
        return codes;
    }();
    return table;
}

// Keys are country names in lower case with the spaces removed, such as "unitedkingdom" for "gb".
// The lookup is exact, so a caller has to bring a name into that form first.
const QHash<QString, QString> &flagFileCountryCodes() {
    static const QHash<QString, QString> table{
        {QStringLiteral("iceland"), QStringLiteral("is")},
        {QStringLiteral("unitedstates"), QStringLiteral("us")},
        {QStringLiteral("austria"), QStringLiteral("at")},
        {QStringLiteral("netherlands"), QStringLiteral("nl")},
        {QStringLiteral("denmark"), QStringLiteral("dk")},
        {QStringLiteral("germany"), QStringLiteral("de")},
        {QStringLiteral("france"), QStringLiteral("fr")},
        {QStringLiteral("unitedkingdom"), QStringLiteral("gb")},
        {QStringLiteral("australia"), QStringLiteral("au")},
        {QStringLiteral("canada"), QStringLiteral("ca")},
        {QStringLiteral("spain"), QStringLiteral("es")},
        {QStringLiteral("finland"), QStringLiteral("fi")},
        {QStringLiteral("india"), QStringLiteral("in")},
        {QStringLiteral("italy"), QStringLiteral("it")},
        {QStringLiteral("japan"), QStringLiteral("jp")},
        {QStringLiteral("poland"), QStringLiteral("pl")},
        {QStringLiteral("romania"), QStringLiteral("ro")},
        {QStringLiteral("singapore"), QStringLiteral("sg")},
        {QStringLiteral("turkey"), QStringLiteral("tr")},
        {QStringLiteral("brazil"), QStringLiteral("br")},
        {QStringLiteral("switzerland"), QStringLiteral("ch")},
        {QStringLiteral("czechrepublic"), QStringLiteral("cz")},
        {QStringLiteral("hongkong"), QStringLiteral("hk")},
        {QStringLiteral("hungary"), QStringLiteral("hu")},
        {QStringLiteral("ireland"), QStringLiteral("ie")},
        {QStringLiteral("southkorea"), QStringLiteral("kr")},
        {QStringLiteral("malaysia"), QStringLiteral("my")},
        {QStringLiteral("newzealand"), QStringLiteral("nz")},
        {QStringLiteral("norway"), QStringLiteral("no")},
        {QStringLiteral("sweden"), QStringLiteral("se")},
        {QStringLiteral("serbia"), QStringLiteral("rs")},
        {QStringLiteral("slovakia"), QStringLiteral("sk")},
        {QStringLiteral("southafrica"), QStringLiteral("za")},
        {QStringLiteral("unitedarabemirates"), QStringLiteral("ae")},
        {QStringLiteral("belgium"), QStringLiteral("be")},
        {QStringLiteral("bulgaria"), QStringLiteral("bg")},
    };
    return table;
}

} // namespace velmor
