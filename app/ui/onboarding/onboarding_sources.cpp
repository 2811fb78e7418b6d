// Where the onboarding screens find the session's engine, settings and the application's
// services when the route table builds them.

#include "blocs/wire_guard/wire_guard_cubit.h"
#include "config/settings.h"
#include "navigation/session_scope.h"
#include "services/analytics/analytics.h"
#include "services/app_lifecycle.h"
#include "ui/dashboard/connection_dialogs.h"
#include "ui/onboarding/notification_permission_screen.h"
#include "ui/onboarding/vpn_permission_screen.h"
#include "ui/onboarding/welcome_screen.h"

namespace velmor {

// Finds the engine through the widget's place in the tree and takes the settings from that engine,
// so the request and the stored flag belong to the same session.
VpnPermissionScreen::Sources VpnPermissionScreen::Sources::of(const QWidget *context) {
    const auto engine = lookup<WireGuardCubit>(context);
    const std::shared_ptr<Settings> settings = engine->settings();
    // The request closure holds the engine weakly; sources.engine is the strong reference.
    const std::weak_ptr<WireGuardCubit> weakEngine = engine;
    Sources sources;
    sources.engine = engine;
    sources.requestProfile = [weakEngine]() -> runtime::Task<VpnProfileRequest> {
        // The locked pointer lives in the coroutine's frame, so the engine stays alive until the
        // awaited request ends, even if the screen is gone by then.
        if (auto held = weakEngine.lock()) {
            co_return co_await held->requestVpnProfilePermission();
        }
        // With the engine already gone there is nothing to ask, and the caller gets an ordinary
        // refusal instead of an exception.
        co_return VpnProfileRequest::notAdded;
    };
    sources.storeProfileSetUp = [settings] { return settings->setHasCompletedVpnProfileSetup(); };
    // The dashboard's dialog: another VPN is the same problem wherever the profile is asked for.
    sources.showConflict = [](QWidget *context, const VpnConflict &conflict, std::function<void()> retry) {
        runtime::spawn(showMessageDialog(context, makeVpnConflictDialog(conflict, std::move(retry))),
                       QStringLiteral("VPN conflict dialog"));
    };
    sources.listenInactive = [](std::function<void()> onInactive) {
        auto lifecycle = systemAppLifecycle();
        // The listener and the lifecycle are both captured by the cancel closure of the returned
        // subscription, so dropping that subscription releases the two together.
        auto subscription = std::make_shared<runtime::Subscription>(
            lifecycle->listen([onInactive = std::move(onInactive)](AppLifecycleState state) {
                // Other lifecycle states are passed over; the callback has no argument to tell
                // them apart.
                if (state == AppLifecycleState::inactive) {
                    onInactive();
                }
            }));
        // The lifecycle lives as long as the listening does.
        return runtime::Subscription([lifecycle, subscription] { subscription->cancel(); });
    };
    return sources;
}

NotificationPermissionScreen::Sources NotificationPermissionScreen::Sources::of(const QWidget *context) {
    // A global preference: the session's store, without starting the engine.
    const std::shared_ptr<Settings> settings = Settings::of(SessionScope::of(context).session());
    Sources sources;
    // The closure shares ownership of the settings, so they outlive this function.
    sources.storeSeen = [settings] { return settings->setHasSeenNotificationOnboarding(); };
    return sources;
}

// The context is not needed: the analytics object is reached through its static accessor, and the
// closures keep a plain reference to it, which must stay valid while they can be called.
WelcomeScreen::Sources WelcomeScreen::Sources::of(const QWidget *) {
    Analytics &analytics = Analytics::instance();
    Sources sources;
    sources.usageOffered = [&analytics] { return analytics.offeredHere(); };
    sources.usageChoice = [&analytics] { return analytics.choice(); };
    sources.listenUsageChoice = [&analytics](std::function<void(const std::optional<bool> &)> listener) {
        return analytics.listenChoice(std::move(listener));
    };
    // Returns before the choice has been written, since the task is spawned and not awaited.
    sources.setUsageEnabled = [&analytics](bool enabled) {
        runtime::spawn(analytics.setEnabled(enabled), QStringLiteral("usage statistics choice"));
    };
    sources.markNoticeSeen = [&analytics] {
        runtime::spawn(analytics.markNoticeSeen(), QStringLiteral("usage notice seen"));
    };
    return sources;
}

} // namespace velmor
