#include "shell/app_main.h"

#include <QMainWindow>

namespace velmor::shell {

bool startApplication(QMainWindow &window) {
    // Nothing to start yet: the window keeps the page the host gave it.
    (void)window;
    return true;
}

} // namespace velmor::shell
