/*
 * Works out the start window's rectangle, reads once whether the desktop palette is dark, and
 * renders the logo. For the splash, drawSplashLogo asks logoPixmap, which picks colour and screen
 * ratio and leaves the rendering to tintedSvg; a failure comes back as a null pixmap and nothing
 * is drawn.
 */
#include "design/brand.h"

#include "design/colors.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QStyle>
#include <QSvgRenderer>

namespace velmor::design {

QRect startWindowGeometry(const QRect &available) {
    // On a screen smaller than the default the window takes what is there, down to the minimum.
    const QSize size = kStartWindowSize.boundedTo(available.size()).expandedTo(kLeastWindowSize);
    return QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size, available);
}

bool platformPaletteIsDark() {
    static const bool dark = [] {
        // Call this only once the application exists: without one the answer is false, and the
        // static keeps it for the rest of the process.
        if (qGuiApp == nullptr) {
            return false;
        }
        const QPalette palette = QGuiApplication::palette();
        return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
    }();
    return dark;
}

QPixmap tintedSvg(const QString &path, int height, const QColor &colour, qreal ratio) {
    if (height <= 0) {
        return {};
    }
    QSvgRenderer renderer(path);
    if (!renderer.isValid()) {
        return {};
    }
    const QSizeF natural = renderer.defaultSize();
    const int deviceHeight = qRound(height * ratio);
    // The width follows the file's own proportions: 200 by 50 at height 96 and ratio 1.5 gives 576
    // by 144 device pixels. A file with no natural height becomes a square.
    const int deviceWidth =
        natural.height() > 0 ? qRound(deviceHeight * natural.width() / natural.height()) : deviceHeight;
    QPixmap pixmap(deviceWidth, deviceHeight);
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
        if (colour.isValid()) {
            // SourceIn keeps the alpha already drawn and replaces only the colour, so the fill
            // takes the shape of the artwork, soft edges included.
            painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
            painter.fillRect(pixmap.rect(), colour);
        }
    }
    // Set after painting, so that the drawing above works in plain device pixels.
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

QPixmap logoPixmap(int height, bool dark) {
    const ThemeColors darkColors = ThemeColors::make(true);
    return tintedSvg(QStringLiteral(":/design/logo.svg"), height, dark ? darkColors.textPrimary : darkColors.accent,
                     qGuiApp ? qGuiApp->devicePixelRatio() : 1.0);
}

void drawSplashLogo(QPainter &painter, const QRect &area, bool dark) {
    const QPixmap logo = logoPixmap(kSplashLogoHeight, dark);
    if (logo.isNull()) {
        return;
    }
    const QSizeF logical = logo.deviceIndependentSize();
    painter.drawPixmap(
        QPointF(area.x() + (area.width() - logical.width()) / 2.0, area.y() + (area.height() - logical.height()) / 2.0),
        logo);
}

} // namespace velmor::design
