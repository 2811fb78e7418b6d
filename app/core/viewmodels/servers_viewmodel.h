#pragma once

#include "blocs/servers/servers_cubit.h"
#include "core/models/vpn_server.h"
#include "runtime/liveness.h"
#include "runtime/state_holder.h"

#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace velmor {

// What the servers tab and the home tab show of the catalogue.
struct ServersUiState {
    QList<VpnServerPtr> servers;
    QList<VpnServerPtr> filteredServers;
    // At most three, best first.
    QList<VpnServerPtr> quickConnectServers;
    QString searchQuery;
    bool loading = false;
    std::optional<QString> errorMessage;
    QSet<QString> favoriteServerIPs;
    QString selectedProtocolFilter = QStringLiteral("all");
    ServerLoadFilter selectedLoadFilter = ServerLoadFilter::all;
    QString selectedRegionFilter = QStringLiteral("all");
    bool hasActiveFilters = false;

    // Rows compare by identity.
    friend bool operator==(const ServersUiState &, const ServersUiState &) = default;
};

// Projects every catalogue state into display rows and quick-connect proposals, and forwards
// the screens' requests to the catalogue.
class ServersViewModel : public runtime::StateHolder<ServersUiState> {
public:
    // The device's country code (upper or lower case), none when unknown.
    using CountryCodeSource = std::function<std::optional<QString>()>;

    // `countryCode` defaults to the region of the system's primary locale.
    explicit ServersViewModel(std::shared_ptr<ServersCubit> cubit, CountryCodeSource countryCode = {});
    ~ServersViewModel() override;

    runtime::Task<void> refreshServers();
    void toggleFavoriteById(const QString &id);
    void setSearchQuery(const QString &query);

    // Measured, lightly loaded servers by latency, load and id, those of `countryCode` first.
    static QList<VpnServerPtr> rankQuickConnectServers(const QList<VpnServerPtr> &rows,
                                                       const std::optional<QString> &countryCode);
    // The region of the system's primary locale with retired codes replaced; none without one.
    static std::optional<QString> systemCountryCode();
    // One row of a record.
    static VpnServerPtr mapServer(const ServerLocation &location, const QSet<QString> &favorites);

    void close() override;

private:
    void onStateChanged(const ServersCubitState &state);
    // The rows of the catalogue's filtered servers.
    QList<VpnServerPtr> filteredRows(const QSet<QString> &favorites) const;

    std::shared_ptr<ServersCubit> cubit_;
    CountryCodeSource countryCode_;
    runtime::Subscription subscription_;
    // The rows of all servers and what they were made from.
    QList<ServerLocationPtr> rowSource_;
    QSet<QString> rowFavorites_;
    QList<VpnServerPtr> rows_;
    bool rowsMade_ = false;
    // The quick-connect rows of those rows and the country they were ranked for.
    QList<VpnServerPtr> quickConnectRows_;
    std::optional<QString> quickConnectCountry_;
    bool quickConnectRanked_ = false;
};

} // namespace velmor
