#pragma once

namespace velmor::screenshots {

class FixtureRegistry;

// The sign-in methods, password sign-in and reset, the e-mail step with its code screen and
// registration, each with the states and messages a person meets.
void registerSignInFormFixtures(FixtureRegistry &registry);

} // namespace velmor::screenshots
