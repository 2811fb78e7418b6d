/*
 * Runs SingleInstance against a bus daemon that each fixture test gets for itself. Client objects
 * stand in for running programs, each with its own connection; claim() settles who owns the name,
 * and the bus is then asked for the owner. A later start that has to be answered claims on a
 * second thread while the test's thread drives the event loop, because the first instance is
 * served there. The test of a hung owner leaves that loop idle on purpose.
 */
#include "main_window.h"
#include "single_instance.h"

#include "testing/qt_printers.h"
#include "testing/session_bus_daemon.h"
#include "testing/test_driver.h"

#include <QApplication>
#include <QDBusConnectionInterface>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

using velmor::host::MainWindow;
using velmor::host::SingleInstance;
using Outcome = velmor::host::SingleInstance::Outcome;

namespace {

const QString kName = QStringLiteral("com.velmorvpn.Test");

// One client connection to the test's bus, as one running program has.
class Client {
public:
    // The label is Qt's name for the connection. It must differ among clients alive at the same
    // time, since connectToBus returns the existing connection for a name already in use.
    Client(const QString &address, const QString &label) : label_(label) {
        connection_.emplace(QDBusConnection::connectToBus(address, label));
    }
    ~Client() { leave(); }
    // The process ends: the bus drops its names.
    void leave() {
        // The handle goes before the disconnect because a QDBusConnection object is itself a
        // reference that keeps the connection open. The emptied optional also makes a second call
        // do nothing, so the destructor may follow an explicit leave().
        if (connection_) {
            connection_.reset();
            QDBusConnection::disconnectFromBus(label_);
        }
    }
    // Dereferences the optional, so it must not be called after leave().
    QDBusConnection &bus() { return *connection_; }

private:
    QString label_;
    std::optional<QDBusConnection> connection_;
};

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(daemon.address().isEmpty()) << "dbus-daemon did not start"; }

    // Asks the bus synchronously; the reply is the owner's unique connection name, the same form
    // that baseService() returns.
    QString ownerOf(Client &observer) { return observer.bus().interface()->serviceOwner(kName).value(); }

    // A later start claims on a thread of its own while this thread serves the first one.
    SingleInstance::Claim claimElsewhere(const QString &label) {
        std::optional<SingleInstance::Claim> claim;
        std::atomic<bool> done = false;
        std::thread start([&] {
            Client client(daemon.address(), label);
            SingleInstance second(client.bus(), kName, [] { ADD_FAILURE() << "the later start was activated"; });
            claim = second.claim();
            // Set last, once claim has its value. The two locals above are destroyed after this,
            // so the join also waits for their teardown.
            done = true;
        });
        const bool finished = velmor::testing::driveUntil([&] { return done.load(); });
        // Joined even when driveUntil gave up, because destroying a joinable std::thread would
        // terminate the test program.
        start.join();
        EXPECT_TRUE(finished);
        // A missing result becomes Unguarded, which no caller of this helper expects, so it cannot
        // pass for a success.
        return claim.value_or(SingleInstance::Claim{Outcome::Unguarded, QStringLiteral("no result")});
    }

    velmor::testing::SessionBusDaemon daemon;
};

} // namespace

TEST_F(SingleInstanceTest, FirstStartOwnsTheName) {
    Client first(daemon.address(), QStringLiteral("first"));
    Client observer(daemon.address(), QStringLiteral("observer"));
    SingleInstance instance(first.bus(), kName, [] {});

    const auto claim = instance.claim();

    EXPECT_EQ(claim.outcome, Outcome::First) << claim.detail.toStdString();
    EXPECT_EQ(ownerOf(observer), first.bus().baseService());
}

TEST_F(SingleInstanceTest, SecondStartBringsTheFirstWindowForwardAndEnds) {
    Client first(daemon.address(), QStringLiteral("first"));
    Client observer(daemon.address(), QStringLiteral("observer"));
    MainWindow window;
    int activations = 0;
    // Runs on this thread while claimElsewhere drives the loop, so the plain counter and the
    // window need no locking.
    SingleInstance instance(first.bus(), kName, [&] {
        ++activations;
        window.bringToFront();
    });
    ASSERT_EQ(instance.claim().outcome, Outcome::First);
    ASSERT_FALSE(window.isVisible());

    const auto claim = claimElsewhere(QStringLiteral("second"));

    EXPECT_EQ(claim.outcome, Outcome::Activated) << claim.detail.toStdString();
    EXPECT_EQ(activations, 1);
    EXPECT_TRUE(window.isVisible());
    // The window system grants activation asynchronously, so this is waited for, unlike
    // visibility.
    EXPECT_TRUE(velmor::testing::driveUntil([&] { return QApplication::activeWindow() == &window; }));
    EXPECT_EQ(ownerOf(observer), first.bus().baseService());

    // And again: every later start is answered.
    EXPECT_EQ(claimElsewhere(QStringLiteral("third")).outcome, Outcome::Activated);
    EXPECT_EQ(activations, 2);
}

TEST_F(SingleInstanceTest, NameIsFreeAgainOnceTheFirstEnds) {
    Client observer(daemon.address(), QStringLiteral("observer"));
    {
        Client first(daemon.address(), QStringLiteral("first"));
        SingleInstance instance(first.bus(), kName, [] {});
        ASSERT_EQ(instance.claim().outcome, Outcome::First);
        first.leave(); // the process ends without tidying up
    }
    Client next(daemon.address(), QStringLiteral("next"));
    SingleInstance instance(next.bus(), kName, [] {});

    EXPECT_EQ(instance.claim().outcome, Outcome::First);
    // A bus does not hand out a unique name twice, so this comparison tells the new owner from the
    // one that left.
    EXPECT_EQ(ownerOf(observer), next.bus().baseService());
}

TEST_F(SingleInstanceTest, OwnerThatDoesNotAnswerEndsTheLaterStartWithAReason) {
    struct Case {
        const char *name;
        bool exportsTheObject;
    };
    // Without the object the call fails at once; with it, this thread is busy below and the
    // owner cannot answer, as a hung program would not.
    for (const Case c : {Case{"another program holds the name", false}, Case{"the owner is hung", true}}) {
        SCOPED_TRACE(c.name);
        Client owner(daemon.address(), QStringLiteral("owner"));
        // Declared after owner, so it is destroyed before the connection it was given.
        std::optional<SingleInstance> hung;
        if (c.exportsTheObject) {
            hung.emplace(owner.bus(), kName, [] {});
            ASSERT_EQ(hung->claim().outcome, Outcome::First);
        } else {
            ASSERT_EQ(owner.bus().interface()->registerService(kName).value(),
                      QDBusConnectionInterface::ServiceRegistered);
        }
        Client later(daemon.address(), QStringLiteral("later"));
        SingleInstance instance(later.bus(), kName, [] {});

        const auto claim = instance.claim(std::chrono::milliseconds(300));

        EXPECT_EQ(claim.outcome, Outcome::NoAnswer);
        EXPECT_TRUE(claim.detail.contains(QStringLiteral("does not answer"))) << claim.detail.toStdString();
        // Both clients live in this test program, so the process the message names as the owner is
        // the test itself.
        EXPECT_TRUE(claim.detail.contains(QString::number(QCoreApplication::applicationPid())))
            << claim.detail.toStdString();
        // The later start left nothing behind on the bus.
        EXPECT_EQ(owner.bus().interface()->serviceOwner(kName).value(), owner.bus().baseService());
    }
}

TEST_F(SingleInstanceTest, RunsUnguardedWithoutASessionBus) {
    QDBusConnection none =
        QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), QStringLiteral("none"));
    SingleInstance instance(none, kName, [] {});

    const auto claim = instance.claim();

    EXPECT_EQ(claim.outcome, Outcome::Unguarded);
    EXPECT_TRUE(claim.detail.contains(QStringLiteral("no session bus"))) << claim.detail.toStdString();
    QDBusConnection::disconnectFromBus(QStringLiteral("none"));
}

TEST(SingleInstance, ObjectPathFollowsTheName) {
    EXPECT_EQ(SingleInstance::objectPath(QStringLiteral("com.velmorvpn.VelmorVPN")),
              QStringLiteral("/com/velmorvpn/VelmorVPN"));
    // Bus names may contain hyphens but object path elements may not, so my-app becomes my_app
    // while the dots turn into slashes.
    EXPECT_EQ(SingleInstance::objectPath(QStringLiteral("org.example.my-app")), QStringLiteral("/org/example/my_app"));
}
