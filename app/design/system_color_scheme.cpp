#include "design/system_color_scheme.h"

#include "util/log.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPalette>
#include <QPointer>

#include <optional>

namespace velmor::design {

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");
const QString kUnknownMethod = QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod");
const QString kTag = QStringLiteral("SystemColorScheme");

// The setting's value, unwrapped from as many variants as it came in (Read wraps it twice).
QVariant unwrap(QVariant value) {
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
        value = value.value<QDBusVariant>().variant();
    }
    return value;
}

// Dark or light as the setting says; none for "no preference" and anything unknown.
std::optional<bool> preference(const QVariant &wrapped) {
    bool ok = false;
    const uint value = unwrap(wrapped).toUInt(&ok);
    if (!ok) {
        return std::nullopt;
    }
    switch (value) {
    case 1:
        return true;
    case 2:
        return false;
    default:
        return std::nullopt;
    }
}

} // namespace

// The portal's side: the first read (ReadOne, or Read on portals that predate it), bounded by a
// deadline, and the change signal.
class SystemColorScheme::Portal : public QObject {
    Q_OBJECT
public:
    Portal(SystemColorScheme &owner, const QDBusConnection &bus, const QString &service, runtime::Scheduler &scheduler)
        : owner_(owner), bus_(bus), service_(service), scheduler_(scheduler) {
        if (!bus_.isConnected()) {
            log::l(kTag, QStringLiteral("no session bus; following the desktop palette"));
            return;
        }
        if (!bus_.connect(service_, kPortalPath, kSettings, QStringLiteral("SettingChanged"), this,
                          SLOT(settingChanged(QDBusMessage)))) {
            log::l(kTag, QStringLiteral("cannot follow the desktop portal's changes"), bus_.lastError().message());
        }
        deadline_ = scheduler_.schedule(kPortalReadLimit, [this] {
            log::l(kTag, QStringLiteral("the desktop portal did not answer; following the desktop palette"));
            abandonRead();
        });
        read(QStringLiteral("ReadOne"));
    }

    ~Portal() override {
        if (bus_.isConnected()) {
            bus_.disconnect(service_, kPortalPath, kSettings, QStringLiteral("SettingChanged"), this,
                            SLOT(settingChanged(QDBusMessage)));
        }
    }

public Q_SLOTS:
    // SettingChanged(namespace s, key s, value v).
    void settingChanged(const QDBusMessage &signal) {
        const QList<QVariant> args = signal.arguments();
        if (args.size() < 3 || args[0].toString() != kAppearance || args[1].toString() != kColorScheme) {
            return;
        }
        // Newer than whatever the first read still brings.
        abandonRead();
        owner_.setPrefersDark(preference(args[2]).value_or(owner_.fallbackDark_));
    }

private:
    void read(const QString &method) {
        QDBusMessage call = QDBusMessage::createMethodCall(service_, kPortalPath, kSettings, method);
        call << kAppearance << kColorScheme;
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
            log::l(kTag, QStringLiteral("no colour scheme from the desktop portal; following the desktop palette"),
                   reply.errorName());
            return;
        }
        deadline_.cancel();
        const QList<QVariant> arguments = reply.arguments();
        const std::optional<bool> dark = arguments.isEmpty() ? std::nullopt : preference(arguments.first());
        owner_.setPrefersDark(dark.value_or(owner_.fallbackDark_));
    }

    void abandonRead() {
        deadline_.cancel();
        if (pending_) {
            pending_->deleteLater();
            pending_ = nullptr;
        }
    }

    SystemColorScheme &owner_;
    QDBusConnection bus_;
    QString service_;
    runtime::Scheduler &scheduler_;
    runtime::Timer deadline_;
    QPointer<QDBusPendingCallWatcher> pending_;
};

SystemColorScheme &SystemColorScheme::instance() {
    // The process keeps it to the end, so its deadline runs on a scheduler of its own rather than
    // on whichever one is installed at its first use.
    static runtime::RealScheduler *scheduler = new runtime::RealScheduler();
    // It goes with the application object: a portal call still pending at exit is then ended with
    // it rather than left behind (and reported as a leak).
    static QPointer<SystemColorScheme> scheme;
    if (!scheme) {
        scheme = new SystemColorScheme(QDBusConnection::sessionBus(), kPortalService, platformPaletteIsDark(),
                                       *scheduler);
        scheme->setParent(QCoreApplication::instance());
    }
    return *scheme;
}

SystemColorScheme::SystemColorScheme() : prefersDark_(platformPaletteIsDark()), fallbackDark_(prefersDark_) {}

SystemColorScheme::SystemColorScheme(const QDBusConnection &bus, const QString &service, bool fallbackDark,
                                     runtime::Scheduler &scheduler)
    : prefersDark_(fallbackDark), fallbackDark_(fallbackDark) {
    portal_ = std::make_unique<Portal>(*this, bus, service, scheduler);
}

SystemColorScheme::~SystemColorScheme() = default;

void SystemColorScheme::setPrefersDark(bool dark) {
    if (dark == prefersDark_) {
        return;
    }
    prefersDark_ = dark;
    Q_EMIT changed(dark);
}

bool platformPaletteIsDark() {
    static const bool dark = [] {
        if (qGuiApp == nullptr) {
            return false;
        }
        const QPalette palette = QGuiApplication::palette();
        return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
    }();
    return dark;
}

} // namespace velmor::design

#include "system_color_scheme.moc"
