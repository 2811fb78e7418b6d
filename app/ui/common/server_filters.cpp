/*
 * Draws the filter chips and the search box of the server list and reports what the user does
 * through callbacks. A click on a chip just calls the callback; the highlight moves when the owner
 * calls setActive() on the row, which passes the choice to each chip. The search box wraps a bare
 * line edit, paints the frame around it and repaints that frame as the field gains or loses focus.
 * Changes of look or language arrive through changeEvent(), which refreshes colours and texts in
 * place.
 */
#include "ui/common/server_filters.h"

#include "design/metrics.h"
#include "design/theme.h"
#include "l10n/app_localizations.h"
#include "ui/common/color_roles.h"
#include "ui/common/flow_layout.h"
#include "ui/common/focus_ring.h"
#include "ui/common/kit_accessibility.h"
#include "ui/common/kit_style.h"
#include "ui/object_names.h"

#include <QAction>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace velmor {

namespace {

constexpr qreal kFocusedBorder = 1.5;

QColor teal() {
    return colorFor(ColorRole::teal, kit::colors());
}

// There is no default case, so a compiler that checks enum switches can point out a filter added
// later; the return after the switch covers a value outside the enum.
design::Icon iconOf(ServerFilterTab tab) {
    switch (tab) {
    case ServerFilterTab::all:
        return design::Icon::globe;
    case ServerFilterTab::favorites:
        return design::Icon::favorite;
    case ServerFilterTab::recent:
        return design::Icon::schedule;
    }
    return design::Icon::globe;
}

const char *nameOf(ServerFilterTab tab) {
    switch (tab) {
    case ServerFilterTab::all:
        return object_names::kServerFilterAll;
    case ServerFilterTab::favorites:
        return object_names::kServerFilterFavorites;
    case ServerFilterTab::recent:
        return object_names::kServerFilterRecent;
    }
    return object_names::kServerFilterAll;
}

} // namespace

ServerFilterChip::ServerFilterChip(ServerFilterTab tab, QWidget *parent) : QAbstractButton(parent), tab_(tab) {
    setObjectName(QString::fromLatin1(nameOf(tab)));
    setFocusPolicy(Qt::StrongFocus);
    // Makes Qt repaint the chip when the pointer enters or leaves, which the hover layer in
    // paintEvent() depends on.
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    setFont(kit::brandFont(int(design::TypeSize::bodySmall), design::FontWeight::semibold));
    // The radius is half the height that sizeHint() asks for, so the ring has fully round ends at
    // that height. A change of the chip's height has to be made here too.
    ring_ = new FocusRingOverlay(this, design::ControlSize::minTarget / 2.0, FocusRingOverlay::ring());
    ring_->followFocusOf(this);
    makeAccessibleLeaf(*this);
    retranslate();
    // Called even though active_ already starts false, so that the unselected state is also set
    // for assistive technology from the beginning.
    setActive(false);
}

void ServerFilterChip::setActive(bool active) {
    active_ = active;
    // One of the three is current: announced as selected, like the rail's destinations.
    setAccessibleSelected(*this, active);
    update();
}

bool ServerFilterChip::ringShown() const {
    return ring_->ringShown();
}

// Adds up the parts paintEvent() lays out: icon, gap and label, with the same padding at both
// ends. The two must change together, or the label no longer fits. The width depends on the
// current text and font, which is why retranslate() ends with updateGeometry().
QSize ServerFilterChip::sizeHint() const {
    const int width = design::Spacing::l + design::IconSize::button + design::Spacing::xs +
                      fontMetrics().horizontalAdvance(text()) + design::Spacing::l;
    return {width, design::ControlSize::minTarget};
}

QSize ServerFilterChip::minimumSizeHint() const {
    return sizeHint();
}

void ServerFilterChip::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const auto &c = kit::colors();
    const qreal radius = design::Radius::pill(height());
    // An active chip takes its ink from the dark theme in both looks, because it then lies on the
    // teal fill and not on the theme's own background.
    const QColor ink = active_ ? design::VelmorTheme::dark().colors.textPrimary : c.textSecondary;
    if (active_) {
        kit::paintBox(painter, QRectF(rect()), radius, teal(), QColor(), 0);
    } else {
        kit::paintBox(painter, QRectF(rect()), radius, QColor(), c.border, design::Stroke::hairline);
    }
    // A translucent layer of the ink goes over the box and under the icon and label, so the same
    // code tints filled and outlined chips. A press takes precedence over hover.
    if (underMouse() || isDown()) {
        kit::paintBox(painter, QRectF(rect()), radius,
                      design::ThemeColors::withOpacity(ink, isDown() ? design::kPressedLayer : design::kHoverLayer),
                      QColor(), 0);
    }
    const bool rightToLeft = layoutDirection() == Qt::RightToLeft;
    const int icon = design::IconSize::button;
    const int textWidth = fontMetrics().horizontalAdvance(text());
    const int content = icon + design::Spacing::xs + textWidth;
    // Icon, gap and label are centred as one block. With a width of 120, an icon of 18, a gap of 4
    // and a label of 58, the block is 80 wide and starts at 20. Left to right, the icon is at 20
    // and the label at 42; right to left, the label is at 20 and the icon at 120 - 20 - 18 = 82,
    // which keeps the gap of 4.
    const int start = (width() - content) / 2;
    const QRect iconBox(rightToLeft ? width() - start - icon : start, (height() - icon) / 2, icon, icon);
    painter.drawPixmap(iconBox, design::iconPixmap(iconOf(tab_), icon, ink, layoutDirection(), devicePixelRatioF()));
    const QRect textBox(rightToLeft ? start : start + icon + design::Spacing::xs, 0, textWidth, height());
    painter.setPen(ink);
    painter.drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft, text());
}

// Keys that kit::activateByKey() does not take go on to the base class, which has key handling of
// its own.
void ServerFilterChip::keyPressEvent(QKeyEvent *event) {
    if (!kit::activateByKey(*this, event)) {
        QAbstractButton::keyPressEvent(event);
    }
}

// A new look needs just a repaint, since paintEvent() reads the colours each time; a new language
// also changes the label and with it the width.
void ServerFilterChip::changeEvent(QEvent *event) {
    kit::followChange(
        event, [this] { update(); }, [this] { retranslate(); });
    QAbstractButton::changeEvent(event);
}

void ServerFilterChip::retranslate() {
    const AppLocalizations &t = *AppLocalizations::of();
    QString label;
    switch (tab_) {
    case ServerFilterTab::all:
        label = t.serverFilterAll();
        break;
    case ServerFilterTab::favorites:
        label = t.serverFilterFavorites();
        break;
    case ServerFilterTab::recent:
        label = t.serverFilterRecent();
        break;
    }
    setText(label);
    setAccessibleName(label);
    updateGeometry();
}

ServerFilterTabs::ServerFilterTabs(ServerFilterTab active, std::function<void(ServerFilterTab)> chosen, QWidget *parent)
    : QWidget(parent),
      active_(active),
      chosen_(std::move(chosen)) {
    auto *flow = new FlowLayout(design::Spacing::s, design::Spacing::s, this);
    for (const ServerFilterTab tab : {ServerFilterTab::all, ServerFilterTab::favorites, ServerFilterTab::recent}) {
        auto *chip = new ServerFilterChip(tab, this);
        // Each connection captures its own filter by value, so no lookup of the sender is needed.
        // An empty callback is allowed and makes the click do nothing.
        connect(chip, &QAbstractButton::clicked, this, [this, tab] {
            if (chosen_) {
                chosen_(tab);
            }
        });
        flow->addWidget(chip);
        chips_.append(chip);
    }
    // Has to follow the loop: it walks chips_, and each chip starts out inactive.
    setActive(active);
}

void ServerFilterTabs::setActive(ServerFilterTab active) {
    active_ = active;
    for (ServerFilterChip *chip : chips_) {
        chip->setActive(chip->tab() == active);
    }
}

ServerSearchBar::ServerSearchBar(std::function<void(const QString &)> textChanged, QWidget *parent) : QWidget(parent) {
    field_ = new QLineEdit(this);
    field_->setObjectName(QString::fromLatin1(object_names::kServerSearchField));
    field_->setFont(kit::brandFont(int(design::TypeSize::body)));
    field_->setClearButtonEnabled(false);
    // The box around the field is drawn here; the field itself is bare in both looks.
    field_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; padding: 0; }"));
    // The action starts with an empty icon; applyLook() below sets the one in the theme's colour,
    // so it must run after this line.
    icon_ = field_->addAction(QIcon(), QLineEdit::LeadingPosition);
    // The frame is painted by this widget while the focus belongs to the field, so the field's
    // focus events have to be watched from here.
    field_->installEventFilter(this);
    // textChanged also fires when the program sets the text, so setting the field's text from code
    // reaches the callback as well, unlike with textEdited.
    connect(field_, &QLineEdit::textChanged, this, [textChanged = std::move(textChanged)](const QString &text) {
        if (textChanged) {
            textChanged(text);
        }
    });
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(design::Spacing::s, 0, design::Spacing::m, 0);
    layout->addWidget(field_);
    setMinimumHeight(design::ControlSize::button);
    applyLook();
    retranslate();
}

// The width comes from the layout; the height is fixed to that of a button and does not follow the
// field's own hint.
QSize ServerSearchBar::sizeHint() const {
    return {QWidget::sizeHint().width(), design::ControlSize::button};
}

// A press on the box around the field focuses the field. A focus proxy would do it too, but then
// the box, an unnamed container, also says it has the focus to assistive technology.
void ServerSearchBar::mousePressEvent(QMouseEvent *event) {
    field_->setFocus(Qt::MouseFocusReason);
    // Accepting the press keeps it from travelling on to the parent widget.
    event->accept();
}

void ServerSearchBar::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const auto &c = kit::colors();
    const bool focused = field_->hasFocus();
    kit::paintBox(painter, QRectF(rect()), design::Radius::box, c.surface, focused ? teal() : c.border,
                  focused ? kFocusedBorder : design::Stroke::hairline);
}

bool ServerSearchBar::eventFilter(QObject *watched, QEvent *event) {
    // update() just schedules a repaint, and by the time it runs hasFocus() in paintEvent() gives
    // the new state. The event is not consumed, so the field still handles its own focus change.
    if (watched == field_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        update();
    }
    return QWidget::eventFilter(watched, event);
}

void ServerSearchBar::changeEvent(QEvent *event) {
    kit::followChange(
        event, [this] { applyLook(); }, [this] { retranslate(); });
    QWidget::changeEvent(event);
}

void ServerSearchBar::applyLook() {
    const auto &c = kit::colors();
    // The colour is part of the icon, so a new look needs a new icon and not just a repaint.
    icon_->setIcon(design::icon(design::Icon::search, c.textSecondary));
    kit::setTextColour(*field_, c.textPrimary);
    update();
}

void ServerSearchBar::retranslate() {
    // The hint doubles as the accessible name, because the field has no visible label to take one
    // from.
    const QString hint = AppLocalizations::of()->serverSearchHint();
    field_->setPlaceholderText(hint);
    field_->setAccessibleName(hint);
}

} // namespace velmor
