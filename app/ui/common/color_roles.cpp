/*
 * Maps a colour role to a colour of the look it is given, except for two roles that read the dark
 * look whatever the caller passes.
 */
#include "ui/common/color_roles.h"

namespace velmor {

QColor colorFor(ColorRole role, const design::ThemeColors &colors) {
    switch (role) {
    case ColorRole::protectedState:
        return colors.protectedState;
    case ColorRole::inProgress:
        return colors.inProgress;
    case ColorRole::notProtected:
        return colors.notProtected;
    case ColorRole::inactive:
        // The dark look's secondary text, which the light look shows too.
        return design::ThemeColors::make(true).textSecondary;
    case ColorRole::textSecondary:
        return colors.textSecondary;
    case ColorRole::information:
        return colors.information;
    case ColorRole::teal:
        return design::ThemeColors::make(true).accent;
    }
    // Reached only by a value outside the enumeration, since each role has its case.
    return colors.textPrimary;
}

} // namespace velmor
