/*
 * Pins the rules that turn VPN state into what the user sees: line text and colour role, subtitle,
 * two lights, ping colour and connected time. Many tests hand a StatusIndicatorState straight to a
 * function and compare the result with a table; others start one step earlier, at forState, which
 * builds that state from a VpnUiState, a transport and a dark flag. The live model test covers the
 * whole path: a fake holder emits view-model states, and the indicator states published in answer
 * are checked after a flush. Several rows set flags that compete, so they fix which rule wins.
 */
#include "ui/common/status_indicator_model.h"

#include "l10n/app_localizations.h"
#include "testing/virtual_time.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <vector>

namespace velmor {
namespace {

using Status = VpnConnectionStatus;
using Role = ColorRole;

// The catalogue is looked up on first use and kept in a static, so the returned reference stays
// valid for later calls.
const AppLocalizations &english() {
    static const auto catalogue = lookupAppLocalizations(AppLocale(QStringLiteral("en")));
    return *catalogue;
}

// The model's results carry a pointer to a catalogue member function and not a finished string, so
// the words exist only once a language is applied. The tests resolve them in English here.
QString textOf(CatalogueText text) {
    return (english().*text)();
}

// Names the status and each flag that is set, so a failing row can be told from its neighbours in
// the trace. The dark flag is left out; the tables traced this way do not set it.
std::string describe(const StatusIndicatorState &s) {
    return "status " + vpnConnectionStatusText(s.status).toStdString() + (s.reconnecting ? " reconnecting" : "") +
           (s.blocking ? " blocking" : "") + (s.offline ? " offline" : "") + (s.hasNetwork ? " network" : "") +
           (s.internetKnownGood ? " internet-good" : "") + (s.serverUnreachable ? " unreachable" : "");
}

// Sets just the listed flags on a default state, so a row shows only what matters to it. The
// tables count on the flags left out being false by default.
StatusIndicatorState indicator(Status status, std::initializer_list<bool StatusIndicatorState::*> flags = {}) {
    StatusIndicatorState state;
    state.status = status;
    for (auto flag : flags) {
        state.*flag = true;
    }
    return state;
}

// Short names for the member pointers that indicator() takes. Writing through one, as in
// state.*flag = true, sets that field, which also lets the fade test loop over flags.
constexpr auto reconnecting = &StatusIndicatorState::reconnecting;
constexpr auto blocking = &StatusIndicatorState::blocking;
constexpr auto offline = &StatusIndicatorState::offline;
constexpr auto hasNetwork = &StatusIndicatorState::hasNetwork;
constexpr auto internetGood = &StatusIndicatorState::internetKnownGood;
constexpr auto unreachable = &StatusIndicatorState::serverUnreachable;

TEST(StatusIndicator, TheStatusLineFollowsStatusReconnectingAndBlocking) {
    struct Case {
        StatusIndicatorState state;
        const char *text;
        Role role;
    };
    // The status decides first and the flags second: blocking changes the line only while
    // disconnected, reconnecting only while connecting or connected, and disconnecting ignores
    // both. So connected with reconnecting reads "Reconnecting...", while connected with blocking
    // still reads "Protected".
    const std::vector<Case> cases = {
        {indicator(Status::disconnected, {blocking}), "Internet blocked", Role::notProtected},
        {indicator(Status::disconnected), "Not Protected", Role::notProtected},
        {indicator(Status::disconnected, {reconnecting, unreachable}), "Not Protected", Role::notProtected},
        {indicator(Status::connecting, {reconnecting}), "Reconnecting...", Role::inProgress},
        {indicator(Status::connecting, {blocking}), "Connecting...", Role::inProgress},
        {indicator(Status::connected, {reconnecting}), "Reconnecting...", Role::inProgress},
        {indicator(Status::connected, {blocking}), "Protected", Role::protectedState},
        {indicator(Status::disconnecting, {reconnecting, blocking}), "Disconnecting...", Role::inProgress},
        {indicator(Status::disconnecting), "Disconnecting...", Role::inProgress},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(describe(c.state));
        const StatusLine line = statusLine(c.state);
        EXPECT_EQ(textOf(line.text), QString::fromLatin1(c.text));
        EXPECT_EQ(line.role, c.role);
    }
}

TEST(StatusIndicator, TheSubtitleTakesTheFirstRuleThatApplies) {
    struct Case {
        StatusIndicatorState state;
        const char *text; // nullptr: no subtitle
        bool semiBold;
    };
    // Read as a priority list. Blocking while disconnected or connected removes the subtitle, even
    // over unreachable. Unreachable counts only while disconnected, and there it beats
    // reconnecting with offline. That pair means waiting for the network in each of the three
    // statuses tried, while reconnecting alone gives a text that depends on the status. What is
    // left falls back to hidden when connected and exposed otherwise, so offline without
    // reconnecting changes nothing.
    const std::vector<Case> cases = {
        {indicator(Status::disconnected, {blocking, unreachable}), nullptr, false},
        {indicator(Status::connected, {blocking}), nullptr, false},
        {indicator(Status::disconnected, {unreachable, reconnecting, offline}), "Server unreachable", true},
        {indicator(Status::connecting, {unreachable}), "Your IP is exposed", false},
        {indicator(Status::connecting, {reconnecting, offline}), "Waiting for network...", false},
        {indicator(Status::connected, {reconnecting, offline}), "Waiting for network...", false},
        {indicator(Status::disconnected, {reconnecting, offline}), "Waiting for network...", false},
        {indicator(Status::connecting, {reconnecting}), "Internet blocked", false},
        {indicator(Status::connected, {reconnecting}), "Switching networks...", false},
        {indicator(Status::connected, {offline, unreachable}), "Your IP is hidden", false},
        {indicator(Status::connecting), "Your IP is exposed", false},
        {indicator(Status::disconnecting), "Your IP is exposed", false},
        {indicator(Status::disconnected, {offline}), "Your IP is exposed", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(describe(c.state));
        const auto subtitle = statusSubtitle(c.state);
        // A mismatch here ends the test, so the checks below read a subtitle only where both sides
        // have one and c.text is not null.
        ASSERT_EQ(subtitle.has_value(), c.text != nullptr);
        if (subtitle) {
            EXPECT_EQ(textOf(subtitle->text), QString::fromLatin1(c.text));
            EXPECT_EQ(subtitle->semiBold, c.semiBold);
        }
    }
}

TEST(StatusIndicator, LightsFollowTheirTruthTables) {
    // The flag is true for green and amber and false for red and grey, so the lights differ in
    // more than their role.
    const StatusLight green{Role::protectedState, true};
    const StatusLight amber{Role::inProgress, true};
    const StatusLight red{Role::notProtected, false};
    const StatusLight grey{Role::inactive, false};
    struct Case {
        StatusIndicatorState state;
        StatusLight internet;
        StatusLight vpn;
    };
    // What the Internet light needs depends on the status. While connected it is
    // internetKnownGood, so hasNetwork alone gives amber; otherwise it is hasNetwork, so
    // internetKnownGood alone gives grey. Blocking turns it red except while connected. The VPN
    // light ignores blocking: reconnecting makes it amber even when disconnected, and without that
    // flag disconnected is red, connected is green and the two statuses in between are amber.
    const std::vector<Case> cases = {
        {indicator(Status::disconnected, {blocking, hasNetwork, internetGood}), red, red},
        {indicator(Status::disconnected, {hasNetwork, internetGood}), green, red},
        {indicator(Status::disconnected, {internetGood}), grey, red},
        {indicator(Status::disconnected, {reconnecting}), grey, amber},
        {indicator(Status::connecting, {hasNetwork}), green, amber},
        {indicator(Status::disconnecting, {blocking}), red, amber},
        {indicator(Status::connected, {internetGood}), green, green},
        {indicator(Status::connected, {internetGood, blocking}), green, green},
        {indicator(Status::connected, {hasNetwork}), amber, green},
        {indicator(Status::connected, {reconnecting}), amber, amber},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(describe(c.state));
        EXPECT_EQ(internetLight(c.state), c.internet);
        EXPECT_EQ(vpnLight(c.state), c.vpn);
    }
}

TEST(StatusIndicator, ForStateReadsTheViewModelAndTheTransport) {
    VpnUiState connected;
    connected.status = Status::connected;
    // Both copies differ from connected in publicIp only, so the rows can tell an absent address
    // from a present one and from one that is present but empty.
    VpnUiState withIp = connected;
    withIp.publicIp = QStringLiteral("203.0.113.9");
    VpnUiState emptyIp = connected;
    emptyIp.publicIp = QString();
    struct Case {
        const char *name;
        VpnUiState state;
        ConnectivityState transport;
        bool hasNetwork;
        bool internetGood;
        bool offline;
    };
    // Only Wi-Fi, mobile and wired count as a network. Known-good comes from such a transport or
    // from a non-empty public address, so withIp over other is known good without hasNetwork.
    // Offline is set for none alone: vpn, other and unknown are no network, yet not offline. With
    // an address and no transport, offline and known good are true together.
    const std::vector<Case> cases = {
        {"wifi", connected, ConnectivityState::wifi, true, true, false},
        {"mobile", connected, ConnectivityState::mobile, true, true, false},
        {"wired", connected, ConnectivityState::ethernet, true, true, false},
        {"a VPN is no network", connected, ConnectivityState::vpn, false, false, false},
        {"another transport", connected, ConnectivityState::other, false, false, false},
        {"an unknown transport", connected, ConnectivityState::unknown, false, false, false},
        {"a known public address", withIp, ConnectivityState::other, false, true, false},
        {"an empty public address", emptyIp, ConnectivityState::other, false, false, false},
        {"no transport", withIp, ConnectivityState::none, false, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = StatusIndicatorState::forState(c.state, c.transport, true);
        EXPECT_EQ(s.hasNetwork, c.hasNetwork);
        EXPECT_EQ(s.internetKnownGood, c.internetGood);
        EXPECT_EQ(s.offline, c.offline);
        EXPECT_TRUE(s.dark);
        EXPECT_EQ(s.status, Status::connected);
    }

    // The names change on the way: isReconnecting becomes reconnecting, killSwitchBlocking becomes
    // blocking and notProtected becomes serverUnreachable. The last check uses a default
    // VpnUiState to show that serverUnreachable really follows its source.
    VpnUiState flags;
    flags.status = Status::connecting;
    flags.isReconnecting = true;
    flags.killSwitchBlocking = true;
    flags.notProtected = true;
    const auto s = StatusIndicatorState::forState(flags, ConnectivityState::wifi, false);
    EXPECT_TRUE(s.reconnecting);
    EXPECT_TRUE(s.blocking);
    EXPECT_TRUE(s.serverUnreachable);
    EXPECT_FALSE(s.dark);
    EXPECT_FALSE(StatusIndicatorState::forState(VpnUiState{}, ConnectivityState::wifi, false).serverUnreachable);
}

TEST(StatusIndicator, TheCasesUsersSee) {
    // Connected with no public address over a transport of kind other: the Internet light is amber.
    VpnUiState connected;
    connected.status = Status::connected;
    EXPECT_EQ(internetLight(StatusIndicatorState::forState(connected, ConnectivityState::other, false)).role,
              Role::inProgress);

    // Reconnecting without any transport: waiting for the network.
    VpnUiState waiting = connected;
    // The status is still connected, so with a usable transport the same flags would give
    // "Switching networks..."; having no transport is what puts the waiting text first.
    waiting.isReconnecting = true;
    const auto subtitle = statusSubtitle(StatusIndicatorState::forState(waiting, ConnectivityState::none, false));
    ASSERT_TRUE(subtitle);
    EXPECT_EQ(textOf(subtitle->text), QStringLiteral("Waiting for network..."));
}

TEST(StatusIndicator, TheLineFadesOverOnlyWhenItsInputsChange) {
    const auto base = indicator(Status::connected, {hasNetwork});
    auto other = base;
    EXPECT_FALSE(other.lineDiffersFrom(base));
    // These three feed the subtitle or the lights but not the line. If they counted as a
    // difference, the line would fade over to the very same words.
    other.offline = true;
    other.serverUnreachable = true;
    other.internetKnownGood = true;
    EXPECT_FALSE(other.lineDiffersFrom(base));
    // Each flag is set on a fresh copy, so neither can hide behind the other. Inputs are compared
    // and not the resulting text: blocking counts as a difference although a connected line reads
    // "Protected" with or without it.
    for (auto flag : {reconnecting, blocking}) {
        auto changed = base;
        changed.*flag = true;
        EXPECT_TRUE(changed.lineDiffersFrom(base));
    }
    auto status = base;
    status.status = Status::disconnecting;
    EXPECT_TRUE(status.lineDiffersFrom(base));
}

TEST(StatusIndicator, LocationPingColours) {
    // The values sit on both sides of each limit: 39 is still the protected role and 40 is in
    // progress, 99 is still in progress and 100 is not protected.
    const std::vector<std::pair<qint64, Role>> cases = {
        {0, Role::protectedState}, {39, Role::protectedState}, {40, Role::inProgress},
        {99, Role::inProgress},    {100, Role::notProtected},  {5000, Role::notProtected},
    };
    for (const auto &[ping, role] : cases) {
        EXPECT_EQ(locationPingRole(ping), role) << ping;
    }
}

TEST(ColorRoles, EachRoleTakesItsColourInBothLooks) {
    struct Case {
        Role role;
        QRgb dark;
        QRgb light;
    };
    // Values are 0xAARRGGBB, fully opaque. Of these roles only textSecondary differs between the
    // looks; in the dark one it has the same grey as inactive.
    const std::vector<Case> cases = {
        {Role::protectedState, 0xFF00C853, 0xFF00C853}, {Role::inProgress, 0xFFFFA000, 0xFFFFA000},
        {Role::notProtected, 0xFFE53935, 0xFFE53935},   {Role::inactive, 0xFF8B949E, 0xFF8B949E},
        {Role::textSecondary, 0xFF8B949E, 0xFF656D76},  {Role::information, 0xFF2D9CDB, 0xFF2D9CDB},
        {Role::teal, 0xFF01AB8E, 0xFF01AB8E},
    };
    const auto dark = design::ThemeColors::make(true);
    const auto light = design::ThemeColors::make(false);
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.role));
        EXPECT_EQ(colorFor(c.role, dark).rgba(), c.dark);
        EXPECT_EQ(colorFor(c.role, light).rgba(), c.light);
    }
}

// The view model's states, set by the test.
class FakeVpnStates : public runtime::StateHolder<VpnUiState> {
public:
    using StateHolder::StateHolder;
    // The state is taken by value and moved on, so a test can pass its own variable, change one
    // more field and set it again.
    void set(VpnUiState next) { emit(std::move(next)); }
};

class LiveStatusIndicatorTest : public testing::VirtualTimeTest {};

TEST_F(LiveStatusIndicatorTest, RebuildsOnlyOnTheFieldsItShowsAndReadsTheTransportThen) {
    VpnUiState state;
    state.status = Status::disconnected;
    FakeVpnStates vpn(state);
    // The model's reader captures both by reference: the transport can change without the model
    // being told, and reads counts how often it asks.
    ConnectivityState transport = ConnectivityState::wifi;
    int reads = 0;
    LiveStatusIndicatorModel live(
        vpn,
        [&] {
            ++reads;
            return transport;
        },
        true);
    // The state is ready right after construction, built from the holder's current value before
    // anything is emitted.
    EXPECT_EQ(live.state(), StatusIndicatorState::forState(state, ConnectivityState::wifi, true));

    std::vector<StatusIndicatorState> published;
    auto subscription = live.listen([&](const StatusIndicatorState &s) { published.push_back(s); });

    // Fields the indicator does not show: no rebuild, not even after the transport changed.
    transport = ConnectivityState::none;
    state.downloadSpeed = QStringLiteral("3.1 Mbps");
    state.country = QStringLiteral("Germany");
    state.error = QStringLiteral("@vpnSetupFailed");
    vpn.set(state);
    testing::flush();
    EXPECT_TRUE(published.empty());
    // The one read is that of the constructor. A count still at 1 shows that the rebuild itself
    // was skipped, and not that an equal state was built and then dropped.
    EXPECT_EQ(reads, 1);

    struct Step {
        const char *name;
        std::function<void(VpnUiState &)> change;
    };
    // The changes pile up on one state, so each step differs from the last emission in a single
    // field. The public address belongs here because internetKnownGood is derived from it.
    const std::vector<Step> steps = {
        {"status", [](VpnUiState &s) { s.status = Status::connecting; }},
        {"public address", [](VpnUiState &s) { s.publicIp = QStringLiteral("203.0.113.9"); }},
        {"reconnecting", [](VpnUiState &s) { s.isReconnecting = true; }},
        {"blocking", [](VpnUiState &s) { s.killSwitchBlocking = true; }},
        {"server unreachable", [](VpnUiState &s) { s.notProtected = true; }},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        // Cleared so that the size check below counts this step alone: one change must publish
        // exactly once.
        published.clear();
        step.change(state);
        vpn.set(state);
        testing::flush();
        ASSERT_EQ(published.size(), 1U);
        // The transport became none before the ignored update above, and it first shows up here,
        // with the next rebuild.
        EXPECT_EQ(published.back(), StatusIndicatorState::forState(state, transport, true));
        EXPECT_TRUE(published.back().offline) << "the transport is read when the state arrives";
    }
}

// --- Connected time -------------------------------------------------------------------------------

TEST(ConnectedTime, FormatsHoursMinutesAndSecondsCutTowardZero) {
    using std::chrono::milliseconds;
    // Leading units that are zero are dropped, later ones stay: 3605000 ms is 3605 s, one hour
    // with 5 s over, hence "1h 0m 5s". Hours do not wrap at 24, so 90000000 ms reads "25h 0m 0s".
    // Parts of a second are cut, not rounded: 59999 ms stays at "59s", and -500 ms becomes zero
    // without a minus sign.
    const std::vector<std::pair<milliseconds, const char *>> cases = {
        {milliseconds(0), "0s"},
        {milliseconds(9000), "9s"},
        {milliseconds(59999), "59s"},
        {milliseconds(60000), "1m 0s"},
        {milliseconds(127000), "2m 7s"},
        {milliseconds(3605000), "1h 0m 5s"},
        {milliseconds(3600000), "1h 0m 0s"},
        {milliseconds(90000000), "25h 0m 0s"},
        {milliseconds(-30000), "-30s"},
        {milliseconds(-500), "0s"},
    };
    for (const auto &[elapsed, text] : cases) {
        EXPECT_EQ(formatConnectedDuration(elapsed), QString::fromLatin1(text)) << elapsed.count();
    }
}

TEST(ConnectedTime, ReadsTheEnginesStartTime) {
    // The text carries no zone, so Qt reads it as local time.
    const QDateTime now = QDateTime::fromString(QStringLiteral("2024-05-01T12:00:00.000"), Qt::ISODateWithMs);
    ASSERT_TRUE(now.isValid());
    // The same instant as now, so the elapsed times below are exact and do not depend on the
    // machine's clock.
    const runtime::WallTime wallNow{std::chrono::milliseconds(now.toMSecsSinceEpoch())};
    // Gives a start time in local time with a space in the middle and no zone mark. A negative
    // argument puts the start after now.
    const auto localText = [&](int secondsBefore) {
        return now.addSecs(-secondsBefore).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    };
    struct Case {
        std::optional<QString> start;
        const char *text;
    };
    // An absent, an empty and an unreadable start all give the dash. The localText rows have to be
    // read as local time and the last row as UTC; mixing them up would shift the result by the
    // zone's offset on a machine that is not on UTC. A start in the future keeps its minus sign
    // instead of becoming a dash.
    const std::vector<Case> cases = {
        {std::nullopt, "-"},
        {QString(), "-"},
        {QStringLiteral("yesterday"), "-"},
        {localText(3605), "1h 0m 5s"},
        {localText(59), "59s"},
        {localText(60), "1m 0s"},
        {localText(-30), "-30s"},
        {now.addSecs(-127).toUTC().toString(Qt::ISODateWithMs), "2m 7s"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start.value_or(QStringLiteral("(none)")).toStdString());
        EXPECT_EQ(connectedTimeText(c.start, wallNow), QString::fromLatin1(c.text));
    }
}

} // namespace
} // namespace velmor
