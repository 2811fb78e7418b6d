#pragma once

#include <QString>

class QMainWindow;

namespace velmor::host {

// Loads the client library's start module (found on the program's library path) and starts the
// library in `window`. Empty when it started; else why it could not.
QString startClientLibrary(QMainWindow &window, const char *module);

} // namespace velmor::host
