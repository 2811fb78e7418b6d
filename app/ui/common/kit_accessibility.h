#pragma once

class QAbstractButton;

namespace velmor {

// Makes `button` one node to assistive technology: a button (a check box when it is checkable,
// with its checked state) named by its accessible name, described by its accessible
// description, pressed by its action; the labels and controls inside it are not announced.
void makeAccessibleLeaf(QAbstractButton &button);

} // namespace velmor
