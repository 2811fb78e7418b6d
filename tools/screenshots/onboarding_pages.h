#pragma once

namespace velmor::screenshots {

class FixtureRegistry;

// The welcome screen, each state of the VPN-profile step, and the notifications step.
void registerOnboardingFixtures(FixtureRegistry &registry);

} // namespace velmor::screenshots
