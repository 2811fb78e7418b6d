#include "fixture_registry.h"
#include "theme_sampler.h"

namespace velmor::screenshots {

// Every screen and dialog a person looks at, one line each.
void registerFixtures(FixtureRegistry &registry) {
    registry.add(QStringLiteral("theme-sampler"), makeThemeSampler);
}

} // namespace velmor::screenshots
