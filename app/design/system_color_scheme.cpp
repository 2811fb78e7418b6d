#include "design/system_color_scheme.h"

#include <QGuiApplication>
#include <QPalette>

namespace velmor::design {

SystemColorScheme &SystemColorScheme::instance() {
    static SystemColorScheme *scheme = new SystemColorScheme();
    return *scheme;
}

SystemColorScheme::SystemColorScheme() {
    // Without a better source, the platform palette's lightness tells.
    prefersDark_ = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

void SystemColorScheme::setPrefersDark(bool dark) {
    if (dark == prefersDark_) {
        return;
    }
    prefersDark_ = dark;
    Q_EMIT changed(dark);
}

} // namespace velmor::design
