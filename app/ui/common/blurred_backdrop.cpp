/*
 * Paints a still, blurred picture of a window's contents with the scrim colour over it. under()
 * finds the scrim and the surface through the overlay's parents. capture() renders the surface's
 * children into an image when the backdrop is built and again when the scrim is resized, so
 * paintEvent() only has to stretch the stored image.
 */
#include "ui/common/blurred_backdrop.h"

#include "ui/common/kit_style.h"

#include <QEvent>
#include <QPainter>

#include <algorithm>

namespace velmor {

namespace {
const QLatin1String kScrim("overlayScrim");
} // namespace

BlurredBackdrop *BlurredBackdrop::under(QWidget *overlay, int blur) {
    QWidget *scrim = overlay->parentWidget();
    if (!scrim || scrim->objectName() != kScrim || !scrim->parentWidget()) {
        return nullptr;
    }
    auto *backdrop = new BlurredBackdrop(scrim, scrim->parentWidget(), blur);
    overlay->raise();
    return backdrop;
}

BlurredBackdrop::BlurredBackdrop(QWidget *scrim, QWidget *surface, int blur)
    : QWidget(scrim),
      scrim_(scrim),
      surface_(surface),
      blur_(std::max(1, blur)) {
    setObjectName(QStringLiteral("overlayBackdrop"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    scrim->installEventFilter(this);
    setGeometry(scrim->rect());
    capture();
    lower();
    show();
}

bool BlurredBackdrop::eventFilter(QObject *watched, QEvent *event) {
    if (watched == scrim_ && event->type() == QEvent::Resize) {
        setGeometry(scrim_->rect());
        capture();
    }
    // The event is never consumed, because the scrim still has to handle its own resize.
    return false;
}

void BlurredBackdrop::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!blurred_.isNull()) {
        painter.drawImage(rect(), blurred_);
    }
    painter.fillRect(rect(), kit::colors().scrim);
}

// The window's pages, banners and toasts, without the overlays' scrims.
void BlurredBackdrop::capture() {
    if (!surface_ || surface_->width() <= 0 || surface_->height() <= 0) {
        return;
    }
    QImage shot(surface_->size(), QImage::Format_ARGB32_Premultiplied);
    shot.fill(kit::colors().background);
    {
        QPainter painter(&shot);
        for (QWidget *child : surface_->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
            // Skipping scrims also keeps this backdrop, which is a scrim's child, out of its own
            // picture.
            if (child->isVisible() && child->objectName() != kScrim) {
                child->render(&painter, child->pos(), QRegion(), QWidget::DrawChildren);
            }
        }
    }
    // A surface of 1200 by 8 with a blur of 12 shrinks to 100 by 1: the division gives 0 for the
    // height, and the floor of 1 keeps the small image from being empty.
    const QSize small(std::max(1, shot.width() / blur_), std::max(1, shot.height() / blur_));
    blurred_ = shot.scaled(small, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                   .scaled(shot.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    update();
}

} // namespace velmor
