/*
 * Checks that FirstFrameReporter writes a single line, holding a steady-clock time in nanoseconds,
 * once its window is painted and not before. The reporter writes to a temporary file that the test
 * reads back, and clock readings taken before the show and after the last paint bound the stamp.
 */
#include "first_frame.h"

#include "testing/test_driver.h"

#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

// Reads the file from its start. The rewind is needed because writing leaves the position at the
// end; reading through to the end puts it back there, so a later write is appended.
std::string contents(std::FILE *file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, file)) {
        text += buffer;
    }
    return text;
}

} // namespace

TEST(FirstFrameReporter, WritesOneTimestampAfterTheFirstPaint) {
    // A bare window, and one whose every pixel an opaque page covers (as the splash does): the
    // window itself is never painted then, only the page.
    for (const bool covered : {false, true}) {
        SCOPED_TRACE(covered ? "covered" : "bare");
        std::FILE *out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        QWidget window;
        window.resize(200, 100);
        if (covered) {
            auto *page = new QWidget(&window);
            page->setAutoFillBackground(true);
            page->setGeometry(window.rect());
        }
        new velmor::host::FirstFrameReporter(&window, out);
        // The paint of an unrelated window must not set off the report.
        QWidget elsewhere;
        elsewhere.show();
        velmor::testing::flush();
        EXPECT_EQ(contents(out), "") << "nothing before the window is shown";

        const auto before = std::chrono::steady_clock::now().time_since_epoch();
        window.show();
        ASSERT_TRUE(velmor::testing::driveUntil([&] { return !contents(out).empty(); }));
        window.repaint();
        window.update();
        velmor::testing::flush();
        const auto after = std::chrono::steady_clock::now().time_since_epoch();

        const std::string text = contents(out);
        long long stamp = 0;
        char rest = 0;
        // The %c takes any character left after the first line, so a second report from the extra
        // paints would make sscanf return 2 instead of 1.
        ASSERT_EQ(std::sscanf(text.c_str(), "first-frame %lld\n%c", &stamp, &rest), 1) << text;
        EXPECT_GE(stamp, std::chrono::duration_cast<std::chrono::nanoseconds>(before).count());
        EXPECT_LE(stamp, std::chrono::duration_cast<std::chrono::nanoseconds>(after).count());
        std::fclose(out);
    }
}
