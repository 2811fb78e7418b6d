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
// Ends its loop at the first event delivered in the main thread (a socket's, a reply's, a
// worker's queued call) other than its own time-out's.
class ActivityWatch : public QObject {
public:
    ActivityWatch(QEventLoop &loop, const QObject &timer) : loop_(loop), timer_(timer) {}
    bool eventFilter(QObject *watched, QEvent *) override {
        if (watched != &timer_ && watched != &loop_) {
            seen = true;
            loop_.quit();
        }
        return false;
    }
    bool seen = false;

private:
    QEventLoop &loop_;
    const QObject &timer_;
};

// Runs the event loop for up to `duration` of real time (sockets, Qt timers); true when real
// events came in that time, which ends the wait early.
bool waitForRealEvents(std::chrono::milliseconds duration) {
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    ActivityWatch watch(loop, timer);
    QCoreApplication::instance()->installEventFilter(&watch);
    timer.start(duration);
    loop.exec();
    QCoreApplication::instance()->removeEventFilter(&watch);
    return watch.seen;
}
} // namespace

bool driveUntil(const std::function<bool()> &done, const DriveOptions &options) {
    auto *virt = virtualOf(options);
    const auto deadline = std::chrono::steady_clock::now() + options.realLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        if (runReady(virt) || done()) {
            continue;
        }
        if (virt && options.autoAdvance && virt->nextDue()) {
            if (options.realQuiet.count() > 0) {
                // Virtual time moves only after real I/O has been quiet for the whole span.
                const bool busy = options.realBusy && options.realBusy();
                if (waitForRealEvents(busy ? options.busyQuiet : options.realQuiet) || runReady(virt) || done()) {
                    continue;
                }
            }
            if (virt->advanceToNext()) {
                continue;
            }
        }
        waitForRealEvents(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace velmor::testing
