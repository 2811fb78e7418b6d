#pragma once

namespace velmor::vpn_service {

// Tells the service manager that the start is complete (`READY=1` to $NOTIFY_SOCKET, as a
// Type=notify unit expects): units ordered after the service, the network among them, wait for
// this rather than for the process to exist. Nothing happens without that variable, which is
// then removed so no process started later inherits it. False when the message could not be sent.
bool notifyReady();

} // namespace velmor::vpn_service
