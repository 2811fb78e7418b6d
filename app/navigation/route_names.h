#pragma once

#include <QString>

namespace velmor::routes {

inline constexpr const char *kRoot = "/";
inline constexpr const char *kLogin = "/login";
inline constexpr const char *kMain = "/main";
inline constexpr const char *kRegister = "/register";
inline constexpr const char *kResetPassword = "/reset-password";
inline constexpr const char *kNotificationOnboarding = "/onboarding/notifications";
inline constexpr const char *kVpnProfileOnboarding = "/onboarding/vpn-profile";
inline constexpr const char *kWelcome = "/welcome";
inline constexpr const char *kSignIn = "/sign-in";
inline constexpr const char *kDeviceSignIn = "/sign-in/device";
inline constexpr const char *kApproveDevice = "/sign-in/approve-device";
// The e-mail step and its code screen, pushed for a signed-in answer.
inline constexpr const char *kEmailStep = "/sign-in/email";
inline constexpr const char *kEmailCode = "/sign-in/email/code";

// The first route of a signed-out user on the desktop.
inline QString signedOutStartRoute() {
    return QString::fromLatin1(kWelcome);
}
// Where a signed-out flow returns to on the desktop.
inline QString signedOutReturnRoute() {
    return QString::fromLatin1(kSignIn);
}

} // namespace velmor::routes

namespace velmor {

// The argument of "/main".
struct MainScreenArguments {
    // The dashboard opened right after a sign-in.
    bool afterSignIn = false;
};

} // namespace velmor
