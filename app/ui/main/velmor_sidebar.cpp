/*
 * Builds the main screen's two navigation surfaces, a top header with a theme toggle and a side
 * rail of destinations with optional actions. Clicks and keys leave as signals and change nothing
 * here: the owner answers by calling setSelectedIndex or setDark, which restyle the buttons. Both
 * surfaces paint their own divider and refresh texts and colours on language and look changes.
 * Each constructor registers its widget in a static pointer, so the static focus methods can reach
 * the newest header or rail without a reference to it. Focus looks are eased values that appear
 * only in keyboard mode.
 */
#include "ui/main/velmor_sidebar.h"

#include "design/colors.h"
#include "design/icons.h"
#include "design/metrics.h"
#include "l10n/app_localizations.h"
#include "runtime/scheduler.h"
#include "ui/common/eased.h"
#include "ui/common/focus_ring.h"
#include "ui/common/keyboard_highlight.h"
#include "ui/common/kit_accessibility.h"
#include "ui/common/kit_style.h"
#include "ui/common/velmor_logo.h"
#include "ui/object_names.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <chrono>
#include <functional>

namespace velmor {

using design::ControlSize;
using design::Icon;
using design::IconSize;
using design::Radius;
using design::Spacing;
using design::Stroke;

namespace {

// Widths are in pixels: the rail leaves 16 beside a 96-wide item and 32 beside an 80-wide action,
// part of which goes to the divider's margin.
constexpr int kRailWidth = 112;
constexpr int kRailItemWidth = 96;
constexpr int kRailActionWidth = 80;
constexpr int kRailItemHeight = 64;
// Opacities of the accent colour at full selection, full focus and full glow; the eased values
// scale them down during a transition.
constexpr double kSelectedTint = 0.15;
constexpr double kFocusedTint = 0.10;
constexpr double kGlowOpacity = 0.5;
constexpr int kGlowBlur = 14;

bool keyboardMode() {
    return KeyboardHighlight::instance().keyboardMode();
}

// Fills a strip along one edge of the widget. BottomEdge is handled as such; another edge value is
// treated as the end edge, whose side follows the layout direction.
void paintDivider(QWidget &widget, Qt::Edge edge) {
    QPainter painter(&widget);
    const QColor colour = kit::colors().border;
    const QRect r = widget.rect();
    switch (edge) {
    case Qt::BottomEdge:
        // QRect::bottom() is the last row inside the widget (height 64 gives 63), so the strip
        // starts on that row and not below it. right() works the same way for the end edge.
        painter.fillRect(QRect(r.left(), r.bottom(), r.width(), Stroke::hairline), colour);
        break;
    default: {
        // The end edge: the right in left-to-right text.
        const int x = widget.layoutDirection() == Qt::RightToLeft ? r.left() : r.right();
        painter.fillRect(QRect(x, r.top(), Stroke::hairline, r.height()), colour);
        break;
    }
    }
}

// Linear mix of two colours, alpha included: t = 0 gives from, t = 1 gives to, and a channel going
// from 0.2 to 0.6 is 0.4 at t = 0.5.
QColor blend(const QColor &from, const QColor &to, double t) {
    return QColor::fromRgbF(float(from.redF() + (to.redF() - from.redF()) * t),
                            float(from.greenF() + (to.greenF() - from.greenF()) * t),
                            float(from.blueF() + (to.blueF() - from.blueF()) * t),
                            float(from.alphaF() + (to.alphaF() - from.alphaF()) * t));
}

constexpr std::chrono::milliseconds kRailChange{150};

// One destination of the rail: its icon over its label.
class RailDestination final : public QAbstractButton {
public:
    // The index is both the item's place in the rail and the number sent with destinationSelected.
    // The rail pointer is kept so that key handling can reach the neighbours and emit the rail's
    // signal.
    RailDestination(VelmorSidebar *rail, int index, Icon icon, const char *name, QWidget *parent)
        : QAbstractButton(parent),
          rail_(rail),
          index_(index),
          icon_(icon),
          selection_(*this, kRailChange),
          focusLook_(*this, kRailChange) {
        setObjectName(QString::fromLatin1(name));
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
        makeAccessibleLeaf(*this);
        // Switching between keyboard and pointer can change the focus look without a focus event,
        // so the mode change has to be followed too.
        connect(&KeyboardHighlight::instance(), &KeyboardHighlight::modeChanged, this, [this] { followFocus(); });
    }

    // Updates the state, the accessible state, the font weight and the easing target together. It
    // emits nothing, so the rail can call it for each item without causing another selection.
    void setSelected(bool selected) {
        selected_ = selected;
        // A button to assistive technology, selected while it is the current destination.
        setAccessibleSelected(*this, selected);
        setFont(kit::brandFont(int(design::TypeSize::label),
                               selected ? design::FontWeight::bold : design::FontWeight::medium));
        selection_.setTarget(selected ? 1 : 0);
    }
    bool selected() const { return selected_; }

    // The size does not depend on the text, so bold type or a longer translation cannot move the
    // other items; a label that does not fit is elided when painted.
    QSize sizeHint() const override { return {kRailItemWidth, kRailItemHeight}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *) override {
        const auto &c = kit::colors();
        // Selection and the keyboard focus each ease in and out.
        const double selected = selection_.value();
        const double focused = focusLook_.value();
        // The focus tint fades out as selection fades in, so the two never add up. Selected gives
        // 0.15 with or without focus, focus alone gives 0.10, and a focused item halfway to
        // selected gives 0.5 * 0.15 + 0.5 * 0.10 = 0.125.
        const double tint = selected * kSelectedTint + (1 - selected) * focused * kFocusedTint;
        const QColor fill = tint > 0 ? design::ThemeColors::withOpacity(c.accent, tint) : QColor();
        const QColor border = focused > 0 ? design::ThemeColors::withOpacity(c.accent, focused) : QColor();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        kit::paintBox(painter, QRectF(rect()), Radius::box, fill, border, focused > 0 ? Stroke::emphasis : 0);
        // Icon and label share one ink, so both move from the secondary text colour to the accent
        // in step with the selection.
        const QColor ink = blend(c.textSecondary, c.accent, selected);
        const QPixmap glyph = design::iconPixmap(icon_, IconSize::large, ink);
        const QFontMetrics metrics(font());
        const int contentHeight = IconSize::large + Spacing::xxs + metrics.height();
        // Icon, gap and one line of text are centred as a block: content 44 high in a 64-high item
        // starts at 10.
        const int top = (height() - contentHeight) / 2;
        if (!glyph.isNull()) {
            painter.drawPixmap(QRect((width() - IconSize::large) / 2, top, IconSize::large, IconSize::large), glyph);
        }
        painter.setPen(ink);
        painter.setFont(font());
        const QRect textBox(Spacing::xxs, top + IconSize::large + Spacing::xxs, width() - 2 * Spacing::xxs,
                            metrics.height());
        painter.drawText(textBox, Qt::AlignCenter, metrics.elidedText(text(), Qt::ElideRight, textBox.width()));
    }

    // Handles movement and activation before QAbstractButton sees the key. The checks on index_
    // keep destination() within 0 to 2, since its array access throws outside that range.
    void keyPressEvent(QKeyEvent *event) override {
        switch (event->key()) {
        case Qt::Key_Up:
            if (index_ == 0) {
                // The first item has no neighbour above, so Up leaves the rail for the header,
                // found through its static pointer.
                VelmorHeader::focusThemeToggle();
            } else {
                rail_->destination(index_ - 1)->setFocus(Qt::TabFocusReason);
            }
            event->accept();
            return;
        case Qt::Key_Down:
            if (index_ < 2) {
                rail_->destination(index_ + 1)->setFocus(Qt::TabFocusReason);
                event->accept();
                return;
            }
            // Down on the last item is not consumed here; it goes on to QAbstractButton's own key
            // handling.
            break;
        default:
            if (kit::isActivationKey(event->key())) {
                event->accept();
                // Emits the rail's signal directly, without clicked. Mouse clicks reach the same
                // signal through the connection made in the rail's constructor, so calling click()
                // here as well would report the choice twice.
                Q_EMIT rail_->destinationSelected(index_);
                return;
            }
        }
        QAbstractButton::keyPressEvent(event);
    }

    void focusInEvent(QFocusEvent *event) override {
        QAbstractButton::focusInEvent(event);
        followFocus();
    }
    void focusOutEvent(QFocusEvent *event) override {
        QAbstractButton::focusOutEvent(event);
        followFocus();
    }

private:
    // The target is 1 only when the item has focus and the keyboard is in use, so focus gained by
    // a mouse click shows no ring in pointer mode.
    void followFocus() { focusLook_.setTarget(hasFocus() && keyboardMode() ? 1 : 0); }

    VelmorSidebar *rail_;
    int index_;
    Icon icon_;
    bool selected_ = false;
    Eased selection_;
    Eased focusLook_;
};

// An action of the rail or the header: an icon in a rounded box, named by its tooltip.
class IconAction final : public QAbstractButton {
public:
    // An outlined action draws its own border, ring and glow, driven by focusLook_. One without an
    // outline leaves its focus look to withTvFocus and so needs no connection to the mode change.
    IconAction(QSize box, int iconSize, bool outlined, const char *name, QWidget *parent)
        : QAbstractButton(parent),
          box_(box),
          iconSize_(iconSize),
          outlined_(outlined),
          focusLook_(*this, design::Motion::focus, [this] { tintGlow(); }) {
        setObjectName(QString::fromLatin1(name));
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
        setFixedSize(box);
        makeAccessibleLeaf(*this);
        if (!outlined_) {
            withTvFocus(*this, kit::Corners::all(Radius::box), false);
        } else {
            connect(&KeyboardHighlight::instance(), &KeyboardHighlight::modeChanged, this, [this] { refreshGlow(); });
        }
    }

    // The colour is stored, not looked up while painting, so the owner must call this again when
    // the look changes; both applyLook methods do.
    void setGlyph(Icon icon, const QColor &colour) {
        icon_ = icon;
        colour_ = colour;
        update();
    }
    // The tooltip is the accessible name.
    void setLabel(const QString &label) {
        setToolTip(label);
        setAccessibleName(label);
    }
    bool focusShown() const { return hasFocus() && keyboardMode(); }

    QSize sizeHint() const override { return box_; }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const auto &c = kit::colors();
        if (outlined_) {
            // The focus ring grows from the hairline in the divider's colour.
            const double focused = focusLook_.value();
            // The width runs from the hairline at 0 to the focus ring at 1, while the colour moves
            // from border to accent over the same value.
            const qreal width = Stroke::hairline + (Stroke::focusRing - Stroke::hairline) * focused;
            kit::paintBox(painter, QRectF(rect()), Radius::box, c.surface, blend(c.border, c.accent, focused), width);
        } else if (underMouse() || isDown()) {
            kit::paintBox(painter, QRectF(rect()), Radius::box,
                          design::ThemeColors::layer(c.background, c.textPrimary, design::kHoverLayer), QColor(), 0);
        }
        const QPixmap glyph = design::iconPixmap(icon_, iconSize_, colour_);
        if (!glyph.isNull()) {
            painter.drawPixmap(QRect((width() - iconSize_) / 2, (height() - iconSize_) / 2, iconSize_, iconSize_),
                               glyph);
        }
    }
    void keyPressEvent(QKeyEvent *event) override {
        // Auto-repeat is left to the base class, so holding the key down clicks once and does not
        // flip the theme back and forth.
        if (kit::isActivationKey(event->key()) && !event->isAutoRepeat()) {
            event->accept();
            click();
            return;
        }
        QAbstractButton::keyPressEvent(event);
    }
    void focusInEvent(QFocusEvent *event) override {
        QAbstractButton::focusInEvent(event);
        refreshGlow();
    }
    void focusOutEvent(QFocusEvent *event) override {
        QAbstractButton::focusOutEvent(event);
        refreshGlow();
    }
    void enterEvent(QEnterEvent *event) override {
        QAbstractButton::enterEvent(event);
        // The hover fill is read from underMouse() during painting, so entering and leaving must
        // each ask for a repaint.
        update();
    }
    void leaveEvent(QEvent *event) override {
        QAbstractButton::leaveEvent(event);
        update();
    }

private:
    // Creates the glow when focus first shows and removes it after the fade. Focus events call
    // this for both kinds of action, hence the early return for those without an outline.
    void refreshGlow() {
        if (!outlined_) {
            return;
        }
        if (focusShown()) {
            if (!glow_) {
                // Created only if none is left: when focus returns during a fade, the existing
                // effect is reused and brightens again. setGraphicsEffect takes ownership of it.
                glow_ = new QGraphicsDropShadowEffect(this);
                glow_->setBlurRadius(kGlowBlur);
                glow_->setOffset(0, 0);
                setGraphicsEffect(glow_);
                // Tinted at once from the current eased value, so the effect's default shadow
                // colour is not shown before the first step.
                tintGlow();
            }
            focusLook_.setTarget(1);
        } else {
            // The glow goes once the ring has faded.
            focusLook_.setTarget(0, [this] {
                // Focus may have come back by the time this runs, so it is checked again. Clearing
                // the effect makes Qt delete it, which also resets the QPointer glow_ to null.
                if (!focusShown()) {
                    setGraphicsEffect(nullptr);
                }
            });
        }
        update();
    }

    // Glow opacity follows the ring: 0.25 at half focus and 0.5 at full. It does nothing while no
    // effect exists.
    void tintGlow() {
        if (glow_) {
            glow_->setColor(design::ThemeColors::withOpacity(kit::colors().accent, kGlowOpacity * focusLook_.value()));
        }
    }

    QSize box_;
    int iconSize_;
    bool outlined_;
    Eased focusLook_;
    QPointer<QGraphicsDropShadowEffect> glow_;
    Icon icon_ = Icon::darkMode;
    QColor colour_;
};

// Holds the most recently built header. The QPointer turns null if the widget goes away, so
// callers test it before use.
QPointer<VelmorHeader> &currentHeader() {
    static QPointer<VelmorHeader> header;
    return header;
}

QPointer<VelmorSidebar> &currentRail() {
    static QPointer<VelmorSidebar> rail;
    return rail;
}

// Accepts null and answers false. isVisible() is also false when a parent is hidden, so a header
// or rail on a hidden page is not given focus.
bool canTakeFocus(const QWidget *widget) {
    return widget && widget->isVisible() && widget->isEnabled() && widget->focusPolicy() != Qt::NoFocus;
}

// The theme action's look: the moon offers the dark look, the sun the light one.
void showThemeAction(IconAction &action, bool dark, const QColor &colour) {
    action.setGlyph(dark ? Icon::lightMode : Icon::darkMode, colour);
    const auto t = AppLocalizations::of();
    action.setLabel(dark ? t->themeToggleToLight() : t->themeToggleToDark());
}

} // namespace

VelmorHeader::VelmorHeader(QWidget *parent) : QWidget(parent) {
    setObjectName(QString::fromLatin1(object_names::kHeader));
    setFixedHeight(ControlSize::header);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(Spacing::xxl, 0, Spacing::xxl, Stroke::hairline);
    row->setSpacing(0);
    row->addWidget(new VelmorLogo(IconSize::hero, std::nullopt, this));
    row->addSpacing(Spacing::m);
    // The product's name is the brand, in every language.
    name_ = kit::plainLabel(this, kit::brandFont(int(design::TypeSize::titleLarge), design::FontWeight::bold));
    name_->setText(QStringLiteral("VelmorVPN"));
    row->addWidget(name_);
    row->addStretch(1);
    toggle_ = new IconAction(QSize(ControlSize::minTarget, ControlSize::minTarget), IconSize::medium, true,
                             object_names::kHeaderThemeToggle, this);
    row->addWidget(toggle_);
    connect(toggle_, &QAbstractButton::clicked, this, &VelmorHeader::themeToggleRequested);
    // A later header replaces an earlier one as the target of focusThemeToggle.
    currentHeader() = this;
    // Comes last because it dereferences name_ and toggle_.
    applyLook();
}

VelmorHeader::~VelmorHeader() {
    // A replacement may be built before this one is destroyed; the comparison keeps the old header
    // from clearing the new one's registration.
    if (currentHeader() == this) {
        currentHeader() = nullptr;
    }
}

void VelmorHeader::setDark(bool dark) {
    dark_ = dark;
    applyLook();
}

void VelmorHeader::focusThemeToggle() {
    const QPointer<VelmorHeader> header = currentHeader();
    if (!header || !canTakeFocus(header->toggle_)) {
        return;
    }
    header->toggle_->setFocus(Qt::TabFocusReason);
    // Once more when a focus change of this turn (the key's own handling) is over.
    runtime::Scheduler::instance().post([header] {
        if (header && canTakeFocus(header->toggle_)) {
            header->toggle_->setFocus(Qt::TabFocusReason);
        }
    });
}

void VelmorHeader::paintEvent(QPaintEvent *) {
    paintDivider(*this, Qt::BottomEdge);
}

void VelmorHeader::changeEvent(QEvent *event) {
    if (kit::isLookChange(event) || kit::isLanguageChange(event)) {
        applyLook();
    }
    QWidget::changeEvent(event);
}

void VelmorHeader::applyLook() {
    const auto &c = kit::colors();
    kit::setTextColour(*name_, c.textPrimary);
    // The cast holds because the constructor stores an IconAction in toggle_. The label is
    // translated here as well, which is why a language change also leads to this method.
    showThemeAction(*static_cast<IconAction *>(toggle_), dark_, c.textPrimary);
    update();
}

VelmorSidebar::VelmorSidebar(bool showActions, QWidget *parent) : QWidget(parent) {
    setObjectName(QString::fromLatin1(object_names::kSidebar));
    setFixedWidth(kRailWidth);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, Spacing::l, Stroke::hairline, 0);
    column->setSpacing(Spacing::s);
    // The order sets the indexes: 0 dashboard, 1 servers, 2 settings. The labels in retranslate
    // must keep the same order.
    const std::array<std::pair<Icon, const char *>, 3> items{{
        {Icon::dashboard, object_names::kRailDashboard},
        {Icon::globe, object_names::kRailServers},
        {Icon::settings, object_names::kRailSettings},
    }};
    for (int i = 0; i < 3; ++i) {
        auto *item = new RailDestination(this, i, items[std::size_t(i)].first, items[std::size_t(i)].second, this);
        connect(item, &QAbstractButton::clicked, this, [this, i] { Q_EMIT destinationSelected(i); });
        destinations_[std::size_t(i)] = item;
        column->addWidget(item, 0, Qt::AlignHCenter);
    }
    column->addStretch(1);
    // Without actions theme_ and signOut_ stay null, so the code that updates them tests for null
    // first.
    if (showActions) {
        const QSize box(kRailActionWidth, ControlSize::minTarget);
        theme_ = new IconAction(box, IconSize::badge, false, object_names::kRailThemeToggle, this);
        signOut_ = new IconAction(box, IconSize::badge, false, object_names::kRailSignOut, this);
        connect(theme_, &QAbstractButton::clicked, this, &VelmorSidebar::themeToggleRequested);
        connect(signOut_, &QAbstractButton::clicked, this, &VelmorSidebar::signOutRequested);
        column->addWidget(theme_, 0, Qt::AlignHCenter);
        column->addWidget(signOut_, 0, Qt::AlignHCenter);
    }
    column->addSpacing(Spacing::s);
    currentRail() = this;
    // These calls need the three destinations in place, as they dereference each one.
    setSelectedIndex(0);
    retranslate();
    applyLook();
}

VelmorSidebar::~VelmorSidebar() {
    if (currentRail() == this) {
        currentRail() = nullptr;
    }
}

// Marks the matching item and unmarks the others without emitting destinationSelected. An index
// outside 0 to 2 is stored and leaves no item selected.
void VelmorSidebar::setSelectedIndex(int index) {
    selected_ = index;
    for (int i = 0; i < 3; ++i) {
        static_cast<RailDestination *>(destinations_[std::size_t(i)])->setSelected(i == index);
    }
}

void VelmorSidebar::setDark(bool dark) {
    dark_ = dark;
    applyLook();
}

void VelmorSidebar::focusDashboard() {
    const QPointer<VelmorSidebar> rail = currentRail();
    if (rail && canTakeFocus(rail->destinations_[0])) {
        rail->destinations_[0]->setFocus(Qt::TabFocusReason);
    }
}

void VelmorSidebar::paintEvent(QPaintEvent *) {
    paintDivider(*this, Qt::RightEdge);
}

void VelmorSidebar::changeEvent(QEvent *event) {
    if (kit::isLanguageChange(event)) {
        retranslate();
    }
    // A language change needs this too, because the theme action's tooltip is set in applyLook and
    // not in retranslate.
    if (kit::isLookChange(event) || kit::isLanguageChange(event)) {
        applyLook();
    }
    QWidget::changeEvent(event);
}

void VelmorSidebar::retranslate() {
    const auto t = AppLocalizations::of();
    const std::array<QString, 3> labels{t->navDashboard(), t->navServers(), t->navSettings()};
    for (std::size_t i = 0; i < 3; ++i) {
        destinations_[i]->setText(labels[i]);
        destinations_[i]->setAccessibleName(labels[i]);
    }
    if (signOut_) {
        static_cast<IconAction *>(signOut_)->setLabel(t->sidebarSignOutTooltip());
    }
}

// Passes fresh colours to the actions, which store theirs. Destinations read the current colours
// when they paint and need no call here.
void VelmorSidebar::applyLook() {
    const auto &c = kit::colors();
    if (theme_) {
        showThemeAction(*static_cast<IconAction *>(theme_), dark_, c.textSecondary);
    }
    if (signOut_) {
        static_cast<IconAction *>(signOut_)->setGlyph(Icon::logout, c.error);
    }
    update();
}

} // namespace velmor
