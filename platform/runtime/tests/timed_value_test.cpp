/*
 * Checks that a timed value's equality and hash cover both its payload and its creation
 * millisecond, and that a state holder therefore publishes a repeated signal once the clock has
 * moved. Values made without a `scheduler.advance()` between them share one stamp, so the tests
 * decide what is equal by where they advance.
 */
#include "runtime/state_holder.h"
#include "runtime/timed_value.h"
#include "testing/virtual_time.h"

#include <QSet>

#include <optional>
#include <unordered_set>

using namespace std::chrono_literals;
using velmor::runtime::StateHolder;
using velmor::runtime::TimedBool;
using velmor::runtime::TimedString;
using velmor::testing::VirtualTimeTest;

namespace {

class TimedValueTest : public VirtualTimeTest {};

TEST_F(TimedValueTest, EqualityIsTimeAndValue) {
    const TimedString a(QStringLiteral("error"));
    const TimedString sameMoment(QStringLiteral("error"));
    const TimedString otherText(QStringLiteral("other"));
    scheduler.advance(1ms);
    const TimedString later(QStringLiteral("error"));

    EXPECT_EQ(a, sameMoment);
    EXPECT_NE(a, otherText);
    EXPECT_NE(a, later);
    EXPECT_EQ(later.time() - a.time(), 1);
    EXPECT_EQ(qHash(a), qHash(sameMoment));
    // `a` and `sameMoment` collapse into one entry, while `later` stays apart by its stamp alone.
    EXPECT_EQ(QSet<TimedString>({a, sameMoment, later}).size(), 2);
    EXPECT_EQ((std::unordered_set<TimedBool>{TimedBool(true), TimedBool(true), TimedBool(false)}).size(), 2u);
}

TEST_F(TimedValueTest, TimeIsEpochMillisecondsRoundedDown) {
    // The trailing 999 microseconds are dropped; rounding to nearest would end in 124.
    velmor::runtime::VirtualScheduler at(velmor::runtime::WallTime(std::chrono::microseconds(1'700'000'000'123'999)));
    velmor::runtime::ScopedScheduler scoped(at);
    EXPECT_EQ(TimedBool(true).time(), 1'700'000'000'123);

    // One microsecond before the epoch belongs to millisecond -1; plain integer division would
    // truncate it to 0.
    velmor::runtime::VirtualScheduler before(velmor::runtime::WallTime(std::chrono::microseconds(-1)));
    velmor::runtime::ScopedScheduler scopedBefore(before);
    EXPECT_EQ(TimedBool(true).time(), -1) << "rounds towards negative infinity";
}

TEST_F(TimedValueTest, IsNotEmpty) {
    EXPECT_FALSE(TimedString(QString()).isNotEmpty());
    EXPECT_TRUE(TimedString(QStringLiteral("x")).isNotEmpty());
}

struct Notice {
    // Starts as nullopt, so the first signal differs from the initial state whatever its stamp.
    std::optional<TimedString> message;
    bool operator==(const Notice &) const = default;
};

class NoticeHolder : public StateHolder<Notice> {
public:
    NoticeHolder() : StateHolder<Notice>(Notice{}) {}
    void say(const QString &text) { emit(Notice{TimedString(text)}); }
};

TEST_F(TimedValueTest, TheSameSignalOneMillisecondLaterIsPublishedAgain) {
    NoticeHolder holder;
    int heard = 0;
    auto sub = holder.listen([&](const Notice &) { ++heard; });
    holder.say(QStringLiteral("@vpnError"));
    holder.say(QStringLiteral("@vpnError")); // same millisecond: equal, not published
    scheduler.advance(1ms);
    holder.say(QStringLiteral("@vpnError"));
    velmor::testing::flush();
    EXPECT_EQ(heard, 2);
}

} // namespace
