#pragma once

#include <QAccessible>

#include <optional>

class QAbstractButton;
class QAbstractScrollArea;
class QLabel;

namespace velmor {

// Makes `button` one node to assistive technology: a button (a check box when it is checkable,
// with its checked state; or the given role, such as a link or a radio button) named by its
// accessible name, described by its accessible description, pressed by its action; the labels and
// controls inside it are not announced.
// A leaf whose button has this property set is announced as disabled while it keeps keyboard
// focus (setAccessibleInactive sets it and tells assistive technology).
inline constexpr const char *kInactiveProperty = "velmorInactive";

void makeAccessibleLeaf(QAbstractButton &button, std::optional<QAccessible::Role> role = std::nullopt);

// Marks the leaf `button` as one of a set of which one is current (a navigation destination): it
// is selectable, and selected while `selected`. Assistive technology is told of each change.
void setAccessibleSelected(QAbstractButton &button, bool selected);

// Marks the leaf `button` as one of a set of options of which one is chosen (a radio button): it
// is announced checked while `checked`, which the caller sets from the stored choice. The button
// itself stays uncheckable, so a press never flips the state before the choice is kept.
// Assistive technology is told of each change.
void setAccessibleChecked(QAbstractButton &button, bool checked);

// Announces the leaf `button` as disabled while `inactive`: it keeps keyboard focus but refuses
// every press (Qt's disabled widgets lose focus). Assistive technology is told of each change.
void setAccessibleInactive(QAbstractButton &button, bool inactive);

// Announces `area`, which takes the focus only to scroll what it shows, as a read-only document:
// its content stays readable, and it is not taken for a control.
void makeAccessibleDocument(QAbstractScrollArea &area);

// Announces `label` as a heading named by its text.
void makeAccessibleHeading(QLabel &label);

} // namespace velmor
