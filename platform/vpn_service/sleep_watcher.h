#pragma once

#include "runtime/async.h"
#include "runtime/liveness.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>

#include <functional>

namespace velmor::vpn_service {

// Follows logind's PrepareForSleep: while awake it holds a "delay" inhibitor lock, so the tunnel
// process is told before the machine sleeps; the lock goes once `sleep` completed (it is bounded)
// and comes back after the wake.
class SleepWatcher : public QObject {
    Q_OBJECT

public:
    struct Hooks {
        std::function<runtime::Task<void>()> sleep;
        std::function<void()> wake;
        std::function<void(const QString &line)> log;
    };

    // `service` is logind's bus name ("org.freedesktop.login1"; empty on a peer connection).
    SleepWatcher(QDBusConnection connection, QString service, Hooks hooks);
    ~SleepWatcher() override;

    // Subscribes and asks for the lock (held once logind answers); false when the signal cannot be
    // followed.
    bool start();
    bool holdsLock() const { return lock_.isValid(); }

private Q_SLOTS:
    void prepareForSleep(bool starting);

private:
    void takeLock();

    QDBusConnection connection_;
    QString service_;
    Hooks hooks_;
    QDBusUnixFileDescriptor lock_;
    bool taking_ = false; // an Inhibit call is under way
    bool asleep_ = false;
    runtime::Liveness liveness_;
};

} // namespace velmor::vpn_service
