#include "blocs/servers/server_search_index.h"

#include "blocs/servers/servers_cubit.h"
#include "repository/models/extensions/server_location.h"

#include <algorithm>

namespace velmor {

namespace {

const QString kAll = QStringLiteral("all");
constexpr QChar kEnd = QChar(0);

// Calls `visit` with each searched text of a location as it is stored (absent ones skipped).
template<typename Visit>
void forEachText(const ServerLocation &location, Visit visit) {
    visit(shortServerName(location));
    if (location.locName) {
        visit(*location.locName);
        if (const auto legacy = legacyServerCountries().constFind(*location.locName);
            legacy != legacyServerCountries().constEnd())
            visit(*legacy);
    }
    for (const std::optional<QString> *text : {&location.locLabel, &location.country, &location.regionCode}) {
        if (*text)
            visit(**text);
    }
}

} // namespace

ServerSearchIndex::ServerSearchIndex(QList<ServerLocationPtr> servers) : servers_(std::move(servers)) {
    keys_.reserve(servers_.size());
    for (const ServerLocationPtr &server : servers_) {
        Keys keys;
        // Each text is lower-cased on its own: a full case mapping may change its length.
        forEachText(*server, [&keys](const QString &text) {
            keys.texts += text.toLower();
            keys.texts += kEnd;
        });
        keys.protocol = ServersCubit::protocolValue(*server);
        keys.region = ServersCubit::regionValue(*server);
        keys_.push_back(std::move(keys));
    }
}

bool ServerSearchIndex::indexes(const QList<ServerLocationPtr> &servers) const {
    if (servers.size() != servers_.size())
        return false;
    // The index holds its list, so shared storage cannot have been reused for other records.
    return servers.constData() == servers_.constData() || std::equal(servers.begin(), servers.end(), servers_.begin());
}

QList<qsizetype> ServerSearchIndex::matching(const QString &protocol, const QString &region,
                                             const QString &query) const {
    // A query holding the separator could match across two texts: those compare text by text.
    const bool byText = query.contains(kEnd);
    QList<qsizetype> positions;
    for (qsizetype i = 0; i < servers_.size(); ++i) {
        const Keys &keys = keys_[static_cast<std::size_t>(i)];
        if (protocol != kAll && protocol != keys.protocol)
            continue;
        if (region != kAll && keys.region != region)
            continue;
        if (!query.isEmpty() && !(byText ? textsContain(*servers_[i], query) : keys.texts.contains(query)))
            continue;
        positions.push_back(i);
    }
    return positions;
}

bool ServerSearchIndex::textsContain(const ServerLocation &location, const QString &query) {
    bool found = false;
    forEachText(location, [&](const QString &text) { found = found || text.toLower().contains(query); });
    return found;
}

} // namespace velmor
