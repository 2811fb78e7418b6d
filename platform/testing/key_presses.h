#pragma once

#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QWidget>

namespace velmor::testing {

// Sends what the window system sends for one press of `key` on `target`: held down, the repeats
// come as releases and presses marked as repeated. Sending stops once the target is gone (a press
// may take its screen away).
inline void pressKeyOnce(QWidget *target, int key, int repeats = 0) {
    const QPointer<QWidget> alive(target);
    const Qt::KeyboardModifiers modifiers = key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
    const auto send = [&](QEvent::Type type, bool repeated) {
        QKeyEvent event(type, key, modifiers, QString(), repeated);
        if (alive) {
            QApplication::sendEvent(alive, &event);
        }
    };
    send(QEvent::KeyPress, false);
    for (int i = 0; i < repeats; ++i) {
        send(QEvent::KeyRelease, true);
        send(QEvent::KeyPress, true);
    }
    send(QEvent::KeyRelease, false);
}

} // namespace velmor::testing
