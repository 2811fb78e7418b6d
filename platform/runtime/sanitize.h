#pragma once

#include <QString>

namespace velmor::runtime::log {

// Masks secrets and personal data in free text: key material, bearer tokens and basic
// credentials of authorization headers, credential assignments (the device flow's codes among
// them, also as hyphenated headers), a query's bare `code` parameter, cookie headers and fields,
// hex and base64 32-byte keys, card-like digit runs and e-mail local parts.
QString sanitize(const QString &text);

// Whether a map key names a secret or personal value, whatever its spelling
// ("Api-Key", "deviceCode", "user_email" are; "X_API_KEY", "keychain" are not).
bool isSensitiveKey(const QString &key);

// Routes every Qt message (qDebug, qWarning, ...) through sanitize() before the handler that
// was installed before it. stderr of a desktop program often ends up in the persistent journal.
// Safe to call more than once; later calls do nothing.
void installConsoleSanitizer();

} // namespace velmor::runtime::log
