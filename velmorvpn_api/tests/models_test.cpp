/*
 * Checks how the models read JSON objects, write them back and compare. The reading tests build
 * maps from JSON text and look either at the fields or at the ModelReadError, which names the
 * model and key at fault. The date test covers DateTime on its own and as a field of
 * SecurityPolicy. The writing tests send models through compact JSON text and expect an equal
 * model back, so reading, writing and operator== have to agree on absent, empty and false values.
 */
#include "model/certificate_pins.h"
#include "model/connect_vpn_request.h"
#include "model/get_ready200_response.h"
#include "model/get_vpn_config_request.h"
#include "model/get_vpn_servers200_response.h"
#include "model/problem_details.h"
#include "model/security_policy.h"
#include "model/vpn_config_response.h"
#include "printers.h"

#include <QJsonDocument>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <functional>

namespace velmor::api {
namespace {

// Text that fails to parse would give an empty map here, which many models accept as all absent.
// The parse error is therefore checked, so that a typo in a test cannot look like a valid reading.
QVariantMap object(const QByteArray &json) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json.constData();
    return document.object().toVariantMap();
}

// The model as it comes back from the text the preference store would hold.
template<typename M>
M throughText(const M &model) {
    // Going through real text, and not only the QJsonObject, also covers what the JSON writer and
    // parser do to numbers and nulls.
    const QByteArray text = QJsonDocument(model.toJson()).toJson(QJsonDocument::Compact);
    // This takes the QJsonObject overload of fromJson, while readerOf takes the QVariantMap one,
    // so both get used.
    return M::fromJson(QJsonDocument::fromJson(text).object());
}

using Reader = std::function<void(const QVariantMap &)>;

// Hides the model type behind one signature so that a single table can hold readers of different
// models. The result is dropped because only the exception matters.
template<typename M>
Reader readerOf() {
    return [](const QVariantMap &json) { (void)M::fromJson(json); };
}

TEST(ModelReading, WrongShapesFailNamingTheInnermostModelAndKey) {
    struct Case {
        const char *label;
        Reader read;
        const char *json;
        // The model whose own key failed, not the one that was asked for. A wrong country_code
        // inside a server's region is reported as VpnServerRegion, though VpnServer was being
        // read.
        QString model;
        QString key;
        // Rows that leave this out still assert that the list is empty, so a wrong type is never
        // reported as a missing key.
        QStringList missing = {};
    };
    // 1e20 is above the 64-bit limit of about 9.22e18 and is refused, not clamped. A null list
    // element is reported by the model that owns the list, since no element model was entered.
    // When several required keys are missing, the error's key is the first of them and missingKeys
    // lists them all. A required key that is present but null fails too, yet does not count as
    // missing.
    const std::vector<Case> cases{
        {"digits as integer", readerOf<VpnServer>(), R"({"id": "7"})", "VpnServer", "id"},
        {"integer beyond 64 bits", readerOf<VpnServer>(), R"({"id": 1e20})", "VpnServer", "id"},
        {"boolean as integer", readerOf<VpnServer>(), R"({"mtu_hint": true})", "VpnServer", "mtu_hint"},
        {"number as text", readerOf<VpnServer>(), R"({"city": 5})", "VpnServer", "city"},
        {"nested model not an object", readerOf<VpnServer>(), R"({"region": "de"})", "VpnServer", "region"},
        {"failure inside a nested model", readerOf<VpnServer>(), R"({"id": 1, "region": {"country_code": 49}})",
         "VpnServerRegion", "country_code"},
        {"null element of a list", readerOf<GetVpnServers200Response>(), R"({"servers": [null]})",
         "GetVpnServers200Response", "servers"},
        {"list given as object", readerOf<GetVpnServers200Response>(), R"({"servers": {}})", "GetVpnServers200Response",
         "servers"},
        {"failure inside a list element", readerOf<GetVpnServers200Response>(),
         R"({"servers": [{"id": 1}, {"id": 2, "ipv6_capable": "yes"}]})", "VpnServer", "ipv6_capable"},
        {"text as boolean", readerOf<SecurityPolicy>(), R"({"tls_pinning_enabled": "true"})", "SecurityPolicy",
         "tls_pinning_enabled"},
        {"number as min app version", readerOf<SecurityPolicy>(), R"({"min_app_version": 3})", "SecurityPolicy",
         "min_app_version"},
        {"array as min app version", readerOf<SecurityPolicy>(), R"({"min_app_version": ["1.0"]})", "SecurityPolicy",
         "min_app_version"},
        {"no date", readerOf<SecurityPolicy>(), R"({"updated_at": "yesterday"})", "SecurityPolicy", "updated_at"},
        {"impossible date", readerOf<SecurityPolicy>(), R"({"updated_at": "2024-02-30T00:00:00Z"})", "SecurityPolicy",
         "updated_at"},
        {"date as number", readerOf<SecurityPolicy>(), R"({"updated_at": 1700000000})", "SecurityPolicy", "updated_at"},
        {"host mapped to a number", readerOf<CertificatePins>(), R"({"pins": {"a.example": {}, "b.example": 5}})",
         "CertificatePins", "pins"},
        {"number among pin texts", readerOf<CertificatePins>(), R"({"pins": {"a.example": {"pins": ["x", 1]}}})",
         "CertificatePinsPinsValue", "pins"},
        {"missing required keys",
         readerOf<ProblemDetails>(),
         R"({"type": "about:blank", "detail": "d"})",
         "ProblemDetails",
         "title",
         {"title", "status"}},
        {"required key null", readerOf<ProblemDetails>(), R"({"type": "t", "title": null, "status": 400})",
         "ProblemDetails", "title"},
        {"errors entry not a text array", readerOf<ProblemDetails>(),
         R"({"type": "t", "title": "x", "status": 400, "errors": {"email": "bad"}})", "ProblemDetails", "errors"},
        {"every key of a request missing",
         readerOf<ConnectVpnRequest>(),
         "{}",
         "ConnectVpnRequest",
         "server_id",
         {"server_id", "device_id", "platform", "client_public_key"}},
        {"required integer as text", readerOf<GetVpnConfigRequest>(), R"({"server_id": "1", "client_public_key": "k"})",
         "GetVpnConfigRequest", "server_id"},
        {"nested two levels down", readerOf<GetReady200Response>(), R"({"checks": {"redis": {"healthy": "up"}}})",
         "HealthCheck", "healthy"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        try {
            // The JSON is parsed inside the try as well, but a bad text there is reported by
            // object() and does not throw.
            c.read(object(c.json));
            ADD_FAILURE() << "read without failure";
        } catch (const ModelReadError &error) {
            EXPECT_EQ(error.model(), c.model);
            EXPECT_EQ(error.key(), c.key);
            EXPECT_EQ(error.missingKeys(), c.missing);
            EXPECT_TRUE(error.message().contains(c.model) && error.message().contains(c.key)) << error.what();
            // Every failure, whatever its kind, must say why it happened.
            EXPECT_FALSE(error.cause().isEmpty());
        }
    }
}

TEST(ModelReading, FailureCarriesTheObjectReadButNotItsValues) {
    const QVariantMap json = object(R"({"id": "secret-looking-7", "city": "Berlin"})");
    try {
        (void)VpnServer::fromJson(json);
        FAIL();
    } catch (const ModelReadError &error) {
        // The error keeps the complete object, including city, which was not at fault. Code that
        // logs json() therefore logs values, while the message names only model and key.
        EXPECT_EQ(error.json(), json);
        EXPECT_FALSE(error.message().contains(QStringLiteral("secret-looking-7"))) << error.what();
    }
}

TEST(ModelReading, IntegersTakeAnyNumberTruncatedTowardZero) {
    // Truncation differs from rounding down for negative numbers: -3.5 gives -3, where a floor
    // would give -4. This is looser than deserialize<qint64>, which refuses 42.5. The last row is
    // the smallest qint64, which has to survive without a detour through a double.
    const std::vector<std::pair<const char *, qint64>> cases{
        {"42", 42},
        {"42.9", 42},
        {"-3.5", -3},
        {"12.0", 12},
        {"0.7", 0},
        {"-0.7", 0},
        {"1e3", 1000},
        {"9007199254740993", 9007199254740993LL}, // beyond a double's precision: kept exact
        {"-9223372036854775808", std::numeric_limits<qint64>::min()},
    };
    for (const auto &[number, expected] : cases) {
        SCOPED_TRACE(number);
        // The number is put into the JSON text without quotes, so Qt's parser decides whether it
        // arrives as an integer or a double.
        const auto json = object(QStringLiteral(R"({"load_percentage": %1})").arg(QLatin1String(number)).toUtf8());
        EXPECT_EQ(VpnServer::fromJson(json).loadPercentage, expected);
    }
}

TEST(ModelReading, ServerOfTheListKeepsWhatItKnowsAndIgnoresTheRest) {
    const auto server = VpnServer::fromJson(object(
        R"({"id": 7, "region": {"code": "de-fra", "country": "Germany", "country_code": "DE", "extra": 1},
            "load_percentage": 42.9, "future_field": {"x": [1, 2]}, "city": null})"));
    // The comparison covers the whole model, so it also shows that the unknown keys on both levels
    // left nothing behind and that the null city is the same as an absent one.
    const VpnServer expected{
        .id = 7,
        .region = VpnServerRegion{.code = "de-fra", .country = "Germany", .countryCode = "DE"},
        .loadPercentage = 42,
    };
    EXPECT_EQ(server, expected);
    EXPECT_FALSE(server.city.has_value());
}

TEST(ModelReading, EmptyObjectGivesAllAbsentExceptForRequiredKeys) {
    // The argument names its type because a bare {} would fit both overloads of fromJson and be
    // ambiguous.
    EXPECT_EQ(VpnServer::fromJson(QVariantMap{}), VpnServer{});
    EXPECT_EQ(GetVpnServers200Response::fromJson(QVariantMap{}), GetVpnServers200Response{});
    EXPECT_EQ(SecurityPolicy::fromJson(QVariantMap{}), SecurityPolicy{});
    EXPECT_EQ(CertificatePins::fromJson(QVariantMap{}), CertificatePins{});
    EXPECT_EQ(VpnConfigResponse::fromJson(QVariantMap{}), VpnConfigResponse{});
    EXPECT_EQ(GetReady200Response::fromJson(QVariantMap{}), GetReady200Response{});
    EXPECT_THROW((void)ProblemDetails::fromJson(QVariantMap{}), ModelReadError);
    EXPECT_THROW((void)GetVpnConfigRequest::fromJson(QVariantMap{}), ModelReadError);
    // "servers": null is absent, not an empty list.
    EXPECT_FALSE(GetVpnServers200Response::fromJson(object(R"({"servers": null})")).servers.has_value());
}

TEST(ModelReading, MinAppVersionTakesOneTextForEveryPlatform) {
    // The key accepts two shapes. A single text is copied into android, ios and web, while an
    // object sets just the platforms it names, so {"ios": "1.9"} leaves the other two absent.
    const auto fromText = SecurityPolicy::fromJson(object(R"({"min_app_version": "2.3.0"})"));
    EXPECT_EQ(fromText.minAppVersion,
              (SecurityPolicyMinAppVersion{.android = "2.3.0", .ios = "2.3.0", .web = "2.3.0"}));

    const auto onlyIos = SecurityPolicy::fromJson(object(R"({"min_app_version": {"ios": "1.9"}})"));
    EXPECT_EQ(onlyIos.minAppVersion, (SecurityPolicyMinAppVersion{.ios = "1.9"}));

    EXPECT_FALSE(SecurityPolicy::fromJson(object(R"({"min_app_version": null})")).minAppVersion.has_value());
}

TEST(ModelReading, PinsThatAreNoObjectReadAsAbsent) {
    // Here a value of the wrong type is tolerated, unlike for most keys in the failure table. The
    // tolerance ends at the outer value: once pins is an object, a host mapped to a number fails.
    for (const char *pins : {"[]", "[{\"pins\": []}]", "\"none\"", "3", "null", "false"}) {
        SCOPED_TRACE(pins);
        const auto read = CertificatePins::fromJson(object(
            QStringLiteral(R"({"pins": %1, "updated_at": "2024-05-01T00:00:00Z"})").arg(QLatin1String(pins)).toUtf8()));
        EXPECT_FALSE(read.pins.has_value());
        // Reading must go on past the unusable pins, so the other key is still filled.
        EXPECT_TRUE(read.updatedAt.has_value());
    }
}

TEST(ModelReading, ProblemDetailsReadsWholeNumbersAndFieldErrors) {
    // The status 404.0 is a whole number and reads as 404. An empty list under errors stays in the
    // map as an empty list, so the field name is not lost.
    const auto problem = ProblemDetails::fromJson(object(
        R"({"type": "https://e/validation", "title": "Invalid", "status": 404.0,
            "errors": {"email": ["taken", "too long"], "name": []}, "retry_after": 30})"));
    EXPECT_EQ(problem.status, 404);
    EXPECT_EQ(problem.retryAfter, 30);
    const QMap<QString, QList<QString>> errors{{"email", {"taken", "too long"}}, {"name", {}}};
    EXPECT_EQ(problem.errors, errors);
    EXPECT_FALSE(problem.detail.has_value());
}

TEST(ModelDateTime, ReadsIsoTextsAndWritesThemBack) {
    // Texts without a zone are read in the machine's local time, so the expected value is computed
    // at run time and the test holds in any time zone.
    const QDateTime localNoon(QDate(2024, 3, 1), QTime(12, 34, 56), Qt::LocalTime);
    struct Case {
        const char *text;
        bool utc;
        qint64 micros; // since the epoch
        const char *written;
    };
    // Qt counts milliseconds, DateTime microseconds, hence the factor of 1000.
    const qint64 noonUtc = QDateTime(QDate(2024, 3, 1), QTime(12, 34, 56), Qt::UTC).toMSecsSinceEpoch() * 1000;
    const qint64 noonLocal = localNoon.toMSecsSinceEpoch() * 1000;
    // An offset is converted to UTC: 14:34:56+02:00 and 10:04:56-0230 are both 12:34:56Z. Digits
    // after the sixth are cut and not rounded, so .1234569 gives 123456 microseconds. Writing uses
    // three fraction digits when the microseconds are whole milliseconds and six otherwise. A text
    // without a zone stays local and is written without a suffix. The last row is one microsecond
    // before the epoch, where the fraction must still come out as 999999 and not as a negative
    // number.
    const std::vector<Case> cases{
        {"2024-03-01T12:34:56Z", true, noonUtc, "2024-03-01T12:34:56.000Z"},
        {"2024-03-01T12:34:56.5z", true, noonUtc + 500000, "2024-03-01T12:34:56.500Z"},
        {"2024-03-01T14:34:56.123456+02:00", true, noonUtc + 123456, "2024-03-01T12:34:56.123456Z"},
        {"2024-03-01T10:04:56-0230", true, noonUtc, "2024-03-01T12:34:56.000Z"},
        {"2024-03-01T12:34:56.1234569Z", true, noonUtc + 123456, "2024-03-01T12:34:56.123456Z"},
        {"20240301T123456Z", true, noonUtc, "2024-03-01T12:34:56.000Z"},
        {"2024-03-01 12:34:56.000001Z", true, noonUtc + 1, "2024-03-01T12:34:56.000001Z"},
        {"2024-03-01T12:34:56", false, noonLocal, "2024-03-01T12:34:56.000"},
        {"2024-03-01T12:34:56.250", false, noonLocal + 250000, "2024-03-01T12:34:56.250"},
        {"1969-12-31T23:59:59.999999Z", true, -1, "1969-12-31T23:59:59.999999Z"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto policy = SecurityPolicy::fromJson(QVariantMap{{"updated_at", QString::fromLatin1(c.text)}});
        ASSERT_TRUE(policy.updatedAt.has_value());
        EXPECT_EQ(policy.updatedAt->isUtc(), c.utc);
        EXPECT_EQ(policy.updatedAt->microsecondsSinceEpoch(), c.micros);
        EXPECT_EQ(policy.toJson().value("updated_at").toString(), QString::fromLatin1(c.written));
        // The written text may differ from the input, for instance in its offset, but it must
        // stand for the same instant and the same UTC flag.
        EXPECT_EQ(throughText(policy), policy);
    }
    const auto dateOnly = DateTime::parse(QStringLiteral("2024-03-01"));
    ASSERT_TRUE(dateOnly.has_value());
    // A date alone means midnight in local time, not in UTC.
    EXPECT_EQ(dateOnly->toQDateTime(), QDateTime(QDate(2024, 3, 1), QTime(0, 0), Qt::LocalTime));

    // Out-of-range months, hours and offsets are refused and not carried over into the next unit.
    // The whole text must match, including its end: a final newline is refused, although a pattern
    // ending in $ would let it through. A time without a date and a month without its leading zero
    // do not count either.
    for (const char *text : {"2024-13-01", "2024-03-01T25:00:00Z", "2024-03-01T12:34:56Zjunk", "2024-03-01T12:34:56Z\n",
                             "2024-03-01T12:34:56+25:00", "", "12:34:56", "2024-3-1"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(DateTime::parse(QString::fromLatin1(text)).has_value());
    }
    // The same instant in UTC and in local time are different values.
    EXPECT_NE(DateTime(noonUtc, true), DateTime(noonUtc, false));
}

TEST(ModelWriting, EveryKeyInTableOrderAbsentAsNull) {
    const VpnServerRegion region{.code = "de"};
    const QJsonObject written = region.toJson();
    // QJsonObject returns its keys sorted, so this shows that all three are present but says
    // nothing about table order. For this model the two orders happen to be the same.
    EXPECT_EQ(written.keys(), (QStringList{"code", "country", "country_code"}));
    EXPECT_EQ(written.value("code").toString(), QStringLiteral("de"));
    EXPECT_TRUE(written.value("country").isNull());
    EXPECT_TRUE(written.value("country_code").isNull());
    EXPECT_EQ(region.toString(),
              QStringLiteral(R"(VpnServerRegion{"code": "de", "country": null, "country_code": null})"));

    // Table order, not alphabetical, in the text form.
    const SecurityPolicy policy{.version = "1.0", .tlsPinningEnabled = true};
    // Here the orders differ: updated_at comes before tls_pinning_enabled. Since QJsonObject sorts
    // its keys, the text form cannot take its order from there.
    EXPECT_EQ(policy.toString(),
              QStringLiteral(R"(SecurityPolicy{"version": "1.0", "updated_at": null, "tls_pinning_enabled": true, )"
                             R"("min_app_version": null, "rate_limits": null})"));
}

TEST(ModelWriting, ConfigurationStaysOutOfTheTextForm) {
    // The text form is what ends up in logs and test output, so the config with its private key
    // must not appear in it, while harmless fields such as the client address do. Anything that
    // needs the config has to take it from the field or from toJson().
    const VpnConfigResponse response{.config = "[Interface]\nPrivateKey = c2VjcmV0", .clientIp = "10.0.0.2"};
    EXPECT_FALSE(response.toString().contains(QStringLiteral("PrivateKey")));
    EXPECT_TRUE(response.toString().contains(QStringLiteral("10.0.0.2")));
    // The JSON object itself is complete.
    EXPECT_EQ(response.toJson().value("config").toString(), *response.config);
}

TEST(ModelWriting, WrittenThenReadGivesAnEqualModel) {
    // The fraction .250001 is not a whole number of milliseconds, so it would be lost if any step
    // on the way kept only three digits.
    const auto updated = DateTime::parse(QStringLiteral("2024-05-01T08:00:00.250001Z"));
    // The ios version is left out on purpose. It is written as null and must come back absent, and
    // not be filled from the other platforms as a single text would be.
    const SecurityPolicy policy{
        .version = "3",
        .updatedAt = updated,
        .tlsPinningEnabled = true,
        .minAppVersion = SecurityPolicyMinAppVersion{.android = "1.2", .web = "1.0"},
        .rateLimits = SecurityPolicyRateLimits{.vpnConfig = "10/min", .apiDefault = "100/min"},
    };
    EXPECT_EQ(throughText(policy), policy);

    // The second host has an empty pin list and no flags, so an empty list must not turn into an
    // absent one. The date has no zone and must come back as local time.
    const CertificatePins pins{
        .pins =
            QMap<QString, CertificatePinsPinsValue>{
                {"api.example",
                 {.pins = QList<QString>{"sha256/a", "sha256/b"}, .includeSubdomains = true, .enforce = true}},
                {"beta.example", {.pins = QList<QString>{}}},
            },
        .updatedAt = DateTime::parse(QStringLiteral("2024-05-01T08:00:00")),
    };
    EXPECT_EQ(throughText(pins), pins);

    // ipv6Capable is false in one server and absent in the other, and the two must stay distinct
    // through the text.
    const GetVpnServers200Response servers{
        .servers =
            QList<VpnServer>{
                {.id = 1, .region = VpnServerRegion{.code = "de"}, .endpoint = "de1.example:51820", .mtuHint = 1420},
                {.id = 2, .ipv6Capable = false, .loadPercentage = 99},
            },
        .count = 2,
    };
    EXPECT_EQ(throughText(servers), servers);

    // The three required keys are set, since reading the text back would throw without them;
    // detail stays absent.
    const ProblemDetails problem{.type = "t",
                                 .title = "Too many",
                                 .status = 429,
                                 .correlationId = "c-1",
                                 .errors = QMap<QString, QList<QString>>{{"f", {"a"}}},
                                 .retryAfter = 5};
    EXPECT_EQ(throughText(problem), problem);

    // The checks are nested two levels down. The database check has no message and the queue check
    // has no healthy value, so absence must survive at the innermost level.
    const GetReady200Response ready{
        .status = "ok",
        .checks = GetReady200ResponseChecks{.database = HealthCheck{.healthy = true},
                                            .queue = HealthCheck{.message = "slow"}},
    };
    EXPECT_EQ(throughText(ready), ready);
}

TEST(ModelEquality, ComparesContentsIncludingListsAndMaps) {
    const char *text = R"({"pins": {"api.example": {"pins": ["sha256/a"], "enforce": true}}})";
    // The same text is read twice so that the two models share no data, and equality has to come
    // from their contents.
    const auto first = CertificatePins::fromJson(object(text));
    const auto second = CertificatePins::fromJson(object(text));
    EXPECT_EQ(first, second);
    // Equal models must have equal hashes, otherwise a QSet or QHash would keep duplicates. The
    // unequal models below are not checked for different hashes, because collisions are allowed.
    EXPECT_EQ(first.hashCode(), second.hashCode());

    struct Case {
        const char *label;
        const char *json;
    };
    // An empty map and a missing map are listed separately, since both must differ from the first
    // model but by different routes: one has no hosts, the other no map at all.
    const std::vector<Case> different{
        {"another pin", R"({"pins": {"api.example": {"pins": ["sha256/b"], "enforce": true}}})"},
        {"pins in another order", R"({"pins": {"api.example": {"pins": ["sha256/a", "sha256/b"], "enforce": true}}})"},
        {"another host", R"({"pins": {"www.example": {"pins": ["sha256/a"], "enforce": true}}})"},
        {"absent instead of false", R"({"pins": {"api.example": {"pins": ["sha256/a"]}}})"},
        {"empty map", R"({"pins": {}})"},
        {"no map", R"({})"},
    };
    for (const auto &c : different) {
        SCOPED_TRACE(c.label);
        const auto other = CertificatePins::fromJson(object(c.json));
        EXPECT_NE(first, other);
    }

    const auto a = GetVpnServers200Response::fromJson(object(R"({"servers": [{"id": 1}, {"id": 2}]})"));
    const auto b = GetVpnServers200Response::fromJson(object(R"({"servers": [{"id": 2}, {"id": 1}]})"));
    // The order of servers is part of the value, so the same two servers swapped make another
    // model.
    EXPECT_NE(a, b);
    // The id 2.5 is truncated to 2 on reading, so this text gives the same model as one with the
    // id 2.
    EXPECT_EQ(a, GetVpnServers200Response::fromJson(object(R"({"servers": [{"id": 1}, {"id": 2.5}]})")));
    // A present but empty list is not equal to an absent one, which lets a caller tell "no
    // servers" from "not sent".
    EXPECT_NE(GetVpnServers200Response{.servers = QList<VpnServer>{}}, GetVpnServers200Response{});
}

} // namespace
} // namespace velmor::api
