/*
 * Builds the colour set of the dark or the light look. ThemeColors::make first fills in the fixed
 * colours, then derives the rest from them through foregroundOn, layer and withOpacity.
 * foregroundOn rests on contrastRatio, which compares two relative luminances.
 */
#include "design/colors.h"

#include <algorithm>
#include <cmath>

namespace velmor::design {

namespace {

// The brand's scheme.
constexpr QRgb kPrimary = 0xFF01AB8E;
constexpr QRgb kPrimaryContainer = 0xFF017069;
constexpr QRgb kSecondary = 0xFF2D9CDB;
constexpr QRgb kSecondaryContainer = 0xFF2D9CDB;
constexpr QRgb kError = 0xFFF85149;

// The two candidates for a foreground: the primary text colours of the two looks.
constexpr QRgb kLightText = 0xFFE6EDF3;
constexpr QRgb kDarkText = 0xFF1F2328;

// Undoes the sRGB transfer curve for one channel in 0..1, since luminance has to be summed from
// linear light. Near black the curve is a straight line, above that a power.
double channel(double value) {
    return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
}

} // namespace

double relativeLuminance(const QColor &colour) {
    const QColor rgb = colour.toRgb();
    // The weights add up to 1, so black gives 0 and white gives 1.
    return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) + 0.0722 * channel(rgb.blueF());
}

double contrastRatio(const QColor &a, const QColor &b) {
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    // Lighter over darker, so the order of the arguments does not matter. The 0.05 keeps the
    // divisor above zero: white against black is 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor ThemeColors::foregroundOn(const QColor &fill) {
    const QColor light(kLightText);
    const QColor dark(kDarkText);
    // On kPrimary the light text reaches a ratio of about 2.5 and the dark text about 5.4, so the
    // dark one is taken. A tie goes to the light one.
    return contrastRatio(light, fill) >= contrastRatio(dark, fill) ? light : dark;
}

QColor ThemeColors::layer(const QColor &base, const QColor &over, double fraction) {
    const double f = std::clamp(fraction, 0.0, 1.0);
    const QColor b = base.toRgb();
    const QColor o = over.toRgb();
    // Linear per channel: the dark surface's red 22 with the text's 230 at 0.08 gives about 39.
    auto mix = [f](double x, double y) { return x + (y - x) * f; };
    return QColor::fromRgbF(float(mix(b.redF(), o.redF())), float(mix(b.greenF(), o.greenF())),
                            float(mix(b.blueF(), o.blueF())));
}

QColor ThemeColors::withOpacity(const QColor &colour, double opacity) {
    QColor result = colour;
    // Multiplies the alpha the colour already has, so applying it twice fades twice.
    result.setAlphaF(float(colour.alphaF() * std::clamp(opacity, 0.0, 1.0)));
    return result;
}

ThemeColors ThemeColors::make(bool dark) {
    ThemeColors c;
    c.dark = dark;

    c.primary = QColor(kPrimary);
    c.primaryContainer = QColor(kPrimaryContainer);
    c.secondary = QColor(kSecondary);
    c.secondaryContainer = QColor(kSecondaryContainer);
    c.error = QColor(kError);

    c.background = QColor(dark ? 0xFF0D1117 : 0xFFF6F8FA);
    c.surface = QColor(dark ? 0xFF161B22 : 0xFFFFFFFF);
    c.border = QColor(dark ? 0xFF30363D : 0xFFD0D7DE);
    c.textPrimary = QColor(dark ? kLightText : kDarkText);
    c.textSecondary = QColor(dark ? 0xFF8B949E : 0xFF656D76);
    c.accent = QColor(dark ? 0xFF01AB8E : 0xFF017069);
    c.primaryButton = QColor(0xFF017069);
    // Primary buttons carry the dark look's text colour in both looks.
    c.onPrimaryButton = QColor(kLightText);
    c.information = QColor(0xFF2D9CDB);
    c.protectedState = QColor(0xFF00C853);
    c.inProgress = QColor(0xFFFFA000);
    c.notProtected = QColor(0xFFE53935);
    c.focusRing = QColor(dark ? 0xFFFFFFFF : 0xFF1F2328);
    c.scrim = withOpacity(QColor(0xFF0D1117), kScrimOpacity);

    // From here on the values are computed from fields set above, so this block has to stay after
    // them.
    c.onPrimary = foregroundOn(c.primary);
    c.onPrimaryContainer = foregroundOn(c.primaryContainer);
    c.onSecondary = foregroundOn(c.secondary);
    c.onError = foregroundOn(c.error);
    c.onAccent = foregroundOn(c.accent);
    c.surfaceContainerHighest = layer(c.surface, c.textPrimary, kContainerLayer);
    c.textDisabled = withOpacity(c.textPrimary, kDisabledOpacity);
    return c;
}

} // namespace velmor::design
