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
#include <QHash>

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using testing::DriveOptions;
using testing::Started;

// Drives the authenticator over a real bus while a fake service on a second connection plays the
// reader. Each test sets what the fake reports or refuses, runs check(), and compares the outcome
// with the method calls the fake recorded. The scheduler's time is virtual, so limits and
// cancellations of several seconds pass without a real wait, while the bus messages themselves
// take real time. The paths and names below have to match what the client calls, or the fake never
// sees the message.
const QString kService = QStringLiteral("net.reactivated.Fprint");
const QString kRoot = QStringLiteral("/net/reactivated/Fprint");
const QString kManager = QStringLiteral("/net/reactivated/Fprint/Manager");
const QString kDevice = QStringLiteral("/net/reactivated/Fprint/Device/0");
const QString kDeviceInterface = QStringLiteral("net.reactivated.Fprint.Device");

// Real D-Bus traffic with virtual time: time jumps only once the bus has been quiet.
const DriveOptions kDrive{.realQuiet = 100ms, .realLimit = 10s};

// Ends with a dot so that a short name can be appended: "NoSuchDevice" becomes
// "net.reactivated.Fprint.Error.NoSuchDevice".
const QString kError = QStringLiteral("net.reactivated.Fprint.Error.");

// fprintd as its D-Bus API shows it: a manager that names the reader (NoSuchDevice without one),
// the reader listing the enrolled fingers (NoEnrolledPrints without any). After VerifyStart
// answers, the reader sends VerifyFingerSelected and then `statuses`, each a VerifyStatus signal
// (result, done); none with done means the reader waits for a finger.
class FakeFprintdService final : public QDBusVirtualObject {
public:
    explicit FakeFprintdService(QDBusConnection bus) : bus_(std::move(bus)) {}

    QString introspect(const QString &) const override { return {}; }

    // Returning true tells QtDBus that the call was answered here; false leaves it unhandled, and
    // the library replies with an error of its own.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        const QString member = message.member();
        // Recorded before anything is decided, so refused calls appear in the list too.
        calls << member;
        const auto fail = [&](const char *name) {
            return connection.send(message.createErrorReply(kError + QLatin1String(name), QStringLiteral("refused")));
        };
        if (message.path() == kManager && member == QLatin1String("GetDefaultDevice")) {
            if (!reader) {
                return fail("NoSuchDevice");
            }
            return connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(kDevice))));
        }
        if (message.path() != kDevice) {
            return false;
        }
        // VerifyStart enters this branch only without enrolled fingers, so it can get the error
        // but never the finger list. With fingers enrolled it falls through to the lookup and the
        // plain reply below.
        if (member == QLatin1String("ListEnrolledFingers") || (member == QLatin1String("VerifyStart") && !enrolled)) {
            if (!enrolled) {
                return fail("NoEnrolledPrints");
            }
            return connection.send(message.createReply(QStringList{QStringLiteral("right-index-finger")}));
        }
        // Checked before the plain reply, so a refused VerifyStart sends no signals. An entry of
        // "Claim" to "AlreadyInUse" answers Claim with that fprintd error.
        if (const auto refusal = refused.constFind(member); refusal != refused.cend()) {
            return connection.send(message.createErrorReply(kError + *refusal, QStringLiteral("refused")));
        }
        // The empty reply has to leave before the signals, so that the client sees VerifyStart
        // succeed before any status arrives.
        connection.send(message.createReply());
        if (member == QLatin1String("VerifyStart")) {
            signal(QStringLiteral("VerifyFingerSelected"), {QStringLiteral("any")});
            // Sent in list order and without pauses. An empty list sends nothing, which leaves the
            // client waiting until its own limit or a cancel.
            for (const auto &[result, done] : statuses) {
                signal(QStringLiteral("VerifyStatus"), {result, done});
            }
        }
        return true;
    }

    QStringList calls;
    bool reader = true;
    bool enrolled = true;
    QHash<QString, QString> refused; // method -> the fprintd error it answers with
    std::vector<std::pair<QString, bool>> statuses;

private:
    void signal(const QString &name, const QVariantList &arguments) {
        QDBusMessage status = QDBusMessage::createSignal(kDevice, kDeviceInterface, name);
        status.setArguments(arguments);
        bus_.send(status);
    }

    QDBusConnection bus_;
};

class FprintdBusTest : public testing::VirtualTimeTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(client.isConnected()) << "needs the private session bus of scripts/keychain-session.sh";
        ASSERT_TRUE(served.isConnected());
        ASSERT_TRUE(served.registerService(kService));
        // SubPath routes calls for every path below the root to this one object, so it serves both
        // the manager and the device and tells them apart by message.path().
        ASSERT_TRUE(served.registerVirtualObject(kRoot, &fprintd, QDBusConnection::SubPath));
    }
    void TearDown() override {
        // The base class finishes while the fake is still registered; only then are the object,
        // the service name and the connection given up, so the next test can register them again.
        VirtualTimeTest::TearDown();
        served.unregisterObject(kRoot, QDBusConnection::UnregisterTree);
        served.unregisterService(kService);
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-fprintd"));
    }

    // The check as the screens run it: its outcome, or nothing when it hung.
    std::optional<BiometricOutcome> check(std::optional<runtime::Duration> cancelAfter = std::nullopt) {
        const auto prompt = std::make_shared<BiometricPrompt>(
            std::make_shared<FprintdBiometricAuthenticator>(FprintdBus::on(client), QStringLiteral("ada")));
        runtime::Timer cancelling;
        // The delay runs on the virtual scheduler, and the timer is held outside this block so
        // that it lasts as long as the check. The callback shares ownership of the prompt.
        if (cancelAfter) {
            cancelling = scheduler.schedule(*cancelAfter, [prompt] { prompt->cancel(); });
        }
        try {
            return testing::runToEnd(prompt->check(QStringLiteral("Unlock")), kDrive).outcome;
        } catch (const testing::DriveTimeout &) {
            // A drive that runs out of real time becomes an empty result, which no expected
            // outcome equals. It is not the same as BiometricOutcome::timedOut, which the
            // authenticator itself reports.
            return std::nullopt;
        }
    }
    // Leaves out the two lookups, so the expected lists hold only calls that claim, use or release
    // the reader.
    QStringList deviceCalls() const {
        QStringList calls = fprintd.calls;
        calls.removeAll(QStringLiteral("GetDefaultDevice"));
        calls.removeAll(QStringLiteral("ListEnrolledFingers"));
        return calls;
    }

    QDBusConnection client = QDBusConnection::sessionBus();
    // A separate named connection, so that calls between client and fake travel through the bus
    // instead of staying within one connection.
    QDBusConnection served = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-fprintd"));
    // Has to follow `served`, which it copies on construction; members are initialised in the
    // order they are declared.
    FakeFprintdService fprintd{served};
};

TEST_F(FprintdBusTest, EachEndingIsToldApartAndTheReaderIsReleasedOnEveryWayOut) {
    using O = BiometricOutcome;
    using Statuses = std::vector<std::pair<QString, bool>>;
    struct Case {
        const char *label;
        Statuses statuses;
        QHash<QString, QString> refused;
        O outcome;
        QStringList deviceCalls;
        // Virtual time from start to outcome. 0ms means the answer came from bus traffic alone,
        // without waiting for a timer.
        runtime::Duration takes;
        std::optional<runtime::Duration> cancelAfter = std::nullopt;
    };
    // What was begun decides what is undone. A verification that started is stopped and then
    // released, a refused start is only released, and a refused claim leaves nothing to release.
    const QStringList whole{QStringLiteral("Claim"), QStringLiteral("VerifyStart"), QStringLiteral("VerifyStop"),
                            QStringLiteral("Release")};
    const QStringList refusedStart{QStringLiteral("Claim"), QStringLiteral("VerifyStart"), QStringLiteral("Release")};
    const std::vector<Case> cases = {
        {"a finger that matches", {{"verify-match", true}}, {}, O::matched, whole, 0ms},
        {"a finger that does not", {{"verify-no-match", true}}, {}, O::noMatch, whole, 0ms},
        {"a retry, then a match", {{"verify-retry-scan", false}, {"verify-match", true}}, {}, O::matched, whole, 0ms},
        {"a reader that errs", {{"verify-unknown-error", true}}, {}, O::failed, whole, 0ms},
        {"a reader unplugged mid-way", {{"verify-disconnected", true}}, {}, O::noReader, whole, 0ms},
        {"a reader that never reports", {}, {}, O::timedOut, whole, FprintdBus::kVerifyLimit},
        {"a person who cancels", {{"verify-finger-not-centered", false}}, {}, O::cancelled, whole, 5s, 5s},
        {"a verification the reader refuses", {}, {{"VerifyStart", "Internal"}}, O::failed, refusedStart, 0ms},
        {"a reader another program holds", {}, {{"Claim", "AlreadyInUse"}}, O::failed, {"Claim"}, 0ms},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        fprintd.calls.clear();
        fprintd.statuses = c.statuses;
        fprintd.refused = c.refused;
        const auto began = scheduler.monotonic();
        EXPECT_EQ(check(c.cancelAfter), c.outcome);
        // The silent reader ends exactly at kVerifyLimit and the cancelled check at 5s, so a limit
        // that fired early or late would show here.
        EXPECT_EQ(scheduler.monotonic() - began, c.takes);
        EXPECT_EQ(deviceCalls(), c.deviceCalls);
    }
}

TEST_F(FprintdBusTest, WithoutAReaderOrAnEnrolledFingerTheReaderIsNeverClaimed) {
    // A finger that would match, so a check that wrongly went on to verification would report
    // `matched`.
    fprintd.statuses = {{"verify-match", true}};
    fprintd.enrolled = false;
    EXPECT_EQ(check(), BiometricOutcome::noEnrolledFinger);
    // Enrolled is still false, so this also shows the order of the lookups: the missing reader is
    // reported before the missing finger.
    fprintd.reader = false;
    EXPECT_EQ(check(), BiometricOutcome::noReader);
    // Covers both checks, because the recorded calls are not cleared between them.
    EXPECT_EQ(deviceCalls(), QStringList{});
}

} // namespace
} // namespace velmor
