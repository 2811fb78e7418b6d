/*
 * Draws a round button whose colours, glow and label follow the VPN status, and runs an action on
 * a click or key press. Each status maps to a ConnectButtonLook; a status change stores the look
 * on screen as from_ and blends to the new one while progress_ goes from 0 to 1. Three animations
 * write glowStrength_, progress_ and scale_ and request a repaint, and paintEvent() reads these
 * fields. Mouse clicks and activation keys meet in activate(), which ignores presses that follow
 * too closely. With motion off, the fields are set straight to their end values.
 */
#include "ui/dashboard/connect_button.h"

#include "design/icons.h"
#include "design/metrics.h"
#include "design/motion_changes.h"
#include "l10n/app_localizations.h"
#include "ui/common/arrow_keys.h"
#include "ui/common/focus_ring.h"
#include "ui/common/keyboard_highlight.h"
#include "ui/common/kit_accessibility.h"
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

// `t` is not clamped. The InOutCubic curve behind progress_ stays within 0 to 1, so the mixed
// colour channels remain valid for fromRgbF().
qreal mixValue(qreal from, qreal to, qreal t) {
    return from + (to - from) * t;
}

QColor mixColour(const QColor &from, const QColor &to, qreal t) {
    return QColor::fromRgbF(float(mixValue(from.redF(), to.redF(), t)), float(mixValue(from.greenF(), to.greenF(), t)),
                            float(mixValue(from.blueF(), to.blueF(), t)),
                            float(mixValue(from.alphaF(), to.alphaF(), t)));
}

// A glow that is not there has no colour of its own: it fades in or out in the other's.
QColor mixGlow(QColor from, QColor to, qreal t) {
    // Qt::transparent is black with zero alpha, so a plain blend would darken the glow on its way.
    // With this, amber fading out at t = 0.5 keeps its hue and has about half of its alpha of 77.
    if (from.alpha() == 0) {
        from = QColor(to.red(), to.green(), to.blue(), 0);
    }
    if (to.alpha() == 0) {
        to = QColor(from.red(), from.green(), from.blue(), 0);
    }
    return mixColour(from, to, t);
}

} // namespace

ConnectButtonLook connectButtonLook(VpnConnectionStatus status, const design::ThemeColors &c) {
    const AppLocalizations &t = *AppLocalizations::of();
    ConnectButtonLook look;
    // A status that sets no glow keeps this, and paintEvent() skips a glow whose alpha is 0.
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
        look.label =
            status == VpnConnectionStatus::connecting ? t.connectButtonCancel() : t.connectButtonDisconnecting();
        look.ring = c.inProgress;
        look.fill = design::ThemeColors::withOpacity(c.inProgress, kProgressFillOpacity);
        look.foreground = c.inProgress;
        look.glow = c.inProgress;
        look.glow.setAlpha(kPulseGlowAlpha);
        look.glowBlur = kPulseGlowBlur;
        look.glowSpread = kGlowSpread;
        // Makes alignPulse() run the pulse and currentLook() scale the glow by its strength.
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

ConnectButtonLook mixConnectButtonLooks(const ConnectButtonLook &from, const ConnectButtonLook &to, qreal t) {
    // Starting from `to` makes the label and the pulse flag switch at once; only the colours and
    // glow sizes are blended.
    ConnectButtonLook look = to;
    look.ring = mixColour(from.ring, to.ring, t);
    look.fill = mixColour(from.fill, to.fill, t);
    look.foreground = mixColour(from.foreground, to.foreground, t);
    look.glow = mixGlow(from.glow, to.glow, t);
    look.glowBlur = mixValue(from.glowBlur, to.glowBlur, t);
    look.glowSpread = mixValue(from.glowSpread, to.glowSpread, t);
    return look;
}

ConnectButton::ConnectButton(std::function<void()> pressAction, std::function<void()> focusDown, QWidget *parent)
    : QAbstractButton(parent),
      pressAction_(std::move(pressAction)),
      focusDown_(std::move(focusDown)),
      focusFade_(*this, design::Motion::focusFade, {}, QStringLiteral("connectButtonFocusFade")) {
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    makeAccessibleLeaf(*this);
    pulse_ = new QVariantAnimation(this);
    pulse_->setStartValue(0.0);
    pulse_->setEndValue(1.0);
    // Forward and back, 2 s each way.
    pulse_->setDuration(int(2 * design::Motion::pulse.count()));
    // Repeats until stopped; alignPulse() decides when that is.
    pulse_->setLoopCount(-1);
    connect(pulse_, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        const qreal progress = value.toReal();
        // Folds one run into a way up and a way down: 0.25 gives 0.5, 0.5 gives 1 and 0.75 gives
        // 0.5 again. Easing comes after the fold, so the glow slows down at both its brightest and
        // its faintest.
        const qreal way = progress < 0.5 ? progress * 2 : (1 - progress) * 2;
        glowStrength_ = QEasingCurve(QEasingCurve::InOutCubic).valueForProgress(way);
        update();
    });
    transition_ = new QVariantAnimation(this);
    transition_->setObjectName(QStringLiteral("connectButtonTransition"));
    transition_->setStartValue(0.0);
    transition_->setEndValue(1.0);
    transition_->setEasingCurve(QEasingCurve::InOutCubic);
    connect(transition_, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        progress_ = value.toReal();
        update();
    });
    press_ = new QVariantAnimation(this);
    press_->setObjectName(QStringLiteral("connectButtonPress"));
    // No start or end value yet: showPressed() sets them for each run, from the scale the button
    // has at that moment.
    press_->setEasingCurve(QEasingCurve::OutCubic);
    connect(press_, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        scale_ = value.toReal();
        update();
    });
    connect(this, &QAbstractButton::clicked, this, [this] { activate(); });
    connect(&KeyboardHighlight::instance(), &KeyboardHighlight::modeChanged, this, [this] { followFocus(); });
    // The desktop can turn animations off or on at any time: running motion ends where it was
    // going, and the pulse stops or starts.
    connect(&design::MotionChanges::instance(), &design::MotionChanges::changed, this, [this](bool enabled) {
        if (!enabled) {
            // Stopping an animation does not move it to its end value, so the fields it drives are
            // set by hand.
            transition_->stop();
            progress_ = 1;
            press_->stop();
            scale_ = pressed_ ? kPressedScale : 1;
        }
        alignPulse();
        update();
    });
    // Must follow the creation of pulse_, which it uses. It is also what sets the first label, as
    // setStatus() returns early when given the status the button already has.
    refresh();
}

void ConnectButton::setStatus(VpnConnectionStatus status) {
    if (status == status_) {
        return;
    }
    // Taken before status_ changes, because shownLook() is derived from it. If a blend is still
    // running, its half-mixed look becomes the new start, so the colours do not jump.
    const ConnectButtonLook before = shownLook();
    status_ = status;
    transition_->stop();
    const auto duration = design::motionDuration(design::Motion::stateChange);
    // Without a duration there is nothing to blend, and progress_ = 1 makes shownLook() ignore
    // from_.
    if (duration.count() > 0) {
        from_ = before;
        progress_ = 0;
        transition_->setDuration(int(duration.count()));
        transition_->start();
    } else {
        progress_ = 1;
    }
    refresh();
}

ConnectButtonLook ConnectButton::currentLook() const {
    ConnectButtonLook look = connectButtonLook(status_, kit::colors());
    if (look.pulse) {
        // At strength 0.5 the amber glow has half its alpha, a blur of 4 instead of 8 and a spread
        // of 2 instead of 4.
        look.glow.setAlphaF(look.glow.alphaF() * float(glowStrength_));
        look.glowBlur *= glowStrength_;
        look.glowSpread *= glowStrength_;
    }
    return look;
}

ConnectButtonLook ConnectButton::shownLook() const {
    const ConnectButtonLook now = currentLook();
    // The target is worked out afresh on each call, so the pulse and a theme switch show up even
    // in the middle of a blend.
    return progress_ >= 1 ? now : mixConnectButtonLooks(from_, now, progress_);
}

void ConnectButton::showPressed(bool pressed) {
    pressed_ = pressed;
    const qreal target = pressed ? kPressedScale : 1;
    press_->stop();
    const auto duration = design::motionDuration(design::Motion::press);
    // Also the way out when there is nothing to animate, as when focus leaves a button that was
    // not pressed.
    if (duration.count() <= 0 || scale_ == target) {
        scale_ = target;
        update();
        return;
    }
    press_->setDuration(int(duration.count()));
    // Starts from the current scale, so a release during the shrinking turns back from there.
    press_->setStartValue(scale_);
    press_->setEndValue(target);
    press_->start();
}

bool ConnectButton::pulsing() const {
    return pulse_->state() == QAbstractAnimation::Running;
}

bool ConnectButton::focusRingShown() const {
    return hasFocus() && KeyboardHighlight::instance().keyboardMode();
}

QSize ConnectButton::sizeHint() const {
    // The margin is 28 + 4 = 32 px on each side, so the widget is 64 px wider and taller than the
    // circle.
    return {kDiameter + 2 * kMargin, kDiameter + 2 * kMargin};
}

QSize ConnectButton::minimumSizeHint() const {
    return sizeHint();
}

bool ConnectButton::hitButton(const QPoint &pos) const {
    const QPointF centre = QRectF(rect()).center();
    // Only the circle reacts, not the glow margin or the corners. The full diameter counts even
    // while the button is drawn smaller, so a press near the edge does not slip off as it shrinks.
    return std::hypot(pos.x() - centre.x(), pos.y() - centre.y()) <= kDiameter / 2.0;
}

void ConnectButton::activate() {
    if (!ready_ || status_ == VpnConnectionStatus::disconnecting) {
        return;
    }
    // Cleared before the action runs, so a second press, even one made from within the action, is
    // dropped until the timer sets it again.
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
        // A held key is swallowed without acting again, so it cannot toggle the connection
        // repeatedly.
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
    // Which arrow points to the sidebar depends on the layout direction, so the test is made
    // against the current one and not a fixed key.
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
    // Goes past QAbstractButton on purpose of the key handling above: its own arrow-key focus
    // moves and Space click would otherwise apply to what is left.
    QWidget::keyPressEvent(event);
}

void ConnectButton::keyReleaseEvent(QKeyEvent *event) {
    if (isActivation(*event)) {
        // The press was not given to QAbstractButton, so its release is kept from it too.
        event->accept();
        return;
    }
    QWidget::keyReleaseEvent(event);
}

void ConnectButton::mousePressEvent(QMouseEvent *event) {
    if (status_ == VpnConnectionStatus::disconnecting) {
        // Accepted so that the refused press does not travel on to the parent widget.
        event->accept();
        return;
    }
    QAbstractButton::mousePressEvent(event);
    // The base class sets isDown() only for a left press inside hitButton(), so other presses do
    // not shrink the circle.
    showPressed(isDown());
}

void ConnectButton::mouseReleaseEvent(QMouseEvent *event) {
    // Done before the base call, which emits clicked and so runs the action; after that the state
    // of the button may have changed.
    showPressed(false);
    QAbstractButton::mouseReleaseEvent(event);
}

void ConnectButton::focusInEvent(QFocusEvent *event) {
    QAbstractButton::focusInEvent(event);
    followFocus();
}

void ConnectButton::focusOutEvent(QFocusEvent *event) {
    QAbstractButton::focusOutEvent(event);
    // A press cut short by losing focus goes back to full size without waiting for a release.
    showPressed(false);
    followFocus();
}

void ConnectButton::followFocus() {
    focusFade_.setTarget(focusRingShown() ? 1 : 0);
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
    const bool refusing = status_ == VpnConnectionStatus::disconnecting;
    setCursor(refusing ? Qt::ArrowCursor : Qt::PointingHandCursor);
    // It keeps focus while it refuses, so it is announced as disabled rather than made so.
    setAccessibleInactive(*this, refusing);
    alignPulse();
    update();
}

void ConnectButton::alignPulse() {
    const bool wanted = connectButtonLook(status_, kit::colors()).pulse;
    // With motion off (reduced motion) the amber glow stays at full strength.
    if (wanted && design::motionEnabled()) {
        // A running pulse is left alone, so going from connecting to disconnecting does not
        // restart the glow.
        if (pulse_->state() != QAbstractAnimation::Running) {
            pulse_->start();
        }
        return;
    }
    pulse_->stop();
    // Rewinding can emit valueChanged, whose handler writes glowStrength_, so the final strength
    // is set after it.
    pulse_->setCurrentTime(0);
    glowStrength_ = wanted ? 1 : 0;
}

void ConnectButton::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ConnectButtonLook look = shownLook();
    const QPointF centre = QRectF(rect()).center();
    const qreal scale = scale_;
    const qreal radius = kDiameter / 2.0 * scale;

    // The glow: the colour over the spread, fading out over the blur.
    if (look.glow.alpha() > 0) {
        const qreal spread = look.glowSpread;
        const qreal blur = look.glowBlur;
        const qreal outer = radius + spread + blur;
        const QColor colour = look.glow;
        QRadialGradient gradient(centre, outer);
        gradient.setColorAt(0, colour);
        // Solid colour reaches to the end of the spread. For the connected glow around a radius of
        // 68, the outer radius is 68 + 4 + 28 = 100 and the fade starts at 0.72.
        gradient.setColorAt((radius + spread) / outer, colour);
        QColor clear = colour;
        // Keeps the red, green and blue of the glow, so the edge fades out without passing through
        // black.
        clear.setAlpha(0);
        gradient.setColorAt(1, clear);
        painter.setPen(Qt::NoPen);
        painter.setBrush(gradient);
        painter.drawEllipse(centre, outer, outer);
    }

    // The circle with its ring inside the edge.
    const qreal ring = design::Stroke::statusRing;
    painter.setPen(Qt::NoPen);
    // An opaque base under the fill, which is translucent in some statuses and would let the glow
    // show through.
    painter.setBrush(kit::colors().background);
    painter.drawEllipse(centre, radius, radius);
    painter.setBrush(look.fill);
    painter.drawEllipse(centre, radius, radius);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(look.ring, ring));
    // A pen is centred on its path, so moving the path in by half the width keeps the whole ring
    // inside the circle.
    painter.drawEllipse(centre, radius - ring / 2, radius - ring / 2);

    // The power icon over the label.
    QFont font = kit::brandFont(kLabelSize, design::FontWeight::bold, kLabelSpacing);
    // The text shrinks with the pressed circle; the floor of 1 keeps the size valid, as Qt rejects
    // a pixel size of 0.
    font.setPixelSize(std::max(1, int(std::lround(kLabelSize * scale))));
    const QFontMetrics metrics(font);
    const int icon = int(std::lround(design::IconSize::power * scale));
    // Icon, gap and label are centred as one block, so the icon alone sits above the middle.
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

    if (focusFade_.value() > 0) {
        // Measured from the unscaled diameter, so the focus ring stays in place while the pressed
        // circle shrinks inside it.
        const qreal at = kDiameter / 2.0 + kFocusGap + design::Stroke::focusRing / 2.0;
        QColor ring = TvFocusRing::colorOf();
        ring.setAlphaF(ring.alphaF() * float(focusFade_.value()));
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(ring, design::Stroke::focusRing));
        painter.drawEllipse(centre, at, at);
    }
}

} // namespace velmor
