/*
 * Builds the dashboard page once and then keeps rearranging and refilling the same parts. The
 * constructor creates the banners, the hero and the cards, and arrange() places them in a new body
 * for one or two columns. setState() stores the connection state and render() writes it into every
 * part, so a resize or a language change can render again from the stored copy. Presses leave
 * through the callbacks in actions_. Showing the page starts the statistics subscription and the
 * one-time entrance, and hiding it ends the subscription.
 */
#include "ui/dashboard/dashboard_page.h"

#include "design/metrics.h"
#include "design/theme.h"
#include "l10n/app_localizations.h"
#include "ui/common/connection_cards.h"
#include "ui/common/global_utils.h"
#include "ui/common/kit_style.h"
#include "ui/common/notice_banner.h"
#include "ui/common/status_indicator.h"
#include "ui/common/text_block.h"
#include "ui/dashboard/connect_button.h"
#include "ui/dashboard/dashboard_entrance.h"
#include "ui/object_names.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

namespace velmor {

using design::Spacing;

namespace {

constexpr int kDetailLabelWidth = 72;
// Multiplied by the font's line spacing to cap a row's value: a spacing of 20 pixels gives at most
// 40.
constexpr int kDetailValueLines = 2;
constexpr int kKillSwitchButtonWidth = 88;

QString name(const char *objectName) {
    return QString::fromLatin1(objectName);
}

} // namespace

// Starts hidden and without a refusal; setRefusal() fills it. The button's action is looked up
// when it is pressed, so one connection serves whichever refusal is held then.
RefusalNotice::RefusalNotice(std::function<void(RefusalBanner::Action)> onAction, QWidget *parent)
    : QWidget(parent),
      onAction_(std::move(onAction)) {
    setObjectName(name(object_names::kDashboardRefusal));
    banner_ = new NoticeBanner(NoticeBanner::Tone::error, design::Icon::warning, QString(), this);
    button_ = banner_->addAction(name(object_names::kAccountRefusalAction));
    connect(button_, &QPushButton::clicked, this, [this] {
        if (refusal_ && onAction_) {
            onAction_(refusalBanner(*refusal_).action);
        }
    });
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(banner_);
    hide();
}

void RefusalNotice::setRefusal(const std::optional<AccountRefusal> &refusal) {
    // Skips only when both the value and the visibility already agree. isVisible() is also false
    // while a parent is hidden, so a refusal set again on a hidden page is rendered once more,
    // with the same result. With none held and none given, both tests match and nothing happens.
    if (refusal == refusal_ && isVisible() == refusal.has_value()) {
        return;
    }
    refusal_ = refusal;
    render();
}

// Without a refusal it only hides, and the banner keeps its last texts unseen. Both texts are
// derived again on each call, which is what lets a language change reuse it.
void RefusalNotice::render() {
    setVisible(refusal_.has_value());
    if (!refusal_) {
        return;
    }
    const RefusalBanner content = refusalBanner(*refusal_);
    banner_->setMessage(content.text);
    banner_->setAccessibleName(content.text);
    button_->setText(content.button);
    button_->setAccessibleName(content.button);
}

void RefusalNotice::changeEvent(QEvent *event) {
    if (kit::isLanguageChange(event)) {
        render();
    }
    QWidget::changeEvent(event);
}

// The row starts without texts; set() supplies them. The value has the only stretch factor, so it
// takes the width that the icon and the label leave, and all three align to the top when the value
// wraps.
DetailRow::DetailRow(const char *objectName, QWidget *parent) : QWidget(parent) {
    setObjectName(name(objectName));
    iconLabel_ = new QLabel(this);
    iconLabel_->setFixedSize(design::IconSize::small, design::IconSize::small);
    label_ = kit::plainLabel(this, kit::brandFont(int(design::TypeSize::body)));
    // At least the column's width; a longer label (Arabic, German) widens it rather than being cut.
    label_->setMinimumWidth(kDetailLabelWidth);
    value_ = new TextBlock(this);
    value_->setFont(kit::brandFont(int(design::TypeSize::body), design::FontWeight::bold));
    value_->setWordWrap(true);
    // Must follow setFont(), because the cap is measured from the value's own font metrics.
    value_->setMaximumHeight(kDetailValueLines * value_->fontMetrics().lineSpacing());
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(Spacing::s);
    row->addWidget(iconLabel_, 0, Qt::AlignTop);
    row->addWidget(label_, 0, Qt::AlignTop);
    row->addWidget(value_, 1, Qt::AlignTop);
    // One label to assistive technology.
    setFocusPolicy(Qt::NoFocus);
    applyLook();
}

// The icon is only stored here; applyLook() turns it into a pixmap in the current colours, so it
// has to run after every change of icon.
void DetailRow::set(design::Icon icon, const QString &label, const QString &value) {
    icon_ = icon;
    label_->setText(label);
    value_->setText(value);
    // The row itself carries label and value as one name, for example "Location: Oslo".
    setAccessibleName(label + QStringLiteral(": ") + value);
    applyLook();
}

QString DetailRow::value() const {
    return value_->text();
}

void DetailRow::changeEvent(QEvent *event) {
    if (kit::isLookChange(event)) {
        applyLook();
    }
    QWidget::changeEvent(event);
}

// The pixmap has its colour drawn in, so a change of look needs a new one, made from the stored
// icon_.
void DetailRow::applyLook() {
    const auto &c = kit::colors();
    iconLabel_->setPixmap(design::iconPixmap(icon_, design::IconSize::small, c.textSecondary));
    kit::setTextColour(*label_, c.textSecondary);
    kit::setTextColour(*value_, c.textPrimary);
}

// The ticking time is left out here: setInfo() creates it when there is a start time. The time row
// therefore begins hidden, with the clock, the label and a stretch as its three layout items.
ConnectedInfoCard::ConnectedInfoCard(QWidget *parent) : QWidget(parent) {
    setObjectName(name(object_names::kDashboardInfoCard));
    timeRow_ = new QWidget(this);
    clock_ = new QLabel(timeRow_);
    clock_->setFixedSize(design::IconSize::small, design::IconSize::small);
    connectedFor_ = kit::plainLabel(timeRow_, kit::brandFont(int(design::TypeSize::body)));
    timeLayout_ = new QHBoxLayout(timeRow_);
    timeLayout_->setContentsMargins(0, 0, 0, 0);
    timeLayout_->setSpacing(Spacing::s);
    timeLayout_->addWidget(clock_);
    timeLayout_->addWidget(connectedFor_);
    timeLayout_->addStretch(1);
    timeRow_->hide();
    location_ = new DetailRow(object_names::kDashboardInfoLocation, this);
    ip_ = new DetailRow(object_names::kDashboardInfoIp, this);
    dataIn_ = kit::plainLabel(this, kit::brandFont(int(design::TypeSize::bodySmall)), object_names::kDashboardDataIn);
    dataOut_ = kit::plainLabel(this, kit::brandFont(int(design::TypeSize::bodySmall)), object_names::kDashboardDataOut);
    for (QLabel *label : {dataIn_, dataOut_}) {
        label->setWordWrap(true);
    }
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(Spacing::xl, Spacing::xl, Spacing::xl, Spacing::xl);
    column->setSpacing(Spacing::s);
    column->addWidget(timeRow_);
    column->addWidget(location_);
    column->addWidget(ip_);
    column->addSpacing(Spacing::s);
    column->addWidget(dataIn_);
    column->addWidget(dataOut_);
    applyLook();
}

void ConnectedInfoCard::setInfo(const ConnectedInfo &info) {
    // An empty location row means nothing has been written yet. Without that second test, a first
    // call whose info equals the default info_ would return early and leave the labels blank.
    if (info == info_ && !location_->value().isEmpty()) {
        return;
    }
    info_ = info;
    const AppLocalizations &t = *AppLocalizations::of();
    // The ticking time exists only while there is a time to show.
    timeRow_->setVisible(info.connectedSince.has_value());
    // The trailing space separates the label from the time that follows it in the row.
    connectedFor_->setText(t.homeConnectedForLabel() + QLatin1Char(' '));
    if (info.connectedSince && !time_) {
        time_ = new ConnectedTime(info.connectedSince, timeRow_);
        // Index 2 puts the time after the clock (0) and the label (1) and before the stretch,
        // which moves to 3 and keeps the three packed at the leading edge.
        timeLayout_->insertWidget(2, time_);
    } else if (info.connectedSince) {
        time_->setConnectedSince(info.connectedSince);
    } else if (time_) {
        // Deleting the widget also takes it out of the row's layout. The pointer must be cleared,
        // since the next start time tests it to decide between creating and updating.
        delete time_;
        time_ = nullptr;
    }
    location_->set(design::Icon::flag, t.homeLocationLabel(), info.location);
    ip_->setVisible(info.publicIp.has_value());
    // Runs for an absent address too: the row is hidden and its value emptied, so no old address
    // stays behind in it.
    ip_->set(design::Icon::language, t.homeYourIpLabel(), info.publicIp.value_or(QString()));
    dataIn_->setVisible(info.dataIn.has_value());
    dataIn_->setText(info.dataIn.value_or(QString()));
    dataIn_->setAccessibleName(dataIn_->text());
    dataOut_->setVisible(info.dataOut.has_value());
    dataOut_->setText(info.dataOut.value_or(QString()));
    dataOut_->setAccessibleName(dataOut_->text());
}

void ConnectedInfoCard::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto &c = kit::colors();
    kit::paintBox(painter, QRectF(rect()), design::Radius::largeCard, c.surface, c.border, design::Stroke::hairline);
}

void ConnectedInfoCard::changeEvent(QEvent *event) {
    if (kit::isLookChange(event)) {
        applyLook();
    }
    QWidget::changeEvent(event);
}

void ConnectedInfoCard::applyLook() {
    const auto &c = kit::colors();
    clock_->setPixmap(design::iconPixmap(design::Icon::schedule, design::IconSize::small, c.textSecondary));
    kit::setTextColour(*connectedFor_, c.textSecondary);
    kit::setTextColour(*dataIn_, c.textSecondary);
    kit::setTextColour(*dataOut_, c.textSecondary);
    // The card's background and border take their colours in paintEvent(), so new colours show
    // there only after a repaint.
    update();
}

// The order matters: the column and its layout come first, then the parts, then arrange(), which
// ends in render() and so touches every one of them. The cards and the hero are created without a
// parent and belong to none until arrange() moves them into a body.
DashboardPage::DashboardPage(Actions actions, QWidget *parent) : QWidget(parent), actions_(std::move(actions)) {
    setObjectName(name(object_names::kDashboardPage));
    scroll_ = kit::pageScrollArea(this, object_names::kDashboardScroll);
    scroll_->viewport()->setAutoFillBackground(false);
    auto *holder = new QWidget;
    holder->setAutoFillBackground(false);
    auto *centring = new QHBoxLayout(holder);
    centring->setContentsMargins(Spacing::xxl, Spacing::xxxl, Spacing::xxl, Spacing::xxxl);
    column_ = new QWidget(holder);
    column_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The column has the only stretch factor and grows until the maximum width set by arrange().
    // What is left beyond that goes to the two empty stretches, which keeps the column centred in
    // a wide window.
    centring->addStretch(0);
    centring->addWidget(column_, 1, Qt::AlignTop);
    centring->addStretch(0);
    scroll_->setWidget(holder);
    // setWidget() makes it fill its background; it stays see-through.
    holder->setAutoFillBackground(false);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll_);

    refusal_ = new RefusalNotice(actions_.refusal, column_);
    error_ = new NoticeBanner(NoticeBanner::Tone::error, design::Icon::warning, QString(), column_);
    error_->setObjectName(name(object_names::kDashboardError));
    QPushButton *close = error_->addCloseButton(name(object_names::kDashboardErrorClose));
    connect(close, &QPushButton::clicked, this, [this] {
        // Each action is tested before it is called, because calling an empty std::function
        // throws. An action left unset makes its control do nothing.
        if (actions_.clearError) {
            actions_.clearError();
        }
    });
    error_->hide();
    columnLayout_ = new QVBoxLayout(column_);
    columnLayout_->setContentsMargins(0, 0, 0, 0);
    columnLayout_->setSpacing(design::Spacing::s);
    columnLayout_->addWidget(refusal_);
    columnLayout_->addWidget(error_);

    hero_ = buildHero();
    location_ = new ServerSelectorCard({}, [this] {
        if (actions_.browseServers) {
            actions_.browseServers();
        }
    });
    location_->setObjectName(name(object_names::kDashboardLocationCard));
    speeds_ = new SpeedCardsPair();
    speeds_->setObjectName(name(object_names::kDashboardSpeeds));
    info_ = new ConnectedInfoCard();
    badge_ = new ProtocolBadge();
    badge_->setObjectName(name(object_names::kDashboardProtocolBadge));
    // Before the page is laid out, width() is only the toolkit's default size, so this is a first
    // choice; resizeEvent() rearranges once the real width asks for another layout.
    arrange(dashboardLayout(width()));
    applyLook();
}

// Fills the members for the status, the kill switch notice and the connect button, and returns
// their container without a parent; arrange() gives it one.
QWidget *DashboardPage::buildHero() {
    auto *hero = new QWidget;
    status_ = new StatusIndicator(StatusIndicatorState{}, hero);
    status_->setObjectName(name(object_names::kDashboardStatus));
    killSwitch_ = new QWidget(hero);
    killSwitch_->setObjectName(name(object_names::kDashboardKillSwitch));
    killSwitchIcon_ = new QLabel(killSwitch_);
    killSwitchIcon_->setFixedSize(design::IconSize::medium, design::IconSize::medium);
    killSwitchText_ =
        kit::plainLabel(killSwitch_, kit::brandFont(int(design::TypeSize::body), design::FontWeight::semibold));
    killSwitchText_->setWordWrap(true);
    killSwitchDisconnect_ = new QPushButton(killSwitch_);
    killSwitchDisconnect_->setObjectName(name(object_names::kHomeKillSwitchDisconnect));
    killSwitchDisconnect_->setMinimumSize(kKillSwitchButtonWidth, design::ControlSize::minTarget);
    design::setButtonRole(*killSwitchDisconnect_, design::ButtonRole::text);
    connect(killSwitchDisconnect_, &QPushButton::clicked, this, [this] {
        if (actions_.disconnect) {
            actions_.disconnect();
        }
    });
    auto *line = new QHBoxLayout;
    line->setSpacing(Spacing::s);
    line->addStretch(1);
    line->addWidget(killSwitchIcon_);
    line->addWidget(killSwitchText_);
    line->addStretch(1);
    auto *notice = new QVBoxLayout(killSwitch_);
    notice->setContentsMargins(0, Spacing::m, 0, 0);
    notice->setSpacing(Spacing::xxs);
    notice->addLayout(line);
    notice->addWidget(killSwitchDisconnect_, 0, Qt::AlignHCenter);
    // Stays hidden until render() sees killSwitchBlocking. The notice is one widget, so its icon,
    // text and button appear and disappear together.
    killSwitch_->hide();

    connect_ = new ConnectButton(
        [this] {
            if (actions_.mainAction) {
                actions_.mainAction();
            }
        },
        [this] { location_->setFocus(Qt::TabFocusReason); }, hero);
    connect_->setObjectName(name(object_names::kDashboardConnectButton));

    auto *column = new QVBoxLayout(hero);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(status_, 0, Qt::AlignHCenter);
    column->addWidget(killSwitch_);
    column->addSpacing(Spacing::xxxl);
    column->addWidget(connect_, 0, Qt::AlignHCenter);
    return hero;
}

// The connection state is copied for later renders. The indicator's state goes straight to the
// indicator and is not part of render(), so a rearrangement or language change does not set it
// again.
void DashboardPage::setState(const VpnUiState &vpn, const StatusIndicatorState &status) {
    vpn_ = vpn;
    status_->setState(status);
    render();
}

// Writes the stored state into every part and may be repeated at any time after the parts exist.
// The cards are filled before they become visible, so they do not appear with old contents.
void DashboardPage::render() {
    const AppLocalizations &t = *AppLocalizations::of();
    const bool connected = vpn_.status == VpnConnectionStatus::connected;
    refusal_->setRefusal(vpn_.accountRefusal);
    // An error that is present but empty counts as none and hides the banner. The message is
    // resolved on each render, so a token follows the current language.
    const bool hasError = vpn_.error && !vpn_.error->isEmpty();
    if (hasError) {
        const QString text = resolveLocalizedMessage(*vpn_.error);
        error_->setMessage(text);
        error_->setAccessibleName(text);
    }
    error_->setVisible(hasError);
    killSwitch_->setVisible(vpn_.killSwitchBlocking);
    killSwitchText_->setText(t.homeKillSwitchBlocking());
    killSwitchDisconnect_->setText(t.homeKillSwitchDisconnectButton());
    killSwitchDisconnect_->setAccessibleName(killSwitchDisconnect_->text());
    connect_->setStatus(vpn_.status);
    connect_->setAccessibleName(connectButtonAccessibleName(vpn_.status));
    location_->setContent(locationCardContent(vpn_, layout_.narrowCard, layoutDirection()));
    speeds_->setState(vpn_);
    info_->setInfo(connectedInfo(vpn_, layoutDirection()));
    speeds_->setVisible(connected);
    info_->setVisible(connected);
    // The speed and info cards come in each time a connection starts showing them.
    if (connected && !connectedShown_ && entered_) {
        enterConnectedCards();
    }
    connectedShown_ = connected;
    badge_->setVisible(!layout_.wide);
    // The wide layout's second column shows only while connected.
    if (body_) {
        // The search finds nothing in the narrow layout, where the cards stand directly in the
        // body.
        if (QWidget *second = body_->findChild<QWidget *>(QStringLiteral("dashboardSecondColumn"))) {
            second->setVisible(connected);
        }
    }
}

// Builds a fresh body for the layout and moves the existing parts into it, so they keep their
// contents and connections. They must leave the old body before it is retired, because a Qt parent
// owns its children and would take them with it.
void DashboardPage::arrange(const DashboardLayout &layout) {
    layout_ = layout;
    arranged_ = true;
    auto *body = new QWidget(column_);
    for (QWidget *part : {hero_, static_cast<QWidget *>(location_), static_cast<QWidget *>(speeds_),
                          static_cast<QWidget *>(info_), static_cast<QWidget *>(badge_)}) {
        part->setParent(body);
    }
    if (layout.wide) {
        column_->setMaximumWidth(dashboard::kWideMaxWidth);
        auto *row = new QHBoxLayout(body);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(Spacing::xxl);
        auto *first = new QVBoxLayout;
        first->setSpacing(0);
        first->addWidget(hero_);
        first->addSpacing(Spacing::xxl);
        first->addWidget(location_);
        first->addStretch(1);
        // The two cards get a container of their own so that render() can hide the whole column. A
        // hidden widget takes no space in its layout, so the first column then fills the row;
        // while both show, equal stretch factors share the width. The badge is in no layout here
        // and is hidden by render().
        auto *secondColumn = new QWidget(body);
        // render() finds the column by this name, so both must use the same string.
        secondColumn->setObjectName(QStringLiteral("dashboardSecondColumn"));
        speeds_->setParent(secondColumn);
        info_->setParent(secondColumn);
        auto *second = new QVBoxLayout(secondColumn);
        second->setContentsMargins(0, 0, 0, 0);
        second->setSpacing(0);
        second->addWidget(speeds_);
        second->addSpacing(Spacing::xxl);
        second->addWidget(info_);
        second->addSpacing(Spacing::m);
        second->addStretch(1);
        row->addLayout(first, 1);
        row->addWidget(secondColumn, 1);
    } else {
        column_->setMaximumWidth(dashboard::kNarrowMaxWidth);
        auto *column = new QVBoxLayout(body);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        column->addWidget(hero_);
        column->addSpacing(Spacing::xxl);
        column->addWidget(speeds_);
        column->addSpacing(Spacing::m);
        column->addWidget(info_);
        column->addSpacing(Spacing::m);
        column->addWidget(location_);
        column->addSpacing(Spacing::l);
        column->addWidget(badge_, 0, Qt::AlignHCenter);
        column->addStretch(1);
    }
    if (body_) {
        // replaceWidget() returns the old layout item, which the caller has to delete. That does
        // not delete the old body, which is retired separately.
        delete columnLayout_->replaceWidget(body_, body);
        kit::retire(body_);
    } else {
        // First arrangement only: the gap below the banners is added once, and later bodies take
        // the place of the one before.
        columnLayout_->addSpacing(Spacing::l);
        columnLayout_->addWidget(body);
    }
    // Set before render(), which looks for the second column in body_.
    body_ = body;
    // setParent() hides a widget, so the moved parts must be shown again. The hero and the
    // location card are always shown; render() decides about the speeds, the info card and the
    // badge.
    hero_->show();
    location_->show();
    render();
}

// Minimising the window or closing it to the tray hides the page as well as switching tabs.
void DashboardPage::hideEvent(QHideEvent *event) {
    // Ends the statistics subscription while nobody can see the figures; the next showEvent()
    // finds it inactive and starts another.
    statistics_.cancel();
    QWidget::hideEvent(event);
}

void DashboardPage::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // The activity test keeps a second show event without a hide in between from replacing a
    // running subscription.
    if (actions_.showStatistics && !statistics_.isActive()) {
        statistics_ = actions_.showStatistics();
    }
    // The entrance plays once in the page's life. Coming back to the tab or restoring the window
    // only restarts the statistics.
    if (entered_) {
        return;
    }
    entered_ = true;
    playEntrance(hero_, dashboard::kHeroEntrance);
    const bool narrow = !layout_.wide;
    // In one column the location card uses its own delay and also rises into place; side by side,
    // the rise is 0.
    playEntrance(location_,
                 {dashboard::kCardEntrance, narrow ? dashboard::kLocationDelayNarrow : dashboard::kLocationDelayWide, 1,
                  narrow ? dashboard::kEntranceRise : 0});
    // The connection was already up before the first show, when render() held the entrance back.
    if (connectedShown_) {
        enterConnectedCards();
    }
}

// Reached from render() when a connection starts and from showEvent() when one already exists. The
// speeds rise only in the narrow layout, and the info card has its own delay.
void DashboardPage::enterConnectedCards() {
    const bool narrow = !layout_.wide;
    playEntrance(speeds_,
                 {dashboard::kCardEntrance, dashboard::kSpeedsDelay, 1, narrow ? dashboard::kEntranceRise : 0});
    playEntrance(info_, {dashboard::kCardEntrance, dashboard::kInfoDelay});
}

void DashboardPage::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    const DashboardLayout wanted = dashboardLayout(event->size().width());
    // Rearranges only when the derived layout differs. With a limit of 600, going from 590 to 610
    // builds a new body, while 610 to 900 just stretches the current one. A change of narrowCard
    // alone also counts, and the render() inside arrange() then refills the location card.
    if (wanted != layout_) {
        arrange(wanted);
    }
}

void DashboardPage::changeEvent(QEvent *event) {
    if (kit::isLookChange(event)) {
        applyLook();
    } else if (kit::isLanguageChange(event)) {
        render();
    }
    QWidget::changeEvent(event);
}

// Colours only the kill switch notice, which is made of plain widgets of this page. The info card
// and its rows follow a change of look in their own changeEvent().
void DashboardPage::applyLook() {
    const auto &c = kit::colors();
    killSwitchIcon_->setPixmap(design::iconPixmap(design::Icon::shield, design::IconSize::medium, c.notProtected));
    kit::setTextColour(*killSwitchText_, c.notProtected);
    kit::setTextColour(*killSwitchDisconnect_, c.error);
}

} // namespace velmor
