/*
 * Tests a queue that runs coroutine steps one after another. run() takes a factory and not a task,
 * so a step does not begin before its turn, and the task it returns gives the caller that step's
 * value or error. drain() ends when the steps queued ahead of it have ended. The steps write to a
 * shared log, whose order shows whether two of them overlapped.
 */
#include "runtime/serial_chain.h"
#include "testing/virtual_time.h"

#include <QString>
#include <QStringList>

#include <stdexcept>

using namespace std::chrono_literals;
using velmor::runtime::Duration;
using velmor::runtime::Scheduler;
using velmor::runtime::SerialChain;
using velmor::runtime::Task;
using velmor::testing::Started;
using velmor::testing::VirtualTimeTest;

namespace {

class SerialChainTest : public VirtualTimeTest {
protected:
    // A step that logs its start and end, taking `duration` of virtual time.
    auto step(QString name, Duration duration, bool fail = false) {
        // The factory is a plain lambda that hands its captures to body() as arguments. Were it a
        // coroutine itself, it would read them after the sleep from a lambda that may be gone.
        return [this, name, duration, fail]() -> Task<QString> { return body(log, name, duration, fail); };
    }

    static Task<QString> body(QStringList &log, QString name, Duration duration, bool fail) {
        log << name + QStringLiteral(" start");
        co_await Scheduler::instance().sleep(duration);
        // Logged before the throw, so a failing step leaves both of its lines too.
        log << name + QStringLiteral(" end");
        if (fail) {
            throw std::runtime_error(name.toStdString());
        }
        co_return name;
    }

    QStringList log;
};

TEST_F(SerialChainTest, RunsStepsOneAtATimeInQueueOrder) {
    SerialChain chain;
    // Queued longest first: without the chain they would end in reverse.
    Started<QString> a(chain.run(step(QStringLiteral("a"), 30ms)));
    Started<QString> b(chain.run(step(QStringLiteral("b"), 20ms)));
    Started<QString> c(chain.run(step(QStringLiteral("c"), 10ms)));
    EXPECT_TRUE(log.isEmpty()) << "a step starts on a later turn, not inside run()";
    EXPECT_EQ(chain.pending(), 3u);

    // c is last in the queue, so a and b have ended by then and their values can be read.
    velmor::testing::driveUntil([&] { return c.done(); });
    EXPECT_EQ(log, (QStringList{"a start", "a end", "b start", "b end", "c start", "c end"}));
    EXPECT_EQ(a.value(), QStringLiteral("a"));
    EXPECT_EQ(b.value(), QStringLiteral("b"));
    EXPECT_EQ(c.value(), QStringLiteral("c"));
    EXPECT_TRUE(chain.isIdle());
}

TEST_F(SerialChainTest, AFailureFailsOnlyItsOwnCaller) {
    SerialChain chain;
    Started<QString> failing(chain.run(step(QStringLiteral("bad"), 5ms, true)));
    // With no co_ keyword this is an ordinary function, so it throws when the chain calls it,
    // before there is a task to hold the error.
    Started<QString> thrower(
        chain.run([]() -> Task<QString> { throw std::logic_error("factory threw before making a task"); }));
    Started<QString> next(chain.run(step(QStringLiteral("next"), 5ms)));

    velmor::testing::driveUntil([&] { return next.done(); });
    ASSERT_TRUE(failing.failed());
    EXPECT_THROW(std::rethrow_exception(failing.error()), std::runtime_error);
    ASSERT_TRUE(thrower.failed());
    EXPECT_THROW(std::rethrow_exception(thrower.error()), std::logic_error);
    ASSERT_FALSE(next.failed());
    EXPECT_EQ(next.value(), QStringLiteral("next"));
    EXPECT_TRUE(reporter.reports.empty()) << "a step's failure belongs to its caller, not the reporter";
}

TEST_F(SerialChainTest, DrainWaitsForEverythingQueuedBeforeIt) {
    SerialChain chain;
    Started<QString> a(chain.run(step(QStringLiteral("a"), 10ms, true)));
    Started<QString> b(chain.run(step(QStringLiteral("b"), 10ms)));
    Started<void> drained(chain.drain());
    Started<QString> after(chain.run(step(QStringLiteral("after"), 10ms)));

    velmor::testing::driveUntil([&] { return drained.done(); });
    EXPECT_TRUE(a.done() && b.done());
    EXPECT_FALSE(drained.failed()) << "drain ends normally even when a drained step failed";
    EXPECT_FALSE(after.done());
    // The step behind the drain may have begun by now but not ended, so four log lines are
    // compared and not the whole log.
    EXPECT_EQ(log.mid(0, 4), (QStringList{"a start", "a end", "b start", "b end"}));
    EXPECT_FALSE(log.contains(QStringLiteral("after end")));

    velmor::testing::runToEnd(chain.drain());
    EXPECT_TRUE(after.done());
    EXPECT_TRUE(chain.isIdle());
}

TEST_F(SerialChainTest, QueuedStepsRunEvenAfterTheChainIsGone) {
    std::optional<Started<QString>> queued;
    {
        SerialChain chain;
        // The chain dies before the step has begun. The factory refers to the fixture and not to
        // the chain, so it can still run.
        queued.emplace(chain.run(step(QStringLiteral("orphan"), 10ms)));
    }
    velmor::testing::driveUntil([&] { return queued->done(); });
    EXPECT_EQ(queued->value(), QStringLiteral("orphan"));
}

} // namespace
