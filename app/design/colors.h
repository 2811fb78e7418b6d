#pragma once

// The colour tokens of the two looks. Screens take every colour from here (through
// VelmorTheme::current().colors, design/theme.h, or the application palette), never a literal.
//
// Where a colour is not given by the brand, it comes from one rule:
//  - the colour drawn on a fill (text, icons) is whichever of the two looks' primary text colours
//    (0xFFE6EDF3, 0xFF1F2328) has the higher contrast ratio on that fill;
//  - a layer (a container a step above the surface, hover and pressed states) is the look's
//    primary text colour mixed into the colour below at a fixed fraction;
//  - disabled text is the primary text colour at 38 % opacity.

#include <QColor>

namespace velmor::design {

// Fractions of the layers rule.
inline constexpr double kContainerLayer = 0.08;
inline constexpr double kHoverLayer = 0.08;
inline constexpr double kPressedLayer = 0.12;
inline constexpr double kDisabledOpacity = 0.38;
// Opacity of the scrim behind dialogs and sheets.
inline constexpr double kScrimOpacity = 0.54;

struct ThemeColors {
    bool dark = false;

    // The brand's colour scheme, the same in both looks.
    QColor primary;
    QColor primaryContainer;
    QColor secondary;
    QColor secondaryContainer;
    QColor error;

    // Colours with a meaning, given per look.
    QColor background; // page background
    QColor surface;    // cards, fields, dialogs
    QColor border;     // borders and dividers
    QColor textPrimary;
    QColor textSecondary;
    QColor accent;        // selected and focused states
    QColor primaryButton; // fill of primary buttons
    QColor onPrimaryButton;
    QColor information;
    QColor protectedState; // protected or connected
    QColor inProgress;     // in progress, beta
    QColor notProtected;
    QColor focusRing;
    QColor scrim; // with its opacity

    // Derived by the rule above.
    QColor onPrimary;
    QColor onPrimaryContainer;
    QColor onSecondary;
    QColor onError;
    QColor onAccent;
    QColor surfaceContainerHighest;
    QColor textDisabled;

    // The tokens of the dark or the light look.
    static ThemeColors make(bool dark);

    // The foreground of the rule for `fill`.
    static QColor foregroundOn(const QColor &fill);
    // `base` with `over` mixed in at `fraction` (0: base, 1: over); opaque.
    static QColor layer(const QColor &base, const QColor &over, double fraction);
    // `colour` at `opacity` (0..1) of its own alpha.
    static QColor withOpacity(const QColor &colour, double opacity);
};

// WCAG 2 relative luminance of an opaque colour, and the contrast ratio of two (1 to 21).
double relativeLuminance(const QColor &colour);
double contrastRatio(const QColor &a, const QColor &b);

} // namespace velmor::design
