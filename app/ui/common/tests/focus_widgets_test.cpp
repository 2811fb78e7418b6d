// Keyboard focus as the kit draws it: the process-wide highlight mode (a key press, a pointer
// press), the ring only for a focused view in keyboard mode, the ink well's keys and ring, the
// buttons' focus style with and without fill, colours that survive the switch of mode, and the
// kit's shared handling of activation keys and of a change of look or language.

#include "kit_widget_test.h"

#include "ui/common/focus_ring.h"
#include "ui/common/kit_style.h"

#include <QEvent>
#include <QKeyEvent>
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
    const std::vector<Case> cases{
        {true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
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
    auto *well = show(new TvFocusInkWell(
        design::Radius::box, [&] { ++taps; }, new QLabel(QStringLiteral("Row"))));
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

TEST(KitEvents, AnActivationKeyIsTakenAndClicksOncePerPressWhenAllowed) {
    struct Case {
        const char *name;
        int key;
        bool autoRepeat;
        bool canClick;
        bool taken;
        int clicks;
    };
    const Case cases[] = {
        {"Return", Qt::Key_Return, false, true, true, 1},   {"Enter", Qt::Key_Enter, false, true, true, 1},
        {"Space", Qt::Key_Space, false, true, true, 1},     {"Select", Qt::Key_Select, false, true, true, 1},
        {"held down", Qt::Key_Return, true, true, true, 0}, {"not allowed", Qt::Key_Space, false, false, true, 0},
        {"another key", Qt::Key_A, false, true, false, 0},  {"an arrow", Qt::Key_Left, false, true, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QPushButton button;
        int clicks = 0;
        QObject::connect(&button, &QPushButton::clicked, [&] { ++clicks; });
        QKeyEvent press(QEvent::KeyPress, c.key, Qt::NoModifier, QString(), c.autoRepeat);
        press.ignore();
        EXPECT_EQ(kit::activateByKey(button, &press, c.canClick), c.taken);
        EXPECT_EQ(press.isAccepted(), c.taken);
        EXPECT_EQ(clicks, c.clicks);
    }
}

TEST(KitEvents, AChangeOfLookRestylesAndAChangeOfLanguageRetranslates) {
    struct Case {
        QEvent::Type type;
        const char *ran; // "look", "language" or ""
    };
    const Case cases[] = {
        {QEvent::ApplicationPaletteChange, "look"},
        {QEvent::StyleChange, "look"},
        {QEvent::LayoutDirectionChange, "look"},
        {QEvent::LanguageChange, "language"},
        {QEvent::FontChange, ""},
        {QEvent::EnabledChange, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.type));
        QString ran;
        const QEvent event(c.type);
        kit::followChange(
            &event, [&] { ran += QStringLiteral("look"); }, [&] { ran += QStringLiteral("language"); });
        EXPECT_EQ(ran, QString::fromLatin1(c.ran));
        // Without a way to retranslate, a change of language leaves the widget alone.
        ran.clear();
        kit::followChange(&event, [&] { ran += QStringLiteral("look"); });
        EXPECT_EQ(ran, c.type == QEvent::LanguageChange ? QString() : QString::fromLatin1(c.ran));
    }
}

} // namespace
} // namespace velmor
