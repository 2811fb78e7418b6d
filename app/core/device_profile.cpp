#include "core/device_profile.h"

#include <optional>

namespace velmor {

namespace {

std::optional<DeviceFormFactor> &detected() {
    static std::optional<DeviceFormFactor> formFactor;
    return formFactor;
}

// Linux builds of this client run only on desktops and laptops.
constexpr DeviceFormFactor kPlatformFormFactor = DeviceFormFactor::desktop;

} // namespace

void DeviceProfile::ensureInitialized() {
    if (!detected()) {
        detected() = kPlatformFormFactor;
    }
}

DeviceFormFactor DeviceProfile::formFactorOf() {
    // Asked before start-up fixed it: the platform's answer is the same either way.
    return detected().value_or(kPlatformFormFactor);
}

bool DeviceProfile::isDesktop() {
    return formFactorOf() == DeviceFormFactor::desktop;
}

bool DeviceProfile::isTablet() {
    return formFactorOf() == DeviceFormFactor::tablet;
}

bool DeviceProfile::isTv() {
    return formFactorOf() == DeviceFormFactor::tv;
}

bool DeviceProfile::usesTvRemoteShortcuts() {
    return isTv();
}

} // namespace velmor
