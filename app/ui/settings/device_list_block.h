#pragma once

#include "runtime/async.h"
#include "runtime/completer.h"
#include "runtime/liveness.h"
#include "runtime/scheduler.h"
#include "services/device_identity_service.h"
#include "ui/settings/device_list_model.h"

#include <QDateTime>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace velmor {

class BusyIndicator;
class PillLabel;
class VpnService;

// What the registered-devices block reads and calls.
struct DeviceSources {
    // The backend's device calls, on the session's shared client.
    std::shared_ptr<VpnService> service;
    std::function<runtime::Future<DeviceIdentity>()> identity;
    std::function<bool()> adopted;
    // Ends this device's sign-in after the backend ended it (keeps the login e-mail).
    std::function<void()> endOwnSession;
    // Takes this device's tunnel down before a removal that drops its own peer: the backend drops
    // the peer before it answers, so an answer routed back through the tunnel never arrives.
    std::function<runtime::Task<void>()> leaveTunnel;
    // The local time the "last used" lines count from; the scheduler's when empty.
    std::function<QDateTime()> now;
    // Asks before a removal; the dialogs over the window when empty. Tests answer instead.
    std::function<runtime::Task<bool>(QWidget *context, QString title)> confirmRemove;
    std::function<runtime::Task<bool>(QWidget *context, qint64 count)> confirmSignOutAll;

    static DeviceSources of(const QWidget *context);
};

// The devices that hold VPN peers for the account, with the count and the limit, this device
// marked, removal of one device and "Sign Out All Devices". Loads at once and every 30 s while
// it lives; an older answer never replaces a newer list. Removing this device, or signing out all
// devices, ends this device's sign-in and closes the panel the block is in.
class DeviceListBlock : public QWidget {
    Q_OBJECT
public:
    static constexpr runtime::Duration kRefreshInterval{30000};

    explicit DeviceListBlock(DeviceSources sources, QWidget *parent = nullptr);
    ~DeviceListBlock() override;

    const DeviceListing &listing() const { return listing_; }
    bool loading() const { return loads_.loading(); }
    bool signingOutAll() const { return signingOutAll_; }
    std::optional<QString> thisDevice() const;
    QPushButton *signOutAllButton() const { return signOutAll_; }
    // The remove button of the row with `id`, or null.
    QPushButton *removeButton(const QString &id) const;

    // Loads the list now; completes when this load has ended.
    runtime::Task<void> loadDevices();
    runtime::Task<void> removeDevice(QString id, QString title, bool thisDevice);
    runtime::Task<void> signOutAllDevices();

protected:
    void changeEvent(QEvent *event) override;

private:
    runtime::Task<void> loadIdentity();
    void render();
    void applyLook();
    void toast(const QString &message);
    // Ends this device's sign-in without waiting, then closes the panel.
    void endOwnSession();

    DeviceSources sources_;
    DeviceListing listing_;
    LoadSequence loads_;
    std::optional<DeviceIdentity> identity_;
    bool adopted_ = false;
    bool signingOutAll_ = false;
    // A confirmation is open: a second press asks nothing more.
    bool asking_ = false;

    QLabel *icon_;
    QLabel *title_;
    PillLabel *badge_;
    BusyIndicator *spinner_;
    QLabel *none_;
    QWidget *rowsBox_;
    QVBoxLayout *rows_;
    QPushButton *signOutAll_;
    BusyIndicator *signOutAllSpinner_;
    QMap<QString, QPushButton *> removeButtons_;

    runtime::Timer refresh_;
    runtime::Liveness liveness_;
};

// "Remove <title>?": true only when the person chose Remove.
runtime::Task<bool> confirmRemoveDevice(QWidget *context, QString title);

} // namespace velmor
