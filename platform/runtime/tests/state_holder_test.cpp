/*
 * Tests a holder that keeps one current state and tells its listeners about changes. emit()
 * replaces the state at once but queues the delivery, and flush() lets the queued states reach the
 * listeners. The tests act in the gap between the two, where cancelling, closing and destroying
 * differ in what becomes of the states still queued.
 */
#include "runtime/state_holder.h"
#include "testing/virtual_time.h"

#include <QString>

#include <vector>

using velmor::runtime::StateHolder;
using velmor::runtime::Subscription;
using velmor::testing::VirtualTimeTest;

namespace {

struct Counter {
    int value = 0;
    QString label;
    bool operator==(const Counter &) const = default;
};

class CounterHolder : public StateHolder<Counter> {
public:
    CounterHolder() : StateHolder<Counter>(Counter{}) {}
    // Opens emit() to the tests and passes on its answer: true when the state was published, false
    // when it equals the current one or the holder is closed.
    bool set(int value, QString label = {}) { return emit(Counter{value, std::move(label)}); }
};

class StateHolderTest : public VirtualTimeTest {};

TEST_F(StateHolderTest, PublishesOnlyChangesInOrderOnALaterTurn) {
    CounterHolder holder;
    std::vector<int> seen;
    Subscription sub = holder.listen([&](const Counter &c) { seen.push_back(c.value); });

    EXPECT_FALSE(holder.set(0)) << "equal to the initial state";
    EXPECT_TRUE(holder.set(1));
    EXPECT_FALSE(holder.set(1));
    EXPECT_TRUE(holder.set(2));
    // The comparison is with the current state, 2, so going back to 1 is a change. Queued states
    // are not merged into the last one: the listener hears 1, 2, 1.
    EXPECT_TRUE(holder.set(1));
    EXPECT_EQ(holder.state().value, 1) << "the current state changes at once";
    EXPECT_TRUE(seen.empty()) << "listeners are not called from inside emit";

    velmor::testing::flush();
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 1}));
}

TEST_F(StateHolderTest, ListenersNeverRunReentrantly) {
    CounterHolder holder;
    std::vector<QString> events;
    // The first listener reacts to 1 by publishing 2; the second must see 1 before 2.
    Subscription first = holder.listen([&](const Counter &c) {
        events.push_back(QStringLiteral("first %1").arg(c.value));
        if (c.value == 1) {
            // The new state joins the queue behind 1, which the second listener has not seen yet;
            // a direct call here would show it 2 first.
            holder.set(2);
            events.push_back(QStringLiteral("first emitted 2"));
        }
    });
    Subscription second =
        holder.listen([&](const Counter &c) { events.push_back(QStringLiteral("second %1").arg(c.value)); });
    holder.set(1);
    velmor::testing::flush();
    EXPECT_EQ(events, (std::vector<QString>{"first 1", "first emitted 2", "second 1", "first 2", "second 2"}));
}

TEST_F(StateHolderTest, CancelledListenersAndClosedHoldersStayQuiet) {
    CounterHolder holder;
    std::vector<int> kept;
    std::vector<int> cancelled;
    Subscription keep = holder.listen([&](const Counter &c) { kept.push_back(c.value); });
    Subscription drop = holder.listen([&](const Counter &c) { cancelled.push_back(c.value); });
    holder.set(1);
    // State 1 is queued but not delivered, and cancelling now keeps it from this listener as well.
    drop.cancel();
    holder.set(2);
    holder.close();
    EXPECT_FALSE(holder.set(3)) << "closed holders publish nothing";
    EXPECT_EQ(holder.state().value, 2);
    velmor::testing::flush();
    EXPECT_EQ(kept, (std::vector<int>{1, 2})) << "states published before close still arrive";
    EXPECT_TRUE(cancelled.empty());
}

TEST_F(StateHolderTest, AThrowingListenerIsReportedAndOthersStillHear) {
    CounterHolder holder;
    int heard = 0;
    // Registered first, so it throws before the other listener is reached.
    Subscription bad = holder.listen([](const Counter &) { throw std::runtime_error("listener failed"); });
    Subscription good = holder.listen([&](const Counter &) { ++heard; });
    holder.set(1);
    velmor::testing::flush();
    EXPECT_EQ(heard, 1);
    ASSERT_EQ(reporter.reports.size(), 1u);
    EXPECT_EQ(reporter.reports[0].error, QStringLiteral("listener failed"));
}

TEST_F(StateHolderTest, DestroyedHolderDeliversNothing) {
    int heard = 0;
    // Outlives the holder, whose end discards the queued state; close() would have let it through.
    Subscription sub;
    {
        CounterHolder holder;
        sub = holder.listen([&](const Counter &) { ++heard; });
        holder.set(1);
    }
    velmor::testing::flush();
    EXPECT_EQ(heard, 0);
    sub.cancel(); // cancelling after the holder is gone is harmless
}

} // namespace
