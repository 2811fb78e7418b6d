/*
 * Takes the user from a completed sign-in to the main screen and watches an account for that
 * moment. SignInSuccessWatch compares each reported status with the last one, checks that its
 * screen's route is still in the history, and then calls openDashboardAfterSignIn, which replaces
 * the navigator's history.
 */
#include "ui/sign_in/sign_in_navigation.h"

#include "core/viewmodels/auth_viewmodel.h"
#include "navigation/navigator.h"
#include "navigation/route_names.h"

#include <QDebug>

namespace velmor {

void openDashboardAfterSignIn(QWidget *context) {
    Navigator *navigator = Navigator::of(context);
    if (!navigator) {
        navigator = appNavigatorKey()->currentState();
    }
    if (!navigator) {
        qDebug().noquote() << "openDashboardAfterSignIn: no navigator";
        return;
    }
    openDashboardAfterSignIn(*navigator);
}

void openDashboardAfterSignIn(Navigator &navigator) {
    navigator.replaceAll(QString::fromLatin1(routes::kMain), MainScreenArguments{.afterSignIn = true});
}

bool signInRouteActive(const QWidget *context) {
    const Navigator *navigator = Navigator::of(context);
    return !navigator || navigator->hasRoute(context);
}

SignInSuccessWatch::SignInSuccessWatch(QWidget &screen, std::shared_ptr<runtime::StateHolder<AuthUiState>> account,
                                       std::function<void()> beforeLeaving)
    : screen_(&screen),
      beforeLeaving_(std::move(beforeLeaving)) {
    if (!account) {
        return;
    }
    const runtime::LivenessGuard alive = liveness_.guard();
    // Starts at the status the account has now and is shared with the listener. From success,
    // another success is dropped, while a different status followed by success opens the
    // dashboard.
    auto last = std::make_shared<AuthStatus>(account->state().status);
    subscription_ = account->listen([this, alive, last](const AuthUiState &state) {
        if (!alive || state.status == *last) {
            return;
        }
        *last = state.status;
        QWidget *screen = screen_.data();
        if (state.status != AuthStatus::success || !screen || !signInRouteActive(screen)) {
            return;
        }
        if (beforeLeaving_) {
            beforeLeaving_();
        }
        openDashboardAfterSignIn(screen);
    });
}

SignInSuccessWatch::~SignInSuccessWatch() {
    liveness_.revoke();
    subscription_.cancel();
}

} // namespace velmor
