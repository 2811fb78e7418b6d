// The update banner's model in virtual time: a check at once and once a day, the latest started
// check decides, and a dismissed release stays hidden across a restart.

#include "services/update/update_banner_model.h"

#include "support/fake_stores.h"
#include "testing/console_capture.h"
#include "testing/virtual_time.h"

#include <gtest/gtest.h>

#include <deque>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using runtime::Completer;
using runtime::Task;
using testing::flush;

// A build of 0 is the default for tests in which the build plays no part.
MacDirectRelease release(int major, int minor, int patch, int build = 0) {
    return MacDirectRelease{major, minor, patch, build};
}

const QString kDismissed = QStringLiteral("mac_direct_update_dismissed");

// Checks answered by the test, one at a time, in any order.
class ScriptedFeed {
public:
    // Each call adds an entry and waits on it. The queued copy and the local one share a result,
    // so completing the entry resumes the check. The returned function points back to this feed,
    // which must outlive the model using it.
    MacDirectUpdateBannerModel::Check check() {
        return [this]() -> Task<std::optional<MacDirectRelease>> {
            Completer<std::optional<MacDirectRelease>> answer;
            pending.push_back(answer);
            co_return co_await answer.future();
        };
    }
    // The index is the order in which checks started. One that has not started yet throws from
    // at() instead of being skipped, and the flush lets the model take in the answer.
    void answer(std::size_t index, std::optional<MacDirectRelease> release) {
        pending.at(index).complete(release);
        flush();
    }
    // Entries stay after they are answered, so the size counts all checks started and the indexes
    // hold.
    std::deque<Completer<std::optional<MacDirectRelease>>> pending;
};

class UpdateBannerModelTest : public testing::VirtualTimeTest {
protected:
    // Completes whatever is still open so that no check is left suspended when the feed goes.
    // Entries already answered are completed again, so a repeated completion has to be accepted.
    ~UpdateBannerModelTest() override {
        for (auto &answer : feed.pending) {
            answer.complete(std::nullopt);
        }
        flush();
    }
    testing::FakePreferenceStore prefs;
    ScriptedFeed feed;
};

TEST_F(UpdateBannerModelTest, ChecksAtOnceAndThenOnceADay) {
    MacDirectUpdateBannerModel model(feed.check());
    model.start();
    // A second start must add neither a check nor a second daily timer, as the counts below show.
    model.start();
    flush();
    ASSERT_EQ(feed.pending.size(), 1u);
    feed.answer(0, release(1, 3, 0));
    EXPECT_EQ(model.state(), release(1, 3, 0));

    // One second short of a day, so the next step of 1 s pins the interval to exactly 86,400 s.
    scheduler.advance(86'399s);
    flush();
    EXPECT_EQ(feed.pending.size(), 1u);
    scheduler.advance(1s);
    flush();
    ASSERT_EQ(feed.pending.size(), 2u);
    // Offline at the daily check: nothing to show until a later check finds the release again.
    feed.answer(1, std::nullopt);
    EXPECT_EQ(model.state(), std::nullopt);
    scheduler.advance(86'400s);
    flush();
    ASSERT_EQ(feed.pending.size(), 3u);
    feed.answer(2, release(1, 3, 0));
    EXPECT_EQ(model.state(), release(1, 3, 0));

    // Closed with its screen: no more checks, and a late answer changes nothing.
    runtime::spawn(model.refresh(), QStringLiteral("test refresh"));
    flush();
    model.close();
    feed.answer(3, release(2, 0, 0));
    EXPECT_EQ(model.state(), release(1, 3, 0));
    scheduler.advance(86'400s * 3);
    flush();
    // Three scheduled checks and the one made by hand; the three days after closing add none.
    EXPECT_EQ(feed.pending.size(), 4u);
}

TEST_F(UpdateBannerModelTest, OnlyTheLatestStartedCheckDecides) {
    struct Case {
        const char *name;
        std::vector<std::size_t> order; // which answer arrives first
    };
    for (const Case &c : {Case{"the earlier check answers last", {1, 0}}, Case{"in order", {0, 1}}}) {
        SCOPED_TRACE(c.name);
        // Declared before the model so that it is destroyed after it.
        ScriptedFeed scripted;
        MacDirectUpdateBannerModel model(scripted.check());
        runtime::spawn(model.refresh(), QStringLiteral("test refresh"));
        runtime::spawn(model.refresh(), QStringLiteral("test refresh"));
        flush();
        ASSERT_EQ(scripted.pending.size(), 2u);
        // The earlier check finds 1.3.0 and the later one nothing. With order 1, 0 the release
        // arrives last and must be ignored; with 0, 1 the later answer replaces it. Both end with
        // no banner.
        const std::optional<MacDirectRelease> answers[] = {release(1, 3, 0), std::nullopt};
        for (std::size_t index : c.order) {
            scripted.answer(index, answers[index]);
        }
        EXPECT_EQ(model.state(), std::nullopt) << "the earlier check's release came back";
    }
}

TEST_F(UpdateBannerModelTest, ADismissedReleaseStaysHiddenAfterARestartAndAnotherBuildShows) {
    {
        // The block ends this model's life, while the preference store stays in the fixture; that
        // stands for the restart.
        MacDirectUpdateBannerModel model(feed.check());
        model.start();
        flush();
        feed.answer(0, release(1, 3, 0, 7));
        ASSERT_EQ(model.state(), release(1, 3, 0, 7));
        // A slow write separates the two effects: the banner is gone at once, the stored value
        // only after a second.
        prefs.writeDelay = 1s;
        runtime::spawn(model.dismiss(), QStringLiteral("test dismiss"));
        flush();
        EXPECT_EQ(model.state(), std::nullopt) << "the banner goes before the answer is stored";
        scheduler.advance(1s);
        flush();
        // The build is part of the stored text, which is why 1.3.0 with build 8 shows again below.
        EXPECT_EQ(prefs.values.value(kDismissed).toString(), QStringLiteral("1.3.0-7"));
    }
    prefs.writeDelay = 0s;
    feed.pending.clear();
    struct Case {
        const char *name;
        std::optional<MacDirectRelease> found;
        std::optional<MacDirectRelease> shown;
    };
    const Case cases[] = {
        {"the dismissed release", release(1, 3, 0, 7), std::nullopt},
        {"another build of that version", release(1, 3, 0, 8), release(1, 3, 0, 8)},
        {"a newer version", release(1, 4, 0), release(1, 4, 0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFeed restarted;
        MacDirectUpdateBannerModel model(restarted.check());
        model.start();
        flush();
        restarted.answer(0, c.found);
        EXPECT_EQ(model.state(), c.shown);
    }
}

TEST_F(UpdateBannerModelTest, AFailedDismissWriteIsLoggedAndTheReleaseStaysHiddenThisRun) {
    prefs.failingKeys.insert(kDismissed);
    MacDirectUpdateBannerModel model(feed.check());
    model.start();
    flush();
    feed.answer(0, release(1, 3, 0));
    // Starts after the first check, so only output from the dismissal onwards is counted.
    testing::ConsoleCapture console;
    runtime::spawn(model.dismiss(), QStringLiteral("test dismiss"));
    flush();
    EXPECT_EQ(model.state(), std::nullopt);
    EXPECT_FALSE(prefs.values.contains(kDismissed));
    EXPECT_EQ(console.lines().filter(QStringLiteral("could not store the dismissed release")).size(), 1);

    // The next daily check finds the same release again. Nothing was stored, so it is the running
    // model that has to remember the dismissal.
    scheduler.advance(86'400s);
    flush();
    feed.answer(1, release(1, 3, 0));
    EXPECT_EQ(model.state(), std::nullopt);
}

} // namespace
} // namespace velmor
