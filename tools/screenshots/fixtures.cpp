/*
 * Fills a registry with the complete set of fixtures, partly through direct add() calls and partly
 * through functions that register a whole group. Call order is render order. Names have to be
 * unique across the groups as well as within this list, because add() throws on a repeat and the
 * remaining fixtures would then not be registered.
 */
#include "dashboard_pages.h"
#include "fixture_registry.h"
#include "kit_gallery.h"
#include "main_screen_pages.h"
#include "onboarding_pages.h"
#include "servers_tab_pages.h"
#include "settings_pages.h"
#include "shell_pages.h"
#include "sign_in_form_pages.h"
#include "sign_in_pages.h"
#include "theme_sampler.h"

namespace velmor::screenshots {

// Every screen and dialog a person looks at, one line each.
void registerFixtures(FixtureRegistry &registry) {
    // Only the function is stored here; no widget exists until renderFixture() calls it with a
    // size. A factory therefore has to take a QSize and return an owning pointer to its root
    // widget.
    registry.add(QStringLiteral("theme-sampler"), makeThemeSampler);
    registry.add(QStringLiteral("splash"), makeSplashPage);
    registry.add(QStringLiteral("busy-page"), makeBusyPage);
    registry.add(QStringLiteral("environment-error"), makeEnvironmentErrorPage);
    registry.add(QStringLiteral("route-placeholder"), makeRoutePlaceholder);
    registry.add(QStringLiteral("kit-controls"), makeKitControls);
    registry.add(QStringLiteral("kit-status"), makeKitStatus);
    registry.add(QStringLiteral("kit-servers"), makeKitServers);
    registry.add(QStringLiteral("kit-settings-rows"), makeKitSettingsRows);
    registry.add(QStringLiteral("kit-error-occurred"), makeKitErrorOccurred);
    registry.add(QStringLiteral("kit-loading-stalled"), makeKitLoadingStalled);
    registry.add(QStringLiteral("kit-focus"), makeKitFocus);
    registry.add(QStringLiteral("kit-alert"), makeKitAlert);
    registry.add(QStringLiteral("kit-slide-over"), makeKitSlideOver);
    registry.add(QStringLiteral("kit-toast-banner"), makeKitToastAndBanner);
    // The group is appended at this point, so its pages come after the kit ones and before the
    // servers tab.
    registerMainScreenFixtures(registry);
    registry.add(QStringLiteral("servers-tab"), makeServersTab);
    registry.add(QStringLiteral("servers-tab-search"), makeServersTabSearch);
    registry.add(QStringLiteral("servers-tab-favorites"), makeServersTabFavorites);
    registry.add(QStringLiteral("servers-tab-empty-search"), makeServersTabEmptySearch);
    registry.add(QStringLiteral("settings-tab"), makeSettingsTabPage);
    registry.add(QStringLiteral("settings-tab-account"), makeSettingsTabAccount);
    registry.add(QStringLiteral("settings-tab-language"), makeSettingsTabLanguage);
    registry.add(QStringLiteral("settings-tab-about"), makeSettingsTabAbout);
    registry.add(QStringLiteral("settings-language-panel"), makeSettingsLanguagePanel);
    registry.add(QStringLiteral("settings-account-security"), makeSettingsAccountSecurity);
    registry.add(QStringLiteral("settings-account-security-fingerprint"), makeSettingsAccountSecurityFingerprint);
    registry.add(QStringLiteral("settings-active-sessions"), makeSettingsActiveSessions);
    registry.add(QStringLiteral("settings-remove-device"), makeSettingsRemoveDevice);
    // These entries all carry the "dashboard-" prefix, which keeps them clear of the names listed
    // above.
    registerDashboardFixtures(registry);
    registerOnboardingFixtures(registry);
    registerSignInFixtures(registry);
    registerSignInFormFixtures(registry);
}

} // namespace velmor::screenshots
