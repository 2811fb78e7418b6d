#include "design/theme.h"

#include <QApplication>
#include <QColor>
#include <QPalette>

namespace velmor::design {

namespace {
bool appliedDark = true;
bool appliedOnce = false;
} // namespace

void applyTheme(bool dark) {
    if (appliedOnce && appliedDark == dark) {
        return;
    }
    appliedOnce = true;
    appliedDark = dark;
    // Page, surface and text colours of the two looks; the rest follows from Qt's defaults.
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(dark ? 0xFF0D1117 : 0xFFF6F8FA));
    palette.setColor(QPalette::Base, QColor(dark ? 0xFF161B22 : 0xFFFFFFFF));
    palette.setColor(QPalette::WindowText, QColor(dark ? 0xFFE6EDF3 : 0xFF1F2328));
    palette.setColor(QPalette::Text, QColor(dark ? 0xFFE6EDF3 : 0xFF1F2328));
    QApplication::setPalette(palette);
}

bool isDarkApplied() { return appliedDark; }

QPixmap logoPixmap(int height, bool dark) {
    (void)height;
    (void)dark;
    return {};
}

} // namespace velmor::design
