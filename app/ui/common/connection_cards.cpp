/*
 * Builds the cards and badges that describe a VPN connection: speeds, connected time, protocol and
 * chosen server. The widgets share a pattern: the constructor creates the child widgets once,
 * setters store or show new data, and one method rewrites whatever depends on colours or language,
 * called again from changeEvent(). Children must therefore exist before the first setter or
 * refresh runs, which is why constructors end with those calls. Text whose order matters in
 * right-to-left layouts goes through ltrValue() with the widget's current direction, so it has to
 * be rebuilt when that direction changes.
 */
#include "ui/common/connection_cards.h"

#include "design/metrics.h"
#include "design/theme.h"
#include "l10n/app_localizations.h"
#include "ui/common/country_flag.h"
#include "ui/common/keyboard_highlight.h"
#include "ui/common/kit_accessibility.h"
#include "ui/common/kit_style.h"
#include "ui/common/ltr_value.h"
#include "ui/common/pill_label.h"
#include "ui/common/status_indicator_model.h"
#include "ui/common/text_block.h"
#include "ui/object_names.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace velmor {

namespace {

// Stands in for a speed the state does not have, so a card always shows a value.
const QString kNoSpeed = QStringLiteral("0 Kbps");
const QString kProtocolName = QStringLiteral("WireGuard");
constexpr runtime::Duration kTick{1000};

// The protocol badge's fill and the ping badge's fill, as opacities of their colours.
constexpr double kProtocolFillOpacity = 0.15;
constexpr double kPingFillOpacity = 0.20;
// The focused location card's glow.
constexpr double kFocusGlowOpacity = 0.38;

// Teal: the dark look's accent, the same in both looks.
QColor teal() {
    return design::VelmorTheme::dark().colors.accent;
}

} // namespace

// The icon and label share the top row, where the label takes the spare width, and the value
// stands below. The label, value and look are filled in last because those methods use the child
// widgets made above.
SpeedCard::SpeedCard(QString label, QString value, design::Icon icon, QColor accent, QWidget *parent)
    : QWidget(parent),
      icon_(icon),
      accent_(std::move(accent)) {
    iconLabel_ = new QLabel(this);
    iconLabel_->setFixedSize(design::IconSize::small, design::IconSize::small);
    label_ = kit::plainLabel(this, kit::brandFont(int(design::TypeSize::label)));
    value_ =
        kit::plainLabel(this, design::VelmorTypography::mono(design::TypeSize::titleLarge, design::FontWeight::bold));
    auto *top = new QHBoxLayout;
    top->setSpacing(design::Spacing::xs);
    top->addWidget(iconLabel_);
    top->addWidget(label_, 1);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(design::Spacing::l, design::Spacing::l, design::Spacing::l, design::Spacing::l);
    column->setSpacing(design::Spacing::xs);
    column->addLayout(top);
    column->addWidget(value_);
    setLabel(label);
    setValue(value);
    applyLook();
}

// The value's accessible name goes on the inner label, while setLabel() names the card itself, so
// assistive technology can tell the caption from the reading.
void SpeedCard::setValue(const QString &value) {
    value_->setText(value);
    value_->setAccessibleName(value);
}

QString SpeedCard::value() const {
    return value_->text();
}

void SpeedCard::setLabel(const QString &label) {
    label_->setText(label);
    setAccessibleName(label);
}

void SpeedCard::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const auto &c = kit::colors();
    kit::paintBox(painter, QRectF(rect()), design::Radius::largeCard, c.surface, c.border, design::Stroke::hairline);
}

void SpeedCard::changeEvent(QEvent *event) {
    kit::followChange(event, [this] { applyLook(); });
    QWidget::changeEvent(event);
}

// Run once by the constructor and again through changeEvent(). The final update() repaints the
// box, whose colours paintEvent() reads afresh.
void SpeedCard::applyLook() {
    const auto &c = kit::colors();
    iconLabel_->setPixmap(design::iconPixmap(icon_, design::IconSize::small, accent_));
    kit::setTextColour(*label_, c.textSecondary);
    kit::setTextColour(*value_, c.textPrimary);
    update();
}

// The cards start with empty texts: retranslate() then supplies the labels and setState() the
// values, the same two paths that later changes take.
SpeedCardsPair::SpeedCardsPair(const VpnUiState &state, QWidget *parent) : QWidget(parent), state_(state) {
    const auto &c = kit::colors();
    download_ = new SpeedCard(QString(), QString(), design::Icon::arrowDownward, c.protectedState, this);
    download_->setObjectName(QString::fromLatin1(object_names::kDownloadSpeedCard));
    upload_ = new SpeedCard(QString(), QString(), design::Icon::arrowUpward, c.information, this);
    upload_->setObjectName(QString::fromLatin1(object_names::kUploadSpeedCard));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(design::Spacing::m);
    row->addWidget(download_, 1);
    row->addWidget(upload_, 1);
    retranslate();
    setState(state);
}

void SpeedCardsPair::setState(const VpnUiState &state) {
    // Kept so that changeEvent() can format the same speeds again without a new state from
    // outside.
    state_ = state;
    const Qt::LayoutDirection direction = layoutDirection();
    download_->setValue(ltrValue(state.downloadSpeed.value_or(kNoSpeed), direction));
    upload_->setValue(ltrValue(state.uploadSpeed.value_or(kNoSpeed), direction));
}

void SpeedCardsPair::changeEvent(QEvent *event) {
    if (kit::isLanguageChange(event)) {
        retranslate();
    } else if (event->type() == QEvent::LayoutDirectionChange) {
        // The stored values were formatted for the old direction, so they are formatted again from
        // the saved state.
        setState(state_);
    }
    QWidget::changeEvent(event);
}

void SpeedCardsPair::retranslate() {
    const AppLocalizations &t = *AppLocalizations::of();
    download_->setLabel(t.homeDownloadLabel());
    upload_->setLabel(t.homeUploadLabel());
}

// Ends with a tick() so that the text is already there before the widget is first shown, for
// callers of text() and for the layout's size.
ConnectedTime::ConnectedTime(std::optional<QString> connectedSince, QWidget *parent)
    : QWidget(parent),
      since_(std::move(connectedSince)) {
    setObjectName(QString::fromLatin1(object_names::kConnectedTime));
    label_ = kit::plainLabel(this, kit::brandFont(int(design::TypeSize::body), design::FontWeight::medium));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(label_);
    kit::setTextColour(*label_, kit::colors().textPrimary);
    tick();
}

// The count only feeds the screen: it ticks while shown, not while the window sits in the tray or
// is minimised (both hide it), and catches up when it shows again.
void ConnectedTime::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // Brings the text up to date at once; otherwise it would show the time of the last tick until
    // the first period had passed.
    tick();
    ticks_ = runtime::Scheduler::instance().periodic(kTick, [this] { tick(); });
}

void ConnectedTime::hideEvent(QHideEvent *event) {
    ticks_.cancel();
    QWidget::hideEvent(event);
}

// Refreshes at once instead of waiting for the next tick, and also works while the widget is
// hidden and no ticks run.
void ConnectedTime::setConnectedSince(const std::optional<QString> &connectedSince) {
    since_ = connectedSince;
    tick();
}

QString ConnectedTime::text() const {
    return label_->text();
}

// The time is computed from the start and the scheduler's current time, not by adding to a
// counter, so missed ticks cause no drift. The accessible name takes the text as it was before
// ltrValue().
void ConnectedTime::tick() {
    const QString text = connectedTimeText(since_, runtime::Scheduler::instance().now());
    label_->setText(ltrValue(text, layoutDirection()));
    label_->setAccessibleName(text);
}

void ConnectedTime::changeEvent(QEvent *event) {
    if (kit::isLookChange(event)) {
        kit::setTextColour(*label_, kit::colors().textPrimary);
        tick();
    }
    QWidget::changeEvent(event);
}

ProtocolBadge::ProtocolBadge(QWidget *parent) : QWidget(parent) {
    setObjectName(QString::fromLatin1(object_names::kProtocolBadge));
    icon_ = new QLabel(this);
    icon_->setFixedSize(design::IconSize::small, design::IconSize::small);
    text_ = kit::plainLabel(this, kit::brandFont(int(design::TypeSize::body)));
    text_->setText(kProtocolName);
    setAccessibleName(kProtocolName);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(design::Spacing::m, design::Spacing::xs, design::Spacing::m, design::Spacing::xs);
    row->setSpacing(design::Spacing::xs);
    row->addWidget(icon_, 0, Qt::AlignVCenter);
    row->addWidget(text_, 0, Qt::AlignVCenter);
    // Keeps a layout from stretching the badge beyond its size hint, so the pill stays fitted to
    // its icon and text.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    applyLook();
}

// The corner radius is derived from the current height, so it follows a change of font or content.
// The transparent fill lets the background behind the badge show through.
void ProtocolBadge::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    kit::paintBox(painter, QRectF(rect()), design::Radius::pill(height()),
                  design::ThemeColors::withOpacity(teal(), kProtocolFillOpacity), QColor(), 0);
}

void ProtocolBadge::changeEvent(QEvent *event) {
    kit::followChange(event, [this] { applyLook(); });
    QWidget::changeEvent(event);
}

void ProtocolBadge::applyLook() {
    icon_->setPixmap(design::iconPixmap(design::Icon::lock, design::IconSize::small, teal()));
    kit::setTextColour(*text_, kit::colors().textPrimary);
}

// Creates the flag, the globe, both text lines, the ping pill and the chevron once; render() then
// decides which of them show. Flag and globe have the same fixed size and are shown one at a time,
// so the texts keep their place when the card switches between them.
ServerSelectorCard::ServerSelectorCard(Content content, std::function<void()> onTap, QWidget *parent)
    : QAbstractButton(parent),
      onTap_(std::move(onTap)) {
    setObjectName(QString::fromLatin1(object_names::kServerSelectorCard));
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    // The children are not meant to be read one by one: the card's own accessible name, composed
    // in render(), carries what they show.
    makeAccessibleLeaf(*this);

    flag_ = new CountryFlag(QString(), std::nullopt, std::nullopt, this);
    flag_->setFixedSize(design::IconSize::flag, design::IconSize::flag);
    flag_->setCornerRadius(design::Radius::flag);
    globe_ = new QLabel(this);
    globe_->setFixedSize(design::IconSize::flag, design::IconSize::flag);
    name_ = new TextBlock(this);
    name_->setFont(kit::brandFont(int(design::TypeSize::titleSmall), design::FontWeight::bold));
    name_->setElideMode(Qt::ElideRight);
    subtitle_ = new TextBlock(this);
    subtitle_->setFont(kit::brandFont(int(design::TypeSize::bodySmall)));
    subtitle_->setElideMode(Qt::ElideRight);
    ping_ = new PillLabel(this);
    ping_->setFont(kit::brandFont(int(design::TypeSize::caption), design::FontWeight::semibold));
    chevron_ = new QLabel(this);
    chevron_->setFixedSize(design::IconSize::large, design::IconSize::large);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(design::Spacing::xxs / 2);
    texts->addWidget(name_);
    texts->addWidget(subtitle_);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(design::Spacing::l, design::Spacing::l, design::Spacing::l, design::Spacing::l);
    row->setSpacing(design::Spacing::m);
    row->addWidget(flag_, 0, Qt::AlignVCenter);
    row->addWidget(globe_, 0, Qt::AlignVCenter);
    row->addLayout(texts, 1);
    row->addWidget(ping_, 0, Qt::AlignVCenter);
    row->addWidget(chevron_, 0, Qt::AlignVCenter);

    // Mouse presses and keys both arrive here as a click. The callback may be empty, in which case
    // a click does nothing.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (onTap_) {
            onTap_();
        }
    });
    // The highlight can change while the focus stays put, for instance when the user goes from
    // keyboard to mouse, and no focus event would report that.
    connect(&KeyboardHighlight::instance(), &KeyboardHighlight::modeChanged, this, [this] { refreshFocus(); });
    setContent(content);
}

void ServerSelectorCard::setContent(const Content &content) {
    content_ = content;
    render();
}

// Asks isHidden() and not isVisible(), because a pill inside a card that is not on screen yet is
// not visible although render() has chosen to show it.
PillLabel *ServerSelectorCard::pingBadge() const {
    return ping_->isHidden() ? nullptr : ping_;
}

// Having the focus is not enough: the ring and glow appear only in keyboard mode, so a mouse click
// leaves none behind.
bool ServerSelectorCard::focusShown() const {
    return hasFocus() && KeyboardHighlight::instance().keyboardMode();
}

// Rewrites the whole card from content_, the current look and the catalogue. It keeps no state of
// its own, so it can be called again at any time after construction.
void ServerSelectorCard::render() {
    const AppLocalizations &t = *AppLocalizations::of();
    const auto &c = kit::colors();
    // A title means a definite location, shown with its flag; without one the card shows the
    // globe.
    const bool located = content_.title.has_value();
    flag_->setVisible(located);
    globe_->setVisible(!located);
    if (located) {
        flag_->setLocation(*content_.title, std::nullopt, content_.flagCode);
    }
    globe_->setPixmap(design::iconPixmap(design::Icon::globe, design::IconSize::flag, teal()));
    name_->setText(content_.country);
    kit::setTextColour(*name_, c.textPrimary);
    subtitle_->setVisible(content_.subtitle.has_value());
    subtitle_->setText(content_.subtitle.value_or(QString()));
    kit::setTextColour(*subtitle_, c.textSecondary);
    // Both conditions are needed: a ping that is wanted but not yet measured hides the pill, and
    // so does a measured one that is not wanted. The spoken text below follows the same rule.
    const bool pingShown = content_.showPing && content_.pingMs.has_value();
    ping_->setVisible(pingShown);
    if (pingShown) {
        // One colour serves the text at full strength and the fill at 0.20 opacity, so the pill's
        // two parts always agree on how good the ping is.
        const QColor colour = colorFor(locationPingRole(*content_.pingMs), c);
        ping_->setText(ltrValue(t.pingValue(int(*content_.pingMs)), layoutDirection()));
        ping_->setColours(colour, design::ThemeColors::withOpacity(colour, kPingFillOpacity));
    }
    chevron_->setPixmap(design::iconPixmap(design::Icon::chevronRight, design::IconSize::large, c.textSecondary,
                                           layoutDirection(), devicePixelRatioF()));

    // Collects what the card shows into one spoken name and leaves out missing parts. With the
    // subtitle "Frankfurt" and no ping it is the country's phrase, a comma, then "Frankfurt".
    QStringList spoken;
    spoken << (located ? t.homeSelectedLocationSemantic(content_.country) : content_.country);
    if (content_.subtitle) {
        spoken << *content_.subtitle;
    }
    if (content_.showPing && content_.pingMs) {
        spoken << t.pingSemantic(int(*content_.pingMs));
    }
    setAccessibleName(spoken.join(QStringLiteral(", ")));
    update();
}

// The layout installed by the constructor decides the size, margins included, and is dereferenced
// here without a check, so the card must keep it.
QSize ServerSelectorCard::sizeHint() const {
    return layout()->totalSizeHint();
}

QSize ServerSelectorCard::minimumSizeHint() const {
    return layout()->totalMinimumSize();
}

// Adds or removes the glow only when the state has changed, so repeated calls do not build a new
// effect. The widget owns its effect, and setting a null one deletes it. The final update()
// redraws the border, which also depends on the focus.
void ServerSelectorCard::refreshFocus() {
    const bool shown = focusShown();
    if (shown && !graphicsEffect()) {
        auto *glow = new QGraphicsDropShadowEffect(this);
        glow->setOffset(0, 0);
        glow->setBlurRadius(design::Effects::focusGlowBlur + design::Effects::focusGlowSpread);
        glow->setColor(design::ThemeColors::withOpacity(teal(), kFocusGlowOpacity));
        setGraphicsEffect(glow);
    } else if (!shown && graphicsEffect()) {
        setGraphicsEffect(nullptr);
    }
    update();
}

// Paints the surface with its border, then a translucent layer of the text colour for hover or
// press. Pressing wins when both apply. The children draw themselves on top.
void ServerSelectorCard::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const auto &c = kit::colors();
    const bool focused = focusShown();
    kit::paintBox(painter, QRectF(rect()), design::Radius::largeCard, c.surface, focused ? teal() : c.border,
                  focused ? design::Stroke::focusRing : design::Stroke::hairline);
    if (underMouse() || isDown()) {
        const QColor ink =
            design::ThemeColors::withOpacity(c.textPrimary, isDown() ? design::kPressedLayer : design::kHoverLayer);
        kit::paintBox(painter, QRectF(rect()), design::Radius::largeCard, ink, QColor(), 0);
    }
}

void ServerSelectorCard::keyPressEvent(QKeyEvent *event) {
    // Keys that do not activate the card go on to the base class, which keeps its own handling
    // such as moving the focus with the arrows.
    if (!kit::activateByKey(*this, event)) {
        QAbstractButton::keyPressEvent(event);
    }
}

void ServerSelectorCard::focusInEvent(QFocusEvent *event) {
    QAbstractButton::focusInEvent(event);
    refreshFocus();
}

// Qt moves the focus before it sends this event, so hasFocus() is already false and refreshFocus()
// takes the glow away.
void ServerSelectorCard::focusOutEvent(QFocusEvent *event) {
    QAbstractButton::focusOutEvent(event);
    refreshFocus();
}

void ServerSelectorCard::changeEvent(QEvent *event) {
    // Colours, tinted icons and translated phrases are all written by render(), so either change
    // needs the full pass.
    if (kit::isLookChange(event) || kit::isLanguageChange(event)) {
        render();
    }
    QAbstractButton::changeEvent(event);
}

} // namespace velmor
