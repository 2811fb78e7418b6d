/*
 * Binds the main screen's layout to the session's state holders. The constructor finds them above
 * the widget, and bind() reads each starting state before it listens, so that the sign-in, engine
 * and list handlers can compare a new state with the last seen one and act on changes. User
 * actions go the other way, as calls or spawned tasks on those holders. The first location is
 * chosen by preselect(), which runs after the first frame and again when a server list goes from
 * empty to filled. Listeners and preselect() check a liveness guard before they touch the screen.
 */
#include "ui/main/main_screen.h"

#include "blocs/auth/auth_cubit.h"
#include "blocs/servers/servers_cubit.h"
#include "blocs/theme/theme_cubit.h"
#include "blocs/wire_guard/wire_guard_cubit.h"
#include "config/settings.h"
#include "design/icons.h"
#include "l10n/app_localizations.h"
#include "navigation/email_sign_in.h"
#include "navigation/navigator.h"
#include "navigation/overlay_host.h"
#include "navigation/route_names.h"
#include "navigation/session_scope.h"
#include "runtime/errors.h"
#include "services/tray/tray_adapters.h"
#include "ui/common/first_frame.h"
#include "ui/common/notice_banner.h"
#include "ui/common/platform_alert.h"
#include "ui/dashboard/confirm_dialogs.h"
#include "ui/main/first_run_dialogs.h"
#include "ui/main/main_banners.h"
#include "ui/main/main_screen_preselection.h"
#include "ui/main/velmor_sidebar.h"
#include "ui/object_names.h"
#include "ui/settings/sign_out_action.h"
#include "util/log.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>

namespace velmor {

using runtime::Task;

namespace {

const QString kTag = QStringLiteral("MainScreen");

// Kept inside a function so that it is built on first use, whatever the order in which static
// objects start. It begins empty, and while it is empty askDoubleVpn() shows the built-in dialog.
DoubleVpnAsker &doubleVpnAsker() {
    static DoubleVpnAsker asker;
    return asker;
}

// Fills in the dialogs alone: an absent exitApp is handled in exitApp(), and updateCheck goes to
// the banner model as given.
MainScreen::Options withDefaults(MainScreen::Options options) {
    if (!options.promptDialogs) {
        options.promptDialogs = std::make_shared<FirstRunDialogs>();
    }
    return options;
}

} // namespace

// Holds for the whole process, not for one screen. An empty function brings the dialog back, and
// the next question picks the change up because askDoubleVpn() reads the slot anew.
void setDoubleVpnAsker(DoubleVpnAsker asker) {
    doubleVpnAsker() = std::move(asker);
}

// The base class is initialised before options_, so the banner model takes its copy of updateCheck
// before options is moved from. Tab factories also run inside the base constructor: they may store
// the hooks but must not call them there, since engine_ does not exist yet.
MainScreen::MainScreen(QWidget *parent, Options options)
    : MainScreenView(std::make_shared<MacDirectUpdateBannerModel>(options.updateCheck),
                     DashboardTabHooks{.showServers = [this] { switchTab(servers); }},
                     ServersTabHooks{.onServerSelected = [this](const VpnServerPtr &row) { onServerSelected(row); }},
                     parent),
      options_(withDefaults(std::move(options))) {
    // Set before bind(), which reads the state of four of these five straight away.
    engine_ = lookup<WireGuardCubit>(this);
    serversCubit_ = lookup<ServersCubit>(this);
    servers_ = lookup<ServersViewModel>(this);
    auth_ = lookup<AuthCubit>(this);
    theme_ = lookup<ThemeCubit>(this);
    bind();
    // A pop of this route is a back request: to the dashboard, and from there out.
    Navigator::refusePops(*this, [this] { handleBackNavigation(); });

    // After the first frame: the catalogue and the engine start, and the first location is
    // chosen once the engine has read the stored one. Nothing here waits for them.
    runAfterFirstFrame(this, [this] {
        runtime::spawn(serversCubit_->initialize(), QStringLiteral("server catalogue start"));
        runtime::spawn(engine_->deferredInitialize(), QStringLiteral("engine start"));
        runtime::spawn(preselect(), QStringLiteral("first location"));
    });
    // Separately, so the questions need not wait for the choice.
    runAfterFirstFrame(this, [this] {
        // Focus already held by a control inside the screen is left alone. Otherwise the
        // dashboard's rail item takes it, so that Escape reaches this screen from the start.
        QWidget *focused = QApplication::focusWidget();
        if (!focused || !isAncestorOf(focused)) {
            rail()->destination(dashboard)->setFocus(Qt::OtherFocusReason);
        }
        FirstRunPrompts prompts(options_.promptDialogs, options_.promptServices);
        runtime::spawn(prompts.offer(this), QStringLiteral("first-run prompts"));
    });
}

MainScreen::~MainScreen() = default;

// What the states hold at this moment counts as already seen: an old sign-in error or double-VPN
// hold is not shown again, and lists that are already filled are left to the first frame's
// preselect().
void MainScreen::bind() {
    // Each listener takes a copy and does nothing once it reads false. liveness_ is the last
    // member, hence the first destroyed, ahead of the subscriptions.
    const auto alive = liveness_.guard();
    const AuthCubitState &auth = auth_->state();
    lastLoggedIn_ = auth.loggedIn;
    lastSignInError_ = auth.signInError;
    emailBanner()->setEmail(auth.loggedIn ? auth.emailToConfirm : std::nullopt);
    authSubscription_ = auth_->listen([this, alive](const AuthCubitState &state) {
        if (alive) {
            onAuthState(state);
        }
    });
    lastDoubleVpn_ = engine_->state().doubleVpnPrompt;
    engineSubscription_ = engine_->listen([this, alive](const WireGuardCubitState &state) {
        if (alive) {
            onEngineState(state);
        }
    });
    hadServers_ = !servers_->state().servers.isEmpty();
    hadQuickConnect_ = !servers_->state().quickConnectServers.isEmpty();
    serversSubscription_ = servers_->listen([this, alive](const ServersUiState &state) {
        if (alive) {
            onServersState(state);
        }
    });
    setDark(theme_->state().isDark);
    themeSubscription_ = theme_->listen([this, alive](const ThemeState &state) {
        if (alive) {
            setDark(state.isDark);
        }
    });
    connect(rail(), &VelmorSidebar::destinationSelected, this, &MainScreen::switchTab);
    connect(rail(), &VelmorSidebar::themeToggleRequested, this, &MainScreen::toggleTheme);
    connect(header(), &VelmorHeader::themeToggleRequested, this, &MainScreen::toggleTheme);
    connect(rail(), &VelmorSidebar::signOutRequested, this, &MainScreen::signOut);
}

// Drops an index outside 0 to 2, such as -1, so that showTab() gets a tab that exists.
void MainScreen::switchTab(int index) {
    if (index < dashboard || index > settings) {
        return;
    }
    showTab(index);
}

// The tab changes even for a null row, which then starts no connection.
void MainScreen::onServerSelected(const VpnServerPtr &server) {
    switchTab(dashboard);
    if (server) {
        engine_->onServerSelected(server->id,
                                  {.connectIfDisconnected = true, .persistSelection = true, .userStarted = true});
    }
}

void MainScreen::handleBackNavigation() {
    if (currentTab() != dashboard) {
        switchTab(dashboard);
        return;
    }
    exitApp();
}

// Qt hands a key here when the focused child ignores it. With a modifier held, as in Shift+Escape,
// it goes to the base class instead.
void MainScreen::keyPressEvent(QKeyEvent *event) {
    const bool back = event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back;
    if (back && event->modifiers() == Qt::NoModifier) {
        event->accept();
        handleBackNavigation();
        return;
    }
    MainScreenView::keyPressEvent(event);
}

// A given exitApp replaces the whole default way out, and what it throws is not caught here.
void MainScreen::exitApp() {
    if (options_.exitApp) {
        options_.exitApp();
        return;
    }
    // The tunnel stays with the service; only this program ends.
    try {
        WindowManagerAdapter::forWidget(this)->destroy();
    } catch (...) {
        log::l(kTag, QStringLiteral("could not exit"), runtime::describeException(std::current_exception()));
    }
}

void MainScreen::signOut() {
    // At once and without waiting: the signed-out state leads away from this screen, and a
    // failure is told as the settings tab tells it.
    runtime::spawn(runSignOut(this, SignOutAction::of(auth_)), QStringLiteral("sign-out"));
}

// The toggles change through the theme listener once the new state is published, not here.
void MainScreen::toggleTheme() {
    runtime::spawn(theme_->setTheme(theme_->state().isDark ? AppTheme::light : AppTheme::dark),
                   QStringLiteral("theme change"));
}

void MainScreen::onAuthState(const AuthCubitState &state) {
    emailBanner()->setEmail(state.loggedIn ? state.emailToConfirm : std::nullopt);
    // Worked out before lastLoggedIn_ is overwritten. True then false gives a sign-out; false then
    // false does not, so a later signed-out state does not navigate again.
    const bool signedOut = lastLoggedIn_ && !state.loggedIn;
    lastLoggedIn_ = state.loggedIn;
    // Compares the timed value, not just its text, so the same message raised at another time is
    // shown again.
    if (state.signInError != lastSignInError_) {
        lastSignInError_ = state.signInError;
        if (state.signInError.isNotEmpty()) {
            showPlatformAwareError(this, state.signInError.value());
        }
    }
    if (!signedOut) {
        return;
    }
    // Spawned before the navigator is looked for, so the list is refreshed even when there is
    // none.
    runtime::spawn(serversCubit_->refreshServers(), QStringLiteral("server list after sign-out"));
    Navigator *navigator = Navigator::of(this);
    if (!navigator) {
        log::l(kTag, QStringLiteral("signed out without a navigator"));
        return;
    }
    const QString route = routes::signedOutReturnRoute();
    if (state.emailToConfirm) {
        openConfirmEmailSignIn(*navigator, *state.emailToConfirm, route);
    } else {
        navigator->replaceAll(route);
    }
}

// A state that changes something else but carries the same hold stops here. A cleared hold is
// remembered too, without any action.
void MainScreen::onEngineState(const WireGuardCubitState &state) {
    if (state.doubleVpnPrompt == lastDoubleVpn_) {
        return;
    }
    lastDoubleVpn_ = state.doubleVpnPrompt;
    if (state.doubleVpnPrompt) {
        onDoubleVpnHold(state.doubleVpnPrompt->value());
    }
}

// Growth from 5 rows to 6 chooses nothing. Each list counts by itself, so quick-connect rows that
// arrive after the list of all servers start a second choice, which may replace the first.
void MainScreen::onServersState(const ServersUiState &state) {
    const bool filled =
        (!hadServers_ && !state.servers.isEmpty()) || (!hadQuickConnect_ && !state.quickConnectServers.isEmpty());
    hadServers_ = !state.servers.isEmpty();
    hadQuickConnect_ = !state.quickConnectServers.isEmpty();
    if (filled) {
        runtime::spawn(preselect(), QStringLiteral("first location"));
    }
}

Task<void> MainScreen::preselect() {
    const auto alive = liveness_.guard();
    const std::shared_ptr<WireGuardCubit> engine = engine_;
    try {
        co_await engine->selectionPreload();
    } catch (...) {
        // The engine went before it read the stored choice: so did this screen's session.
        co_return;
    }
    // servers_ belongs to the screen, which may have gone during the wait; the engine is held by
    // the local pointer.
    if (!alive) {
        co_return;
    }
    bool userSelected = false;
    try {
        userSelected = engine->settings()->hasUserSelectedVpnServer();
    } catch (...) {
        // The next filling of the lists tries again.
        log::l(kTag, QStringLiteral("could not read the stored choice"),
               runtime::describeException(std::current_exception()));
        co_return;
    }
    // Nothing is awaited from here on, so the step is applied to the same states it was chosen
    // from.
    const Preselection step = choosePreselection(servers_->state(), engine->state(), userSelected);
    if (step.select) {
        engine->onServerSelected(*step.select, {.connectIfDisconnected = false, .persistSelection = false});
    }
    if (step.settle) {
        engine->markAutoSelectionSettled();
    }
}

void MainScreen::onDoubleVpnHold(const DoubleVpnHold &hold) {
    if (hold.kind == DoubleVpnHold::Kind::rememberedStay) {
        showRememberedStay(hold);
        return;
    }
    runtime::spawn(askDoubleVpn(hold), QStringLiteral("double-VPN question"));
}

void MainScreen::showRememberedStay(const DoubleVpnHold &hold) {
    const auto t = AppLocalizations::of();
    auto *bar = new NoticeBanner(NoticeBanner::Tone::accent, design::Icon::router, t->doubleVpnRememberedStay());
    bar->setObjectName(QString::fromLatin1(object_names::kDoubleVpnRememberedStay));
    QPushButton *askAgain = bar->addAction(QString::fromLatin1(object_names::kDoubleVpnAskAgain));
    askAgain->setText(t->doubleVpnAskAgain());
    askAgain->setAccessibleName(askAgain->text());
    bar->addCloseButton(QString::fromLatin1(object_names::kDoubleVpnRememberedStayClose));
    // Held weakly, so that a bar still open does not keep the engine alive after its session.
    const std::weak_ptr<WireGuardCubit> engine = engine_;
    const QString network = hold.wifiName.value_or(QString());
    QPointer<NoticeBanner> shown(bar);
    connect(askAgain, &QPushButton::clicked, bar, [engine, network, shown] {
        if (shown) {
            if (OverlayHost *host = OverlayHost::of(shown)) {
                host->close(shown);
            }
        }
        if (const auto held = engine.lock()) {
            runtime::spawn(held->forgetDoubleVpnChoice(network), QStringLiteral("forget the double-VPN answer"));
        }
    });
    (void)showBanner(this, bar);
}

// Takes the hold by value and keeps its own engine pointer, so the answer can be handed back
// without using the screen, which may be gone by then.
Task<void> MainScreen::askDoubleVpn(DoubleVpnHold hold) {
    const std::shared_ptr<WireGuardCubit> engine = engine_;
    std::optional<DoubleVpnAnswer> answer;
    if (const DoubleVpnAsker asker = doubleVpnAsker()) {
        answer = co_await asker(this, hold.wifiName.has_value(), hold.label);
    } else {
        answer = co_await showDoubleVpnDialog(this, hold.wifiName.has_value(),
                                              hold.label.isEmpty() ? std::nullopt : std::optional(hold.label));
    }
    // Called even without an answer, which counts as stay and is not remembered, so that the held
    // connection is resolved.
    co_await engine->resolveDoubleVpnPrompt(answer ? answer->choice : DoubleVpnChoice::stay,
                                            answer ? answer->remember : false);
}

} // namespace velmor
