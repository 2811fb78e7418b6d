/*
 * Decides which languages the settings list, what each is called and which one a stored choice
 * means. The endonym table sets the order and the outer limit; knownCodes() narrows it to the
 * catalogues that ship, and choices and searches are both checked against that result. A stored
 * code outside it is treated like no choice, which leads to the name of the device's language.
 */
#include "ui/settings/language_model.h"

#include "l10n/app_localizations.h"

namespace velmor::language_model {

const QList<Endonym> &endonyms() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const QList<Endonym> table{
        {QStringLiteral("en"), QStringLiteral("English")},  {QStringLiteral("fr"), QStringLiteral("Français")},
        {QStringLiteral("de"), QStringLiteral("Deutsch")},  {QStringLiteral("es"), QStringLiteral("Español")},
        {QStringLiteral("pl"), QStringLiteral("Polski")},   {QStringLiteral("ja"), QStringLiteral("日本語")},
        {QStringLiteral("zh"), QStringLiteral("简体中文")}, {QStringLiteral("zh_Hant"), QStringLiteral("繁體中文")},
        {QStringLiteral("ar"), QStringLiteral("العربية")},
    };
    return table;
}

QString endonymOf(const QString &code) {
    for (const Endonym &entry : endonyms()) {
        // The match is exact: "zh_Hant" is found, "zh-Hant" is not.
        if (entry.code == code) {
            return entry.name;
        }
    }
    return {};
}

QStringList knownCodes() {
    QStringList shipped;
    for (const AppLocale &locale : AppLocalizations::supportedLocales()) {
        shipped << arbStemOf(locale);
    }
    QStringList codes;
    // Walking the table, not the shipped list, gives the table's order and leaves out a shipped
    // locale that has no endonym.
    for (const Endonym &entry : endonyms()) {
        if (shipped.contains(entry.code)) {
            codes << entry.code;
        }
    }
    return codes;
}

std::optional<QString> knownChoice(const std::optional<QString> &stored) {
    if (stored && knownCodes().contains(*stored)) {
        return stored;
    }
    return std::nullopt;
}

QString deviceLanguageName(const std::optional<QList<AppLocale>> &preferred) {
    const QString name = endonymOf(arbStemOf(resolveAppLocale(preferred, AppLocalizations::supportedLocales())));
    return name.isEmpty() ? QStringLiteral("English") : name;
}

QString nameInAppLanguage(const AppLocalizations &t, const QString &code) {
    // Whole codes are compared, so "zh_Hant" is not caught by the test for "zh".
    if (code == QLatin1String("en")) {
        return t.languageNameEn();
    }
    if (code == QLatin1String("fr")) {
        return t.languageNameFr();
    }
    if (code == QLatin1String("de")) {
        return t.languageNameDe();
    }
    if (code == QLatin1String("es")) {
        return t.languageNameEs();
    }
    if (code == QLatin1String("pl")) {
        return t.languageNamePl();
    }
    if (code == QLatin1String("ja")) {
        return t.languageNameJa();
    }
    if (code == QLatin1String("zh")) {
        return t.languageNameZh();
    }
    if (code == QLatin1String("zh_Hant")) {
        return t.languageNameZhHant();
    }
    if (code == QLatin1String("ar")) {
        return t.languageNameAr();
    }
    const QString endonym = endonymOf(code);
    return endonym.isEmpty() ? code : endonym;
}

QStringList matchingCodes(const QString &searchText, const AppLocalizations &catalogue) {
    const QString query = searchText.trimmed().toLower();
    const QStringList codes = knownCodes();
    if (query.isEmpty()) {
        return codes;
    }
    QStringList found;
    for (const QString &code : codes) {
        // Either name is enough: "deu" finds de through "Deutsch" whatever language the app is in.
        // Both sides are put in lower case, since contains() is case-sensitive by default.
        if (endonymOf(code).toLower().contains(query) || nameInAppLanguage(catalogue, code).toLower().contains(query)) {
            found << code;
        }
    }
    return found;
}

QString selectorSubtitle(const std::optional<QString> &stored, const AppLocalizations &catalogue,
                         const std::optional<QList<AppLocale>> &preferred) {
    if (const auto chosen = knownChoice(stored)) {
        // Not empty, because knownChoice() passes only codes taken from the endonym table.
        return endonymOf(*chosen);
    }
    return catalogue.settingsLanguageRowDevice(deviceLanguageName(preferred));
}

} // namespace velmor::language_model
