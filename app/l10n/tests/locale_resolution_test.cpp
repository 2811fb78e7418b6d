/*
 * Checks how one of the supported catalogues is picked from the language tags a device reports and
 * a stored choice. Tags become AppLocale values, resolveAppLocale matches that list against the
 * supported locales, and appLocaleFor puts a valid stored stem ahead of the list. Results are
 * compared as stems from arbStemOf, so a country in the result would not show. The tests are
 * tables run in a loop and share no state.
 */
#include "l10n/app_localizations.h"
#include "l10n/locale_resolution.h"

#include "testing/qt_printers.h"

#include <gtest/gtest.h>

#include <optional>

namespace velmor {

// Must be in AppLocale's namespace for GoogleTest to find it, and inline so that other test
// sources can define it too.
inline void PrintTo(const AppLocale &locale, std::ostream *os) {
    *os << '"' << locale.toString().toStdString() << '"';
}

namespace {

// The app's real list, so the expected stems depend on the languages it ships.
const QList<AppLocale> &supported() {
    return AppLocalizations::supportedLocales();
}

TEST(LocaleResolution, DeviceListResolvesToTheFirstSupportedLanguage) {
    struct Case {
        const char *name;
        std::optional<QStringList> device; // language tags as the system gives them
        QString expectedStem;
    };
    // A Chinese tag without a script gets one from its region: zh-TW counts as Hant, zh-CN as
    // Simplified. A script in the tag wins over that, so zh-Hans-TW gives zh. The device's order
    // decides, so zh-CN before zh-TW gives zh.
    const std::vector<Case> cases = {
        {"Taiwan writes Traditional", QStringList{"zh-TW"}, "zh_Hant"},
        {"Hong Kong writes Traditional", QStringList{"zh_HK"}, "zh_Hant"},
        {"Macao writes Traditional", QStringList{"zh-MO"}, "zh_Hant"},
        {"mainland China writes Simplified", QStringList{"zh-CN"}, "zh"},
        {"Singapore writes Simplified", QStringList{"zh-SG"}, "zh"},
        {"no region is Simplified", QStringList{"zh"}, "zh"},
        {"a given script is kept (Simplified in Taiwan)", QStringList{"zh-Hans-TW"}, "zh"},
        {"a given script is kept (Traditional in China)", QStringList{"zh-Hant-CN"}, "zh_Hant"},
        {"an unsupported language falls back to English", QStringList{"pt-BR"}, "en"},
        {"an empty list", QStringList{}, "en"},
        {"no list yet", std::nullopt, "en"},
        {"unsupported languages are passed over", QStringList{"pt-BR", "ja-JP"}, "ja"},
        {"in the device's order", QStringList{"pt-BR", "fr-FR", "de-DE"}, "fr"},
        {"the country does not matter", QStringList{"de-AT"}, "de"},
        {"the first Chinese preference wins", QStringList{"zh-CN", "zh-TW"}, "zh"},
        {"deprecated codes map onto no supported language", QStringList{"iw-IL", "in-ID", "es-MX"}, "es"},
        {"with Qt's likely-subtag additions", QStringList{"zh-TW", "zh-Hant-TW", "pt-BR", "pt-Latn-BR", "pt"},
         "zh_Hant"},
        {"entries without a language are skipped", QStringList{"C", "pl-PL"}, "pl"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Stays unset when the device has given no list, which is passed on as a different input
        // from an empty list.
        std::optional<QList<AppLocale>> preferred;
        if (c.device) {
            preferred = localesFromLanguageTags(*c.device);
        }
        EXPECT_EQ(arbStemOf(resolveAppLocale(preferred, supported())), c.expectedStem);
    }
}

TEST(LocaleResolution, ParsesDeviceLanguageTagsWithoutFillingIn) {
    struct Case {
        QString tag;
        std::optional<AppLocale> expected;
    };
    // Letter case is normalised, and encodings, extensions and variants are dropped, so de-CH-1996
    // keeps only de and CH. Old codes turn into current ones: iw becomes he, and region BU becomes
    // MM. A tag without a usable language gives no value at all.
    const std::vector<Case> cases = {
        {"zh-Hant-TW", AppLocale("zh", "Hant", "TW")},
        {"zh", AppLocale("zh")}, // no likely script or region
        {"zh_TW", AppLocale("zh", {}, "TW")},
        {"de_DE.UTF-8@euro", AppLocale("de", {}, "DE")},
        {"es-419", AppLocale("es", {}, "419")},
        {"EN-us", AppLocale("en", {}, "US")},
        {"sr-latn-rs", AppLocale("sr", "Latn", "RS")},
        {"en-US-u-ca-gregory", AppLocale("en", {}, "US")},
        {"de-CH-1996", AppLocale("de", {}, "CH")},
        {"iw-IL", AppLocale("he", {}, "IL")},
        {"my-BU", AppLocale("my", {}, "MM")},
        {"C", std::nullopt},
        {"x-private", std::nullopt},
        {"", std::nullopt},
        {"12-AB", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tag.toStdString());
        EXPECT_EQ(AppLocale::fromLanguageTag(c.tag), c.expected);
    }
}

TEST(LocaleResolution, StemsCarryLanguageAndScriptOnly) {
    struct StemCase {
        AppLocale locale;
        QString stem;
    };
    // The last row shows that a stem is formed without asking whether a catalogue exists: zh_Hans
    // is not a supported one.
    const std::vector<StemCase> stems = {
        {AppLocale("zh", "Hant", "HK"), "zh_Hant"},
        {AppLocale("en", {}, "GB"), "en"},
        {AppLocale("zh", "Hans", "CN"), "zh_Hans"},
    };
    for (const auto &c : stems) {
        EXPECT_EQ(arbStemOf(c.locale), c.stem);
    }

    struct LocaleCase {
        QString stem;
        AppLocale locale;
    };
    // In "zh_TW" the TW lands in the script, matching the two-argument constructor used for the
    // expected value.
    const std::vector<LocaleCase> locales = {
        {"zh_Hant", AppLocale("zh", "Hant")},
        {"en", AppLocale("en")},
        {"zh_TW", AppLocale("zh", "TW")},        // the second part is always the script
        {"zh_Hant_TW", AppLocale("zh", "Hant")}, // further parts are ignored
        {"iw", AppLocale("he")},
    };
    for (const auto &c : locales) {
        SCOPED_TRACE(c.stem.toStdString());
        EXPECT_EQ(localeOfArbStem(c.stem), c.locale);
        // Checked apart from the comparison, since a stem has no place for a country.
        EXPECT_FALSE(localeOfArbStem(c.stem).hasCountry());
    }
}

TEST(LocaleResolution, StoredChoiceWinsOnlyWhenItIsASupportedStem) {
    struct Case {
        const char *name;
        std::optional<QString> stored;
        std::optional<QStringList> device;
        QString expectedStem;
    };
    // The stored text must equal a supported stem exactly. "de_AT" is therefore passed over for
    // the device's fr-FR, although a device reporting de-AT would get de. If the device offers
    // nothing either, English remains.
    const std::vector<Case> cases = {
        {"a chosen language", QStringLiteral("de"), QStringList{"ja-JP"}, "de"},
        {"the Traditional choice", QStringLiteral("zh_Hant"), std::nullopt, "zh_Hant"},
        {"nothing stored follows the device", std::nullopt, QStringList{"ja-JP"}, "ja"},
        {"an empty choice follows the device", QString(""), QStringList{"ja-JP"}, "ja"},
        {"an unsupported choice follows the device", QStringLiteral("pt"), QStringList{"ja-JP"}, "ja"},
        {"a stem that is none of the nine", QStringLiteral("zh_Hans"), QStringList{"fr-FR"}, "fr"},
        {"a stem with a country", QStringLiteral("de_AT"), QStringList{"fr-FR"}, "fr"},
        {"an unsupported choice without a device list", QStringLiteral("xx"), std::nullopt, "en"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<QList<AppLocale>> preferred;
        if (c.device) {
            preferred = localesFromLanguageTags(*c.device);
        }
        // Stored choice and device list go in together, so the fallback from one to the other
        // happens inside appLocaleFor.
        EXPECT_EQ(arbStemOf(appLocaleFor(c.stored, preferred, supported())), c.expectedStem);
    }
}

} // namespace
} // namespace velmor
