#pragma once

// What the VPN-profile step shows for the state of its request: the guide or the error box, the
// slow notice, the settings button and the main button's label and look. Kept apart from the
// widgets so that every case is checked without them.

#include "blocs/wire_guard/wire_guard_cubit.h"

#include <QString>

#include <optional>

namespace velmor {

class AppLocalizations;

using VpnProfileRequest = WireGuardCubit::VpnProfileRequest;

// The three refusals that come with a guide. On Linux: the service is not running (approval),
// the user is not in the service's group (move the app), the group is joined but this session
// predates it (restart: log out and in).
enum class VpnProfileGuide { approval, moveApp, restart };

struct VpnProfileStepState {
    bool requesting = false;
    // The last finished request that was not granted.
    std::optional<VpnProfileRequest> lastResult;
    // The engine's message token when it names a system-extension refusal.
    std::optional<QString> failureCode;
    bool slowNotice = false;
    // The request was granted but the completion flag could not be stored: a message token.
    std::optional<QString> storeFailure;
};

// The failure code the screen keeps of the engine's error token: one of the three guide tokens,
// or a token of vpnErrorSystemExtensionFailed with its detail; none for anything else.
std::optional<QString> vpnProfileFailureCode(const QString &engineError);

// The guide of a kept failure code; none for the failed-with-detail token.
std::optional<VpnProfileGuide> vpnProfileGuideOf(const std::optional<QString> &failureCode);

struct VpnProfileView {
    std::optional<VpnProfileGuide> guide;
    bool errorBox = false;
    bool slowNotice = false;
    // "Open System Settings": after an approval refusal, where the platform has such a page.
    bool settingsButton = false;
    bool buttonBusy = false;
    bool buttonTryAgain = false;
    // The outlined look: the settings button above takes the filled one.
    bool buttonOutlined = false;
};

// `settingsPageAvailable`: the platform has a settings page to open for the approval.
VpnProfileView vpnProfileViewOf(const VpnProfileStepState &state, bool settingsPageAvailable);

// The error box's text: the failure code localized, else the message for the result, else the
// store failure localized; empty when the box is not shown.
QString vpnProfileErrorText(const VpnProfileStepState &state, const AppLocalizations &catalogue);

} // namespace velmor
