/*
 * Delays the machine's sleep until the sleep hook has run, through an inhibitor lock asked of
 * logind over D-Bus. `start` subscribes to the signal and takes the first lock; each later signal
 * either runs the hook and drops the lock, or reports the wake and asks for a new one. The waiting
 * is done in spawned coroutines, which hold a liveness guard because the watcher may be destroyed
 * before they resume. `taking_` and `asleep_` settle what happens when a lock's answer and a sleep
 * cross.
 */
#include "vpn_service/sleep_watcher.h"

#include "runtime/async.h"
#include "runtime/errors.h"
#include "vpn_service/dbus_reply.h"

#include <QDBusMessage>

namespace velmor::vpn_service {

namespace {

const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");

} // namespace

SleepWatcher::SleepWatcher(QDBusConnection connection, QString service, Hooks hooks)
    : connection_(std::move(connection)),
      service_(std::move(service)),
      hooks_(std::move(hooks)) {}

SleepWatcher::~SleepWatcher() {
    // Revoked first, so a coroutine still waiting finds its guard false and leaves the members
    // alone.
    liveness_.revoke();
    connection_.disconnect(service_, kPath, kManager, QStringLiteral("PrepareForSleep"), this,
                           SLOT(prepareForSleep(bool)));
}

bool SleepWatcher::start() {
    if (!connection_.isConnected() || !connection_.connect(service_, kPath, kManager, QStringLiteral("PrepareForSleep"),
                                                           this, SLOT(prepareForSleep(bool)))) {
        return false;
    }
    // Asked for after subscribing, so no signal is missed in between. A failure here is only
    // logged and does not change the result.
    takeLock();
    return true;
}

void SleepWatcher::takeLock() {
    // A wake can arrive while a call is still open; one request is enough, and its answer serves.
    if (lock_.isValid() || taking_) {
        return;
    }
    taking_ = true;
    QDBusMessage message = QDBusMessage::createMethodCall(service_, kPath, kManager, QStringLiteral("Inhibit"));
    // The order is fixed by logind: what, who, why, mode. "delay" holds the sleep back for a
    // limited time only, unlike "block".
    message.setArguments({QStringLiteral("sleep"), QStringLiteral("velmorvpn-service"),
                          QStringLiteral("Pausing the tunnel's checks"), QStringLiteral("delay")});
    // Awaited in the loop: the service's one thread puts the kill switch back meanwhile.
    runtime::spawn(
        [](SleepWatcher *self, QDBusConnection connection, QDBusMessage message,
           runtime::LivenessGuard alive) -> runtime::Task<void> {
            QDBusMessage reply;
            QString failure;
            try {
                auto answered = replyTo(std::move(connection), std::move(message), std::chrono::seconds(2));
                reply = co_await std::move(answered);
                failure = reply.errorMessage();
            } catch (const runtime::TimeoutError &) {
                failure = QStringLiteral("no answer in time");
            }
            if (!alive) {
                co_return;
            }
            // Cleared on failure too, or no later wake could ask again.
            self->taking_ = false;
            if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                // Leaving without storing the descriptor closes it along with the reply. If the
                // machine has already woken, the flag is false again and the lock is kept.
                if (self->asleep_) {
                    co_return; // the machine went to sleep meanwhile: the lock would hold nothing back
                }
                self->lock_ = reply.arguments().constFirst().value<QDBusUnixFileDescriptor>();
            }
            if (!self->lock_.isValid() && self->hooks_.log) {
                // Without the lock the tunnel is still told, only perhaps after the machine slept.
                self->hooks_.log(QStringLiteral("no sleep delay lock from logind: ") + failure);
            }
        }(this, connection_, std::move(message), liveness_.guard()),
        QStringLiteral("sleep lock"));
}

void SleepWatcher::prepareForSleep(bool starting) {
    asleep_ = starting;
    if (!starting) {
        if (hooks_.wake) {
            hooks_.wake();
        }
        takeLock();
        return;
    }
    runtime::spawn(
        [](SleepWatcher *self, runtime::LivenessGuard alive) -> runtime::Task<void> {
            if (self->hooks_.sleep) {
                // A failing hook must not skip the release below, or logind would wait out its
                // full delay.
                try {
                    co_await self->hooks_.sleep();
                } catch (const std::exception &error) {
                    if (alive && self->hooks_.log) {
                        self->hooks_.log(QStringLiteral("sleep: ") + QString::fromUtf8(error.what()));
                    }
                }
            }
            // If the watcher is gone, its descriptor went with it and there is nothing left to
            // release.
            if (alive) {
                self->lock_ = QDBusUnixFileDescriptor(); // closing it lets the sleep go on
            }
        }(this, liveness_.guard()),
        QStringLiteral("sleep"));
}

} // namespace velmor::vpn_service
