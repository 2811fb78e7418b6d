/*
 * Paints a tinted logo pixmap scaled to fit a fixed square, working out the tint anew at each
 * paint, so a repaint is enough to follow a change of look.
 */
#include "ui/common/velmor_logo.h"

#include "design/theme.h"
#include "ui/common/kit_style.h"

#include <QEvent>
#include <QPainter>

namespace velmor {

VelmorLogo::VelmorLogo(int size, std::optional<QColor> colour, QWidget *parent)
    : QWidget(parent),
      size_(size),
      colour_(std::move(colour)) {
    setFixedSize(size, size);
}

QColor VelmorLogo::shownColour() const {
    if (colour_) {
        return *colour_;
    }
    const auto &dark = design::VelmorTheme::dark().colors;
    return kit::colors().dark ? dark.textPrimary : dark.accent;
}

void VelmorLogo::paintEvent(QPaintEvent *) {
    const QPixmap logo = design::logoPixmap(size_, shownColour());
    if (logo.isNull()) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Measured in logical pixels, so a high-density pixmap is not laid out too large. In a 20 px
    // square, a 40 by 20 pixmap becomes 20 by 10 and is drawn at y = 5.
    QSizeF shown = logo.deviceIndependentSize();
    shown.scale(QSizeF(size()), Qt::KeepAspectRatio);
    const QRectF box((width() - shown.width()) / 2, (height() - shown.height()) / 2, shown.width(), shown.height());
    painter.drawPixmap(box, logo, QRectF(logo.rect()));
}

void VelmorLogo::changeEvent(QEvent *event) {
    kit::followChange(event, [this] { update(); });
    QWidget::changeEvent(event);
}

} // namespace velmor
