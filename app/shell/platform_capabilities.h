#pragma once

namespace velmor {

// What the platform asks of the application, fixed at build time.
struct PlatformCapabilities {
    // The VPN service must be installed and the user allowed to use it before the first
    // connection: a signed-in user passes the VPN-profile onboarding until the flag is set.
    static constexpr bool requiresVpnProfilePrompt = true;
    static constexpr bool isMobile = false;
};

} // namespace velmor
