#include "ui/dashboard/connect_button.h"

#include "l10n/app_localizations_support.h"
#include "ui/common/tests/kit_widget_test.h"

#include <QKeyEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <vector>

namespace velmor {
namespace {

using testing::flush;

class ConnectButtonTest : public testing::KitWidgetTest {
public:
    ConnectButton *make(VpnConnectionStatus status) {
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
    void press(Qt::Key key, bool autoRepeat = false) {
        QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, QString(), autoRepeat);
        QApplication::sendEvent(button, &down);
        QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, QString(), autoRepeat);
        QApplication::sendEvent(button, &up);
        flush();
    }
    void wait(int ms) {
        scheduler.advance(runtime::Duration{ms});
        flush();
    }

    LocalizationScope english{nullptr};
    ConnectButton *button = nullptr;
    int presses = 0;
    int downs = 0;
};

TEST_F(ConnectButtonTest, ActivationsWithinTheDebounceRunOnce) {
    struct Step {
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
        presses = 0;
        for (const Step &step : c.steps) {
            wait(step.waitMs);
            step.act(*this);
        }
        EXPECT_EQ(presses, c.presses);
        wait(1000);
        delete button;
    }
}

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
    EXPECT_EQ(connectButtonLook(VpnConnectionStatus::disconnected, design::ThemeColors::make(true)).foreground,
              design::ThemeColors::make(true).textPrimary);
    // With motion off the pulse stands still at full strength, and goes with the status.
    make(VpnConnectionStatus::connecting);
    EXPECT_FALSE(button->pulsing());
    EXPECT_EQ(button->glowStrength(), 1);
    button->setStatus(VpnConnectionStatus::disconnected);
    EXPECT_EQ(button->glowStrength(), 0);
}

TEST_F(ConnectButtonTest, ArrowsFollowTheTextDirection) {
    struct Case {
        Qt::LayoutDirection direction;
        Qt::Key key;
        int downs;
    };
    const Case cases[] = {
        {Qt::LeftToRight, Qt::Key_Down, 1},  {Qt::LeftToRight, Qt::Key_Right, 1}, {Qt::LeftToRight, Qt::Key_Left, 0},
        {Qt::LeftToRight, Qt::Key_Up, 0},    {Qt::RightToLeft, Qt::Key_Left, 1},  {Qt::RightToLeft, Qt::Key_Right, 0},
        {Qt::RightToLeft, Qt::Key_Down, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "direction " << int(c.direction) << " key " << int(c.key));
        make(VpnConnectionStatus::disconnected);
        button->setLayoutDirection(c.direction);
        downs = 0;
        QKeyEvent down(QEvent::KeyPress, c.key, Qt::NoModifier);
        QApplication::sendEvent(button, &down);
        EXPECT_TRUE(down.isAccepted()) << "the arrow is consumed";
        EXPECT_EQ(downs, c.downs);
        EXPECT_EQ(presses, 0);
        delete button;
    }
}

} // namespace
} // namespace velmor
