/*
 * Delays a callback until a widget has been shown: a visible widget gets it posted to the
 * scheduler straight away, any other through an event filter that waits for the first show event,
 * and the posted step drops the callback when the widget has been destroyed in between.
 */
#include "shell/first_frame.h"

#include "runtime/scheduler.h"

#include <QEvent>
#include <QPointer>
#include <QWidget>

namespace velmor {

namespace {

void postFor(QWidget *widget, std::function<void()> callback) {
    QPointer<QWidget> guard(widget);
    runtime::Scheduler::instance().post([guard, callback = std::move(callback)] {
        if (guard) {
            callback();
        }
    });
}

// Waits for the widget's first show, then hands over and goes.
class ShowWatcher final : public QObject {
public:
    ShowWatcher(QWidget *widget, std::function<void()> callback)
        : QObject(widget), widget_(widget), callback_(std::move(callback)) {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (watched == widget_ && event->type() == QEvent::Show && callback_) {
            widget_->removeEventFilter(this);
            // The exchange leaves callback_ empty, so the condition above ignores another show
            // event that arrives before deleteLater() takes effect.
            postFor(widget_, std::exchange(callback_, nullptr));
            deleteLater();
        }
        return false;
    }

private:
    QWidget *widget_;
    std::function<void()> callback_;
};

} // namespace

void runAfterFirstFrame(QWidget *widget, std::function<void()> callback) {
    if (widget->isVisible()) {
        postFor(widget, std::move(callback));
        return;
    }
    new ShowWatcher(widget, std::move(callback));
}

} // namespace velmor
