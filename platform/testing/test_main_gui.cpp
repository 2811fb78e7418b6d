#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv) {
    // Widgets need a platform even when ctest lists the tests, before any test environment
    // applies: default to the windowless one.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
