/*
 * Lets the user type the code sent by e-mail and closes with whether the sign-in succeeded. The
 * sixth digit, Enter and the button all lead to verify(), which hands a full code to runVerify();
 * resend() asks for another code once its countdown is over. The two coroutines exclude each other
 * through verifying_ and resending_, and both put their outcome into error_, codeResent_ or
 * result_. render() turns these fields into what is enabled and shown. Clearing the field also
 * clears messages, so a message is set after the field is cleared.
 */
#include "ui/sign_in/email_code_screen.h"

#include "design/metrics.h"
#include "l10n/app_localizations.h"
#include "navigation/session_scope.h"
#include "ui/common/global_utils.h"
#include "ui/common/kit_style.h"
#include "ui/common/text_block.h"
#include "ui/object_names.h"
#include "ui/onboarding/onboarding_parts.h"
#include "ui/sign_in/sign_in_parts.h"

#include <QEvent>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTimer>
#include <QVBoxLayout>

namespace velmor {

using design::ControlSize;
using design::FontWeight;
using design::Spacing;
using design::TypeSize;
using namespace std::chrono_literals;

namespace {

constexpr int kCodeFontSize = 28;
constexpr qreal kCodeLetterSpacing = 12;

// Digits only, at most six: letters, blanks and a seventh digit never reach the field.
class CodeValidator final : public QValidator {
public:
    using QValidator::QValidator;
    // Repairs the input instead of rejecting it, so a pasted "123 456" becomes "123456" and is
    // accepted. Digits beyond kCodeLength are dropped from the end. The comparison takes the ASCII
    // digits 0 to 9 and no other script's digits.
    State validate(QString &input, int &position) const override {
        QString digits;
        for (const QChar c : input) {
            if (c >= QLatin1Char('0') && c <= QLatin1Char('9') && digits.size() < EmailCodeScreen::kCodeLength) {
                digits += c;
            }
        }
        if (digits != input) {
            // The shorter text may end before the cursor: with "1234567" and the cursor at 7, the
            // text becomes "123456" and the cursor moves to 6.
            position = std::min(position, int(digits.size()));
            input = digits;
        }
        // A short or empty code is Acceptable too. QLineEdit emits returnPressed only for
        // acceptable input, so Intermediate here would keep Enter from reaching verify() and its
        // message about an incomplete code.
        return Acceptable;
    }
};

} // namespace

EmailCodeScreen::Sources EmailCodeScreen::Sources::of(const QWidget *context) {
    Sources s;
    // Held weakly, so the screen does not prolong the session. Each call below locks it and keeps
    // the strong pointer in its coroutine until the answer is in; if the account has gone, the
    // caller gets an ordinary failure to show.
    const std::weak_ptr<AuthCubit> auth = lookup<AuthCubit>(context);
    s.verifyCode = [auth](QString code, QString email) -> runtime::Task<EmailAuthResult> {
        if (const auto held = auth.lock()) {
            co_return co_await held->verifyEmailCode(std::move(code), std::move(email));
        }
        co_return EmailAuthFailed{QStringLiteral("@authSignInNotFinished"), std::nullopt};
    };
    s.startEmail = [auth](QString email, bool signUp) -> runtime::Task<EmailAuthResult> {
        if (const auto held = auth.lock()) {
            co_return co_await held->startEmail(std::move(email), signUp);
        }
        co_return EmailAuthFailed{QStringLiteral("@authSignInNotFinished"), std::nullopt};
    };
    return s;
}

EmailCodeScreen::EmailCodeScreen(EmailCodeArguments arguments, QWidget *parent)
    : EmailCodeScreen(std::move(arguments), Sources::of(parent), parent) {}

EmailCodeScreen::EmailCodeScreen(EmailCodeArguments arguments, Sources sources, QWidget *parent)
    : SignInFormPage(object_names::kEmailCodeScreen, object_names::kEmailAuthBack, parent),
      email_(std::move(arguments.email)),
      signup_(arguments.signup),
      sources_(std::move(sources)),
      result_(std::move(arguments.onResult)) {
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(Spacing::l);
    title_ = formTitle(object_names::kEmailCodeTitle, int(TypeSize::headline), content);
    column->addWidget(title_);
    existing_ = onboardingText(content, int(TypeSize::body), FontWeight::semibold);
    existing_->setObjectName(QString::fromLatin1(object_names::kEmailCodeExistingAccount));
    existing_->setVisible(signup_);
    column->addWidget(existing_);
    body_ = onboardingText(content, int(TypeSize::body), FontWeight::regular);
    body_->setObjectName(QString::fromLatin1(object_names::kEmailCodeBody));
    column->addWidget(body_);

    code_ = new QLineEdit(content);
    code_->setObjectName(QString::fromLatin1(object_names::kEmailCodeField));
    code_->setValidator(new CodeValidator(code_));
    code_->setAlignment(Qt::AlignCenter);
    QFont font = design::VelmorTypography::mono(kCodeFontSize, FontWeight::semibold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, kCodeLetterSpacing);
    code_->setFont(font);
    code_->setMinimumHeight(ControlSize::largeButton + Spacing::s);
    // One dot for each digit, so the empty field shows how long the code is.
    code_->setPlaceholderText(QString(kCodeLength, QChar(0x00B7)));
    // Digits read left to right in every language.
    code_->setLayoutDirection(Qt::LeftToRight);
    code_->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhNoPredictiveText);
    connect(code_, &QLineEdit::textChanged, this, [this] { onCodeChanged(code_->text()); });
    connect(code_, &QLineEdit::returnPressed, this, [this] { verify(); });
    column->addWidget(code_);

    errorBox_ = new FormMessageBox(FormMessageBox::Kind::error, object_names::kEmailCodeError, content);
    column->addWidget(errorBox_);
    resent_ = onboardingText(content, int(TypeSize::body), FontWeight::medium);
    resent_->setObjectName(QString::fromLatin1(object_names::kEmailCodeResent));
    resent_->hide();
    column->addWidget(resent_);
    signIn_ = new OnboardingFilledButton(object_names::kEmailCodeSignIn, ControlSize::button, content);
    pressWithKeys(*signIn_);
    connect(signIn_, &QPushButton::clicked, this, [this] { verify(); });
    column->addWidget(signIn_);
    resendButton_ = makeOnboardingTextButton(object_names::kEmailCodeResend, ControlSize::button, content);
    resendButton_->setFont(kit::brandFont(int(TypeSize::titleSmall), FontWeight::semibold));
    pressWithKeys(*resendButton_);
    connect(resendButton_, &QPushButton::clicked, this,
            [this] { runtime::spawn(resend(), QStringLiteral("e-mail code resend")); });
    column->addWidget(resendButton_);
    setContent(content);

    // The screen opens right after a code was sent, so the wait starts at once. Both calls end in
    // render(), which uses the widgets made above, and so they have to stay at the end.
    startResendWait(kResendWait);
    retranslate();
}

// Revoking comes first: a check or a resend may still be waiting for its answer, and both test the
// guard before they touch the screen again.
EmailCodeScreen::~EmailCodeScreen() {
    liveness_.revoke();
    resendTimer_.cancel();
}

void EmailCodeScreen::showEvent(QShowEvent *event) {
    SignInFormPage::showEvent(event);
    // Only the first show moves the focus; when the screen is shown again it stays where the user
    // left it. The timer puts the move off until the show has been handled.
    if (!focusedOnce_) {
        focusedOnce_ = true;
        QTimer::singleShot(0, code_, [field = QPointer<QLineEdit>(code_)] {
            if (field) {
                field->setFocus(Qt::OtherFocusReason);
            }
        });
    }
}

// Replaces a countdown that is still running, so two timers never count down together. From 2, the
// first tick shows 1; the second reaches 0, which enables the button in render() and ends the
// timer. A wait of zero enables the button at once.
void EmailCodeScreen::startResendWait(std::chrono::seconds wait) {
    resendTimer_.cancel();
    resendSecondsLeft_ = int(wait.count());
    const runtime::LivenessGuard alive = liveness_.guard();
    resendTimer_ = runtime::Scheduler::instance().periodic(1s, [this, alive] {
        if (!alive) {
            return;
        }
        --resendSecondsLeft_;
        render();
        if (resendSecondsLeft_ <= 0) {
            resendTimer_.cancel();
        }
    });
    render();
}

void EmailCodeScreen::onCodeChanged(const QString &text) {
    // The field reports a filtered keystroke twice; only a new text counts.
    if (text == seenCode_) {
        return;
    }
    // Stored before verify() is called. A failed check clears the field and with it this copy, so
    // typing the same code again counts as new text and is checked again.
    seenCode_ = text;
    if (error_ || codeResent_) {
        error_.reset();
        setCodeResent(false);
        render();
    }
    // The last digit sends the code by itself. verify() ignores the call while a check or a resend
    // is running.
    if (text.size() == kCodeLength) {
        verify();
    }
}

void EmailCodeScreen::verify() {
    if (verifying_ || resending_) {
        return;
    }
    const QString code = code_->text();
    // Reached through Enter or the button, since typing calls verify() only at full length. The
    // message is shown without asking the backend.
    if (code.size() != kCodeLength) {
        error_ = AppLocalizations::of()->emailAuthCodeIncomplete();
        render();
        return;
    }
    runtime::spawn(runVerify(code), QStringLiteral("e-mail code check"));
}

runtime::Task<void> EmailCodeScreen::runVerify(QString code) {
    const runtime::LivenessGuard alive = liveness_.guard();
    verifying_ = true;
    error_.reset();
    setCodeResent(false);
    render();
    // The preset failure is what remains when no verifyCode source is given, so the screen reports
    // an error instead of staying busy.
    EmailAuthResult result = EmailAuthFailed{QStringLiteral("@authSignInNotFinished"), std::nullopt};
    if (sources_.verifyCode) {
        result = co_await sources_.verifyCode(code, email_);
    }
    // The user may have left during the wait. From here on members may be used only if the guard
    // still holds.
    if (!alive) {
        co_return;
    }
    // Released before the outcome is handled, so after a failure the field can be edited and the
    // next code can be sent. Closing is the last step of its branch, because the screen may not
    // outlast it.
    verifying_ = false;
    render();
    if (std::holds_alternative<EmailAuthSignedIn>(result)) {
        result_.closeWith(this, true);
    } else if (const auto *failed = std::get_if<EmailAuthFailed>(&result)) {
        showFailure(failed->message);
    } else if (std::holds_alternative<EmailAuthUnavailable>(result)) {
        result_.closeWith(this, false);
    } else {
        showFailure(QStringLiteral("@authSignInNotFinished"));
    }
}

runtime::Task<void> EmailCodeScreen::resend() {
    // The button is disabled in these cases, but a click may already be on its way; the test keeps
    // one request at a time and respects the wait.
    if (verifying_ || resending_ || resendSecondsLeft_ > 0) {
        co_return;
    }
    const runtime::LivenessGuard alive = liveness_.guard();
    resending_ = true;
    error_.reset();
    setCodeResent(false);
    render();
    EmailAuthResult result = EmailAuthFailed{QStringLiteral("@authSignInNotFinished"), std::nullopt};
    if (sources_.startEmail) {
        // A new code is always a sign-in request.
        result = co_await sources_.startEmail(email_, false);
    }
    if (!alive) {
        co_return;
    }
    resending_ = false;
    if (std::holds_alternative<EmailAuthCodeSent>(result)) {
        // Cleared before the notice is set: clearing runs onCodeChanged(), which takes the notice
        // down again. In the other order "code resent" would vanish at once.
        code_->clear();
        setCodeResent(true);
        startResendWait(kResendWait);
        code_->setFocus(Qt::OtherFocusReason);
    } else if (std::holds_alternative<EmailAuthSignedIn>(result)) {
        // The request can also come back already signed in. Returning here skips the render() at
        // the end, which must not run on a screen that has closed.
        result_.closeWith(this, true);
        co_return;
    } else if (const auto *failed = std::get_if<EmailAuthFailed>(&result)) {
        showFailure(failed->message);
        // A failure that names a waiting time starts the countdown with it, so the button stays
        // disabled that long. Without one the button is free again at once.
        if (failed->retryAfter) {
            startResendWait(*failed->retryAfter);
        }
    } else {
        showFailure(QStringLiteral("@authSignInNotFinished"));
    }
    render();
}

void EmailCodeScreen::showFailure(const QString &message) {
    // The field is cleared first, because its change signal resets error_ through onCodeChanged();
    // setting the error earlier would lose it. The clear also works while the field is read-only,
    // as that blocks only the user's edits.
    code_->clear();
    error_ = message;
    render();
    code_->setFocus(Qt::OtherFocusReason);
}

void EmailCodeScreen::setCodeResent(bool on) {
    codeResent_ = on;
    resent_->setVisible(on);
    // Announced only when the notice appears, because hiding it has nothing to say to a screen
    // reader.
    if (on) {
        announceLive(*resent_);
    }
}

void EmailCodeScreen::render() {
    const AppLocalizations &t = *AppLocalizations::of();
    const bool busy = verifying_ || resending_;
    setBusy(busy);
    // The field is locked during a check, so the text on screen stays the one being checked.
    // During a resend it remains open for typing, but verify() sends nothing until that has ended.
    code_->setReadOnly(verifying_);
    signIn_->setBusy(verifying_);
    signIn_->setEnabled(!busy);
    // error_ holds either a ready text or a key that starts with "@". It is resolved on each
    // redraw, so a key follows a change of language.
    errorBox_->setMessage(error_ ? resolveLocalizedMessage(*error_) : QString());
    const bool waiting = resendSecondsLeft_ > 0;
    resendButton_->setText(waiting ? t.emailAuthResendWait(resendSecondsLeft_) : t.emailAuthResendButton());
    resendButton_->setAccessibleName(resendButton_->text());
    resendButton_->setEnabled(!waiting && !busy);
    kit::setTextColour(*resendButton_, kit::colors().accent);
}

void EmailCodeScreen::changeEvent(QEvent *event) {
    // Both kinds of change lead to the same method, since it sets texts and colours together.
    kit::followChange(
        event, [this] { retranslate(); }, [this] { retranslate(); });
    SignInFormPage::changeEvent(event);
}

// Sets what depends on language or theme alone; render(), called at the end, adds the parts that
// also depend on the state, such as the seconds in the resend button.
void EmailCodeScreen::retranslate() {
    const AppLocalizations &t = *AppLocalizations::of();
    const auto &c = kit::colors();
    title_->setText(t.emailAuthCodeTitle());
    title_->setAccessibleName(title_->text());
    kit::setTextColour(*title_, c.textPrimary);
    existing_->setText(t.emailAuthExistingAccount());
    kit::setTextColour(*existing_, c.textPrimary);
    body_->setText(t.emailAuthCodeBody(email_));
    kit::setTextColour(*body_, c.textSecondary);
    code_->setAccessibleName(t.emailAuthCodeLabel());
    resent_->setText(t.emailAuthCodeResent());
    kit::setTextColour(*resent_, c.protectedState);
    signIn_->setLabel(t.emailAuthSignInButton());
    signIn_->setAccessibleName(t.emailAuthSignInButton());
    render();
}

} // namespace velmor
