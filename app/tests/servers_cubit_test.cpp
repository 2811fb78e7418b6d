/*
 * Drives a ServersCubit through loading, searching, favourites and latency probes, with a loopback
 * HTTP server, fake stores, a fake VPN service and a fake latency plugin around it, on virtual
 * time. A test sets the answers, calls makeCubit and refresh, then reads the cubit's state or the
 * list of states recorded since. refresh runs the request to its end and lets the spawned writes
 * and probes finish, so checks after it see a settled state. Counts of requests, plugin calls and
 * stored operations show what was not done. Prefetch, ping cache and settings writes are reached
 * through static calls, so the fixture clears or drains them between tests.
 */
#include "api/core/api.h"
#include "api/core/api_client.h"
#include "blocs/servers/servers_cubit.h"
#include "catalogue_fakes.h"
#include "config/app_environment.h"
#include "config/settings.h"
#include "support/fake_stores.h"
#include "support/real_io.h"
#include "testing/loopback_server.h"
#include "testing/virtual_time.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace velmor {

// Screens of a later issue set the expanded nodes and filters; tests set them directly.
struct ServersCubitTestAccess {
    // Replaces the whole state, so callers copy cubit.state(), change the fields they need and
    // publish the copy. A state built from nothing would lose the loaded list and its tree.
    static void publish(ServersCubit &cubit, ServersCubitState state) { cubit.emit(std::move(state)); }
};

namespace {

using namespace std::chrono_literals;
using testing::FakeEngineStates;
using testing::kRealIo;
using testing::LoopbackResponse;
using testing::RecordedRequest;
using testing::runToEnd;

const std::string kListPath = "/api/authentication/locations-new";

std::string listJson(const QJsonArray &list) {
    return QJsonDocument(list).toJson(QJsonDocument::Compact).toStdString();
}

// The three records differ on purpose. The first has a country and a host, the second has no
// country and a label whose short name is UAE, and the third has no host, so its probe address
// must be derived from its name.
QJsonArray threeServers() {
    return QJsonArray{
        QJsonObject{{"locname", "wgde01"},
                    {"loclabel", "Germany - Frankfurt"},
                    {"hostname", "de1.example"},
                    {"country", "Germany"}},
        QJsonObject{{"locname", "wgae01"}, {"loclabel", "United Arab Emirates 1"}, {"hostname", "ae1.example"}},
        QJsonObject{{"locname", "wgus01"}, {"loclabel", "United States 01"}},
    };
}

// Only the name varies. None of these values occur in threeServers, so a test can tell which of
// the two sources filled the list.
ServerLocation fallbackServer(const char *name) {
    ServerLocation location;
    location.locName = QString::fromLatin1(name);
    location.locLabel = QStringLiteral("Sweden - Stockholm");
    location.hostName = QStringLiteral("se.example");
    return location;
}

// An absent list and an empty one both give no names, so a test that must tell them apart checks
// has_value() itself. A server without a name still adds "-", which keeps the size equal to the
// number of servers.
QStringList namesOf(const std::optional<QList<ServerLocationPtr>> &servers) {
    QStringList names;
    if (servers) {
        for (const auto &server : *servers)
            names << server->locName.value_or("-");
    }
    return names;
}

class ServersCubitTest : public testing::VirtualTimeTest {
protected:
    void SetUp() override {
        AppEnvironment::select(AppEnvironment::production());
        // A prefetch left from another test would answer the first refresh here and upset the
        // request counts.
        ServersCubit::clearPrefetch();
        api = std::make_shared<Api>(nullptr, QString::fromStdString(server.baseUrl()));
        serveList(threeServers());
        // Hosts without an entry in plugin.answers report a latency of 20 after 5 ms of virtual
        // time. Tests that need a probe still under way raise the delay to 1 s.
        plugin.fallback = {20, 5ms};
    }
    // The cubit is closed first so that it starts no further work while the cache and the pending
    // writes are brought to an end. Those steps need the fake stores and the virtual clock, so the
    // base class is torn down last. The null check covers a test that stopped before makeCubit.
    void TearDown() override {
        if (cubit)
            cubit->close();
        cubit.reset();
        ServersCubit::clearPrefetch();
        runToEnd(PingService::invalidateCache());
        runToEnd(Settings::drainWrites());
        api.reset();
        VirtualTimeTest::TearDown();
    }

    // The body is serialised once, when the handler is registered. A further call replaces the
    // answer for the path, which is how tests change the list between two refreshes.
    void serveList(const QJsonArray &list) {
        server.on(kListPath, [body = listJson(list)](const RecordedRequest &) {
            return LoopbackResponse{200, body, "application/json"};
        });
    }

    // May be called again within a test, after the earlier cubit has been closed. Closing matters
    // because the end of an old subscription empties renewals, and would take the new cubit's
    // listener with it if it came later.
    void makeCubit() {
        ServersCubit::Dependencies deps;
        deps.api = api;
        deps.vpnService = vpnService;
        deps.wireGuard = engine;
        // Stands in for the source of session renewals. A test fires a renewal by calling the
        // stored listener, and an empty vector shows that the cubit has given up its subscription.
        deps.sessionRenewals = [this](std::function<void()> listener) {
            renewals.push_back(std::move(listener));
            return runtime::Subscription([this] { renewals.clear(); });
        };
        cubit = std::make_shared<ServersCubit>(std::move(deps));
        // Recording starts after construction, so states holds nothing from an earlier cubit and
        // nothing the constructor may publish.
        states.clear();
        listening = cubit->listen([this](const ServersCubitState &state) { states.push_back(state); });
    }

    // Leaves no probe running. Tests that must step in during a probe run call refreshServers
    // themselves and skip the settling.
    void refresh() {
        runToEnd(cubit->refreshServers(), kRealIo);
        settle();
    }
    // Lets spawned work (probe runs, favourites writes) end.
    void settle() {
        runToEnd(Settings::drainWrites(), kRealIo);
        // No pending timer means that no probe delay is left to wait for. A failed ASSERT leaves
        // only this helper; the calling test goes on with the failure recorded.
        ASSERT_TRUE(testing::driveUntil([this] { return scheduler.pending() == 0; }, kRealIo));
    }

    // Looks through the recorded states because loading is already false again once a refresh has
    // returned; the current state alone could not show it.
    bool anyLoading() const {
        return std::any_of(states.begin(), states.end(), [](const ServersCubitState &s) { return s.loading; });
    }

    testing::FakePreferenceStore prefs;
    testing::FakeSecureStore secure;
    testing::LoopbackServer server;
    testing::FakeLatencyPlatform plugin;
    // Declared after plugin because it refers to it: members are destroyed in reverse order, so
    // the installation ends before the fake is gone.
    wireguard_plugin::ScopedWireguardPluginPlatform installedPlugin{plugin};
    std::shared_ptr<Api> api;
    std::shared_ptr<testing::FakeVpnService> vpnService = std::make_shared<testing::FakeVpnService>();
    std::shared_ptr<FakeEngineStates> engine = std::make_shared<FakeEngineStates>();
    std::vector<std::function<void()>> renewals;
    std::shared_ptr<ServersCubit> cubit;
    std::vector<ServersCubitState> states;
    // Declared last so that it is destroyed first, before the states vector its callback writes
    // to.
    runtime::Subscription listening;
};

TEST_F(ServersCubitTest, ConcurrentRefreshesShareOneRequest) {
    makeCubit();
    bool firstDone = false;
    bool secondDone = false;
    // The pointers are parameters, not captures, because a coroutine keeps its parameters in its
    // own frame, while captures live in the lambda object and are lost with it.
    auto first = [](ServersCubit *c, bool *done) -> runtime::Task<void> {
        co_await c->refreshServers();
        *done = true;
    };
    runtime::spawn(first(cubit.get(), &firstDone), "first");
    runtime::spawn(first(cubit.get(), &secondDone), "second");
    // Both calls are spawned before this wait begins, so the second joins while the first still
    // needs its answer. Waiting for both flags shows that the joined caller is also resumed.
    ASSERT_TRUE(testing::driveUntil([&] { return firstDone && secondDone; }, kRealIo));
    settle();
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(namesOf(cubit->state().servers), QStringList({"wgde01", "wgae01", "wgus01"}));
    EXPECT_FALSE(cubit->state().loading);
    EXPECT_TRUE(anyLoading()) << "a first load shows loading";
    ASSERT_EQ(cubit->state().locationTree.size(), 3u);
    EXPECT_EQ(cubit->state().locationTree[0].id(), "country:germany");
    // The VPN service holds the fallback list, which must stay untouched when the main list
    // answers.
    EXPECT_EQ(vpnService->calls, 0);
    EXPECT_TRUE(std::any_of(reporter.breadcrumbs.begin(), reporter.breadcrumbs.end(),
                            [](const auto &b) { return b.category == "servers" && b.message == "Loaded 3 servers"; }));
}

// The first two calls each send a request because the list they find is absent or empty. The third
// loads three servers, and the fourth finds them and sends nothing, so the count stays at three.
TEST_F(ServersCubitTest, InitializeLoadsOnlyWhenNothingIsHeld) {
    serveList(QJsonArray{});
    makeCubit();
    runToEnd(cubit->initialize(), kRealIo);
    ASSERT_TRUE(cubit->state().servers.has_value());
    EXPECT_TRUE(cubit->state().servers->isEmpty());
    runToEnd(cubit->initialize(), kRealIo);
    EXPECT_EQ(server.requestCount(), 2u) << "an empty list counts as none";

    serveList(threeServers());
    runToEnd(cubit->initialize(), kRealIo);
    runToEnd(cubit->initialize(), kRealIo);
    settle();
    EXPECT_EQ(server.requestCount(), 3u);
}

TEST_F(ServersCubitTest, PrefetchIsTakenOnceWithoutLoadingState) {
    // The prefetch starts before the cubit exists and is its only request until the second
    // refresh. The refresh that takes the result adds none and shows no loading state.
    ServersCubit::startPrefetch(api);
    makeCubit();
    refresh();
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(namesOf(cubit->state().servers).size(), 3);
    EXPECT_FALSE(anyLoading());

    refresh();
    EXPECT_EQ(server.requestCount(), 2u) << "the second refresh asks again";
}

TEST_F(ServersCubitTest, PrefetchOfAnotherAuthRevisionIsIgnored) {
    ServersCubit::startPrefetch(api);
    // Waits until the prefetch has reached the server under the old revision. The two requests
    // counted at the end are then this one and the refresh's own.
    ASSERT_TRUE(testing::driveUntil([&] { return server.requestCount() == 1; }, kRealIo));
    api->settings()->claimAuthRevision(); // a sign-in or sign-out since
    makeCubit();
    refresh();
    EXPECT_EQ(server.requestCount(), 2u);
    EXPECT_TRUE(anyLoading());
}

TEST_F(ServersCubitTest, FailedPrefetchGoesStraightToTheVersionedList) {
    server.respond(kListPath, 500);
    // The name keeps its "1:" prefix in the loaded list; nothing on the way to the state strips
    // it.
    vpnService->servers = {fallbackServer("1:se-stockholm")};
    ServersCubit::startPrefetch(api);
    makeCubit();
    refresh();
    EXPECT_EQ(server.requestCount(), 1u) << "the failed prefetch is not retried";
    EXPECT_EQ(vpnService->calls, 1);
    EXPECT_EQ(namesOf(cubit->state().servers), QStringList({"1:se-stockholm"}));
    // The failed prefetch leaves no trace once the fallback list has loaded.
    EXPECT_FALSE(cubit->state().error.has_value());
}

TEST_F(ServersCubitTest, ErrorsWhenBothListsFail) {
    server.respond(kListPath, 503);
    struct Case {
        const char *name;
        // An exception_ptr lets one table hold different exception types, which decide the text
        // shown: an ApiError shows its own message or, without one, a translation key, and other
        // failures show the general network text.
        std::exception_ptr fallbackFailure;
        QString shown;
    };
    const std::vector<Case> cases = {
        {"ApiError with a message", std::make_exception_ptr(ApiError(502, std::nullopt, QStringLiteral("Bad gateway"))),
         "Bad gateway"},
        {"ApiError without one", std::make_exception_ptr(ApiError(500)), "@commonUnknownError"},
        {"other failure", std::make_exception_ptr(ApiTimeoutException()), "Network problem"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vpnService->serversFailure = c.fallbackFailure;
        makeCubit();
        refresh();
        // ASSERT, because the next line dereferences the error.
        ASSERT_TRUE(cubit->state().error.has_value());
        EXPECT_EQ(cubit->state().error->value(), c.shown);
        EXPECT_FALSE(cubit->state().loading);
        EXPECT_FALSE(cubit->state().servers.has_value());
        // Each row needs a cubit that has loaded nothing, since a list already shown would change
        // how a failure is handled.
        cubit->close();
    }
}

TEST_F(ServersCubitTest, ShownListSurvivesFailuresAndErrorsClearOnlyOnAFirstLoad) {
    server.respond(kListPath, 503);
    vpnService->serversFailure = std::make_exception_ptr(ApiError(500, std::nullopt, QStringLiteral("down")));
    makeCubit();
    refresh();
    const auto firstError = cubit->state().error;
    ASSERT_TRUE(firstError && firstError->value() == "down");

    // A prefetch that succeeds leaves the error shown.
    serveList(threeServers());
    ServersCubit::startPrefetch(api);
    refresh();
    EXPECT_EQ(namesOf(cubit->state().servers).size(), 3);
    EXPECT_EQ(cubit->state().error, firstError);

    // Both fail with a list shown: the list and the error stay.
    const auto shown = cubit->state().servers;
    // The fallback still fails too, as serversFailure has stayed set since the start of the test.
    server.respond(kListPath, 503);
    scheduler.advance(1ms); // a new error would carry a new time
    refresh();
    EXPECT_EQ(cubit->state().servers, shown);
    EXPECT_EQ(cubit->state().error, firstError);
    EXPECT_FALSE(cubit->state().loading);
}

TEST_F(ServersCubitTest, FavouritesToggleAndStore) {
    makeCubit();
    refresh();
    const auto germany = cubit->state().servers->at(0);
    cubit->toggleFavorite(germany);
    // The set changes at once, before anything is stored, and it holds the server's name, not an
    // address.
    EXPECT_EQ(cubit->state().favoriteServerIPs, QSet<QString>({"wgde01"}));
    cubit->toggleFavorite(germany);
    EXPECT_TRUE(cubit->state().favoriteServerIPs.isEmpty());
    settle();
    // One write per toggle, even though the second undoes the first.
    EXPECT_EQ(prefs.operations.filter("favorite_servers").size(), 2);
    EXPECT_TRUE(api->settings()->getFavoriteServers().isEmpty());

    ServerLocation nameless;
    // Without a name there is nothing to store a favourite under, so the toggle is ignored and the
    // number of writes stays at two.
    cubit->toggleFavorite(makeServerLocation(nameless));
    settle();
    EXPECT_EQ(prefs.operations.filter("favorite_servers").size(), 2);
}

TEST_F(ServersCubitTest, StoredFavouritesAreReadAndUnreadableOnesCountAsNone) {
    runToEnd(api->settings()->saveFavoriteServers({"wgus01"}));
    makeCubit();
    // The favourites are there right after construction, without a refresh.
    EXPECT_EQ(cubit->state().favoriteServerIPs, QSet<QString>({"wgus01"}));
    cubit->close();

    // Damages the value inside the fake store, bypassing the settings, which would write readable
    // JSON. The key is matched by its ending, so whatever comes before it does not matter.
    for (auto it = prefs.values.begin(); it != prefs.values.end(); ++it) {
        if (it.key().endsWith("favorite_servers"))
            it.value() = QStringLiteral("{not json");
    }
    makeCubit();
    EXPECT_TRUE(cubit->state().favoriteServerIPs.isEmpty());
    refresh();
    EXPECT_EQ(namesOf(cubit->state().servers).size(), 3) << "one bad preference does not hide the list";
    EXPECT_EQ(cubit->state().error->value(), "") << "the first load's cleared error";
}

TEST_F(ServersCubitTest, SearchAndFilters) {
    makeCubit();
    refresh();
    // The query is trimmed before it is stored, so "  uae " and "uae" are the same search. The
    // settle before counting keeps late probe results out of the comparison.
    cubit->setSearchQuery("  uae ");
    EXPECT_EQ(cubit->state().searchQuery, "uae");
    settle();
    const auto published = states.size();
    cubit->setSearchQuery("uae");
    settle();
    EXPECT_EQ(states.size(), published) << "the same text publishes nothing";
    // The letters uae occur in no field of the record; they match the short name made from "United
    // Arab Emirates 1".
    EXPECT_EQ(namesOf(cubit->filteredServers()), QStringList({"wgae01"}));

    cubit->setSearchQuery("GERMANY");
    EXPECT_EQ(namesOf(cubit->filteredServers()), QStringList({"wgde01"}));
    cubit->setSearchQuery("united states"); // the legacy table's name
    EXPECT_EQ(namesOf(cubit->filteredServers()), QStringList({"wgus01"}));
    cubit->setSearchQuery("");
    EXPECT_EQ(namesOf(cubit->filteredServers()).size(), 3);
    EXPECT_FALSE(cubit->hasActiveFilters());

    ServerLocation germany;
    germany.country = QStringLiteral("Germany");
    // The country is used in lower case; without one, the region code serves, with its spaces
    // reduced, so " eu  west " gives "eu west". With neither there is no region value.
    EXPECT_EQ(ServersCubit::regionValue(germany), "germany");
    EXPECT_EQ(ServersCubit::regionValue(ServerLocation()), std::nullopt);
    ServerLocation regionOnly;
    regionOnly.regionCode = QStringLiteral(" eu  west ");
    EXPECT_EQ(ServersCubit::regionValue(regionOnly), "eu west");

    ServerLocation wg;
    wg.protocol = QStringLiteral("Wire Guard");
    ServerLocation ovpn;
    ovpn.protocol = QStringLiteral("open_vpn-tcp");
    const QList<ServerLocationPtr> list{makeServerLocation(wg), makeServerLocation(ovpn),
                                        makeServerLocation(ServerLocation())};
    const auto options = ServersCubit::protocolOptions(list);
    // Two protocols give three options because another entry comes before them. The server without
    // a protocol adds none. "Wire Guard" is brought to the known value wireguard, while an unknown
    // protocol keeps its spelling as the value and gets a label with spaces and capitals.
    ASSERT_EQ(options.size(), 3u);
    EXPECT_EQ(options[1], (ServerFilterOption{"wireguard", "WireGuard"}));
    EXPECT_EQ(options[2], (ServerFilterOption{"open_vpn-tcp", "Open Vpn Tcp"}));
    const auto regions = ServersCubit::regionOptions(
        {makeServerLocation(germany), makeServerLocation(regionOnly), makeServerLocation(germany)});
    // Germany occurs twice but gives one option, and it comes after "eu west" although it was
    // first in the list. A region code is shown in capitals, a country as it was written.
    ASSERT_EQ(regions.size(), 3u);
    EXPECT_EQ(regions[1], (ServerFilterOption{"eu west", "EU WEST"}));
    EXPECT_EQ(regions[2], (ServerFilterOption{"germany", "Germany"}));
}

// The search keys are worked out once per list; each case checks them against one location.
TEST(ServersSearchTest, EachTextMatchesOnItsOwnAndOnlyLowerCased) {
    struct Case {
        const char *what;
        std::optional<QString> locName, locLabel, country, regionCode, protocol;
        QString protocolFilter, regionFilter, query;
        bool matches;
    };
    const std::optional<QString> none;
    const QString all = QStringLiteral("all");
    // If the texts were simply joined with this character between them, "alpha" and "beta" would
    // contain a, zero character, b, although neither text does. That row must fail, while a label
    // that really holds those three characters must match.
    const QString nul(QChar(0));
    const Case cases[] = {
        {"a word of the label", "wgxx1", "Alpha", "Beta", none, none, all, all, "lph", true},
        {"no match across two texts", "wgxx1", "Alpha", "Beta", none, none, all, all, "ab", false},
        {"the end of one text and the start of the next", "wgxx1", "Alpha", "Beta", none, none, all, all,
         "a" + nul + "b", false},
        {"a text holding the separator itself", "wgxx1", "a" + nul + "b", none, none, none, all, all, "a" + nul + "b",
         true},
        {"the short name", "wgae01", "United Arab Emirates 1", none, none, none, all, all, "uae", true},
        {"the legacy country of the name", "wgus01", "US 01", none, none, none, all, all, "united states", true},
        {"the raw country", "x1", none, "Österreich", none, none, all, all, "österr", true},
        {"the region code", "x1", none, none, "EU-West", none, all, all, "eu-w", true},
        {"upper case in the text", "x1", "ZÜRICH", none, none, none, all, all, "zür", true},
        {"accents are not folded", "x1", "Zürich", none, none, none, all, all, "zurich", false},
        {"lower case only, no case folding", "x1", "Straße", none, none, none, all, all, "strasse", false},
        {"a lower case that grows", "x1", "İstanbul", none, none, none, all, all, QString::fromUtf16(u"i\u0307st"),
         true},
        {"no texts, a query", none, none, none, none, none, all, all, "a", false},
        {"no texts, no query", none, none, none, none, none, all, all, "", true},
        {"protocol filter passes", "x1", "Alpha", none, none, "WG", "wireguard", all, "alp", true},
        {"protocol filter refuses", "x1", "Alpha", none, none, "OpenVPN", "wireguard", all, "", false},
        {"region filter passes", "x1", "Alpha", "Germany", none, none, all, "germany", "", true},
        {"region filter refuses a location without region", "x1", "Alpha", none, none, none, all, "germany", "", false},
    };
    for (const Case &c : cases) {
        ServerLocation location;
        location.locName = c.locName;
        location.locLabel = c.locLabel;
        location.country = c.country;
        location.regionCode = c.regionCode;
        location.protocol = c.protocol;
        const ServerSearchIndex index({makeServerLocation(location)});
        EXPECT_EQ(index.matching(c.protocolFilter, c.regionFilter, c.query).size(), c.matches ? 1 : 0) << c.what;
        // textsContain takes no filters, so it is compared only in rows where both are "all".
        // There it must give the same answer as the index. Rows with an empty query are left out.
        if (c.protocolFilter == all && c.regionFilter == all && !c.query.isEmpty())
            EXPECT_EQ(ServerSearchIndex::textsContain(location, c.query), c.matches) << c.what;
    }
}

TEST_F(ServersCubitTest, SearchFollowsEveryNewList) {
    makeCubit();
    refresh();
    cubit->setSearchQuery("united");
    EXPECT_EQ(namesOf(cubit->filteredServers()), QStringList({"wgae01", "wgus01"}));
    // Positions count in the unfiltered list, where Germany at 0 is skipped.
    EXPECT_EQ(cubit->filteredPositions(), QList<qsizetype>({1, 2}));

    // The same records in a new order, then new records: the keys of the old list must not answer.
    ServersCubitState reordered = cubit->state();
    // Reversing through non-const iterators detaches the copied list first, so the cubit's own
    // list keeps its order until the new state is published.
    std::reverse(reordered.servers->begin(), reordered.servers->end());
    ServersCubitTestAccess::publish(*cubit, reordered);
    EXPECT_EQ(namesOf(cubit->filteredServers()), QStringList({"wgus01", "wgae01"}));
    EXPECT_EQ(cubit->filteredPositions(), QList<qsizetype>({0, 1}));

    serveList(QJsonArray{QJsonObject{{"locname", "x1"}, {"loclabel", "United Kingdom - London"}},
                         QJsonObject{{"locname", "x2"}, {"loclabel", "France - Paris"}}});
    refresh();
    // The query "united" outlives the reload and now finds the United Kingdom; an index kept from
    // the old list would still point at other servers.
    EXPECT_EQ(namesOf(cubit->filteredServers()), QStringList({"x1"}));
    cubit->setSearchQuery("");
    EXPECT_EQ(namesOf(cubit->filteredServers()), QStringList({"x1", "x2"}));
}

TEST_F(ServersCubitTest, ReloadsPruneExpandedNodesAndResolveFilters) {
    makeCubit();
    refresh();
    ServersCubitState chosen = cubit->state();
    // Two of the four ids should survive a reload. The server node is dropped by its kind, and
    // "country:de" because the tree names that node "country:germany".
    chosen.expandedNodeIds = {"country:germany", "city:germany:frankfurt", "server:wgde01", "country:de"};
    chosen.selectedRegionFilter = "germany";
    chosen.selectedProtocolFilter = "wireguard";
    ServersCubitTestAccess::publish(*cubit, chosen);
    EXPECT_TRUE(cubit->hasActiveFilters());
    // wgde01 passes the wireguard filter although its record names no protocol.
    EXPECT_EQ(namesOf(cubit->filteredServers()), QStringList({"wgde01"}));

    refresh();
    EXPECT_EQ(cubit->state().expandedNodeIds, QSet<QString>({"country:germany", "city:germany:frankfurt"}))
        << "server nodes and nodes gone from the tree are dropped";
    EXPECT_EQ(cubit->state().selectedRegionFilter, "germany");

    // A list without Germany and without WireGuard servers.
    serveList(QJsonArray{QJsonObject{{"locname", "x1"}, {"loclabel", "Spain - Madrid"}, {"protocol", "OpenVPN"}}});
    refresh();
    EXPECT_TRUE(cubit->state().expandedNodeIds.isEmpty());
    EXPECT_EQ(cubit->state().selectedRegionFilter, "all");
    EXPECT_EQ(cubit->state().selectedProtocolFilter, "wireguard") << "WireGuard is always an option";
    // Germany is no longer an option, so the region filter falls back to "all". The kept wireguard
    // filter alone then refuses the one OpenVPN server.
    EXPECT_TRUE(cubit->filteredServers().isEmpty());
}

TEST_F(ServersCubitTest, ProbesRunWhileDirectAndStopWhenConnecting) {
    plugin.answers.insert("de1.example", {{31}});
    makeCubit();
    refresh();
    // A server without host is probed at its id under the server domain.
    EXPECT_TRUE(plugin.calls.contains("wgus01." + PingService::vpnServerDomain() + "/2000"));
    const auto servers = *cubit->state().servers;
    // 31 is the answer set for this host, and 20 is the default for hosts without one.
    EXPECT_EQ(servers[0]->ping, 31);
    EXPECT_EQ(servers[2]->ping, 20);

    // Connecting drops the cache and probes nothing; shown latencies stay.
    plugin.calls.clear();
    engine->set(FakeEngineStates::with(VpnConnectionState::connecting, false));
    settle();
    EXPECT_FALSE(prefs.values.contains(PingService::kCacheKey));
    // The list itself is still loaded while connecting; only the probes are held back. The new
    // records bring no ping, so the 31 checked below must be carried over.
    refresh();
    EXPECT_TRUE(plugin.calls.isEmpty());
    EXPECT_EQ(cubit->state().servers->at(0)->ping, 31) << "latencies measured before stay visible";

    // Disconnected, not yet confirmed natively: still no probes.
    engine->set(FakeEngineStates::with(VpnConnectionState::disconnected, false));
    settle();
    EXPECT_TRUE(plugin.calls.isEmpty());

    // The native confirmation starts a run.
    plugin.answers.insert("de1.example", {{44}});
    // No refresh is called here: the change of engine state alone starts the run. The new answer
    // of 44 tells a fresh result from the 31 shown so far.
    engine->set(FakeEngineStates::direct());
    settle();
    EXPECT_FALSE(plugin.calls.isEmpty());
    EXPECT_EQ(cubit->state().servers->at(0)->ping, 44);
}

TEST_F(ServersCubitTest, RunOvertakenByAConnectionKeepsItsResults) {
    plugin.fallback = {20, 1s};
    makeCubit();
    // Not the refresh helper, which would let the probes finish. With samples of 1 s, the 100 ms
    // that follow leave the run half done when the connection starts.
    runToEnd(cubit->refreshServers(), kRealIo);
    scheduler.advance(100ms);
    engine->set(FakeEngineStates::with(VpnConnectionState::connecting, false));
    // The samples still come to an end here, but their results reach neither the shown servers nor
    // the stored cache.
    settle();
    for (const auto &server : *cubit->state().servers)
        EXPECT_FALSE(server->ping.has_value());
    EXPECT_FALSE(prefs.values.contains(PingService::kCacheKey));
}

TEST_F(ServersCubitTest, ClosingEndsTheProbeRun) {
    // Three servers, one sample each under way when the cubit closes.
    plugin.fallback = {20, 1s};
    makeCubit();
    runToEnd(cubit->refreshServers(), kRealIo);
    scheduler.advance(100ms);
    // Lets the queued probe starts run, so that each of the three servers has its first sample
    // under way before the close.
    testing::flush();
    ASSERT_EQ(plugin.calls.size(), 3);
    cubit->close();
    // Samples already started are waited for, as one that ends after the close is what could set
    // off the next.
    ASSERT_TRUE(testing::driveUntil([] { return PingService::probesInFlight() == 0; }, kRealIo));
    EXPECT_EQ(plugin.calls.size(), 3) << "a sample started after the close";
    EXPECT_FALSE(prefs.values.contains(PingService::kCacheKey));
}

TEST_F(ServersCubitTest, CachedLatenciesExpireAfterAnHour) {
    makeCubit();
    refresh();
    const auto probed = plugin.calls.size();
    EXPECT_GT(probed, 0);
    refresh();
    EXPECT_EQ(plugin.calls.size(), probed) << "a fresh cache is not probed again";
    // Moves the virtual clock past the hour, so the next refresh probes the same hosts again and
    // the number of calls doubles.
    scheduler.advance(61min);
    refresh();
    EXPECT_EQ(plugin.calls.size(), 2 * probed);
}

TEST_F(ServersCubitTest, RenewalsRefreshAndRetiredSessionsPublishNothing) {
    makeCubit();
    ASSERT_EQ(renewals.size(), 1u);
    // The listener returns without a task to wait for, so the test drives the loop until the list
    // has arrived.
    renewals[0]();
    ASSERT_TRUE(testing::driveUntil([&] { return server.requestCount() == 1 && cubit->state().servers; }, kRealIo));

    // The session ends while a refresh runs: it finishes without publishing.
    server.on(kListPath, [](const RecordedRequest &) {
        // The delay keeps the answer out until the session has been retired. The empty list
        // differs from the three servers held, so publishing it would show in the comparison.
        return LoopbackResponse{200, "[]", "application/json", {}, 50ms};
    });
    // A full copy taken before the refresh starts, so a change to any compared part of the state
    // counts, not only one to the list.
    const auto before = cubit->state();
    bool done = false;
    auto run = [](ServersCubit *c, bool *flag) -> runtime::Task<void> {
        co_await c->forceRefresh();
        *flag = true;
    };
    runtime::spawn(run(cubit.get(), &done), "refresh");
    api->owner()->retire();
    testing::driveUntil([&] { return done; }, kRealIo);
    EXPECT_EQ(cubit->state(), before);

    cubit->close();
    EXPECT_TRUE(renewals.empty()) << "closing ends the renewal subscription";
}

} // namespace
} // namespace velmor
