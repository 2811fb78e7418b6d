#include "runtime/sanitize.h"
#include "runtime/scheduler.h"

#include "client_library.h"
#include "command_line.h"
#include "display_check.h"
#include "first_frame.h"
#include "host_config.h"
#include "main_window.h"
#include "session_bus_probe.h"

#include <QApplication>
#include <QEventLoop>
#include <QProcessEnvironment>
#include <QStringList>

#include <chrono>
#include <cstdio>

namespace {

QStringList commandLine(int argc, char **argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    return arguments;
}

// A bus daemon answers the authentication at once; a busy machine may take a moment. This is the
// only wait before the first frame, and only a broken bus makes it long.
constexpr std::chrono::seconds kBusAnswerLimit{3};

// Qt's accessibility bridge connects to the session bus with the first widget, and libdbus then
// waits without any limit on a bus that takes the connection and never answers. So before the
// window, the bus is asked to start its authentication (a daemon answers at once); silent past
// kBusAnswerLimit, the process runs without it: every later connection (Qt's, the keyring's)
// fails at once. An absent or refusing bus needs nothing: connecting to it fails at once.
void leaveASilentSessionBus() {
    const auto socket = velmor::host::busSocketOf(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"));
    if (!socket) {
        return;
    }
    QEventLoop loop;
    bool silent = false;
    velmor::host::SessionBusProbe probe(*socket);
    QObject::connect(&probe, &velmor::host::SessionBusProbe::answered, &loop, &QEventLoop::quit);
    velmor::runtime::Timer limit = velmor::runtime::Scheduler::instance().schedule(kBusAnswerLimit, [&] {
        silent = true;
        loop.quit();
    });
    loop.exec();
    limit.cancel();
    if (silent) {
        qWarning("velmorvpn: the session bus does not answer; running without it");
        qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    }
}

} // namespace

int main(int argc, char **argv) {
    // Every console line is cleaned of secrets: stderr may land in the persistent journal.
    velmor::runtime::log::installConsoleSanitizer();

    // --help and --version answer before anything else: they need no display, bus or window.
    using Action = velmor::host::CommandLine::Action;
    const QStringList arguments = commandLine(argc, argv);
    switch (velmor::host::parseCommandLine(arguments).action) {
    case Action::help:
        std::fputs(qPrintable(velmor::host::usageText()), stdout);
        return 0;
    case Action::version:
        std::fputs(qPrintable(velmor::host::versionText()), stdout);
        return 0;
    case Action::run:
    case Action::refuse: // Qt has not taken its own options out yet
        break;
    }

    const auto display = velmor::host::checkDisplay(arguments, QProcessEnvironment::systemEnvironment());
    if (!display.usable) {
        std::fprintf(stderr, "velmorvpn: %s\n", qPrintable(display.problem));
        return 1;
    }
    velmor::host::PlatformStartGuard platformGuard;
    QApplication app(argc, argv);
    platformGuard.release();
    if (const auto parsed = velmor::host::parseCommandLine(QCoreApplication::arguments());
        parsed.action == Action::refuse) {
        std::fprintf(stderr, "velmorvpn: %s \"%s\"; see velmorvpn --help\n",
                     parsed.unknown.startsWith(u'-') ? "unknown option" : "unexpected argument",
                     qPrintable(parsed.unknown));
        return 64; // EX_USAGE
    }
    QApplication::setApplicationName(QStringLiteral("VelmorVPN"));
    QApplication::setApplicationVersion(QStringLiteral(VELMORVPN_VERSION));
    QApplication::setDesktopFileName(QString::fromLatin1(velmor::host::config::kAppId));
    QApplication::setQuitOnLastWindowClosed(true);

    leaveASilentSessionBus();
    // The window and its splash come next: nothing before them waits on the session bus, and the
    // client library, whose loading takes as long as the toolkit's, is loaded after the frame.
    velmor::host::MainWindow mainWindow;
    new velmor::host::FirstFrameReporter(&mainWindow, [&mainWindow] {
        const QString problem = velmor::host::startClientLibrary(mainWindow, velmor::host::config::kStartModule);
        if (!problem.isEmpty()) {
            std::fprintf(stderr, "velmorvpn: the client library could not start: %s\n", qPrintable(problem));
            QCoreApplication::exit(1);
        }
    });
    // Installed after the loader's watch, so it sees the frame first and reports it before the load.
    if (qEnvironmentVariable(velmor::host::FirstFrameReporter::kEnvironmentVariable) == QLatin1String("1")) {
        new velmor::host::FirstFrameReporter(&mainWindow, stdout);
    }
    mainWindow.showSplash();
    return QApplication::exec();
}
