#pragma once

#include <QString>

namespace velmor {

// The display text of a message: a message token becomes its text in the language in scope,
// any other text is shown as it is.
QString resolveLocalizedMessage(const QString &message);

} // namespace velmor
