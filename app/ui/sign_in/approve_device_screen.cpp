/*
 * Lets someone type the code shown by another device, approve or deny it, and read the outcome. A
 * press goes through decide() to the model, whose answer comes back through its listener into
 * state_, and render() then writes the screen from state_, the account and the current language.
 * The form and the outcome are both built once in the constructor, and render() shows one of them.
 * Callbacks can outlive the screen, so they check a liveness guard that the destructor revokes
 * before anything else.
 */
#include "ui/sign_in/approve_device_screen.h"

#include "core/viewmodels/auth_viewmodel.h"
#include "design/icons.h"
#include "design/metrics.h"
#include "l10n/app_localizations.h"
#include "navigation/navigator.h"
#include "navigation/session_scope.h"
#include "runtime/async.h"
#include "ui/common/focus_ring.h"
#include "ui/common/kit_accessibility.h"
#include "ui/common/kit_style.h"
#include "ui/common/outside_text.h"
#include "ui/common/text_block.h"
#include "ui/object_names.h"
#include "ui/onboarding/onboarding_parts.h"
#include "ui/sign_in/sign_in_parts.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace velmor {

using design::ControlSize;
using design::FontWeight;
using design::IconSize;
using design::Spacing;
using design::TypeSize;

namespace {

constexpr qreal kBodyLineHeight = 1.45;
constexpr int kCodeFieldFontSize = 22;
constexpr qreal kCodeFieldLetterSpacing = 2;

} // namespace

ApproveTvScreen::Sources ApproveTvScreen::Sources::of(const QWidget *context) {
    Sources s;
    // Held weakly, so the screen does not keep the Api alive. If it is gone when the model is
    // made, the result is null and the screen shows its form without being able to decide.
    const std::weak_ptr<Api> api = lookup<Api>(context);
    s.makeModel = [api]() -> std::shared_ptr<DeviceApprovalModel> {
        const auto held = api.lock();
        return held ? std::make_shared<DeviceApprovalModel>(held) : nullptr;
    };
    s.account = lookup<AuthViewModel>(context);
    return s;
}

// The sources are looked up from the parent, because this widget does not exist yet when the
// arguments are worked out.
ApproveTvScreen::ApproveTvScreen(QWidget *parent) : ApproveTvScreen(Sources::of(parent), parent) {}

ApproveTvScreen::ApproveTvScreen(Sources sources, QWidget *parent) : QWidget(parent), sources_(std::move(sources)) {
    setObjectName(QString::fromLatin1(object_names::kApproveTvScreen));
    // A child widget paints no background of its own by default. With this it fills itself with
    // the Window colour that applyLook() sets, and what lies beneath does not show through.
    setAutoFillBackground(true);
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // The app bar: back and the title.
    auto *bar = new QWidget(this);
    auto *barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(Spacing::s, Spacing::s, Spacing::xxl, Spacing::s);
    barRow->setSpacing(Spacing::s);
    back_ = new SignInBackButton(object_names::kApproveTvBack, bar);
    connect(back_, &QPushButton::clicked, this, [this] { close(); });
    barRow->addWidget(back_);
    title_ = onboardingText(bar, int(TypeSize::titleLarge), FontWeight::semibold);
    title_->setObjectName(QString::fromLatin1(object_names::kApproveTvTitle));
    makeAccessibleHeading(*title_);
    barRow->addWidget(title_, 1);
    root->addWidget(bar);

    auto *body = new QWidget;
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    // Both parts share one column. Their texts are still empty here and are filled by render(), so
    // a change of language needs no rebuilding.
    form_ = buildForm();
    outcome_ = buildOutcome();
    column->addWidget(form_);
    column->addWidget(outcome_);
    root->addWidget(centredScrollPage(body, kMaxWidth, this), 1);

    // The function itself may be empty and may also return null, so both are checked, and later
    // uses of model_ check it again.
    if (sources_.makeModel) {
        model_ = sources_.makeModel();
    }
    // Copied into the listeners, which ask it before touching `this`.
    const runtime::LivenessGuard alive = liveness_.guard();
    if (model_) {
        // Read once before listening, so the first render() shows the model's present state
        // instead of waiting for a change.
        state_ = model_->state();
        modelSubscription_ = model_->listen([this, alive](const DeviceApprovalState &state) {
            if (alive) {
                state_ = state;
                render();
            }
        });
    }
    if (sources_.account) {
        // The passed state is not used: render() reads the account's current state itself, so
        // there is one place that decides what is shown.
        accountSubscription_ = sources_.account->listen([this, alive](const AuthUiState &) {
            if (alive) {
                render();
            }
        });
    }
    // Comes last because it ends in render(), which uses the widgets of both parts as well as
    // state_.
    applyLook();
}

ApproveTvScreen::~ApproveTvScreen() {
    // Revoked first, so a callback set off by the cancelling or closing below finds the guard dead
    // and leaves the half-destroyed screen alone.
    liveness_.revoke();
    modelSubscription_.cancel();
    accountSubscription_.cancel();
    if (model_) {
        // A result that arrives now is dropped.
        model_->close();
    }
}

QWidget *ApproveTvScreen::buildForm() {
    auto *form = new QWidget;
    form->setObjectName(QStringLiteral("approveTvForm"));
    auto *column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(Spacing::l);

    formIcon_ = new IconBadge(design::Icon::devices, ControlSize::avatar, IconSize::hero, true, form);
    column->addWidget(formIcon_, 0, Qt::AlignHCenter);
    heading_ = onboardingText(form, int(TypeSize::headline), FontWeight::bold, std::nullopt, true);
    heading_->setObjectName(QString::fromLatin1(object_names::kApproveTvHeading));
    makeAccessibleHeading(*heading_);
    column->addWidget(heading_);
    intro_ = onboardingText(form, int(TypeSize::body), FontWeight::regular, kBodyLineHeight, true);
    intro_->setObjectName(QString::fromLatin1(object_names::kApproveTvIntro));
    column->addWidget(intro_);
    account_ = onboardingText(form, int(TypeSize::body), FontWeight::semibold, std::nullopt, true);
    account_->setObjectName(QString::fromLatin1(object_names::kApproveTvAccount));
    column->addWidget(account_);

    auto *field = new QWidget(form);
    auto *fieldColumn = new QVBoxLayout(field);
    fieldColumn->setContentsMargins(0, 0, 0, 0);
    fieldColumn->setSpacing(Spacing::xs);
    codeLabel_ = onboardingText(field, int(TypeSize::bodySmall), FontWeight::semibold);
    fieldColumn->addWidget(codeLabel_);
    code_ = new QLineEdit(field);
    code_->setObjectName(QString::fromLatin1(object_names::kApproveTvCodeField));
    code_->setPlaceholderText(QStringLiteral("XXXX-XXXX"));
    code_->setAlignment(Qt::AlignCenter);
    QFont mono = design::VelmorTypography::mono(kCodeFieldFontSize, FontWeight::semibold);
    // Absolute spacing is in pixels, not in percent of the letter width.
    mono.setLetterSpacing(QFont::AbsoluteSpacing, kCodeFieldLetterSpacing);
    code_->setFont(mono);
    code_->setMinimumHeight(ControlSize::largeButton);
    // A code reads left to right in every language.
    code_->setLayoutDirection(Qt::LeftToRight);
    // Hints guide on-screen keyboards and do not restrict the text; what is typed still goes
    // through the formatter below.
    code_->setInputMethodHints(Qt::ImhUppercaseOnly | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    codeLabel_->setBuddy(code_);
    // textEdited is sent for the user's edits but not for setText(), so writing the formatted code
    // back does not call this again.
    connect(code_, &QLineEdit::textEdited, this, [this](const QString &text) {
        const QString formatted = formatDeviceUserCodeInput(text);
        if (formatted != text) {
            code_->setText(formatted);
        }
        // Puts the cursor at the end after an edit, also when the edit was in the middle of the
        // code.
        code_->setCursorPosition(int(code_->text().size()));
    });
    // Enter approves. It takes the same way as the button, so it is ignored while a decision is
    // running.
    connect(code_, &QLineEdit::returnPressed, this, [this] { decide(DeviceApprovalDecision::approve); });
    fieldColumn->addWidget(code_);
    column->addWidget(field);

    auto *check = new QWidget(form);
    auto *checkRow = new QHBoxLayout(check);
    checkRow->setContentsMargins(0, 0, 0, 0);
    checkRow->setSpacing(Spacing::s);
    checkIcon_ = new IconBadge(design::Icon::info, IconSize::large, IconSize::small, true, check);
    checkRow->addWidget(checkIcon_, 0, Qt::AlignTop);
    checkCode_ = onboardingText(check, int(TypeSize::bodySmall), FontWeight::regular, kBodyLineHeight);
    checkCode_->setObjectName(QString::fromLatin1(object_names::kApproveDeviceCheckCode));
    checkRow->addWidget(checkCode_, 1);
    column->addWidget(check);

    error_ = onboardingText(form, int(TypeSize::bodySmall), FontWeight::medium, std::nullopt, true);
    error_->setObjectName(QString::fromLatin1(object_names::kApproveTvError));
    column->addWidget(error_);

    approve_ = new OnboardingFilledButton(object_names::kApproveTvApprove, ControlSize::button, form);
    connect(approve_, &QPushButton::clicked, this, [this] { decide(DeviceApprovalDecision::approve); });
    column->addWidget(approve_);
    deny_ = new QPushButton(form);
    deny_->setObjectName(QString::fromLatin1(object_names::kApproveTvDeny));
    deny_->setMinimumHeight(ControlSize::button);
    deny_->setFocusPolicy(Qt::StrongFocus);
    deny_->setFont(kit::brandFont(int(TypeSize::titleSmall), FontWeight::semibold));
    // Outlined in the error colour, which is the same in both looks.
    deny_->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; border-color: %1; }").arg(kit::colors().error.name()));
    withTvFocus(*deny_, kit::Corners::all(design::Radius::box), false);
    connect(deny_, &QPushButton::clicked, this, [this] { decide(DeviceApprovalDecision::deny); });
    column->addWidget(deny_);
    return form;
}

// Makes the icons for both results; render() shows the one that fits.
QWidget *ApproveTvScreen::buildOutcome() {
    auto *outcome = new QWidget;
    auto *column = new QVBoxLayout(outcome);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(Spacing::l);
    approvedIcon_ = new IconBadge(design::Icon::checkCircle, ControlSize::avatar, IconSize::hero, true, outcome);
    column->addWidget(approvedIcon_, 0, Qt::AlignHCenter);
    deniedIcon_ = new IconBadge(design::Icon::block, ControlSize::avatar, IconSize::hero, true, outcome);
    column->addWidget(deniedIcon_, 0, Qt::AlignHCenter);
    outcomeTitle_ = onboardingText(outcome, int(TypeSize::headline), FontWeight::bold, std::nullopt, true);
    outcomeTitle_->setObjectName(QString::fromLatin1(object_names::kApproveTvOutcomeTitle));
    makeAccessibleHeading(*outcomeTitle_);
    column->addWidget(outcomeTitle_);
    outcomeBody_ = onboardingText(outcome, int(TypeSize::body), FontWeight::regular, kBodyLineHeight, true);
    outcomeBody_->setObjectName(QString::fromLatin1(object_names::kApproveTvOutcomeBody));
    column->addWidget(outcomeBody_);
    done_ = new OnboardingFilledButton(object_names::kApproveTvDone, ControlSize::button, outcome);
    connect(done_, &QPushButton::clicked, this, [this] { close(); });
    column->addWidget(done_);
    return outcome;
}

// Starts at most one request at a time, and none after an outcome or without a model. The check
// does not rely on the buttons being disabled, as Enter comes here too. The code is read at the
// moment of the call, and the result arrives through the model's listener.
void ApproveTvScreen::decide(DeviceApprovalDecision decision) {
    if (model_ && !state_.decision && !state_.outcome) {
        runtime::spawn(model_->decide(code_->text(), decision), QStringLiteral("device approval"));
    }
}

// May run at any time and any number of times: it is called for a new state, account, language or
// look. Announcements and focus moves therefore depend on a text having changed, not on the call
// itself.
void ApproveTvScreen::render() {
    const AppLocalizations &t = *AppLocalizations::of();
    title_->setText(t.signInApproveDeviceTitle());
    title_->setAccessibleName(title_->text());

    const bool done = state_.outcome.has_value();
    form_->setVisible(!done);
    outcome_->setVisible(done);
    if (done) {
        const bool approved = *state_.outcome == DeviceApprovalOutcome::approved;
        // The part's object name tells which outcome is shown, so it is set anew with the outcome.
        outcome_->setObjectName(
            QString::fromLatin1(approved ? object_names::kApproveTvApproved : object_names::kApproveTvDenied));
        approvedIcon_->setVisible(approved);
        deniedIcon_->setVisible(!approved);
        const QString title = approved ? t.signInApproveDeviceApproved() : t.signInApproveDeviceDenied();
        // Compared before the text is replaced; afterwards the two would be equal and nothing
        // would be announced or focused.
        const bool titleChanged = outcomeTitle_->text() != title;
        outcomeTitle_->setText(title);
        outcomeTitle_->setAccessibleName(title);
        // The name comes from the other device: shown isolated, nothing in it steering the line.
        const QString name = state_.deviceName ? isolatedOutsideText(*state_.deviceName) : QString();
        QString body;
        // A denial never names the device. For an approval, a missing name and an empty one both
        // lead to the text without a name.
        if (!approved) {
            body = t.signInApproveDeviceDeniedBody();
        } else if (!name.isEmpty()) {
            body = t.approveTvApprovedBodyNamed(name);
        } else {
            body = t.signInApproveDeviceApprovedBody();
        }
        outcomeBody_->setText(body);
        outcomeBody_->setAccessibleName(body);
        done_->setLabel(t.commonDoneButton());
        if (titleChanged && approved) {
            announceLive(*outcomeTitle_);
        }
        // The form's controls are hidden now, so the focus needs a new place. It moves for both
        // outcomes, but not on later renders with the same title, which would pull it back.
        if (titleChanged) {
            done_->setFocus(Qt::OtherFocusReason);
        }
        // The form is hidden from here on and is not refreshed.
        return;
    }

    heading_->setText(t.signInApproveDeviceHeading());
    heading_->setAccessibleName(heading_->text());
    intro_->setText(t.signInApproveDeviceIntro());
    intro_->setAccessibleName(intro_->text());
    // Without an account source, or with an empty address, the line is hidden and its text
    // cleared, so no earlier address stays behind in it.
    const std::optional<QString> email = sources_.account ? sources_.account->state().email : std::nullopt;
    const bool withEmail = email && !email->isEmpty();
    account_->setVisible(withEmail);
    account_->setText(withEmail ? t.approveTvSignedInAs(*email) : QString());
    account_->setAccessibleName(account_->text());
    codeLabel_->setText(t.signInApproveDeviceCodeLabel());
    code_->setAccessibleName(codeLabel_->text());
    checkCode_->setText(t.signInApproveDeviceCheckCode());
    checkCode_->setAccessibleName(checkCode_->text());

    const QString error = state_.problem ? deviceApprovalProblemText(t, *state_.problem, state_.retryAfter) : QString();
    // The same error text in two renders running is announced once. If it was cleared in between,
    // as by a state without a problem, it is announced again.
    const bool errorChanged = error_->text() != error;
    error_->setText(error);
    error_->setAccessibleName(error);
    error_->setVisible(!error.isEmpty());
    if (errorChanged && !error.isEmpty()) {
        announceLive(*error_);
    }

    const bool inFlight = state_.decision.has_value();
    code_->setEnabled(!inFlight);
    approve_->setLabel(t.approveTvApproveButton());
    // An empty optional is not equal to any decision, so this is false when nothing runs. While a
    // denial runs, the approve button is disabled but not busy.
    approve_->setBusy(state_.decision == DeviceApprovalDecision::approve);
    approve_->setEnabled(!inFlight);
    deny_->setText(t.signInApproveDeviceDenyButton());
    deny_->setAccessibleName(deny_->text());
    deny_->setEnabled(!inFlight);
}

// Hides QWidget::close(), which is not virtual: a call through a QWidget pointer still gets Qt's
// own. Without a navigator above the screen nothing happens.
void ApproveTvScreen::close() {
    if (Navigator *navigator = Navigator::of(this)) {
        navigator->removeRoute(this);
    }
}

void ApproveTvScreen::changeEvent(QEvent *event) {
    // The first callback recolours and, through applyLook(), renders as well; the second only
    // renders.
    kit::followChange(
        event, [this] { applyLook(); }, [this] { render(); });
    QWidget::changeEvent(event);
}

void ApproveTvScreen::applyLook() {
    const auto &c = kit::colors();
    // Works on a copy of the present palette, so the roles other than Window stay as they are.
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, c.background);
    setPalette(palette);
    kit::setTextColour(*title_, c.textPrimary);
    kit::setTextColour(*heading_, c.textPrimary);
    kit::setTextColour(*intro_, c.textSecondary);
    kit::setTextColour(*account_, c.textPrimary);
    kit::setTextColour(*codeLabel_, c.textPrimary);
    kit::setTextColour(*checkCode_, c.textSecondary);
    kit::setTextColour(*error_, c.error);
    kit::setTextColour(*outcomeTitle_, c.textPrimary);
    kit::setTextColour(*outcomeBody_, c.textSecondary);
    formIcon_->setColour(std::nullopt);
    checkIcon_->setColour(c.information);
    approvedIcon_->setColour(c.protectedState);
    deniedIcon_->setColour(c.error);
    // Ends by rendering, which is why the constructor needs no call of its own to fill in the
    // texts.
    render();
}

} // namespace velmor
