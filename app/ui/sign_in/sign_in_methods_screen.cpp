/*
 * Shows the sign-in choices and carries the user from a choice to the next screen. A tile or
 * button pushes a route or starts the social sheet coroutine; the outcome comes back as account
 * state through the follower into onChange, which redraws the social choices, shows a new error
 * and opens the dashboard on success. The error and the dashboard also need listening(), so a
 * covered screen stays quiet. The constructor has to build the widgets before it calls retranslate
 * and render, since both write to them.
 */
#include "ui/sign_in/sign_in_methods_screen.h"

#include "blocs/device_auth/device_flow_auth_service.h"
#include "design/metrics.h"
#include "l10n/app_localizations.h"
#include "navigation/navigator.h"
#include "navigation/route_names.h"
#include "navigation/session_scope.h"
#include "ui/common/kit_accessibility.h"
#include "ui/common/kit_style.h"
#include "ui/common/platform_alert.h"
#include "ui/common/text_block.h"
#include "ui/object_names.h"
#include "ui/onboarding/onboarding_parts.h"
#include "ui/sign_in/auth_card_shell.h"
#include "ui/sign_in/device_sign_in_screen.h"
#include "ui/sign_in/email_step_screen.h"
#include "ui/sign_in/sign_in_navigation.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace velmor {

using design::ControlSize;
using design::FontWeight;
using design::IconSize;
using design::Spacing;
using design::TypeSize;

MethodTile::MethodTile(const char *objectName, design::Icon icon, QWidget *parent)
    : QAbstractButton(parent),
      icon_(icon) {
    setObjectName(QString::fromLatin1(objectName));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(Spacing::l, Spacing::m, Spacing::l, Spacing::m);
    row->setSpacing(Spacing::m);
    iconLabel_ = new QLabel(this);
    iconLabel_->setFixedSize(IconSize::large, IconSize::large);
    row->addWidget(iconLabel_, 0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(Spacing::xxs);
    title_ = onboardingText(this, int(TypeSize::titleSmall), FontWeight::semibold);
    subtitle_ = onboardingText(this, int(TypeSize::bodySmall), FontWeight::regular);
    texts->addWidget(title_);
    texts->addWidget(subtitle_);
    row->addLayout(texts, 1);
    chevron_ = new QLabel(this);
    chevron_->setFixedSize(IconSize::medium, IconSize::medium);
    row->addWidget(chevron_, 0, Qt::AlignVCenter);
    // Mouse events pass through the parts to the button beneath, so the tile is one target for
    // press, release and cursor.
    for (QWidget *part : {static_cast<QWidget *>(iconLabel_), static_cast<QWidget *>(title_),
                          static_cast<QWidget *>(subtitle_), static_cast<QWidget *>(chevron_)}) {
        part->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    makeAccessibleLeaf(*this);
    // Has to come after the parts are made, since it writes to all four of them.
    applyLook();
}

// The tile never sets the button text of QAbstractButton, so the name and description for
// assistive technology are given by hand. The size hint comes from the layout of the labels, so
// the parent layout is told to ask for it again.
void MethodTile::setTexts(const QString &title, const QString &subtitle) {
    title_->setText(title);
    subtitle_->setText(subtitle);
    setAccessibleName(title);
    setAccessibleDescription(subtitle);
    updateGeometry();
}

QSize MethodTile::sizeHint() const {
    return layout()->sizeHint();
}

// A floor of fixed metrics in place of the layout's own minimum, so a long translated text does
// not dictate how narrow the page may become.
QSize MethodTile::minimumSizeHint() const {
    return {ControlSize::minTarget * 3, ControlSize::button};
}

int MethodTile::heightForWidth(int width) const {
    return layout()->heightForWidth(width);
}

// Draws the box alone; icon, texts and chevron are child widgets that paint themselves on top. A
// press fills the box with the border colour, and focus changes both the colour and the thickness
// of the border, so it does not rest on colour alone.
void MethodTile::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto &c = kit::colors();
    const bool focused = hasFocus();
    kit::paintBox(painter, QRectF(rect()), design::Radius::box, isDown() ? c.border : c.surface,
                  focused ? c.accent : c.border, focused ? design::Stroke::emphasis : design::Stroke::hairline);
}

void MethodTile::keyPressEvent(QKeyEvent *event) {
    // The shared helper is asked first, and the base class sees just the keys it did not take, so
    // one key press cannot be handled twice.
    if (!kit::activateByKey(*this, event)) {
        QAbstractButton::keyPressEvent(event);
    }
}

void MethodTile::changeEvent(QEvent *event) {
    // The icons are pixmaps with their colour already drawn in. After a change of look they must
    // be rendered again; a repaint alone would keep the old colour.
    kit::followChange(event, [this] { applyLook(); });
    QAbstractButton::changeEvent(event);
}

void MethodTile::applyLook() {
    const auto &c = kit::colors();
    iconLabel_->setPixmap(design::icon(icon_, c.accent).pixmap(IconSize::large, IconSize::large));
    // The chevron points where reading leads: right in a left-to-right layout, left in a
    // right-to-left one.
    chevron_->setPixmap(
        design::icon(layoutDirection() == Qt::RightToLeft ? design::Icon::chevronLeft : design::Icon::chevronRight,
                     c.textSecondary)
            .pixmap(IconSize::medium, IconSize::medium));
    kit::setTextColour(*title_, c.textPrimary);
    kit::setTextColour(*subtitle_, c.textSecondary);
    update();
}

// Collects what the screen depends on. The context is the parent, because the delegating
// constructor calls this before the screen itself exists.
SignInMethodsScreen::Sources SignInMethodsScreen::Sources::of(const QWidget *context) {
    Sources s;
    s.account = lookup<AuthViewModel>(context);
    s.showSocialSheet = socialSheetFor(NativeSocialIntent::login);
    s.deviceSignInOffered = deviceSignInAvailable(compiledDeviceSignInClientId(), AppEnvironment::resolve());
    return s;
}

SignInMethodsScreen::SignInMethodsScreen(QWidget *parent) : SignInMethodsScreen(Sources::of(parent), parent) {}

SignInMethodsScreen::SignInMethodsScreen(Sources sources, QWidget *parent)
    : SignInFormPage(object_names::kSignInMethodsScreen, object_names::kSignInBack, parent),
      sources_(std::move(sources)) {
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(Spacing::m);
    title_ = formTitle(object_names::kSignInMethodsTitle, int(TypeSize::display), content);
    column->addWidget(title_);
    column->addSpacing(Spacing::s);
    emailTile_ = new MethodTile(object_names::kSignInEmailCode, design::Icon::email, content);
    connect(emailTile_, &QAbstractButton::clicked, this, [this] { signInWithEmail(); });
    column->addWidget(emailTile_);
    deviceTile_ = new MethodTile(object_names::kSignInDevice, design::Icon::qrCode, content);
    connect(deviceTile_, &QAbstractButton::clicked, this, [this] { signInWithDevice(); });
    // The tile is built even when device sign-in is not offered, so retranslate can write to it
    // without a check. While hidden it takes no room in the column.
    deviceTile_->setVisible(sources_.deviceSignInOffered);
    column->addWidget(deviceTile_);
    social_ = new SocialAuthButtons(
        {.intent = NativeSocialIntent::login,
         .appleFirst = std::nullopt,
         .onGoogle =
             [this] {
                 runtime::spawn(continueWithSocial(NativeSocialProvider::google), QStringLiteral("social sign-in"));
             },
         .onApple =
             [this] {
                 runtime::spawn(continueWithSocial(NativeSocialProvider::apple), QStringLiteral("social sign-in"));
             }},
        content);
    column->addWidget(social_);
    column->addSpacing(Spacing::s);
    password_ = makeOnboardingTextButton(object_names::kSignInPassword, ControlSize::button, content);
    connect(password_, &QPushButton::clicked, this, [this] {
        if (Navigator *navigator = Navigator::of(this)) {
            navigator->push(QString::fromLatin1(routes::kLogin));
        }
    });
    column->addWidget(password_);
    setContent(content);

    follower_ = std::make_unique<AccountFollower>(
        sources_.account, [this](const AuthUiState &before, const AuthUiState &now) { onChange(before, now); });
    retranslate();
    // The follower's callback takes a pair of states, before and now, so the starting state is
    // drawn here by hand. Without an account a default AuthUiState is drawn.
    render(sources_.account ? sources_.account->state() : AuthUiState{});
}

SignInMethodsScreen::~SignInMethodsScreen() {
    // Turns the guards taken from liveness_ false before the members go, so a social sheet that
    // ends later does not write to a destroyed screen.
    liveness_.revoke();
}

// Decides whether this screen may answer a change of the account. An open social sheet is enough
// by itself; so is having no navigator or no route. Otherwise the screen must be the current page:
// with the email step pushed over it, hasRoute is true and isCurrent false, so the result is false
// and the covered screen shows no error and opens nothing.
bool SignInMethodsScreen::listening() const {
    const Navigator *navigator = Navigator::of(this);
    return socialSheetOpen_ || !navigator || !navigator->hasRoute(this) || navigator->isCurrent(this);
}

void SignInMethodsScreen::onChange(const AuthUiState &before, const AuthUiState &now) {
    render(now);
    // The time is compared, not the text, so the same message raised twice is shown twice. A new
    // time without a message shows nothing.
    if (now.errorTime != before.errorTime && now.errorMessage && listening()) {
        (void)showPlatformAwareError(this, *now.errorMessage);
    }
    // Only the step into success counts. A later state that is still success but differs in
    // another field does not open the dashboard again.
    if (now.status != before.status && now.status == AuthStatus::success && listening()) {
        openDashboardAfterSignIn(this);
    }
}

void SignInMethodsScreen::render(const AuthUiState &state) {
    showSocialChoices(*social_, nullptr, state.googleSignInAvailable, state.appleSignInAvailable, state.socialProvider);
}

void SignInMethodsScreen::signInWithEmail() {
    pushEmailStep(this,
                  {.signup = false, .email = std::nullopt, .notice = std::nullopt, .onResult = onSignedIn(this, [this] {
                                                                                       openDashboardAfterSignIn(this);
                                                                                   })});
}

void SignInMethodsScreen::signInWithDevice() {
    Navigator *navigator = Navigator::of(this);
    if (!navigator) {
        return;
    }
    navigator->push(QString::fromLatin1(routes::kDeviceSignIn));
    // The new page is read back from the navigator to reach its signal. If the current page is of
    // another type, the cast gives null and no handler is connected.
    if (auto *device = qobject_cast<DeviceSignInScreen *>(navigator->currentPage())) {
        const QPointer<SignInMethodsScreen> self(this);
        // The queued connection runs the handler from the event loop, after the device screen's
        // emit has returned, so the email step is not pushed from inside that screen's own code.
        // Only useEmail leads on; another exit leaves the user on this screen.
        connect(
            device, &DeviceSignInScreen::exited, this,
            [self](DeviceSignInExit exit) {
                if (self && exit == DeviceSignInExit::useEmail) {
                    self->signInWithEmail();
                }
            },
            Qt::QueuedConnection);
    }
}

// Holds socialSheetOpen_ true for as long as the sheet's task runs, which keeps listening() true
// for the result. Without a sheet opener it ends at once and leaves the flag alone.
runtime::Task<void> SignInMethodsScreen::continueWithSocial(NativeSocialProvider provider) {
    if (!sources_.showSocialSheet) {
        co_return;
    }
    const runtime::LivenessGuard alive = liveness_.guard();
    socialSheetOpen_ = true;
    // The flag is cleared in a destructor so that it also happens when the awaited task throws.
    // The screen may be destroyed during the wait, so the copied guard is asked before the pointer
    // is used.
    struct Clear {
        SignInMethodsScreen *screen;
        runtime::LivenessGuard alive;
        ~Clear() {
            if (alive) {
                screen->socialSheetOpen_ = false;
            }
        }
    } clear{this, alive};
    co_await sources_.showSocialSheet(this, provider);
}

void SignInMethodsScreen::changeEvent(QEvent *event) {
    // The look callback is empty because the method tiles renew their own look in
    // MethodTile::changeEvent; the texts are what this screen has to renew.
    kit::followChange(
        event, [] {}, [this] { retranslate(); });
    SignInFormPage::changeEvent(event);
}

void SignInMethodsScreen::retranslate() {
    const AppLocalizations &t = *AppLocalizations::of();
    title_->setText(t.signInMethodsTitle());
    title_->setAccessibleName(title_->text());
    emailTile_->setTexts(t.signInEmailCodeTitle(), t.signInEmailCodeSubtitle());
    deviceTile_->setTexts(t.signInDeviceOptionTitle(), t.signInDeviceOptionSubtitle());
    password_->setText(t.signInPasswordLink());
    password_->setAccessibleName(password_->text());
}

} // namespace velmor
