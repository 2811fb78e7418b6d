#pragma once

#include "blocs/auth/auth_cubit.h"
#include "runtime/async.h"
#include "runtime/liveness.h"
#include "ui/sign_in/sign_in_forms.h"

#include <QRegularExpression>

#include <functional>
#include <memory>
#include <optional>

namespace velmor {

class Navigator;
class OnboardingFilledButton;
class TextBlock;

// The argument of the e-mail step's route.
struct EmailStepArguments {
    bool signup = false;
    // Prefilled, trimmed.
    std::optional<QString> email;
    // Shown under the title, already in the language in scope.
    std::optional<QString> notice;
    // True once signed in; none when the step went without an answer.
    PageResult::Receiver onResult;
};

// Pushes the e-mail step over the navigator of `context`.
void pushEmailStep(QWidget *context, EmailStepArguments arguments);
// The e-mail step over `navigator` for confirming `email`, with the notice that asks for it; the
// dashboard opens once it signed in.
void openEmailStepToConfirm(Navigator &navigator, const QString &email);
// The welcome screen's way to create an account: the step in sign-up mode, then the dashboard.
void openEmailStepToSignUp(Navigator &navigator);
// Calls `then` when `answer` is true and `context` is still there and its route in the history.
PageResult::Receiver onSignedIn(QWidget *context, std::function<void()> then);

// The e-mail step: asks for the address, then signs in at once, sends a code (the code screen
// follows), falls back to password sign-in, or shows why it failed. Sign-up mode says why an
// address helps.
class EmailStepScreen : public SignInFormPage {
    Q_OBJECT
public:
    struct Sources {
        std::function<runtime::Task<EmailAuthResult>(QString email, bool signUp)> startEmail;
        static Sources of(const QWidget *context);
    };

    EmailStepScreen(EmailStepArguments arguments, QWidget *parent);
    EmailStepScreen(EmailStepArguments arguments, Sources sources, QWidget *parent = nullptr);
    ~EmailStepScreen() override;

    // The field's message for `text`, none when it may be sent.
    static std::optional<QString> validateEmail(const QString &text);

protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void retranslate();
    void proceed();
    runtime::Task<void> start(QString email);
    void enterCode(const QString &email);
    void usePassword(const QString &email);
    void setWorking(bool busy);
    void setError(std::optional<QString> error);

    bool signup_;
    std::optional<QString> notice_;
    Sources sources_;
    PageResult result_;
    std::optional<QString> error_;
    bool focusedOnce_ = false;

    TextBlock *title_;
    FormMessageBox *noticeBox_;
    TextBlock *body_;
    QList<TextBlock *> reasons_;
    QLineEdit *email_;
    TextBlock *emailLabel_;
    TextBlock *fieldError_;
    TextBlock *noPassword_;
    FormMessageBox *errorBox_;
    OnboardingFilledButton *continue_;
    runtime::Liveness liveness_;
};

} // namespace velmor
