/*
 * Sends a real connect button clicks, keys, accessibility actions and status changes, then checks
 * the label, colours, glow, scale and focus ring it reports and how often its two callbacks ran.
 * The tests build the button through the fixture's make(), and the callbacks raise counters that
 * run on until a test clears them or compares a difference. Time for the debounce passes by
 * advancing the fixture's scheduler, while animations are looked up by object name and set to a
 * chosen moment by hand. Tests that go through several buttons delete each one at the end of its
 * round, since make() only overwrites the pointer.
 */
#include "ui/dashboard/connect_button.h"

#include "l10n/app_localizations_support.h"
#include "ui/common/tests/kit_widget_test.h"

#include <QAccessible>
#include <QKeyEvent>
#include <QTest>
#include <QVariantAnimation>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace velmor {
namespace {

using testing::flush;
using testing::MotionOn;

class ConnectButtonTest : public testing::KitWidgetTest {
public:
    // Leaves the button shown, in the given status and focused, so a test starts with the focus
    // already on it. The previous button is not deleted here, and the counters keep their values.
    ConnectButton *make(VpnConnectionStatus status) {
        // Both callbacks write into the fixture, so the counts survive the deletion of a button.
        button = show(new ConnectButton([this] { ++presses; }, [this] { ++downs; }));
        button->setStatus(status);
        button->setFocus();
        flush();
        return button;
    }
    void click() {
        QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
        flush();
    }
    // Sends both halves of the key stroke straight to the button, wherever the focus is. With
    // autoRepeat set the press and the release both carry the flag, as they do while a key is held
    // down.
    void press(Qt::Key key, bool autoRepeat = false) {
        QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, QString(), autoRepeat);
        QApplication::sendEvent(button, &down);
        QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, QString(), autoRepeat);
        QApplication::sendEvent(button, &up);
        flush();
    }
    // Moves the scheduler's time, not the real clock, so a pause of any length costs nothing and
    // the 200 ms limit can be met exactly.
    void wait(int ms) {
        scheduler.advance(runtime::Duration{ms});
        flush();
    }

    // Gives null when the button has no animation of that name. The result belongs to the current
    // button, so it has to be looked up again after each make().
    QVariantAnimation *animation(const char *name) const {
        return button->findChild<QVariantAnimation *>(QString::fromLatin1(name));
    }

    // Stays in place for the whole test, because labels are compared with English literals.
    LocalizationScope english{nullptr};
    ConnectButton *button = nullptr;
    int presses = 0;
    int downs = 0;
};

// The limit itself is outside the pause: a click at 200 ms counts, one at 100 ms does not. In the
// held Enter case the last repeat comes 30 + 30 + 300 = 360 ms after the press, long past the
// pause, and still does not count, so repeats are refused for being repeats and not by the
// debounce.
TEST_F(ConnectButtonTest, ActivationsWithinTheDebounceRunOnce) {
    struct Step {
        // Counted from the step before, not from the start of the case.
        int waitMs;
        std::function<void(ConnectButtonTest &)> act;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        int presses;
    };
    const auto click = [](ConnectButtonTest &t) { t.click(); };
    const auto enter = [](ConnectButtonTest &t) { t.press(Qt::Key_Return); };
    const auto repeat = [](ConnectButtonTest &t) { t.press(Qt::Key_Return, true); };
    const auto space = [](ConnectButtonTest &t) { t.press(Qt::Key_Space); };
    const auto select = [](ConnectButtonTest &t) { t.press(Qt::Key_Select); };
    const std::vector<Case> cases = {
        {"two clicks 100 ms apart", {{0, click}, {100, click}}, 1},
        {"a click 250 ms after the first", {{0, click}, {250, click}}, 2},
        {"a click exactly 200 ms after the first", {{0, click}, {200, click}}, 2},
        {"Enter held down: its repeats are consumed", {{0, enter}, {30, repeat}, {30, repeat}, {300, repeat}}, 1},
        {"Enter, Space and Select, each after the pause", {{0, enter}, {250, space}, {250, select}}, 3},
        {"Space twice quickly", {{0, space}, {50, space}}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make(VpnConnectionStatus::disconnected);
        // The counter belongs to the fixture and would otherwise still hold the presses of the
        // case before.
        presses = 0;
        for (const Step &step : c.steps) {
            wait(step.waitMs);
            step.act(*this);
        }
        EXPECT_EQ(presses, c.presses);
        // Runs well past the 200 ms pause while the button still exists, so nothing timed by this
        // case is left over for the next.
        wait(1000);
        delete button;
    }
}

// Refusing does not make the button look idle: the label and the glow still follow the status, and
// only the cursor goes back to the plain arrow.
TEST_F(ConnectButtonTest, DisconnectingRefusesEveryActivation) {
    make(VpnConnectionStatus::disconnecting);
    click();
    press(Qt::Key_Return);
    press(Qt::Key_Space);
    EXPECT_EQ(presses, 0);
    EXPECT_EQ(button->text(), QStringLiteral("DISCONNECTING"));
    EXPECT_GT(button->glowStrength(), 0) << "the amber glow shows";
    EXPECT_EQ(button->cursor().shape(), Qt::ArrowCursor);
}

// Qt takes the focus away from a widget that is disabled with setEnabled(false). Asking for the
// disabled state and for the focus together therefore means that the refusal has to be announced
// without really disabling the widget.
TEST_F(ConnectButtonTest, ItIsAnnouncedDisabledOnlyWhileItRefusesAndKeepsTheFocus) {
    make(VpnConnectionStatus::disconnected);
    button->setAccessibleName(QStringLiteral("Connect"));
    const VpnConnectionStatus order[] = {VpnConnectionStatus::connecting, VpnConnectionStatus::connected,
                                         VpnConnectionStatus::disconnecting, VpnConnectionStatus::disconnected};
    for (const VpnConnectionStatus status : order) {
        SCOPED_TRACE(int(status));
        button->setStatus(status);
        const bool refusing = status == VpnConnectionStatus::disconnecting;
        QAccessibleInterface *node = QAccessible::queryAccessibleInterface(button);
        EXPECT_EQ(node->role(), QAccessible::Button);
        EXPECT_EQ(node->text(QAccessible::Name), QStringLiteral("Connect"));
        EXPECT_EQ(bool(node->state().disabled), refusing);
        // The press action is withdrawn along with the state, so a screen reader does not offer
        // what would be refused.
        EXPECT_EQ(node->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()),
                  !refusing);
        EXPECT_TRUE(button->hasFocus());
        // Presses add up over the four rounds (1, 2, 2, 3), so each round looks at its own
        // difference. The action is carried out even when it is not listed, to show that the call
        // itself is refused too.
        const int before = presses;
        node->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        EXPECT_EQ(presses - before, refusing ? 0 : 1);
        // Takes the next round out of the debounce, so that a refusal there can only come from the
        // status.
        wait(1000);
    }
}

// Clicks fall at 0, 50 and 200 ms. The second is refused although the status has changed, so a new
// status does not end the pause. The third is accepted although it comes only 150 ms after the
// second, so a refused click does not start the pause again.
TEST_F(ConnectButtonTest, AStatusChangeWithinTheDebounceShowsAtOnceButStillRefuses) {
    make(VpnConnectionStatus::connecting);
    click();
    EXPECT_EQ(presses, 1);
    wait(50);
    button->setStatus(VpnConnectionStatus::connected);
    EXPECT_EQ(button->text(), QStringLiteral("DISCONNECT"));
    click();
    EXPECT_EQ(presses, 1) << "still within 200 ms of the first";
    wait(150);
    click();
    EXPECT_EQ(presses, 2);
}

// The table asks connectButtonLook() directly, with no widget, and the last part then checks that
// a real button follows. Glow and pulse are separate: connected glows without pulsing, and only
// the two statuses in between do both.
TEST_F(ConnectButtonTest, LabelsAndGlowByStatus) {
    struct Case {
        VpnConnectionStatus status;
        QString label;
        bool glow;
    };
    const Case cases[] = {
        {VpnConnectionStatus::disconnected, QStringLiteral("CONNECT"), false},
        {VpnConnectionStatus::connecting, QStringLiteral("CANCEL"), true},
        {VpnConnectionStatus::connected, QStringLiteral("DISCONNECT"), true},
        {VpnConnectionStatus::disconnecting, QStringLiteral("DISCONNECTING"), true},
    };
    const design::ThemeColors light = design::ThemeColors::make(false);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label.toStdString());
        const ConnectButtonLook look = connectButtonLook(c.status, light);
        EXPECT_EQ(look.label, c.label);
        EXPECT_EQ(look.glow.alpha() > 0, c.glow);
        EXPECT_EQ(look.pulse,
                  c.status == VpnConnectionStatus::connecting || c.status == VpnConnectionStatus::disconnecting);
    }
    EXPECT_EQ(connectButtonLook(VpnConnectionStatus::connected, light).fill, light.protectedState);
    EXPECT_EQ(connectButtonLook(VpnConnectionStatus::disconnected, light).foreground, light.textPrimary);
    // Repeated in the dark theme, since the light one alone would not show that the colour comes
    // from the theme passed in.
    EXPECT_EQ(connectButtonLook(VpnConnectionStatus::disconnected, design::ThemeColors::make(true)).foreground,
              design::ThemeColors::make(true).textPrimary);
    // With motion off the pulse stands still at full strength, and goes with the status.
    make(VpnConnectionStatus::connecting);
    EXPECT_FALSE(button->pulsing());
    EXPECT_EQ(button->glowStrength(), 1);
    button->setStatus(VpnConnectionStatus::disconnected);
    EXPECT_EQ(button->glowStrength(), 0);
}

// Down calls the callback in both directions, while the sideways arrow that does so is the one
// pointing along the text: Right from left to right, Left from right to left. The others are
// swallowed without effect.
TEST_F(ConnectButtonTest, ArrowsFollowTheTextDirection) {
    struct Case {
        Qt::LayoutDirection direction;
        Qt::Key key;
        int downs;
    };
    const Case cases[] = {
        {Qt::LeftToRight, Qt::Key_Down, 1}, {Qt::LeftToRight, Qt::Key_Right, 1}, {Qt::LeftToRight, Qt::Key_Left, 0},
        {Qt::LeftToRight, Qt::Key_Up, 0},   {Qt::RightToLeft, Qt::Key_Left, 1},  {Qt::RightToLeft, Qt::Key_Right, 0},
        {Qt::RightToLeft, Qt::Key_Down, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "direction " << int(c.direction) << " key " << int(c.key));
        make(VpnConnectionStatus::disconnected);
        button->setLayoutDirection(c.direction);
        downs = 0;
        // Built here and not through press(), because the accepted flag has to be read after
        // delivery. A handler that lets a key pass on calls ignore(), which would clear it.
        QKeyEvent down(QEvent::KeyPress, c.key, Qt::NoModifier);
        QApplication::sendEvent(button, &down);
        EXPECT_TRUE(down.isAccepted()) << "the arrow is consumed";
        EXPECT_EQ(downs, c.downs);
        // Never reset in this test: no arrow in any round may count as a press.
        EXPECT_EQ(presses, 0);
        delete button;
    }
}

TEST_F(ConnectButtonTest, ANewStatusShowsItsLabelAtOnceAndMovesToItsColoursOver300Ms) {
    const design::ThemeColors light = design::ThemeColors::make(false);
    // The two end points come from the same function the button's looks are checked against
    // elsewhere, so the test holds no colour values of its own.
    const ConnectButtonLook from = connectButtonLook(VpnConnectionStatus::disconnected, light);
    const ConnectButtonLook to = connectButtonLook(VpnConnectionStatus::connected, light);
    for (const bool motion : {true, false}) {
        SCOPED_TRACE(motion ? "motion on" : "motion off");
        // Set before the button is made and held until the end of the round, so the status change
        // below runs under this setting.
        const testing::MotionOn on(motion);
        make(VpnConnectionStatus::disconnected);
        button->setStatus(VpnConnectionStatus::connected);
        EXPECT_EQ(button->text(), QStringLiteral("DISCONNECT"));
        QVariantAnimation *transition = animation("connectButtonTransition");
        ASSERT_NE(transition, nullptr);
        if (motion) {
            ASSERT_EQ(transition->state(), QAbstractAnimation::Running);
            EXPECT_EQ(transition->duration(), 300);
            EXPECT_EQ(transition->easingCurve().type(), QEasingCurve::InOutCubic);
            // Driven by hand: the old colours first, half way at half time, no glow yet.
            transition->setCurrentTime(0);
            EXPECT_EQ(button->shownLook().fill, from.fill);
            EXPECT_EQ(button->shownLook().glow.alpha(), 0);
            transition->setCurrentTime(150);
            const QColor half = button->shownLook().fill;
            // InOutCubic passes through exactly one half at half its time, so at 150 of 300 ms the
            // green channel is the mean of both ends. The tolerance leaves room for rounding to
            // whole colour steps.
            EXPECT_NEAR(half.greenF(), (from.fill.greenF() + to.fill.greenF()) / 2, 0.02);
            EXPECT_GT(button->shownLook().glow.alpha(), 0);
            // rgb() leaves the alpha out, so this compares the hue alone while the strength is
            // still growing. Blending from the colour of an invisible glow would tint it on the
            // way.
            EXPECT_EQ(button->shownLook().glow.rgb(), to.glow.rgb()) << "the glow grows in its own colour";
            transition->setCurrentTime(300);
        } else {
            // Without motion the animation object still exists but does not run, and the checks
            // below must hold straight after setStatus().
            EXPECT_NE(transition->state(), QAbstractAnimation::Running);
        }
        EXPECT_EQ(button->shownLook().ring, to.ring);
        EXPECT_EQ(button->shownLook().fill, to.fill);
        EXPECT_EQ(button->shownLook().foreground, to.foreground);
        EXPECT_EQ(button->shownLook().glow, to.glow);
        delete button;
    }
}

TEST_F(ConnectButtonTest, APressShrinksTheButtonOver100MsAndTheReleaseGrowsItBack) {
    for (const bool motion : {true, false}) {
        SCOPED_TRACE(motion ? "motion on" : "motion off");
        const testing::MotionOn on(motion);
        make(VpnConnectionStatus::disconnected);
        QVariantAnimation *press = animation("connectButtonPress");
        ASSERT_NE(press, nullptr);
        // The order matters: the release needs the press before it, and its animation starts from
        // the pressed scale.
        for (const bool down : {true, false}) {
            const qreal target = down ? ConnectButton::kPressedScale : 1.0;
            if (down) {
                QTest::mousePress(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
            } else {
                QTest::mouseRelease(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
            }
            // The pressed state changes at once in both settings; only the scale takes time.
            EXPECT_EQ(button->pressedShown(), down);
            if (motion) {
                ASSERT_EQ(press->state(), QAbstractAnimation::Running) << down;
                EXPECT_EQ(press->duration(), 100);
                EXPECT_EQ(press->easingCurve().type(), QEasingCurve::OutCubic);
                EXPECT_NE(button->shownScale(), target) << "not there at once";
                press->setCurrentTime(100);
            }
            EXPECT_DOUBLE_EQ(button->shownScale(), target) << down;
        }
        delete button;
    }
}

TEST_F(ConnectButtonTest, TheFocusRingFadesInAndOutOver100MsOnlyInKeyboardMode) {
    for (const bool motion : {true, false}) {
        SCOPED_TRACE(motion ? "motion on" : "motion off");
        const testing::MotionOn on(motion);
        make(VpnConnectionStatus::disconnected);
        // make() has already given the button the focus, so the missing ring is due to the mode
        // alone.
        EXPECT_EQ(button->focusRingOpacity(), 0) << "focused by the pointer's mode: no ring";
        for (const bool keyboard : {true, false}) {
            // The mode is shared by the whole process, not held by the button, which has to react
            // to the change while it keeps the focus.
            KeyboardHighlight::instance().setKeyboardMode(keyboard);
            const qreal target = keyboard ? 1 : 0;
            if (motion) {
                QVariantAnimation *fade = animation("connectButtonFocusFade");
                ASSERT_NE(fade, nullptr);
                ASSERT_EQ(fade->state(), QAbstractAnimation::Running) << keyboard;
                EXPECT_EQ(fade->duration(), 100);
                fade->setCurrentTime(50);
                EXPECT_GT(button->focusRingOpacity(), 0);
                EXPECT_LT(button->focusRingOpacity(), 1);
                fade->setCurrentTime(100);
            }
            EXPECT_DOUBLE_EQ(button->focusRingOpacity(), target) << keyboard;
        }
        // Focus leaving in keyboard mode fades the ring out too.
        KeyboardHighlight::instance().setKeyboardMode(true);
        // This step also runs with motion off, where the ring has to be full without any help, so
        // a missing animation is simply passed over.
        if (QVariantAnimation *fade = animation("connectButtonFocusFade")) {
            fade->setCurrentTime(100);
        }
        ASSERT_DOUBLE_EQ(button->focusRingOpacity(), 1);
        button->clearFocus();
        if (motion) {
            QVariantAnimation *fade = animation("connectButtonFocusFade");
            ASSERT_NE(fade, nullptr);
            EXPECT_EQ(fade->state(), QAbstractAnimation::Running);
            fade->setCurrentTime(100);
        }
        EXPECT_DOUBLE_EQ(button->focusRingOpacity(), 0);
        // Puts the shared mode back, or the next round's button would begin with a ring.
        KeyboardHighlight::instance().setKeyboardMode(false);
        delete button;
    }
}

TEST_F(ConnectButtonTest, TheDesktopTurningAnimationsOffStopsThePulseWithASteadyGlowAndBack) {
    MotionOn on;
    make(VpnConnectionStatus::connecting);
    ASSERT_TRUE(button->pulsing());
    // The status stays at connecting throughout, so the button has to notice the desktop's setting
    // by itself, both when it goes off and when it comes back.
    design::setDesktopMotionEnabled(false);
    EXPECT_FALSE(button->pulsing());
    EXPECT_EQ(button->glowStrength(), 1);
    EXPECT_EQ(button->shownLook().glow.alpha(), 0x4D) << "the full amber glow stays";
    design::setDesktopMotionEnabled(true);
    EXPECT_TRUE(button->pulsing());
    // Connected glows steadily even with motion on, so the pulse must end with the status.
    button->setStatus(VpnConnectionStatus::connected);
    EXPECT_FALSE(button->pulsing());
}

} // namespace
} // namespace velmor
