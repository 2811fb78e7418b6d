#pragma once

#include <QColor>
#include <QPixmap>
#include <QRect>
#include <QSize>
#include <QString>

class QPainter;

namespace velmor::design {

// What the program's window shows before the client library is loaded as well as after: its
// size at start, the desktop palette's look and the splash. The host program draws the first
// frame with these, so the library's own splash replaces it without a visible change.

inline constexpr QSize kStartWindowSize{1280, 720};
inline constexpr QSize kLeastWindowSize{800, 600};
inline constexpr int kSplashLogoHeight = 96;

// The window's place at start: centred in `available`, the default size where the screen has
// room, down to the least size.
QRect startWindowGeometry(const QRect &available);

// Whether the desktop's own palette is dark. Read once, at the first call, before the application
// sets a palette of its own (applyTheme calls it first).
bool platformPaletteIsDark();

// The SVG at `path` in `colour` (source-in; as drawn when `colour` is invalid), `height` logical
// pixels high at `ratio`; null when the file cannot be read.
QPixmap tintedSvg(const QString &path, int height, const QColor &colour, qreal ratio);

// The product's logo drawn `height` logical pixels high for the given look; a null pixmap
// when it cannot be drawn (the caller then shows nothing in its place). Its colour: the dark
// look's primary text colour on the dark look, the dark look's accent on the light one.
QPixmap logoPixmap(int height, bool dark);

// The splash's logo centred in `area` (its background is the caller's).
void drawSplashLogo(QPainter &painter, const QRect &area, bool dark);

} // namespace velmor::design
