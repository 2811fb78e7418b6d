/*
 * Runs the onboarding step that asks the system for a VPN profile and moves on to the main route
 * once the profile is granted and that fact is stored. A click sets state_ and starts a coroutine,
 * whose outcome goes back into state_ or replaces the route stack. What is visible is derived from
 * state_ in render(), so each change of it has to be followed by that call. Engine states and the
 * app turning inactive come in through subscriptions and can open the conflict dialog or silence
 * the slow notice. Callbacks and coroutines that may outlast the widget check a liveness guard
 * before they touch it.
 */
#include "ui/onboarding/vpn_permission_screen.h"

#include "design/colors.h"
#include "design/metrics.h"
#include "design/typography.h"
#include "l10n/app_localizations.h"
#include "l10n/message_code.h"
#include "navigation/navigator.h"
#include "navigation/route_names.h"
#include "runtime/errors.h"
#include "runtime/reporting.h"
#include "ui/common/kit_accessibility.h"
#include "ui/common/kit_style.h"
#include "ui/common/open_link_alert.h"
#include "ui/common/text_block.h"
#include "ui/object_names.h"
#include "ui/onboarding/onboarding_parts.h"
#include "ui/onboarding/vpn_profile_guide.h"

#include <QDebug>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace velmor {

using design::Breakpoint;
using design::ControlSize;
using design::FontWeight;
using design::IconSize;
using design::Radius;
using design::Spacing;
using design::ThemeColors;
using design::TypeSize;

namespace {

constexpr int kContentMaxWidth = 960;
constexpr int kHeroNarrow = 100;
constexpr int kHeroNarrowIcon = 52;
constexpr int kHeroWide = 72;
constexpr int kHeroWideIcon = 38;
constexpr double kBoxFill = 0.10;
constexpr double kBoxBorder = 0.30;
constexpr qreal kIntroLineHeight = 1.5;
constexpr qreal kNoteLineHeight = 1.4;

void breadcrumb(const char *category, runtime::BreadcrumbLevel level, const QString &message) {
    runtime::reporter().addBreadcrumb({QString::fromLatin1(category), level, message, {}});
}

// A tinted notice: the icon beside a column of texts.
OnboardingBox *noticeBox(QWidget *parent, const char *name, QLabel *&icon, int iconSize, QVBoxLayout *&texts) {
    // The icon and the text column are handed back through the reference parameters, still empty.
    // The caller adds the texts, and applyLook() sets the picture because it depends on the theme.
    auto *box = new OnboardingBox(Radius::box, parent);
    box->setObjectName(QString::fromLatin1(name));
    box->column()->setContentsMargins(Spacing::m, Spacing::m, Spacing::m, Spacing::m);
    auto *row = new QHBoxLayout;
    row->setSpacing(Spacing::m);
    icon = new QLabel(box);
    icon->setFixedSize(iconSize, iconSize);
    row->addWidget(icon, 0, Qt::AlignTop);
    texts = new QVBoxLayout;
    texts->setSpacing(Spacing::xxs);
    row->addLayout(texts, 1);
    box->column()->addLayout(row);
    return box;
}

} // namespace

// The sources are looked up from the parent, since this widget is not built yet. The other
// constructor takes them ready-made and does no lookup.
VpnPermissionScreen::VpnPermissionScreen(QWidget *parent) : VpnPermissionScreen(Sources::of(parent), parent) {}

// The order matters: the widgets come first, then the subscriptions, then the first pass of
// layout, colours and texts, which reaches into widgets of both columns.
VpnPermissionScreen::VpnPermissionScreen(Sources sources, QWidget *parent)
    : QWidget(parent),
      sources_(std::move(sources)) {
    setObjectName(QString::fromLatin1(object_names::kVpnProfileScreen));
    scroll_ = kit::pageScrollArea(this, object_names::kVpnProfileScroll);
    auto *page = new QWidget;
    auto *content = new QWidget;
    auto *row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(Spacing::xxxl);
    row->addWidget(buildMainColumn(content), 1, Qt::AlignTop);
    declaration_ = new VpnProfileDeclarationCard(content);
    row->addWidget(declaration_, 1, Qt::AlignTop);
    auto *pageColumn = new QVBoxLayout(page);
    pageColumn->setContentsMargins(Spacing::xxl, Spacing::xxl, Spacing::xxl, Spacing::xxl);
    pageColumn->addWidget(centredColumn(content, kContentMaxWidth, page));
    // The stretch takes the spare height, which keeps short content at the top of the page.
    pageColumn->addStretch(1);
    scroll_->setWidget(page);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll_);

    // Each callback holds its own copy of the guard. The destructor revokes it, and a late call
    // then does nothing.
    const runtime::LivenessGuard alive = liveness_.guard();
    if (sources_.engine) {
        // A conflict that already stands when the step opens counts as seen, so only a later one
        // brings up the dialog.
        lastConflict_ = sources_.engine->state().vpnConflict;
        engineSubscription_ = sources_.engine->listen([this, alive](const WireGuardCubitState &state) {
            if (alive) {
                onEngine(state);
            }
        });
    }
    if (sources_.listenInactive) {
        inactiveSubscription_ = sources_.listenInactive([this, alive] {
            if (alive) {
                onSystemDialogShown();
            }
        });
    }
    // A narrow start until the first resize event brings the real width.
    setWide(false);
    applyLook();
    retranslate();
    render();
}

VpnPermissionScreen::~VpnPermissionScreen() {
    // Coroutines still waiting at this point find their guard false when they resume, and leave
    // without using the widget.
    liveness_.revoke();
    slowTimer_.cancel();
}

// Builds every part the step can ever show and leaves the choice to render() and setWide(). Hidden
// widgets take no room in the layout, so the guide, the two notices and the settings button can
// stay in place between the texts and the main button. Most texts are filled in later by
// retranslate().
QWidget *VpnPermissionScreen::buildMainColumn(QWidget *parent) {
    auto *column = new QWidget(parent);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Spacing::l);

    hero_ = new IconBadge(design::Icon::shield, kHeroNarrow, kHeroNarrowIcon, true, column);
    // This accent comes from a fixed palette, not from the current theme, so applyLook() has no
    // need to set it again. The same holds for the encryption badge below.
    hero_->setColour(ThemeColors::make(true).accent);
    layout->addWidget(hero_, 0, Qt::AlignHCenter);
    title_ = onboardingText(column, int(TypeSize::display), FontWeight::bold, std::nullopt, true);
    title_->setObjectName(QString::fromLatin1(object_names::kVpnProfileTitle));
    makeAccessibleHeading(*title_);
    layout->addWidget(title_);
    intro_ = onboardingText(column, int(TypeSize::bodyLarge), FontWeight::regular, kIntroLineHeight, true);
    layout->addWidget(intro_);

    infoCard_ = new OnboardingBox(Radius::card, column);
    infoCard_->setObjectName(QString::fromLatin1(object_names::kVpnProfileInfoCard));
    infoCard_->column()->setContentsMargins(Spacing::xl, Spacing::xl, Spacing::xl, Spacing::xl);
    infoCard_->column()->setSpacing(Spacing::l);
    encryption_ = new TitledBadgeRow(design::Icon::lock, ThemeColors::make(true).accent, infoCard_);
    cardDataUse_ = new DataUseBlock(infoCard_);
    // The empty colour is a placeholder. The badge gets its theme colour from applyLook().
    system_ = new TitledBadgeRow(design::Icon::verifiedUser, QColor(), infoCard_);
    infoCard_->column()->addWidget(encryption_);
    infoCard_->column()->addWidget(cardDataUse_);
    infoCard_->column()->addWidget(system_);
    layout->addWidget(infoCard_);

    trafficRecognition_ = onboardingText(column, int(TypeSize::bodySmall), FontWeight::regular, kNoteLineHeight);
    trafficRecognition_->setObjectName(QString::fromLatin1(object_names::kVpnProfileTrafficRecognition));
    layout->addWidget(trafficRecognition_);

    guide_ = new VpnProfileGuideBox(column);
    layout->addWidget(guide_);

    QVBoxLayout *errorTexts = nullptr;
    errorBox_ = noticeBox(column, object_names::kVpnProfileErrorBox, errorIcon_, IconSize::medium, errorTexts);
    errorText_ = onboardingText(errorBox_, int(TypeSize::bodySmall));
    errorText_->setObjectName(QString::fromLatin1(object_names::kVpnProfileErrorText));
    errorTexts->addWidget(errorText_);
    layout->addWidget(errorBox_);

    QVBoxLayout *slowTexts = nullptr;
    slowBox_ = noticeBox(column, object_names::kVpnProfileSlowNotice, slowIcon_, IconSize::badge, slowTexts);
    slowTitle_ = onboardingText(slowBox_, int(TypeSize::body), FontWeight::semibold);
    slowHint_ = onboardingText(slowBox_, int(TypeSize::bodySmall));
    slowTexts->addWidget(slowTitle_);
    slowTexts->addWidget(slowHint_);
    layout->addWidget(slowBox_);

    settingsButton_ = new OnboardingFilledButton(object_names::kVpnProfileOpenSettings, ControlSize::button, column);
    connect(settingsButton_, &QPushButton::clicked, this,
            [this] { startOpeningLink(this, sources_.approvalSettingsUrl); });
    layout->addWidget(settingsButton_);

    mainButton_ = new OnboardingFilledButton(object_names::kVpnProfileAllowButton, ControlSize::largeButton, column);
    connect(mainButton_, &QPushButton::clicked, this, [this] { requestProfile(); });
    layout->addWidget(mainButton_);

    requiredNote_ = onboardingText(column, int(TypeSize::bodySmall), FontWeight::regular, std::nullopt, true);
    layout->addWidget(requiredNote_);
    return column;
}

// Entered from the main button and from the conflict dialog's retry. The requesting flag lets one
// request run at a time, so a second call is ignored. What the last attempt left behind is cleared
// first, or its error would stay on view beside the busy button.
void VpnPermissionScreen::requestProfile() {
    if (state_.requesting) {
        return;
    }
    state_.requesting = true;
    state_.lastResult.reset();
    state_.failureCode.reset();
    state_.storeFailure.reset();
    state_.slowNotice = false;
    const runtime::LivenessGuard alive = liveness_.guard();
    // The notice appears only if the request is still waiting when the delay ends. The timer is
    // kept in a member so that an answer, a system dialog or the destructor can cancel it.
    slowTimer_ = runtime::Scheduler::instance().schedule(kSlowNoticeDelay, [this, alive] {
        if (alive && state_.requesting) {
            state_.slowNotice = true;
            render();
        }
    });
    breadcrumb("onboarding", runtime::BreadcrumbLevel::info,
               QStringLiteral("VPN profile permission requested from onboarding"));
    render();
    runtime::spawn(runRequest(), QStringLiteral("VPN profile request"));
}

runtime::Task<void> VpnPermissionScreen::runRequest() {
    const runtime::LivenessGuard alive = liveness_.guard();
    // Copied into the coroutine, because the widget and its sources may be destroyed during the
    // wait, while the callable must live as long as the task it started.
    auto request = sources_.requestProfile;
    auto engine = sources_.engine;
    // Also the result when the request throws: the exception is logged and the person sees an
    // ordinary failure with a way to try again.
    VpnProfileRequest result = VpnProfileRequest::notAdded;
    try {
        result = co_await request();
    } catch (...) {
        qDebug().noquote() << QStringLiteral("VpnPermissionScreen: the profile request failed: ") +
                                  runtime::describeException(std::current_exception());
    }
    // No member may be used between the wait and this check.
    if (!alive) {
        co_return;
    }
    slowTimer_.cancel();
    if (result == VpnProfileRequest::granted) {
        // The requesting flag stays set while the set-up is being stored, so the button remains
        // busy and cannot start a second request.
        co_await navigateToMain();
        co_return;
    }
    breadcrumb("onboarding", runtime::BreadcrumbLevel::warning, QStringLiteral("VPN profile permission denied"));
    state_.requesting = false;
    state_.slowNotice = false;
    state_.lastResult = result;
    // The result alone says little about the cause, so the engine's last error text is consulted.
    // Only system-extension codes survive the filter; with another text, or without an engine, the
    // message follows from lastResult.
    state_.failureCode = engine ? vpnProfileFailureCode(engine->state().errorText()) : std::nullopt;
    render();
    if (vpnProfileGuideOf(state_.failureCode)) {
        // Put off to the next turn of the event loop, so that the layout can first make room for
        // the guide that render() has just shown. With this as the context object, Qt drops the
        // call if the widget is gone by then.
        QTimer::singleShot(0, this, [this] { revealMainButton(); });
    }
}

runtime::Task<void> VpnPermissionScreen::navigateToMain() {
    const runtime::LivenessGuard alive = liveness_.guard();
    auto store = sources_.storeProfileSetUp;
    bool stored = false;
    try {
        // A store that throws is treated like one that returns false.
        stored = co_await store();
    } catch (...) {
        qDebug().noquote() << QStringLiteral("VpnPermissionScreen: storing the set-up flag failed: ") +
                                  runtime::describeException(std::current_exception());
    }
    if (!alive) {
        co_return;
    }
    if (!stored) {
        // The profile is there, but without the flag the next start would ask again: say so and
        // let the user try once more.
        state_.requesting = false;
        state_.slowNotice = false;
        // The earlier result was cleared when the request began, so this alone makes the error box
        // appear. Trying again repeats the whole request, not just the storing.
        state_.storeFailure = messageToken(MessageCode::vpnSetupFailed);
        render();
        co_return;
    }
    breadcrumb("app.nav", runtime::BreadcrumbLevel::info,
               QStringLiteral("VPN profile setup completed — navigating to main"));
    // The navigator around this widget comes first, and the app-wide one is the fallback when the
    // step is not inside any.
    Navigator *navigator = Navigator::of(this);
    if (!navigator) {
        navigator = appNavigatorKey()->currentState();
    }
    if (!navigator) {
        qDebug().noquote() << "VpnPermissionScreen: no navigator for /main";
        co_return;
    }
    // Replaces the whole stack, so there is no way back to the step. It stands last because this
    // screen may be destroyed with its route, and nothing after it may use a member.
    navigator->replaceAll(QString::fromLatin1(routes::kMain));
}

// The app turning inactive during a request is taken to mean that the system's own dialog is in
// front. From then on the wait is the person's, so the slow notice is withdrawn and its timer is
// not started again for this request.
void VpnPermissionScreen::onSystemDialogShown() {
    if (!state_.requesting) {
        return;
    }
    slowTimer_.cancel();
    if (state_.slowNotice) {
        state_.slowNotice = false;
        render();
    }
}

void VpnPermissionScreen::onEngine(const WireGuardCubitState &state) {
    // The engine reports states for other reasons too, so only a change of the conflict counts. A
    // conflict that is reported twice in a row opens one dialog; if it clears in between, it opens
    // a second one.
    if (state.vpnConflict == lastConflict_) {
        return;
    }
    // Stored before the dialog opens, so that a state arriving meanwhile with the same conflict is
    // not taken for a new one. An empty value is stored as well, which is what makes the next
    // conflict count again.
    lastConflict_ = state.vpnConflict;
    if (lastConflict_ && sources_.showConflict) {
        const runtime::LivenessGuard alive = liveness_.guard();
        // The dialog may outlast the step, hence the guard around its retry.
        sources_.showConflict(this, lastConflict_->value(), [this, alive] {
            if (alive) {
                requestProfile();
            }
        });
    }
}

void VpnPermissionScreen::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    setWide(event->size().width() >= Breakpoint::wide);
    // Keeps the card within the visible height: the page's upper and lower margins are taken off,
    // and a further xxxl with them.
    declaration_->setHeightLimit(event->size().height() - 2 * Spacing::xxl - Spacing::xxxl);
}

void VpnPermissionScreen::setWide(bool wide) {
    wide_ = wide;
    // The data-use text has two homes, the card at the side and the block inside the info card.
    // Exactly one is visible, so it is neither missing nor shown twice.
    declaration_->setVisible(wide);
    cardDataUse_->setVisible(!wide);
    hero_->setSizes(wide ? kHeroWide : kHeroNarrow, wide ? kHeroWideIcon : kHeroNarrowIcon);
    title_->setFont(kit::brandFont(int(wide ? TypeSize::headline : TypeSize::display), FontWeight::bold));
    mainButton_->setFixedHeight(wide ? ControlSize::button : ControlSize::largeButton);
}

// Safe to repeat at will, as it reads state_ and changes only widgets. The settings button depends
// on there being an address to open, which is why the view is told whether that address is empty.
void VpnPermissionScreen::render() {
    const VpnProfileView view = vpnProfileViewOf(state_, !sources_.approvalSettingsUrl.isEmpty());
    const AppLocalizations &t = *AppLocalizations::of();
    // Without a guide the box keeps its former content and is merely hidden.
    if (view.guide) {
        guide_->setGuide(*view.guide);
    }
    guide_->setVisible(view.guide.has_value());
    errorBox_->setVisible(view.errorBox);
    // Set even while the box is hidden. For a guide or an untroubled step the text is empty.
    errorText_->setText(vpnProfileErrorText(state_, t));
    errorText_->setAccessibleName(errorText_->text());
    slowBox_->setVisible(view.slowNotice);
    settingsButton_->setVisible(view.settingsButton);
    mainButton_->setBusy(view.buttonBusy);
    mainButton_->setLabel(view.buttonTryAgain ? t.vpnProfileTryAgain() : t.vpnProfileAllowButton());
    mainButton_->setOutlined(view.buttonOutlined);
}

void VpnPermissionScreen::revealMainButton() {
    // The button's bottom edge at the bottom of the view, with the guide above it.
    const int bottom = mainButton_->mapTo(scroll_->widget(), QPoint(0, mainButton_->height())).y();
    glideScrollBar(*scroll_->verticalScrollBar(), bottom - scroll_->viewport()->height());
}

void VpnPermissionScreen::changeEvent(QEvent *event) {
    if (kit::isLookChange(event)) {
        applyLook();
    } else if (kit::isLanguageChange(event)) {
        // Not every text is the catalogue's alone: the error text and the main button's label also
        // depend on state_, so retranslate() ends in render().
        retranslate();
    }
    QWidget::changeEvent(event);
}

// Pixmaps, tints and text colours are fixed values once set, so they have to be made again from
// the current theme whenever the look changes.
void VpnPermissionScreen::applyLook() {
    const auto &c = kit::colors();
    system_->badge()->setColour(c.information);
    kit::setTextColour(*title_, c.textPrimary);
    for (TextBlock *secondary : {intro_, trafficRecognition_, slowHint_, requiredNote_}) {
        kit::setTextColour(*secondary, c.textSecondary);
    }
    kit::setTextColour(*errorText_, c.textPrimary);
    kit::setTextColour(*slowTitle_, c.textPrimary);
    errorBox_->setTint(c.error, kBoxFill, kBoxBorder);
    errorIcon_->setPixmap(design::iconPixmap(design::Icon::errorOutline, IconSize::medium, c.error));
    slowBox_->setTint(c.inProgress, kBoxFill, kBoxBorder);
    slowIcon_->setPixmap(design::iconPixmap(design::Icon::hourglass, IconSize::badge, c.inProgress));
    settingsButton_->setIcon(design::icon(design::Icon::openInNew, c.onPrimaryButton));
}

void VpnPermissionScreen::retranslate() {
    const AppLocalizations &t = *AppLocalizations::of();
    title_->setText(t.vpnProfileTitle());
    // An accessible name set by hand does not follow the label's text, so it is renewed with each
    // language.
    title_->setAccessibleName(title_->text());
    intro_->setText(t.vpnProfileIntro());
    encryption_->setTexts(t.vpnProfileEncryptionTitle(), t.vpnProfileEncryptionBody());
    system_->setTexts(t.vpnProfileSystemTitle(), t.vpnProfileSystemBody());
    trafficRecognition_->setText(t.vpnProfileTrafficRecognition());
    slowTitle_->setText(t.vpnProfileSlow());
    slowHint_->setText(t.vpnProfileSlowHint());
    settingsButton_->setLabel(t.vpnSystemExtensionOpenSettings());
    requiredNote_->setText(t.vpnProfileRequiredNote());
    render();
}

} // namespace velmor
