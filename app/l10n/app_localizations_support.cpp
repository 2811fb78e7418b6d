/*
 * Chooses the plural form or select case a generated text shows, creates the catalogue object for
 * a locale, and keeps the process-wide list of scopes that decides which catalogue is current. The
 * delegate and the noexcept lookup both go through lookupAppLocalizations and differ in what
 * becomes of its exception: one stores it in a future, the other logs it and gives null.
 * LocalizationScope and AppLocalizations::maybeOf share the scope list and its mutex, so a scope's
 * catalogue is read and replaced under that one lock. The cache of plural rules has a lock of its
 * own.
 */
#include "l10n/app_localizations_support.h"

#include "l10n/app_localizations.h"
#include "runtime/reporting.h"

#include <QDebug>

#include <unicode/locid.h>
#include <unicode/plurrule.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace velmor {

namespace {

const QString kCategory = QStringLiteral("l10n");

// The data travels with the breadcrumb alone; the log line carries just the message, so a failed
// lookup's locale is found in the breadcrumb.
void warn(const QString &message, const QVariantMap &data = {}) {
    qWarning().noquote() << message;
    runtime::reporter().addBreadcrumb({kCategory, runtime::BreadcrumbLevel::warning, message, data});
}

// "other" is left out of the table because it is also the answer for a keyword the table does not
// know.
PluralCategory categoryNamed(const icu::UnicodeString &keyword) {
    static const std::pair<const char16_t *, PluralCategory> kNames[] = {
        {u"zero", PluralCategory::zero}, {u"one", PluralCategory::one},   {u"two", PluralCategory::two},
        {u"few", PluralCategory::few},   {u"many", PluralCategory::many},
    };
    for (const auto &[name, category] : kNames) {
        if (keyword == icu::UnicodeString(name)) {
            return category;
        }
    }
    return PluralCategory::other;
}

} // namespace

PluralCategory pluralCategory(const QString &localeName, qint64 count) {
    // ICU reads the operands of counts past 17 digits wrongly, and a double holds integers exactly
    // only below 2^53. CLDR's rules look at an integer only through small exact values and its
    // remainders modulo powers of ten up to 10^6, so a large count is replaced by one that keeps
    // its last fifteen digits and is still large.
    constexpr qint64 kLarge = 1'000'000'000'000'000;
    // The sign is dropped and the result stays below 2^53: 1234567890123456789 becomes
    // 1567890123456789. The remainder is taken before std::abs, so the smallest qint64, which has
    // no positive counterpart, is not negated.
    if (count >= kLarge || count <= -kLarge) {
        count = kLarge + std::abs(count % kLarge);
    }
    // Texts may be composed on any thread, so the lock covers the lookup, the insertion and the
    // use of the rules.
    static std::mutex mutex;
    static std::map<QString, std::unique_ptr<icu::PluralRules>> cache;
    const std::lock_guard lock(mutex);
    auto found = cache.find(localeName);
    if (found == cache.end()) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::PluralRules> rules(
            icu::PluralRules::forLocale(icu::Locale(localeName.toUtf8().constData()), status));
        // A failure is cached as null: the rules of an unknown locale are tried once, and its
        // counts then give other.
        found = cache.emplace(localeName, U_FAILURE(status) ? nullptr : std::move(rules)).first;
    }
    if (!found->second) {
        return PluralCategory::other;
    }
    return categoryNamed(found->second->select(static_cast<double>(count)));
}

// The exact forms are tested before the language's rules because Japanese and Chinese have the
// category other alone: with a "one" form written, a count of 1 in ja shows it although
// pluralCategory says other. The result is a written form or other, which is what the generated
// switch has branches for.
PluralCategory choosePluralForm(const QString &localeName, qint64 count, PluralForms written) {
    if (count == 0 && written.zero) {
        return PluralCategory::zero;
    }
    if (count == 1 && written.one) {
        return PluralCategory::one;
    }
    if (count == 2 && written.two) {
        return PluralCategory::two;
    }
    switch (pluralCategory(localeName, count)) {
    case PluralCategory::zero:
        return written.zero ? PluralCategory::zero : PluralCategory::other;
    case PluralCategory::one:
        return written.one ? PluralCategory::one : PluralCategory::other;
    case PluralCategory::two:
        // An Arabic text with "few" but no "two" shows its few form for 2.
        return written.two ? PluralCategory::two : written.few ? PluralCategory::few : PluralCategory::other;
    case PluralCategory::few:
        return written.few ? PluralCategory::few : PluralCategory::other;
    case PluralCategory::many:
        return written.many ? PluralCategory::many : PluralCategory::other;
    case PluralCategory::other:
        break;
    }
    return PluralCategory::other;
}

// The index must match the case numbers the generator writes. With the cases {"closed", "open"},
// "State.open" matches nothing as a whole, then "open" gives 1. The whole value goes first so that
// a case with a dot in its own name can be reached.
int chooseSelectCase(QStringView value, std::initializer_list<QStringView> cases) {
    const auto indexOf = [&](QStringView name) {
        const auto it = std::find(cases.begin(), cases.end(), name);
        return it == cases.end() ? -1 : int(it - cases.begin());
    };
    if (const int exact = indexOf(value); exact >= 0) {
        return exact;
    }
    const qsizetype dot = value.lastIndexOf(u'.');
    return dot < 0 ? -1 : indexOf(value.mid(dot + 1));
}

QString formatCount(qint64 count) {
    return QString::number(count);
}

// --- Lookup ------------------------------------------------------------------------------------------

UnsupportedLocaleError::UnsupportedLocaleError(const AppLocale &locale)
    : std::runtime_error(
          (QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"") + locale.toString() +
           QStringLiteral("\". This is a fault in the generation of the catalogues; please report it with a "
                          "sample that shows it and the catalogue generator's configuration."))
              .toStdString()),
      locale_(locale) {}

std::shared_ptr<const AppLocalizations> lookupAppLocalizations(const AppLocale &locale) {
    const QString &language = locale.languageCode();
    // Has to stand before the plain zh test below, which would take the Traditional locale as
    // well.
    if (language == QLatin1String("zh") && locale.scriptCode() == QLatin1String("Hant")) {
        return std::make_shared<const AppLocalizationsZhHant>();
    }
    if (language == QLatin1String("ar")) {
        return std::make_shared<const AppLocalizationsAr>();
    }
    if (language == QLatin1String("de")) {
        return std::make_shared<const AppLocalizationsDe>();
    }
    if (language == QLatin1String("en")) {
        return std::make_shared<const AppLocalizationsEn>();
    }
    if (language == QLatin1String("es")) {
        return std::make_shared<const AppLocalizationsEs>();
    }
    if (language == QLatin1String("fr")) {
        return std::make_shared<const AppLocalizationsFr>();
    }
    if (language == QLatin1String("ja")) {
        return std::make_shared<const AppLocalizationsJa>();
    }
    if (language == QLatin1String("pl")) {
        return std::make_shared<const AppLocalizationsPl>();
    }
    if (language == QLatin1String("zh")) {
        return std::make_shared<const AppLocalizationsZh>();
    }
    throw UnsupportedLocaleError(locale);
}

// An exception leaving a noexcept function ends the process, so the second handler turns other
// failures of the lookup, such as running out of memory, into null too.
std::shared_ptr<const AppLocalizations> tryLookupAppLocalizations(const AppLocale &locale) noexcept {
    try {
        return lookupAppLocalizations(locale);
    } catch (const UnsupportedLocaleError &) {
        warn(QStringLiteral("No catalogue for the locale"), {{QStringLiteral("locale"), locale.toString()}});
    } catch (...) {
        warn(QStringLiteral("Catalogue lookup failed"), {{QStringLiteral("locale"), locale.toString()}});
    }
    return nullptr;
}

namespace {

class Delegate final : public LocalizationsDelegate {
public:
    bool isSupported(const AppLocale &locale) const override {
        // Must list the same languages as the branches of lookupAppLocalizations; one listed here
        // alone would count as supported and then fail to load.
        static const QStringList kLanguages = {
            QStringLiteral("ar"), QStringLiteral("de"), QStringLiteral("en"), QStringLiteral("es"),
            QStringLiteral("fr"), QStringLiteral("ja"), QStringLiteral("pl"), QStringLiteral("zh"),
        };
        return kLanguages.contains(locale.languageCode());
    }

    runtime::Future<std::shared_ptr<const AppLocalizations>> load(const AppLocale &locale) const override {
        runtime::Completer<std::shared_ptr<const AppLocalizations>> loaded;
        try {
            loaded.complete(lookupAppLocalizations(locale));
        } catch (...) {
            loaded.completeError(std::current_exception());
        }
        return loaded.future();
    }

    // The delegate holds no state, so a new instance cannot load anything different.
    bool shouldReload(const LocalizationsDelegate &) const override { return false; }
};

// The scopes that live, oldest first.
struct Scopes {
    std::mutex mutex;
    std::vector<const LocalizationScope *> living;
};

// Created on first use, so it exists whenever the first scope registers, even during static
// initialisation.
Scopes &scopes() {
    static Scopes instance;
    return instance;
}

std::shared_ptr<const AppLocalizations> english() {
    static const std::shared_ptr<const AppLocalizations> catalogue = std::make_shared<const AppLocalizationsEn>();
    return catalogue;
}

} // namespace

const QList<AppLocale> &AppLocalizations::supportedLocales() {
    static const QList<AppLocale> locales = {
        AppLocale(QStringLiteral("en")),
        AppLocale(QStringLiteral("ar")),
        AppLocale(QStringLiteral("de")),
        AppLocale(QStringLiteral("es")),
        AppLocale(QStringLiteral("fr")),
        AppLocale(QStringLiteral("ja")),
        AppLocale(QStringLiteral("pl")),
        AppLocale(QStringLiteral("zh")),
        AppLocale(QStringLiteral("zh"), QStringLiteral("Hant")),
    };
    return locales;
}

const LocalizationsDelegate &AppLocalizations::delegate() {
    static const Delegate instance;
    return instance;
}

std::shared_ptr<const AppLocalizations> AppLocalizations::maybeOf() {
    auto &all = scopes();
    const std::lock_guard lock(all.mutex);
    // The shared pointer is copied while the lock is held; the caller's catalogue stays alive when
    // the scope is given another one or ends.
    return all.living.empty() ? nullptr : all.living.back()->catalogue_;
}

std::shared_ptr<const AppLocalizations> AppLocalizations::of() {
    if (auto catalogue = maybeOf()) {
        return catalogue;
    }
    // A caller outside any scope is a fault of ours, but showing English beats failing the view.
    warn(QStringLiteral("No catalogue in scope; showing English"));
    return english();
}

// --- The catalogue in scope -------------------------------------------------------------------------

LocalizationScope::LocalizationScope(std::shared_ptr<const AppLocalizations> catalogue)
    : catalogue_(catalogue ? std::move(catalogue) : english()) {
    // catalogue_ is filled before the scope joins the list, so a reader on another thread cannot
    // find it null.
    auto &all = scopes();
    const std::lock_guard lock(all.mutex);
    all.living.push_back(this);
}

LocalizationScope::~LocalizationScope() {
    auto &all = scopes();
    const std::lock_guard lock(all.mutex);
    // Removed by identity rather than popped: with A and B living, ending A leaves B at the back
    // and still current.
    all.living.erase(std::remove(all.living.begin(), all.living.end(), this), all.living.end());
}

void LocalizationScope::setCatalogue(std::shared_ptr<const AppLocalizations> catalogue) {
    auto replacement = catalogue ? std::move(catalogue) : english();
    auto &all = scopes();
    const std::lock_guard lock(all.mutex);
    // After the swap the old catalogue sits in `replacement`, which was declared before the lock
    // and so is released after the mutex is free.
    catalogue_.swap(replacement);
}

std::shared_ptr<const AppLocalizations> LocalizationScope::catalogue() const {
    auto &all = scopes();
    const std::lock_guard lock(all.mutex);
    return catalogue_;
}

} // namespace velmor
