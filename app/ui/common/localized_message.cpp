/*
 * Passes a message on to localizeMessage, with the catalogue as its second argument.
 */
#include "ui/common/localized_message.h"

#include "l10n/localize_message.h"

namespace velmor::ui {

QString resolveLocalizedMessage(const AppLocalizations &catalogue, const QString &message) {
    return localizeMessage(message, catalogue);
}

} // namespace velmor::ui
