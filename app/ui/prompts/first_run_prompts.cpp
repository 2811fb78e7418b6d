/*
 * Two one-time questions run here as coroutines, with offer() asking about the tray first and the
 * usage notice second. Each first asks its service whether it is due, then checks that the screen
 * can still take a dialog, and stores the outcome after the answer. Since the screen may be
 * destroyed at any suspension, they hold it through a QPointer. Between the two questions a
 * settings listener is attached, which asks about the tray again if one appears later.
 */
#include "ui/prompts/first_run_prompts.h"

#include "blocs/settings/settings_cubit.h"
#include "navigation/navigator.h"
#include "navigation/overlay_host.h"
#include "navigation/session_scope.h"
#include "runtime/errors.h"
#include "services/analytics/analytics.h"
#include "services/tray/tray_adapters.h"
#include "util/log.h"

#include <QApplication>
#include <QPointer>
#include <QWidget>

namespace velmor {

using runtime::Task;

namespace {

const QString kTag = QStringLiteral("FirstRunPrompts");

// Holds a settings subscription for as long as the screen it belongs to.
class TrayArrivalFollower final : public QObject {
public:
    using QObject::QObject;
    runtime::Subscription subscription;
};

} // namespace

FirstRunPrompts::FirstRunPrompts(std::shared_ptr<FirstRunPromptDialogs> dialogs)
    : FirstRunPrompts(std::move(dialogs), Services{}) {}

FirstRunPrompts::FirstRunPrompts(std::shared_ptr<FirstRunPromptDialogs> dialogs, Services services)
    : dialogs_(std::move(dialogs)),
      services_(std::move(services)) {
    // Fills the gaps once, so the methods below can use both services without a check.
    if (!services_.trayAvailable) {
        services_.trayAvailable = &TrayManagerAdapter::systemTrayAvailable;
    }
    if (!services_.analytics) {
        services_.analytics = &Analytics::instance();
    }
}

bool FirstRunPrompts::mayPromptOver(const QWidget *context) {
    if (!context) {
        return false;
    }
    const Navigator *navigator = Navigator::of(context);
    if (!navigator || !navigator->isCurrent(context)) {
        return false;
    }
    if (const OverlayHost *overlays = OverlayHost::of(context); overlays && overlays->shown(OverlayKind::dialog)) {
        return false;
    }
    // Under a plain QCoreApplication there are no modal windows to ask about, so this check
    // passes.
    return !qobject_cast<QApplication *>(QCoreApplication::instance()) || !QApplication::activeModalWidget();
}

Task<void> FirstRunPrompts::maybeShowKeepInTray(QWidget *context) {
    const QPointer<QWidget> view(context);
    // Copied into the coroutine before its first suspension, so nothing is read through this
    // object after it, when the object may be gone.
    const auto dialogs = dialogs_;
    const auto trayAvailable = services_.trayAvailable;
    if (!view) {
        co_return;
    }
    const std::shared_ptr<SettingsCubit> settings = lookup<SettingsCubit>(view);
    if (!co_await settings->shouldOfferKeepInTray()) {
        co_return;
    }
    // Never offered without a tray to come back from.
    if (!trayAvailable() || !mayPromptOver(view)) {
        co_return;
    }
    const bool keep = (co_await dialogs->showKeepInTray(view)).value_or(false);
    try {
        co_await settings->setKeepInTray(keep);
    } catch (...) {
        log::l(kTag, QStringLiteral("could not store the keep-in-tray answer"),
               runtime::describeException(std::current_exception()));
    }
}

Task<bool> FirstRunPrompts::maybeShowUsageStatisticsNotice(QWidget *context) {
    const QPointer<QWidget> view(context);
    const auto dialogs = dialogs_;
    Analytics &analytics = *services_.analytics;
    if (!co_await analytics.shouldShowNotice()) {
        co_return false;
    }
    if (!mayPromptOver(view)) {
        co_return false;
    }
    const auto answer = co_await dialogs->showUsageStatisticsNotice(view);
    // Only an explicit "turn off" matches; false and no answer both leave statistics on. Switching
    // off comes before marking, so if it throws, the notice is not recorded as seen.
    if (answer == true) {
        co_await analytics.setEnabled(false);
    }
    co_await analytics.markNoticeSeen();
    co_return true;
}

void FirstRunPrompts::followTrayArrival(QWidget *context) const {
    const std::shared_ptr<SettingsCubit> settings = lookup<SettingsCubit>(context);
    // As a child of the screen, the follower is destroyed with it, and the subscription ends then.
    auto *follower = new TrayArrivalFollower(context);
    const QPointer<QWidget> view(context);
    // Listeners are called through copies: what they compare against is shared.
    auto hadTray = std::make_shared<bool>(settings->state().trayAvailable);
    follower->subscription = settings->listen([prompts = *this, view, hadTray](const SettingsState &state) {
        // Only a change from no tray to a tray counts. Starting at false, the states true, true,
        // false, true give two arrivals: the first and the last.
        const bool arrived = state.trayAvailable && !*hadTray;
        *hadTray = state.trayAvailable;
        if (arrived && view) {
            // Captures are const inside the lambda, and the method called here is not.
            FirstRunPrompts copy = prompts;
            runtime::spawn(copy.maybeShowKeepInTray(view), QStringLiteral("keep-in-tray on tray arrival"));
        }
    });
}

Task<void> FirstRunPrompts::offer(QWidget *context) {
    const QPointer<QWidget> view(context);
    // Held by value: the screen (and this object with it) may go while a dialog is open.
    FirstRunPrompts prompts = *this;
    co_await prompts.maybeShowKeepInTray(view);
    if (view) {
        // From here the settings hold the first look at the tray; only later changes count.
        prompts.followTrayArrival(view);
        co_await prompts.maybeShowUsageStatisticsNotice(view);
    }
}

} // namespace velmor
