#pragma once

#include "design/brand.h"

#include "runtime/async.h"
#include "runtime/reporting.h"
#include "runtime/scheduler.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class QMainWindow;
class QWidget;

namespace velmor {

class CrashRecorder;
class CrashReportClient;

// The library's start: the window with the splash first; once it has painted, the steps that may
// wait (first-run record, root view) and then the connectivity monitor, the build-configuration
// check and crash reporting. No step that fails
// stops the start: its failure is printed and the next step runs.
class Startup : public QObject {
    Q_OBJECT
public:
    static constexpr runtime::Duration kSplashDeadline{6000};
    static constexpr runtime::Duration kCrashRecorderStartLimit{5000};
    // After the splash has gone: the start's transient memory goes back to the system then.
    static constexpr runtime::Duration kMemoryReleaseDelay{1000};

    // What the start calls; the product's platform when absent.
    struct Ports {
        // Once the splash is on screen, before any step: whether this process goes on (none: it
        // does). The host's single-instance claim, which waits on the session bus.
        std::function<runtime::Task<bool>()> admit;
        std::function<runtime::Task<void>()> firstRun;
        std::function<void()> installBuildFailureView;
        std::function<void()> ensureDeviceProfile;
        // The root view of the library, shown inside the window.
        std::function<QWidget *()> makeRootView;
        std::function<void()> removeSplash;
        // Hands memory the start freed, but the allocator kept, back to the system.
        std::function<void()> releaseFreedMemory;
        // After the first frame.
        std::function<runtime::Task<void>()> initializeConnectivity;
        std::function<void()> validateSecurityConfig;
        std::function<runtime::Task<void>()> startCrashRecorder;
        // Returns whether the crash-report service runs (false: it is off).
        std::function<runtime::Task<bool>()> startCrashReportService;
        std::function<void()> installErrorHooks;
        // Breadcrumbs of the start itself, kept for the crash-report service.
        std::function<void(const runtime::Breadcrumb &)> addBreadcrumb;
    };

    // The product's ports.
    static Ports platformPorts();

    Startup(QMainWindow &window, Ports ports);
    ~Startup() override;

    // Shows the window with the splash; the steps run on the event loop once it has painted.
    void start();

    // Where the window opens on a screen whose free area is `available` (where the host program
    // put it for its first frame).
    static QRect windowGeometry(const QRect &available) { return design::startWindowGeometry(available); }

    bool postFrameStarted() const { return postFrameStarted_; }

    // The process's error hooks, each installed on its own (a failure is printed, the rest go
    // on): reports to `recorder` and `client` (null: none), the recorder's fatal-signal
    // handlers, the framework-error hook and `sink` as the reporter.
    static void installErrorHooks(CrashRecorder &recorder, CrashReportClient *client, runtime::ErrorReporter &sink);

private:
    runtime::Task<void> runSteps();
    // Hold only copies of the ports: the window (and this object) may go while they wait.
    static runtime::Task<void> postFrame(Ports ports);
    static runtime::Task<void> startRecorderGuarded(Ports ports);
    static runtime::Task<void> startReportServiceGuarded(Ports ports);
    void setUpWindow();

    QPointer<QMainWindow> window_;
    Ports ports_;
    QWidget *root_ = nullptr;
    runtime::Timer splashTimer_;
    runtime::Timer memoryReleaseTimer_;
    bool stepsStarted_ = false;
    bool postFrameStarted_ = false;
};

} // namespace velmor
