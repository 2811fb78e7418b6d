/*
 * Keeps one atomic flag that motionDuration reads at each call, so switching it affects durations
 * asked for later, not those already handed out.
 */
#include "ui/common/motion.h"

#include <atomic>

namespace velmor::ui {

namespace {
std::atomic<bool> enabled{true};
} // namespace

bool motionEnabled() {
    return enabled.load();
}

void setMotionEnabled(bool on) {
    enabled.store(on);
}

std::chrono::milliseconds motionDuration(std::chrono::milliseconds duration) {
    return motionEnabled() ? duration : std::chrono::milliseconds(0);
}

} // namespace velmor::ui
