#include "testing/child_process.h"
#include "testing/test_driver.h"
#include "vpn_service/system_bus.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace velmor::vpn_service {
namespace {

// The service starts before the bus (its unit is ordered before the network, so maybe before
// dbus.socket listens): the bus is reached once its socket appears, in a directory that did not
// exist at the start either, and what waited for it runs then, once.
TEST(SystemBus, IsReachedOnceItsSocketAppearsAfterTheStart) {
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty()) {
        GTEST_SKIP() << "no dbus-daemon";
    }
    QTemporaryDir run;
    const QString socket = run.filePath(QStringLiteral("dbus/system_bus_socket"));
    QStringList lines;
    SystemBus bus(QStringLiteral("unix:path=") + socket, [&lines](const QString &line) { lines << line; });
    EXPECT_FALSE(bus.connection().isConnected());
    int up = 0;
    bus.whenUp([&up](QDBusConnection connection) {
        EXPECT_TRUE(connection.isConnected());
        ++up;
    });
    EXPECT_EQ(up, 0);
    EXPECT_EQ(lines.size(), 1) << lines.join(QLatin1Char('\n')).toStdString();

    ASSERT_TRUE(QDir(run.path()).mkdir(QStringLiteral("dbus")));
    QProcess process;
    process.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                           QStringLiteral("--address=unix:path=") + socket});
    ASSERT_TRUE(process.waitForStarted(5000));
    EXPECT_TRUE(velmor::testing::driveUntil([&up] { return up > 0; }));
    EXPECT_EQ(up, 1);
    EXPECT_TRUE(bus.connection().isConnected());
    // Once up, a later wait runs at once.
    bus.whenUp([&up](QDBusConnection) { ++up; });
    EXPECT_EQ(up, 2);
    velmor::testing::endChild(process);
}

} // namespace
} // namespace velmor::vpn_service
