#pragma once

#include <QString>

#include <optional>

namespace velmor {
class AppLocalizations;
}

namespace velmor {

// What the account's header at the top of the settings shows.
struct ProfileHeaderText {
    QString name;                 // the trimmed first name, else the e-mail, else the catalogue's "User"
    QString initial;              // the name's first character in capitals
    std::optional<QString> email; // the line under the name: only beside a first name
};

ProfileHeaderText profileHeaderText(const std::optional<QString> &firstName, const std::optional<QString> &email,
                                    const AppLocalizations &catalogue);

} // namespace velmor
