/*
 * Checks the rules under the servers tab without building a widget: how rows are sorted and
 * filtered, how wide the quick-connect cards get, which body shows and which flags a row takes
 * from the engine. Sorting runs two ways that must agree, serversTabRows() from scratch and a
 * ServerRowOrder prepared from a list. The table-driven tests open a SCOPED_TRACE per case, so a
 * failure names its case. The last test drives a ServerListModel and reads its dataChanged
 * signals.
 */
#include "ui/servers/server_list_model.h"
#include "ui/servers/servers_tab_model.h"

#include "l10n/app_localizations.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <vector>

namespace velmor {
namespace {

// Arguments left out stay nullopt, which differs from an empty string; the cases use both to reach
// the fallbacks. Each call makes a new object, even for equal arguments, which matters where rows
// compare by identity.
VpnServerPtr row(const char *id, std::optional<QString> country = std::nullopt,
                 std::optional<QString> city = std::nullopt, std::optional<qint64> ping = std::nullopt) {
    VpnServer server;
    server.id = QString::fromUtf8(id);
    server.country = std::move(country);
    server.city = std::move(city);
    server.ping = ping;
    return std::make_shared<const VpnServer>(std::move(server));
}

// Reduces rows to their display names, in order, so that one list comparison covers both the texts
// and the sorting.
QStringList namesOf(const QList<ServersTabRow> &rows) {
    QStringList names;
    for (const auto &r : rows) {
        names << r.displayName;
    }
    return names;
}

TEST(ServersTabRows, OrderByGroupThenName) {
    struct Case {
        const char *name;
        QList<VpnServerPtr> rows;
        QStringList shown;
    };
    // The row wguk02 has no country, yet it shows as United Kingdom and sorts before United
    // Kingdom - London, because its text is a prefix of the longer one. In the code-unit case Z
    // (90) comes before e (101) and Ö (214) after both, so Österreich ends last.
    const std::vector<Case> cases = {
        {"groups by country, not by display name: Germany before the Netherlands",
         {row("nl-a", "Netherlands", "Amsterdam"), row("de-z", "Germany", "Zwickau"), row("de-b", "Germany", "Berlin")},
         {"Germany - Berlin", "Germany - Zwickau", "Netherlands - Amsterdam"}},
        {"a legacy id without country joins its country's group",
         {row("us-x", "United States", "Austin"), row("wguk02"), row("uk-l", "United Kingdom", "London"),
          row("fr-p", "France", "Paris")},
         {"France - Paris", "United Kingdom", "United Kingdom - London", "United States - Austin"}},
        {"code-unit order: upper case before lower case, no collation",
         {row("a", "ecuador"), row("b", "Zambia"), row("c", QStringLiteral("Österreich")), row("d", "Austria")},
         {"Austria", "Zambia", "ecuador", QStringLiteral("Österreich")}},
        {"a cleaned id groups the rows without country or legacy name",
         {row("wgcanada02"), row("wgcanada01", std::nullopt, "Toronto"), row("nl-amsterdam")},
         {"Canada", "Canada", "Nl Amsterdam"}},
        {"within a group the rows sort by display name, city included",
         {row("1", "Japan", "Tokyo"), row("2", "Japan", "Osaka"), row("3", "Japan", "Japan"), row("4", "Japan")},
         {"Japan", "Japan", "Japan - Osaka", "Japan - Tokyo"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(namesOf(serversTabRows(c.rows, {}, ServerFilterTab::all)), c.shown);
        // This order was prepared from the single row zz, which none of the cases contains, so it
        // must place rows it has not seen just as the full sort does.
        EXPECT_EQ(namesOf(ServerRowOrder({row("zz", "Zz")}).rows(c.rows, {}, ServerFilterTab::all)), c.shown)
            << "rows the order was not made for";
    }
}

TEST(ServersTabRows, Chips) {
    // In catalogue order; the display names sort differently.
    const QList<VpnServerPtr> filtered = {row("f", "Finland"), row("e", "Estonia"), row("d", "Denmark"),
                                          row("c", "Chile"),   row("b", "Brazil"),  row("a", "Austria"),
                                          row("g", "Greece")};
    // One order made from all seven rows serves each case below, including those that pass only
    // some of the rows or none.
    const ServerRowOrder order(filtered);
    struct Case {
        const char *name;
        QList<VpnServerPtr> rows;
        QSet<QString> favorites;
        ServerFilterTab chip;
        QStringList shown;
    };
    // Recent takes its five before sorting: f, e, d, c and b come first in the catalogue, so
    // Austria, the sixth, drops out although it would sort first. A favourite id without a row,
    // such as zz, adds nothing.
    const std::vector<Case> cases = {
        {"all",
         filtered,
         {},
         ServerFilterTab::all,
         {"Austria", "Brazil", "Chile", "Denmark", "Estonia", "Finland", "Greece"}},
        {"favourites among the filtered rows",
         filtered,
         {"a", "g", "zz"},
         ServerFilterTab::favorites,
         {"Austria", "Greece"}},
        {"no favourite among them", filtered, {"zz"}, ServerFilterTab::favorites, {}},
        {"recent: the first five in catalogue order, then sorted",
         filtered,
         {},
         ServerFilterTab::recent,
         {"Brazil", "Chile", "Denmark", "Estonia", "Finland"}},
        {"recent with fewer than five", filtered.mid(0, 2), {}, ServerFilterTab::recent, {"Estonia", "Finland"}},
        {"nothing filtered", {}, {"a"}, ServerFilterTab::all, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(namesOf(serversTabRows(c.rows, c.favorites, c.chip)), c.shown);
        EXPECT_EQ(namesOf(order.rows(c.rows, c.favorites, c.chip)), c.shown) << "the order of the whole list";
    }
}

TEST(ServersTabQuickConnect, Widths) {
    struct Case {
        int count;
        int width;
        QuickConnectLayout layout;
    };
    // Cards share the row while each gets at least 180, with gaps of 8: three need 3 * 180 + 2 * 8
    // = 556, two need 368. One pixel less falls back to a fixed width of 200 that does not fit in
    // the row. Above the minimum they split what the gaps leave, so 672 gives (672 - 16) / 3,
    // about 218.7. No cards gives the default layout.
    const std::vector<Case> cases = {
        {3, 556, {true, 180}},  {3, 555, {false, 200}}, {3, 672, {true, (672 - 16) / 3.0}},
        {2, 368, {true, 180}},  {2, 367, {false, 200}}, {1, 180, {true, 180}},
        {1, 179, {false, 200}}, {1, 672, {true, 672}},  {0, 672, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " cards in " << c.width);
        EXPECT_EQ(quickConnectLayout(c.count, c.width), c.layout);
    }
}

TEST(ServersTabQuickConnect, ShownAndTexts) {
    ServersUiState state;
    state.quickConnectServers = {row("a", "Austria")};
    EXPECT_TRUE(quickConnectShown(state, ServerFilterTab::all));
    EXPECT_FALSE(quickConnectShown(state, ServerFilterTab::favorites));
    EXPECT_FALSE(quickConnectShown(state, ServerFilterTab::recent));
    // Only the query differs from the state that passed first, so it alone hides the section. It
    // is cleared again so that the last check depends on the empty list alone.
    state.searchQuery = "aus";
    EXPECT_FALSE(quickConnectShown(state, ServerFilterTab::all)) << "hidden while searching";
    state.searchQuery.clear();
    state.quickConnectServers.clear();
    EXPECT_FALSE(quickConnectShown(state, ServerFilterTab::all)) << "nothing to propose";

    struct Case {
        VpnServerPtr row;
        QuickConnectText text;
    };
    // An empty city or country counts as absent: the text falls back from city to country, then to
    // what the id gives. A ping of 0 is a value and shows as 0ms; a missing one shows N/A.
    const std::vector<Case> cases = {
        {row("de-b", "Germany", "Berlin", 42), {"Berlin", "42ms"}},
        {row("de-b", "Germany", "", 0), {"Germany", "0ms"}},
        {row("wguk01"), {"United Kingdom", "N/A"}},
        {row("x-1", ""), {"x-1", "N/A"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.row->id.toStdString());
        EXPECT_EQ(quickConnectText(*c.row), c.text);
    }
}

TEST(ServersTabBodyRules, FirstRuleThatApplies) {
    const QList<VpnServerPtr> rows = {row("a", "Austria")};
    struct Case {
        const char *name;
        bool loading;
        QList<VpnServerPtr> rows;
        std::optional<QString> error;
        bool refreshedOnce;
        ServersTabBody body;
    };
    // The mixed cases fix the precedence: rows win over loading, and without rows loading wins
    // over an error. With no rows, no loading and no error, refreshedOnce decides between asking
    // for a refresh and showing the empty content.
    const std::vector<Case> cases = {
        {"first load", true, {}, std::nullopt, false, ServersTabBody::loading},
        {"a load while rows show keeps them", true, rows, std::nullopt, false, ServersTabBody::content},
        {"empty, never refreshed", false, {}, std::nullopt, false, ServersTabBody::refreshOnce},
        {"empty after the one refresh", false, {}, std::nullopt, true, ServersTabBody::content},
        {"failed first load", false, {}, QStringLiteral("@commonUnknownError"), false, ServersTabBody::error},
        {"a loading flag with an error and no rows", true, {}, QStringLiteral("x"), false, ServersTabBody::loading},
        {"rows", false, rows, std::nullopt, false, ServersTabBody::content},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServersUiState state;
        state.loading = c.loading;
        state.servers = c.rows;
        state.errorMessage = c.error;
        EXPECT_EQ(serversTabBody(state, c.refreshedOnce), c.body);
    }
}

TEST(ServersTabBodyRules, RedrawsOnlyForWhatItShows) {
    ServersUiState before;
    before.servers = {row("a", "Austria")};
    ServersUiState after = before;
    after.selectedRegionFilter = "eu";
    after.hasActiveFilters = true;
    EXPECT_FALSE(serversTabBodyChanged(before, after)) << "filters reach the tab through the filtered rows";
    after.favoriteServerIPs = {"a"};
    EXPECT_TRUE(serversTabBodyChanged(before, after));
    // Back to the starting state, so the favourite above does not account for the next difference.
    // The new row has the same id and country but is another object, and that counts as a change.
    after = before;
    after.servers = {row("a", "Austria")};
    EXPECT_TRUE(serversTabBodyChanged(before, after)) << "rows compare by identity";
}

TEST(ServersTabRowFlags, FromTheEngine) {
    struct Case {
        const char *name;
        ServerSelectionView engine;
        ServerRowFlags flags;
    };
    const QString id = "de";
    // The view lists the selected id, the connected id and the state; the flags are selected,
    // connected and connecting. Connected needs both a matching id and the connected state, so an
    // id left over while disconnecting sets nothing.
    const std::vector<Case> cases = {
        {"selected", {id, std::nullopt, VpnConnectionState::disconnected}, {true, false, false}},
        {"connecting to the selection", {id, std::nullopt, VpnConnectionState::connecting}, {true, false, true}},
        {"connected here", {id, id, VpnConnectionState::connected}, {true, true, false}},
        {"connected elsewhere, this one selected",
         {id, QStringLiteral("at"), VpnConnectionState::connected},
         {true, false, false}},
        {"a stale connected id while disconnecting",
         {std::nullopt, id, VpnConnectionState::disconnecting},
         {false, false, false}},
        {"another row",
         {QStringLiteral("at"), QStringLiteral("at"), VpnConnectionState::connected},
         {false, false, false}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serverRowFlags(c.engine, id), c.flags);
    }
}

TEST(ServerListModelTest, SelectionReportsOnlyChangedRows) {
    ServerListModel model;
    model.setRows(
        serversTabRows({row("a", "A"), row("b", "B"), row("c", "C"), row("d", "D")}, {}, ServerFilterTab::all));
    // Made after setRows(), so the spy counts only what the selection changes.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    model.setSelection({QStringLiteral("b"), std::nullopt, VpnConnectionState::disconnected});
    ASSERT_EQ(changed.size(), 1);
    // Arguments 0 and 1 of dataChanged are the first and last index of the changed range; both
    // being 1 means that b alone was reported.
    EXPECT_EQ(changed[0][0].toModelIndex().row(), 1);
    EXPECT_EQ(changed[0][1].toModelIndex().row(), 1);
    changed.clear();

    // The selection moves from b to d: two separate rows change, c between them does not.
    model.setSelection({QStringLiteral("d"), std::nullopt, VpnConnectionState::disconnected});
    // One range from 1 to 3 would also cover c, so two signals are required. ASSERT stops the test
    // here because the lines below index both entries.
    ASSERT_EQ(changed.size(), 2);
    EXPECT_EQ(changed[0][0].toModelIndex().row(), 1);
    EXPECT_EQ(changed[1][0].toModelIndex().row(), 3);
    EXPECT_TRUE(model.data(model.index(3), ServerListModel::SelectedRole).toBool());
    EXPECT_FALSE(model.data(model.index(1), ServerListModel::SelectedRole).toBool());
    changed.clear();

    // Statistics-only engine changes give the same view: nothing is reported.
    model.setSelection({QStringLiteral("d"), std::nullopt, VpnConnectionState::disconnected});
    EXPECT_TRUE(changed.isEmpty());
    EXPECT_EQ(model.indexOf("c"), 2);
    EXPECT_EQ(model.indexOf("zz"), -1);
}

} // namespace
} // namespace velmor
