#pragma once

#include <chrono>

namespace velmor::ui {

// The one process-wide switch for motion: with it off every animation takes no time (tests,
// screenshots). On by default.
bool motionEnabled();
void setMotionEnabled(bool enabled);

// `duration` while motion is on, else zero.
std::chrono::milliseconds motionDuration(std::chrono::milliseconds duration);

} // namespace velmor::ui
