/*
 * Three table-driven tests that pin how the VPN-profile step turns its state into something to
 * show. The first follows an engine error text into a kept failure code and from there to a guide.
 * The second follows a whole step state into the set of parts on view, and the third into the
 * sentence for the error box. The functions are called directly with plain values, so no widget or
 * engine is built, and each case traces its own name or text when it fails.
 */
#include "l10n/app_localizations.h"
#include "ui/onboarding/vpn_profile_model.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

using R = VpnProfileRequest;

// A code is kept only when its token and its detail fit together. The Failed token needs a detail
// after the bar, while the Restart token is dropped when it has one. A text without the leading @
// is no token at all.
TEST(VpnProfileModel, KeepsOnlyTheSystemExtensionTokensOfTheEngine) {
    struct Case {
        const char *error;
        bool kept;
        // Empty for a dropped code, and also for the kept Failed token, which has a detail to show
        // but no guide.
        std::optional<VpnProfileGuide> guide;
    };
    const std::vector<Case> cases{
        {"@vpnErrorSystemExtension", true, VpnProfileGuide::approval},
        {"@vpnErrorSystemExtensionMoveApp", true, VpnProfileGuide::moveApp},
        {"@vpnErrorSystemExtensionRestart", true, VpnProfileGuide::restart},
        {"@vpnErrorSystemExtensionFailed|system_extension_other", true, std::nullopt},
        {"@vpnErrorSystemExtensionFailed", false, std::nullopt}, // no detail
        {"@vpnErrorSystemExtensionRestart|x", false, std::nullopt},
        {"@vpnSetupFailed", false, std::nullopt},
        {"@vpnSetupOtherVpnActive", false, std::nullopt},
        {"vpnErrorSystemExtension", false, std::nullopt},
        {"", false, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        const auto code = vpnProfileFailureCode(QString::fromLatin1(c.error));
        EXPECT_EQ(code.has_value(), c.kept);
        if (c.kept) {
            EXPECT_EQ(*code, QString::fromLatin1(c.error));
        }
        // The optional goes in as it is, so a dropped code has to come out as no guide.
        EXPECT_EQ(vpnProfileGuideOf(code), c.guide);
    }
}

TEST(VpnProfileModel, ViewOfEachState) {
    struct Case {
        const char *name;
        VpnProfileStepState state;
        // Whether a page of the system settings can be opened. It matters only beside the approval
        // guide: with a page there is a settings button and the main button turns outlined,
        // without one the main button stays filled.
        bool settingsPage;
        VpnProfileView view;
    };
    const QString approval = QStringLiteral("@vpnErrorSystemExtension");
    const QString restart = QStringLiteral("@vpnErrorSystemExtensionRestart");
    const std::vector<Case> cases{
        {"idle", {}, true, {}},
        {"requesting", {.requesting = true}, true, {.buttonBusy = true}},
        {"slow", {.requesting = true, .slowNotice = true}, true, {.slowNotice = true, .buttonBusy = true}},
        {"slow flag after the request",
         {.lastResult = R::notAdded, .slowNotice = true},
         true,
         {.errorBox = true, .buttonTryAgain = true}},
        {"approval with a settings page",
         {.lastResult = R::notAdded, .failureCode = approval},
         true,
         {.guide = VpnProfileGuide::approval, .settingsButton = true, .buttonTryAgain = true, .buttonOutlined = true}},
        {"approval without one",
         {.lastResult = R::notAdded, .failureCode = approval},
         false,
         {.guide = VpnProfileGuide::approval, .buttonTryAgain = true}},
        {"restart",
         {.lastResult = R::notAdded, .failureCode = restart},
         true,
         {.guide = VpnProfileGuide::restart, .buttonTryAgain = true}},
        {"timed out", {.lastResult = R::timedOut}, true, {.errorBox = true, .buttonTryAgain = true}},
        {"flag not stored",
         {.storeFailure = QStringLiteral("@vpnSetupFailed")},
         true,
         {.errorBox = true, .buttonTryAgain = true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const VpnProfileView view = vpnProfileViewOf(c.state, c.settingsPage);
        // Compared field by field, so that a failure names the part of the view that differs.
        EXPECT_EQ(view.guide, c.view.guide);
        EXPECT_EQ(view.errorBox, c.view.errorBox);
        EXPECT_EQ(view.slowNotice, c.view.slowNotice);
        EXPECT_EQ(view.settingsButton, c.view.settingsButton);
        EXPECT_EQ(view.buttonBusy, c.view.buttonBusy);
        EXPECT_EQ(view.buttonTryAgain, c.view.buttonTryAgain);
        EXPECT_EQ(view.buttonOutlined, c.view.buttonOutlined);
    }
}

// A kept code decides the text before the result does: with notAdded and the detail boom, the
// sentence ends in boom instead of saying that the profile was not added. A code that has a guide
// gives an empty text, as does a step that has not failed.
TEST(VpnProfileModel, ErrorTextPrefersTheKeptCodeOverTheResult) {
    const auto catalogue = lookupAppLocalizations(AppLocale{QStringLiteral("en")});
    // The reference points into the catalogue, which has to stay in its own variable until the
    // last case has run.
    const AppLocalizations &en = *catalogue;
    struct Case {
        VpnProfileStepState state;
        const char *text;
    };
    const std::vector<Case> cases{
        {{.lastResult = R::notAdded, .failureCode = QStringLiteral("@vpnErrorSystemExtensionFailed|boom")},
         "Couldn't start the VelmorVPN service: boom"},
        {{.lastResult = R::notAdded}, "VPN profile was not added. Please try again."},
        {{.lastResult = R::timedOut}, "VPN setup timed out. Please try again."},
        {{.lastResult = R::alwaysOn}, "Another VPN is blocking VelmorVPN"},
        {{.lastResult = R::adminBlocked}, "VPN is blocked on this device"},
        {{.lastResult = R::notAdded, .failureCode = QStringLiteral("@vpnErrorSystemExtension")}, ""}, // a guide
        {{}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vpnProfileErrorText(c.state, en), QString::fromUtf8(c.text));
    }
}

} // namespace
} // namespace velmor
