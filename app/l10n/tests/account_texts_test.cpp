// The sign-in and account texts of the app's catalogue in every language: the counts and cases
// their plural and select texts choose, the quotation marks and punctuation each language uses,
// the link markup of registration, the wording every language keeps, and the message codes that
// these texts answer.

#include "l10n/app_localizations.h"
#include "l10n/localize_message.h"
#include "l10n/message_code.h"

#include "testing/qt_printers.h"

#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

namespace velmor {
namespace {

using Text = std::function<QString(const AppLocalizations &)>;

// The languages by the names that localeOfArbStem reads. Tests that loop over this list cover a
// new language as soon as its name is added, but quoteStyles must then get a row too, or its size
// check fails.
const QStringList kStems = {"en", "ar", "de", "es", "fr", "ja", "pl", "zh", "zh_Hant"};

// Passing *catalogue(stem) straight into a call works because the temporary pointer lives until
// the full expression ends. A longer use has to hold the pointer in a variable, as the loops below
// do with l.
std::shared_ptr<const AppLocalizations> catalogue(const QString &stem) {
    return lookupAppLocalizations(localeOfArbStem(stem));
}

// These three end sentences with "。" and write the digit in the text for a single device, so two
// tests below choose what they expect by it.
bool isCjk(const QString &stem) {
    return stem == u"ja" || stem == u"zh" || stem == u"zh_Hant";
}

// The settings tab's name and the welcome screen's button belong to another group of texts; the
// checks that compare with them run once that group is part of the catalogue.
template<typename Catalogue>
std::optional<QString> settingsTabName(const Catalogue &l) {
    // The condition depends on the template parameter, so for a catalogue without the method this
    // branch is discarded. In an ordinary function with a fixed type the same call would be a
    // build error.
    if constexpr (requires { l.navSettings(); }) {
        return l.navSettings();
    } else {
        return std::nullopt;
    }
}

template<typename Catalogue>
std::optional<QString> welcomeContinueText(const Catalogue &l) {
    if constexpr (requires { l.welcomeContinue(); }) {
        return l.welcomeContinue();
    } else {
        return std::nullopt;
    }
}

struct TextCase {
    QString stem;
    const char *what;
    Text text;
    QString expected;
};

void expectTexts(const std::vector<TextCase> &cases) {
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stem.toStdString() + ": " + c.what);
        EXPECT_EQ(c.text(*catalogue(c.stem)), c.expected);
    }
}

// --- Plural ---------------------------------------------------------------------------------------

Text expiresIn(qint64 minutes) {
    // Captures the number by value, since the returned function is called after this one has
    // ended.
    return [minutes](const AppLocalizations &l) { return l.signInDeviceExpiresIn(minutes); };
}

Text locations(qint64 count) {
    return [count](const AppLocalizations &l) { return l.deviceLocationCount(count); };
}

// Rows sit at the borders of the plural categories. In Polish the last digit decides, except in
// the teens: 2 is few, 12 is many although it ends in 2, and 22 is few again. In Arabic 0, 1 and 2
// each have a category, then the last two digits decide: 3 to 10 are few, 11 to 99 are many, and
// 100, whose last two digits are 0, is other. Japanese and Chinese have one form, so only the
// number changes.
TEST(AccountTexts, CodeExpiryChoosesItsFormByTheMinutesLeft) {
    expectTexts({
        {"en", "1", expiresIn(1), "The code ends in 1 minute."},
        {"en", "2", expiresIn(2), "The code ends in 2 minutes."},
        {"en", "10", expiresIn(10), "The code ends in 10 minutes."},
        {"de", "1", expiresIn(1), "Der Code läuft in 1 Minute ab."},
        {"de", "5", expiresIn(5), "Der Code läuft in 5 Minuten ab."},
        {"es", "1", expiresIn(1), "El código caduca en 1 minuto."},
        {"es", "3", expiresIn(3), "El código caduca en 3 minutos."},
        {"fr", "1", expiresIn(1), "Le code expire dans 1 minute."},
        {"fr", "2", expiresIn(2), "Le code expire dans 2 minutes."},
        {"ja", "1", expiresIn(1), "コードはあと1分で期限切れになります。"},
        {"ja", "7", expiresIn(7), "コードはあと7分で期限切れになります。"},
        {"zh", "1", expiresIn(1), "代码将在1分钟后失效。"},
        {"zh", "9", expiresIn(9), "代码将在9分钟后失效。"},
        {"zh_Hant", "1", expiresIn(1), "代碼將在1分鐘後失效。"},
        {"pl", "one", expiresIn(1), "Kod wygaśnie za 1 minutę."},
        {"pl", "few", expiresIn(2), "Kod wygaśnie za 2 minuty."},
        {"pl", "many", expiresIn(5), "Kod wygaśnie za 5 minut."},
        {"pl", "many for the teens", expiresIn(12), "Kod wygaśnie za 12 minut."},
        {"pl", "few again", expiresIn(22), "Kod wygaśnie za 22 minuty."},
        {"ar", "zero", expiresIn(0), "ينتهي الرمز خلال 0 دقيقة."},
        {"ar", "one, without a digit", expiresIn(1), "ينتهي الرمز خلال دقيقة واحدة."},
        {"ar", "two, without a digit", expiresIn(2), "ينتهي الرمز خلال دقيقتين."},
        {"ar", "few", expiresIn(3), "ينتهي الرمز خلال 3 دقائق."},
        {"ar", "few up to ten", expiresIn(10), "ينتهي الرمز خلال 10 دقائق."},
        {"ar", "many", expiresIn(11), "ينتهي الرمز خلال 11 دقيقة."},
        {"ar", "other", expiresIn(100), "ينتهي الرمز خلال 100 دقيقة."},
    });
}

// Adds cases that the minutes do not reach. French counts 0 as one, hence the singular "0
// emplacement". Spanish and French have a many category for whole millions, which puts "de" or
// "d’" before the noun; 1000000 is the smallest number that selects it. Polish 25 is many because
// it ends in 5, and Arabic 99 is the last of the many range before 100 turns to other.
TEST(AccountTexts, LocationCountChoosesItsFormByTheCount) {
    expectTexts({
        {"en", "0", locations(0), "0 locations"},
        {"en", "1", locations(1), "1 location"},
        {"en", "2", locations(2), "2 locations"},
        {"de", "1", locations(1), "1 Standort"},
        {"de", "4", locations(4), "4 Standorte"},
        {"es", "one", locations(1), "1 ubicación"},
        {"es", "other", locations(2), "2 ubicaciones"},
        {"es", "many", locations(1000000), "1000000 de ubicaciones"},
        {"fr", "0 is one in French", locations(0), "0 emplacement"},
        {"fr", "one", locations(1), "1 emplacement"},
        {"fr", "other", locations(2), "2 emplacements"},
        {"fr", "many", locations(1000000), "1000000 d’emplacements"},
        {"ja", "1", locations(1), "1か所"},
        {"ja", "3", locations(3), "3か所"},
        {"zh", "2", locations(2), "2个位置"},
        {"zh_Hant", "2", locations(2), "2個位置"},
        {"pl", "one", locations(1), "1 lokalizacja"},
        {"pl", "few 2", locations(2), "2 lokalizacje"},
        {"pl", "few 3", locations(3), "3 lokalizacje"},
        {"pl", "few 4", locations(4), "4 lokalizacje"},
        {"pl", "few 22", locations(22), "22 lokalizacje"},
        {"pl", "many 5", locations(5), "5 lokalizacji"},
        {"pl", "many 12", locations(12), "12 lokalizacji"},
        {"pl", "many 13", locations(13), "13 lokalizacji"},
        {"pl", "many 14", locations(14), "14 lokalizacji"},
        {"pl", "many 25", locations(25), "25 lokalizacji"},
        {"ar", "zero", locations(0), "لا مواقع"},
        {"ar", "one", locations(1), "موقع واحد"},
        {"ar", "two", locations(2), "موقعان"},
        {"ar", "few 3", locations(3), "3 مواقع"},
        {"ar", "few 10", locations(10), "10 مواقع"},
        {"ar", "many 11", locations(11), "11 موقعًا"},
        {"ar", "many 99", locations(99), "99 موقعًا"},
        {"ar", "other", locations(100), "100 موقع"},
    });
}

// Some numbers need a text of their own beside the plural categories. French shows why: 0 falls
// into the same category as 1, yet the text for 1 speaks of "votre seul appareil", so 0 has a
// separate sentence about all devices, without a number.
TEST(AccountTexts, SignOutOfAllDevicesChoosesItsFormByTheCount) {
    struct Case {
        QString stem;
        qint64 count;
        QString fragment; // words only the expected form holds
    };
    // The Arabic row for 100 ends in a comma because the noun for 11 begins with the same letters;
    // without the comma a wrongly chosen form would match as well. The full stop in the French and
    // Arabic rows for 0 shows that no count follows.
    const std::vector<Case> cases = {
        {"en", 1, "This will sign out your 1 registered device. You will need to sign in again on it."},
        {"en", 2, "This will sign out all 2 registered devices, including this one."},
        {"de", 1, "dein einziges registriertes Gerät"},
        {"de", 3, "alle 3 registrierten Geräte"},
        {"es", 1, "tu único dispositivo registrado"},
        {"es", 4, "los 4 dispositivos registrados"},
        {"es", 1000000, "los 1000000 de dispositivos registrados"},
        {"fr", 0, "tous les appareils enregistrés."},
        {"fr", 1, "votre seul appareil enregistré"},
        {"fr", 2, "les 2 appareils enregistrés"},
        {"fr", 1000000, "les 1000000 d’appareils enregistrés"},
        {"pl", 1, "swoje jedyne zarejestrowane urządzenie"},
        {"pl", 3, "wszystkie 3 zarejestrowane urządzenia"},
        {"pl", 5, "wszystkie 5 zarejestrowanych urządzeń"},
        {"pl", 22, "wszystkie 22 zarejestrowane urządzenia"},
        {"ar", 0, "من جميع الأجهزة المسجّلة."},
        {"ar", 1, "من جهازك المسجّل الوحيد"},
        {"ar", 2, "من جهازيك المسجّلين كليهما"},
        {"ar", 3, "وعددها 3 أجهزة"},
        {"ar", 11, "وعددها 11 جهازًا"},
        {"ar", 100, "وعددها 100 جهاز،"},
        {"ja", 1, "登録済みの1台のデバイスから"}, // an exact form for 1 although Japanese has no one
        {"ja", 2, "登録済みの2台すべてのデバイスから"},
        {"zh", 1, "已注册的1台设备"},
        {"zh", 2, "全部2台已注册设备"},
        {"zh_Hant", 1, "已註冊的1部裝置"},
        {"zh_Hant", 2, "全部2部已註冊裝置"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stem.toStdString() + " " + std::to_string(c.count));
        const QString text = catalogue(c.stem)->devicesSignOutAllBody(c.count);
        EXPECT_TRUE(text.contains(c.fragment)) << text.toStdString();
    }
}

TEST(AccountTexts, FixedFormsWriteTheDigitOnlyWhereTheLanguageDoes) {
    static const QRegularExpression digit(QStringLiteral("[0-9]"));
    for (const auto &stem : kStems) {
        SCOPED_TRACE(stem.toStdString());
        const auto l = catalogue(stem);
        // The single-device form speaks of one device; English and the CJK languages write the 1.
        const QString single = l->devicesSignOutAllBody(1);
        const bool writesOne = stem == u"en" || isCjk(stem);
        // For the languages that use words, this forbids any digit. For the others it would accept
        // a wrong digit, so the next check asks for the 1 itself.
        EXPECT_EQ(single.contains(digit), writesOne) << single.toStdString();
        EXPECT_EQ(single.contains(QLatin1Char('1')), writesOne);
        // Every form with a count shows it in plain digits.
        for (const qint64 count : {3, 7, 11, 25, 1234567}) {
            // The counts leave out 0, 1 and 2, which some languages write in words, as Arabic does
            // with "موقعان" for 2. QString::number adds no group separators, so for 1234567 a text
            // with "1,234,567" would fail.
            const QString digits = QString::number(count);
            EXPECT_TRUE(l->devicesSignOutAllBody(count).contains(digits)) << count;
            EXPECT_TRUE(l->deviceLocationCount(count).contains(digits)) << count;
            EXPECT_TRUE(l->signInDeviceExpiresIn(count).contains(digits)) << count;
        }
    }
}

// --- Select ---------------------------------------------------------------------------------------

TEST(AccountTexts, DeviceKindAndEnvironmentChooseTheirCases) {
    // The English rows fix the words. The loop after them fixes which case a value selects in each
    // language by comparing texts with each other, and so needs no translations here.
    expectTexts({
        {"en", "phone", [](auto &l) { return l.signInDeviceTitle("phone"); }, "Approve this phone"},
        {"en", "tablet", [](auto &l) { return l.signInDeviceTitle("tablet"); }, "Approve this tablet"},
        {"en", "computer", [](auto &l) { return l.signInDeviceTitle("computer"); }, "Approve this computer"},
        {"en", "beta", [](auto &l) { return l.signInApproveDeviceEnvironmentMismatch("beta"); },
         "This device is signing in to beta. Switch to that environment in Settings, then open the link again."},
        {"en", "production", [](auto &l) { return l.signInApproveDeviceEnvironmentMismatch("production"); },
         "This device is signing in to production. Switch to that environment in Settings, then open the link "
         "again."},
    });
    for (const auto &stem : kStems) {
        SCOPED_TRACE(stem.toStdString());
        const auto l = catalogue(stem);
        const QString phone = l->signInDeviceTitle("phone");
        const QString tablet = l->signInDeviceTitle("tablet");
        const QString computer = l->signInDeviceTitle("computer");
        // The three texts must differ first; if two were the same, the comparisons below could
        // pass with the wrong case chosen.
        EXPECT_NE(phone, tablet);
        EXPECT_NE(phone, computer);
        EXPECT_NE(tablet, computer);
        // A value may carry the name of its type: what stands before the dot is left out, so
        // "DeviceKind.tablet" selects the tablet case.
        EXPECT_EQ(l->signInDeviceTitle("DeviceKind.tablet"), tablet);
        EXPECT_EQ(l->signInDeviceTitle("DeviceKind.phone"), phone);
        // Values without a case of their own fall back to the computer text. "Phone" shows that
        // letter case counts, and "phone.x" that a known word before the dot does not help.
        for (const char *other : {"tv", "", "Phone", "phone.x"}) {
            EXPECT_EQ(l->signInDeviceTitle(other), computer) << other;
        }

        const QString beta = l->signInApproveDeviceEnvironmentMismatch("beta");
        const QString production = l->signInApproveDeviceEnvironmentMismatch("production");
        EXPECT_NE(beta, production);
        EXPECT_EQ(l->signInApproveDeviceEnvironmentMismatch("Environment.beta"), beta);
        // Here production is the fallback, so "BETA" in capitals gives the production text and not
        // the beta one.
        for (const char *other : {"staging", "", "BETA"}) {
            EXPECT_EQ(l->signInApproveDeviceEnvironmentMismatch(other), production) << other;
        }
    }
}

// --- Quotation marks and punctuation ------------------------------------------------------------------

struct Quotes {
    QString stem;
    // Both marks are empty for English, where names stand bare, and the path test then needs
    // another way to find where a name begins and ends.
    QString open;
    QString close;
    QString menuSeparator; // between two names of a menu path
};

// The marks are easy to mix up: German and Polish open alike but close with different characters,
// and the Polish closing mark is also the one used for zh. The French marks include the narrow
// no-break space on their inner side, so a text with an ordinary space there does not match.
const std::vector<Quotes> &quoteStyles() {
    static const std::vector<Quotes> styles = {
        {"en", "", "", " > "},
        {"ar", "«", "»", " > "},
        {"de", "„", "“", " > "},
        {"es", "«", "»", " > "},
        {"fr", "«\u202f", "\u202f»", " > "},
        {"ja", "「", "」", ">"},
        {"pl", "„", "”", " > "},
        {"zh", "“", "”", ">"},
        {"zh_Hant", "「", "」", ">"},
    };
    return styles;
}

TEST(AccountTexts, NamedButtonsAndMenuPathsStandInTheLanguagesQuotationMarks) {
    // Stops the test when a language was added to kStems without its marks; otherwise the loop
    // would pass over it silently. The numbers are compared, not the names.
    ASSERT_EQ(quoteStyles().size(), static_cast<size_t>(kStems.size()));
    for (const auto &style : quoteStyles()) {
        SCOPED_TRACE(style.stem.toStdString());
        const auto l = catalogue(style.stem);

        // The browser sheet names its own button word for word.
        const QString button = style.open + l->desktopSocialOpenAgain() + style.close;
        EXPECT_TRUE(l->desktopSocialBrowserFailed().contains(button)) << l->desktopSocialBrowserFailed().toStdString();

        // The code screen names the settings tab, then the entry that approves devices.
        const QString name = style.open.isEmpty() ? QStringLiteral("(\\S+)")
                                                  : QRegularExpression::escape(style.open) + QStringLiteral("(.+?)") +
                                                        QRegularExpression::escape(style.close);
        // Finds the settings tab's name by what surrounds it. In German the pattern is „(.+?)“,
        // the separator, then the title of the device entry in the same marks. Without marks, as
        // in English, the name is a run of characters without spaces before " > ". The literal
        // parts are escaped because a title or mark could hold a character with a meaning in
        // regular expressions.
        const QRegularExpression path(name + QRegularExpression::escape(style.menuSeparator + style.open +
                                                                        l->signInAddDeviceTitle() + style.close));
        const QString intro = l->signInDeviceIntro();
        const auto match = path.match(intro);
        ASSERT_TRUE(match.hasMatch()) << intro.toStdString();
        if (const auto settings = settingsTabName(*l)) {
            EXPECT_EQ(match.captured(1), *settings);
        } else {
            // While the tab's name cannot be asked for, it is enough that the path names
            // something.
            EXPECT_FALSE(match.captured(1).trimmed().isEmpty());
        }
    }
}

TEST(AccountTexts, DeviceDetailsDatesAndQuestionsFollowTheLanguagesPunctuation) {
    const auto details = [](auto &l) { return l.deviceDetails("A", "B"); };
    const auto thisDevice = [](auto &l) { return l.deviceDetailsThisDevice("A", "B"); };
    const auto lastUsedOn = [](auto &l) { return l.deviceLastUsedOn("12 Mar 2025"); };
    const auto removeTitle = [](auto &l) { return l.deviceRemoveConfirmTitle("Pixel 8"); };
    expectTexts({
        {"en", "details", details, "A · B"},
        {"en", "this device", thisDevice, "This device · A · B"},
        {"en", "last used on", lastUsedOn, "Last used: 12 Mar 2025"},
        {"en", "remove?", removeTitle, "Remove Pixel 8?"},
        {"ar", "details", details, "A · B"},
        {"ar", "this device", thisDevice, "هذا الجهاز · A · B"},
        {"ar", "last used on", lastUsedOn, "آخر استخدام: 12 Mar 2025"},
        {"ar", "remove? ends in the Arabic question mark", removeTitle, "هل تريد إزالة Pixel 8؟"},
        {"de", "details", details, "A · B"},
        {"de", "last used on", lastUsedOn, "Zuletzt verwendet: 12 Mar 2025"},
        {"de", "remove? puts the name first", removeTitle, "Pixel 8 entfernen?"},
        {"es", "this device", thisDevice, "Este dispositivo · A · B"},
        {"es", "remove? opens with the inverted mark", removeTitle, "¿Eliminar Pixel 8?"},
        {"fr", "this device", thisDevice, "Cet appareil · A · B"},
        {"fr", "last used on: a narrow no-break space before the colon", lastUsedOn,
         "Dernière utilisation\u202f: 12 Mar 2025"},
        {"fr", "remove? a narrow no-break space before the mark", removeTitle, "Supprimer Pixel 8\u202f?"},
        {"ja", "details: the katakana middle dot, no spaces", details, "A・B"},
        {"ja", "this device", thisDevice, "このデバイス・A・B"},
        {"ja", "last used on: a full-width colon", lastUsedOn, "最終使用：12 Mar 2025"},
        {"ja", "remove? puts the name first", removeTitle, "Pixel 8を削除しますか？"},
        {"pl", "details", details, "A · B"},
        {"pl", "remove?", removeTitle, "Usunąć Pixel 8?"},
        {"zh", "details", details, "A · B"},
        {"zh", "last used on: a full-width colon", lastUsedOn, "上次使用：12 Mar 2025"},
        {"zh", "remove?", removeTitle, "移除Pixel 8？"},
        {"zh_Hant", "details", details, "A · B"},
        {"zh_Hant", "this device", thisDevice, "本裝置 · A · B"},
        {"zh_Hant", "last used on", lastUsedOn, "上次使用：12 Mar 2025"},
        {"zh_Hant", "remove?", removeTitle, "要移除Pixel 8嗎？"},
    });
}

TEST(AccountTexts, EachLanguagePlacesTheArgumentWhereItsSentenceNeedsIt) {
    const QString address = QStringLiteral("ana@example.org");
    struct Case {
        QString stem;
        const char *what;
        Text text;
        QString start;
    };
    // Covers sentences that begin with their argument. A fixed beginning with the argument added
    // behind it could not produce them, so the argument's place has to belong to each translation.
    const std::vector<Case> cases = {
        {"ja", "the code message opens with the address", [&](auto &l) { return l.emailAuthCodeBody(address); },
         address},
        {"ja", "the reset message opens with the address", [&](auto &l) { return l.resetPasswordSentBody(address); },
         address},
        {"zh", "the resend wait opens with the number", [](auto &l) { return l.emailAuthResendWait(42); }, "42"},
        {"zh_Hant", "the resend wait opens with the number", [](auto &l) { return l.emailAuthResendWait(42); }, "42"},
        {"en", "the approved device's name opens its sentence",
         [](auto &l) { return l.approveTvApprovedBodyNamed("Kitchen TV"); }, "Kitchen TV signs in"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stem.toStdString() + ": " + c.what);
        const QString text = c.text(*catalogue(c.stem));
        EXPECT_TRUE(text.startsWith(c.start)) << text.toStdString();
    }
    // German joins the service's name to its word for account.
    EXPECT_TRUE(catalogue("de")->socialAccountNotFound("Apple").contains(QStringLiteral("Apple-Konto")));
}

// --- Link markup ----------------------------------------------------------------------------------

struct Links {
    // Grows together with texts, so equal positions belong together. After an error the two hold
    // the pairs completed before it.
    QStringList tags;
    QStringList texts;
    QString error; // empty when the markup is sound
};

// The markup the linked-text control reads: <name>text</name> pairs, neither nested nor crossed,
// and no other angle brackets.
Links parseLinks(const QString &text) {
    // Accepts only letters between the brackets, with "/" captured apart to tell a closing tag. A
    // tag with a space in it is thus no tag here and is caught by the stray bracket check at the
    // end.
    static const QRegularExpression tag(QStringLiteral("<(/?)([A-Za-z]+)>"));
    Links links;
    // Name of the tag now open, empty between pairs. One name is enough, with no stack, because a
    // second opening tag is already an error.
    QString open;
    qsizetype textStart = 0;
    auto it = tag.globalMatch(text);
    while (it.hasNext()) {
        const auto match = it.next();
        const QString name = match.captured(2);
        if (match.captured(1).isEmpty()) {
            if (!open.isEmpty()) {
                links.error = QStringLiteral("<%1> inside <%2>").arg(name, open);
                return links;
            }
            open = name;
            textStart = match.capturedEnd();
        } else {
            // Catches two faults at once. When terms is open and privacy closes, the names differ;
            // when terms closes with nothing open, this is empty and cannot equal a name of at
            // least one letter.
            if (open != name) {
                links.error = QStringLiteral("</%1> closes %2")
                                  .arg(name, open.isEmpty() ? QStringLiteral("nothing") : "<" + open + ">");
                return links;
            }
            links.tags << name;
            // With "x" between an opening and a closing tag named a, textStart is 3 and the
            // closing tag starts at 4, so one character is kept.
            links.texts << text.mid(textStart, match.capturedStart() - textStart);
            open.clear();
        }
    }
    if (!open.isEmpty()) {
        links.error = QStringLiteral("<%1> is not closed").arg(open);
    } else if (QString(text).remove(tag).contains(QRegularExpression(QStringLiteral("[<>]")))) {
        // Looks at a copy of the text with its tags cut out: a bracket that is left belongs to no
        // tag, as the ">" in "Terms > more".
        links.error = QStringLiteral("a stray angle bracket");
    }
    return links;
}

// The registration test would prove nothing if parseLinks accepted everything, so the ways of
// breaking the markup get a case here: not closed, closing nothing, closing another name, nested,
// a loose bracket, a space inside the tag. What is compared is whether an error is set, not its
// wording.
TEST(AccountTexts, TheLinkCheckerFindsBrokenMarkup) {
    struct Case {
        const char *text;
        bool sound;
    };
    const std::vector<Case> cases = {
        {"I agree to the <terms>Terms</terms>.", true},
        {"<a>x</a> and <b>y</b>", true},
        {"I agree to the <terms>Terms.", false},
        {"I agree to the Terms</terms>.", false},
        {"<terms>Terms</privacy>", false},
        {"<terms><privacy>x</privacy></terms>", false},
        {"<terms>Terms</terms> > more", false},
        {"<terms >Terms</terms>", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(parseLinks(QString::fromUtf8(c.text)).error.isEmpty(), c.sound) << c.text;
    }
}

TEST(AccountTexts, RegistrationLinksKeepTheirTagsInEveryLanguage) {
    const std::vector<std::pair<const char *, Text>> keys = {
        {"registerTermsConsent", [](auto &l) { return l.registerTermsConsent(); }},
        {"registerPrivacyInfo", [](auto &l) { return l.registerPrivacyInfo(); }},
    };
    const auto en = catalogue("en");
    for (const auto &[key, text] : keys) {
        const Links english = parseLinks(text(*en));
        ASSERT_TRUE(english.error.isEmpty()) << key;
        // Exactly one link in each text. With none, the other languages could match an empty list
        // and the loop would check nothing.
        ASSERT_EQ(english.tags.size(), 1) << key;
        for (const auto &stem : kStems) {
            SCOPED_TRACE(stem.toStdString() + ": " + key);
            const QString shown = text(*catalogue(stem));
            const Links links = parseLinks(shown);
            EXPECT_TRUE(links.error.isEmpty()) << links.error.toStdString() << " in " << shown.toStdString();
            // Tag names are part of the markup and must not be translated; a tag renamed in one
            // language fails here although its pair is sound.
            EXPECT_EQ(links.tags, english.tags);
            for (const auto &linkText : links.texts) {
                // parseLinks accepts a pair with nothing between its tags, so a link without words
                // has to be found here.
                EXPECT_FALSE(linkText.trimmed().isEmpty());
            }
        }
    }
}

// --- Wording every language keeps ------------------------------------------------------------------------

bool holdsNumber(const QString &text, int number) {
    // Looks for the number on its own: 6 is not found in 60 or 16, because a digit may stand
    // neither before nor behind it. Letters and signs may, so "6-digit" counts.
    return text.contains(QRegularExpression(QStringLiteral("(?<![0-9])%1(?![0-9])").arg(number)));
}

TEST(AccountTexts, EveryLanguageKeepsTheFixedNumbersSamplesAndLines) {
    static const QRegularExpression sampleAddress(QStringLiteral("^[a-z]+@example\\.com$"));
    for (const auto &stem : kStems) {
        SCOPED_TRACE(stem.toStdString());
        const auto l = catalogue(stem);

        const QString sample = l->loginEmailPlaceholder();
        EXPECT_TRUE(sampleAddress.match(sample).hasMatch()) << sample.toStdString();
        const QString fullStop = isCjk(stem) ? QStringLiteral("。") : QStringLiteral(".");
        // Ties the error text to the placeholder: the message must end with the same sample
        // address, followed by the full stop of its language.
        EXPECT_TRUE(l->emailAuthEmailInvalid().endsWith(sample + fullStop)) << l->emailAuthEmailInvalid().toStdString();

        // The code message is listed twice, for the 6 digits of the code and the 10 minutes it
        // works. Its sample address holds no digit, so it cannot supply either number by accident.
        const std::vector<std::pair<QString, int>> numbers = {
            {l->emailAuthCodeIncomplete(), 6},
            {l->emailAuthCodeLabel(), 6},
            {l->emailAuthSignInBody(), 6},
            {l->signInEmailCodeSubtitle(), 6},
            {l->emailAuthCodeBody("x@example.org"), 6},
            {l->emailAuthCodeBody("x@example.org"), 10},
            {l->loginTooManyAttempts(), 60},
            {l->signInApproveDeviceCodeMissing(), 8},
            {l->passwordRuleError(), 12},
        };
        for (const auto &[text, number] : numbers) {
            EXPECT_TRUE(holdsNumber(text, number)) << number << " in " << text.toStdString();
        }

        // A line break at the end would make a third, empty part, so the text must have one break
        // and no more.
        const QStringList lines = l->registerSuccessSubtitle().split(QLatin1Char('\n'));
        ASSERT_EQ(lines.size(), 2) << l->registerSuccessSubtitle().toStdString();
        EXPECT_FALSE(lines[0].trimmed().isEmpty());
        EXPECT_FALSE(lines[1].trimmed().isEmpty());

        // Buttons and titles that carry the words of another text.
        EXPECT_EQ(l->emailAuthSignInButton(), l->loginSignInButton());
        EXPECT_EQ(l->signInMethodsTitle(), l->loginTitle());
        if (const auto welcome = welcomeContinueText(*l)) {
            EXPECT_EQ(l->emailAuthContinueButton(), *welcome);
        }
    }
}

TEST(AccountTexts, ArgumentsGoInBareAndUnchanged) {
    // Holds "{x}" and "%1", which look like places for arguments in a message pattern and in
    // QString::arg. A method that read its argument as a pattern could change or lose them, and
    // the whole string would no longer be found.
    const QString arg = QStringLiteral("Arg {x} 100%1");
    const std::vector<std::pair<const char *, Text>> methods = {
        {"emailAuthCodeBody", [&](auto &l) { return l.emailAuthCodeBody(arg); }},
        {"emailAuthConfirmBanner", [&](auto &l) { return l.emailAuthConfirmBanner(arg); }},
        {"desktopSocialHint", [&](auto &l) { return l.desktopSocialHint(arg); }},
        {"socialAccountNotFound", [&](auto &l) { return l.socialAccountNotFound(arg); }},
        {"socialContactRequired", [&](auto &l) { return l.socialContactRequired(arg); }},
        {"socialSignupDisabled", [&](auto &l) { return l.socialSignupDisabled(arg); }},
        {"tvCodeSemanticLabel", [&](auto &l) { return l.tvCodeSemanticLabel(arg); }},
        {"approveTvSignedInAs", [&](auto &l) { return l.approveTvSignedInAs(arg); }},
        {"approveTvApprovedBodyNamed", [&](auto &l) { return l.approveTvApprovedBodyNamed(arg); }},
        {"resetPasswordSentBody", [&](auto &l) { return l.resetPasswordSentBody(arg); }},
        {"deviceLastUsedOn", [&](auto &l) { return l.deviceLastUsedOn(arg); }},
        {"deviceRemoveConfirmTitle", [&](auto &l) { return l.deviceRemoveConfirmTitle(arg); }},
        {"deviceDetails", [&](auto &l) { return l.deviceDetails(arg, arg); }},
        {"deviceDetailsThisDevice", [&](auto &l) { return l.deviceDetailsThisDevice(arg, arg); }},
    };
    for (const auto &stem : kStems) {
        const auto l = catalogue(stem);
        for (const auto &[key, text] : methods) {
            SCOPED_TRACE(stem.toStdString() + ": " + key);
            const QString shown = text(*l);
            // Searches the whole text, since the argument's place differs between languages. The
            // two characters checked next, U+2068 and U+2069, are Unicode's first strong isolate
            // and the mark that ends it; both are invisible, so a failure would be hard to see in
            // the printed text.
            EXPECT_TRUE(shown.contains(arg)) << shown.toStdString();
            // None of these texts is among the few that isolate their argument.
            EXPECT_FALSE(shown.contains(QChar(0x2068)) || shown.contains(QChar(0x2069)));
        }
    }
}

TEST(AccountTexts, EnglishTextsAroundTheirArguments) {
    // The wait has no plural form, so 30 and 1 both end in "s". The details row feeds two other
    // texts of the same catalogue, "Last used: Today" and "1 location", into a third, which shows
    // that they fit together with their separators.
    expectTexts({
        {"en", "resend wait, 30", [](auto &l) { return l.emailAuthResendWait(30); }, "Send a new code in 30 s"},
        {"en", "resend wait, 1: the same form", [](auto &l) { return l.emailAuthResendWait(1); },
         "Send a new code in 1 s"},
        {"en", "code body", [](auto &l) { return l.emailAuthCodeBody("ana@example.org"); },
         "We sent a 6-digit code to ana@example.org. It works for 10 minutes."},
        {"en", "confirm banner", [](auto &l) { return l.emailAuthConfirmBanner("ana@example.org"); },
         "Confirm your email: we sent a link to ana@example.org. Click it to keep your account on this device."},
        {"en", "browser hint", [](auto &l) { return l.desktopSocialHint("Google"); },
         "Sign in with Google in the browser window that opened, then approve this device."},
        {"en", "no account yet", [](auto &l) { return l.socialAccountNotFound("Apple"); },
         "No VelmorVPN account uses this Apple account yet. Create an account to continue."},
        {"en", "no verified address", [](auto &l) { return l.socialContactRequired("Google"); },
         "Google did not share a verified email address. Sign in with your password, or sign up with your email "
         "address."},
        {"en", "sign-up closed", [](auto &l) { return l.socialSignupDisabled("Apple"); },
         "Sign-up with Apple is not available right now. Create your account with your email instead."},
        {"en", "spoken code", [](auto &l) { return l.tvCodeSemanticLabel("K 7 Q 2"); }, "Sign-in code K 7 Q 2"},
        {"en", "approved device", [](auto &l) { return l.approveTvApprovedBodyNamed("Kitchen TV"); },
         "Kitchen TV signs in within a few seconds."},
        {"en", "details line of this device",
         [](auto &l) { return l.deviceDetailsThisDevice(l.deviceLastUsedToday(), l.deviceLocationCount(1)); },
         "This device · Last used: Today · 1 location"},
        {"en", "registration, two lines", [](auto &l) { return l.registerSuccessSubtitle(); },
         "Please confirm your email\n(don't forget to check the spam folder)"},
    });
}

// --- Traditional Chinese and message codes --------------------------------------------------------

TEST(AccountTexts, TraditionalChineseShowsTheSimplifiedLastUseTexts) {
    const auto zh = catalogue("zh");
    const auto hant = catalogue("zh_Hant");
    // Compared with each other and not with fixed words, so after a change to one of these in zh
    // the test still asks that zh_Hant show the same.
    const std::vector<std::pair<const char *, Text>> shared = {
        {"deviceLastUsedToday", [](auto &l) { return l.deviceLastUsedToday(); }},
        {"deviceLastUsedYesterday", [](auto &l) { return l.deviceLastUsedYesterday(); }},
        {"deviceLastUsedOn", [](auto &l) { return l.deviceLastUsedOn("3月12日"); }},
        {"deviceNotUsedYet", [](auto &l) { return l.deviceNotUsedYet(); }},
        {"deviceUnknownId", [](auto &l) { return l.deviceUnknownId(); }},
        {"deviceDetails", [](auto &l) { return l.deviceDetails("A", "B"); }},
    };
    for (const auto &[key, text] : shared) {
        EXPECT_EQ(text(*hant), text(*zh)) << key;
    }
    // Everything else is written in the Traditional script.
    EXPECT_NE(hant->loginSignInButton(), zh->loginSignInButton());
    // Without such differences the loop above would also pass if zh_Hant were simply answered with
    // the zh catalogue. Here "2個位置" stands against "2个位置".
    EXPECT_NE(hant->deviceLocationCount(2), zh->deviceLocationCount(2));
}

TEST(AccountTexts, SignInAndAccountCodesShowTheirTextsInEveryLanguage) {
    // Picks codes by the start of their name. The capital letter after it keeps out longer words:
    // "tv" matches tvSignInBusy, but not a name that goes on in small letters.
    static const QRegularExpression ours(QStringLiteral("^(auth|login|social|tv|register|resetPassword)[A-Z]"));
    const QString service = QStringLiteral("Zeta ID"); // a name no text holds of its own
    int codes = 0;
    for (const auto code : allMessageCodes()) {
        const QString name = messageCodeName(code);
        if (!ours.match(name).hasMatch()) {
            continue;
        }
        ++codes;
        for (const auto &stem : kStems) {
            SCOPED_TRACE(stem.toStdString() + ": " + name.toStdString());
            const auto l = catalogue(stem);
            // Asks the catalogue directly by name, to have a text to compare the token's result
            // with. The service is passed for codes without an argument too, to see that they
            // ignore it.
            const auto text = l->messageText(name, service);
            ASSERT_TRUE(text.has_value());
            // The code travels as "@name|Zeta ID" and must come back as the same text. The check
            // after it works in both directions: the three social codes whose flag is true must
            // show the service, and the other 28 must not.
            EXPECT_EQ(localizeMessage(messageToken(code, service), *l), *text);
            // The service's name shows only in the texts made for it.
            EXPECT_EQ(text->contains(service), messageCodeTakesArgument(code)) << text->toStdString();
        }
    }
    // Guards against a filter that matches too little. The 31 are 5 auth, 2 login, 17 social, 5
    // tv, 1 register and 1 resetPassword; a new code with one of these beginnings needs the number
    // raised.
    EXPECT_EQ(codes, 31);
    // The code whose token carries the service's name shows the same text with or without it.
    const auto en = catalogue("en");
    // The tokens are written out by hand and not made with messageToken, so their written form is
    // held fixed here as well.
    EXPECT_EQ(localizeMessage("@socialAccountExists|Google", *en), en->socialAccountExists());
    EXPECT_EQ(localizeMessage("@socialAccountExists", *en), en->socialAccountExists());
    EXPECT_EQ(localizeMessage("@loginTooManyAttempts", *en),
              "Too many sign-in attempts. Please wait 60 seconds before trying again.");
}

} // namespace
} // namespace velmor
