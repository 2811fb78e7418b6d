// The settings' rules without widgets: the language search and row, the device list as read and
// shown, the order of overlapping loads, and the password form's checks and failures.

#include "api/core/api.h"
#include "l10n/app_localizations.h"
#include "runtime/errors.h"
#include "ui/settings/device_list_model.h"
#include "ui/settings/language_model.h"
#include "ui/settings/password_change_model.h"

#include <QJsonArray>

#include <gtest/gtest.h>

namespace velmor {
namespace {

// Callers dereference the result inside the call that uses it. The temporary pointer lives until
// the end of that full expression, so the reference stays valid for the whole call.
std::shared_ptr<const AppLocalizations> catalogue(const char *stem) {
    return lookupAppLocalizations(localeOfArbStem(QString::fromLatin1(stem)));
}

// A device with one preferred language. The parsed tag is dereferenced unchecked, so pass only
// well-formed tags.
QList<AppLocale> device(const char *tag) {
    return {*AppLocale::fromLanguageTag(QString::fromLatin1(tag))};
}

// A query is trimmed and compared without case against two names per language: its own and the one
// in the app's language. "german" therefore finds de in an English app but nothing in a French
// one, where the name is "allemand".
TEST(LanguageModelTest, SearchFindsEndonymsAndNamesInTheAppLanguage) {
    struct Case {
        const char *app;
        const char *query;
        QStringList expected;
    };
    // Results are compared as ordered lists, so this is also the order in which languages are
    // offered. A new language has to be added here at its place, or both blank-query cases fail.
    const QStringList all{"en", "fr", "de", "es", "pl", "ja", "zh", "zh_Hant", "ar"};
    const Case cases[] = {
        {"en", "", all},
        {"en", "   ", all},
        {"en", "deu", {"de"}},       // the endonym Deutsch
        {"en", "german", {"de"}},    // the English name
        {"en", "  GERMAN ", {"de"}}, // blanks and case
        {"de", "deutsch", {"de"}},
        {"fr", "allemand", {"de"}}, // the French name, not the English one
        {"fr", "german", {}},
        {"en", "chinese", {"zh", "zh_Hant"}},
        {"ja", "日本", {"ja"}},
        {"en", "العربية", {"ar"}},
        {"en", "xyz", {}},
    };
    for (const Case &c : cases) {
        // The quotes make a query of nothing but blanks visible in a failure message.
        SCOPED_TRACE(std::string(c.app) + " / '" + c.query + "'");
        EXPECT_EQ(language_model::matchingCodes(QString::fromUtf8(c.query), *catalogue(c.app)), c.expected);
    }
}

// A known stored code shows that language's own name. Nothing stored, an empty code or an unknown
// one all fall back to the device's language, again by its own name: de-DE gives "Deutsch" even in
// an English app.
TEST(LanguageModelTest, TheRowNamesTheChoiceOrTheDevicesLanguage) {
    struct Case {
        std::optional<QString> stored;
        const char *deviceTag;
        const char *app;
        QString expected;
    };
    const Case cases[] = {
        {std::nullopt, "en-GB", "en", "Device language (English)"},
        {std::nullopt, "de-DE", "en", "Device language (Deutsch)"},
        {std::nullopt, "pt-BR", "en", "Device language (English)"}, // resolves to the first supported
        {QStringLiteral("fr"), "de-DE", "en", QStringLiteral("Français")},
        {QStringLiteral("zh_Hant"), "en-US", "en", QStringLiteral("繁體中文")},
        {QStringLiteral("pt"), "ja-JP", "en", "Device language (日本語)"}, // not a known code
        {QStringLiteral(""), "en-US", "en", "Device language (English)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        EXPECT_EQ(language_model::selectorSubtitle(c.stored, *catalogue(c.app), device(c.deviceTag)), c.expected);
    }
    // A name that equals the endonym is not repeated under it; another script's is.
    EXPECT_EQ(language_model::nameInAppLanguage(*catalogue("fr"), "fr"), QStringLiteral("Français"));
    // The simplified spelling 繁体中文 differs from the endonym 繁體中文 in its second character, so the
    // two count as different names.
    EXPECT_EQ(language_model::nameInAppLanguage(*catalogue("zh"), "zh_Hant"), QStringLiteral("繁体中文"));
    // An unknown code comes back unchanged instead of as an empty text.
    EXPECT_EQ(language_model::nameInAppLanguage(*catalogue("en"), "xx"), QStringLiteral("xx"));
}

// Accepted is exactly a four-digit year, two-digit month and two-digit day in ASCII digits that
// form a real date: 29 February passes for 2024, a leap year, and fails for 2023. The trailing
// newline is listed because a pattern ending in $ would let it through. A number or null gives no
// date, not an error.
TEST(DeviceListModelTest, LastUsedDatesAreReadOnlyWhenTheyExist) {
    struct Case {
        QJsonValue value;
        std::optional<QDate> expected;
    };
    const Case cases[] = {
        {QStringLiteral("2024-02-29"), QDate(2024, 2, 29)},
        {QStringLiteral("2023-02-29"), std::nullopt},
        {QStringLiteral("2024-02-30"), std::nullopt},
        {QStringLiteral("2024-13-01"), std::nullopt},
        {QStringLiteral("2024-01-00"), std::nullopt},
        {QStringLiteral("2024-1-05"), std::nullopt},
        {QStringLiteral("2024-01-05T10:00:00Z"), std::nullopt},
        {QStringLiteral("2024-01-05\n"), std::nullopt},
        {QStringLiteral("２０２４-01-05"), std::nullopt}, // full-width digits
        {QJsonValue(20240105), std::nullopt},
        {QJsonValue(), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value.toVariant().toString().toStdString());
        EXPECT_EQ(parseLastUsedOn(c.value), c.expected);
    }
}

TEST(DeviceListModelTest, LastUsedLabelsCountLocalDaysAndFormatPerLocale) {
    // Half past midnight separates calendar days from elapsed hours: late on 9 March is under an
    // hour ago and still has to read "Yesterday". The time is local, so counting in UTC would land
    // on a different day in zones far enough east.
    const QDateTime now(QDate(2024, 3, 10), QTime(0, 30), Qt::LocalTime);
    struct Case {
        const char *stem;
        std::optional<QDate> lastUsed;
        QString expected;
    };
    // The French text has a narrow no-break space, U+202F, before its colon. It is written as an
    // escape because it looks like an ordinary blank.
    const Case cases[] = {
        {"en", std::nullopt, "Not used yet"},
        {"en", QDate(2024, 3, 10), "Last used: Today"},
        {"en", QDate(2024, 3, 12), "Last used: Today"}, // a date after today
        {"en", QDate(2024, 3, 9), "Last used: Yesterday"},
        {"en", QDate(2024, 3, 5), "Last used: Mar 5, 2024"},
        {"de", QDate(2024, 3, 5), QString::fromUtf8("Zuletzt verwendet: 5. März 2024")},
        {"ja", QDate(2024, 3, 5), QString::fromUtf8("最終使用：2024年3月5日")},
        {"fr", QDate(2023, 12, 24), QString::fromUtf8("Dernière utilisation\u202f: 24 déc. 2023")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        const auto t = catalogue(c.stem);
        EXPECT_EQ(deviceLastUsedLabel(*t, t->localeName(), c.lastUsed, now), c.expected);
    }
}

// A value of the wrong JSON type counts as missing and is not converted: the name 7 becomes no
// name, the peer count "2" becomes 0 and the limit "15" falls back to 10.
TEST(DeviceListModelTest, ListingsTakeTheirDefaultsAndRowsTheirTitles) {
    const DeviceListing empty = readDeviceListing(QJsonObject{});
    EXPECT_TRUE(empty.devices.isEmpty());
    EXPECT_EQ(empty.count, 0);
    EXPECT_EQ(empty.limit, 10);

    const DeviceListing listing =
        readDeviceListing(QJsonObject{{"devices", QJsonArray{QJsonObject{{"device_uuid", "abc"},
                                                                         {"device_name", "Laptop"},
                                                                         {"peer_count", 3},
                                                                         {"last_used_on", "2024-03-01"}},
                                                             QJsonObject{{"device_name", 7}, {"peer_count", "2"}}}},
                                      {"count", 2},
                                      {"limit", "15"}});
    ASSERT_EQ(listing.devices.size(), 2);
    EXPECT_EQ(listing.devices[0].peerCount, 3);
    EXPECT_EQ(listing.devices[0].lastUsedOn, QDate(2024, 3, 1));
    // A row without an id is kept in the list, so users of the listing must expect ids to be
    // absent.
    EXPECT_EQ(listing.devices[1].id, std::nullopt);
    EXPECT_EQ(listing.devices[1].name, std::nullopt);
    EXPECT_EQ(listing.devices[1].peerCount, 0);
    EXPECT_EQ(listing.count, 2);
    EXPECT_EQ(listing.limit, 10);

    struct Case {
        std::optional<QString> id;
        std::optional<QString> name;
        QString expected;
    };
    // The trimmed name wins, and a blank one counts as none. The id comes next: 12 characters are
    // shown whole, 13 are cut to the first 12 plus an ellipsis. With neither, the caller's
    // fallback text is used.
    const Case cases[] = {
        {QStringLiteral("id"), QStringLiteral("  Laptop "), QStringLiteral("Laptop")},
        {QStringLiteral("123456789012"), QStringLiteral("   "), QStringLiteral("123456789012")},
        {QStringLiteral("1234567890123"), std::nullopt, QStringLiteral("123456789012…")},
        {std::nullopt, std::nullopt, QStringLiteral("Unknown")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        EXPECT_EQ(deviceTitle(DeviceRow{.id = c.id, .name = c.name}, QStringLiteral("Unknown")), c.expected);
    }
}

TEST(DeviceListModelTest, AnOlderLoadNeverReplacesANewerList) {
    // Loads 1..3 start in order and end in the order given; each answer either shows or not.
    struct Case {
        const char *name;
        // The three lists run in parallel by position, not by load number: entry i of the other
        // two describes what happens when load endOrder[i] ends.
        std::vector<int> endOrder;
        std::vector<bool> shown;
        std::vector<bool> loadingAfter;
    };
    // An answer shows only if its load is newer than the last one shown, and loading lasts until
    // the newest load has ended. With 3, 1, 2 the third shows and ends the loading at once, though
    // two are still out. With 2, 1, 3 the second shows, the first is dropped, and loading goes on
    // until the third ends.
    const Case cases[] = {
        {"in order", {1, 2, 3}, {true, true, true}, {true, true, false}},
        {"newest first", {3, 1, 2}, {true, false, false}, {false, false, false}},
        {"middle first", {2, 1, 3}, {true, false, true}, {true, true, false}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LoadSequence loads;
        // The loads are numbered from 1 in the order they begin, which is why endOrder holds 1 to
        // 3.
        for (int i = 0; i < 3; ++i) {
            loads.begin();
        }
        for (std::size_t i = 0; i < c.endOrder.size(); ++i) {
            // Acceptance is asked before the load is ended, and a refused load is ended as well.
            EXPECT_EQ(loads.accept(c.endOrder[i]), c.shown[i]) << "load " << c.endOrder[i];
            loads.end(c.endOrder[i]);
            EXPECT_EQ(loads.loading(), c.loadingAfter[i]) << "after load " << c.endOrder[i];
        }
    }
}

// Blanks alone count as a missing field, but a text with other characters keeps its outer blanks
// when compared. The new field " \t " would break the password rule too and still reports
// newMissing, so the emptiness check comes first.
TEST(PasswordChangeModelTest, TheFormIsCheckedInOrderOnTheTextAsTyped) {
    using P = PasswordFormProblem;
    struct Case {
        const char *current;
        const char *next;
        const char *confirmation;
        std::optional<P> expected;
    };
    // "password 123" has 8 + 1 + 3 = 12 characters and passes; one digit fewer fails. Sixteen
    // letters fail as well, for want of a digit, with the same answer as a short password.
    const Case cases[] = {
        {"", "new password 12", "new password 12", P::currentMissing},
        {"   ", "new password 12", "new password 12", P::currentMissing},
        {"old", " \t ", " \t ", P::newMissing},
        {"old", "new password 12", "new password 13", P::mismatch},
        {"old", "new password 12", "new password 12 ", P::mismatch}, // sent as typed, so compared so
        {"old", "password 123", "password 123", std::nullopt},       // 12 code points
        {"old", "password 12", "password 12", P::rule},              // 11
        {"old", "passwordpassword", "passwordpassword", P::rule},    // no number
        {"old", " edge blanks 1 ", " edge blanks 1 ", std::nullopt},
        {" old ", "new password 12", "new password 12", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.next) + "|" + c.confirmation);
        EXPECT_EQ(passwordFormProblem(QString::fromUtf8(c.current), QString::fromUtf8(c.next),
                                      QString::fromUtf8(c.confirmation)),
                  c.expected);
    }
}

TEST(PasswordChangeModelTest, FailuresShowTheBackendsWordsOnlyFor403And422) {
    const auto t = catalogue("en");
    // Spelled out instead of read from the catalogue, so a change to the English wording fails
    // this test.
    const QString generic = QStringLiteral("Failed to update password. Please try again.");
    struct Case {
        const char *name;
        std::exception_ptr error;
        QString expected;
    };
    // Two conditions must hold together: the status is 403 or 422, and the message is present and
    // not empty. A 500 with a message stays generic, as does an exception that is no ApiError.
    // Exception pointers let such unrelated types share one table.
    const Case cases[] = {
        {"422 with a message",
         std::make_exception_ptr(ApiError(422, std::nullopt, QStringLiteral("The current password is incorrect."))),
         QStringLiteral("The current password is incorrect.")},
        {"403 with a message",
         std::make_exception_ptr(ApiError(403, std::nullopt, QStringLiteral("Not allowed here."))),
         QStringLiteral("Not allowed here.")},
        {"422 without one", std::make_exception_ptr(ApiError(422)), generic},
        {"422 with an empty one", std::make_exception_ptr(ApiError(422, std::nullopt, QString())), generic},
        {"500 with a message", std::make_exception_ptr(ApiError(500, std::nullopt, QStringLiteral("Boom"))), generic},
        {"401", std::make_exception_ptr(ApiError(401, std::nullopt, QStringLiteral("Unauthenticated."))), generic},
        {"a time-out", std::make_exception_ptr(ApiTimeoutException()), generic},
        {"anything else", std::make_exception_ptr(std::runtime_error("x")), generic},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(passwordChangeFailureText(*t, c.error), c.expected);
    }
}

} // namespace
} // namespace velmor
