/*
 * Turns the server catalogue of ServersCubit into display rows, a filtered list and a short
 * quick-connect ranking, and passes search, refresh and favourite actions back to the cubit. Each
 * published state runs through onStateChanged, which remakes the rows only when the records or
 * favourites changed, then picks the filtered rows and ranks again if the rows or the device's
 * country differ. The cached rows, the records they came from and the favourites used must be
 * updated together, because later passes compare against them.
 */
#include "core/viewmodels/servers_viewmodel.h"

#include <QDebug>
#include <QLocale>
#include <QRegularExpression>

#include <algorithm>

namespace velmor {

namespace {

bool digitsOnly(const QString &text) {
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    return digits.match(text).hasMatch();
}

// The city is the piece after the last '-' or '/': "Germany - Berlin" gives "Berlin". A label with
// no separator gives none, and so does "Germany - 12", whose last piece is only a number.
std::optional<QString> parseCity(const std::optional<QString> &label) {
    if (!label)
        return std::nullopt;
    static const QRegularExpression separator(QStringLiteral("\\s*[-/]\\s*"),
                                              QRegularExpression::UseUnicodePropertiesOption);
    const QStringList pieces = label->split(separator);
    if (pieces.size() < 2)
        return std::nullopt;
    const QString city = pieces.last().trimmed();
    if (city.isEmpty() || digitsOnly(city))
        return std::nullopt;
    return city;
}

std::optional<QString> countryCodeFromIconUrl(const std::optional<QString> &icon) {
    static const QString marker = QStringLiteral("/flags/");
    if (!icon)
        return std::nullopt;
    const qsizetype at = icon->lastIndexOf(marker);
    if (at < 0)
        return std::nullopt;
    QString file = icon->mid(at + marker.size());
    // Cuts at the first dot, so "/flags/DE.svg?v=2" is looked up as "de". The lookup is in lower
    // case, so the table's keys must be too.
    const qsizetype dot = file.indexOf(QLatin1Char('.'));
    if (dot >= 0)
        file.truncate(dot);
    const auto found = flagFileCountryCodes().constFind(file.toLower());
    if (found == flagFileCountryCodes().constEnd())
        return std::nullopt;
    return *found;
}

// Lowest ping first, then lowest load, then id: 20 ms at load 0.8 comes before 30 ms at load 0.1.
// Both rows must have a ping, since it is read without a check.
bool rowLess(const VpnServerPtr &a, const VpnServerPtr &b) {
    if (*a->ping != *b->ping)
        return *a->ping < *b->ping;
    if (a->load != b->load)
        return a->load < b->load;
    return a->id < b->id;
}

QList<VpnServerPtr> mapAll(const QList<ServerLocationPtr> &servers, const QSet<QString> &favorites) {
    QList<VpnServerPtr> rows;
    rows.reserve(servers.size());
    for (const ServerLocationPtr &server : servers)
        rows.push_back(ServersViewModel::mapServer(*server, favorites));
    return rows;
}

// Compares the pointers, not the records behind them, so a changed record has to arrive as a new
// object to be noticed. Lists that share their storage are equal without a walk.
bool sameRecords(const QList<ServerLocationPtr> &a, const QList<ServerLocationPtr> &b) {
    return a.size() == b.size() && (a.constData() == b.constData() || std::equal(a.begin(), a.end(), b.begin()));
}

} // namespace

ServersViewModel::ServersViewModel(std::shared_ptr<ServersCubit> cubit, CountryCodeSource countryCode)
    : StateHolder(ServersUiState{}),
      cubit_(std::move(cubit)),
      countryCode_(countryCode ? std::move(countryCode) : CountryCodeSource(&ServersViewModel::systemCountryCode)) {
    // Needs cubit_ and countryCode_ already set, as it makes the first rows and the first ranking.
    onStateChanged(cubit_->state());
    subscription_ = cubit_->listen([this](const ServersCubitState &state) { onStateChanged(state); });
}

ServersViewModel::~ServersViewModel() = default;

void ServersViewModel::close() {
    subscription_.cancel();
    StateHolder::close();
}

runtime::Task<void> ServersViewModel::refreshServers() {
    return cubit_->refreshServers();
}

void ServersViewModel::setSearchQuery(const QString &query) {
    cubit_->setSearchQuery(query);
}

// Screens know a row by its id, but the cubit wants the record, so the first record with that
// locName is looked up in the cubit's current list. A record without a locName never matches, even
// for the empty id its row carries. An unknown id is logged and changes nothing.
void ServersViewModel::toggleFavoriteById(const QString &id) {
    const auto &servers = cubit_->state().servers;
    if (servers) {
        for (const ServerLocationPtr &server : *servers) {
            if (server->locName == id) {
                cubit_->toggleFavorite(server);
                return;
            }
        }
    }
    qDebug().noquote() << "ServersViewModel.toggleFavoriteById: server lookup by id failed: Bad state: No element";
}

std::optional<QString> ServersViewModel::systemCountryCode() {
    const QLocale locale = QLocale::system();
    if (locale.territory() == QLocale::AnyTerritory)
        return std::nullopt;
    QString code = QLocale::territoryToCode(locale.territory());
    if (code.isEmpty())
        return std::nullopt;
    // Withdrawn country codes are replaced by their successors, for example "ZR" by "CD", so they
    // can match the codes on the rows. Other codes pass through unchanged.
    static const QHash<QString, QString> successors{
        {QStringLiteral("BU"), QStringLiteral("MM")}, {QStringLiteral("DD"), QStringLiteral("DE")},
        {QStringLiteral("FX"), QStringLiteral("FR")}, {QStringLiteral("TP"), QStringLiteral("TL")},
        {QStringLiteral("YD"), QStringLiteral("YE")}, {QStringLiteral("ZR"), QStringLiteral("CD")}};
    return successors.value(code, code);
}

VpnServerPtr ServersViewModel::mapServer(const ServerLocation &location, const QSet<QString> &favorites) {
    VpnServer row;
    row.id = location.locName.value_or(QString());
    // The lookup code is the part after the last colon: "a:b:c1" gives "c1". Without a colon the
    // whole id is used.
    const qsizetype colon = row.id.lastIndexOf(QLatin1Char(':'));
    const QString serverCode = colon < 0 ? row.id : row.id.mid(colon + 1);
    row.country = location.resolvedCountry();
    row.city = parseCity(location.locLabel);
    // The record's own code wins, then the table by server code, and the flag's file name is the
    // last resort.
    if (location.countryCode) {
        row.countryCode = location.countryCode;
    } else if (const auto code = serverCountryCodes().constFind(serverCode); code != serverCountryCodes().constEnd()) {
        row.countryCode = *code;
    } else {
        row.countryCode = countryCodeFromIconUrl(location.icon);
    }
    // 45 becomes 0.45. A missing load counts as 0, so such a row passes the load limit of the
    // ranking.
    row.load = static_cast<double>(location.loadPercentage.value_or(0)) / 100.0;
    row.ping = location.ping;
    row.isFavorite = location.locName && favorites.contains(*location.locName);
    row.iconUrl = location.icon;
    return std::make_shared<const VpnServer>(std::move(row));
}

// Returns at most three rows, those in the given country first even when others are faster: for
// "DE", a German row at 80 ms comes before a Dutch one at 20 ms. Without a country, or with no
// candidate in it, ping, load and id alone decide.
QList<VpnServerPtr> ServersViewModel::rankQuickConnectServers(const QList<VpnServerPtr> &rows,
                                                              const std::optional<QString> &countryCode) {
    QList<VpnServerPtr> candidates;
    for (const VpnServerPtr &row : rows) {
        // A row without a ping must stay out, because rowLess reads it unchecked. A load of
        // exactly 0.9 still qualifies.
        if (row->ping && row->load <= 0.9)
            candidates.push_back(row);
    }
    // When every row with a ping is above the limit, busy servers are better than none. If no row
    // has a ping, the result is empty.
    if (candidates.isEmpty()) {
        for (const VpnServerPtr &row : rows) {
            if (row->ping)
                candidates.push_back(row);
        }
    }
    const QString preferredCode = countryCode.value_or(QString()).trimmed().toLower();
    QList<VpnServerPtr> preferred;
    if (!preferredCode.isEmpty()) {
        for (const VpnServerPtr &row : candidates) {
            if (row->countryCode && row->countryCode->toLower() == preferredCode)
                preferred.push_back(row);
        }
    }
    QList<VpnServerPtr> ranked;
    if (preferred.isEmpty()) {
        ranked = candidates;
        std::stable_sort(ranked.begin(), ranked.end(), rowLess);
    } else {
        // The split goes by id rather than by object, so a row sharing its id with a preferred one
        // is not listed again among the others.
        QSet<QString> preferredIds;
        for (const VpnServerPtr &row : preferred)
            preferredIds.insert(row->id);
        QList<VpnServerPtr> others;
        for (const VpnServerPtr &row : candidates) {
            if (!preferredIds.contains(row->id))
                others.push_back(row);
        }
        std::stable_sort(preferred.begin(), preferred.end(), rowLess);
        std::stable_sort(others.begin(), others.end(), rowLess);
        ranked = preferred + others;
    }
    return ranked.mid(0, 3);
}

void ServersViewModel::onStateChanged(const ServersCubitState &state) {
    const QList<ServerLocationPtr> servers = state.servers.value_or(QList<ServerLocationPtr>{});
    // Rows depend only on the records and the favourites: other changes reuse them.
    const bool remade = !rowsMade_ || !sameRecords(servers, rowSource_) || state.favoriteServerIPs != rowFavorites_;
    // Has to run before filteredRows, which checks rowSource_ to decide whether rows_ can be
    // reused. Kept rows also stay the same objects, so typing a search does not make them look
    // changed.
    if (remade) {
        rows_ = mapAll(servers, state.favoriteServerIPs);
        rowSource_ = servers;
        rowFavorites_ = state.favoriteServerIPs;
        rowsMade_ = true;
    }
    ServersUiState next;
    next.servers = rows_;
    next.filteredServers = filteredRows(state.favoriteServerIPs);
    // The ranking reads only the rows and the device's country.
    const std::optional<QString> countryCode = countryCode_();
    // The country is asked for at every state, so a changed system region leads to a new ranking
    // even when the rows are kept.
    if (remade || !quickConnectRanked_ || countryCode != quickConnectCountry_) {
        quickConnectRows_ = rankQuickConnectServers(rows_, countryCode);
        quickConnectCountry_ = countryCode;
        quickConnectRanked_ = true;
    }
    next.quickConnectServers = quickConnectRows_;
    next.searchQuery = state.searchQuery;
    next.loading = state.loading;
    if (state.error && state.error->isNotEmpty())
        next.errorMessage = state.error->value();
    next.favoriteServerIPs = state.favoriteServerIPs;
    next.selectedProtocolFilter = state.selectedProtocolFilter;
    next.selectedRegionFilter = state.selectedRegionFilter;
    next.hasActiveFilters = cubit_->hasActiveFilters();
    emit(std::move(next));
}

QList<VpnServerPtr> ServersViewModel::filteredRows(const QSet<QString> &favorites) const {
    // The catalogue's current list may be newer than the state handed over: its rows are the
    // rows of all servers only while it holds the same records.
    const std::optional<QList<ServerLocationPtr>> &current = cubit_->state().servers;
    // Here positions would point into a different list than rows_, so the filtered records are
    // mapped afresh.
    if (!current || !sameRecords(*current, rowSource_)) {
        QList<VpnServerPtr> rows;
        for (const ServerLocationPtr &server : cubit_->filteredServers())
            rows.push_back(mapServer(*server, favorites));
        return rows;
    }
    // These index the cubit's current list, which the check above has matched with rowSource_, so
    // they fit rows_ as well.
    const QList<qsizetype> positions = cubit_->filteredPositions();
    // Positions are in order and distinct: as many as there are rows means all of them.
    if (positions.size() == rows_.size())
        return rows_;
    QList<VpnServerPtr> rows;
    rows.reserve(positions.size());
    for (const qsizetype position : positions)
        rows.push_back(rows_[position]);
    return rows;
}

} // namespace velmor
