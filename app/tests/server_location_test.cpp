/*
 * Reads small JSON records into ServerLocation values and compares single fields, the JSON and
 * text written back, country names and short server names with expected results. Several tests are
 * tables: a row holds a JSON text or a label with its expected outcome, and a loop puts the row's
 * input in the trace so that a failure names it. objectOf turns a row's text into the object that
 * fromJson takes, and text builds the optional string to compare it with. No test leaves anything
 * behind for another, so their order does not matter.
 */
#include "repository/models/extensions/server_location.h"
#include "repository/models/server_location.h"
#include "testing/qt_printers.h"
#include "util/json_errors.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

namespace velmor {
namespace {

// A text that is not an object is recorded as a failure, but EXPECT does not return, so the caller
// goes on with the empty object that document.object() then gives.
QJsonObject objectOf(const char *json) {
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(json));
    EXPECT_TRUE(document.isObject()) << json;
    return document.object();
}

using Text = std::optional<QString>;
using Number = std::optional<qint64>;

// Decodes the literal as UTF-8, which keeps expected values such as the one with an en dash
// intact. The optional return type lets text(...) and std::nullopt stand in the same column of a
// table.
Text text(const char *value) {
    return QString::fromUtf8(value);
}

TEST(ServerLocationTest, ReaderTriesAliasKeysInOrderAndCleansTexts) {
    struct Case {
        const char *json;
        // The member pointer names the one field a row checks, so rows about different fields
        // share a table. The other fields of the parsed record are not compared.
        Text ServerLocation::*field;
        Text expected;
    };
    // A null counts as missing, so the next alias is tried, while a blank text counts as present
    // and ends as absent. The reader's order of keys decides, not their order in the JSON: proto
    // is written first, yet vpn_protocol supplies "openvpn". Numbers and booleans become text, as
    // 12 gives "12" and true gives "true".
    const Case cases[] = {
        // The first present key wins even when it is empty, and the empty text is absent.
        {R"({"locname": "", "loc_name": "x"})", &ServerLocation::locName, std::nullopt},
        {R"({"locname": null, "loc_name": "x"})", &ServerLocation::locName, text("x")},
        {R"({"loc_name": 12})", &ServerLocation::locName, text("12")},
        {R"({"key": "  wgus01 "})", &ServerLocation::locName, text("wgus01")},
        {R"({"label": "Germany - Frankfurt"})", &ServerLocation::locLabel, text("Germany - Frankfurt")},
        {R"({"lat": 52.37})", &ServerLocation::locLat, text("52.37")},
        {R"({"Loclng": -13.4, "lng": 1})", &ServerLocation::locLng, text("-13.4")},
        {R"({"endpoint": "1.2.3.4:51820"})", &ServerLocation::hostName, text("1.2.3.4:51820")},
        {R"({"flag_url": "https://x/flags/Spain.svg"})", &ServerLocation::icon, text("https://x/flags/Spain.svg")},
        {R"({"proto": "wireguard", "vpn_protocol": "openvpn"})", &ServerLocation::protocol, text("openvpn")},
        {R"({"hostname": true})", &ServerLocation::hostName, text("true")},
        {R"({"hostname": "   "})", &ServerLocation::hostName, std::nullopt},
        // Region objects.
        {R"({"region": {"code": "de-frankfurt", "country": "Germany", "country_code": "DE"}})",
         &ServerLocation::regionCode, text("de-frankfurt")},
        {R"({"region": {"code": "de-frankfurt", "country": "Germany", "country_code": "DE"}})",
         &ServerLocation::country, text("Germany")},
        {R"({"region": {"code": "de-frankfurt", "country": "Germany", "country_code": "DE"}})",
         &ServerLocation::countryCode, text("DE")},
        {R"({"region": "eu"})", &ServerLocation::regionCode, text("eu")},
        {R"({"region": "eu"})", &ServerLocation::country, std::nullopt},
        {R"({"region": "eu"})", &ServerLocation::countryCode, std::nullopt},
        {R"({"region_code": "x", "region": {"name": "Y"}})", &ServerLocation::regionCode, text("x")},
        {R"({"region_code": "x", "region": {"name": "Y"}})", &ServerLocation::country, text("Y")},
        {R"({"region": {"region_code": "at-vienna"}})", &ServerLocation::regionCode, text("at-vienna")},
        {R"({"region": [1, 2]})", &ServerLocation::regionCode, text("[1,2]")},
        // A present top-level key ends the search even when the region object has a value.
        {R"({"country": "", "region": {"country": "Y"}})", &ServerLocation::country, std::nullopt},
        {R"({"cc": "se", "region": {"country_code": "NO"}})", &ServerLocation::countryCode, text("se")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(ServerLocation::fromJson(objectOf(c.json)).*c.field, c.expected);
    }
}

TEST(ServerLocationTest, NumbersAndLoadPercentage) {
    struct Case {
        const char *json;
        Number load;
        Number ping;
        Number loadPercentage;
    };
    // A percentage given as text must be a whole number once trimmed: " 45 " gives 45, "45.5"
    // nothing. A JSON number is cut towards zero, so 45.9 gives 45 and -3.7 gives -3, and 140 is
    // not clamped. Without load_percentage the value comes from load or server_load, but a
    // present, unusable one blocks that: {"v": 1} with load 9 leaves the percentage absent. A ping
    // of 1e30 stops at the largest qint64.
    const Case cases[] = {
        {R"({"load_percentage": " 45 "})", std::nullopt, std::nullopt, 45},
        {R"({"load_percentage": "45.5"})", std::nullopt, std::nullopt, std::nullopt},
        {R"({"load_percentage": "high"})", std::nullopt, std::nullopt, std::nullopt},
        {R"({"load_percentage": 45.9})", std::nullopt, std::nullopt, 45},
        {R"({"load_percentage": -3.7})", std::nullopt, std::nullopt, -3},
        {R"({"load_percentage": 140})", std::nullopt, std::nullopt, 140},
        {R"({"load_percentage": true})", std::nullopt, std::nullopt, std::nullopt},
        {R"({"load_percentage": {"v": 1}, "load": 9})", 9, std::nullopt, std::nullopt},
        {R"({"load": 37})", 37, std::nullopt, 37},
        {R"({"load": 37.8, "ping": 12.9})", 37, 12, 37},
        {R"({"load": null, "ping": null, "server_load": "8"})", std::nullopt, std::nullopt, 8},
        {R"({"ping": 1e30})", std::nullopt, std::numeric_limits<qint64>::max(), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        const ServerLocation location = ServerLocation::fromJson(objectOf(c.json));
        EXPECT_EQ(location.load, c.load);
        EXPECT_EQ(location.ping, c.ping);
        EXPECT_EQ(location.loadPercentage, c.loadPercentage);
    }
}

// load and ping are stricter than load_percentage: the text "7" throws here instead of being
// converted, and the whole record is lost, not just the field. Null is not another type in this
// sense; the table above reads it as absent.
TEST(ServerLocationTest, LoadOrPingOfAnotherTypeFailsTheRecord) {
    for (const char *json : {R"({"load": "7"})", R"({"ping": "7"})", R"({"ping": true})", R"({"load": [1]})"}) {
        SCOPED_TRACE(json);
        EXPECT_THROW(ServerLocation::fromJson(objectOf(json)), JsonTypeError);
    }
}

TEST(ServerLocationTest, WrittenRecordReadsBackAndPrints) {
    const ServerLocation full = ServerLocation::fromJson(objectOf(
        R"({"locname": "wgus01", "loclabel": "United States 01", "loclng": "-74", "loclat": "40.7",
            "hostname": "us1.example", "icon": "us", "load": 3, "ping": 42, "load_percentage": 50,
            "protocol": "wireguard", "region_code": "us-nyc", "country": "United States", "country_code": "US"})"));
    const QJsonObject written = full.toJson();
    // The input sets thirteen fields. The count matters because the round trip below compares two
    // outputs of toJson, and a field left out of both would go unnoticed there.
    EXPECT_EQ(written.size(), 13);
    const ServerLocation back = ServerLocation::fromJson(written);
    EXPECT_EQ(back.toJson(), written);
    EXPECT_EQ(full.toString(),
              "{locname: wgus01, loclabel: United States 01, loclng: -74, loclat: 40.7, hostname: us1.example, "
              "icon: us, load: 3, ping: 42, load_percentage: 50, protocol: wireguard, region_code: us-nyc, "
              "country: United States, country_code: US}");

    // A load without a percentage reads back with the load as percentage too.
    ServerLocation loadOnly;
    loadOnly.load = 7;
    const ServerLocation reread = ServerLocation::fromJson(loadOnly.toJson());
    EXPECT_EQ(reread.load, 7);
    EXPECT_EQ(reread.loadPercentage, 7);

    // Absent fields are left out instead of being written as null, so an empty record gives an
    // object without keys. The printed form also skips them, along with their separators, as the
    // record with two fields shows.
    EXPECT_EQ(ServerLocation().toJson(), QJsonObject());
    EXPECT_EQ(ServerLocation().toString(), "{}");
    ServerLocation two;
    two.locName = QStringLiteral("wgus01");
    two.ping = 42;
    EXPECT_EQ(two.toString(), "{locname: wgus01, ping: 42}");
}

TEST(ServerLocationTest, CountryNames) {
    struct Case {
        const char *json;
        Text resolved;
    };
    // The record's own country comes first, with runs of spaces reduced to one, so "Czech
    // Republic" wins over the United States of wgus01. Next comes the table, looked up by locname
    // without a prefix such as "12:". The label is the last resort: "abc" is no table key, so
    // "Spain 3" gives Spain.
    const Case cases[] = {
        {R"({"locname": "wgtk01"})", text("Turkey")},
        {R"({"locname": "wgfl01"})", text("Finland")},
        {R"({"locname": "12:wgus01"})", text("United States")},
        {R"({"locname": "abc", "loclabel": "Spain 3"})", text("Spain")},
        {R"({"locname": "7:de-frankfurt", "loclabel": "Germany - Frankfurt"})", text("Germany")},
        {R"({"country": "  Czech   Republic ", "locname": "wgus01"})", text("Czech Republic")},
        {R"({"locname": "WGUS01"})", std::nullopt}, // table keys are case-sensitive
        {R"({"loclabel": "Bosnia-Herzegovina"})", text("Bosnia-Herzegovina")},
        {R"({"loclabel": "France – Paris"})", text("France – Paris")}, // only the hyphen-minus splits
        {R"({})", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(ServerLocation::fromJson(objectOf(c.json)).resolvedCountry(), c.resolved);
    }

    // A closing number is dropped, and a hyphen splits only with spaces around it. An empty part
    // before the hyphen is not taken as a country: " - Berlin" comes back as the trimmed label.
    EXPECT_EQ(ServerLocation::countryFromLabel(QStringLiteral("Germany 2")), text("Germany"));
    EXPECT_EQ(ServerLocation::countryFromLabel(QStringLiteral(" - Berlin")), text("- Berlin"));
    EXPECT_EQ(ServerLocation::countryFromLabel(QStringLiteral("x  -  y")), text("x"));
    EXPECT_EQ(ServerLocation::countryFromLabel(QStringLiteral("   ")), std::nullopt);
    EXPECT_EQ(ServerLocation::countryFromLabel(std::nullopt), std::nullopt);
}

TEST(ServerLocationTest, ShortServerNames) {
    struct Case {
        Text label;
        const char *expected;
    };
    // Pieces that read as numbers are dropped first, among them 1.5e3, NaN and Infinity. Up to two
    // remaining words are joined, so "United States 01" gives UnitedStates; from three on, the
    // upper-case initials are taken. A lone hyphen counts as a piece, which makes "Germany -
    // Frankfurt 2" three pieces and gives G-F.
    const Case cases[] = {
        {text("United States 01"), "UnitedStates"},
        {text("United Arab Emirates 1"), "UAE"},
        {text("Germany - Frankfurt 2"), "G-F"},
        {text("Japan"), "Japan"},
        {text("01 02"), ""},
        {text("Zone 1.5e3 NaN Infinity -2"), "Zone"},
        {text("new  york   city"), "NYC"}, // empty pieces count for nothing
        {text("über alles hier"), "ÜAH"},
        {std::nullopt, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label.value_or("(absent)").toStdString());
        ServerLocation location;
        // Only the label is set, so an empty result also shows that no other field steps in for
        // it.
        location.locLabel = c.label;
        EXPECT_EQ(shortServerName(location), QString::fromUtf8(c.expected));
    }
}

TEST(ServerLocationTest, Tables) {
    // The sizes are pinned, so adding or removing a table entry means changing the count here too.
    EXPECT_EQ(legacyServerCountries().size(), 28);
    EXPECT_EQ(serverCountryCodes().size(), 49);
    EXPECT_EQ(flagFileCountryCodes().size(), 36);
    // Each server with a legacy country name needs a country code as well. EXPECT lets the loop
    // run on, so one run lists all the keys that lack one.
    for (auto it = legacyServerCountries().constBegin(); it != legacyServerCountries().constEnd(); ++it)
        EXPECT_TRUE(serverCountryCodes().contains(it.key())) << it.key().toStdString();
    EXPECT_EQ(serverCountryCodes().value("de-frankfurt"), "de");
    EXPECT_EQ(serverCountryCodes().value("wgtk01"), "tr");
    EXPECT_EQ(serverCountryCodes().value("wguk"), "gb");
    EXPECT_EQ(flagFileCountryCodes().value("unitedkingdom"), "gb");
}

} // namespace
} // namespace velmor
