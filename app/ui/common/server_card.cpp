/*
 * Turns a server's data and connection flags into a clickable card with nested buttons, and draws
 * a smaller quick-connect card in the same style. State flows one way: a constructor or setter
 * stores it, and render() pushes it into the child widgets, asking helper functions which texts,
 * colours and buttons apply. Clicks run the callbacks given at construction and leave the stored
 * state alone, so the owner has to hand in the new state afterwards. Left and Right keys on the
 * server card's nested buttons are caught by its event filter, which may move the focus between
 * the card, the favourite button and the action button.
 */
#include "ui/common/server_card.h"

#include "design/icons.h"
#include "design/metrics.h"
#include "design/theme.h"
#include "l10n/app_localizations.h"
#include "ui/common/color_roles.h"
#include "ui/common/country_flag.h"
#include "ui/common/focus_ring.h"
#include "ui/common/keyboard_highlight.h"
#include "ui/common/kit_accessibility.h"
#include "ui/common/kit_style.h"
#include "ui/common/ltr_value.h"
#include "ui/common/pill_label.h"
#include "ui/common/text_block.h"
#include "ui/object_names.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace velmor {

namespace {

// The filled action button while inactive, and its text.
constexpr double kInactiveFillOpacity = 0.64;
constexpr double kInactiveTextOpacity = 0.72;
// A status pill's border, and the quick-connect card's.
constexpr double kPillBorderOpacity = 0.5;
constexpr double kQuickBorderOpacity = 0.55;
// Shared by the outlined action button and by the quick-connect card while connected.
constexpr qreal kEmphasisBorder = 1.5;
constexpr qreal kQuickBorder = 1.2;
constexpr int kFlagSize = 28;
constexpr int kQuickFlagSize = design::IconSize::large;
// Serves both as the visible text and as the accessible name when a server has no ping value.
const QString kUnknownPing = QStringLiteral("...");

// Reads the palette at the moment of the call. A colour handed to a label therefore goes stale
// when the theme changes and has to be set again by render(), while colours fetched inside a
// paintEvent follow with the next repaint.
QColor roleColour(ColorRole role) {
    return colorFor(role, kit::colors());
}

QColor teal() {
    return roleColour(ColorRole::teal);
}

// Left and Right alone, because they move between the stops inside a card; Up and Down are left
// for the enclosing list.
bool isArrowKey(int key) {
    return key == Qt::Key_Left || key == Qt::Key_Right;
}

// Arrow keys the card did not take go to the enclosing list, not to the next button.
bool passesOn(QKeyEvent *event) {
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
        // An ignored key event travels on to the parent widget. Returning true tells the caller to
        // skip the base class, whose own arrow handling would move the focus along the tab order.
        event->ignore();
        return true;
    default:
        return false;
    }
}

} // namespace

// --- The action button --------------------------------------------------------------------------

ServerCardActionPill::ServerCardActionPill(QWidget *parent) : QAbstractButton(parent) {
    setObjectName(QString::fromLatin1(object_names::kServerCardAction));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setFont(kit::brandFont(int(design::TypeSize::body), design::FontWeight::semibold));
    makeAccessibleLeaf(*this);
}

// Takes over label, fill and activity in one go. The label is a pointer to a localization method
// and is resolved here, so after a language change this must run again, which the card's render()
// does. A button without an action counts as inactive but stays enabled, so it can still hold the
// focus and receive mouse events.
void ServerCardActionPill::setButton(const ServerCardActionButton &button) {
    const QString label = ((*AppLocalizations::of()).*button.label)();
    setText(label);
    setAccessibleName(label);
    active_ = button.action.has_value();
    filled_ = button.filled;
    setProperty(kInactiveProperty, !active_);
    setCursor(active_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
    update();
}

// Asks for the whole label plus padding on both sides; minimumSizeHint() allows less than that,
// and paintEvent() then shortens the label with an ellipsis.
QSize ServerCardActionPill::sizeHint() const {
    return {fontMetrics().horizontalAdvance(text()) + 2 * design::Spacing::l, design::ControlSize::minTarget};
}

QSize ServerCardActionPill::minimumSizeHint() const {
    return {design::ControlSize::minTarget, design::ControlSize::minTarget};
}

// Paints from back to front: fill or outline, then the hover or pressed tint, then the text. An
// inactive filled button gets teal at 0.64 under white text at 0.72; an inactive outlined one
// keeps its full teal border and fades just the text.
void ServerCardActionPill::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const QRectF box(rect());
    const qreal radius = design::Radius::pill(height());
    QColor text = filled_ ? QColor(Qt::white) : teal();
    if (filled_) {
        kit::paintBox(painter, box, radius,
                      active_ ? teal() : design::ThemeColors::withOpacity(teal(), kInactiveFillOpacity), QColor(), 0);
    } else {
        kit::paintBox(painter, box, radius, QColor(), teal(), kEmphasisBorder);
    }
    if (!active_) {
        text = design::ThemeColors::withOpacity(text, kInactiveTextOpacity);
    } else if (isDown() || underMouse()) {
        // The tint uses the text colour, so it is white over a filled button and teal over an
        // outlined one. Pressed wins over hovered, and an inactive button gets neither.
        kit::paintBox(painter, box, radius,
                      design::ThemeColors::withOpacity(text, isDown() ? design::kPressedLayer : design::kHoverLayer),
                      QColor(), 0);
    }
    painter.setPen(text);
    painter.drawText(rect(), Qt::AlignCenter, fontMetrics().elidedText(this->text(), Qt::ElideRight, width()));
}

void ServerCardActionPill::keyPressEvent(QKeyEvent *event) {
    // The order matters: activation gets the key first, then arrows are passed up to the parent,
    // and the base class sees what is left.
    if (!kit::activateByKey(*this, event, active_) && !passesOn(event)) {
        QAbstractButton::keyPressEvent(event);
    }
}

void ServerCardActionPill::mousePressEvent(QMouseEvent *event) {
    if (!active_) {
        // Accepting the press ends it here. If it were ignored it would reach the card underneath,
        // which is a button too, and a click on an inactive action would select the server.
        event->accept();
        return;
    }
    QAbstractButton::mousePressEvent(event);
}

void ServerCardActionPill::mouseReleaseEvent(QMouseEvent *event) {
    if (!active_) {
        // Swallowed like the press: the base class ignores a release that had no press before it,
        // and the event would then go on to the card.
        event->accept();
        return;
    }
    QAbstractButton::mouseReleaseEvent(event);
}

// --- The favourite button ----------------------------------------------------------------------

ServerCardFavoriteButton::ServerCardFavoriteButton(QWidget *parent) : QAbstractButton(parent) {
    setObjectName(QString::fromLatin1(object_names::kServerCardFavorite));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(sizeHint());
    // Gives the button its tooltip and accessible name before the card supplies the real value.
    setFavorite(false);
}

// The label names what a click will do, not the present state: a favourite server gets the
// "remove" text. It is looked up on every call, so calling again with the same value still
// refreshes it after a language change.
void ServerCardFavoriteButton::setFavorite(bool favorite) {
    favorite_ = favorite;
    const AppLocalizations &t = *AppLocalizations::of();
    const QString label = favorite ? t.serverFavoriteRemove() : t.serverFavoriteAdd();
    setToolTip(label);
    setAccessibleName(label);
    update();
}

QSize ServerCardFavoriteButton::sizeHint() const {
    return {design::ControlSize::minTarget, design::ControlSize::minTarget};
}

void ServerCardFavoriteButton::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    if (isDown() || underMouse()) {
        kit::paintBox(painter, QRectF(rect()), design::Radius::pill(height()),
                      design::ThemeColors::withOpacity(kit::colors().textPrimary,
                                                       isDown() ? design::kPressedLayer : design::kHoverLayer),
                      QColor(), 0);
    }
    const int size = design::IconSize::badge;
    // The pixmap is requested for the screen's pixel ratio and centred with fractional
    // coordinates, so an odd difference between widget and icon size is not rounded away.
    const QPixmap heart = design::iconPixmap(favorite_ ? design::Icon::favorite : design::Icon::favoriteBorder, size,
                                             favorite_ ? teal() : roleColour(ColorRole::textSecondary),
                                             layoutDirection(), devicePixelRatioF());
    painter.drawPixmap(QPointF((width() - size) / 2.0, (height() - size) / 2.0), heart);
}

void ServerCardFavoriteButton::keyPressEvent(QKeyEvent *event) {
    if (!kit::activateByKey(*this, event) && !passesOn(event)) {
        QAbstractButton::keyPressEvent(event);
    }
}

// --- The load indicator ------------------------------------------------------------------------

ServerLoadIndicator::ServerLoadIndicator(QWidget *parent) : QWidget(parent) {
    setObjectName(QString::fromLatin1(object_names::kServerCardLoad));
    label_ = kit::plainLabel(this, kit::brandFont(int(design::TypeSize::label), design::FontWeight::semibold));
    label_->setAlignment(Qt::AlignCenter);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(design::Spacing::xxs);
    column->addWidget(label_, 0, Qt::AlignHCenter);
    // Reserves the strip below the label where paintEvent() draws the bar. The two must use the
    // same height, or the bar would run into the text.
    column->addSpacing(design::ControlSize::loadBarHeight);
    setFixedWidth(design::ControlSize::loadBarWidth);
}

// Converts the load to a percentage and lets serverLoadRole() decide both the colour and whether
// there is anything to show: with no role the whole indicator hides. The accessible name keeps the
// plain text, such as "42%", while the visible text is adapted to the layout direction.
void ServerLoadIndicator::setLoad(double load) {
    percent_ = serverLoadPercent(load);
    const QString text = QString::number(percent_) + QLatin1Char('%');
    label_->setText(ltrValue(text, layoutDirection()));
    label_->setAccessibleName(text);
    setVisible(serverLoadRole(percent_).has_value());
    kit::setTextColour(*label_, colour());
    update();
}

// Reads the accessible name because it holds the text as it was before ltrValue().
QString ServerLoadIndicator::text() const {
    return isHidden() ? QString() : label_->accessibleName();
}

// Invalid when the percentage has no role; the indicator is hidden in that case.
QColor ServerLoadIndicator::colour() const {
    const auto role = serverLoadRole(percent_);
    return role ? roleColour(*role) : QColor();
}

void ServerLoadIndicator::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const QRectF bar(0, height() - design::ControlSize::loadBarHeight, design::ControlSize::loadBarWidth,
                     design::ControlSize::loadBarHeight);
    const qreal radius = bar.height() / 2;
    kit::paintBox(painter, bar, radius, design::ThemeColors::withOpacity(colour(), design::kPressedLayer), QColor(), 0);
    QRectF filled = bar;
    // The filled part is proportional: at 40 percent it covers 0.4 of the bar. In a right-to-left
    // layout it is then shifted to end at the right edge, so it starts at 0.6 of the width and
    // grows leftwards.
    filled.setWidth(bar.width() * percent_ / 100.0);
    if (layoutDirection() == Qt::RightToLeft) {
        filled.moveRight(bar.right());
    }
    kit::paintBox(painter, filled, radius, colour(), QColor(), 0);
}

// --- The server card ---------------------------------------------------------------------------

ServerCard::ServerCard(VpnServerPtr server, bool selected, bool connected, bool connecting, QString displayName,
                       Actions actions, QWidget *parent)
    : QAbstractButton(parent),
      server_(std::move(server)),
      selected_(selected),
      connected_(connected),
      connecting_(connecting),
      displayName_(std::move(displayName)),
      actions_(std::move(actions)) {
    setObjectName(QString::fromLatin1(object_names::kServerCard));
    setFocusPolicy(Qt::StrongFocus);
    // Makes Qt repaint the card when the pointer enters or leaves, which the hover tint in
    // paintEvent() depends on.
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);

    flag_ = new CountryFlag(QString(), std::nullopt, std::nullopt, this);
    flag_->setFixedSize(kFlagSize, kFlagSize);
    name_ = new TextBlock(this);
    name_->setFont(kit::brandFont(int(design::TypeSize::titleSmall), design::FontWeight::semibold));
    name_->setElideMode(Qt::ElideRight);
    city_ = new TextBlock(this);
    city_->setFont(kit::brandFont(int(design::TypeSize::bodySmall)));
    city_->setElideMode(Qt::ElideRight);
    statusLine_ = kit::plainLabel(this, kit::brandFont(int(design::TypeSize::label), design::FontWeight::semibold));
    load_ = new ServerLoadIndicator(this);
    ping_ = kit::plainLabel(this, kit::brandFont(int(design::TypeSize::label), design::FontWeight::semibold),
                            object_names::kServerCardPing);
    ping_->setMinimumWidth(design::ControlSize::loadBarWidth);
    ping_->setAlignment(Qt::AlignCenter);
    favorite_ = new ServerCardFavoriteButton(this);
    pill_ = new PillLabel(this);
    pill_->setObjectName(QString::fromLatin1(object_names::kServerCardStatusPill));
    pill_->setFont(kit::brandFont(int(design::TypeSize::body), design::FontWeight::semibold));
    pill_->setMinimumPillHeight(design::ControlSize::minTarget);
    // The action button sits in a holder of its own, and render() shows or hides the holder rather
    // than the button. actionButton() therefore has to test the holder.
    actionSlot_ = new QWidget(this);
    actionSlot_->setObjectName(QString::fromLatin1(object_names::kServerCardActionSlot));
    action_ = new ServerCardActionPill(actionSlot_);
    auto *slotLayout = new QVBoxLayout(actionSlot_);
    slotLayout->setContentsMargins(0, 0, 0, 0);
    slotLayout->addWidget(action_);

    auto *names = new QVBoxLayout;
    names->setSpacing(design::Spacing::xxs / 2);
    names->addWidget(name_);
    names->addWidget(city_);
    names->addWidget(statusLine_);
    auto *first = new QHBoxLayout;
    first->setSpacing(design::Spacing::m);
    first->addWidget(flag_, 0, Qt::AlignVCenter);
    // The names take all the spare width, so the load, ping and favourite columns stay at the end
    // of the row.
    first->addLayout(names, 1);
    first->addWidget(load_, 0, Qt::AlignVCenter);
    first->addWidget(ping_, 0, Qt::AlignVCenter);
    first->addWidget(favorite_, 0, Qt::AlignVCenter);
    auto *second = new QHBoxLayout;
    second->setSpacing(design::Spacing::s);
    // Equal stretch splits the row between status pill and action; when one of them is hidden, the
    // other gets the full width.
    second->addWidget(pill_, 1);
    second->addWidget(actionSlot_, 1);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(design::Spacing::l, design::Spacing::l, design::Spacing::l, design::Spacing::l);
    column->setSpacing(design::Spacing::m);
    column->addLayout(first);
    column->addLayout(second);

    // Created after the children above, so it is stacked over them.
    ring_ = new FocusRingOverlay(this, design::Radius::largeCard, FocusRingOverlay::ring());
    ring_->followFocusOf(this);
    withTvFocus(*favorite_, kit::Corners::all(design::ControlSize::minTarget / 2.0), false);
    withTvFocus(*action_, kit::Corners::all(design::ControlSize::minTarget / 2.0), false);
    // The filter sees keys before the buttons do. That lets the card move the focus on Left and
    // Right before the buttons' own key handling passes those keys upwards.
    favorite_->installEventFilter(this);
    action_->installEventFilter(this);
    // Tab visits the card, then the favourite button, then the action; the pairs have to be linked
    // in this order to form one chain.
    setTabOrder(this, favorite_);
    setTabOrder(favorite_, action_);

    connect(this, &QAbstractButton::clicked, this, [this] {
        if (actions_.select) {
            actions_.select();
        }
    });
    connect(favorite_, &QAbstractButton::clicked, this, [this] {
        if (actions_.favorite) {
            actions_.favorite();
        }
    });
    connect(action_, &QAbstractButton::clicked, this, [this] {
        // The button is worked out again from the current state instead of being remembered from
        // the last render(). A click on a button that has no action ends here.
        const auto button = serverCardActionButton(selected_, connected_, connecting_);
        if (!button || !button->action) {
            return;
        }
        // Every action other than select runs the connect callback, so a new ServerCardAction
        // value would land there unless this line changes.
        const auto &run = *button->action == ServerCardAction::select ? actions_.select : actions_.connect;
        if (run) {
            run();
        }
    });
    render();
}

// Replaces the whole state before a single render(), so the children never show a mix of old and
// new. The server must not be null.
void ServerCard::setState(VpnServerPtr server, bool selected, bool connected, bool connecting,
                          const QString &displayName) {
    server_ = std::move(server);
    selected_ = selected;
    connected_ = connected;
    connecting_ = connecting;
    displayName_ = displayName;
    render();
}

// Null when no action is offered. This and the accessors below ask isHidden(), not isVisible(), so
// the answer is right even before the card's window is shown.
ServerCardActionPill *ServerCard::actionButton() const {
    return actionSlot_->isHidden() ? nullptr : action_;
}

QLabel *ServerCard::pingBadge() const {
    return ping_->isHidden() ? nullptr : ping_;
}

PillLabel *ServerCard::statusPill() const {
    return pill_->isHidden() ? nullptr : pill_;
}

QString ServerCard::statusLineText() const {
    return statusLine_->isHidden() ? QString() : statusLine_->text();
}

bool ServerCard::ringShown() const {
    return ring_->ringShown();
}

QColor ServerCard::borderColour() const {
    // Without a role of its own the border takes the theme's neutral colour.
    return border_.role ? roleColour(*border_.role) : kit::colors().border;
}

// Recomputes everything the card shows from the stored fields. It is repeatable, and it runs on
// construction, on a new state and on a change of look or language, since texts and colours are
// resolved here. Anything added to the card that depends on theme or language belongs here too.
void ServerCard::render() {
    const AppLocalizations &t = *AppLocalizations::of();
    const auto &c = kit::colors();
    const VpnServer &server = *server_;
    flag_->setLocation(server.id, server.iconUrl, server.countryCode);
    name_->setText(displayName_);
    kit::setTextColour(*name_, c.textPrimary);
    const bool hasCity = server.city && !server.city->isEmpty();
    city_->setVisible(hasCity);
    // Cleared when there is no city, so the hidden block does not keep the previous server's.
    city_->setText(server.city.value_or(QString()));
    kit::setTextColour(*city_, c.textSecondary);
    const auto line = serverCardStatusLine(connected_, connecting_);
    // With no line the label is just hidden and keeps its old text; statusLineText() checks for
    // that. The pill and the action button below work the same way.
    statusLine_->setVisible(line.has_value());
    if (line) {
        statusLine_->setText((t.*line->text)());
        kit::setTextColour(*statusLine_, roleColour(line->role));
    }
    load_->setLoad(server.load);
    // The ping gives way once the card is connected.
    ping_->setVisible(!connected_);
    const ServerPingBadge badge = serverPingBadge(server.ping);
    // A server without a ping shows "..."; with one, say 42, the number goes through the localized
    // format and the accessible name gets a wording of its own.
    ping_->setText(badge.pingMs ? ltrValue(t.pingValue(int(*badge.pingMs)), layoutDirection()) : kUnknownPing);
    ping_->setAccessibleName(badge.pingMs ? t.pingSemantic(int(*badge.pingMs)) : kUnknownPing);
    kit::setTextColour(*ping_, roleColour(badge.role));
    favorite_->setFavorite(server.isFavorite);

    const auto pill = serverCardStatusPill(selected_, connected_);
    pill_->setVisible(pill.has_value());
    if (pill) {
        const QColor colour = roleColour(pill->role);
        pill_->setText((t.*pill->text)());
        pill_->setColours(colour, QColor(), design::ThemeColors::withOpacity(colour, kPillBorderOpacity),
                          design::Stroke::hairline);
    }
    const auto button = serverCardActionButton(selected_, connected_, connecting_);
    actionSlot_->setVisible(button.has_value());
    if (button) {
        action_->setButton(*button);
    }
    border_ = serverCardBorder(selected_, connected_);
    setAccessibleName(t.serverCardSemanticLabel(displayName_));
    // The card is one node to assistive technology: its state is said in its description.
    const auto said = line ? line : pill;
    setAccessibleDescription(said ? (t.*said->text)() : QString());
    // Showing or hiding rows changes the size the card needs, so the enclosing layout is told to
    // ask again.
    updateGeometry();
    update();
}

QSize ServerCard::sizeHint() const {
    return layout()->totalSizeHint();
}

QSize ServerCard::minimumSizeHint() const {
    return layout()->totalMinimumSize();
}

bool ServerCard::hasHeightForWidth() const {
    return layout()->hasHeightForWidth();
}

// The total variant counts the layout's margins, so `width` is the outer width of the card.
int ServerCard::heightForWidth(int width) const {
    return layout()->totalHeightForWidth(width);
}

// The entire rectangle takes clicks, including the corners outside the rounded border.
bool ServerCard::hitButton(const QPoint &pos) const {
    return rect().contains(pos);
}

void ServerCard::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const auto &c = kit::colors();
    kit::paintBox(painter, QRectF(rect()), design::Radius::largeCard, c.surface, borderColour(), border_.width);
    // Qt still counts the card as under the mouse while the pointer is over one of its child
    // buttons, so the tint stays on there.
    if (underMouse() || isDown()) {
        kit::paintBox(
            painter, QRectF(rect()), design::Radius::largeCard,
            design::ThemeColors::withOpacity(c.textPrimary, isDown() ? design::kPressedLayer : design::kHoverLayer),
            QColor(), 0);
    }
}

// The cast is needed because a const method hands out the card itself for focusing.
QWidget *ServerCard::widgetOf(ServerCardStop stop) const {
    switch (stop) {
    case ServerCardStop::row:
        return const_cast<ServerCard *>(this);
    case ServerCardStop::favorite:
        return favorite_;
    case ServerCardStop::action:
        return action_;
    }
    // Reached just for a value outside the enum's cases. arrowKey() uses the result unchecked, so
    // a new stop needs its own case above.
    return nullptr;
}

// Returns true when the key was used up, and the caller must then stop handling it. The layout
// direction goes into the decision, so the meaning of Left and Right can follow the reading
// direction.
bool ServerCard::arrowKey(ServerCardStop stop, QKeyEvent *event) {
    if (!isArrowKey(event->key())) {
        return false;
    }
    const ServerCardKeyOutcome outcome = serverCardArrowKey(stop, event->key(), layoutDirection(), connected_);
    if (!outcome.handled) {
        return false;
    }
    // A key can be handled without a target: it is consumed and the focus stays where it is.
    if (outcome.focus) {
        widgetOf(*outcome.focus)->setFocus(Qt::TabFocusReason);
    }
    event->accept();
    return true;
}

// The base class is deliberately not called, as it would use the arrow keys to move the focus
// along the tab order.
void ServerCard::keyPressEvent(QKeyEvent *event) {
    if (arrowKey(ServerCardStop::row, event) || kit::activateByKey(*this, event)) {
        return;
    }
    // Other keys, and the start arrow key on the card itself, go to the enclosing view.
    event->ignore();
}

bool ServerCard::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (watched == favorite_ && arrowKey(ServerCardStop::favorite, key)) {
            // True keeps the key from the button. When arrowKey() declines, the event continues to
            // the button's own keyPressEvent().
            return true;
        }
        if (watched == action_ && arrowKey(ServerCardStop::action, key)) {
            return true;
        }
    }
    return QAbstractButton::eventFilter(watched, event);
}

void ServerCard::changeEvent(QEvent *event) {
    if (kit::isLookChange(event) || kit::isLanguageChange(event)) {
        render();
    }
    QAbstractButton::changeEvent(event);
}

// --- The quick-connect card --------------------------------------------------------------------

QuickConnectCard::QuickConnectCard(Content content, std::function<void()> onTap, QWidget *parent)
    : QAbstractButton(parent),
      onTap_(std::move(onTap)) {
    setObjectName(QString::fromLatin1(object_names::kQuickConnectCard));
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    makeAccessibleLeaf(*this);
    flag_ = new CountryFlag(QString(), std::nullopt, std::nullopt, this);
    flag_->setFixedSize(kQuickFlagSize, kQuickFlagSize);
    title_ = new TextBlock(this);
    title_->setFont(kit::brandFont(int(design::TypeSize::body), design::FontWeight::semibold));
    title_->setElideMode(Qt::ElideRight);
    latency_ = kit::plainLabel(this, kit::brandFont(int(design::TypeSize::label)));
    check_ = new QLabel(this);
    check_->setFixedSize(design::IconSize::medium, design::IconSize::medium);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(design::Spacing::xxs / 2);
    texts->addWidget(title_);
    texts->addWidget(latency_);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(design::Spacing::m, design::Spacing::sm, design::Spacing::m, design::Spacing::sm);
    row->setSpacing(design::Spacing::sm);
    row->addWidget(flag_, 0, Qt::AlignVCenter);
    // The texts take the spare width, including the check mark's room while that is hidden.
    row->addLayout(texts, 1);
    row->addWidget(check_, 0, Qt::AlignVCenter);
    ring_ = new FocusRingOverlay(this, design::Radius::card, FocusRingOverlay::ring());
    ring_->followFocusOf(this);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (onTap_) {
            onTap_();
        }
    });
    setContent(content);
}

// Stores a copy and redraws from it. Title and latency arrive as finished texts, so after a
// language change the owner has to pass new content; render() alone would repeat the old strings.
void QuickConnectCard::setContent(const Content &content) {
    content_ = content;
    render();
}

// The colour is derived from the latency text itself, so text and colour cannot disagree.
QColor QuickConnectCard::latencyColour() const {
    return roleColour(quickConnectPingRole(content_.latencyText));
}

bool QuickConnectCard::ringShown() const {
    return ring_->ringShown();
}

QSize QuickConnectCard::sizeHint() const {
    return layout()->totalSizeHint();
}

QSize QuickConnectCard::minimumSizeHint() const {
    return layout()->totalMinimumSize();
}

void QuickConnectCard::render() {
    const auto &c = kit::colors();
    flag_->setLocation(content_.rowId, content_.iconUrl, content_.countryCode);
    title_->setText(content_.title);
    kit::setTextColour(*title_, c.textPrimary);
    latency_->setText(ltrValue(content_.latencyText, layoutDirection()));
    kit::setTextColour(*latency_, latencyColour());
    // The check mark shows just while connected, matching the border that paintEvent() picks.
    check_->setVisible(content_.connected);
    check_->setPixmap(
        design::iconPixmap(design::Icon::checkCircle, design::IconSize::medium, roleColour(ColorRole::protectedState)));
    setAccessibleName(content_.title);
    setAccessibleDescription(content_.latencyText);
    update();
}

void QuickConnectCard::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const auto &c = kit::colors();
    // Connected gives a solid border 1.5 wide in the protected colour; otherwise it is 1.2 wide in
    // teal at 0.55 opacity.
    const QColor border = content_.connected ? roleColour(ColorRole::protectedState)
                                             : design::ThemeColors::withOpacity(teal(), kQuickBorderOpacity);
    kit::paintBox(painter, QRectF(rect()), design::Radius::card, c.surface, border,
                  content_.connected ? kEmphasisBorder : kQuickBorder);
    if (underMouse() || isDown()) {
        kit::paintBox(
            painter, QRectF(rect()), design::Radius::card,
            design::ThemeColors::withOpacity(c.textPrimary, isDown() ? design::kPressedLayer : design::kHoverLayer),
            QColor(), 0);
    }
}

void QuickConnectCard::keyPressEvent(QKeyEvent *event) {
    // Unlike the server card, this one leaves the remaining keys to the base class, so arrow keys
    // can move the focus to a neighbour.
    if (!kit::activateByKey(*this, event)) {
        QAbstractButton::keyPressEvent(event);
    }
}

void QuickConnectCard::changeEvent(QEvent *event) {
    // Label colours and the latency's direction are set in render(), so they have to be applied
    // again when the look changes.
    kit::followChange(event, [this] { render(); });
    QAbstractButton::changeEvent(event);
}

} // namespace velmor
