/*
 * Turns the state of the profile step into what the screen shows. An engine error is first
 * narrowed to the refusals this step knows, a known refusal is then matched to a guide, and the
 * view combines that with the request and store results. The error text consults the same view, so
 * text and box follow one rule. Nothing is stored here: each result depends only on the arguments.
 */
#include "ui/onboarding/vpn_profile_model.h"

#include "l10n/app_localizations.h"
#include "l10n/localize_message.h"
#include "l10n/message_code.h"

namespace velmor {

namespace {

QString tokenOf(MessageCode code) {
    return messageToken(code);
}

} // namespace

std::optional<QString> vpnProfileFailureCode(const QString &engineError) {
    for (const MessageCode code : {MessageCode::vpnErrorSystemExtension, MessageCode::vpnErrorSystemExtensionMoveApp,
                                   MessageCode::vpnErrorSystemExtensionRestart}) {
        if (engineError == tokenOf(code)) {
            return engineError;
        }
    }
    // This token comes with a detail after '|', so it is matched as a prefix: for a token T,
    // "T|17" matches but "T" and "Tx|17" do not. The whole string is returned, which keeps the
    // detail for localizeMessage().
    if (engineError.startsWith(tokenOf(MessageCode::vpnErrorSystemExtensionFailed) + QLatin1Char('|'))) {
        return engineError;
    }
    return std::nullopt;
}

std::optional<VpnProfileGuide> vpnProfileGuideOf(const std::optional<QString> &failureCode) {
    if (!failureCode) {
        return std::nullopt;
    }
    if (*failureCode == tokenOf(MessageCode::vpnErrorSystemExtension)) {
        return VpnProfileGuide::approval;
    }
    if (*failureCode == tokenOf(MessageCode::vpnErrorSystemExtensionMoveApp)) {
        return VpnProfileGuide::moveApp;
    }
    if (*failureCode == tokenOf(MessageCode::vpnErrorSystemExtensionRestart)) {
        return VpnProfileGuide::restart;
    }
    // A code with a detail after '|' ends here, and the view then uses the error box.
    return std::nullopt;
}

VpnProfileView vpnProfileViewOf(const VpnProfileStepState &state, bool settingsPageAvailable) {
    VpnProfileView view;
    // A request result takes precedence over a store failure. It leads to either a guide or the
    // error box, not both: a timeout without a failure code has no guide, so it gets the box.
    if (state.lastResult) {
        view.guide = vpnProfileGuideOf(state.failureCode);
        view.errorBox = !view.guide;
    } else if (state.storeFailure) {
        view.errorBox = true;
    }
    view.slowNotice = state.requesting && state.slowNotice;
    view.settingsButton = settingsPageAvailable && view.guide == VpnProfileGuide::approval;
    view.buttonBusy = state.requesting;
    view.buttonTryAgain = state.lastResult.has_value() || state.storeFailure.has_value();
    view.buttonOutlined = view.settingsButton;
    return view;
}

QString vpnProfileErrorText(const VpnProfileStepState &state, const AppLocalizations &catalogue) {
    // The second argument affects only the settings button and the outline, so false is as good as
    // true for this question.
    if (!vpnProfileViewOf(state, false).errorBox) {
        return {};
    }
    if (!state.lastResult) {
        // Dereferencing is valid because the error box without a last result comes only from a
        // store failure.
        return localizeMessage(*state.storeFailure, catalogue);
    }
    // The engine's own code says more than the general result, so it is preferred.
    if (state.failureCode) {
        return localizeMessage(*state.failureCode, catalogue);
    }
    switch (*state.lastResult) {
    case VpnProfileRequest::alwaysOn:
        return catalogue.vpnConflictTitle();
    case VpnProfileRequest::adminBlocked:
        return catalogue.vpnConflictAdminTitle();
    case VpnProfileRequest::timedOut:
        return catalogue.vpnSetupTimedOut();
    case VpnProfileRequest::granted:
    case VpnProfileRequest::notAdded:
        // Leaves the switch for the general text below.
        break;
    }
    return catalogue.vpnProfileNotAdded();
}

} // namespace velmor
