/*
 * Checks what localizeMessage() makes of texts that may be tokens of the form @name|argument. A
 * table covers single cases, then come very long texts, every supported locale with the codes that
 * start with vpn, and the isolation marks in Arabic. Many expected texts are read from the
 * catalogue itself, so rewording a message breaks just the rows that spell out the English.
 */
#include "l10n/localize_message.h"

#include "l10n/app_localizations.h"
#include "l10n/message_code.h"

#include "testing/qt_printers.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

std::shared_ptr<const AppLocalizations> english() {
    return lookupAppLocalizations(AppLocale(QStringLiteral("en")));
}

TEST(LocalizeMessage, TokensBecomeCatalogueTextsAndPlainTextPassesThrough) {
    const auto en = english();
    const QString dns = en->vpnErrorDns();
    struct Case {
        const char *name;
        QString text;
        QString expected;
    };
    // A token has its @ as the very first character, and the first bar ends the name; later bars
    // belong to the argument. So @vpnInitFailed|@vpnErrorSystemExtensionFailed|code 4|more passes
    // on everything after its first bar, which is a token again and hands "code 4|more" to the
    // inner text. An unknown name shows without its @ and loses its argument.
    const std::vector<Case> cases = {
        {"plain text", "Server said no", "Server said no"},
        {"the empty text", "", ""},
        {"a space before the @", " @vpnSetupFailed", " @vpnSetupFailed"},
        {"text before the @", "x@vpnSetupFailed", "x@vpnSetupFailed"},
        {"a code", "@vpnSetupFailed", "VPN setup failed. Please try again."},
        {"a nested token as argument", "@vpnInitFailed|@vpnErrorDns", "Failed to initialize: " + dns},
        {"a plain argument", "@vpnLocationSwitchKeptPrevious|Paris, 2", en->vpnLocationSwitchKeptPrevious("Paris, 2")},
        {"a code without argument ignores one", "@vpnSetupFailed|Apple", en->vpnSetupFailed()},
        {"an argument missing is empty", "@vpnInitFailed", "Failed to initialize: "},
        {"an argument that is empty", "@vpnInitFailed|", "Failed to initialize: "},
        {"an unknown name alone", "@noSuchCode|its argument", "noSuchCode"},
        {"the @ alone", "@", ""},
        {"names compare exactly", "@VPNSETUPFAILED", "VPNSETUPFAILED"},
        {"the inner token keeps its own argument", "@vpnInitFailed|@vpnErrorSystemExtensionFailed|code 4|more",
         "Failed to initialize: " + en->vpnErrorSystemExtensionFailed("code 4|more")},
        {"an unknown inner name", "@vpnInitFailed|@nope|x", "Failed to initialize: nope"},
        {"an inner code without argument", "@vpnInitFailed|@vpnErrorDns|x", "Failed to initialize: " + dns},
        {"an argument that is not a token", "@vpnInitFailed|plain @vpnErrorDns",
         "Failed to initialize: plain @vpnErrorDns"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(localizeMessage(c.text, *en), c.expected);
    }
}

TEST(LocalizeMessage, LongTextsNeitherExhaustTheStackNorTakeLong) {
    const auto en = english();
    const QString prefix = QStringLiteral("Failed to initialize: ");

    const QString chain = QStringLiteral("@vpnInitFailed|").repeated(200000) + QStringLiteral("end");
    const QString shown = localizeMessage(chain, *en);
    // Deep nesting stops being localized at some depth; what is shown still holds every part.
    EXPECT_TRUE(shown.startsWith(prefix.repeated(8))) << shown.left(200).toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("@vpnInitFailed|end")));
    // Each localized level trades the 15 characters of @vpnInitFailed| for the 22 of the prefix,
    // so it adds 7. The allowance of 2200 characters permits at most 314 such levels, while the
    // first check asks for at least 8.
    EXPECT_LT(shown.size(), chain.size() + 100 * prefix.size());

    // The unknown outer name drops its argument, so none of the 300000 nested tokens may show.
    EXPECT_EQ(localizeMessage(QStringLiteral("@nope|") + QStringLiteral("@x|").repeated(300000), *en),
              QStringLiteral("nope"));
    const QString plain = QStringLiteral("plain ").repeated(200000);
    EXPECT_EQ(localizeMessage(plain, *en), plain);
}

// The engine's tokens: the codes of the VPN connection's texts.
TEST(LocalizeMessage, EveryVpnTokenLocalizesInEveryLocale) {
    const QString argument = QStringLiteral("ARG-7");
    int checked = 0;
    for (const auto &locale : AppLocalizations::supportedLocales()) {
        const auto catalogue = lookupAppLocalizations(locale);
        const auto en = english();
        for (const MessageCode code : allMessageCodes()) {
            const QString name = messageCodeName(code);
            if (!name.startsWith(QStringLiteral("vpn"))) {
                continue;
            }
            SCOPED_TRACE((arbStemOf(locale) + u' ' + name).toStdString());
            const bool takesArgument = messageCodeTakesArgument(code);
            // A missing key ends the whole test, since the checks below would judge the bare name
            // instead of a text.
            ASSERT_TRUE(catalogue->messageText(name).has_value()) << "the catalogue has no key of this name";
            const QString shown = localizeMessage(messageToken(code, argument), *catalogue);
            EXPECT_FALSE(shown.isEmpty());
            EXPECT_NE(shown, name);
            EXPECT_EQ(shown.contains(argument), takesArgument);
            if (locale.languageCode() != QLatin1String("en")) {
                // A catalogue that fell back to English would pass everything above.
                EXPECT_NE(shown, localizeMessage(messageToken(code, argument), *en));
            }
            ++checked;
        }
    }
    // Keeps the loop from passing with too little checked: 9 locales with 40 codes each make 360,
    // which is not yet enough.
    EXPECT_GT(checked, 9 * 40);
}

TEST(LocalizeMessage, ArabicIsolatesTheInitFailureArgument) {
    const auto ar = lookupAppLocalizations(AppLocale(QStringLiteral("ar")));
    const QString shown = localizeMessage(QStringLiteral("@vpnInitFailed|@vpnErrorDns"), *ar);
    // U+2068 opens a first-strong isolate and U+2069 closes it, so the argument's direction cannot
    // reorder the right-to-left text around it.
    EXPECT_TRUE(shown.contains(QChar(0x2068) + ar->vpnErrorDns() + QChar(0x2069))) << shown.toStdString();
}

} // namespace
} // namespace velmor
