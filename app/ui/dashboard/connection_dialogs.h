#pragma once

// The dialogs that say why a connection could not go ahead: the VPN permission was declined,
// another VPN or a device policy is in the way, or the account reached its device limit. They
// share one look: a title, a message and a column of full-width buttons. Every button first
// closes the dialog, then runs its action; a press beside the dialog or Escape closes it without
// one. Texts that come from the backend or the device (app names, the backend's message) are
// shown as plain text.

#include "runtime/async.h"
#include "services/vpn_error_handler.h"
#include "ui/common/blurred_backdrop.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QVBoxLayout;

namespace velmor {

class VelmorRoundedButton;

struct MessageDialogAction {
    QString label;
    const char *objectName;
    std::function<void()> action;
};

class MessageDialog : public QWidget {
    Q_OBJECT
public:
    MessageDialog(const char *objectName, QString title, QString message, QList<MessageDialogAction> actions,
                  QWidget *parent = nullptr);

    QString title() const;
    QString message() const;
    const QList<MessageDialogAction> &actions() const { return actions_; }
    QList<VelmorRoundedButton *> buttons() const { return buttons_; }

    QSize sizeHint() const override;

    // The blurred window under the dialog while an overlay host shows it, else null.
    BlurredBackdrop *backdrop() const { return backdrop_; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void applyLook();

    QList<MessageDialogAction> actions_;
    QPointer<BlurredBackdrop> backdrop_;
    QLabel *title_;
    QLabel *message_;
    QList<VelmorRoundedButton *> buttons_;
    QVBoxLayout *actionColumn_;
    QWidget *rim_;
};

// The texts of the conflict dialog.
struct VpnConflictTexts {
    QString title;
    QString message;
    bool retry = true; // "Try again", else only "OK"
};
VpnConflictTexts vpnConflictTexts(const VpnConflict &conflict);

// "VPN permission declined" with Try Again (`retry`). The system's settings of the application
// have no place to open on this platform, so there is no "Open Settings".
MessageDialog *makePermissionDeclinedDialog(std::function<void()> retry);
// The blocked or conflicting VPN: OK only for a device policy, else Try again (`retry`). The
// system's VPN settings have no place to open on this platform, so no button opens them.
MessageDialog *makeVpnConflictDialog(const VpnConflict &conflict, std::function<void()> retry);
// "Active Sessions" with the message (a token, or the backend's own text unchanged), Remove
// device (`manage`) and Try Again (`retry`).
MessageDialog *makeDeviceLimitDialog(const QString &message, std::function<void()> manage, std::function<void()> retry);

// Opens `dialog` over the window of `context` and, once a button closed it, runs that button's
// action. Completes when the dialog has closed (at once, without opening, when the window has
// no overlay host).
runtime::Task<void> showMessageDialog(QWidget *context, MessageDialog *dialog);

} // namespace velmor
