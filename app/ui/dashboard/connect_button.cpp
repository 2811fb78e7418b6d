#include "ui/dashboard/connect_button.h"

#include "design/icons.h"
#include "design/metrics.h"
#include "l10n/app_localizations.h"
#include "ui/common/arrow_keys.h"
#include "ui/common/focus_ring.h"
#include "ui/common/keyboard_highlight.h"
#include "ui/common/kit_style.h"
#include "ui/main/velmor_sidebar.h"

#include <QEasingCurve>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QVariantAnimation>

#include <cmath>

namespace velmor {

namespace {

constexpr qreal kDisconnectedRingOpacity = 0.8;
constexpr qreal kDisconnectedFillOpacity = 0.96;
constexpr qreal kProgressFillOpacity = 0.15;
constexpr qreal kPressedScale = 0.95;
constexpr int kLabelSize = 14;
constexpr qreal kLabelSpacing = 1;
constexpr int kIconLabelGap = 6;
// The focus ring stands this far outside the button.
constexpr int kFocusGap = 9;
// The connected glow and the amber pulse at full strength.
constexpr QRgb kConnectedGlow = 0x4000C853;
constexpr int kConnectedGlowBlur = 28;
constexpr int kPulseGlowAlpha = 0x4D;
constexpr int kPulseGlowBlur = 8;
constexpr int kGlowSpread = 4;
// Room around the circle for the widest glow and the focus ring.
constexpr int kMargin = kConnectedGlowBlur + kGlowSpread;

bool isActivation(const QKeyEvent &event) {
    return kit::isActivationKey(event.key());
}

} // namespace

ConnectButtonLook connectButtonLook(VpnConnectionStatus status, const design::ThemeColors &c) {
    const AppLocalizations &t = *AppLocalizations::of();
    ConnectButtonLook look;
    look.glow = QColor(Qt::transparent);
    switch (status) {
    case VpnConnectionStatus::disconnected:
        look.label = t.connectButtonConnect();
        look.ring = design::ThemeColors::withOpacity(c.primary, kDisconnectedRingOpacity);
        look.fill = design::ThemeColors::withOpacity(c.surface, kDisconnectedFillOpacity);
        look.foreground = c.textPrimary;
        break;
    case VpnConnectionStatus::connecting:
    case VpnConnectionStatus::disconnecting:
        look.label = status == VpnConnectionStatus::connecting ? t.connectButtonCancel() : t.connectButtonDisconnecting();
        look.ring = c.inProgress;
        look.fill = design::ThemeColors::withOpacity(c.inProgress, kProgressFillOpacity);
        look.foreground = c.inProgress;
        look.glow = c.inProgress;
        look.glow.setAlpha(kPulseGlowAlpha);
        look.glowBlur = kPulseGlowBlur;
        look.glowSpread = kGlowSpread;
        look.pulse = true;
        break;
    case VpnConnectionStatus::connected:
        look.label = t.connectButtonDisconnect();
        look.ring = c.protectedState;
        look.fill = c.protectedState;
        look.foreground = QColor(Qt::white);
        look.glow = QColor::fromRgba(kConnectedGlow);
        look.glowBlur = kConnectedGlowBlur;
        look.glowSpread = kGlowSpread;
        break;
    }
    return look;
}

ConnectButton::ConnectButton(std::function<void()> pressAction, std::function<void()> focusDown, QWidget *parent)
    : QAbstractButton(parent), pressAction_(std::move(pressAction)), focusDown_(std::move(focusDown)) {
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    pulse_ = new QVariantAnimation(this);
    pulse_->setStartValue(0.0);
    pulse_->setEndValue(1.0);
    // Forward and back, 2 s each way.
    pulse_->setDuration(int(2 * design::Motion::pulse.count()));
    pulse_->setLoopCount(-1);
    connect(pulse_, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        const qreal progress = value.toReal();
        const qreal way = progress < 0.5 ? progress * 2 : (1 - progress) * 2;
        glowStrength_ = QEasingCurve(QEasingCurve::InOutCubic).valueForProgress(way);
        update();
    });
    connect(this, &QAbstractButton::clicked, this, [this] { activate(); });
    connect(&KeyboardHighlight::instance(), &KeyboardHighlight::modeChanged, this, [this] { update(); });
    refresh();
}

void ConnectButton::setStatus(VpnConnectionStatus status) {
    if (status == status_) {
        return;
    }
    status_ = status;
    refresh();
}

bool ConnectButton::pulsing() const { return pulse_->state() == QAbstractAnimation::Running; }

bool ConnectButton::focusRingShown() const { return hasFocus() && KeyboardHighlight::instance().keyboardMode(); }

QSize ConnectButton::sizeHint() const { return {kDiameter + 2 * kMargin, kDiameter + 2 * kMargin}; }

QSize ConnectButton::minimumSizeHint() const { return sizeHint(); }

bool ConnectButton::hitButton(const QPoint &pos) const {
    const QPointF centre = QRectF(rect()).center();
    return std::hypot(pos.x() - centre.x(), pos.y() - centre.y()) <= kDiameter / 2.0;
}

void ConnectButton::activate() {
    if (!ready_ || status_ == VpnConnectionStatus::disconnecting) {
        return;
    }
    ready_ = false;
    // The timer goes with the button, so a button that is gone does nothing.
    readyAgain_ = runtime::Scheduler::instance().schedule(kDebounce, [this] { ready_ = true; });
    if (pressAction_) {
        pressAction_();
    }
}

void ConnectButton::keyPressEvent(QKeyEvent *event) {
    if (isActivation(*event)) {
        event->accept();
        if (!event->isAutoRepeat()) {
            activate();
        }
        return;
    }
    const int key = event->key();
    if (key == Qt::Key_Up) {
        event->accept();
        VelmorHeader::focusThemeToggle();
        return;
    }
    if (key == startArrowKey(layoutDirection())) {
        event->accept();
        VelmorSidebar::focusDashboard();
        return;
    }
    if (key == Qt::Key_Down || key == endArrowKey(layoutDirection())) {
        event->accept();
        if (focusDown_) {
            focusDown_();
        }
        return;
    }
    QWidget::keyPressEvent(event);
}

void ConnectButton::keyReleaseEvent(QKeyEvent *event) {
    if (isActivation(*event)) {
        event->accept();
        return;
    }
    QWidget::keyReleaseEvent(event);
}

void ConnectButton::mousePressEvent(QMouseEvent *event) {
    if (status_ == VpnConnectionStatus::disconnecting) {
        event->accept();
        return;
    }
    QAbstractButton::mousePressEvent(event);
    pressed_ = isDown();
    update();
}

void ConnectButton::mouseReleaseEvent(QMouseEvent *event) {
    pressed_ = false;
    QAbstractButton::mouseReleaseEvent(event);
    update();
}

void ConnectButton::focusInEvent(QFocusEvent *event) {
    QAbstractButton::focusInEvent(event);
    update();
}

void ConnectButton::focusOutEvent(QFocusEvent *event) {
    QAbstractButton::focusOutEvent(event);
    pressed_ = false;
    update();
}

void ConnectButton::changeEvent(QEvent *event) {
    if (kit::isLookChange(event) || kit::isLanguageChange(event)) {
        refresh();
    }
    QAbstractButton::changeEvent(event);
}

void ConnectButton::refresh() {
    const ConnectButtonLook look = connectButtonLook(status_, kit::colors());
    setText(look.label);
    setCursor(status_ == VpnConnectionStatus::disconnecting ? Qt::ArrowCursor : Qt::PointingHandCursor);
    alignPulse();
    update();
}

void ConnectButton::alignPulse() {
    const bool wanted = connectButtonLook(status_, kit::colors()).pulse;
    // With motion off (reduced motion) the amber glow stays at full strength.
    if (wanted && design::motionEnabled()) {
        if (pulse_->state() != QAbstractAnimation::Running) {
            pulse_->start();
        }
        return;
    }
    pulse_->stop();
    pulse_->setCurrentTime(0);
    glowStrength_ = wanted ? 1 : 0;
}

void ConnectButton::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ConnectButtonLook look = connectButtonLook(status_, kit::colors());
    const QPointF centre = QRectF(rect()).center();
    const qreal scale = pressed_ ? kPressedScale : 1.0;
    const qreal radius = kDiameter / 2.0 * scale;

    // The glow: the colour over the spread, fading out over the blur.
    const qreal strength = look.pulse ? glowStrength_ : (look.glow.alpha() > 0 ? 1.0 : 0.0);
    if (strength > 0) {
        const qreal spread = look.glowSpread * strength;
        const qreal blur = look.glowBlur * strength;
        const qreal outer = radius + spread + blur;
        QColor colour = look.glow;
        colour.setAlphaF(colour.alphaF() * strength);
        QRadialGradient gradient(centre, outer);
        gradient.setColorAt(0, colour);
        gradient.setColorAt((radius + spread) / outer, colour);
        QColor clear = colour;
        clear.setAlpha(0);
        gradient.setColorAt(1, clear);
        painter.setPen(Qt::NoPen);
        painter.setBrush(gradient);
        painter.drawEllipse(centre, outer, outer);
    }

    // The circle with its ring inside the edge.
    const qreal ring = design::Stroke::statusRing;
    painter.setPen(Qt::NoPen);
    painter.setBrush(kit::colors().background);
    painter.drawEllipse(centre, radius, radius);
    painter.setBrush(look.fill);
    painter.drawEllipse(centre, radius, radius);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(look.ring, ring));
    painter.drawEllipse(centre, radius - ring / 2, radius - ring / 2);

    // The power icon over the label.
    QFont font = kit::brandFont(kLabelSize, design::FontWeight::bold, kLabelSpacing);
    font.setPixelSize(std::max(1, int(std::lround(kLabelSize * scale))));
    const QFontMetrics metrics(font);
    const int icon = int(std::lround(design::IconSize::power * scale));
    const int total = icon + kIconLabelGap + metrics.height();
    const QRectF iconBox(centre.x() - icon / 2.0, centre.y() - total / 2.0, icon, icon);
    painter.drawPixmap(iconBox.toRect(), design::iconPixmap(design::Icon::power, icon, look.foreground,
                                                            layoutDirection(), devicePixelRatioF()));
    painter.setFont(font);
    painter.setPen(look.foreground);
    const qreal labelTop = iconBox.bottom() + kIconLabelGap;
    // Twice the line's height: a script drawn by a fallback face may reach below the brand face's.
    const QRectF labelBox(centre.x() - radius + ring, labelTop, 2 * (radius - ring), 2 * metrics.height());
    painter.drawText(labelBox, Qt::AlignHCenter | Qt::AlignTop,
                     metrics.elidedText(text(), Qt::ElideRight, int(labelBox.width())));

    if (focusRingShown()) {
        const qreal at = kDiameter / 2.0 + kFocusGap + design::Stroke::focusRing / 2.0;
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(TvFocusRing::colorOf(), design::Stroke::focusRing));
        painter.drawEllipse(centre, at, at);
    }
}

} // namespace velmor
