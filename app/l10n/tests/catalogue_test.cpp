// The catalogue's rules over the tests' own small catalogue (tests/fixtures/catalogues), compiled
// by the same generator and runtime as the app's.

#include "l10n/app_localizations.h"

#include "testing/virtual_time.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>

namespace velmor {

// GoogleTest finds PrintTo by argument-dependent lookup, so it stands in AppLocale's own
// namespace; inside the unnamed one below it would not be found, and failures would show the
// locale in GoogleTest's default form. Being inline, the same definition may appear in another
// test source of the program.
inline void PrintTo(const AppLocale &locale, std::ostream *os) {
    *os << '"' << locale.toString().toStdString() << '"';
}

namespace {

using Text = std::function<QString(const AppLocalizations &)>;

// Goes through the stem, so "zh_Hant" becomes language zh with script Hant before the lookup. A
// stem without a catalogue throws UnsupportedLocaleError out of the test instead of returning
// null.
std::shared_ptr<const AppLocalizations> catalogue(const QString &stem) {
    return lookupAppLocalizations(localeOfArbStem(stem));
}

// A row names its catalogue by stem and carries the call as a function, because each message is a
// method with its own parameters; the arguments are bound inside the lambda.
struct TextCase {
    const char *name;
    QString stem;
    Text text;
    QString expected;
};

// Runs the rows in order and keeps going after a mismatch, since EXPECT_EQ does not leave the
// loop.
void expectTexts(const std::vector<TextCase> &cases) {
    for (const auto &c : cases) {
        // Without the trace, a failure would point at the one comparison below and not tell which
        // row it came from.
        SCOPED_TRACE(c.name);
        // The catalogue is a temporary shared pointer that lives until the end of this expression.
        // That is long enough because the text comes back as a QString by value.
        EXPECT_EQ(c.text(*catalogue(c.stem)), c.expected);
    }
}

TEST(Catalogue, ComposesTextsWithTheirArguments) {
    // Lambdas below capture this by reference, so it has to outlive the expectTexts call that runs
    // them.
    const QString paris = QStringLiteral("Paris");
    // Arguments must be filled in one pass. With "{error} 100%1" as the error, a second pass over
    // the finished text would replace {error} again, and QString::arg would take the %1 for its
    // own marker. The Arabic row expects U+2068 and U+2069 around DNS, which keep left-to-right
    // text from disturbing the line's direction. Its literal is split before DNS because D is a
    // hexadecimal digit and would be read as part of the escape \xA8.
    expectTexts({
        {"a text", "en", [](auto &l) { return l.greeting(); }, QStringLiteral("Hello")},
        {"doubled braces are literal", "en", [](auto &l) { return l.braces(); },
         QStringLiteral("Write {name} and } as they are")},
        {"quotes, backslashes, controls and characters outside the BMP survive", "en",
         [](auto &l) { return l.tricky(); },
         QString::fromUtf8("Say \"hi\"? C:\\dir\\\n\ttab \xF0\x9F\x98\x80 \xE2\x80\x94 \xC3\xA9")},
        {"a placeholder used twice, a count without grouping", "en",
         [&](auto &l) { return l.connectingTo(paris, 1234567); },
         QStringLiteral("Connecting to Paris for 1234567 min (Paris)")},
        {"the language orders the pieces: the argument may come first", "de",
         [&](auto &l) { return l.connectingTo(paris, 5); }, QStringLiteral("5 Min. Verbindung mit Paris (Paris)")},
        {"Arabic counts in ASCII digits", "ar", [&](auto &l) { return l.connectingTo(paris, 1234567); },
         QString::fromUtf8("جارٍ الاتصال بـ Paris لمدة 1234567 دقيقة (Paris)")},
        {"an argument that looks like a placeholder goes in unchanged", "en",
         [](auto &l) { return l.failedWith(QStringLiteral("{error} 100%1")); },
         QStringLiteral("Failed: {error} 100%1")},
        {"an empty argument", "en", [](auto &l) { return l.failedWith(QString()); }, QStringLiteral("Failed: ")},
        {"Arabic isolates its argument", "ar", [](auto &l) { return l.failedWith(QStringLiteral("DNS")); },
         QString::fromUtf8("فشل: \xE2\x81\xA8"
                           "DNS\xE2\x81\xA9")},
        {"a method without parameters", "en", [](auto &l) { return l.socialAccountExists(); },
         QStringLiteral("An account already exists")},
        {"Traditional overrides a text", "zh_Hant", [](auto &l) { return l.greeting(); },
         QString::fromUtf8("你好（繁體）")},
        {"Traditional shows the Simplified text it leaves alone", "zh_Hant",
         [](auto &l) { return l.failedWith(QStringLiteral("x")); }, QString::fromUtf8("失败：x")},
    });
}

// Ties three things together for each supported locale: its stem, the name its catalogue reports,
// and the locale read back from that stem.
TEST(Catalogue, EachCatalogueKnowsItsLocaleName) {
    QStringList stems;
    for (const auto &locale : AppLocalizations::supportedLocales()) {
        const QString stem = arbStemOf(locale);
        stems << stem;
        EXPECT_EQ(lookupAppLocalizations(locale)->localeName(), stem);
        // The round trip must lose nothing, so a supported locale can carry a language and a
        // script but no country, which a stem cannot hold.
        EXPECT_EQ(localeOfArbStem(stem), locale) << stem.toStdString();
    }
    // The order counts as well as the content: a new, removed or moved locale has to be entered
    // here too.
    EXPECT_EQ(stems, QStringList({"en", "ar", "de", "es", "fr", "ja", "pl", "zh", "zh_Hant"}));
    // The cast succeeds only if the Traditional catalogue is an AppLocalizationsZh or derives from
    // it. That inheritance is how a text it does not override comes out in Simplified.
    EXPECT_NE(dynamic_cast<const AppLocalizationsZh *>(catalogue(QStringLiteral("zh_Hant")).get()), nullptr);
}

// --- Plural --------------------------------------------------------------------------------------------

TEST(Plural, ExactFormsFirstThenTheLanguagesCategory) {
    // The flags tell which forms a message has written. There is no flag for other here, as it is
    // the answer when nothing else fits. Designated initialisers must follow the order in which
    // the fields are declared.
    const PluralForms oneOther{.one = true};
    const PluralForms polish{.one = true, .few = true, .many = true};
    const PluralForms arabic{.zero = true, .one = true, .two = true, .few = true, .many = true};
    // Same language as above with two and zero left out, to show where the choice goes when the
    // matching form is not written.
    const PluralForms arabicWithoutTwo{.one = true, .few = true, .many = true};
    const PluralForms frenchWithZero{.zero = true, .one = true, .many = true};
    const PluralForms frenchWithoutZero{.one = true, .many = true};
    const PluralForms none{};
    // The expected value is the form to show, which can differ from the language's own category
    // when that form is not written.
    struct Case {
        const char *locale;
        qint64 count;
        PluralForms written;
        PluralCategory expected;
    };
    // Polish takes few for a last digit of 2 to 4 unless the last two are 12 to 14, so 22 is few
    // and 12 is many. Arabic goes by the last two digits: 11 is many, while 100 and 102 are other.
    // In French, 5000000000000000000 is a multiple of a million and gives many, but one more gives
    // other, a difference that rounding to a double would erase. The smallest qint64 ends in 8,
    // giving many, and its absolute value does not fit in a qint64, so plain negation would
    // overflow.
    const std::vector<Case> cases = {
        {"en", 0, oneOther, PluralCategory::other},
        {"en", 1, oneOther, PluralCategory::one},
        {"en", 2, oneOther, PluralCategory::other},
        {"pl", 1, polish, PluralCategory::one},
        {"pl", 22, polish, PluralCategory::few},
        {"pl", 25, polish, PluralCategory::many},
        {"pl", 12, polish, PluralCategory::many},
        {"pl", 0, polish, PluralCategory::many},
        {"pl", 5, oneOther, PluralCategory::other}, // a category without a form gives other
        // Every 64-bit count by its own digits: a double would end this one in 08 (many).
        {"pl", 9223372036854775803, polish, PluralCategory::few},
        {"pl", std::numeric_limits<qint64>::min(), polish, PluralCategory::many},
        {"fr", 5000000000000000000, frenchWithoutZero, PluralCategory::many},
        {"fr", 5000000000000000001, frenchWithoutZero, PluralCategory::other},
        {"ar", 1000000000000000011, arabic, PluralCategory::many},
        {"ar", 0, arabic, PluralCategory::zero},
        {"ar", 1, arabic, PluralCategory::one},
        {"ar", 2, arabic, PluralCategory::two},
        {"ar", 3, arabic, PluralCategory::few},
        {"ar", 11, arabic, PluralCategory::many},
        {"ar", 100, arabic, PluralCategory::other},
        {"ar", 102, arabic, PluralCategory::other},
        {"ar", 2, arabicWithoutTwo, PluralCategory::few}, // two falls back to few
        {"ar", 0, arabicWithoutTwo, PluralCategory::other},
        {"fr", 0, frenchWithZero, PluralCategory::zero}, // the written form beats the category (one)
        {"fr", 0, frenchWithoutZero, PluralCategory::one},
        {"fr", 1000000, frenchWithoutZero, PluralCategory::many},
        {"es", 1000000, frenchWithoutZero, PluralCategory::many},
        {"ja", 1, oneOther, PluralCategory::one}, // Japanese has no category one, only the exact form
        {"ja", 21, oneOther, PluralCategory::other},
        {"ja", 1, none, PluralCategory::other},
        {"zh_Hant", 1, none, PluralCategory::other},
    };
    for (const auto &c : cases) {
        // These rows have no name, so the trace is built from locale and count, such as "pl 22".
        SCOPED_TRACE(QStringLiteral("%1 %2").arg(QString::fromLatin1(c.locale)).arg(c.count).toStdString());
        EXPECT_EQ(choosePluralForm(QString::fromLatin1(c.locale), c.count, c.written), c.expected);
    }
}

// Checks the same choice through whole catalogues, where the forms written for a message come from
// its JSON. The expected texts also fix how the count is printed.
TEST(Plural, CataloguesShowTheChosenForm) {
    const QString ana = QStringLiteral("Ana");
    // The inner lambda copies count and ana, since the Text it becomes is called after this helper
    // has returned and a reference to count would dangle.
    auto devices = [&](qint64 count) { return Text([=](auto &l) { return l.deviceCount(count, ana); }); };
    auto items = [](qint64 count) { return Text([=](auto &l) { return l.itemCount(count); }); };
    // The two messages differ in the forms they write. Arabic deviceCount has a two form that
    // names no number, whereas itemCount has none and shows 2 in its few form. French deviceCount
    // has an exact zero form, whereas itemCount puts 0 in its one form. Japanese shows a special
    // text for 1 only in itemCount.
    expectTexts({
        {"en zero", "en", devices(0), QStringLiteral("0 devices of Ana")},
        {"en one", "en", devices(1), QStringLiteral("1 device of Ana")},
        {"pl few", "pl", devices(22), QString::fromUtf8("22 urządzenia użytkownika Ana")},
        {"pl many", "pl", devices(25), QString::fromUtf8("25 urządzeń użytkownika Ana")},
        {"ar two", "ar", devices(2), QString::fromUtf8("جهازان لدى Ana")},
        {"ar many, ASCII digits", "ar", devices(1234567), QString::fromUtf8("1234567 جهازًا لدى Ana")},
        {"ar two without a two form", "ar", items(2), QString::fromUtf8("2 عناصر")},
        {"ar zero without a zero form", "ar", items(0), QString::fromUtf8("0 عنصر")},
        {"fr exact zero form", "fr", devices(0), QString::fromUtf8("Aucun appareil de Ana")},
        {"fr zero is one without it", "fr", items(0), QString::fromUtf8("0 élément")},
        {"ja exact one form", "ja", items(1), QString::fromUtf8("1 件だけ")},
        {"ja other", "ja", devices(1), QString::fromUtf8("Ana のデバイス 1 台")},
        {"zh_Hant inherits the plural", "zh_Hant", items(3), QString::fromUtf8("3 项")},
    });
}

// --- Select --------------------------------------------------------------------------------------------

TEST(Select, ChoosesTheExactCaseThenTheLastPartThenOther) {
    // The expected number is the position in the list of case names passed below; -1 means that
    // none matched and the message's other text applies.
    struct Case {
        QString value;
        int expected;
    };
    // Only the part after the last dot counts when the whole value matches nothing. So
    // "phone.tablet" gives 1, "tablet.watch" is judged as watch and gives -1, and "tablet." has an
    // empty last part. The word other is not matched as a name either.
    const std::vector<Case> cases = {
        {"phone", 0},
        {"tablet", 1},
        {"DeviceKind.tablet", 1}, // an enumeration's text form
        {"a.b.phone", 0},
        {"phone.tablet", 1},
        {"tablet.watch", -1},
        {"Tablet", -1}, // names compare exactly
        {"tablet.", -1},
        {"", -1},
        {"other", -1},
        {"watch", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value.toStdString());
        // The order of this list sets the numbers: phone is 0 and tablet is 1.
        EXPECT_EQ(chooseSelectCase(c.value, {u"phone", u"tablet"}), c.expected);
    }
    // A case named exactly by the whole value wins over the one its last part names.
    EXPECT_EQ(chooseSelectCase(u"kind.tablet", {u"tablet", u"kind.tablet"}), 1);
}

// Here the value reaches the choice through a generated method. "DeviceKind.desktop" ends in a
// name without a case, so the text for other appears.
TEST(Select, CataloguesShowTheChosenCase) {
    expectTexts({
        {"enumeration value", "en", [](auto &l) { return l.deviceTitle(QStringLiteral("DeviceKind.tablet")); },
         QStringLiteral("Approve this tablet")},
        {"no case named", "en", [](auto &l) { return l.deviceTitle(QStringLiteral("DeviceKind.desktop")); },
         QStringLiteral("Approve this computer")},
        {"case with a placeholder", "en",
         [](auto &l) { return l.environmentLabel(QStringLiteral("beta"), QStringLiteral("Lab")); },
         QStringLiteral("Lab (beta)")},
        {"other with a placeholder", "de",
         [](auto &l) { return l.environmentLabel(QStringLiteral("production"), QStringLiteral("Lab")); },
         QStringLiteral("Lab")},
        {"Traditional's own cases", "zh_Hant", [](auto &l) { return l.deviceTitle(QStringLiteral("phone")); },
         QString::fromUtf8("核准這支手機")},
    });
}

// --- Lookup and delegate -------------------------------------------------------------------------------

TEST(Lookup, ChoosesByLanguageAndOnlyZhHantByScript) {
    // The catalogue is recognised by its localeName, which an earlier test ties to the stem.
    struct Case {
        AppLocale locale;
        QString expected;
    };
    // For Chinese, script Hant alone leads to the Traditional catalogue, with or without a region;
    // Hans, or no script, leads to zh. In the other rows script and region change nothing, so en
    // with Latn and GB is still en.
    const std::vector<Case> cases = {
        {AppLocale("zh", "Hant", "TW"), "zh_Hant"},
        {AppLocale("zh", "Hant"), "zh_Hant"},
        {AppLocale("zh", {}, "TW"), "zh"}, // the region's script belongs to resolution, not lookup
        {AppLocale("zh", "Hans", "HK"), "zh"},
        {AppLocale("zh"), "zh"},
        {AppLocale("de", {}, "AT"), "de"},
        {AppLocale("es", {}, "419"), "es"},
        {AppLocale("ar", {}, "EG"), "ar"},
        {AppLocale("en", "Latn", "GB"), "en"},
        {AppLocale("ja"), "ja"},
        {AppLocale("pl"), "pl"},
        {AppLocale("fr", {}, "CA"), "fr"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.locale.toString().toStdString());
        EXPECT_EQ(lookupAppLocalizations(c.locale)->localeName(), c.expected);
    }
}

// The fixture supplies the reporter whose breadcrumbs the test reads.
class LookupFailure : public testing::VirtualTimeTest {};

TEST_F(LookupFailure, UnsupportedLocaleNamesItInQuotes) {
    // The shown text keeps its quotation marks because they are part of the message being
    // compared.
    struct Case {
        AppLocale locale;
        QString shown;
    };
    // "yue" is refused even with script Hant: the language must match before the script is looked
    // at.
    const std::vector<Case> cases = {
        {AppLocale("pt", {}, "BR"), "\"pt_BR\""},
        {AppLocale("iw"), "\"he\""}, // read in its current code
        {AppLocale("yue", "Hant", "HK"), "\"yue_Hant_HK\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown.toStdString());
        // A try block stands here rather than EXPECT_THROW because the message and the locale
        // inside the error are examined too. An exception of another type escapes it and fails the
        // test.
        try {
            lookupAppLocalizations(c.locale);
            ADD_FAILURE() << "no error";
        } catch (const UnsupportedLocaleError &error) {
            const QString message = QString::fromStdString(error.what());
            // Only the start of the message is fixed; more may follow the quoted locale.
            EXPECT_TRUE(message.startsWith(
                QStringLiteral("AppLocalizations.delegate failed to load unsupported locale ") + c.shown))
                << message.toStdString();
            EXPECT_EQ(error.locale(), c.locale);
        }
        // The same locale through the non-throwing lookup gives null, so callers of that one must
        // test the result.
        EXPECT_EQ(tryLookupAppLocalizations(c.locale), nullptr);
    }
    // Each locale was looked up twice, yet one breadcrumb per locale is expected: 3, not 6. ASSERT
    // stops the test here if the count is off, because the next lines index the list.
    ASSERT_EQ(reporter.breadcrumbs.size(), cases.size());
    EXPECT_EQ(reporter.breadcrumbs[0].level, runtime::BreadcrumbLevel::warning);
    // The breadcrumb carries the bare name, without the quotation marks of the error message.
    EXPECT_EQ(reporter.breadcrumbs[0].data.value(QStringLiteral("locale")).toString(), QStringLiteral("pt_BR"));
}

// Turns a loading future into something runToEnd can drive. The future is taken by value so that
// the coroutine's frame owns it, and a failed load comes out of the co_await as its exception.
runtime::Task<QString> loadedLocaleName(runtime::Future<std::shared_ptr<const AppLocalizations>> loading) {
    // Holding the shared pointer keeps the catalogue alive while its name is read.
    const auto loaded = co_await loading;
    co_return loaded->localeName();
}

class Delegate : public testing::VirtualTimeTest {};

TEST_F(Delegate, SupportsByLanguageAloneAndLoadsWithoutWaiting) {
    const auto &delegate = AppLocalizations::delegate();
    struct Case {
        AppLocale locale;
        bool supported;
    };
    // The last row passes a whole stem as the language. It is not split, so the language is
    // "zh_Hant" rather than "zh" and is not supported.
    const std::vector<Case> cases = {
        {AppLocale("zh", "Hant", "HK"), true}, {AppLocale("de", {}, "AT"), true}, {AppLocale("en"), true},
        {AppLocale("pt", {}, "BR"), false},    {AppLocale("in"), false},          {AppLocale("zh_Hant"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.locale.toString().toStdString());
        EXPECT_EQ(delegate.isSupported(c.locale), c.supported);
    }

    const auto loading = delegate.load(AppLocale("zh", "Hant", "HK"));
    // Asked before anything has run the event loop, so the future must already be complete when
    // load returns.
    EXPECT_TRUE(loading.isDone());
    EXPECT_EQ(velmor::testing::runToEnd(loadedLocaleName(loading)), QStringLiteral("zh_Hant"));

    // A locale the delegate would never be asked for fails the future, not the caller.
    std::optional<runtime::Future<std::shared_ptr<const AppLocalizations>>> failing;
    // The optional outlives the statement inside the macro, so the future can be examined
    // afterwards.
    EXPECT_NO_THROW(failing.emplace(delegate.load(AppLocale("pt", {}, "BR"))));
    EXPECT_TRUE(failing->isDone());
    // The error surfaces only here, when the future is awaited.
    EXPECT_THROW(velmor::testing::runToEnd(loadedLocaleName(*failing)), UnsupportedLocaleError);

    // A second kind of delegate, just complete enough to be compared with. Its load hands out a
    // future that nothing here completes, so it must not be awaited.
    struct OtherDelegate final : LocalizationsDelegate {
        bool isSupported(const AppLocale &) const override { return false; }
        runtime::Future<std::shared_ptr<const AppLocalizations>> load(const AppLocale &) const override {
            return runtime::Completer<std::shared_ptr<const AppLocalizations>>().future();
        }
        // Answers true, the opposite of what is expected below, so a result taken from the
        // argument instead of the delegate itself would show.
        bool shouldReload(const LocalizationsDelegate &) const override { return true; }
    } other;
    // Neither the same delegate nor one of another type makes the app's delegate ask for a reload.
    EXPECT_FALSE(delegate.shouldReload(delegate));
    EXPECT_FALSE(delegate.shouldReload(other));
}

// --- The catalogue in scope ----------------------------------------------------------------------------

class Scope : public testing::VirtualTimeTest {};

// The steps build on each other: scopes open, change and end in a fixed order, and the single
// breadcrumb from the beginning is counted again at the end.
TEST_F(Scope, NewestLivingScopeWinsAndNoneGivesEnglishWithAWarning) {
    // With no scope, maybeOf returns null and leaves no breadcrumb, while of falls back to English
    // and leaves one.
    EXPECT_EQ(AppLocalizations::maybeOf(), nullptr);
    EXPECT_EQ(AppLocalizations::of()->localeName(), QStringLiteral("en"));
    ASSERT_EQ(reporter.breadcrumbs.size(), 1u);
    EXPECT_EQ(reporter.breadcrumbs[0].level, runtime::BreadcrumbLevel::warning);

    // Kept in an optional so that reset can end this scope while the inner one, opened later, is
    // still alive.
    auto outer = std::make_optional<LocalizationScope>(catalogue(QStringLiteral("de")));
    EXPECT_EQ(AppLocalizations::of()->localeName(), QStringLiteral("de"));
    {
        auto inner = std::make_optional<LocalizationScope>(catalogue(QStringLiteral("ja")));
        EXPECT_EQ(AppLocalizations::of()->localeName(), QStringLiteral("ja"));
        // Swaps the catalogue of a living scope in place; its position among the scopes stays the
        // same.
        inner->setCatalogue(catalogue(QStringLiteral("fr")));
        EXPECT_EQ(AppLocalizations::of()->greeting(), QStringLiteral("Bonjour"));
        // The outer scope ending first leaves the inner one in force.
        outer.reset();
        EXPECT_EQ(AppLocalizations::maybeOf()->localeName(), QStringLiteral("fr"));
        // A scope holding null still counts as a scope: maybeOf gives English here, not null, and
        // no warning is added.
        inner->setCatalogue(nullptr);
        EXPECT_EQ(AppLocalizations::maybeOf()->localeName(), QStringLiteral("en"));
    }
    // The inner scope ended with its block and the outer one was reset before it, so nothing is
    // left in scope.
    EXPECT_EQ(AppLocalizations::maybeOf(), nullptr);
    EXPECT_EQ(reporter.breadcrumbs.size(), 1u); // warned only when nothing was in scope
}

// --- Message keys --------------------------------------------------------------------------------------

TEST(MessageText, OnlyTextsAndMethodsOfOneTextParameterByExactName) {
    // These two own the catalogues; the rows below hold raw pointers, so both must live until the
    // loop is done.
    const auto en = catalogue(QStringLiteral("en"));
    const auto traditional = catalogue(QStringLiteral("zh_Hant"));
    // An unset expected value means the key cannot be shown this way, which differs from a text
    // that is empty.
    struct Case {
        const AppLocalizations *catalogue;
        QString key;
        std::optional<QString> expected;
    };
    // Keys are compared letter by letter, so "Greeting" and "greetings" find nothing. Messages
    // with two parameters, a plural or a select are refused although the keys exist, since one
    // text argument cannot fill them. Traditional answers failedWith with the text it inherits
    // from Simplified.
    const std::vector<Case> cases = {
        {en.get(), "greeting", QStringLiteral("Hello")},
        {en.get(), "failedWith", QStringLiteral("Failed: arg")},
        {en.get(), "socialAccountExists", QStringLiteral("An account already exists")}, // argument dropped
        {traditional.get(), "failedWith", QString::fromUtf8("失败：arg")},
        {en.get(), "connectingTo", std::nullopt}, // two parameters
        {en.get(), "itemCount", std::nullopt},    // plural
        {en.get(), "deviceTitle", std::nullopt},  // select
        {en.get(), "Greeting", std::nullopt},
        {en.get(), "greetings", std::nullopt},
        {en.get(), "", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key.toStdString());
        // The same argument goes to each key, including those whose message has no place for it.
        EXPECT_EQ(c.catalogue->messageText(c.key, QStringLiteral("arg")), c.expected);
    }
}

} // namespace
} // namespace velmor
