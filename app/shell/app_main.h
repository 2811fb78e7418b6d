#pragma once

#include "runtime/async.h"

#include <functional>

class QMainWindow;

namespace velmor::shell {

// The client library's entry: the host program calls it once, with its one window, before it
// runs the event loop. It binds the window, shows the first page and starts the root view; the
// work that may wait on the network follows after the first frame, on the event loop.
// `admit`, when given, runs once the splash is on screen and before any step: false ends the
// start there (the host has arranged how the process ends).
// False when the library cannot start; the host then ends with exit code 1.
bool startApplication(QMainWindow &window, std::function<runtime::Task<bool>()> admit = {});

} // namespace velmor::shell
