#pragma once

#include "blocs/device_auth/device_approval.h"
#include "core/viewmodels/auth_viewmodel.h"
#include "runtime/liveness.h"

#include <QWidget>

#include <functional>
#include <memory>

class QLineEdit;
class QPushButton;

namespace velmor {

class BusyIndicator;
class IconBadge;
class OnboardingFilledButton;
class SignInBackButton;
class TextBlock;

// The screen of "/sign-in/approve-device": a signed-in user types the code another device
// shows, checks it, and approves or denies that device's sign-in; the outcome replaces the form.
class ApproveTvScreen : public QWidget {
    Q_OBJECT
public:
    struct Sources {
        std::function<std::shared_ptr<DeviceApprovalModel>()> makeModel;
        // The signed-in account's e-mail, followed.
        std::shared_ptr<runtime::StateHolder<AuthUiState>> account;

        // The session's backend client and account above `context`.
        static Sources of(const QWidget *context);
    };

    static constexpr int kMaxWidth = 480;

    explicit ApproveTvScreen(QWidget *parent);
    ApproveTvScreen(Sources sources, QWidget *parent = nullptr);
    ~ApproveTvScreen() override;

protected:
    void changeEvent(QEvent *event) override;

private:
    QWidget *buildForm();
    QWidget *buildOutcome();
    void decide(DeviceApprovalDecision decision);
    void render();
    void applyLook();
    void close();

    Sources sources_;
    std::shared_ptr<DeviceApprovalModel> model_;
    DeviceApprovalState state_;
    runtime::Subscription modelSubscription_;
    runtime::Subscription accountSubscription_;

    SignInBackButton *back_;
    TextBlock *title_;
    QWidget *form_;
    IconBadge *formIcon_;
    TextBlock *heading_;
    TextBlock *intro_;
    TextBlock *account_;
    TextBlock *codeLabel_;
    QLineEdit *code_;
    IconBadge *checkIcon_;
    TextBlock *checkCode_;
    TextBlock *error_;
    OnboardingFilledButton *approve_;
    QPushButton *deny_;
    QWidget *outcome_;
    IconBadge *approvedIcon_;
    IconBadge *deniedIcon_;
    TextBlock *outcomeTitle_;
    TextBlock *outcomeBody_;
    OnboardingFilledButton *done_;
    runtime::Liveness liveness_;
};

} // namespace velmor
