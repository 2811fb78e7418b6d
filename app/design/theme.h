#pragma once

#include <QPixmap>

namespace velmor::design {

// Applies the light or the dark look to the whole application (palette, style sheet, fonts).
// Idempotent: applying the look already in place changes nothing.
void applyTheme(bool dark);

// The look applied last; dark before anything was applied.
bool isDarkApplied();

// The product's logo drawn `height` logical pixels high for the given look; a null pixmap
// when it cannot be drawn (the caller then shows nothing in its place).
QPixmap logoPixmap(int height, bool dark);

} // namespace velmor::design
