// Runs the program as built: the single-instance guard across two real processes on a private
// session bus, the exit code without a display, and the first frame while the session bus, the
// keyring and the VPN service keep the program waiting.

#include "testing/child_process.h"
#include "testing/qt_printers.h"
#include "testing/session_bus_daemon.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

namespace {

const QString kProgram = QStringLiteral(VELMORVPN_PROGRAM);
const QString kBusName = QStringLiteral(VELMORVPN_BUS_NAME);

// What a desktop session would give the program, minus any display or bus of the machine.
QProcessEnvironment sessionEnvironment(const QTemporaryDir &home) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name :
         {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS", "XDG_SESSION_TYPE"}) {
        environment.remove(QString::fromLatin1(name));
    }
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.path() + QStringLiteral("/cache"));
    environment.insert(QStringLiteral("XDG_STATE_HOME"), home.path() + QStringLiteral("/state"));
    QDir(home.path()).mkpath(QStringLiteral("run"));
    QFile::setPermissions(home.path() + QStringLiteral("/run"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path() + QStringLiteral("/run"));
    return environment;
}

// Ends a started program by its process id, whatever the test's outcome.
struct Started {
    QProcess process;
    QByteArray out;
    QByteArray err;
    ~Started() { velmor::testing::endChild(process); }

    // Reads what the program wrote, serving the test's own event loop meanwhile, until `done`
    // holds or the program ends; a hang guard, not a measure.
    bool readUntil(const std::function<bool()> &done, int guardMs = 90000) {
        QElapsedTimer waited;
        waited.start();
        while (!done() && waited.elapsed() < guardMs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            process.waitForReadyRead(20);
            out += process.readAllStandardOutput();
            err += process.readAllStandardError();
            if (process.state() != QProcess::Running) {
                out += process.readAllStandardOutput();
                err += process.readAllStandardError();
                break;
            }
        }
        return done();
    }

    // Starts the program in `environment` with its first-frame report on, and reads until the
    // report comes.
    bool startToFirstFrame(QProcessEnvironment environment) {
        environment.insert(QStringLiteral("VELMORVPN_REPORT_FIRST_FRAME"), QStringLiteral("1"));
        process.setProcessEnvironment(environment);
        process.start(kProgram, {});
        return process.waitForStarted(10000) && readUntil([this] { return out.contains("first-frame "); });
    }
};

struct Ended {
    QProcess::ExitStatus status = QProcess::CrashExit;
    int code = -1;
    QString out;
    QString errors;
};

// Runs the program with `arguments` to its end in a session without display or bus, with the
// variables `entries` ("NAME=value") added; none when it does not end.
std::optional<Ended> runToEnd(const QStringList &arguments, const QStringList &entries) {
    QTemporaryDir home;
    QProcessEnvironment environment = sessionEnvironment(home);
    for (const QString &entry : entries) {
        environment.insert(entry.section(u'=', 0, 0), entry.section(u'=', 1));
    }
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(kProgram, arguments);
    if (!program.waitForFinished(30000)) {
        return std::nullopt;
    }
    return Ended{program.exitStatus(), program.exitCode(), QString::fromLocal8Bit(program.readAllStandardOutput()),
                 QString::fromLocal8Bit(program.readAllStandardError())};
}

// A socket that takes every connection and says nothing until released, then drops them all:
// a session bus or a VPN service that does not answer.
class SilentSocket {
public:
    explicit SilentSocket(const QString &path) {
        QLocalServer::removeServer(path);
        server_.listen(path);
        QObject::connect(&server_, &QLocalServer::newConnection, &server_, [this] {
            while (QLocalSocket *socket = server_.nextPendingConnection()) {
                held_.push_back(socket);
            }
        });
    }
    bool listening() const { return server_.isListening(); }
    int connections() const { return static_cast<int>(held_.size()); }
    void release() {
        for (QLocalSocket *socket : held_) {
            socket->abort();
        }
        server_.close();
    }

private:
    QLocalServer server_;
    std::vector<QLocalSocket *> held_;
};

// org.freedesktop.secrets on the test's bus: holds every call until released, then answers each
// (and every later one) with an error, as a keyring daemon that failed would.
class HeldKeyring final : public QDBusVirtualObject {
public:
    explicit HeldKeyring(QDBusConnection bus) : bus_(std::move(bus)) {
        bus_.registerVirtualObject(QStringLiteral("/"), this, QDBusConnection::SubPath);
        bus_.interface()->registerService(QStringLiteral("org.freedesktop.secrets"));
    }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &) override {
        if (message.type() != QDBusMessage::MethodCallMessage) {
            return false;
        }
        if (released_) {
            bus_.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                               QStringLiteral("the keyring failed")));
        } else {
            held_.push_back(message);
        }
        return true;
    }
    QString introspect(const QString &) const override { return {}; }

    int calls() const { return static_cast<int>(held_.size()); }
    void release() {
        released_ = true;
        for (const QDBusMessage &message : held_) {
            bus_.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                               QStringLiteral("the keyring failed")));
        }
    }

private:
    QDBusConnection bus_;
    std::vector<QDBusMessage> held_;
    bool released_ = false;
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
        << "the first start never owned " << kBusName.toStdString()
        << "; stderr: " << first.process.readAllStandardError().toStdString();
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
        const auto ended = runToEnd({}, c.environment);
        ASSERT_TRUE(ended.has_value()) << "the program did not end";
        EXPECT_EQ(ended->status, QProcess::NormalExit) << ended->errors.toStdString();
        EXPECT_EQ(ended->code, 1) << ended->errors.toStdString();
        EXPECT_TRUE(ended->errors.contains(QStringLiteral("velmorvpn: no display to open the window on")))
            << ended->errors.toStdString();
    }
}

TEST(Program, AnswersHelpAndVersionBeforeAnythingAndRefusesAnOptionItDoesNotKnow) {
    struct Case {
        const char *name;
        QStringList arguments;
        QStringList environment;
        int exitCode;
        QString out;    // what stdout starts with
        QString errors; // what stderr holds
    };
    const QString usage = QStringLiteral("Usage: velmorvpn ");
    const QString refusal = QStringLiteral("velmorvpn: unknown option \"--bogus\"; see velmorvpn --help");
    const Case cases[] = {
        // No display: the answer comes before the window system is looked for.
        {"--help", {"--help"}, {}, 0, usage, {}},
        {"-h", {"-h"}, {}, 0, usage, {}},
        {"--version", {"--version"}, {}, 0, QStringLiteral("velmorvpn " VELMORVPN_VERSION "\n"), {}},
        {"--help beside Qt's options", {"-platform", "offscreen", "--help"}, {}, 0, usage, {}},
        {"an unknown option", {"--bogus"}, {"QT_QPA_PLATFORM=offscreen"}, 64, {}, refusal},
        {"Qt's options taken, the unknown one refused",
         {"-platform", "offscreen", "-style", "fusion", "--bogus"},
         {},
         64,
         {},
         refusal},
        {"a stray argument",
         {"extra"},
         {"QT_QPA_PLATFORM=offscreen"},
         64,
         {},
         QStringLiteral("velmorvpn: unexpected argument \"extra\"")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto ended = runToEnd(c.arguments, c.environment + QStringList{"VELMORVPN_REPORT_FIRST_FRAME=1"});
        ASSERT_TRUE(ended.has_value()) << "the program did not end";
        EXPECT_EQ(ended->status, QProcess::NormalExit) << ended->errors.toStdString();
        EXPECT_EQ(ended->code, c.exitCode) << ended->errors.toStdString();
        EXPECT_TRUE(ended->out.startsWith(c.out)) << ended->out.toStdString();
        EXPECT_FALSE(ended->out.contains(QStringLiteral("first-frame"))) << "a window was shown";
        if (c.errors.isEmpty()) {
            EXPECT_EQ(ended->errors, QString()) << ended->errors.toStdString();
        } else {
            EXPECT_TRUE(ended->errors.contains(c.errors)) << ended->errors.toStdString();
        }
    }
}

// An X server of the test's own (the window system whose accessibility bridge connects to the
// session bus with the first widget), or none where Xvfb is missing.
class OwnXServer {
public:
    OwnXServer() {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (program.isEmpty()) {
            return;
        }
        server_.setProgram(program);
        server_.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                              QStringLiteral("0"), QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                              QStringLiteral("tcp")});
        server_.start();
        QByteArray line;
        while (!line.contains('\n') && server_.waitForReadyRead(10000)) {
            line += server_.readAllStandardOutput();
        }
        if (!line.trimmed().isEmpty()) {
            display_ = u':' + QString::fromLatin1(line.trimmed());
        }
    }
    ~OwnXServer() { velmor::testing::endChild(server_); }
    QString display() const { return display_; }

private:
    QProcess server_;
    QString display_;
};

TEST(Program, ASessionBusThatNeverAnswersHoldsNeitherTheFirstFrameNorTheStart) {
    OwnXServer x;
    QTemporaryDir home;
    SilentSocket bus(home.filePath(QStringLiteral("bus")));
    ASSERT_TRUE(bus.listening());
    QProcessEnvironment environment = sessionEnvironment(home);
    if (x.display().isEmpty()) {
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    } else {
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("DISPLAY"), x.display());
    }
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + home.filePath("bus"));

    Started program;
    ASSERT_TRUE(program.startToFirstFrame(environment)) << "no first frame: " << program.err.toStdString();
    EXPECT_GE(bus.connections(), 1);
    // The start goes on without the bus: no single-instance guard, the environment step runs.
    EXPECT_TRUE(program.readUntil([&] { return program.err.contains("Environment"); })) << program.err.toStdString();
    EXPECT_TRUE(program.err.contains("running without the single-instance guard")) << program.err.toStdString();
    EXPECT_EQ(program.process.state(), QProcess::Running);
    bus.release();
}

TEST(Program, TheFirstFrameComesWhileTheKeyringAndTheServiceHaveNotAnsweredAndTheStartGoesOnWhenTheyDo) {
    velmor::testing::SessionBusDaemon daemon;
    ASSERT_FALSE(daemon.address().isEmpty()) << "dbus-daemon did not start";
    QTemporaryDir home;
    HeldKeyring keyring(QDBusConnection::connectToBus(daemon.address(), QStringLiteral("keyring")));
    SilentSocket service(home.filePath(QStringLiteral("control.sock")));
    ASSERT_TRUE(service.listening());
    QProcessEnvironment environment = sessionEnvironment(home);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), daemon.address());
    environment.insert(QStringLiteral("VELMORVPN_CONTROL_SOCKET"), home.filePath(QStringLiteral("control.sock")));

    Started program;
    ASSERT_TRUE(program.startToFirstFrame(environment)) << "no first frame: " << program.err.toStdString();
    // Whatever the program has asked by now, neither has answered.
    ASSERT_TRUE(program.readUntil([&] { return service.connections() > 0; })) << program.err.toStdString();
    EXPECT_EQ(program.process.state(), QProcess::Running);

    // Both answer, with a refusal and a failure: the start goes on past the service, as without
    // one, and ends its environment step on the keyring's failure (its page offers Retry).
    service.release();
    keyring.release();
    EXPECT_TRUE(program.readUntil([&] { return program.err.contains("Environment transaction failed"); }, 60000))
        << program.err.toStdString();
    EXPECT_TRUE(program.err.contains("VPN service not usable yet")) << program.err.toStdString();
    EXPECT_TRUE(program.err.contains("the keyring failed")) << program.err.toStdString();
    EXPECT_EQ(program.process.state(), QProcess::Running);
    QDBusConnection::disconnectFromBus(QStringLiteral("keyring"));
}
