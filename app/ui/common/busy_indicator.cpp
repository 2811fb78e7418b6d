/*
 * Draws an arc whose start angle is driven by an endlessly looping animation. Showing the widget
 * starts the animation and hiding it stops it, so nothing repaints while it is out of sight. When
 * the parent is a button, construction and setVisible() also keep that button's busy state in
 * step.
 */
#include "ui/common/busy_indicator.h"

#include "design/metrics.h"
#include "design/theme.h"
#include "ui/common/kit_style.h"

#include <QAbstractButton>
#include <QPainter>
#include <QVariantAnimation>

namespace velmor {

namespace {

// The arc's length, in sixteenths of a degree as QPainter counts them: three quarters of a turn.
constexpr int kArcSpan = 270 * 16;
constexpr qreal kFullTurn = 360;

} // namespace

BusyIndicator::BusyIndicator(int diameter, int stroke, QWidget *parent)
    : BusyIndicator(diameter, stroke, QColor(), parent) {}

BusyIndicator::BusyIndicator(int diameter, int stroke, QColor colour, QWidget *parent)
    : QProgressBar(parent),
      diameter_(diameter),
      stroke_(stroke),
      colour_(std::move(colour)) {
    setRange(0, 0);
    setTextVisible(false);
    setFixedSize(diameter, diameter);
    // The button turns busy at construction, before the indicator is first shown; a later
    // setVisible(false) clears it.
    if (auto *button = qobject_cast<QAbstractButton *>(parent)) {
        design::setButtonBusy(*button, true);
    }
}

void BusyIndicator::setColour(QColor colour) {
    colour_ = std::move(colour);
    update();
}

void BusyIndicator::setVisible(bool visible) {
    QProgressBar::setVisible(visible);
    if (auto *button = qobject_cast<QAbstractButton *>(parentWidget())) {
        design::setButtonBusy(*button, visible);
    }
}

QSize BusyIndicator::sizeHint() const {
    return {diameter_, diameter_};
}

QSize BusyIndicator::minimumSizeHint() const {
    return sizeHint();
}

bool BusyIndicator::isTurning() const {
    return turn_ && turn_->state() == QAbstractAnimation::Running;
}

void BusyIndicator::showEvent(QShowEvent *event) {
    QProgressBar::showEvent(event);
    const auto duration = design::motionDuration(design::Motion::spinnerTurn);
    // With no duration the animation is not started, and the arc is painted at the angle it last
    // had.
    if (duration.count() <= 0) {
        return;
    }
    if (!turn_) {
        turn_ = new QVariantAnimation(this);
        turn_->setStartValue(0.0);
        turn_->setEndValue(kFullTurn);
        turn_->setLoopCount(-1);
        connect(turn_, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
            angle_ = value.toReal();
            update();
        });
    }
    // The duration is read again at each show, so a changed motion setting takes effect the next
    // time the indicator appears.
    turn_->setDuration(int(duration.count()));
    turn_->start();
}

void BusyIndicator::hideEvent(QHideEvent *event) {
    if (turn_) {
        turn_->stop();
    }
    QProgressBar::hideEvent(event);
}

void BusyIndicator::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A pen is centred on its path: with a stroke of 4 the circle moves in by 2 on each side, and
    // the outer edge stays inside the widget.
    const qreal inset = stroke_ / 2.0;
    const QRectF circle = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    QPen pen(colour_.isValid() ? colour_ : kit::colors().accent, stroke_);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    // Qt counts angles anticlockwise; the arc turns clockwise.
    painter.drawArc(circle, int(-angle_ * 16), kArcSpan);
}

} // namespace velmor
