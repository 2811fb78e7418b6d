// The colour tokens of both looks: the colours the brand gives (written out by hand), and the
// rule that derives the rest, judged by what it is for: legible text on every fill and surface.

#include "design/colors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::design {
namespace {

using Role = QColor ThemeColors::*;

// A row names one colour role through a pointer to member, so the same row can read that field
// from the dark and from the light token set.
struct Given {
    const char *name;
    Role role;
    QRgb dark;
    QRgb light;
};

// The values are 0xAARRGGBB and are compared through rgba(), so the leading FF is part of the
// expectation: a token that has the right colour but is translucent fails too. Where a role has
// the same value in both columns, the brand colour does not change with the look.
const std::vector<Given> kGiven{
    {"primary", &ThemeColors::primary, 0xFF01AB8E, 0xFF01AB8E},
    {"primaryContainer", &ThemeColors::primaryContainer, 0xFF017069, 0xFF017069},
    {"secondary", &ThemeColors::secondary, 0xFF2D9CDB, 0xFF2D9CDB},
    {"secondaryContainer", &ThemeColors::secondaryContainer, 0xFF2D9CDB, 0xFF2D9CDB},
    {"error", &ThemeColors::error, 0xFFF85149, 0xFFF85149},
    {"background", &ThemeColors::background, 0xFF0D1117, 0xFFF6F8FA},
    {"surface", &ThemeColors::surface, 0xFF161B22, 0xFFFFFFFF},
    {"border", &ThemeColors::border, 0xFF30363D, 0xFFD0D7DE},
    {"textPrimary", &ThemeColors::textPrimary, 0xFFE6EDF3, 0xFF1F2328},
    {"textSecondary", &ThemeColors::textSecondary, 0xFF8B949E, 0xFF656D76},
    {"accent", &ThemeColors::accent, 0xFF01AB8E, 0xFF017069},
    {"primaryButton", &ThemeColors::primaryButton, 0xFF017069, 0xFF017069},
    {"onPrimaryButton", &ThemeColors::onPrimaryButton, 0xFFE6EDF3, 0xFFE6EDF3},
    {"information", &ThemeColors::information, 0xFF2D9CDB, 0xFF2D9CDB},
    {"protectedState", &ThemeColors::protectedState, 0xFF00C853, 0xFF00C853},
    {"inProgress", &ThemeColors::inProgress, 0xFFFFA000, 0xFFFFA000},
    {"notProtected", &ThemeColors::notProtected, 0xFFE53935, 0xFFE53935},
    {"focusRing", &ThemeColors::focusRing, 0xFFFFFFFF, 0xFF1F2328},
};

TEST(ThemeColorsTest, TheGivenColoursOfBothLooks) {
    const ThemeColors dark = ThemeColors::make(true);
    const ThemeColors light = ThemeColors::make(false);
    EXPECT_TRUE(dark.dark);
    EXPECT_FALSE(light.dark);
    for (const Given &given : kGiven) {
        // The trace adds the role's name to a failure, since the compared numbers alone would not
        // say which row was wrong.
        SCOPED_TRACE(given.name);
        EXPECT_EQ((dark.*given.role).rgba(), given.dark);
        EXPECT_EQ((light.*given.role).rgba(), given.light);
    }
    // The scrim: the dark page colour at 54 % in both looks.
    for (const ThemeColors *look : {&dark, &light}) {
        // rgb() reports a colour as opaque whatever its alpha, so this compares the hue alone and
        // leaves the transparency to the next check.
        EXPECT_EQ(look->scrim.rgb(), QColor(0xFF0D1117).rgb());
        // 54 % of 255 is 137.7; the tolerance of 1 accepts the value whether it was rounded to 138
        // or cut to 137.
        EXPECT_NEAR(look->scrim.alpha(), 138, 1);
    }
}

TEST(ThemeColorsTest, ContrastRatioFollowsTheWcagFormula) {
    // The ratio is (lighter + 0.05) / (darker + 0.05) over the relative luminances, so white and
    // black give 1.05 / 0.05 = 21. The swapped call below must give the same number, because
    // callers pass text and fill in either order.
    EXPECT_NEAR(contrastRatio(Qt::black, Qt::white), 21.0, 1e-9);
    EXPECT_NEAR(contrastRatio(Qt::white, Qt::black), 21.0, 1e-9);
    // Equal luminances give the lower bound of the ratio, 1.
    EXPECT_NEAR(contrastRatio(QColor(0xFF01AB8E), QColor(0xFF01AB8E)), 1.0, 1e-9);
    // #777777 on white is the classic pair just short of 4.5.
    EXPECT_NEAR(contrastRatio(QColor(0xFF777777), Qt::white), 4.48, 0.01);
    // The channels are linearised before they are weighted: 128 / 255 is about 0.502, and ((0.502
    // + 0.055) / 1.055) ^ 2.4 is about 0.216. Without that step a mid grey would come out near
    // 0.5.
    EXPECT_NEAR(relativeLuminance(QColor(0xFF808080)), 0.2159, 0.0005);
}

// Pairs a fill with the role drawn on top of it and gives the expected colour of that foreground
// in each look; the fill's own value is taken from the tokens.
struct Foreground {
    const char *name;
    Role fill;
    Role on;
    QRgb dark;
    QRgb light;
};

// The choice is between the light text E6EDF3 and the dark text 1F2328. On the primary fill
// 01AB8E, with a luminance near 0.31, the dark text reaches about 5.4 and the light one about 2.5,
// so the dark one is expected. Only the accent row differs between the looks, because its fill is
// 01AB8E in the dark look and 017069 in the light one.
TEST(ThemeColorsTest, TheForegroundOnAFillIsTheTextColourWithTheBetterContrast) {
    // Worked out by hand from the luminances of the fills.
    const std::vector<Foreground> cases{
        {"onPrimary", &ThemeColors::primary, &ThemeColors::onPrimary, 0xFF1F2328, 0xFF1F2328},
        {"onPrimaryContainer", &ThemeColors::primaryContainer, &ThemeColors::onPrimaryContainer, 0xFFE6EDF3,
         0xFFE6EDF3},
        {"onSecondary", &ThemeColors::secondary, &ThemeColors::onSecondary, 0xFF1F2328, 0xFF1F2328},
        {"onError", &ThemeColors::error, &ThemeColors::onError, 0xFF1F2328, 0xFF1F2328},
        {"onAccent", &ThemeColors::accent, &ThemeColors::onAccent, 0xFF1F2328, 0xFFE6EDF3},
    };
    for (const bool isDark : {true, false}) {
        const ThemeColors look = ThemeColors::make(isDark);
        for (const Foreground &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (isDark ? " dark" : " light"));
            const QColor fill = look.*c.fill;
            const QColor on = look.*c.on;
            EXPECT_EQ(on.rgba(), isDark ? c.dark : c.light);
            // Picking the better of two colours does not make it legible, so the winner must also
            // reach 4.5.
            EXPECT_GE(contrastRatio(on, fill), 4.5);
        }
        // The rule agrees with the colour given for primary buttons.
        EXPECT_EQ(ThemeColors::foregroundOn(look.primaryButton).rgba(), look.onPrimaryButton.rgba());
    }
}

TEST(ThemeColorsTest, EveryStateColourCarriesTheRulesForegroundLegibly) {
    for (const bool isDark : {true, false}) {
        const ThemeColors look = ThemeColors::make(isDark);
        for (const QColor &fill : {look.information, look.protectedState, look.inProgress, look.notProtected}) {
            SCOPED_TRACE(fill.name().toStdString());
            const QColor on = ThemeColors::foregroundOn(fill);
            // The candidate that was not chosen, so that the next check can show the chosen one is
            // at least as good; a tie passes.
            const QColor other = on == QColor(0xFFE6EDF3) ? QColor(0xFF1F2328) : QColor(0xFFE6EDF3);
            EXPECT_GE(contrastRatio(on, fill), contrastRatio(other, fill));
            EXPECT_GE(contrastRatio(on, fill), 3.0); // large text and icons
        }
    }
}

// A text role, the surface it is drawn on, and the lowest contrast ratio accepted for the pair.
struct Legibility {
    const char *name;
    Role text;
    Role on;
    double atLeast;
};

// Primary text is held to 7.0, secondary text and the accent to 4.5. The accent rows limit what a
// light look can use: 01AB8E on white gives only about 2.9, while the darker 017069 passes.
TEST(ThemeColorsTest, TextStaysLegibleOnEverySurfaceOfBothLooks) {
    const std::vector<Legibility> cases{
        {"primary text on the page", &ThemeColors::textPrimary, &ThemeColors::background, 7.0},
        {"primary text on a surface", &ThemeColors::textPrimary, &ThemeColors::surface, 7.0},
        {"primary text on the highest container", &ThemeColors::textPrimary, &ThemeColors::surfaceContainerHighest,
         7.0},
        {"secondary text on the page", &ThemeColors::textSecondary, &ThemeColors::background, 4.5},
        {"secondary text on a surface", &ThemeColors::textSecondary, &ThemeColors::surface, 4.5},
        {"accent (links, selection) on the page", &ThemeColors::accent, &ThemeColors::background, 4.5},
        {"accent on a surface", &ThemeColors::accent, &ThemeColors::surface, 4.5},
    };
    for (const bool isDark : {true, false}) {
        const ThemeColors look = ThemeColors::make(isDark);
        for (const Legibility &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (isDark ? " dark" : " light"));
            EXPECT_GE(contrastRatio(look.*c.text, look.*c.on), c.atLeast);
        }
    }
}

TEST(ThemeColorsTest, LayersMixTheTextColourIntoTheColourBelow) {
    // 8 % of the text colour over the surface, worked out by hand.
    const QColor darkHighest = ThemeColors::make(true).surfaceContainerHighest;
    const QColor lightHighest = ThemeColors::make(false).surfaceContainerHighest;
    // Each channel moves 8 % of the way from the surface to the text colour: red 22 + 0.08 * (230
    // - 22) = 38.6, green 27 + 0.08 * 210 = 43.8, blue 34 + 0.08 * 209 = 50.7.
    EXPECT_NEAR(darkHighest.red(), 39, 1);
    EXPECT_NEAR(darkHighest.green(), 44, 1);
    EXPECT_NEAR(darkHighest.blue(), 51, 1);
    // In the light look the text is darker than the surface, so the same mix lowers the channels:
    // red 255 - 0.08 * (255 - 31) = 237.1, blue 255 - 0.08 * (255 - 40) = 237.8.
    EXPECT_NEAR(lightHighest.red(), 237, 1);
    EXPECT_NEAR(lightHighest.green(), 237, 1);
    EXPECT_NEAR(lightHighest.blue(), 238, 1);
    // A layer sits between its two colours and is opaque.
    EXPECT_EQ(ThemeColors::layer(Qt::black, Qt::white, 0).rgba(), QColor(Qt::black).rgba());
    EXPECT_EQ(ThemeColors::layer(Qt::black, Qt::white, 1).rgba(), QColor(Qt::white).rgba());
    // The lower colour is nearly transparent here, yet the result must have full alpha.
    EXPECT_EQ(ThemeColors::layer(QColor(0, 0, 0, 10), Qt::white, 0.5).alpha(), 255);
    // The exact middle is 127.5, so both 127 and 128 are accepted.
    EXPECT_NEAR(ThemeColors::layer(Qt::black, Qt::white, 0.5).red(), 128, 1);
}

TEST(ThemeColorsTest, DisabledTextIsTheTextColourAtThirtyEightPercent) {
    for (const bool isDark : {true, false}) {
        const ThemeColors look = ThemeColors::make(isDark);
        EXPECT_EQ(look.textDisabled.rgb(), look.textPrimary.rgb());
        // 38 % of 255 is 96.9. The dimming is in the alpha alone, so the colour finally seen
        // depends on the surface below the text.
        EXPECT_NEAR(look.textDisabled.alpha(), 97, 1);
    }
}

} // namespace
} // namespace velmor::design
