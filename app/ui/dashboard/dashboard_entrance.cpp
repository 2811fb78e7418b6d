#include "ui/dashboard/dashboard_entrance.h"

#include "design/metrics.h"

#include <QPainter>
#include <QPauseAnimation>
#include <QPointer>
#include <QSequentialAnimationGroup>
#include <QVariantAnimation>
#include <QWidget>

namespace velmor {

namespace {
const QString kEntranceName = QStringLiteral("dashboardEntrance");
} // namespace

void playEntrance(QWidget *part, const DashboardEntrance &entrance) {
    delete part->findChild<QSequentialAnimationGroup *>(kEntranceName, Qt::FindDirectChildrenOnly);
    const auto duration = design::motionDuration(entrance.duration);
    if (duration.count() <= 0) {
        if (qobject_cast<DashboardEntranceLook *>(part->graphicsEffect())) {
            part->setGraphicsEffect(nullptr);
        }
        return;
    }
    // The part may put an effect of its own in place meanwhile (a focus glow); then that one
    // stays and the entrance only runs out.
    const QPointer<DashboardEntranceLook> look = new DashboardEntranceLook(part);
    part->setGraphicsEffect(look);
    const auto follow = [look, entrance](qreal t) {
        if (look) {
            look->setLook(t, entrance.scaleFrom + (1 - entrance.scaleFrom) * t, (1 - t) * entrance.rise);
        }
    };
    follow(0);
    auto *group = new QSequentialAnimationGroup(part);
    group->setObjectName(kEntranceName);
    group->addPause(int(entrance.delay.count()));
    auto *fade = new QVariantAnimation(group);
    fade->setDuration(int(duration.count()));
    fade->setEasingCurve(QEasingCurve::OutCubic);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    group->addAnimation(fade);
    QObject::connect(fade, &QVariantAnimation::valueChanged, part, [follow](const QVariant &value) {
        follow(value.toReal());
    });
    QObject::connect(group, &QAbstractAnimation::finished, part, [part, look] {
        if (look && part->graphicsEffect() == look) {
            part->setGraphicsEffect(nullptr);
        }
    });
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

void DashboardEntranceLook::setLook(qreal opacity, qreal scale, qreal drop) {
    opacity_ = opacity;
    scale_ = scale;
    drop_ = drop;
    update();
}

void DashboardEntranceLook::draw(QPainter *painter) {
    QPoint offset;
    const QPixmap pixmap = sourcePixmap(Qt::LogicalCoordinates, &offset);
    const QRectF box(offset, pixmap.deviceIndependentSize());
    painter->save();
    painter->setOpacity(opacity_);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->translate(box.center() + QPointF(0, drop_));
    painter->scale(scale_, scale_);
    painter->translate(-box.center());
    painter->drawPixmap(offset, pixmap);
    painter->restore();
}

} // namespace velmor
