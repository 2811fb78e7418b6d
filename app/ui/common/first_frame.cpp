/*
 * Holds callbacks back until a widget has been shown or a window has painted. If that has already
 * happened the callback is posted at once; otherwise an event filter parented to the widget waits
 * for the event, posts and deletes itself. Both ways end in postFor(), so a callback never runs
 * inside the caller or the event being handled. The first paint is remembered as a dynamic
 * property of the window, which spares later calls a watcher.
 */
#include "ui/common/first_frame.h"

#include "runtime/scheduler.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QWidget>

#include <vector>

namespace velmor {

namespace {

void postFor(QWidget *widget, std::function<void()> callback) {
    QPointer<QWidget> guard(widget);
    // The guard is tested when the posted call runs, not when it is queued, so a widget destroyed
    // in between is noticed.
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
        : QObject(widget),
          widget_(widget),
          callback_(std::move(callback)) {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (watched == widget_ && event->type() == QEvent::Show && callback_) {
            widget_->removeEventFilter(this);
            // Emptying callback_ makes the condition above fail for a further Show that arrives
            // before deleteLater() takes effect.
            postFor(widget_, std::exchange(callback_, nullptr));
            deleteLater();
        }
        return false;
    }

private:
    QWidget *widget_;
    std::function<void()> callback_;
};

constexpr const char *kPaintedProperty = "velmorFirstFramePainted";
constexpr const char *kWatcherName = "velmorFirstFrameWatcher";

// Watches the paints of the whole application until one lands in the window: the window
// itself gets none while opaque pages (the splash) cover it.
class PaintWatcher final : public QObject {
public:
    explicit PaintWatcher(QWidget *window) : QObject(window), window_(window) {
        setObjectName(QString::fromLatin1(kWatcherName));
        QCoreApplication::instance()->installEventFilter(this);
    }

    void add(std::function<void()> callback) { callbacks_.push_back(std::move(callback)); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        // The isWidgetType() test must precede the cast, since an application-wide filter also
        // sees objects that are not widgets.
        if (event->type() != QEvent::Paint || !watched->isWidgetType() ||
            static_cast<QWidget *>(watched)->window() != window_) {
            return false;
        }
        QCoreApplication::instance()->removeEventFilter(this);
        // Set before posting: from here on runAfterWindowPainted() posts directly and adds nothing
        // to a watcher that is about to be deleted.
        window_->setProperty(kPaintedProperty, true);
        for (auto &callback : std::exchange(callbacks_, {})) {
            postFor(window_, std::move(callback));
        }
        deleteLater();
        return false;
    }

private:
    QWidget *window_;
    std::vector<std::function<void()>> callbacks_;
};

} // namespace

void runAfterFirstFrame(QWidget *widget, std::function<void()> callback) {
    if (widget->isVisible()) {
        postFor(widget, std::move(callback));
        return;
    }
    new ShowWatcher(widget, std::move(callback));
}

void runAfterWindowPainted(QWidget *window, std::function<void()> callback) {
    if (window->property(kPaintedProperty).toBool()) {
        postFor(window, std::move(callback));
        return;
    }
    // One watcher serves the whole window: three calls before the first paint share it and are
    // posted in the order they were added. The cast relies on no other direct child bearing this
    // name.
    auto *watcher = static_cast<PaintWatcher *>(
        window->findChild<QObject *>(QString::fromLatin1(kWatcherName), Qt::FindDirectChildrenOnly));
    if (!watcher) {
        watcher = new PaintWatcher(window);
    }
    watcher->add(std::move(callback));
}

} // namespace velmor
