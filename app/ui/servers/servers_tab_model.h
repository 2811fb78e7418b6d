#pragma once

// What the servers tab decides without widgets: which body it shows, which rows a filter chip
// lists and in what order, how the quick-connect cards are laid out, and what each card shows.

#include "blocs/wire_guard/wire_guard_cubit_state.h"
#include "core/models/vpn_server.h"
#include "core/viewmodels/servers_viewmodel.h"
#include "ui/common/server_filters.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace velmor {

namespace servers_tab {
inline constexpr int kContentMaxWidth = 672;
inline constexpr int kEndSpace = 80;
inline constexpr int kQuickConnectGap = 8;
inline constexpr int kQuickConnectMinWidth = 180;
inline constexpr int kQuickConnectScrollWidth = 200;
inline constexpr int kRecentCount = 5;
} // namespace servers_tab

// What the tab shows instead of, or as, its content.
enum class ServersTabBody {
    loading,     // the spinner
    refreshOnce, // the spinner, and the tab's one refresh of an empty catalogue
    content,
    error,
};
// The first rule that applies: loading without rows; an empty catalogue without an error that
// the tab has not refreshed yet; no error; else the error.
ServersTabBody serversTabBody(const ServersUiState &state, bool refreshedOnce);

// Whether the tab's body shows something else for `next` than for `previous`: the loading flag,
// the rows, the error, the filtered rows, the favourites, the query or the quick-connect rows.
bool serversTabBodyChanged(const ServersUiState &previous, const ServersUiState &next);

// What the cards take of the engine: the selected and connected location and the state.
struct ServerSelectionView {
    std::optional<QString> selected;
    std::optional<QString> connected;
    VpnConnectionState state = VpnConnectionState::disconnected;

    static ServerSelectionView of(const WireGuardCubitState &engine);
    friend bool operator==(const ServerSelectionView &, const ServerSelectionView &) = default;
};

struct ServerRowFlags {
    bool selected = false;
    bool connected = false;
    bool connecting = false;
    friend bool operator==(const ServerRowFlags &, const ServerRowFlags &) = default;
};
ServerRowFlags serverRowFlags(const ServerSelectionView &engine, const QString &id);

// A row of the list with the name it shows.
struct ServersTabRow {
    VpnServerPtr server;
    QString displayName;
};

// The group a row is listed under: its country, else the legacy location table's country for the
// id, else the cleaned id.
QString serverGroupKey(const VpnServer &server);

// The rows a chip lists, from the catalogue's filtered rows: all of them, the favourites, or the
// first five. Sorted by display name, then grouped by group key (groups by key, both in plain
// code-unit order; a group keeps the rows' sorted order).
QList<ServersTabRow> serversTabRows(const QList<VpnServerPtr> &filtered, const QSet<QString> &favorites,
                                    ServerFilterTab chip);

// The same rows for one catalogue list, its names and order worked out once, so that each
// search or chip costs a lookup per row. Rows that are not in the list are named and placed as
// they come.
class ServerRowOrder {
public:
    ServerRowOrder() = default;
    explicit ServerRowOrder(const QList<VpnServerPtr> &all);

    // Whether this order was made for `all` (the same row objects).
    bool isFor(const QList<VpnServerPtr> &all) const { return all == all_; }
    QList<ServersTabRow> rows(const QList<VpnServerPtr> &filtered, const QSet<QString> &favorites,
                              ServerFilterTab chip) const;

private:
    struct Entry {
        QString displayName;
        QString group;
        int rank = 0;
    };
    QList<VpnServerPtr> all_;
    QHash<const VpnServer *, Entry> entries_;
};

// The quick-connect section is shown only for the All chip and an empty query.
bool quickConnectShown(const ServersUiState &state, ServerFilterTab chip);

// `count` quick-connect cards in `width` pixels: one row of equal cards when each gets at least
// 180 pixels beside 8-pixel gaps, otherwise a scrolling row of 200-pixel cards.
struct QuickConnectLayout {
    bool fitsInRow = false;
    qreal cardWidth = 0;
    friend bool operator==(const QuickConnectLayout &, const QuickConnectLayout &) = default;
};
QuickConnectLayout quickConnectLayout(int count, int width);

// A quick-connect card's title (the city, else the country, else the legacy table's country,
// else the id) and latency text ("N/A", or the ping as "{ping}ms"; not yet made safe for
// right-to-left text, which the card does).
struct QuickConnectText {
    QString title;
    QString latency;
    friend bool operator==(const QuickConnectText &, const QuickConnectText &) = default;
};
QuickConnectText quickConnectText(const VpnServer &server);

} // namespace velmor
