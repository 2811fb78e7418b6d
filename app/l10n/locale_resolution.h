#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

namespace velmor {

// A language with an optional script and country, as catalogues and resolution compare them.
// Deliberately not QLocale: QLocale fills in likely subtags ("zh" becomes zh_Hans_CN), which would
// decide the Chinese script before resolution has looked at the region.
class AppLocale {
public:
    AppLocale() = default;
    // Deprecated codes read as their current ones (language iw as he, in as id; country BU as
    // MM); codes are otherwise kept as given. An empty script or country means none.
    explicit AppLocale(QString languageCode, QString scriptCode = QString(), QString countryCode = QString());

    // A device language tag, BCP 47 ("zh-Hant-TW", "es-419") or POSIX ("de_DE.UTF-8@euro"), with
    // the usual letter case; extensions and variants are dropped. None for a tag without a
    // language ("C", "x-private").
    static std::optional<AppLocale> fromLanguageTag(QStringView tag);

    const QString &languageCode() const { return languageCode_; }
    const QString &scriptCode() const { return scriptCode_; }
    const QString &countryCode() const { return countryCode_; }
    bool hasScript() const { return !scriptCode_.isEmpty(); }
    bool hasCountry() const { return !countryCode_.isEmpty(); }

    // The codes that are present joined by "_": "pt_BR", "zh_Hant_TW".
    QString toString() const;

    friend bool operator==(const AppLocale &, const AppLocale &) = default;

private:
    QString languageCode_;
    QString scriptCode_;
    QString countryCode_;
};

// The device's preferred languages in order, from the system's language list; entries that name
// no language are skipped.
QList<AppLocale> deviceLocales();
// The same for a given list of tags.
QList<AppLocale> localesFromLanguageTags(const QStringList &tags);

// The locale whose catalogue is shown, for the device's preferred locales (none before the
// platform has reported any). A Chinese locale without a script gets one from its region (TW, HK
// and MO are Traditional); then the first preferred locale that matches a supported one wins, a
// match of language and script before one of language alone; no match gives the first supported
// locale.
AppLocale resolveAppLocale(const std::optional<QList<AppLocale>> &preferred, const QList<AppLocale> &supported);

// The catalogue stem: the language, and "_" with the script when there is one ("zh_Hant").
QString arbStemOf(const AppLocale &locale);
// The locale of a stem: the part before the first "_" is the language, the next part the script
// (whatever it looks like); further parts are ignored and no country is set.
AppLocale localeOfArbStem(const QString &stem);

// The locale of a stored language choice. None when nothing is stored, or the stem is empty or is
// not the stem of a supported locale: the device's languages then decide.
std::optional<AppLocale> localeOfStoredChoice(const std::optional<QString> &stem, const QList<AppLocale> &supported);

// The locale the app shows: the stored choice when it names a supported locale, otherwise the
// resolution of the device's languages.
AppLocale appLocaleFor(const std::optional<QString> &storedStem, const std::optional<QList<AppLocale>> &preferred,
                       const QList<AppLocale> &supported);

} // namespace velmor
