#include "runtime/async.h"
#include "runtime/completer.h"
#include "runtime/sanitize.h"

#include "command_line.h"
#include "display_check.h"
#include "first_frame.h"
#include "host_config.h"
#include "main_window.h"
#include "session_bus_probe.h"
#include "shell/app_main.h"
#include "single_instance.h"

#include <QApplication>
#include <QDBusConnection>
#include <QEventLoop>
#include <QPointer>
#include <QProcessEnvironment>
#include <QStringList>
#include <QThread>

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

using velmor::host::SingleInstance;

// Longer than the other start's answer limit (5 s) and the bus's own replies.
constexpr std::chrono::seconds kClaimLimit{8};
// A bus daemon answers the authentication at once; a busy machine may take a moment. This is the
// only wait before the first frame, and only a broken bus makes it long.
constexpr std::chrono::seconds kBusAnswerLimit{3};

template<typename T>
velmor::runtime::Task<T> awaitFuture(velmor::runtime::Future<T> future) {
    co_return co_await future;
}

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

// The single-instance claim, once the splash is on screen: connecting to the session bus and
// the calls on it block, so they run on a thread of their own, and a bus that does not answer
// within kClaimLimit leaves the program running without the guard.
velmor::runtime::Task<bool> admitThisStart(QPointer<velmor::host::MainWindow> *window) {
    velmor::runtime::Completer<SingleInstance::Claim> claimed;
    QThread *const mainThread = QThread::currentThread();
    QThread *worker = QThread::create([claimed, window, mainThread]() mutable {
        // Kept for the process's life: it answers later starts on the event loop's thread.
        auto *instance = new SingleInstance(
            QDBusConnection::sessionBus(), QString::fromLatin1(velmor::host::config::kBusName), [window] {
                if (*window) {
                    (*window)->bringToFront();
                    qInfo("velmorvpn: the window was brought forward for another start");
                }
            });
        instance->moveToThread(mainThread);
        const SingleInstance::Claim claim = instance->claim();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [claimed, claim]() mutable { claimed.complete(claim); },
            Qt::QueuedConnection);
    });
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();

    SingleInstance::Claim claim{SingleInstance::Outcome::Unguarded, {}};
    try {
        claim = co_await velmor::runtime::withTimeout(awaitFuture(claimed.future()), kClaimLimit);
    } catch (const velmor::runtime::TimeoutError &) {
        claim.detail = QStringLiteral("the session bus did not answer within %1 s").arg(kClaimLimit.count());
    }
    switch (claim.outcome) {
    case SingleInstance::Outcome::First:
        co_return true;
    case SingleInstance::Outcome::Activated:
        QCoreApplication::exit(0);
        co_return false;
    case SingleInstance::Outcome::Unguarded:
        qWarning("velmorvpn: running without the single-instance guard: %s", qPrintable(claim.detail));
        co_return true;
    case SingleInstance::Outcome::NoAnswer:
        std::fprintf(stderr, "velmorvpn: %s\n", qPrintable(claim.detail));
        QCoreApplication::exit(1);
        co_return false;
    }
    co_return true;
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
    // The window and its splash come next: nothing before them waits on the session bus.
    QPointer<velmor::host::MainWindow> window;
    velmor::host::MainWindow mainWindow;
    window = &mainWindow;
    if (qEnvironmentVariable(velmor::host::FirstFrameReporter::kEnvironmentVariable) == QLatin1String("1")) {
        new velmor::host::FirstFrameReporter(&mainWindow, stdout);
    }
    if (!velmor::shell::startApplication(mainWindow, [&window] { return admitThisStart(&window); })) {
        std::fputs("velmorvpn: the client library could not start\n", stderr);
        return 1;
    }
    return QApplication::exec();
}
