/*
 * Checks the profile header text built from an optional first name and e-mail: a table of inputs
 * runs through profileHeaderText with the English catalogue, and a last check repeats the empty
 * case in Japanese.
 */
#include "ui/common/settings_rows_model.h"

#include "l10n/app_localizations.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmor {
namespace {

TEST(ProfileHeader, NameInitialAndSecondLine) {
    const auto en = lookupAppLocalizations(AppLocale(QStringLiteral("en")));
    struct Case {
        const char *name;
        std::optional<QString> firstName;
        std::optional<QString> email;
        QString shown;
        QString initial;
        std::optional<QString> secondLine;
    };
    // The name is trimmed before it is judged, so three spaces count as no name and the e-mail
    // moves up to the first line; the second line is then unset and the address is not shown
    // twice. The initial is upper-cased as text, not as one UTF-16 unit: ß grows to SS, and a
    // surrogate pair stays whole.
    const std::vector<Case> cases = {
        {"first name and e-mail", "  ada ", "ada@velmorvpn.example", "ada", "A", "ada@velmorvpn.example"},
        {"first name only", "Ada", std::nullopt, "Ada", "A", std::nullopt},
        {"first name and an empty e-mail", "Ada", "", "Ada", "A", std::nullopt},
        {"a blank first name", "   ", "ada@velmorvpn.example", "ada@velmorvpn.example", "A", std::nullopt},
        {"no first name", std::nullopt, "zoe@velmorvpn.example", "zoe@velmorvpn.example", "Z", std::nullopt},
        {"nothing", std::nullopt, std::nullopt, "User", "U", std::nullopt},
        {"empty texts", "", "", "User", "U", std::nullopt},
        {"a letter with a longer capital", QStringLiteral("ßara"), std::nullopt, QStringLiteral("ßara"), "SS",
         std::nullopt},
        {"a letter outside the BMP", QStringLiteral("𐐨ee"), std::nullopt, QStringLiteral("𐐨ee"), QStringLiteral("𐐀"),
         std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ProfileHeaderText header = profileHeaderText(c.firstName, c.email, *en);
        EXPECT_EQ(header.name, c.shown);
        EXPECT_EQ(header.initial, c.initial);
        EXPECT_EQ(header.email, c.secondLine);
    }
    // A second language shows that the fallback comes from the catalogue passed in and is not
    // fixed to the English User.
    const auto ja = lookupAppLocalizations(AppLocale(QStringLiteral("ja")));
    EXPECT_EQ(profileHeaderText(std::nullopt, std::nullopt, *ja).name, ja->profileNameFallback());
}

} // namespace
} // namespace velmor
