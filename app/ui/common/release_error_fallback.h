#pragma once

#include "analytics/crash_recorder.h"

#include <QLabel>
#include <QString>

#include <functional>

namespace velmor {

// Shown in place of a view that failed to build: "This section could not be loaded. Please try
// again." in the language in scope (English without one), centred, 16 pixels from every edge.
class ReleaseErrorFallback : public QLabel {
    Q_OBJECT
public:
    explicit ReleaseErrorFallback(QWidget *parent = nullptr);

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslate();
};

namespace build_failure {

// From now on a view whose build throws is printed and replaced by ReleaseErrorFallback;
// before, the failure reaches the caller.
void installFallback();
bool fallbackInstalled();
// Where failed builds are reported once error reporting runs (the framework-error hook); none
// at first.
void setFrameworkErrorHook(std::function<void(const FrameworkErrorDetails &)> hook);

// Builds a view with `build`, whose failure is handled as above. `what` names the view.
QWidget *guard(const std::function<QWidget *()> &build, const QString &what);

} // namespace build_failure

} // namespace velmor
