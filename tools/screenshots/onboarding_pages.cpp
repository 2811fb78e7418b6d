/*
 * Builds the onboarding screens over canned sources and registers each under a name, as a factory
 * that takes a size and returns a root widget. The answered states of the VPN-profile step are
 * reached by pressing the screen's real button and running the event loop until the fixture
 * engine's answer has come through. The waiting states start the request on a virtual clock and
 * leave it unanswered. The VPN-profile factories make their engine anew on every call, so one
 * picture's state does not reach the next.
 */
#include "onboarding_pages.h"

#include "fixture_registry.h"
#include "l10n/message_code.h"
#include "pending_answer.h"
#include "runtime/scheduler.h"
#include "runtime/state_holder.h"
#include "ui/object_names.h"
#include "ui/onboarding/notification_permission_screen.h"
#include "ui/onboarding/vpn_permission_screen.h"
#include "ui/onboarding/welcome_screen.h"

#include <QCoreApplication>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace velmor::screenshots {

namespace {

// Several rounds, because handling one event can post another. It does not wait: a timer that is
// not yet due stays unfired.
void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
    }
}

// The engine's state as a refused request leaves it, and the request's answer.
class FixtureEngine final : public runtime::StateHolder<WireGuardCubitState> {
public:
    FixtureEngine() : StateHolder(WireGuardCubitState{}) {}

    // The state goes out before the answer returns, so a listener has the error by the time the
    // caller resumes. Both arguments are taken by value, so the coroutine's frame owns them
    // however late its body runs.
    runtime::Task<VpnProfileRequest> request(VpnProfileRequest result, QString error) {
        emit(state().copyWith({.error = error, .vpnPermissionDeclined = runtime::TimedBool(true)}));
        co_return result;
    }
};

std::unique_ptr<QWidget> welcome(QSize size) {
    WelcomeScreen::Sources sources;
    sources.usageOffered = [] { return true; };
    sources.usageChoice = [] { return std::optional<bool>(true); };
    // Drops the callback and returns an empty subscription: the choice stays at what usageChoice
    // answers.
    sources.listenUsageChoice = [](std::function<void(const std::optional<bool> &)>) {
        return runtime::Subscription();
    };
    sources.setUsageEnabled = [](bool) {};
    sources.markNoticeSeen = [] {};
    return framed(size, new WelcomeScreen(sources));
}

// The VPN-profile step after one request that the engine answered with `result` and `error`.
FixtureFactory vpnProfile(VpnProfileRequest result, QString error, bool press = true) {
    // Captured by value, since the factory is called after vpnProfile has returned.
    return [result, error, press](QSize size) {
        auto engine = std::make_shared<FixtureEngine>();
        VpnPermissionScreen::Sources sources;
        sources.engine = engine;
        // Passes on the engine's task and holds the engine by shared pointer, so the object the
        // coroutine works on lives as long as the screen can ask.
        sources.requestProfile = [engine, result, error] { return engine->request(result, error); };
        sources.storeProfileSetUp = []() -> runtime::Task<bool> { co_return true; };
        sources.showConflict = [](QWidget *, const VpnConflict &, std::function<void()>) {};
        auto *screen = new VpnPermissionScreen(sources);
        auto root = framed(size, screen);
        // Without a press the step stays as it opens, and the result and error given to the
        // factory play no part.
        if (press) {
            // Pressed in the shown window, laid out as the person sees it, so the glide to the
            // button has its real distance; with motion off it ends at once.
            root->setAttribute(Qt::WA_DontShowOnScreen);
            root->show();
            settle();
            root->findChild<QPushButton *>(QString::fromLatin1(object_names::kVpnProfileAllowButton))->click();
            // The first settle gives the button its place before the click; this one carries the
            // engine's answer to the widgets before the root is handed out.
            settle();
        }
        return root;
    };
}

// The step while its request runs: the spinner, and after 10 s the slow notice as well.
FixtureFactory vpnProfilePending(bool slowNotice) {
    return [slowNotice](QSize size) {
        // The value is the answer given at teardown. While the picture stands, the screen's
        // request stays suspended in wait().
        auto *slow = new PendingAnswer<VpnProfileRequest>(VpnProfileRequest::notAdded);
        VpnPermissionScreen::Sources sources;
        sources.engine = std::make_shared<FixtureEngine>();
        sources.requestProfile = [slow] { return slow->wait(); };
        sources.storeProfileSetUp = []() -> runtime::Task<bool> { co_return true; };
        sources.showConflict = [](QWidget *, const VpnConflict &, std::function<void()>) {};
        auto *screen = new VpnPermissionScreen(sources);
        auto root = framed(size, screen);
        // The root's last child, so deleted after the screen.
        slow->setParent(root.get());
        {
            // In scope around the request, so that the screen's slow-notice timer runs on the
            // clock that is advanced below, not on real time.
            const runtime::ScopedScheduler clock(slow->time);
            screen->requestProfile();
            if (slowNotice) {
                slow->time.advance(VpnPermissionScreen::kSlowNoticeDelay);
            }
        }
        if (!slowNotice) {
            return root;
        }
        // The notice stands low on the step: once laid out, the view shows it.
        QTimer::singleShot(0, screen, [screen] {
            // Runs when the caller's event loop next turns, not inside this factory. The screen is
            // the timer's context, so nothing runs if it has been deleted by then.
            auto *scroll = screen->findChild<QScrollArea *>(QString::fromLatin1(object_names::kVpnProfileScroll));
            auto *notice = screen->findChild<QWidget *>(QString::fromLatin1(object_names::kVpnProfileSlowNotice));
            if (scroll && notice) {
                scroll->ensureWidgetVisible(notice);
            }
        });
        return root;
    };
}

std::unique_ptr<QWidget> notifications(QSize size) {
    NotificationPermissionScreen::Sources sources;
    sources.storeSeen = []() -> runtime::Task<bool> { co_return true; };
    return framed(size, new NotificationPermissionScreen(sources));
}

} // namespace

void registerOnboardingFixtures(FixtureRegistry &registry) {
    using R = VpnProfileRequest;
    registry.add(QStringLiteral("welcome"), welcome);
    // The only state registered without a press; the five after it differ only in what the engine
    // answers.
    registry.add(QStringLiteral("vpn-profile"), vpnProfile(R::notAdded, QString(), false));
    registry.add(QStringLiteral("vpn-profile-service-stopped"),
                 vpnProfile(R::notAdded, messageToken(MessageCode::vpnErrorSystemExtension)));
    registry.add(QStringLiteral("vpn-profile-not-in-group"),
                 vpnProfile(R::notAdded, messageToken(MessageCode::vpnErrorSystemExtensionMoveApp)));
    registry.add(QStringLiteral("vpn-profile-log-out-and-in"),
                 vpnProfile(R::notAdded, messageToken(MessageCode::vpnErrorSystemExtensionRestart)));
    registry.add(QStringLiteral("vpn-profile-failed"),
                 vpnProfile(R::notAdded, messageToken(MessageCode::vpnErrorSystemExtensionFailed,
                                                      QStringLiteral("the profile store is read-only"))));
    registry.add(QStringLiteral("vpn-profile-timed-out"),
                 vpnProfile(R::timedOut, messageToken(MessageCode::vpnSetupTimedOut)));
    registry.add(QStringLiteral("vpn-profile-requesting"), vpnProfilePending(false));
    registry.add(QStringLiteral("vpn-profile-slow"), vpnProfilePending(true));
    registry.add(QStringLiteral("notifications"), notifications);
}

} // namespace velmor::screenshots
