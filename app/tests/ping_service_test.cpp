/*
 * Checks how latency samples become one value per server and when measured values may be reused. A
 * fake plug-in scripts the value, delay or failure of its answers, a fake preference store holds
 * the cache, and a virtual clock makes delays exact. A typical test seeds the fakes, drives a
 * PingService task to its end, then compares the result, the plug-in's call list and the stored
 * keys. The service is reached through static calls, so the fixture invalidates its cache after
 * each test. Runs that have to be interrupted are spawned instead and stepped by hand.
 */
#include "catalogue_fakes.h"
#include "services/ping_service.h"
#include "support/fake_stores.h"
#include "testing/console_capture.h"
#include "testing/virtual_time.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using Answer = testing::FakeLatencyPlatform::Answer;
using testing::runToEnd;

constexpr qint64 kMinute = 60000;

QList<ServerPingTarget> oneTarget() {
    return {ServerPingTarget{QStringLiteral("s0"), QStringLiteral("h0")}};
}

QString consoleText() {
    return testing::ConsoleCapture::lines().join(QLatin1Char('\n'));
}

class PingServiceTest : public testing::VirtualTimeTest {
protected:
    void TearDown() override {
        // Comes before the base teardown and before the fixture's members are destroyed, so the
        // task still runs against the fakes.
        runToEnd(PingService::invalidateCache());
        VirtualTimeTest::TearDown();
    }

    // Puts a cache straight into the fake store, past the service, so a test can plant malformed
    // JSON or a chosen write time.
    void writeCache(const QString &json, qint64 timeMs) {
        prefs.values.insert(PingService::kCacheKey, json);
        prefs.values.insert(PingService::kCacheTimeKey, QString::number(timeMs));
    }

    static QList<ServerPingTarget> targets(int count) {
        QList<ServerPingTarget> list;
        for (int i = 0; i < count; ++i)
            list.push_back({QStringLiteral("s%1").arg(i), QStringLiteral("h%1.example").arg(i)});
        return list;
    }

    runtime::Liveness owner;
    testing::FakePreferenceStore prefs;
    testing::FakeLatencyPlatform plugin;
    // Must stay declared after plugin: members are destroyed in reverse order, so this goes before
    // the fake it was built from.
    wireguard_plugin::ScopedWireguardPluginPlatform installedPlugin{plugin};
};

TEST_F(PingServiceTest, MedianOfThreeSamples) {
    struct Case {
        const char *name;
        std::deque<Answer> answers;
        std::optional<int> expected;
    };
    // The result is the middle usable sample by size; with two left the lower one counts, so 40
    // and 60 give 40 and not 50. In {10, 3001ms} the plug-in reports 10 ms but takes 3001 ms to
    // say so, which drops the sample and leaves the 30 as the result of that row.
    const std::vector<Case> cases = {
        {"middle of three", {{55}, {20}, {90}}, 55},
        {"lower of two", {{40}, {std::nullopt}, {60}}, 40},
        {"the only one", {{std::nullopt}, {std::nullopt}, {70}}, 70},
        {"none", {{std::nullopt}}, std::nullopt},
        {"2000 ms counts, 2001 ms does not", {{2001}, {2000}, {2001}}, 2000},
        {"negative is no sample", {{-1}, {-5}, {3}}, 3},
        {"an answer after 3 s is no sample", {{10, 3001ms}, {30, 2999ms}, {20, 3001ms}}, 30},
        {"a failed call is no sample", {{0, 10ms, true}, {8}, {0, 10ms, true}}, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        plugin.answers.insert("h", c.answers);
        plugin.calls.clear();
        EXPECT_EQ(runToEnd(PingService::measureLatency("h")), c.expected);
        // Three calls are made even when some of them give nothing; a bad sample is not made up
        // for by a fourth.
        EXPECT_EQ(plugin.calls, QStringList({"h/2000", "h/2000", "h/2000"}));
    }
}

TEST_F(PingServiceTest, SamplesAreTakenOneAfterTheOtherWithGaps) {
    plugin.fallback = {5, 100ms};
    const auto start = scheduler.monotonic();
    EXPECT_EQ(runToEnd(PingService::measureLatency("h")), 5);
    // Three samples of 100 ms and two gaps of 200 ms.
    EXPECT_EQ(scheduler.monotonic() - start, 700ms);
}

TEST_F(PingServiceTest, FailureIsPrinted) {
    plugin.fallback = {0, 10ms, true};
    testing::ConsoleCapture console;

    EXPECT_EQ(runToEnd(PingService::measureLatency("bad.example")), std::nullopt);
    EXPECT_TRUE(consoleText().contains("PingService: measureLatency failed for bad.example:"))
        << consoleText().toStdString();
}

TEST_F(PingServiceTest, MeasureAllProbesAtMostEightAtATimeAndCaches) {
    plugin.fallback = {25, 50ms};
    const PingResults results = runToEnd(PingService::measureAll(targets(20), owner.guard()));
    EXPECT_EQ(results.size(), 20);
    EXPECT_EQ(results.value("s7"), 25);
    // Samples of one server run in turn, so eight calls at once means eight servers in progress.
    // Equality also shows that the limit is reached. Twenty servers with three samples each make
    // the 60 calls.
    EXPECT_EQ(plugin.maxRunning, 8);
    EXPECT_EQ(plugin.calls.size(), 60);
    // Without an earlier cache, the time of the write.
    EXPECT_EQ(prefs.values.value(PingService::kCacheTimeKey).toString(), QString::number(scheduler.nowMs()));
    EXPECT_TRUE(prefs.values.value(PingService::kCacheKey).toString().contains("\"s19\":25"));

    // Everything cached: no plug-in call, the cache comes back.
    plugin.calls.clear();
    testing::ConsoleCapture console;

    EXPECT_EQ(runToEnd(PingService::measureAll(targets(20), owner.guard())), results);
    EXPECT_TRUE(plugin.calls.isEmpty());
    EXPECT_TRUE(consoleText().contains("PingService: Using cached ping results (20)"));
}

TEST_F(PingServiceTest, OnlyMissingTargetsAreProbedAndTheCacheTimeIsKept) {
    // Half an hour old, so still usable. The time must survive the run: stamping the merged map
    // with the present would let the old 11 for s0 live on past its age limit.
    const qint64 written = scheduler.nowMs() - 30 * kMinute;
    writeCache(R"({"s0": 11, "gone": 99})", written);
    prefs.values.insert("ping_results_cache_v2", "{}");
    prefs.values.insert("ping_results_timestamp", "1");
    plugin.fallback = {40};

    const PingResults results = runToEnd(PingService::measureAll(targets(2), owner.guard()));
    // The cached entry for gone comes back although it was not asked for, so the keys of a result
    // are not the list of targets.
    EXPECT_EQ(results, (PingResults{{"s0", 11}, {"gone", 99}, {"s1", 40}}));
    EXPECT_EQ(plugin.calls, QStringList({"h1.example/2000", "h1.example/2000", "h1.example/2000"}));
    EXPECT_EQ(prefs.values.value(PingService::kCacheTimeKey).toString(), QString::number(written));
    EXPECT_FALSE(prefs.values.contains("ping_results_cache_v2"));
    EXPECT_FALSE(prefs.values.contains("ping_results_timestamp"));
}

TEST_F(PingServiceTest, UnusableCachesAreIgnoredWhole) {
    struct Case {
        const char *name;
        QString json;
        qint64 ageMs;
        bool used;
    };
    // One bad entry spoils the whole map: in the second row s0 is a valid 7, yet the run must
    // return the probed 77. Cached values may go up to 5000, although a new sample above 2000 is
    // dropped. The negative age in the last row puts the write time one minute ahead of now.
    const std::vector<Case> cases = {
        {"fresh", R"({"s0": 5000})", 59 * kMinute, true},
        {"a value above 5000", R"({"s0": 7, "s1": 5001})", kMinute, false},
        {"a negative value", R"({"s0": -1})", kMinute, false},
        {"a fraction", R"({"s0": 4.5})", kMinute, false},
        {"a text", R"({"s0": "4"})", kMinute, false},
        {"no object", R"([4])", kMinute, false},
        {"not JSON", "{", kMinute, false},
        {"61 minutes old", R"({"s0": 9})", 61 * kMinute, false},
        {"written in the future", R"({"s0": 9})", -kMinute, false},
    };
    plugin.fallback = {77};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeCache(c.json, scheduler.nowMs() - c.ageMs);
        plugin.calls.clear();
        const PingResults results = runToEnd(PingService::measureAll(oneTarget(), owner.guard()));
        EXPECT_EQ(plugin.calls.isEmpty(), c.used);
        EXPECT_EQ(results.value("s0"), c.used ? 5000 : 77);
        prefs.values.clear();
    }
}

TEST_F(PingServiceTest, NothingNewWritesNothing) {
    plugin.fallback = {std::nullopt};
    // A server without a usable sample is left out of the map, not entered as zero.
    EXPECT_TRUE(runToEnd(PingService::measureAll(targets(3), owner.guard())).isEmpty());
    EXPECT_FALSE(prefs.values.contains(PingService::kCacheKey));
    EXPECT_FALSE(prefs.values.contains(PingService::kCacheTimeKey));
}

TEST_F(PingServiceTest, InvalidationDuringARunKeepsItsResultsOutOfTheCache) {
    plugin.fallback = {12, 500ms};
    std::optional<PingResults> results;
    // The lambda captures nothing and takes its data as parameters, because parameters live in the
    // coroutine frame while captures would die with the temporary closure at the end of this
    // statement.
    runtime::spawn(
        [](std::optional<PingResults> *out, runtime::LivenessGuard run) -> runtime::Task<void> {
            *out = co_await PingService::measureAll(oneTarget(), run);
        }(&results, owner.guard()),
        "run");
    // The run is now 100 ms into a 500 ms sample. It still returns its 12, but its cache write is
    // dropped, so an older run cannot undo the invalidation.
    scheduler.advance(100ms);
    testing::flush();
    runToEnd(PingService::invalidateCache());
    ASSERT_TRUE(testing::driveUntil([&] { return results.has_value(); }));
    EXPECT_EQ(results->value("s0"), 12);
    EXPECT_FALSE(prefs.values.contains(PingService::kCacheKey));

    // A write the store refuses is reported, not thrown.
    prefs.refusedKeys.insert(PingService::kCacheKey);
    testing::ConsoleCapture console;

    runToEnd(PingService::measureAll(oneTarget(), owner.guard()));
    EXPECT_TRUE(consoleText().contains("PingService: failed to save cache")) << consoleText().toStdString();
}

TEST_F(PingServiceTest, ARunEndsWithItsOwner) {
    // The owner goes while the first sample of each of two servers is taken, or in the gap after.
    for (const auto goneAfter : {50ms, 150ms}) {
        SCOPED_TRACE(goneAfter.count());
        plugin.calls.clear();
        // With samples of 100 ms and gaps of 200 ms, 50 ms falls inside the first sample and 150
        // ms inside the first gap. Both servers are probed side by side, hence two calls in either
        // round.
        plugin.fallback = {40, 100ms};
        auto run = std::make_unique<runtime::Liveness>();
        std::optional<PingResults> results;
        runtime::spawn(
            [](std::optional<PingResults> *out, runtime::LivenessGuard owner) -> runtime::Task<void> {
                *out = co_await PingService::measureAll(targets(2), owner);
            }(&results, run->guard()),
            "run");
        scheduler.advance(goneAfter);
        testing::flush();
        EXPECT_GT(PingService::probesInFlight(), 0);
        run.reset();
        ASSERT_TRUE(testing::driveUntil([&] { return results.has_value(); }));
        EXPECT_EQ(plugin.calls.size(), 2) << "no sample starts after the owner went";
        EXPECT_EQ(results->value("s0"), 40) << "the samples taken still count";
        EXPECT_EQ(PingService::probesInFlight(), 0);
        EXPECT_FALSE(prefs.values.contains(PingService::kCacheKey)) << "an ownerless run writes no cache";
    }
}

TEST_F(PingServiceTest, NormalizeLatency) {
    EXPECT_EQ(PingService::normalizeLatency(std::nullopt), std::nullopt);
    // Fractions of a millisecond are cut off. The sign has to be judged before that cut: -1 ns
    // would otherwise become 0, which is a valid latency.
    EXPECT_EQ(PingService::normalizeLatency(1999999us), 1999);
    EXPECT_EQ(PingService::normalizeLatency(2000ms), 2000);
    EXPECT_EQ(PingService::normalizeLatency(2001ms), std::nullopt);
    EXPECT_EQ(PingService::normalizeLatency(-1ns), std::nullopt);
    EXPECT_EQ(PingService::normalizeLatency(0ns), 0);
}

} // namespace
} // namespace velmor
