// The daily usage ping against a loopback server, in virtual time: what it sends and with which
// headers, what each answer means, when it sends nothing, and once a day across restarts.

#include "services/analytics/analytics.h"

#include "api/core/qt_http_adapter.h"
#include "config/app_environment.h"
#include "support/fake_stores.h"
#include "support/real_io.h"
#include "support/tray_fakes.h"
#include "support/wire_guard_fixture.h"
#include "testing/console_capture.h"
#include "testing/loopback_server.h"
#include "testing/qt_printers.h"
#include "testing/virtual_time.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
using testing::ConsoleCapture;
using testing::FakeWindowAdapter;
using testing::flush;
using testing::kRealIo;
using testing::LoopbackResponse;
using testing::LoopbackServer;
using testing::RecordedRequest;
using testing::runToEnd;

// Key of the local date on which an event last counted, written as yyyy-MM-dd. A missing key means
// today's event is still due, so tests remove it to open the day again.
const QString kActiveDay = QStringLiteral("usage_statistics_active_day");
const QString kNoticeSeen = QStringLiteral("usage_statistics_notice_seen");
// Stored the other way round from the switch: setEnabled(false) writes true here, and a missing
// key means statistics are on.
const QString kOff = QStringLiteral("usage_statistics_off");
const std::string kPath = "/a/app/e";

// The real transport, noting when (in virtual time) each request set out.
class TimedAdapter final : public HttpAdapter {
public:
    // The time is noted before the request is handed on, so attempts that never reach a server
    // count too. The unreachable-endpoint test relies on that, since the server's own count cannot
    // see them.
    Task<HttpResponse> fetch(RequestOptions options) override {
        sentAt.push_back(runtime::Scheduler::instance().monotonic());
        return inner->fetch(std::move(options));
    }
    void close(bool force) override { inner->close(force); }

    std::shared_ptr<QtHttpAdapter> inner = std::make_shared<QtHttpAdapter>();
    std::vector<std::chrono::nanoseconds> sentAt;
};

// Connects an Analytics object to fake stores, a fake window and lifecycle, a scripted server and
// virtual time. Tests change the public members to set the scene, then build the object with
// make() and look at prefs, sent() and http->sentAt.
class AnalyticsTest : public testing::VirtualTimeTest {
public:
    AnalyticsTest() {
        AppEnvironment::select(AppEnvironment::production());
        server.on(kPath, [this](const RecordedRequest &) {
            // The handler and the test that refills the queue take the same lock, so an answer is
            // never taken from a half-filled queue.
            const std::lock_guard lock(answersLock);
            // With nothing scripted the server answers 204, which counts as delivered. Tests that
            // don't care about answers therefore leave the queue alone.
            if (answers.empty()) {
                return LoopbackResponse{204, ""};
            }
            LoopbackResponse next = answers.front();
            answers.pop_front();
            return next;
        });
        device.userAgent = analyticsUserAgent(QStringLiteral("2.0.1+45"));
        device.appVersion = QStringLiteral("2.0.1");
        device.osFamily = QStringLiteral("linux");
        device.region = QStringLiteral("DE");
        // Eight days before the virtual now is the first day of the "8-30d" bucket, the value the
        // expected event body contains.
        device.installTime = QDateTime::fromMSecsSinceEpoch(scheduler.nowMs()).addDays(-8);
    }
    // Runs before the members are destroyed, so the session is retired while the fake stores still
    // exist.
    ~AnalyticsTest() override { EnvironmentSession::current()->retire(); }

    // The production, offline and device members are read through this on every call, so changing
    // them later affects an object already made. The lifecycle, window and http pointers are
    // copied here, so replacing those members only affects the next make().
    std::unique_ptr<Analytics> make() {
        return std::make_unique<Analytics>(Analytics::Dependencies{
            .endpoint = QString::fromStdString(server.baseUrl() + kPath),
            .resolveChannel =
                [] {
                    // These two values come back as "website" and "hostname" in the body that
                    // SendsOneEventWithItsHeadersAndNothingElse compares.
                    return std::optional(
                        AnalyticsChannelSettings{QStringLiteral("5b7d8f0e-1c2a-4b3c-9d4e-5f6a7b8c9d0e"),
                                                 QStringLiteral("app.velmorvpn.example")});
                },
            .isProduction = [this] { return production; },
            .isOffline = [this] { return offline; },
            .readDevice = [this] { return device; },
            .lifecycle = lifecycle,
            .window = window,
            .http = http,
        });
    }
    // Counts from the start of the test and is never reset, so tests that loop over cases compare
    // it with a value taken beforehand.
    std::size_t sent() const { return server.requestCount(); }
    // Today's local date in virtual time, as the stored day writes it.
    QString localDay() const { return QDateTime::fromMSecsSinceEpoch(scheduler.nowMs()).date().toString(Qt::ISODate); }
    // Gives an unwanted request the chance to show itself. The condition is never true, so this
    // runs for the full 300 ms of real time, without advancing virtual time by itself.
    void drive() {
        testing::driveUntil([] { return false; }, testing::DriveOptions{.autoAdvance = false, .realLimit = 300ms});
    }

    testing::FakePreferenceStore prefs;
    testing::FakeSecureStore secure;
    LoopbackServer server;
    std::mutex answersLock;
    std::deque<LoopbackResponse> answers;
    AnalyticsDevice device;
    bool production = true;
    bool offline = false;
    std::shared_ptr<wire_guard_testing::FakeLifecycle> lifecycle =
        std::make_shared<wire_guard_testing::FakeLifecycle>();
    std::shared_ptr<FakeWindowAdapter> window = std::make_shared<FakeWindowAdapter>();
    std::shared_ptr<TimedAdapter> http = std::make_shared<TimedAdapter>();
};

TEST(AnalyticsSchemaTest, VersionAgentRegionAndInstallAge) {
    EXPECT_EQ(analyticsAppVersion(QStringLiteral("1.4.2+17")), QStringLiteral("1.4.2"));
    EXPECT_EQ(analyticsAppVersion(QStringLiteral("1.2.3.4")), QStringLiteral("1.2.3"));
    EXPECT_EQ(analyticsAppVersion(QStringLiteral(" 7 ")), QStringLiteral("7"));
    EXPECT_EQ(analyticsAppVersion(QStringLiteral("v1.2")), std::nullopt);
    EXPECT_EQ(analyticsAppVersion(std::nullopt), std::nullopt);
    EXPECT_TRUE(analyticsUserAgent(QStringLiteral("2.0.1+45")).startsWith(QStringLiteral("Mozilla/5.0 (X11; Linux ")));
    EXPECT_TRUE(analyticsUserAgent(QStringLiteral("2.0.1+45")).endsWith(QStringLiteral(") VVPNApp/2.0.1")));
    EXPECT_TRUE(analyticsUserAgent(std::nullopt).endsWith(QStringLiteral("VVPNApp/0")));

    struct Region {
        std::optional<QString> code;
        std::optional<QString> expected;
    };
    // Codes are trimmed and put in upper case, and the withdrawn codes BU and ZR become their
    // successors MM and CD. Anything that is not two letters gives no region.
    for (const Region &c :
         {Region{"de", "DE"}, Region{" at ", "AT"}, Region{"BU", "MM"}, Region{"ZR", "CD"}, Region{"419", std::nullopt},
          Region{"", std::nullopt}, Region{"DEU", std::nullopt}, Region{std::nullopt, std::nullopt}}) {
        SCOPED_TRACE(c.code.value_or(QStringLiteral("(none)")).toStdString());
        EXPECT_EQ(countryCodeOrNull(c.code), c.expected);
    }

    // The day before has only 23 hours in Central Europe, so an age worked out from elapsed hours
    // would come to 0 days where the calendar says 1.
    const QDate today(2026, 3, 30); // the day after the spring clock change in Europe
    struct Age {
        int days;
        const char *bucket;
    };
    // Both edges of each closed bucket are tried: 7 is still "1-7d" and 8 already "8-30d". The age
    // of -3 is an install date three days in the future, which counts as today.
    for (const Age &c : {Age{0, "0d"}, Age{-3, "0d"}, Age{1, "1-7d"}, Age{7, "1-7d"}, Age{8, "8-30d"}, Age{30, "8-30d"},
                         Age{31, "31-90d"}, Age{90, "31-90d"}, Age{91, "90d+"}}) {
        SCOPED_TRACE(c.days);
        EXPECT_EQ(installAgeBucket(today.addDays(-c.days), today), QString::fromLatin1(c.bucket));
    }
}

TEST(AnalyticsSchemaTest, TheDeviceIsThisLinuxProgram) {
    const QString saved = QCoreApplication::applicationVersion();
    QCoreApplication::setApplicationVersion(QStringLiteral("3.1.4+9"));
    const AnalyticsDevice device = AnalyticsDevice::read();
    // The version belongs to the whole process, so it is put back before the first check; a failed
    // ASSERT leaves the test early and would otherwise leak it into later tests.
    QCoreApplication::setApplicationVersion(saved);
    EXPECT_EQ(device.appVersion, QStringLiteral("3.1.4"));
    EXPECT_TRUE(device.userAgent.endsWith(QStringLiteral("VVPNApp/3.1.4")));
    EXPECT_EQ(device.osFamily, QStringLiteral("linux"));
    // The program file of this test was written when it was built: that is its install time here.
    ASSERT_TRUE(device.installTime.has_value());
    EXPECT_LE(*device.installTime, QDateTime::currentDateTime());
    // The lower limit only rules out absurd dates such as the epoch. It also means the test
    // program must have been built within the last 365 days.
    EXPECT_GT(*device.installTime, QDateTime::currentDateTime().addDays(-365));
    if (device.region) {
        // The region depends on the machine, so only its form is checked: normalizing it once more
        // must not change it.
        EXPECT_EQ(countryCodeOrNull(*device.region), device.region);
    }
}

// The device reader throws inside start(). The failure has to end as one console line, and every
// later trigger in this launch must stay silent.
TEST_F(AnalyticsTest, AStartThatFailsSendsNothingThisLaunch) {
    // With the notice unseen, a launch that worked would ask for it, so the false from
    // shouldShowNotice() below comes from the failed start.
    prefs.values[kNoticeSeen] = false;
    ConsoleCapture console;
    Analytics analytics(Analytics::Dependencies{
        .endpoint = QString::fromStdString(server.baseUrl() + kPath),
        .resolveChannel =
            [] {
                return std::optional(AnalyticsChannelSettings{QStringLiteral("site"), QStringLiteral("app.test")});
            },
        .isProduction = [] { return true; },
        .isOffline = [] { return false; },
        .readDevice = []() -> AnalyticsDevice { throw runtime::StateError(QStringLiteral("no package information")); },
        .lifecycle = lifecycle,
        .window = window,
        .http = http,
    });
    runToEnd(analytics.start(), kRealIo);
    EXPECT_EQ(console.lines().filter(QStringLiteral("start failed; nothing is sent this launch")).size(), 1);
    EXPECT_FALSE(runToEnd(analytics.shouldShowNotice(), kRealIo));
    // Marking the notice and focusing the window each send an event in a working launch, so both
    // are tried here.
    runToEnd(analytics.markNoticeSeen(), kRealIo);
    window->focus();
    drive();
    EXPECT_EQ(sent(), 0u);
    // The choice can still be changed and stored.
    runToEnd(analytics.setEnabled(false), kRealIo);
    EXPECT_TRUE(prefs.values.value(kOff).toBool());
}

TEST_F(AnalyticsTest, SendsOneEventWithItsHeadersAndNothingElse) {
    prefs.values[kNoticeSeen] = true;
    auto analytics = make();
    runToEnd(analytics->start(), kRealIo);
    ASSERT_EQ(sent(), 1u);
    const RecordedRequest request = server.requests().front();
    EXPECT_EQ(request.method, "POST");
    // Compared as text, so the order of the keys is fixed as well as their values.
    EXPECT_EQ(
        request.body,
        R"({"type":"event","payload":{"website":"5b7d8f0e-1c2a-4b3c-9d4e-5f6a7b8c9d0e","hostname":"app.velmorvpn.example",)"
        R"("url":"/app","name":"app-active-day","data":{"app_version":"2.0.1","os_family":"linux",)"
        R"("install_age_bucket":"8-30d"}}})");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_TRUE(request.header("User-Agent").ends_with(") VVPNApp/2.0.1"));
    EXPECT_EQ(request.header("X-Velmor-Region"), "DE");
    // Header names ignore case, so the search for credentials does too.
    for (const auto &[name, value] : request.headers) {
        EXPECT_EQ(QString::fromStdString(name).compare(QStringLiteral("Authorization"), Qt::CaseInsensitive) == 0,
                  false);
    }
    EXPECT_EQ(prefs.values.value(kActiveDay).toString(), localDay());

    // Without a region or an install time those parts are left out.
    prefs.values.remove(kActiveDay);
    // readDevice returns the fixture's device at the time of the call, so the object made next
    // sees neither value.
    device.region.reset();
    device.installTime.reset();
    auto other = make();
    runToEnd(other->start(), kRealIo);
    ASSERT_EQ(sent(), 2u);
    const RecordedRequest bare = server.requests().back();
    EXPECT_EQ(bare.header("X-Velmor-Region"), "");
    // The data object closes right after os_family, which shows that install_age_bucket is absent
    // and not merely empty.
    EXPECT_TRUE(std::string_view(bare.body).ends_with(R"("data":{"app_version":"2.0.1","os_family":"linux"}}})"));
}

// An answer can count, be refused or be worth another try. Refusals also record the day, so they
// are not repeated until tomorrow; only a send that runs out of attempts leaves it open.
TEST_F(AnalyticsTest, EachAnswerCountsRefusesOrRetries) {
    struct Case {
        const char *name;
        std::vector<LoopbackResponse> answers;
        std::size_t requests;
        bool dayRecorded;
        std::vector<std::chrono::nanoseconds> waits; // after the first request
        const char *logged;
    };
    // The waits are measured from the first request, not from the one before: {1s, 3s} means
    // pauses of 1 s and then 2 s.
    const Case cases[] = {
        {"204 without a body counts", {{204, ""}}, 1, true, {}, nullptr},
        {"200 with a text counts", {{200, "ok"}}, 1, true, {}, nullptr},
        {"the refusal body", {{200, R"({"beep":"boop"})", "application/json"}}, 1, true, {}, "analytics event refused"},
        {"400 is refused", {{400, ""}}, 1, true, {}, "analytics event refused"},
        {"429 is tried again", {{429, ""}, {204, ""}}, 2, true, {1s}, nullptr},
        {"503 three times fails", {{503, ""}, {503, ""}, {503, ""}}, 3, false, {1s, 3s}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the day recorded by the previous case would keep the next one from sending
        // at all.
        prefs.values.clear();
        prefs.values[kNoticeSeen] = true;
        http->sentAt.clear();
        const std::size_t before = sent();
        {
            const std::lock_guard lock(answersLock);
            answers.assign(c.answers.begin(), c.answers.end());
        }
        ConsoleCapture console;
        auto analytics = make();
        runToEnd(analytics->start(), kRealIo);
        EXPECT_EQ(sent() - before, c.requests);
        EXPECT_EQ(prefs.values.contains(kActiveDay), c.dayRecorded);
        // Has to stop the test on a mismatch, because the loop below reads sentAt[i + 1].
        ASSERT_EQ(http->sentAt.size(), c.requests);
        for (std::size_t i = 0; i < c.waits.size(); ++i) {
            EXPECT_EQ(http->sentAt[i + 1] - http->sentAt[0], c.waits[i]) << "request " << i + 2;
        }
        if (c.logged) {
            EXPECT_EQ(console.lines().filter(QString::fromLatin1(c.logged)).size(), 1);
        }
    }
}

TEST_F(AnalyticsTest, AnUnreachableEndpointIsTriedThreeTimesAndTheDayStaysOpen) {
    prefs.values[kNoticeSeen] = true;
    server.stop();
    ConsoleCapture console;
    auto analytics = make();
    runToEnd(analytics->start(), kRealIo);
    // Taken from the adapter, as the stopped server can count nothing.
    EXPECT_EQ(http->sentAt.size(), 3u);
    EXPECT_EQ(console.lines().filter(QStringLiteral("send failed")).size(), 3);
    EXPECT_FALSE(prefs.values.contains(kActiveDay));
}

// Each case starts with one guard closed, pokes the object with triggers that must stay without
// effect, then lifts the guard and expects exactly one event. A new guard needs a row with all
// three steps.
TEST_F(AnalyticsTest, NothingIsSentUntilEveryGuardAllowsIt) {
    using Step = std::function<void(AnalyticsTest &, Analytics &)>;
    struct Case {
        const char *name;
        Step block; // before the start
        Step poke;  // triggers that must not send
        Step allow; // lifts the guard; the event goes out
    };
    // The two triggers that normally send. The window cases poke with the resume alone, because
    // there the focus is what lifts the guard.
    const Step focusAndResume = [](AnalyticsTest &t, Analytics &) {
        t.window->focus();
        t.lifecycle->send(AppLifecycleState::resumed);
    };
    const Case cases[] = {
        {"statistics switched off", [](AnalyticsTest &t, Analytics &) { t.prefs.values[kOff] = true; }, focusAndResume,
         [](AnalyticsTest &, Analytics &a) { runToEnd(a.setEnabled(true), kRealIo); }},
        {"the notice not seen yet", [](AnalyticsTest &t, Analytics &) { t.prefs.values.remove(kNoticeSeen); },
         focusAndResume, [](AnalyticsTest &, Analytics &a) { runToEnd(a.markNoticeSeen(), kRealIo); }},
        {"the window hidden in the tray", [](AnalyticsTest &t, Analytics &) { t.window->visible = false; },
         [](AnalyticsTest &t, Analytics &) { t.lifecycle->send(AppLifecycleState::resumed); },
         [](AnalyticsTest &t, Analytics &) { t.window->focus(); }},
        {"no window to ask", [](AnalyticsTest &t, Analytics &) { t.window->exists = false; },
         [](AnalyticsTest &t, Analytics &) { t.lifecycle->send(AppLifecycleState::resumed); },
         [](AnalyticsTest &t, Analytics &) {
             // The window has to exist again before the focus arrives, since the focus is the
             // trigger that makes Analytics look at it.
             t.window->exists = true;
             t.window->focus();
         }},
        {"the application in the background", [](AnalyticsTest &t, Analytics &) { t.window->visible = false; },
         [](AnalyticsTest &t, Analytics &) {
             // The hidden window only keeps start() from sending. Going inactive must come before
             // the focus: with the application still active, the focus would send at once, as in
             // the tray case.
             t.lifecycle->send(AppLifecycleState::inactive);
             t.window->focus();
         },
         [](AnalyticsTest &t, Analytics &) { t.lifecycle->send(AppLifecycleState::resumed); }},
        {"offline", [](AnalyticsTest &t, Analytics &) { t.offline = true; }, focusAndResume,
         [](AnalyticsTest &t, Analytics &) {
             // Nothing announces the change, because isOffline is merely asked; the focus supplies
             // the trigger.
             t.offline = false;
             t.window->focus();
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        prefs.values.clear();
        prefs.values[kNoticeSeen] = true;
        // New fakes drop the visibility and state left by the last case. They must be in place
        // before make(), which copies the pointers.
        window = std::make_shared<FakeWindowAdapter>();
        lifecycle = std::make_shared<wire_guard_testing::FakeLifecycle>();
        offline = false;
        const std::size_t before = sent();
        auto analytics = make();
        // Comes before start(), which would send at once with every guard open.
        c.block(*this, *analytics);
        runToEnd(analytics->start(), kRealIo);
        c.poke(*this, *analytics);
        drive();
        EXPECT_EQ(sent(), before) << "sent while blocked";
        EXPECT_FALSE(prefs.values.contains(kActiveDay));

        c.allow(*this, *analytics);
        // The day is recorded only after an answer that counts, so once the key appears the
        // request has certainly arrived and can be counted.
        ASSERT_TRUE(testing::driveUntil([&] { return prefs.values.contains(kActiveDay); }, kRealIo))
            << "nothing sent once allowed";
        EXPECT_EQ(sent(), before + 1);
    }
}

// Outside production nothing is sent and neither the notice nor the switch is offered, even after
// the triggers that would send elsewhere.
TEST_F(AnalyticsTest, BetaSendsNothingAndOffersNoSwitch) {
    production = false;
    auto analytics = make();
    EXPECT_FALSE(analytics->offeredHere());
    EXPECT_FALSE(runToEnd(analytics->shouldShowNotice(), kRealIo));
    runToEnd(analytics->markNoticeSeen(), kRealIo);
    window->focus();
    drive();
    EXPECT_EQ(sent(), 0u);
    EXPECT_FALSE(analytics->offeredHere());

    production = true;
    auto live = make();
    EXPECT_FALSE(live->offeredHere()) << "offered only once the choice is loaded";
    // The notice has to count as unseen again, whatever the beta object stored when it was marked.
    prefs.values.remove(kNoticeSeen);
    EXPECT_TRUE(runToEnd(live->shouldShowNotice(), kRealIo));
    EXPECT_TRUE(live->offeredHere());
    // No choice is stored, so it loads as switched on.
    EXPECT_EQ(live->choice(), true);
}

TEST_F(AnalyticsTest, OncePerLocalDayAcrossRestartsAndConcurrentTriggers) {
    prefs.values[kNoticeSeen] = true;
    {
        // This scope destroys the first object before the second is made, so only the stored day
        // can tell the second that today is done.
        auto first = make();
        runToEnd(first->start(), kRealIo);
        ASSERT_EQ(sent(), 1u);
        window->focus();
        lifecycle->send(AppLifecycleState::resumed);
        drive();
        EXPECT_EQ(sent(), 1u);
    }
    // A restart on the same day.
    auto second = make();
    runToEnd(second->start(), kRealIo);
    window->focus();
    drive();
    EXPECT_EQ(sent(), 1u);

    // The next day: focus and resume at once send one event.
    scheduler.advance(24h);
    window->focus();
    lifecycle->send(AppLifecycleState::resumed);
    const QString nextDay = localDay();
    ASSERT_TRUE(testing::driveUntil([&] { return prefs.values.value(kActiveDay) == nextDay; }, kRealIo));
    // Both triggers came together, so a duplicate could still be on its way when the day is
    // recorded. The extra time lets it arrive before the count is taken.
    drive();
    EXPECT_EQ(sent(), 2u);
}

TEST_F(AnalyticsTest, AnswersAreKeptInMemoryWhenTheStoreFails) {
    // Only these two keys fail. The active day can still be stored, so sending itself works as
    // usual.
    prefs.failingKeys = {kNoticeSeen, kOff};
    ConsoleCapture console;
    auto analytics = make();
    EXPECT_TRUE(runToEnd(analytics->shouldShowNotice(), kRealIo));
    runToEnd(analytics->markNoticeSeen(), kRealIo);
    EXPECT_EQ(console.lines().filter(QStringLiteral("could not store that the notice was seen")).size(), 1);
    // The store never took the answer, so this false comes from memory.
    EXPECT_FALSE(runToEnd(analytics->shouldShowNotice(), kRealIo));
    EXPECT_EQ(sent(), 1u) << "marking the notice seen sends at once";

    runToEnd(analytics->setEnabled(false), kRealIo);
    EXPECT_EQ(console.lines().filter(QStringLiteral("could not store the choice")).size(), 1);
    // Likewise held in memory only: the user's choice applies to this launch although it could not
    // be written.
    EXPECT_EQ(analytics->choice(), false);
}

} // namespace
} // namespace velmor
