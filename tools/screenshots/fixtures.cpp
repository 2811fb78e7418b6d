#include "fixture_registry.h"
#include "shell_pages.h"
#include "theme_sampler.h"

namespace velmor::screenshots {

// Every screen and dialog a person looks at, one line each.
void registerFixtures(FixtureRegistry &registry) {
    registry.add(QStringLiteral("theme-sampler"), makeThemeSampler);
    registry.add(QStringLiteral("splash"), makeSplashPage);
    registry.add(QStringLiteral("busy-page"), makeBusyPage);
    registry.add(QStringLiteral("environment-error"), makeEnvironmentErrorPage);
    registry.add(QStringLiteral("route-placeholder"), makeRoutePlaceholder);
}

} // namespace velmor::screenshots
