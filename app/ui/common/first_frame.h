#pragma once

#include <functional>

class QWidget;

namespace velmor {

// Runs `callback` once, on a later turn of the loop after `widget` was first shown (at once
// when it is shown already); never when the widget is gone by then.
void runAfterFirstFrame(QWidget *widget, std::function<void()> callback);

// Runs `callback` once, on a later turn of the loop after the top-level `window` has painted
// its first frame: the first paint of any widget of it, whichever covers the rest (the paint
// pass flushes to the screen before the loop turns). At once (posted) when it has painted
// already; never when the window is gone by then.
void runAfterWindowPainted(QWidget *window, std::function<void()> callback);

} // namespace velmor
