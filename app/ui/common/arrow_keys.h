#pragma once

#include <Qt>

namespace velmor {

// The arrow key that points to the start of a line of text: Left, or Right in right-to-left text.
constexpr Qt::Key startArrowKey(Qt::LayoutDirection direction) {
    return direction == Qt::RightToLeft ? Qt::Key_Right : Qt::Key_Left;
}

// The arrow key that points to the end of a line of text: Right, or Left in right-to-left text.
constexpr Qt::Key endArrowKey(Qt::LayoutDirection direction) {
    return direction == Qt::RightToLeft ? Qt::Key_Left : Qt::Key_Right;
}

} // namespace velmor
