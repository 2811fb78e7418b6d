/*
 * Checks the rules that turn the connection and server-list states into what the dashboard shows,
 * first as plain functions and then through a live model. The table tests pass hand-made states
 * straight to the rule functions and compare whole results. The fixture tests put a
 * DashboardTabModel over DashboardFakes, publish states into it, and let virtual time run to drive
 * its watchdog. A published state takes effect after a flush; the model then signals a change, the
 * fixture builds again, and body() can be read. Commands sent by the model collect in the fakes,
 * and the problems it raises collect in the fixture's list.
 */
#include "dashboard_fakes.h"

#include "l10n/app_localizations.h"
#include "l10n/app_localizations_support.h"
#include "testing/virtual_time.h"
#include "ui/common/ltr_value.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace velmor {

// Lets a failed comparison print the body's name instead of a number. GoogleTest finds it by
// argument-dependent lookup, which searches the namespace of the enum but not an unnamed namespace
// inside it, so it has to stay out here.
void PrintTo(DashboardBody body, std::ostream *out) {
    // The enumerator's integer value is the index, so the names must follow the order of the
    // enumerators and have an entry for each one.
    static const char *const names[] = {"dashboard", "loading", "stalled", "locationError", "browse"};
    *out << names[int(body)];
}

namespace {

using testing::flush;

// A state with nothing but the location's name set. Passing nullopt gives the state with no
// location chosen, which is what leads to the browse prompt.
VpnUiState located(std::optional<QString> title = QStringLiteral("Germany")) {
    VpnUiState state;
    state.serverName = std::move(title);
    return state;
}

// The servers are blank, because the rules under test look at how many there are and not at their
// content. An error of nullopt means none was reported; one case below also passes an error that
// is present but empty.
ServersUiState catalogue(int locations, bool loading = false, std::optional<QString> error = std::nullopt) {
    ServersUiState state;
    for (int i = 0; i < locations; ++i) {
        state.servers << std::make_shared<const VpnServer>(VpnServer{});
    }
    state.loading = loading;
    state.errorMessage = std::move(error);
    return state;
}

// The cases fix the precedence of the rules. Blocking wins over all else; then a load that has
// stalled, a reload after a block, and a plain load; then an error with no locations, a missing
// location, and last the dashboard. Moving one rule past another changes the answer where two
// apply at once.
TEST(DashboardBodyTest, TheFirstRuleThatApplies) {
    const QString error = QStringLiteral("@apiNoConnection");
    auto pending = [](VpnUiState s) {
        s.selectionPending = true;
        return s;
    };
    auto blocking = [](VpnUiState s) {
        s.killSwitchBlocking = true;
        return s;
    };
    // The rows below fill these fields by position. The two flags stand next to each other and
    // share a type, so swapping them would still compile: first the reload after a block, then the
    // stall.
    struct Case {
        const char *name;
        VpnUiState vpn;
        ServersUiState servers;
        bool reloadingAfterBlock;
        bool stalled;
        DashboardBody body;
    };
    // Neighbouring rows mostly differ in one input. With the stalled flag set, a list that is
    // loading gives the stalled placeholder, but three loaded locations give the dashboard, so the
    // flag counts only while something loads. Likewise an error with no locations gives the error
    // page, while the same error with two locations held is passed over.
    const std::vector<Case> cases = {
        {"the kill switch blocks while the list loads: the dashboard", blocking(located()), catalogue(0, true), false,
         false, DashboardBody::dashboard},
        {"blocking wins over a stall and a missing location", blocking(located(std::nullopt)), catalogue(0, true),
         false, true, DashboardBody::dashboard},
        {"reloading after a block: the dashboard while loading", pending(located()), catalogue(0), true, false,
         DashboardBody::dashboard},
        {"reloading after a block that stalled: the stalled placeholder", pending(located()), catalogue(0), true, true,
         DashboardBody::stalled},
        {"the selection is pending: the spinner", pending(located()), catalogue(3), false, false,
         DashboardBody::loading},
        {"the catalogue loads: the spinner", located(), catalogue(3, true), false, false, DashboardBody::loading},
        {"loading and stalled: the stalled placeholder", located(), catalogue(0, true), false, true,
         DashboardBody::stalled},
        {"stalled but no longer loading: the normal state", located(), catalogue(3), false, true,
         DashboardBody::dashboard},
        {"a list error without locations: the error placeholder", located(), catalogue(0, false, error), false, false,
         DashboardBody::locationError},
        {"a list error with locations held and a location: the dashboard", located(), catalogue(2, false, error), false,
         false, DashboardBody::dashboard},
        {"a list error with locations held and none chosen: the browse prompt", located(std::nullopt),
         catalogue(2, false, error), false, false, DashboardBody::browse},
        {"an empty error text is no error", located(std::nullopt), catalogue(0, false, QString()), false, false,
         DashboardBody::browse},
        {"no location with locations loaded: the browse prompt", located(std::nullopt), catalogue(3), false, false,
         DashboardBody::browse},
        {"a location: the dashboard", located(), catalogue(3), false, false, DashboardBody::dashboard},
    };
    for (const Case &c : cases) {
        // The name is added to any failure inside the loop. As the check is an EXPECT, the
        // remaining cases still run after one has failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dashboardBody(c.vpn, c.servers, c.reloadingAfterBlock, c.stalled), c.body);
    }
}

TEST(DashboardRulesTest, MainActionLabelAndLayout) {
    // The labels below are English literals, so this scope has to be alive whenever a text is
    // looked up.
    LocalizationScope english{nullptr};
    struct Case {
        VpnConnectionStatus status;
        DashboardMainAction action;
        QString label;
    };
    // The action and the label come from separate functions and need not agree. While
    // disconnecting, the label still speaks of disconnecting although the action is already
    // connect; the connect button itself turns down presses in that state.
    const Case cases[] = {
        {VpnConnectionStatus::disconnected, DashboardMainAction::connect, QStringLiteral("Connect to VPN")},
        {VpnConnectionStatus::connecting, DashboardMainAction::cancel, QStringLiteral("Cancel")},
        {VpnConnectionStatus::connected, DashboardMainAction::confirmDisconnect, QStringLiteral("Disconnect from VPN")},
        {VpnConnectionStatus::disconnecting, DashboardMainAction::connect, QStringLiteral("Disconnect from VPN")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(vpnConnectionStatusText(c.status).toStdString());
        EXPECT_EQ(dashboardMainAction(c.status), c.action);
        EXPECT_EQ(connectButtonAccessibleName(c.status), c.label);
    }
    // The first flag is the wide layout, the second the narrow card. Each threshold is tried on
    // both sides: 600 is the first wide width and 599 is not, while 359 still has the narrow card
    // and 360 no longer does.
    EXPECT_EQ(dashboardLayout(599), (DashboardLayout{false, false}));
    EXPECT_EQ(dashboardLayout(600), (DashboardLayout{true, false}));
    EXPECT_EQ(dashboardLayout(359), (DashboardLayout{false, true}));
    EXPECT_EQ(dashboardLayout(360), (DashboardLayout{false, false}));
}

// Covers how the card picks its name, its second line and the place of the ping. The name falls
// back from the country to the legacy table, then to the raw location, then to the invitation.
TEST(DashboardRulesTest, LocationCard) {
    LocalizationScope english{nullptr};
    // The ping is 42 in each state built here, so a missing badge is the result of the layout or
    // the status and not of a missing measurement. The one case without a ping clears it
    // afterwards.
    const auto state = [](std::optional<QString> title, std::optional<QString> country, std::optional<QString> city,
                          VpnConnectionStatus status = VpnConnectionStatus::disconnected) {
        VpnUiState s;
        s.serverName = std::move(title);
        s.country = std::move(country);
        s.city = std::move(city);
        s.ping = 42;
        s.status = status;
        return s;
    };
    // The badge field tells whether the ping is drawn as a badge of its own. The ping's value is
    // compared separately, since it is handed on even when no badge is drawn.
    struct Case {
        const char *name;
        VpnUiState vpn;
        bool narrow;
        Qt::LayoutDirection direction;
        QString shownName;
        std::optional<QString> subtitle;
        bool badge;
    };
    // The three connected states are copies that differ in one value each, which shows what the
    // second line does when the ping or the endpoint drops out.
    VpnUiState connected = state(QStringLiteral("Germany"), QStringLiteral("Germany"), QStringLiteral("Frankfurt"),
                                 VpnConnectionStatus::connected);
    connected.endpointIp = QStringLiteral("203.0.113.9");
    VpnUiState connectedNoPing = connected;
    connectedNoPing.ping.reset();
    VpnUiState connectedNoIp = connected;
    connectedNoIp.endpointIp = QString();
    // While not connected, a narrow card moves the ping into the second line: Frankfurt and 42
    // become one text with a dot between them, and the badge goes. While connected, the endpoint
    // takes the city's place and the ping follows it after a dash. If the endpoint is unknown the
    // line falls back to the city alone, and the ping shows in neither place.
    const std::vector<Case> cases = {
        {"country and city; the ping as a badge", state("Germany", "Germany", "Frankfurt"), false, Qt::LeftToRight,
         "Germany", QStringLiteral("Frankfurt"), true},
        {"a city equal to the country in another case is not repeated", state("Japan", "Japan", "JAPAN"), false,
         Qt::LeftToRight, "Japan", std::nullopt, true},
        {"narrow: the ping joins the city, no badge", state("Germany", "Germany", "Frankfurt"), true, Qt::LeftToRight,
         "Germany", QStringLiteral("Frankfurt  \u00B7  42ms"), false},
        {"narrow, right to left: the ping is kept left to right", state("Germany", "Germany", std::nullopt), true,
         Qt::RightToLeft, "Germany", ltrValue(QStringLiteral("42ms"), Qt::RightToLeft), false},
        {"no country: the legacy table's name for the location", state("wgca01", std::nullopt, std::nullopt), false,
         Qt::LeftToRight, "Canada", std::nullopt, true},
        {"no country and no legacy name: the location itself", state("nl-amsterdam", std::nullopt, std::nullopt), false,
         Qt::LeftToRight, "nl-amsterdam", std::nullopt, true},
        {"no location: the invitation", state(std::nullopt, std::nullopt, std::nullopt), false, Qt::LeftToRight,
         "Select a server to get started", std::nullopt, true},
        {"connected: the endpoint and the ping, no badge", connected, false, Qt::LeftToRight, "Germany",
         QStringLiteral("203.0.113.9 - 42ms"), false},
        {"connected without a ping: the endpoint alone", connectedNoPing, false, Qt::LeftToRight, "Germany",
         QStringLiteral("203.0.113.9"), false},
        {"connected, endpoint unknown: the city", connectedNoIp, false, Qt::LeftToRight, "Germany",
         QStringLiteral("Frankfurt"), false},
        {"connected, right to left: the endpoint kept left to right", connected, false, Qt::RightToLeft, "Germany",
         ltrValue(QStringLiteral("203.0.113.9 - 42ms"), Qt::RightToLeft), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ServerSelectorCard::Content content = locationCardContent(c.vpn, c.narrow, c.direction);
        EXPECT_EQ(content.country, c.shownName);
        // The title keeps the location as the state holds it, while the country field holds the
        // resolved name. For the legacy location, the country reads Canada and the title is still
        // wgca01.
        EXPECT_EQ(content.title, c.vpn.serverName);
        EXPECT_EQ(content.subtitle, c.subtitle);
        EXPECT_EQ(content.showPing, c.badge);
        EXPECT_EQ(content.pingMs, c.vpn.ping);
    }
    // The flag: the view model's code, else the legacy code of the location.
    VpnUiState legacy = state(QStringLiteral("wgca01"), std::nullopt, std::nullopt);
    // With no country code in the state, the flag is derived from the legacy location, so wgca01
    // gives ca. Once a code is set it wins, although the location has not changed.
    EXPECT_EQ(locationCardContent(legacy, false, Qt::LeftToRight).flagCode, QStringLiteral("ca"));
    legacy.countryCode = QStringLiteral("de");
    EXPECT_EQ(locationCardContent(legacy, false, Qt::LeftToRight).flagCode, QStringLiteral("de"));
}

// Each row of the connected card is an optional that stays empty when its value is unknown, so
// that the card can leave the row out instead of showing a blank.
TEST(DashboardRulesTest, ConnectedInfoShowsWhatIsKnown) {
    LocalizationScope english{nullptr};
    VpnUiState full;
    full.serverName = QStringLiteral("Germany");
    full.country = QStringLiteral("Germany");
    full.city = QStringLiteral("Frankfurt");
    full.status = VpnConnectionStatus::connected;
    full.connectedSince = QStringLiteral("2026-01-01 00:00:00.000");
    full.publicIp = QStringLiteral("198.51.100.7");
    full.downloaded = QStringLiteral("2.5 MB");
    full.uploaded = QStringLiteral("999 B");
    // Starts as a copy of the full state, so the status and the name stay equal and the
    // differences in the result come from the values changed below.
    VpnUiState bare = full;
    bare.connectedSince.reset();
    bare.publicIp.reset();
    bare.downloaded.reset();
    bare.uploaded.reset();
    // Here the city repeats the name. The location row then shrinks from "Germany - Frankfurt" to
    // "Germany" instead of saying the name twice.
    bare.city = QStringLiteral("Germany");
    struct Case {
        const char *name;
        VpnUiState vpn;
        Qt::LayoutDirection direction;
        ConnectedInfo info;
    };
    // The expected values stand in the order time, location, public address, data in, data out.
    // For right to left, only the amount is wrapped to keep its direction; the sentence before it
    // stays as it is.
    const std::vector<Case> cases = {
        {"everything known",
         full,
         Qt::LeftToRight,
         {QStringLiteral("2026-01-01 00:00:00.000"), QStringLiteral("Germany - Frankfurt"),
          QStringLiteral("198.51.100.7"), QStringLiteral("Data in through VPN (this session): 2.5 MB"),
          QStringLiteral("Data out through VPN (this session): 999 B")}},
        {"no time, address or totals: no such rows; a city equal to the name is not repeated",
         bare,
         Qt::LeftToRight,
         {std::nullopt, QStringLiteral("Germany"), std::nullopt, std::nullopt, std::nullopt}},
        {"right to left: the amounts kept left to right",
         full,
         Qt::RightToLeft,
         {QStringLiteral("2026-01-01 00:00:00.000"), QStringLiteral("Germany - Frankfurt"),
          QStringLiteral("198.51.100.7"),
          QStringLiteral("Data in through VPN (this session): ") + ltrValue(QStringLiteral("2.5 MB"), Qt::RightToLeft),
          QStringLiteral("Data out through VPN (this session): ") +
              ltrValue(QStringLiteral("999 B"), Qt::RightToLeft)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(connectedInfo(c.vpn, c.direction), c.info);
    }
}

// Ties each refusal to what its button does: a wrong clock can be put right by the user, so the
// button connects again, whereas an inactive account leads to support.
TEST(DashboardRulesTest, RefusalBanners) {
    LocalizationScope english{nullptr};
    const RefusalBanner clock = refusalBanner(AccountRefusal::deviceClockWrong);
    EXPECT_EQ(clock.button, QStringLiteral("Retry"));
    EXPECT_EQ(clock.action, RefusalBanner::Action::connect);
    // Only the opening sentence is compared, which leaves the rest of the text free to be
    // reworded.
    EXPECT_TRUE(clock.text.startsWith(QStringLiteral("Your device's date and time look wrong.")));
    const RefusalBanner inactive = refusalBanner(AccountRefusal::accountInactive);
    EXPECT_EQ(inactive.button, QStringLiteral("Contact support"));
    EXPECT_EQ(inactive.action, RefusalBanner::Action::contactSupport);
}

// The tab's model over fake view models, in virtual time.
class DashboardModelTest : public testing::VirtualTimeTest {
public:
    // Handed to the model as the time a load may hang before the watchdog acts. The tests step in
    // fractions and multiples of it, so the virtual clock lands exactly on or just before the
    // limit.
    static constexpr runtime::Duration kInterval{5000};

    // Also called by hand in a later test, to make a second model over states that are already
    // held. The connections belong to the model as their sender, so they go when it is reset.
    void SetUp() override {
        model = std::make_unique<DashboardTabModel>(fakes.sources(), kInterval);
        // Building on each change stands in for the tab that would normally do so. Without it
        // body() would keep the result of an earlier build.
        QObject::connect(model.get(), &DashboardTabModel::changed, [this] { model->build(); });
        QObject::connect(model.get(), &DashboardTabModel::alertRaised,
                         [this](const QString &text) { raised << QStringLiteral("alert:") + text; });
        QObject::connect(model.get(), &DashboardTabModel::permissionDeclined,
                         [this] { raised << QStringLiteral("declined"); });
        QObject::connect(model.get(), &DashboardTabModel::conflictRaised,
                         [this](const VpnConflict &) { raised << QStringLiteral("conflict"); });
        QObject::connect(model.get(), &DashboardTabModel::deviceLimitRaised,
                         [this](const QString &text) { raised << QStringLiteral("limit:") + text; });
        // Nothing has signalled a change yet, so the first body has to be built by hand.
        model->build();
    }
    // The model goes first, while the scheduler and the fakes that its subscriptions call back
    // into still exist.
    void TearDown() override {
        model.reset();
        VirtualTimeTest::TearDown();
    }
    // Changes a copy of the current state, so that values set earlier in a test carry over.
    // Listeners run on a later turn, hence the flush before the caller checks anything.
    void vpn(const std::function<void(VpnUiState &)> &change) {
        VpnUiState next = fakes.vpn->state();
        change(next);
        fakes.vpn->publish(next);
        flush();
    }
    // The clock moves before the change runs, so a timed value made inside it differs from an
    // earlier one with the same text. A timed value that the change leaves alone is copied with
    // its old stamp, and so does not count as raised again.
    void engine(const std::function<void(WireGuardCubitState &)> &change) {
        // A new stamp for each raised value.
        scheduler.advance(runtime::Duration{1});
        WireGuardCubitState next = fakes.engine->state();
        change(next);
        fakes.engine->publish(next);
        flush();
    }
    // Moving the clock makes timers due; the flush then runs the work they queued, so both are
    // needed before a check.
    void advance(runtime::Duration by) {
        scheduler.advance(by);
        flush();
    }
    // The count runs from the creation of the fakes, not from the last call, so tests with several
    // hangs expect it to grow.
    int reloads() const { return int(fakes.commands.count(QStringLiteral("reloadServers"))); }

    // Declared before the model, because the sources given to the model hold this object's
    // address. Members are destroyed in reverse order, so the model would go first in any case.
    testing::DashboardFakes fakes;
    std::unique_ptr<DashboardTabModel> model;
    // Signals are logged in the order they arrive, with a prefix for the kind, so one comparison
    // checks both the order and the number.
    QStringList raised;
};

// Follows one hang through its stages: nothing at 4999, one reload at 5000, the stalled
// placeholder at 10000, and still the same state at 25000.
TEST_F(DashboardModelTest, AHangingLoadIsReloadedOnceThenStalls) {
    fakes.ready();
    flush();
    // The fake reload ends at once and publishes nothing here, so the selection stays pending and
    // the load keeps hanging after the reload.
    vpn([](VpnUiState &s) { s.selectionPending = true; });
    EXPECT_EQ(model->body(), DashboardBody::loading);
    advance(kInterval - runtime::Duration{1});
    EXPECT_EQ(reloads(), 0);
    advance(runtime::Duration{1});
    EXPECT_EQ(reloads(), 1) << "one automatic reload after the interval";
    EXPECT_EQ(model->body(), DashboardBody::loading);
    advance(kInterval);
    EXPECT_EQ(model->body(), DashboardBody::stalled);
    advance(kInterval * 3);
    EXPECT_EQ(reloads(), 1) << "no further reload while stalled";
    EXPECT_EQ(model->body(), DashboardBody::stalled);
    EXPECT_FALSE(model->watchdog().pending());

    // Loading ends: the normal state, and the next hang gets a fresh reload.
    vpn([](VpnUiState &s) { s.selectionPending = false; });
    EXPECT_EQ(model->body(), DashboardBody::dashboard);
    EXPECT_FALSE(model->watchdog().stalled());
    // A second hang must start from the beginning. If the used-up reload were remembered, this one
    // would go to the stalled placeholder with no second reload.
    vpn([](VpnUiState &s) { s.selectionPending = true; });
    EXPECT_EQ(model->body(), DashboardBody::loading);
    advance(kInterval);
    EXPECT_EQ(reloads(), 2);
    EXPECT_EQ(model->body(), DashboardBody::loading);
}

TEST_F(DashboardModelTest, ALoadThatEndsInTimeNeitherReloadsNorStalls) {
    fakes.ready();
    flush();
    vpn([](VpnUiState &s) { s.selectionPending = true; });
    advance(kInterval / 2);
    // The load ends at half the interval. If its timer were left running it would fire during the
    // four intervals that follow, and the reload count would show it.
    vpn([](VpnUiState &s) { s.selectionPending = false; });
    advance(kInterval * 4);
    EXPECT_EQ(reloads(), 0);
    EXPECT_EQ(model->body(), DashboardBody::dashboard);
}

// The reload made when the block ends uses up the one automatic reload. The hang that follows
// therefore goes straight to the stalled placeholder after one interval, where an ordinary hang
// would first reload and need two.
TEST_F(DashboardModelTest, AfterTheKillSwitchStopsBlockingAHangStallsWithoutASecondReload) {
    fakes.ready();
    flush();
    vpn([](VpnUiState &s) {
        s.killSwitchBlocking = true;
        s.selectionPending = true;
    });
    EXPECT_EQ(model->body(), DashboardBody::dashboard) << "blocking shows the dashboard, not the spinner";
    // A full interval passes with the selection pending, which would cause a reload if the
    // watchdog counted during the block.
    advance(kInterval);
    EXPECT_EQ(reloads(), 0) << "no reload while the kill switch blocks";
    EXPECT_EQ(model->body(), DashboardBody::dashboard);

    vpn([](VpnUiState &s) { s.killSwitchBlocking = false; });
    EXPECT_EQ(reloads(), 1) << "the block's end reloads the list";
    EXPECT_EQ(model->body(), DashboardBody::dashboard) << "the dashboard stays while the data reloads";
    advance(kInterval);
    EXPECT_EQ(reloads(), 1) << "no second automatic reload";
    EXPECT_EQ(model->body(), DashboardBody::stalled);
}

// The list failed while the kill switch blocked; the block ends and the catalogue reloads as the
// real one does. The dashboard stays up until the reload has ended, and only one reload runs.
TEST_F(DashboardModelTest, TheDashboardStaysUpThroughTheReloadAfterABlock) {
    const QString error = QStringLiteral("@apiNoConnection");
    // The hang is how long the reload runs before the test ends it. The expected bodies are the
    // distinct ones in order, so a page that flashes up for a moment would appear as an extra
    // entry.
    struct Case {
        const char *name;
        runtime::Duration hang;
        ServersUiState outcome;
        std::vector<DashboardBody> shown;
    };
    // Half an interval ends the reload at 2500, before the watchdog is due. Two intervals let it
    // reach 5000, so the stalled placeholder appears, and the outcome at 10000 brings the
    // dashboard back.
    const Case cases[] = {
        {"the list loads", kInterval / 2, catalogue(3), {DashboardBody::dashboard}},
        {"the list fails again: its error only once the reload ended",
         kInterval / 2,
         catalogue(0, false, error),
         {DashboardBody::dashboard, DashboardBody::locationError}},
        {"the reload hangs: stalled, then the list",
         kInterval * 2,
         catalogue(3),
         {DashboardBody::dashboard, DashboardBody::stalled, DashboardBody::dashboard}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The old model has to go before the fakes are assigned anew. They keep their address, and
        // the end of its transport subscription clears a callback in them.
        model.reset();
        fakes = {};
        fakes.catalogueReload = true;
        model = std::make_unique<DashboardTabModel>(fakes.sources(), kInterval);
        std::vector<DashboardBody> shown;
        // Replaces the fixture's own handler for this model, which went with the old one. It
        // builds in the same way but notes a body only when it differs from the last.
        QObject::connect(model.get(), &DashboardTabModel::changed, [&] {
            const DashboardBody body = model->build();
            if (shown.empty() || shown.back() != body) {
                shown.push_back(body);
            }
        });
        vpn([](VpnUiState &s) {
            s = located();
            s.killSwitchBlocking = true;
        });
        // An error with no locations would show the error page, but the block has precedence, so
        // the dashboard is still up at the check below.
        fakes.servers->publish(catalogue(0, false, error));
        flush();
        model->build();
        // Drops the bodies seen while setting up, so the log starts with the dashboard as it stood
        // before the block ended.
        shown = {model->body()};
        ASSERT_EQ(model->body(), DashboardBody::dashboard);

        // The end of the block starts the reload. As no locations are held, the fake publishes
        // loading and clears the error, then waits for the test to end it.
        vpn([](VpnUiState &s) { s.killSwitchBlocking = false; });
        advance(c.hang);
        fakes.endReload(c.outcome);
        flush();
        // Time goes on well past the interval after the outcome, so a late stall or a second
        // reload would show in the log or in the count.
        advance(kInterval * 3);

        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(reloads(), 1);
        EXPECT_FALSE(model->watchdog().reloadingAfterBlock());
        // A reload still running ends with its case.
        fakes.endReload(c.outcome);
        flush();
    }
}

// Eleven changes of the engine yield eight entries. The three that add nothing are the one that
// leaves the error alone, the empty error and the declined flag of false.
TEST_F(DashboardModelTest, OneShotProblemsAreRaisedOncePerValue) {
    LocalizationScope english{nullptr};
    // A placeholder shows: errors become alerts.
    vpn([](VpnUiState &s) { s.serverName.reset(); });
    ASSERT_EQ(model->body(), DashboardBody::browse);
    const QString token = QStringLiteral("@vpnErrorTimeout");
    engine([&](WireGuardCubitState &s) { s.error = runtime::TimedString(token); });
    engine([&](WireGuardCubitState &s) { s.isReconnecting = true; }); // another change, the same error
    // The same text as before but with a new stamp, so it is raised a second time. Comparing texts
    // alone would lose this one.
    engine([&](WireGuardCubitState &s) { s.error = runtime::TimedString(token); });
    engine([&](WireGuardCubitState &s) { s.error = runtime::TimedString(QString()); });
    engine([&](WireGuardCubitState &s) { s.vpnPermissionDeclined = runtime::TimedBool(true); });
    engine([&](WireGuardCubitState &s) { s.vpnPermissionDeclined = runtime::TimedBool(false); });
    engine([&](WireGuardCubitState &s) { s.vpnPermissionDeclined = runtime::TimedBool(true); });
    engine([&](WireGuardCubitState &s) { s.vpnConflict = runtime::TimedValue<VpnConflict>(VpnConflict{}); });
    engine([&](WireGuardCubitState &s) { s.vpnConflict = runtime::TimedValue<VpnConflict>(VpnConflict{}); });
    engine([&](WireGuardCubitState &s) { s.deviceLimitExceeded = runtime::TimedString(QStringLiteral("Too many")); });
    engine([&](WireGuardCubitState &s) { s.deviceLimitExceeded = runtime::TimedString(QStringLiteral("Too many")); });
    EXPECT_EQ(raised, (QStringList{"alert:@vpnErrorTimeout", "alert:@vpnErrorTimeout", "declined", "declined",
                                   "conflict", "conflict", "limit:Too many", "limit:Too many"}));

    // While the dashboard shows, its banner carries errors: no alert.
    raised.clear();
    fakes.ready();
    flush();
    ASSERT_EQ(model->body(), DashboardBody::dashboard);
    engine([&](WireGuardCubitState &s) { s.error = runtime::TimedString(token); });
    EXPECT_TRUE(raised.isEmpty()) << raised.join(QLatin1Char(',')).toStdString();
}

// The model must take what the engine already holds as seen, or opening the tab would bring up a
// problem from before it existed.
TEST_F(DashboardModelTest, ValuesHeldBeforeTheTabWasMadeAreNotRaised) {
    model.reset();
    WireGuardCubitState held;
    held.vpnPermissionDeclined = runtime::TimedBool(true);
    held.deviceLimitExceeded = runtime::TimedString(QStringLiteral("@vpnErrorDeviceLimitExceeded"));
    fakes.engine->publish(held);
    flush();
    SetUp();
    // Carries the two held values along unchanged. This is the first change the new model hears
    // of, so values not noted at its creation would be raised now.
    engine([](WireGuardCubitState &s) { s.isReconnecting = true; });
    EXPECT_TRUE(raised.isEmpty());
}

TEST_F(DashboardModelTest, TransportChangesRebuild) {
    QSignalSpy changed(model.get(), &DashboardTabModel::changed);
    // An assertion rather than an expectation, because calling an empty std::function below would
    // throw.
    ASSERT_TRUE(fakes.transportChanged);
    fakes.transport = ConnectivityState::none;
    // The callback is called directly and no flush follows, so the change has to be signalled
    // within the call.
    fakes.transportChanged();
    EXPECT_EQ(changed.count(), 1);
    model.reset();
    EXPECT_FALSE(fakes.transportChanged) << "the subscription ends with the tab";
}

} // namespace
} // namespace velmor
