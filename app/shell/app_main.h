#pragma once

#include "runtime/async.h"

#include <functional>

class QMainWindow;

namespace velmor::shell {

// The client library's entry: the host program calls it once, with its one window, before it
// runs the event loop. It shows the window with the splash; everything that may wait (the
// session bus, the keyring, the VPN service, the network) follows after its first frame, on the
// event loop. `admit`, when given, runs then, before any step: false ends the start there (the
// host has arranged how the process ends).
// False when the library cannot start; the host then ends with exit code 1.
bool startApplication(QMainWindow &window, std::function<runtime::Task<bool>()> admit = {});

} // namespace velmor::shell
