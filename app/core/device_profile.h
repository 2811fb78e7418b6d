#pragma once

namespace velmor {

enum class DeviceFormFactor { phone, tablet, desktop, tv };

// The device's form factor, which screens use to pick desktop, phone or remote-control
// behaviour. Fixed once per process; on Linux it is always desktop.
class DeviceProfile {
public:
    // Fixes the profile; later calls change nothing. Start-up calls it before the first view.
    static void ensureInitialized();

    static DeviceFormFactor formFactorOf();
    static bool isDesktop();
    static bool isTablet();
    static bool isTv();
    static bool usesTvRemoteShortcuts();
};

} // namespace velmor
