// Runs the program as built: the single-instance guard across two real processes on a private
// session bus, and the exit code without a display.

#include "testing/child_process.h"
#include "testing/session_bus_daemon.h"
#include "testing/qt_printers.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace {

const QString kProgram = QStringLiteral(VELMORVPN_PROGRAM);
const QString kBusName = QStringLiteral(VELMORVPN_BUS_NAME);

// What a desktop session would give the program, minus any display or bus of the machine.
QProcessEnvironment sessionEnvironment(const QTemporaryDir &home) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS",
                             "XDG_SESSION_TYPE"}) {
        environment.remove(QString::fromLatin1(name));
    }
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.path() + QStringLiteral("/cache"));
    environment.insert(QStringLiteral("XDG_STATE_HOME"), home.path() + QStringLiteral("/state"));
    QDir(home.path()).mkpath(QStringLiteral("run"));
    QFile::setPermissions(home.path() + QStringLiteral("/run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                     QFileDevice::ExeOwner);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path() + QStringLiteral("/run"));
    return environment;
}

// Ends a started program by its process id, whatever the test's outcome.
struct Started {
    QProcess process;
    ~Started() { velmor::testing::endChild(process); }
};

} // namespace

TEST(Program, SecondStartShowsTheFirstWindowAndEndsWithZero) {
    velmor::testing::SessionBusDaemon daemon;
    ASSERT_FALSE(daemon.address().isEmpty()) << "dbus-daemon did not start";
    QTemporaryDir home;
    QProcessEnvironment environment = sessionEnvironment(home);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), daemon.address());

    Started first;
    first.process.setProcessEnvironment(environment);
    first.process.start(kProgram, {});
    ASSERT_TRUE(first.process.waitForStarted(10000));
    QDBusConnection observer = QDBusConnection::connectToBus(daemon.address(), QStringLiteral("observer"));
    QElapsedTimer waited;
    waited.start();
    while (!observer.interface()->isServiceRegistered(kBusName).value() && waited.elapsed() < 30000 &&
           first.process.state() == QProcess::Running) {
        QThread::msleep(20);
    }
    ASSERT_TRUE(observer.interface()->isServiceRegistered(kBusName).value())
        << "the first start never owned " << kBusName.toStdString() << "; stderr: "
        << first.process.readAllStandardError().toStdString();
    EXPECT_EQ(observer.interface()->servicePid(kBusName).value(), static_cast<uint>(first.process.processId()));

    QProcess second;
    second.setProcessEnvironment(environment);
    second.start(kProgram, {});
    ASSERT_TRUE(second.waitForFinished(30000)) << "the second start did not end";

    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    EXPECT_EQ(first.process.state(), QProcess::Running);
    EXPECT_EQ(observer.interface()->servicePid(kBusName).value(), static_cast<uint>(first.process.processId()));
    // The first start brought its window forward.
    QByteArray log;
    waited.restart();
    while (!log.contains("the window was brought forward for another start") && waited.elapsed() < 10000) {
        first.process.waitForReadyRead(100);
        log += first.process.readAllStandardError();
    }
    EXPECT_TRUE(log.contains("the window was brought forward for another start")) << log.toStdString();
    QDBusConnection::disconnectFromBus(QStringLiteral("observer"));
}

TEST(Program, WithoutADisplayEndsWithOneAndSaysWhy) {
    struct Case {
        const char *name;
        QStringList environment;
    };
    const Case cases[] = {
        {"nothing set", {}},
        {"X11 asked, no DISPLAY", {"QT_QPA_PLATFORM=xcb"}},
        {"Wayland asked, only X11", {"QT_QPA_PLATFORM=wayland", "DISPLAY=:0"}},
        // The variable is set but no server is there: Qt itself fails to start.
        {"DISPLAY names no server", {"QT_QPA_PLATFORM=xcb", "DISPLAY=:8765"}},
        {"unknown window system", {"QT_QPA_PLATFORM=no-such-platform"}},
    };
    ASSERT_FALSE(QFile::exists(QStringLiteral("/tmp/.X11-unix/X8765")));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir home;
        QProcessEnvironment environment = sessionEnvironment(home);
        for (const QString &entry : c.environment) {
            environment.insert(entry.section(u'=', 0, 0), entry.section(u'=', 1));
        }
        QProcess program;
        program.setProcessEnvironment(environment);
        program.start(kProgram, {});
        ASSERT_TRUE(program.waitForFinished(30000)) << "the program did not end";

        const QString errors = QString::fromLocal8Bit(program.readAllStandardError());
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << errors.toStdString();
        EXPECT_EQ(program.exitCode(), 1) << errors.toStdString();
        EXPECT_TRUE(errors.contains(QStringLiteral("velmorvpn: no display to open the window on")))
            << errors.toStdString();
    }
}
