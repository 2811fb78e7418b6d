/*
 * Keeps the two motion switches and announces through MotionChanges only when their combined
 * result changes.
 */
#include "design/metrics.h"

#include "design/motion_changes.h"

#include <atomic>

namespace velmor::design {

namespace {
std::atomic<bool> processMotion{true};
std::atomic<bool> desktopMotion{true};
} // namespace

MotionChanges &MotionChanges::instance() {
    // Never deleted, so it stays usable during shutdown.
    static MotionChanges *changes = new MotionChanges();
    return *changes;
}

void announceMotion(bool enabled) {
    Q_EMIT MotionChanges::instance().changed(enabled);
}

namespace {
void flip(std::atomic<bool> &which, bool enabled) {
    const bool before = motionEnabled();
    which = enabled;
    // With the desktop switch off, flipping the process switch leaves the result false, and
    // nothing is announced.
    if (motionEnabled() != before) {
        // The result has just changed, so the new value is the opposite of the old.
        announceMotion(!before);
    }
}
} // namespace

void setMotionEnabled(bool enabled) {
    flip(processMotion, enabled);
}

void setDesktopMotionEnabled(bool enabled) {
    flip(desktopMotion, enabled);
}

bool motionEnabled() {
    return processMotion && desktopMotion;
}

std::chrono::milliseconds motionDuration(std::chrono::milliseconds duration) {
    return motionEnabled() ? duration : std::chrono::milliseconds{0};
}

} // namespace velmor::design
