// The desktop's colour scheme from the portal's settings interface: the first read (ReadOne, or
// Read on portals that predate it), the change signal, and the fallback to the desktop palette
// when the portal is absent, has no preference, or never answers. Against a fake portal on a
// private peer-to-peer bus; the read's deadline runs in virtual time.

#include "design/system_color_scheme.h"

#include "testing/private_bus.h"
#include "testing/test_driver.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMutex>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace velmor::design {
namespace {

// Both the place where the fake portal is registered and the one its change signals are sent from,
// so a client that listens on this path hears replies and signals from the same object.
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettings = QStringLiteral("org.freedesktop.portal.Settings");

// Picks the branch in handleMessage, but only for a setting the portal has: an unknown key is
// refused before the kind is looked at, even under held.
enum class PortalKind {
    current,  // answers ReadOne with the value
    older,    // knows only Read, which wraps the value in a second variant
    notFound, // the setting is unknown to it
    held,     // keeps every call until the test releases it
};

// The portal's Settings interface as xdg-desktop-portal serves it.
class FakePortal : public QDBusVirtualObject {
public:
    QString introspect(const QString &) const override { return {}; }

    // Holds the mutex for the whole call, because the test body reads and changes the same fields
    // while calls come in on the bus's server side. Returning false leaves a message for another
    // interface to Qt's own error handling; true means the call is dealt with, even when no reply
    // has gone out yet.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        QMutexLocker locker(&mutex);
        if (message.interface() != kSettings) {
            return false;
        }
        // Noted before a reply is chosen, so refused and held calls count as well. That is how an
        // older portal ends with ReadOne followed by Read in this list.
        calls.push_back(message.member());
        // QList::value gives an empty variant for a missing argument, so a call with too few of
        // them ends in NotFound instead of an out-of-range access.
        const QList<QVariant> args = message.arguments();
        const QVariant stored = setting(args.value(0).toString(), args.value(1).toString());
        if (!stored.isValid()) {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                                     QStringLiteral("Requested setting not found")));
            return true;
        }
        // The message itself is kept because a reply can only be built from the call it answers.
        // Until then the client gets neither a value nor an error.
        if (kind == PortalKind::held) {
            held.push_back(message);
            return true;
        }
        // Only ReadOne is refused. The client's second attempt with Read falls through to the
        // ordinary reply below.
        if (message.member() == QLatin1String("ReadOne") && kind == PortalKind::older) {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                                     QStringLiteral("No such method \"ReadOne\"")));
            return true;
        }
        if (kind == PortalKind::notFound) {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                                     QStringLiteral("Requested setting not found")));
            return true;
        }
        connection.send(message.createReply(answer(message.member(), stored)));
        return true;
    }

    // The colour scheme always; the animations switch only when the test gave one.
    QVariant setting(const QString &nameSpace, const QString &key) const {
        // An invalid variant is how handleMessage learns that the setting is missing. The scheme's
        // value is a plain uint and so is there for every kind, while the animations variant stays
        // invalid until a test fills it.
        if (nameSpace == QLatin1String("org.freedesktop.appearance") && key == QLatin1String("color-scheme")) {
            return QVariant::fromValue(value);
        }
        if (nameSpace == QLatin1String("org.gnome.desktop.interface") && key == QLatin1String("enable-animations")) {
            return animations;
        }
        return {};
    }

    // The value has to travel as a D-Bus variant, not as a bare uint or bool. For a stored 1,
    // ReadOne gives variant(1) and Read gives variant(variant(1)), so a client must unwrap the
    // second form twice.
    static QVariant answer(const QString &method, const QVariant &value) {
        const QVariant inner = QVariant::fromValue(QDBusVariant(value));
        return method == QLatin1String("Read") ? QVariant::fromValue(QDBusVariant(inner)) : inner;
    }

    // Takes the lock itself, and QMutex is not recursive: calling this while already holding the
    // mutex would deadlock.
    int callCount() {
        QMutexLocker locker(&mutex);
        return int(calls.size());
    }

    // Guards the fields below. Tests that set one without it do so before they create a client,
    // when no call can be under way.
    QMutex mutex;
    PortalKind kind = PortalKind::current;
    uint value = 0;
    QVariant animations; // none: the portal does not have it
    std::vector<QString> calls;
    std::vector<QDBusMessage> held;
};

// Counts the portal's change signals as any other client sees them.
class SignalProbe : public QObject {
    Q_OBJECT
public:
    int seen = 0;
public Q_SLOTS:
    // Taking the whole message lets the slot match the signal whatever its arguments are.
    void settingChanged(const QDBusMessage &) { ++seen; }
};

class SystemColorSchemeTest : public ::testing::Test {
protected:
    // The virtual clock stands still unless a test advances it, so a deadline cannot run out
    // during a wait; a wait that is not met ends at the real limit of five seconds instead. The
    // peer must be there before a test emits signals to it.
    void SetUp() override {
        ASSERT_TRUE(bus.connection().isConnected());
        drive.virtualTime = &time;
        drive.autoAdvance = false;
        drive.realLimit = std::chrono::milliseconds(5000);
        ASSERT_TRUE(testing::driveUntil([this] { return bus.peerReady(); }, drive));
    }

    // The listener is attached after construction, so announced holds only what changes from then
    // on. The starting value is read through prefersDark().
    std::unique_ptr<SystemColorScheme> follow(bool fallbackDark) {
        auto scheme = std::make_unique<SystemColorScheme>(bus.connection(), QString(), fallbackDark, time);
        QObject::connect(scheme.get(), &SystemColorScheme::changed, [this](bool dark) { announced.push_back(dark); });
        return scheme;
    }

    // Writes to the same list as follow(). With both clients alive an entry does not say which one
    // sent it, only the order does.
    std::unique_ptr<SystemAnimations> followAnimations() {
        auto animations = std::make_unique<SystemAnimations>(bus.connection(), QString(), time);
        QObject::connect(animations.get(), &SystemAnimations::changed,
                         [this](bool enabled) { announced.push_back(enabled); });
        return animations;
    }

    // The first read has ended: its deadline is no longer armed.
    bool settle() {
        // Time does not move here, so the deadline goes away only because the read was answered or
        // refused. With two clients on the scheduler this waits for both.
        return testing::driveUntil([this] { return time.pending() == 0; }, drive);
    }

    // Only sends the signal. The client has not handled it when this returns, so a test must drive
    // the loop before it looks at the result.
    void changeSetting(const QString &nameSpace, const QString &key, const QVariant &value) {
        bus.emitSignal(kPath, kSettings, QStringLiteral("SettingChanged"),
                       {nameSpace, key, QVariant::fromValue(QDBusVariant(value))});
    }
    // A literal such as 0 prefers this overload to the QVariant one, so it goes out unsigned, as
    // the portal sends it, and not as a signed int.
    void changeSetting(const QString &nameSpace, const QString &key, uint value) {
        changeSetting(nameSpace, key, QVariant::fromValue(value));
    }
    void changeAnimations(const QVariant &value) {
        changeSetting(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations"), value);
    }
    void changeColorScheme(uint value) {
        changeSetting(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), value);
    }

    // The order of these members matters: the bus refers to the portal, so the portal is built
    // before it and destroyed after it. The clients live in the test bodies and are gone before
    // any of these.
    runtime::VirtualScheduler time;
    FakePortal portal;
    testing::PrivateBus bus{QStringLiteral("color-scheme-test"), kPath, portal};
    testing::DriveOptions drive;
    std::vector<bool> announced;
};

// One row: what the portal holds, the palette to start from, the scheme expected after the read,
// and the methods the client should have called, in order.
struct FirstRead {
    const char *name;
    PortalKind kind;
    uint value;
    bool fallbackDark;
    bool dark;
    std::vector<QString> calls;
};

TEST_F(SystemColorSchemeTest, TheFirstReadDecidesOrLeavesTheDesktopPalette) {
    const QString readOne = QStringLiteral("ReadOne");
    const QString read = QStringLiteral("Read");
    // Rows with a real preference start from the opposite palette, such as 1 with a light
    // fallback, so the fallback alone could not give the expected result.
    const std::vector<FirstRead> cases{
        {"prefers dark", PortalKind::current, 1, false, true, {readOne}},
        {"prefers light", PortalKind::current, 2, true, false, {readOne}},
        {"no preference keeps the palette's dark", PortalKind::current, 0, true, true, {readOne}},
        {"no preference keeps the palette's light", PortalKind::current, 0, false, false, {readOne}},
        {"an unknown value keeps the palette", PortalKind::current, 7, true, true, {readOne}},
        {"an older portal answers through Read", PortalKind::older, 1, false, true, {readOne, read}},
        {"an older portal, light", PortalKind::older, 2, true, false, {readOne, read}},
        {"a portal without the setting", PortalKind::notFound, 1, true, true, {readOne}},
    };
    for (const FirstRead &c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Set before the client exists, since its first call may arrive as soon as it is
            // built. The lock is dropped at the end of the block so that the portal can answer.
            QMutexLocker locker(&portal.mutex);
            portal.kind = c.kind;
            portal.value = c.value;
            portal.calls.clear();
        }
        announced.clear();
        const auto scheme = follow(c.fallbackDark);
        EXPECT_EQ(scheme->prefersDark(), c.fallbackDark); // nothing waits for the portal
        ASSERT_TRUE(settle());
        EXPECT_EQ(scheme->prefersDark(), c.dark);
        // A signal is due only if the read moved the scheme away from the palette: light to dark
        // gives {true}, dark kept as dark gives an empty list.
        EXPECT_EQ(announced, c.dark == c.fallbackDark ? std::vector<bool>{} : std::vector<bool>{c.dark});
        QMutexLocker locker(&portal.mutex);
        EXPECT_EQ(portal.calls, c.calls);
    }
}

TEST_F(SystemColorSchemeTest, ChangesOfTheColourSchemeAreFollowedAndOtherSettingsIgnored) {
    portal.value = 2;
    const auto scheme = follow(false);
    ASSERT_TRUE(settle());
    ASSERT_FALSE(scheme->prefersDark());

    changeColorScheme(1);
    ASSERT_TRUE(testing::driveUntil([&] { return announced.size() == 1; }, drive));
    EXPECT_TRUE(scheme->prefersDark());

    // Another key, another namespace and the same value again change nothing; then no
    // preference returns to the palette (light here).
    changeSetting(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("contrast"), 0);
    changeSetting(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("color-scheme"), 2);
    changeColorScheme(1);
    changeColorScheme(0);
    ASSERT_TRUE(testing::driveUntil([&] { return announced.size() == 2; }, drive));
    EXPECT_EQ(announced, (std::vector<bool>{true, false}));
    EXPECT_FALSE(scheme->prefersDark());
}

TEST_F(SystemColorSchemeTest, AChangeSignalWinsOverAFirstReadThatAnswersLater) {
    portal.kind = PortalKind::held;
    const auto scheme = follow(false);
    // A call is counted and held under one lock, so a count of 1 also means that held.front()
    // exists further down.
    ASSERT_TRUE(testing::driveUntil([&] { return portal.callCount() == 1; }, drive));

    changeColorScheme(1);
    ASSERT_TRUE(testing::driveUntil([&] { return announced.size() == 1; }, drive));
    EXPECT_EQ(time.pending(), 0u); // the read's deadline went with it

    // The stale answer (light) arrives after the change, followed by a signal the test watches:
    // once that is in, the answer is too, and it was not taken.
    SignalProbe probe;
    // Connected after the first change was taken in, so the probe counts only the signal sent
    // behind the late reply.
    ASSERT_TRUE(bus.connection().connect(QString(), kPath, kSettings, QStringLiteral("SettingChanged"), &probe,
                                         SLOT(settingChanged(QDBusMessage))));
    bus.onServer([&] {
        QMutexLocker locker(&portal.mutex);
        bus.peer().send(
            portal.held.front().createReply(FakePortal::answer(QStringLiteral("ReadOne"), QVariant::fromValue(2u))));
    });
    changeSetting(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("contrast"), 0);
    ASSERT_TRUE(testing::driveUntil([&] { return probe.seen == 1; }, drive));
    testing::flush(drive);
    EXPECT_TRUE(scheme->prefersDark());
    EXPECT_EQ(announced, std::vector<bool>{true});
}

TEST_F(SystemColorSchemeTest, APortalThatNeverAnswersLeavesThePaletteAndTheSignalStillCounts) {
    portal.kind = PortalKind::held;
    const auto scheme = follow(true);
    ASSERT_TRUE(testing::driveUntil([&] { return portal.callCount() == 1; }, drive));
    EXPECT_EQ(time.pending(), 1u);

    // One tick short of the limit the deadline is still armed; the next tick ends the read, which
    // leaves the palette's dark and announces nothing.
    time.advance(SystemColorScheme::kPortalReadLimit - runtime::Duration(1));
    EXPECT_EQ(time.pending(), 1u);
    time.advance(runtime::Duration(1));
    EXPECT_EQ(time.pending(), 0u);
    EXPECT_TRUE(scheme->prefersDark());
    EXPECT_TRUE(announced.empty());

    changeColorScheme(2);
    ASSERT_TRUE(testing::driveUntil([&] { return announced.size() == 1; }, drive));
    EXPECT_FALSE(scheme->prefersDark());
}

TEST_F(SystemColorSchemeTest, WithoutABusThePaletteDecidesAndNothingIsArmed) {
    for (const bool fallbackDark : {true, false}) {
        // A connection name that was never registered gives a disconnected QDBusConnection, so
        // there is no portal to ask and no deadline to arm.
        SystemColorScheme scheme(QDBusConnection(QStringLiteral("no-such-connection")), QString(), fallbackDark, time);
        EXPECT_EQ(scheme.prefersDark(), fallbackDark);
        EXPECT_EQ(time.pending(), 0u);
    }
}

struct AnimationsRead {
    const char *name;
    PortalKind kind;
    QVariant value;
    bool enabled;
};

TEST_F(SystemColorSchemeTest, TheDesktopsAnimationSettingIsReadOnlyAsAYesOrNo) {
    // Only a real bool false turns animations off. The unsigned 0 and the text "false" would both
    // become false through QVariant::toBool, so these rows fail if the type is not checked first.
    const std::vector<AnimationsRead> cases{
        {"turned off", PortalKind::current, QVariant(false), false},
        {"turned on", PortalKind::current, QVariant(true), true},
        {"an older portal answers through Read", PortalKind::older, QVariant(false), false},
        {"a portal without the setting keeps animations", PortalKind::notFound, QVariant(false), true},
        {"a desktop without the key keeps animations", PortalKind::current, QVariant(), true},
        {"not a truth value keeps animations", PortalKind::current, QVariant::fromValue(0u), true},
        {"a text keeps animations", PortalKind::current, QVariant(QStringLiteral("false")), true},
    };
    for (const AnimationsRead &c : cases) {
        SCOPED_TRACE(c.name);
        {
            QMutexLocker locker(&portal.mutex);
            portal.kind = c.kind;
            portal.animations = c.value;
        }
        announced.clear();
        const auto animations = followAnimations();
        EXPECT_TRUE(animations->enabled()); // nothing waits for the portal
        ASSERT_TRUE(settle());
        EXPECT_EQ(animations->enabled(), c.enabled);
        EXPECT_EQ(announced, c.enabled ? std::vector<bool>{} : std::vector<bool>{false});
    }
}

TEST_F(SystemColorSchemeTest, TheAnimationSettingIsFollowedAndTheColourSchemesSignalsLeaveIt) {
    portal.animations = QVariant(true);
    const auto animations = followAnimations();
    const auto scheme = follow(false);
    ASSERT_TRUE(settle());
    announced.clear();

    changeAnimations(QVariant(false));
    ASSERT_TRUE(testing::driveUntil([&] { return announced.size() == 1; }, drive));
    EXPECT_FALSE(animations->enabled());

    // The colour scheme's change moves only the scheme; then a value that is no yes or no turns
    // animations back on.
    changeColorScheme(1);
    ASSERT_TRUE(testing::driveUntil([&] { return announced.size() == 2; }, drive));
    EXPECT_TRUE(scheme->prefersDark());
    EXPECT_FALSE(animations->enabled());
    // An unsigned 1 is not a bool, so the setting counts as absent and animations go from off to
    // their default of on. That is the third entry, after false from the animations and true from
    // the scheme.
    changeAnimations(QVariant::fromValue(1u));
    ASSERT_TRUE(testing::driveUntil([&] { return announced.size() == 3; }, drive));
    EXPECT_EQ(announced, (std::vector<bool>{false, true, true}));
    EXPECT_TRUE(animations->enabled());
}

} // namespace
} // namespace velmor::design

#include "system_color_scheme_test.moc"
