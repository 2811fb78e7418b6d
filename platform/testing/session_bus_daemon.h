#pragma once

// A session bus of the test's own: a dbus-daemon on a socket in a temporary directory, ended
// by its process id when the fixture goes. Unlike PrivateBus it has a bus daemon, so names can
// be owned and several processes can meet on it.

#include "testing/child_process.h"

#include <QByteArray>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

namespace velmor::testing {

class SessionBusDaemon {
public:
    SessionBusDaemon() {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (program.isEmpty() || !dir_.isValid()) {
            return;
        }
        daemon_.setProgram(program);
        daemon_.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                              QStringLiteral("--address=unix:path=") + dir_.path() + QStringLiteral("/bus"),
                              QStringLiteral("--print-address=1")});
        daemon_.setProcessChannelMode(QProcess::SeparateChannels);
        daemon_.start();
        if (!daemon_.waitForStarted(5000)) {
            return;
        }
        QByteArray line;
        while (!line.contains('\n') && daemon_.state() == QProcess::Running && daemon_.waitForReadyRead(5000)) {
            line += daemon_.readAllStandardOutput();
        }
        address_ = QString::fromUtf8(line).trimmed();
    }

    ~SessionBusDaemon() { endChild(daemon_); }

    SessionBusDaemon(const SessionBusDaemon &) = delete;
    SessionBusDaemon &operator=(const SessionBusDaemon &) = delete;

    // Empty when the daemon did not start (dbus-daemon missing or failing).
    QString address() const { return address_; }

private:
    QTemporaryDir dir_;
    QProcess daemon_;
    QString address_;
};

} // namespace velmor::testing
