/*
 * Assembles the widgets and wiring of one environment session. The constructor creates the
 * session's scope, gives the environment controller its hooks into the engine, builds a navigator
 * that gets its pages from buildPage(), and pushes the first route last. Changes of theme,
 * settings, signed-out state and system colour scheme all end in reapply(), which derives the
 * look, language and title from the current states. dispose() ends the subscriptions before it
 * disposes the scope whose states they follow.
 */
#include "shell/session_view.h"

#include "blocs/auth/auth_cubit.h"
#include "blocs/wire_guard/wire_guard_cubit.h"
#include "config/environment_controller.h"
#include "design/metrics.h"
#include "design/system_color_scheme.h"
#include "design/theme.h"
#include "l10n/app_localizations.h"
#include "navigation/email_sign_in.h"
#include "navigation/navigator.h"
#include "navigation/overlay_host.h"
#include "shell/gate_pages.h"
#include "ui/common/localization_root.h"
#include "ui/common/release_error_fallback.h"
#include "ui/common/route_pages.h"
#include "ui/common/unknown_route.h"
#include "ui/onboarding/notification_permission_screen.h"
#include "ui/onboarding/vpn_permission_screen.h"
#include "ui/onboarding/welcome_screen.h"
#include "ui/sign_in/approve_device_screen.h"
#include "ui/sign_in/device_sign_in_screen.h"
#include "ui/sign_in/email_code_screen.h"
#include "ui/sign_in/email_step_screen.h"
#include "ui/sign_in/login_screen.h"
#include "ui/sign_in/registration_screen.h"
#include "ui/sign_in/reset_password_screen.h"
#include "ui/sign_in/sign_in_methods_screen.h"
#include "ui/tray/desktop_tray_host.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPropertyAnimation>
#include <QVBoxLayout>

namespace velmor {

namespace {

runtime::Task<void> nothingToDo() {
    co_return;
}

// Fades the window's old look out over the new one.
void crossFade(QWidget *window) {
    const auto duration = design::motionDuration(design::Motion::themeChange);
    // With a zero duration or a hidden window there is nothing to fade, and the new look simply
    // appears.
    if (duration.count() <= 0 || !window->isVisible()) {
        return;
    }
    auto *cover = new QLabel(window);
    // The picture must be taken while the old theme is still applied, so applyLook() calls this
    // function before it changes the theme.
    cover->setPixmap(window->grab());
    cover->setGeometry(window->rect());
    // Lets clicks through to the window while the cover still lies over it.
    cover->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *opacity = new QGraphicsOpacityEffect(cover);
    cover->setGraphicsEffect(opacity);
    cover->show();
    cover->raise();
    // The cover owns both the effect and the animation, so deleting it when the fade ends releases
    // all three. If the window is destroyed earlier, it takes the cover with it.
    auto *fade = new QPropertyAnimation(opacity, "opacity", cover);
    fade->setDuration(static_cast<int>(duration.count()));
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    QObject::connect(fade, &QPropertyAnimation::finished, cover, &QObject::deleteLater);
    fade->start();
}

} // namespace

// The system's preference counts only while the user is known to be signed out and has not chosen
// a theme. With isUserChosen false, initialized true and loggedIn false, a dark system gives the
// dark theme even if theme.isDark is false. Before initialization the signed-out state is not yet
// known, so theme.isDark decides.
bool SessionView::usesDarkTheme(const ThemeState &theme, const AuthCubitState &auth, bool systemPrefersDark) {
    if (!theme.isUserChosen && auth.initialized && !auth.loggedIn) {
        return systemPrefersDark;
    }
    return theme.isDark;
}

SessionView::SessionView(std::shared_ptr<EnvironmentSession> session, SessionScope::Factories factories,
                         Options options, QWidget *parent)
    : QWidget(parent),
      scope_(std::make_unique<SessionScope>(std::move(session), std::move(factories))),
      options_(options) {
    // The connection below and reapply() use this pointer without testing it, so it has to be
    // filled in first.
    if (!options_.colorScheme) {
        options_.colorScheme = &design::SystemColorScheme::instance();
    }
    scope_->attachTo(this);

    // The first build looks them up in this order.
    const auto theme = scope_->themeCubit();
    const auto settings = scope_->settingsCubit();
    const std::weak_ptr<WireGuardCubit> engine = scope_->wireGuardCubit();
    const auto auth = scope_->authCubit();
    if (options_.controller) {
        // The hooks are handed to a controller this view does not own, so they hold the engine
        // weakly. Once it is released, blocking does nothing and draining finishes at once.
        options_.controller->setBlockVpnMutations([engine](bool block) {
            if (auto held = engine.lock()) {
                held->blockEnvironmentMutations(block);
            }
        });
        options_.controller->setDrainVpnOperations([engine]() -> runtime::Task<void> {
            if (auto held = engine.lock()) {
                return held->drainEnvironmentOperations();
            }
            return nothingToDo();
        });
    }

    navigator_ = new Navigator([this](const RouteSettings &route) { return buildPage(route); });
    setEmailStepOpener(&openEmailStepToConfirm);
    setSignUpOpener(&openEmailStepToSignUp);
    appNavigatorKey()->attach(navigator_);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(wrapNavigator(navigator_));
    overlays_ = new OverlayHost(this);

    const runtime::LivenessGuard alive = liveness_.guard();
    const auto follow = [this, alive] {
        if (alive) {
            reapply();
        }
    };
    themeSubscription_ = theme->listen([follow](const ThemeState &) { follow(); });
    settingsSubscription_ = settings->listen([follow](const SettingsState &) { follow(); });
    // This combination is the only part of the account state that usesDarkTheme() looks at.
    // Comparing it with the last value spares a reapply() for other account changes; while
    // initialized is false, for example, a change of loggedIn leaves the flag false.
    lastSignedOutFlag_ = auth->state().initialized && !auth->state().loggedIn;
    authSubscription_ = auth->listen([this, alive](const AuthCubitState &state) {
        if (!alive) {
            return;
        }
        const bool flag = state.initialized && !state.loggedIn;
        if (flag != lastSignedOutFlag_) {
            lastSignedOutFlag_ = flag;
            reapply();
        }
    });
    schemeConnection_ = connect(options_.colorScheme, &design::SystemColorScheme::changed, this, [this] { reapply(); });
    reapply();

    // Comes last so that the first page is built with the look applied and with the navigator
    // attached to the application's key, which AuthGatePage falls back on.
    navigator_->push(QStringLiteral("/"));
}

SessionView::~SessionView() {
    dispose();
}

void SessionView::dispose() {
    // The destructor calls this too, so an earlier explicit call must not lead to a second
    // disposal of the scope.
    if (disposed_) {
        return;
    }
    disposed_ = true;
    // Revoked before the subscriptions are cancelled, so a notification arriving during the steps
    // below finds the guard dead and does not reach reapply().
    liveness_.revoke();
    themeSubscription_.cancel();
    settingsSubscription_.cancel();
    authSubscription_.cancel();
    disconnect(schemeConnection_);
    scope_->dispose();
}

QWidget *SessionView::wrapNavigator(Navigator *navigator) {
    // One tray host per session, around every route.
    return new DesktopTrayHost(navigator, this);
}

QWidget *SessionView::buildPage(const RouteSettings &settings) {
    // The guard covers resolving the name as well as building the page. Its lambda may take
    // settings by reference because the page is made before this method returns.
    return build_failure::guard(
        [this, &settings]() -> QWidget * {
            const ResolvedRoute resolved = resolveRoute(settings.name);
            if (resolved.unknown) {
                // UnknownRoute calls this factory only when it is first shown, after the outer
                // guard has returned, so the factory needs a guard of its own. For the same reason
                // it does not capture settings and passes an empty RouteSettings.
                return new UnknownRoute([this] {
                    return build_failure::guard([this] { return buildView(RouteView::authGate, RouteSettings{}); },
                                                QStringLiteral("the auth gate"));
                });
            }
            return buildView(resolved.view, settings);
        },
        QStringLiteral("route ") + settings.name);
}

QWidget *SessionView::buildView(RouteView view, const RouteSettings &settings) {
    switch (view) {
    case RouteView::authGate:
        return new AuthGatePage(*scope_);
    case RouteView::mainGate:
        return new MainGatePage(*scope_);
    case RouteView::notificationOnboarding:
        return new NotificationPermissionScreen(this);
    case RouteView::vpnProfileOnboarding:
        return new VpnPermissionScreen(this);
    case RouteView::welcome:
        return new WelcomeScreen(this);
    case RouteView::deviceSignIn:
        return new DeviceSignInScreen(this);
    case RouteView::approveDevice:
        return new ApproveTvScreen(this);
    case RouteView::login: {
        // The pointer form of any_cast yields null instead of throwing when the arguments are
        // empty or of another type. A login route pushed without arguments thus opens with no
        // e-mail; the cases below rely on the same behaviour.
        const auto *email = std::any_cast<QString>(&settings.arguments);
        return new LoginScreen(email ? std::optional<QString>(*email) : std::nullopt, this);
    }
    case RouteView::registration: {
        const auto *arguments = std::any_cast<RegisterScreenArguments>(&settings.arguments);
        return new RegisterScreen(arguments ? arguments->email : std::nullopt, this);
    }
    case RouteView::resetPassword: {
        const auto *arguments = std::any_cast<ResetPasswordScreenArguments>(&settings.arguments);
        return new ResetPasswordScreen(arguments ? arguments->email : std::nullopt, this);
    }
    case RouteView::signInMethods:
        return new SignInMethodsScreen(this);
    case RouteView::emailStep: {
        const auto *arguments = std::any_cast<EmailStepArguments>(&settings.arguments);
        return new EmailStepScreen(arguments ? *arguments : EmailStepArguments{}, this);
    }
    case RouteView::emailCode: {
        const auto *arguments = std::any_cast<EmailCodeArguments>(&settings.arguments);
        return new EmailCodeScreen(arguments ? *arguments : EmailCodeArguments{}, this);
    }
    }
    // Every case above returns, so this is reached only by a view that has no case.
    return new RoutePlaceholder(settings.name);
}

// Reads all states afresh instead of taking the changed one as a parameter, so any of the sources
// can trigger it and the result does not depend on which one did.
void SessionView::reapply() {
    if (disposed_) {
        return;
    }
    const ThemeState theme = scope_->themeCubit()->state();
    const AuthCubitState auth = scope_->authCubit()->state();
    const bool dark = usesDarkTheme(theme, auth, options_.colorScheme->prefersDark());
    applyLook(dark);
    if (options_.localization) {
        options_.localization->setOverride(scope_->settingsCubit()->state().localeOverride());
    }
    // Follows the language override because the title is a translated text.
    updateTitle();
}

void SessionView::applyLook(bool dark) {
    // Compared before applyTheme() changes the applied value. A view that is its own top-level
    // window gets no fade, and neither does a repeated call with the same darkness.
    if (design::isDarkApplied() != dark && window() && window() != this) {
        crossFade(window());
    }
    design::applyTheme(dark);
}

void SessionView::updateTitle() {
    if (QWidget *top = window(); top && top != this) {
        top->setWindowTitle(AppLocalizations::of()->appTitle());
    }
}

void SessionView::changeEvent(QEvent *event) {
    // After a change of parent, window() may be a different widget, so the title has to be set
    // there too. A language change needs the title translated again.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        updateTitle();
    }
    QWidget::changeEvent(event);
}

} // namespace velmor
