#pragma once

#include "runtime/async.h"
#include "runtime/completer.h"
#include "runtime/liveness.h"
#include "ui/settings/device_list_block.h"

#include <QVariant>
#include <QWidget>

#include <functional>
#include <memory>

class QAbstractButton;
class QLineEdit;
class QPushButton;

namespace velmor {

class BiometricPrompt;
class PasswordField;
class FingerprintPrompt;
class SettingsToggle;

// What the account security panel reads and calls besides the devices.
struct AccountSecuritySources {
    std::function<runtime::Task<void>(QString current, QString next)> changePassword;
    std::function<bool()> twoFactor;
    std::function<bool()> biometric;
    std::function<runtime::Task<bool>(bool)> setBiometric;
    std::shared_ptr<BiometricPrompt> fingerprint;
    DeviceSources devices;

    static AccountSecuritySources of(const QWidget *context);
};

// The account security panel: the password change, the security switches (two-factor, announced
// as coming soon, and fingerprint sign-in through fprintd) and the registered devices.
class AccountSecurityPanel : public QWidget {
    Q_OBJECT
public:
    enum class Field { current, next, confirmation };

    explicit AccountSecurityPanel(AccountSecuritySources sources, QWidget *parent = nullptr);

    QLineEdit *field(Field which) const;
    QAbstractButton *visibilityButton(Field which) const;
    QPushButton *updateButton() const { return update_; }
    SettingsToggle *twoFactorSwitch() const { return twoFactor_; }
    SettingsToggle *fingerprintSwitch() const { return fingerprint_; }
    FingerprintPrompt *fingerprintPrompt() const { return fingerprintPrompt_; }
    DeviceListBlock *devices() const { return devices_; }
    bool updatingPassword() const { return updating_; }

    runtime::Task<void> updatePassword();
    runtime::Task<void> setFingerprint(bool on);

protected:
    void changeEvent(QEvent *event) override;

private:
    QLineEdit *passwordField(Field which, const char *objectName);
    void retranslate();
    void applyLook();
    void toast(const QString &message);
    void setFingerprintBusy(bool on);

    AccountSecuritySources sources_;
    bool biometricValue_ = false;
    bool twoFactorValue_ = false;
    bool updating_ = false;
    // A change of the fingerprint switch runs: the switch takes no other.
    bool fingerprintBusy_ = false;
    QList<QWidget *> headings_;
    PasswordField *fields_[3] = {};
    QPushButton *update_;
    SettingsToggle *twoFactor_;
    SettingsToggle *fingerprint_;
    FingerprintPrompt *fingerprintPrompt_;
    DeviceListBlock *devices_;
    runtime::Liveness liveness_;
};

// The active sessions panel: the registered devices and "Sign Out All Devices".
class ActiveSessionsPanel : public QWidget {
    Q_OBJECT
public:
    explicit ActiveSessionsPanel(DeviceSources sources, QWidget *parent = nullptr);
    DeviceListBlock *devices() const { return devices_; }

private:
    DeviceListBlock *devices_;
};

namespace AccountSecurityModal {
// Opens the panel over the window of `context`; completes when it closes.
runtime::Future<QVariant> show(QWidget *context);
runtime::Future<QVariant> show(QWidget *context, AccountSecuritySources sources);
} // namespace AccountSecurityModal

namespace ActiveSessionsModal {
runtime::Future<QVariant> show(QWidget *context);
runtime::Future<QVariant> show(QWidget *context, DeviceSources sources);
} // namespace ActiveSessionsModal

} // namespace velmor
