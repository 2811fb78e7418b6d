#pragma once

class QMainWindow;

namespace velmor::shell {

// The client library's entry: the host program calls it once, with its one window, before it
// runs the event loop. It binds the window, shows the first page and starts the root view; the
// work that may wait on the network follows after the first frame, on the event loop.
// False when the library cannot start; the host then ends with exit code 1.
bool startApplication(QMainWindow &window);

} // namespace velmor::shell
