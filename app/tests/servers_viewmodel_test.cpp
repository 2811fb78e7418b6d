/*
 * Covers the path from catalogue records to the rows and states the server screens show. Table
 * tests call the static ranking and mapping functions directly. The fixture tests run a real
 * ServersCubit and ServersViewModel against a loopback HTTP server, with fake latency answers and
 * a fake VPN service. Each of them changes something, lets the scheduler run dry through settle(),
 * and only then reads the view model's state. Rows are shared pointers, so the tests can tell a
 * reused row from a rebuilt one.
 */
#include "api/core/api.h"
#include "api/core/api_client.h"
#include "catalogue_fakes.h"
#include "config/app_environment.h"
#include "config/settings.h"
#include "core/viewmodels/servers_viewmodel.h"
#include "support/fake_stores.h"
#include "support/real_io.h"
#include "testing/console_capture.h"
#include "testing/loopback_server.h"
#include "testing/virtual_time.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using testing::kRealIo;
using testing::runToEnd;

// A ping of nullopt stands for a server that has not been measured, which the ranking treats
// differently from a slow one.
VpnServerPtr row(const char *id, std::optional<qint64> ping, double load,
                 std::optional<QString> countryCode = std::nullopt) {
    VpnServer server;
    server.id = QString::fromLatin1(id);
    server.ping = ping;
    server.load = load;
    server.countryCode = std::move(countryCode);
    return std::make_shared<const VpnServer>(std::move(server));
}

// Keeps the order of the rows, so comparing the ids also checks the ranking.
QStringList idsOf(const QList<VpnServerPtr> &rows) {
    QStringList ids;
    for (const auto &r : rows)
        ids << r->id;
    return ids;
}

TEST(ServersViewModelRankingTest, QuickConnectRanking) {
    struct Case {
        const char *name;
        QList<VpnServerPtr> rows;
        std::optional<QString> country;
        QStringList expected;
    };
    // In the third case d wins on ping 10 although its load is 0.9. The other three tie at 50: a
    // falls behind with load 0.7, and b precedes c by id. The result stops at three rows, so a is
    // cut. A load of 0.9 still counts as usable, while 0.95 is dropped as soon as another measured
    // server exists. The region " DE " must match "de" despite its spaces and case, and it
    // outranks ping: 120 comes before 20.
    const std::vector<Case> cases = {
        {"overloaded servers drop out", {row("busy", 30, 0.95), row("calm", 80, 0.2)}, std::nullopt, {"calm"}},
        {"unless nothing else is measured",
         {row("busy", 30, 0.95), row("none", std::nullopt, 0.1)},
         std::nullopt,
         {"busy"}},
        {"ping, then load, then id",
         {row("c", 50, 0.5), row("b", 50, 0.5), row("a", 50, 0.7), row("d", 10, 0.9)},
         std::nullopt,
         {"d", "b", "c"}},
        {"the device's country first, however slow",
         {row("at", 20, 0.1, "at"), row("de", 120, 0.1, "de"), row("fr", 30, 0.1, "fr")},
         QStringLiteral(" DE "),
         {"de", "at", "fr"}},
        {"country code case does not matter",
         {row("a", 20, 0.1, "US"), row("b", 10, 0.1)},
         QStringLiteral("us"),
         {"a", "b"}},
        {"no locale region", {row("x", 20, 0.1, "de"), row("y", 10, 0.1)}, std::nullopt, {"y", "x"}},
        {"nothing measured", {row("x", std::nullopt, 0.1)}, QStringLiteral("de"), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(idsOf(ServersViewModel::rankQuickConnectServers(c.rows, c.country)), c.expected);
    }
}

TEST(ServersViewModelRowTest, RowsOfRecords) {
    struct Case {
        const char *json;
        QString id;
        std::optional<QString> country;
        std::optional<QString> city;
        std::optional<QString> countryCode;
        double load;
    };
    // The label "Germany - Frankfurt" splits into country and city, but a numeric tail as in "UK
    // 2" or "US - 2" is dropped and never becomes a city. "Japan/Tokyo" gives a city yet keeps the
    // whole label as country. Without a label, the country name comes from the code US. A flag
    // file name can supply the code, as UnitedKingdom gives gb, while an unknown one leaves it
    // unset.
    const std::vector<Case> cases = {
        {R"({"locname": "7:de-frankfurt", "loclabel": "Germany - Frankfurt", "load_percentage": 45})", "7:de-frankfurt",
         QStringLiteral("Germany"), QStringLiteral("Frankfurt"), QStringLiteral("de"), 0.45},
        {R"({"locname": "wgxx", "loclabel": "UK 2", "icon": "https://cdn/img/flags/UnitedKingdom.svg"})", "wgxx",
         QStringLiteral("UK"), std::nullopt, QStringLiteral("gb"), 0},
        {R"({"locname": "wgus01", "country_code": "US"})", "wgus01", QStringLiteral("United States"), std::nullopt,
         QStringLiteral("US"), 0},
        {R"({"loclabel": "France / Paris - 2", "icon": "fr"})", "", QStringLiteral("France / Paris"), std::nullopt,
         std::nullopt, 0},
        {R"({"loclabel": "US - 2"})", "", QStringLiteral("US"), std::nullopt, std::nullopt, 0},
        {R"({"loclabel": "Japan/Tokyo", "icon": "x/flags/nowhere.png"})", "", QStringLiteral("Japan/Tokyo"),
         QStringLiteral("Tokyo"), std::nullopt, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        const ServerLocation location = ServerLocation::fromJson(QJsonDocument::fromJson(c.json).object());
        const auto mapped = ServersViewModel::mapServer(location, {"wgus01"});
        EXPECT_EQ(mapped->id, c.id);
        EXPECT_EQ(mapped->country, c.country);
        EXPECT_EQ(mapped->city, c.city);
        EXPECT_EQ(mapped->countryCode, c.countryCode);
        // The record carries a percentage and the row a fraction, so 45 becomes 0.45; a record
        // without a load gives 0.
        EXPECT_DOUBLE_EQ(mapped->load, c.load);
        // The second argument of mapServer is the set of favourite ids, which only the third
        // record matches.
        EXPECT_EQ(mapped->isFavorite, c.id == "wgus01");
        EXPECT_EQ(mapped->iconUrl, location.icon);
    }
}

class ServersViewModelTest : public testing::VirtualTimeTest {
protected:
    // The environment and the prefetch are reached through static calls, so they are reset before
    // the objects that use them are built.
    void SetUp() override {
        AppEnvironment::select(AppEnvironment::production());
        ServersCubit::clearPrefetch();
        const QJsonArray list{
            QJsonObject{{"locname", "wgde01"},
                        {"loclabel", "Germany - Berlin"},
                        {"hostname", "de.example"},
                        {"country_code", "DE"}},
            QJsonObject{{"locname", "wgat01"}, {"loclabel", "Austria - Vienna"}, {"hostname", "at.example"}},
        };
        server.on("/api/authentication/locations-new",
                  [body = QJsonDocument(list).toJson(QJsonDocument::Compact).toStdString()](
                      const testing::RecordedRequest &) {
                      return testing::LoopbackResponse{200, body, "application/json"};
                  });
        // By ping alone Austria at 20 would beat Germany at 120, so a German row in first place
        // can only come from the region rule.
        plugin.answers.insert("de.example", {{120}});
        plugin.answers.insert("at.example", {{20}});
        api = std::make_shared<Api>(nullptr, QString::fromStdString(server.baseUrl()));
        cubit = std::make_shared<ServersCubit>(ServersCubit::Dependencies{api, {}, engine, vpnService, {}});
        // The region comes from this callback, which keeps the ranking independent of the locale
        // of the machine running the tests.
        viewModel = std::make_unique<ServersViewModel>(cubit, [] { return std::optional<QString>("DE"); });
    }
    // The view model is closed before the cubit it was built on. The ping cache and pending
    // settings writes are static as well, so they are finished here, before the base class ends
    // its virtual time.
    void TearDown() override {
        viewModel->close();
        cubit->close();
        runToEnd(PingService::invalidateCache());
        runToEnd(Settings::drainWrites());
        VirtualTimeTest::TearDown();
    }
    // A failed ASSERT_TRUE leaves only this helper, so the calling test carries on and its own
    // checks then fail too.
    void settle() {
        ASSERT_TRUE(testing::driveUntil([this] { return scheduler.pending() == 0; }, kRealIo));
    }

    // Members are destroyed in reverse order: the view model goes first, then the cubit and the
    // Api, and the installed plugin before the fake it refers to. Keep that order when adding
    // members.
    testing::FakePreferenceStore prefs;
    testing::FakeSecureStore secure;
    testing::LoopbackServer server;
    testing::FakeLatencyPlatform plugin;
    wireguard_plugin::ScopedWireguardPluginPlatform installedPlugin{plugin};
    std::shared_ptr<testing::FakeEngineStates> engine = std::make_shared<testing::FakeEngineStates>();
    std::shared_ptr<testing::FakeVpnService> vpnService = std::make_shared<testing::FakeVpnService>();
    std::shared_ptr<Api> api;
    std::shared_ptr<ServersCubit> cubit;
    std::unique_ptr<ServersViewModel> viewModel;
};

TEST_F(ServersViewModelTest, ProjectsStatesAndReusesRows) {
    EXPECT_TRUE(viewModel->state().servers.isEmpty());
    runToEnd(viewModel->refreshServers(), kRealIo);
    settle();
    const ServersUiState &ui = viewModel->state();
    EXPECT_EQ(idsOf(ui.servers), QStringList({"wgde01", "wgat01"}));
    EXPECT_EQ(idsOf(ui.quickConnectServers), QStringList({"wgde01", "wgat01"})) << "the device's country first";
    EXPECT_FALSE(ui.loading);
    EXPECT_EQ(ui.errorMessage, std::nullopt) << "the empty error text is no message";
    EXPECT_EQ(ui.filteredServers, ui.servers) << "filtered rows are the same row objects";

    // A search leaves the list and favourites alone: the rows are reused.
    const auto rows = ui.servers;
    viewModel->setSearchQuery("austria");
    settle();
    // Comparing shared pointers compares addresses, so this holds only if the very same row
    // objects are still in the list.
    EXPECT_EQ(viewModel->state().servers, rows);
    EXPECT_EQ(idsOf(viewModel->state().filteredServers), QStringList({"wgat01"}));
    EXPECT_EQ(viewModel->state().searchQuery, "austria");

    // A favourite makes new rows.
    viewModel->toggleFavoriteById("wgat01");
    settle();
    EXPECT_NE(viewModel->state().servers[1], rows[1]);
    EXPECT_TRUE(viewModel->state().servers[1]->isFavorite);
    // Despite its name, the set holds server ids.
    EXPECT_EQ(viewModel->state().favoriteServerIPs, QSet<QString>({"wgat01"}));
}

TEST_F(ServersViewModelTest, UnknownFavouriteIdChangesNothing) {
    runToEnd(viewModel->refreshServers(), kRealIo);
    settle();
    // A copy, so that the comparison below is with the state as it was before the call.
    const ServersUiState before = viewModel->state();
    testing::ConsoleCapture console;
    viewModel->toggleFavoriteById("nope");
    settle();
    EXPECT_EQ(viewModel->state(), before);
    EXPECT_EQ(testing::ConsoleCapture::count("ServersViewModel.toggleFavoriteById: server lookup by id failed: "), 1);
}

TEST_F(ServersViewModelTest, ErrorsReachTheScreens) {
    server.respond("/api/authentication/locations-new", 500);
    // The catalogue endpoint and the fake service both fail, so that neither can fill the list.
    vpnService->serversFailure =
        std::make_exception_ptr(ApiError(500, std::nullopt, QStringLiteral("@apiServerError")));
    // runToEnd rethrows a failure, so getting past this line shows that the refresh ends normally
    // and reports its error through the state.
    runToEnd(viewModel->refreshServers(), kRealIo);
    settle();
    EXPECT_EQ(viewModel->state().errorMessage, "@apiServerError");
    EXPECT_TRUE(viewModel->state().servers.isEmpty());
    EXPECT_TRUE(viewModel->state().quickConnectServers.isEmpty());
}

} // namespace
} // namespace velmor
