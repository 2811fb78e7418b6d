#pragma once

#include <QGraphicsEffect>
#include <QPointF>

namespace velmor {

// Draws a widget faded, scaled about its centre and moved, its geometry untouched (so its layout
// can go on placing it while the widget enters).
class EntranceEffect final : public QGraphicsEffect {
    Q_OBJECT
public:
    using QGraphicsEffect::QGraphicsEffect;

    // Faded and shifted sideways.
    void setLook(qreal opacity, int shift) { setLook(opacity, 1, QPointF(shift, 0)); }
    void setLook(qreal opacity, qreal scale, QPointF offset);
    qreal opacity() const { return opacity_; }
    qreal scale() const { return scale_; }
    QPointF offset() const { return offset_; }
    int shift() const { return int(offset_.x()); }

protected:
    void draw(QPainter *painter) override;

private:
    qreal opacity_ = 1;
    qreal scale_ = 1;
    QPointF offset_;
};

} // namespace velmor
