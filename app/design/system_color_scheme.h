#pragma once

#include "design/brand.h"
#include "runtime/scheduler.h"

#include <QObject>
#include <QString>

#include <memory>

class QDBusConnection;

namespace velmor::design {

class PortalSetting;

// Whether the desktop asks applications for a dark look, and when that changes: the desktop
// portal's appearance setting "color-scheme" (1 prefers dark, 2 prefers light), read once and then
// followed through its change signal. Where the portal is absent, silent past kPortalReadLimit,
// or states no preference, the desktop palette's lightness decides. Nothing here waits: the
// answer arrives on the event loop and is announced through changed().
class SystemColorScheme : public QObject {
    Q_OBJECT
public:
    // The portal on the session bus, with the desktop palette as the fallback.
    static SystemColorScheme &instance();

    // The portal `service` ("" on a peer-to-peer connection) on `bus`; `fallbackDark` until it
    // answers, and for good when it has no preference or does not answer in time.
    SystemColorScheme(const QDBusConnection &bus, const QString &service, bool fallbackDark,
                      runtime::Scheduler &scheduler = runtime::Scheduler::instance());
    ~SystemColorScheme() override;

    bool prefersDark() const { return prefersDark_; }

    static constexpr runtime::Duration kPortalReadLimit{2000};

Q_SIGNALS:
    void changed(bool prefersDark);

protected:
    // No portal: the desktop palette's lightness.
    SystemColorScheme();
    void setPrefersDark(bool dark);

private:
    bool prefersDark_ = false;
    bool fallbackDark_ = false;
    std::unique_ptr<PortalSetting> portal_;
};

// Whether the desktop wants animations: the portal's setting "enable-animations" of
// "org.gnome.desktop.interface", read once and then followed like the colour scheme. Where the
// portal is absent, silent, or gives no yes or no, animations stay on.
class SystemAnimations : public QObject {
    Q_OBJECT
public:
    // The portal on the session bus; its answers feed the motion switch (design/metrics.h).
    static SystemAnimations &instance();

    SystemAnimations(const QDBusConnection &bus, const QString &service,
                     runtime::Scheduler &scheduler = runtime::Scheduler::instance());
    ~SystemAnimations() override;

    bool enabled() const { return enabled_; }

Q_SIGNALS:
    void changed(bool enabled);

private:
    void setEnabled(bool enabled);

    bool enabled_ = true;
    std::unique_ptr<PortalSetting> portal_;
};

} // namespace velmor::design
