#pragma once

// The language choice as the settings show it: the languages the app ships, their own names,
// what a search finds and what the language row says. No widgets here.

#include "l10n/locale_resolution.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace velmor {

class AppLocalizations;

namespace language_model {

struct Endonym {
    QString code; // a catalogue stem: "en", "zh_Hant"
    QString name; // the language's name in that language
};

// Every language the app may offer, in the order it lists them.
const QList<Endonym> &endonyms();
// The endonym of `code`; empty for a code without one.
QString endonymOf(const QString &code);

// The codes of endonyms() whose catalogue ships (stems of the supported locales), in that order.
QStringList knownCodes();

// A stored choice that names a known code; none for no choice or any other code (the device
// decides then).
std::optional<QString> knownChoice(const std::optional<QString> &stored);

// The endonym of the language the device's preferred languages resolve to; "English" when that
// language has none.
QString deviceLanguageName(const std::optional<QList<AppLocale>> &preferred);

// The language's name in the catalogue's language; for a code the catalogue does not name, its
// endonym, else the code itself.
QString nameInAppLanguage(const AppLocalizations &catalogue, const QString &code);

// The known codes a search text finds, in their order: all of them for a blank text; otherwise
// those whose endonym or name in the catalogue's language contains the trimmed text, ignoring case.
QStringList matchingCodes(const QString &searchText, const AppLocalizations &catalogue);

// The language row's second line: the chosen language's endonym, or "Device language (…)".
QString selectorSubtitle(const std::optional<QString> &stored, const AppLocalizations &catalogue,
                         const std::optional<QList<AppLocale>> &preferred);

} // namespace language_model
} // namespace velmor
