/*
 * Checks that a widget application exists, then hands the host's window and admission step to a
 * new Startup and starts it.
 */
#include "shell/app_main.h"

#include "shell/startup.h"

#include <QApplication>
#include <QDebug>
#include <QMainWindow>

namespace velmor::shell {

bool startApplication(QMainWindow &window, std::function<runtime::Task<bool>()> admit) {
    // The cast also gives null when there is no application object at all.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance())) {
        qDebug().noquote() << QStringLiteral("The library needs a widget application to start");
        return false;
    }
    Startup::Ports ports = Startup::platformPorts();
    ports.admit = std::move(admit);
    auto *startup = new Startup(window, std::move(ports));
    startup->start();
    return true;
}

} // namespace velmor::shell
