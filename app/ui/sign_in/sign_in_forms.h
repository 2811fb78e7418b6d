#pragma once

// What the sign-in forms share: the yes/no answer of a page pushed for one, the page frame with
// its back button and card, the boxes for notices and errors, labelled fields and the password
// field with its visibility button.

#include "blocs/device_auth/desktop_social_auth.h"
#include "core/viewmodels/auth_viewmodel.h"
#include "runtime/async.h"
#include "runtime/liveness.h"

#include <QLineEdit>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <optional>

class QAbstractButton;
class QLabel;
class QVBoxLayout;

namespace velmor {

class OnboardingBox;
class SocialAuthButtons;
class SocialAuthDivider;
class SignInBackButton;
class TextBlock;

// Follows the account's state as the screens see it: each change comes with the state before it.
class AccountFollower {
public:
    using Change = std::function<void(const AuthUiState &before, const AuthUiState &now)>;
    AccountFollower(std::shared_ptr<runtime::StateHolder<AuthUiState>> account, Change change);
    ~AccountFollower();
    AccountFollower(const AccountFollower &) = delete;
    AccountFollower &operator=(const AccountFollower &) = delete;

private:
    runtime::Subscription subscription_;
    runtime::Liveness liveness_;
};

// The answer of a page pushed for one: given once, with the value the page closed with, or with
// none when the page went without one (back, replaced, cleared away).
class PageResult {
public:
    using Receiver = std::function<void(std::optional<bool>)>;

    explicit PageResult(Receiver receiver = {}) : receiver_(std::move(receiver)) {}
    ~PageResult() { deliver(std::nullopt); }
    PageResult(const PageResult &) = delete;
    PageResult &operator=(const PageResult &) = delete;

    void deliver(std::optional<bool> value);
    // Takes the route of `page` away, then answers `value`.
    void closeWith(QWidget *page, bool value);

private:
    Receiver receiver_;
};

// A sign-in form's page: the top bar with a back button (shown when there is a route below),
// the card with the content centred in a scroll view, Escape as the way back. While busy, no
// way back leaves the page.
class SignInFormPage : public QWidget {
    Q_OBJECT
public:
    // What the top bar holds besides the back button: the brand's logo and name, or nothing
    // (a page whose card shows the logo itself).
    enum class Bar { brand, backOnly };
    SignInFormPage(const char *screenName, const char *backName, QWidget *parent, Bar bar = Bar::brand);

    bool isBusy() const { return busy_; }
    SignInBackButton *backButton() const { return back_; }
    // Asks the navigator to pop this page; nothing while busy or when it is the only route.
    void goBack();

protected:
    // Takes `content` into the card.
    void setContent(QWidget *content);
    void setBusy(bool busy);
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void applyBackground();
    void refreshBack();

    QVBoxLayout *root_;
    SignInBackButton *back_;
    bool busy_ = false;
};

// A tinted box with an icon and a wrapping text: a notice in the accent or an error in the
// error colour, read out when its text changes. Hidden while it has no text.
class FormMessageBox : public QWidget {
    Q_OBJECT
public:
    enum class Kind { notice, error };
    FormMessageBox(Kind kind, const char *objectName, QWidget *parent);
    void setMessage(const QString &text);
    QString message() const;

protected:
    void changeEvent(QEvent *event) override;

private:
    void applyLook();
    Kind kind_;
    OnboardingBox *box_;
    QLabel *icon_;
    TextBlock *text_;
};

// The eye at the end of a password field: shows or hides the password.
class PasswordVisibilityButton : public QToolButton {
    Q_OBJECT
public:
    // What the eye shows: the action a press takes (an open eye while the password is hidden) or
    // the field's state (a crossed-out eye while it is hidden).
    enum class Eye { showsAction, showsState };
    PasswordVisibilityButton(const char *objectName, QWidget *parent, Eye eye = Eye::showsAction);
    void setPasswordVisible(bool visible);

Q_SIGNALS:
    void towardField();
    void downPressed();
    void enterPressed();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void refresh();
    Eye eye_;
    bool visible_ = false;
};

// A password field with its visibility button inside, at its end. Enter in the field or on the
// button is `submitted`, not the field's own return.
class PasswordField : public QLineEdit {
    Q_OBJECT
public:
    PasswordField(const char *objectName, const char *toggleName, QWidget *parent,
                  PasswordVisibilityButton::Eye eye = PasswordVisibilityButton::Eye::showsAction);
    PasswordVisibilityButton *toggle() const { return toggle_; }
    bool passwordVisible() const { return echoMode() == QLineEdit::Normal; }
    void setPasswordVisible(bool visible);

Q_SIGNALS:
    void submitted();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void placeToggle();
    PasswordVisibilityButton *toggle_;
};

// The label above `field`, in one group named `groupName` when given. The label is the field's
// buddy; its text is set by the caller.
QWidget *labelledField(QWidget *field, TextBlock **label, QWidget *parent, const char *groupName = nullptr);

// A field for an e-mail address: the input method offers its characters, without capitals or
// suggestions.
QLineEdit *emailField(const char *objectName);

// A field's own message under it, in the error colour; hidden while empty.
TextBlock *fieldErrorText(const char *objectName, QWidget *parent);
void setFieldError(TextBlock &text, const QString &message);

// Enter, Return, Select and Space press `button` (Qt's buttons take only Space outside dialogs).
void pressWithKeys(QAbstractButton &button);

// Opens the browser sign-in sheet over `context` for a provider; done when the sheet closed.
using SocialSheetOpener = std::function<runtime::Task<void>(QWidget *context, NativeSocialProvider provider)>;
SocialSheetOpener socialSheetFor(NativeSocialIntent intent);

// The social buttons (and their divider, when given) only while a provider is offered, with
// the running provider's sign-in marked.
void showSocialChoices(SocialAuthButtons &buttons, SocialAuthDivider *divider, bool google, bool apple,
                       std::optional<NativeSocialProvider> running);

// The card's headline: bold, centred, marked as a heading.
TextBlock *formTitle(const char *objectName, int size, QWidget *parent);

// Lays `card` out as a column, parts a large space apart, that opens with the logo over the
// headline named `titleName` (into `*title`): the password forms' cards start so.
QVBoxLayout *logoFormColumn(QWidget *card, const char *titleName, TextBlock **title);

} // namespace velmor
