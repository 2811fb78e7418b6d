#include "design/system_color_scheme.h"

#include "design/metrics.h"
#include "util/log.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPalette>
#include <QPointer>

#include <functional>
#include <optional>

namespace velmor::design {

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");
const QString kInterface = QStringLiteral("org.gnome.desktop.interface");
const QString kEnableAnimations = QStringLiteral("enable-animations");
const QString kUnknownMethod = QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod");
const QString kTag = QStringLiteral("DesktopSettings");

// The setting's value, unwrapped from as many variants as it came in (Read wraps it twice).
QVariant unwrap(QVariant value) {
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
        value = value.value<QDBusVariant>().variant();
    }
    return value;
}

// Dark or light as the setting says; none for "no preference" and anything unknown.
std::optional<bool> preference(const QVariant &value) {
    bool ok = false;
    const uint scheme = value.toUInt(&ok);
    if (!ok) {
        return std::nullopt;
    }
    switch (scheme) {
    case 1:
        return true;
    case 2:
        return false;
    default:
        return std::nullopt;
    }
}

// Yes or no as the setting says; none for anything that is not a truth value.
std::optional<bool> animationsWanted(const QVariant &value) {
    if (value.metaType().id() != QMetaType::Bool) {
        return std::nullopt;
    }
    return value.toBool();
}

} // namespace

// One setting of the portal: the first read (ReadOne, or Read on portals that predate it),
// bounded by a deadline, and the change signal. Every value that arrives goes to `take`; a
// setting the portal does not have, or a portal that does not answer, leaves it uncalled.
class PortalSetting : public QObject {
    Q_OBJECT
public:
    PortalSetting(const QDBusConnection &bus, const QString &service, const QString &nameSpace, const QString &key,
                  runtime::Scheduler &scheduler, std::function<void(const QVariant &)> take)
        : bus_(bus),
          service_(service),
          nameSpace_(nameSpace),
          key_(key),
          scheduler_(scheduler),
          take_(std::move(take)) {
        if (!bus_.isConnected()) {
            log::l(kTag, QStringLiteral("no session bus; keeping the default"), key_);
            return;
        }
        if (!bus_.connect(service_, kPortalPath, kSettings, QStringLiteral("SettingChanged"), this,
                          SLOT(settingChanged(QDBusMessage)))) {
            log::l(kTag, QStringLiteral("cannot follow the desktop portal's changes"), bus_.lastError().message());
        }
        deadline_ = scheduler_.schedule(SystemColorScheme::kPortalReadLimit, [this] {
            log::l(kTag, QStringLiteral("the desktop portal did not answer; keeping the default"), key_);
            abandonRead();
        });
        read(QStringLiteral("ReadOne"));
    }

    ~PortalSetting() override {
        if (bus_.isConnected()) {
            bus_.disconnect(service_, kPortalPath, kSettings, QStringLiteral("SettingChanged"), this,
                            SLOT(settingChanged(QDBusMessage)));
        }
    }

public Q_SLOTS:
    // SettingChanged(namespace s, key s, value v).
    void settingChanged(const QDBusMessage &signal) {
        const QList<QVariant> args = signal.arguments();
        if (args.size() < 3 || args[0].toString() != nameSpace_ || args[1].toString() != key_) {
            return;
        }
        // Newer than whatever the first read still brings.
        abandonRead();
        take_(unwrap(args[2]));
    }

private:
    void read(const QString &method) {
        QDBusMessage call = QDBusMessage::createMethodCall(service_, kPortalPath, kSettings, method);
        call << nameSpace_ << key_;
        pending_ = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
        connect(pending_, &QDBusPendingCallWatcher::finished, this, [this, method](QDBusPendingCallWatcher *watcher) {
            watcher->deleteLater();
            if (watcher != pending_) {
                return;
            }
            pending_ = nullptr;
            answered(watcher->reply(), method);
        });
    }

    void answered(const QDBusMessage &reply, const QString &method) {
        if (reply.type() == QDBusMessage::ErrorMessage) {
            if (reply.errorName() == kUnknownMethod && method == QLatin1String("ReadOne")) {
                read(QStringLiteral("Read"));
                return;
            }
            deadline_.cancel();
            log::l(kTag, QStringLiteral("the desktop portal has no value; keeping the default"),
                   key_ + QStringLiteral(": ") + reply.errorName());
            return;
        }
        deadline_.cancel();
        const QList<QVariant> arguments = reply.arguments();
        take_(arguments.isEmpty() ? QVariant() : unwrap(arguments.first()));
    }

    void abandonRead() {
        deadline_.cancel();
        if (pending_) {
            pending_->deleteLater();
            pending_ = nullptr;
        }
    }

    QDBusConnection bus_;
    QString service_;
    QString nameSpace_;
    QString key_;
    runtime::Scheduler &scheduler_;
    std::function<void(const QVariant &)> take_;
    runtime::Timer deadline_;
    QPointer<QDBusPendingCallWatcher> pending_;
};

namespace {
// The process's readers are kept to the end, so their deadlines run on a scheduler of their own
// rather than on whichever one is installed at their first use. Each goes with the application
// object: a portal call still pending at exit is then ended with it rather than left behind (and
// reported as a leak).
runtime::Scheduler &readersScheduler() {
    static runtime::RealScheduler *scheduler = new runtime::RealScheduler();
    return *scheduler;
}
} // namespace

SystemColorScheme &SystemColorScheme::instance() {
    static QPointer<SystemColorScheme> scheme;
    if (!scheme) {
        scheme = new SystemColorScheme(QDBusConnection::sessionBus(), kPortalService, platformPaletteIsDark(),
                                       readersScheduler());
        scheme->setParent(QCoreApplication::instance());
    }
    return *scheme;
}

SystemColorScheme::SystemColorScheme() : prefersDark_(platformPaletteIsDark()), fallbackDark_(prefersDark_) {}

SystemColorScheme::SystemColorScheme(const QDBusConnection &bus, const QString &service, bool fallbackDark,
                                     runtime::Scheduler &scheduler)
    : prefersDark_(fallbackDark),
      fallbackDark_(fallbackDark) {
    portal_ = std::make_unique<PortalSetting>(
        bus, service, kAppearance, kColorScheme, scheduler,
        [this](const QVariant &value) { setPrefersDark(preference(value).value_or(fallbackDark_)); });
}

SystemColorScheme::~SystemColorScheme() = default;

void SystemColorScheme::setPrefersDark(bool dark) {
    if (dark == prefersDark_) {
        return;
    }
    prefersDark_ = dark;
    Q_EMIT changed(dark);
}

SystemAnimations &SystemAnimations::instance() {
    static QPointer<SystemAnimations> animations;
    if (!animations) {
        animations = new SystemAnimations(QDBusConnection::sessionBus(), kPortalService, readersScheduler());
        animations->setParent(QCoreApplication::instance());
        setDesktopMotionEnabled(animations->enabled());
        connect(animations, &SystemAnimations::changed, animations, &setDesktopMotionEnabled);
    }
    return *animations;
}

SystemAnimations::SystemAnimations(const QDBusConnection &bus, const QString &service, runtime::Scheduler &scheduler) {
    portal_ = std::make_unique<PortalSetting>(
        bus, service, kInterface, kEnableAnimations, scheduler,
        [this](const QVariant &value) { setEnabled(animationsWanted(value).value_or(true)); });
}

SystemAnimations::~SystemAnimations() = default;

void SystemAnimations::setEnabled(bool enabled) {
    if (enabled == enabled_) {
        return;
    }
    enabled_ = enabled;
    Q_EMIT changed(enabled);
}

} // namespace velmor::design

#include "system_color_scheme.moc"
