#pragma once

#include "design/metrics.h"

#include <QPointer>
#include <QString>
#include <QVariantAnimation>
#include <QWidget>

#include <chrono>
#include <functional>

namespace velmor {

// A value between 0 and 1 that eases toward its target over `duration` with an ease-out cubic
// curve, repainting its widget (or running `onStep`) on each step; at once while motion is off.
class Eased final {
public:
    // `name` names each animation it runs, so a test can drive one by hand.
    Eased(QWidget &widget, std::chrono::milliseconds duration, std::function<void()> onStep = {}, QString name = {})
        : widget_(widget),
          duration_(duration),
          onStep_(std::move(onStep)),
          name_(std::move(name)) {}
    ~Eased() { delete animation_; }
    Eased(const Eased &) = delete;
    Eased &operator=(const Eased &) = delete;

    void setTarget(double target, std::function<void()> done = {}) {
        if (animation_) {
            animation_->stop();
            delete animation_;
        }
        const auto duration = design::motionDuration(duration_);
        if (duration.count() <= 0 || value_ == target) {
            value_ = target;
            step();
            if (done) {
                done();
            }
            return;
        }
        animation_ = new QVariantAnimation(&widget_);
        animation_->setObjectName(name_);
        animation_->setDuration(int(duration.count()));
        animation_->setEasingCurve(QEasingCurve::OutCubic);
        animation_->setStartValue(value_);
        animation_->setEndValue(target);
        QObject::connect(animation_, &QVariantAnimation::valueChanged, &widget_, [this](const QVariant &value) {
            value_ = value.toDouble();
            step();
        });
        if (done) {
            QObject::connect(animation_, &QVariantAnimation::finished, &widget_, std::move(done));
        }
        animation_->start();
    }
    double value() const { return value_; }

private:
    void step() {
        if (onStep_) {
            onStep_();
        }
        widget_.update();
    }

    QWidget &widget_;
    std::chrono::milliseconds duration_;
    std::function<void()> onStep_;
    QString name_;
    QPointer<QVariantAnimation> animation_;
    double value_ = 0;
};

} // namespace velmor
