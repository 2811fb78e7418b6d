#pragma once

#include <QString>

namespace velmor {

class AppLocalizations;

// The text to show for `text`: a message token ("@<code>" or "@<code>|<argument>") becomes the
// catalogue's text of its code, any other text comes back unchanged. A nested token in the
// argument is localized first; a plain argument goes in as it is. A name no code has comes back
// alone, without "@" and argument; a code that takes an argument but came without one gets the
// empty text. Never fails.
QString localizeMessage(const QString &text, const AppLocalizations &catalogue);

} // namespace velmor
