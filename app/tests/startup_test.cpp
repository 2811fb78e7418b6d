// The library's start in virtual time: the window and the splash first, the work after the
// first frame in its order, the error hooks only once both crash-reporting services have started
// or given up (a recorder that never starts is given up on after 5 s).

#include "shell/startup.h"

#include "analytics/crash_recorder.h"
#include "analytics/crashlytics.h"
#include "runtime/errors.h"
#include "shell/splash.h"
#include "testing/console_capture.h"
#include "testing/virtual_time.h"
#include "ui/common/release_error_fallback.h"
#include "ui/object_names.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QMainWindow>
#include <QScreen>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
using testing::flush;

// Runs a Startup on ports that write their name and the virtual time into one list, so a single
// string checks both the order and the moment of a step. Tests take the set from ports() and
// replace single entries to change a step's outcome.
class StartupTest : public testing::VirtualTimeTest {
protected:
    // The window goes first, while the lists that the ports write to still exist. gtest has
    // already called TearDown() once before destruction, so this is a second call, now with the
    // window gone, and TearDown() has to bear that.
    ~StartupTest() override {
        delete window;
        TearDown();
    }

    // "<step>@<virtual ms>"
    void note(const QString &step) {
        // The cast cuts to whole milliseconds: a step run 5.1 s into the test is noted as
        // "hooks@5100".
        steps << QStringLiteral("%1@%2").arg(step).arg(
            std::chrono::duration_cast<std::chrono::milliseconds>(scheduler.monotonic()).count());
    }

    Startup::Ports ports() {
        return Startup::Ports{
            .firstRun = [this]() -> Task<void> {
                note(QStringLiteral("firstRun"));
                co_return;
            },
            .installBuildFailureView = [this] { note(QStringLiteral("buildFailureView")); },
            .ensureDeviceProfile = [this] { note(QStringLiteral("deviceProfile")); },
            .makeRootView = [this]() -> QWidget * {
                note(QStringLiteral("rootView"));
                return new QLabel(QStringLiteral("root"));
            },
            .removeSplash =
                [this] {
                    note(QStringLiteral("removeSplash"));
                    // The real removal runs after the note, so isSplashShown() in the tests
                    // follows this port.
                    removeSplash();
                },
            .releaseFreedMemory = [this] { note(QStringLiteral("releaseMemory")); },
            .initializeConnectivity = [this]() -> Task<void> {
                note(QStringLiteral("connectivity"));
                // These 100 ms set the next steps apart: whatever waits for connectivity is noted
                // at 100, not at 0.
                co_await runtime::Scheduler::instance().sleep(100ms);
            },
            .validateSecurityConfig =
                [this] {
                    note(QStringLiteral("securityCheck"));
                    // The check fails in the ordinary case too, so each test using this port also
                    // shows that the start goes on after it.
                    throw runtime::StateError(QStringLiteral("no pins"));
                },
            // Offline: the recorder's start never ends within any reasonable time.
            .startCrashRecorder = [this]() -> Task<void> {
                note(QStringLiteral("recorder"));
                co_await runtime::Scheduler::instance().sleep(std::chrono::hours(1));
            },
            .startCrashReportService = [this]() -> Task<bool> {
                note(QStringLiteral("reportService"));
                // Ends at 300 ms, long before the recorder is given up on, so the time of the
                // hooks is decided by the recorder alone.
                co_await runtime::Scheduler::instance().sleep(200ms);
                co_return true;
            },
            .installErrorHooks = [this] { note(QStringLiteral("hooks")); },
            .addBreadcrumb = [this](const runtime::Breadcrumb &b) { breadcrumbs.push_back(b); },
        };
    }

    testing::ConsoleCapture console;
    QMainWindow *window = new QMainWindow();
    QStringList steps;
    std::vector<runtime::Breadcrumb> breadcrumbs;
};

TEST_F(StartupTest, StepsRunInOrderAndTheHooksWaitOutARecorderThatNeverStarts) {
    auto *startup = new Startup(*window, ports());
    startup->start();
    // The splash covers the window from the start.
    auto *splash = window->findChild<QWidget *>(QString::fromLatin1(object_names::kSplash));
    ASSERT_NE(splash, nullptr);
    EXPECT_EQ(splash->accessibleName(), QStringLiteral("VelmorVPN"));
    EXPECT_TRUE(isSplashShown());

    // Runs the work that is ready without moving the virtual clock, which is why the steps up to
    // connectivity all carry the time 0.
    flush();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->minimumSize(), QSize(800, 600));
    // Where exactly the window manager puts the frame is its business; the size is ours.
    EXPECT_EQ(window->size(), Startup::windowGeometry(window->screen()->availableGeometry()).size());
    EXPECT_TRUE(splash->isVisible());
    EXPECT_EQ(splash->geometry(), window->centralWidget()->rect());
    // The root view is made last of these four, after the build-failure view that would have to
    // stand in for it.
    EXPECT_EQ(steps.mid(0, 4), (QStringList{"firstRun@0", "buildFailureView@0", "deviceProfile@0", "rootView@0"}));
    // After the first frame: connectivity, then the check, then both services side by side.
    EXPECT_EQ(steps.mid(4), (QStringList{"connectivity@0"}));
    scheduler.advance(100ms);
    flush();
    // Equal times for recorder and report service show that neither waits for the other.
    EXPECT_EQ(steps.mid(4), (QStringList{"connectivity@0", "securityCheck@100", "recorder@100", "reportService@100"}));
    EXPECT_EQ(console.count(QStringLiteral("Security validation failed: no pins")), 1);

    // Now at 100 + 4999 = 5099 ms, one millisecond before the recorder's 5 s, counted from its
    // start at 100, are over.
    scheduler.advance(4999ms);
    flush();
    EXPECT_FALSE(steps.contains(QStringLiteral("hooks@5100")));
    EXPECT_TRUE(breadcrumbs.empty());

    scheduler.advance(1ms);
    flush();
    // The hooks are the newest entry, and the count near the end of the test finds just one such
    // entry, so they cannot have run earlier as well.
    EXPECT_EQ(steps.last(), QStringLiteral("hooks@5100"));
    ASSERT_EQ(breadcrumbs.size(), 1u);
    EXPECT_EQ(breadcrumbs[0].category, QStringLiteral("app.init"));
    EXPECT_EQ(breadcrumbs[0].level, runtime::BreadcrumbLevel::warning);
    EXPECT_TRUE(breadcrumbs[0].message.startsWith(QStringLiteral("Crash recorder start timed out after 5s")));
    EXPECT_EQ(console.count(QStringLiteral("Crash recorder start timed out after 5s")), 1);

    // The splash deadline: 6 s after the root view started.
    scheduler.advance(899ms);
    // Now at 5100 + 899 = 5999 ms, the last millisecond with the splash still up.
    flush();
    EXPECT_TRUE(isSplashShown());
    scheduler.advance(1ms);
    flush();
    EXPECT_FALSE(isSplashShown());
    // The root view started at 0, so the deadline falls at exactly 6000 ms.
    EXPECT_EQ(steps.count(QStringLiteral("removeSplash@6000")), 1);
    EXPECT_EQ(steps.filter(QStringLiteral("hooks")).size(), 1);

    // The start's freed memory goes back a second after the splash has gone, once.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // the event loop's turn
    // The clock still stands at 6000 ms here: the splash is gone, but the one-second delay has not
    // passed.
    EXPECT_TRUE(steps.filter(QStringLiteral("releaseMemory")).isEmpty());
    scheduler.advance(1000ms);
    flush();
    EXPECT_EQ(steps.filter(QStringLiteral("releaseMemory")), QStringList{QStringLiteral("releaseMemory@7000")});
    // A further minute shows that the release is a single event and not a repeating timer.
    scheduler.advance(60s);
    flush();
    EXPECT_EQ(steps.filter(QStringLiteral("releaseMemory")).size(), 1);
}

TEST_F(StartupTest, NoFailingStepStopsTheStart) {
    Startup::Ports failing = ports();
    // None of these lambdas contains a co_ keyword, so they are plain functions: they throw when
    // called, before a Task exists, rather than when one is awaited. The start has to guard the
    // call itself as well as the wait.
    failing.firstRun = []() -> Task<void> { throw runtime::StateError(QStringLiteral("store broken")); };
    failing.initializeConnectivity = []() -> Task<void> { throw runtime::StateError(QStringLiteral("no netlink")); };
    failing.startCrashRecorder = []() -> Task<void> { throw runtime::StateError(QStringLiteral("read-only home")); };
    failing.startCrashReportService = []() -> Task<bool> { throw runtime::StateError(QStringLiteral("bad address")); };
    // The note comes before the throw, so the attempt and its time are recorded although the step
    // fails. The splash port below does the same.
    failing.installErrorHooks = [this] {
        note(QStringLiteral("hooks"));
        throw runtime::StateError(QStringLiteral("signal handlers"));
    };
    // Replaces the port that really removes the splash, so only the attempt at the deadline can be
    // checked here, not the splash itself.
    failing.removeSplash = [this] {
        note(QStringLiteral("removeSplash"));
        throw runtime::StateError(QStringLiteral("gone"));
    };
    auto *startup = new Startup(*window, failing);
    startup->start();
    testing::driveUntil([&] { return steps.contains(QStringLiteral("removeSplash@6000")); });

    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(steps.contains(QStringLiteral("rootView@0")));
    // The recorder fails at once instead of hanging, and connectivity no longer sleeps, so the
    // hooks follow at 0 and not after a 5 s time-out.
    EXPECT_TRUE(steps.contains(QStringLiteral("hooks@0")));
    for (const char *line :
         {"First-run check failed: store broken", "ConnectivityService init failed: no netlink",
          "Crash recorder start failed: read-only home", "Crash-report service start failed: bad address",
          "Installing the error hooks failed: signal handlers", "Removing the splash failed: gone"}) {
        // Exactly one line for each failure: none is swallowed and none is reported twice.
        EXPECT_EQ(console.count(QString::fromUtf8(line)), 1) << line;
    }
    // Of all these failures only the recorder's leaves a breadcrumb. Its message stays fixed, and
    // the error text travels in the data.
    ASSERT_EQ(breadcrumbs.size(), 1u);
    EXPECT_EQ(breadcrumbs[0].message, QStringLiteral("Crash recorder start failed"));
    EXPECT_TRUE(
        breadcrumbs[0].data.value(QStringLiteral("error")).toString().contains(QStringLiteral("read-only home")));
}

// Records what reaches the process's reporter.
class RecordingSink final : public runtime::ErrorReporter {
public:
    void addBreadcrumb(const runtime::Breadcrumb &breadcrumb) override { breadcrumbs.push_back(breadcrumb); }
    // Only the context is kept; the exception and the flag are dropped.
    void reportError(std::exception_ptr, const QString &context, bool) override { contexts << context; }

    std::vector<runtime::Breadcrumb> breadcrumbs;
    QStringList contexts;
};

// The process-wide hooks go back to none after each case.
class ErrorHooksTest : public ::testing::Test {
protected:
    // The installed reporter is the sink member, so it is unset here, before the members are
    // destroyed, and later tests in the process do not reach a dead object.
    ~ErrorHooksTest() override {
        runtime::setReporter(nullptr);
        build_failure::setFrameworkErrorHook({});
        Crashlytics::instance().attach(nullptr, nullptr);
    }

    testing::ConsoleCapture console;
    QTemporaryDir temporary;
    RecordingSink sink;
};

TEST_F(ErrorHooksTest, AStateDirectoryThatCannotBeMadeLeavesTheOtherHooksInstalled) {
    // A file where the state directory's parent should be: the directory cannot be made.
    const QString blocker = temporary.filePath(QStringLiteral("state"));
    QFile file(blocker);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // The path runs through a regular file, so making the directory fails whatever the user's
    // permissions are.
    CrashRecorder recorder(blocker + QStringLiteral("/velmorvpn"), QStringLiteral("1.0"));

    Startup::installErrorHooks(recorder, nullptr, sink);

    // Only the fixed start of the line is matched, as the reason after the colon comes from the
    // failure itself.
    EXPECT_EQ(console.count(QStringLiteral("Installing the fatal-signal handlers failed: ")), 1);
    // The reporter is the sink.
    runtime::reporter().addBreadcrumb(
        {QStringLiteral("app.init"), runtime::BreadcrumbLevel::info, QStringLiteral("started"), {}});
    ASSERT_EQ(sink.breadcrumbs.size(), 1u);
    EXPECT_EQ(sink.breadcrumbs[0].message, QStringLiteral("started"));
    // A failed build reaches the recorder through the framework-error hook.
    build_failure::installFallback();
    // guard() catches the throw and returns a replacement widget, which has no parent here and is
    // therefore owned by the unique_ptr.
    std::unique_ptr<QWidget> view(build_failure::guard(
        []() -> QWidget * { throw runtime::StateError(QStringLiteral("broken")); }, QStringLiteral("a view")));
    EXPECT_NE(qobject_cast<ReleaseErrorFallback *>(view.get()), nullptr);
    // The recorder has no directory to write to, so this complaint is the proof that the failed
    // build got as far as the recorder.
    EXPECT_EQ(console.count(QStringLiteral("Crash record not written")), 1);
}

TEST(StartupWindowTest, TheWindowOpensCentredAtItsSizeWithinTheScreen) {
    struct Case {
        QRect available;
        QRect expected;
    };
    // The size is 1280x720 cut to the screen, then centred: (1920 - 1280) / 2 = 320 and (1080 -
    // 720) / 2 = 180, plus the screen's own origin in the second case. In the last case the
    // 800x600 minimum wins, so the offsets turn negative: (640 - 800) / 2 = -80 and (480 - 600) /
    // 2 = -60.
    const std::vector<Case> cases = {
        {QRect(0, 0, 1920, 1080), QRect(320, 180, 1280, 720)},
        {QRect(100, 50, 1920, 1080), QRect(420, 230, 1280, 720)},
        {QRect(0, 0, 1024, 700), QRect(0, 0, 1024, 700)},
        // Never below the minimum, even on a smaller screen.
        {QRect(0, 0, 640, 480), QRect(-80, -60, 800, 600)},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Startup::windowGeometry(c.available), c.expected);
    }
}

} // namespace
} // namespace velmor
