/*
 * Builds the complete main window in fixed states and registers each one as a fixture. A Window
 * value describes the wanted picture; session() turns its engine state into matching data, and
 * mainScreen() hands that to the tabs, then applies the look, the tab and the banners. The prompt
 * fixtures take the default window and open a card over it. Pending events are handled before a
 * widget is returned, so that posted work has run by the time it is drawn.
 */
#include "main_screen_pages.h"

#include "dashboard_pages.h"
#include "fixture_registry.h"
#include "servers_tab_pages.h"
#include "settings_pages.h"

#include "design/theme.h"
#include "navigation/overlay_host.h"
#include "ui/dashboard/dashboard_tab.h"
#include "ui/main/first_run_dialogs.h"
#include "ui/main/main_banners.h"
#include "ui/main/main_screen_view.h"
#include "ui/object_names.h"
#include "ui/servers/servers_tab.h"
#include "ui/settings/settings_tab.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QVBoxLayout>

namespace velmor::screenshots {

namespace {

// The engine's state the window shows, with the dashboard's view of it.
enum class Engine { disconnected, connecting, connected, disconnecting, reconnecting, blocked, error };

// One moment told twice: `engine` feeds both the dashboard and the servers tab, `vpn` only the
// dashboard. The two must agree, or the tabs of one window would contradict each other.
struct Session {
    WireGuardCubitState engine;
    VpnUiState vpn;
};

// The engine in `state` on Frankfurt, and the connection as the view model maps that state.
Session session(Engine state) {
    const QString frankfurt = QStringLiteral("de-frankfurt");
    Session s;
    s.engine.selectedServerLocName = frankfurt;
    s.engine.selectionPreloading = false;
    s.engine.autoSelectionPending = false;
    s.engine.killSwitchEnabled = true;
    // Replaces s.vpn as a whole, so it has to run before a case changes single fields of s.vpn.
    // That is also why the kill switch flag is set here, after the assignment.
    const auto on = [&](VpnConnectionState engine, VpnConnectionStatus shown) {
        s.engine.connectionState = engine;
        s.vpn = dashboardConnection(shown);
        s.vpn.killSwitchEnabled = true;
    };
    switch (state) {
    case Engine::disconnected:
        on(VpnConnectionState::disconnected, VpnConnectionStatus::disconnected);
        break;
    case Engine::connecting:
        on(VpnConnectionState::connecting, VpnConnectionStatus::connecting);
        break;
    case Engine::connected:
        on(VpnConnectionState::connected, VpnConnectionStatus::connected);
        s.engine.connectedServerLocName = frankfurt;
        // Taken from the dashboard's data so that both sides carry the same address.
        s.engine.myIp = s.vpn.publicIp;
        break;
    case Engine::disconnecting:
        on(VpnConnectionState::disconnecting, VpnConnectionStatus::disconnecting);
        // The server stays set until the tunnel is down, unlike in the plain disconnected state.
        s.engine.connectedServerLocName = frankfurt;
        break;
    case Engine::reconnecting:
        // A network change under a running tunnel: the engine connects again to the same place.
        on(VpnConnectionState::connecting, VpnConnectionStatus::connecting);
        s.engine.connectedServerLocName = frankfurt;
        // The connection state is the same as for a first connect; this flag and the server still
        // set above tell the two apart.
        s.engine.isReconnecting = true;
        s.vpn.isReconnecting = true;
        break;
    case Engine::blocked:
        // The tunnel dropped and the kill switch holds the traffic.
        on(VpnConnectionState::disconnected, VpnConnectionStatus::disconnected);
        // Both connection states read disconnected here, so only these flags, set on both sides,
        // separate this case from an ordinary disconnect.
        s.engine.killSwitchBlocking = true;
        s.engine.protectionLifted = true;
        s.vpn.killSwitchBlocking = true;
        s.vpn.notProtected = true;
        break;
    case Engine::error:
        on(VpnConnectionState::disconnected, VpnConnectionStatus::disconnected);
        // The error sits on top of a disconnected state, and both sides get the same key.
        s.engine.error = runtime::TimedString(QStringLiteral("@vpnErrorHandshake"));
        s.vpn.error = QStringLiteral("@vpnErrorHandshake");
        break;
    }
    return s;
}

// The defaults give a disconnected dashboard without banners, so a fixture names only what
// differs. Designated initializers must follow the order of these fields.
struct Window {
    Engine engine = Engine::disconnected;
    int tab = MainScreenView::dashboard;
    bool email = false;
    bool update = false;
};

// Handling one event can post another, such as a layout request after a resize, hence several
// rounds. The fixed count keeps a widget that posts events endlessly from hanging the tool.
void settle() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
    }
}

// The main screen's layout with the three real tabs, each over the tool's fakes of what the
// session would hand it, all following one engine state.
std::unique_ptr<QWidget> mainScreen(QSize size, Window window) {
    // Owns the whole tree: the view and the overlay host are its children and go with it.
    auto root = std::make_unique<QWidget>();
    root->resize(size);
    auto *column = new QVBoxLayout(root.get());
    column->setContentsMargins(0, 0, 0, 0);
    // An empty optional stands for no update found, and the update banner then has nothing to
    // show.
    const std::optional<MacDirectRelease> release =
        window.update ? std::optional(MacDirectRelease{2, 4, 0, 17}) : std::nullopt;
    // The lookup returns the fixed answer without awaiting anything, so no network is involved.
    auto model = std::make_shared<MacDirectUpdateBannerModel>(
        [release]() -> runtime::Task<std::optional<MacDirectRelease>> { co_return release; });
    const Session s = session(window.engine);
    // The dashboard's "show servers" needs the view, which exists once the tabs are made.
    auto view = std::make_shared<MainScreenView *>(nullptr);
    // Captures copies, because the callbacks made here can outlive this function. The copies of
    // `view` share one slot, so filling it later reaches the dashboard's callback too.
    const auto makeTab = [s, view](int index, QWidget *parent) -> QWidget * {
        switch (index) {
        case MainScreenView::dashboard: {
            auto *tab = new DashboardTab(
                dashboardSources(s.vpn, serversCatalogue(), s.engine),
                [view] {
                    // The slot is still null while the view's constructor runs.
                    if (*view) {
                        (*view)->showTab(MainScreenView::servers);
                    }
                },
                parent);
            tab->setObjectName(QString::fromLatin1(object_names::kDashboardTab));
            return tab;
        }
        case MainScreenView::servers: {
            auto *tab = new ServersTab(serversTabSources(serversCatalogue(), s.engine), parent);
            tab->setObjectName(QString::fromLatin1(object_names::kServersTab));
            return tab;
        }
        // Settings take no session data, so this page is the same in every engine state.
        default:
            return new SettingsTab(settingsTabSources(), parent);
        }
    };
    *view = new MainScreenView(model, {}, {}, root.get(), makeTab);
    column->addWidget(*view);
    // Created after the view, so as a later sibling it is stacked above it. withPrompt() finds
    // this host again through the view.
    new OverlayHost(root.get());
    (*view)->setDark(design::VelmorTheme::current().colors.dark);
    (*view)->showTab(window.tab);
    if (window.email) {
        (*view)->emailBanner()->setEmail(QStringLiteral("alex.morgan@example.com"));
    }
    // The release reaches the banner through the event loop, so events are pumped until it shows.
    // After 2000 ms the wait ends without an error and the page is returned as it is. Without an
    // update the loop is skipped.
    QElapsedTimer waited;
    waited.start();
    while (window.update && !(*view)->updateBanner()->shownRelease() && waited.elapsed() < 2000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // Comes last so that the effects of the look, tab and banner changes are included.
    settle();
    return root;
}

// Copies `window`, since the caller's temporary is gone when the factory runs. Nothing is built
// until then, so the page takes the theme current at that time.
FixtureFactory at(Window window) {
    return [window](QSize size) { return mainScreen(size, window); };
}

// The card opens after mainScreen() has already settled, so a second settle() is needed to handle
// the events that opening it posts.
std::unique_ptr<QWidget> withPrompt(QSize size, PromptCard *card) {
    auto root = mainScreen(size, {});
    (void)OverlayHost::of(root->findChild<MainScreenView *>())->open(card);
    settle();
    return root;
}

} // namespace

// Names must be unique, as each serves as folder, file prefix and --only value: main-screen-error
// gives main-screen-error/main-screen-error-dark-ja.png.
void registerMainScreenFixtures(FixtureRegistry &registry) {
    registry.add(QStringLiteral("main-screen"), at({}));
    registry.add(QStringLiteral("main-screen-connecting"), at({.engine = Engine::connecting}));
    registry.add(QStringLiteral("main-screen-connected"), at({.engine = Engine::connected}));
    registry.add(QStringLiteral("main-screen-disconnecting"), at({.engine = Engine::disconnecting}));
    registry.add(QStringLiteral("main-screen-reconnecting"), at({.engine = Engine::reconnecting}));
    registry.add(QStringLiteral("main-screen-blocked"), at({.engine = Engine::blocked}));
    registry.add(QStringLiteral("main-screen-error"), at({.engine = Engine::error}));
    registry.add(QStringLiteral("main-screen-servers"),
                 at({.engine = Engine::connected, .tab = MainScreenView::servers}));
    registry.add(QStringLiteral("main-screen-settings"),
                 at({.engine = Engine::connected, .tab = MainScreenView::settings}));
    registry.add(QStringLiteral("main-screen-email-banner"), at({.email = true}));
    registry.add(QStringLiteral("main-screen-update-banner"), at({.update = true}));
    registry.add(QStringLiteral("main-screen-both-banners"), at({.email = true, .update = true}));
    // The card is created inside the lambda, so each call opens a new one in its own window
    // instead of reusing one that went with an earlier window.
    registry.add(QStringLiteral("main-screen-keep-in-tray"),
                 [](QSize size) { return withPrompt(size, makeKeepInTrayDialog()); });
    registry.add(QStringLiteral("main-screen-usage-notice"),
                 [](QSize size) { return withPrompt(size, makeUsageStatisticsNotice()); });
}

} // namespace velmor::screenshots
