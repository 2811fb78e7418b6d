#pragma once

#include "blocs/device_auth/desktop_social_auth.h"
#include "design/icons.h"
#include "runtime/async.h"
#include "runtime/liveness.h"
#include "ui/sign_in/sign_in_forms.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>

#include <functional>
#include <memory>

namespace velmor {

class SocialAuthButtons;
class TextBlock;

// One way of signing in: icon, title over subtitle, a chevron; the border takes the accent
// while it has the keyboard focus.
class MethodTile : public QAbstractButton {
    Q_OBJECT
public:
    MethodTile(const char *objectName, design::Icon icon, QWidget *parent);
    void setTexts(const QString &title, const QString &subtitle);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void applyLook();
    design::Icon icon_;
    QLabel *iconLabel_;
    TextBlock *title_;
    TextBlock *subtitle_;
    QLabel *chevron_;
};

// The screen of "/sign-in": every way of signing in on one card. Opens the matching screen for
// each and, once a sign-in completes while it is on top (or its social sheet is open), the
// dashboard.
class SignInMethodsScreen : public SignInFormPage {
    Q_OBJECT
public:
    struct Sources {
        std::shared_ptr<runtime::StateHolder<AuthUiState>> account;
        SocialSheetOpener showSocialSheet;
        bool deviceSignInOffered = false;
        static Sources of(const QWidget *context);
    };

    explicit SignInMethodsScreen(QWidget *parent);
    SignInMethodsScreen(Sources sources, QWidget *parent = nullptr);
    ~SignInMethodsScreen() override;

    bool listening() const;

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslate();
    void render(const AuthUiState &state);
    void onChange(const AuthUiState &before, const AuthUiState &now);
    void signInWithEmail();
    void signInWithDevice();
    runtime::Task<void> continueWithSocial(NativeSocialProvider provider);

    Sources sources_;
    bool socialSheetOpen_ = false;
    TextBlock *title_;
    MethodTile *emailTile_;
    MethodTile *deviceTile_;
    SocialAuthButtons *social_;
    QPushButton *password_;
    std::unique_ptr<AccountFollower> follower_;
    runtime::Liveness liveness_;
};

} // namespace velmor
