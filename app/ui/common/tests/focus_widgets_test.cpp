// Keyboard focus as the kit draws it: the process-wide highlight mode (a key press, a pointer
// press), the ring only for a focused view in keyboard mode, the ink well's keys and ring, the
// buttons' focus style with and without fill, and colours that survive the switch of mode.

#include "kit_widget_test.h"

#include "ui/common/focus_ring.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace velmor {
namespace {

using testing::flush;

// A plain area of a known size and colour (painted, so no style sheet recolours it).
class Patch final : public QWidget {
public:
    Patch() { setFixedSize(120, 60); }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), Qt::blue); }
};

class FocusWidgetsTest : public testing::KitWidgetTest {
public:
    static QColor pixel(QWidget *widget, QPoint at) { return widget->grab().toImage().pixelColor(at); }
};

TEST_F(FocusWidgetsTest, AKeyPressSwitchesToKeyboardModeAndAPointerPressBack) {
    auto *button = show(new QPushButton(QStringLiteral("A")));
    KeyboardHighlight &mode = KeyboardHighlight::instance();
    QSignalSpy changes(&mode, &KeyboardHighlight::modeChanged);
    EXPECT_FALSE(mode.keyboardMode());
    EXPECT_FALSE(window.property(design::kKeyboardHighlightProperty).toBool());

    QTest::keyClick(button, Qt::Key_Tab);
    EXPECT_TRUE(mode.keyboardMode());
    EXPECT_TRUE(window.property(design::kKeyboardHighlightProperty).toBool());
    QTest::keyClick(button, Qt::Key_A);
    EXPECT_EQ(changes.count(), 1); // no news while the mode stays

    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_FALSE(mode.keyboardMode());
    EXPECT_FALSE(window.property(design::kKeyboardHighlightProperty).toBool());
    ASSERT_EQ(changes.count(), 2);
    EXPECT_EQ(changes.at(1).at(0).toBool(), false);
}

TEST_F(FocusWidgetsTest, TheRingShowsOnlyForAFocusedViewInKeyboardMode) {
    struct Case {
        bool focused;
        bool keyboard;
        bool shown;
    };
    const std::vector<Case> cases{{true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
    auto *ring = show(new TvFocusRing(false, 0, new Patch));
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "focused " << c.focused << ", keyboard " << c.keyboard);
        KeyboardHighlight::instance().setKeyboardMode(c.keyboard);
        ring->setFocused(c.focused);
        flush();
        EXPECT_EQ(ring->ringShown(), c.shown);
        // The ring is 3 pixels inside the edge, in front of the child; the middle stays the child's.
        const QColor edge = pixel(ring, QPoint(1, 30));
        const QColor inside = pixel(ring, QPoint(design::Stroke::focusRing + 1, 30));
        EXPECT_EQ(edge == TvFocusRing::colorOf(), c.shown);
        EXPECT_EQ(inside, QColor(Qt::blue));
    }
    EXPECT_EQ(TvFocusRing::colorOf(true), QColor(Qt::white));
    EXPECT_EQ(TvFocusRing::colorOf(false), QColor(0xFF1F2328));
}

TEST_F(FocusWidgetsTest, TheInkWellTakesFocusAndTheActivationKeysPressIt) {
    int taps = 0;
    auto *well = show(new TvFocusInkWell(design::Radius::box, [&] { ++taps; }, new QLabel(QStringLiteral("Row"))));
    auto *other = new QPushButton(QStringLiteral("other"));
    layout->addWidget(other);
    flush();
    EXPECT_EQ(well->focusPolicy(), Qt::StrongFocus);
    well->setFocus();
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space, Qt::Key_Select}) {
        QTest::keyClick(well, key);
    }
    EXPECT_EQ(taps, 4);
    // The key presses put the window in keyboard mode: the ring follows the focus.
    EXPECT_TRUE(well->ringShown());
    other->setFocus();
    flush();
    EXPECT_FALSE(well->ringShown());
    QTest::mouseClick(well, Qt::LeftButton);
    EXPECT_EQ(taps, 5);
    EXPECT_FALSE(well->ringShown()); // focused by the pointer: pointer mode, no ring

    // Without a tap action it takes neither focus nor presses.
    auto *inert = new TvFocusInkWell(design::Radius::box, {}, new QLabel(QStringLiteral("Text")));
    layout->addWidget(inert);
    flush();
    EXPECT_EQ(inert->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(inert->testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST_F(FocusWidgetsTest, TheButtonFocusStyleWithoutFillDrawsOnlyItsBorder) {
    struct Case {
        const char *name;
        bool fill;
    };
    for (const Case c : {Case{"without fill", false}, Case{"with fill", true}}) {
        SCOPED_TRACE(c.name);
        auto *button = new QPushButton(QStringLiteral("Styled"));
        button->setFixedSize(160, 48);
        layout->addWidget(button);
        showWindow();
        FocusRingOverlay *style = withTvFocus(*button, kit::Corners::all(0), c.fill);
        button->setFocus();
        flush();
        const QColor middleBefore = pixel(button, QPoint(80, 5));
        EXPECT_FALSE(style->ringShown()); // focused, but in pointer mode

        KeyboardHighlight::instance().setKeyboardMode(true);
        flush();
        ASSERT_TRUE(style->ringShown());
        // 4 pixels inside the edge in the ring colour.
        EXPECT_EQ(pixel(button, QPoint(3, 24)), TvFocusRing::colorOf());
        EXPECT_EQ(pixel(button, QPoint(80, 3)), TvFocusRing::colorOf());
        // Without fill nothing else changes; with it a white veil and a raised shadow.
        EXPECT_EQ(pixel(button, QPoint(80, 5)) != middleBefore, c.fill);
        EXPECT_EQ(button->graphicsEffect() != nullptr, c.fill);

        KeyboardHighlight::instance().setKeyboardMode(false);
        flush();
        EXPECT_EQ(pixel(button, QPoint(80, 5)), middleBefore);
        EXPECT_EQ(button->graphicsEffect(), nullptr);
        delete button;
    }
}

TEST_F(FocusWidgetsTest, ColoursGivenToLabelsSurviveTheSwitchOfMode) {
    auto *label = show(new QLabel(QStringLiteral("Protected")));
    label->ensurePolished();
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(0xFF00C853));
    label->setPalette(palette);
    KeyboardHighlight::instance().setKeyboardMode(true);
    KeyboardHighlight::instance().setKeyboardMode(false);
    EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(0xFF00C853));
}

} // namespace
} // namespace velmor
