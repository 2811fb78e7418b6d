#pragma once

// Object names that tests and the desktop harness find widgets by. A screen's element key is
// its object name; screens add theirs here.
namespace velmor::object_names {

// Start-up and shell.
inline constexpr const char *kSplash = "splash";
inline constexpr const char *kRoutePlaceholder = "routePlaceholder";
inline constexpr const char *kReleaseErrorFallback = "releaseErrorFallback";
inline constexpr const char *kEnvironmentSpinner = "environmentSpinner";
inline constexpr const char *kEnvironmentError = "environmentError";
inline constexpr const char *kEnvironmentRetry = "environmentRetry";
inline constexpr const char *kAuthGateSpinner = "authGateSpinner";
inline constexpr const char *kMainGateSpinner = "mainGateSpinner";

// Environment views.
inline constexpr const char *kEnvironmentBadge = "environment-badge";
inline constexpr const char *kEnvironmentHostRow = "environmentHostRow";
inline constexpr const char *kEnvironmentHostLabel = "environmentHostLabel";
inline constexpr const char *kEnvironmentHostValue = "environmentHostValue";

// Overlays.
inline constexpr const char *kOverlayScrim = "overlayScrim";
inline constexpr const char *kPlatformAlert = "platformAlert";
inline constexpr const char *kPlatformAlertTitle = "platformAlertTitle";
inline constexpr const char *kPlatformAlertMessage = "platformAlertMessage";
inline constexpr const char *kPlatformAlertOk = "platformAlertOk";
inline constexpr const char *kToast = "toast";
inline constexpr const char *kToastMessage = "toastMessage";
inline constexpr const char *kToastAction = "toastAction";
inline constexpr const char *kSlideOverModal = "slideOverModal";
inline constexpr const char *kSlideOverHeader = "slideOverHeader";
inline constexpr const char *kSlideOverTitle = "slideOverTitle";
inline constexpr const char *kSlideOverClose = "slideOverClose";
inline constexpr const char *kSlideOverBody = "slideOverBody";

} // namespace velmor::object_names
