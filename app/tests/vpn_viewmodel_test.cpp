// The VPN view model against a fake engine, a fake catalogue, a fake resolver and virtual
// time; one test follows the real engine through the shared engine fixture.

#include "core/viewmodels/vpn_viewmodel.h"

#include "support/wire_guard_fixture.h"
#include "testing/virtual_time.h"

#include <gtest/gtest.h>

#include <deque>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
using testing::flush;
using testing::runToEnd;

// The engine as the view model sees it: states set by the test, commands recorded.
class FakeEngine final : public VpnEngine, public runtime::StateHolder<WireGuardCubitState> {
public:
    // The fake starts from the same initial state that a default engine state factory gives, so a
    // test that sets nothing sees a selection that is still loading.
    FakeEngine() : StateHolder(WireGuardCubitState::initial()) {}

    // The fake is both the engine and the holder of its states, so whatever set() emits is what
    // the view model observes.
    runtime::StateHolder<WireGuardCubitState> &states() override { return *this; }
    // Replaces the whole state, fields set earlier included. Use change() to keep them.
    void set(WireGuardCubitState state) { emit(std::move(state)); }
    // Layers the named fields over the current state, so successive changes in a test add up.
    void change(const WireGuardCubitState::Changes &changes) { set(state().copyWith(changes)); }

    Task<void> onConnectPressed() override { return record(QStringLiteral("connect")); }
    // The one command that takes time. The second of virtual time lets a test tell a disconnect
    // that has begun from one that has ended.
    Task<void> onDisconnectPressed() override { return record(QStringLiteral("disconnect"), 1s); }
    Task<void> toggleKillSwitch(bool on) override {
        return record(QStringLiteral("killSwitch ") + (on ? "on" : "off"));
    }
    Task<void> toggleAllowLocalNetwork(bool allow) override {
        return record(QStringLiteral("allowLocal ") + (allow ? "on" : "off"));
    }
    // Written out instead of using record(), because the caller needs a bool back. dnsApplied is
    // read when the call runs, so a test sets it beforehand.
    Task<bool> setUseVelmorDns(bool use) override {
        calls << QStringLiteral("dns ") + (use ? "on" : "off");
        co_return dnsApplied;
    }
    // Keeps each handed-over list, so a test can count the handovers as well as compare their
    // content.
    void cacheServerEndpoints(const QList<ServerLocationPtr> &locations) override { cached.push_back(locations); }
    void setStatisticsShown(bool shown) override { statisticsShown.push_back(shown); }

    QStringList calls;
    std::vector<bool> statisticsShown;
    // Calls whose task ran to its end. A call that is in calls but not here is still sleeping.
    QStringList finished;
    bool dnsApplied = true;
    std::vector<QList<ServerLocationPtr>> cached;

private:
    // Notes the call before the sleep and its completion after it. The text is taken by value
    // because the coroutine still needs it after the sleep, when the caller's temporary is gone.
    Task<void> record(QString call, runtime::Duration takes = 0ms) {
        calls << call;
        co_await runtime::Scheduler::instance().sleep(takes);
        finished << call;
    }
};

class FakeCatalogue final : public runtime::StateHolder<ServersCubitState> {
public:
    FakeCatalogue() : StateHolder(ServersCubitState::initial()) {}
    void set(ServersCubitState state) { emit(std::move(state)); }
};

// Builds one catalogue record. The optional arguments let a test leave out a field, such as the
// country, to reach the fallback for it.
ServerLocationPtr location(const char *id, std::optional<QString> label, std::optional<QString> country,
                           std::optional<QString> code, std::optional<qint64> ping, std::optional<QString> host) {
    ServerLocation l;
    l.locName = QString::fromLatin1(id);
    l.locLabel = std::move(label);
    l.country = std::move(country);
    l.countryCode = std::move(code);
    l.ping = ping;
    l.hostName = std::move(host);
    return makeServerLocation(std::move(l));
}

// Fills in only the peer's endpoint and leaves the other details at their defaults.
ServerDetails peerAt(const QString &endpoint) {
    ServerDetails details;
    details.peer = ServerDetails::Peer{.endpoint = endpoint};
    return details;
}

TEST(VpnViewModelFormatTest, BytesSpeedsHostsAndCities) {
    // The unit is chosen before rounding, so 999999999 stays in MB and rounds up to 1000.0 instead
    // of becoming 1.00 GB. Steps are powers of 1000, GB has two decimals, and nothing larger than
    // GB is used.
    const std::vector<std::pair<qint64, QString>> bytes = {
        {0, "0 B"},
        {999, "999 B"},
        {1000, "1.0 kB"},
        {1500, "1.5 kB"},
        {999949, "999.9 kB"},
        {1000000, "1.0 MB"},
        {2500000, "2.5 MB"},
        {999999999, "1000.0 MB"},
        {1000000000, "1.00 GB"},
        {1234567890, "1.23 GB"},
        {5000000000000, "5000.00 GB"},
    };
    for (const auto &[n, text] : bytes) {
        EXPECT_EQ(VpnViewModel::formatBytes(n), text) << n;
    }

    // Rates are bytes per second, shown as bits: 124.9 * 8 = 999.2 gives 999 bps, and 125 * 8 =
    // 1000 moves to Kbps. Zero and negative rates give "0 Kbps", while a tiny positive one, 0.05 *
    // 8 = 0.4, rounds to "0 bps".
    const std::vector<std::pair<double, QString>> speeds = {
        {0, "0 Kbps"},     {-40, "0 Kbps"},   {0.05, "0 bps"},         {100, "800 bps"},     {124.9, "999 bps"},
        {125, "1.0 Kbps"}, {200, "1.6 Kbps"}, {124999, "1000.0 Kbps"}, {125000, "1.0 Mbps"}, {1250000, "10.0 Mbps"},
    };
    for (const auto &[rate, text] : speeds) {
        EXPECT_EQ(VpnViewModel::formatSpeed(rate), text) << rate;
    }

    // The port is cut off and blanks are trimmed. Malformed brackets fall back to the text as it
    // stands, and only blank text gives no host at all.
    const std::vector<std::pair<QString, std::optional<QString>>> hosts = {
        {"[2001:db8::1]:51820", "2001:db8::1"},
        {"198.51.100.4:51820", "198.51.100.4"},
        {"  vpn.example : 51820 ", "vpn.example"},
        {"2001:db8::1", "2001:db8::1"}, // no brackets: the whole text
        {"vpn.example", "vpn.example"},
        {"[]:51820", "[]"}, // brackets around nothing are no host
        {"[::1", "[::1"},
        {"", std::nullopt},
        {"  \t", std::nullopt},
    };
    for (const auto &[endpoint, host] : hosts) {
        EXPECT_EQ(VpnViewModel::endpointHost(endpoint), host) << endpoint.toStdString();
    }

    // The part after the first spaced hyphen is taken and a number at its end dropped. "42" is
    // kept because dropping it would leave no name.
    const std::vector<std::pair<QString, QString>> cities = {
        {"Germany - Frankfurt 2", "Frankfurt"},
        {"Germany - Frankfurt", "Frankfurt"},
        {"United States  -  New York 12", "New York"},
        {"A - B - C", "B - C"},                     // only the first separator counts
        {"Germany-Frankfurt", "Germany-Frankfurt"}, // no blanks around the hyphen
        {"Frankfurt 2", "Frankfurt"},
        {"Zone 51 East", "Zone 51 East"}, // a number inside stays
        {"42", "42"},
    };
    for (const auto &[label, city] : cities) {
        EXPECT_EQ(VpnViewModel::cityOfLabel(label), city) << label.toStdString();
    }
    // The text carries the enum's type name as a prefix, not just the value's name.
    EXPECT_EQ(vpnConnectionStatusText(VpnConnectionStatus::disconnecting), "VpnConnectionStatus.disconnecting");
}

class VpnViewModelTest : public testing::VirtualTimeTest {
protected:
    // One scripted reply to a lookup. The delay passes first, then the lookup either throws or
    // returns the addresses.
    struct Answer {
        QStringList addresses;
        bool fail = false;
        runtime::Duration delay{0};
    };

    // The pointer is empty when a test has destroyed the view model itself. A test may also have
    // closed it already, so close() has to accept a second call. Closing comes before the base
    // teardown, while the scheduler is still in use.
    void TearDown() override {
        if (viewModel) {
            viewModel->close();
        }
        VirtualTimeTest::TearDown();
    }

    // Not done in a SetUp, so a test can fill the catalogue or the engine before the view model is
    // constructed. The lambda holds this, which stays valid because the fixture owns the view
    // model.
    void make() {
        viewModel =
            std::make_unique<VpnViewModel>(engine, catalogue, [this](QString host) { return answer(std::move(host)); });
    }

    // Records the host and the virtual time before any waiting, so lookups that fail or are given
    // up are counted too.
    Task<QStringList> answer(QString host) {
        lookups << host;
        lookupTimes.push_back(std::chrono::duration_cast<runtime::Duration>(scheduler.monotonic()));
        // The reply is copied before the sleep. Changing fallback or answers later does not alter
        // a lookup already under way.
        Answer next = fallback;
        if (!answers.empty()) {
            next = answers.front();
            answers.pop_front();
        }
        co_await runtime::Scheduler::instance().sleep(next.delay);
        if (next.fail) {
            throw HostLookupError("no such host");
        }
        co_return QStringList(next.addresses);
    }

    // Flushes after the change so that the view model has taken in the new state before the caller
    // looks at ui().
    void setEngine(const WireGuardCubitState::Changes &changes) {
        engine->change(changes);
        flush();
    }
    // Endpoint and status go out in one change, so the view model never sees a connected state
    // with the previous endpoint.
    void connectTo(const QString &endpoint) {
        setEngine({.serverDetails = peerAt(endpoint), .connectionState = VpnConnectionState::connected});
    }
    // Returns a reference to the current state. A test that compares an earlier state with a later
    // one must take a copy.
    const VpnUiState &ui() const { return viewModel->state(); }

    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::shared_ptr<FakeCatalogue> catalogue = std::make_shared<FakeCatalogue>();
    std::unique_ptr<VpnViewModel> viewModel;
    // Replies used up in order, one for each lookup. Once the queue is empty, fallback answers.
    std::deque<Answer> answers;
    Answer fallback{{QStringLiteral("203.0.113.9")}};
    QStringList lookups;
    // Runs parallel to lookups: entry i is the virtual time at which lookup i began.
    std::vector<runtime::Duration> lookupTimes;
};

TEST_F(VpnViewModelTest, ProjectsTheEngineState) {
    make();
    EXPECT_EQ(ui(), VpnUiState{.selectionPending = true}) << "the engine's selection is still loading";

    // The walk ends in disconnected, so the larger change after it is a real entry into connected.
    const std::vector<std::pair<VpnConnectionState, VpnConnectionStatus>> statuses = {
        {VpnConnectionState::connecting, VpnConnectionStatus::connecting},
        {VpnConnectionState::connected, VpnConnectionStatus::connected},
        {VpnConnectionState::disconnecting, VpnConnectionStatus::disconnecting},
        {VpnConnectionState::disconnected, VpnConnectionStatus::disconnected},
    };
    for (const auto &[state, status] : statuses) {
        setEngine({.connectionState = state});
        EXPECT_EQ(ui().status, status);
    }

    // The selected and the connected location differ on purpose, so swapped ids in the projection
    // would show up. The empty myIp and the refusal are there to be dropped.
    setEngine({.selectedServerLocName = QStringLiteral("3:nl-amsterdam"),
               .connectedServerLocName = QStringLiteral("7:de-frankfurt"),
               .connectionState = VpnConnectionState::connected,
               .connectedDate = QStringLiteral("2026-01-01 10:00:00.000"),
               .myIp = QString(),
               .killSwitchEnabled = true,
               .allowLocalNetwork = true,
               .killSwitchBlocking = true,
               .isReconnecting = true,
               .serverUnreachable = true,
               .accountRefusal = AccountRefusal::deviceClockWrong,
               .selectionPreloading = false,
               .autoSelectionPending = false});
    EXPECT_EQ(ui().selectedServerId, "3:nl-amsterdam");
    EXPECT_EQ(ui().connectedServerId, "7:de-frankfurt");
    EXPECT_EQ(ui().serverName, "3:nl-amsterdam") << "no catalogue: the selected id";
    EXPECT_EQ(ui().publicIp, std::nullopt) << "an empty address is none";
    EXPECT_EQ(ui().connectedSince, "2026-01-01 10:00:00.000");
    EXPECT_TRUE(ui().killSwitchEnabled && ui().allowLocalNetwork && ui().killSwitchBlocking && ui().isReconnecting);
    EXPECT_TRUE(ui().notProtected);
    EXPECT_FALSE(ui().selectionPending);
    // Entering connected dropped the refusal in the engine's copy.
    EXPECT_EQ(ui().accountRefusal, std::nullopt);

    // The server is no longer unreachable here, so notProtected has to follow from
    // protectionLifted. The refusal survives this time because the new status is not connected.
    setEngine({.connectionState = VpnConnectionState::disconnected,
               .protectionLifted = true,
               .serverUnreachable = false,
               .accountRefusal = AccountRefusal::accountInactive,
               .autoSelectionPending = true,
               .clearMyIp = true});
    EXPECT_TRUE(ui().notProtected);
    EXPECT_EQ(ui().accountRefusal, AccountRefusal::accountInactive);
    // A location is selected, so the pending automatic selection alone is enough to keep this
    // true.
    EXPECT_TRUE(ui().selectionPending);

    // Still preloading counts only while nothing is selected.
    WireGuardCubitState preloading;
    // With this flag off and no location selected, only the default preloading flag can make the
    // selection pending. A fresh state is used so that the selection made above is gone.
    preloading.autoSelectionPending = false;
    engine->set(preloading);
    flush();
    EXPECT_TRUE(ui().selectionPending);
    engine->change({.selectedServerLocName = QStringLiteral("wgus01")});
    flush();
    EXPECT_FALSE(ui().selectionPending);
}

TEST_F(VpnViewModelTest, NamesCodesAndLatencyFollowTheCatalogue) {
    make();
    setEngine({.selectedServerLocName = QStringLiteral("wgus02"), .connectionState = VpnConnectionState::connecting});
    // Before the catalogue has loaded: only the id.
    EXPECT_EQ(ui().country, std::nullopt);
    EXPECT_EQ(ui().countryCode, std::nullopt);
    EXPECT_EQ(ui().serverName, "wgus02");

    ServersCubitState loaded;
    loaded.servers = QList<ServerLocationPtr>{
        location("7:de-frankfurt", "Germany - Frankfurt 2", "Germany", "de", 42, "de.example"),
        location("wgus01", "US East", std::nullopt, "xx", 17, std::nullopt),
        location("7:de-frankfurt", "Germany - Berlin", "Germany", "de", 99, "other.example"),
    };
    // The list holds 7:de-frankfurt twice, with pings 42 and 99, to show which entry wins. The
    // "xx" code of wgus01 is there to be replaced.
    catalogue->set(loaded);
    flush();
    // Not listed: the legacy tables.
    EXPECT_EQ(ui().country, "United States");
    EXPECT_EQ(ui().countryCode, "us");
    EXPECT_EQ(ui().serverName, "United States");
    // An id outside the list has no label and no measurement, so city and ping stay empty even
    // though the country is known.
    EXPECT_EQ(ui().city, std::nullopt);
    EXPECT_EQ(ui().ping, std::nullopt);

    // Listed: the first entry of the id.
    setEngine({.selectedServerLocName = QStringLiteral("7:de-frankfurt")});
    EXPECT_EQ(ui().country, "Germany");
    EXPECT_EQ(ui().city, "Frankfurt");
    EXPECT_EQ(ui().countryCode, "de");
    EXPECT_EQ(ui().ping, 42);
    EXPECT_EQ(ui().serverName, "Germany");
    EXPECT_EQ(ui().endpointIp, "de.example") << "without a provisioned peer, the catalogue host";

    // Listed without a country: the legacy name and code replace the entry's code.
    setEngine({.selectedServerLocName = QStringLiteral("wgus01")});
    EXPECT_EQ(ui().country, "United States");
    EXPECT_EQ(ui().countryCode, "us");
    EXPECT_EQ(ui().city, "US East");
    EXPECT_EQ(ui().ping, 17);

    // While connected the running location is shown, else the selected one.
    setEngine({.selectedServerLocName = QStringLiteral("wgus01"),
               .connectedServerLocName = QStringLiteral("7:de-frankfurt"),
               .connectionState = VpnConnectionState::connected});
    EXPECT_EQ(ui().country, "Germany");
    EXPECT_EQ(ui().serverName, "Germany");
    setEngine({.connectionState = VpnConnectionState::connecting});
    EXPECT_EQ(ui().country, "United States");
}

TEST_F(VpnViewModelTest, HandsEachNewCatalogueListToTheEngineOnce) {
    ServersCubitState first;
    first.servers = QList<ServerLocationPtr>{location("wgus01", "US", "United States", "us", 10, "us.example")};
    // Set before make(), so the handover can only come from the constructor and not from a later
    // catalogue state.
    catalogue->set(first);
    make();
    // A fatal check, because the next line reads the first element.
    ASSERT_EQ(engine->cached.size(), 1u) << "the current list at construction";
    EXPECT_EQ(engine->cached[0], *first.servers);

    // Copying the state copies its QList, which shares its data with the original until one of
    // them is written to. Only the search text differs.
    ServersCubitState searched = first;
    searched.searchQuery = QStringLiteral("us");
    catalogue->set(searched);
    flush();
    EXPECT_EQ(engine->cached.size(), 1u) << "the same list object again";

    // Records compare by identity, so the new list comes with another change.
    ServersCubitState reloaded = searched;
    // The braces build a list with storage of its own around the same record pointer, so the
    // content is equal but the list is new.
    reloaded.servers = QList<ServerLocationPtr>{first.servers->first()};
    reloaded.searchQuery = QStringLiteral("u");
    catalogue->set(reloaded);
    flush();
    EXPECT_EQ(engine->cached.size(), 2u) << "a new list object with the same records";

    ServersCubitState gone = reloaded;
    // A catalogue without a list is not handed over, not even as an empty one, so the count stays
    // at 2.
    gone.servers.reset();
    catalogue->set(gone);
    flush();
    EXPECT_EQ(engine->cached.size(), 2u);
}

TEST_F(VpnViewModelTest, RatesComeFromCounterChangesBetweenMappings) {
    make();
    // The first counter is what was received, the second what was sent.
    setEngine({.tunnelStats = TunnelStats{1500, 999}});
    EXPECT_EQ(ui().downloaded, "1.5 kB");
    EXPECT_EQ(ui().uploaded, "999 B");
    EXPECT_EQ(ui().downloadSpeed, std::nullopt) << "the first sample has no rate";
    EXPECT_EQ(ui().uploadSpeed, std::nullopt);

    scheduler.advance(1s);
    // One second has passed: 125000 bytes are 1000000 bits, hence 1.0 Mbps down, and 200 bytes are
    // 1600 bits, hence 1.6 Kbps up.
    setEngine({.tunnelStats = TunnelStats{1500 + 125000, 999 + 200}});
    EXPECT_EQ(ui().downloadSpeed, "1.0 Mbps");
    EXPECT_EQ(ui().uploadSpeed, "1.6 Kbps");

    scheduler.advance(2s);
    // 200 bytes over two seconds are 100 bytes per second, or 800 bps. 250000 over the same time
    // are 125000 per second, or 1.0 Mbps.
    setEngine({.tunnelStats = TunnelStats{1500 + 125000 + 200, 999 + 200 + 250000}});
    EXPECT_EQ(ui().downloadSpeed, "800 bps") << "over the two seconds that passed";
    EXPECT_EQ(ui().uploadSpeed, "1.0 Mbps");

    // A refresh within the second after an update: no change, so no traffic.
    scheduler.advance(400ms);
    // A catalogue change makes the view model map the engine state again with the same counters,
    // without the engine publishing anything.
    catalogue->set(ServersCubitState{.searchQuery = QStringLiteral("x")});
    flush();
    EXPECT_EQ(ui().downloadSpeed, "0 Kbps");
    EXPECT_EQ(ui().uploadSpeed, "0 Kbps");

    // A new tunnel session's smaller counters are no negative traffic.
    scheduler.advance(1s);
    // The received counter falls from 126700 to 10. The difference is negative, so the speed reads
    // zero while the total follows the new counter at once.
    setEngine({.tunnelStats = TunnelStats{10, 20}});
    EXPECT_EQ(ui().downloadSpeed, "0 Kbps");
    EXPECT_EQ(ui().downloaded, "10 B");

    // Counters gone: all four texts go, and the next counters start without a rate.
    setEngine({.clearTunnelStats = true});
    EXPECT_EQ(ui().downloaded, std::nullopt);
    EXPECT_EQ(ui().uploaded, std::nullopt);
    EXPECT_EQ(ui().downloadSpeed, std::nullopt);
    scheduler.advance(1s);
    // The counters from before the gap no longer serve as a base, so 5000 is a first sample again
    // and not a rise from 10.
    setEngine({.tunnelStats = TunnelStats{5000, 0}});
    EXPECT_EQ(ui().downloadSpeed, std::nullopt);
    EXPECT_EQ(ui().downloaded, "5.0 kB");
}

// Two screens may show the statistics at once (a page shown while the old one is still held):
// the engine hears only the first and the last, and a rate after a pause is measured afresh.
TEST_F(VpnViewModelTest, StatisticsAreShownWhileAnyScreenHoldsThem) {
    make();
    // Gives the rate a base of 1000 bytes, which the pause below has to make unusable.
    setEngine({.tunnelStats = TunnelStats{1000, 0}});
    runtime::Subscription first = viewModel->showStatistics();
    runtime::Subscription second = viewModel->showStatistics();
    EXPECT_EQ(engine->statisticsShown, (std::vector<bool>{true}));
    first.cancel();
    EXPECT_EQ(engine->statisticsShown, (std::vector<bool>{true}));
    second.cancel();
    EXPECT_EQ(engine->statisticsShown, (std::vector<bool>{true, false}));

    // Ten minutes hidden, then shown again: no speed averaged over the pause.
    scheduler.advance(600s);
    first = viewModel->showStatistics();
    // 600000 bytes more than before the pause. Divided by the 600 s hidden they would read 8.0
    // Kbps, so no speed at all shows that the old base was dropped.
    setEngine({.tunnelStats = TunnelStats{601000, 0}});
    EXPECT_EQ(ui().downloadSpeed, std::nullopt);
    scheduler.advance(1s);
    setEngine({.tunnelStats = TunnelStats{601000 + 125000, 0}});
    EXPECT_EQ(ui().downloadSpeed, "1.0 Mbps");

    // A hold that outlives the view model does nothing when it ends.
    viewModel.reset();
    // The list below ends in true: neither destroying the view model nor this late cancel sends
    // the engine another false.
    first.cancel();
    EXPECT_EQ(engine->statisticsShown, (std::vector<bool>{true, false, true}));
}

TEST_F(VpnViewModelTest, ErrorsHideAfterTenSecondsButNotThePermissionWait) {
    make();
    setEngine({.error = QStringLiteral("@vpnSelectServerFirst")});
    EXPECT_EQ(ui().error, "@vpnSelectServerFirst");
    // The same text again (a new stamp) keeps the first timer running.
    scheduler.advance(5s);
    setEngine({.error = QStringLiteral("@vpnSelectServerFirst")});
    // Now 9.999 s after the first showing, though only 4.999 s after the repeat. The next
    // millisecond therefore tells the two possible timers apart.
    scheduler.advance(4999ms);
    EXPECT_EQ(ui().error, "@vpnSelectServerFirst");
    scheduler.advance(1ms);
    EXPECT_EQ(ui().error, std::nullopt) << "hidden 10 s after it was first shown";
    EXPECT_EQ(engine->state().errorText(), "@vpnSelectServerFirst") << "only hidden, not cleared";

    // Another text restarts the timer.
    setEngine({.error = QStringLiteral("@vpnConnectionFailed")});
    scheduler.advance(8s);
    setEngine({.error = QStringLiteral("@vpnStartSlow")});
    // 17 s after the first error but 9 s after the second. Had the first timer kept running, it
    // would have hidden the new text 7 s ago.
    scheduler.advance(9s);
    EXPECT_EQ(ui().error, "@vpnStartSlow");
    scheduler.advance(1s);
    EXPECT_EQ(ui().error, std::nullopt);

    setEngine({.error = QStringLiteral("@vpnWaitingForPermission")});
    // Three times the usual limit, to show that this text has no timer at all.
    scheduler.advance(30s);
    EXPECT_EQ(ui().error, "@vpnWaitingForPermission");

    // An emptied error shows none; the same text coming back gets its full time.
    setEngine({.error = QStringLiteral("@vpnConnectionFailed")});
    scheduler.advance(6s);
    setEngine({.error = QString()});
    EXPECT_EQ(ui().error, std::nullopt);
    setEngine({.error = QStringLiteral("@vpnConnectionFailed")});
    // The timer of the first showing had 4 s left when the error was emptied. If it were still
    // running, the text would be gone by now.
    scheduler.advance(9s);
    EXPECT_EQ(ui().error, "@vpnConnectionFailed");
}

TEST_F(VpnViewModelTest, ClearedErrorStaysHiddenUntilTheEnginesErrorChanges) {
    make();
    setEngine({.error = QStringLiteral("@vpnConnectionFailed")});
    viewModel->clearError();
    flush();
    EXPECT_EQ(ui().error, std::nullopt);
    // Goes past the ten seconds, so the timer that was pending at the clear is seen to bring
    // nothing back.
    scheduler.advance(20s);
    EXPECT_EQ(ui().error, std::nullopt);

    // An unrelated change makes the view model map the state again, which must not be taken for a
    // new error.
    setEngine({.killSwitchEnabled = true});
    EXPECT_EQ(ui().error, std::nullopt) << "the engine still holds the same error";
    setEngine({.error = QStringLiteral("@vpnStartSlow")});
    EXPECT_EQ(ui().error, "@vpnStartSlow") << "another error shows";
    scheduler.advance(10s);
    EXPECT_EQ(ui().error, std::nullopt);

    // Clearing the permission wait hides it too.
    setEngine({.error = QStringLiteral("@vpnWaitingForPermission")});
    viewModel->clearError();
    EXPECT_EQ(ui().error, std::nullopt);
}

// Connected, the engine publishes every second (statistics) while it still holds an error.
TEST_F(VpnViewModelTest, APersistentErrorIsShownOnceWhileTheEnginePublishesOn) {
    make();
    connectTo(QStringLiteral("198.51.100.4:51820"));
    setEngine({.error = QStringLiteral("@vpnTrafficUnverified")});
    std::vector<std::optional<QString>> shown;
    // Only changes of the shown text are collected, so sixty states shrink to a few entries. An
    // error that came back after its ten seconds would add a third entry.
    for (int second = 1; second <= 60; ++second) {
        scheduler.advance(1s);
        setEngine({.tunnelStats = TunnelStats{second * 1000, second * 100}});
        if (shown.empty() || shown.back() != ui().error) {
            shown.push_back(ui().error);
        }
    }
    EXPECT_EQ(shown, (std::vector<std::optional<QString>>{QStringLiteral("@vpnTrafficUnverified"), std::nullopt}))
        << "shown for 10 s, then hidden for good";

    // Gone from the engine and back: a new occurrence shows again.
    setEngine({.error = QString()});
    setEngine({.error = QStringLiteral("@vpnTrafficUnverified")});
    EXPECT_EQ(ui().error, "@vpnTrafficUnverified");
}

TEST_F(VpnViewModelTest, ResolvesTheConnectedEndpointWithBackedOffRetries) {
    make();
    // Connecting: no lookup; the host part stands in.
    setEngine({.serverDetails = peerAt("vpn.example:51820"), .connectionState = VpnConnectionState::connecting});
    EXPECT_EQ(ui().endpointIp, "vpn.example");
    EXPECT_TRUE(lookups.isEmpty());

    // Five replies for five lookups. The last one puts the IPv6 address first, so taking simply
    // the first address would fail the test.
    answers = {{{}, true},
               {{}, false, 2s},
               {{}, true},
               {{}, true},
               {{QStringLiteral("2001:db8::5"), QStringLiteral("203.0.113.9")}}};
    connectTo("vpn.example:51820");
    // Failure at once, 2 s; a slow answer is cut at 1 s, 5 s; then every 10 s.
    scheduler.advance(60s);
    // Traced: failure at 0 s, then 2 s wait; the second lookup is cut at 3 s, then 5 s wait to 8
    // s; failures at 8 s and 18 s wait 10 s each; 28 s succeeds. The remaining 32 s would expose a
    // lookup too many.
    EXPECT_EQ(lookupTimes, (std::vector<runtime::Duration>{0s, 2s, 8s, 18s, 28s}));
    EXPECT_EQ(lookups, QStringList(5, QStringLiteral("vpn.example")));
    EXPECT_EQ(ui().endpointIp, "203.0.113.9") << "the first IPv4 address";

    // More engine states neither look up again nor lose the address.
    setEngine({.tunnelStats = TunnelStats{1, 1}});
    EXPECT_EQ(lookups.size(), 5);
    EXPECT_EQ(ui().endpointIp, "203.0.113.9");

    // Disconnected: the host part; reconnected: the remembered address at once.
    setEngine({.connectionState = VpnConnectionState::disconnected});
    EXPECT_EQ(ui().endpointIp, "203.0.113.9") << "the cache serves every state";
    // An unchanged count of lookups below proves that the address came from memory and not from a
    // quick new answer.
    setEngine({.serverDetails = peerAt("vpn.example:51820"), .connectionState = VpnConnectionState::connected});
    EXPECT_EQ(ui().endpointIp, "203.0.113.9");
    EXPECT_EQ(lookups.size(), 5);

    // An address literal needs no lookup.
    connectTo("[2001:db8::1]:51820");
    EXPECT_EQ(ui().endpointIp, "2001:db8::1");
    connectTo("198.51.100.4:51820");
    EXPECT_EQ(ui().endpointIp, "198.51.100.4");
    flush();
    EXPECT_EQ(lookups.size(), 5);
}

TEST_F(VpnViewModelTest, LeavingTheEndpointStopsItsRetriesAndDropsLateAnswers) {
    make();
    fallback = {{}, true};
    connectTo("down.example:51820");
    EXPECT_EQ(lookups.size(), 1);
    // Stops one second short of the first retry, which is due at 2 s, so that retry is still
    // pending when the endpoint is left.
    scheduler.advance(1s);
    setEngine({.connectionState = VpnConnectionState::disconnecting});
    scheduler.advance(60s);
    EXPECT_EQ(lookups.size(), 1) << "the pending retry went with the endpoint";

    // A late answer for an endpoint no longer tracked publishes and remembers nothing.
    answers = {{{QStringLiteral("203.0.113.20")}, false, 500ms}};
    connectTo("late.example:51820");
    // The lookup is still in its 500 ms sleep at this point, so its answer arrives after the
    // status has changed.
    setEngine({.connectionState = VpnConnectionState::disconnected});
    scheduler.advance(1s);
    EXPECT_EQ(ui().endpointIp, "late.example");
    fallback = {{QStringLiteral("203.0.113.21")}};
    setEngine({.connectionState = VpnConnectionState::connected});
    // One lookup for down.example and two for late.example. The second of these shows that the
    // late address was not remembered.
    EXPECT_EQ(lookups.size(), 3);
    EXPECT_EQ(ui().endpointIp, "203.0.113.21");

    // Closed: no more retries and no more states.
    fallback = {{}, true};
    connectTo("gone.example:51820");
    const int before = static_cast<int>(lookups.size());
    // The failed lookup for gone.example has left a retry pending, which closing has to stop.
    viewModel->close();
    // A copy, since ui() returns a reference and the check at the end would otherwise compare the
    // state with itself.
    const VpnUiState last = ui();
    engine->change({.killSwitchEnabled = true});
    scheduler.advance(60s);
    EXPECT_EQ(lookups.size(), before);
    EXPECT_EQ(ui(), last);
}

TEST_F(VpnViewModelTest, ForwardsTheScreensCommands) {
    make();
    runToEnd(viewModel->connect());
    // Returns nothing to wait for, unlike connect(), so the engine's task has to go on by itself.
    viewModel->disconnect();
    EXPECT_EQ(engine->calls, (QStringList{"connect", "disconnect"}));
    EXPECT_FALSE(engine->finished.contains("disconnect")) << "the disconnect runs on without the caller";
    runToEnd(viewModel->toggleKillSwitch(true));
    runToEnd(viewModel->toggleAllowLocalNetwork(false));
    // Set both ways around the two calls, so the results show that the engine's answer is passed
    // on and not the requested value.
    engine->dnsApplied = false;
    EXPECT_FALSE(runToEnd(viewModel->setUseVelmorDns(true)));
    engine->dnsApplied = true;
    EXPECT_TRUE(runToEnd(viewModel->setUseVelmorDns(false)));
    EXPECT_EQ(engine->calls,
              (QStringList{"connect", "disconnect", "killSwitch on", "allowLocal off", "dns on", "dns off"}));
    // Lets the fake's one-second disconnect finish, which proves that it was running and not
    // dropped.
    scheduler.advance(1s);
    EXPECT_TRUE(engine->finished.contains("disconnect"));
}

// The view model over the real engine: its states and the commands reach it.
class VpnViewModelEngineTest : public wire_guard_testing::WireGuardEngineTest {
protected:
    // Resolver for the view model alone. It keeps its own record of hosts, so the test can tell
    // that the view model asked for none.
    Task<QStringList> answerLookup(QString host) {
        viewLookups << host;
        co_return QStringList(resolvesTo);
    }
    QStringList viewLookups;
};

TEST_F(VpnViewModelEngineTest, FollowsAndDrivesTheRealEngine) {
    using namespace wire_guard_testing;
    // Stored before start(), so the engine finds the location when it starts and the view model
    // has a selection from its first state.
    runToEnd(settings->saveLastSelectedVpnServer(kLocationA));
    start();
    auto catalogueStates = std::make_shared<FakeCatalogue>();
    // The pointer has a deleter that does nothing, because the fixture keeps owning the engine.
    // The view model must therefore end before the fixture does, which holds for a local of the
    // test.
    VpnViewModel viewModel(VpnEngine::of(std::shared_ptr<WireGuardCubit>(cubit.get(), [](WireGuardCubit *) {})),
                           catalogueStates, [this](QString host) { return answerLookup(std::move(host)); });
    EXPECT_EQ(viewModel.state().selectedServerId, kLocationA);

    runToEnd(viewModel.connect());
    flush();
    EXPECT_EQ(viewModel.state().status, VpnConnectionStatus::connected);
    EXPECT_EQ(viewModel.state().connectedServerId, kLocationA);
    EXPECT_EQ(viewModel.state().publicIp, kTunnelIp);
    EXPECT_EQ(viewModel.state().endpointIp, "203.0.113.5");
    EXPECT_EQ(tunnel.count("connect " + kLocationA), 1);

    runToEnd(viewModel.toggleKillSwitch(true));
    // The switch reaches the view model through the engine's states, so the test lets up to 30 s
    // of time pass until it shows.
    ASSERT_TRUE(runFor(30s, [&] { return viewModel.state().killSwitchEnabled; }));

    // The DNS choice is stored and the running tunnel reconnects to apply it.
    const auto configsBefore = tunnel.configs.size();
    EXPECT_TRUE(runToEnd(viewModel.setUseVelmorDns(false)));
    EXPECT_FALSE(settings->getUseVelmorDns());
    ASSERT_TRUE(runFor(30s, [&] { return tunnel.configs.size() > configsBefore; }));
    EXPECT_TRUE(tunnel.configs.last().contains(QStringLiteral("DNS = 9.9.9.9")));
    // Checked only after the new configuration has appeared. Before that, the status could still
    // be that of the old connection.
    ASSERT_TRUE(runFor(30s, [&] { return viewModel.state().status == VpnConnectionStatus::connected; }));

    viewModel.disconnect();
    // disconnect() gives nothing to await, so its end is read from the status.
    ASSERT_TRUE(runFor(30s, [&] { return viewModel.state().status == VpnConnectionStatus::disconnected; }));
    EXPECT_GE(tunnel.count("disconnect"), 1);
    EXPECT_TRUE(viewLookups.isEmpty()) << "an address endpoint is shown as it is";
    // The view model is a local here and not a member that a teardown closes, so the test closes
    // it while the engine is still alive.
    viewModel.close();
}

} // namespace
} // namespace velmor
