#include "ui/settings/sign_out_action.h"

#include "blocs/auth/auth_cubit.h"
#include "config/settings.h"
#include "l10n/app_localizations.h"
#include "navigation/overlay_host.h"
#include "runtime/errors.h"
#include "ui/common/toast.h"
#include "util/log.h"

namespace velmor {

SignOutAction SignOutAction::of(std::weak_ptr<AuthCubit> auth) {
    SignOutAction action;
    action.logOut = [auth]() -> runtime::Task<void> {
        if (const auto held = auth.lock()) {
            co_await held->logOut();
        }
    };
    action.accountStillActive = [auth] {
        const auto held = auth.lock();
        return held && !held->isClosed() && held->settings()->owner()->isActive() && held->state().loggedIn;
    };
    return action;
}

runtime::Task<void> runSignOut(QPointer<QWidget> context, SignOutAction action) {
    std::exception_ptr failure;
    try {
        co_await action.logOut();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_return;
    }
    log::l(QStringLiteral("SignOut"), QStringLiteral("sign-out failed"), runtime::describeException(failure));
    // A sign-out whose session has ended meanwhile has nothing left to retry.
    if (context && OverlayHost::of(context) && action.accountStillActive && action.accountStillActive()) {
        (void)showToast(context, AppLocalizations::of()->settingsSignOutFailed());
    }
}

} // namespace velmor
