/*
 * Tests the coroutine helpers on a virtual clock: one result shared by several awaiters, time
 * limits, races, joins and detached tasks. Small coroutines sleep on the global scheduler, and the
 * fixture's scheduler moves that same time, so delays of seconds can be checked exactly.
 * runToEnd() drives a task to its value or exception, while Started holds one that goes on as the
 * test steps the clock.
 */
#include "runtime/async.h"
#include "runtime/completer.h"
#include "runtime/errors.h"
#include "testing/virtual_time.h"

#include <QString>

#include <stdexcept>
#include <vector>

using namespace std::chrono_literals;
using velmor::runtime::BrokenPromiseError;
using velmor::runtime::Completer;
using velmor::runtime::Duration;
using velmor::runtime::Scheduler;
using velmor::runtime::Task;
using velmor::runtime::TimeoutError;
using velmor::testing::runToEnd;
using velmor::testing::Started;
using velmor::testing::VirtualTimeTest;

namespace {

Task<int> valueAfter(Duration delay, int value) {
    co_await Scheduler::instance().sleep(delay);
    co_return value;
}

Task<int> failAfter(Duration delay, QString message) {
    co_await Scheduler::instance().sleep(delay);
    throw std::runtime_error(message.toStdString());
}

class AsyncTest : public VirtualTimeTest {};

TEST_F(AsyncTest, CompleterHandsOneResultToEveryAwaiter) {
    Completer<int> completer;
    // The future comes in as a parameter, which the coroutine frame keeps. A capture would stay in
    // the lambda object, which would then have to live as long as the coroutine.
    auto await = [](velmor::runtime::Future<int> f) -> Task<int> { co_return co_await f; };
    Started<int> a(await(completer.future()));
    Started<int> b(await(completer.future()));
    velmor::testing::flush();
    EXPECT_FALSE(a.done());

    EXPECT_TRUE(completer.complete(7));
    EXPECT_FALSE(completer.complete(8));
    EXPECT_FALSE(a.done()) << "awaiters resume on a later turn, not inside complete()";
    velmor::testing::flush();
    ASSERT_TRUE(a.done() && b.done());
    EXPECT_EQ(a.value(), 7);
    EXPECT_EQ(b.value(), 7);
    EXPECT_EQ(runToEnd(await(completer.future())), 7) << "a late awaiter gets the value at once";
}

TEST_F(AsyncTest, AbandonedCompleterBreaksItsPromise) {
    // The completer dies when the lambda returns, with no result set, while its future lives on.
    // Awaiting that future then throws instead of waiting without end.
    auto future = [] {
        Completer<void> completer;
        return completer.future();
    }();
    auto await = [](velmor::runtime::Future<void> f) -> Task<void> { co_await f; };
    EXPECT_THROW(runToEnd(await(future)), BrokenPromiseError);
}

TEST_F(AsyncTest, WithTimeoutInVirtualTime) {
    const auto start = scheduler.monotonic();
    EXPECT_EQ(runToEnd(velmor::runtime::withTimeout(valueAfter(2s, 1), 3s)), 1);
    EXPECT_EQ(scheduler.monotonic() - start, 2s);

    // The loser keeps running: its effect still happens after the time-out.
    bool finished = false;
    // The flag refers to a local of the test, so the coroutine has to end before the test does;
    // the advance by 7 s below sees to that.
    auto slow = [](bool &flag) -> Task<int> {
        co_await Scheduler::instance().sleep(10s);
        flag = true;
        co_return 2;
    };
    Started<int> timed(velmor::runtime::withTimeout(slow(finished), 3s));
    velmor::testing::driveUntil([&] { return timed.done(); });
    EXPECT_EQ(scheduler.monotonic() - start, 5s);
    ASSERT_TRUE(timed.failed());
    EXPECT_THROW(std::rethrow_exception(timed.error()), TimeoutError);
    EXPECT_FALSE(finished);
    // The slow task began at 2 s and sleeps 10 s, so it is due at 12 s. The clock stands at 5 s,
    // and 7 s more reach that moment exactly.
    scheduler.advance(7s);
    EXPECT_TRUE(finished);

    // A failure before the limit passes through unchanged.
    EXPECT_THROW(runToEnd(velmor::runtime::withTimeout(failAfter(1s, QStringLiteral("bad")), 3s)), std::runtime_error);

    // The fallback form answers from onTimeout.
    auto fallback = []() -> Task<int> { co_return -1; };
    EXPECT_EQ(runToEnd(velmor::runtime::withTimeout<int>(valueAfter(5s, 1), 1s, fallback)), -1);
    scheduler.advance(10s); // let the abandoned task end
}

TEST_F(AsyncTest, RaceTakesTheFirstOutcome) {
    struct Case {
        const char *name;
        Duration slowValueAt;
        Duration fastFailureAt;
        bool expectValue;
    };
    // In the first row the value at 1 s beats the error at 2 s; in the second the error at 2 s
    // beats the value at 3 s, so a failure can win too.
    const Case cases[] = {
        {"value first", 1s, 2s, true},
        {"error first", 3s, 2s, false},
    };
    for (const auto &c : cases) {
        std::vector<Task<int>> tasks;
        tasks.push_back(valueAfter(c.slowValueAt, 5));
        tasks.push_back(failAfter(c.fastFailureAt, QStringLiteral("lost")));
        if (c.expectValue) {
            EXPECT_EQ(runToEnd(velmor::runtime::race(std::move(tasks))), 5) << c.name;
        } else {
            EXPECT_THROW(runToEnd(velmor::runtime::race(std::move(tasks))), std::runtime_error) << c.name;
        }
        scheduler.advance(10s); // let the losers end
    }
}

TEST_F(AsyncTest, WhenAllKeepsOrderAndReportsTheEarliestError) {
    std::vector<Task<int>> ok;
    ok.push_back(valueAfter(3s, 1));
    ok.push_back(valueAfter(1s, 2));
    ok.push_back(valueAfter(2s, 3));
    const auto start = scheduler.monotonic();
    // The tasks end in the order 2, 3, 1, yet the results follow their places in the vector. The
    // sleeps overlap, so the total is 3 s and not 3 + 1 + 2 = 6 s.
    EXPECT_EQ(runToEnd(velmor::runtime::whenAll(std::move(ok))), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(scheduler.monotonic() - start, 3s);

    std::vector<Task<int>> failing;
    // The error at 1 s sits behind the one at 2 s, so the expected text tells earliest in time
    // from first in the vector.
    failing.push_back(failAfter(2s, QStringLiteral("second")));
    failing.push_back(failAfter(1s, QStringLiteral("first")));
    failing.push_back(valueAfter(4s, 3));
    const auto before = scheduler.monotonic();
    try {
        runToEnd(velmor::runtime::whenAll(std::move(failing)));
        ADD_FAILURE() << "whenAll should have thrown";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "first");
    }
    EXPECT_EQ(scheduler.monotonic() - before, 4s) << "it waits for every task before failing";

    EXPECT_TRUE(runToEnd(velmor::runtime::whenAll(std::vector<Task<int>>{})).empty());
}

TEST_F(AsyncTest, SpawnReportsAnEscapedException) {
    // The closure is a temporary that is gone when this statement ends, while the coroutine still
    // sleeps. It captures nothing, so the coroutine does not depend on it.
    velmor::runtime::spawn(
        []() -> Task<void> {
            co_await Scheduler::instance().sleep(1s);
            throw std::runtime_error("escaped");
        }(),
        QStringLiteral("background refresh"));
    scheduler.advance(1s);
    ASSERT_EQ(reporter.reports.size(), 1u);
    EXPECT_EQ(reporter.reports[0].error, QStringLiteral("escaped"));
    EXPECT_EQ(reporter.reports[0].context, QStringLiteral("background refresh"));
}

TEST_F(AsyncTest, DriverFailsOnAThrowingTaskInsteadOfHanging) {
    EXPECT_THROW(runToEnd(failAfter(1s, QStringLiteral("thrown"))), std::runtime_error);

    Completer<int> never;
    velmor::testing::DriveOptions quick;
    quick.realLimit = 50ms;
    auto await = [](velmor::runtime::Future<int> f) -> Task<int> { co_return co_await f; };
    // Nothing has set this future, and moving virtual time cannot set it, so the driver has to
    // give up at its 50 ms limit.
    EXPECT_THROW(runToEnd(await(never.future()), quick), velmor::testing::DriveTimeout);
    never.complete(0); // let the stuck coroutine end
    velmor::testing::flush();
}

} // namespace
