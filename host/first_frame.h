#pragma once

#include <QObject>
#include <QWidget>

#include <cstdio>
#include <functional>

namespace velmor::host {

// For the cold-start benchmark: once the watched window has painted its first frame (the first
// paint of any of its widgets: the window itself gets none while an opaque page covers it),
// writes "first-frame <steady clock in ns>" as one line to `out`. The program installs it only
// when VELMORVPN_REPORT_FIRST_FRAME=1.
class FirstFrameReporter : public QObject {
    Q_OBJECT
public:
    FirstFrameReporter(QWidget *window, std::FILE *out);
    // Calls `onFrame` once instead, at the same moment (the program loads the client library then).
    FirstFrameReporter(QWidget *window, std::function<void()> onFrame);

    static constexpr const char *kEnvironmentVariable = "VELMORVPN_REPORT_FIRST_FRAME";

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *window_;
    std::function<void()> onFrame_;
    bool painted_ = false;
};

} // namespace velmor::host
