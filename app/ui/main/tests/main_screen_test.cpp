// The main screen over a session of fakes: the first location it chooses, its tabs and the back
// key, the rail and header, the banners, sign-out and sign-in errors, the double-VPN hand-off and
// the first-run questions as the user answers them on the real cards.

#include "ui/main/main_screen.h"

#include "design/metrics.h"
#include "fake_control_service.h"
#include "ipc/control_client.h"
#include "l10n/app_localizations.h"
#include "l10n/app_localizations_support.h"
#include "navigation/email_sign_in.h"
#include "navigation/navigator.h"
#include "navigation/overlay_host.h"
#include "services/analytics/analytics.h"
#include "support/fake_http_adapter.h"
#include "support/shell_fixture.h"
#include "support/tray_fakes.h"
#include "ui/common/keyboard_highlight.h"
#include "ui/common/kit_style.h"
#include "ui/common/localization_root.h"
#include "ui/common/open_link.h"
#include "ui/common/platform_alert.h"
#include "ui/common/tests/kit_widget_test.h"
#include "ui/common/toast.h"
#include "ui/main/first_run_dialogs.h"
#include "ui/main/main_banners.h"
#include "ui/main/main_screen_preselection.h"
#include "ui/main/velmor_sidebar.h"
#include "ui/object_names.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace velmor {

// Lets a case publish a sign-in state directly, without a server behind it. It stands outside the
// unnamed namespace because a friend named in velmor would be looked for there, and a type of the
// same name inside would be another one.
struct AuthCubitTestAccess {
    static bool emit(AuthCubit &c, AuthCubitState s) { return c.emit(std::move(s)); }
};

namespace {

using runtime::Task;
using testing::flush;
using testing::runToEnd;

// A location with an id and nothing more. The rule passes on only the id, and the expectations
// compare ids, so no other field has to be filled.
VpnServerPtr row(const char *id) {
    auto made = std::make_shared<VpnServer>();
    made->id = QString::fromLatin1(id);
    return made;
}

// Filtered and full list are the same here, as with no filter set. The order of the arguments
// counts, because the rule takes the first row of the list it chooses from.
ServersUiState lists(QList<VpnServerPtr> all, QList<VpnServerPtr> quick) {
    ServersUiState state;
    state.servers = all;
    state.filteredServers = all;
    state.quickConnectServers = quick;
    return state;
}

// A state holder whose next state the test publishes, as its own work would.
template<typename Base>
class Publishing : public Base {
public:
    using Base::Base;
    // A template, so that it takes whatever state type the base publishes. The this-> below is
    // needed because emit() belongs to a base that depends on a template parameter and would not
    // be found by its bare name.
    template<typename S>
    void publish(S state) {
        this->emit(std::move(state));
    }
};

// Hands the base class a coroutine that answers true at once, so the answer does not depend on the
// desktop the tests run on. makeScreen() gives this cubit to each session.
class TrayProbedSettings : public SettingsCubit {
public:
    TrayProbedSettings() : SettingsCubit([]() -> Task<bool> { co_return true; }) {}
};

// Calls the rule directly, without widgets or an engine, so that each row of the table is one
// decision with its whole input in view.
TEST(PreselectionRuleTest, TheFirstLocationFollowsTheListsTheEngineAndTheUsersChoice) {
    WireGuardCubitState idle;
    WireGuardCubitState chosen;
    chosen.selectedServerLocName = QStringLiteral("de-1");
    // Both states below copy chosen and change the connection state alone. With the same lists and
    // flag, chosen yields fr-1 while these two yield an empty step, so it must be the connection
    // that holds the choice back.
    WireGuardCubitState connecting = chosen;
    connecting.connectionState = VpnConnectionState::connecting;
    WireGuardCubitState connected = chosen;
    connected.connectionState = VpnConnectionState::connected;
    // The two lists start with different rows on purpose: fr-1 leads the quick-connect rows, nl-1
    // the list of all servers. An expected id thus tells which list it was taken from.
    const auto quick = lists({row("nl-1"), row("fr-1")}, {row("fr-1"), row("nl-1")});
    const auto onlyAll = lists({row("nl-1"), row("fr-1")}, {});
    // The user's flag is given apart from the engine's state because the two can disagree: the
    // flag may be set while nothing is selected, and that row expects fr-1 just as if there were
    // no flag.
    struct Case {
        const char *name;
        ServersUiState servers;
        WireGuardCubitState engine;
        bool userSelected;
        Preselection expected;
    };
    const Case cases[] = {
        {"the user's stored choice stays", quick, chosen, true, {.settle = true}},
        {"a choice that was not the user's is replaced",
         quick,
         chosen,
         false,
         {.select = QStringLiteral("fr-1"), .settle = true}},
        {"nothing selected: the best quick-connect row",
         quick,
         idle,
         false,
         {.select = QStringLiteral("fr-1"), .settle = true}},
        {"the user flag without a selection", quick, idle, true, {.select = QStringLiteral("fr-1"), .settle = true}},
        {"already connecting (auto-connect)", quick, connecting, false, {}},
        {"already connected", quick, connected, false, {}},
        {"only all servers, nothing selected: the first row, unsettled",
         onlyAll,
         idle,
         false,
         {.select = QStringLiteral("nl-1")}},
        {"only all servers, something selected", onlyAll, chosen, false, {}},
        {"no lists yet", lists({}, {}), idle, false, {}},
    };
    for (const Case &c : cases) {
        // Adds the case's name to a failure message; without it a failed comparison in the loop
        // would not tell which row it came from.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(choosePreselection(c.servers, c.engine, c.userSelected), c.expected);
    }
}

// Puts the real main screen into a session of fakes. A case sets pendingEmail, guardedNetwork,
// routesBelow or analytics first and then calls makeScreen(), which reads them. Calling
// closeScreen() and makeScreen() again plays a restart: the session, its state holders and the
// widgets are new, while the stored preferences stay with the fixture.
class MainScreenTest : public shell_testing::ShellTest {
public:
    MainScreenTest() {
        // Nothing is asked unless a case wants it.
        prefs.values[QStringLiteral("keep_in_tray_prompt_answered")] = true;
        prefs.values[QStringLiteral("usage_statistics_notice_seen")] = true;
        // Links are recorded instead of opened, and so are requests for the e-mail step below.
        // Both hooks outlive the fixture, so the destructor has to put them back.
        savedLauncher = setLinkLauncher([this](QUrl uri) -> Task<bool> {
            opened << uri.toString();
            co_return true;
        });
        setEmailStepOpener([this](Navigator &, const QString &email) { emailSteps << email; });
    }
    // The screen is closed while the hooks are still in place, since it may use them until it is
    // gone. They are reset afterwards because the installed lambdas hold a pointer to this
    // fixture, or to a case's local variables, and must not be called in the next test.
    ~MainScreenTest() override {
        closeScreen();
        setLinkLauncher(savedLauncher);
        setEmailStepOpener({});
        setDoubleVpnAsker({});
    }

    // A session signed in as `email` (awaiting confirmation when `pending`), its main screen
    // on top of the navigator with overlays over the window.
    void makeScreen(std::optional<MacDirectRelease> release = std::nullopt, bool show = true) {
        // Changed before the session scope is made: the scope takes the factories over by move and
        // builds its state holders from them.
        auto made = factories();
        made.settingsCubit = [] { return std::make_shared<TrayProbedSettings>(); };
        // Keeps the cubit in auth, so that cases can read and publish the sign-in state. It is
        // made without a network and without a fingerprint reader.
        made.authCubit = [this](std::shared_ptr<Api> api, std::shared_ptr<WireGuardCubit> engine) {
            auto held = std::make_shared<AuthCubit>(AuthCubit::Dependencies{
                .api = std::move(api),
                .wireGuardCubit = std::move(engine),
                .connectivity = [] { return ConnectivityState::none; },
                .biometric = std::make_shared<testing::NoFingerprint>(),
            });
            auth = held;
            return held;
        };
        // Builds the engine for the case in which a connection is really held. Its plain HTTP
        // client answers any request with the same refusal of egress, and its double-VPN
        // connectivity reports Wi-Fi. Once the case also says that another VPN is active, the
        // question comes from the engine's own checks and not from a state made by hand.
        if (guardedNetwork) {
            made.wireGuardCubit = [this](std::shared_ptr<Api> api) {
                auto held = std::make_shared<WireGuardCubit>(WireGuardCubit::Dependencies{
                    .settings = Settings::of(),
                    .vpnService = std::make_shared<wire_guard_testing::FakeVpnService>(),
                    .api = std::move(api),
                    // The egress check: the traffic does not leave through our network.
                    .plainHttpClients =
                        [] {
                            return HttpClient::create(
                                {}, std::make_shared<testing::FakeHttpAdapter>([](const RequestOptions &request) {
                                    return testing::FakeHttpAdapter::answer(request, 200,
                                                                            R"({"velmorvpn_egress": false})");
                                }));
                        },
                    .publicIpServices = QStringList{},
                    .egressBaseUrl = QString::fromStdString(backend.baseUrl()),
                    .hostLookup = [](QString) -> Task<QStringList> { co_return QStringList{}; },
                    .lifecycle = std::make_shared<wire_guard_testing::FakeLifecycle>(),
                    .notifications = std::make_shared<wire_guard_testing::FakeNotifications>(),
                    .captivePortalUrl = QStringLiteral("http://portal.test/generate_204"),
                    .connectivity = std::make_shared<wire_guard_testing::FakeConnectivity>(),
                });
                // On a Wi-Fi network while another VPN of this machine carries the traffic.
                WireGuardCubitTestAccess::setDoubleVpnConnectivity(*held, []() -> Task<ConnectivityResults> {
                    co_return ConnectivityResults{ConnectivityResult::wifi};
                });
                return held;
            };
        }
        // The screen looks for a ServersViewModel and gets this subclass, while the case keeps the
        // pointer through which it can publish lists.
        made.serversViewModel = [this](std::shared_ptr<ServersCubit> cubit) {
            auto held = std::make_shared<Publishing<ServersViewModel>>(std::move(cubit));
            servers = held;
            return held;
        };
        scope = std::make_unique<SessionScope>(EnvironmentSession::current(), std::move(made));
        root = new QWidget();
        scope->attachTo(root);
        // Called for its effect: the factory above runs and sets auth, which the next line reads.
        // On a second makeScreen() auth would otherwise still be the cubit of the session before.
        scope->authCubit();
        AuthCubitState signedIn = auth->state();
        signedIn.loggedIn = true;
        signedIn.emailToConfirm = pendingEmail;
        // Published before the screen exists, so bind() takes signed in as the starting state. A
        // case that signs out later then produces the change from true to false that onAuthState()
        // looks for.
        publishAuth(signedIn);
        // Each route becomes an empty page named after it. The page for /main gets the screen by
        // hand further down, so that the case can pass its own options.
        navigator = new Navigator([](const RouteSettings &route) {
            auto *page = new QWidget();
            page->setObjectName(route.name);
            new QVBoxLayout(page);
            return page;
        });
        auto *layout = new QVBoxLayout(root);
        layout->addWidget(navigator);
        overlays = new OverlayHost(root);
        // These go in before /main, so that the main screen ends on top with them beneath it.
        for (const QString &below : routesBelow) {
            navigator->push(below);
        }
        navigator->push(QStringLiteral("/main"));
        QWidget *page = navigator->currentPage();
        // Leaving is only counted, so the test process goes on. The dialogs are left empty, which
        // makes the screen use its real cards, and the analytics pointer is null unless the case
        // made one.
        MainScreen::Options options{
            .exitApp = [this] { ++exits; },
            .updateCheck = [release]() -> Task<std::optional<MacDirectRelease>> { co_return release; },
            .promptDialogs = {},
            .promptServices = {.trayAvailable = [] { return true; }, .analytics = analytics.get()},
        };
        // The page already hangs below root, to which the scope is attached. The order matters,
        // because the screen looks for its state holders within its constructor.
        screen = new MainScreen(page, options);
        page->layout()->addWidget(screen);
        root->resize(1100, 700);
        // With show false the case can prepare something before the first frame, and then shows
        // root itself.
        if (show) {
            root->show();
            flush();
        }
    }

    // The widgets go before the session, since the screen listens to state holders that the scope
    // disposes of. The two calls in between let deferred deletions and queued tasks finish first.
    // A second call, such as the destructor's after a case has closed its screen, deletes a null
    // pointer, which does nothing, and skips the scope.
    void closeScreen() {
        delete root;
        root = nullptr;
        deleteLaterNow();
        flush();
        if (scope) {
            scope->dispose();
            scope.reset();
        }
    }

    template<typename T>
    T *find(const char *name) const {
        // Searches everything below root and gives null when no widget has both the name and the
        // type, so one call checks both.
        return root->findChild<T *>(QString::fromLatin1(name));
    }
    void publishAuth(AuthCubitState state) { AuthCubitTestAccess::emit(*auth, std::move(state)); }
    QWidget *shownDialog() const { return overlays->shown(OverlayKind::dialog); }
    std::shared_ptr<WireGuardCubit> engine() const { return scope->wireGuardCubit(); }

    std::unique_ptr<SessionScope> scope;
    std::shared_ptr<AuthCubit> auth;
    std::shared_ptr<Publishing<ServersViewModel>> servers;
    bool guardedNetwork = false;
    // Deletes the navigator, the overlays and the pages with it, as they are its descendants. The
    // plain pointers to them are stale after closeScreen(), until makeScreen() sets them again.
    QWidget *root = nullptr;
    Navigator *navigator = nullptr;
    OverlayHost *overlays = nullptr;
    // Turns null by itself when the screen is deleted, so a case can ask whether a navigation
    // removed it.
    QPointer<MainScreen> screen;
    std::optional<QString> pendingEmail;
    QStringList routesBelow;
    std::unique_ptr<Analytics> analytics;
    int exits = 0;
    QStringList opened;
    QStringList emailSteps;
    LinkLauncher savedLauncher;
};

// Follows the whole path from the stored location to the engine's selection. The engine first
// preloads what is stored, and each list published after that fills an empty one, which makes the
// screen run its choice again. The third case does so twice, once for each list.
TEST_F(MainScreenTest, TheFirstLocationIsChosenOnceTheEngineAndTheListsAreThere) {
    struct Case {
        const char *name;
        // The stored choice before the start, and whether the user made it.
        std::optional<QString> stored;
        bool byUser;
        // Lists published after the first frame, in order; the selection after each.
        QList<ServersUiState> published;
        // Has to be as long as the list of published states, because both are read with the same
        // index.
        QList<std::optional<QString>> selected;
    };
    const Case cases[] = {
        {"the user's choice is kept",
         QStringLiteral("de-1"),
         true,
         {lists({row("fr-1")}, {row("fr-1")})},
         {QStringLiteral("de-1")}},
        {"the list arrives after the first frame",
         std::nullopt,
         false,
         {lists({row("nl-1")}, {row("fr-1")})},
         {QStringLiteral("fr-1")}},
        {"only all servers, then quick-connect rows replace that choice",
         std::nullopt,
         false,
         {lists({row("nl-1"), row("fr-1")}, {}), lists({row("nl-1"), row("fr-1")}, {row("fr-1")})},
         {QStringLiteral("nl-1"), QStringLiteral("fr-1")}},
        {"a last used location that the user did not choose is replaced",
         QStringLiteral("de-1"),
         false,
         {lists({row("fr-1")}, {row("fr-1")})},
         {QStringLiteral("fr-1")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Stored values outlast closeScreen(), so each case first removes what the one before it
        // left. keys() returns a copy, which is why entries can be removed while the loop runs
        // over it.
        runToEnd(Settings::of()->clearVpnConnectionState());
        for (const QString &key : prefs.values.keys()) {
            if (key.contains(QStringLiteral("vpn_last"))) {
                prefs.values.remove(key);
            }
        }
        // The two ways in which a location gets stored: as the user's own selection, or as the
        // last connection, which the user need not have chosen. The engine preloads either one,
        // but only the first is kept when quick-connect rows arrive.
        if (c.stored && c.byUser) {
            runToEnd(Settings::of()->saveLastSelectedVpnServer(*c.stored));
        } else if (c.stored) {
            runToEnd(Settings::of()->saveVpnConnectionState(false, *c.stored));
        }
        makeScreen();
        flush();
        // No list has been published yet, so what is selected here can come from storage alone.
        EXPECT_EQ(engine()->state().selectedServerLocName, c.stored) << "the engine's own preload";
        for (int i = 0; i < c.published.size(); ++i) {
            servers->publish(c.published[i]);
            flush();
            EXPECT_EQ(engine()->state().selectedServerLocName, c.selected[i]) << "after list " << i;
        }
        // The last list of every case has quick-connect rows, for which the rule settles the
        // choice whether it keeps the location or replaces it.
        EXPECT_FALSE(engine()->state().autoSelectionPending);
        EXPECT_EQ(engine()->state().connectionState, VpnConnectionState::disconnected) << "nothing connects";
        // A location chosen by the screen must not pass for the user's own at the next start. This
        // reads de-1 in the first case and nothing in the others, even where de-1 was stored as
        // the last connection.
        EXPECT_EQ(Settings::of()->getLastSelectedVpnServer(), c.byUser ? c.stored : std::nullopt)
            << "nothing is stored";
        closeScreen();
    }
}

TEST_F(MainScreenTest, TabsKeepTheirPagesAndBackLeadsToTheDashboardThenOut) {
    makeScreen();
    // Kept to compare the address later: coming back to the dashboard must show this very page and
    // not a new one that looks alike.
    QWidget *dashboardTab = screen->tab(MainScreen::dashboard);
    ASSERT_NE(find<QWidget>(object_names::kDashboardTab), nullptr);
    ASSERT_NE(find<QWidget>(object_names::kServersTab), nullptr);
    ASSERT_NE(find<QWidget>(object_names::kSettingsTab), nullptr);

    // Goes through the rail's signal and not through switchTab() directly, so it also covers the
    // connection made in bind().
    QTest::mouseClick(find<QAbstractButton>(object_names::kRailSettings), Qt::LeftButton);
    EXPECT_EQ(screen->currentTab(), MainScreen::settings);
    EXPECT_TRUE(find<QWidget>(object_names::kSettingsTab)->isVisible());
    EXPECT_EQ(screen->rail()->selectedIndex(), MainScreen::settings);

    // Escape from a focused control inside the screen reaches the screen.
    QWidget *servers = find<QWidget>(object_names::kRailServers);
    servers->setFocus();
    QTest::keyClick(servers, Qt::Key_Escape);
    EXPECT_EQ(screen->currentTab(), MainScreen::dashboard);
    EXPECT_EQ(screen->tab(MainScreen::dashboard), dashboardTab) << "the tab was made again";
    EXPECT_EQ(exits, 0);
    QTest::keyClick(servers, Qt::Key_Escape, Qt::ShiftModifier);
    EXPECT_EQ(exits, 0) << "a modified Escape is not a back request";
    QTest::keyClick(servers, Qt::Key_Escape);
    EXPECT_EQ(exits, 1) << "Escape on the dashboard exits";

    // A server picked on the servers tab: the dashboard first, then the user's connection.
    screen->switchTab(MainScreen::servers);
    // Takes the tab at the first connecting state only. Looking at the tab after everything had
    // finished would not show which of the two came first.
    std::optional<int> tabWhenConnecting;
    auto watch = engine()->listen([&](const WireGuardCubitState &state) {
        if (!tabWhenConnecting && state.connectionState == VpnConnectionState::connecting) {
            tabWhenConnecting = screen->currentTab();
        }
    });
    screen->onServerSelected(row("fr-1"));
    EXPECT_EQ(screen->currentTab(), MainScreen::dashboard);
    // The connection starts in tasks, so they have to be driven on until the listener has seen the
    // state.
    testing::driveUntil([&] { return tabWhenConnecting.has_value(); });
    EXPECT_EQ(tabWhenConnecting, std::optional<int>(MainScreen::dashboard)) << "the user's connection started";
}

// pop() returns false when the screen refuses it, and the request then goes through
// handleBackNavigation(), just like Escape. The cases cover both outcomes, a return to the
// dashboard and the way out, with and without a route beneath.
TEST_F(MainScreenTest, APopOfTheMainRouteIsABackRequestAndLeavesTheRoute) {
    struct Case {
        const char *name;
        QStringList below;
        const char *over; // a route pushed over the main screen, or null
        int tab;
        bool popped;
        int tabAfter;
        int exits;
        QStringList routesAfter;
    };
    const QStringList mainOnly{"/main"};
    const QStringList overSignIn{"/sign-in", "/main"};
    const Case cases[] = {
        {"alone, on the dashboard: out of the application",
         {},
         nullptr,
         MainScreen::dashboard,
         false,
         MainScreen::dashboard,
         1,
         mainOnly},
        {"alone, on the servers tab: to the dashboard",
         {},
         nullptr,
         MainScreen::servers,
         false,
         MainScreen::dashboard,
         0,
         mainOnly},
        {"over another route, on settings: to the dashboard, the route stays",
         {"/sign-in"},
         nullptr,
         MainScreen::settings,
         false,
         MainScreen::dashboard,
         0,
         overSignIn},
        {"over another route, on the dashboard: out, the route stays",
         {"/sign-in"},
         nullptr,
         MainScreen::dashboard,
         false,
         MainScreen::dashboard,
         1,
         overSignIn},
        {"a route over it pops as usual", {}, "/details", MainScreen::servers, true, MainScreen::servers, 0, mainOnly},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture lives through all the cases, so the count starts again here; otherwise the
        // exit of the first case would be added to the later ones.
        exits = 0;
        routesBelow = c.below;
        makeScreen();
        screen->switchTab(c.tab);
        if (c.over) {
            // With another route on top, the pop concerns that route. The main screen beneath is
            // not asked and keeps its servers tab, which is why that case expects true.
            navigator->push(QString::fromLatin1(c.over));
        }
        EXPECT_EQ(navigator->pop(), c.popped);
        flush();
        EXPECT_EQ(navigator->routeNames(), c.routesAfter);
        // An assertion, because the next line uses the pointer. It would be null if the pop had
        // taken the main route and its screen away.
        ASSERT_FALSE(screen.isNull());
        EXPECT_EQ(screen->currentTab(), c.tabAfter);
        EXPECT_EQ(exits, c.exits);
        closeScreen();
    }
}

TEST_F(MainScreenTest, TheLayoutEntersFadingAndSlidingFromTheEndSideUnlessMotionIsOff) {
    // Motion and layout direction hold for the whole process. A destructor puts them back on every
    // way out of the test, including a failed assertion, which returns early.
    struct Restore {
        ~Restore() {
            design::setMotionEnabled(false);
            QApplication::setLayoutDirection(Qt::LeftToRight);
        }
    } restore;
    struct Case {
        const char *name;
        bool motion;
        Qt::LayoutDirection direction;
        int side; // where it comes from: 1 the right, -1 the left
    };
    const Case cases[] = {
        {"left to right: from the right", true, Qt::LeftToRight, 1},
        {"right to left: from the left", true, Qt::RightToLeft, -1},
        {"motion off: in place at once", false, Qt::LeftToRight, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        design::setMotionEnabled(c.motion);
        QApplication::setLayoutDirection(c.direction);
        // Shown by the next line without a flush(), so that the entrance is still at its beginning
        // when the case looks for it.
        makeScreen(std::nullopt, false);
        root->show();
        // The entrance is a direct child of the screen. Searching deeper could find an animation
        // that belongs to some control inside it.
        auto *entrance = screen->findChild<QVariantAnimation *>(QString(), Qt::FindDirectChildrenOnly);
        if (!c.motion) {
            EXPECT_EQ(entrance, nullptr);
            EXPECT_EQ(screen->graphicsEffect(), nullptr);
            closeScreen();
            continue;
        }
        ASSERT_NE(entrance, nullptr);
        EXPECT_EQ(entrance->duration(), 350);
        EXPECT_EQ(entrance->easingCurve().type(), QEasingCurve::OutCubic);
        // Driven by hand: nothing here waits for the animation. The screen is drawn shifted and
        // faded; its place in the layout stays.
        const QPoint home = screen->pos();
        // Asked again at each use, because the effect is deleted when the entrance finishes and a
        // kept pointer would then be stale.
        const auto look = [&] { return qobject_cast<EntranceEffect *>(screen->graphicsEffect()); };
        // For a width of 1000 this is 30. At 175 of 350 ms the eased value is 1 - 0.5 * 0.5 * 0.5
        // = 0.875, so an eighth of the way is left: 3.75, cut to 3. The screen cuts to whole
        // pixels once and the expectation twice, which the tolerance of 1 below covers.
        const int away = int(0.03 * screen->width());
        struct Step {
            int ms;
            double opacity;
            int shift;
        };
        // An ease-out cubic is seven eighths there at half time.
        for (const Step step : {Step{0, 0.0, c.side * away}, Step{175, 0.875, c.side * int(0.125 * away)}}) {
            entrance->setCurrentTime(step.ms);
            ASSERT_NE(look(), nullptr) << step.ms;
            EXPECT_NEAR(look()->opacity(), step.opacity, 0.01) << step.ms;
            EXPECT_NEAR(look()->shift(), step.shift, 1) << step.ms;
            EXPECT_EQ(screen->pos(), home) << step.ms;
        }
        // Reaching the full duration makes the animation report its end, and the screen then takes
        // the effect off.
        entrance->setCurrentTime(350);
        flush();
        EXPECT_EQ(screen->graphicsEffect(), nullptr);
        EXPECT_EQ(screen->pos(), home);
        closeScreen();
    }
}

TEST_F(MainScreenTest, RailKeysMoveFocusAndPickDestinations) {
    makeScreen();
    // Assistive technology hears which destination is current: each is a button (not a check
    // box), and only the current one is selected.
    const auto expectOnlySelectedDestination = [this](int tab) {
        // In the order of the Tab values, so that comparing the index with the tab finds the
        // current item. A failed assertion leaves just this lambda, which therefore has to return
        // nothing.
        const char *names[] = {object_names::kRailDashboard, object_names::kRailServers, object_names::kRailSettings};
        for (int i = 0; i < 3; ++i) {
            QAccessibleInterface *node = QAccessible::queryAccessibleInterface(find<QWidget>(names[i]));
            ASSERT_NE(node, nullptr) << names[i];
            EXPECT_EQ(node->role(), QAccessible::Button) << names[i];
            EXPECT_TRUE(node->state().selectable) << names[i];
            EXPECT_EQ(bool(node->state().selected), i == tab) << names[i];
            EXPECT_FALSE(node->state().checkable) << names[i];
        }
    };
    // The focus and the tab are expected separately, because the arrow keys move the focus and
    // leave the tab alone, whereas Enter and Space pick the destination that has the focus.
    struct Case {
        const char *name;
        const char *from;
        int key;
        const char *focused; // after the key
        int tab;
    };
    const Case cases[] = {
        {"Up on Dashboard goes to the header's theme toggle", object_names::kRailDashboard, Qt::Key_Up,
         object_names::kHeaderThemeToggle, MainScreen::dashboard},
        {"Down on Dashboard", object_names::kRailDashboard, Qt::Key_Down, object_names::kRailServers,
         MainScreen::dashboard},
        {"Up on Settings", object_names::kRailSettings, Qt::Key_Up, object_names::kRailServers, MainScreen::dashboard},
        {"Down on Settings is left to the default handling: the next control", object_names::kRailSettings,
         Qt::Key_Down, object_names::kRailThemeToggle, MainScreen::dashboard},
        {"Enter on Servers", object_names::kRailServers, Qt::Key_Return, object_names::kRailServers,
         MainScreen::servers},
        {"Space on Settings", object_names::kRailSettings, Qt::Key_Space, object_names::kRailSettings,
         MainScreen::settings},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from the same tab; the Enter case, for example, leaves the servers tab
        // open for the one after it.
        screen->switchTab(MainScreen::dashboard);
        QWidget *from = find<QWidget>(c.from);
        from->setFocus();
        QTest::keyClick(from, Qt::Key(c.key));
        flush();
        // Asserted first, as the next line reads the name of the focused widget and there may be
        // none.
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        EXPECT_EQ(QApplication::focusWidget()->objectName(), QString::fromLatin1(c.focused));
        EXPECT_EQ(screen->currentTab(), c.tab);
        expectOnlySelectedDestination(c.tab);
    }
    // A press on the current destination keeps it the selected one.
    screen->switchTab(MainScreen::servers);
    QTest::mouseClick(find<QWidget>(object_names::kRailServers), Qt::LeftButton);
    flush();
    EXPECT_EQ(screen->currentTab(), MainScreen::servers);
    expectOnlySelectedDestination(MainScreen::servers);
}

TEST_F(MainScreenTest, ARailItemShowsItsFocusOnlyInKeyboardMode) {
    makeScreen();
    auto *servers = find<QAbstractButton>(object_names::kRailServers);
    servers->setFocus();
    const QColor accent = kit::colors().accent;
    // Paints the item into an image and takes one pixel just inside its left edge, at half height.
    // Each colour channel may differ from the accent by up to 7, so slight blending at the edge
    // does not fail the test.
    const auto edgeIsAccent = [&] {
        const QImage shot = servers->grab().toImage();
        const QColor edge = shot.pixelColor(1, shot.height() / 2);
        return qAbs(edge.red() - accent.red()) < 8 && qAbs(edge.green() - accent.green()) < 8 &&
               qAbs(edge.blue() - accent.blue()) < 8;
    };
    // Ends in keyboard mode a second time to show that the mark comes back by the change of mode
    // alone, while the focus has stayed on the item all along.
    for (const bool keyboard : {true, false, true}) {
        SCOPED_TRACE(keyboard ? "keyboard mode" : "pointer mode");
        KeyboardHighlight::instance().setKeyboardMode(keyboard);
        flush();
        EXPECT_TRUE(servers->hasFocus()) << "the focus stays where it was";
        EXPECT_EQ(edgeIsAccent(), keyboard);
    }
    // The highlight mode is shared by the whole process, so it is put back for the tests that
    // follow.
    KeyboardHighlight::instance().setKeyboardMode(false);
}

TEST_F(MainScreenTest, BothThemeTogglesShowTheSameLookAndFlipIt) {
    makeScreen();
    auto *header = find<QAbstractButton>(object_names::kHeaderThemeToggle);
    auto *rail = find<QAbstractButton>(object_names::kRailThemeToggle);
    // Header, rail, then header again: each toggle has to follow a change made by the other. The
    // name offers the look to come, so in the dark look both say Light mode, and a press must then
    // lead to the light one.
    for (QAbstractButton *toggle : {header, rail, header}) {
        const bool dark = scope->themeCubit()->state().isDark;
        const QString offered = dark ? QStringLiteral("Light mode") : QStringLiteral("Dark mode");
        EXPECT_EQ(header->accessibleName(), offered);
        EXPECT_EQ(rail->accessibleName(), offered);
        EXPECT_EQ(rail->toolTip(), offered);
        QTest::mouseClick(toggle, Qt::LeftButton);
        // The theme is set by a spawned task, so the new state can be read only after the tasks
        // have run.
        flush();
        EXPECT_EQ(scope->themeCubit()->state().isDark, !dark) << toggle->objectName().toStdString();
    }
}

TEST_F(MainScreenTest, SigningOutLeavesForTheSignedOutRouteAndTakesTheEmailBannerAlong) {
    pendingEmail = QStringLiteral("new@example.com");
    makeScreen();
    auto *banner = find<EmailConfirmationBanner>(object_names::kEmailConfirmationBanner);
    ASSERT_TRUE(banner->isVisible());
    EXPECT_TRUE(banner->message().contains(QStringLiteral("new@example.com")));

    // The rail signs out at once, without a question.
    QTest::mouseClick(find<QAbstractButton>(object_names::kRailSignOut), Qt::LeftButton);
    EXPECT_EQ(shownDialog(), nullptr);
    // The sign-out takes several steps in tasks. It is driven until the state says signed out, and
    // the flush after it lets the navigation finish.
    testing::driveUntil([&] { return !auth->state().loggedIn; });
    flush();
    EXPECT_EQ(navigator->routeNames(), QStringList{"/sign-in"});
    EXPECT_TRUE(emailSteps.isEmpty()) << "the sign-out dropped the pending confirmation";
    closeScreen();

    // Signed out while an address still awaits confirmation: the e-mail step over "/sign-in".
    // The banner goes with the signed-in state, before the screen itself goes.
    makeScreen();
    banner = find<EmailConfirmationBanner>(object_names::kEmailConfirmationBanner);
    // Changes the sign-in flag alone and keeps the address from pendingEmail. That is the branch
    // of onAuthState() which opens the e-mail step; the sign-out by the rail above had cleared the
    // address and took the other one.
    AuthCubitState signedOut = auth->state();
    signedOut.loggedIn = false;
    // Looks at the banner while the state is being published. After the flush the screen has gone,
    // and its banner can no longer be asked. The variable keeps the subscription for the rest of
    // the test.
    auto seen = auth->listen([&](const AuthCubitState &) { EXPECT_FALSE(banner->isVisible()); });
    publishAuth(signedOut);
    flush();
    EXPECT_EQ(navigator->routeNames(), QStringList{"/sign-in"});
    EXPECT_EQ(emailSteps, QStringList{"new@example.com"});
}

// How the service's refusals reach the engine: through a real client of the control socket.
runtime::PlatformError refusalOf(const std::function<void(testing::FakeControlService &)> &arrange) {
    // The service and its client live for this one call, and the error is returned by value, so it
    // can be used after both are gone. Taking it from a real client gives it the same form in
    // which the engine would meet it.
    testing::FakeControlService service;
    arrange(service);
    ipc::ControlClient client(service.clientOptions());
    try {
        runToEnd(client.call(QStringLiteral("setKillSwitchPolicy"), std::nullopt, std::chrono::seconds(5)),
                 {.realQuiet = std::chrono::milliseconds(100)});
    } catch (const runtime::PlatformError &error) {
        return error;
    }
    // Reached only when the call went through. The failure is recorded, and the error below merely
    // gives the function something to return.
    ADD_FAILURE() << "the service did not refuse";
    return runtime::PlatformError(QStringLiteral("none"), QStringLiteral("none"));
}

// The rail's sign-out with a service that will not serve this user (not one of its group): no
// tunnel of ours can be there, so it signs out. Other failures say so as the settings tab does.
TEST_F(MainScreenTest, TheRailsSignOutGoesOnWhereNoTunnelCanBeAndSaysWhenItFailed) {
    const QString permissionDenied = QString::fromLatin1(ipc::kPermissionDeniedCode);
    // This error and the next carry the same permission code. Here the service turns the
    // connection away; in the other it accepts the user and refuses the one call. The cases expect
    // opposite results, so the code alone cannot decide whether a sign-out may go on.
    const auto userRefused = refusalOf([&](testing::FakeControlService &service) {
        service.refuseConnections(permissionDenied, QStringLiteral("Not permitted to use the VPN service."));
    });
    const auto callRefused = refusalOf([&](testing::FakeControlService &service) {
        service.fail(QStringLiteral("setKillSwitchPolicy"), permissionDenied,
                     QStringLiteral("Only root may call this."));
    });
    struct Case {
        const char *name;
        std::optional<runtime::PlatformError> policyError;
        bool policyAnswer;
        bool signsOut;
    };
    const Case cases[] = {
        {"the service refuses this user", userRefused, true, true},
        {"the service refuses the call of a member", callRefused, true, false},
        {"the kill switch stays on", std::nullopt, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        makeScreen();
        // Set after makeScreen(), so that the start of the session still meets the tunnel's usual
        // answers and the change affects the sign-out alone.
        tunnel.policyError = c.policyError;
        tunnel.policyAnswer = c.policyAnswer;
        QTest::mouseClick(find<QAbstractButton>(object_names::kRailSignOut), Qt::LeftButton);
        const auto toast = [&] { return qobject_cast<Toast *>(overlays->shown(OverlayKind::toast)); };
        // True for either ending, signed out or told why not. Waiting for just the expected one
        // would run to the limit on a wrong result and say less about it.
        const auto settled = [&] { return !auth->state().loggedIn || toast() != nullptr; };
        // Within the engine's 15-s stop limit.
        for (int step = 0; step < 200 && !settled(); ++step) {
            // Up to 200 steps of 100 ms, which is 20 s of the test's clock and so more than the
            // limit named above. The clock is moved by hand, so the loop does not wait that long.
            scheduler.advance(std::chrono::milliseconds(100));
            flush();
        }
        ASSERT_TRUE(settled()) << "the sign-out neither ended nor said why";
        if (c.signsOut) {
            EXPECT_EQ(navigator->routeNames(), QStringList{"/sign-in"});
            EXPECT_EQ(toast(), nullptr);
        } else {
            EXPECT_TRUE(auth->state().loggedIn);
            EXPECT_EQ(navigator->routeNames(), QStringList{"/main"});
            ASSERT_NE(toast(), nullptr);
            EXPECT_EQ(toast()->message(), AppLocalizations::of()->settingsSignOutFailed());
        }
        closeScreen();
        // The tunnel belongs to the fixture and not to the session, so its answers are put back
        // before the next case builds a screen.
        tunnel.policyError.reset();
        tunnel.policyAnswer = true;
    }
}

TEST_F(MainScreenTest, TheEmailBannerStaysClosedForThisScreenOnly) {
    pendingEmail = QStringLiteral("new@example.com");
    makeScreen();
    auto *banner = find<EmailConfirmationBanner>(object_names::kEmailConfirmationBanner);
    QTest::mouseClick(find<QPushButton>(object_names::kEmailConfirmationDismiss), Qt::LeftButton);
    EXPECT_FALSE(banner->isVisible());
    // A different address, published after the close. The banner stays hidden because the close
    // counts for the banner itself and not for the address it was showing.
    AuthCubitState other = auth->state();
    other.emailToConfirm = QStringLiteral("other@example.com");
    publishAuth(other);
    flush();
    EXPECT_FALSE(banner->isVisible());
    closeScreen();

    // A new screen has a new banner, whose dismissed flag starts as false, and pendingEmail still
    // gives this session an address to show.
    makeScreen();
    EXPECT_TRUE(find<EmailConfirmationBanner>(object_names::kEmailConfirmationBanner)->isVisible());
}

TEST_F(MainScreenTest, TheSameSignInErrorRaisedTwiceIsShownTwice) {
    makeScreen();
    for (int i = 0; i < 2; ++i) {
        // Moves the clock between the two errors, so that they differ in time although their text
        // is the same. With both alike the screen would take the second for the one it has already
        // shown.
        scheduler.advance(std::chrono::milliseconds(5));
        AuthCubitState failed = auth->state();
        failed.signInError = runtime::TimedString(QStringLiteral("Session expired"));
        publishAuth(failed);
        flush();
        auto *alert = qobject_cast<AlertDialog *>(shownDialog());
        ASSERT_NE(alert, nullptr) << "raise " << i;
        EXPECT_EQ(alert->message(), QStringLiteral("Session expired"));
        // Closes the first alert, so that the one found in the second round must be new.
        alert->okButton()->click();
        flush();
    }
    AuthCubitState cleared = auth->state();
    // An empty error still differs from the last one and gets past the comparison, so what is
    // tested here is the check for empty text behind it.
    cleared.signInError = runtime::TimedString(QString());
    publishAuth(cleared);
    flush();
    EXPECT_EQ(shownDialog(), nullptr) << "an empty error shows nothing";
}

TEST_F(MainScreenTest, TheUpdateBannerShowsANewerReleaseUntilItIsDismissedAcrossRestarts) {
    makeScreen(MacDirectRelease{1, 4, 0, 7});
    // The check for a release is a task of its own; this lets its result reach the banner before
    // the banner is looked at.
    flush();
    auto *banner = find<MacDirectUpdateBanner>(object_names::kUpdateBanner);
    ASSERT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->message(), QStringLiteral("A new version of VelmorVPN Direct is available: 1.4.0 (7)"));
    QTest::mouseClick(find<QPushButton>(object_names::kUpdateDownload), Qt::LeftButton);
    flush();
    EXPECT_EQ(opened, QStringList{AppEnvironment::resolve().downloadsUrl()});
    EXPECT_TRUE(banner->isVisible()) << "the banner stays after Download";

    QTest::mouseClick(find<QPushButton>(object_names::kUpdateDismiss), Qt::LeftButton);
    EXPECT_FALSE(banner->isVisible());
    flush();
    // The stored text holds the version and the build, 1.4.0 and 7. Build 8 of the same version
    // gives another text, which is why the last case below shows the banner again.
    EXPECT_EQ(prefs.values.value(QStringLiteral("mac_direct_update_dismissed")).toString(), QStringLiteral("1.4.0-7"));
    closeScreen();

    struct Case {
        const char *name;
        MacDirectRelease release;
        bool shown;
    };
    // Each case is a restart with the stored dismissal still in place; only the release that the
    // check finds differs.
    for (const Case &c : {Case{"the dismissed release after a restart", {1, 4, 0, 7}, false},
                          Case{"another build of the same version", {1, 4, 0, 8}, true}}) {
        SCOPED_TRACE(c.name);
        makeScreen(c.release);
        flush();
        EXPECT_EQ(find<MacDirectUpdateBanner>(object_names::kUpdateBanner)->isVisible(), c.shown);
        closeScreen();
    }
}

TEST_F(MainScreenTest, DoubleVpnHoldsAreHandedToTheDialogOrShownAsARememberedStay) {
    // What the screen passes on with a question. Comparable as a whole, so that the list of
    // questions can be checked in one expectation, order and count included.
    struct Asked {
        bool networkKnown;
        QString label;
        bool operator==(const Asked &) const = default;
    };
    QList<Asked> asked;
    // Records the question and answers none at once, so no dialog opens and each question is over
    // before the next hold is raised.
    setDoubleVpnAsker([&](QWidget *, bool known, QString label) -> Task<std::optional<DoubleVpnAnswer>> {
        asked.append({known, label});
        co_return std::nullopt;
    });
    makeScreen();
    // Puts a hold into the engine's current state, as though a connection had just been stopped.
    // The clock is moved first, so that the same hold raised twice carries two different times and
    // counts as two.
    const auto raise = [&](DoubleVpnHold hold) {
        scheduler.advance(std::chrono::milliseconds(5));
        WireGuardCubitState state = engine()->state();
        state.doubleVpnPrompt = runtime::TimedValue<DoubleVpnHold>(std::move(hold));
        WireGuardCubitTestAccess::emit(*engine(), state);
        flush();
    };
    // Without a Wi-Fi name, which has to reach the asker as a network that is not known.
    const DoubleVpnHold ask{DoubleVpnHold::Kind::ask, QStringLiteral("Home router"), std::nullopt};
    raise(ask);
    raise(ask);
    EXPECT_EQ(asked, (QList<Asked>{{false, QStringLiteral("Home router")}, {false, QStringLiteral("Home router")}}))
        << "the same hold raised again is asked again";
    // A state that keeps the same hold asks nothing more.
    WireGuardCubitState same = engine()->state();
    // The selection is new, but the state still carries the hold of the second raise with its
    // time. onEngineState() finds it equal to the last one and stops there.
    same.selectedServerLocName = QStringLiteral("fr-1");
    WireGuardCubitTestAccess::emit(*engine(), same);
    flush();
    EXPECT_EQ(asked.size(), 2);

    // Raising the hold by hand stores nothing, so the answer is stored first; otherwise the last
    // expectation of this test would hold without Ask again doing anything.
    runToEnd(Settings::of()->saveDoubleVpnChoice(QStringLiteral("HomeWiFi"), RememberedDoubleVpnChoice::stay));
    raise({DoubleVpnHold::Kind::rememberedStay, QStringLiteral("Home router"), QStringLiteral("HomeWiFi")});
    QWidget *bar = overlays->shown(OverlayKind::banner);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->objectName(), QString::fromLatin1(object_names::kDoubleVpnRememberedStay));
    EXPECT_EQ(asked.size(), 2) << "a remembered stay asks nothing";
    // A notice that closes after a while would be gone by now. The pointer is compared as well, so
    // a bar that was closed and shown anew would not pass.
    scheduler.advance(std::chrono::minutes(5));
    flush();
    ASSERT_EQ(overlays->shown(OverlayKind::banner), bar) << "the bar stays until it is dismissed";
    QTest::mouseClick(bar->findChild<QPushButton *>(QString::fromLatin1(object_names::kDoubleVpnAskAgain)),
                      Qt::LeftButton);
    flush();
    EXPECT_EQ(overlays->shown(OverlayKind::banner), nullptr);
    EXPECT_EQ(Settings::of()->getDoubleVpnChoice(QStringLiteral("HomeWiFi")), std::nullopt)
        << "the next connection on this network asks again";
}

TEST_F(MainScreenTest, TheDoubleVpnAnswerGoesBackToTheEngineAndNoAnswerMeansStay) {
    struct Case {
        const char *name;
        std::optional<DoubleVpnAnswer> answer;
        std::optional<RememberedDoubleVpnChoice> remembered;
    };
    // Both cases end in stay and leave the tunnel down; they differ in what is stored for the
    // network afterwards.
    const Case cases[] = {
        {"closed without an answer: stay, nothing remembered", std::nullopt, std::nullopt},
        {"stay, remembered for this network", DoubleVpnAnswer{DoubleVpnChoice::stay, true},
         RememberedDoubleVpnChoice::stay},
    };
    // Set before makeScreen(), which builds the other engine when it sees this flag. The two lines
    // below complete the situation: a named Wi-Fi, and another VPN that is already active.
    guardedNetwork = true;
    tunnel.currentSsid = QStringLiteral("Home");
    tunnel.otherVpnActive = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the answer for this network first. A stay remembered from an earlier round would
        // be applied without a question, and the wait below would not end.
        runToEnd(Settings::of()->saveDoubleVpnChoice(QStringLiteral("Home"), std::nullopt));
        int asked = 0;
        setDoubleVpnAsker([&](QWidget *, bool known, QString) -> Task<std::optional<DoubleVpnAnswer>> {
            ++asked;
            EXPECT_TRUE(known) << "remembering is offered on a named Wi-Fi";
            co_return std::optional<DoubleVpnAnswer>(c.answer);
        });
        makeScreen();
        screen->onServerSelected(row("fr-1"));
        // All three parts are needed. The engine is disconnected before the attempt as well, so
        // that alone would end the wait at once; the count shows that the question was put, and
        // the released request that its answer came back.
        testing::driveUntil([&] {
            return asked == 1 && !WireGuardCubitTestAccess::holdsPromptRequest(*engine()) &&
                   engine()->state().connectionState == VpnConnectionState::disconnected;
        });
        EXPECT_EQ(asked, 1);
        EXPECT_FALSE(WireGuardCubitTestAccess::holdsPromptRequest(*engine())) << "the held connect was answered";
        EXPECT_EQ(engine()->state().connectionState, VpnConnectionState::disconnected);
        // Lets tasks that are still queued finish before the stored answer is read.
        flush();
        EXPECT_EQ(Settings::of()->getDoubleVpnChoice(QStringLiteral("Home")), c.remembered);
        closeScreen();
    }
}

TEST_F(MainScreenTest, TheFirstRunQuestionsOpenOverTheScreenAfterItsFirstFrame) {
    // Takes back what the fixture's constructor had stored, so that both questions are due in this
    // case.
    prefs.values.remove(QStringLiteral("keep_in_tray_prompt_answered"));
    prefs.values[QStringLiteral("usage_statistics_notice_seen")] = false;
    // Made before makeScreen(), which passes the pointer on to the prompts. It is told that this
    // is a production build with a network, and its requests are answered with 204 by a fake, so
    // nothing is sent.
    analytics = std::make_unique<Analytics>(Analytics::Dependencies{
        .endpoint = QStringLiteral("https://analytics.test/a/app/e"),
        .resolveChannel =
            [] {
                return std::optional(AnalyticsChannelSettings{QStringLiteral("site"), QStringLiteral("app.test")});
            },
        .isProduction = [] { return true; },
        .isOffline = [] { return false; },
        .readDevice =
            [] {
                return AnalyticsDevice{QStringLiteral("agent"), QStringLiteral("1.0.0"), QStringLiteral("linux"),
                                       std::nullopt, std::nullopt};
            },
        .lifecycle = std::make_shared<wire_guard_testing::FakeLifecycle>(),
        .window = std::make_shared<testing::FakeWindowAdapter>(),
        .http = std::make_shared<testing::FakeHttpAdapter>(
            [](const RequestOptions &request) { return testing::FakeHttpAdapter::answer(request, 204); }),
    });
    makeScreen();
    flush();
    auto *keep = qobject_cast<PromptCard *>(shownDialog());
    ASSERT_NE(keep, nullptr);
    EXPECT_EQ(keep->objectName(), QString::fromLatin1(object_names::kKeepInTrayDialog));
    EXPECT_TRUE(keep->filledButton()->hasFocus()) << "Keep in menu bar has the focus";
    QTest::mouseClick(keep->filledButton(), Qt::LeftButton);
    flush();
    EXPECT_TRUE(prefs.values.value(QStringLiteral("keep_in_tray")).toBool());
    EXPECT_TRUE(prefs.values.value(QStringLiteral("keep_in_tray_prompt_answered")).toBool());

    // Looked up again, because the second card opens only once the first has been answered; the
    // earlier pointer belongs to a card that has been closed.
    auto *notice = qobject_cast<PromptCard *>(shownDialog());
    ASSERT_NE(notice, nullptr) << "the usage notice follows the answer";
    EXPECT_EQ(notice->objectName(), QString::fromLatin1(object_names::kUsageNotice));
    EXPECT_EQ(notice->outlinedButton()->objectName(), QString::fromLatin1(object_names::kUsageNoticeTurnOff));
    // The outlined button is the refusal. It has to store the switch-off and also mark the notice
    // as seen, so that the notice does not come back at the next start.
    QTest::mouseClick(notice->outlinedButton(), Qt::LeftButton);
    flush();
    EXPECT_EQ(shownDialog(), nullptr);
    EXPECT_TRUE(prefs.values.value(QStringLiteral("usage_statistics_off")).toBool());
    EXPECT_TRUE(prefs.values.value(QStringLiteral("usage_statistics_notice_seen")).toBool());
    closeScreen();

    // Another route over the main screen when its first frame comes: nothing is asked or stored.
    prefs.values.remove(QStringLiteral("keep_in_tray_prompt_answered"));
    // Not shown yet, so that the other route can be pushed on top before the first frame comes.
    makeScreen(std::nullopt, false);
    navigator->push(QStringLiteral("/sign-in"));
    root->show();
    flush();
    EXPECT_EQ(shownDialog(), nullptr);
    // Checks that the entry is absent, not that it is false: an unasked question must leave no
    // trace, so that it can still be asked later.
    EXPECT_FALSE(prefs.values.contains(QStringLiteral("keep_in_tray_prompt_answered")));
}

// The first-run questions stay readable while they are open: the title is a heading, and a change
// of language rereads every text and name.
TEST(PromptCardTest, TheTitleIsAHeadingAndTheTextsFollowALanguageChangeWhileOpen) {
    struct Case {
        const char *name;
        std::function<PromptCard *()> make;
        // Reads the expected texts from the localisation it is given, so that one function serves
        // for English and for German.
        std::function<QStringList(const AppLocalizations &)> texts; // title, body, outlined, filled
    };
    const std::vector<Case> cases{
        {"keep in tray", [] { return makeKeepInTrayDialog(); },
         [](const AppLocalizations &l) {
             return QStringList{l.trayPromptTitleMenuBar(), l.trayPromptHint(), l.trayPromptNotNow(),
                                l.trayPromptKeepMenuBar()};
         }},
        {"usage statistics", [] { return makeUsageStatisticsNotice(); },
         [](const AppLocalizations &l) {
             return QStringList{l.settingsUsageStatisticsTitle(), l.usageStatisticsNoticeBody(),
                                l.usageStatisticsNoticeTurnOff(), l.buttonOk()};
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the window and so destroyed after it, which keeps the localisation in
        // place for as long as the card exists.
        LocalizationRoot root;
        // Set before the card is made, so that its first texts are English whatever the language
        // of the system.
        root.setOverride(AppLocale(QStringLiteral("en")));
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        PromptCard *card = c.make();
        layout->addWidget(card);
        window.show();
        flush();
        auto *title = card->findChild<QLabel *>(QString::fromLatin1(object_names::kPromptTitle));
        auto *body = card->findChild<QLabel *>(QString::fromLatin1(object_names::kPromptBody));
        ASSERT_TRUE(title && body);
        // Reads the widgets anew at each call, so the same lambda serves before and after the
        // change of language. The order is that of the expected texts: title, body, outlined,
        // filled.
        const auto shown = [&] {
            return QStringList{title->text(), body->text(), card->outlinedButton()->text(),
                               card->filledButton()->text()};
        };
        // The names that assistive technology gets, in the same order. They are kept apart from
        // the visible texts because a button's accessible name is set by itself and could stay in
        // the old language while its text changes.
        const auto named = [&] {
            return QStringList{QAccessible::queryAccessibleInterface(title)->text(QAccessible::Name),
                               QAccessible::queryAccessibleInterface(body)->text(QAccessible::Name),
                               card->outlinedButton()->accessibleName(), card->filledButton()->accessibleName()};
        };
        EXPECT_EQ(QAccessible::queryAccessibleInterface(title)->role(), QAccessible::Heading);
        EXPECT_EQ(shown(), c.texts(*AppLocalizations::of()));
        EXPECT_EQ(named(), shown());

        root.setOverride(AppLocale(QStringLiteral("de")));
        flush();
        const QStringList german = c.texts(*AppLocalizations::of());
        // Guards the test itself: if the German title were the same as the English one, the
        // comparisons below could pass without anything having been reread.
        ASSERT_NE(german.first(), c.texts(*lookupAppLocalizations(AppLocale(QStringLiteral("en")))).first());
        EXPECT_EQ(shown(), german);
        EXPECT_EQ(named(), german);
        EXPECT_EQ(card->accessibleName(), german.first());
    }
}

TEST(PromptCardTest, BothAnswersShareOneLabelSizeAndTheOutlinedOneIsInTheSecondaryTextColour) {
    const std::vector<std::pair<const char *, std::function<PromptCard *()>>> cards{
        {"keep in tray", [] { return makeKeepInTrayDialog(); }},
        {"usage statistics", [] { return makeUsageStatisticsNotice(); }},
    };
    for (const bool dark : {false, true}) {
        // Applied before the card is made, so that the card and the expected colours come from the
        // same look.
        design::applyTheme(dark);
        for (const auto &[name, make] : cards) {
            SCOPED_TRACE(std::string(name) + (dark ? " dark" : " light"));
            LocalizationRoot root;
            root.setOverride(AppLocale(QStringLiteral("en")));
            QWidget window;
            auto *layout = new QVBoxLayout(&window);
            PromptCard *card = make();
            layout->addWidget(card);
            window.show();
            flush();
            const auto &c = kit::colors();
            EXPECT_EQ(card->outlinedButton()->font().pixelSize(), int(design::TypeSize::body));
            EXPECT_EQ(card->filledButton()->font().pixelSize(), int(design::TypeSize::body));
            const QColor ink = testing::inkColour(*card->outlinedButton());
            // Compares what is drawn, within a tolerance, because the smoothed edges of letters
            // mix the text colour with the background.
            EXPECT_TRUE(testing::nearColour(ink, c.textSecondary))
                << ink.name().toStdString() << " is not " << c.textSecondary.name().toStdString();
        }
    }
    // The look holds for the whole process, so the light one is put back for the tests that
    // follow.
    design::applyTheme(false);
}

} // namespace
} // namespace velmor
