/*
 * Paints the widget's captured pixmap with the opacity, scale and offset last given to setLook,
 * which asks for a repaint on every call.
 */
#include "ui/common/entrance_effect.h"

#include <QPainter>

namespace velmor {

void EntranceEffect::setLook(qreal opacity, qreal scale, QPointF offset) {
    opacity_ = opacity;
    scale_ = scale;
    offset_ = offset;
    update();
}

void EntranceEffect::draw(QPainter *painter) {
    QPoint at;
    const QPixmap pixmap = sourcePixmap(Qt::LogicalCoordinates, &at);
    const QPointF centre = QRectF(at, pixmap.deviceIndependentSize()).center();
    painter->save();
    painter->setOpacity(opacity_);
    if (scale_ != 1) {
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
    }
    // Transforms apply in reverse order: the centre moves to the origin, is scaled there, then
    // returns with the offset added.
    painter->translate(centre + offset_);
    painter->scale(scale_, scale_);
    painter->translate(-centre);
    painter->drawPixmap(at, pixmap);
    painter->restore();
}

} // namespace velmor
