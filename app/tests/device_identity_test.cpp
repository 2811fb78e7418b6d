/*
 * Checks how the device identity is established, stored and compared, and how Linux machine files
 * become a device description. The fixture tests replace the static describeDevice hook, so a load
 * runs from current() through a fake describer and the fake preference store to a DeviceIdentity,
 * all in virtual time. The hook and the cached load are shared by the whole process, so
 * resetForTesting has to come before a load that should start afresh, and the fixture puts the
 * original hook back. The plain tests call the comparison and Linux helpers directly and need no
 * such setup.
 */
#include "services/device_identity_service.h"

#include "runtime/errors.h"
#include "support/fake_stores.h"
#include "testing/console_capture.h"
#include "testing/state_error_of.h"
#include "testing/test_driver.h"
#include "testing/virtual_time.h"
#include "util/log.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using runtime::Duration;
using runtime::Task;
using testing::ConsoleCapture;
using testing::stateErrorOf;

// The third group opens with the version digit 4, the fourth with 8, 9, a or b, the hex digits
// whose top two bits are the variant 10. Upper-case digits do not match.
const QRegularExpression
    kUuidV4(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));

// The description is taken by value because the coroutine frame then owns it; a reference could
// dangle once the task is suspended. With a zero delay the sleep is skipped, so no virtual time
// has to pass.
Task<DeviceDescription> answerAfter(DeviceDescription description, Duration delay) {
    if (delay > Duration::zero()) {
        co_await runtime::Scheduler::instance().sleep(delay);
    }
    co_return description;
}

Task<DeviceDescription> failAfter(Duration delay) {
    co_await runtime::Scheduler::instance().sleep(delay);
    throw runtime::PlatformError(QStringLiteral("unavailable"), QStringLiteral("no device details"));
}

// Wraps the future that current() returns in a task, the form that runToEnd and Started are given
// here.
Task<DeviceIdentity> await(runtime::Future<DeviceIdentity> future) {
    co_return co_await future;
}

class DeviceIdentityTest : public testing::VirtualTimeTest {
protected:
    void SetUp() override { DeviceIdentityService::resetForTesting(); }
    // The hook installed by describeAs captures this, so it must be replaced before the fixture
    // dies; a later load would otherwise count into a destroyed object.
    void TearDown() override {
        DeviceIdentityService::describeDevice = savedDescriber_;
        DeviceIdentityService::resetForTesting();
        VirtualTimeTest::TearDown();
    }

    void describeAs(DeviceDescription description, Duration delay = Duration::zero()) {
        DeviceIdentityService::describeDevice = [this, description, delay] {
            ++describeCalls;
            return answerAfter(description, delay);
        };
    }

    DeviceIdentity load() { return testing::runToEnd(await(DeviceIdentityService::current())); }

    testing::FakePreferenceStore preferences;
    int describeCalls = 0;

private:
    DeviceIdentityService::Describer savedDescriber_ = DeviceIdentityService::describeDevice;
};

// A stored id is kept, trimmed, unless it is blank or a legacy placeholder. A placeholder moves to
// the previous id, replacing an older one, and a new id is chosen: the trimmed system id, or a
// random UUID when that is missing, blank or itself a placeholder. So " linux-device " with "
// sys-guid " ends as sys-guid, with linux-device as the previous id.
TEST_F(DeviceIdentityTest, ReplacesMissingOrLegacyIdsAndKeepsOthers) {
    struct Case {
        const char *label;
        std::optional<QString> stored;
        std::optional<QString> storedPrevious;
        std::optional<QString> systemId;
        QString expectedId; // "v4" for a fresh random UUID
        std::optional<QString> expectedPrevious;
        // Order matters: the previous id is written before the new one. If the process stopped
        // between the two writes, the placeholder would still be in device_uuid and the next load
        // could repeat the move; the other way round it would be lost.
        QStringList expectedWrites;
    };
    const std::vector<Case> cases = {
        {"legacy id moves to previous",
         "macos-device",
         std::nullopt,
         "sys-guid",
         "sys-guid",
         "macos-device",
         {"set previous_device_uuid=macos-device", "set device_uuid=sys-guid"}},
        {"legacy id replaces an older previous id",
         " linux-device ",
         "old-id",
         " sys-guid ",
         "sys-guid",
         "linux-device",
         {"set previous_device_uuid=linux-device", "set device_uuid=sys-guid"}},
        {"blank id, no system id", " ", std::nullopt, std::nullopt, "v4", std::nullopt, {"set device_uuid=v4"}},
        {"absent id, blank system id", std::nullopt, std::nullopt, "  ", "v4", std::nullopt, {"set device_uuid=v4"}},
        {"placeholder from the platform is not kept",
         std::nullopt,
         std::nullopt,
         "fallback-device",
         "v4",
         std::nullopt,
         {"set device_uuid=v4"}},
        {"stored id kept, trimmed", " abc-123 ", "prev-1", "sys-guid", "abc-123", "prev-1", {}},
        {"legacy match is case-sensitive", "MacOS-Device", std::nullopt, "sys-guid", "MacOS-Device", std::nullopt, {}},
        {"blank previous id counts as none", "abc-123", " ", std::nullopt, "abc-123", std::nullopt, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Without this the second row would get the identity cached by the first, and its stored
        // values would not be looked at.
        DeviceIdentityService::resetForTesting();
        preferences.values.clear();
        preferences.operations.clear();
        if (c.stored) {
            preferences.values.insert(QStringLiteral("device_uuid"), *c.stored);
        }
        if (c.storedPrevious) {
            preferences.values.insert(QStringLiteral("previous_device_uuid"), *c.storedPrevious);
        }
        describeAs({QStringLiteral("Model"), DeviceType::desktop, c.systemId});

        const DeviceIdentity identity = load();

        QStringList writes = preferences.operations;
        // A random id differs on each run, so it is checked by its shape and then replaced by "v4"
        // in the copied log, which makes the writes comparable with the table.
        if (c.expectedId == QLatin1String("v4")) {
            EXPECT_TRUE(kUuidV4.match(identity.deviceUuid()).hasMatch()) << identity.deviceUuid().toStdString();
            writes.replaceInStrings(identity.deviceUuid(), QStringLiteral("v4"));
        } else {
            EXPECT_EQ(identity.deviceUuid(), c.expectedId);
        }
        EXPECT_EQ(identity.previousDeviceUuid(), c.expectedPrevious);
        EXPECT_EQ(writes, c.expectedWrites);
        // Trimmed before comparing because a kept id is not written back: " abc-123 " stays padded
        // in the store while the identity holds "abc-123".
        EXPECT_EQ(preferences.getString(QStringLiteral("device_uuid"))->trimmed(), identity.deviceUuid());
    }
}

// A describer that throws does not fail the load: the name becomes "Device", the type phone, and
// with no system id to use the device id is a random UUID.
TEST_F(DeviceIdentityTest, UnreadableDeviceDetailsFallBackAndAreLogged) {
    DeviceIdentityService::describeDevice = [] { return failAfter(10ms); };
    // Has to exist before the load, because the line is logged while the load runs.
    ConsoleCapture console;

    const DeviceIdentity identity = load();

    EXPECT_EQ(identity.deviceName(), QStringLiteral("Device"));
    EXPECT_EQ(identity.deviceType(), DeviceType::phone);
    EXPECT_EQ(deviceTypeName(identity.deviceType()), QStringLiteral("phone"));
    EXPECT_TRUE(kUuidV4.match(identity.deviceUuid()).hasMatch());
    EXPECT_TRUE(console.lines().contains(log::lineOf(QStringLiteral("DeviceIdentityService"),
                                                     QStringLiteral("Could not read device details"),
                                                     QStringLiteral("unavailable: no device details"))))
        << console.lines().join(QLatin1Char('\n')).toStdString();
}

TEST_F(DeviceIdentityTest, CutsTheNameTo64UnitsWithoutSplittingACharacter) {
    const QString ascii70 = QString(70, QLatin1Char('x'));
    const QString clef = QStringLiteral("\U0001D11E"); // two UTF-16 units
    struct Case {
        const char *label;
        QString name;
        QString expected;
    };
    // The limit counts UTF-16 units. After 63 letters the clef takes units 64 and 65, so the cut
    // moves back to 63 instead of leaving half a pair. After 62 letters it takes units 63 and 64
    // and is kept whole.
    const std::vector<Case> cases = {
        {"70 characters", ascii70, ascii70.left(64)},
        {"exactly 64", ascii70.left(64), ascii70.left(64)},
        {"pair across the cut", QString(63, QLatin1Char('a')) + clef + QStringLiteral("b"),
         QString(63, QLatin1Char('a'))},
        {"pair just inside the cut", QString(62, QLatin1Char('a')) + clef + QStringLiteral("bc"),
         QString(62, QLatin1Char('a')) + clef},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        DeviceIdentityService::resetForTesting();
        // The store is not cleared between rows: the first row saves "id", later ones keep it, and
        // the name is still read afresh after the reset.
        describeAs({c.name, DeviceType::desktop, QStringLiteral("id")});
        EXPECT_EQ(load().deviceName(), c.expected);
    }
}

TEST_F(DeviceIdentityTest, ConcurrentCallersShareOneLoadThatStaysCached) {
    describeAs({QStringLiteral("Model"), DeviceType::desktop, QStringLiteral("sys-guid")}, 100ms);

    testing::Started<DeviceIdentity> first(await(DeviceIdentityService::current()));
    // Must stay below the 100 ms the describer takes, so that the second caller arrives while the
    // first load is still pending; after that it would test the cache instead.
    scheduler.advance(50ms);
    testing::Started<DeviceIdentity> second(await(DeviceIdentityService::current()));
    ASSERT_TRUE(testing::driveUntil([&] { return first.done() && second.done(); }));

    EXPECT_EQ(describeCalls, 1);
    ASSERT_FALSE(first.failed());
    ASSERT_FALSE(second.failed());
    EXPECT_EQ(first.value(), second.value());
    EXPECT_EQ(load(), first.value());
    EXPECT_EQ(describeCalls, 1);
    // The one write is device_uuid; there was no placeholder to move, and neither the second
    // caller nor the later load writes again.
    EXPECT_EQ(preferences.operations.size(), 1);
}

// A failed load reaches the callers that share it but is not cached. Hence three describer calls
// at the end: one for the first two callers together, one for the third, and one for the load that
// succeeds.
TEST_F(DeviceIdentityTest, RefusedWriteFailsEveryWaiterAndTheNextCallRetries) {
    describeAs({QStringLiteral("Model"), DeviceType::desktop, QStringLiteral("sys-guid")}, 100ms);
    // A placeholder makes the load need a new id. As the write of that id fails, the placeholder
    // stays stored, and the last load can still move it to the previous id.
    preferences.values.insert(QStringLiteral("device_uuid"), QStringLiteral("unknown-device"));
    preferences.refusedKeys.insert(QStringLiteral("device_uuid"));

    testing::Started<DeviceIdentity> first(await(DeviceIdentityService::current()));
    testing::Started<DeviceIdentity> second(await(DeviceIdentityService::current()));
    ASSERT_TRUE(testing::driveUntil([&] { return first.done() && second.done(); }));
    EXPECT_EQ(stateErrorOf(first), QStringLiteral("Could not save the device id."));
    EXPECT_EQ(stateErrorOf(second), QStringLiteral("Could not save the device id."));

    // A store that throws counts as not saved too.
    preferences.refusedKeys.clear();
    preferences.failingKeys.insert(QStringLiteral("device_uuid"));
    testing::Started<DeviceIdentity> third(await(DeviceIdentityService::current()));
    ASSERT_TRUE(testing::driveUntil([&] { return third.done(); }));
    EXPECT_EQ(stateErrorOf(third), QStringLiteral("Could not save the device id."));

    preferences.failingKeys.clear();
    const DeviceIdentity identity = load();
    EXPECT_EQ(describeCalls, 3);
    EXPECT_EQ(identity.deviceUuid(), QStringLiteral("sys-guid"));
    EXPECT_EQ(identity.previousDeviceUuid(), QStringLiteral("unknown-device"));
}

// Ids are compared whole, after trimming and without regard to case, and the answer is the
// lower-case form: " ABC-1 " gives "abc-1". The device's own id wins wherever it stands in the
// list; the previous id counts just while adopted is false. Null, empty and blank entries are
// passed over.
TEST(DeviceIdentityListedIdTest, FindsThisDeviceAmongTheListedIds) {
    const DeviceIdentity identity(QStringLiteral("AbC-1"), QStringLiteral("Old-2"), QStringLiteral("Model"),
                                  DeviceType::desktop);
    const DeviceIdentity withoutPrevious(QStringLiteral("abc-1"), std::nullopt, QStringLiteral("Model"),
                                         DeviceType::desktop);
    struct Case {
        const char *label;
        // Points at the two locals above, which must outlive the table.
        const DeviceIdentity *identity;
        std::vector<std::optional<QString>> ids;
        bool adopted;
        std::optional<QString> expected;
    };
    const std::vector<Case> cases = {
        {"own id, upper case and padded, among blanks",
         &identity,
         {QStringLiteral(" ABC-1 "), QString(), std::nullopt, QStringLiteral("   ")},
         false,
         QStringLiteral("abc-1")},
        {"own id wins over the previous one",
         &identity,
         {QStringLiteral("old-2"), QStringLiteral("abc-1")},
         false,
         QStringLiteral("abc-1")},
        {"own id counts even when adopted", &identity, {QStringLiteral("ABC-1")}, true, QStringLiteral("abc-1")},
        {"only the previous id", &identity, {QStringLiteral(" OLD-2")}, false, QStringLiteral("old-2")},
        {"previous id after adoption", &identity, {QStringLiteral("old-2")}, true, std::nullopt},
        {"no previous id to match", &withoutPrevious, {QStringLiteral("old-2")}, false, std::nullopt},
        {"nothing listed", &identity, {}, false, std::nullopt},
        {"no partial match", &identity, {QStringLiteral("abc-10"), QStringLiteral("abc")}, false, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.identity->listedIdIn(c.ids, c.adopted), c.expected);
    }
}

// The check itself neither trims nor folds case, so " linux-device" is not a match. A caller has
// to trim first, as the load does when it treats a stored " linux-device " as legacy.
TEST(DeviceIdentityLegacyTest, RecognisesOnlyTheExactPlaceholders) {
    for (const char *id : {"ios-device", "linux-device", "macos-device", "unknown-device", "fallback-device"}) {
        EXPECT_TRUE(DeviceIdentityService::isLegacyId(QString::fromLatin1(id))) << id;
    }
    for (const char *id : {"", "Linux-Device", " linux-device", "windows-device", "device"}) {
        EXPECT_FALSE(DeviceIdentityService::isLegacyId(QString::fromLatin1(id))) << id;
    }
}

TEST(LinuxDeviceDescriberTest, DerivesAnAppSpecificIdFromTheMachineId) {
    const QString machineId = QStringLiteral("2229dddb5e1a426f83a77bb0b47ad1af");
    // HMAC-SHA-256 computed with openssl, keyed by the machine id over our application id,
    // then the version and variant bits set.
    const QString expected = QStringLiteral("aa6c2e1a-313b-486c-8aab-3671ece8c6db");

    const auto derived = LinuxDeviceDescriber::appSpecificId(machineId);
    ASSERT_TRUE(derived.has_value());
    EXPECT_EQ(*derived, expected);
    EXPECT_TRUE(kUuidV4.match(*derived).hasMatch());
    EXPECT_NE(QString(*derived).remove(QLatin1Char('-')), machineId);
    // Case and surrounding blanks are normalised before hashing, so the newline that ends the
    // machine-id file does not change the result.
    EXPECT_EQ(LinuxDeviceDescriber::appSpecificId(QStringLiteral(" 2229DDDB5E1A426F83A77BB0B47AD1AF\n")), expected);

    const auto other = LinuxDeviceDescriber::appSpecificId(QStringLiteral("3d1219c7c4c5404aaa1f6d2a48adfda4"));
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(*other, expected);
    EXPECT_TRUE(kUuidV4.match(*other).hasMatch());

    // Input that is not exactly 32 hex digits gives no id: among these are 31 digits, 33 digits,
    // the dashed form and one with a "g". The describer then reports no system id.
    for (const char *invalid : {"", "uninitialized", "2229dddb5e1a426f83a77bb0b47ad1a",
                                "2229dddb5e1a426f83a77bb0b47ad1afa", "2229dddb-5e1a-426f-83a7-7bb0b47ad1af",
                                "g229dddb5e1a426f83a77bb0b47ad1af", "00000000000000000000000000000000"}) {
        EXPECT_EQ(LinuxDeviceDescriber::appSpecificId(QString::fromLatin1(invalid)), std::nullopt) << invalid;
    }
}

// Vendor and product are trimmed and joined by one space, so "LENOVO \n" and " 20XW0055GE\n" give
// "LENOVO 20XW0055GE". A missing part is left out without a stray space, and with neither the name
// is "Linux PC". The name and the id are independent: one can be missing while the other is read.
TEST(LinuxDeviceDescriberTest, ReadsTheModelNameAndIdFromTheGivenFiles) {
    struct Case {
        const char *label;
        std::optional<QByteArray> machineId;
        std::optional<QByteArray> vendor;
        std::optional<QByteArray> product;
        QString expectedName;
        bool expectId;
    };
    const std::vector<Case> cases = {
        {"everything readable", "2229dddb5e1a426f83a77bb0b47ad1af\n", "LENOVO \n", " 20XW0055GE\n",
         QStringLiteral("LENOVO 20XW0055GE"), true},
        {"product only", "2229dddb5e1a426f83a77bb0b47ad1af\n", std::nullopt, "Virtual Machine\n",
         QStringLiteral("Virtual Machine"), true},
        {"blank DMI, no machine id", std::nullopt, " \n", "\n", QStringLiteral("Linux PC"), false},
        {"no DMI, unprovisioned machine id", "uninitialized\n", std::nullopt, std::nullopt, QStringLiteral("Linux PC"),
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // A new directory per row keeps files of an earlier row from showing up where this one
        // expects them to be absent.
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("dmi")));
        // nullopt leaves the file out altogether, which is a different case from a blank file. A
        // failed ASSERT_TRUE in here returns from the lambda, not from the test.
        const auto write = [&root](const QString &name, const std::optional<QByteArray> &content) {
            if (!content) {
                return;
            }
            // The destructor closes the file and flushes it when the lambda returns, so the
            // content is on disk before the describer reads it.
            QFile file(root.filePath(name));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(*content);
        };
        write(QStringLiteral("machine-id"), c.machineId);
        write(QStringLiteral("dmi/sys_vendor"), c.vendor);
        write(QStringLiteral("dmi/product_name"), c.product);

        const DeviceDescription description =
            LinuxDeviceDescriber({root.filePath(QStringLiteral("machine-id")), root.filePath(QStringLiteral("dmi"))})
                .describe();

        EXPECT_EQ(description.name, c.expectedName);
        EXPECT_EQ(description.type, DeviceType::desktop);
        EXPECT_EQ(description.systemId,
                  c.expectId ? std::optional<QString>(QStringLiteral("aa6c2e1a-313b-486c-8aab-3671ece8c6db"))
                             : std::nullopt);
        // Stable: the same machine gives the same id on every start.
        EXPECT_EQ(description, LinuxDeviceDescriber(
                                   {root.filePath(QStringLiteral("machine-id")), root.filePath(QStringLiteral("dmi"))})
                                   .describe());
    }
}

} // namespace
} // namespace velmor
