#pragma once

#include <QObject>

namespace velmor {

// The process's one keyboard-highlight mode: a key press switches to keyboard mode, a pointer
// press (mouse, touch, pen) back to pointer mode; the application starts in pointer mode. In
// keyboard mode every window draws keyboard focus (design::setKeyboardHighlight), and the kit's
// focus rings show; in pointer mode nothing marks focus but text fields.
class KeyboardHighlight : public QObject {
    Q_OBJECT
public:
    // Made on first use; it then watches the application's input.
    static KeyboardHighlight &instance();

    bool keyboardMode() const { return keyboard_; }
    // Switches without input (the screenshot tool shows focus this way).
    void setKeyboardMode(bool on);

Q_SIGNALS:
    void modeChanged(bool keyboard);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    KeyboardHighlight();
    void applyToWindows() const;

    bool keyboard_ = false;
};

} // namespace velmor
