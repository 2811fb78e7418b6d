/*
 * Turns the device's language tags and a stored language choice into one of the supported locales.
 * Tags are parsed into `AppLocale` values, whose constructor replaces deprecated codes, so later
 * comparisons are plain string equality. `appLocaleFor` tries the stored stem first and only then
 * walks the device's list, giving script-less Chinese entries a script before each is matched. The
 * order of `supported` matters: its first entry is the fallback, and earlier entries win ties
 * within a matching step.
 */
#include "l10n/locale_resolution.h"

#include <QHash>
#include <QLocale>

namespace velmor {

namespace {

// Deprecated codes and their current ones. None maps onto a supported language or onto a
// Traditional-script region.
QString currentLanguage(QString code) {
    // The lookup is case-sensitive with lower-case keys, so the parser lowers the language before
    // it constructs a locale. Unlisted codes come back unchanged.
    static const QHash<QString, QString> replaced = {
        {QStringLiteral("in"), QStringLiteral("id")}, {QStringLiteral("iw"), QStringLiteral("he")},
        {QStringLiteral("ji"), QStringLiteral("yi")}, {QStringLiteral("jw"), QStringLiteral("jv")},
        {QStringLiteral("mo"), QStringLiteral("ro")},
    };
    return replaced.value(code, code);
}

QString currentCountry(QString code) {
    static const QHash<QString, QString> replaced = {
        {QStringLiteral("BU"), QStringLiteral("MM")}, {QStringLiteral("DD"), QStringLiteral("DE")},
        {QStringLiteral("FX"), QStringLiteral("FR")}, {QStringLiteral("TP"), QStringLiteral("TL")},
        {QStringLiteral("YD"), QStringLiteral("YE")}, {QStringLiteral("ZR"), QStringLiteral("CD")},
    };
    return replaced.value(code, code);
}

bool isAsciiLetters(QStringView text) {
    for (const QChar c : text) {
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'))) {
            return false;
        }
    }
    // The loop accepts an empty view, so emptiness has to be refused separately.
    return !text.isEmpty();
}

bool isAsciiDigits(QStringView text) {
    for (const QChar c : text) {
        if (c < u'0' || c > u'9') {
            return false;
        }
    }
    return !text.isEmpty();
}

const QStringList kTraditionalRegions = {QStringLiteral("TW"), QStringLiteral("HK"), QStringLiteral("MO")};

// A Chinese locale without a script gets the script its region writes.
AppLocale withChineseScript(const AppLocale &locale) {
    // An explicit script outranks the region: zh_Hans_HK stays Hans.
    if (locale.languageCode() != QLatin1String("zh") || locale.hasScript()) {
        return locale;
    }
    // A missing or unlisted country counts as Simplified, so plain "zh" becomes zh_Hans.
    const bool traditional = kTraditionalRegions.contains(locale.countryCode());
    // The country is kept for the exact and country steps of `bestMatch`. For example, zh_TW
    // becomes zh_Hant_TW and, with zh_Hans and zh_Hant supported, matches zh_Hant by script; by
    // language alone it would get whichever came first.
    return AppLocale(QStringLiteral("zh"), traditional ? QStringLiteral("Hant") : QStringLiteral("Hans"),
                     locale.countryCode());
}

// The supported locale that `wanted` matches best, if any: all codes, then language and script,
// then language and country, then the language alone (the first supported locale of it).
std::optional<AppLocale> bestMatch(const AppLocale &wanted, const QList<AppLocale> &supported) {
    // Exact equality gets its own pass over the whole list, so pt_BR finds pt_BR even when pt is
    // listed before it.
    for (const auto &candidate : supported) {
        if (candidate == wanted) {
            return candidate;
        }
    }
    const auto sameLanguage = [&](const AppLocale &candidate) {
        return candidate.languageCode() == wanted.languageCode();
    };
    // Without this guard two empty scripts would compare equal, and a candidate without a script
    // could win before countries are compared.
    if (wanted.hasScript()) {
        for (const auto &candidate : supported) {
            if (sameLanguage(candidate) && candidate.scriptCode() == wanted.scriptCode()) {
                return candidate;
            }
        }
    }
    if (wanted.hasCountry()) {
        for (const auto &candidate : supported) {
            if (sameLanguage(candidate) && candidate.countryCode() == wanted.countryCode()) {
                return candidate;
            }
        }
    }
    for (const auto &candidate : supported) {
        if (sameLanguage(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

} // namespace

AppLocale::AppLocale(QString languageCode, QString scriptCode, QString countryCode)
    : languageCode_(currentLanguage(std::move(languageCode))),
      scriptCode_(std::move(scriptCode)),
      countryCode_(currentCountry(std::move(countryCode))) {}

std::optional<AppLocale> AppLocale::fromLanguageTag(QStringView tag) {
    // POSIX names carry a codeset and a modifier: de_DE.UTF-8@euro.
    const qsizetype end = [&] {
        // Ends at whichever mark comes first: in de_DE.UTF-8@euro the dot is at 5 and the "@" at
        // 11, leaving de_DE. The cut precedes the split because a codeset may itself contain "-".
        qsizetype at = tag.size();
        for (const char16_t mark : {u'.', u'@'}) {
            const qsizetype found = tag.indexOf(QChar(mark));
            if (found >= 0 && found < at) {
                at = found;
            }
        }
        return at;
    }();
    // `subtags` holds views into this string, so it must stay alive and unmodified until the codes
    // are copied out.
    const QString text = tag.left(end).toString().replace(u'_', u'-');
    const auto subtags = QStringView(text).split(u'-');
    // The minimum of two letters turns away "C" and the "x" of "x-private".
    if (subtags.isEmpty() || subtags[0].size() < 2 || subtags[0].size() > 8 || !isAsciiLetters(subtags[0])) {
        return std::nullopt;
    }
    const QString language = subtags[0].toString().toLower();
    QString script;
    QString country;
    qsizetype next = 1;
    if (next < subtags.size() && subtags[next].size() == 4 && isAsciiLetters(subtags[next])) {
        const QString lower = subtags[next].toString().toLower();
        // Script comparison is case-sensitive, so "HANT" and "hant" both have to become "Hant".
        script = lower.left(1).toUpper() + lower.mid(1);
        ++next;
    }
    // `next` is 2 after a script and 1 otherwise, so the country is looked for only directly after
    // what was read. In "de-1996" that subtag has four digits, and the country stays empty.
    if (next < subtags.size() && ((subtags[next].size() == 2 && isAsciiLetters(subtags[next])) ||
                                  (subtags[next].size() == 3 && isAsciiDigits(subtags[next])))) {
        country = subtags[next].toString().toUpper();
    }
    return AppLocale(language, script, country);
}

QString AppLocale::toString() const {
    QStringList codes{languageCode_};
    if (hasScript()) {
        codes << scriptCode_;
    }
    if (hasCountry()) {
        codes << countryCode_;
    }
    return codes.join(u'_');
}

QList<AppLocale> deviceLocales() {
    // Qt adds likely-subtag variants next to each entry (zh-TW, zh-Hant-TW); they keep the entry's
    // language, so they never change which locale is resolved.
    return localesFromLanguageTags(QLocale::system().uiLanguages());
}

QList<AppLocale> localesFromLanguageTags(const QStringList &tags) {
    QList<AppLocale> locales;
    for (const auto &tag : tags) {
        if (auto locale = AppLocale::fromLanguageTag(tag)) {
            locales.append(std::move(*locale));
        }
    }
    return locales;
}

AppLocale resolveAppLocale(const std::optional<QList<AppLocale>> &preferred, const QList<AppLocale> &supported) {
    // `first()` needs a non-empty list, hence the built-in "en" when nothing is supported.
    const AppLocale fallback = supported.isEmpty() ? AppLocale(QStringLiteral("en")) : supported.first();
    if (!preferred) {
        return fallback;
    }
    // The device's order outranks match quality: for de_AT then en_US, with en_US and de
    // supported, the result is de, although en_US would match exactly.
    for (const auto &locale : *preferred) {
        if (auto match = bestMatch(withChineseScript(locale), supported)) {
            return *match;
        }
    }
    return fallback;
}

// The country is left out, so pt and pt_BR share the stem "pt".
QString arbStemOf(const AppLocale &locale) {
    if (!locale.hasScript()) {
        return locale.languageCode();
    }
    return locale.languageCode() + u'_' + locale.scriptCode();
}

AppLocale localeOfArbStem(const QString &stem) {
    const auto parts = stem.split(u'_');
    // `value()` gives an empty string for a missing part, so "de" yields a locale without a
    // script.
    return AppLocale(parts.value(0), parts.value(1));
}

std::optional<AppLocale> localeOfStoredChoice(const std::optional<QString> &stem, const QList<AppLocale> &supported) {
    if (!stem || stem->isEmpty()) {
        return std::nullopt;
    }
    for (const auto &locale : supported) {
        if (arbStemOf(locale) == *stem) {
            // Returns the supported entry itself, including any country the stem cannot express;
            // of entries sharing a stem, the first wins.
            return locale;
        }
    }
    return std::nullopt;
}

AppLocale appLocaleFor(const std::optional<QString> &storedStem, const std::optional<QList<AppLocale>> &preferred,
                       const QList<AppLocale> &supported) {
    if (auto chosen = localeOfStoredChoice(storedStem, supported)) {
        return *chosen;
    }
    return resolveAppLocale(preferred, supported);
}

} // namespace velmor
