/*
 * Builds the password login page, with social and biometric sign-in and links to the other flows.
 * A password attempt returns no result of its own: runLogin() only drives the busy state, while
 * onChange() follows the account's state, shows new errors and opens the dashboard on success.
 * While a route opened from here handles its own sign-in, flowRouteOpen_ mutes those reactions.
 * Coroutines take a liveness guard before they suspend and check it before touching the page
 * again.
 */
#include "ui/sign_in/login_screen.h"

#include "blocs/auth/auth_cubit.h"
#include "blocs/settings/settings_cubit.h"
#include "config/app_environment.h"
#include "config/settings.h"
#include "design/icons.h"
#include "design/metrics.h"
#include "l10n/app_localizations.h"
#include "navigation/navigator.h"
#include "navigation/route_names.h"
#include "navigation/session_scope.h"
#include "ui/common/environment_views.h"
#include "ui/common/fingerprint_prompt.h"
#include "ui/common/kit_style.h"
#include "ui/common/platform_alert.h"
#include "ui/common/text_block.h"
#include "ui/object_names.h"
#include "ui/onboarding/onboarding_parts.h"
#include "ui/sign_in/auth_card_shell.h"
#include "ui/sign_in/email_step_screen.h"
#include "ui/sign_in/reset_password_screen.h"
#include "ui/sign_in/sign_in_navigation.h"
#include "ui/sign_in/sign_in_parts.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRegion>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace velmor {

using design::ControlSize;
using design::FontWeight;
using design::Spacing;
using design::TypeSize;

namespace {

constexpr double kVeilOpacity = 0.35;

// A light cover over the form while a sign-in runs; it takes the pointer's presses.
// The veil spares the busy button: it shows the work going on and stays in its own colours.
class Veil final : public QWidget {
public:
    // The veil starts hidden and setSigningIn() shows it. Only the painting leaves the button out:
    // the widget still covers it, so presses on the button land on the veil too. The pointer to
    // the button is weak because the veil does not own it.
    Veil(QWidget *spared, QWidget *parent) : QWidget(parent), spared_(spared) {
        setObjectName(QString::fromLatin1(object_names::kLoginVeil));
        // Keeps Qt from filling the background first, so the form shows through the translucent
        // paint.
        setAttribute(Qt::WA_NoSystemBackground);
        hide();
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        QRegion veiled(rect());
        if (spared_ && spared_->isVisible()) {
            // The button sits deep inside the scroll page and the veil directly on the screen, so
            // neither is the other's ancestor. Both are mapped to the window and subtracted: a
            // button at (40, 300) and a veil at (0, 50) give a gap at (40, 250) in the veil's
            // coordinates.
            veiled -= QRect(spared_->mapTo(window(), QPoint(0, 0)) - mapTo(window(), QPoint(0, 0)), spared_->size());
        }
        painter.setClipRegion(veiled);
        painter.fillRect(rect(), design::ThemeColors::withOpacity(kit::colors().surface, kVeilOpacity));
    }

private:
    QPointer<QWidget> spared_;
};

QPushButton *linkButton(const char *objectName, QWidget *parent) {
    QPushButton *link = makeOnboardingTextButton(objectName, ControlSize::minTarget, parent);
    pressWithKeys(*link);
    return link;
}

} // namespace

// Gathers what the page needs from the objects in scope. The account is held strongly for its
// state, while the callbacks keep weak references and lock them for the length of a call.
LoginScreen::Sources LoginScreen::Sources::of(const QWidget *context) {
    Sources s;
    const auto account = lookup<AuthViewModel>(context);
    const std::weak_ptr<AuthViewModel> weakAccount = account;
    const std::weak_ptr<AuthCubit> auth = lookup<AuthCubit>(context);
    s.account = account;
    // Returns nothing, even on failure; what became of the attempt is read from the account's
    // state in onChange(). With the model gone it simply finishes.
    s.login = [weakAccount](QString email, QString password) -> runtime::Task<void> {
        if (const auto held = weakAccount.lock()) {
            co_await held->login(std::move(email), std::move(password));
        }
    };
    s.storedEmail = [] { return Settings::of()->getLoginEmail(); };
    s.biometricEnabled = [] { return Settings::of()->getBiometricEnabled(); };
    s.biometricLogin = [auth](QString reason) -> runtime::Task<BiometricOutcome> {
        if (const auto held = auth.lock()) {
            const BiometricResult result = co_await held->tryBiometricLogin(std::move(reason));
            const BiometricOutcome outcome = result.outcome;
            co_return outcome;
        }
        co_return BiometricOutcome::ignored;
    };
    // Read once, now. Without a cubit the prompt stays unset, and buildCard() then skips the
    // subscription to it.
    if (const auto held = auth.lock()) {
        s.biometricPrompt = held->biometric();
    }
    s.showSocialSheet = socialSheetFor(NativeSocialIntent::login);
    // The language selector depends on this: with no settings cubit in scope `language` stays
    // empty and buildCard() leaves the selector out.
    if (const auto settings = lookup<SettingsCubit>(context)) {
        const std::weak_ptr<SettingsCubit> weakSettings = settings;
        s.language = LanguageSources{
            .settings = settings,
            .setLocale = [weakSettings](std::optional<QString> code) -> runtime::Task<void> {
                if (const auto held = weakSettings.lock()) {
                    co_await held->setLocale(std::move(code));
                }
            },
            .deviceLocales = {},
        };
    }
    s.beta = AppEnvironment::selected().id() == AppEnvironment::Id::beta;
    return s;
}

LoginScreen::LoginScreen(std::optional<QString> email, QWidget *parent)
    : LoginScreen(std::move(email), Sources::of(parent), parent) {}

// The order of steps matters. buildCard() reads sources_ and creates submit_, which the veil
// needs. The tab order is set once the card is inside this screen, because Qt links only widgets
// of the same window. The veil comes after the page, and the follower after all the widgets its
// callback draws on.
LoginScreen::LoginScreen(std::optional<QString> email, Sources sources, QWidget *parent)
    : QWidget(parent),
      sources_(std::move(sources)) {
    setObjectName(QString::fromLatin1(object_names::kLoginScreen));
    setAutoFillBackground(true);
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    body_ = new QWidget;
    auto *bodyColumn = new QVBoxLayout(body_);
    bodyColumn->setContentsMargins(0, 0, 0, 0);
    bodyColumn->addWidget(new AuthCardShell(buildCard()), 0, Qt::AlignHCenter);
    root->addWidget(centredScrollPage(body_, kWideBody, this));
    veil_ = new Veil(submit_, this);
    orderFocus();

    // The route's address wins over the stored one: it is in place before that arrives.
    if (email && !email->trimmed().isEmpty()) {
        email_->setText(email->trimmed());
    }
    // onChange() deals with steps from one state to the next, so the state already present is
    // drawn by the render() call below, or a default one when there is no account.
    follower_ = std::make_unique<AccountFollower>(
        sources_.account, [this](const AuthUiState &before, const AuthUiState &now) { onChange(before, now); });
    applyLook();
    retranslate();
    render(sources_.account ? sources_.account->state() : AuthUiState{});
    // Started last, when the route's address is already in the field for prefillEmail() to find.
    runtime::spawn(prefillEmail(), QStringLiteral("login e-mail"));
}

LoginScreen::~LoginScreen() {
    // Coroutines still suspended see their guard dead and stop before using the page.
    liveness_.revoke();
}

// Creates the card's widgets from top to bottom, leaving most texts to retranslate() and the
// colours to applyLook(). A widget added here with a text or colour of its own needs an entry
// there as well.
QWidget *LoginScreen::buildCard() {
    auto *card = new QWidget;
    QVBoxLayout *column = logoFormColumn(card, object_names::kLoginTitle, &title_);
    if (sources_.beta) {
        column->addWidget(new EnvironmentBadge(AppEnvironment::beta(), card), 0, Qt::AlignHCenter);
    }
    subtitle_ = onboardingText(card, int(TypeSize::body), FontWeight::regular, std::nullopt, true);
    column->addWidget(subtitle_);

    social_ = new SocialAuthButtons({.intent = NativeSocialIntent::login,
                                     .appleFirst = std::nullopt,
                                     .onGoogle = [this] { continueWithSocial(NativeSocialProvider::google); },
                                     .onApple = [this] { continueWithSocial(NativeSocialProvider::apple); }},
                                    card);
    column->addWidget(social_);
    divider_ = new SocialAuthDivider(QString(), card);
    column->addWidget(divider_);

    email_ = emailField(object_names::kLoginEmailField);
    // password_ does not exist yet at this point. The lambda captures `this` and reads the member
    // only when Enter is pressed.
    connect(email_, &QLineEdit::returnPressed, this, [this] { password_->setFocus(Qt::TabFocusReason); });
    column->addWidget(labelledField(email_, &emailLabel_, card, object_names::kLoginEmailGroup));

    password_ = new PasswordField(object_names::kLoginPasswordField, object_names::kLoginPasswordToggle, nullptr);
    connect(password_, &PasswordField::submitted, this, [this] { passwordActivated(); });
    connect(password_->toggle(), &PasswordVisibilityButton::downPressed, this,
            [this] { submit_->setFocus(Qt::TabFocusReason); });
    column->addWidget(labelledField(password_, &passwordLabel_, card, object_names::kLoginPasswordGroup));

    submit_ = new OnboardingFilledButton(object_names::kLoginSubmit, ControlSize::button, card);
    pressWithKeys(*submit_);
    connect(submit_, &QPushButton::clicked, this, [this] { tryLogin(); });
    column->addWidget(submit_);

    forgot_ = linkButton(object_names::kLoginForgotPassword, card);
    connect(forgot_, &QPushButton::clicked, this, [this] { openResetPassword(); });
    column->addWidget(forgot_);

    fingerprint_ = linkButton(object_names::kLoginFingerprint, card);
    // Hidden until checkBiometric() finds biometric sign-in enabled.
    fingerprint_->hide();
    connect(fingerprint_, &QPushButton::clicked, this,
            [this] { runtime::spawn(runBiometric(), QStringLiteral("biometric sign-in")); });
    column->addWidget(fingerprint_);
    fingerprintPrompt_ = new FingerprintPrompt(sources_.biometricPrompt, card);
    column->addWidget(fingerprintPrompt_);
    if (sources_.biometricPrompt) {
        // One check at a time: the button rests while one runs.
        biometricSubscription_ = sources_.biometricPrompt->listen(
            [this](const BiometricPromptState &state) { fingerprint_->setEnabled(!state.busy); });
    }

    auto *noAccountRow = new QWidget(card);
    auto *row = new QHBoxLayout(noAccountRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(Spacing::xxs);
    // The stretches on both sides, together with the link's Maximum width policy, keep the
    // question and its link side by side and centred as one line.
    row->addStretch(1);
    noAccount_ = onboardingText(noAccountRow, int(TypeSize::body), FontWeight::regular);
    row->addWidget(noAccount_);
    createAccount_ = linkButton(object_names::kLoginCreateAccount, noAccountRow);
    createAccount_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    connect(createAccount_, &QPushButton::clicked, this, [this] { openSignUp(); });
    row->addWidget(createAccount_);
    row->addStretch(1);
    column->addWidget(noAccountRow);

    otherWays_ = linkButton(object_names::kLoginOtherWays, card);
    connect(otherWays_, &QPushButton::clicked, this, [this] { openOtherWays(); });
    column->addWidget(otherWays_);

    if (sources_.language) {
        auto *language = new LanguageSelector(*sources_.language, card);
        language->setObjectName(QString::fromLatin1(object_names::kLoginLanguage));
        column->addWidget(language);
    }

    return card;
}

void LoginScreen::orderFocus() {
    // Social buttons, e-mail, password and its eye, Sign in, "Forgotten password?", then the rest.
    QList<QWidget *> order;
    for (const auto provider : {NativeSocialProvider::apple, NativeSocialProvider::google}) {
        // A provider without a button is skipped, so the chain then starts with the other one or
        // with the e-mail field.
        if (QWidget *button = social_->button(provider)) {
            order << button;
        }
    }
    order << email_ << password_ << password_->toggle() << submit_ << forgot_ << fingerprint_
          << fingerprintPrompt_->cancelButton() << createAccount_ << otherWays_;
    // Each call places one widget directly after another, so the pairs have to be linked from
    // front to back. The fingerprint button is linked although it may be hidden: Tab passes over
    // hidden widgets, and its place is right once it is shown.
    for (qsizetype i = 1; i < order.size(); ++i) {
        QWidget::setTabOrder(order[i - 1], order[i]);
    }
}

void LoginScreen::render(const AuthUiState &state) {
    showSocialChoices(*social_, divider_, state.googleSignInAvailable, state.appleSignInAvailable,
                      state.socialProvider);
}

void LoginScreen::onChange(const AuthUiState &before, const AuthUiState &now) {
    // Drawn even while another flow is open, so the social buttons are up to date when the user
    // returns.
    render(now);
    // The open flow deals with its own sign-in. Reacting here as well could show an error twice or
    // open the dashboard a second time.
    if (flowRouteOpen_) {
        return;
    }
    // The time is compared, not the text: two attempts failing with the same message differ in
    // errorTime, so the second is shown too.
    if (now.errorTime != before.errorTime && now.errorMessage) {
        (void)showPlatformAwareError(this, *now.errorMessage);
    }
    // Only the step into success counts, so later updates with an unchanged status do not open the
    // dashboard again. The route check keeps a page that has left the history from navigating.
    if (now.status != before.status && now.status == AuthStatus::success && signInRouteActive(this)) {
        openDashboardAfterSignIn(this);
    }
}

runtime::Task<void> LoginScreen::prefillEmail() {
    if (!sources_.storedEmail) {
        co_return;
    }
    const runtime::LivenessGuard alive = liveness_.guard();
    const std::optional<QString> stored = co_await sources_.storedEmail();
    // Emptiness is tested after the wait, so neither the route's address nor anything typed in the
    // meantime is overwritten.
    if (alive && stored && email_->text().isEmpty()) {
        email_->setText(*stored);
    }
}

void LoginScreen::checkBiometric() {
    if (biometricChecked_) {
        return;
    }
    // Set before the setting is read, so the check happens once per page whatever it finds.
    // Enabling biometrics later does not bring up the button on this instance.
    biometricChecked_ = true;
    if (!sources_.biometricEnabled || !sources_.biometricEnabled()) {
        return;
    }
    // Shown before the automatic attempt, so the user can start another one after cancelling or
    // failing.
    fingerprint_->show();
    runtime::spawn(runBiometric(), QStringLiteral("biometric sign-in"));
}

// Serves both the automatic attempt and the button. Only an outcome with a failure text is
// reported here; one with an empty text ends silently.
runtime::Task<void> LoginScreen::runBiometric() {
    if (!sources_.biometricLogin) {
        co_return;
    }
    const runtime::LivenessGuard alive = liveness_.guard();
    const BiometricOutcome outcome = co_await sources_.biometricLogin(AppLocalizations::of()->authBiometricReason());
    if (!alive) {
        co_return;
    }
    if (const QString why = biometricFailureText(*AppLocalizations::of(), outcome); !why.isEmpty()) {
        (void)showPlatformAwareError(this, why);
    }
}

void LoginScreen::tryLogin() {
    // The veil stops only the pointer. Enter in the password field can still get here during a
    // sign-in and is turned away.
    if (signingIn_) {
        return;
    }
    const AppLocalizations &t = *AppLocalizations::of();
    // Sent exactly as typed: blanks are the backend's to judge.
    if (email_->text().isEmpty()) {
        (void)showPlatformAwareError(this, t.loginEnterEmailError());
        return;
    }
    // Reached only with an address present, so when both fields are empty the user sees just the
    // message about the e-mail.
    if (password_->text().isEmpty()) {
        (void)showPlatformAwareError(this, t.loginEnterPasswordError());
        return;
    }
    runtime::spawn(runLogin(email_->text(), password_->text()), QStringLiteral("password sign-in"));
}

// Takes the strings by value, so the attempt keeps what was entered when it started.
runtime::Task<void> LoginScreen::runLogin(QString email, QString password) {
    const runtime::LivenessGuard alive = liveness_.guard();
    setSigningIn(true);
    if (sources_.login) {
        co_await sources_.login(std::move(email), std::move(password));
    }
    // The page may have been destroyed during the wait, for instance because onChange() opened the
    // dashboard.
    if (alive) {
        setSigningIn(false);
    }
}

// Enter in the password field. With both fields filled it submits; with only the password it moves
// to the button without raising an error; with no password it does nothing.
void LoginScreen::passwordActivated() {
    if (!email_->text().isEmpty() && !password_->text().isEmpty()) {
        tryLogin();
    } else if (!password_->text().isEmpty()) {
        submit_->setFocus(Qt::TabFocusReason);
    }
}

void LoginScreen::setSigningIn(bool on) {
    signingIn_ = on;
    submit_->setBusy(on);
    // Sized before it is shown, so it fits the page as it is now. raise() then puts it above the
    // other children of the screen.
    veil_->setGeometry(rect());
    veil_->setVisible(on);
    veil_->raise();
}

void LoginScreen::openResetPassword() {
    if (Navigator *navigator = Navigator::of(this)) {
        navigator->push(QString::fromLatin1(routes::kResetPassword), ResetPasswordScreenArguments{email_->text()});
    }
}

void LoginScreen::openOtherWays() {
    Navigator *navigator = Navigator::of(this);
    if (!navigator) {
        return;
    }
    // Set before the push, so account changes during it are already left to the new route. If the
    // push throws, the flag is taken back; otherwise this page would go on ignoring sign-ins and
    // errors.
    flowRouteOpen_ = true;
    try {
        navigator->push(QString::fromLatin1(routes::kSignIn));
    } catch (...) {
        flowRouteOpen_ = false;
        throw;
    }
    const QPointer<LoginScreen> self(this);
    // Right after the push the current page is the one just opened, so it has to be read here.
    // This route is pushed without a receiver, so the page's destruction is the sign that the flow
    // has ended.
    connect(navigator->currentPage(), &QObject::destroyed, this, [self] {
        if (self) {
            self->flowRouteOpen_ = false;
        }
    });
}

void LoginScreen::openSignUp() {
    // The same muting as in openOtherWays(), but here the step's answer lifts it instead of the
    // page's destruction.
    flowRouteOpen_ = true;
    const QPointer<LoginScreen> self(this);
    try {
        pushEmailStep(this, {.signup = true,
                             .email = std::nullopt,
                             .notice = std::nullopt,
                             .onResult = [self](std::optional<bool> signedIn) {
                                 if (!self) {
                                     return;
                                 }
                                 // Lifted for every answer, including none when the user went
                                 // back. As onChange() was muted, a completed sign-up opens the
                                 // dashboard from here.
                                 self->flowRouteOpen_ = false;
                                 if (signedIn.value_or(false) && signInRouteActive(self)) {
                                     openDashboardAfterSignIn(self);
                                 }
                             }});
    } catch (...) {
        flowRouteOpen_ = false;
        throw;
    }
}

void LoginScreen::continueWithSocial(NativeSocialProvider provider) {
    if (sources_.showSocialSheet) {
        runtime::spawn(sources_.showSocialSheet(this, provider), QStringLiteral("social sign-in"));
    }
}

int LoginScreen::bodyMaxWidth() const {
    return body_->maximumWidth();
}

void LoginScreen::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // A width of exactly kWideFrom already counts as wide. The veil is in no layout, so it has to
    // follow the size by hand.
    body_->setMaximumWidth(width() >= kWideFrom ? kWideBody : kNarrowBody);
    veil_->setGeometry(rect());
}

// Every show queues the check, and the flag in checkBiometric() lets only the first through. The
// timer is bound to this page and is dropped if the page goes first.
void LoginScreen::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // After the first frame, as the account's own prompt would cover it.
    QTimer::singleShot(0, this, [this] { checkBiometric(); });
}

void LoginScreen::goBack() {
    Navigator *navigator = Navigator::of(this);
    // A page covered by another route must not pop the one above it.
    if (!navigator || !navigator->isCurrent(this)) {
        return;
    }
    // With nothing beneath to return to, going back minimises the window.
    if (navigator->isFirstRoute(this)) {
        window()->showMinimized();
        return;
    }
    navigator->pop();
}

void LoginScreen::keyPressEvent(QKeyEvent *event) {
    // Only plain Escape goes back; combined with a modifier it takes the default handling. The key
    // is consumed even when goBack() finds nothing to do.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        goBack();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void LoginScreen::changeEvent(QEvent *event) {
    // Look and language are refreshed separately here: a theme change leaves the texts alone, and
    // a language change leaves the colours alone.
    kit::followChange(
        event, [this] { applyLook(); }, [this] { retranslate(); });
    QWidget::changeEvent(event);
}

void LoginScreen::applyLook() {
    QPalette palette = this->palette();
    // The screen fills its own background, and Qt takes that fill from the palette's Window
    // colour.
    palette.setColor(QPalette::Window, AuthCardShell::backgroundColor());
    setPalette(palette);
    const auto &c = kit::colors();
    kit::setTextColour(*title_, c.textPrimary);
    kit::setTextColour(*subtitle_, c.textSecondary);
    kit::setTextColour(*emailLabel_, c.textPrimary);
    kit::setTextColour(*passwordLabel_, c.textPrimary);
    kit::setTextColour(*noAccount_, c.textSecondary);
    // The accent colour is drawn into the icon, so the icon has to be made anew when the theme
    // changes.
    fingerprint_->setIcon(design::icon(design::Icon::lock, c.accent));
}

// Runs once at construction and again on each language change. Accessible names are set along with
// the visible texts, so screen readers follow the new language too.
void LoginScreen::retranslate() {
    const AppLocalizations &t = *AppLocalizations::of();
    title_->setText(t.loginTitle());
    title_->setAccessibleName(title_->text());
    subtitle_->setText(t.loginSubtitle());
    divider_->setLabel(t.loginOrSignInWithEmail());
    emailLabel_->setText(t.loginEmailHint());
    email_->setPlaceholderText(t.loginEmailPlaceholder());
    email_->setAccessibleName(t.loginEmailHint());
    passwordLabel_->setText(t.loginPasswordHint());
    password_->setPlaceholderText(t.loginPasswordPlaceholder());
    password_->setAccessibleName(t.loginPasswordHint());
    submit_->setLabel(t.loginSignInButton());
    submit_->setAccessibleName(t.loginSignInButton());
    forgot_->setText(t.loginForgotPassword());
    forgot_->setAccessibleName(forgot_->text());
    fingerprint_->setText(t.loginBiometricFingerprint());
    fingerprint_->setAccessibleName(fingerprint_->text());
    noAccount_->setText(t.loginNoAccountPrompt());
    createAccount_->setText(t.loginCreateAccountCta());
    createAccount_->setAccessibleName(createAccount_->text());
    otherWays_->setText(t.signInOtherWaysLink());
    otherWays_->setAccessibleName(otherWays_->text());
}

} // namespace velmor
