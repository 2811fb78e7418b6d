#include "ui/servers/servers_tab_model.h"

#include "l10n/app_localizations.h"
#include "repository/models/server_location.h"
#include "ui/common/server_card_model.h"

#include <algorithm>

namespace velmor {

namespace {
bool present(const std::optional<QString> &text) { return text && !text->isEmpty(); }
} // namespace

ServersTabBody serversTabBody(const ServersUiState &state, bool refreshedOnce) {
    const bool noRows = state.servers.isEmpty();
    const bool hasError = state.errorMessage && !state.errorMessage->isEmpty();
    if (state.loading && noRows) {
        return ServersTabBody::loading;
    }
    if (!state.loading && noRows && !hasError && !refreshedOnce) {
        return ServersTabBody::refreshOnce;
    }
    return hasError ? ServersTabBody::error : ServersTabBody::content;
}

bool serversTabBodyChanged(const ServersUiState &previous, const ServersUiState &next) {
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
    flags.connected = engine.state == VpnConnectionState::connected && engine.connected == id;
    flags.connecting = engine.state == VpnConnectionState::connecting && engine.selected == id;
    return flags;
}

QString serverGroupKey(const VpnServer &server) {
    if (present(server.country)) {
        return *server.country;
    }
    const QString legacy = legacyServerCountries().value(server.id);
    return legacy.isEmpty() ? cleanServerId(server.id) : legacy;
}

QList<ServersTabRow> serversTabRows(const QList<VpnServerPtr> &filtered, const QSet<QString> &favorites,
                                    ServerFilterTab chip) {
    struct Keyed {
        ServersTabRow row;
        QString group;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(std::size_t(filtered.size()));
    for (const VpnServerPtr &server : filtered) {
        if (chip == ServerFilterTab::favorites && !favorites.contains(server->id)) {
            continue;
        }
        if (chip == ServerFilterTab::recent && keyed.size() == std::size_t(servers_tab::kRecentCount)) {
            break;
        }
        keyed.push_back({{server, resolveServerDisplayName(*server)}, serverGroupKey(*server)});
    }
    // QString's ordering compares UTF-16 code units, without case folding or collation.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed &a, const Keyed &b) {
        if (a.group != b.group) {
            return a.group < b.group;
        }
        return a.row.displayName < b.row.displayName;
    });
    QList<ServersTabRow> rows;
    rows.reserve(qsizetype(keyed.size()));
    for (Keyed &k : keyed) {
        rows.push_back(std::move(k.row));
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
        title = server.id;
    }
    const QString latency = server.ping ? t.pingValue(int(*server.ping)) : t.pingUnavailable();
    return {title, latency};
}

} // namespace velmor
