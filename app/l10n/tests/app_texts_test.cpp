// The texts of settings and language, split tunnelling, the main window and dashboard, servers,
// onboarding and the shared texts, through the generated catalogue: plural forms, the language
// names, where each language puts its arguments, its quotation marks, spaces and full-width marks,
// and the texts that Traditional Chinese takes from Simplified Chinese.

#include "catalogue_files.h"

#include "l10n/app_localizations.h"
#include "l10n/locale_resolution.h"
#include "l10n/localize_message.h"
#include "l10n/message_code.h"

#include "testing/qt_printers.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>

#include <functional>
#include <map>

namespace velmor {
namespace {

// Tests match expected texts to this list by position, and the phone and TV test multiplies by its
// size. A new language therefore needs a text at the same index in each language-name row and in
// the ping table, or those lookups run past the end.
const QStringList kStems = {"en", "ar", "de", "es", "fr", "ja", "pl", "zh", "zh_Hant"};

// U+2068 opens a directional isolate and U+2069 closes it. Arabic puts the pair around some
// arguments so that a left-to-right name does not disturb the right-to-left sentence. Both are
// invisible, so the expected texts spell them out by name.
const QChar kFsi(0x2068);
const QChar kPdi(0x2069);
// French expects this narrow no-break space before a colon, a question mark and the ping unit, and
// inside its quotation marks. German and Spanish ping values use the ordinary no-break space
// instead. In a literal neither could be told from a plain space.
const QChar kNarrowNbsp(0x202F);
const QChar kNbsp(0x00A0);

// Takes a stem as kStems spells it, such as zh_Hant, and turns it into a locale before the lookup.
// The shared pointer keeps the catalogue alive: a call made straight on the result is good until
// the end of that statement, and longer use needs a named copy.
std::shared_ptr<const AppLocalizations> catalogue(const QString &stem) {
    return lookupAppLocalizations(localeOfArbStem(stem));
}

TEST(AppTexts, SplitTunnelStatusChoosesEachLanguagesPluralForm) {
    // The narrow space cannot be seen in a literal, so the French prefix is joined here once and
    // shared by the four French rows.
    const QString fr = QStringLiteral("Activé") + kNarrowNbsp + QStringLiteral(": ");
    struct Case {
        QString stem;
        qint64 count;
        QString expected;
    };
    // The counts sit on the edges of the plural rules. Polish 2 and 22 share a form, but 12 goes
    // with 5, 25 and 0. French treats 0 as singular, while Spanish and French put "de" or "d’"
    // after a million. Arabic has wordings without digits for 0, 1 and 2, then decides by the last
    // two digits: 3 and 103 agree, 11 differs, and 100 and 102 share one more form. Numbers stay
    // ungrouped, so 1500 has no separator.
    const std::vector<Case> cases = {
        {"en", 1, "On: 1 app skips the VPN"},
        {"en", 0, "On: 0 apps skip the VPN"},
        {"en", 3, "On: 3 apps skip the VPN"},
        {"en", 1500, "On: 1500 apps skip the VPN"},
        {"de", 1, "An: 1 App umgeht das VPN"},
        {"de", 0, "An: 0 Apps umgehen das VPN"},
        {"es", 1, "Activado: 1 app no usa la VPN"},
        {"es", 0, "Activado: 0 apps no usan la VPN"},
        {"es", 1000000, "Activado: 1000000 de apps no usan la VPN"},
        {"fr", 0, fr + "0 application contourne le VPN"},
        {"fr", 1, fr + "1 application contourne le VPN"},
        {"fr", 2, fr + "2 applications contournent le VPN"},
        {"fr", 1000000, fr + "1000000 d’applications contournent le VPN"},
        {"pl", 1, "Włączone: 1 aplikacja omija VPN"},
        {"pl", 2, "Włączone: 2 aplikacje omijają VPN"},
        {"pl", 22, "Włączone: 22 aplikacje omijają VPN"},
        {"pl", 5, "Włączone: 5 aplikacji omija VPN"},
        {"pl", 12, "Włączone: 12 aplikacji omija VPN"},
        {"pl", 25, "Włączone: 25 aplikacji omija VPN"},
        {"pl", 0, "Włączone: 0 aplikacji omija VPN"},
        {"ar", 0, "مفعّل: لا يتخطى أي تطبيق VPN"},
        {"ar", 1, "مفعّل: تطبيق واحد يتخطى VPN"},
        {"ar", 2, "مفعّل: تطبيقان يتخطيان VPN"},
        {"ar", 3, "مفعّل: 3 تطبيقات تتخطى VPN"},
        {"ar", 103, "مفعّل: 103 تطبيقات تتخطى VPN"},
        {"ar", 11, "مفعّل: 11 تطبيقًا يتخطى VPN"},
        {"ar", 100, "مفعّل: 100 تطبيق يتخطى VPN"},
        {"ar", 102, "مفعّل: 102 تطبيق يتخطى VPN"},
        {"ja", 1, "オン：1個のアプリがVPNを経由しません"},
        {"ja", 7, "オン：7個のアプリがVPNを経由しません"},
        {"zh", 1, "已开启：1个应用绕过VPN"},
        {"zh_Hant", 2, "已開啟：2個應用程式略過VPN"},
    };
    for (const auto &c : cases) {
        // The checks do not stop at a failure, so the trace has to say which language and count a
        // message belongs to.
        SCOPED_TRACE((c.stem + u' ' + QString::number(c.count)).toStdString());
        EXPECT_EQ(catalogue(c.stem)->splitTunnelStatusOn(c.count), c.expected);
    }
    // The filter tab counts without a plural in every language.
    for (const auto &stem : kStems) {
        const auto l = catalogue(stem);
        // Swapping the digit in the text for 1 must give the text for 12, which proves that no
        // word changes with the count: "Skipping the VPN (1)" becomes "Skipping the VPN (12)". The
        // swap touches each 1 in the text, so it only works while the count is the sole place
        // where that digit occurs.
        EXPECT_EQ(l->splitTunnelFilterSkipping(12), l->splitTunnelFilterSkipping(1).replace(u'1', QStringLiteral("12")))
            << stem.toStdString();
    }
    EXPECT_EQ(catalogue("en")->splitTunnelFilterSkipping(12), "Skipping the VPN (12)");
}

TEST(AppTexts, EachCatalogueNamesEveryLanguageAndItselfByItsEndonym) {
    using Name = QString (AppLocalizations::*)() const;
    // One getter with its expected result in each catalogue. Holding the getter as a member
    // pointer lets one loop call it on all nine catalogues; the key is there only to name the row
    // in a failure message.
    struct Row {
        Name name;
        const char *key;
        QStringList texts; // in the order of kStems
    };
    // Each row is one language as the nine catalogues name it, so reading down one column gives a
    // single catalogue. The fourth text of the French row, "Francés", is what the Spanish
    // catalogue calls French.
    const std::vector<Row> rows = {
        {&AppLocalizations::languageNameEn,
         "languageNameEn",
         {"English", "الإنجليزية", "Englisch", "Inglés", "Anglais", "英語", "Angielski", "英语", "英文"}},
        {&AppLocalizations::languageNameFr,
         "languageNameFr",
         {"French", "الفرنسية", "Französisch", "Francés", "Français", "フランス語", "Francuski", "法语", "法文"}},
        {&AppLocalizations::languageNameDe,
         "languageNameDe",
         {"German", "الألمانية", "Deutsch", "Alemán", "Allemand", "ドイツ語", "Niemiecki", "德语", "德文"}},
        {&AppLocalizations::languageNameEs,
         "languageNameEs",
         {"Spanish", "الإسبانية", "Spanisch", "Español", "Espagnol", "スペイン語", "Hiszpański", "西班牙语",
          "西班牙文"}},
        {&AppLocalizations::languageNamePl,
         "languageNamePl",
         {"Polish", "البولندية", "Polnisch", "Polaco", "Polonais", "ポーランド語", "Polski", "波兰语", "波蘭文"}},
        {&AppLocalizations::languageNameJa,
         "languageNameJa",
         {"Japanese", "اليابانية", "Japanisch", "Japonés", "Japonais", "日本語", "Japoński", "日语", "日文"}},
        {&AppLocalizations::languageNameZh,
         "languageNameZh",
         {"Chinese (Simplified)", "الصينية (المبسّطة)", "Chinesisch (vereinfacht)", "Chino (simplificado)",
          "Chinois (simplifié)", "中国語（簡体字）", "Chiński (uproszczony)", "简体中文", "簡體中文"}},
        {&AppLocalizations::languageNameZhHant,
         "languageNameZhHant",
         {"Chinese (Traditional)", "الصينية (التقليدية)", "Chinesisch (traditionell)", "Chino (tradicional)",
          "Chinois (traditionnel)", "中国語（繁体字）", "Chiński (tradycyjny)", "繁体中文", "繁體中文"}},
        {&AppLocalizations::languageNameAr,
         "languageNameAr",
         {"Arabic", "العربية", "Arabisch", "Árabe", "Arabe", "アラビア語", "Arabski", "阿拉伯语", "阿拉伯文"}},
    };
    for (const auto &row : rows) {
        for (qsizetype i = 0; i < kStems.size(); ++i) {
            // std::shared_ptr has no operator for member pointers, hence the get(). The temporary
            // catalogue lives until the whole expression has been evaluated, so the raw pointer
            // stays valid during the call.
            EXPECT_EQ((catalogue(kStems[i]).get()->*row.name)(), row.texts[i])
                << row.key << ' ' << kStems[i].toStdString();
        }
    }
    // Each language's own name is the endonym the language panel shows.
    const std::vector<std::pair<QString, Name>> own = {
        {"en", &AppLocalizations::languageNameEn}, {"fr", &AppLocalizations::languageNameFr},
        {"de", &AppLocalizations::languageNameDe}, {"es", &AppLocalizations::languageNameEs},
        {"pl", &AppLocalizations::languageNamePl}, {"ja", &AppLocalizations::languageNameJa},
        {"zh", &AppLocalizations::languageNameZh}, {"zh_Hant", &AppLocalizations::languageNameZhHant},
        {"ar", &AppLocalizations::languageNameAr},
    };
    // These follow the order of the pairs in own, which is not that of kStems: French is second
    // here and Arabic last. Adding a language means extending both lists at the same position.
    const QStringList endonyms = {"English", "Français", "Deutsch",  "Español", "Polski",
                                  "日本語",  "简体中文", "繁體中文", "العربية"};
    for (std::size_t i = 0; i < own.size(); ++i) {
        EXPECT_EQ((catalogue(own[i].first).get()->*own[i].second)(), endonyms[qsizetype(i)])
            << own[i].first.toStdString();
    }
    // The other Chinese variant is written in the catalogue's own script.
    EXPECT_NE(catalogue("zh")->languageNameZhHant(), QStringLiteral("繁體中文"));
    // Simplified Chinese is 簡體中文 in this catalogue, as its row in the table expects. Getting 简体中文
    // would mean that the text had come through from the Simplified catalogue.
    EXPECT_NE(catalogue("zh_Hant")->languageNameZh(), QStringLiteral("简体中文"));
}

// Runs three search texts through the nine catalogues and checks three things for each: the query
// appears unchanged, it stands directly inside that language's marks, and it opens the sentence
// only where the grammar puts it first.
TEST(AppTexts, SearchTextsQuoteTheQueryInEachLanguagesMarks) {
    using Quoted = std::function<QString(const AppLocalizations &, const QString &)>;
    // The getters are wrapped in functions of one common type so that the inner loop can treat
    // them alike. The name beside each is more than a label: the word-order rule below compares it
    // with splitTunnelResultsFor.
    const std::vector<std::pair<const char *, Quoted>> keys = {
        {"languagePanelNoMatches", [](auto &l, auto &q) { return l.languagePanelNoMatches(q); }},
        {"splitTunnelNoMatches", [](auto &l, auto &q) { return l.splitTunnelNoMatches(q); }},
        {"splitTunnelResultsFor", [](auto &l, auto &q) { return l.splitTunnelResultsFor(q); }},
    };
    struct Marks {
        QString stem;
        QString open;
        QString close;
    };
    // The marks include whatever must touch the query. For French that is a narrow no-break space
    // on the inner side of each guillemet, for Arabic the isolate pair. Polish and German open
    // alike but close differently.
    const std::vector<Marks> marks = {
        {"en", "\"", "\""},
        {"de", "„", "“"},
        {"pl", "„", "”"},
        {"es", "«", "»"},
        {"fr", QStringLiteral("«") + kNarrowNbsp, kNarrowNbsp + QStringLiteral("»")},
        {"ar", QStringLiteral("«") + kFsi, kPdi + QStringLiteral("»")},
        {"ja", "「", "」"},
        {"zh_Hant", "「", "」"},
        {"zh", "“", "”"},
    };
    // A user may type anything, so the query holds a space, braces that look like a message
    // placeholder and a percent sign as used in Qt's own argument markers. All of it has to come
    // out exactly as it went in.
    const QString query = QStringLiteral("Tor {x} 100%");
    for (const auto &m : marks) {
        const auto l = catalogue(m.stem);
        for (const auto &[key, text] : keys) {
            SCOPED_TRACE((m.stem + u' ' + QLatin1String(key)).toStdString());
            const QString shown = text(*l, query);
            const QString quoted = m.open + query + m.close;
            // One occurrence shows both that the query was inserted and that nothing in it was
            // altered or repeated.
            EXPECT_EQ(shown.count(query), 1) << shown.toStdString();
            EXPECT_TRUE(shown.contains(quoted)) << shown.toStdString();
            // Japanese puts the query first in all three; the Chinese catalogues in the results
            // heading only.
            const bool first =
                m.stem == QLatin1String("ja") || (QLatin1String(key) == QLatin1String("splitTunnelResultsFor") &&
                                                  m.stem.startsWith(QLatin1String("zh")));
            // Compared with a flag rather than merely expected to be true, so that a quoted query
            // in the wrong place fails in either direction. For zh the results heading must start
            // with it, while the two no-match texts must not.
            EXPECT_EQ(shown.startsWith(quoted), first) << shown.toStdString();
        }
    }
    EXPECT_EQ(catalogue("en")->languagePanelNoMatches("x"), "No languages match \"x\".");
    EXPECT_EQ(catalogue("en")->splitTunnelNoMatches("x"), "No apps match \"x\".");
    EXPECT_EQ(catalogue("en")->splitTunnelResultsFor("x"), "Results for \"x\"");
}

// Each entry in the table pairs a description with a check, and the loops at the end run every
// check against every catalogue. A check therefore has to cope with all nine stems, usually with
// branches for the exceptions and a last branch for the rest.
TEST(AppTexts, ArgumentsStandWhereEachLanguagePutsThem) {
    using Check = std::function<void(const QString &stem, const AppLocalizations &)>;
    const QString deutsch = QStringLiteral("Deutsch");
    const QString paris = QStringLiteral("Paris");
    const std::vector<std::pair<const char *, Check>> checks = {
        {"the device language in parentheses, full width without a space in Japanese and Chinese",
         [&](const QString &stem, const AppLocalizations &l) {
             const QString shown = l.settingsLanguageRowDevice(deutsch);
             // Testing for the beginning "zh" covers both Chinese catalogues, here and in the
             // other checks.
             if (stem == QLatin1String("ja") || stem.startsWith(QLatin1String("zh"))) {
                 EXPECT_TRUE(shown.endsWith(QStringLiteral("（Deutsch）"))) << shown.toStdString();
                 // The full-width parenthesis brings its own spacing, so a space before it would
                 // leave a visible gap. The ending checked above would not reveal one.
                 EXPECT_FALSE(shown.contains(QStringLiteral(" （")));
             } else if (stem == QLatin1String("ar")) {
                 // The isolates stay inside the parentheses, around the name alone.
                 EXPECT_TRUE(shown.endsWith(u'(' + kFsi + deutsch + kPdi + u')')) << shown.toStdString();
             } else {
                 EXPECT_TRUE(shown.endsWith(QStringLiteral(" (Deutsch)"))) << shown.toStdString();
             }
         }},
        {"the panel subtitles name the language first",
         [&](const QString &stem, const AppLocalizations &l) {
             for (const QString &shown : {l.languagePanelDeviceOnDevice(deutsch), l.languagePanelDeviceOnTv(deutsch)}) {
                 // The language name must be followed at once by the comma of the script: a plain
                 // one by default, a full-width one in Chinese, and an Arabic one after the
                 // closing isolate. Japanese has no comma here and puts the remainder in
                 // parentheses, which is why its ending is checked too.
                 QString head = deutsch + u',';
                 if (stem == QLatin1String("ja")) {
                     head = deutsch + QStringLiteral("（");
                     EXPECT_TRUE(shown.endsWith(QStringLiteral("）"))) << shown.toStdString();
                 } else if (stem.startsWith(QLatin1String("zh"))) {
                     head = deutsch + QStringLiteral("，");
                 } else if (stem == QLatin1String("ar")) {
                     head = kFsi + deutsch + kPdi + QStringLiteral("،");
                 }
                 EXPECT_TRUE(shown.startsWith(head)) << shown.toStdString();
             }
         }},
        {"the skipping filter's parentheses",
         [&](const QString &stem, const AppLocalizations &l) {
             const bool fullWidth = stem == QLatin1String("ja") || stem.startsWith(QLatin1String("zh"));
             // Only the parentheses change width; the digits of the count remain ordinary ones in
             // every language.
             EXPECT_TRUE(l.splitTunnelFilterSkipping(12).endsWith(fullWidth ? QStringLiteral("（12）")
                                                                            : QStringLiteral("(12)")));
         }},
        {"stay on a location",
         [&](const QString &stem, const AppLocalizations &l) {
             const QString shown = l.failoverStayOn(paris);
             // German wraps the name between two words, so neither end of the text can be tested
             // and the whole is compared. Arabic falls in the last branch, which means that its
             // text ends in the bare name with no closing isolate after it.
             if (stem == QLatin1String("de")) {
                 EXPECT_EQ(shown, QStringLiteral("Bei Paris bleiben"));
             } else if (stem == QLatin1String("ja")) {
                 EXPECT_TRUE(shown.startsWith(paris)) << shown.toStdString();
             } else {
                 EXPECT_TRUE(shown.endsWith(paris)) << shown.toStdString();
             }
         }},
        {"remove an app",
         [&](const QString &stem, const AppLocalizations &l) {
             const QString shown = l.splitTunnelRemoveApp(QStringLiteral("Kino+"));
             const bool first = stem == QLatin1String("de") || stem == QLatin1String("ja");
             // The two checks mirror each other: the app name opens the text in German and
             // Japanese and closes it in the other languages. The plus sign at its end must
             // survive, and nothing may follow it where the name comes last.
             EXPECT_EQ(shown.startsWith(QStringLiteral("Kino+")), first) << shown.toStdString();
             EXPECT_EQ(shown.endsWith(QStringLiteral("Kino+")), !first) << shown.toStdString();
         }},
        {"disconnect from a location",
         [&](const QString &stem, const AppLocalizations &l) {
             const QString shown = l.disconnectDialogBody(paris);
             EXPECT_EQ(shown.startsWith(paris), stem == QLatin1String("ja")) << shown.toStdString();
             if (stem == QLatin1String("fr")) {
                 // French sets the location in parentheses and keeps the question mark on the same
                 // line with a narrow no-break space.
                 EXPECT_TRUE(shown.endsWith(QStringLiteral("(Paris)") + kNarrowNbsp + u'?')) << shown.toStdString();
             }
         }},
        {"the failed location twice, around the fallback",
         [&](const QString &, const AppLocalizations &l) {
             const QString shown = l.failoverMovedMessage(paris, QStringLiteral("Lyon"));
             // With Paris failing and Lyon as the fallback, the order must be Paris, Lyon, Paris.
             // The counts rule out extra mentions, and the two position checks place Lyon between
             // the first and the last Paris.
             EXPECT_EQ(shown.count(paris), 2) << shown.toStdString();
             EXPECT_EQ(shown.count(QStringLiteral("Lyon")), 1);
             EXPECT_LT(shown.indexOf(paris), shown.indexOf(QStringLiteral("Lyon")));
             EXPECT_LT(shown.indexOf(QStringLiteral("Lyon")), shown.lastIndexOf(paris));
         }},
        {"the received amount before the sent one",
         [&](const QString &, const AppLocalizations &l) {
             const QString shown = l.homeTrafficSemantic(QStringLiteral("RX-7"), QStringLiteral("TX-9"));
             // indexOf gives -1 for a missing text, and -1 would pass the order check that
             // follows. This makes sure that the received amount is there at all.
             EXPECT_GE(shown.indexOf(QStringLiteral("RX-7")), 0);
             EXPECT_LT(shown.indexOf(QStringLiteral("RX-7")), shown.indexOf(QStringLiteral("TX-9")))
                 << shown.toStdString();
         }},
        {"the ping label, its number and its unit",
         [&](const QString &stem, const AppLocalizations &l) {
             // English starts with the number, and Polish ends with it because the unit is already
             // part of the label. The other languages need words on both sides, so 42 may be
             // neither the first nor the last thing in the text.
             const QString shown = l.pingSemantic(42);
             if (stem == QLatin1String("en")) {
                 EXPECT_EQ(shown, QStringLiteral("42 milliseconds ping"));
             } else if (stem == QLatin1String("pl")) {
                 EXPECT_EQ(shown, QStringLiteral("Ping w milisekundach: 42"));
             } else {
                 EXPECT_TRUE(shown.contains(QStringLiteral("42")) && !shown.startsWith(QStringLiteral("42")) &&
                             !shown.endsWith(QStringLiteral("42")))
                     << shown.toStdString();
             }
         }},
        {"the error on a line of its own",
         [&](const QString &stem, const AppLocalizations &l) {
             const bool ar = stem == QLatin1String("ar");
             const QStringList lines = l.errorOccurredMessage(QStringLiteral("timeout")).split(u'\n');
             // The lines are indexed below, so a wrong number of them must stop here. The
             // assertion leaves only this check; the loop goes on with the next one.
             ASSERT_EQ(lines.size(), 2);
             EXPECT_FALSE(lines[0].isEmpty());
             EXPECT_EQ(lines[1], ar ? kFsi + QStringLiteral("timeout") + kPdi : QStringLiteral("timeout"));
             // An empty error keeps the first line and the line break, and in Arabic also the two
             // isolates with nothing between them. The caller gets no shortened text in that case.
             EXPECT_EQ(l.errorOccurredMessage(QString()), lines[0] + u'\n' + (ar ? QString(kFsi) + kPdi : QString()));
         }},
        {"the Chinese terms notice puts both links in title marks",
         [&](const QString &stem, const AppLocalizations &l) {
             // Languages other than Chinese leave without checking anything. For the two Chinese
             // catalogues the title marks must stand outside the link tags, directly against them.
             if (!stem.startsWith(QLatin1String("zh"))) {
                 return;
             }
             const QString shown = l.welcomeTermsNotice();
             for (const char *part : {"《<terms>", "</terms>》", "《<privacy>", "</privacy>》"}) {
                 EXPECT_TRUE(shown.contains(QString::fromUtf8(part))) << part;
             }
         }},
    };
    for (const auto &stem : kStems) {
        const auto l = catalogue(stem);
        for (const auto &[name, check] : checks) {
            SCOPED_TRACE((stem + QStringLiteral(": ") + QLatin1String(name)).toStdString());
            check(stem, *l);
        }
    }
}

TEST(AppTexts, PingValuesKeepEachLanguagesSpaceAndUnit) {
    // In the order of kStems. English has no space at all, German and Spanish a no-break space,
    // French the narrow one, and the others an ordinary space; Chinese also writes the unit in
    // words.
    const QStringList expected = {
        "42ms",
        "42 ms",
        QStringLiteral("42") + kNbsp + QStringLiteral("ms"),
        QStringLiteral("42") + kNbsp + QStringLiteral("ms"),
        QStringLiteral("42") + kNarrowNbsp + QStringLiteral("ms"),
        "42 ms",
        "42 ms",
        "42 毫秒",
        "42 毫秒",
    };
    for (qsizetype i = 0; i < kStems.size(); ++i) {
        const auto l = catalogue(kStems[i]);
        EXPECT_EQ(l->pingValue(42), expected[i]) << kStems[i].toStdString();
        // A larger value may change nothing but the digits, so 1500 gets no thousands separator.
        // The replacement works on a copy because QString::replace changes the string it is called
        // on, and the table is constant.
        EXPECT_EQ(l->pingValue(1500), QString(expected[i]).replace(QStringLiteral("42"), QStringLiteral("1500")));
    }
}

TEST(AppTexts, SharedFormsHoldInEveryLanguage) {
    const auto en = catalogue("en");
    for (const auto &stem : kStems) {
        SCOPED_TRACE(stem.toStdString());
        const auto l = catalogue(stem);
        EXPECT_EQ(l->appTitle(), "VelmorVPN");
        EXPECT_EQ(l->statusVpnLed(), "VPN");
        // English serves as the reference: the tooltip must frame its argument identically in all
        // the catalogues.
        EXPECT_EQ(l->trayTooltip(QStringLiteral("x")), en->trayTooltip(QStringLiteral("x")));
        // Two separate keys name the same switch, so a translation changed in one must be changed
        // in the other.
        EXPECT_EQ(l->settingsKillSwitchTitle(), l->settingsFirewallKillSwitchTitle());
        // Scripts with capitals show the connect button's texts in capitals.
        if (QStringList{"en", "de", "es", "fr", "pl"}.contains(stem)) {
            // A text in a script without capitals equals its own upper-case form, so the
            // comparison would prove nothing for Arabic, Japanese or Chinese. Only the languages
            // in Latin letters are tested.
            for (const QString &text : {l->connectButtonCancel(), l->connectButtonConnect(),
                                        l->connectButtonDisconnect(), l->connectButtonDisconnecting()}) {
                EXPECT_EQ(text, text.toUpper());
            }
            // The tray's text must contain at least one small letter, which keeps the capitals
            // confined to the button.
            EXPECT_NE(l->trayConnect(), l->trayConnect().toUpper());
        }
        // The tray's texts end in an ellipsis character; the dashboard's in three full stops.
        for (const QString &text : {l->trayStatusConnecting(), l->trayStatusDisconnecting()}) {
            EXPECT_TRUE(text.endsWith(QChar(0x2026)) && !text.endsWith(QStringLiteral("..."))) << text.toStdString();
        }
        for (const QString &text : {l->homeConnectingStatus(), l->homeDisconnectingStatus(), l->statusReconnecting(),
                                    l->statusSwitchingNetworks(), l->statusWaitingForNetwork(), l->commonLoading()}) {
            EXPECT_TRUE(text.endsWith(QStringLiteral("..."))) << text.toStdString();
        }
    }
}

TEST(AppTexts, EnglishTextsOfTheEdgeCases) {
    const auto en = catalogue("en");
    // The address holds an encoded space, a query, an ampersand, an accented letter and a
    // fragment. It must reach the user as given, with nothing encoded, decoded or escaped.
    const QString url = QStringLiteral("https://help.example.test/a%20b?q=x&y=é#top");
    // The first row nests two texts: the status "Connected — Paris" becomes the argument of the
    // tooltip. An empty location still leaves the dash and its space at the end. An argument such
    // as @vpnErrorDns is inserted as plain text, because these getters do not resolve message
    // tokens; a caller who wants the translated error must localize it first.
    const std::vector<std::pair<QString, QString>> cases = {
        {en->trayTooltip(en->trayStatusConnected("Paris")), QStringLiteral("VelmorVPN — Connected — Paris")},
        {en->trayStatusConnected(QString()), QStringLiteral("Connected — ")},
        {en->pingValue(42), "42ms"},
        {en->pingValue(1500), "1500ms"},
        {en->pingSemantic(0), "0 milliseconds ping"},
        {en->settingsKillSwitchTitle(), "Kill switch"},
        {en->serverCardConnectingButton(), "Connecting..."},
        {en->serverCardConnectingStatus(), "Connecting..."},
        {en->messageNetworkChanged(), "Network changed - re-establishing secure tunnel..."},
        {en->errorOccurredMessage("timeout"), "Error occurred:\ntimeout"},
        {en->errorOccurredMessage(QString()), "Error occurred:\n"},
        {en->linkOpenFailed(url), "Couldn't open the link. Go to " + url + " in your browser."},
        {en->settingsLanguageRowDevice("Deutsch"), "Device language (Deutsch)"},
        {en->homeLoadingStalledServerError("@vpnErrorDns"), "Server locations could not load: @vpnErrorDns"},
        {en->statusSemantic("@vpnErrorDns"), "VPN status: @vpnErrorDns"},
        {en->settingsSplitTunnelTitle(), "Split Tunnelling"},
        {en->settingsSplitTunnelComingSoon(), "Split tunneling is coming soon!"},
        {en->welcomeTermsNotice(),
         "By continuing you accept the <terms>Terms of Service</terms>. See how we handle data in the "
         "<privacy>Privacy Notice</privacy>."},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The index in the message counts from 0 in the table above.
        EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;
    }
    // Four keys with the same English text; each screen asks for its own.
    for (const QString &text : {en->disconnectDialogTitle(), en->disconnectDialogConfirm(),
                                en->homeKillSwitchDisconnectButton(), en->trayDisconnect()}) {
        EXPECT_EQ(text, "Disconnect");
    }
}

// Keys whose Traditional Chinese text is the Simplified one: the Traditional catalogue leaves them
// out. Every other key of these groups has its own Traditional text.
TEST(AppTexts, TraditionalChineseTakesOnlyTheListedKeysFromSimplified) {
    // The list is checked in both directions. A listed key must be missing from the Traditional
    // file, and a key that is not listed must be present there, so giving one of these its own
    // Traditional text also means removing it here.
    const QSet<QString> fromSimplified = {
        "settingsVelmorDnsTitle",   "settingsVersionLabel",
        "settingsVersionUnknown",   "splitTunnelRemoveButton",
        "splitTunnelRemoveApp",     "appTitle",
        "connectButtonCancel",      "homeLocationLabel",
        "homeTrafficReceived",      "homeYourIpLabel",
        "macDirectUpdateAvailable", "pingValue",
        "statusIpExposed",          "statusVpnLed",
        "themeToggleToDark",        "trayTooltip",
        "availableLocationsTitle",  "commonCancelButton",
        "commonDoneButton",         "serverFilterAll",
        "serverFilterRecent",
    };
    QStringList problems;
    // The files are read directly because a getter only shows the resulting text, not which
    // catalogue supplied it.
    const auto groups = testing::readCatalogueGroups(QStringLiteral(L10N_CATALOGUES), &problems);
    // Comparing with an empty list makes a failure print the problems themselves, and the
    // assertion ends the test before incomplete groups are used.
    ASSERT_EQ(problems, QStringList());
    const auto zh = catalogue("zh");
    const auto zhHant = catalogue("zh_Hant");
    QSet<QString> seen;
    for (const auto &group : groups) {
        // Keys outside these five groups are ignored, so they need no entry in the list even if
        // Traditional Chinese leaves them out.
        if (!QStringList{"common", "settings", "split_tunnel", "main_window", "servers_onboarding"}.contains(
                group.name)) {
            continue;
        }
        const QJsonObject traditional = group.translations.at("zh_Hant");
        for (auto it = group.english.begin(); it != group.english.end(); ++it) {
            const QString &key = it.key();
            SCOPED_TRACE((group.name + u'/' + key).toStdString());
            if (fromSimplified.contains(key)) {
                seen.insert(key);
                EXPECT_FALSE(traditional.contains(key));
                // The lookup by name can come back without a text, and such a key is not compared
                // here. Where there is one, both catalogues must give the same result for the same
                // argument.
                const auto shown = zhHant->messageText(key, QStringLiteral("x"));
                if (shown) {
                    EXPECT_EQ(shown, zh->messageText(key, QStringLiteral("x")));
                }
            } else {
                // A new English key in these groups fails here until it has a Traditional text or
                // is added to the list.
                EXPECT_TRUE(traditional.contains(key));
            }
        }
    }
    // Catches entries that are no longer used: a listed key that was renamed, deleted or moved to
    // another group is never seen, and the loop alone would not notice.
    EXPECT_EQ(seen, fromSimplified);
    // This getter takes a number, whereas the loop passes the text x, so it is compared through a
    // direct call.
    EXPECT_EQ(zhHant->pingValue(42), zh->pingValue(42));
}

// macOS things with no counterpart here: the panel's system tray in place of the menu bar, and no
// services of another platform in the kill-switch and local-network texts.
TEST(AppTexts, TextsNameNoMacOnlyThings) {
    QStringList problems;
    const auto groups = testing::readCatalogueGroups(QStringLiteral(L10N_CATALOGUES), &problems);
    ASSERT_EQ(problems, QStringList());
    for (const auto &group : groups) {
        if (!QStringList{"settings", "main_window"}.contains(group.name)) {
            continue;
        }
        // English is kept apart from the translations, so it is added to a copy and the loop below
        // covers all languages alike.
        auto all = group.translations;
        all["en"] = group.english;
        for (const auto &[stem, texts] : all) {
            for (auto it = texts.begin(); it != texts.end(); ++it) {
                // One key can hold several texts, for instance one for each plural form, and every
                // one of them is searched.
                for (const auto &[form, text] : testing::textsOf(it.value())) {
                    SCOPED_TRACE((stem + u' ' + it.key()).toStdString());
                    for (const char *word : {"Apple", "AirDrop", "AirPlay", "Hotspot", "macOS", "menu bar"}) {
                        // The search ignores case and also finds a word inside a longer one, so
                        // "hotspots" would fail as well.
                        EXPECT_FALSE(text.contains(QLatin1String(word), Qt::CaseInsensitive)) << word;
                    }
                }
            }
        }
    }
    const auto en = catalogue("en");
    // The word search shows only what is absent; these two lines pin what the English texts say in
    // its place.
    EXPECT_EQ(en->settingsKeepInMenuBarTitle(), "Keep VelmorVPN in the system tray");
    EXPECT_EQ(en->trayPromptKeepMenuBar(), "Keep in system tray");
}

// Texts this program shows that once spoke of a phone or TV: no phone system, no settings path of
// one ("Settings > VPN"), no touch gesture and no TV, in any language. Another VPN here is a
// NetworkManager connection.
TEST(AppTexts, DesktopTextsNameNoPhoneOrTvThings) {
    const QStringList keys = {"vpnConflictBodyKnown",
                              "vpnConflictBodyLikely",
                              "vpnConflictBodyOneOf",
                              "vpnConflictBodyUnknown",
                              "vpnErrorConflict",
                              "vpnSetupOtherVpnActive",
                              "vpnErrorConfigurationDisabled",
                              "settingsOpenVpnSettingsFailed",
                              "homeLoadingStalledBody",
                              "serversFavoritesEmptyHint",
                              "emailAuthConfirmBanner",
                              "loginSubtitle",
                              "tvSignInChanged"};
    // A subset of the keys above. These texts tell the user about another VPN and must name
    // NetworkManager in each language, while the remaining keys are only searched for unwanted
    // words.
    const QStringList otherNetworkVpn = {"vpnConflictBodyKnown",   "vpnConflictBodyLikely", "vpnConflictBodyOneOf",
                                         "vpnConflictBodyUnknown", "vpnErrorConflict",      "vpnSetupOtherVpnActive"};
    // Each language's words for a touch and for a television.
    const std::map<QString, QString> phoneWords = {
        {"en", R"(\b[Tt]aps?\b|\bTV\b)"},
        {"ar", R"((^|\s)المس\s|لمسة|التلفاز)"},
        {"de", "Tipp|Fernseh"},
        {"es", R"(\bToca|Tóca|\btoque\b|televisor)"},
        {"fr", R"(Touchez|Appuyez|\bgeste\b|téléviseur)"},
        {"ja", "タップ|テレビ"},
        {"pl", "Dotknij|dotknię|telewizor"},
        {"zh", "轻点|点按|电视"},
        {"zh_Hant", "輕觸|電視"},
    };
    QStringList problems;
    const auto groups = testing::readCatalogueGroups(QStringLiteral(L10N_CATALOGUES), &problems);
    ASSERT_EQ(problems, QStringList());
    QSet<QString> seen;
    for (const auto &group : groups) {
        auto all = group.translations;
        all["en"] = group.english;
        for (const auto &[stem, texts] : all) {
            // Looking up a language without a pattern throws, so a new catalogue needs its own
            // words in the map first. The patterns respect case; the English one finds "Tap" and
            // "taps" as whole words but leaves "tape" alone.
            const QRegularExpression touchOrTv(phoneWords.at(stem));
            for (const auto &key : keys) {
                // Every group is searched for every key, and a key is normally absent from most of
                // them. Skipping it also hides one that is missing everywhere, which the count at
                // the end makes up for.
                if (!texts.contains(key)) {
                    continue;
                }
                // Recorded as language and key together, so a key that only some languages have
                // does not count as complete.
                seen.insert(stem + u' ' + key);
                for (const auto &[form, text] : testing::textsOf(texts.value(key))) {
                    SCOPED_TRACE((stem + u' ' + key + u' ' + text).toStdString());
                    // The greater-than sign stands for a settings path such as "Settings > VPN".
                    for (const char *word : {"Android", "iOS", "Always-on", ">"}) {
                        EXPECT_FALSE(text.contains(QLatin1String(word))) << word;
                    }
                    EXPECT_FALSE(touchOrTv.match(text).hasMatch());
                    if (otherNetworkVpn.contains(key)) {
                        EXPECT_TRUE(text.contains(QLatin1String("NetworkManager")));
                    }
                }
            }
        }
    }
    // With 13 keys and 9 languages there must be 117 pairs. A renamed key or a missing translation
    // lowers the number and fails, instead of passing because nothing was searched. Traditional
    // Chinese therefore needs its own text for each of these keys.
    EXPECT_EQ(seen.size(), keys.size() * kStems.size());
}

// Codes of these texts that states carry as message tokens.
TEST(AppTexts, TheirMessageTokensLocalizeInEveryLanguage) {
    const QStringList names = {"apiDeviceClockWrong",          "apiNoConnection",         "apiServerError",
                               "commonUnknownError",           "messageNetworkChanged",   "settingsVersionUnknown",
                               "environmentInitFailed",        "environmentSwitchFailed", "environmentTeardownPending",
                               "environmentVpnStateInitFailed"};
    const auto en = catalogue("en");
    for (const auto &stem : kStems) {
        const auto l = catalogue(stem);
        for (const auto &name : names) {
            SCOPED_TRACE((stem + u' ' + name).toStdString());
            // Goes the whole way that a stored message takes: from name to code, from code to
            // token, and from token to text in the chosen language. An unknown name ends the test
            // here, before the empty result is dereferenced.
            const auto code = messageCodeByName(name);
            ASSERT_TRUE(code.has_value());
            const QString shown = localizeMessage(messageToken(*code), *l);
            // The lookup by name serves as the yardstick. If it finds no text the comparison
            // fails, so a missing entry cannot slip through.
            EXPECT_EQ(shown, l->messageText(name));
            // Showing the bare name would mean that the token had not been resolved.
            EXPECT_NE(shown, name);
            if (stem != QLatin1String("en")) {
                // A translation equal to the English text counts as untranslated, so every name
                // added to the list must differ from English in the eight other languages.
                EXPECT_NE(shown, localizeMessage(messageToken(*code), *en));
            }
        }
    }
    // Tokens written out by hand, an @ followed by the name, must resolve just like those built
    // from a code.
    EXPECT_EQ(localizeMessage("@apiDeviceClockWrong", *en), en->apiDeviceClockWrong());
    EXPECT_EQ(localizeMessage("@settingsVersionUnknown", *en), "Unknown");
}

} // namespace
} // namespace velmor
