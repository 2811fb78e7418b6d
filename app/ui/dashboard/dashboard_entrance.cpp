/*
 * Brings a widget in by driving an EntranceEffect from a pause followed by a fade. The animation
 * group is a child of the widget and is found again by its name, which is how a second call
 * replaces a running entrance.
 */
#include "ui/dashboard/dashboard_entrance.h"

#include "design/metrics.h"
#include "ui/common/entrance_effect.h"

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
        // Only an entrance's effect is taken off; one the part set itself stays.
        if (qobject_cast<EntranceEffect *>(part->graphicsEffect())) {
            part->setGraphicsEffect(nullptr);
        }
        return;
    }
    // The part may put an effect of its own in place meanwhile (a focus glow); then that one
    // stays and the entrance only runs out.
    const QPointer<EntranceEffect> look = new EntranceEffect(part);
    part->setGraphicsEffect(look);
    // With scaleFrom 0.9 and rise 24, t = 0.5 gives a scale of 0.95 and an offset of 12 pixels.
    const auto follow = [look, entrance](qreal t) {
        if (look) {
            look->setLook(t, entrance.scaleFrom + (1 - entrance.scaleFrom) * t, QPointF(0, (1 - t) * entrance.rise));
        }
    };
    // The starting look is set before the delay, or the part would show in full during the pause
    // and then vanish.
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
    QObject::connect(fade, &QVariantAnimation::valueChanged, part,
                     [follow](const QVariant &value) { follow(value.toReal()); });
    QObject::connect(group, &QAbstractAnimation::finished, part, [part, look] {
        if (look && part->graphicsEffect() == look) {
            part->setGraphicsEffect(nullptr);
        }
    });
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

} // namespace velmor
