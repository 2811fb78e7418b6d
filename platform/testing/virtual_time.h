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
    runtime::VirtualScheduler scheduler;
    runtime::ScopedScheduler installed{scheduler};
    RecordingReporter reporter;
};

} // namespace velmor::testing
