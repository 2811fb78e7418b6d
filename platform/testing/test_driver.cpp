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

namespace {
// Runs the event loop for `duration` of real time (sockets, Qt timers).
void waitForRealEvents(std::chrono::milliseconds duration) {
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}
} // namespace

bool driveUntil(const std::function<bool()> &done, const DriveOptions &options) {
    auto *virt = virtualOf(options);
    const auto deadline = std::chrono::steady_clock::now() + options.realLimit;
    while (!done()) {
        if (runReady(virt) || done()) {
            continue;
        }
        if (virt && options.autoAdvance && virt->nextDue()) {
            if (options.realQuiet.count() > 0) {
                waitForRealEvents(options.realQuiet);
                if (runReady(virt) || done()) {
                    continue;
                }
            }
            if (virt->advanceToNext()) {
                continue;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        waitForRealEvents(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace velmor::testing
