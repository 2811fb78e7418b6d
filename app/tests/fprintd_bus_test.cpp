// The fingerprint check through the real D-Bus calls, against a stand-in for fprintd on the
// private session bus that scripts/test starts (label keychain).

#include "blocs/auth/auth_cubit_biometric.h"

#include "runtime/errors.h"
#include "testing/virtual_time.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>

#include <gtest/gtest.h>

#include <optional>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using testing::DriveOptions;
using testing::Started;

const QString kService = QStringLiteral("net.reactivated.Fprint");
const QString kRoot = QStringLiteral("/net/reactivated/Fprint");
const QString kManager = QStringLiteral("/net/reactivated/Fprint/Manager");
const QString kDevice = QStringLiteral("/net/reactivated/Fprint/Device/0");
const QString kDeviceInterface = QStringLiteral("net.reactivated.Fprint.Device");

// Real D-Bus traffic with virtual time: time jumps only once the bus has been quiet.
const DriveOptions kDrive{.realQuiet = 100ms, .realLimit = 10s};

// fprintd as its D-Bus API shows it: a manager that names one reader, and the reader with an
// enrolled finger. VerifyStart answers, then the reader reports `outcome` (done) or nothing.
class FakeFprintdService final : public QDBusVirtualObject {
public:
    explicit FakeFprintdService(QDBusConnection bus) : bus_(std::move(bus)) {}

    QString introspect(const QString &) const override { return {}; }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        const QString member = message.member();
        calls << member;
        if (message.path() == kManager && member == QLatin1String("GetDefaultDevice")) {
            return connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(kDevice))));
        }
        if (message.path() != kDevice) {
            return false;
        }
        if (member == QLatin1String("ListEnrolledFingers")) {
            return connection.send(message.createReply(QStringList{QStringLiteral("right-index-finger")}));
        }
        if (refused.contains(member)) {
            return connection.send(message.createErrorReply(QStringLiteral("net.reactivated.Fprint.Error.Internal"),
                                                            QStringLiteral("refused")));
        }
        connection.send(message.createReply());
        if (member == QLatin1String("VerifyStart") && outcome) {
            QDBusMessage status = QDBusMessage::createSignal(kDevice, kDeviceInterface, QStringLiteral("VerifyStatus"));
            status << *outcome << true;
            bus_.send(status);
        }
        return true;
    }

    QStringList calls;
    QStringList refused;            // methods that answer with an error
    std::optional<QString> outcome; // none: the reader never reports
private:
    QDBusConnection bus_;
};

class FprintdBusTest : public testing::VirtualTimeTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(client.isConnected()) << "needs the private session bus of scripts/keychain-session.sh";
        ASSERT_TRUE(served.isConnected());
        ASSERT_TRUE(served.registerService(kService));
        ASSERT_TRUE(served.registerVirtualObject(kRoot, &fprintd, QDBusConnection::SubPath));
    }
    void TearDown() override {
        VirtualTimeTest::TearDown();
        served.unregisterObject(kRoot, QDBusConnection::UnregisterTree);
        served.unregisterService(kService);
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-fprintd"));
    }

    // The check's result, the code of the platform error it failed with, or "hung".
    QString check() {
        FprintdBiometricAuthenticator authenticator(FprintdBus::on(client), QStringLiteral("ada"));
        try {
            return testing::runToEnd(authenticator.authenticate(QStringLiteral("Unlock")), kDrive)
                       ? QStringLiteral("match")
                       : QStringLiteral("no match");
        } catch (const runtime::PlatformError &error) {
            return QStringLiteral("!") + error.code();
        } catch (const testing::DriveTimeout &) {
            return QStringLiteral("hung");
        }
    }

    QDBusConnection client = QDBusConnection::sessionBus();
    QDBusConnection served = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-fprintd"));
    FakeFprintdService fprintd{served};
};

TEST_F(FprintdBusTest, TheReaderIsReleasedOnEveryWayOut) {
    struct Case {
        const char *label;
        std::optional<QString> outcome;
        QStringList refused;
        QString result;
        QStringList deviceCalls;
        runtime::Duration takes;
    };
    const QStringList whole{QStringLiteral("Claim"), QStringLiteral("VerifyStart"), QStringLiteral("VerifyStop"),
                            QStringLiteral("Release")};
    const std::vector<Case> cases = {
        {"a finger that matches", QStringLiteral("verify-match"), {}, QStringLiteral("match"), whole, 0ms},
        {"a finger that does not", QStringLiteral("verify-no-match"), {}, QStringLiteral("no match"), whole, 0ms},
        {"a reader that never reports", std::nullopt, {}, QStringLiteral("!TimedOut"), whole,
         FprintdBus::kVerifyLimit},
        {"a verification the reader refuses", std::nullopt, {QStringLiteral("VerifyStart")},
         QStringLiteral("!net.reactivated.Fprint.Error.Internal"),
         {QStringLiteral("Claim"), QStringLiteral("VerifyStart"), QStringLiteral("Release")}, 0ms},
        {"a reader another program holds", std::nullopt, {QStringLiteral("Claim")},
         QStringLiteral("!net.reactivated.Fprint.Error.Internal"), {QStringLiteral("Claim")}, 0ms},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        fprintd.calls.clear();
        fprintd.outcome = c.outcome;
        fprintd.refused = c.refused;
        const auto began = scheduler.monotonic();
        EXPECT_EQ(check(), c.result);
        EXPECT_EQ(scheduler.monotonic() - began, c.takes);
        QStringList deviceCalls = fprintd.calls;
        deviceCalls.removeAll(QStringLiteral("GetDefaultDevice"));
        deviceCalls.removeAll(QStringLiteral("ListEnrolledFingers"));
        EXPECT_EQ(deviceCalls, c.deviceCalls);
    }
}

} // namespace
} // namespace velmor
