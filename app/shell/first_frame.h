#pragma once

#include <functional>

class QWidget;

namespace velmor {

// Runs `callback` once, on a later turn of the loop after `widget` was first shown (at once
// when it is shown already); never when the widget is gone by then.
void runAfterFirstFrame(QWidget *widget, std::function<void()> callback);

} // namespace velmor
