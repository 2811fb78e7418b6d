/*
 * Drives a real ServersTab in a window and checks what it shows and which commands it sends. A
 * test publishes catalogue or engine states into the fakes, the tab redraws from them, and clicks,
 * keys and wheel events come back as entries in fakes.commands or as serverChosen signals.
 * Commands change no state by themselves: the test plays the catalogue and publishes the answer. A
 * test calls makeTab() before it uses the tab, its list or its cards, and usually publishes a
 * first state before that.
 */
#include "servers_tab_fakes.h"

#include "l10n/app_localizations.h"
#include "ui/common/placeholders.h"
#include "ui/common/rounded_button.h"
#include "ui/common/server_card.h"
#include "ui/common/tests/kit_widget_test.h"
#include "ui/object_names.h"
#include "ui/servers/quick_connect_section.h"
#include "ui/servers/server_list_model.h"
#include "ui/servers/server_list_view.h"

#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

namespace velmor {
namespace {

using testing::flush;

// Unlike the optional fields of a bare server, ping and load are set by default here, so cards
// have values to show. The favorite flag marks the row only; catalogueOf() carries it into the
// state's set of favourites.
VpnServerPtr row(const QString &id, const QString &country, const QString &city = {}, std::optional<qint64> ping = 30,
                 bool favorite = false) {
    VpnServer server;
    server.id = id;
    server.country = country;
    if (!city.isEmpty()) {
        server.city = city;
    }
    server.ping = ping;
    server.load = 0.3;
    server.isFavorite = favorite;
    return std::make_shared<const VpnServer>(std::move(server));
}

// Builds a loaded state with no search active: the filtered rows equal all rows. A test of
// searching replaces filteredServers itself, as the catalogue would.
ServersUiState catalogueOf(const QList<VpnServerPtr> &rows, QList<VpnServerPtr> quick = {}) {
    ServersUiState state;
    state.servers = rows;
    state.filteredServers = rows;
    state.quickConnectServers = std::move(quick);
    for (const auto &r : rows) {
        if (r->isFavorite) {
            state.favoriteServerIPs.insert(r->id);
        }
    }
    return state;
}

// Many locations: 100 countries with their cities.
QList<VpnServerPtr> manyRows(int count) {
    QList<VpnServerPtr> rows;
    // Zero padding makes text order match number order: row 107 is Country 007, City 00107. With
    // up to 100 rows each has its own country, so list index and number agree; 10000 rows give 100
    // cities to each country.
    for (int i = 0; i < count; ++i) {
        rows << row(QStringLiteral("s%1").arg(i), QStringLiteral("Country %1").arg(i % 100, 3, 10, QLatin1Char('0')),
                    QStringLiteral("City %1").arg(i, 5, 10, QLatin1Char('0')));
    }
    return rows;
}

// Holds the fakes, the tab under test and a spy on its choices. The tab's commands are lambdas
// that point into fakes, so fakes has to be there for as long as the tab can send one.
class ServersTabTest : public testing::KitWidgetTest {
public:
    void TearDown() override {
        // Completes each refresh the test started before the base class tears down, so no
        // coroutine is left waiting on a completer. A refresh that the test ended itself is
        // completed a second time here.
        fakes.finish();
        KitWidgetTest::TearDown();
    }
    // Shows a tab on the current fakes and starts the spy afterwards, so chosen counts from this
    // point on. A second call would point tab and chosen at the new one.
    ServersTab *makeTab() {
        tab = show(new ServersTab(fakes.sources()));
        chosen = std::make_unique<QSignalSpy>(tab, &ServersTab::serverChosen);
        return tab;
    }
    // The flush lets the tab act on the new state before the test looks at it.
    void publish(ServersUiState state) {
        fakes.catalogue->publish(std::move(state));
        flush();
    }
    void engine(std::optional<QString> selected, std::optional<QString> connected, VpnConnectionState state) {
        // Starts from the engine's current state and replaces three fields, so whatever else it
        // holds carries over between calls. Passing nullopt clears an id.
        WireGuardCubitState next = fakes.engine->state();
        next.selectedServerLocName = std::move(selected);
        next.connectedServerLocName = std::move(connected);
        next.connectionState = state;
        fakes.engine->publish(next);
        flush();
    }
    QStringList listed() const {
        QStringList names;
        for (int i = 0; i < tab->listModel()->rowCount(); ++i) {
            names << tab->listModel()->row(i).displayName;
        }
        return names;
    }
    // A widget that does not exist and one that is hidden both count as not shown. isVisible() is
    // also false when a parent is hidden, so this covers sections hidden as a whole.
    bool shown(const char *name) const {
        auto *widget = find(name);
        return widget && widget->isVisible();
    }
    // Null when the row has no card at the moment, as happens to rows scrolled out of view; tests
    // check before using a card they are not sure of.
    ServerCard *card(int index) const { return tab->listView()->cardAt(index); }
    void chip(const char *name) {
        QTest::mouseClick(find<QAbstractButton>(name), Qt::LeftButton);
        flush();
    }
    static void wheelUp(QWidget *target) {
        // An angle delta of 120 is one notch of a common mouse wheel, and a positive y scrolls up.
        // sendEvent() delivers it before returning.
        QWheelEvent wheel(QPointF(10, 10), target->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, 120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(target, &wheel);
    }

    // Declared first, so it is set up before the other members and destroyed after them.
    LocalizationScope english{nullptr};
    testing::TabSources fakes;
    // Null until makeTab(); the helpers that read the list or its cards dereference it unchecked.
    // The fixture does not delete it.
    ServersTab *tab = nullptr;
    std::unique_ptr<QSignalSpy> chosen;
};

TEST_F(ServersTabTest, BodyFollowsTheCatalogue) {
    ServersUiState loading;
    loading.loading = true;
    // Published before the tab exists, so loading is the first state it sees and the empty default
    // state cannot set off the one refresh.
    publish(loading);
    makeTab();
    EXPECT_EQ(tab->body(), ServersTabBody::loading);
    EXPECT_TRUE(shown(object_names::kDataLoading));
    EXPECT_TRUE(fakes.commands.isEmpty());

    // An empty catalogue without error: one refresh after the frame, the spinner meanwhile.
    publish(ServersUiState{});
    EXPECT_EQ(tab->body(), ServersTabBody::refreshOnce);
    EXPECT_TRUE(shown(object_names::kDataLoading));
    EXPECT_EQ(fakes.commands, QStringList({"refresh"}));
    fakes.refresh->complete();
    flush();

    // Still empty: never again; the heading, the search field and the chips, nothing else.
    ServersUiState again;
    // A round through loading and back to empty makes the body be chosen anew. The command list
    // still holds one entry, so the automatic refresh is not repeated.
    again.loading = true;
    publish(again);
    publish(ServersUiState{});
    EXPECT_EQ(fakes.commands, QStringList({"refresh"}));
    EXPECT_EQ(tab->body(), ServersTabBody::content);
    EXPECT_TRUE(shown(object_names::kServersHeading));
    EXPECT_TRUE(shown(object_names::kServerSearchField));
    EXPECT_TRUE(shown(object_names::kServerFilterAll));
    EXPECT_FALSE(shown(object_names::kServersQuickConnect));
    EXPECT_FALSE(shown(object_names::kServersFavoritesHint));
    EXPECT_FALSE(shown(object_names::kServersList));

    // A failed load: the error with Refresh, the message token localized.
    ServersUiState failed;
    failed.errorMessage = QStringLiteral("@commonUnknownError");
    publish(failed);
    EXPECT_EQ(tab->body(), ServersTabBody::error);
    auto *error = find<ErrorOccurredWidget>(object_names::kErrorOccurred);
    ASSERT_TRUE(error && error->isVisible());
    // The expected text is the message built with an empty detail and trimmed, so this checks the
    // fixed beginning. The next line checks that the detail is no longer the raw token, which
    // starts with @.
    EXPECT_TRUE(error->shownText().startsWith(AppLocalizations::of()->errorOccurredMessage(QString()).trimmed()));
    EXPECT_FALSE(error->shownText().contains('@')) << error->shownText().toStdString();
    QTest::mouseClick(error->refreshButton(), Qt::LeftButton);
    flush();
    // The second refresh comes from the button: the limit of one applies to the automatic refresh,
    // not to the user's.
    EXPECT_EQ(fakes.commands, QStringList({"refresh", "refresh"}));

    // Rows arrive; a later load keeps them on screen.
    auto rows = catalogueOf({row("de", "Germany", "Berlin")});
    publish(rows);
    EXPECT_EQ(tab->body(), ServersTabBody::content);
    rows.loading = true;
    publish(rows);
    EXPECT_EQ(tab->body(), ServersTabBody::content);
    EXPECT_EQ(listed(), QStringList({"Germany - Berlin"}));
}

TEST_F(ServersTabTest, SearchAndChips) {
    const auto at = row("at", "Austria", "Vienna", 20, true);
    const auto de = row("de", "Germany", "Berlin", 40);
    const auto fr = row("fr", "France", "Paris", 60);
    // The catalogue order is Germany, France, Austria, so the sorted list below cannot come out
    // right by accident.
    publish(catalogueOf({de, fr, at}, {at, de}));
    makeTab();
    EXPECT_EQ(listed(), QStringList({"Austria - Vienna", "France - Paris", "Germany - Berlin"}));
    EXPECT_TRUE(shown(object_names::kServersQuickConnect));
    ASSERT_EQ(tab->quickConnect()->cards().size(), 2);

    // Every keystroke reaches the catalogue at once; the tab shows what it filtered.
    QTest::keyClicks(tab->searchBar()->field(), "ger");
    flush();
    // Typing only sends the query. The list narrows after the publish below, since the filtering
    // is left to the catalogue.
    EXPECT_EQ(fakes.commands, QStringList({"search:g", "search:ge", "search:ger"}));
    auto searched = catalogueOf({de, fr, at}, {at, de});
    searched.searchQuery = "ger";
    searched.filteredServers = {de};
    publish(searched);
    EXPECT_EQ(listed(), QStringList({"Germany - Berlin"}));
    EXPECT_FALSE(shown(object_names::kServersQuickConnect)) << "no quick connect while searching";

    // No match: nothing under the chips, no text for it either.
    searched.searchQuery = "xyz";
    searched.filteredServers = {};
    publish(searched);
    EXPECT_FALSE(shown(object_names::kServersList));
    EXPECT_FALSE(shown(object_names::kServersFavoritesHint));
    EXPECT_EQ(tab->searchBar()->field()->text(), "ger") << "the field keeps what was typed";

    // The chips act on the filtered rows; only All shows quick connect.
    publish(catalogueOf({de, fr, at}, {at, de}));
    chip(object_names::kServerFilterFavorites);
    EXPECT_EQ(tab->activeChip(), ServerFilterTab::favorites);
    EXPECT_EQ(listed(), QStringList({"Austria - Vienna"}));
    EXPECT_FALSE(shown(object_names::kServersQuickConnect));
    EXPECT_FALSE(shown(object_names::kServersFavoritesHint));
    // The Favourites chip stays active while the catalogue changes under it. With rows but no
    // favourite among them the hint takes the place of the list, unlike the empty search under
    // All, which shows neither.
    auto noFavourites = catalogueOf({de, fr}, {de});
    publish(noFavourites);
    EXPECT_TRUE(shown(object_names::kServersFavoritesHint));
    EXPECT_FALSE(shown(object_names::kServersList));
    chip(object_names::kServerFilterRecent);
    EXPECT_EQ(listed(), QStringList({"France - Paris", "Germany - Berlin"}));
    EXPECT_FALSE(shown(object_names::kServersQuickConnect));
    chip(object_names::kServerFilterAll);
    EXPECT_TRUE(shown(object_names::kServersQuickConnect));
    // The three commands are the three keystrokes from the start of the test.
    EXPECT_EQ(fakes.commands.size(), 3) << "choosing a chip stores and sends nothing";
}

TEST_F(ServersTabTest, CardsSelectFavouriteAndConnect) {
    const auto at = row("at", "Austria", "Vienna");
    const auto de = row("de", "Germany", "Berlin");
    publish(catalogueOf({de, at}, {de}));
    makeTab();
    // The list is sorted, so card 0 is Austria and card 1 is Germany, although Germany was
    // published first.
    ASSERT_TRUE(card(0) && card(1));

    QTest::mouseClick(card(1), Qt::LeftButton, {}, QPoint(20, 20));
    QTest::mouseClick(card(0)->favoriteButton(), Qt::LeftButton);
    flush();
    EXPECT_EQ(fakes.commands, QStringList({"select:de", "favorite:at"}));
    EXPECT_TRUE(chosen->isEmpty()) << "selecting never connects";

    // The engine selects Germany: its card offers Connect, which hands the row on.
    engine(QStringLiteral("de"), std::nullopt, VpnConnectionState::disconnected);
    ASSERT_TRUE(card(1)->actionButton());
    EXPECT_TRUE(card(1)->actionButton()->filled());
    QTest::mouseClick(card(1)->actionButton(), Qt::LeftButton);
    flush();
    ASSERT_EQ(chosen->size(), 1);
    // The pointers are compared, so the signal must carry the very row that was published, not an
    // equal copy.
    EXPECT_EQ((*chosen)[0][0].value<VpnServerPtr>(), de);

    // Connecting: a disabled button; connected: the pill, and the quick-connect card's check.
    engine(QStringLiteral("de"), std::nullopt, VpnConnectionState::connecting);
    EXPECT_EQ(card(1)->statusLineText(), AppLocalizations::of()->serverCardConnectingStatus());
    // The button is disabled while connecting, so Return must not emit a second choice; the count
    // stays at 1.
    QTest::keyClick(card(1)->actionButton(), Qt::Key_Return);
    flush();
    EXPECT_EQ(chosen->size(), 1);
    engine(QStringLiteral("de"), QStringLiteral("de"), VpnConnectionState::connected);
    // Connecting swaps the button for the pill, which can change the height a card needs. Each
    // card must have followed its new size hint.
    for (int i : {0, 1}) {
        EXPECT_EQ(card(i)->height(), card(i)->sizeHint().height()) << "card " << i << " as tall as it needs";
    }
    EXPECT_EQ(card(1)->actionButton(), nullptr);
    EXPECT_EQ(card(1)->pingBadge(), nullptr);
    EXPECT_EQ(card(0)->statusPill(), nullptr);

    // A quick-connect card picks its location.
    QTest::mouseClick(tab->quickConnect()->cards().first(), Qt::LeftButton);
    flush();
    ASSERT_EQ(chosen->size(), 2);
    EXPECT_EQ((*chosen)[1][0].value<VpnServerPtr>(), de);
}

TEST_F(ServersTabTest, TenThousandRowsMakeAFewCards) {
    window.resize(900, 700);
    publish(catalogueOf(manyRows(10000)));
    makeTab();
    // Counts every ServerCard below the tab, hidden ones included, so cards that were made and
    // merely put aside would also break the limit of 20.
    const auto cardsNow = [this] { return int(tab->findChildren<ServerCard *>().size()); };
    EXPECT_EQ(tab->listModel()->rowCount(), 10000);
    EXPECT_GT(tab->listView()->liveCards(), 1);
    EXPECT_LT(cardsNow(), 20);
    const int listHeight = tab->listView()->height();
    EXPECT_GT(listHeight, 10000 * 60) << "the list is as tall as all its rows";

    // Scrolled to the end: the last rows have cards, made from the ones that left.
    QScrollBar *bar = tab->scrollArea()->verticalScrollBar();
    // The jump to the end skips all rows between. The last row must get a card and row 0 must lose
    // its own, while the total stays under the same limit.
    bar->setValue(bar->maximum());
    flush();
    ServerCard *last = card(9999);
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->isVisible());
    EXPECT_EQ(last->accessibleName(), AppLocalizations::of()->serverCardSemanticLabel(listed().last()));
    EXPECT_EQ(card(0), nullptr);
    EXPECT_LT(cardsNow(), 20);
}

TEST_F(ServersTabTest, KeyboardTraversal) {
    // A low window, so that most of the 50 rows start out of view and Tab has to scroll.
    window.resize(900, 420);
    publish(catalogueOf(manyRows(50)));
    makeTab();
    KeyboardHighlight::instance().setKeyboardMode(true);
    tab->listView()->focusRow(0);
    flush();
    ASSERT_TRUE(card(0)->hasFocus());

    // The expected widget is a function, called after the key press, because the cards in the list
    // can change while focus moves.
    struct Step {
        const char *name;
        Qt::LayoutDirection direction;
        Qt::Key key;
        std::function<QWidget *()> expected;
    };
    // The steps build on each other: each starts where the one before left the focus, and the last
    // brings it back to card 0, where the walk with Tab begins.
    const std::vector<Step> steps = {
        {"end arrow to the heart", Qt::LeftToRight, Qt::Key_Right, [this] { return card(0)->favoriteButton(); }},
        {"end arrow to the action", Qt::LeftToRight, Qt::Key_Right, [this] { return card(0)->actionButton(); }},
        {"end arrow stops at the last stop", Qt::LeftToRight, Qt::Key_Right,
         [this] { return card(0)->actionButton(); }},
        {"Down to the next row's card", Qt::LeftToRight, Qt::Key_Down, [this] { return card(1); }},
        {"Up back", Qt::LeftToRight, Qt::Key_Up, [this] { return card(0); }},
        {"right to left: Left is the end arrow", Qt::RightToLeft, Qt::Key_Left,
         [this] { return card(0)->favoriteButton(); }},
        {"right to left: Right goes back", Qt::RightToLeft, Qt::Key_Right, [this] { return card(0); }},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        tab->setLayoutDirection(step.direction);
        key(QApplication::focusWidget(), step.key);
        EXPECT_EQ(QApplication::focusWidget(), step.expected());
    }
    tab->setLayoutDirection(Qt::LeftToRight);

    // Tab walks on past the rows in view: the next row gets a card and scrolls in.
    QWidget *viewport = tab->scrollArea()->viewport();
    // Each row has three stops, the card, the heart and the action. From card 0, 30 presses pass
    // 30 / 3 = 10 rows and land on row 10.
    for (int i = 0; i < 30; ++i) {
        key(QApplication::focusWidget(), Qt::Key_Tab);
    }
    ServerCard *focused = nullptr;
    // Focus may sit on a button inside a card, so the search climbs the parents until it meets the
    // card.
    for (QWidget *w = QApplication::focusWidget(); w && !focused; w = w->parentWidget()) {
        focused = qobject_cast<ServerCard *>(w);
    }
    ASSERT_TRUE(focused);
    const int index = tab->listView()->rowOf(focused);
    EXPECT_EQ(index, 10) << "three stops a row";
    const QRect inViewport(focused->mapTo(viewport, QPoint()), focused->size());
    EXPECT_TRUE(viewport->rect().contains(inViewport)) << "the focused card scrolled into view";
}

TEST_F(ServersTabTest, FocusStaysOnTheLocationWhenRowsChange) {
    const auto at = row("at", "Austria", "Vienna");
    const auto de = row("de", "Germany", "Berlin");
    publish(catalogueOf({de, at}));
    makeTab();
    KeyboardHighlight::instance().setKeyboardMode(true);
    card(1)->favoriteButton()->setFocus(Qt::TabFocusReason);
    key(card(1)->favoriteButton(), Qt::Key_Return);
    EXPECT_EQ(fakes.commands, QStringList({"favorite:de"}));

    // The catalogue answers with new rows, Germany a favourite, and a new row before it.
    publish(catalogueOf({row("de", "Germany", "Berlin", 30, true), at, row("be", "Belgium")}));
    ASSERT_EQ(listed(), QStringList({"Austria - Vienna", "Belgium", "Germany - Berlin"}));
    // Belgium moved Germany from row 1 to row 2, and its row object is new as well. Focus can
    // therefore follow neither index nor pointer; it has to find the same id and the same button
    // within the card.
    EXPECT_EQ(QApplication::focusWidget(), card(2)->favoriteButton());
    EXPECT_TRUE(card(2)->favoriteButton()->isFavorite());
}

TEST_F(ServersTabTest, PullToRefresh) {
    publish(catalogueOf({row("de", "Germany")}));
    makeTab();
    QWidget *viewport = tab->scrollArea()->viewport();
    wheelUp(viewport);
    EXPECT_TRUE(fakes.commands.isEmpty()) << "one notch is not yet a pull";
    // The second notch at the top completes the pull and starts the refresh.
    wheelUp(viewport);
    flush();
    EXPECT_EQ(fakes.commands, QStringList({"refresh"}));
    EXPECT_TRUE(tab->refreshing());
    EXPECT_TRUE(shown(object_names::kServersPullIndicator));
    // Two more notches would make another pull, and F5 asks for a refresh too; while one is
    // running neither sends a command.
    wheelUp(viewport);
    wheelUp(viewport);
    key(tab->searchBar()->field(), Qt::Key_F5);
    EXPECT_EQ(fakes.commands, QStringList({"refresh"})) << "one refresh at a time";
    fakes.refresh->complete();
    flush();
    EXPECT_FALSE(tab->refreshing());
    EXPECT_FALSE(shown(object_names::kServersPullIndicator));
    // Once the first refresh has ended, F5 is accepted again. This second one stays pending until
    // TearDown() completes it.
    key(tab->searchBar()->field(), Qt::Key_F5);
    EXPECT_EQ(fakes.commands, QStringList({"refresh", "refresh"}));
}

TEST_F(ServersTabTest, QuickConnectCardsShareTheWidthOrScroll) {
    const QList<VpnServerPtr> quick = {row("a", "Austria", "Vienna"), row("b", "Belgium", "Brussels"),
                                       row("c", "Chile", "Santiago")};
    publish(catalogueOf(quick, quick));
    makeTab();
    struct Case {
        int windowWidth;
        bool fits;
    };
    // Three cards need 556 in the section itself. The narrow window is 560 wide, but what the tab
    // leaves for the section is below that, so the cards keep 200 and scroll.
    for (const Case &c : {Case{900, true}, Case{560, false}}) {
        SCOPED_TRACE(c.windowWidth);
        window.resize(c.windowWidth, 600);
        flush();
        const auto &cards = tab->quickConnect()->cards();
        EXPECT_EQ(tab->quickConnect()->currentLayout().fitsInRow, c.fits);
        // The computed width is fractional and is cut to an int, hence the tolerance of 1 below.
        // The cards stay side by side on one line in both modes.
        const int expectedWidth = c.fits ? int(tab->quickConnect()->currentLayout().cardWidth) : 200;
        EXPECT_NEAR(cards[0]->width(), expectedWidth, 1);
        EXPECT_EQ(cards[0]->y(), cards[2]->y());
        EXPECT_LT(cards[0]->x(), cards[1]->x());
    }
}

// A change of direction is delivered by Qt walking its list of windows; the list's measuring
// samples are windows too, so none may go while that walk runs (it would reach a deleted one).
TEST_F(ServersTabTest, ADirectionChangeDeletesNoWindowWhileQtDeliversIt) {
    publish(catalogueOf({row("de", "Germany", "Berlin"), row("fr", "France", "Paris")}));
    makeTab();
    flush();
    // Taken before the change, so the list holds the test's window and the measuring samples.
    // Without a sample in it the test would prove nothing, hence the ASSERT.
    const QWidgetList windows = QApplication::topLevelWidgets();
    ASSERT_GT(windows.size(), 1) << "the list measured no sample";
    int deletedDuringDelivery = 0;
    for (QWidget *each : windows) {
        QObject::connect(each, &QObject::destroyed, [&deletedDuringDelivery] { ++deletedDuringDelivery; });
    }
    QGuiApplication::setLayoutDirection(Qt::RightToLeft);
    // Qt delivers the change within the call above, so the count is read at once. Deletions during
    // the change back or the flush are allowed and must not be counted.
    const int deleted = deletedDuringDelivery;
    // The direction belongs to the whole application, so it is put back for the tests that follow.
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    flush();
    EXPECT_EQ(deleted, 0);
    // The samples are made again, in the new direction, and the rows are measured.
    EXPECT_EQ(listed(), QStringList({"France - Paris", "Germany - Berlin"}));
    EXPECT_GT(card(0)->height(), 0);
}

} // namespace
} // namespace velmor
