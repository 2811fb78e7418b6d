#pragma once

#include <QObject>

namespace velmor::design {

// Announces each flip of motionEnabled() (design/metrics.h), whichever switch flipped it, so that
// motion that runs on its own (a pulse) can stop or start with it.
class MotionChanges : public QObject {
    Q_OBJECT
public:
    static MotionChanges &instance();

Q_SIGNALS:
    void changed(bool enabled);

private:
    MotionChanges() = default;
};

} // namespace velmor::design
