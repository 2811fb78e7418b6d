#include "main_window.h"

#include "testing/qt_printers.h"
#include "testing/test_driver.h"

#include <QApplication>
#include <QWidget>

#include <gtest/gtest.h>

using velmor::host::MainWindow;

namespace {

bool activeWithin(QWidget &window) {
    return velmor::testing::driveUntil([&window] { return QApplication::activeWindow() == &window; },
                                       {.realLimit = std::chrono::seconds(5)});
}

} // namespace

TEST(MainWindow, BringToFrontShowsRestoresRaisesAndFocuses) {
    struct Case {
        const char *name;
        bool shown;
        Qt::WindowStates state;
        Qt::WindowStates expected;
    };
    const Case cases[] = {
        {"never shown", false, Qt::WindowNoState, Qt::WindowNoState},
        {"hidden again", true, Qt::WindowNoState, Qt::WindowNoState},
        {"minimised", true, Qt::WindowMinimized, Qt::WindowNoState},
        {"minimised from maximised", true, Qt::WindowMinimized | Qt::WindowMaximized, Qt::WindowMaximized},
        {"maximised", true, Qt::WindowMaximized, Qt::WindowMaximized},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MainWindow window;
        // Another window has the focus, as when the user works elsewhere.
        QWidget other;
        other.show();
        other.activateWindow();
        ASSERT_TRUE(activeWithin(other));
        if (c.shown) {
            window.show();
            window.setWindowState(c.state);
            if (c.state == Qt::WindowNoState) {
                window.hide();
            }
        }

        window.bringToFront();

        EXPECT_TRUE(window.isVisible());
        EXPECT_EQ(window.windowState() & ~Qt::WindowActive, c.expected);
        EXPECT_TRUE(activeWithin(window));
    }
}

TEST(MainWindow, TitleNamesTheProduct) {
    MainWindow window;
    EXPECT_EQ(window.windowTitle(), QStringLiteral("VelmorVPN"));
}
