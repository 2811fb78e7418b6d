// The status displays as they draw the tables: the indicator's line, subtitle and lights, the
// live indicator following the view model, the connected time ticking in scheduler time, the
// speed cards' values and the location card's reading for assistive technology.

#include "kit_widget_test.h"

#include "runtime/state_holder.h"
#include "ui/common/color_roles.h"
#include "ui/common/connection_cards.h"
#include "ui/common/country_flag.h"
#include "ui/common/pill_label.h"
#include "ui/common/status_indicator.h"
#include "ui/object_names.h"

#include <QAccessible>
#include <QDateTime>
#include <QLabel>
#include <QPointer>

#include <gtest/gtest.h>

#include <functional>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using testing::flush;

// The view model's states as a test publishes them.
class FakeVpnStates final : public runtime::StateHolder<VpnUiState> {
public:
    // Starts from a default state, which the live indicator shows as "Not Protected" before
    // anything is published.
    FakeVpnStates() : StateHolder(VpnUiState{}) {}
    void publish(VpnUiState state) { emit(std::move(state)); }
};

class StatusWidgetsTest : public testing::KitWidgetTest {
public:
    // Writes the time as UTC with its zone mark and milliseconds, so the start time is read back
    // the same in whatever zone the tests run.
    QString iso(runtime::WallTime at) const {
        return QDateTime::fromMSecsSinceEpoch(
                   std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count(), Qt::UTC)
            .toString(Qt::ISODateWithMs);
    }
};

TEST_F(StatusWidgetsTest, TheIndicatorShowsTheLineTheSubtitleAndTheLightsOfItsState) {
    struct Case {
        const char *name;
        StatusIndicatorState state;
        QString line;
        ColorRole lineRole;
        QString subtitle; // empty: none
        ColorRole internet;
        ColorRole vpn;
    };
    // While switching networks the Internet light stays green, because internetKnownGood is set,
    // and only the VPN light turns amber. The unreachable row sets no network flag, so its
    // Internet light is grey.
    const std::vector<Case> cases{
        {"blocked",
         {.status = VpnConnectionStatus::disconnected, .blocking = true},
         QStringLiteral("Internet blocked"),
         ColorRole::notProtected,
         QString(),
         ColorRole::notProtected,
         ColorRole::notProtected},
        {"switching networks",
         {.status = VpnConnectionStatus::connected,
          .internetKnownGood = true,
          .hasNetwork = true,
          .reconnecting = true},
         QStringLiteral("Reconnecting..."),
         ColorRole::inProgress,
         QStringLiteral("Switching networks..."),
         ColorRole::protectedState,
         ColorRole::inProgress},
        {"server unreachable",
         {.status = VpnConnectionStatus::disconnected, .serverUnreachable = true},
         QStringLiteral("Not Protected"),
         ColorRole::notProtected,
         QStringLiteral("Server unreachable"),
         ColorRole::inactive,
         ColorRole::notProtected},
        {"protected",
         {.status = VpnConnectionStatus::connected, .internetKnownGood = true, .hasNetwork = true},
         QStringLiteral("Protected"),
         ColorRole::protectedState,
         QStringLiteral("Your IP is hidden"),
         ColorRole::protectedState,
         ColorRole::protectedState},
    };
    // One widget goes through the rows in turn, so a row also fails if something of the row before
    // is left over, such as a subtitle that should have gone or come back.
    auto *indicator = show(new StatusIndicator);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        indicator->setState(c.state);
        flush();
        // Colours are looked up in the current theme, so the check holds for the role and not for
        // one fixed value.
        const auto &colors = design::VelmorTheme::current().colors;
        EXPECT_EQ(indicator->lineText(), c.line);
        EXPECT_EQ(indicator->lineLabel()->palette().color(QPalette::WindowText), colorFor(c.lineRole, colors));
        EXPECT_EQ(indicator->lineLabel()->accessibleName(), QStringLiteral("VPN status: ") + c.line);
        EXPECT_EQ(indicator->subtitleText(), c.subtitle);
        // isVisible() is true only if the ancestors are visible too, so this check needs the
        // indicator to be on show.
        EXPECT_EQ(indicator->subtitleLabel()->isVisible(), !c.subtitle.isEmpty());
        EXPECT_EQ(indicator->lightBar()->internetLight().role, c.internet);
        EXPECT_EQ(indicator->lightBar()->vpnLight().role, c.vpn);
    }
    EXPECT_EQ(find<QLabel>(object_names::kStatusInternetLight)->text(), QStringLiteral("Internet"));
    EXPECT_EQ(find<QLabel>(object_names::kStatusVpnLight)->text(), QStringLiteral("VPN"));
}

TEST_F(StatusWidgetsTest, TheLiveIndicatorFollowsTheViewModel) {
    auto states = std::make_shared<FakeVpnStates>();
    ConnectivityState transport = ConnectivityState::wifi;
    // The reader captures transport by reference, so a later assignment is seen at the next read
    // without any signal.
    auto *live = show(new LiveStatusIndicator(states, [&] { return transport; }));
    EXPECT_EQ(live->indicator()->lineText(), QStringLiteral("Not Protected"));

    VpnUiState connected;
    connected.status = VpnConnectionStatus::connected;
    connected.publicIp = QStringLiteral("203.0.113.7");
    states->publish(connected);
    flush();
    EXPECT_EQ(live->indicator()->lineText(), QStringLiteral("Protected"));

    // Changed before the publish, because the transport is read when a state arrives. The other
    // way round the subtitle would still be built on Wi-Fi, and connecting with reconnecting would
    // read "Internet blocked".
    transport = ConnectivityState::none;
    VpnUiState reconnecting = connected;
    reconnecting.status = VpnConnectionStatus::connecting;
    reconnecting.isReconnecting = true;
    states->publish(reconnecting);
    flush();
    EXPECT_EQ(live->indicator()->lineText(), QStringLiteral("Reconnecting..."));
    EXPECT_EQ(live->indicator()->subtitleText(), QStringLiteral("Waiting for network..."));

    // It stops listening when it goes.
    delete live;
    // This would call into the destroyed widget if its subscription were still there. The holder
    // itself is alive, since the test shares its ownership.
    states->publish(connected);
    flush();
}

TEST_F(StatusWidgetsTest, TheConnectedTimeTicksEverySecondOfSchedulerTime) {
    // A start 59 seconds back makes a single tick cross the minute.
    auto *time = show(new ConnectedTime(iso(scheduler.now() - 59s)));
    EXPECT_EQ(time->text(), QStringLiteral("59s"));
    scheduler.advance(1s);
    flush();
    EXPECT_EQ(time->text(), QStringLiteral("1m 0s"));
    // The new text is there at once, with no tick or flush in between. The start is counted from
    // the scheduler's present time, so the second already advanced does not matter.
    time->setConnectedSince(iso(scheduler.now() - 3605s));
    EXPECT_EQ(time->text(), QStringLiteral("1h 0m 5s"));
    time->setConnectedSince(std::nullopt);
    EXPECT_EQ(time->text(), QStringLiteral("-"));
    // Counted after the start was removed: a tick is armed even while the dash is shown, and it
    // has to go with the widget.
    const std::size_t armed = scheduler.pending();
    delete time;
    EXPECT_LT(scheduler.pending(), armed); // its tick goes with it
}

TEST_F(StatusWidgetsTest, TheConnectedTimeRestsWhileHiddenAndCatchesUpWhenShown) {
    struct Case {
        const char *name;
        std::function<void(QWidget &)> away;
        std::function<void(QWidget &)> back;
    };
    // Two cases are needed because Qt still reports a minimised window as visible; a widget that
    // asked isVisible() alone would rest in the first case and go on ticking in the second.
    const Case cases[] = {
        {"in the tray", [](QWidget &w) { w.hide(); }, [](QWidget &w) { w.show(); }},
        {"minimised", [](QWidget &w) { w.showMinimized(); }, [](QWidget &w) { w.showNormal(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto *time = show(new ConnectedTime(iso(scheduler.now() - 10s)));
        // Other work may be armed as well, so later counts are compared with this one and not with
        // a fixed number.
        const std::size_t shownArmed = scheduler.pending();
        c.away(window);
        flush();
        EXPECT_LT(scheduler.pending(), shownArmed) << "nothing left armed for the count";
        // The start is 10 s back, so 50 s more make a full minute. The text must stay at "10s"
        // while away and then jump to "1m 0s" without waiting for a tick.
        scheduler.advance(50s);
        flush();
        EXPECT_EQ(time->text(), QStringLiteral("10s"));
        c.back(window);
        flush();
        EXPECT_EQ(time->text(), QStringLiteral("1m 0s")) << "at once, not a second later";
        // The same count as before means that the tick was armed again, and only once; the step to
        // "1m 1s" below shows that it runs.
        EXPECT_EQ(scheduler.pending(), shownArmed);
        scheduler.advance(1s);
        flush();
        EXPECT_EQ(time->text(), QStringLiteral("1m 1s"));
        // Deleted inside the loop, so that this widget's tick is not part of the next case's
        // count.
        delete time;
    }
}

TEST_F(StatusWidgetsTest, SpeedCardsShowTheSpeedsOrNoneKeptLeftToRight) {
    VpnUiState state;
    // The upload speed is left unset, which the card shows as "0 Kbps".
    state.downloadSpeed = QStringLiteral("1.6 Kbps");
    auto *pair = show(new SpeedCardsPair(state));
    EXPECT_EQ(pair->download()->value(), QStringLiteral("1.6 Kbps"));
    EXPECT_EQ(pair->upload()->value(), QStringLiteral("0 Kbps"));
    window.setLayoutDirection(Qt::RightToLeft);
    flush();
    // U+200E is the left-to-right mark; in front of the value it keeps number and unit in order in
    // a right-to-left layout. The same card had the plain text before, so the mark comes with the
    // change of direction.
    EXPECT_EQ(pair->upload()->value(), QChar(0x200E) + QStringLiteral("0 Kbps"));
    EXPECT_EQ(pair->download()->accessibleName(), QStringLiteral("Download"));
}

TEST_F(StatusWidgetsTest, TheLocationCardReadsAsOneButtonAndEnterTapsIt) {
    struct Case {
        const char *name;
        ServerSelectorCard::Content content;
        QString spoken;
        bool badge;
    };
    // A title marks a chosen location. Without one the country text is spoken as it stands and the
    // flag is hidden; with one, country, subtitle and ping follow the prefix, and missing parts
    // leave no stray comma. The ping is spoken and gets a badge only with both pingMs and
    // showPing: each of the last two rows lacks one of them.
    const std::vector<Case> cases{
        {"no location", {.country = QStringLiteral("Choose a location")}, QStringLiteral("Choose a location"), false},
        {"with ping",
         {.title = QStringLiteral("de-frankfurt"),
          .flagCode = QStringLiteral("de"),
          .country = QStringLiteral("Germany"),
          .subtitle = QStringLiteral("Frankfurt"),
          .pingMs = 39,
          .showPing = true},
         QStringLiteral("Selected location: Germany, Frankfurt, 39 milliseconds ping"),
         true},
        {"ping not shown",
         {.title = QStringLiteral("de-frankfurt"),
          .flagCode = QStringLiteral("de"),
          .country = QStringLiteral("Germany"),
          .pingMs = 39,
          .showPing = false},
         QStringLiteral("Selected location: Germany"),
         false},
        {"ping unknown",
         {.title = QStringLiteral("de-frankfurt"), .country = QStringLiteral("Germany"), .showPing = true},
         QStringLiteral("Selected location: Germany"),
         false},
    };
    int taps = 0;
    auto *card = show(new ServerSelectorCard({}, [&] { ++taps; }));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        card->setContent(c.content);
        EXPECT_EQ(card->accessibleName(), c.spoken);
        EXPECT_EQ(card->pingBadge() != nullptr, c.badge);
        // isVisibleTo(card) asks only about the flag within the card, so the result does not
        // depend on the window being on screen.
        EXPECT_EQ(card->flag()->isVisibleTo(card), c.content.title.has_value());
    }
    QAccessibleInterface *node = QAccessible::queryAccessibleInterface(card);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->role(), QAccessible::Button);
    // Without child nodes the card is read as one button, and its labels are not read again one by
    // one.
    EXPECT_EQ(node->childCount(), 0);

    // The loop ended on a row without a badge, so the row with a ping is set again. Its 39 ms is
    // the highest value that still takes the protected role.
    card->setContent(cases[1].content);
    EXPECT_EQ(card->pingBadge()->text(), QStringLiteral("39ms"));
    EXPECT_EQ(card->pingBadge()->palette().color(QPalette::WindowText),
              colorFor(ColorRole::protectedState, design::VelmorTheme::current().colors));
    card->setFocus();
    // Return and Select tap once each, which makes 2, and the mouse click makes 3. The focus mark
    // shows after the keys and is gone after the click, so it depends on how the card was last
    // used.
    QTest::keyClick(card, Qt::Key_Return);
    QTest::keyClick(card, Qt::Key_Select);
    EXPECT_EQ(taps, 2);
    EXPECT_TRUE(card->focusShown());
    QTest::mouseClick(card, Qt::LeftButton);
    EXPECT_EQ(taps, 3);
    EXPECT_FALSE(card->focusShown());
}

} // namespace
} // namespace velmor
