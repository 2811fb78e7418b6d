#pragma once

#include <QString>

namespace velmor {

class AppLocalizations;

// The display text of a message: a message token becomes its text in the language in scope,
// any other text is shown as it is.
QString resolveLocalizedMessage(const QString &message);

// The same in the given catalogue: a token ("@<code>" or "@<code>|<argument>") becomes its text,
// a code the catalogue does not know shows its bare name, other text stays unchanged.
QString resolveLocalizedMessage(const AppLocalizations &catalogue, const QString &message);

} // namespace velmor
