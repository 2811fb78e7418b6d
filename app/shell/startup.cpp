#include "shell/startup.h"

#include "analytics/crash_recorder.h"
#include "analytics/crash_report_client.h"
#include "analytics/crashlytics.h"
#include "config/app_environment.h"
#include "config/build_config.h"
#include "config/settings.h"
#include "core/device_profile.h"
#include "design/system_color_scheme.h"
#include "design/theme.h"
#include "runtime/errors.h"
#include "services/analytics/analytics.h"
#include "services/connectivity_service.h"
#include "shell/environment_host.h"
#include "shell/security_checks.h"
#include "shell/splash.h"
#include "ui/common/button_keys.h"
#include "ui/common/first_frame.h"
#include "ui/common/release_error_fallback.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velmor {

namespace {

void print(const QString &line) {
    qDebug().noquote() << line;
}

QString describe(std::exception_ptr error) {
    return runtime::describeException(error);
}

// The two crash-reporting services of the process: made with the first ports, kept for good.
struct CrashServices {
    static CrashServices &instance() {
        static CrashServices *services = new CrashServices();
        return *services;
    }

    CrashServices()
        : recorder(CrashRecorder::defaultDirectory(), QCoreApplication::applicationVersion()),
          client(CrashReportClient::Options{.dsn = QString::fromUtf8(build_config::kCrashReportDsn).trimmed(),
                                            .environment = environmentName(),
                                            .release = QCoreApplication::applicationVersion()}) {}

    static QString environmentName() {
        try {
            return AppEnvironment::resolve().crashReportEnvironment();
        } catch (...) {
            return QString();
        }
    }

    CrashRecorder recorder;
    CrashReportClient client;
    CrashReportingSink sink;
    bool reporting = false;
};

runtime::Task<bool> startReportService() {
    auto &services = CrashServices::instance();
    if (QString::fromUtf8(build_config::kCrashReportDsn).trimmed().isEmpty()) {
        print(QStringLiteral("Crash-report service off: no service address in this build"));
        co_return false;
    }
    services.reporting = services.client.start();
    if (services.reporting) {
        services.client.addBreadcrumb({QStringLiteral("app.init"),
                                       runtime::BreadcrumbLevel::info,
                                       QStringLiteral("Crash-report service initialized"),
                                       {}});
    }
    const bool running = services.reporting;
    co_return running;
}

runtime::Task<void> reportEarlierCrashesOnce() {
    auto &services = CrashServices::instance();
    co_await reportEarlierCrashes(services.recorder, services.client);
}

void installHooks() {
    auto &services = CrashServices::instance();
    Startup::installErrorHooks(services.recorder, services.reporting ? &services.client : nullptr, services.sink);
    if (services.reporting) {
        // What the runs before this one could not send as they died.
        runtime::spawn(reportEarlierCrashesOnce(), QStringLiteral("earlier crashes"));
    }
}

} // namespace

Startup::Ports Startup::platformPorts() {
    Ports ports;
    ports.firstRun = &Settings::clearKeychainOnFirstRun;
    ports.installBuildFailureView = &build_failure::installFallback;
    ports.ensureDeviceProfile = &DeviceProfile::ensureInitialized;
    ports.makeRootView = []() -> QWidget * {
        EnvironmentHost::Dependencies dependencies;
        // The daily usage ping starts with the first ready environment (later calls join it).
        dependencies.onEnvironmentReady = [] {
            runtime::spawn(Analytics::instance().start(), QStringLiteral("usage ping"));
        };
        return new EnvironmentHost(EnvironmentHost::defaultBuilder(), std::move(dependencies));
    };
    ports.removeSplash = &removeSplash;
    ports.releaseFreedMemory = [] {
#if defined(__GLIBC__)
        // Freed blocks below the heap's top stay with the process until trimmed.
        malloc_trim(0);
#endif
    };
    ports.initializeConnectivity = [] { return ConnectivityService::instance().initialize(); };
    ports.validateSecurityConfig = [] {
        SecurityChecks::validateSecurityConfig(AppEnvironment::effectiveBackendBaseUrl());
    };
    ports.startCrashRecorder = [] { return CrashServices::instance().recorder.start(); };
    ports.startCrashReportService = &startReportService;
    ports.installErrorHooks = &installHooks;
    ports.addBreadcrumb = [](const runtime::Breadcrumb &breadcrumb) {
        CrashServices::instance().client.addBreadcrumb(breadcrumb);
    };
    return ports;
}

Startup::Startup(QMainWindow &window, Ports ports) : QObject(&window), window_(&window), ports_(std::move(ports)) {}

Startup::~Startup() = default;

void Startup::start() {
    // The desktop palette's look for the splash: the portal's answer may take long.
    design::applyTheme(design::platformPaletteIsDark());
    // Enter presses a focused button on every page, not only in dialogs.
    if (auto *application = qobject_cast<QApplication *>(QCoreApplication::instance())) {
        installButtonKeys(*application);
    }
    // 1. The splash covers the window until the gate or the deadline removes it. There is no
    // launch screen of the platform: the window itself shows the splash, before anything that
    // may wait on the session bus, the keyring or the VPN service has started.
    root_ = new QWidget();
    root_->setObjectName(QStringLiteral("libraryRoot"));
    auto *layout = new QVBoxLayout(root_);
    layout->setContentsMargins(0, 0, 0, 0);
    window_->setCentralWidget(root_);
    auto *splash = new SplashPage(root_);
    // What the start built and dropped (pages, images, parsed texts) leaves a heap the idle
    // window does not need; once the first screen has replaced the splash, it goes back.
    connect(splash, &QObject::destroyed, this, [this] {
        if (ports_.releaseFreedMemory) {
            memoryReleaseTimer_ =
                runtime::Scheduler::instance().schedule(kMemoryReleaseDelay, ports_.releaseFreedMemory);
        }
    });
    setUpWindow();
    runAfterWindowPainted(window_, [this] {
        if (!stepsStarted_) {
            stepsStarted_ = true;
            runtime::spawn(runSteps(), QStringLiteral("start-up"));
        }
    });
}

runtime::Task<void> Startup::runSteps() {
    const QPointer<Startup> alive(this);
    if (ports_.admit) {
        bool admitted = true;
        try {
            admitted = co_await ports_.admit();
        } catch (...) {
            print(QStringLiteral("Admitting the start failed: ") + describe(std::current_exception()));
        }
        if (!admitted || !alive || !window_) {
            co_return;
        }
    }
    // Until an account state decides, the desktop's scheme gives the look; from now on the
    // desktop's "enable animations" setting switches the app's motion.
    design::applyTheme(design::SystemColorScheme::instance().prefersDark());
    (void)design::SystemAnimations::instance();
    // 2. The first-run record.
    try {
        co_await ports_.firstRun();
    } catch (...) {
        print(QStringLiteral("First-run check failed: ") + describe(std::current_exception()));
    }
    if (!alive || !window_) {
        co_return;
    }
    // 3. Views that fail to build show the fallback from now on.
    ports_.installBuildFailureView();
    // 4. The window was set up and shown with the splash.
    // 5. The form factor, before the first view.
    ports_.ensureDeviceProfile();
    // 6. The work after the first frame (drawn already: it follows the root view's start).
    runAfterWindowPainted(window_, [this] {
        if (!postFrameStarted_) {
            postFrameStarted_ = true;
            runtime::spawn(postFrame(ports_), QStringLiteral("start-up after the first frame"));
        }
    });
    // 7. The root view.
    if (QWidget *view = ports_.makeRootView()) {
        root_->layout()->addWidget(view);
        for (QObject *child : root_->children()) {
            if (auto *splash = qobject_cast<SplashPage *>(child)) {
                splash->raise();
            }
        }
    }
    // 8. The splash goes at the latest after its deadline.
    auto removeSplash = ports_.removeSplash;
    splashTimer_ = runtime::Scheduler::instance().schedule(kSplashDeadline, [removeSplash] {
        try {
            removeSplash();
        } catch (...) {
            print(QStringLiteral("Removing the splash failed: ") + describe(std::current_exception()));
        }
    });
}

void Startup::setUpWindow() {
    try {
        QMainWindow &window = *window_;
        window.setMinimumSize(design::kLeastWindowSize);
        if (window.isVisible()) {
            // The host program showed it with its splash, in place. Activating it again would
            // take the focus a later start hands back to the first window (X ignores a focus
            // request older than the last focus change).
            return;
        }
        const QScreen *screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
        if (!screen) {
            throw runtime::StateError(QStringLiteral("no screen"));
        }
        window.setGeometry(windowGeometry(screen->availableGeometry()));
        window.show();
        window.raise();
        window.activateWindow();
    } catch (...) {
        print(QStringLiteral("Window manager init failed: ") + describe(std::current_exception()));
    }
}

runtime::Task<void> Startup::postFrame(Ports ports) {
    // 1. Connectivity.
    try {
        co_await ports.initializeConnectivity();
    } catch (...) {
        print(QStringLiteral("ConnectivityService init failed: ") + describe(std::current_exception()));
    }
    // 2. The build's configuration.
    try {
        ports.validateSecurityConfig();
    } catch (...) {
        print(QStringLiteral("Security validation failed: ") + describe(std::current_exception()));
    }
    // 3. Both crash-reporting services, side by side; neither can stop the other.
    std::vector<runtime::Task<void>> starts;
    starts.push_back(startRecorderGuarded(ports));
    starts.push_back(startReportServiceGuarded(ports));
    co_await runtime::whenAll(std::move(starts));
    // 4. The error hooks, in one guarded step.
    try {
        ports.installErrorHooks();
    } catch (...) {
        print(QStringLiteral("Installing the error hooks failed: ") + describe(std::current_exception()));
    }
}

void Startup::installErrorHooks(CrashRecorder &recorder, CrashReportClient *client, runtime::ErrorReporter &sink) {
    // Each hook on its own: a state directory that cannot be written costs the signal handlers,
    // never the reports that could still reach the service.
    const auto step = [](const QString &what, const std::function<void()> &install) {
        try {
            install();
        } catch (...) {
            print(QStringLiteral("Installing the %1 failed: %2").arg(what, describe(std::current_exception())));
        }
    };
    step(QStringLiteral("crash reporting"), [&] { Crashlytics::instance().attach(&recorder, client); });
    step(QStringLiteral("fatal-signal handlers"), [&] { recorder.installFatalSignalHandlers(); });
    step(QStringLiteral("framework-error hook"), [] {
        build_failure::setFrameworkErrorHook(
            [](const FrameworkErrorDetails &details) { Crashlytics::instance().errorFramework(details); });
    });
    step(QStringLiteral("error reporter"), [&] { runtime::setReporter(&sink); });
}

runtime::Task<void> Startup::startRecorderGuarded(Ports ports) {
    auto addBreadcrumb = ports.addBreadcrumb;
    try {
        co_await runtime::withTimeout(ports.startCrashRecorder(), kCrashRecorderStartLimit);
    } catch (const runtime::TimeoutError &) {
        const QString text =
            QStringLiteral("Crash recorder start timed out after 5s (offline?); the app continues without waiting");
        print(text);
        addBreadcrumb({QStringLiteral("app.init"), runtime::BreadcrumbLevel::warning, text, {}});
    } catch (...) {
        const QString text = describe(std::current_exception());
        addBreadcrumb({QStringLiteral("app.init"),
                       runtime::BreadcrumbLevel::warning,
                       QStringLiteral("Crash recorder start failed"),
                       {{QStringLiteral("error"), text}}});
        print(QStringLiteral("Crash recorder start failed: ") + text);
    }
}

runtime::Task<void> Startup::startReportServiceGuarded(Ports ports) {
    try {
        co_await ports.startCrashReportService();
    } catch (...) {
        print(QStringLiteral("Crash-report service start failed: ") + describe(std::current_exception()));
    }
}

} // namespace velmor
