#pragma once

namespace velmor::screenshots {

class FixtureRegistry;

// The main window of a signed-in user as the program composes it: the header, the rail and the
// real dashboard, servers and settings tabs over fakes of the session's sources, in each of the
// engine's states (disconnected, connecting, connected, disconnecting, reconnecting, blocked by
// the kill switch, failed); the servers and settings tabs in the window; the e-mail confirmation
// and update banners; and the two first-run questions over it.
void registerMainScreenFixtures(FixtureRegistry &registry);

} // namespace velmor::screenshots
