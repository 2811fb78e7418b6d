/*
 * Turns an asynchronous D-Bus call into an awaitable reply with a time limit: a watcher completes
 * a future when the call finishes, and replyTo awaits that future under the scheduler's time-out.
 */
#include "vpn_service/dbus_reply.h"

#include "runtime/completer.h"

#include <QDBusError>
#include <QDBusPendingCallWatcher>
#include <QPointer>

namespace velmor::vpn_service {

namespace {

// Wraps the future in a task to hand to withTimeout.
runtime::Task<QDBusMessage> awaitReply(runtime::Future<QDBusMessage> reply) {
    co_return co_await reply;
}

} // namespace

runtime::Task<QDBusMessage> replyTo(QDBusConnection connection, QDBusMessage message, runtime::Duration limit) {
    if (!connection.isConnected()) {
        // A call on it would never finish.
        co_return message.createErrorReply(QDBusError::Disconnected, QStringLiteral("not connected to the bus"));
    }
    runtime::Completer<QDBusMessage> done;
    auto *watcher = new QDBusPendingCallWatcher(connection.asyncCall(message, static_cast<int>(limit.count())));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [done](QDBusPendingCallWatcher *call) mutable {
                         done.complete(call->reply());
                         call->deleteLater();
                     });
    // The watcher deletes itself once it has finished, and this pointer then turns null, so the
    // delete after a time-out cannot hit it a second time.
    const QPointer<QDBusPendingCallWatcher> pending(watcher);
    auto bounded = runtime::withTimeout(awaitReply(done.future()), limit);
    try {
        co_return co_await std::move(bounded);
    } catch (const runtime::TimeoutError &) {
        delete pending.data(); // nobody waits for this reply any more
        throw;
    }
}

} // namespace velmor::vpn_service
