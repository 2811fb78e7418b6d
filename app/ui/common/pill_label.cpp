/*
 * Paints a rounded box and lets QLabel draw its centred plain text on top. The setters store the
 * box's colours or adjust the label's own margins and height, and paintEvent reads them at each
 * repaint.
 */
#include "ui/common/pill_label.h"

#include "design/metrics.h"
#include "ui/common/kit_style.h"

#include <QPainter>

namespace velmor {

PillLabel::PillLabel(QWidget *parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignCenter);
    setPadding(design::Spacing::s, design::Spacing::xxs / 2);
}

void PillLabel::setColours(const QColor &text, const QColor &fill, const QColor &border, qreal borderWidth) {
    kit::setTextColour(*this, text);
    fill_ = fill;
    border_ = border;
    borderWidth_ = borderWidth;
    update();
}

void PillLabel::setPadding(int horizontal, int vertical) {
    setContentsMargins(horizontal, vertical, horizontal, vertical);
}

void PillLabel::setMinimumPillHeight(int height) {
    setMinimumHeight(height);
}

void PillLabel::paintEvent(QPaintEvent *event) {
    {
        // The inner scope ends this painter before QLabel opens its own on the same widget.
        QPainter painter(this);
        // The radius follows the current height, so a taller pill stays fully rounded.
        kit::paintBox(painter, QRectF(rect()), design::Radius::pill(height()), fill_, border_, borderWidth_);
    }
    QLabel::paintEvent(event);
}

} // namespace velmor
