#include "ui/common/button_keys.h"

#include "ui/common/kit_accessibility.h"
#include "ui/common/kit_style.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QPointer>
#include <QRadioButton>

namespace velmor {

namespace {

class ButtonKeys final : public QObject {
public:
    explicit ButtonKeys(QApplication &application) : QObject(&application) { application.installEventFilter(this); }

    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() != QEvent::KeyPress) {
            return false;
        }
        auto *key = static_cast<QKeyEvent *>(event);
        if (!kit::isActivationKey(key->key()) || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
            return false;
        }
        auto *button = qobject_cast<QAbstractButton *>(QApplication::focusWidget());
        if (!button) {
            return false;
        }
        // Held down, the key presses nothing again, whoever would take it.
        if (key->isAutoRepeat() && (watched == button || watched == button->parentWidget())) {
            key->accept();
            return true;
        }
        // Qt hands a key the focused widget ignored to its parent next: seeing it there means the
        // button passed it on.
        if (watched != button->parentWidget() || qobject_cast<QCheckBox *>(button) ||
            qobject_cast<QRadioButton *>(button)) {
            return false;
        }
        key->accept();
        // A busy button keeps the focus and refuses presses.
        if (button->isEnabled() && !button->property(kInactiveProperty).toBool()) {
            button->click();
        }
        return true;
    }
};

} // namespace

void installButtonKeys(QApplication &application) {
    static QPointer<ButtonKeys> installed;
    if (!installed) {
        installed = new ButtonKeys(application);
    }
}

} // namespace velmor
