// The environment host with the application of a session over fakes: spinner, application,
// error and Retry; a new session disposes everything the old one made; the language and the
// look follow the settings, the account and the desktop. The whole start over the same fakes:
// the splash on screen before anything is asked of the VPN service or the keyring.

#include "shell/environment_host.h"

#include "design/theme.h"
#include "l10n/app_localizations.h"
#include "navigation/navigator.h"
#include "runtime/errors.h"
#include "shell/session_view.h"
#include "shell/splash.h"
#include "shell/startup.h"
#include "support/shell_fixture.h"
#include "ui/common/localization_root.h"
#include "ui/common/route_pages.h"
#include "ui/object_names.h"

#include <QGuiApplication>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using shell_testing::FakeColorScheme;
using testing::flush;
using testing::runToEnd;

class EnvironmentHostTest : public shell_testing::ShellTest {
protected:
    ~EnvironmentHostTest() override {
        delete window;
        deleteLaterNow();
        flush();
    }

    // Each session's view over the test's factories and colour scheme.
    EnvironmentHost::SessionBuilder sessionBuilder() {
        return [this](EnvironmentController &controller, LocalizationRoot &localization, QWidget *parent) {
            return new SessionView(
                EnvironmentSession::current(), factories(),
                SessionView::Options{.controller = &controller, .localization = &localization, .colorScheme = &scheme},
                parent);
        };
    }

    void makeHost() {
        window = new QMainWindow();
        host = new EnvironmentHost(sessionBuilder(), EnvironmentHost::Dependencies{
                                                         .securityStartUp = [this]() -> runtime::Task<void> {
                                                             ++securityStarts;
                                                             co_await runtime::Scheduler::instance().sleep(1s);
                                                             if (securityFails) {
                                                                 throw runtime::StateError(QStringLiteral("no policy"));
                                                             }
                                                         },
                                                         .onEnvironmentReady = [this] { ++readyCalls; },
                                                     });
        window->setCentralWidget(host);
        window->resize(1000, 700);
        window->show();
        flush();
    }

    // Lets virtual time run for `limit`, as a user would wait.
    void waitFor(runtime::Duration limit) {
        const auto end = scheduler.monotonic() + limit;
        while (scheduler.monotonic() < end) {
            flush();
            scheduler.advance(50ms);
        }
        flush();
    }

    template<typename T>
    T *find(const char *name) const {
        return window->findChild<T *>(QString::fromLatin1(name));
    }
    bool spinnerShown() const {
        auto *spinner = find<QProgressBar>(object_names::kEnvironmentSpinner);
        return spinner && spinner->isVisible();
    }
    // The route of the page on show (screens that exist are no placeholders any more).
    QString shownRoute() const {
        if (!host || !host->sessionView() || !host->sessionView()->isVisible()) {
            return QString();
        }
        const Navigator *navigator = host->sessionView()->navigator();
        return navigator && navigator->currentPage() && navigator->currentPage()->isVisible()
                   ? navigator->currentRouteName()
                   : QString();
    }

    FakeColorScheme scheme;
    QMainWindow *window = nullptr;
    EnvironmentHost *host = nullptr;
    bool securityFails = false;
    int securityStarts = 0;
    int readyCalls = 0;
};

TEST_F(EnvironmentHostTest, SpinnerThenApplicationThenErrorAndRetryReplacesTheWholeSession) {
    securityFails = true;
    // The first transaction tears the (absent) profile down: slow enough to see the spinner.
    tunnel.nativeInitDelay = 200ms;
    makeHost();
    EXPECT_TRUE(spinnerShown());
    EXPECT_EQ(host->sessionView(), nullptr);

    // The transaction commits: the application of the new session, signed out on the welcome page.
    waitFor(500ms);
    ASSERT_NE(host->sessionView(), nullptr);
    EXPECT_TRUE(host->sessionView()->isVisible());
    EXPECT_FALSE(spinnerShown());
    EXPECT_EQ(shownRoute(), QStringLiteral("/welcome"));
    EXPECT_EQ(readyCalls, 1);
    const auto firstSession = host->sessionView()->scope().session();
    EXPECT_EQ(made_, (QStringList{"ThemeCubit", "SettingsCubit", "Api", "WireGuardCubit", "AuthCubit"}));
    // Every holder of the session, looked up from a view inside it.
    QWidget *page = host->sessionView()->navigator()->currentPage();
    EXPECT_EQ(lookup<ServersViewModel>(page), host->sessionView()->scope().serversViewModel());
    lookup<VpnViewModel>(page);
    lookup<AuthViewModel>(page);
    EXPECT_EQ(lookup<Api>(page), host->sessionView()->scope().api());
    EXPECT_THROW(lookup<Api>(window), runtime::StateError);
    EXPECT_EQ(EnvironmentHost::controllerOf(page), &host->controller());
    EXPECT_EQ(EnvironmentHost::controllerOf(window), nullptr);
    QPointer<SessionView> firstView = host->sessionView();

    // The security start-up of that session fails: its error replaces the application.
    waitFor(1s);
    EXPECT_EQ(host->shownMessage(), QStringLiteral("@environmentInitFailed"));
    auto *message = find<QLabel>(object_names::kEnvironmentError);
    auto *retry = find<QPushButton>(object_names::kEnvironmentRetry);
    ASSERT_TRUE(message && retry);
    EXPECT_TRUE(message->isVisible());
    EXPECT_EQ(message->text(), QStringLiteral("Could not initialize the selected environment. Please retry."));
    EXPECT_EQ(retry->text(), QStringLiteral("Retry"));
    EXPECT_EQ(retry->accessibleName(), QStringLiteral("Retry"));
    EXPECT_TRUE(retry->isEnabled());
    // Everything the old session made is closed once, innermost first; the backend client too.
    EXPECT_EQ(*closed, (QStringList{"ServersViewModel", "VpnViewModel", "AuthViewModel", "ServersCubit", "ThemeCubit",
                                    "AuthCubit", "WireGuardCubit", "SettingsCubit"}));
    ASSERT_FALSE(apis.empty());
    deleteLaterNow();
    EXPECT_TRUE(firstView.isNull());
    EXPECT_TRUE(apis.front().expired() || apis.front().lock()->isDisposed());

    // Retry: the error stays, Retry disabled, until the new transaction has committed.
    securityFails = false;
    prefs.writeDelay = 200ms; // the transaction persists its selection slowly
    retry->click();
    flush();
    EXPECT_FALSE(retry->isEnabled());
    EXPECT_TRUE(message->isVisible());
    waitFor(500ms);
    prefs.writeDelay = 0ms;
    ASSERT_NE(host->sessionView(), nullptr);
    EXPECT_NE(host->sessionView()->scope().session(), firstSession);
    EXPECT_FALSE(firstSession->isActive());
    EXPECT_EQ(shownRoute(), QStringLiteral("/welcome"));
    EXPECT_EQ(readyCalls, 2);
    waitFor(2s);
    EXPECT_EQ(host->shownMessage(), std::nullopt);
    EXPECT_NE(host->sessionView(), nullptr);
    EXPECT_EQ(securityStarts, 2);
    // Nothing of the new session was closed, nothing of the old one twice.
    EXPECT_EQ(closed->size(), 8);
}

TEST_F(EnvironmentHostTest, AFailedTransactionShowsItsErrorAndRetryRunsItAgain) {
    tunnel.nativeInitError =
        runtime::PlatformError(QStringLiteral("tunnel_start_failed"), QStringLiteral("the service failed"));
    makeHost();
    waitFor(500ms);
    EXPECT_EQ(host->shownMessage(), QStringLiteral("@environmentVpnStateInitFailed"));
    EXPECT_EQ(find<QLabel>(object_names::kEnvironmentError)->text(),
              QStringLiteral("Could not initialize VPN state. Please retry."));
    EXPECT_EQ(host->sessionView(), nullptr);
    EXPECT_EQ(readyCalls, 0);

    tunnel.nativeInitError.reset();
    tunnel.nativeInitDelay = 200ms;
    find<QPushButton>(object_names::kEnvironmentRetry)->click();
    flush();
    // The controller clears its error when it starts: the spinner again.
    EXPECT_TRUE(spinnerShown());
    waitFor(500ms);
    ASSERT_NE(host->sessionView(), nullptr);
    EXPECT_EQ(shownRoute(), QStringLiteral("/welcome"));
}

TEST_F(EnvironmentHostTest, TheChosenLanguageReachesEveryViewInPlace) {
    struct Case {
        const char *stem;
        Qt::LayoutDirection direction;
    };
    for (const Case c : {Case{"de", Qt::LeftToRight}, Case{"ar", Qt::RightToLeft}}) {
        SCOPED_TRACE(c.stem);
        prefs.values.insert(QStringLiteral("preferred_locale_code"), QString::fromLatin1(c.stem));
        makeHost();
        waitFor(500ms);
        ASSERT_NE(host->sessionView(), nullptr);
        const auto catalogue = lookupAppLocalizations(AppLocale(QString::fromLatin1(c.stem)));
        EXPECT_EQ(AppLocalizations::of()->commonRetryButton(), catalogue->commonRetryButton());
        // A view that was built in English reads its text again where it stands.
        EXPECT_EQ(find<QPushButton>(object_names::kEnvironmentRetry)->text(), catalogue->commonRetryButton());
        EXPECT_EQ(QGuiApplication::layoutDirection(), c.direction);
        delete window;
        window = nullptr;
        deleteLaterNow();
        flush();
        // Without the application the device's languages decide again.
        EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::LeftToRight);
    }
}

TEST_F(EnvironmentHostTest, TheLookFollowsTheSystemOnlyWhileSignedOutAndNotChosen) {
    scheme.setPrefersDark(false);
    makeHost();
    waitFor(500ms);
    ASSERT_NE(host->sessionView(), nullptr);
    // Signed out, nothing chosen: the desktop's light scheme.
    EXPECT_FALSE(design::isDarkApplied());
    scheme.setPrefersDark(true);
    flush();
    EXPECT_TRUE(design::isDarkApplied());

    // The user chooses light: that stands whatever the desktop says.
    auto theme = host->sessionView()->scope().themeCubit();
    runToEnd(theme->setTheme(AppTheme::light));
    flush();
    EXPECT_FALSE(design::isDarkApplied());
    scheme.setPrefersDark(true);
    flush();
    EXPECT_FALSE(design::isDarkApplied());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("VelmorVPN"));
}

// Notes what the VPN service and the keyring had been asked when the window first painted.
class FirstPaintProbe final : public QObject {
public:
    FirstPaintProbe(QWidget *window, std::function<void()> snapshot) : window_(window), snapshot_(std::move(snapshot)) {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~FirstPaintProbe() override { QCoreApplication::instance()->removeEventFilter(this); }

    QString painted; // the object name of the first widget painted in the window

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (painted.isEmpty() && event->type() == QEvent::Paint && watched->isWidgetType() &&
            static_cast<QWidget *>(watched)->window() == window_) {
            painted = watched->objectName().isEmpty() ? QString::fromLatin1(watched->metaObject()->className())
                                                      : watched->objectName();
            snapshot_();
        }
        return false;
    }

private:
    QWidget *window_;
    std::function<void()> snapshot_;
};

class FirstFrameTest : public EnvironmentHostTest {
protected:
    Startup::Ports ports() {
        return Startup::Ports{
            .firstRun = &Settings::clearKeychainOnFirstRun,
            .installBuildFailureView = [] {},
            .ensureDeviceProfile = [] {},
            .makeRootView = [this]() -> QWidget * {
                host = new EnvironmentHost(
                    sessionBuilder(),
                    EnvironmentHost::Dependencies{.securityStartUp = []() -> runtime::Task<void> { co_return; }});
                return host;
            },
            .removeSplash = &removeSplash,
            .initializeConnectivity = []() -> runtime::Task<void> { co_return; },
            .validateSecurityConfig = [] {},
            .startCrashRecorder = []() -> runtime::Task<void> { co_return; },
            .startCrashReportService = []() -> runtime::Task<bool> { co_return false; },
            .installErrorHooks = [] {},
            .addBreadcrumb = [](const runtime::Breadcrumb &) {},
        };
    }
};

TEST_F(FirstFrameTest, TheSplashIsOnScreenBeforeAnyStepWaitsAndTheStartGoesOnAsEachAnswers) {
    // Nothing answers before the test lets virtual time run: the preference store (the first-run
    // record), the VPN service and the keyring.
    prefs.writeDelay = 300ms;
    tunnel.nativeInitDelay = 2s;
    secure.readDelay = 500ms;
    window = new QMainWindow();
    QStringList asked{QStringLiteral("not painted")};
    FirstPaintProbe probe(window, [&] { asked = prefs.operations + tunnel.calls + secure.operations; });

    auto *startup = new Startup(*window, ports());
    startup->start();
    ASSERT_TRUE(
        testing::driveUntil([&] { return !probe.painted.isEmpty(); }, testing::DriveOptions{.autoAdvance = false}))
        << "no frame while the start-up waits";
    EXPECT_EQ(probe.painted, QString::fromLatin1(object_names::kSplash));
    EXPECT_EQ(asked, QStringList{});

    // After the frame: the first-run record, then the transaction asks the service, which keeps
    // it waiting under the splash.
    flush();
    EXPECT_EQ(host, nullptr);
    scheduler.advance(300ms);
    flush();
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(tunnel.calls.mid(0, 1), QStringList{QStringLiteral("nativeInit")});
    EXPECT_EQ(host->sessionView(), nullptr);
    EXPECT_TRUE(isSplashShown());

    // The service answers: the transaction goes on to the keyring, which keeps it waiting too.
    scheduler.advance(2s);
    for (int step = 0; step < 20 && secure.operations.isEmpty(); ++step) {
        flush();
        scheduler.advance(50ms);
    }
    flush();
    EXPECT_FALSE(secure.operations.isEmpty());
    EXPECT_EQ(host->sessionView(), nullptr);

    // The keyring answers: the application of the session, signed out, and the splash is gone.
    waitFor(3s);
    ASSERT_NE(host->sessionView(), nullptr);
    EXPECT_EQ(shownRoute(), QStringLiteral("/welcome"));
    EXPECT_FALSE(isSplashShown());
    EXPECT_TRUE(startup->postFrameStarted());
}

} // namespace
} // namespace velmor
