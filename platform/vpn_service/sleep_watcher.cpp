#include "vpn_service/sleep_watcher.h"

#include "runtime/async.h"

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
    liveness_.revoke();
    connection_.disconnect(service_, kPath, kManager, QStringLiteral("PrepareForSleep"), this,
                           SLOT(prepareForSleep(bool)));
}

bool SleepWatcher::start() {
    if (!connection_.isConnected() || !connection_.connect(service_, kPath, kManager, QStringLiteral("PrepareForSleep"),
                                                           this, SLOT(prepareForSleep(bool)))) {
        return false;
    }
    takeLock();
    return true;
}

void SleepWatcher::takeLock() {
    if (lock_.isValid()) {
        return;
    }
    QDBusMessage message = QDBusMessage::createMethodCall(service_, kPath, kManager, QStringLiteral("Inhibit"));
    message.setArguments({QStringLiteral("sleep"), QStringLiteral("velmorvpn-service"),
                          QStringLiteral("Pausing the tunnel's checks"), QStringLiteral("delay")});
    const QDBusMessage reply = connection_.call(message, QDBus::Block, 2000);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
        lock_ = reply.arguments().constFirst().value<QDBusUnixFileDescriptor>();
    }
    if (!lock_.isValid() && hooks_.log) {
        // Without the lock the tunnel is still told, only perhaps after the machine slept.
        hooks_.log(QStringLiteral("no sleep delay lock from logind: ") + reply.errorMessage());
    }
}

void SleepWatcher::prepareForSleep(bool starting) {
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
                try {
                    co_await self->hooks_.sleep();
                } catch (const std::exception &error) {
                    if (alive && self->hooks_.log) {
                        self->hooks_.log(QStringLiteral("sleep: ") + QString::fromUtf8(error.what()));
                    }
                }
            }
            if (alive) {
                self->lock_ = QDBusUnixFileDescriptor(); // closing it lets the sleep go on
            }
        }(this, liveness_.guard()),
        QStringLiteral("sleep"));
}

} // namespace velmor::vpn_service
