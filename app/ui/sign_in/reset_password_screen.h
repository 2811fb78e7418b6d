#pragma once

#include "runtime/async.h"
#include "runtime/liveness.h"
#include "ui/sign_in/sign_in_forms.h"

#include <functional>
#include <optional>

namespace velmor {

class OnboardingFilledButton;
class TextBlock;

// The argument of "/reset-password": the address to start from, as typed.
struct ResetPasswordScreenArguments {
    std::optional<QString> email;
};

// The screen of "/reset-password": asks for the account's address, has the reset mail sent,
// then says where it went.
class ResetPasswordScreen : public SignInFormPage {
    Q_OBJECT
public:
    struct Sources {
        // None when the mail was sent, else a message token.
        std::function<runtime::Task<std::optional<QString>>(QString email)> resetPassword;
        static Sources of(const QWidget *context);
    };

    ResetPasswordScreen(std::optional<QString> email, QWidget *parent);
    ResetPasswordScreen(std::optional<QString> email, Sources sources, QWidget *parent = nullptr);
    ~ResetPasswordScreen() override;

    bool sending() const { return sending_; }
    std::optional<QString> sentTo() const { return sentTo_; }

protected:
    void changeEvent(QEvent *event) override;

private:
    QWidget *buildForm();
    QWidget *buildSent();
    void retranslate();
    void applyLook();
    void send();
    runtime::Task<void> request(QString email);
    void setSending(bool on);

    Sources sources_;
    bool sending_ = false;
    std::optional<QString> error_;
    std::optional<QString> sentTo_;

    QWidget *form_;
    QWidget *sent_;
    TextBlock *title_;
    TextBlock *subtitle_;
    TextBlock *emailLabel_;
    QLineEdit *email_;
    TextBlock *fieldError_;
    FormMessageBox *errorBox_;
    OnboardingFilledButton *send_;
    TextBlock *sentTitle_;
    TextBlock *sentBody_;
    OnboardingFilledButton *done_;
    runtime::Liveness liveness_;
};

} // namespace velmor
