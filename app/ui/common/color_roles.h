#pragma once

#include "design/colors.h"
#include "l10n/app_localizations.h"

#include <QColor>

namespace velmor {

// The colours that carry a meaning in the kit's displays, named after the look's tokens; the
// functions that choose them never name a colour themselves.
enum class ColorRole {
    protectedState, // protected, connected, good: green
    inProgress,     // connecting, reconnecting, middling: amber
    notProtected,   // not protected, blocked, poor: red
    inactive,       // a light that is off, a latency not known: the same grey in both looks
    textSecondary,  // the look's secondary text colour
    information,    // blue
    teal,           // a selected card: the dark look's accent, the same in both looks
};

// The colour of `role` in the look of `colors`.
QColor colorFor(ColorRole role, const design::ThemeColors &colors);

// A text of the catalogue that takes no argument, named by its member: `(catalogue.*text)()`.
using CatalogueText = QString (AppLocalizations::*)() const;

} // namespace velmor
