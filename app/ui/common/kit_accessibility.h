#pragma once

#include <QAccessible>

#include <optional>

class QAbstractButton;
class QLabel;

namespace velmor {

// Makes `button` one node to assistive technology: a button (a check box when it is checkable,
// with its checked state; or the given role, such as a link) named by its accessible name,
// described by its accessible description, pressed by its action; the labels and controls
// inside it are not announced.
// A leaf whose button has this property set is announced as disabled while it keeps keyboard
// focus.
inline constexpr const char *kInactiveProperty = "velmorInactive";

void makeAccessibleLeaf(QAbstractButton &button, std::optional<QAccessible::Role> role = std::nullopt);

// Marks the leaf `button` as one of a set of which one is current (a navigation destination): it
// is selectable, and selected while `selected`. Assistive technology is told of each change.
void setAccessibleSelected(QAbstractButton &button, bool selected);

// Announces `label` as a heading named by its text.
void makeAccessibleHeading(QLabel &label);

} // namespace velmor
