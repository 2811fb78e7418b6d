#pragma once

// What the generated catalogue (l10n/app_localizations.h, which includes this header) builds on:
// the plural and select choices, the lookup of a locale's catalogue, the delegate and the
// process-wide catalogue in scope. Include l10n/app_localizations.h to use any of it.

#include "l10n/locale_resolution.h"
#include "runtime/completer.h"

#include <QString>
#include <QStringView>

#include <initializer_list>
#include <memory>
#include <stdexcept>

namespace velmor {

class AppLocalizations;

// --- Plural and select ---------------------------------------------------------------------------

enum class PluralCategory { zero, one, two, few, many, other };

// The forms a plural text writes besides "other", which it always has.
struct PluralForms {
    bool zero = false;
    bool one = false;
    bool two = false;
    bool few = false;
    bool many = false;
};

// The CLDR plural category of `count` in the catalogue's language (ICU's rules); other when the
// rules cannot be had.
PluralCategory pluralCategory(const QString &localeName, qint64 count);

// The form a plural text shows for `count`. A form written for the exact count wins (zero for 0,
// one for 1, two for 2); otherwise the language's category decides, two falling back to few, and
// a category without a form gives other.
PluralCategory choosePluralForm(const QString &localeName, qint64 count, PluralForms written);

// The case a select text shows for `value`: the index in `cases` of the case named exactly by the
// value, else of the one named by the part after its last "." (an enumeration's text form), else
// -1 for "other".
int chooseSelectCase(QStringView value, std::initializer_list<QStringView> cases);

// A count as it stands in a text: plain ASCII digits without grouping, in every language.
QString formatCount(qint64 count);

// --- Lookup -----------------------------------------------------------------------------------------

// No catalogue exists for the locale's language.
class UnsupportedLocaleError : public std::runtime_error {
public:
    explicit UnsupportedLocaleError(const AppLocale &locale);
    const AppLocale &locale() const { return locale_; }

private:
    AppLocale locale_;
};

// A new catalogue for `locale`: zh with the script Hant gives the Traditional one; otherwise the
// language alone decides (ar, de, en, es, fr, ja, pl, zh) and the country is never looked at.
// Throws UnsupportedLocaleError for any other language.
std::shared_ptr<const AppLocalizations> lookupAppLocalizations(const AppLocale &locale);

// The same for callers outside any view (the engine's notifications): null, with a logged
// warning, instead of the error.
std::shared_ptr<const AppLocalizations> tryLookupAppLocalizations(const AppLocale &locale) noexcept;

// Loads catalogues for a localization scope.
class LocalizationsDelegate {
public:
    virtual ~LocalizationsDelegate() = default;
    // Whether a catalogue exists for the locale's language; script and country are not looked at.
    virtual bool isSupported(const AppLocale &locale) const = 0;
    // Already complete, so the first frame after a change of locale has its texts. An unsupported
    // locale completes with UnsupportedLocaleError instead of throwing at the caller.
    virtual runtime::Future<std::shared_ptr<const AppLocalizations>> load(const AppLocale &locale) const = 0;
    virtual bool shouldReload(const LocalizationsDelegate &old) const = 0;
};

// --- The catalogue in scope ------------------------------------------------------------------------

// Makes a catalogue the one AppLocalizations::of() gives while this lives; the app roots hold one
// and replace its catalogue when the resolved locale changes. Scopes nest: the newest living one
// wins, whatever order they end in. Use on the UI thread; of() may be called from any thread.
class LocalizationScope {
public:
    // A null catalogue stands for the English one.
    explicit LocalizationScope(std::shared_ptr<const AppLocalizations> catalogue);
    ~LocalizationScope();
    LocalizationScope(const LocalizationScope &) = delete;
    LocalizationScope &operator=(const LocalizationScope &) = delete;

    void setCatalogue(std::shared_ptr<const AppLocalizations> catalogue);
    std::shared_ptr<const AppLocalizations> catalogue() const;

private:
    friend class AppLocalizations; // of() reads the newest scope's catalogue under the scopes' lock

    std::shared_ptr<const AppLocalizations> catalogue_;
};

} // namespace velmor
