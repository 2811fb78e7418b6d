#include "ui/common/settings_rows_model.h"

#include "l10n/app_localizations.h"

namespace velmor {

ProfileHeaderText profileHeaderText(const std::optional<QString> &firstName, const std::optional<QString> &email,
                                    const AppLocalizations &catalogue) {
    const QString first = firstName.value_or(QString()).trimmed();
    const QString address = email.value_or(QString());
    ProfileHeaderText header;
    if (!first.isEmpty()) {
        header.name = first;
        if (!address.isEmpty()) {
            header.email = address;
        }
    } else {
        header.name = address.isEmpty() ? catalogue.profileNameFallback() : address;
    }
    // A whole code point, so a name that starts outside the BMP keeps its letter.
    const qsizetype length = header.name.size() > 1 && header.name.at(0).isHighSurrogate() ? 2 : 1;
    header.initial = header.name.left(length).toUpper();
    return header;
}

} // namespace velmor
