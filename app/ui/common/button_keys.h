#pragma once

class QApplication;

namespace velmor {

// The application's one rule for buttons and keys: Return, Enter, Space and Select press any
// focused button once a press. Qt's push buttons take Return and Enter only as a dialog's
// default, so on a page they would do nothing; a button that handles the key itself (the kit's
// controls, a dialog's default, a control that refuses while busy) keeps doing so, and only a key
// it passes on is taken here. Auto-repeat never presses again, and a repeated key a button passes
// on reaches nothing behind it. Qt's check boxes and radio buttons keep Space alone: Return and
// Enter there belong to the dialog around them.
// Installed on `application` once; later calls do nothing.
void installButtonKeys(QApplication &application);

} // namespace velmor
