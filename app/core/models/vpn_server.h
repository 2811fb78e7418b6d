#pragma once

#include <QString>

#include <memory>
#include <optional>

namespace velmor {

// One display row of the server list. Rows are shared and never changed; two rows are the same
// only when they are the same object. Not the REST model of the versioned API.
struct VpnServer {
    QString id; // the server id, empty when the record has none
    std::optional<QString> country;
    std::optional<QString> city;
    std::optional<QString> countryCode;
    double load = 0;            // fraction of capacity, 0.45 for 45 %; not clamped
    std::optional<qint64> ping; // milliseconds
    bool isFavorite = false;
    std::optional<QString> iconUrl;
};

using VpnServerPtr = std::shared_ptr<const VpnServer>;

} // namespace velmor
