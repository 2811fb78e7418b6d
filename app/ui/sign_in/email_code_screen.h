#pragma once

#include "blocs/auth/auth_cubit.h"
#include "runtime/async.h"
#include "runtime/liveness.h"
#include "runtime/scheduler.h"
#include "ui/sign_in/sign_in_forms.h"

#include <chrono>
#include <functional>

class QPushButton;

namespace velmor {

class OnboardingFilledButton;
class TextBlock;

// The argument of the code screen's route.
struct EmailCodeArguments {
    QString email;
    bool signup = false;
    // True once signed in, false when e-mail sign-in went away during a check, none on back.
    PageResult::Receiver onResult;
};

// Takes the 6-digit code mailed for an e-mail sign-in, checks it (on the sixth digit already)
// and closes once signed in. A new code may be asked for after a wait.
class EmailCodeScreen : public SignInFormPage {
    Q_OBJECT
public:
    struct Sources {
        std::function<runtime::Task<EmailAuthResult>(QString code, QString email)> verifyCode;
        std::function<runtime::Task<EmailAuthResult>(QString email, bool signUp)> startEmail;
        static Sources of(const QWidget *context);
    };

    static constexpr std::chrono::seconds kResendWait{30};
    static constexpr int kCodeLength = 6;

    EmailCodeScreen(EmailCodeArguments arguments, QWidget *parent);
    EmailCodeScreen(EmailCodeArguments arguments, Sources sources, QWidget *parent = nullptr);
    ~EmailCodeScreen() override;

    int resendSecondsLeft() const { return resendSecondsLeft_; }

protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void retranslate();
    void render();
    void startResendWait(std::chrono::seconds wait);
    void onCodeChanged(const QString &text);
    void verify();
    runtime::Task<void> runVerify(QString code);
    runtime::Task<void> resend();
    void showFailure(const QString &message);
    void setCodeResent(bool on);

    QString email_;
    bool signup_;
    Sources sources_;
    PageResult result_;
    bool verifying_ = false;
    bool resending_ = false;
    std::optional<QString> error_;
    bool codeResent_ = false;
    runtime::Timer resendTimer_;
    int resendSecondsLeft_ = 0;
    bool focusedOnce_ = false;
    QString seenCode_;

    TextBlock *title_;
    TextBlock *existing_;
    TextBlock *body_;
    QLineEdit *code_;
    FormMessageBox *errorBox_;
    TextBlock *resent_;
    OnboardingFilledButton *signIn_;
    QPushButton *resendButton_;
    runtime::Liveness liveness_;
};

} // namespace velmor
