#include "config/stores/keychain_secure_store.h"
#include "runtime/errors.h"
#include "testing/qt_printers.h"
#include "testing/test_driver.h"

#include <QUuid>

#include <gtest/gtest.h>

namespace velmor {
namespace {

using testing::runToEnd;

// The real desktop keychain. These need a Secret Service on the session bus; ctest runs them
// inside scripts/keychain-session.sh. Without one they fail, on purpose: they must not pass
// quietly on a machine where nothing was checked.
class KeychainSecureStoreTest : public ::testing::Test {
protected:
    template<typename T>
    T drive(runtime::Task<T> task) {
        try {
            return runToEnd(std::move(task), {.realLimit = std::chrono::seconds(15)});
        } catch (const runtime::PlatformError &error) {
            ADD_FAILURE() << "keychain call failed (" << error.code().toStdString()
                          << "); run these tests under scripts/keychain-session.sh";
            throw;
        }
    }

    void TearDown() override {
        // Leave nothing behind when run against a real desktop keyring.
        for (const QString &key : {first, second}) {
            try {
                runToEnd(store.remove(key), {.realLimit = std::chrono::seconds(5)});
            } catch (...) {
            }
        }
    }

    // A service of its own per run, so no earlier run or real item can answer.
    const QString service = QStringLiteral("VelmorVPN-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    KeychainSecureStore store{service};
    const QString first = QStringLiteral("env_production_secure_login_data");
    const QString second = QStringLiteral("env_production_secure_refresh_token");
};

TEST_F(KeychainSecureStoreTest, WriteReadOverwriteDelete) {
    EXPECT_EQ(drive(store.read(first)), std::nullopt);

    drive(store.write(first, QStringLiteral("first value")));
    EXPECT_EQ(drive(store.read(first)), QStringLiteral("first value"));

    const QString json = QStringLiteral("{\"email\":\"a@b.example\",\"token\":\"Grüße ☃ \\n\\\"x\\\"\"}");
    drive(store.write(first, json));
    EXPECT_EQ(drive(store.read(first)), json);

    drive(store.remove(first));
    EXPECT_EQ(drive(store.read(first)), std::nullopt);
    // Deleting what is no longer there succeeds.
    drive(store.remove(first));
}

TEST_F(KeychainSecureStoreTest, ItemsBelongToOneKeyOfOneService) {
    drive(store.write(first, QStringLiteral("one")));
    drive(store.write(second, QStringLiteral("two")));

    EXPECT_EQ(drive(store.read(first)), QStringLiteral("one"));
    EXPECT_EQ(drive(store.read(second)), QStringLiteral("two"));

    KeychainSecureStore other(service + QStringLiteral("-other"));
    EXPECT_EQ(drive(other.read(first)), std::nullopt);
    drive(other.remove(first));
    EXPECT_EQ(drive(store.read(first)), QStringLiteral("one"));

    drive(store.remove(first));
    EXPECT_EQ(drive(store.read(second)), QStringLiteral("two"));
}

} // namespace
} // namespace velmor
