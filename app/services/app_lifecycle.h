#pragma once

// The application's lifecycle and its desktop notices, as the VPN engine follows them: the
// window's active state plus logind's sleep signal, and notifications through the desktop's
// notification server.

#include "runtime/async.h"
#include "runtime/liveness.h"

#include <QHash>
#include <QString>

#include <functional>
#include <memory>

class QDBusConnection;

namespace velmor {

enum class AppLifecycleState { resumed, inactive, hidden, paused };

// Where lifecycle changes come from.
class AppLifecycle {
public:
    using Listener = std::function<void(AppLifecycleState)>;
    virtual ~AppLifecycle() = default;
    // Changes after the call; the subscription ends when its handle is cancelled or dropped.
    virtual runtime::Subscription listen(Listener listener) = 0;
};

// The GUI application's state (active = resumed, inactive, hidden, suspended = paused) and
// logind's PrepareForSleep on the system bus (true = paused, false = resumed). Either source
// that is absent (no GUI application, no system bus) is simply not followed.
std::shared_ptr<AppLifecycle> systemAppLifecycle();
// The same with logind on `bus`; `service` is logind's bus name ("" on a peer connection).
std::shared_ptr<AppLifecycle> appLifecycleOn(const QDBusConnection &bus, const QString &service);

// Desktop notices under keys of our own: a notice posted again under the same key replaces the
// one shown (the server chooses the ids, so the id it returned is kept per key).
class DesktopNotifications {
public:
    virtual ~DesktopNotifications() = default;
    virtual runtime::Task<void> show(int key, QString title, QString body) = 0;
    virtual runtime::Task<void> close(int key) = 0;
};

// org.freedesktop.Notifications on the session bus; calls fail when there is none.
std::shared_ptr<DesktopNotifications> systemDesktopNotifications();
// The same on `bus`; `service` is the notification server's bus name ("" on a peer connection).
std::shared_ptr<DesktopNotifications> desktopNotificationsOn(const QDBusConnection &bus, const QString &service);

// The plain-HTTP address that answers 204 without a body on an open network. The host is a
// setting (VELMORVPN_CAPTIVE_PORTAL_HOST, "host" or "host:port"); the path is fixed.
QString captivePortalCheckUrl();

} // namespace velmor
