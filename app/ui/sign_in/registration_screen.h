#pragma once

#include "blocs/device_auth/desktop_social_auth.h"
#include "runtime/async.h"
#include "runtime/liveness.h"
#include "ui/sign_in/sign_in_forms.h"

#include <functional>
#include <memory>

class QCheckBox;
class QPushButton;

namespace velmor {

class OnboardingFilledButton;
class SocialAuthButtons;
class SocialAuthDivider;
class TextBlock;

// The argument of "/register": the address to prefill.
struct RegisterScreenArguments {
    std::optional<QString> email;
};

// The screen of "/register": e-mail, password twice and consent to the terms, checked here in a
// fixed order before the account is asked for; or Google or Apple instead. A created account is
// not signed in: a dialog asks to confirm the address and leads back to sign-in.
class RegisterScreen : public SignInFormPage {
    Q_OBJECT
public:
    struct Sources {
        std::shared_ptr<runtime::StateHolder<AuthUiState>> account;
        std::function<runtime::Task<void>(QString email, QString password, bool termsAccepted)> registerAccount;
        std::function<void()> screenClosed;
        SocialSheetOpener showSocialSheet;
        static Sources of(const QWidget *context);
    };

    RegisterScreen(std::optional<QString> email, QWidget *parent);
    RegisterScreen(std::optional<QString> email, Sources sources, QWidget *parent = nullptr);
    ~RegisterScreen() override;

    // The first local refusal of the input, none when it may be sent.
    static std::optional<QString> refusalOf(const QString &email, const QString &password, const QString &confirmation,
                                            bool termsAccepted);

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslate();
    void applyLook();
    void render(const AuthUiState &state);
    void onChange(const AuthUiState &before, const AuthUiState &now);
    void tryRegister();
    runtime::Task<void> runRegister(QString email, QString password);
    bool termsAcceptedOrWarn();
    void trySocialSignup(NativeSocialProvider provider);
    void showSuccess();

    Sources sources_;
    bool registering_ = false;

    TextBlock *title_;
    QCheckBox *terms_;
    QWidget *termsText_;
    QWidget *privacyText_;
    QWidget *termsHolder_;
    QWidget *privacyHolder_;
    SocialAuthButtons *social_;
    SocialAuthDivider *divider_;
    TextBlock *emailLabel_;
    QLineEdit *email_;
    TextBlock *passwordLabel_;
    PasswordField *password_;
    TextBlock *confirmLabel_;
    PasswordField *confirm_;
    OnboardingFilledButton *create_;
    QPushButton *haveAccount_;
    std::unique_ptr<AccountFollower> follower_;
    runtime::Liveness liveness_;
};

} // namespace velmor
