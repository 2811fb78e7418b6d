// The server list's widgets: the card's keyboard stops and arrow keys (swapped right to left,
// the action button gone while connected), its buttons by state, the inactive "Connecting..."
// button, the load and latency displays; the filter chips, the search field, the quick-connect
// card and the flags a country code gives.

#include "kit_widget_test.h"

#include "ui/common/country_flag.h"
#include "ui/common/kit_accessibility.h"
#include "ui/common/pill_label.h"
#include "ui/common/server_card.h"
#include "ui/common/server_filters.h"
#include "ui/object_names.h"

#include <QAccessible>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>

#include <gtest/gtest.h>

namespace velmor {
namespace {

using testing::flush;

// The list around a card: it counts the keys the card passes on.
class List final : public QWidget {
public:
    // Starts empty with every new List, so a test that builds a fresh one per case needs no reset.
    QList<int> passedOn;

protected:
    // Qt hands a key to the parent widget when the focused one ignores it, so a key recorded here
    // is one that the card and its buttons did not use.
    void keyPressEvent(QKeyEvent *event) override { passedOn << event->key(); }
};

// Makes a new row on each call. Tests change a card by handing it another row through setState,
// not by editing the one it already holds. The defaults give a load and a ping that are both
// shown.
VpnServerPtr row(double load = 0.3, std::optional<qint64> ping = 20, bool favorite = false) {
    auto made = std::make_shared<VpnServer>();
    made->id = QStringLiteral("de-frankfurt");
    made->country = QStringLiteral("Germany");
    made->city = QStringLiteral("Frankfurt");
    made->countryCode = QStringLiteral("de");
    made->load = load;
    made->ping = ping;
    made->isFavorite = favorite;
    return made;
}

class ServerWidgetsTest : public testing::KitWidgetTest {
public:
    // Puts a card inside a fresh List and shows it. The three callbacks are given in the order
    // select, favorite, connect, and each appends its name to calls, so a test can check both what
    // was reported and in what order. The display name is passed in ready-made and is not derived
    // from the row.
    ServerCard *card(bool selected, bool connected, bool connecting, VpnServerPtr server = row()) {
        list = new List;
        auto *inside = new QVBoxLayout(list);
        auto *made = new ServerCard(
            std::move(server), selected, connected, connecting, QStringLiteral("Germany - Frankfurt"),
            {[this] { calls << QStringLiteral("select"); }, [this] { calls << QStringLiteral("favorite"); },
             [this] { calls << QStringLiteral("connect"); }});
        // Adding the card to the layout makes the List its parent. Ignored keys travel up to the
        // List that way, and deleting the List deletes the card with it.
        inside->addWidget(made);
        show(list);
        return made;
    }

    // Overwritten by each card() call, so a test that builds several cards deletes the old List
    // first.
    List *list = nullptr;
    QStringList calls;
};

// Runs the arrow-key rules through real focus and key events: focus one stop, press the key, then
// see where focus ended and whether the List received the key.
TEST_F(ServerWidgetsTest, ArrowKeysMoveAlongTheCardsStopsInTheTextDirection) {
    // Unscoped so that a value can index the stops array below; the two must keep the same order.
    enum Stop { rowStop, favoriteStop, actionStop };
    struct Case {
        const char *name;
        Qt::LayoutDirection direction;
        bool connected;
        Stop from;
        Qt::Key key;
        Stop to;
        // True when the key is expected to reach the List. False together with an unchanged stop
        // means the card took the key and did nothing with it.
        bool passedOn;
    };
    const Qt::LayoutDirection ltr = Qt::LeftToRight;
    const Qt::LayoutDirection rtl = Qt::RightToLeft;
    const std::vector<Case> cases{
        {"end key from the row", ltr, false, rowStop, Qt::Key_Right, favoriteStop, false},
        {"end key from the favourite", ltr, false, favoriteStop, Qt::Key_Right, actionStop, false},
        {"end key on the last stop is kept", ltr, false, actionStop, Qt::Key_Right, actionStop, false},
        {"start key back to the favourite", ltr, false, actionStop, Qt::Key_Left, favoriteStop, false},
        {"start key back to the row", ltr, false, favoriteStop, Qt::Key_Left, rowStop, false},
        {"start key on the row goes to the list", ltr, false, rowStop, Qt::Key_Left, rowStop, true},
        {"other keys go to the list", ltr, false, favoriteStop, Qt::Key_Down, favoriteStop, true},
        {"right to left: Left is the end key", rtl, false, rowStop, Qt::Key_Left, favoriteStop, false},
        {"right to left: Right is the start key", rtl, false, favoriteStop, Qt::Key_Right, rowStop, false},
        {"right to left: Right on the row goes to the list", rtl, false, rowStop, Qt::Key_Right, rowStop, true},
        {"right to left: Left on the last stop is kept", rtl, false, actionStop, Qt::Key_Left, actionStop, false},
        {"connected: the favourite is the last stop", ltr, true, favoriteStop, Qt::Key_Right, favoriteStop, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Set on the window and not on the card, so the right-to-left rows also depend on the
        // direction being inherited by the widgets inside.
        window.setLayoutDirection(c.direction);
        ServerCard *made = card(c.connected, c.connected, false);
        // The third entry is null for a connected card, which has no action button. A connected
        // case must therefore not use actionStop as its start or its end.
        QWidget *const stops[] = {made, made->favoriteButton(), made->actionButton()};
        stops[c.from]->setFocus();
        flush();
        // Without focus on the starting stop the final check could pass or fail for the wrong
        // reason, so the case stops here.
        ASSERT_TRUE(stops[c.from]->hasFocus());
        QTest::keyClick(stops[c.from], c.key);
        flush();
        EXPECT_TRUE(stops[c.to]->hasFocus());
        EXPECT_EQ(!list->passedOn.isEmpty(), c.passedOn);
        // Takes the card with it, so the next case starts with new widgets and an empty key
        // record.
        delete list;
    }
}

// Takes one card through three states: plain, selected and connected. The buttons and the pill are
// fetched again after each setState, because a state can remove them and the accessor then returns
// null.
TEST_F(ServerWidgetsTest, TheCardsButtonsFollowItsState) {
    ServerCard *made = card(false, false, false);
    EXPECT_EQ(made->accessibleName(), QStringLiteral("Server: Germany - Frankfurt"));
    EXPECT_EQ(made->accessibleDescription(), QString());
    EXPECT_EQ(made->statusPill(), nullptr);
    ASSERT_NE(made->actionButton(), nullptr);
    EXPECT_EQ(made->actionButton()->text(), QStringLiteral("Select"));
    EXPECT_FALSE(made->actionButton()->filled());
    QTest::mouseClick(made->actionButton(), Qt::LeftButton);
    // A click on the card's body selects the server just as the Select button does, which is why
    // "select" appears twice in the calls checked below.
    QTest::mouseClick(made, Qt::LeftButton, {}, QPoint(made->width() / 2, 6)); // the card, outside its buttons
    QTest::mouseClick(made->favoriteButton(), Qt::LeftButton);
    EXPECT_EQ(calls, (QStringList{"select", "select", "favorite"}));
    // The name tells what a press will do, not the present state, so it turns to "Remove" once the
    // row is a favorite.
    EXPECT_EQ(made->favoriteButton()->accessibleName(), QStringLiteral("Add favorite server"));
    EXPECT_EQ(made->borderWidth(), 1);

    calls.clear();
    // The same card gets a new row, now a favorite, and becomes selected. Its button changes from
    // Select to a filled Connect, and the border grows from 1 to 1.5.
    made->setState(row(0.3, 20, true), true, false, false, QStringLiteral("Germany - Frankfurt"));
    EXPECT_EQ(made->actionButton()->text(), QStringLiteral("Connect"));
    EXPECT_TRUE(made->actionButton()->filled());
    ASSERT_NE(made->statusPill(), nullptr);
    EXPECT_EQ(made->statusPill()->text(), QStringLiteral("Selected"));
    EXPECT_EQ(made->accessibleDescription(), QStringLiteral("Selected"));
    EXPECT_EQ(made->favoriteButton()->accessibleName(), QStringLiteral("Remove favorite server"));
    EXPECT_EQ(made->borderWidth(), 1.5);
    made->actionButton()->setFocus();
    // Return, Select and Enter are spread over the three stops, so this covers three activation
    // keys as well as the callback behind each stop. Enter on the card itself still selects, even
    // though it is already selected.
    QTest::keyClick(made->actionButton(), Qt::Key_Return);
    made->favoriteButton()->setFocus();
    QTest::keyClick(made->favoriteButton(), Qt::Key_Select);
    made->setFocus();
    QTest::keyClick(made, Qt::Key_Enter);
    EXPECT_EQ(calls, (QStringList{"connect", "favorite", "select"}));

    // Connected removes the action button and the latency badge. The pill, the status line and the
    // accessible description then all say the same word.
    made->setState(row(), true, true, false, QStringLiteral("Germany - Frankfurt"));
    EXPECT_EQ(made->actionButton(), nullptr);
    EXPECT_EQ(made->pingBadge(), nullptr);
    EXPECT_EQ(made->statusPill()->text(), QStringLiteral("Connected"));
    EXPECT_EQ(made->statusLineText(), QStringLiteral("Connected"));
    EXPECT_EQ(made->accessibleDescription(), QStringLiteral("Connected"));
}

// Qt does not let a disabled widget keep keyboard focus, so the button stays enabled as a widget
// and is inactive by its own flag. Focus thus has a place to stay while the connection is being
// made.
TEST_F(ServerWidgetsTest, TheConnectingButtonKeepsFocusButDoesNothing) {
    ServerCard *made = card(true, false, true);
    ServerCardActionPill *action = made->actionButton();
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->text(), QStringLiteral("Connecting..."));
    EXPECT_EQ(made->statusLineText(), QStringLiteral("Connecting..."));
    EXPECT_EQ(made->accessibleDescription(), QStringLiteral("Connecting..."));
    EXPECT_FALSE(action->isActive());
    action->setFocus();
    EXPECT_TRUE(action->hasFocus());
    QTest::keyClick(action, Qt::Key_Return);
    QTest::keyClick(action, Qt::Key_Space);
    QTest::mouseClick(action, Qt::LeftButton);
    // Also shows that the keys and the click do not fall through to the card behind the button,
    // which would have recorded "select".
    EXPECT_TRUE(calls.isEmpty());
    QAccessibleInterface *node = QAccessible::queryAccessibleInterface(action);
    ASSERT_NE(node, nullptr);
    // Assistive tools are told that the button is disabled, although the widget itself can still
    // take focus.
    EXPECT_TRUE(node->state().disabled);
    EXPECT_EQ(node->text(QAccessible::Name), QStringLiteral("Connecting..."));
    EXPECT_EQ(action->objectName(), QStringLiteral("server-card-action-primary"));
    // The button sits in a slot widget of its own. Both object names are checked, so renaming
    // either one breaks this test.
    EXPECT_EQ(action->parentWidget()->objectName(), QStringLiteral("server-card-action-slot"));
}

// Checks that the load and ping rules reach the screen. A load of 0 hides the indicator, while a
// ping that is missing or 0 keeps its badge and shows "...". A load of 1.7 is held at "100%".
TEST_F(ServerWidgetsTest, LoadAndLatencyShowAsTheTablesSay) {
    struct Case {
        double load;
        std::optional<qint64> ping;
        QString loadText; // empty: no load shown
        QString pingText;
    };
    const std::vector<Case> cases{
        {0.0, std::nullopt, QString(), QStringLiteral("...")},
        {0.49, 0, QStringLiteral("49%"), QStringLiteral("...")},
        {0.8, 150, QStringLiteral("80%"), QStringLiteral("150ms")},
        {1.7, 49, QStringLiteral("100%"), QStringLiteral("49ms")},
    };
    // One card serves all the cases, so each also shows that nothing is left over from the case
    // before: the indicator hidden by the first has to come back for the second.
    ServerCard *made = card(false, false, false);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.loadText.toStdString());
        made->setState(row(c.load, c.ping), false, false, false, QStringLiteral("Germany - Frankfurt"));
        flush();
        EXPECT_EQ(made->loadIndicator()->text(), c.loadText);
        // isVisibleTo asks whether the indicator would show if the card did, so the answer does
        // not depend on the window around it.
        EXPECT_EQ(made->loadIndicator()->isVisibleTo(made), !c.loadText.isEmpty());
        ASSERT_NE(made->pingBadge(), nullptr);
        EXPECT_EQ(made->pingBadge()->text(), c.pingText);
    }
}

// Pressing the chip that is already active still reports its filter. Favorites is active from the
// start and is clicked first, so it leads the expected list; Return on the first chip then adds
// all.
TEST_F(ServerWidgetsTest, FilterChipsReportTheirFilterTheActiveOneToo) {
    QList<ServerFilterTab> chosen;
    auto *tabs = show(new ServerFilterTabs(ServerFilterTab::favorites, [&](ServerFilterTab tab) { chosen << tab; }));
    ASSERT_EQ(tabs->chips().size(), 3);
    EXPECT_EQ(tabs->chips()[0]->text(), QStringLiteral("All"));
    EXPECT_EQ(tabs->chips()[1]->text(), QStringLiteral("Favorites"));
    EXPECT_EQ(tabs->chips()[2]->text(), QStringLiteral("Recently Used"));
    EXPECT_TRUE(tabs->chips()[1]->isActive());
    QTest::mouseClick(tabs->chips()[1], Qt::LeftButton);
    tabs->firstChip()->setFocus();
    QTest::keyClick(tabs->firstChip(), Qt::Key_Return);
    EXPECT_EQ(chosen, (QList<ServerFilterTab>{ServerFilterTab::favorites, ServerFilterTab::all}));
    for (ServerFilterChip *chip : tabs->chips()) {
        // A chip must be at least as high as the smallest allowed target, however small its text.
        EXPECT_GE(chip->height(), design::ControlSize::minTarget);
    }
}

// The active chip is marked by the accessible "selected" state, while its role stays Button.
TEST_F(ServerWidgetsTest, TheActiveFilterChipIsAnnouncedAsSelected) {
    auto *tabs = show(new ServerFilterTabs(ServerFilterTab::favorites, [](ServerFilterTab) {}));
    // Reads the state of every chip afresh on each call, so the same check works before and after
    // the active filter changes.
    const auto selected = [tabs] {
        QList<bool> states;
        for (ServerFilterChip *chip : tabs->chips()) {
            QAccessibleInterface *node = QAccessible::queryAccessibleInterface(chip);
            EXPECT_EQ(node->role(), QAccessible::Button);
            EXPECT_EQ(node->text(QAccessible::Name), chip->text());
            EXPECT_TRUE(node->state().selectable);
            states << bool(node->state().selected);
        }
        return states;
    };
    EXPECT_EQ(selected(), (QList<bool>{false, true, false}));
    // Must clear the old chip as well as mark the new one; comparing the whole list would show two
    // selected chips.
    tabs->setActive(ServerFilterTab::recent);
    EXPECT_EQ(selected(), (QList<bool>{false, false, true}));
}

// Each change is reported at once with the full text so far, not the single letter typed: "de"
// arrives as "d" and then "de".
TEST_F(ServerWidgetsTest, TheSearchFieldReportsEveryChange) {
    QStringList texts;
    auto *search = show(new ServerSearchBar([&](const QString &text) { texts << text; }));
    EXPECT_EQ(search->field()->placeholderText(), QStringLiteral("Search countries or cities"));
    QTest::keyClicks(search->field(), QStringLiteral("de"));
    EXPECT_EQ(texts, (QStringList{"d", "de"}));
    EXPECT_FALSE(search->field()->isClearButtonEnabled());
}

// The colour follows the latency text: "N/A" has no number and is inactive, and "42ms" is below 50
// and takes the protectedState colour. Replacing the content has to recolour the same card.
TEST_F(ServerWidgetsTest, TheQuickConnectCardTapsOnEnterAndColoursItsLatency) {
    int taps = 0;
    auto *quick = show(new QuickConnectCard({.title = QStringLiteral("Sweden"),
                                             .latencyText = QStringLiteral("N/A"),
                                             .rowId = QStringLiteral("se-stockholm")},
                                            [&] { ++taps; }));
    const auto &colors = design::VelmorTheme::current().colors;
    EXPECT_EQ(quick->latencyColour(), colorFor(ColorRole::inactive, colors));
    quick->setContent({.title = QStringLiteral("Sweden"),
                       .latencyText = QStringLiteral("42ms"),
                       .rowId = QStringLiteral("se-stockholm")});
    EXPECT_EQ(quick->latencyColour(), colorFor(ColorRole::protectedState, colors));
    quick->setFocus();
    // The key needs focus on the card, which is why focus is set first. The key and the click add
    // one tap each.
    QTest::keyClick(quick, Qt::Key_Select);
    QTest::mouseClick(quick, Qt::LeftButton);
    EXPECT_EQ(taps, 2);
}

// Shows that the widget follows the same order of sources as the function behind it. The last two
// rows share an id and differ in the code: without one the legacy id gives "de", while the unknown
// "xx" leads to the fallback.
TEST_F(ServerWidgetsTest, AFlagComesFromTheCountryCodeOrTheLegacyIdOrFallsBack) {
    struct Case {
        QString id;
        std::optional<QString> code;
        FlagSource::Kind kind;
        QString flag;
    };
    const std::vector<Case> cases{
        {QStringLiteral("x"), QStringLiteral("GB"), FlagSource::Kind::builtIn, QStringLiteral("uk")},
        {QStringLiteral("x"), QStringLiteral("xx"), FlagSource::Kind::fallback, QString()},
        {QStringLiteral("de-frankfurt"), std::nullopt, FlagSource::Kind::builtIn, QStringLiteral("de")},
        {QStringLiteral("de-frankfurt"), QStringLiteral("xx"), FlagSource::Kind::fallback, QString()},
    };
    for (const Case &c : cases) {
        CountryFlag flag(c.id, std::nullopt, c.code);
        EXPECT_EQ(flag.source().kind, c.kind) << c.id.toStdString();
        EXPECT_EQ(flag.source().flagCode, c.flag);
        // No icon address was passed in, so there must be no remote image either.
        EXPECT_EQ(flag.remoteImage(), nullptr);
    }
}

// A white field would run into a light card, so the flag has a hairline in the border colour. The
// test reads single pixels of a drawn card, in both themes and with square and rounded corners.
TEST_F(ServerWidgetsTest, AFlagWithAWhiteFieldKeepsItsEdgeOnTheCard) {
    struct Case {
        const char *code;
        qreal cornerRadius;
    };
    for (const bool dark : {false, true}) {
        // Changes the theme for the whole program, not just this test, so the light theme is put
        // back at the end.
        design::applyTheme(dark);
        const design::ThemeColors &c = design::VelmorTheme::of(dark).colors;
        for (const Case &flagCase : {Case{"jp", 0}, Case{"nl", 0}, Case{"jp", design::Radius::flag}}) {
            SCOPED_TRACE(std::string(flagCase.code) + (dark ? " dark" : " light"));
            // The flag on the card's surface, as the cards hold it.
            QWidget card;
            QPalette palette = card.palette();
            palette.setColor(QPalette::Window, c.surface);
            card.setPalette(palette);
            // Without this the palette's colour would not be painted, and the comparisons with the
            // surface would have nothing to go by.
            card.setAutoFillBackground(true);
            card.resize(60, 60);
            // Declared after its parent on purpose: locals are destroyed in reverse order, so the
            // flag goes first and leaves the card's list of children. The other way round the card
            // would try to delete an object on the stack.
            CountryFlag flag(QStringLiteral("x"), std::nullopt, QString::fromLatin1(flagCase.code), &card);
            flag.setCornerRadius(flagCase.cornerRadius);
            // Covers pixels 16 to 43 in both directions, so the sides are read at x 16 and x 43,
            // at height 29. That is far from the corners, so the same points serve the rounded
            // flag too.
            flag.setGeometry(16, 16, 28, 28);
            ASSERT_EQ(flag.source().kind, FlagSource::Kind::builtIn);
            // Widget positions are used directly as image pixels below, which holds at a device
            // pixel ratio of 1.
            const QImage image = card.grab().toImage();

            // Middles of the left and right sides: white field in both flags.
            const QRect box = flag.geometry();
            for (const QPoint edge : {QPoint(box.left(), box.center().y()), QPoint(box.right(), box.center().y())}) {
                const QColor drawn = image.pixelColor(edge);
                EXPECT_NE(drawn.rgb(), c.surface.rgb()) << edge.x();
                // The red, green and blue differences are added up and may come to 6, for example
                // 2 in each, so a slightly blended hairline still passes.
                EXPECT_LE(std::abs(drawn.red() - c.border.red()) + std::abs(drawn.green() - c.border.green()) +
                              std::abs(drawn.blue() - c.border.blue()),
                          6)
                    << edge.x() << " " << drawn.name().toStdString() << " is not " << c.border.name().toStdString();
                // Inside the hairline the white field is drawn.
                const QPoint inner(edge.x() == box.left() ? edge.x() + 2 : edge.x() - 2, edge.y());
                EXPECT_EQ(image.pixelColor(inner).rgb(), QColor(Qt::white).rgb()) << inner.x();
            }
            // Outside the flag the card stays as it is.
            EXPECT_EQ(image.pixelColor(box.left() - 1, box.center().y()).rgb(), c.surface.rgb());
        }
    }
    design::applyTheme(false);
}

} // namespace
} // namespace velmor
