/*
 * Checks how checkDisplay judges, from arguments and an environment, whether a window could be
 * opened. The first test builds a QProcessEnvironment from each case's strings and expects a
 * problem text exactly when the display is not usable; the second looks at what that text says.
 * The environment starts empty, so the variables of the machine running the test are not passed
 * in.
 */
#include "display_check.h"
#include "testing/qt_printers.h"

#include <gtest/gtest.h>

using velmor::host::checkDisplay;

TEST(DisplayCheck, FindsADisplayForTheWindowSystemQtWouldLoad) {
    struct Case {
        const char *name;
        QStringList arguments;
        QStringList environment;
        bool usable;
    };
    const QStringList program{QStringLiteral("velmorvpn")};
    // The platform is chosen first, then the variable it needs: xcb wants DISPLAY, and
    // WAYLAND_DISPLAY does not help it. Text after a colon does not change the platform, and in a
    // list split by semicolons one usable entry is enough: "wayland;xcb" with DISPLAY=:0 passes
    // through xcb.
    const Case cases[] = {
        {"nothing set", program, {}, false},
        {"empty DISPLAY", program, {"DISPLAY="}, false},
        {"X11 session", program, {"DISPLAY=:0"}, true},
        {"Wayland session", program, {"WAYLAND_DISPLAY=wayland-0"}, true},
        {"xcb without DISPLAY", program, {"QT_QPA_PLATFORM=xcb", "WAYLAND_DISPLAY=wayland-0"}, false},
        {"xcb with DISPLAY", program, {"QT_QPA_PLATFORM=xcb", "DISPLAY=:1"}, true},
        {"xcb with options", program, {"QT_QPA_PLATFORM=xcb:nograb", "DISPLAY=:1"}, true},
        {"wayland without WAYLAND_DISPLAY", program, {"QT_QPA_PLATFORM=wayland", "DISPLAY=:0"}, false},
        {"wayland-egl", program, {"QT_QPA_PLATFORM=wayland-egl", "WAYLAND_DISPLAY=w"}, true},
        {"fallback list reaches xcb", program, {"QT_QPA_PLATFORM=wayland;xcb", "DISPLAY=:0"}, true},
        {"fallback list without displays", program, {"QT_QPA_PLATFORM=wayland;xcb"}, false},
        {"offscreen needs none", program, {"QT_QPA_PLATFORM=offscreen"}, true},
        {"vnc needs none", program, {"QT_QPA_PLATFORM=vnc"}, true},
        {"-platform wins over the variable",
         program + QStringList{"-platform", "offscreen"},
         {"QT_QPA_PLATFORM=xcb"},
         true},
        {"-platform xcb needs DISPLAY",
         program + QStringList{"-platform", "xcb"},
         {"QT_QPA_PLATFORM=offscreen"},
         false},
        {"--platform spelling", program + QStringList{"--platform", "offscreen"}, {}, true},
        {"-platform without a value", program + QStringList{"-platform"}, {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QProcessEnvironment environment;
        for (const QString &entry : c.environment) {
            // Splits at the first '=' only, so a value may itself contain one, and "DISPLAY="
            // gives a variable that is set but empty, which must count as no display.
            environment.insert(entry.section(u'=', 0, 0), entry.section(u'=', 1));
        }
        const auto check = checkDisplay(c.arguments, environment);
        EXPECT_EQ(check.usable, c.usable);
        EXPECT_EQ(check.problem.isEmpty(), c.usable) << check.problem.toStdString();
    }
}

TEST(DisplayCheck, SaysWhichVariableIsMissing) {
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    const auto check = checkDisplay({QStringLiteral("velmorvpn")}, environment);
    EXPECT_TRUE(check.problem.contains(QStringLiteral("\"xcb\""))) << check.problem.toStdString();
    EXPECT_TRUE(check.problem.contains(QStringLiteral("DISPLAY"))) << check.problem.toStdString();
}
