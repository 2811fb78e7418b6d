/*
 * Runs deserialize<T>(value, name), which reads a decoded JSON value as the type that a name such
 * as "List<VpnServer>" describes. Inputs are mostly written as JSON text and pass through
 * decoded(), so the reader gets QVariants of the kinds Qt's parser produces. The tables pair each
 * text and name with a callback, because the template argument is fixed at compile time while the
 * name is a runtime string. A value or name that does not fit ends in DeserializeError, a wrong
 * key inside a model in ModelReadError.
 */
#include "deserialize.h"
#include "model/health_check.h"
#include "model/model_read_error.h"
#include "model/vpn_server.h"
#include "printers.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <functional>

namespace velmor::api {
namespace {

// A decoded JSON value, as the HTTP client hands it over.
QVariant decoded(const QByteArray &json) {
    QJsonParseError error{};
    // A QJsonDocument holds only an array or an object at its top level, and many cases are bare
    // scalars. Wrapping turns 42 into [42], and first() takes the element out again.
    const QJsonDocument document = QJsonDocument::fromJson("[" + json + "]", &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json.constData();
    return document.array().first().toVariant();
}

TEST(Deserialize, ScalarNames) {
    struct Case {
        const char *json;
        const char *type;
        std::function<void(const QVariant &, const QString &)> check;
    };
    // Each helper binds an expected value and returns the callback that makes the typed call, so
    // rows with different result types fit one table.
    const auto isBool = [](bool expected) {
        return [expected](const QVariant &v, const QString &t) { EXPECT_EQ(deserialize<bool>(v, t), expected); };
    };
    const auto isText = [](const char *expected) {
        return [expected](const QVariant &v, const QString &t) {
            EXPECT_EQ(deserialize<QString>(v, t), QString::fromUtf8(expected));
        };
    };
    const auto isInt = [](qint64 expected) {
        return [expected](const QVariant &v, const QString &t) { EXPECT_EQ(deserialize<qint64>(v, t), expected); };
    };
    const auto isDouble = [](double expected) {
        return
            [expected](const QVariant &v, const QString &t) { EXPECT_DOUBLE_EQ(deserialize<double>(v, t), expected); };
    };
    // Reading as bool does not fail on odd input here: "yes", null and {} all give false. Reading
    // as text turns null into the four letters "null". 9007199254740993 is 2^53 + 1, which a
    // double would round to 9007199254740992, so that row shows integers do not pass through a
    // double.
    const std::vector<Case> cases{
        {R"("TRUE")", "bool", isBool(true)},
        {R"("yes")", "bool", isBool(false)},
        {"1", "bool", isBool(true)},
        {"0", "bool", isBool(false)},
        {R"("1")", "bool", isBool(true)},
        {"false", "bool", isBool(false)},
        {"null", "bool", isBool(false)},
        {"{}", "bool", isBool(false)},
        {"3", "String", isText("3")},
        {"2.5", "String", isText("2.5")},
        {"true", "String", isText("true")},
        {"null", "String", isText("null")},
        {R"("é")", "String", isText("é")},
        {"42", "int", isInt(42)},
        {R"("42")", "int", isInt(42)},
        {R"("-7")", "int", isInt(-7)},
        {"9007199254740993", "int", isInt(9007199254740993LL)},
        {"3", "double", isDouble(3.0)},
        {"2.5", "double", isDouble(2.5)},
        {R"("1e3")", "double", isDouble(1000.0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.json) + " as " + c.type);
        c.check(decoded(c.json), QString::fromLatin1(c.type));
    }
}

TEST(Deserialize, RaisesOnValuesAndNamesItCannotTake) {
    struct Case {
        const char *json;
        const char *type;
        bool dispatchFailure; // the message is exactly "Cannot deserialize"
        std::function<void(const QVariant &, const QString &)> call;
    };
    const auto asInt = [](const QVariant &v, const QString &t) { (void)deserialize<qint64>(v, t); };
    const auto asDouble = [](const QVariant &v, const QString &t) { (void)deserialize<double>(v, t); };
    const auto asServer = [](const QVariant &v, const QString &t) { (void)deserialize<VpnServer>(v, t); };
    const auto asServers = [](const QVariant &v, const QString &t) { (void)deserialize<QList<VpnServer>>(v, t); };
    const auto asText = [](const QVariant &v, const QString &t) { (void)deserialize<QString>(v, t); };
    // The flag separates two failures. It is true when no reader matches the name and the shape of
    // the value together, as with {} for a list name or the lower-case "list<VpnServer>". It is
    // false when a reader was found but refused the value, or gave a type other than T.
    const std::vector<Case> cases{
        {"42.5", "int", false, asInt},
        {R"("4x")", "int", false, asInt},
        {R"("")", "int", false, asInt},
        {"true", "int", false, asInt},
        {"null", "int", false, asInt},
        {R"("abc")", "double", false, asDouble},
        {"null", "double", false, asDouble},
        {"[]", "VpnServer", false, asServer},
        {R"("x")", "VpnServer", false, asServer},
        {"null", "VpnServer", false, asServer},
        {"{}", "List<VpnServer>", true, asServers},
        {"[]", "list<VpnServer>", true, asServers},
        {"[]", "List<VpnServer>>x", true, asServers},
        {"[]", "Map<String, VpnServer>", true, asServers},
        {"null", "List<VpnServer>", true, asServers},
        {R"("x")", "Text", true, asText},
        {"{}", "Unknown", true, asServer},
        // Name and expected type disagree.
        {R"("7")", "String", false, asInt},
        {"[]", "List<int>", false, asServer},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.json) + " as " + c.type);
        try {
            c.call(decoded(c.json), QString::fromLatin1(c.type));
            ADD_FAILURE() << "no failure";
        } catch (const DeserializeError &error) {
            // Only the dispatch message is pinned; for the other rows the exception type is
            // enough.
            if (c.dispatchFailure) {
                EXPECT_EQ(error.message(), QStringLiteral("Cannot deserialize"));
            }
        }
    }
}

TEST(Deserialize, FloatingPointNeverReadsAsInt) {
    // Qt's decoder already gives the JSON text 42.0 as an integer; a double value is refused even
    // without a fraction.
    EXPECT_EQ(deserialize<qint64>(decoded("42.0"), "int"), 42);
    // Building the QVariant directly keeps it a double, which the parser would have turned into an
    // integer.
    EXPECT_THROW((void)deserialize<qint64>(QVariant(42.0), "int"), DeserializeError);
    EXPECT_DOUBLE_EQ(deserialize<double>(QVariant(qint64(3)), "double"), 3.0);
}

TEST(Deserialize, ContainersDispatchEveryElement) {
    // The result keeps the order of the JSON list, so id 3 stays ahead of id 1.
    const auto servers =
        deserialize<QList<VpnServer>>(decoded(R"([{"id": 3}, {"id": 1, "city": "Oslo"}, {}])"), "List<VpnServer>");
    ASSERT_EQ(servers.size(), 3);
    EXPECT_EQ(servers[0], VpnServer{.id = 3});
    EXPECT_EQ(servers[1], (VpnServer{.id = 1, .city = "Oslo"}));
    EXPECT_EQ(servers[2], VpnServer{});

    const auto checks = deserialize<QMap<QString, HealthCheck>>(
        decoded(R"({"db": {"healthy": true}, "cache": {"healthy": false, "message": "down"}, "queue": {}})"),
        "Map<String, HealthCheck>");
    const QMap<QString, HealthCheck> expected{
        {"db", {.healthy = true}}, {"cache", {.healthy = false, .message = "down"}}, {"queue", {}}};
    EXPECT_EQ(checks, expected);

    // The text "1" reads as the integer 1, so the four elements collapse to two.
    EXPECT_EQ(deserialize<QSet<qint64>>(decoded(R"([1, "1", 2, 1])"), "Set<int>"), (QSet<qint64>{1, 2}));
    // Two equal models count once, which needs qHash and operator== of HealthCheck to agree.
    EXPECT_EQ(
        deserialize<QSet<HealthCheck>>(decoded(R"([{"healthy": true}, {"healthy": true}])"), "Set<HealthCheck>").size(),
        1);
    EXPECT_EQ(deserialize<QList<QList<qint64>>>(decoded("[[1, 2], [], [3]]"), "List<List<int>>"),
              (QList<QList<qint64>>{{1, 2}, {}, {3}}));
    // The map name has no space after its comma here, unlike the one above; both spellings are
    // accepted.
    EXPECT_EQ((deserialize<QMap<QString, QList<QString>>>(decoded(R"({"a": ["x", 1]})"), "Map<String,List<String>>")),
              (QMap<QString, QList<QString>>{{"a", {"x", "1"}}}));
}

// A model is stricter than the plain int reader: "42" reads as an int by name, but "2" under the
// key id is refused. The error arrives with its own type, so a caller still learns the model and
// key even though a list was asked for.
TEST(Deserialize, ModelReadErrorsPassThrough) {
    try {
        (void)deserialize<QList<VpnServer>>(decoded(R"([{"id": 1}, {"id": "2"}])"), "List<VpnServer>");
        FAIL();
    } catch (const ModelReadError &error) {
        EXPECT_EQ(error.model(), QStringLiteral("VpnServer"));
        EXPECT_EQ(error.key(), QStringLiteral("id"));
    }
}

} // namespace
} // namespace velmor::api
