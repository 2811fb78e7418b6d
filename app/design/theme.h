#pragma once

// The application's two looks: colours (design/colors.h), type (design/typography.h), sizes and
// motion (design/metrics.h), icons (design/icons.h), turned into one palette and one style sheet
// per look, and the brand's drawings (logo, tray icons).

#include "design/brand.h"
#include "design/colors.h"

#include <QIcon>
#include <QPalette>
#include <QPixmap>
#include <QString>

class QAbstractButton;
class QWidget;

namespace velmor::design {

// One look: its tokens and what the application is given for it.
struct VelmorTheme {
    ThemeColors colors;
    QPalette palette;
    QString styleSheet;

    static const VelmorTheme &light();
    static const VelmorTheme &dark();
    static const VelmorTheme &of(bool dark);
    // The look applied last (dark before anything was applied).
    static const VelmorTheme &current();
};

// Applies the light or the dark look to the whole application (palette, style sheet, fonts).
// Idempotent: applying the look already in place changes nothing.
void applyTheme(bool dark);

// The look applied last; dark before anything was applied.
bool isDarkApplied();

// The logo in `colour` (design/brand.h draws it for a look).
QPixmap logoPixmap(int height, const QColor &colour);

// The tray icon for the desktop's colour scheme: a light mark for a dark scheme, a dark mark for
// a light one (panels do not tint icons themselves). Null when it cannot be drawn.
QIcon trayIcon(bool darkScheme);

// The looks of push buttons the style sheet knows; secondary (outlined) is the default.
enum class ButtonRole { primary, secondary, text, danger };
void setButtonRole(QAbstractButton &button, ButtonRole role);
// A busy button (one that shows a spinner in place of its label) keeps its own colour family:
// a filled one at half strength, enabled or not, so that its spinner stands out from it.
void setButtonBusy(QAbstractButton &button, bool busy);

// Keyboard focus is drawn only while a window is in keyboard highlight mode (after a key press,
// until the pointer is used again); this switches the mode for `window` and its children (the
// push buttons, check boxes and radio buttons inside it are polished again).
void setKeyboardHighlight(QWidget &window, bool on);

// The dynamic properties the style sheet selects on.
inline constexpr const char *kButtonRoleProperty = "velmorButton";
inline constexpr const char *kButtonBusyProperty = "velmorBusy";
inline constexpr const char *kKeyboardHighlightProperty = "velmorKeyboardHighlight";

} // namespace velmor::design
