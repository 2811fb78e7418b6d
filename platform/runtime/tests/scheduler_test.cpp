/*
 * Sets out the timing rules of the scheduler, on virtual time at first and on a real Qt event loop
 * in the last two tests. Work is armed with schedule(), periodic() or post(), and advance() moves
 * the virtual clock from one due moment to the next, running what waits there. A Timer handle owns
 * its work: dropping, replacing or cancelling it stops the callback, so the tests keep handles in
 * variables.
 */
#include "runtime/scheduler.h"
#include "testing/virtual_time.h"

#include <QCoreApplication>
#include <QStringList>

#include <string>
#include <vector>

using namespace std::chrono_literals;
using velmor::runtime::Timer;
using velmor::testing::VirtualTimeTest;

namespace {

class SchedulerTest : public VirtualTimeTest {};

TEST_F(SchedulerTest, RunsDueWorkInTimeThenArmingOrder) {
    std::vector<std::string> ran;
    // Armed first but due last, so the expected order has to come from due times. The two timers
    // at 10 ms then show that arming order settles a tie.
    Timer late = scheduler.schedule(20ms, [&] { ran.push_back("late"); });
    Timer first = scheduler.schedule(10ms, [&] { ran.push_back("first"); });
    Timer second = scheduler.schedule(10ms, [&] { ran.push_back("second"); });
    Timer cancelled = scheduler.schedule(10ms, [&] { ran.push_back("cancelled"); });
    scheduler.post([&] { ran.push_back("posted"); });
    cancelled.cancel();

    scheduler.advance(9ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"posted"}));
    scheduler.advance(1ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"posted", "first", "second"}));
    EXPECT_FALSE(first.isActive());
    EXPECT_TRUE(late.isActive());
    scheduler.advance(100ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"posted", "first", "second", "late"}));
    EXPECT_EQ(scheduler.pending(), 0u);
}

TEST_F(SchedulerTest, TellsWhetherWorkOtherThanPeriodicTimersWaits) {
    Timer tick = scheduler.periodic(1s, [] {});
    EXPECT_FALSE(scheduler.oneShotPending());
    Timer once = scheduler.schedule(5s, [] {});
    EXPECT_TRUE(scheduler.oneShotPending());
    // The periodic timer has fired by now and waits again, which is why pending() is still 1 at
    // the end although oneShotPending() is false.
    scheduler.advance(5s);
    EXPECT_FALSE(scheduler.oneShotPending());
    scheduler.post([] {});
    EXPECT_TRUE(scheduler.oneShotPending());
    scheduler.runReady();
    EXPECT_FALSE(scheduler.oneShotPending());
    EXPECT_EQ(scheduler.pending(), 1u);
}

TEST_F(SchedulerTest, DroppingOrReplacingTheHandleCancels) {
    // The steps 1, 10 and 100 make the sum name the callbacks that ran: 100 means the last timer
    // alone.
    int fired = 0;
    {
        Timer dropped = scheduler.schedule(5ms, [&] { ++fired; });
    }
    Timer replaced = scheduler.schedule(5ms, [&] { fired += 10; });
    replaced = scheduler.schedule(5ms, [&] { fired += 100; });
    scheduler.advance(1s);
    EXPECT_EQ(fired, 100);
}

TEST_F(SchedulerTest, WorkArmedWhileAdvancingRunsAtItsOwnTime) {
    std::vector<std::pair<std::string, qint64>> ran;
    const qint64 start = scheduler.nowMs();
    // Kept outside the callback, since a handle local to it would cancel the inner timer on
    // return.
    Timer inner;
    Timer outer = scheduler.schedule(10ms, [&] {
        ran.emplace_back("outer", scheduler.nowMs() - start);
        inner = scheduler.schedule(15ms, [&] { ran.emplace_back("inner", scheduler.nowMs() - start); });
    });
    // One advance covers both timers. The clock reads 10 when outer runs, so inner is due at 10 +
    // 15 = 25, and the clock then goes on to 30 though nothing is due there.
    scheduler.advance(30ms);
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[0], (std::pair<std::string, qint64>{"outer", 10}));
    EXPECT_EQ(ran[1], (std::pair<std::string, qint64>{"inner", 25}));
    EXPECT_EQ(scheduler.nowMs() - start, 30);
}

TEST_F(SchedulerTest, PeriodicTimerRepeatsUntilItCancelsItself) {
    int ticks = 0;
    Timer timer;
    timer = scheduler.periodic(1s, [&] {
        if (++ticks == 3) {
            timer.cancel();
        }
    });
    // Ticks fall at 1 s and 2 s. The next advance has room for ten more, but the third tick, at 3
    // s, cancels the rest.
    scheduler.advance(2500ms);
    EXPECT_EQ(ticks, 2);
    scheduler.advance(10s);
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(timer.isActive());
}

TEST_F(SchedulerTest, ThrowingCallbackIsReportedAndLaterWorkStillRuns) {
    bool later = false;
    // Both timers are due at 1 ms and this one was armed first, so its exception comes before the
    // other callback and must not leave advance().
    Timer failing = scheduler.schedule(1ms, [] { throw std::runtime_error("boom"); });
    Timer next = scheduler.schedule(1ms, [&] { later = true; });
    scheduler.advance(1ms);
    EXPECT_TRUE(later);
    ASSERT_EQ(reporter.reports.size(), 1u);
    EXPECT_EQ(reporter.reports[0].error, QStringLiteral("boom"));
}

TEST_F(SchedulerTest, SleepResumesAfterVirtualTime) {
    const auto start = scheduler.monotonic();
    velmor::testing::runToEnd(
        [](velmor::runtime::Scheduler &s) -> QCoro::Task<void> { co_await s.sleep(90s); }(scheduler));
    EXPECT_EQ(scheduler.monotonic() - start, 90s);
}

TEST_F(SchedulerTest, ADelayBeyondAnyClockIsBoundedNotWrapped) {
    bool fired = false;
    // Adding the largest duration to a later clock reading would overflow and could give a moment
    // in the past, so the delay is cut to kLongestDelay.
    Timer far = scheduler.schedule(velmor::runtime::Duration::max(), [&] { fired = true; });
    scheduler.advance(24h * 365);
    EXPECT_FALSE(fired);
    EXPECT_TRUE(far.isActive());
    ASSERT_TRUE(scheduler.nextDue().has_value());
    EXPECT_EQ(*scheduler.nextDue(), velmor::runtime::Scheduler::kLongestDelay);
}

TEST(RealScheduler, FiresOnTheEventLoop) {
    velmor::runtime::RealScheduler real;
    bool fired = false;
    bool posted = false;
    Timer timer = real.schedule(5ms, [&] { fired = true; });
    real.post([&] { posted = true; });
    EXPECT_FALSE(posted);
    ASSERT_TRUE(velmor::testing::driveUntil([&] { return fired && posted; }));
    // If the cancelled timer still ran, it would set fired back to false; the 20 ms wait below
    // leaves its 1 ms delay time to show that.
    Timer cancelled = real.schedule(1ms, [&] { fired = false; });
    cancelled.cancel();
    bool later = false;
    Timer after = real.schedule(20ms, [&] { later = true; });
    ASSERT_TRUE(velmor::testing::driveUntil([&] { return later; }));
    EXPECT_TRUE(fired);
}

// Qt's warnings, kept while a test runs: a timer Qt could not start says so only there.
QStringList qtWarnings;

TEST(RealScheduler, ADelayPastQtsIntRangeIsArmedInPartsNotFiredAtOnce) {
    qtWarnings.clear();
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &message) {
            if (type != QtDebugMsg && type != QtInfoMsg) {
                qtWarnings << message;
            }
        });
    velmor::runtime::RealScheduler real;
    // An int of milliseconds would read these as 0 and 5 ms, and fire them before the probe.
    const std::vector<velmor::runtime::Duration> delays = {velmor::runtime::Duration(1LL << 32),
                                                           velmor::runtime::Duration((1LL << 32) + 5)};
    for (const auto delay : delays) {
        SCOPED_TRACE(delay.count());
        bool fired = false;
        Timer far = real.schedule(delay, [&] { fired = true; });
        bool probed = false;
        // The probe is due later than both misread values, so once it has run, a far timer cut
        // down to an int would have fired too.
        Timer probe = real.schedule(20ms, [&] { probed = true; });
        ASSERT_TRUE(velmor::testing::driveUntil([&] { return probed; }));
        EXPECT_FALSE(fired);
        EXPECT_TRUE(far.isActive());
    }
    qInstallMessageHandler(previous);
    EXPECT_EQ(qtWarnings, QStringList()) << "every part was armed";
}

} // namespace
