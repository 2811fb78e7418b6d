#include "design/metrics.h"

#include <atomic>

namespace velmor::design {

namespace {
std::atomic<bool> motionOn{true};
} // namespace

void setMotionEnabled(bool enabled) { motionOn = enabled; }

bool motionEnabled() { return motionOn; }

std::chrono::milliseconds motionDuration(std::chrono::milliseconds duration) {
    return motionOn ? duration : std::chrono::milliseconds{0};
}

} // namespace velmor::design
