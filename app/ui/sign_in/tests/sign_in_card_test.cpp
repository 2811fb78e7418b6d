/*
 * Renders the social sign-in buttons and the QR tile and checks them by geometry, state and
 * painted pixels. The button tests go through make(), which wires both providers to one list of
 * presses and sizes the window so the buttons get an exact width. Tests that depend on the look
 * apply the theme before make(), and a loop deletes its buttons before it builds the next ones.
 * The painted marks are compared with glyphs drawn separately from the icon font, and the QR tile
 * with the matrix libqrencode gives for the same text. The QR tests need no fixture and build
 * their tile directly.
 */
#include "design/icons.h"
#include "ui/common/busy_indicator.h"
#include "ui/common/tests/kit_widget_test.h"
#include "ui/object_names.h"
#include "ui/sign_in/auth_card_shell.h"
#include "ui/sign_in/qr_tile.h"

#include <QImage>
#include <QPainter>
#include <QSet>

#include <gtest/gtest.h>

#include <qrencode.h>

namespace velmor {
namespace {

using testing::flush;

class SocialButtonsTest : public testing::KitWidgetTest {
public:
    // Replaces whatever handlers the options carry, so presses end up in `pressed`. The width is
    // checked with EXPECT because ASSERT cannot be used in a function that returns a value.
    // Callers delete the buttons before calling again.
    SocialAuthButtons *make(SocialAuthButtons::Options options, int width) {
        options.onGoogle = [this] { pressed << QStringLiteral("google"); };
        options.onApple = [this] { pressed << QStringLiteral("apple"); };
        auto *buttons = new SocialAuthButtons(std::move(options));
        show(buttons);
        // The left margin is counted twice, so the sum holds while both side margins are equal:
        // for 420 the window becomes 420 plus two margins, and the buttons get 420.
        window.resize(width + 2 * layout->contentsMargins().left(), 400);
        flush();
        EXPECT_EQ(buttons->width(), width);
        return buttons;
    }
    // Grows in click order and lasts through all passes of a test's loop, so a pass that clicks
    // has to clear it.
    QStringList pressed;
};

// The pair 419 and 420 pins the exact width at which the column turns into a row. Leaving
// appleFirst unset must give the same order as true, and a single button is not a row even at 600.
TEST_F(SocialButtonsTest, RowFromFourHundredTwentyPixelsWithBothAndAppleFirstUnlessTold) {
    struct Case {
        int width;
        bool google;
        bool apple;
        std::optional<bool> appleFirst;
        bool row;
        QStringList order; // by position: left to right, or top to bottom
    };
    const QStringList appleGoogle{"apple", "google"};
    const QStringList googleApple{"google", "apple"};
    const std::vector<Case> cases{
        {419, true, true, std::nullopt, false, appleGoogle}, {420, true, true, std::nullopt, true, appleGoogle},
        {600, true, true, true, true, appleGoogle},          {600, true, true, false, true, googleApple},
        {419, true, true, false, false, googleApple},        {600, true, false, std::nullopt, false, {"google"}},
        {600, false, true, false, false, {"apple"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 px google %2 apple %3").arg(c.width).arg(c.google).arg(c.apple).toStdString());
        auto *buttons = make({.appleFirst = c.appleFirst, .showGoogle = c.google, .showApple = c.apple}, c.width);
        EXPECT_EQ(buttons->inRow(), c.row);
        // Gathered in a fixed order, Google first, then sorted by position, so the order compared
        // below comes from the layout and not from this loop.
        QList<SocialButton *> shown;
        for (auto provider : {NativeSocialProvider::google, NativeSocialProvider::apple}) {
            if (buttons->button(provider)->isVisible()) {
                shown << buttons->button(provider);
            }
        }
        // Buttons in a row share their y and stacked ones their x, so the sort has to use the axis
        // along which they differ.
        std::sort(shown.begin(), shown.end(),
                  [&](auto *a, auto *b) { return c.row ? a->x() < b->x() : a->y() < b->y(); });
        QStringList order;
        for (auto *b : shown) {
            order << (b->provider() == NativeSocialProvider::google ? QStringLiteral("google")
                                                                    : QStringLiteral("apple"));
            // A single button, or a stacked one, takes the whole width.
            if (!c.row) {
                EXPECT_EQ(b->width(), c.width);
            }
        }
        EXPECT_EQ(order, c.order);
        // A case that expects a row must show both providers, since the second button is read
        // here.
        if (c.row) {
            // QRect::right() is the last column inside the rectangle, hence the extra 1: a button
            // at 0 with width 200 has right 199, and a neighbour at 212 gives 212 - 199 - 1 = 12.
            EXPECT_EQ(shown[1]->x() - shown[0]->geometry().right() - 1, design::Spacing::m);
            EXPECT_EQ(shown[0]->width(), shown[1]->width());
        }
        delete buttons;
    }
}

TEST_F(SocialButtonsTest, WhileOneProviderSignsInBothAreDisabledAndOnlyItShowsItsBusyLabel) {
    // The idle labels are the same for both intents; the intent shows in the busy label alone.
    for (auto intent : {NativeSocialIntent::login, NativeSocialIntent::signup}) {
        auto *buttons = make({.intent = intent}, 600);
        auto *google = buttons->button(NativeSocialProvider::google);
        auto *apple = buttons->button(NativeSocialProvider::apple);
        EXPECT_EQ(google->text(), QStringLiteral("Continue with Google"));
        EXPECT_EQ(apple->accessibleName(), QStringLiteral("Continue with Apple"));
        buttons->setBusyProvider(NativeSocialProvider::google);
        flush();
        EXPECT_FALSE(google->isEnabled());
        EXPECT_FALSE(apple->isEnabled());
        EXPECT_EQ(google->text(), intent == NativeSocialIntent::signup ? QStringLiteral("Signing up with Google…")
                                                                       : QStringLiteral("Signing in with Google…"));
        EXPECT_EQ(apple->text(), QStringLiteral("Continue with Apple"));
        EXPECT_TRUE(google->findChild<BusyIndicator *>()->isVisible());
        EXPECT_FALSE(apple->findChild<BusyIndicator *>()->isVisible());
        // Qt gives no mouse clicks to a disabled widget, so the handler must stay silent. The same
        // click after the busy state ends proves that the button was wired all along.
        QTest::mouseClick(apple, Qt::LeftButton);
        EXPECT_TRUE(pressed.isEmpty());
        // No flush follows, so the buttons have to be enabled again before setBusyProvider()
        // returns.
        buttons->setBusyProvider(std::nullopt);
        QTest::mouseClick(apple, Qt::LeftButton);
        EXPECT_EQ(pressed, QStringList{QStringLiteral("apple")});
        pressed.clear();
        delete buttons;
    }
}

TEST_F(SocialButtonsTest, TheAppleButtonIsWhiteInTheDarkLookAndBlackInTheLight) {
    for (bool dark : {false, true}) {
        design::applyTheme(dark);
        auto *buttons = make({}, 600);
        auto *apple = buttons->button(NativeSocialProvider::apple);
        const QImage image = apple->grab().toImage();
        // Inside the border, beside the content.
        const QColor fill = image.pixelColor(image.width() / 12, image.height() / 2);
        EXPECT_EQ(fill, dark ? QColor(Qt::white) : QColor(Qt::black)) << "dark " << dark;
        delete buttons;
    }
}

// The glyph of the icon font, outlined by its own font, fitted to `size` and drawn alone: alpha
// is how much of each pixel the mark covers.
QImage glyphAlone(char16_t code, QSize size) {
    QFont font(design::brandFontFamily());
    // The outline is scaled to fit later, so this size sets its precision and not the size of the
    // result.
    font.setPixelSize(200);
    // Without this Qt could take a missing glyph from another font, and the comparison would use
    // the wrong shape.
    font.setStyleStrategy(QFont::NoFontMerging);
    QPainterPath outline;
    outline.addText(0, 0, font, QString(QChar(code)));
    const QRectF bounds = outline.boundingRect();
    // The smaller ratio keeps the proportions and fits both sides: bounds of 160 by 200 in a 20 by
    // 20 image scale by 0.1, to 16 by 20.
    const qreal scale = std::min(size.width() / bounds.width(), size.height() / bounds.height());
    QImage image(size, QImage::Format_ARGB32);
    // A new QImage holds undefined pixels, and the alpha of those the glyph leaves is read later.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The painter applies these to the outline from last to first: its centre goes to the origin,
    // it is scaled there, then moved to the middle of the image.
    painter.translate(size.width() / 2.0, size.height() / 2.0);
    painter.scale(scale, scale);
    painter.translate(-bounds.center());
    painter.fillPath(outline, Qt::black);
    return image;
}

// Compares channel by channel and ignores alpha. With tolerance 2, a red of 66 matches 68 but not
// 69.
bool near(const QColor &a, const QColor &b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// The marks are the icon font's Google and Apple glyphs at the mark's size: where the glyph
// covers a pixel whole, the mark is painted (Apple's in the button's foreground, Google's in its
// four colours); where the glyph leaves it, the button shows through.
TEST_F(SocialButtonsTest, TheMarksAreTheIconFontsGlyphsInTheProvidersColours) {
    const QList<QColor> googleColours{QColor(0xFF4285F4), QColor(0xFFEA4335), QColor(0xFFFBBC05), QColor(0xFF34A853)};
    struct Case {
        NativeSocialProvider provider;
        design::BrandMark glyph;
    };
    for (bool dark : {false, true}) {
        design::applyTheme(dark);
        auto *buttons = make({}, 600);
        for (const Case c : {Case{NativeSocialProvider::google, design::BrandMark::google},
                             Case{NativeSocialProvider::apple, design::BrandMark::apple}}) {
            const bool google = c.provider == NativeSocialProvider::google;
            SCOPED_TRACE(QStringLiteral("%1 dark %2").arg(google ? "google" : "apple").arg(dark).toStdString());
            SocialButton *button = buttons->button(c.provider);
            const SocialButton::Colours colours = SocialButton::coloursOf(c.provider, dark);
            const QRect box = button->markRect();
            ASSERT_EQ(box.size(), QSize(design::IconSize::medium, design::IconSize::medium));
            // The mark's rectangle is used directly as image pixels, which matches the button's
            // coordinates at a pixel ratio of 1.
            const QImage painted = button->grab().toImage().copy(box);
            const QImage glyph = glyphAlone(char16_t(c.glyph), box.size());
            int covered = 0;
            int clear = 0;
            int seams = 0;
            QStringList wrong; // pixels where the button is not the glyph, as "x,y"
            QSet<QRgb> seen;
            for (int y = 0; y < box.height(); ++y) {
                for (int x = 0; x < box.width(); ++x) {
                    // Partly covered pixels, with alpha between 0 and 255, match no branch below
                    // and pass: their colour is a blend that depends on antialiasing.
                    const int alpha = glyph.pixelColor(x, y).alpha();
                    const QColor pixel = painted.pixelColor(x, y);
                    bool right = true;
                    if (alpha == 0) {
                        ++clear;
                        right = near(pixel, colours.background, 2);
                    } else if (alpha == 255 && !google) {
                        ++covered;
                        right = near(pixel, colours.foreground, 2);
                    } else if (alpha == 255) {
                        ++covered;
                        const auto of = std::find_if(googleColours.begin(), googleColours.end(),
                                                     [&](const QColor &colour) { return near(pixel, colour, 2); });
                        if (of != googleColours.end()) {
                            // Stores the reference colour and not the painted one, so near matches
                            // count once and the set can reach four at most.
                            seen.insert(of->rgb());
                        } else {
                            // Not counted as wrong here; the limit on seams after the loop catches
                            // a mark painted in other colours.
                            ++seams; // where two colours meet
                        }
                    }
                    if (!right) {
                        wrong << QStringLiteral("%1,%2").arg(x).arg(y);
                    }
                }
            }
            EXPECT_EQ(wrong.size(), 0) << wrong.join(QLatin1Char(' ')).toStdString();
            // A real glyph, in the box, and with Google's colours all there.
            EXPECT_GT(covered, box.width() * box.height() / 6);
            // Together with the check above this rejects an empty or a solid box, either of which
            // could match pixel by pixel. A box of 24 by 24 would need more than 96 covered and
            // more than 144 clear pixels.
            EXPECT_GT(clear, box.width() * box.height() / 4);
            if (google) {
                EXPECT_EQ(seen.size(), googleColours.size());
                // Integer division: with 205 covered pixels at most 19 may be seams.
                EXPECT_LT(seams, covered / 10);
            }
        }
        delete buttons;
    }
}

// --- QR code -------------------------------------------------------------------------------------

TEST(QrCode, TheTileDrawsLibqrencodesModulesForTheTextInsideItsQuietZone) {
    const QString text = QStringLiteral("https://velmorvpn.example/activate?user_code=BCDF-GHJK");
    // A QR code must not be mirrored, so both directions are held to the same matrix.
    for (auto direction : {Qt::LeftToRight, Qt::RightToLeft}) {
        QrTile tile(200, QStringLiteral("QR"), "qr");
        tile.setLayoutDirection(direction);
        tile.setData(text);
        const QImage image = tile.grab().toImage();
        const QByteArray bytes = text.toUtf8();
        // Version 0 lets libqrencode pick the smallest version that fits. It returns null on
        // failure, and the result has to be released with QRcode_free().
        QRcode *expected = QRcode_encodeString8bit(bytes.constData(), 0, QR_ECLEVEL_L);
        ASSERT_NE(expected, nullptr);
        ASSERT_EQ(tile.modules().size, expected->width);
        const qreal module = tile.moduleWidth();
        const QPointF origin = tile.origin();
        // The quiet zone of four modules stays white inside the tile.
        EXPECT_GE(origin.x(), 4 * module);
        // A symbol 33 modules wide takes 41 with both margins, so in 200 pixels a module can be at
        // most about 4.9 wide.
        EXPECT_LE(origin.x() + expected->width * module, 200 - 4 * module);
        int wrong = 0;
        for (int row = 0; row < expected->width; ++row) {
            for (int column = 0; column < expected->width; ++column) {
                // The matrix is stored row by row, one byte per module; the lowest bit says dark,
                // the others describe the module's role.
                const bool dark = expected->data[row * expected->width + column] & 1;
                // Half a module is added to sample the centre, away from blurred edges: origin 20,
                // module 4.5 and column 2 give 31.25, so pixel 31.
                const QColor pixel =
                    image.pixelColor(int(origin.x() + (column + 0.5) * module), int(origin.y() + (row + 0.5) * module));
                if ((pixel.lightness() < 128) != dark) {
                    ++wrong;
                }
            }
        }
        EXPECT_EQ(wrong, 0) << "modules drawn differently from libqrencode's matrix";
        QRcode_free(expected);
    }
}

// Each side grows by 4 modules per version. Version 1 at level L holds 152 bits; 17 bytes take 136
// plus 12 of header, 148, while 18 bytes would take 156.
TEST(QrCode, TheSmallestVersionAtLevelLHoldsTheText) {
    // 17 bytes fit version 1 at level L (21 modules); 18 need version 2 (25).
    EXPECT_EQ(encodeQr(QString(17, QLatin1Char('a'))).size, 21);
    EXPECT_EQ(encodeQr(QString(18, QLatin1Char('a'))).size, 25);
}

} // namespace
} // namespace velmor
