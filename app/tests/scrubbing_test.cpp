/*
 * Feeds crash breadcrumbs and events filled with mail addresses, tokens and passwords through the
 * scrubbing functions and compares the results with hand-written expectations. Two effects are
 * told apart: a sensitive key replaces its whole value with the mask, while other text keeps its
 * wording and loses just the secret part. The breadcrumb cases go through nested maps, lists,
 * typed containers and decoded JSON, and the event case then checks which parts of a full event
 * are cleaned and which come back untouched.
 */
#include "analytics/scrubbing.h"
#include "testing/qt_printers.h"

#include <QByteArrayList>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <gtest/gtest.h>

using velmor::CrashBreadcrumb;
using velmor::CrashEvent;
using velmor::CrashException;
using velmor::CrashLevel;
using velmor::scrubBreadcrumb;
using velmor::scrubEvent;

namespace {

// Held as a string, so a masked number, list or map changes its type: the integer under "Api-Key"
// is expected back as this text.
const QString kMask = QStringLiteral("***");

QString s(const char *text) {
    return QString::fromUtf8(text);
}

// Input and expectation are both built here, so they share category, level and a fixed timestamp
// and can differ only in message and data. The category contains the word "token" and is still
// expected back unchanged.
CrashBreadcrumb breadcrumb(QString message, QVariantMap data) {
    CrashBreadcrumb b;
    b.message = std::move(message);
    b.category = s("auth.token");
    b.level = velmor::runtime::BreadcrumbLevel::warning;
    b.timestamp = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);
    b.data = std::move(data);
    return b;
}

TEST(ScrubBreadcrumb, CleansMessageAndDataAtEveryDepth) {
    // "keychain" sits next to the sensitive keys as a counterexample: it contains "key" but must
    // keep its value. "count" and "ok" show that harmless numbers and booleans keep their type.
    const CrashBreadcrumb in =
        breadcrumb(s("refresh failed for jane@example.com"),
                   {
                       {s("email"), QVariantMap{{s("primary"), s("ok")}}},
                       {s("count"), 3},
                       {s("note"), s("token=abc123")},
                       {s("nested"),
                        QVariantMap{
                            {s("Api-Key"), 5},
                            {s("url"), s("mail jane@example.com")},
                            {s("deeper"), QVariantMap{{s("password"), QVariantList{s("a")}}, {s("ok"), true}}},
                        }},
                       {s("list"), QVariantList{s("jane@example.com"), 42, QVariantMap{{s("user_email"), s("a")}},
                                                QVariantList{s("pwd=x")}}},
                       {s("names"), QStringList{s("bob@example.com"), s("plain")}},
                       {s("keychain"), s("unlocked")},
                   });

    CrashBreadcrumb expected =
        breadcrumb(s("refresh failed for ***@example.com"),
                   {
                       {s("email"), kMask},
                       {s("count"), 3},
                       {s("note"), s("token=***")},
                       {s("nested"),
                        QVariantMap{
                            {s("Api-Key"), kMask},
                            {s("url"), s("mail ***@example.com")},
                            {s("deeper"), QVariantMap{{s("password"), kMask}, {s("ok"), true}}},
                        }},
                       {s("list"), QVariantList{s("***@example.com"), 42, QVariantMap{{s("user_email"), kMask}},
                                                QVariantList{s("pwd=***")}}},
                       {s("names"), QStringList{s("***@example.com"), s("plain")}},
                       {s("keychain"), s("unlocked")},
                   });

    EXPECT_EQ(scrubBreadcrumb(in), expected);
    // No breadcrumb in means no breadcrumb out, which is why the result is an optional that the
    // tests below dereference.
    EXPECT_EQ(scrubBreadcrumb(std::nullopt), std::nullopt);
}

TEST(ScrubBreadcrumb, OtherContainersAreWalkedToo) {
    // These containers are not the plain variant map and list, so a walk that handled just those
    // two would let their contents through.
    const CrashBreadcrumb in = breadcrumb(
        QString(),
        {
            {s("hash"), QVariantHash{{s("secret"), s("s")}, {s("who"), s("a@b.example")}}},
            {s("typedMap"), QVariant::fromValue(QMap<QString, QString>{{s("cookie"), s("c")}, {s("m"), s("pass=1")}})},
            {s("byteList"), QVariant::fromValue(QByteArrayList{"auth=xyz"})},
            {s("bytes"), QByteArray("user a@b.example")},
        });
    const CrashBreadcrumb out = *scrubBreadcrumb(in);

    EXPECT_EQ(out.data.value(s("hash")), QVariant(QVariantHash{{s("secret"), kMask}, {s("who"), s("***@b.example")}}));
    // The string-to-string map comes back as a variant map, and the byte array list below as a
    // variant list. The hash and the single byte array keep their types.
    EXPECT_EQ(out.data.value(s("typedMap")), QVariant(QVariantMap{{s("cookie"), kMask}, {s("m"), s("pass=***")}}));
    EXPECT_EQ(out.data.value(s("byteList")), QVariant(QVariantList{QByteArray("auth=***")}));
    EXPECT_EQ(out.data.value(s("bytes")), QVariant(QByteArray("user ***@b.example")));
}

TEST(ScrubBreadcrumb, DecodedJsonValuesAreCleaned) {
    const QJsonObject body{{s("token"), s("abc")}, {s("note"), s("mail jane@example.com")}};
    const CrashBreadcrumb in = breadcrumb(QString(), {
                                                         {s("jsonObject"), body},
                                                         {s("jsonArray"), QJsonArray{s("password=hunter2")}},
                                                         {s("jsonValue"), QJsonValue(s("password=hunter2"))},
                                                         {s("jsonDocument"), QJsonDocument(body)},
                                                     });
    const CrashBreadcrumb out = *scrubBreadcrumb(in);

    // One expectation serves both the JSON object and the JSON document, since both must come out
    // as the same variant map. The array likewise becomes a variant list and the JSON string a
    // plain string.
    const QVariant cleanBody(QVariantMap{{s("token"), kMask}, {s("note"), s("mail ***@example.com")}});
    EXPECT_EQ(out.data.value(s("jsonObject")), cleanBody);
    EXPECT_EQ(out.data.value(s("jsonArray")), QVariant(QVariantList{s("password=***")}));
    EXPECT_EQ(out.data.value(s("jsonValue")), QVariant(s("password=***")));
    EXPECT_EQ(out.data.value(s("jsonDocument")), cleanBody);
}

TEST(ScrubEvent, CleansTextsTagsExtraAndBreadcrumbsOnly) {
    CrashEvent in;
    in.eventId = s("0123456789abcdef0123456789abcdef");
    in.timestamp = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);
    in.level = CrashLevel::fatal;
    in.environment = s("cutover-production");
    in.release = s("1.2.3+45");
    in.message = s("Authorization: Bearer eyJ.abc");
    in.exceptions = {
        CrashException{s("ApiError"), s("login of jane@example.com failed: password=hunter2"), s("#0 Api::check")},
        CrashException{s("StateError"), std::nullopt, std::nullopt},
    };
    // The 13-digit run is replaced by its own marker, ***CARD***, rather than by the plain mask.
    in.breadcrumbs = {breadcrumb(s("code 1234567890123"), {{s("deviceCode"), s("ABCD-EFGH")}})};
    in.tags = {{s("user_email"), s("x")}, {s("route"), s("/reset?token=abc")}, {s("X_API_KEY"), s("kept")}};
    in.extra = {{s("refreshToken"), s("r")},
                {s("context"), QVariantMap{{s("otp"), 123456}, {s("step"), s("secret: s")}}},
                {s("attempt"), 2}};

    // Starting from a copy means that each field not reassigned below must survive unchanged: the
    // id, timestamp, level, environment and release, the exception types and stack text, and the
    // second exception with its empty optionals.
    CrashEvent expected = in;
    expected.message = s("Authorization: Bearer ***");
    expected.exceptions[0].value = s("login of ***@example.com failed: password=***");
    expected.breadcrumbs = {breadcrumb(s("code ***CARD***"), {{s("deviceCode"), kMask}})};
    expected.tags = {{s("user_email"), kMask}, {s("route"), s("/reset?token=***")}, {s("X_API_KEY"), s("kept")}};
    expected.extra = {{s("refreshToken"), kMask},
                      {s("context"), QVariantMap{{s("otp"), kMask}, {s("step"), s("secret: ***")}}},
                      {s("attempt"), 2}};

    EXPECT_EQ(scrubEvent(in), expected);
}

} // namespace
