#include "main_window.h"

#include <gtest/gtest.h>

using velmor::host::MainWindow;

TEST(MainWindow, InitialGeometryFollowsTheScreen) {
    struct Case {
        QRect available;
        QRect expected;
    };
    const Case cases[] = {
        {QRect(0, 0, 1920, 1080), QRect(320, 180, 1280, 720)},
        {QRect(1920, 24, 2560, 1416), QRect(1920 + 640, 24 + 348, 1280, 720)}, // second screen, top bar
        {QRect(0, 0, 1024, 768), QRect(0, 24, 1024, 720)},
        {QRect(0, 0, 640, 480), QRect(-80, -60, 800, 600)}, // never below the minimum
    };
    for (const auto &c : cases) {
        EXPECT_EQ(MainWindow::initialGeometry(c.available), c.expected) << c.available.width();
    }
}

TEST(MainWindow, KeepsItsMinimumSize) {
    MainWindow window;
    window.show();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("VelmorVPN"));
    window.resize(100, 100);
    EXPECT_EQ(window.size(), QSize(800, 600));
}
