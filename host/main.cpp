#include "runtime/sanitize.h"

#include "main_window.h"
#include "shell/app_main.h"

#include <QApplication>

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    // Every console line is cleaned of secrets: stderr may land in the persistent journal.
    velmor::runtime::log::installConsoleSanitizer();
    QApplication::setApplicationName(QStringLiteral("VelmorVPN"));
    QApplication::setApplicationVersion(QStringLiteral(VELMORVPN_VERSION));
    QApplication::setQuitOnLastWindowClosed(true);

    velmor::host::MainWindow window;
    if (!velmor::shell::startApplication(window)) {
        return 1;
    }
    window.show();
    window.raise();
    window.activateWindow();
    return QApplication::exec();
}
