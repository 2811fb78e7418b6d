/*
 * Two views share one column here, the address form and the notice that the mail was sent, with
 * one of them visible at a time. send() checks the input and spawns request(), which awaits
 * Sources::resetPassword, then either fills the error box or records the address and swaps the
 * views. error_ keeps the message token and sentTo_ the address, not finished text, so
 * retranslate() can build both again in another language. The liveness guard lets a request
 * outlast the page without touching it.
 */
#include "ui/sign_in/reset_password_screen.h"

#include "core/viewmodels/auth_viewmodel.h"
#include "design/icons.h"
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
#include <QTimer>
#include <QVBoxLayout>

namespace velmor {

using design::ControlSize;
using design::FontWeight;
using design::IconSize;
using design::Spacing;
using design::TypeSize;

// The callback holds the account weakly, so an open page does not keep the view model alive. Once
// locked, `held` sits in the coroutine's frame and keeps it alive until the reset call has
// answered.
ResetPasswordScreen::Sources ResetPasswordScreen::Sources::of(const QWidget *context) {
    Sources s;
    const std::weak_ptr<AuthViewModel> account = lookup<AuthViewModel>(context);
    s.resetPassword = [account](QString email) -> runtime::Task<std::optional<QString>> {
        if (const auto held = account.lock()) {
            co_return co_await held->resetPassword(std::move(email));
        }
        // With the view model gone this must be a token: none would count as a mail that was sent.
        co_return QStringLiteral("@resetPasswordSendError");
    };
    return s;
}

ResetPasswordScreen::ResetPasswordScreen(std::optional<QString> email, QWidget *parent)
    : ResetPasswordScreen(std::move(email), Sources::of(parent), parent) {}

// Both views are built before applyLook() and retranslate(), since those write to the labels of
// both, hidden or not.
ResetPasswordScreen::ResetPasswordScreen(std::optional<QString> email, Sources sources, QWidget *parent)
    : SignInFormPage(object_names::kResetPasswordScreen, object_names::kResetPasswordBack, parent, Bar::backOnly),
      sources_(std::move(sources)) {
    auto *views = new QWidget;
    auto *column = new QVBoxLayout(views);
    column->setContentsMargins(0, 0, 0, 0);
    form_ = buildForm();
    column->addWidget(form_);
    sent_ = buildSent();
    sent_->hide();
    column->addWidget(sent_);
    setContent(views);
    // Qt links the tab order only within one window, so this follows setContent(): until then the
    // views have no parent.
    setTabOrder(backButton(), email_);
    setTabOrder(email_, send_);
    email_->setText(email.value_or(QString()).trimmed());
    applyLook();
    retranslate();
    // The page holds the focus at first, so Escape works at once.
    QTimer::singleShot(0, this, [this] { setFocus(Qt::OtherFocusReason); });
}

// Revoking makes a request that is still suspended leave at its `alive` check instead of writing
// to a destroyed page.
ResetPasswordScreen::~ResetPasswordScreen() {
    liveness_.revoke();
}

QWidget *ResetPasswordScreen::buildForm() {
    auto *form = new QWidget;
    QVBoxLayout *column = logoFormColumn(form, object_names::kResetPasswordTitle, &title_);
    subtitle_ = onboardingText(form, int(TypeSize::body), FontWeight::regular, std::nullopt, true);
    column->addWidget(subtitle_);

    email_ = emailField(object_names::kResetPasswordEmailField);
    connect(email_, &QLineEdit::returnPressed, this, [this] { send(); });
    // Editing withdraws the failure of the last request. The token goes along with the text, or
    // the next retranslate() would bring the message back. The field's own error is left to
    // send().
    connect(email_, &QLineEdit::textChanged, this, [this] {
        if (error_) {
            error_.reset();
            errorBox_->setMessage(QString());
        }
    });
    auto *field = new QWidget(form);
    auto *fieldColumn = new QVBoxLayout(field);
    fieldColumn->setContentsMargins(0, 0, 0, 0);
    fieldColumn->setSpacing(Spacing::xs);
    fieldColumn->addWidget(labelledField(email_, &emailLabel_, field));
    fieldError_ = fieldErrorText(object_names::kResetPasswordFieldError, field);
    fieldColumn->addWidget(fieldError_);
    column->addWidget(field);

    errorBox_ = new FormMessageBox(FormMessageBox::Kind::error, object_names::kResetPasswordError, form);
    column->addWidget(errorBox_);
    send_ = new OnboardingFilledButton(object_names::kResetPasswordSend, ControlSize::button, form);
    pressWithKeys(*send_);
    connect(send_, &QPushButton::clicked, this, [this] { send(); });
    column->addWidget(send_);
    return form;
}

QWidget *ResetPasswordScreen::buildSent() {
    auto *sent = new QWidget;
    auto *column = new QVBoxLayout(sent);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(Spacing::l);
    auto *icon = new IconBadge(design::Icon::markEmailUnread, ControlSize::avatar, IconSize::hero, true, sent);
    column->addWidget(icon, 0, Qt::AlignHCenter);
    sentTitle_ = formTitle(object_names::kResetPasswordSentTitle, int(TypeSize::headline), sent);
    column->addWidget(sentTitle_);
    sentBody_ = onboardingText(sent, int(TypeSize::body), FontWeight::regular, std::nullopt, true);
    sentBody_->setObjectName(QString::fromLatin1(object_names::kResetPasswordSentBody));
    column->addWidget(sentBody_);
    done_ = new OnboardingFilledButton(object_names::kResetPasswordDone, ControlSize::button, sent);
    pressWithKeys(*done_);
    connect(done_, &QPushButton::clicked, this, [this] { goBack(); });
    column->addWidget(done_);
    return sent;
}

// Reached from Enter in the field and from the button, so sending_ keeps a second press from
// starting a second request. Input of three spaces trims to empty and stops at the field error,
// with no request made.
void ResetPasswordScreen::send() {
    if (sending_) {
        return;
    }
    error_.reset();
    errorBox_->setMessage(QString());
    const QString email = email_->text().trimmed();
    if (email.isEmpty()) {
        setFieldError(*fieldError_, AppLocalizations::of()->loginFieldEmptyError());
        return;
    }
    setFieldError(*fieldError_, QString());
    // The coroutine takes its own copy of the address, as it may run on after send() has returned.
    runtime::spawn(request(email), QStringLiteral("password reset"));
}

// Only the fields are locked while this waits, not the way back: setBusy() is not called, so the
// page may be gone when the answer comes.
runtime::Task<void> ResetPasswordScreen::request(QString email) {
    const runtime::LivenessGuard alive = liveness_.guard();
    setSending(true);
    // Starts as a failure, so an empty resetPassword source ends in the error box rather than in
    // the sent view.
    std::optional<QString> failure = QStringLiteral("@resetPasswordSendError");
    if (sources_.resetPassword) {
        failure = co_await sources_.resetPassword(email);
    }
    // Has to come before any member is touched after the await; `alive` itself lives in the
    // coroutine's frame.
    if (!alive) {
        co_return;
    }
    setSending(false);
    error_ = failure;
    if (failure) {
        errorBox_->setMessage(resolveLocalizedMessage(*failure));
        co_return;
    }
    // Set before retranslate(), which puts this address into the body text; the announcement below
    // then reads the finished text.
    sentTo_ = email;
    retranslate();
    form_->hide();
    sent_->show();
    announceLive(*sentBody_);
    // Focus moves one turn of the event loop later, once the views have been swapped. With done_
    // as context, the timer is dropped if the button is destroyed first.
    QTimer::singleShot(0, done_, [this, alive] {
        if (alive) {
            done_->setFocus(Qt::OtherFocusReason);
        }
    });
}

// Read-only rather than disabled: a disabled field would lose the keyboard focus.
void ResetPasswordScreen::setSending(bool on) {
    sending_ = on;
    email_->setReadOnly(on);
    send_->setBusy(on);
}

void ResetPasswordScreen::changeEvent(QEvent *event) {
    kit::followChange(
        event, [this] { applyLook(); }, [this] { retranslate(); });
    SignInFormPage::changeEvent(event);
}

void ResetPasswordScreen::applyLook() {
    const auto &c = kit::colors();
    for (TextBlock *text : {title_, sentTitle_, emailLabel_}) {
        kit::setTextColour(*text, c.textPrimary);
    }
    kit::setTextColour(*subtitle_, c.textSecondary);
    kit::setTextColour(*sentBody_, c.textSecondary);
    kit::setTextColour(*fieldError_, c.error);
}

// Runs at construction, on a change of language and after a successful request. Until then sentTo_
// is none and the hidden body is built with an empty address.
void ResetPasswordScreen::retranslate() {
    const AppLocalizations &t = *AppLocalizations::of();
    title_->setText(t.resetPasswordTitle());
    title_->setAccessibleName(title_->text());
    subtitle_->setText(t.resetPasswordSubtitle());
    emailLabel_->setText(t.loginEmailHint());
    email_->setPlaceholderText(t.loginEmailPlaceholder());
    email_->setAccessibleName(t.loginEmailHint());
    send_->setLabel(t.resetPasswordSendButton());
    send_->setAccessibleName(t.resetPasswordSendButton());
    sentTitle_->setText(t.resetPasswordSentTitle());
    sentTitle_->setAccessibleName(sentTitle_->text());
    sentBody_->setText(t.resetPasswordSentBody(sentTo_.value_or(QString())));
    sentBody_->setAccessibleName(sentBody_->text());
    done_->setLabel(t.registerGoToLoginButton());
    done_->setAccessibleName(t.registerGoToLoginButton());
    // The box stores only resolved text, so the message is resolved again from its token.
    if (error_) {
        errorBox_->setMessage(resolveLocalizedMessage(*error_));
    }
}

} // namespace velmor
