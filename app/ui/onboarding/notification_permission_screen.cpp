/*
 * Shows one onboarding step as a scrolling page whose measures follow the screen's size. The
 * constructor builds the widgets with empty gaps, then applyLayout fills in sizes, applyLook
 * colours and retranslate texts; later resize and change events call the same three again. Both
 * buttons end in one coroutine, completeOnboarding, which waits for the store and then asks the
 * navigator to swap the route. The flags busy_ and leaving_ keep a second press from starting it
 * again, and liveness_ tells the coroutine after its wait whether the screen still exists.
 */
#include "ui/onboarding/notification_permission_screen.h"

#include "design/colors.h"
#include "design/metrics.h"
#include "design/typography.h"
#include "l10n/app_localizations.h"
#include "navigation/navigator.h"
#include "navigation/route_names.h"
#include "runtime/errors.h"
#include "runtime/reporting.h"
#include "ui/common/kit_accessibility.h"
#include "ui/common/kit_style.h"
#include "ui/common/text_block.h"
#include "ui/object_names.h"
#include "ui/onboarding/onboarding_parts.h"

#include <QDebug>
#include <QEvent>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

namespace velmor {

using design::Breakpoint;
using design::ControlSize;
using design::FontWeight;
using design::Spacing;
using design::ThemeColors;
using design::TypeSize;

namespace {

constexpr int kContentMaxWidth = 960;
constexpr int kShortLandscapeHeight = 820;
constexpr int kShortLandscapeBottom = 72;
constexpr int kRoomyBadge = 100;
constexpr int kRoomyBadgeIcon = 52;
constexpr int kCompactBadge = 64;
constexpr int kCompactBadgeIcon = 34;

void breadcrumb(const char *category, const QString &message) {
    runtime::reporter().addBreadcrumb({QString::fromLatin1(category), runtime::BreadcrumbLevel::info, message, {}});
}

} // namespace

// Works from the size alone and touches no widget. For example, 1000 × 700 is wider than high and
// not above 820, so it is short landscape and therefore compact: the badge is 64 with an icon of
// 34, and the bottom space is at least 72.
NotificationLayout notificationLayoutFor(QSize size) {
    NotificationLayout layout;
    const bool wide = size.width() >= Breakpoint::wide;
    // The first test is strict and the second inclusive: a 700 × 700 square is not landscape,
    // while 900 × 820 still counts as short.
    layout.shortLandscape = size.width() > size.height() && size.height() <= kShortLandscapeHeight;
    layout.compact = wide || layout.shortLandscape;
    layout.topSpace = layout.compact ? Spacing::m : Spacing::huge;
    // The window has no bottom inset of its own on the desktop.
    layout.bottomSpace = std::max(Spacing::l, layout.shortLandscape ? kShortLandscapeBottom : Spacing::xxl);
    layout.badge = layout.compact ? kCompactBadge : kRoomyBadge;
    layout.badgeIcon = layout.compact ? kCompactBadgeIcon : kRoomyBadgeIcon;
    layout.titleSize = int(layout.compact ? TypeSize::headline : TypeSize::display);
    layout.afterBadge = layout.compact ? Spacing::ml : Spacing::xxxl;
    layout.afterTitle = layout.compact ? Spacing::sm : Spacing::l;
    layout.betweenRows = layout.compact ? Spacing::s : Spacing::l;
    layout.afterCard = layout.compact ? Spacing::ml : Spacing::xxxl;
    return layout;
}

// The parent serves as the context for finding the sources, since this widget is not constructed
// yet when they are needed.
NotificationPermissionScreen::NotificationPermissionScreen(QWidget *parent)
    : NotificationPermissionScreen(Sources::of(parent), parent) {}

NotificationPermissionScreen::NotificationPermissionScreen(Sources sources, QWidget *parent)
    : QWidget(parent),
      sources_(std::move(sources)) {
    setObjectName(QString::fromLatin1(object_names::kNotificationsScreen));
    scroll_ = kit::pageScrollArea(this);
    auto *page = new QWidget;
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(Spacing::xxl, 0, Spacing::xxl, 0);
    column->setSpacing(0);

    badge_ = new IconBadge(design::Icon::notificationsActive, kRoomyBadge, kRoomyBadgeIcon, true, content);
    // An explicit colour stops the badge from following the current look's accent, which is why
    // applyLook leaves this badge out.
    badge_->setColour(ThemeColors::make(true).accent);
    column->addWidget(badge_, 0, Qt::AlignHCenter);
    // An empty spacer for applyLayout to resize. It finds its three gaps by order, so no other
    // spacer may be added to this column before the one that follows the card.
    column->addSpacing(0);
    title_ = new TextBlock(content);
    title_->setObjectName(QString::fromLatin1(object_names::kNotificationsTitle));
    title_->setWordWrap(true);
    title_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    makeAccessibleHeading(*title_);
    column->addWidget(title_);
    column->addSpacing(0);

    card_ = new OnboardingBox(design::Radius::card, content);
    card_->column()->setContentsMargins(Spacing::xl, Spacing::xl, Spacing::xl, Spacing::xl);
    // The invalid colour leaves the row's badge without one of its own until applyLook sets it at
    // the end of construction.
    updates_ = new TitledBadgeRow(design::Icon::systemUpdate, QColor(), card_);
    account_ = new TitledBadgeRow(design::Icon::campaign, QColor(), card_);
    card_->column()->addWidget(updates_);
    card_->column()->addWidget(account_);
    column->addWidget(card_);
    column->addSpacing(0);

    enable_ = new OnboardingFilledButton(object_names::kNotificationsEnable, ControlSize::button, content);
    connect(enable_, &QPushButton::clicked, this, [this] { requestPermission(); });
    column->addWidget(enable_);
    column->addSpacing(Spacing::s);
    notNow_ = makeOnboardingTextButton(object_names::kNotificationsNotNow, ControlSize::minTarget, content);
    connect(notNow_, &QPushButton::clicked, this, [this] { skip(); });
    column->addWidget(notNow_);

    auto *pageColumn = new QVBoxLayout(page);
    pageColumn->setContentsMargins(0, 0, 0, 0);
    pageColumn->setSpacing(0);
    topSpace_ = new QWidget(page);
    bottomSpace_ = new QWidget(page);
    pageColumn->addWidget(topSpace_);
    // This stretch and its twin below share spare height equally, which centres the content
    // between the two spaces; when the content needs all the height, both shrink to nothing.
    pageColumn->addStretch(1);
    pageColumn->addWidget(centredColumn(content, kContentMaxWidth, page));
    pageColumn->addStretch(1);
    pageColumn->addWidget(bottomSpace_);
    scroll_->setWidget(page);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll_);

    // These calls use nearly all the widgets built above, so they have to come last. The size here
    // is provisional, and resizeEvent repeats the layout with the real one.
    applyLayout(notificationLayoutFor(size()));
    applyLook();
    retranslate();
}

NotificationPermissionScreen::~NotificationPermissionScreen() {
    // Runs before the members and child widgets are destroyed, so a completeOnboarding still
    // waiting on the store finds its guard expired.
    liveness_.revoke();
}

void NotificationPermissionScreen::requestPermission() {
    if (busy_ || leaving_) {
        return;
    }
    busy_ = true;
    // The enable button keeps the focus while it shows its spinner; the other button is simply
    // disabled.
    enable_->setBusy(true);
    notNow_->setEnabled(false);
    breadcrumb("onboarding", QStringLiteral("Notification permission requested"));
    runtime::spawn(completeOnboarding(), QStringLiteral("notification onboarding"));
}

// Shows no spinner and leaves both buttons enabled, so it relies on completeOnboarding setting
// leaving_ to turn away later presses.
void NotificationPermissionScreen::skip() {
    if (busy_ || leaving_) {
        return;
    }
    breadcrumb("onboarding", QStringLiteral("Notification permission skipped"));
    runtime::spawn(completeOnboarding(), QStringLiteral("notification onboarding"));
}

runtime::Task<void> NotificationPermissionScreen::completeOnboarding() {
    // Set ahead of the first wait, so that presses arriving while the store works are ignored.
    leaving_ = true;
    const runtime::LivenessGuard alive = liveness_.guard();
    // A copy in the coroutine's own frame: the screen, and sources_ with it, may be destroyed
    // during the wait while the function is still running.
    auto store = sources_.storeSeen;
    try {
        // A false result and an exception are both just logged. An empty function also lands in
        // the catch below, because calling it throws.
        if (!co_await store()) {
            qDebug().noquote() << "NotificationPermissionScreen: the step's flag was not stored";
        }
    } catch (...) {
        // The flag only records that the step was seen; nothing depends on it, so the user goes on.
        qDebug().noquote() << QStringLiteral("NotificationPermissionScreen: storing the step's flag failed: ") +
                                  runtime::describeException(std::current_exception());
    }
    // Nothing before this point and after the wait may use a member; from here on
    // Navigator::of(this) needs a living screen.
    if (!alive) {
        co_return;
    }
    breadcrumb("app.nav", QStringLiteral("Leaving notification onboarding"));
    try {
        if (Navigator *navigator = Navigator::of(this)) {
            navigator->replaceRoute(this, routes::signedOutStartRoute());
            // Leaves at once, because replacing the route may take this screen away.
            co_return;
        }
        qDebug().noquote() << "NotificationPermissionScreen: no navigator";
    } catch (...) {
        qDebug().noquote() << QStringLiteral("NotificationPermissionScreen: navigation failed: ") +
                                  runtime::describeException(std::current_exception());
    }
}

void NotificationPermissionScreen::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    applyLayout(notificationLayoutFor(event->size()));
}

void NotificationPermissionScreen::applyLayout(const NotificationLayout &layout) {
    layout_ = layout;
    topSpace_->setFixedHeight(layout.topSpace);
    bottomSpace_->setFixedHeight(layout.bottomSpace);
    badge_->setSizes(layout.badge, layout.badgeIcon);
    title_->setFont(kit::brandFont(layout.titleSize, FontWeight::bold));
    // The column has no field of its own; it is reached through the badge, whose parent is the
    // content widget.
    auto *column = static_cast<QVBoxLayout *>(badge_->parentWidget()->layout());
    // The spacers follow the badge, the title and the card, in that order.
    const int gaps[] = {layout.afterBadge, layout.afterTitle, layout.afterCard};
    int gap = 0;
    // Stopping at three gaps protects the fourth spacer, the fixed one between the two buttons.
    for (int i = 0; i < column->count() && gap < 3; ++i) {
        if (QSpacerItem *spacer = column->itemAt(i)->spacerItem()) {
            spacer->changeSize(0, gaps[gap++], QSizePolicy::Minimum, QSizePolicy::Fixed);
        }
    }
    // Changing a spacer in place does not tell its layout, which would otherwise go on using
    // cached sizes.
    column->invalidate();
    card_->column()->setSpacing(layout.betweenRows);
}

void NotificationPermissionScreen::changeEvent(QEvent *event) {
    if (kit::isLookChange(event)) {
        applyLook();
    } else if (kit::isLanguageChange(event)) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

// The title's font is missing here because its size depends on the layout, so applyLayout sets it.
void NotificationPermissionScreen::applyLook() {
    const auto &c = kit::colors();
    kit::setTextColour(*title_, c.textPrimary);
    updates_->badge()->setColour(c.protectedState);
    account_->badge()->setColour(c.information);
    kit::setButtonTextColour(*notNow_, c.textSecondary);
    notNow_->setFont(kit::brandFont(int(TypeSize::bodyLarge)));
}

void NotificationPermissionScreen::retranslate() {
    const AppLocalizations &t = *AppLocalizations::of();
    title_->setText(t.notificationsTitle());
    title_->setAccessibleName(title_->text());
    updates_->setTexts(t.notificationsUpdatesTitle(), t.notificationsUpdatesBody());
    account_->setTexts(t.notificationsAccountTitle(), t.notificationsAccountBody());
    // Goes through setLabel rather than setText, so a language change during the busy state does
    // not put text beside the spinner.
    enable_->setLabel(t.notificationsEnableButton());
    notNow_->setText(t.notificationsNotNowButton());
    notNow_->setAccessibleName(notNow_->text());
}

} // namespace velmor
