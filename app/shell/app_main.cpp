#include "shell/app_main.h"

#include "shell/startup.h"

#include <QApplication>
#include <QDebug>
#include <QMainWindow>

namespace velmor::shell {

bool startApplication(QMainWindow &window) {
    if (!qobject_cast<QApplication *>(QCoreApplication::instance())) {
        qDebug().noquote() << QStringLiteral("The library needs a widget application to start");
        return false;
    }
    auto *startup = new Startup(window, Startup::platformPorts());
    startup->start();
    return true;
}

} // namespace velmor::shell
