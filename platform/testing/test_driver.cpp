#include "testing/test_driver.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

namespace velmor::testing {
namespace {

runtime::VirtualScheduler *virtualOf(const DriveOptions &options) {
    if (options.virtualTime) {
        return options.virtualTime;
    }
    return dynamic_cast<runtime::VirtualScheduler *>(&runtime::Scheduler::instance());
}

// Handles whatever is ready now; true when something ran.
bool runReady(runtime::VirtualScheduler *virt) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return virt && virt->runReady() > 0;
}

} // namespace

void flush(const DriveOptions &options) {
    auto *virt = virtualOf(options);
    while (runReady(virt)) {
    }
}

bool driveUntil(const std::function<bool()> &done, const DriveOptions &options) {
    auto *virt = virtualOf(options);
    const auto deadline = std::chrono::steady_clock::now() + options.realLimit;
    while (!done()) {
        if (runReady(virt) || done()) {
            continue;
        }
        if (virt && options.autoAdvance && virt->advanceToNext()) {
            continue;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        // Nothing to do in virtual time: wait a little for real events (sockets, Qt timers).
        QEventLoop loop;
        QTimer::singleShot(2, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

} // namespace velmor::testing
