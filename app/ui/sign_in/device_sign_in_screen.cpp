/*
 * Signs this computer in with a short code that the user confirms on another device. begin() waits
 * for the device name, builds the run, subscribes to it and starts it. From then on the run drives
 * the screen: onSignInState() stores each state, keeps the expiry countdown and calls render(),
 * which derives all texts and visibility from the stored state. A one-second ticker redraws when
 * the minute count changes. A separate watch on the account stops the run through its callback,
 * and the new-code button starts the same run again.
 */
#include "ui/sign_in/device_sign_in_screen.h"

#include "blocs/auth/auth_cubit.h"
#include "blocs/device_auth/desktop_social_auth.h"
#include "core/viewmodels/auth_viewmodel.h"
#include "design/icons.h"
#include "design/metrics.h"
#include "l10n/app_localizations.h"
#include "navigation/navigator.h"
#include "navigation/session_scope.h"
#include "ui/common/busy_indicator.h"
#include "ui/common/global_utils.h"
#include "ui/common/kit_accessibility.h"
#include "ui/common/kit_style.h"
#include "ui/common/text_block.h"
#include "ui/object_names.h"
#include "ui/onboarding/onboarding_parts.h"
#include "ui/sign_in/auth_card_shell.h"
#include "ui/sign_in/qr_tile.h"
#include "ui/sign_in/sign_in_navigation.h"
#include "ui/sign_in/sign_in_parts.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace velmor {

using design::ControlSize;
using design::FontWeight;
using design::Spacing;
using design::TypeSize;
using namespace std::chrono_literals;

namespace {

constexpr int kCodeFontSize = 40;
constexpr int kCodeMinFontSize = 16;
constexpr qreal kCodeLetterSpacing = 4;
constexpr qreal kIntroLineHeight = 1.45;

// Guards the reads of shown_.authorization in render(): the status alone does not prove that an
// authorization is present.
bool showsCode(const TvCodeSignInState &state) {
    return (state.status == TvCodeSignInStatus::waiting || state.status == TvCodeSignInStatus::completing) &&
           state.authorization.has_value();
}

} // namespace

DeviceSignInScreen::Sources DeviceSignInScreen::Sources::of(const QWidget *context) {
    Sources s;
    // The factory below holds the account and the client weakly, so keeping these sources does not
    // keep a session alive. If either has gone when the device name arrives, it returns null and
    // begin() ends without a run.
    const std::weak_ptr<AuthCubit> auth = lookup<AuthCubit>(context);
    const std::weak_ptr<Api> api = lookup<Api>(context);
    s.deviceName = [] { return platformDeviceName(); };
    s.makeSignIn = [auth, api](std::optional<QString> name) -> std::shared_ptr<TvCodeSignInCubit> {
        const auto heldAuth = auth.lock();
        const auto heldApi = api.lock();
        if (!heldAuth || !heldApi) {
            return nullptr;
        }
        return makeDeviceCodeSignIn(heldAuth, heldApi, std::move(name));
    };
    s.account = lookup<AuthViewModel>(context);
    return s;
}

int DeviceSignInScreen::remainingMinutes(std::chrono::nanoseconds left) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left).count();
    // Adding 59 before the integer division rounds up: 61 seconds give 120 / 60 = 2 minutes and 60
    // seconds give 119 / 60 = 1. Zero or negative time gives 1, so the line does not announce zero
    // minutes while the expired status is still on its way.
    return seconds > 0 ? int((seconds + 59) / 60) : 1;
}

DeviceSignInScreen::DeviceSignInScreen(QWidget *parent) : DeviceSignInScreen(Sources::of(parent), parent) {}

DeviceSignInScreen::DeviceSignInScreen(Sources sources, QWidget *parent)
    : QWidget(parent),
      sources_(std::move(sources)) {
    setObjectName(QString::fromLatin1(object_names::kDeviceSignInScreen));
    setAutoFillBackground(true);
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto *bar = new QWidget(this);
    auto *barRow = new QHBoxLayout(bar);
    const QMargins padding = OnboardingTopBar::screenPadding();
    barRow->setContentsMargins(padding);
    barRow->setSpacing(Spacing::s);
    back_ = new SignInBackButton(object_names::kDeviceSignInBack, bar);
    connect(back_, &QPushButton::clicked, this, [this] { goBack(); });
    barRow->addWidget(back_);
    barRow->addWidget(new OnboardingTopBar(bar), 1);
    root->addWidget(bar);

    auto *card = new AuthCardShell(buildContent());
    root->addWidget(centredScrollPage(card, AuthCardShell::kMaxWidth, this), 1);

    // The callback tests signIn_ because the account may be signed in while begin() is still
    // waiting for the device name, before there is a run to stop.
    successWatch_ = std::make_unique<SignInSuccessWatch>(*this, sources_.account, [this] {
        if (signIn_) {
            signIn_->stop();
        }
    });
    applyLook();
    render();
    refreshNavigation();
    // Spawned last, so the widgets and the watch exist by the time the coroutine reports a state.
    runtime::spawn(begin(), QStringLiteral("device sign-in"));
}

// The liveness is revoked first: begin() may still be waiting for the name, and the ticker and the
// listener test the same guard before they touch the screen. The run is closed after the
// subscription has ended, so its last changes are not drawn.
DeviceSignInScreen::~DeviceSignInScreen() {
    liveness_.revoke();
    ticker_.cancel();
    subscription_.cancel();
    if (signIn_) {
        signIn_->close();
    }
}

// Sets the widget pointers that applyLook() and render() use without a null test, so it has to run
// before either of them. The widget is returned without a parent, for the card to take in.
QWidget *DeviceSignInScreen::buildContent() {
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(Spacing::l);

    title_ = onboardingText(content, int(TypeSize::headline), FontWeight::bold, std::nullopt, true);
    title_->setObjectName(QString::fromLatin1(object_names::kDeviceSignInTitle));
    makeAccessibleHeading(*title_);
    column->addWidget(title_);

    intro_ = onboardingText(content, int(TypeSize::body), FontWeight::regular, kIntroLineHeight, true);
    intro_->setObjectName(QString::fromLatin1(object_names::kDeviceSignInIntro));
    column->addWidget(intro_);

    code_ = new SignInCodeLabel(kCodeFontSize, kCodeMinFontSize, kCodeLetterSpacing, content);
    code_->setObjectName(QString::fromLatin1(object_names::kDeviceSignInUserCode));
    column->addWidget(code_);

    qr_ = new QrTile(kQrSize, QString(), object_names::kDeviceSignInQr, content);
    column->addWidget(qr_, 0, Qt::AlignHCenter);

    status_ = new SignInStatusLine(object_names::kDeviceSignInStatus, content);
    column->addWidget(status_);

    newCode_ = new OnboardingFilledButton(object_names::kDeviceSignInNewCode, ControlSize::button, content);
    newCode_->setOutlined(true);
    connect(newCode_, &QPushButton::clicked, this, [this] { startRun(); });
    column->addWidget(newCode_);

    useEmail_ = makeOnboardingTextButton(object_names::kDeviceSignInUseEmail, ControlSize::button, content);
    connect(useEmail_, &QPushButton::clicked, this, [this] { useEmail(); });
    column->addWidget(useEmail_);
    return content;
}

// The guard is taken before the wait, while the screen surely exists. Without a deviceName source
// the name stays empty and the run is made without one.
runtime::Task<void> DeviceSignInScreen::begin() {
    const runtime::LivenessGuard alive = liveness_.guard();
    std::optional<QString> name;
    if (sources_.deviceName) {
        name = co_await sources_.deviceName();
    }
    // `alive` is tested first on purpose: after the wait the screen may have been destroyed, and
    // then even sources_ must not be read.
    if (!alive || !sources_.makeSignIn) {
        co_return;
    }
    signIn_ = sources_.makeSignIn(std::move(name));
    if (!signIn_) {
        co_return;
    }
    subscription_ = signIn_->listen([this, alive](const TvCodeSignInState &state) {
        if (alive) {
            onSignInState(state);
        }
    });
    // The state the run already has is drawn by hand, then the run is started, so the changes that
    // follow reach a screen that is in step with it.
    onSignInState(signIn_->state());
    startRun();
}

// Shared by the first start and the new-code button. It does nothing until begin() has made the
// run, and a startRun source, when given, replaces the run's own start().
void DeviceSignInScreen::startRun() {
    if (!signIn_) {
        return;
    }
    if (sources_.startRun) {
        sources_.startRun(signIn_);
    } else {
        runtime::spawn(signIn_->start(), QStringLiteral("device sign-in"));
    }
}

void DeviceSignInScreen::onSignInState(const TvCodeSignInState &state) {
    shown_ = state;
    auto &scheduler = runtime::Scheduler::instance();
    if (state.status == TvCodeSignInStatus::waiting && state.authorization) {
        // Compared by device code because a waiting state can be reported more than once for the
        // same code. Restarting the countdown each time would push the shown expiry later than the
        // real one; a new code gets a new deadline.
        if (state.authorization->deviceCode != shownDeviceCode_) {
            shownDeviceCode_ = state.authorization->deviceCode;
            // The deadline is kept on the monotonic clock, so changing the system time does not
            // shift it. The lifetime from the backend is capped. If 600 seconds lie below the cap,
            // the line starts at 10 minutes and turns to 9 when 540 seconds are left.
            expiresAt_ = scheduler.monotonic() + std::min(state.authorization->expiresIn, kDeviceFlowLongestLifetime);
            minutesLeft_ = remainingMinutes(expiresAt_ - scheduler.monotonic());
            const runtime::LivenessGuard alive = liveness_.guard();
            ticker_ = scheduler.periodic(1s, [this, alive] {
                if (alive) {
                    tick();
                }
            });
        }
    } else {
        // Outside of waiting no minutes are shown, so the ticker has nothing to update.
        ticker_.cancel();
    }
    render();
}

void DeviceSignInScreen::tick() {
    const int minutes = remainingMinutes(expiresAt_ - runtime::Scheduler::instance().monotonic());
    // The ticker fires each second, but the text changes about once a minute; skipping equal
    // values avoids a full redraw in between. The deadline is read afresh, so a late tick does not
    // add up to an error.
    if (minutes != minutesLeft_) {
        minutesLeft_ = minutes;
        render();
    }
}

void DeviceSignInScreen::render() {
    const AppLocalizations &t = *AppLocalizations::of();
    title_->setText(t.signInDeviceTitle(QStringLiteral("computer")));
    title_->setAccessibleName(title_->text());
    intro_->setText(t.signInDeviceIntro());
    intro_->setAccessibleName(intro_->text());

    const bool withCode = showsCode(shown_);
    code_->setCode(withCode ? shown_.authorization->userCode : QString());
    code_->setAccessibleName(withCode ? spokenSignInCode(shown_.authorization->userCode) : QString());
    qr_->setSemanticLabel(t.tvCodeQrSemanticLabel());
    // The QR code carries only a page of ours for this code; any other address from the backend
    // leaves the code to be typed.
    const bool pageAccepted =
        withCode && isExpectedVerificationPage(*shown_.authorization, DesktopSocialAuth::environmentHost());
    qr_->setData(pageAccepted ? std::optional<QString>(shown_.authorization->verificationUriComplete) : std::nullopt);
    // Without a code the tile stays in place with no data. With a code it is shown for an accepted
    // page and hidden otherwise, while the typed code remains visible in both cases.
    qr_->setVisible(!withCode || pageAccepted);

    QString line;
    bool error = false;
    switch (shown_.status) {
    case TvCodeSignInStatus::requesting:
        line = t.tvCodeRequesting();
        break;
    case TvCodeSignInStatus::waiting:
        line = t.tvCodeWaiting();
        // The minutes are missing until the first code has arrived, and then the plain waiting
        // text is used.
        if (minutesLeft_) {
            line += QLatin1Char(' ') + t.signInDeviceExpiresIn(*minutesLeft_);
        }
        break;
    case TvCodeSignInStatus::completing:
        line = t.tvCodeCompleting();
        break;
    case TvCodeSignInStatus::expired:
        line = t.tvCodeExpired();
        break;
    case TvCodeSignInStatus::denied:
        line = t.signInDeviceDenied();
        error = true;
        break;
    case TvCodeSignInStatus::failed: {
        // A failure without a message falls back to a general key. One key gets wording made for
        // this screen; other messages go through the common lookup.
        const QString message = shown_.message.value_or(QStringLiteral("@tvCodeUnavailable"));
        line = message == QStringLiteral("@tvSignInChanged") ? t.signInDeviceChanged()
                                                             : resolveLocalizedMessage(t, message);
        error = true;
        break;
    }
    }
    status_->setLine(line, !shown_.needsNewCode(), error);

    newCode_->setLabel(t.tvCodeNewCodeButton());
    newCode_->setIcon(design::icon(design::Icon::refresh, kit::colors().accent));
    const bool offerNewCode = shown_.needsNewCode();
    newCode_->setVisible(offerNewCode);
    // The focus moves only when the button goes from hidden to shown. render() also runs on theme
    // and language changes, and would otherwise pull the focus back from wherever the user had put
    // it. The move waits for the event loop, and by then the button may be hidden again or gone,
    // hence the tests.
    if (offerNewCode && !newCodeWasShown_) {
        // Once shown it takes the focus: it is the one way on.
        QTimer::singleShot(0, newCode_, [button = QPointer<QPushButton>(newCode_)] {
            if (button && button->isVisible()) {
                button->setFocus(Qt::OtherFocusReason);
            }
        });
    }
    newCodeWasShown_ = offerNewCode;

    useEmail_->setText(t.signInDeviceUseEmail());
    useEmail_->setAccessibleName(useEmail_->text());
}

// Called from the constructor and again on each show, because the screen's place among the routes
// can differ between the two. A screen that is not a route, or is the first one, offers neither
// button.
void DeviceSignInScreen::refreshNavigation() {
    // Back and "Use email instead" only lead somewhere when there is a route below this one.
    const Navigator *navigator = Navigator::of(this);
    const bool canGoBack = navigator && navigator->hasRoute(this) && !navigator->isFirstRoute(this);
    back_->setVisible(canGoBack);
    useEmail_->setVisible(canGoBack);
}

void DeviceSignInScreen::goBack() {
    if (Navigator *navigator = Navigator::of(this)) {
        navigator->removeRoute(this);
    }
}

// The run is stopped first so that it cannot finish a sign-in the user has turned away from.
// Listeners hear of the choice before the route is removed.
void DeviceSignInScreen::useEmail() {
    if (signIn_) {
        signIn_->stop();
    }
    Q_EMIT exited(DeviceSignInExit::useEmail);
    goBack();
}

void DeviceSignInScreen::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    refreshNavigation();
}

void DeviceSignInScreen::changeEvent(QEvent *event) {
    kit::followChange(
        event, [this] { applyLook(); }, [this] { render(); });
    QWidget::changeEvent(event);
}

// Colours depend on the theme and are set again here. render() follows because it also picks the
// new-code icon in the current accent colour.
void DeviceSignInScreen::applyLook() {
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, AuthCardShell::backgroundColor());
    setPalette(palette);
    const auto &c = kit::colors();
    kit::setTextColour(*title_, c.textPrimary);
    kit::setTextColour(*intro_, c.textSecondary);
    kit::setTextColour(*code_, c.textPrimary);
    render();
}

} // namespace velmor
