/*
 * Runs a sign-in that happens in the browser behind a modal card, and hands back the message to
 * show once it has ended. show() opens the sheet in the overlay host, starts the sign-in and waits
 * for the overlay's result. The sign-in object holds the state: each change it reports reaches
 * onState(), which keeps a copy, redraws through render() and closes the sheet on a new close
 * request. Cancel, Escape and "Open browser again" just call into that object, so their effect
 * also comes back as a state.
 */
#include "ui/sign_in/desktop_social_sign_in_sheet.h"

#include "blocs/auth/auth_cubit.h"
#include "design/metrics.h"
#include "design/theme.h"
#include "l10n/app_localizations.h"
#include "navigation/navigator.h"
#include "navigation/overlay_host.h"
#include "navigation/session_scope.h"
#include "ui/common/busy_indicator.h"
#include "ui/common/focus_ring.h"
#include "ui/common/kit_accessibility.h"
#include "ui/common/kit_style.h"
#include "ui/common/platform_alert.h"
#include "ui/common/text_block.h"
#include "ui/object_names.h"
#include "ui/onboarding/onboarding_parts.h"
#include "ui/sign_in/sign_in_navigation.h"
#include "ui/sign_in/sign_in_parts.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmor {

using design::ControlSize;
using design::FontWeight;
using design::Spacing;
using design::TypeSize;

namespace {

constexpr int kCodeFontSize = 30;
constexpr int kCodeMinFontSize = 16;
constexpr qreal kCodeLetterSpacing = 6;
constexpr qreal kHintLineHeight = 1.45;

// render() reads authorization->userCode whenever this is true, so the has_value() test has to
// stay: a waiting or completing state without an authorization shows no code.
bool showsCode(const TvCodeSignInState &state) {
    return (state.status == TvCodeSignInStatus::waiting || state.status == TvCodeSignInStatus::completing) &&
           state.authorization.has_value();
}

} // namespace

runtime::Task<void> DesktopSocialSignInSheet::show(QWidget *context, NativeSocialIntent intent,
                                                   NativeSocialProvider provider) {
    const auto auth = lookup<AuthCubit>(context);
    const auto api = lookup<Api>(context);
    auto signIn = std::make_shared<DesktopSocialSignIn>(DesktopSocialSignIn::Dependencies{
        .provider = provider,
        .intent = intent,
        .signIn = makeDesktopSocialSignIn(auth, api, intent),
        .openBrowser = {},
        .expectedHost = {},
    });
    co_await show(context, std::move(signIn));
}

runtime::Task<void> DesktopSocialSignInSheet::show(QWidget *context, std::shared_ptr<DesktopSocialSignIn> signIn) {
    // The wait below can outlast `context`. The pointer turns null when that widget is destroyed,
    // so nothing after the co_await may use `context` itself.
    const QPointer<QWidget> guard(context);
    OverlayHost *overlays = OverlayHost::of(context);
    if (!overlays) {
        // Without an overlay host no sheet is made, and so no sheet destructor would close the
        // sign-in; it is closed here instead.
        signIn->close();
        co_return;
    }
    auto *sheet = new DesktopSocialSignInSheet(signIn, context);
    auto closed = overlays->open(sheet, OverlayOptions{.kind = OverlayKind::dialog, .dismissible = false});
    // Started after open() because closeWith() ignores a close while the sheet is not the dialog
    // shown: a run that ended at once would otherwise leave the sheet standing. The sheet's
    // constructor has already subscribed, so the first states are not missed either.
    signIn->start();
    const QVariant result = co_await closed;
    // A close without a message arrives as an invalid QVariant, which toString() turns into an
    // empty string, so the sheet goes quietly. A non-empty text is shown over the opener, after
    // the sheet has closed.
    const QString message = result.toString();
    if (guard && !message.isEmpty()) {
        (void)showPlatformAwareError(guard.data(), message);
    }
}

DesktopSocialSignInSheet::DesktopSocialSignInSheet(std::shared_ptr<DesktopSocialSignIn> signIn, QWidget *opener,
                                                   QWidget *parent)
    : QWidget(parent),
      signIn_(std::move(signIn)),
      opener_(opener) {
    setObjectName(QString::fromLatin1(object_names::kDesktopSocialSheet));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(Spacing::xxl, Spacing::xxl, Spacing::xxl, Spacing::xxl);
    column->setSpacing(Spacing::l);

    title_ = onboardingText(this, int(TypeSize::headlineSmall), FontWeight::bold, std::nullopt, true);
    title_->setObjectName(QString::fromLatin1(object_names::kDesktopSocialTitle));
    makeAccessibleHeading(*title_);
    column->addWidget(title_);
    hint_ = onboardingText(this, int(TypeSize::body), FontWeight::regular, kHintLineHeight, true);
    hint_->setObjectName(QString::fromLatin1(object_names::kDesktopSocialHint));
    column->addWidget(hint_);
    codeCheck_ = onboardingText(this, int(TypeSize::bodySmall), FontWeight::medium, std::nullopt, true);
    codeCheck_->setObjectName(QString::fromLatin1(object_names::kDesktopSocialCodeCheck));
    column->addWidget(codeCheck_);
    code_ = new SignInCodeLabel(kCodeFontSize, kCodeMinFontSize, kCodeLetterSpacing, this);
    code_->setObjectName(QString::fromLatin1(object_names::kDesktopSocialUserCode));
    column->addWidget(code_);

    status_ = new SignInStatusLine(object_names::kDesktopSocialStatus, this);
    column->addWidget(status_);

    auto *buttons = new QWidget(this);
    auto *buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(0, Spacing::s, 0, 0);
    buttonRow->setSpacing(Spacing::m);
    cancel_ = new QPushButton(buttons);
    cancel_->setObjectName(QString::fromLatin1(object_names::kDesktopSocialCancel));
    openAgain_ = new QPushButton(buttons);
    openAgain_->setObjectName(QString::fromLatin1(object_names::kDesktopSocialOpenAgain));
    openAgain_->setProperty(design::kButtonRoleProperty, QStringLiteral("primary"));
    for (QPushButton *button : {cancel_, openAgain_}) {
        button->setMinimumHeight(ControlSize::button);
        button->setFocusPolicy(Qt::StrongFocus);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        button->setFont(kit::brandFont(int(TypeSize::titleSmall), FontWeight::semibold));
        withTvFocus(*button, kit::Corners::all(design::Radius::box), button == openAgain_);
        buttonRow->addWidget(button, 1);
    }
    // The click does not close the sheet itself. The sheet goes when the sign-in answers with a
    // state that carries a new close request.
    connect(cancel_, &QPushButton::clicked, this, [this] { signIn_->cancel(); });
    connect(openAgain_, &QPushButton::clicked, this,
            [this] { runtime::spawn(signIn_->openBrowser(), QStringLiteral("social sign-in browser")); });
    column->addWidget(buttons);

    const runtime::LivenessGuard alive = liveness_.guard();
    state_ = signIn_->state();
    // The serial found here counts as handled, so a request made before this sheet existed does
    // not close it. If it is 2 now, a state with serial 2 is just drawn, and one with serial 3 and
    // a close request closes the sheet.
    handledCloseSerial_ = state_.closeSerial;
    subscription_ = signIn_->listen([this, alive](const DesktopSocialSignInState &state) {
        if (alive) {
            onState(state);
        }
    });
    // The dashboard replaces every route after the sign-in: the sheet goes with them.
    if (Navigator *navigator = Navigator::of(opener)) {
        // Route changes can come after the opener has been destroyed, hence the null test on
        // opener_ first. Both cases close without a message, because the sign-in itself reported
        // nothing.
        routesConnection_ = connect(navigator, &Navigator::routesChanged, this, [this] {
            if (!opener_ || !signInRouteActive(opener_.data())) {
                closeWith(std::nullopt);
            }
        });
    }
    // Comes last: it ends in render(), which writes to every label and button, and those pointers
    // have no value until the code above has set them.
    applyLook();
}

// Callbacks are cut off before the sign-in is closed, so a state change caused by close() cannot
// reach a sheet that is half destroyed. Closing here covers each way the sheet can go, including
// removal by the overlay host without a close request.
DesktopSocialSignInSheet::~DesktopSocialSignInSheet() {
    liveness_.revoke();
    subscription_.cancel();
    disconnect(routesConnection_);
    signIn_->close();
}

void DesktopSocialSignInSheet::onState(const DesktopSocialSignInState &state) {
    state_ = state;
    render();
    // The serial tells a new request from one that is still present in later states, such as a
    // repeat of the same state. It is stored before closeWith(), so a state arriving during the
    // close does not ask again. The close is the last step, since the sheet may not outlive it.
    if (state.closeRequest && state.closeSerial != handledCloseSerial_) {
        handledCloseSerial_ = state.closeSerial;
        closeWith(desktopSocialCloseMessage(*AppLocalizations::of(), *state.closeRequest));
    }
}

void DesktopSocialSignInSheet::closeWith(const std::optional<QString> &message) {
    // Only while the sheet is the overlay shown: a close that comes while something else lies
    // above it is ignored, and the sheet stays until the person cancels it.
    OverlayHost *overlays = OverlayHost::of(this);
    if (!overlays || overlays->shown(OverlayKind::dialog) != this) {
        return;
    }
    // This value is what show() is waiting for: the text, or an invalid QVariant when there is
    // nothing to tell.
    overlays->close(this, message ? QVariant(*message) : QVariant());
}

void DesktopSocialSignInSheet::render() {
    const AppLocalizations &t = *AppLocalizations::of();
    title_->setText(t.desktopSocialTitle());
    title_->setAccessibleName(title_->text());
    hint_->setText(t.desktopSocialHint(signIn_->providerName()));
    hint_->setAccessibleName(hint_->text());

    const TvCodeSignInState &run = state_.signIn;
    const bool withCode = showsCode(run);
    codeCheck_->setVisible(withCode);
    codeCheck_->setText(t.desktopSocialCodeCheck());
    codeCheck_->setAccessibleName(codeCheck_->text());
    code_->setVisible(withCode);
    // The code and its spoken form are emptied when hidden, so neither the label nor a screen
    // reader keeps the code of an earlier step.
    code_->setCode(withCode ? run.authorization->userCode : QString());
    code_->setAccessibleName(withCode ? spokenSignInCode(run.authorization->userCode) : QString());

    QString line;
    bool failed = false;
    // A failed browser launch counts only while waiting; once the sign-in is completing, the
    // progress text takes over even if browserFailed is still set. Any status other than waiting
    // and completing gets the requesting text.
    if (run.status == TvCodeSignInStatus::waiting) {
        failed = state_.browserFailed;
        line = failed ? t.desktopSocialBrowserFailed() : t.desktopSocialWaiting();
    } else if (run.status == TvCodeSignInStatus::completing) {
        line = t.tvCodeCompleting();
    } else {
        line = t.tvCodeRequesting();
    }
    status_->setLine(line, !failed, failed);

    cancel_->setText(t.commonCancelButton());
    cancel_->setAccessibleName(cancel_->text());
    cancel_->setEnabled(state_.canCancel());
    openAgain_->setText(t.desktopSocialOpenAgain());
    openAgain_->setAccessibleName(openAgain_->text());
    openAgain_->setEnabled(state_.canOpenAgain());
    // The texts wrap and the code comes and goes, so the height from sizeHint() may have changed;
    // this asks the parent to measure again.
    updateGeometry();
}

// The width is kMaxWidth, cut down to what the parent leaves between two margins, and the height
// follows from it because the texts wrap. The lower bound is applied last and so wins in a very
// narrow window. With ample room the sheet is 440 wide.
QSize DesktopSocialSignInSheet::sizeHint() const {
    int width = kMaxWidth;
    if (const QWidget *surface = parentWidget()) {
        width = std::min(width, surface->width() - 2 * Spacing::xxl);
    }
    width = std::max(width, minimumSizeHint().width());
    return {width, layout()->totalHeightForWidth(width)};
}

QSize DesktopSocialSignInSheet::minimumSizeHint() const {
    return {design::ContentWidth::alertMin, 0};
}

void DesktopSocialSignInSheet::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto &c = kit::colors();
    kit::paintBox(painter, QRectF(rect()), design::Radius::largeCard, c.surface, c.border, design::Stroke::hairline);
}

void DesktopSocialSignInSheet::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Escape) {
        // The same rule as Cancel: nothing while the sign-in completes.
        signIn_->cancel();
        // Accepted even when cancel() has no effect, so Escape does not travel on to the widgets
        // around the sheet.
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void DesktopSocialSignInSheet::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // The focus goes inside, where Escape reaches the sheet from its buttons; the sheet itself
    // is no stop of Tab.
    if (!isAncestorOf(QApplication::focusWidget())) {
        // Cancel comes first, then "Open browser again" if Cancel is disabled. isVisibleTo() asks
        // about visibility relative to the sheet, so the answer does not depend on the widgets
        // above it. With no usable button the sheet takes the focus itself and still receives
        // Escape.
        for (QPushButton *button : {cancel_, openAgain_}) {
            if (button->isVisibleTo(this) && button->isEnabled()) {
                button->setFocus(Qt::OtherFocusReason);
                return;
            }
        }
        setFocus(Qt::OtherFocusReason);
    }
}

void DesktopSocialSignInSheet::changeEvent(QEvent *event) {
    // applyLook() ends in render(), so the first handler refreshes colours and texts, the second
    // the texts alone.
    kit::followChange(
        event, [this] { applyLook(); }, [this] { render(); });
    QWidget::changeEvent(event);
}

void DesktopSocialSignInSheet::applyLook() {
    const auto &c = kit::colors();
    kit::setTextColour(*title_, c.textPrimary);
    kit::setTextColour(*hint_, c.textSecondary);
    kit::setTextColour(*codeCheck_, c.textSecondary);
    kit::setTextColour(*code_, c.textPrimary);
    render();
}

} // namespace velmor
