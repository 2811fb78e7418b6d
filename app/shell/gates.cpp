/*
 * Chooses the first route after start from the account state and the VPN-profile flag, and reaches
 * widgets only through the ports. In AuthGate two events compete: the account state becoming
 * initialized and a timer of kWait. Whichever decides first sets navigated_, and the other then
 * does nothing. start() only spawns the restore; its outcome arrives through the subscription made
 * in the constructor. MainGate has no such wait and decides within its start().
 */
#include "shell/gates.h"

#include "blocs/auth/auth_cubit.h"
#include "config/environment_session.h"
#include "navigation/route_names.h"
#include "runtime/errors.h"
#include "runtime/reporting.h"
#include "shell/platform_capabilities.h"

#include <QDebug>

namespace velmor {

namespace {

void print(const QString &line) {
    qDebug().noquote() << line;
}

void navigationBreadcrumb(const QString &message, runtime::BreadcrumbLevel level = runtime::BreadcrumbLevel::info) {
    runtime::reporter().addBreadcrumb({QStringLiteral("app.nav"), level, message, {}});
}

QString describe(std::exception_ptr error) {
    return runtime::describeException(error);
}

} // namespace

AuthGate::AuthGate(Ports ports) : ports_(std::move(ports)) {
    // Both callbacks below carry a raw this, so each tests the guard before using it.
    const runtime::LivenessGuard alive = liveness_.guard();
    timer_ = runtime::Scheduler::instance().schedule(kWait, [this, alive] {
        if (alive) {
            onTimer();
        }
    });
    // Read before listening, so that onAuthState() can recognise the change from false to true.
    lastInitialized_ = ports_.auth->state().initialized;
    subscription_ = ports_.auth->listen([this, alive](const AuthCubitState &state) {
        if (alive) {
            onAuthState(state);
        }
    });
}

AuthGate::~AuthGate() = default;

bool AuthGate::sessionActive() const {
    return ports_.session && ports_.session->isActive();
}

void AuthGate::start() {
    if (!ports_.isShown() || !sessionActive()) {
        return;
    }
    runtime::spawn(ports_.auth->initialize(), QStringLiteral("AuthGate initialize"));
}

// Fires kWait after construction and rearms itself while a restore is running. If the account
// state becomes initialized 9 s after construction, with the restore running until then, this
// fires at 4 s and 8 s and rearms both times; onAuthState() then cancels the wait due at 12 s.
void AuthGate::onTimer() {
    if (navigated_ || !ports_.isShown()) {
        return;
    }
    if (ports_.auth->initializing()) {
        // The restore may take longer than the wait: never leave while it runs.
        const runtime::LivenessGuard alive = liveness_.guard();
        timer_ = runtime::Scheduler::instance().schedule(kWait, [this, alive] {
            if (alive) {
                onTimer();
            }
        });
        return;
    }
    const QString route = routes::signedOutStartRoute();
    navigationBreadcrumb(QStringLiteral("Auth gate timed out"), runtime::BreadcrumbLevel::warning);
    print(QStringLiteral("AuthGate: initialization timed out after 4s, proceeding to welcome"));
    ports_.removeSplash();
    // Set before go(), which may still decline because the page is gone or the session is no
    // longer active. The gate makes no second attempt in that case.
    navigated_ = true;
    go(route);
}

// Acts only on the step from not initialized to initialized: of three states with false, false,
// true it acts on the third. The timer and the subscription end there, even if the timer has
// already led the user away.
void AuthGate::onAuthState(const AuthCubitState &state) {
    const bool becameInitialized = state.initialized && !lastInitialized_;
    lastInitialized_ = state.initialized;
    if (!becameInitialized) {
        return;
    }
    timer_.cancel();
    subscription_.cancel();
    if (navigated_) {
        return;
    }
    // A failure to remove the splash must not keep the user on the gate, so it is printed and the
    // navigation goes on.
    try {
        ports_.removeSplash();
    } catch (...) {
        print(QStringLiteral("AuthGate: removing the splash failed: ") + describe(std::current_exception()));
    }
    navigated_ = true;
    if (state.loggedIn) {
        proceedSignedIn();
    } else {
        proceedSignedOut(state);
    }
}

// The engine start and the auto-connect are spawned, not awaited, so the route change does not
// wait for either to finish.
void AuthGate::proceedSignedIn() {
    runtime::spawn(ports_.deferredInitialize(), QStringLiteral("AuthGate deferred engine start"));
    runtime::spawn(autoConnect(), QStringLiteral("AuthGate auto-connect"));

    // Stays the main route when the flag cannot be read. MainGate reads the flag again there and
    // also treats a failed read as passed.
    QString route = QString::fromLatin1(routes::kMain);
    if (PlatformCapabilities::requiresVpnProfilePrompt) {
        try {
            if (!ports_.vpnProfileSetUp()) {
                route = QString::fromLatin1(routes::kVpnProfileOnboarding);
            }
        } catch (...) {
            print(QStringLiteral("_AuthGate: failed to read VPN profile flag: ") + describe(std::current_exception()));
        }
    }
    navigationBreadcrumb(QStringLiteral("Navigating to %1 (logged in)").arg(route));
    go(route);
}

runtime::Task<void> AuthGate::autoConnect() {
    // Only what the wait needs: the gate may be gone when the connect ends.
    auto enabled = ports_.autoConnectEnabled;
    auto connect = ports_.connectOnLaunch;
    // The preference is read inside the try because that read may throw as well as the connect.
    try {
        if (enabled()) {
            co_await connect();
        }
    } catch (...) {
        print(QStringLiteral("_AuthGate: auto-connect failed: ") + describe(std::current_exception()));
    }
}

void AuthGate::proceedSignedOut(const AuthCubitState &state) {
    const QString start = routes::signedOutStartRoute();
    // The e-mail sign-in does not pass through go(), so the checks that go() makes are repeated
    // here. If one of them fails, the call to go() below stops for the same reason.
    if (ports_.isShown() && state.emailToConfirm && sessionActive()) {
        navigationBreadcrumb(QStringLiteral("Navigating to the email sign-in (email not confirmed)"));
        ports_.openConfirmEmailSignIn(*state.emailToConfirm, routes::signedOutReturnRoute());
        return;
    }
    navigationBreadcrumb(QStringLiteral("Navigating to %1 (not logged in)").arg(start));
    go(start);
}

void AuthGate::go(const QString &route) {
    if (!ports_.isShown() || !sessionActive()) {
        return;
    }
    ports_.navigate(route);
}

void MainGate::start() {
    // Starts as true so that a platform without the prompt, or a flag that cannot be read, leads
    // to the main screen and not into the onboarding.
    bool completed = true;
    if (PlatformCapabilities::requiresVpnProfilePrompt) {
        try {
            completed = ports_.vpnProfileSetUp();
        } catch (...) {
            print(QStringLiteral("_MainGate: failed to read VPN profile flag: ") + describe(std::current_exception()));
        }
    }
    if (!ports_.isShown()) {
        return;
    }
    if (completed) {
        ready_ = true;
        ports_.showMainScreen();
        return;
    }
    navigationBreadcrumb(QStringLiteral("Redirecting to VPN profile onboarding from _MainGate"));
    ports_.replaceRoute(QString::fromLatin1(routes::kVpnProfileOnboarding));
}

} // namespace velmor
