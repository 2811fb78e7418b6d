/*
 * Filters the events of the whole application to tell whether the user last pressed a key or a
 * pointer, and keeps the answer in one flag. A change of the flag is passed to the windows that
 * exist and then signalled, so receivers of the signal find the windows already switched. Windows
 * shown later take the flag from their Show event.
 */
#include "ui/common/keyboard_highlight.h"

#include "design/theme.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>

namespace velmor {

// The application object must exist before the first use, as it is both parent and event source.
KeyboardHighlight::KeyboardHighlight() : QObject(QCoreApplication::instance()) {
    QCoreApplication::instance()->installEventFilter(this);
}

KeyboardHighlight &KeyboardHighlight::instance() {
    // Parented to the application, which deletes it at exit; never made twice.
    static KeyboardHighlight *tracker = new KeyboardHighlight();
    return *tracker;
}

void KeyboardHighlight::setKeyboardMode(bool on) {
    if (keyboard_ == on) {
        return;
    }
    keyboard_ = on;
    applyToWindows();
    Q_EMIT modeChanged(on);
}

void KeyboardHighlight::applyToWindows() const {
    for (QWidget *window : QApplication::topLevelWidgets()) {
        design::setKeyboardHighlight(*window, keyboard_);
    }
}

bool KeyboardHighlight::eventFilter(QObject *watched, QEvent *event) {
    switch (event->type()) {
    case QEvent::KeyPress:
        setKeyboardMode(true);
        break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::TouchBegin:
    case QEvent::TabletPress:
        setKeyboardMode(false);
        break;
    case QEvent::Show:
        // A window that opens later draws focus like the others.
        if (auto *widget = qobject_cast<QWidget *>(watched); widget && widget->isWindow()) {
            design::setKeyboardHighlight(*widget, keyboard_);
        }
        break;
    default:
        break;
    }
    // Never consumes the event: the filter just observes, and the press still reaches its target.
    return false;
}

} // namespace velmor
