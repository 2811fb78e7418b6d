#pragma once

#include "repository/models/location_node.h"
#include "repository/models/server_location.h"

#include <QList>

#include <vector>

namespace velmor {

// Builds the country, city and server tree from the flat server list. Ids are slugs of the
// names, so they stay the same when the list is loaded again. Stateless.
class LocationTreeBuilder {
public:
    std::vector<LocationNode> build(const QList<ServerLocationPtr> &servers) const;

    // The slug of a name: lower-case ASCII letters and digits joined by single hyphens;
    // "unknown" when nothing is left.
    static QString stableKey(const QString &text);
    // Natural order of labels: "Server 2" before "Server 10"; case does not count.
    static int compareNatural(const QString &a, const QString &b);
};

} // namespace velmor
