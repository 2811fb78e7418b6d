#include "runtime/sanitize.h"

#include "display_check.h"
#include "first_frame.h"
#include "host_config.h"
#include "main_window.h"
#include "shell/app_main.h"
#include "single_instance.h"

#include <QApplication>
#include <QDBusConnection>
#include <QPointer>
#include <QProcessEnvironment>
#include <QStringList>

#include <cstdio>

namespace {

QStringList commandLine(int argc, char **argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    return arguments;
}

} // namespace

int main(int argc, char **argv) {
    // Every console line is cleaned of secrets: stderr may land in the persistent journal.
    velmor::runtime::log::installConsoleSanitizer();

    const auto display = velmor::host::checkDisplay(commandLine(argc, argv), QProcessEnvironment::systemEnvironment());
    if (!display.usable) {
        std::fprintf(stderr, "velmorvpn: %s\n", qPrintable(display.problem));
        return 1;
    }
    velmor::host::PlatformStartGuard platformGuard;
    QApplication app(argc, argv);
    platformGuard.release();
    QApplication::setApplicationName(QStringLiteral("VelmorVPN"));
    QApplication::setApplicationVersion(QStringLiteral(VELMORVPN_VERSION));
    QApplication::setDesktopFileName(QString::fromLatin1(velmor::host::config::kAppId));
    QApplication::setQuitOnLastWindowClosed(true);

    QPointer<velmor::host::MainWindow> window;
    velmor::host::SingleInstance instance(QDBusConnection::sessionBus(),
                                          QString::fromLatin1(velmor::host::config::kBusName), [&window] {
                                              if (window) {
                                                  window->bringToFront();
                                                  qInfo("velmorvpn: the window was brought forward for another start");
                                              }
                                          });
    const auto claim = instance.claim();
    switch (claim.outcome) {
    case velmor::host::SingleInstance::Outcome::First:
        break;
    case velmor::host::SingleInstance::Outcome::Activated:
        return 0;
    case velmor::host::SingleInstance::Outcome::Unguarded:
        qWarning("velmorvpn: running without the single-instance guard: %s", qPrintable(claim.detail));
        break;
    case velmor::host::SingleInstance::Outcome::NoAnswer:
        std::fprintf(stderr, "velmorvpn: %s\n", qPrintable(claim.detail));
        return 1;
    }

    velmor::host::MainWindow mainWindow;
    window = &mainWindow;
    if (qEnvironmentVariable(velmor::host::FirstFrameReporter::kEnvironmentVariable) == QLatin1String("1")) {
        new velmor::host::FirstFrameReporter(&mainWindow, stdout);
    }
    if (!velmor::shell::startApplication(mainWindow)) {
        std::fputs("velmorvpn: the client library could not start\n", stderr);
        return 1;
    }
    return QApplication::exec();
}
