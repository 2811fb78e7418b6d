#pragma once

#include "l10n/app_localizations.h"

namespace velmor::ui {

// The colours that carry a meaning in the kit's displays. The widgets map each role to the
// theme's colour; these functions never name a colour themselves.
enum class ColorRole {
    connected,    // protected, connected, good: green
    inProgress,   // connecting, reconnecting, middling: amber
    notProtected, // not protected, blocked, poor: red
    inactive,     // a light that is off, a latency not known: the fixed grey of both themes
    secondaryText, // the theme's secondary text colour
    information,  // blue
    accent,       // selected and focused: teal
};

// A text of the catalogue that takes no argument, named by its member: `(catalogue.*text)()`.
using CatalogueText = QString (AppLocalizations::*)() const;

} // namespace velmor::ui
