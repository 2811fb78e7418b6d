/*
 * Passes messages to localizeMessage(); the one-argument form looks up the catalogue on each call,
 * the other uses the caller's.
 */
#include "ui/common/global_utils.h"

#include "l10n/app_localizations.h"
#include "l10n/localize_message.h"

namespace velmor {

QString resolveLocalizedMessage(const QString &message) {
    return resolveLocalizedMessage(*AppLocalizations::of(), message);
}

QString resolveLocalizedMessage(const AppLocalizations &catalogue, const QString &message) {
    return localizeMessage(message, catalogue);
}

} // namespace velmor
