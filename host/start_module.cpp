// The client library's start, loaded by the program once its window has shown the splash: the
// single-instance claim, then the library's own start-up in the same window.
#include "runtime/async.h"
#include "runtime/completer.h"

#include "host_config.h"
#include "shell/app_main.h"
#include "single_instance.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QMainWindow>
#include <QPointer>
#include <QThread>

#include <chrono>
#include <cstdio>

namespace {

using velmor::host::SingleInstance;

// Longer than the other start's answer limit (5 s) and the bus's own replies.
constexpr std::chrono::seconds kClaimLimit{8};

template<typename T>
velmor::runtime::Task<T> awaitFuture(velmor::runtime::Future<T> future) {
    co_return co_await future;
}

// The single-instance claim, once the splash is on screen: connecting to the session bus and
// the calls on it block, so they run on a thread of their own, and a bus that does not answer
// within kClaimLimit leaves the program running without the guard.
velmor::runtime::Task<bool> admitThisStart(QPointer<QMainWindow> window) {
    velmor::runtime::Completer<SingleInstance::Claim> claimed;
    QThread *const mainThread = QThread::currentThread();
    QThread *worker = QThread::create([claimed, window, mainThread]() mutable {
        // Kept for the process's life: it answers later starts on the event loop's thread.
        auto *instance = new SingleInstance(
            QDBusConnection::sessionBus(), QString::fromLatin1(velmor::host::config::kBusName), [window] {
                if (window) {
                    QMetaObject::invokeMethod(window, "bringToFront");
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

// The one symbol the program looks up. False when the library cannot start.
extern "C" __attribute__((visibility("default"))) bool velmorvpn_start(QMainWindow *window) {
    const QPointer<QMainWindow> guarded(window);
    return velmor::shell::startApplication(*window, [guarded] { return admitThisStart(guarded); });
}
