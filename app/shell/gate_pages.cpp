/*
 * Connects the two start gates to widgets. Each page shows a spinner, fills a Ports structure with
 * callbacks over the session's cubits and itself, and calls the gate's start() after its first
 * frame. The gate then decides and answers through the ports, which navigate away or, for the main
 * gate, swap the spinner for the main screen. The page is reached through a QPointer and the
 * engine through a weak pointer, so a late callback finds them gone instead of keeping them alive.
 */
#include "shell/gate_pages.h"

#include "blocs/auth/auth_cubit.h"
#include "blocs/wire_guard/wire_guard_cubit.h"
#include "config/settings.h"
#include "navigation/email_sign_in.h"
#include "navigation/navigator.h"
#include "navigation/route_names.h"
#include "navigation/session_scope.h"
#include "runtime/errors.h"
#include "shell/splash.h"
#include "ui/common/first_frame.h"
#include "ui/common/release_error_fallback.h"
#include "ui/main/main_screen.h"
#include "ui/object_names.h"

#include <QDebug>
#include <QPointer>
#include <QVBoxLayout>

namespace velmor {

namespace {

void print(const QString &line) {
    qDebug().noquote() << line;
}

// Gives the engine ports a task that finishes at once, because the gate spawns or awaits whatever
// they return, even after the engine has been released.
runtime::Task<void> nothingToDo() {
    co_return;
}

} // namespace

AuthGatePage::AuthGatePage(SessionScope &scope, QWidget *parent)
    : ProgressPage(QString::fromLatin1(object_names::kAuthGateSpinner), parent) {
    const auto auth = scope.authCubit();
    // Held weakly so that the gate's callbacks do not prolong the engine's life; each call has to
    // lock it again.
    const std::weak_ptr<WireGuardCubit> engine = scope.wireGuardCubit();
    const auto settings = auth->settings();
    // Becomes null when the page is destroyed. The isShown port therefore reports that the page
    // object still exists, not that it is visible on the screen.
    QPointer<AuthGatePage> self(this);
    gate_ = std::make_unique<AuthGate>(AuthGate::Ports{
        .auth = auth,
        .session = scope.session(),
        .deferredInitialize = [engine]() -> runtime::Task<void> {
            if (auto held = engine.lock()) {
                return held->deferredInitialize();
            }
            return nothingToDo();
        },
        .connectOnLaunch = [engine]() -> runtime::Task<void> {
            if (auto held = engine.lock()) {
                return held->connectOnLaunch();
            }
            return nothingToDo();
        },
        .autoConnectEnabled = [settings] { return settings->getAutoConnectEnabled(); },
        .vpnProfileSetUp = [settings] { return settings->hasCompletedVpnProfileSetup(); },
        .isShown = [self] { return !self.isNull(); },
        .navigate =
            [self](const QString &route) {
                if (self) {
                    self->navigate(route);
                }
            },
        .openConfirmEmailSignIn =
            [self](const QString &email, const QString &returnRoute) {
                if (self) {
                    self->openEmailSignIn(email, returnRoute);
                }
            },
        .removeSplash = &removeSplash,
    });
    // The lambda uses a raw this, which relies on runAfterFirstFrame dropping the callback when
    // the page is destroyed first.
    runAfterFirstFrame(this, [this] { gate_->start(); });
}

AuthGatePage::~AuthGatePage() = default;

// Tries two navigators in turn. A missing navigator above the page is thrown as an error so that
// it takes the same path as a failing replaceRoute(): the reason is printed and the application's
// navigator gets its turn. When that one is null or throws as well, the page stays where it is and
// only the printed lines tell of it; no exception leaves this method.
void AuthGatePage::navigate(const QString &route) {
    try {
        Navigator *own = Navigator::of(this);
        if (!own) {
            throw runtime::StateError(QStringLiteral("no navigator above the gate"));
        }
        own->replaceRoute(this, route);
        return;
    } catch (...) {
        print(QStringLiteral("_AuthGate: context navigator failed for %1: %2")
                  .arg(route, runtime::describeException(std::current_exception())));
    }
    try {
        if (Navigator *global = appNavigatorKey()->currentState()) {
            global->replace(route);
            return;
        }
        print(QStringLiteral("_AuthGate: appNavigatorKey.currentState was null for %1").arg(route));
    } catch (...) {
        print(QStringLiteral("_AuthGate: global navigator failed for %1: %2")
                  .arg(route, runtime::describeException(std::current_exception())));
    }
    print(QStringLiteral("_AuthGate: navigation to %1 failed via all methods").arg(route));
}

// Looks for a navigator in the same order as navigate(), but without a try block: an exception
// from opening the sign-in passes to the caller.
void AuthGatePage::openEmailSignIn(const QString &email, const QString &returnRoute) {
    Navigator *navigator = Navigator::of(this);
    if (!navigator) {
        navigator = appNavigatorKey()->currentState();
    }
    if (!navigator) {
        print(QStringLiteral("_AuthGate: no navigator for the email sign-in"));
        return;
    }
    openConfirmEmailSignIn(*navigator, email, returnRoute);
}

MainGatePage::MainGatePage(SessionScope &scope, QWidget *parent, ScreenMaker makeScreen)
    : QWidget(parent),
      makeScreen_(std::move(makeScreen)),
      progress_(new ProgressPage(QString::fromLatin1(object_names::kMainGateSpinner), this)) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(progress_);
    const auto settings = scope.authCubit()->settings();
    QPointer<MainGatePage> self(this);
    // The flag read may throw here; MainGate::start() catches it.
    gate_ = std::make_unique<MainGate>(MainGate::Ports{
        .vpnProfileSetUp = [settings] { return settings->hasCompletedVpnProfileSetup(); },
        .isShown = [self] { return !self.isNull(); },
        .showMainScreen =
            [self] {
                if (self) {
                    self->showMainScreen();
                }
            },
        .replaceRoute =
            [self](const QString &route) {
                if (!self) {
                    return;
                }
                // Tries only the navigator above the page. When there is none, or it throws, a
                // line is printed and the spinner remains.
                try {
                    if (Navigator *navigator = Navigator::of(self)) {
                        navigator->replaceRoute(self, route);
                        return;
                    }
                    print(QStringLiteral("_MainGate: no navigator for %1").arg(route));
                } catch (...) {
                    print(QStringLiteral("_MainGate: navigation to %1 failed: %2")
                              .arg(route, runtime::describeException(std::current_exception())));
                }
            },
    });
    runAfterFirstFrame(this, [this] { gate_->start(); });
}

MainGatePage::~MainGatePage() = default;

// Already true while the main screen is being built, since MainGate sets its flag before it calls
// showMainScreen().
bool MainGatePage::isReady() const {
    return gate_->isReady();
}

void MainGatePage::showMainScreen() {
    // Built before the spinner goes: a screen that fails to build leaves the fallback, not a
    // blank page.
    QWidget *screen = build_failure::guard([this] { return makeMainScreen(); }, QStringLiteral("the main screen"));
    // removeWidget() only takes the spinner out of the layout and leaves it a child of the page,
    // so it has to be deleted separately; deleteLater() does that on a later turn of the loop.
    layout()->removeWidget(progress_);
    progress_->deleteLater();
    layout()->addWidget(screen);
}

QWidget *MainGatePage::makeMainScreen() {
    return makeScreen_ ? makeScreen_(this) : new MainScreen(this);
}

} // namespace velmor
