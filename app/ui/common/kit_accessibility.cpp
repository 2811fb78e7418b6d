/*
 * Gives marked widgets accessibility interfaces of this code's own instead of Qt's. The make
 * functions install one factory and set a dynamic property on the widget; when Qt asks for the
 * widget's interface, the factory picks the class by that mark. States are kept as properties on
 * the button, not in the interface, so they can be set before an interface exists and are read
 * afresh on each query. The setters also send a state change event, since assistive technology
 * would otherwise not hear of the new value.
 */
#include "ui/common/kit_accessibility.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAccessibleWidget>
#include <QLabel>

namespace velmor {

namespace {

// For selected and checked, a property never set differs from one set to false: unset means the
// button does not have that state at all.
constexpr const char *kLeafProperty = "velmorAccessibleLeaf";
constexpr const char *kRoleProperty = "velmorAccessibleRole";
constexpr const char *kHeadingProperty = "velmorAccessibleHeading";
constexpr const char *kDocumentProperty = "velmorAccessibleDocument";
constexpr const char *kSelectedProperty = "velmorAccessibleSelected";
constexpr const char *kCheckedProperty = "velmorAccessibleChecked";

// A control that keeps keyboard focus while it does nothing (Qt's disabled widgets cannot).
bool inactive(const QAbstractButton *button) {
    return !button->isEnabled() || button->property(kInactiveProperty).toBool();
}

// Called once, while the leaf is built, so the role is fixed from then on, unlike the states. A
// role given by the caller wins over the one derived from checkability.
QAccessible::Role roleOf(QAbstractButton *button) {
    const QVariant role = button->property(kRoleProperty);
    if (role.isValid()) {
        return QAccessible::Role(role.toInt());
    }
    return button->isCheckable() ? QAccessible::CheckBox : QAccessible::Button;
}

class AccessibleLeaf final : public QAccessibleWidget {
public:
    explicit AccessibleLeaf(QAbstractButton *button) : QAccessibleWidget(button, roleOf(button)) {}

    // These four overrides belong together: a child reachable through any one of them could be
    // announced apart from the button.
    int childCount() const override { return 0; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text type) const override {
        // Name and description come straight from the widget's properties, with no fallback: a
        // leaf without an accessible name reports an empty one.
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
        if (inactive(button())) {
            state.disabled = true;
        }
        if (button()->isCheckable()) {
            state.checkable = true;
            state.checked = button()->isChecked();
        }
        // Read after the button's own check state, so that the property wins where both exist. It
        // also makes an uncheckable button report as checkable, which a radio-like option needs.
        if (const QVariant checked = button()->property(kCheckedProperty); checked.isValid()) {
            state.checkable = true;
            state.checked = checked.toBool();
        }
        // Selected rather than checked: a checkable button would be announced as a check box.
        const QVariant selected = button()->property(kSelectedProperty);
        if (selected.isValid()) {
            state.selectable = true;
            state.selected = selected.toBool();
        }
        return state;
    }

    // The button's main action goes to the front of the list. An inactive button does not offer
    // it, but keeps what Qt lists, such as taking the focus.
    QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        if (!inactive(button())) {
            const bool toggles = button()->isCheckable() || button()->property(kCheckedProperty).isValid();
            names.prepend(toggles ? toggleAction() : pressAction());
        }
        return names;
    }

    void doAction(const QString &action) override {
        // A button that is inactive by its property alone is still enabled for Qt, so click()
        // would fire its action; this check is what refuses the press.
        if (inactive(button())) {
            return;
        }
        // Both names lead to the same click, whichever one actionNames() offered.
        if (action == pressAction() || action == toggleAction()) {
            button()->click();
            return;
        }
        QAccessibleWidget::doAction(action);
    }

private:
    // The cast holds because the constructor accepts nothing but a QAbstractButton.
    QAbstractButton *button() const { return static_cast<QAbstractButton *>(widget()); }
};

class AccessibleHeading final : public QAccessibleWidget {
public:
    explicit AccessibleHeading(QLabel *label) : QAccessibleWidget(label, QAccessible::Heading) {}

    QString text(QAccessible::Text type) const override {
        if (type == QAccessible::Name) {
            const QString name = widget()->accessibleName();
            // An accessible name set on the label goes before its visible text.
            return name.isEmpty() ? static_cast<QLabel *>(widget())->text() : name;
        }
        return QAccessibleWidget::text(type);
    }
};

class AccessibleDocument final : public QAccessibleWidget {
public:
    explicit AccessibleDocument(QAbstractScrollArea *area) : QAccessibleWidget(area, QAccessible::Document) {}

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.readOnly = true;
        return state;
    }
};

// Returning null leaves an unmarked widget to Qt's own interfaces. Qt takes over an interface
// returned here, caches it for the object and deletes it.
QAccessibleInterface *leafFactory(const QString &, QObject *object) {
    auto *button = qobject_cast<QAbstractButton *>(object);
    if (button && button->property(kLeafProperty).toBool()) {
        return new AccessibleLeaf(button);
    }
    auto *area = qobject_cast<QAbstractScrollArea *>(object);
    if (area && area->property(kDocumentProperty).toBool()) {
        return new AccessibleDocument(area);
    }
    auto *label = qobject_cast<QLabel *>(object);
    if (label && label->property(kHeadingProperty).toBool()) {
        return new AccessibleHeading(label);
    }
    return nullptr;
}

void installFactory() {
    // The initialiser of a static runs once per process, so each make function can call this
    // without keeping track.
    static const bool installed = [] {
        QAccessible::installFactory(leafFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

} // namespace

void makeAccessibleLeaf(QAbstractButton &button, std::optional<QAccessible::Role> role) {
    installFactory();
    // The marks are set before the interface is queried below, because that query may build it and
    // the factory reads them then.
    button.setProperty(kLeafProperty, true);
    if (role) {
        button.setProperty(kRoleProperty, int(*role));
    }
    // A name set earlier may already have made Qt cache its own interface for the button:
    // drop it so the next query builds the leaf.
    QAccessibleInterface *cached = QAccessible::queryAccessibleInterface(&button);
    if (cached && !dynamic_cast<AccessibleLeaf *>(cached)) {
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(cached));
    }
}

namespace {

// Sets a state property of `button` and tells assistive technology when the state it stands
// for changed (`before`: that state until now).
void publishState(QAbstractButton &button, const char *property, bool value, std::optional<bool> before,
                  QAccessible::State changed) {
    // The property is written before the event goes out, so a client that asks for the state in
    // response gets the new value. An empty `before` equals neither true nor false, so a first
    // setting is announced even when it is false.
    button.setProperty(property, value);
    if (before == value) {
        return;
    }
    QAccessibleStateChangeEvent event(&button, changed);
    QAccessible::updateAccessibility(&event);
}

// The state `property` of `button` stands for now; none while it was never set.
std::optional<bool> stateOf(const QAbstractButton &button, const char *property) {
    const QVariant value = button.property(property);
    return value.isValid() ? std::optional(value.toBool()) : std::nullopt;
}

} // namespace

void setAccessibleSelected(QAbstractButton &button, bool selected) {
    // The flags in `changed` name which state changed, not its new value: `selected` is true here
    // for a deselection too.
    QAccessible::State changed;
    changed.selected = true;
    publishState(button, kSelectedProperty, selected, stateOf(button, kSelectedProperty), changed);
}

void setAccessibleChecked(QAbstractButton &button, bool checked) {
    QAccessible::State changed;
    changed.checked = true;
    publishState(button, kCheckedProperty, checked, stateOf(button, kCheckedProperty), changed);
}

void setAccessibleInactive(QAbstractButton &button, bool inactive) {
    QAccessible::State changed;
    changed.disabled = true;
    // Never set is active.
    publishState(button, kInactiveProperty, inactive, stateOf(button, kInactiveProperty).value_or(false), changed);
}

// The factory reads the mark when the interface is built, so set it before anything asks for the
// area's interface.
void makeAccessibleDocument(QAbstractScrollArea &area) {
    installFactory();
    area.setProperty(kDocumentProperty, true);
}

void makeAccessibleHeading(QLabel &label) {
    installFactory();
    label.setProperty(kHeadingProperty, true);
}

} // namespace velmor
