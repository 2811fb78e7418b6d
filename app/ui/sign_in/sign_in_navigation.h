#pragma once

#include "core/viewmodels/auth_viewmodel.h"
#include "runtime/liveness.h"
#include "runtime/state_holder.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

namespace velmor {

class Navigator;

// The one way from a completed sign-in to the main screen: every route goes and "/main" opens
// as the dashboard right after a sign-in, so going back never returns to a sign-in screen.
// Through the navigator of `context`, else the application's.
void openDashboardAfterSignIn(QWidget *context);
// The same on `navigator` itself.
void openDashboardAfterSignIn(Navigator &navigator);

// Whether the route that holds `context` is still in its navigator's history (it may be
// covered). True when `context` belongs to no route.
bool signInRouteActive(const QWidget *context);

// What a sign-in screen does when the account's status turns to success: while its route is
// still in the history, `beforeLeaving` (when given), then the dashboard. Only a change of the
// status counts, so a screen opened over a signed-in account does not leave by itself.
class SignInSuccessWatch {
public:
    SignInSuccessWatch(QWidget &screen, std::shared_ptr<runtime::StateHolder<AuthUiState>> account,
                       std::function<void()> beforeLeaving = {});
    ~SignInSuccessWatch();
    SignInSuccessWatch(const SignInSuccessWatch &) = delete;
    SignInSuccessWatch &operator=(const SignInSuccessWatch &) = delete;

private:
    QPointer<QWidget> screen_;
    std::function<void()> beforeLeaving_;
    runtime::Subscription subscription_;
    runtime::Liveness liveness_;
};

} // namespace velmor
