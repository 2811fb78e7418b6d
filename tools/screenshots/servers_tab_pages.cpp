/*
 * Builds the servers tab over a fixed catalogue and an engine connected to one of its locations.
 * The shared page builder lets each picture adjust the catalogue state first, then copies it into
 * the holders that the tab reads. The tab's commands do nothing, so a search picture has to supply
 * both the query and the rows that match it. The favourites picture instead presses the tab's own
 * filter button. The catalogue and the sources are also offered on their own, for a caller that
 * composes the tab itself.
 */
#include "servers_tab_pages.h"

#include "runtime/state_holder.h"
#include "ui/common/server_filters.h"
#include "ui/object_names.h"
#include "ui/servers/servers_tab.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QVBoxLayout>

namespace velmor::screenshots {

namespace {

// An empty city or code leaves that field unset rather than set to an empty text. A missing ping
// is passed as nullopt, as for London, which also has a load of 0.
VpnServerPtr location(const char *id, const char *country, const char *city, const char *code, double load,
                      std::optional<qint64> ping, bool favorite = false) {
    auto row = std::make_shared<VpnServer>();
    row->id = QString::fromLatin1(id);
    row->country = QString::fromLatin1(country);
    if (*city) {
        row->city = QString::fromLatin1(city);
    }
    if (*code) {
        row->countryCode = QString::fromLatin1(code);
    }
    row->load = load;
    row->ping = ping;
    row->isFavorite = favorite;
    return row;
}

// In catalogue order, as the backend lists them.
QList<VpnServerPtr> locations() {
    // The order counts: catalogue() picks its quick-connect rows by position. Every row needs a
    // city, since matching() reads it without testing.
    return {
        location("de-frankfurt", "Germany", "Frankfurt", "de", 0.42, 24, true),
        location("de-berlin", "Germany", "Berlin", "de", 0.55, 31),
        location("nl-amsterdam", "Netherlands", "Amsterdam", "nl", 0.18, 19, true),
        location("ch-zurich", "Switzerland", "Zurich", "ch", 0.86, 38),
        location("jp-tokyo", "Japan", "Tokyo", "jp", 0.3, 212),
        location("us-newyork", "United States", "New York", "us", 0.64, 96),
        location("gb-london", "United Kingdom", "London", "gb", 0.0, std::nullopt),
        location("se-stockholm", "Sweden", "Stockholm", "se", 0.25, 45, true),
        location("fr-paris", "France", "Paris", "fr", 0.71, 28),
    };
}

runtime::Task<void> refreshed() {
    co_return;
}

// The root owns the tab, so the tab pointer is good only while the root lives.
struct Page {
    std::unique_ptr<QWidget> root;
    ServersTab *tab;
};

ServersUiState catalogue() {
    ServersUiState state;
    state.servers = locations();
    state.filteredServers = state.servers;
    // Positions 2, 0 and 7 are Amsterdam, Frankfurt and Stockholm, which are also the three
    // favourites.
    state.quickConnectServers = {state.servers[2], state.servers[0], state.servers[7]};
    for (const auto &row : state.servers) {
        if (row->isFavorite) {
            // The set is keyed by the row's id and filled from the rows' own flags, so the two
            // records of a favourite agree.
            state.favoriteServerIPs.insert(row->id);
        }
    }
    return state;
}

} // namespace

ServersUiState serversCatalogue() {
    return catalogue();
}

ServersTab::Sources serversTabSources(ServersUiState catalogue, WireGuardCubitState engine) {
    ServersTab::Sources sources;
    // The states move into shared holders, which the returned sources keep alive. A caller's later
    // change to its own copy does not reach the tab.
    sources.catalogue = std::make_shared<runtime::StateHolder<ServersUiState>>(std::move(catalogue));
    sources.engine = std::make_shared<runtime::StateHolder<WireGuardCubitState>>(std::move(engine));
    sources.refreshServers = [] { return refreshed(); };
    sources.setSearchQuery = [](const QString &) {};
    sources.toggleFavorite = [](const QString &) {};
    sources.selectServer = [](const QString &) {};
    return sources;
}

namespace {

Page page(QSize size, const std::function<void(ServersUiState &)> &adjust) {
    ServersUiState state = catalogue();
    // Has to come before the sources are built, as they take a copy of the state.
    adjust(state);
    WireGuardCubitState engine;
    // The engine names a location by the id used in the catalogue; selected and connected are the
    // same row here.
    engine.selectedServerLocName = QStringLiteral("nl-amsterdam");
    engine.connectedServerLocName = QStringLiteral("nl-amsterdam");
    engine.connectionState = VpnConnectionState::connected;
    const ServersTab::Sources sources = serversTabSources(state, engine);

    Page p{std::make_unique<QWidget>(), nullptr};
    p.root->resize(size);
    auto *layout = new QVBoxLayout(p.root.get());
    layout->setContentsMargins(0, 0, 0, 0);
    p.tab = new ServersTab(sources, p.root.get());
    layout->addWidget(p.tab);
    // Only fills in the visible text. setSearchQuery does nothing, so the rows stay as the
    // adjustment left them.
    p.tab->searchBar()->field()->setText(state.searchQuery);
    return p;
}

// Keeps catalogue order and matches part of a country or a city in any case. For "er" it finds
// Frankfurt and Berlin through Germany, Amsterdam through Netherlands and Zurich through
// Switzerland: four of the nine rows.
std::vector<VpnServerPtr> matching(const QList<VpnServerPtr> &rows, const QString &query) {
    std::vector<VpnServerPtr> found;
    for (const auto &row : rows) {
        if (row->country->contains(query, Qt::CaseInsensitive) || row->city->contains(query, Qt::CaseInsensitive)) {
            found.push_back(row);
        }
    }
    return found;
}

} // namespace

std::unique_ptr<QWidget> makeServersTab(QSize size) {
    return page(size, [](ServersUiState &) {}).root;
}

std::unique_ptr<QWidget> makeServersTabSearch(QSize size) {
    return page(size,
                [](ServersUiState &state) {
                    state.searchQuery = QStringLiteral("er");
                    const auto found = matching(state.servers, state.searchQuery);
                    state.filteredServers = QList<VpnServerPtr>(found.begin(), found.end());
                })
        .root;
}

std::unique_ptr<QWidget> makeServersTabFavorites(QSize size) {
    Page p = page(size, [](ServersUiState &) {});
    p.tab->findChild<QAbstractButton *>(QString::fromLatin1(object_names::kServerFilterFavorites))->click();
    // The move is needed: a member of a local is not moved implicitly on return, and a unique_ptr
    // cannot be copied.
    return std::move(p.root);
}

std::unique_ptr<QWidget> makeServersTabEmptySearch(QSize size) {
    return page(size,
                [](ServersUiState &state) {
                    // No country or city contains this text, so the empty list below agrees with
                    // what matching() would give.
                    state.searchQuery = QStringLiteral("Atlantis");
                    state.filteredServers = {};
                })
        .root;
}

} // namespace velmor::screenshots
