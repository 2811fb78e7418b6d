/*
 * Watches the application's events for the first paint inside one window, then runs a callback
 * once from the event loop. The constructor that takes a stream only supplies a callback that
 * prints the time.
 */
#include "first_frame.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

#include <chrono>

namespace velmor::host {

FirstFrameReporter::FirstFrameReporter(QWidget *window, std::FILE *out)
    : FirstFrameReporter(window, [out] {
          const auto now = std::chrono::steady_clock::now().time_since_epoch();
          std::fprintf(out, "first-frame %lld\n",
                       static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
          std::fflush(out);
      }) {}

FirstFrameReporter::FirstFrameReporter(QWidget *window, std::function<void()> onFrame)
    : QObject(window),
      window_(window),
      onFrame_(std::move(onFrame)) {
    // Set on the application, since a filter on the window would miss its children's paints; the
    // application object must exist by now.
    QCoreApplication::instance()->installEventFilter(this);
}

bool FirstFrameReporter::eventFilter(QObject *watched, QEvent *event) {
    if (!painted_ && event->type() == QEvent::Paint && watched->isWidgetType() &&
        static_cast<QWidget *>(watched)->window() == window_) {
        painted_ = true;
        QCoreApplication::instance()->removeEventFilter(this);
        // The frame is on the screen once the whole paint pass has been flushed, after this event.
        QTimer::singleShot(0, this, [this] { onFrame_(); });
    }
    // Never consumes the event, so the widget still paints.
    return false;
}

} // namespace velmor::host
