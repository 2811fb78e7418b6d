/*
 * Checks the text form of message codes, "@name" or "@name|argument", in both directions: codes
 * become names and tokens, which must parse back to the same code and argument. Splitting looks
 * only at the shape of a text, while parsing also needs a known name, so a text can have parts and
 * still be no token.
 */
#include "l10n/message_code.h"

#include "testing/qt_printers.h"

#include <gtest/gtest.h>

#include <QSet>

#include <vector>

namespace velmor {
namespace {

TEST(MessageCodeTest, EveryNameLeadsBackToItsCode) {
    const auto &codes = allMessageCodes();
    // The count is pinned, so adding or removing a code means changing this number too.
    ASSERT_EQ(codes.size(), 93);
    QSet<QString> names;
    for (const auto code : codes) {
        const QString name = messageCodeName(code);
        names.insert(name);
        EXPECT_EQ(messageCodeByName(name), code) << name.toStdString();
        EXPECT_EQ(parseMessageToken(QLatin1Char('@') + name), (MessageToken{code, std::nullopt}));
    }
    // A set drops duplicates, so two codes sharing a name would leave it smaller than the list.
    EXPECT_EQ(names.size(), codes.size()) << "names are unique";
    EXPECT_EQ(messageCodeName(codes.first()), QStringLiteral("apiDeviceClockWrong"));
    EXPECT_EQ(messageCodeName(codes.last()), QStringLiteral("vpnWaitingForPermission"));
}

TEST(MessageCodeTest, SevenCodesTakeAnArgument) {
    QSet<QString> taking;
    for (const auto code : allMessageCodes()) {
        if (messageCodeTakesArgument(code)) {
            taking.insert(messageCodeName(code));
        }
    }
    EXPECT_EQ(taking, (QSet<QString>{"socialAccountNotFound", "socialContactRequired", "socialSignupDisabled",
                                     "vpnErrorSystemExtensionFailed", "vpnInitFailed", "vpnKillSwitchLocationBlocked",
                                     "vpnLocationSwitchKeptPrevious"}));
}

TEST(MessageCodeTest, TokensAreBuiltWithTheArgumentAsItIs) {
    struct Case {
        MessageCode code;
        std::optional<QString> argument;
        QString token;
    };
    // Nests a token whose own argument holds a bar. Nothing is escaped, so the outer parse must
    // cut at the first bar only: the last four pieces of
    // @vpnInitFailed|@vpnErrorSystemExtensionFailed|code 4|x stay together as the argument of
    // vpnInitFailed.
    const QString innerToken = messageToken(MessageCode::vpnErrorSystemExtensionFailed, QStringLiteral("code 4|x"));
    const std::vector<Case> cases = {
        {MessageCode::vpnSetupFailed, std::nullopt, "@vpnSetupFailed"},
        {MessageCode::vpnLocationSwitchKeptPrevious, QStringLiteral("Oslo"), "@vpnLocationSwitchKeptPrevious|Oslo"},
        {MessageCode::vpnInitFailed, messageToken(MessageCode::vpnErrorDns), "@vpnInitFailed|@vpnErrorDns"},
        {MessageCode::vpnInitFailed, innerToken, "@vpnInitFailed|@vpnErrorSystemExtensionFailed|code 4|x"},
        // A code without a place for it still carries the producer's argument.
        {MessageCode::socialAccountExists, QStringLiteral("Apple"), "@socialAccountExists|Apple"},
        {MessageCode::vpnInitFailed, QString(), "@vpnInitFailed|"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(messageToken(c.code, c.argument), c.token);
        // An empty argument is not a missing one: the trailing bar of @vpnInitFailed| has to parse
        // back to a present, empty text rather than nullopt.
        EXPECT_EQ(parseMessageToken(c.token), (MessageToken{c.code, c.argument})) << c.token.toStdString();
    }
}

TEST(MessageCodeTest, TextsThatAreNoTokenOfAKnownCode) {
    struct Case {
        QString text;
        std::optional<MessageTokenParts> parts;
    };
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"Invalid credentials", std::nullopt},
        {" @vpnSetupFailed", std::nullopt},
        {"x@vpnSetupFailed", std::nullopt},
        {"@", MessageTokenParts{"", std::nullopt}},
        {"@noSuchCode|with argument", MessageTokenParts{"noSuchCode", "with argument"}},
        // Names compare exactly.
        {"@VPNSETUPFAILED", MessageTokenParts{"VPNSETUPFAILED", std::nullopt}},
        {"@vpnSetupFailed ", MessageTokenParts{"vpnSetupFailed ", std::nullopt}},
        {"@|vpnSetupFailed", MessageTokenParts{"", "vpnSetupFailed"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // The @ must be the very first character, or there are no parts at all; a lone @ still
        // splits, into an empty name.
        EXPECT_EQ(splitMessageToken(c.text), c.parts);
        EXPECT_EQ(parseMessageToken(c.text), std::nullopt);
    }
}

} // namespace
} // namespace velmor
