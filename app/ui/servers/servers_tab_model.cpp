/*
 * Turns the catalogue's view state, the engine's selection and single servers into plain values
 * that the tab's widgets can draw. ServerRowOrder does the costly part once: it names and sorts a
 * whole catalogue list, and its rows() then filters by chip and sorts by stored rank. Ranks are
 * found by the address of the server object, so this works only for the very objects the order was
 * built from; a list holding other objects is named and sorted afresh. serversTabRows() builds an
 * order for a single call, which suits callers that keep none.
 */
#include "ui/servers/servers_tab_model.h"

#include "l10n/app_localizations.h"
#include "repository/models/server_location.h"
#include "ui/common/server_card_model.h"

#include <algorithm>

namespace velmor {

namespace {
// An empty string counts as missing, so callers move on to their next source instead of showing a
// blank.
bool present(const std::optional<QString> &text) {
    return text && !text->isEmpty();
}
} // namespace

ServersTabBody serversTabBody(const ServersUiState &state, bool refreshedOnce) {
    const bool noRows = state.servers.isEmpty();
    const bool hasError = state.errorMessage && !state.errorMessage->isEmpty();
    if (state.loading && noRows) {
        return ServersTabBody::loading;
    }
    // Once refreshedOnce is set, a catalogue that is still empty falls through to content; without
    // that flag it would ask for a refresh again after each one ended.
    if (!state.loading && noRows && !hasError && !refreshedOnce) {
        return ServersTabBody::refreshOnce;
    }
    // An error wins even while rows exist, whereas a reload over existing rows without an error
    // keeps the content on screen.
    return hasError ? ServersTabBody::error : ServersTabBody::content;
}

bool serversTabBodyChanged(const ServersUiState &previous, const ServersUiState &next) {
    // Whatever else of the state the tab comes to draw must be compared here too, or a change in
    // it alone counts as no change.
    return previous.loading != next.loading || previous.servers != next.servers ||
           previous.errorMessage != next.errorMessage || previous.filteredServers != next.filteredServers ||
           previous.favoriteServerIPs != next.favoriteServerIPs || previous.searchQuery != next.searchQuery ||
           previous.quickConnectServers != next.quickConnectServers;
}

ServerSelectionView ServerSelectionView::of(const WireGuardCubitState &engine) {
    return {engine.selectedServerLocName, engine.connectedServerLocName, engine.connectionState};
}

ServerRowFlags serverRowFlags(const ServerSelectionView &engine, const QString &id) {
    ServerRowFlags flags;
    flags.selected = engine.selected == id;
    // The connected id counts only in the connected state, while connecting marks the selected id.
    // With A selected, B connected and the state connected, A is only selected and B only
    // connected.
    flags.connected = engine.state == VpnConnectionState::connected && engine.connected == id;
    flags.connecting = engine.state == VpnConnectionState::connecting && engine.selected == id;
    return flags;
}

QString serverGroupKey(const VpnServer &server) {
    if (present(server.country)) {
        return *server.country;
    }
    // An id that the table lacks yields an empty string, which leads to the cleaned id.
    const QString legacy = legacyServerCountries().value(server.id);
    return legacy.isEmpty() ? cleanServerId(server.id) : legacy;
}

QList<ServersTabRow> serversTabRows(const QList<VpnServerPtr> &filtered, const QSet<QString> &favorites,
                                    ServerFilterTab chip) {
    return ServerRowOrder(filtered).rows(filtered, favorites, chip);
}

namespace {
// QString's ordering compares UTF-16 code units, without case folding or collation.
bool before(const QString &groupA, const QString &nameA, const QString &groupB, const QString &nameB) {
    // Capitals sort before small letters, so "Zurich" comes before "aachen".
    return groupA != groupB ? groupA < groupB : nameA < nameB;
}
} // namespace

// Entries are keyed by raw address; the pointers copied into all_ keep those objects alive, so an
// address cannot pass to another server while this order exists. No pointer in the list may be
// null.
ServerRowOrder::ServerRowOrder(const QList<VpnServerPtr> &all) : all_(all) {
    std::vector<std::pair<const VpnServer *, Entry>> named;
    named.reserve(std::size_t(all.size()));
    for (const VpnServerPtr &server : all) {
        named.push_back({server.get(), {resolveServerDisplayName(*server), serverGroupKey(*server), 0}});
    }
    // Stable: rows that compare equal keep the catalogue's order.
    std::stable_sort(named.begin(), named.end(), [](const auto &a, const auto &b) {
        return before(a.second.group, a.second.displayName, b.second.group, b.second.displayName);
    });
    entries_.reserve(qsizetype(named.size()));
    for (std::size_t i = 0; i < named.size(); ++i) {
        named[i].second.rank = int(i);
        entries_.insert(named[i].first, std::move(named[i].second));
    }
}

QList<ServersTabRow> ServerRowOrder::rows(const QList<VpnServerPtr> &filtered, const QSet<QString> &favorites,
                                          ServerFilterTab chip) const {
    // Light entries: the sort moves pointers and ranks, never texts.
    struct Picked {
        const VpnServerPtr *server;
        const Entry *entry;
    };
    std::vector<Entry> strangers; // rows this order was not made for
    std::vector<Picked> picked;
    picked.reserve(std::size_t(filtered.size()));
    std::vector<const VpnServerPtr *> unknown;
    for (const VpnServerPtr &server : filtered) {
        if (chip == ServerFilterTab::favorites && !favorites.contains(server->id)) {
            continue;
        }
        // The five are taken in the filtered list's own order and sorted afterwards: of eight rows
        // the last three never appear, even if their names would sort first.
        if (chip == ServerFilterTab::recent &&
            picked.size() + unknown.size() == std::size_t(servers_tab::kRecentCount)) {
            break;
        }
        const auto known = entries_.constFind(server.get());
        if (known != entries_.constEnd()) {
            picked.push_back({&server, &*known});
        } else {
            unknown.push_back(&server);
        }
    }
    if (unknown.empty()) {
        // Ranks differ between server objects, so the sort need not be stable; an object listed
        // twice just gives two identical rows.
        std::sort(picked.begin(), picked.end(),
                  [](const Picked &a, const Picked &b) { return a.entry->rank < b.entry->rank; });
    } else {
        // Rows from elsewhere are ordered by their names, in the catalogue's order where equal.
        picked.clear();
        // One unknown row sends the whole list this way, because it has no rank to compare with
        // the others. Picking starts over so that ties keep the filtered order.
        strangers.reserve(std::size_t(filtered.size()));
        for (const VpnServerPtr &server : filtered) {
            if (chip == ServerFilterTab::recent && picked.size() == std::size_t(servers_tab::kRecentCount)) {
                break;
            }
            if (chip == ServerFilterTab::favorites && !favorites.contains(server->id)) {
                continue;
            }
            strangers.push_back({resolveServerDisplayName(*server), serverGroupKey(*server), 0});
            picked.push_back({&server, nullptr});
        }
        // Pointers are set once strangers has stopped growing, so none can dangle, and before the
        // sort, while equal indexes still belong together.
        for (std::size_t i = 0; i < picked.size(); ++i) {
            picked[i].entry = &strangers[i];
        }
        std::stable_sort(picked.begin(), picked.end(), [](const Picked &a, const Picked &b) {
            return before(a.entry->group, a.entry->displayName, b.entry->group, b.entry->displayName);
        });
    }
    QList<ServersTabRow> rows;
    rows.reserve(qsizetype(picked.size()));
    for (const Picked &p : picked) {
        rows.push_back({*p.server, p.entry->displayName});
    }
    return rows;
}

bool quickConnectShown(const ServersUiState &state, ServerFilterTab chip) {
    return chip == ServerFilterTab::all && state.searchQuery.isEmpty() && !state.quickConnectServers.isEmpty();
}

QuickConnectLayout quickConnectLayout(int count, int width) {
    if (count <= 0) {
        return {};
    }
    // Three cards in 556 pixels get (556 - 16) / 3 = 180 each and fit; in 555 they get about
    // 179.7, so the row scrolls. The early return for no cards also keeps this from dividing by
    // zero.
    const qreal each = qreal(width - (count - 1) * servers_tab::kQuickConnectGap) / count;
    if (each >= servers_tab::kQuickConnectMinWidth) {
        return {true, each};
    }
    return {false, qreal(servers_tab::kQuickConnectScrollWidth)};
}

QuickConnectText quickConnectText(const VpnServer &server) {
    const AppLocalizations &t = *AppLocalizations::of();
    QString title;
    if (present(server.city)) {
        title = *server.city;
    } else if (present(server.country)) {
        title = *server.country;
    } else if (const QString legacy = legacyServerCountries().value(server.id); !legacy.isEmpty()) {
        title = legacy;
    } else {
        // The raw id is shown here, unlike serverGroupKey(), which cleans it.
        title = server.id;
    }
    // The test is whether a ping is set, not its value, so a ping of 0 still shows as a number.
    const QString latency = server.ping ? t.pingValue(int(*server.ping)) : t.pingUnavailable();
    return {title, latency};
}

} // namespace velmor
