#pragma once

#include "runtime/scheduler.h"
#include "testing/qt_printers.h"
#include "testing/recording_reporter.h"
#include "testing/test_driver.h"

#include <gtest/gtest.h>

namespace velmor::testing {

// A test whose process scheduler is virtual, with a reporter that records what escapes.
class VirtualTimeTest : public ::testing::Test {
protected:
    // Lets work a test abandoned (the loser of a time-out, a slow fake) run to its end, so no
    // coroutine is left suspended when the scheduler goes. Periodic timers never end, so it stops
    // once only they are left: ticking a screen's refresh thousands of times only burns time.
    void TearDown() override {
        for (int step = 0; step < 10000 && scheduler.oneShotPending() && scheduler.advanceToNext(); ++step) {
        }
        flush();
    }

    runtime::VirtualScheduler scheduler;
    runtime::ScopedScheduler installed{scheduler};
    RecordingReporter reporter;
};

} // namespace velmor::testing
