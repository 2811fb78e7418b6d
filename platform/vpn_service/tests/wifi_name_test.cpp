/*
 * Checks how NetworkManagerSsid finds the name of the current Wi-Fi network from NetworkManager's
 * D-Bus properties. A fake serves them from a table, in the bus's thread, and the tests swap the
 * table, take the object off the bus or withhold the answers. The bus traffic is real, but
 * time-outs run on the fixture's virtual scheduler. No Wi-Fi and a failed lookup both give
 * nullopt; the difference is that a failure is logged, once per outage.
 */
#include "testing/private_bus.h"
#include "testing/virtual_time.h"
#include "vpn_service/wifi_name.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QHash>
#include <QMutex>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

namespace velmor::vpn_service {
namespace {

// The other paths lie below this one, so a single object registered here with SubPath receives the
// calls for them as well.
const QString kRoot = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kActivePath = QStringLiteral("/org/freedesktop/NetworkManager/ActiveConnection/1");
const QString kDevicePath = QStringLiteral("/org/freedesktop/NetworkManager/Devices/3");
const QString kAccessPointPath = QStringLiteral("/org/freedesktop/NetworkManager/AccessPoint/7");

// A D-Bus path or interface name cannot contain '|', so different lookups do not fall together in
// one key.
QString key(const QString &path, const QString &interface, const QString &name) {
    return path + QLatin1Char('|') + interface + QLatin1Char('|') + name;
}

using Properties = QHash<QString, QVariant>;

// What NetworkManager shows while the primary connection is of `type` on an access point `ssid`.
Properties primaryOf(const QString &type, const QByteArray &ssid, const QString &accessPoint = kAccessPointPath) {
    // The entries form a chain: each path found is where the next lookup goes, from the root over
    // the active connection and its device to the access point. `accessPoint` changes only what
    // the device points to; the Ssid entry stays under kAccessPointPath.
    return {
        {key(kRoot, QStringLiteral("org.freedesktop.NetworkManager"), QStringLiteral("PrimaryConnection")),
         QVariant::fromValue(QDBusObjectPath(kActivePath))},
        {key(kActivePath, QStringLiteral("org.freedesktop.NetworkManager.Connection.Active"), QStringLiteral("Type")),
         type},
        {key(kActivePath, QStringLiteral("org.freedesktop.NetworkManager.Connection.Active"),
             QStringLiteral("Devices")),
         QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(kDevicePath)})},
        {key(kDevicePath, QStringLiteral("org.freedesktop.NetworkManager.Device.Wireless"),
             QStringLiteral("ActiveAccessPoint")),
         QVariant::fromValue(QDBusObjectPath(accessPoint))},
        {key(kAccessPointPath, QStringLiteral("org.freedesktop.NetworkManager.AccessPoint"), QStringLiteral("Ssid")),
         ssid},
    };
}

// NetworkManager's properties on a private peer-to-peer bus, in a thread of its own. While
// `withhold` is set, calls get no answer until release().
class FakeNetworkManager : public QDBusVirtualObject {
public:
    QString introspect(const QString &) const override { return {}; }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        QMutexLocker locker(&mutex);
        // Counted before the check below, so a test can wait for a call that gets no answer.
        ++calls;
        if (withhold) {
            withheld << message;
            return true;
        }
        // Properties.Get carries the interface name and the property name, in this order.
        const QString wanted =
            key(message.path(), message.arguments().value(0).toString(), message.arguments().value(1).toString());
        // Only Get is served. Anything else, GetAll included, gets an error whose text is the key
        // that was looked for.
        if (message.interface() != QLatin1String("org.freedesktop.DBus.Properties") ||
            message.member() != QLatin1String("Get") || !properties.contains(wanted)) {
            connection.send(message.createErrorReply(QDBusError::UnknownProperty, wanted));
        } else {
            // The D-Bus signature of Get's reply is a variant, so the value needs the QDBusVariant
            // wrapper; sent bare, a string would arrive with another type.
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(properties.value(wanted)))));
        }
        return true;
    }

    // Replaces the whole table, so nothing of an earlier case remains.
    void set(Properties shown) {
        QMutexLocker locker(&mutex);
        properties = std::move(shown);
    }

    QMutex mutex;
    Properties properties;
    bool withhold = false;
    QList<QDBusMessage> withheld;
    std::atomic<int> calls = 0;
};

class WifiNameTest : public velmor::testing::VirtualTimeTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(connection->isConnected()) << connection->lastError().message().toStdString();
        drive.autoAdvance = false; // real bus traffic
        drive.realLimit = std::chrono::milliseconds(5000);
        // The tests use the server's side through bus.peer(), so it has to be there before they
        // begin.
        ASSERT_TRUE(velmor::testing::driveUntil([this] { return bus.peerReady(); }, drive));
        wifiName = std::make_unique<NetworkManagerSsid>([bus = *connection] { return bus; }, QString(),
                                                        [this](const QString &line) { logLines << line; });
    }

    // The object under test goes first, before the base class takes down its own part.
    void TearDown() override {
        wifiName.reset();
        VirtualTimeTest::TearDown();
    }

    // Registering objects and sending late replies is work for the bus's side, so it is handed
    // over instead of being done in the test's thread.
    void onServer(std::function<void()> work) { bus.onServer(std::move(work)); }

    std::optional<QString> ssid() { return velmor::testing::runToEnd(wifiName->current(), drive); }

    FakeNetworkManager fake;
    velmor::testing::PrivateBus bus{QStringLiteral("networkmanager-test"), kRoot, fake, QDBusConnection::SubPath};
    QDBusConnection *connection = &bus.connection();
    std::unique_ptr<NetworkManagerSsid> wifiName;
    QStringList logLines;
    velmor::testing::DriveOptions drive;
};

TEST_F(WifiNameTest, NamesTheWifiNetworkOfThePrimaryConnectionOnly) {
    const QString wireless = QStringLiteral("802-11-wireless");
    Properties noPrimary;
    // NetworkManager shows "/" where there is no object, since D-Bus has no empty object path.
    noPrimary.insert(key(kRoot, QStringLiteral("org.freedesktop.NetworkManager"), QStringLiteral("PrimaryConnection")),
                     QVariant::fromValue(QDBusObjectPath(QStringLiteral("/"))));
    // An SSID is a string of bytes, not text. The three bytes e2 98 95 are the UTF-8 form of
    // U+2615, while e9 and ff are invalid there and each become U+FFFD. The ethernet row keeps a
    // complete chain down to an SSID, so only the connection's type can rule it out.
    const struct {
        const char *name;
        Properties shown;
        std::optional<QString> expected;
    } cases[] = {
        {"wifi", primaryOf(wireless, "Home \xe2\x98\x95"), QStringLiteral("Home \u2615")},
        {"ssid not utf-8", primaryOf(wireless, QByteArray("Caf\xe9\xff", 5)), QStringLiteral("Caf\ufffd\ufffd")},
        {"ethernet", primaryOf(QStringLiteral("802-3-ethernet"), "Home"), std::nullopt},
        {"no primary", noPrimary, std::nullopt},
        {"no access point", primaryOf(wireless, "Home", QStringLiteral("/")), std::nullopt},
    };
    for (const auto &c : cases) {
        fake.set(c.shown);
        EXPECT_EQ(ssid(), c.expected) << c.name;
    }
    EXPECT_EQ(logLines, QStringList()) << "none of these is a failure";
}

TEST_F(WifiNameTest, NoNameWithoutNetworkManagerAndOneLogLinePerOutage) {
    onServer([this] { bus.peer().unregisterObject(kRoot, QDBusConnection::UnregisterTree); });
    EXPECT_EQ(ssid(), std::nullopt);
    // The second question fails like the first but must not add a line.
    EXPECT_EQ(ssid(), std::nullopt);
    ASSERT_EQ(logLines.size(), 1);
    EXPECT_TRUE(logLines.first().startsWith(QStringLiteral("no Wi-Fi name from NetworkManager: ")))
        << logLines.first().toStdString();

    onServer([this] { bus.peer().registerVirtualObject(kRoot, &fake, QDBusConnection::SubPath); });
    fake.set(primaryOf(QStringLiteral("802-11-wireless"), "Home"));
    // This success ends the first outage, so the failure after it is logged anew: one line before
    // plus one makes the two expected below.
    EXPECT_EQ(ssid(), QStringLiteral("Home"));
    fake.set({}); // a property missing: an error as well
    EXPECT_EQ(ssid(), std::nullopt);
    EXPECT_EQ(logLines.size(), 2);

    // A QDBusConnection with a name that was never connected is a disconnected one. The question
    // must still end in nullopt, here without a log function to call.
    NetworkManagerSsid noBus([] { return QDBusConnection(QStringLiteral("never-connected")); }, QString(), nullptr);
    EXPECT_EQ(velmor::testing::runToEnd(noBus.current(), drive), std::nullopt);
}

TEST_F(WifiNameTest, GivesUpOnANetworkManagerThatDoesNotAnswer) {
    fake.set(primaryOf(QStringLiteral("802-11-wireless"), "Home"));
    {
        QMutexLocker locker(&fake.mutex);
        fake.withhold = true;
    }
    // Kept running instead of run to its end, because the clock has to move while the question is
    // open.
    velmor::testing::Started<std::optional<QString>> asked(wifiName->current());
    // The question has to be under way before the clock moves. One call is all that comes, as the
    // next lookup depends on its answer.
    ASSERT_TRUE(velmor::testing::driveUntil([this] { return fake.calls == 1; }, drive));
    // 1999 ms must not end the question and 1 ms more must, which puts the limit at 2000 ms.
    scheduler.advance(std::chrono::milliseconds(1999));
    velmor::testing::flush(drive);
    EXPECT_FALSE(asked.done());
    scheduler.advance(std::chrono::milliseconds(1));
    velmor::testing::flush(drive); // the service's own clock, not the bus's time-out, ends it
    ASSERT_TRUE(asked.done());
    ASSERT_FALSE(asked.failed());
    EXPECT_EQ(asked.value(), std::nullopt);
    EXPECT_EQ(logLines.size(), 1);

    // The late answer goes nowhere; the next question is answered again.
    onServer([this] {
        QMutexLocker locker(&fake.mutex);
        // Cleared under the mutex and before the late replies go out, so that the next question
        // finds a fake that answers.
        fake.withhold = false;
        for (const QDBusMessage &message : std::as_const(fake.withheld)) {
            bus.peer().send(message.createErrorReply(QDBusError::Failed, QStringLiteral("late")));
        }
    });
    // Were a late error taken for the answer to this new question, the result would be nullopt.
    EXPECT_EQ(ssid(), QStringLiteral("Home"));
}

} // namespace
} // namespace velmor::vpn_service
