#include "ui/common/kit_accessibility.h"

#include <QAbstractButton>
#include <QAccessibleWidget>

namespace velmor {

namespace {

constexpr const char *kLeafProperty = "velmorAccessibleLeaf";

class AccessibleLeaf final : public QAccessibleWidget {
public:
    explicit AccessibleLeaf(QAbstractButton *button)
        : QAccessibleWidget(button, button->isCheckable() ? QAccessible::CheckBox : QAccessible::Button) {}

    int childCount() const override { return 0; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text type) const override {
        switch (type) {
        case QAccessible::Name:
            return widget()->accessibleName();
        case QAccessible::Description:
            return widget()->accessibleDescription();
        default:
            return QAccessibleWidget::text(type);
        }
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        if (button()->isCheckable()) {
            state.checkable = true;
            state.checked = button()->isChecked();
        }
        return state;
    }

    QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        if (button()->isEnabled()) {
            names.prepend(button()->isCheckable() ? toggleAction() : pressAction());
        }
        return names;
    }

    void doAction(const QString &action) override {
        if (!button()->isEnabled()) {
            return;
        }
        if (action == pressAction() || action == toggleAction()) {
            button()->click();
            return;
        }
        QAccessibleWidget::doAction(action);
    }

private:
    QAbstractButton *button() const { return static_cast<QAbstractButton *>(widget()); }
};

QAccessibleInterface *leafFactory(const QString &, QObject *object) {
    auto *button = qobject_cast<QAbstractButton *>(object);
    if (button && button->property(kLeafProperty).toBool()) {
        return new AccessibleLeaf(button);
    }
    return nullptr;
}

} // namespace

void makeAccessibleLeaf(QAbstractButton &button) {
    static const bool installed = [] {
        QAccessible::installFactory(leafFactory);
        return true;
    }();
    Q_UNUSED(installed);
    button.setProperty(kLeafProperty, true);
}

} // namespace velmor
