#pragma once

#include "blocs/auth/auth_cubit_biometric.h"
#include "blocs/device_auth/desktop_social_auth.h"
#include "runtime/async.h"
#include "runtime/liveness.h"
#include "ui/settings/language_panel.h"
#include "ui/sign_in/sign_in_forms.h"

#include <QWidget>

#include <functional>
#include <memory>

class QPushButton;

namespace velmor {

class FingerprintPrompt;
class OnboardingFilledButton;
class SocialAuthButtons;
class SocialAuthDivider;
class TextBlock;

// The screen of "/login": password sign-in on one card, with social sign-in, the reset link,
// the way to create an account and the other ways to sign in. The route's argument, a text,
// prefills the e-mail field. Success and failure arrive through the account's state.
class LoginScreen : public QWidget {
    Q_OBJECT
public:
    struct Sources {
        std::shared_ptr<runtime::StateHolder<AuthUiState>> account;
        std::function<runtime::Task<void>(QString email, QString password)> login;
        std::function<runtime::Task<std::optional<QString>>()> storedEmail;
        std::function<bool()> biometricEnabled;
        std::function<runtime::Task<BiometricOutcome>(QString reason)> biometricLogin;
        // The checks biometricLogin runs: shown while the reader waits, cancelled from here.
        std::shared_ptr<BiometricPrompt> biometricPrompt;
        SocialSheetOpener showSocialSheet;
        std::optional<LanguageSources> language;
        bool beta = false;
        static Sources of(const QWidget *context);
    };

    static constexpr int kWideFrom = 1000;
    static constexpr int kWideBody = 760;
    static constexpr int kNarrowBody = 520;

    LoginScreen(std::optional<QString> email, QWidget *parent);
    LoginScreen(std::optional<QString> email, Sources sources, QWidget *parent = nullptr);
    ~LoginScreen() override;

    bool signingIn() const { return signingIn_; }
    int bodyMaxWidth() const;

protected:
    void changeEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // Escape, the desktop's back request: pops this route when one lies below it; as the only
    // route it stays and the window is minimised instead (where the desktop cannot, nothing).
    void goBack();
    QWidget *buildCard();
    void orderFocus();
    void retranslate();
    void applyLook();
    void render(const AuthUiState &state);
    void onChange(const AuthUiState &before, const AuthUiState &now);
    runtime::Task<void> prefillEmail();
    void checkBiometric();
    runtime::Task<void> runBiometric();
    void tryLogin();
    runtime::Task<void> runLogin(QString email, QString password);
    void passwordActivated();
    void setSigningIn(bool on);
    void openResetPassword();
    void openOtherWays();
    void openSignUp();
    void continueWithSocial(NativeSocialProvider provider);

    Sources sources_;
    bool signingIn_ = false;
    bool flowRouteOpen_ = false;
    bool biometricChecked_ = false;

    QWidget *body_;
    QWidget *veil_;
    TextBlock *title_;
    TextBlock *subtitle_;
    SocialAuthButtons *social_;
    SocialAuthDivider *divider_;
    TextBlock *emailLabel_;
    QLineEdit *email_;
    TextBlock *passwordLabel_;
    PasswordField *password_;
    OnboardingFilledButton *submit_;
    QPushButton *forgot_;
    QPushButton *fingerprint_;
    FingerprintPrompt *fingerprintPrompt_;
    runtime::Subscription biometricSubscription_;
    TextBlock *noAccount_;
    QPushButton *createAccount_;
    QPushButton *otherWays_;
    std::unique_ptr<AccountFollower> follower_;
    runtime::Liveness liveness_;
};

} // namespace velmor
