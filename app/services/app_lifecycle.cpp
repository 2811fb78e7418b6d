/*
 * Connects the application to the desktop over D-Bus and Qt: it turns window state and logind's
 * sleep signal into lifecycle states, and posts and closes notifications. Each listen() call
 * creates its own relay object, whose life is tied to the returned subscription. Notification
 * calls are coroutines that share one sending helper with a time limit, and the ids the server
 * returns are kept per key so that later calls can replace or close a notice. The factories at the
 * end choose the bus and the service name.
 */
#include "services/app_lifecycle.h"

#include "runtime/completer.h"
#include "util/log.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QObject>
#include <QPointer>
#include <QVariantMap>

#include <map>

namespace velmor {

using runtime::Task;

namespace {

const QString kLogind = QStringLiteral("org.freedesktop.login1");
// Serves as both bus name and interface name. On a peer connection the service passed in may be
// empty, but the interface in the calls stays this one.
const QString kNotifications = QStringLiteral("org.freedesktop.Notifications");
const QString kNotificationsPath = QStringLiteral("/org/freedesktop/Notifications");
constexpr runtime::Duration kNotificationCall{5000};

// One listener's connections; they end with the object.
class LifecycleRelay : public QObject {
    Q_OBJECT
public:
    LifecycleRelay(AppLifecycle::Listener listener, QDBusConnection bus, const QString &service)
        : listener_(std::move(listener)) {
        // The cast gives null without an application object or with a console-only one, and the
        // window state is then not followed.
        if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
            connect(app, &QGuiApplication::applicationStateChanged, this, &LifecycleRelay::applicationState);
        }
        if (bus.isConnected()) {
            // This connection is made by name at run time, so prepareForSleep(bool) must stay a
            // declared slot whose parameter matches the signal's boolean.
            bus.connect(service, QStringLiteral("/org/freedesktop/login1"),
                        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                        SLOT(prepareForSleep(bool)));
        }
    }

    // Nothing reaches the listener after this, also before the relay itself goes.
    void stop() { listener_ = nullptr; }

private Q_SLOTS:
    void prepareForSleep(bool starting) {
        // Reports without looking at the window, so after waking a listener may get resumed while
        // the window is hidden.
        if (listener_) {
            listener_(starting ? AppLifecycleState::paused : AppLifecycleState::resumed);
        }
    }

private:
    void applicationState(Qt::ApplicationState state) {
        if (!listener_) {
            return;
        }
        switch (state) {
        case Qt::ApplicationActive:
            listener_(AppLifecycleState::resumed);
            break;
        case Qt::ApplicationInactive:
            listener_(AppLifecycleState::inactive);
            break;
        case Qt::ApplicationHidden:
            listener_(AppLifecycleState::hidden);
            break;
        case Qt::ApplicationSuspended:
            listener_(AppLifecycleState::paused);
            break;
        }
    }

    AppLifecycle::Listener listener_;
};

class SystemAppLifecycle final : public AppLifecycle {
public:
    SystemAppLifecycle(QDBusConnection bus, QString service) : bus_(std::move(bus)), service_(std::move(service)) {}

    runtime::Subscription listen(Listener listener) override {
        auto *relay = new LifecycleRelay(std::move(listener), bus_, service_);
        // The relay has no parent, and the subscription is what ends it. The guarded pointer turns
        // null if the relay is already gone, so cancelling late does nothing.
        QPointer<LifecycleRelay> held(relay);
        return runtime::Subscription([held] {
            if (held) {
                held->stop();
                held->deleteLater();
            }
        });
    }

private:
    QDBusConnection bus_;
    QString service_;
};

// Must be owned by a shared_ptr, because the calls take shared_from_this() to keep ids_ alive
// while they wait for the server.
class FreedesktopNotifications final : public DesktopNotifications,
                                       public std::enable_shared_from_this<FreedesktopNotifications> {
public:
    FreedesktopNotifications(QDBusConnection bus, QString service)
        : bus_(std::move(bus)),
          service_(std::move(service)) {}

    Task<void> show(int key, QString title, QString body) override {
        auto self = shared_from_this();
        QDBusMessage call =
            QDBusMessage::createMethodCall(service_, kNotificationsPath, kNotifications, QStringLiteral("Notify"));
        // The order and the exact integer types form the Notify signature. An id of 0 asks for a
        // new notice: if the server answers 7, the next show() under that key sends 7 and replaces
        // it. The final -1 leaves the display time to the server.
        call << QStringLiteral("VelmorVPN") << ids_.value(key, 0u) << QString() << title << body << QStringList()
             << QVariantMap() << qint32(-1);
        const QDBusMessage reply = co_await runtime::withTimeout(send(bus_, call), kNotificationCall);
        const QList<QVariant> arguments = reply.arguments();
        // An error reply also carries arguments, usually a text, so the type must be checked
        // before the first one is read as an id.
        if (reply.type() != QDBusMessage::ReplyMessage || arguments.isEmpty()) {
            throw std::runtime_error(("Notify failed: " + reply.errorMessage()).toStdString());
        }
        self->ids_.insert(key, arguments.first().toUInt());
    }

    Task<void> close(int key) override {
        auto self = shared_from_this();
        if (!ids_.contains(key)) {
            co_return;
        }
        // The id is dropped before the call, so even if closing fails, the next show() under this
        // key posts a new notice. The reply is not examined; only a missing bus or the time limit
        // makes this throw.
        const uint id = ids_.take(key);
        QDBusMessage call = QDBusMessage::createMethodCall(service_, kNotificationsPath, kNotifications,
                                                           QStringLiteral("CloseNotification"));
        call << id;
        co_await runtime::withTimeout(send(bus_, call), kNotificationCall);
    }

private:
    // Takes both arguments by value so that the coroutine's frame owns them across the wait.
    static Task<QDBusMessage> send(QDBusConnection bus, QDBusMessage call) {
        if (!bus.isConnected()) {
            throw std::runtime_error("not connected to the bus");
        }
        runtime::Completer<QDBusMessage> done;
        auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                         [done](QDBusPendingCallWatcher *w) mutable {
                             done.complete(w->reply());
                             w->deleteLater();
                         });
        co_return co_await done.future();
    }

    QDBusConnection bus_;
    QString service_;
    QHash<int, uint> ids_;
};

} // namespace

std::shared_ptr<AppLifecycle> systemAppLifecycle() {
    return appLifecycleOn(QDBusConnection::systemBus(), kLogind);
}

std::shared_ptr<AppLifecycle> appLifecycleOn(const QDBusConnection &bus, const QString &service) {
    return std::make_shared<SystemAppLifecycle>(bus, service);
}

std::shared_ptr<DesktopNotifications> systemDesktopNotifications() {
    return desktopNotificationsOn(QDBusConnection::sessionBus(), kNotifications);
}

std::shared_ptr<DesktopNotifications> desktopNotificationsOn(const QDBusConnection &bus, const QString &service) {
    return std::make_shared<FreedesktopNotifications>(bus, service);
}

QString captivePortalCheckUrl() {
    // Read on every call; an unset and a blank variable both lead to the default host. Plain HTTP
    // matters here, because a captive portal can answer such a request itself, while with TLS the
    // connection would just fail.
    QString host = qEnvironmentVariable("VELMORVPN_CAPTIVE_PORTAL_HOST").trimmed();
    if (host.isEmpty()) {
        host = QStringLiteral("connectivitycheck.gstatic.com");
    }
    return QStringLiteral("http://") + host + QStringLiteral("/generate_204");
}

} // namespace velmor

#include "app_lifecycle.moc"
