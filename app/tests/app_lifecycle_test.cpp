// The D-Bus side of the engine's platform: logind's sleep signal as lifecycle changes, and desktop
// notices that replace the one posted under the same key. Both against a fake server on a private
// peer-to-peer bus in a thread of its own.

#include "services/app_lifecycle.h"

#include "testing/private_bus.h"
#include "testing/test_driver.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QMutex>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace velmor {
namespace {

// The notification server: Notify answers a new id unless it replaces one.
class FakeNotificationServer : public QDBusVirtualObject {
public:
    QString introspect(const QString &) const override { return {}; }

    // Runs on the bus thread, so the records are changed under the mutex. Returning false marks
    // the call as not handled, and Qt then answers it with an error.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        QMutexLocker locker(&mutex);
        const QList<QVariant> args = message.arguments();
        if (message.member() == QLatin1String("Notify")) {
            // Notify's arguments are, in order, application name, replaced id, icon, title and
            // body, and an id of 0 replaces nothing.
            const uint replaces = args.value(1).toUInt();
            // A replacement keeps its id and uses up no new one: the first notice gets 7, its
            // replacement 7 again, and the next new notice 8.
            const uint id = replaces != 0 ? replaces : nextId++;
            notices.push_back({args.value(0).toString(), replaces, args.value(3).toString(), args.value(4).toString()});
            connection.send(message.createReply(QVariant::fromValue(id)));
            return true;
        }
        if (message.member() == QLatin1String("CloseNotification")) {
            closed.push_back(args.value(0).toUInt());
            connection.send(message.createReply());
            return true;
        }
        return false;
    }

    struct Notice {
        QString app;
        // The id as the caller sent it, not the one answered, so a test can see whether the caller
        // remembered the server's id.
        uint replaces;
        QString title;
        QString body;
    };
    // Guards the fields below, which the bus thread writes and the test thread reads.
    QMutex mutex;
    // Differs from 0 and from the keys the tests use, so an id mixed up with a key would show.
    uint nextId = 7;
    std::vector<Notice> notices;
    std::vector<uint> closed;
};

class AppLifecycleBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(connection->isConnected()) << connection->lastError().message().toStdString();
        drive.autoAdvance = false;
        drive.realLimit = std::chrono::milliseconds(5000);
        // A signal sent before the peer is connected would reach no one, so each test starts only
        // once it is.
        ASSERT_TRUE(testing::driveUntil([this] { return bus.peerReady(); }, drive));
    }

    // logind sends true just before the machine sleeps and false after it wakes.
    void prepareForSleep(bool starting) {
        bus.emitSignal(QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
                       QStringLiteral("PrepareForSleep"), {starting});
    }

    // Declared before `bus`, which refers to it, and therefore also destroyed after it.
    FakeNotificationServer fake;
    testing::PrivateBus bus{QStringLiteral("lifecycle-test"), QStringLiteral("/org/freedesktop/Notifications"), fake};
    QDBusConnection *connection = &bus.connection();
    testing::DriveOptions drive;
};

TEST_F(AppLifecycleBusTest, SleepPausesAndTheWakeResumesUntilTheSubscriptionEnds) {
    // A peer-to-peer connection has no bus names, so the service name stays empty.
    const auto lifecycle = appLifecycleOn(*connection, QString());
    std::vector<AppLifecycleState> seen;
    runtime::Subscription subscription = lifecycle->listen([&](AppLifecycleState state) { seen.push_back(state); });

    prepareForSleep(true);
    // Signals arrive from another thread, so each one is awaited before the next is sent.
    ASSERT_TRUE(testing::driveUntil([&] { return seen.size() == 1; }, drive));
    prepareForSleep(false);
    ASSERT_TRUE(testing::driveUntil([&] { return seen.size() == 2; }, drive));
    EXPECT_EQ(seen, (std::vector{AppLifecycleState::paused, AppLifecycleState::resumed}));

    // Once cancelled, the next sleep reaches only a listener that still follows.
    subscription.cancel();
    std::vector<AppLifecycleState> later;
    runtime::Subscription still = lifecycle->listen([&](AppLifecycleState state) { later.push_back(state); });
    prepareForSleep(true);
    ASSERT_TRUE(testing::driveUntil([&] { return later.size() == 1; }, drive));
    // The new listener has already received this signal, so an unchanged count means the cancelled
    // one was passed over, not that the check came too early.
    EXPECT_EQ(seen.size(), 2u);
}

// The caller's key and the server's id are separate numbers. Key 424243 is shown as id 7, so the
// second show() must send 7 as the id to replace and close() must send 7 as well.
TEST_F(AppLifecycleBusTest, ANoticeUnderTheSameKeyReplacesTheShownOneAndCloseRemovesIt) {
    const auto notifications = desktopNotificationsOn(*connection, QString());
    testing::runToEnd(notifications->show(424243, QStringLiteral("VelmorVPN"), QStringLiteral("first")), drive);
    testing::runToEnd(notifications->show(424243, QStringLiteral("VelmorVPN"), QStringLiteral("again")), drive);
    testing::runToEnd(notifications->show(5, QStringLiteral("VelmorVPN"), QStringLiteral("other")), drive);
    testing::runToEnd(notifications->close(424243), drive);
    testing::runToEnd(notifications->close(424243), drive); // nothing shown any more: no call

    QMutexLocker locker(&fake.mutex);
    // Stops here if a notice is missing, since the lines below index the list.
    ASSERT_EQ(fake.notices.size(), 3u);
    EXPECT_EQ(fake.notices[0].app, "VelmorVPN");
    EXPECT_EQ(fake.notices[0].replaces, 0u);
    EXPECT_EQ(fake.notices[0].body, "first");
    EXPECT_EQ(fake.notices[1].replaces, 7u); // the id the server gave the first
    EXPECT_EQ(fake.notices[1].title, "VelmorVPN");
    // Key 5 has nothing on screen yet, so it replaces nothing even though another notice is
    // showing.
    EXPECT_EQ(fake.notices[2].replaces, 0u);
    // Two close() calls leave one entry: the first one forgets the id, so the second has nothing
    // to send.
    EXPECT_EQ(fake.closed, std::vector<uint>{7u});
}

TEST_F(AppLifecycleBusTest, ANoticeWithoutABusFails) {
    // No connection was opened under this name, so it is a disconnected one. show() has to report
    // that as an error and not finish as if the notice had appeared.
    const auto notifications = desktopNotificationsOn(QDBusConnection(QStringLiteral("none")), QString());
    EXPECT_THROW(testing::runToEnd(notifications->show(1, QStringLiteral("VelmorVPN"), QStringLiteral("x")), drive),
                 std::runtime_error);
}

} // namespace
} // namespace velmor
