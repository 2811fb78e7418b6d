#pragma once

#include "runtime/async.h"
#include "runtime/scheduler.h"

#include <QDBusConnection>
#include <QDBusMessage>

namespace velmor::vpn_service {

// The reply to a method call, awaited in the event loop instead of blocking it; an error reply
// (also for a connection that is not connected) is returned like any other. After `limit` of the scheduler's time it
// fails with runtime::TimeoutError, and the call is let go.
runtime::Task<QDBusMessage> replyTo(QDBusConnection connection, QDBusMessage message, runtime::Duration limit);

} // namespace velmor::vpn_service
