/*
 * Checks that MainWindow comes forward from each state it may have been left in, and that the
 * splash it shows by itself agrees with the shared design values, down to sampled pixels. Showing
 * and activation can take effect only after further events, so the tests drive the event loop
 * until they see the result or run out of time.
 */
#include "main_window.h"

#include "design/brand.h"
#include "design/colors.h"

#include "testing/qt_printers.h"
#include "testing/test_driver.h"

#include <QApplication>
#include <QImage>
#include <QScreen>
#include <QWidget>

#include <gtest/gtest.h>

using velmor::host::MainWindow;

namespace {

// False when the window has not become the active one within 5 s of real time, so a focus that
// never arrives fails the test instead of hanging it.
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
    // Only the minimised bit may be lost: minimised and maximised together must come back as
    // maximised, so a restore that simply set WindowNoState would fail here.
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
            // Makes the "hidden again" case, the one shown case without a state; the minimised and
            // maximised windows stay shown.
            if (c.state == Qt::WindowNoState) {
                window.hide();
            }
        }

        window.bringToFront();

        EXPECT_TRUE(window.isVisible());
        // An active window carries WindowActive in its state. The cases do not list it, so it is
        // masked out before comparing.
        EXPECT_EQ(window.windowState() & ~Qt::WindowActive, c.expected);
        EXPECT_TRUE(activeWithin(window));
    }
}

TEST(MainWindow, TitleNamesTheProduct) {
    MainWindow window;
    EXPECT_EQ(window.windowTitle(), QStringLiteral("VelmorVPN"));
}

TEST(MainWindow, TheSplashBeforeTheLibraryIsTheLibrarysSplashAtTheStartPlace) {
    MainWindow window;
    window.showSplash();
    ASSERT_TRUE(velmor::testing::driveUntil([&] { return window.isVisible(); }));

    QWidget *splash = window.centralWidget();
    ASSERT_NE(splash, nullptr);
    // The name the library's splash has, so a test or a screen reader finds the same page.
    EXPECT_EQ(splash->objectName(), QStringLiteral("splash"));
    EXPECT_EQ(splash->accessibleName(), QStringLiteral("VelmorVPN"));
    EXPECT_EQ(window.minimumSize(), velmor::design::kLeastWindowSize);
    EXPECT_EQ(window.geometry(), velmor::design::startWindowGeometry(window.screen()->availableGeometry()));

    // The look's page background around the logo, and the logo in the middle.
    const QImage frame = splash->grab().toImage();
    const QColor background = velmor::design::ThemeColors::make(velmor::design::platformPaletteIsDark()).background;
    // Two pixels in from opposite corners, well away from the logo, so a page that fills only part
    // of the window would show up.
    EXPECT_EQ(QColor(frame.pixel(2, 2)), background);
    EXPECT_EQ(QColor(frame.pixel(frame.width() - 3, frame.height() - 3)), background);
    bool logo = false;
    // Samples every second pixel of the middle row, from 40 left of the centre to 40 right of it,
    // and stops at the first that is not background. A single sample could fall into a gap in the
    // logo.
    for (int dx = -40; dx <= 40 && !logo; dx += 2) {
        logo = QColor(frame.pixel(frame.width() / 2 + dx, frame.height() / 2)) != background;
    }
    EXPECT_TRUE(logo) << "no logo drawn in the middle";
}
