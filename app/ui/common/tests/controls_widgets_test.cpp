// The common controls: the rounded button (loading ignores presses, its labels, disabled without
// an action, autofocus), the kit's text (decoded, plain, its style), text blocks in right-to-left
// pages, the linked text (its pieces, alignment, links that open or report that they did not)
// and the logo's colour.

#include "kit_widget_test.h"

#include "navigation/overlay_host.h"
#include "runtime/completer.h"
#include "ui/common/busy_indicator.h"
#include "ui/common/focus_ring.h"
#include "ui/common/link_markup.h"
#include "ui/common/linked_text.h"
#include "ui/common/open_link.h"
#include "ui/common/platform_alert.h"
#include "ui/common/rounded_button.h"
#include "ui/common/text_block.h"
#include "ui/common/texts.h"
#include "ui/common/velmor_logo.h"
#include "ui/object_names.h"

#include <QAccessible>
#include <QLabel>
#include <QPointer>

#include <gtest/gtest.h>

namespace velmor {
namespace {

using testing::flush;

class ControlsWidgetsTest : public testing::KitWidgetTest {};

TEST_F(ControlsWidgetsTest, ALoadingButtonIgnoresPressesAndShowsItsSpinner) {
    int presses = 0;
    auto *button =
        show(new VelmorRoundedButton({.labelText = QStringLiteral("Connect"), .onPressed = [&] { ++presses; }}));
    QTest::mouseClick(button, Qt::LeftButton);
    button->setFocus();
    QTest::keyClick(button, Qt::Key_Return);
    // One press by mouse and one by Return. The four attempts while loading must leave this count
    // where it is.
    EXPECT_EQ(presses, 2);
    EXPECT_FALSE(button->spinner()->isVisible());

    button->setLoading(true);
    flush();
    EXPECT_TRUE(button->spinner()->isVisible());
    EXPECT_EQ(button->spinner()->size(), QSize(design::IconSize::large, design::IconSize::large));
    EXPECT_FALSE(button->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton);
    QTest::keyClick(button, Qt::Key_Return);
    QTest::keyClick(button, Qt::Key_Space);
    // click() goes straight to the button without a mouse or key event, so it checks a path the
    // events above don't cover. QAbstractButton does nothing in it while disabled.
    button->click();
    EXPECT_EQ(presses, 2);

    button->setLoading(false);
    QTest::mouseClick(button, Qt::LeftButton);
    // The action given at construction survives loading: the third press runs it without its being
    // set again.
    EXPECT_EQ(presses, 3);
}

TEST_F(ControlsWidgetsTest, TheButtonsLabelIsDecodedPlainTextOrNoText) {
    // A missing label and an empty one differ: nullopt shows "No text", while an empty string
    // stays empty.
    struct Case {
        std::optional<QString> label;
        QString shown;
    };
    const std::vector<Case> cases{
        {std::nullopt, QStringLiteral("No text")},
        {QStringLiteral("Terms &amp; Conditions"), QStringLiteral("Terms & Conditions")},
        {QStringLiteral("&lt;b&gt;Bold&lt;/b&gt;"), QStringLiteral("<b>Bold</b>")},
        {QStringLiteral(""), QString()},
    };
    // The accessible name must match the decoded label, or a screen reader would read out the
    // entities. Decoded tags stay visible characters: "&lt;b&gt;" ends as "<b>", not as bold text.
    for (const Case &c : cases) {
        VelmorRoundedButton button({.labelText = c.label, .onPressed = [] {}});
        EXPECT_EQ(button.shownLabel(), c.shown);
        EXPECT_EQ(button.accessibleName(), c.shown);
    }
    VelmorRoundedButton inert({.labelText = QStringLiteral("Retry")});
    EXPECT_FALSE(inert.isEnabled()); // no action: disabled
    // Lower bounds, not exact sizes: the text and its font may ask for more room.
    EXPECT_GE(inert.sizeHint().width(), design::ControlSize::roundedButtonWidth);
    EXPECT_GE(inert.sizeHint().height(), design::ControlSize::button);
    // A label view stands in for the text.
    auto *view = new QLabel(QStringLiteral("Custom"));
    // The button becomes the view's parent and deletes it, which is why the view is made with new
    // and never deleted here. With no labelText, the accessible name comes from the view's own
    // text.
    VelmorRoundedButton withView({.onPressed = [] {}, .labelView = view});
    EXPECT_EQ(view->parentWidget(), &withView);
    EXPECT_EQ(withView.accessibleName(), QStringLiteral("Custom"));
}

TEST_F(ControlsWidgetsTest, AnAutofocusButtonTakesFocusWhenShownAndShowsTheFocusStyleOnlyInKeyboardMode) {
    auto *first = new VelmorRoundedButton({.labelText = QStringLiteral("First"), .onPressed = [] {}});
    auto *second =
        new VelmorRoundedButton({.labelText = QStringLiteral("Second"), .onPressed = [] {}, .autofocus = true});
    // The other button goes into the layout first, so focus on the second can't be explained by
    // its being the first control on the page.
    layout->addWidget(first);
    show(second);
    EXPECT_TRUE(second->hasFocus());
    EXPECT_FALSE(second->focusStyleShown());
    // Shift alone neither presses a button nor moves the focus, so the change of style comes from
    // the switch to keyboard mode.
    QTest::keyClick(second, Qt::Key_Shift);
    EXPECT_TRUE(second->focusStyleShown());
    EXPECT_FALSE(first->focusStyleShown());
}

TEST_F(ControlsWidgetsTest, TextsShowDecodedPlainTextInTheirStyle) {
    Texts decoded(QStringLiteral("Caf&eacute; &lt;i&gt;x&lt;/i&gt; &#x1F600;"));
    // The emoji lies above U+FFFF and takes two QChars. fromUcs4 builds that pair, and the numeric
    // entity must decode to the same one.
    EXPECT_EQ(decoded.text(), QStringLiteral("Café <i>x</i> ") + QString::fromUcs4(U"\U0001F600"));
    EXPECT_EQ(decoded.textFormat(), Qt::PlainText);
    EXPECT_EQ(decoded.font().pixelSize(), 14);
    EXPECT_NEAR(decoded.font().letterSpacing(), design::kBrandLetterSpacing, 1.0 / 64); // kept in 1/64 pixels
    EXPECT_EQ(decoded.font().weight(), QFont::Normal);
    // AlignLeading has the same value as AlignLeft; Qt mirrors it at layout time in a
    // right-to-left widget, which the test after this one relies on.
    EXPECT_TRUE(decoded.alignment() & Qt::AlignLeading);
    EXPECT_EQ(decoded.palette().color(QPalette::WindowText), design::VelmorTheme::current().colors.textPrimary);

    Texts missing(std::nullopt);
    EXPECT_EQ(missing.text(), QString());

    // The options differ from the defaults checked above (20 pixels for 14, bold for normal,
    // centred for leading), so one that was ignored would show.
    Texts styled(QStringLiteral("Title"), {.colour = QColor(0xFFF85149),
                                           .fontSize = 20,
                                           .centred = true,
                                           .weight = design::FontWeight::bold,
                                           .lineHeight = 1.5});
    EXPECT_EQ(styled.font().pixelSize(), 20);
    EXPECT_EQ(styled.font().weight(), QFont::Bold);
    EXPECT_TRUE(styled.alignment() & Qt::AlignHCenter);
    EXPECT_EQ(styled.palette().color(QPalette::WindowText), QColor(0xFFF85149));
    // Two lines with a line height of 1.5 at 20 pixels are 60 pixels high.
    styled.setText(QStringLiteral("one\ntwo"));
    // A width of 300 leaves room for either word, so the two lines come from the line break and
    // not from wrapping.
    EXPECT_EQ(styled.textHeightForWidth(300), 60);
}

TEST_F(ControlsWidgetsTest, AStartAlignedTextSitsAtTheStartOfARightToLeftPage) {
    // Set on the window, not on the block: the block has to inherit the direction as it would on a
    // real page.
    window.setLayoutDirection(Qt::RightToLeft);
    auto *block = show(new TextBlock);
    block->setText(QStringLiteral("12.4 Mbps"));
    // With 400 pixels of width, the 200 checked below is the middle: ink that starts beyond it
    // lies wholly in the right half.
    block->setFixedWidth(400);
    QPalette p = block->palette();
    // Black on white whatever the theme, so that a lightness below 128 reliably means ink.
    p.setColor(QPalette::WindowText, Qt::black);
    p.setColor(QPalette::Window, Qt::white);
    block->setPalette(p);
    block->setAutoFillBackground(true);
    flush();
    const QImage image = block->grab().toImage();
    int leftmostInk = image.width();
    // Looks for the leftmost column with a dark pixel. Pale pixels at the smoothed edges of the
    // glyphs don't count.
    for (int x = 0; x < image.width(); ++x) {
        for (int y = 0; y < image.height(); ++y) {
            if (image.pixelColor(x, y).lightness() < 128) {
                leftmostInk = std::min(leftmostInk, x);
            }
        }
    }
    // The left-to-right value is drawn at the right, where a right-to-left line starts.
    EXPECT_GT(leftmostInk, 200);
}

// --- Linked text ---------------------------------------------------------------------------------

class LinkedTextTest : public testing::KitWidgetTest {
public:
    // Replaces the link launcher with one that notes the address and then waits. The address is
    // noted before the wait, so a test can check it while the opening is still pending and then
    // settle the outcome through answer.
    LinkedTextTest() {
        previous = setLinkLauncher([this](QUrl uri) -> runtime::Task<bool> {
            opened << uri.toString();
            co_return co_await answer.future();
        });
    }
    // The launcher set above holds this fixture's address, so it must be replaced before the
    // fixture goes, or a later link would call into a destroyed object.
    ~LinkedTextTest() override { setLinkLauncher(previous); }

    static LinkedText::Style style(Qt::Alignment alignment = Qt::AlignLeading) {
        return {.font = design::VelmorTypography::font(design::TypeSize::body), .alignment = alignment};
    }

    LinkLauncher previous;
    QStringList opened;
    runtime::Completer<bool> answer;
};

TEST_F(LinkedTextTest, TheTextLosesItsTagsAndEachLinkPieceBecomesAButton) {
    const QHash<QString, QString> links{{QStringLiteral("t"), QStringLiteral("https://velmorvpn.example/terms")}};
    // The same tag twice with one entry in links: a button is made for each use of the tag, and
    // both get the one address.
    LinkedText text(QStringLiteral("a <t>b</t> c <t>d</t>"), links, style());
    EXPECT_EQ(text.plainText(), QStringLiteral("a b c d"));
    // Stops the test here on a wrong count, since the lines below index the list.
    ASSERT_EQ(text.linkButtons().size(), 2);
    EXPECT_EQ(text.linkUrls(), (QStringList{QStringLiteral("https://velmorvpn.example/terms"),
                                            QStringLiteral("https://velmorvpn.example/terms")}));
    EXPECT_EQ(text.linkButtons()[0]->accessibleName(), QStringLiteral("b"));
    EXPECT_EQ(text.linkButtons()[1]->accessibleName(), QStringLiteral("d"));
    const QSize button = text.linkButtons()[0]->minimumSizeHint();
    // The label is the single letter "b", so this size can't come from the text; it is a minimum
    // kept for pressing.
    EXPECT_GE(button.width(), design::ControlSize::button);
    EXPECT_GE(button.height(), design::ControlSize::button);
    QAccessibleInterface *node = QAccessible::queryAccessibleInterface(text.linkButtons()[0]);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->role(), QAccessible::Link);

    // Two different mistakes, two exception types: a tag with no entry in links, and a tag that is
    // never closed.
    EXPECT_THROW(LinkedText(QStringLiteral("see <x>this</x>"), links, style()), LinkTagError);
    EXPECT_THROW(LinkedText(QStringLiteral("see <t>this"), links, style()), LinkMarkupError);
}

TEST_F(LinkedTextTest, CentredAlignmentCentresTheTextAndTheRowOfLinks) {
    const QHash<QString, QString> links{{QStringLiteral("terms"), QStringLiteral("https://velmorvpn.example/t")},
                                        {QStringLiteral("privacy"), QStringLiteral("https://velmorvpn.example/p")}};
    auto *text = show(new LinkedText(QStringLiteral("Accept the <terms>terms</terms> and <privacy>notice</privacy>."),
                                     links, style(Qt::AlignHCenter)));
    // Much wider than the two links need, so there is free space on both sides for the centring to
    // show.
    text->setFixedWidth(600);
    flush();
    // Mapped into the text's coordinates because a button's own position is relative to its direct
    // parent, which may be a widget in between.
    const QRect first(text->linkButtons()[0]->mapTo(text, QPoint(0, 0)), text->linkButtons()[0]->size());
    const QRect last(text->linkButtons()[1]->mapTo(text, QPoint(0, 0)), text->linkButtons()[1]->size());
    const int rowMiddle = (first.left() + last.right()) / 2;
    // Halving odd widths rounds, hence the tolerance of two pixels.
    EXPECT_NEAR(rowMiddle, text->width() / 2, 2);
    // QRect::right() is the last pixel inside, one less than left plus width. A button at 0 that
    // is 48 wide has right() 47; with the next at 60, 60 - 47 - 1 gives the true gap of 12.
    EXPECT_EQ(last.left() - first.right() - 1, design::Spacing::l);
    auto *label = text->findChild<TextBlock *>();
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->alignment() & Qt::AlignHCenter);
}

TEST_F(LinkedTextTest, ALinkOpensInTheBrowserOrTheAlertSaysItDidNot) {
    new OverlayHost(&window);
    const QHash<QString, QString> links{{QStringLiteral("t"), QStringLiteral("https://velmorvpn.example/terms")}};
    auto *text = show(new LinkedText(QStringLiteral("Read the <t>terms</t>."), links, style()));
    QTest::mouseClick(text->linkButtons()[0], Qt::LeftButton);
    flush();
    EXPECT_EQ(opened, QStringList{QStringLiteral("https://velmorvpn.example/terms")});
    // The launcher is still waiting for its answer, so this shows that the click alone raises no
    // alert.
    EXPECT_EQ(find(object_names::kPlatformAlert), nullptr);

    // False means that the link did not open; the alert must then give the address in full so that
    // the user can type it in.
    answer.complete(false);
    flush();
    auto *alert = find<AlertDialog>(object_names::kPlatformAlert);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->message(),
              QStringLiteral("Couldn't open the link. Go to https://velmorvpn.example/terms in your browser."));
}

TEST_F(LinkedTextTest, NothingIsReportedWhenTheLinksViewWentBeforeTheAnswer) {
    new OverlayHost(&window);
    const QHash<QString, QString> links{{QStringLiteral("t"), QStringLiteral("https://velmorvpn.example/terms")}};
    // The QPointer clears itself when the text is deleted, so no dangling pointer is left after
    // the delete below.
    QPointer<LinkedText> text = show(new LinkedText(QStringLiteral("Read the <t>terms</t>."), links, style()));
    text->linkButtons()[0]->click();
    flush();
    // The launch has to be under way before the view goes. Otherwise no answer would be awaited,
    // and the last check would pass without testing anything.
    ASSERT_EQ(opened.size(), 1);
    delete text.data();
    // Resumes the waiting launch after its view is gone; the failure must then be dropped without
    // an alert.
    answer.complete(false);
    flush();
    EXPECT_EQ(find(object_names::kPlatformAlert), nullptr);
}

TEST_F(ControlsWidgetsTest, TheLogoTakesItsColourFromTheLookUnlessGivenOne) {
    const auto &dark = design::VelmorTheme::dark().colors;
    design::applyTheme(true);
    EXPECT_EQ(VelmorLogo(24).shownColour(), dark.textPrimary);
    design::applyTheme(false);
    // Still the dark palette, although the light look is on: the logo then takes that palette's
    // accent instead of its text colour.
    EXPECT_EQ(VelmorLogo(24).shownColour(), dark.accent);
    // A given colour wins over the look, which is still the light one here.
    EXPECT_EQ(VelmorLogo(24, QColor(Qt::red)).shownColour(), QColor(Qt::red));
    EXPECT_EQ(VelmorLogo(32).sizeHint(), QSize(32, 32));
}

} // namespace
} // namespace velmor
