#pragma once

#include <QString>

namespace velmor {

// The rule for a new password: at least 12 code points (not UTF-16 units), with at least one
// letter and one number of any script.
bool meetsPasswordRule(const QString &password);

} // namespace velmor
