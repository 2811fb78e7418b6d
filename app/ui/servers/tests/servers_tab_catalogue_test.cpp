// The tab over the real catalogue and its view model, against a loopback backend.
#include "api/core/api.h"
#include "api/core/api_client.h"
#include "catalogue_fakes.h"
#include "config/app_environment.h"
#include "config/settings.h"
#include "core/viewmodels/servers_viewmodel.h"
#include "l10n/app_localizations.h"
#include "support/fake_stores.h"
#include "support/real_io.h"
#include "testing/loopback_server.h"
#include "ui/common/server_card.h"
#include "ui/common/tests/kit_widget_test.h"
#include "ui/object_names.h"
#include "ui/servers/server_list_model.h"
#include "ui/servers/server_list_view.h"
#include "ui/servers/servers_tab.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>

#include <gtest/gtest.h>

namespace velmor {
namespace {

using testing::flush;
using testing::kRealIo;
using testing::runToEnd;

// One session of the application: the catalogue, its view model and the tab over them.
struct Session {
    std::shared_ptr<ServersCubit> cubit;
    std::shared_ptr<ServersViewModel> viewModel;
    ServersTab *tab = nullptr;

    // Takes the session down in the reverse of the order start() built it, so the tab is gone
    // before the view model and cubit it draws from are closed. The tab pointer is not reset: call
    // this once and do not use the tab afterwards.
    void close() {
        delete tab;
        viewModel->close();
        cubit->close();
    }
};

// Runs the real Api, cubit and view model against the loopback server, with the engine, VPN
// service and latency platform faked. The preference stores belong to the fixture, not to a
// session, so a second start() in one test reads what the first one saved.
class ServersTabCatalogueTest : public testing::KitWidgetTest {
public:
    void SetUp() override {
        AppEnvironment::select(AppEnvironment::production());
        ServersCubit::clearPrefetch();
        // Served as Germany, Austria, France, which is not the sorted order, so a tab that merely
        // kept the backend's order would fail the tests.
        const QJsonArray list{
            QJsonObject{{"locname", "wgde01"}, {"loclabel", "Germany - Berlin"}, {"hostname", "de.example"}},
            QJsonObject{{"locname", "wgat01"}, {"loclabel", "Austria - Vienna"}, {"hostname", "at.example"}},
            QJsonObject{{"locname", "wgfr01"}, {"loclabel", "France - Paris"}, {"hostname", "fr.example"}},
        };
        server.on("/api/authentication/locations-new",
                  [body = QJsonDocument(list).toJson(QJsonDocument::Compact).toStdString()](
                      const testing::RecordedRequest &) {
                      return testing::LoopbackResponse{200, body, "application/json"};
                  });
        api = std::make_shared<Api>(nullptr, QString::fromStdString(server.baseUrl()));
    }
    // Both calls are static and concern state shared beyond one test. They run to their end here
    // while the fake stores, destroyed only after TearDown, still exist.
    void TearDown() override {
        runToEnd(PingService::invalidateCache());
        runToEnd(Settings::drainWrites());
        KitWidgetTest::TearDown();
    }
    void settle() {
        // Replies come over real sockets, so events are driven until the scheduler has nothing
        // pending. A timeout fails the test but returns only from this helper; the caller carries
        // on.
        ASSERT_TRUE(testing::driveUntil([this] { return scheduler.pending() == 0; }, kRealIo));
    }

    Session start() {
        Session s;
        s.cubit = std::make_shared<ServersCubit>(ServersCubit::Dependencies{api, {}, engine, vpnService, {}});
        s.viewModel = std::make_shared<ServersViewModel>(s.cubit, [] { return std::optional<QString>(); });
        // Nothing here asks for the list: the shown tab finds an empty catalogue and refreshes it
        // itself, and settle() waits for that load. Selecting a location does nothing in these
        // tests.
        s.tab = show(new ServersTab(ServersTab::Sources::over(s.viewModel, engine, [](const QString &) {})));
        settle();
        return s;
    }
    // Reads the list model rather than the catalogue, so the names come filtered and in display
    // order.
    QStringList listed(const Session &s) const {
        QStringList names;
        for (int i = 0; i < s.tab->listModel()->rowCount(); ++i) {
            names << s.tab->listModel()->row(i).displayName;
        }
        return names;
    }

    LocalizationScope english{nullptr};
    testing::FakePreferenceStore prefs;
    testing::FakeSecureStore secure;
    testing::LoopbackServer server;
    testing::FakeLatencyPlatform plugin;
    // Declared after plugin, which it refers to, so it is destroyed first.
    wireguard_plugin::ScopedWireguardPluginPlatform installedPlugin{plugin};
    std::shared_ptr<testing::FakeEngineStates> engine = std::make_shared<testing::FakeEngineStates>();
    std::shared_ptr<testing::FakeVpnService> vpnService = std::make_shared<testing::FakeVpnService>();
    std::shared_ptr<Api> api;
};

TEST_F(ServersTabCatalogueTest, EmptyTabLoadsTheListAndSearches) {
    Session s = start();
    EXPECT_EQ(s.tab->body(), ServersTabBody::content) << "the tab's own refresh loaded the list";
    EXPECT_EQ(listed(s), QStringList({"Austria - Vienna", "France - Paris", "Germany - Berlin"}));

    // The leading space and the capitals must not matter: " PAR" still finds "France - Paris".
    QTest::keyClicks(s.tab->searchBar()->field(), " PAR");
    settle();
    EXPECT_EQ(listed(s), QStringList({"France - Paris"}));
    s.tab->searchBar()->field()->clear();
    settle();
    EXPECT_EQ(listed(s).size(), 3);
    s.close();
}

TEST_F(ServersTabCatalogueTest, FavouritesSurviveARestart) {
    Session first = start();
    // The click below goes to card 0, so this makes sure that card is Austria.
    ASSERT_EQ(listed(first).first(), "Austria - Vienna");
    QTest::mouseClick(first.tab->listView()->cardAt(0)->favoriteButton(), Qt::LeftButton);
    settle();
    EXPECT_TRUE(first.tab->listView()->cardAt(0)->favoriteButton()->isFavorite());
    first.close();
    // Lets work left over from the first session finish before a second one starts on the same
    // stores.
    settle();

    // A new start over the same stored preferences.
    Session second = start();
    ServerCard *austria = second.tab->listView()->cardAt(0);
    ASSERT_TRUE(austria);
    EXPECT_TRUE(austria->favoriteButton()->isFavorite());
    QTest::mouseClick(find<QAbstractButton>(object_names::kServerFilterFavorites), Qt::LeftButton);
    // The chip is the tab's own state, not the catalogue's, so a flush is used here where
    // favourite changes wait for settle().
    flush();
    EXPECT_EQ(listed(second), QStringList({"Austria - Vienna"}));

    // Removing it there empties the chip and leaves the hint.
    QTest::mouseClick(second.tab->listView()->cardAt(0)->favoriteButton(), Qt::LeftButton);
    settle();
    EXPECT_TRUE(listed(second).isEmpty());
    EXPECT_TRUE(find(object_names::kServersFavoritesHint)->isVisible());
    second.close();
}

} // namespace
} // namespace velmor
