/*
 * Builds the form that registers an account with e-mail and password or through a social provider,
 * and tells the user how it went. Input is checked here first; what passes goes to the callbacks
 * in the sources, and the outcome comes back through the account's state, not as a return value. A
 * follower hands each state change to the screen, which redraws the form and then shows an error
 * or the success dialog. The request runs as a coroutine that can outlive the screen, so a
 * liveness guard decides whether widgets may still be touched when it resumes.
 */
#include "ui/sign_in/registration_screen.h"

#include "config/app_environment.h"
#include "core/password_rule.h"
#include "design/metrics.h"
#include "l10n/app_localizations.h"
#include "navigation/navigator.h"
#include "navigation/overlay_host.h"
#include "navigation/session_scope.h"
#include "ui/common/kit_accessibility.h"
#include "ui/common/kit_style.h"
#include "ui/common/link_markup.h"
#include "ui/common/linked_text.h"
#include "ui/common/platform_alert.h"
#include "ui/common/text_block.h"
#include "ui/object_names.h"
#include "ui/onboarding/onboarding_parts.h"
#include "ui/sign_in/auth_card_shell.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmor {

using design::ControlSize;
using design::FontWeight;
using design::Spacing;
using design::TypeSize;

namespace {

constexpr int kDialogWidth = 360;

// The dialog's card: the surface with the dialog's corners, as the alerts have it.
class SuccessCard final : public QWidget {
public:
    // The card paints its own background in paintEvent, so the style sheet is kept from drawing
    // one.
    SuccessCard() { setAttribute(Qt::WA_StyledBackground, false); }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Colours are read at each paint, so a repaint after a change of look picks up the new
        // ones.
        const auto &c = kit::colors();
        kit::paintBox(painter, QRectF(rect()), design::Radius::dialog, c.surface, c.border, design::Stroke::hairline);
    }
};

// A box without margins that keeps a fixed place in the form while the text inside is replaced.
// The layout is installed on the box by its constructor, which is why retranslate can use layout()
// without a check.
QWidget *holder(QWidget *parent) {
    auto *box = new QWidget(parent);
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    return box;
}

} // namespace

// Looks the account up from the widget's surroundings. The callbacks capture it weakly and do
// nothing when it is gone or was never found; the strong reference is the one in the account
// field.
RegisterScreen::Sources RegisterScreen::Sources::of(const QWidget *context) {
    Sources s;
    const auto account = lookup<AuthViewModel>(context);
    const std::weak_ptr<AuthViewModel> weak = account;
    s.account = account;
    // The locked pointer lives in the coroutine's frame, so the account stays alive until the
    // registration has finished, even if the screen closes meanwhile.
    s.registerAccount = [weak](QString email, QString password, bool terms) -> runtime::Task<void> {
        if (const auto held = weak.lock()) {
            co_await held->registerAccount(std::move(email), std::move(password), terms);
        }
    };
    s.screenClosed = [weak] {
        if (const auto held = weak.lock()) {
            held->onRegisterScreenClosed();
        }
    };
    s.showSocialSheet = socialSheetFor(NativeSocialIntent::signup);
    return s;
}

// Returns the message for the first check that fails, or nothing when the form may be sent. The
// checks run from the e-mail down to the terms, so one problem is reported at a time.
std::optional<QString> RegisterScreen::refusalOf(const QString &email, const QString &password,
                                                 const QString &confirmation, bool termsAccepted) {
    const AppLocalizations &t = *AppLocalizations::of();
    // Only emptiness is tested, so an e-mail of three spaces is refused here while a malformed
    // address passes on to the account. Passwords are not trimmed: a single space counts as
    // entered.
    if (email.trimmed().isEmpty()) {
        return t.loginEnterEmailError();
    }
    if (password.isEmpty()) {
        return t.loginEnterPasswordError();
    }
    if (confirmation.isEmpty()) {
        return t.registerConfirmPasswordRequired();
    }
    // Compared before the password rule: with "abc" and "abd" the user reads about the mismatch,
    // even if "abc" would break the rule as well.
    if (password != confirmation) {
        return t.registerPasswordMismatchError();
    }
    if (!meetsPasswordRule(password)) {
        return t.passwordRuleError();
    }
    if (!termsAccepted) {
        return t.registerTermsRequiredError();
    }
    return std::nullopt;
}

RegisterScreen::RegisterScreen(std::optional<QString> email, QWidget *parent)
    : RegisterScreen(std::move(email), Sources::of(parent), parent) {}

RegisterScreen::RegisterScreen(std::optional<QString> email, Sources sources, QWidget *parent)
    : SignInFormPage(object_names::kRegisterScreen, object_names::kRegisterBack, parent, Bar::backOnly),
      sources_(std::move(sources)) {
    auto *content = new QWidget;
    QVBoxLayout *column = logoFormColumn(content, object_names::kRegisterTitle, &title_);

    // The consent row stands above the social buttons because both ways of signing up depend on
    // it. The checkbox is aligned to the top, beside the first line of a sentence that may wrap.
    auto *consent = new QWidget(content);
    auto *consentRow = new QHBoxLayout(consent);
    consentRow->setContentsMargins(0, 0, 0, 0);
    consentRow->setSpacing(Spacing::s);
    terms_ = new QCheckBox(consent);
    terms_->setObjectName(QString::fromLatin1(object_names::kRegisterTermsCheckbox));
    consentRow->addWidget(terms_, 0, Qt::AlignTop);
    termsHolder_ = holder(consent);
    consentRow->addWidget(termsHolder_, 1);
    column->addWidget(consent);
    privacyHolder_ = holder(content);
    column->addWidget(privacyHolder_);
    // Both texts are created in retranslate, which first retires the previous ones; null marks
    // that there are none yet.
    termsText_ = nullptr;
    privacyText_ = nullptr;

    // Both buttons go through trySocialSignup, so neither provider's sheet opens before the terms
    // are accepted.
    social_ = new SocialAuthButtons({.intent = NativeSocialIntent::signup,
                                     .appleFirst = std::nullopt,
                                     .onGoogle = [this] { trySocialSignup(NativeSocialProvider::google); },
                                     .onApple = [this] { trySocialSignup(NativeSocialProvider::apple); }},
                                    content);
    column->addWidget(social_);
    divider_ = new SocialAuthDivider(QString(), content);
    column->addWidget(divider_);

    email_ = emailField(object_names::kRegisterEmailField);
    email_->setText(email.value_or(QString()));
    column->addWidget(labelledField(email_, &emailLabel_, content));
    password_ = new PasswordField(object_names::kRegisterPasswordField, object_names::kRegisterPasswordToggle, nullptr);
    column->addWidget(labelledField(password_, &passwordLabel_, content));
    confirm_ = new PasswordField(object_names::kRegisterConfirmField, object_names::kRegisterConfirmToggle, nullptr);
    column->addWidget(labelledField(confirm_, &confirmLabel_, content));
    // Enter walks down the form: e-mail to password, password to confirmation, and from there it
    // submits just as the button does.
    connect(email_, &QLineEdit::returnPressed, this, [this] { password_->setFocus(Qt::TabFocusReason); });
    connect(password_, &PasswordField::submitted, this, [this] { confirm_->setFocus(Qt::TabFocusReason); });
    connect(confirm_, &PasswordField::submitted, this, [this] { tryRegister(); });

    create_ = new OnboardingFilledButton(object_names::kRegisterCreate, ControlSize::button, content);
    pressWithKeys(*create_);
    connect(create_, &QPushButton::clicked, this, [this] { tryRegister(); });
    column->addWidget(create_);
    haveAccount_ = makeOnboardingTextButton(object_names::kRegisterHaveAccount, ControlSize::button, content);
    pressWithKeys(*haveAccount_);
    connect(haveAccount_, &QPushButton::clicked, this, [this] { goBack(); });
    column->addWidget(haveAccount_);
    setContent(content);

    follower_ = std::make_unique<AccountFollower>(
        sources_.account, [this](const AuthUiState &before, const AuthUiState &now) { onChange(before, now); });
    retranslate();
    applyLook();
    // Shows the state as it stands, so a registration already running is reflected from the start.
    // Calling render and not onChange means an earlier error or success is not announced again.
    render(sources_.account ? sources_.account->state() : AuthUiState{});
}

// The order matters. Revoking first makes a suspended runRegister skip the widgets when it
// resumes, and dropping the follower next keeps any state change caused by screenClosed from
// reaching a screen that is being destroyed.
RegisterScreen::~RegisterScreen() {
    liveness_.revoke();
    follower_.reset();
    if (sources_.screenClosed) {
        sources_.screenClosed();
    }
}

// Safe to repeat: it derives the social choices and the busy button from the state alone, and
// replaces the registering flag that runRegister set by hand.
void RegisterScreen::render(const AuthUiState &state) {
    showSocialChoices(*social_, divider_, state.googleSignUpAvailable, state.appleSignUpAvailable,
                      state.socialProvider);
    registering_ = state.isRegistering;
    create_->setBusy(registering_);
}

// Messages are tied to changes, not to values. An error is recognised by its time, so the same
// text failing twice is shown twice, while an unrelated update shows nothing. The dialog opens
// when success turns true, not while it stays true.
void RegisterScreen::onChange(const AuthUiState &before, const AuthUiState &now) {
    render(now);
    if (now.registerErrorTime != before.registerErrorTime && now.registerErrorMessage) {
        (void)showPlatformAwareError(this, *now.registerErrorMessage);
    }
    if (now.registerSucceeded != before.registerSucceeded && now.registerSucceeded) {
        showSuccess();
    }
}

void RegisterScreen::tryRegister() {
    // The account refuses a second request while one runs; so does this screen.
    if (registering_) {
        return;
    }
    if (const auto refusal = refusalOf(email_->text(), password_->text(), confirm_->text(), terms_->isChecked())) {
        (void)showPlatformAwareError(this, *refusal);
        return;
    }
    // The e-mail is sent without surrounding spaces, the password exactly as typed. Both are
    // handed over by value, since the coroutine may run on after this method has returned.
    runtime::spawn(runRegister(email_->text().trimmed(), password_->text()), QStringLiteral("registration"));
}

runtime::Task<void> RegisterScreen::runRegister(QString email, QString password) {
    if (!sources_.registerAccount) {
        co_return;
    }
    // Taken before the first suspension; after it, this object may no longer exist, so the guard
    // has to be asked before any member is used.
    const runtime::LivenessGuard alive = liveness_.guard();
    // Set here without waiting for the account's state to report it, so another Enter or click in
    // the meantime is turned away by tryRegister.
    registering_ = true;
    create_->setEnabled(false);
    // The terms flag can be a plain true because tryRegister lets nothing through with the box
    // unchecked.
    co_await sources_.registerAccount(std::move(email), std::move(password), true);
    if (alive) {
        // The account's state says whether one still runs.
        render(sources_.account ? sources_.account->state() : AuthUiState{});
    }
}

bool RegisterScreen::termsAcceptedOrWarn() {
    if (!terms_->isChecked()) {
        (void)showPlatformAwareError(this, AppLocalizations::of()->registerTermsRequiredError());
    }
    return terms_->isChecked();
}

// The fields are not checked, since a social sign-up uses neither e-mail nor password from the
// form. The terms are tested first, so the warning appears even when there is no sheet to open.
void RegisterScreen::trySocialSignup(NativeSocialProvider provider) {
    if (termsAcceptedOrWarn() && sources_.showSocialSheet) {
        runtime::spawn(sources_.showSocialSheet(this, provider), QStringLiteral("social sign-up"));
    }
}

void RegisterScreen::showSuccess() {
    OverlayHost *overlays = OverlayHost::of(this);
    // Without an overlay host around the screen, one is created on the window, which then owns it.
    if (!overlays) {
        overlays = new OverlayHost(window());
    }
    const AppLocalizations &t = *AppLocalizations::of();
    auto *dialog = new SuccessCard;
    dialog->setObjectName(QString::fromLatin1(object_names::kRegisterSuccessDialog));
    dialog->setFixedWidth(kDialogWidth);
    auto *column = new QVBoxLayout(dialog);
    column->setContentsMargins(Spacing::xxl, Spacing::xxl, Spacing::xxl, Spacing::xxl);
    column->setSpacing(Spacing::l);
    TextBlock *title = onboardingText(dialog, int(TypeSize::title), FontWeight::bold, std::nullopt, true);
    makeAccessibleHeading(*title);
    title->setText(t.registerSuccessTitle());
    kit::setTextColour(*title, kit::colors().textPrimary);
    column->addWidget(title);
    TextBlock *body = onboardingText(dialog, int(TypeSize::body), FontWeight::regular, std::nullopt, true);
    body->setText(t.registerSuccessSubtitle());
    kit::setTextColour(*body, kit::colors().textSecondary);
    column->addWidget(body);
    auto *go = new OnboardingFilledButton(object_names::kRegisterGoToLogin, ControlSize::button, dialog);
    go->setLabel(t.registerGoToLoginButton());
    go->setAccessibleName(t.registerGoToLoginButton());
    pressWithKeys(*go);
    column->addWidget(go);
    // The dialog lives in the overlay host, not in this screen, so either may be gone by the time
    // the button is clicked; both are held through pointers that turn null. The dialog itself
    // needs none: it is the connection's context, so the handler cannot run after its destruction.
    const QPointer<RegisterScreen> self(this);
    const QPointer<OverlayHost> host(overlays);
    connect(go, &QPushButton::clicked, dialog, [self, host, dialog] {
        if (host) {
            host->close(dialog);
        }
        if (self) {
            if (Navigator *navigator = Navigator::of(self)) {
                // The route is named by its screen, not taken as whichever is on top.
                navigator->removeRoute(self);
            }
        }
    });
    (void)overlays->open(dialog, OverlayOptions{.kind = OverlayKind::dialog, .dismissible = false});
    // Focus moves once the dialog is open, so the keyboard starts on its button. As the dialog is
    // not dismissible, that button is the way out.
    go->setFocus(Qt::OtherFocusReason);
}

void RegisterScreen::changeEvent(QEvent *event) {
    kit::followChange(
        event, [this] { applyLook(); }, [this] { retranslate(); });
    SignInFormPage::changeEvent(event);
}

void RegisterScreen::applyLook() {
    const auto &c = kit::colors();
    for (TextBlock *text : {title_, emailLabel_, passwordLabel_, confirmLabel_}) {
        kit::setTextColour(*text, c.textPrimary);
    }
}

// Sets every visible and spoken text of the form, both at construction and after a language
// change. What the user has typed or ticked is left alone.
void RegisterScreen::retranslate() {
    const AppLocalizations &t = *AppLocalizations::of();
    title_->setText(t.registerTitle());
    title_->setAccessibleName(title_->text());
    // The checkbox has no text of its own; the sentence beside it becomes its spoken name, without
    // the link markup.
    terms_->setAccessibleName(stripLinkMarkup(t.registerTermsConsent()));
    LinkedText::Style style;
    style.font = kit::brandFont(int(TypeSize::bodySmall));
    style.colour = kit::colors().textSecondary;
    style.linkColour = kit::colors().accent;
    // A linked text gets its wording, links and style when constructed, so it is replaced, not
    // updated. The old one is retired before the pointer is overwritten, and the new one takes its
    // place in the same holder.
    kit::retire(termsText_);
    termsText_ = new LinkedText(t.registerTermsConsent(), {{QStringLiteral("terms"), constants::termsOfServiceUrl()}},
                                style, termsHolder_);
    termsHolder_->layout()->addWidget(termsText_);
    kit::retire(privacyText_);
    privacyText_ = new LinkedText(t.registerPrivacyInfo(), {{QStringLiteral("privacy"), constants::privacyPolicyUrl()}},
                                  style, privacyHolder_);
    privacyHolder_->layout()->addWidget(privacyText_);
    divider_->setLabel(t.registerOrSignUpWithEmail());
    emailLabel_->setText(t.loginEmailHint());
    email_->setPlaceholderText(t.loginEmailPlaceholder());
    email_->setAccessibleName(t.loginEmailHint());
    passwordLabel_->setText(t.loginPasswordHint());
    password_->setPlaceholderText(t.registerPasswordPlaceholder());
    password_->setAccessibleName(t.loginPasswordHint());
    confirmLabel_->setText(t.registerConfirmPasswordHint());
    confirm_->setPlaceholderText(t.registerConfirmPasswordPlaceholder());
    confirm_->setAccessibleName(t.registerConfirmPasswordHint());
    create_->setLabel(t.registerCreateAccountButton());
    create_->setAccessibleName(t.registerCreateAccountButton());
    haveAccount_->setText(t.registerHaveAccountButton());
    haveAccount_->setAccessibleName(haveAccount_->text());
}

} // namespace velmor
