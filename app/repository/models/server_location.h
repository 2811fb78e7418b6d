#pragma once

#include <QHash>
#include <QJsonObject>
#include <QString>

#include <memory>
#include <optional>

namespace velmor {

// One server of the catalogue. Records are shared and never changed after they are made, and two
// records are the same only when they are the same object (compare the pointers).
struct ServerLocation {
    std::optional<QString> locName;  // server code ("wgus01") or "<id>:<region code>"
    std::optional<QString> locLabel; // as a rule "<country> - <city>"
    std::optional<QString> locLng;
    std::optional<QString> locLat;
    std::optional<QString> hostName;
    std::optional<QString> icon; // an icon URL or a country code
    std::optional<qint64> load;
    std::optional<qint64> ping;           // milliseconds
    std::optional<qint64> loadPercentage; // as delivered, not clamped
    std::optional<QString> protocol;
    std::optional<QString> regionCode;
    std::optional<QString> country;
    std::optional<QString> countryCode;

    // Reads the older list's objects and their alias keys; texts are trimmed, empty texts are
    // absent. Throws JsonTypeError when "load" or "ping" is neither a number nor null.
    static ServerLocation fromJson(const QJsonObject &json);
    // Only the present fields, each under the first key the reader tries.
    QJsonObject toJson() const;
    // {locname: wgus01, ping: 42}
    QString toString() const;

    // The record's country, else the legacy code's country, else the label's country part.
    std::optional<QString> resolvedCountry() const;
    // "Germany - Frankfurt" and "Germany 2" give "Germany"; other labels come back normalized.
    static std::optional<QString> countryFromLabel(const std::optional<QString> &label);
};

using ServerLocationPtr = std::shared_ptr<const ServerLocation>;

inline ServerLocationPtr makeServerLocation(ServerLocation location) {
    return std::make_shared<const ServerLocation>(std::move(location));
}

// Trimmed, every run of white space one space: the form the catalogue compares names in.
QString collapsedWhiteSpace(const QString &text);

// Legacy server code to country name.
const QHash<QString, QString> &legacyServerCountries();
// Legacy server code or region code to lower-case ISO 3166-1 alpha-2 code.
const QHash<QString, QString> &serverCountryCodes();
// Flag file name (lower case, no extension) to lower-case ISO code.
const QHash<QString, QString> &flagFileCountryCodes();

} // namespace velmor
