/*
 * Runs SleepWatcher against a fake logind that follows the delay lock protocol: Inhibit returns a
 * descriptor, sleep is held back while a copy of it is open, and PrepareForSleep announces sleep
 * and wake. The fake answers in the bus's thread while the test's thread drives the watcher, so
 * the two meet over the fake's lists and its mutex. One test follows a whole cycle of lock, sleep,
 * release, wake and new lock; the other leaves Inhibit unanswered and moves a virtual clock up to
 * the call's limit.
 */
#include "runtime/completer.h"
#include "runtime/scheduler.h"
#include "testing/private_bus.h"
#include "testing/test_driver.h"
#include "vpn_service/sleep_watcher.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QMutex>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

namespace velmor::vpn_service {
namespace {

// logind's manager on a private peer-to-peer bus, in a thread of its own: Inhibit hands out the
// read end of a pipe, so the test sees the lock released when every copy of it is closed.
class FakeLogind : public QDBusVirtualObject {
public:
    ~FakeLogind() override {
        // The write ends stay open until here because held() polls them even after a lock was
        // released.
        for (const int fd : writeEnds) {
            ::close(fd);
        }
    }

    QString introspect(const QString &) const override { return {}; }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        // False tells Qt that the message was not handled, and Qt then answers the caller with an
        // error.
        if (message.member() != QLatin1String("Inhibit")) {
            return false;
        }
        // Returning true without a reply leaves the caller's request pending. The entry in the
        // list still shows the test that the call has arrived.
        if (silent) {
            QMutexLocker locker(&mutex);
            inhibits << QStringLiteral("unanswered");
            return true;
        }
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return false;
        }
        // QDBusUnixFileDescriptor duplicates what it is given, so the original is closed at once.
        // Left open, it would count as a reader of the pipe and held() would stay true for good.
        const QDBusUnixFileDescriptor lock(ends[0]); // a copy of its own
        ::close(ends[0]);
        {
            QMutexLocker locker(&mutex);
            // Inhibit takes what, who, why and mode; arguments 0 and 3 together give
            // "sleep/delay".
            inhibits << message.arguments().value(0).toString() + QLatin1Char('/') +
                            message.arguments().value(3).toString();
            writeEnds.push_back(ends[1]);
        }
        // Sent after the write end is recorded, so once the watcher holds its lock, lockCount()
        // already includes it.
        connection.send(message.createReply(QVariant::fromValue(lock)));
        return true;
    }

    // Whether the lock of the n-th Inhibit is still held by somebody.
    bool held(std::size_t n) {
        QMutexLocker locker(&mutex);
        // A pipe's write end reports POLLERR once no read end is open. The time-out of 0 makes
        // this a look at the present state, not a wait. An index without a lock makes at() throw.
        pollfd poll{writeEnds.at(n), POLLOUT, 0};
        ::poll(&poll, 1, 0);
        return (poll.revents & POLLERR) == 0;
    }

    std::size_t lockCount() {
        QMutexLocker locker(&mutex);
        return writeEnds.size();
    }

    QMutex mutex;
    // Atomic because handleMessage reads it before taking the mutex.
    std::atomic<bool> silent = false; // Inhibit calls go unanswered
    QStringList inhibits;
    std::vector<int> writeEnds;
};

class SleepWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(connection->isConnected()) << connection->lastError().message().toStdString();
        drive.autoAdvance = false;
        drive.realLimit = std::chrono::milliseconds(5000);
    }

    void TearDown() override { watcher.reset(); }

    void prepareForSleep(bool starting) {
        bus.emitSignal(QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
                       QStringLiteral("PrepareForSleep"), {starting});
    }

    // The order of these members matters: the bus is given the fake and connection points into the
    // bus, so the fake has to be built first and destroyed last.
    FakeLogind fake;
    velmor::testing::PrivateBus bus{QStringLiteral("logind-test"), QStringLiteral("/org/freedesktop/login1"), fake};
    QDBusConnection *connection = &bus.connection();
    std::unique_ptr<SleepWatcher> watcher;
    velmor::testing::DriveOptions drive;
};

TEST_F(SleepWatcherTest, HoldsSleepUntilTheTunnelPausedAndTakesTheLockAgainAfterTheWake) {
    runtime::Completer<void> paused;
    int sleeps = 0;
    int wakes = 0;
    watcher = std::make_unique<SleepWatcher>(*connection, QString(),
                                             SleepWatcher::Hooks{[&]() -> runtime::Task<void> {
                                                                     ++sleeps;
                                                                     auto done = paused.future();
                                                                     co_await done;
                                                                 },
                                                                 [&] { ++wakes; }, nullptr});
    ASSERT_TRUE(watcher->start());
    ASSERT_TRUE(velmor::testing::driveUntil([&] { return watcher->holdsLock(); }, drive));
    ASSERT_EQ(fake.lockCount(), 1u);
    EXPECT_EQ(fake.inhibits, QStringList{QStringLiteral("sleep/delay")});
    EXPECT_TRUE(watcher->holdsLock());
    EXPECT_TRUE(fake.held(0));

    prepareForSleep(true);
    // Waiting for the hook first gives the next check its meaning: before the signal arrived, the
    // lock would be held anyway.
    ASSERT_TRUE(velmor::testing::driveUntil([&] { return sleeps == 1; }, drive));
    EXPECT_TRUE(fake.held(0)); // the tunnel has not answered yet
    paused.complete();
    // This looks from the pipe's side, so it also notices a copy of the descriptor that the
    // watcher forgot, which holdsLock() alone could not show.
    ASSERT_TRUE(velmor::testing::driveUntil([&] { return !fake.held(0); }, drive));
    EXPECT_FALSE(watcher->holdsLock());
    EXPECT_EQ(wakes, 0);

    prepareForSleep(false);
    ASSERT_TRUE(velmor::testing::driveUntil([&] { return wakes == 1 && watcher->holdsLock(); }, drive));
    EXPECT_EQ(sleeps, 1);
    // The wake brings a second Inhibit with a pipe of its own, hence index 1 below; lock 0 stays
    // released.
    ASSERT_EQ(fake.lockCount(), 2u);
    EXPECT_TRUE(fake.held(1));
    EXPECT_TRUE(watcher->holdsLock());
}

// logind that leaves the lock's call unanswered holds nothing: the service's thread goes on (it
// puts the kill switch back meanwhile) and, at the call's limit, says there is no lock.
TEST_F(SleepWatcherTest, ALogindThatDoesNotAnswerHoldsNothingUp) {
    // Installed before the watcher exists, so that the limit of its Inhibit call runs on this
    // clock.
    runtime::VirtualScheduler virtualTime;
    const runtime::ScopedScheduler installed(virtualTime);
    fake.silent = true;
    QStringList lines;
    watcher = std::make_unique<SleepWatcher>(
        *connection, QString(),
        SleepWatcher::Hooks{nullptr, nullptr, [&lines](const QString &line) { lines << line; }});
    ASSERT_TRUE(watcher->start());
    EXPECT_TRUE(lines.isEmpty()) << "the start waited for logind";
    ASSERT_TRUE(velmor::testing::driveUntil(
        [&] {
            QMutexLocker locker(&fake.mutex);
            return !fake.inhibits.isEmpty();
        },
        drive));
    EXPECT_FALSE(watcher->holdsLock());
    // The limit is 2000 ms: at 1999 nothing may be logged even after a flush, and 1 ms more must
    // bring the line.
    virtualTime.advance(std::chrono::milliseconds(1999));
    velmor::testing::flush(drive);
    EXPECT_TRUE(lines.isEmpty());
    virtualTime.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(velmor::testing::driveUntil([&] { return !lines.isEmpty(); }, drive));
    EXPECT_TRUE(lines.constFirst().startsWith(QStringLiteral("no sleep delay lock from logind")))
        << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(watcher->holdsLock());
}

} // namespace
} // namespace velmor::vpn_service
