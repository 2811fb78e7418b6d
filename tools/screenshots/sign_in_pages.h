#pragma once

namespace velmor::screenshots {

class FixtureRegistry;

// The device sign-in screen in each state of its run, the approval of another device with its
// outcomes, the social sign-in sheet, and the sign-in card with its social buttons.
void registerSignInFixtures(FixtureRegistry &registry);

} // namespace velmor::screenshots
