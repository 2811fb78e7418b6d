/*
 * Builds the page that takes an e-mail address and turns the backend's answer into the next route.
 * proceed() validates the field and spawns start(), which awaits startEmail and then closes the
 * page, pushes the code route, swaps to password login or shows the failure. The code route
 * reports back to this page, which passes a sign-in on through its own result_, so whoever opened
 * the step gets the answer from one place. The free functions above the class push the same route
 * with different arguments and decide what follows a sign-in.
 */
#include "ui/sign_in/email_step_screen.h"

#include "design/metrics.h"
#include "l10n/app_localizations.h"
#include "navigation/navigator.h"
#include "navigation/route_names.h"
#include "navigation/session_scope.h"
#include "ui/common/global_utils.h"
#include "ui/common/kit_style.h"
#include "ui/common/text_block.h"
#include "ui/object_names.h"
#include "ui/onboarding/onboarding_parts.h"
#include "ui/sign_in/email_code_screen.h"
#include "ui/sign_in/registration_screen.h"
#include "ui/sign_in/sign_in_navigation.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace velmor {

using design::ControlSize;
using design::FontWeight;
using design::Spacing;
using design::TypeSize;

namespace {

constexpr int kSmallBody = 13;

const QRegularExpression &emailPattern() {
    static const QRegularExpression pattern(QStringLiteral(R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)"));
    return pattern;
}

} // namespace

// Falls back to the app-wide navigator when `context` sits under none. With neither, nothing is
// pushed.
void pushEmailStep(QWidget *context, EmailStepArguments arguments) {
    Navigator *navigator = Navigator::of(context);
    if (!navigator) {
        navigator = appNavigatorKey()->currentState();
    }
    if (navigator) {
        navigator->push(QString::fromLatin1(routes::kEmailStep), std::move(arguments));
    }
}

namespace {

// The step over everything on `navigator`; a sign-in it completes leaves for the dashboard.
void openEmailStepThenDashboard(Navigator &navigator, EmailStepArguments arguments) {
    // The answer may come after the navigator is gone, so the receiver holds it weakly. This
    // receiver replaces whatever onResult the caller put in `arguments`.
    const QPointer<Navigator> guard(&navigator);
    arguments.onResult = [guard](std::optional<bool> answer) {
        if (answer.value_or(false) && guard) {
            openDashboardAfterSignIn(*guard);
        }
    };
    navigator.push(QString::fromLatin1(routes::kEmailStep), std::move(arguments));
}

} // namespace

void openEmailStepToSignUp(Navigator &navigator) {
    openEmailStepThenDashboard(navigator,
                               {.signup = true, .email = std::nullopt, .notice = std::nullopt, .onResult = {}});
}

// The notice is resolved once, here. retranslate() shows the stored text again as it is, so a
// later language change does not translate it.
void openEmailStepToConfirm(Navigator &navigator, const QString &email) {
    openEmailStepThenDashboard(navigator, {.signup = false,
                                           .email = email,
                                           .notice = AppLocalizations::of()->emailAuthConfirmToContinue(),
                                           .onResult = {}});
}

// The guard is tested before signInRouteActive() uses it, and a missing answer counts as not
// signed in.
PageResult::Receiver onSignedIn(QWidget *context, std::function<void()> then) {
    return [guard = QPointer<QWidget>(context), then = std::move(then)](std::optional<bool> answer) {
        if (answer.value_or(false) && guard && signInRouteActive(guard)) {
            then();
        }
    };
}

EmailStepScreen::Sources EmailStepScreen::Sources::of(const QWidget *context) {
    Sources s;
    const std::weak_ptr<AuthCubit> auth = lookup<AuthCubit>(context);
    // The callback holds the cubit weakly between calls. During a call `held` lives in the
    // coroutine's frame and keeps the cubit alive until the awaited request ends.
    s.startEmail = [auth](QString email, bool signUp) -> runtime::Task<EmailAuthResult> {
        if (const auto held = auth.lock()) {
            co_return co_await held->startEmail(std::move(email), signUp);
        }
        // A vanished cubit is reported as an ordinary failure, so start() needs no separate path
        // for it.
        co_return EmailAuthFailed{QStringLiteral("@authSignInNotFinished"), std::nullopt};
    };
    return s;
}

std::optional<QString> EmailStepScreen::validateEmail(const QString &text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        return AppLocalizations::of()->loginFieldEmptyError();
    }
    if (!emailPattern().match(trimmed).hasMatch()) {
        return AppLocalizations::of()->emailAuthEmailInvalid();
    }
    return std::nullopt;
}

EmailStepScreen::EmailStepScreen(EmailStepArguments arguments, QWidget *parent)
    : EmailStepScreen(std::move(arguments), Sources::of(parent), parent) {}

// Widgets are created without their texts, and retranslate() fills them at the end. That call has
// to stay last because it touches nearly every widget made here. signup_ is settled in the
// initialiser list, since the layout depends on it.
EmailStepScreen::EmailStepScreen(EmailStepArguments arguments, Sources sources, QWidget *parent)
    : SignInFormPage(object_names::kEmailStepScreen, object_names::kEmailAuthBack, parent),
      signup_(arguments.signup),
      notice_(std::move(arguments.notice)),
      sources_(std::move(sources)),
      result_(std::move(arguments.onResult)) {
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(Spacing::l);
    title_ = formTitle(object_names::kEmailStepTitle, int(TypeSize::headline), content);
    column->addWidget(title_);
    noticeBox_ = new FormMessageBox(FormMessageBox::Kind::notice, object_names::kEmailStepNotice, content);
    column->addWidget(noticeBox_);
    body_ = onboardingText(content, int(TypeSize::body), FontWeight::regular);
    column->addWidget(body_);
    if (signup_) {
        // The two rows pair up by index with the two strings in retranslate(); a further row needs
        // a further string there, or the lookup runs past the list. In sign-in mode reasons_ stays
        // empty and that loop does nothing.
        for (int i = 0; i < 2; ++i) {
            auto *line = new QWidget(content);
            auto *row = new QHBoxLayout(line);
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(Spacing::s);
            TextBlock *number = onboardingText(line, int(TypeSize::body), FontWeight::semibold);
            number->setText(QString::number(i + 1));
            number->setFixedWidth(Spacing::xl);
            row->addWidget(number, 0, Qt::AlignTop);
            TextBlock *reason = onboardingText(line, int(TypeSize::body), FontWeight::regular);
            row->addWidget(reason, 1);
            reasons_ << reason;
            column->addWidget(line);
        }
    }
    email_ = emailField(object_names::kEmailStepEmailField);
    email_->setText(arguments.email.value_or(QString()).trimmed());
    // Editing clears the error box of the last attempt. The message under the field stays until
    // proceed() validates again.
    connect(email_, &QLineEdit::textChanged, this, [this] {
        if (error_) {
            setError(std::nullopt);
        }
    });
    connect(email_, &QLineEdit::returnPressed, this, [this] { proceed(); });
    auto *field = new QWidget(content);
    auto *fieldColumn = new QVBoxLayout(field);
    fieldColumn->setContentsMargins(0, 0, 0, 0);
    fieldColumn->setSpacing(Spacing::xs);
    fieldColumn->addWidget(labelledField(email_, &emailLabel_, field));
    fieldError_ = fieldErrorText(object_names::kEmailStepFieldError, field);
    fieldColumn->addWidget(fieldError_);
    column->addWidget(field);
    noPassword_ = onboardingText(content, kSmallBody, FontWeight::regular);
    noPassword_->setVisible(signup_);
    column->addWidget(noPassword_);
    errorBox_ = new FormMessageBox(FormMessageBox::Kind::error, object_names::kEmailStepError, content);
    column->addWidget(errorBox_);
    continue_ = new OnboardingFilledButton(object_names::kEmailStepContinue, ControlSize::button, content);
    pressWithKeys(*continue_);
    connect(continue_, &QPushButton::clicked, this, [this] { proceed(); });
    column->addWidget(continue_);
    setContent(content);
    retranslate();
}

EmailStepScreen::~EmailStepScreen() {
    // A start() still waiting for its answer then finds its guard dead and leaves without touching
    // the destroyed members.
    liveness_.revoke();
}

void EmailStepScreen::showEvent(QShowEvent *event) {
    SignInFormPage::showEvent(event);
    // Only the first show takes the focus, so coming back to this page later does not move it. The
    // zero timer puts the call after the current show event has been handled.
    if (!focusedOnce_) {
        focusedOnce_ = true;
        QTimer::singleShot(0, email_, [field = QPointer<QLineEdit>(email_)] {
            if (field) {
                field->setFocus(Qt::OtherFocusReason);
            }
        });
    }
}

void EmailStepScreen::proceed() {
    // Enter in the field arrives here as well as the button's click, so a second request has to be
    // stopped here while one is running.
    if (isBusy()) {
        return;
    }
    // Cleared before validation, so an old failure does not stand beside a new message under the
    // field. An empty string passed to setFieldError() stands for a valid address.
    setError(std::nullopt);
    const std::optional<QString> invalid = validateEmail(email_->text());
    setFieldError(*fieldError_, invalid.value_or(QString()));
    if (invalid) {
        return;
    }
    runtime::spawn(start(email_->text().trimmed()), QStringLiteral("e-mail sign-in"));
}

runtime::Task<void> EmailStepScreen::start(QString email) {
    // Taken before the first suspension. After the await, no member may be used until the guard
    // has been checked, as the page can be destroyed while the request runs.
    const runtime::LivenessGuard alive = liveness_.guard();
    setWorking(true);
    // This value stands when no startEmail source was supplied, and the attempt then ends as a
    // failure.
    EmailAuthResult result = EmailAuthFailed{QStringLiteral("@authSignInNotFinished"), std::nullopt};
    if (sources_.startEmail) {
        result = co_await sources_.startEmail(email, signup_);
    }
    if (!alive) {
        co_return;
    }
    // Comes before the branches because some of them close or replace this page.
    setWorking(false);
    if (std::holds_alternative<EmailAuthSignedIn>(result)) {
        result_.closeWith(this, true);
    } else if (std::holds_alternative<EmailAuthCodeSent>(result)) {
        enterCode(email);
    } else if (std::holds_alternative<EmailAuthUnavailable>(result)) {
        usePassword(email);
    } else {
        // The remaining alternative has to be EmailAuthFailed. A new alternative in the result
        // needs its own branch above, or std::get throws.
        setError(std::get<EmailAuthFailed>(result).message);
    }
}

// The code page goes on top and this one stays beneath, so going back without an answer returns to
// the address as it was entered.
void EmailStepScreen::enterCode(const QString &email) {
    Navigator *navigator = Navigator::of(this);
    if (!navigator) {
        return;
    }
    const QPointer<EmailStepScreen> self(this);
    navigator->push(
        QString::fromLatin1(routes::kEmailCode),
        EmailCodeArguments{.email = email, .signup = signup_, .onResult = [self, email](std::optional<bool> answer) {
                               if (!self || !answer) {
                                   return;
                               }
                               // True closes this step too, with the same answer. False puts the
                               // login page, with the address filled in, in this step's place.
                               if (*answer) {
                                   self->result_.closeWith(self, true);
                               } else if (Navigator *own = Navigator::of(self)) {
                                   own->replaceRoute(self, QString::fromLatin1(routes::kLogin), email);
                               }
                           }});
}

void EmailStepScreen::usePassword(const QString &email) {
    Navigator *navigator = Navigator::of(this);
    if (!navigator) {
        return;
    }
    // Signing up resets the history to login with registration on top, so back from registration
    // leads to login. Signing in swaps only this route. After replaceAll() no member is read:
    // `navigator` is a local and `email` refers to start()'s own copy.
    if (signup_) {
        navigator->replaceAll(QString::fromLatin1(routes::kLogin), email);
        navigator->push(QString::fromLatin1(routes::kRegister), RegisterScreenArguments{email});
    } else {
        navigator->replaceRoute(this, QString::fromLatin1(routes::kLogin), email);
    }
}

void EmailStepScreen::setWorking(bool busy) {
    setBusy(busy);
    // Read-only instead of disabled, so the field keeps the focus while the request runs.
    email_->setReadOnly(busy);
    continue_->setBusy(busy);
}

void EmailStepScreen::setError(std::optional<QString> error) {
    // The message is kept unresolved, so retranslate() can resolve it again in a new language.
    error_ = std::move(error);
    errorBox_->setMessage(error_ ? resolveLocalizedMessage(*error_) : QString());
}

void EmailStepScreen::changeEvent(QEvent *event) {
    // Both kinds of change lead to retranslate(), since it sets colours as well as texts.
    kit::followChange(
        event, [this] { retranslate(); }, [this] { retranslate(); });
    SignInFormPage::changeEvent(event);
}

void EmailStepScreen::retranslate() {
    const AppLocalizations &t = *AppLocalizations::of();
    const auto &c = kit::colors();
    title_->setText(signup_ ? t.emailAuthAddTitle() : t.emailAuthSignInTitle());
    title_->setAccessibleName(title_->text());
    kit::setTextColour(*title_, c.textPrimary);
    noticeBox_->setMessage(notice_.value_or(QString()));
    body_->setText(signup_ ? t.emailAuthAddWhy() : t.emailAuthSignInBody());
    kit::setTextColour(*body_, c.textSecondary);
    const QStringList reasons{t.emailAuthAddReasonDevices(), t.emailAuthAddReasonHelp()};
    for (qsizetype i = 0; i < reasons_.size(); ++i) {
        reasons_[i]->setText(reasons[i]);
        kit::setTextColour(*reasons_[i], c.textSecondary);
    }
    emailLabel_->setText(t.loginEmailHint());
    kit::setTextColour(*emailLabel_, c.textPrimary);
    email_->setPlaceholderText(t.loginEmailPlaceholder());
    email_->setAccessibleName(t.loginEmailHint());
    noPassword_->setText(t.emailAuthNoPassword());
    kit::setTextColour(*noPassword_, c.textSecondary);
    if (error_) {
        errorBox_->setMessage(resolveLocalizedMessage(*error_));
    }
    continue_->setLabel(t.emailAuthContinueButton());
    continue_->setAccessibleName(t.emailAuthContinueButton());
}

} // namespace velmor
