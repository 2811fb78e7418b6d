#pragma once

#include <QString>

namespace velmor {
class AppLocalizations;
}

namespace velmor::ui {

// The one way a screen turns a message text into display text: a message token ("@<code>" or
// "@<code>|<argument>") becomes the catalogue's text, any other text is shown unchanged, a code
// the catalogue does not know shows its bare name.
QString resolveLocalizedMessage(const AppLocalizations &catalogue, const QString &message);

} // namespace velmor::ui
