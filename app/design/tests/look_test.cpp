// The looks as the application gets them: palette roles, the style sheet's controls as they are
// drawn, keyboard focus only in keyboard highlight mode, the fonts the packaged families give,
// icons from the icon font (mirrored right to left, nothing when missing), the logo and the tray
// icons.

#include "design/icons.h"
#include "design/metrics.h"
#include "design/motion_changes.h"
#include "design/system_color_scheme.h"
#include "design/theme.h"
#include "design/typography.h"
#include "design/typography_language.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_resolution.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QLineEdit>
#include <QMap>
#include <QPushButton>
#include <QRawFont>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::design {
namespace {

// Colours drawn by the raster engine may differ from the token by rounding.
::testing::AssertionResult near(const QColor &actual, const QColor &expected, int tolerance = 2) {
    // Each channel is compared on its own, and alpha is left out; a caller that cares about
    // transparency has to check it separately, as opaquePixels does.
    const bool ok = std::abs(actual.red() - expected.red()) <= tolerance &&
                    std::abs(actual.green() - expected.green()) <= tolerance &&
                    std::abs(actual.blue() - expected.blue()) <= tolerance;
    if (ok) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << actual.name().toStdString() << " is not " << expected.name().toStdString();
}

// Draws the widget into an image through its style, so the checks see what the style sheet really
// paints. The helpers below index the image with widget coordinates, which are the same as image
// pixels at a device pixel ratio of 1.
QImage rendered(QWidget &widget) {
    return widget.grab().toImage();
}

// The colour group is part of a row because a palette holds separate colours for active, inactive
// and disabled widgets; a role set for one group says nothing about the others.
struct PaletteRole {
    const char *name;
    QPalette::ColorGroup group;
    QPalette::ColorRole role;
    QColor ThemeColors::*token;
};

// Compares with rgba(), so transparency has to survive the way into the palette. That matters for
// the disabled rows, whose token differs from the primary text only in its alpha.
TEST(LookTest, ThePaletteCarriesTheTokensOfItsLook) {
    const std::vector<PaletteRole> cases{
        {"window", QPalette::Active, QPalette::Window, &ThemeColors::background},
        {"window text", QPalette::Active, QPalette::WindowText, &ThemeColors::textPrimary},
        {"base", QPalette::Active, QPalette::Base, &ThemeColors::surface},
        {"text", QPalette::Inactive, QPalette::Text, &ThemeColors::textPrimary},
        {"placeholder", QPalette::Active, QPalette::PlaceholderText, &ThemeColors::textSecondary},
        {"button", QPalette::Active, QPalette::Button, &ThemeColors::surface},
        {"highlight", QPalette::Active, QPalette::Highlight, &ThemeColors::accent},
        {"highlighted text", QPalette::Active, QPalette::HighlightedText, &ThemeColors::onAccent},
        {"link", QPalette::Active, QPalette::Link, &ThemeColors::accent},
        {"disabled text", QPalette::Disabled, QPalette::Text, &ThemeColors::textDisabled},
        {"disabled window text", QPalette::Disabled, QPalette::WindowText, &ThemeColors::textDisabled},
        {"mid", QPalette::Active, QPalette::Mid, &ThemeColors::border},
    };
    for (const bool dark : {true, false}) {
        const VelmorTheme &theme = VelmorTheme::of(dark);
        EXPECT_EQ(theme.colors.dark, dark);
        for (const PaletteRole &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (dark ? " dark" : " light"));
            EXPECT_EQ(theme.palette.color(c.group, c.role).rgba(), (theme.colors.*c.token).rgba());
        }
    }
}

// The applied look is state of the whole application, so the steps build on each other: dark, dark
// again, then light.
TEST(LookTest, ApplyingALookSetsPaletteStyleSheetAndFontOnceEach) {
    applyTheme(true);
    EXPECT_TRUE(isDarkApplied());
    // Compares addresses: the current theme has to be the shared dark object itself, not an equal
    // copy.
    EXPECT_EQ(&VelmorTheme::current(), &VelmorTheme::dark());
    EXPECT_EQ(QApplication::palette().color(QPalette::Window).rgba(), QColor(0xFF0D1117).rgba());
    EXPECT_EQ(qApp->styleSheet(), VelmorTheme::dark().styleSheet);
    EXPECT_EQ(QApplication::font().pixelSize(), int(TypeSize::body));

    // The same look again changes nothing (not even a style sheet set since).
    qApp->setStyleSheet(QStringLiteral("QWidget {}"));
    // The foreign sheet set just above acts as a marker. If applying the look already in force did
    // its work again, the marker would be overwritten by the dark sheet.
    applyTheme(true);
    EXPECT_EQ(qApp->styleSheet(), QStringLiteral("QWidget {}"));

    // A real change of look must replace the marker, which shows that the call above was skipped
    // because the look was the same and not because a foreign sheet was present.
    applyTheme(false);
    EXPECT_FALSE(isDarkApplied());
    EXPECT_EQ(&VelmorTheme::current(), &VelmorTheme::light());
    EXPECT_EQ(QApplication::palette().color(QPalette::Window).rgba(), QColor(0xFFF6F8FA).rgba());
    EXPECT_EQ(qApp->styleSheet(), VelmorTheme::light().styleSheet);
    EXPECT_NE(VelmorTheme::light().styleSheet, VelmorTheme::dark().styleSheet);
}

// A page with the style sheet's controls on it, as a screen would hold them, shown in a look.
struct ControlPage {
    // The controls below are created without a parent; adding them to the layout makes them
    // children of this widget, which then deletes them. The pointers are valid as long as the
    // struct lives.
    QWidget page;
    QPushButton *primary = new QPushButton(QStringLiteral("Connect"));
    QPushButton *secondary = new QPushButton(QStringLiteral("Cancel"));
    QPushButton *danger = new QPushButton(QStringLiteral("Sign out"));
    QLineEdit *field = new QLineEdit;

    // A reference into the theme, not a copy, so the theme that VelmorTheme::of returns has to
    // outlive the page.
    const ThemeColors &c;

    explicit ControlPage(bool dark) : c(VelmorTheme::of(dark).colors) {
        // The look is applied to the whole application, so only the page built last is sure to be
        // drawn in the look it was built for; the tests finish with one page before building the
        // next.
        applyTheme(dark);
        auto *layout = new QVBoxLayout(&page);
        // The list type is spelled out because buttons and a line edit are different pointer
        // types, from which a braced list cannot deduce a common one.
        for (QWidget *w : std::initializer_list<QWidget *>{primary, secondary, danger, field}) {
            w->setMinimumWidth(200);
            layout->addWidget(w);
        }
        // The secondary button is given no role on purpose of the checks: it shows how a plain
        // button is drawn.
        setButtonRole(*primary, ButtonRole::primary);
        setButtonRole(*danger, ButtonRole::danger);
        page.setAutoFillBackground(true);
        page.resize(320, 260);
        page.show();
    }
};

// A pixel inside the control, clear of its text and corners.
QColor inside(QWidget &control) {
    // Halfway down the control, column 6 lies past the border and ahead of the centred text, so
    // the pixel shows the fill.
    return rendered(control).pixelColor(6, control.height() / 2);
}
// The outermost column at half height, where the border runs straight; near the top or bottom a
// rounded corner would let the background through.
QColor edge(QWidget &control) {
    return rendered(control).pixelColor(0, control.height() / 2);
}

// Filled buttons are judged by a pixel of their fill, the secondary button by its border, and the
// field by both, since its fill is the plain surface colour and the border is what sets it apart.
TEST(LookTest, TheStyleSheetDrawsEachControlInTheColoursOfItsRole) {
    for (const bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        ControlPage controls(dark);
        const ThemeColors &c = controls.c;
        EXPECT_TRUE(near(inside(*controls.primary), c.primaryButton));
        EXPECT_TRUE(near(inside(*controls.danger), c.error));
        EXPECT_TRUE(near(edge(*controls.secondary), c.border));
        EXPECT_TRUE(near(inside(*controls.field), c.surface));
        EXPECT_TRUE(near(edge(*controls.field), c.border));
        // Every button reaches the smallest target height.
        for (QPushButton *button : {controls.primary, controls.secondary, controls.danger}) {
            EXPECT_GE(button->height(), ControlSize::minTarget);
        }
        EXPECT_GE(controls.field->height(), ControlSize::minTarget);
    }
}

TEST(LookTest, KeyboardFocusIsDrawnOnlyInKeyboardHighlightMode) {
    for (const bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        ControlPage controls(dark);
        const ThemeColors &c = controls.c;
        // A widget has the focus only while its window is the active one, so the window is
        // activated first. The assertion after setFocus stops the test if that failed, because the
        // border checks would then say nothing about focus.
        QApplication::setActiveWindow(&controls.page);
        // The focus reason is neither Tab nor a shortcut, so the ring that appears later can only
        // come from the highlight mode switched on below.
        controls.secondary->setFocus(Qt::OtherFocusReason);
        ASSERT_TRUE(controls.secondary->hasFocus());

        EXPECT_TRUE(near(edge(*controls.secondary), c.border));
        // The mode is set on the page, not on the button, and the button that already has the
        // focus must be redrawn with the ring, without the focus moving.
        setKeyboardHighlight(controls.page, true);
        EXPECT_TRUE(near(edge(*controls.secondary), c.focusRing));
        EXPECT_TRUE(near(edge(*controls.danger), c.error)); // only the focused control
        // Turning the mode off must remove the ring although the button still has the focus.
        setKeyboardHighlight(controls.page, false);
        EXPECT_TRUE(near(edge(*controls.secondary), c.border));
    }
}

// The family list is a wish list tried in order. Avenir stands first, yet the rows expect Manrope,
// so they hold on a machine where Avenir is not installed and the packaged font is.
TEST(LookTest, BrandAndMonospacedTypeResolveToThePackagedFamilies) {
    const QStringList families = VelmorTypography::brandFamilies();
    ASSERT_GE(families.size(), 2);
    EXPECT_EQ(families.mid(0, 2), (QStringList{QStringLiteral("Avenir"), QStringLiteral("Manrope")}));
    EXPECT_TRUE(families.contains(QStringLiteral("Noto Sans")));

    struct Case {
        const char *name;
        QFont font;
        QString family;
        int pixelSize;
        int weight;
    };
    const std::vector<Case> cases{
        {"body", VelmorTypography::font(TypeSize::body), QStringLiteral("Manrope"), 14, 400},
        {"page title", VelmorTypography::font(TypeSize::display, FontWeight::bold), QStringLiteral("Manrope"), 28, 700},
        {"brand name", VelmorTypography::font(TypeSize::brand, FontWeight::semibold), QStringLiteral("Manrope"), 17,
         600},
        {"host", VelmorTypography::mono(14, FontWeight::medium), QStringLiteral("JetBrains Mono"), 14, 500},
        {"speed", VelmorTypography::mono(TypeSize::titleLarge, FontWeight::bold), QStringLiteral("JetBrains Mono"), 20,
         700},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // QFontInfo describes the font that was really matched, while QFont only repeats the
        // request. A missing family or weight would show up here as some other name or number.
        const QFontInfo info(c.font);
        EXPECT_EQ(info.family(), c.family);
        EXPECT_EQ(info.pixelSize(), c.pixelSize);
        EXPECT_EQ(info.weight(), c.weight);
    }
    EXPECT_TRUE(QFontInfo(VelmorTypography::mono(12)).fixedPitch());
}

// The family that draws the first glyph of `text` in `font`, fallbacks included.
QString drawnBy(const QString &text, const QFont &font) {
    // A text layout goes through the same shaping and font fallback as drawn text. Its glyph runs
    // exist only after a line has been created between beginLayout and endLayout.
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    // Text that yields no glyphs gives an empty name, which matches none of the expected families
    // and so fails the caller's check.
    return runs.isEmpty() ? QString() : runs.first().rawFont().familyName();
}

TEST(LookTest, ArabicAndCjkTextIsDrawnByNoto) {
    const QFont body = VelmorTypography::font(TypeSize::body);
    EXPECT_EQ(drawnBy(QStringLiteral("Connect"), body), QStringLiteral("Manrope"));
    // Not the desktop's first sans serif (DejaVu Sans covers Arabic only in part).
    EXPECT_EQ(drawnBy(QStringLiteral("اتصال"), body), QStringLiteral("Noto Sans Arabic"));
    // The CJK fonts come as regional families whose names share this prefix. Which region is
    // picked is left open; the check only requires that the glyphs come from that family group.
    for (const QString &text : {QStringLiteral("接続"), QStringLiteral("连接"), QStringLiteral("連線")}) {
        EXPECT_TRUE(drawnBy(text, body).startsWith(QStringLiteral("Noto Sans CJK")))
            << drawnBy(text, body).toStdString();
    }
}

// The weights of the faces that draw `text` in `font`, fallbacks included, each with the faces
// that have it (for the failure message).
QMap<int, QStringList> faceWeights(const QString &text, const QFont &font) {
    // Laying the text out splits it into runs, one or more for each face used, so a Latin word
    // inside Arabic text ends up in a run of its own if another face draws it.
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    // Keyed by weight, so runs of equal weight fall together whatever their family. One entry
    // means an even label; a Latin face at 600 beside an Arabic one at 700 would give two.
    QMap<int, QStringList> weights;
    for (const QGlyphRun &run : layout.glyphRuns()) {
        const QRawFont face = run.rawFont();
        // The run's own weight() is the one asked for; the face's style says what it has.
        weights[QFontDatabase::weight(face.familyName(), face.styleName())]
            << face.familyName() + QLatin1Char(' ') + face.styleName();
    }
    return weights;
}

// Lists the weights in ascending order, each followed by its faces, so a failure shows which face
// stands out.
std::string described(const QMap<int, QStringList> &weights) {
    QStringList parts;
    for (auto it = weights.cbegin(); it != weights.cend(); ++it) {
        parts << QString::number(it.key()) + QStringLiteral(": ") + it.value().join(QStringLiteral(", "));
    }
    return parts.join(QStringLiteral("; ")).toStdString();
}

// Each language is tried in two ways: with widgets made while it is shown, and with widgets that
// already exist when the language changes. The second way fails if followLanguage only affects
// fonts created afterwards.
TEST(LookTest, ALatinWordInAnArabicOrCjkLabelHasTheWeightOfTheScriptAroundIt) {
    applyTheme(false);
    struct Case {
        const char *locale;
        AppLocale appLocale;
    };
    const std::vector<Case> cases{
        {"ar", AppLocale(QStringLiteral("ar"))},
        {"ja", AppLocale(QStringLiteral("ja"))},
        {"zh", AppLocale(QStringLiteral("zh"), QStringLiteral("Hans"))},
        {"zh_Hant", AppLocale(QStringLiteral("zh"), QStringLiteral("Hant"))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.locale);
        const auto catalogue = lookupAppLocalizations(c.appLocale);
        ASSERT_TRUE(catalogue);
        // "Apple" inside the language's own words, as the sign-in button shows it.
        const QString label = catalogue->socialAppleContinue();
        // Without the Latin word the label would be in one script and have a single weight
        // trivially, so the test would prove nothing.
        ASSERT_TRUE(label.contains(QLatin1String("Apple")));

        // Built while the language is shown: the style sheet's button weight and a medium label.
        {
            // The scope makes the catalogue the current one until the block ends. followLanguage
            // has to be called after entering it and again after leaving it, since the
            // application's fonts do not change with the scope by themselves.
            LocalizationScope scope(catalogue);
            followLanguage();
            QPushButton button(label);
            button.setFont(VelmorTypography::font(TypeSize::titleSmall));
            // The button is never shown, and a style sheet reaches a widget's font only when it is
            // polished, so that is forced here. The assertion below then confirms that the sheet's
            // weight has replaced the one set by setFont.
            button.ensurePolished();
            ASSERT_EQ(button.font().weight(), QFont::DemiBold);
            // Together these ask for the weights 600, 500 and 700. A face that lacks one of them
            // is replaced by its nearest, which is where two scripts can drift apart.
            for (const QFont &font : {button.font(), VelmorTypography::font(TypeSize::body, FontWeight::medium),
                                      VelmorTypography::font(TypeSize::body, FontWeight::bold)}) {
                SCOPED_TRACE(font.weight());
                const auto weights = faceWeights(label, font);
                EXPECT_EQ(weights.size(), 1) << described(weights);
            }
        }
        // Back to the language outside the scope, so that the two buttons below start out with the
        // fonts of that language.
        followLanguage();

        // Built in English, then the language changes under it.
        QWidget page;
        auto *own = new QPushButton(&page);
        // A font set on the widget itself does not follow the application's font, so this button
        // changes only if followLanguage also reaches fonts set by hand. The other button takes
        // its font from the application and the style sheet.
        own->setFont(VelmorTypography::font(TypeSize::titleSmall, FontWeight::semibold));
        auto *inherited = new QPushButton(&page);
        {
            LocalizationScope scope(catalogue);
            followLanguage();
            for (QPushButton *button : {own, inherited}) {
                button->setText(label);
                button->ensurePolished();
                // Both buttons were created before the switch, so an uneven label here means that
                // a widget kept the families of the earlier language.
                const auto weights = faceWeights(label, button->font());
                EXPECT_EQ(weights.size(), 1) << described(weights);
            }
        }
        followLanguage();
        // The way back matters as well: neither the button's own font nor the application's may
        // keep the families of the language just left.
        EXPECT_EQ(own->font().families(), VelmorTypography::brandFamilies());
        EXPECT_EQ(QApplication::font().families(), VelmorTypography::brandFamilies());
    }
    // Latin languages keep the brand face first.
    EXPECT_EQ(brandFamiliesFor(QStringLiteral("de")).mid(0, 2),
              (QStringList{QStringLiteral("Avenir"), QStringLiteral("Manrope")}));
}

// Opaque pixels of `image`, and whether they all have `colour`.
int opaquePixels(const QImage &image, const QColor &colour, bool *allOfColour) {
    // With no opaque pixel at all the colour flag stays true, so callers have to check the
    // returned count as well as the flag.
    int count = 0;
    *allOfColour = true;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // Pixels on the smoothed edge of a shape are partly transparent and are skipped; only
            // full coverage shows the plain colour.
            if (pixel.alpha() == 255) {
                ++count;
                *allOfColour = *allOfColour && near(pixel, colour, 1);
            }
        }
    }
    return count;
}

// Three icons that point somewhere and three that do not are drawn for both text directions, and
// the two images are compared pixel by pixel.
TEST(LookTest, IconsAreTheFontsGlyphsInTheirColourAndPointAlongTheText) {
    struct Case {
        Icon icon;
        bool directional;
    };
    const QColor colour(0xFF01AB8E);
    for (const Case c : {Case{Icon::arrowBack, true}, Case{Icon::chevronRight, true}, Case{Icon::logout, true},
                         Case{Icon::power, false}, Case{Icon::globe, false}, Case{Icon::warning, false}}) {
        SCOPED_TRACE(int(c.icon));
        EXPECT_EQ(isDirectional(c.icon), c.directional);
        const QPixmap ltr = iconPixmap(c.icon, 24, colour, Qt::LeftToRight, 2.0);
        const QPixmap rtl = iconPixmap(c.icon, 24, colour, Qt::RightToLeft, 2.0);
        ASSERT_FALSE(ltr.isNull());
        // 24 logical pixels at a ratio of 2.0 make 48 device pixels. The pixmap must also carry
        // the ratio, or it would be shown at twice its size.
        EXPECT_EQ(ltr.size(), QSize(48, 48));
        EXPECT_EQ(ltr.devicePixelRatio(), 2.0);
        bool allOfColour = false;
        EXPECT_GT(opaquePixels(ltr.toImage(), colour, &allOfColour), 48);
        EXPECT_TRUE(allOfColour);
        const QImage mirrored = ltr.toImage().mirrored(true, false);
        // For a directional icon the right-to-left image has to be the exact mirror image. For the
        // others it must not be, which works only with glyphs whose pixels are not perfectly
        // symmetrical.
        EXPECT_EQ(rtl.toImage() == mirrored, c.directional);
        // An icon without direction must look the same both ways. A directional one must differ,
        // except where its glyph equals its own mirror image and the two cannot be told apart.
        EXPECT_EQ(rtl.toImage() == ltr.toImage(), !c.directional || ltr.toImage() == mirrored);
    }
    // Every exposed icon is drawn by the font, each differently.
    QList<QImage> seen;
    // Each image is compared with those before it. Two entries with the same character, or
    // characters drawn as the same placeholder box, would be caught as a duplicate.
    for (const IconEntry &entry : allIcons()) {
        SCOPED_TRACE(entry.name.toStdString());
        const QPixmap pixmap = iconPixmap(entry.icon, 24, colour, Qt::LeftToRight, 1.0);
        ASSERT_FALSE(pixmap.isNull());
        EXPECT_FALSE(seen.contains(pixmap.toImage()));
        seen.append(pixmap.toImage());
        EXPECT_FALSE(icon(entry.icon, colour).isNull());
    }
}

TEST(LookTest, AMissingIconFontOrGlyphDrawsNothing) {
    // The enum values are the characters of the glyphs in the font, hence the cast. An unknown
    // family must give a null pixmap, although Qt would normally put another font in its place.
    EXPECT_TRUE(
        glyphPixmap(QStringLiteral("No Such Icon Font"), char16_t(Icon::power), 24, Qt::black, false, 1.0).isNull());
    // A character the icon font does not hold (another font would draw it).
    EXPECT_TRUE(glyphPixmap(iconFontFamily(), u'\u63A5', 24, Qt::black, false, 1.0).isNull());
    // Font and glyph both exist here; a size of zero alone has to be enough for a null result.
    EXPECT_TRUE(glyphPixmap(iconFontFamily(), char16_t(Icon::power), 0, Qt::black, false, 1.0).isNull());
    // The same for outlines; the brand marks' font holds both marks.
    const QRectF box(0, 0, 20, 20);
    // Outlines report failure as an empty path instead of a null pixmap. The three cases mirror
    // those above: unknown font, character not held by the font, and a box without an area.
    EXPECT_TRUE(glyphPath(QStringLiteral("No Such Icon Font"), char16_t(BrandMark::apple), box).isEmpty());
    EXPECT_TRUE(glyphPath(brandFontFamily(), u'\u63A5', box).isEmpty());
    EXPECT_TRUE(glyphPath(brandFontFamily(), char16_t(BrandMark::apple), QRectF()).isEmpty());
    for (BrandMark mark : {BrandMark::apple, BrandMark::google}) {
        EXPECT_FALSE(brandMarkPath(mark, box).isEmpty()) << int(mark);
    }
}

// The shape is checked by sampling a few points rather than by comparing with a stored image, so
// small differences in smoothing do not matter.
TEST(LookTest, TheLogoIsTheShieldWithTheVCutOutInTheColourOfTheLook) {
    struct Case {
        bool dark;
        QColor colour;
    };
    for (const Case c : {Case{true, QColor(0xFFE6EDF3)}, Case{false, QColor(0xFF01AB8E)}}) {
        SCOPED_TRACE(c.dark ? "dark" : "light");
        const QPixmap logo = logoPixmap(64, c.dark);
        ASSERT_FALSE(logo.isNull());
        // The argument is the height in logical pixels; the pixmap itself is larger on a screen
        // with a higher ratio.
        EXPECT_EQ(logo.height(), qRound(64 * logo.devicePixelRatio()));
        // Brings the logo to 64 by 64 whatever the device pixel ratio, so the sample points below
        // stay valid. The default scaling picks existing pixels without blending, which keeps the
        // colours exact.
        const QImage image = logo.toImage().scaled(64, 64);
        bool allOfColour = false;
        // 64 * 64 / 3 is 1365 in whole numbers: the shield has to fill more than a third of the
        // square, so a thin outline would not pass.
        EXPECT_GT(opaquePixels(image, c.colour, &allOfColour), 64 * 64 / 3);
        EXPECT_TRUE(allOfColour);
        EXPECT_EQ(image.pixelColor(32, 12).alpha(), 255); // the shield above the V
        EXPECT_EQ(image.pixelColor(32, 42).alpha(), 0);   // the point of the V
        EXPECT_EQ(image.pixelColor(23, 22).alpha(), 0);   // its left arm
        EXPECT_EQ(image.pixelColor(2, 60).alpha(), 0);    // outside the shield
    }
    // The overload that takes a colour instead of a look must paint the logo in exactly that
    // colour.
    const QPixmap tinted = logoPixmap(24, QColor(0xFFF85149));
    bool allOfColour = false;
    EXPECT_GT(opaquePixels(tinted.toImage(), QColor(0xFFF85149), &allOfColour), 0);
    EXPECT_TRUE(allOfColour);
    EXPECT_TRUE(logoPixmap(0, true).isNull());
}

TEST(LookTest, TheTrayIconIsLightOnADarkSchemeAndDarkOnALightOne) {
    for (const bool darkScheme : {true, false}) {
        SCOPED_TRACE(darkScheme ? "dark scheme" : "light scheme");
        const QIcon icon = trayIcon(darkScheme);
        ASSERT_FALSE(icon.isNull());
        // The icon is asked for at several sizes, so a size that comes out empty or in the wrong
        // tone is noticed.
        for (const int size : {16, 22, 32}) {
            const QImage image = icon.pixmap(size, size).toImage();
            // Minus one means that no opaque pixel has been found yet. Both loops stop at the
            // first one, and the assertion after them fails if the whole image had none.
            int lightness = -1;
            for (int y = 0; y < image.height() && lightness < 0; ++y) {
                for (int x = 0; x < image.width() && lightness < 0; ++x) {
                    if (image.pixelColor(x, y).alpha() == 255) {
                        lightness = image.pixelColor(x, y).lightness();
                    }
                }
            }
            ASSERT_GE(lightness, 0);
            if (darkScheme) {
                EXPECT_GT(lightness, 200);
            } else {
                EXPECT_LT(lightness, 60);
            }
        }
    }
}

TEST(LookTest, TheSystemSchemeStartsFromTheDesktopPaletteWithoutWaitingForThePortal) {
    // Whatever bus this runs on, the first answer is the palette's, at once; a portal's answer
    // can only come later, on the event loop.
    const bool paletteDark = platformPaletteIsDark();
    // The first call creates the object, with the palette's answer as its starting value and the
    // portal read merely sent off. No events are processed before the next line, so a reply cannot
    // have changed the value yet.
    SystemColorScheme &scheme = SystemColorScheme::instance();
    EXPECT_EQ(scheme.prefersDark(), paletteDark);
    // Later calls return the same object for as long as it exists, so listeners connected to it
    // stay connected to the one that follows the portal.
    EXPECT_EQ(&SystemColorScheme::instance(), &scheme);
}

TEST(LookTest, MotionIsZeroWhileTurnedOff) {
    // The switch belongs to the whole process. If an earlier test had left it off, the durations
    // below would be zero for the wrong reason, so the test stops here.
    ASSERT_TRUE(motionEnabled());
    EXPECT_EQ(motionDuration(Motion::themeChange), std::chrono::milliseconds(200));
    setMotionEnabled(false);
    EXPECT_EQ(motionDuration(Motion::themeChange), std::chrono::milliseconds(0));
    EXPECT_EQ(motionDuration(Motion::pulse), std::chrono::milliseconds(0));
    // Turning the switch on again brings back the real durations and also leaves the process as
    // the other tests expect it.
    setMotionEnabled(true);
    EXPECT_EQ(motionDuration(Motion::stateChange), std::chrono::milliseconds(300));
}

TEST(LookTest, MotionRunsOnlyWhileTheProcessAndTheDesktopAllowItAndFlipsAreAnnounced) {
    // Turns both switches on again when the test function ends, on whichever path, so that a
    // failure here does not stop motion in later tests.
    struct Restore {
        ~Restore() {
            setMotionEnabled(true);
            setDesktopMotionEnabled(true);
        }
    } restore;
    std::vector<bool> announced;
    // The lambda writes into the local vector by reference. The checks read the vector right after
    // each setter, so an announcement has to arrive before the setter returns.
    const QMetaObject::Connection watch = QObject::connect(&MotionChanges::instance(), &MotionChanges::changed,
                                                           [&](bool enabled) { announced.push_back(enabled); });
    // One call to one of the two switches, with the state expected afterwards and the
    // announcements expected from that call alone.
    struct Step {
        const char *name;
        bool desktop; // else the process's switch
        bool value;
        bool enabled;
        std::vector<bool> announced;
    };
    // The switches keep their values from row to row, so the order matters. Motion runs only when
    // both are on: after the third row both are off, the fourth turns the desktop's on without
    // effect, and the fifth turns the process's on and brings the single announcement of true.
    const Step steps[] = {
        {"the desktop turns animations off", true, false, false, {false}},
        {"the process's switch on changes nothing", false, true, false, {}},
        {"the process turns it off too", false, false, false, {}},
        {"the desktop on: still off by the process", true, true, false, {}},
        {"the process on: motion again", false, true, true, {true}},
        {"the desktop on again: no flip", true, true, true, {}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        // Earlier announcements are dropped so that each row is judged by its own; an empty
        // expectation then means that the call was silent.
        announced.clear();
        if (step.desktop) {
            setDesktopMotionEnabled(step.value);
        } else {
            setMotionEnabled(step.value);
        }
        EXPECT_EQ(motionEnabled(), step.enabled);
        EXPECT_EQ(motionDuration(Motion::stateChange).count(), step.enabled ? 300 : 0);
        // Comparing whole vectors checks the number of announcements as well as their value, so a
        // flip that is announced twice fails.
        EXPECT_EQ(announced, step.announced);
    }
    // The connection has no receiver object that would end it, and the vector is destroyed before
    // the restoring object runs. Without this line a flip made while restoring, or in a later
    // test, would write into a vector that is gone.
    QObject::disconnect(watch);
}

} // namespace
} // namespace velmor::design
