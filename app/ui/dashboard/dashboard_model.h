#pragma once

// What the dashboard tab decides without widgets: which body it shows, the loading watchdog, the
// connect button's action, and the texts of the location card, the connected info card and the
// refusal banner. DashboardTabModel follows the view models and the engine and tells the tab
// when to rebuild and which one-shot problem to show.

#include "blocs/wire_guard/wire_guard_cubit_state.h"
#include "core/viewmodels/servers_viewmodel.h"
#include "core/viewmodels/vpn_viewmodel.h"
#include "runtime/async.h"
#include "runtime/liveness.h"
#include "runtime/scheduler.h"
#include "runtime/state_holder.h"
#include "services/connectivity_service.h"
#include "ui/common/connection_cards.h"

#include <QObject>
#include <QString>
#include <Qt>

#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace velmor {

namespace dashboard {
// A load that still runs after this long is reloaded once, then given up on.
inline constexpr runtime::Duration kLoadingWatchdog{12000};
// From this width on the tab lays its columns side by side.
inline constexpr int kWideFrom = 600;
// Below this width the location card puts the ping into its subtitle.
inline constexpr int kFullCardFrom = 360;
inline constexpr int kWideMaxWidth = 800;
inline constexpr int kNarrowMaxWidth = 600;
} // namespace dashboard

// What the tab shows.
enum class DashboardBody {
    dashboard,     // the hero, the location card and, while connected, the statistics
    loading,       // the spinner
    stalled,       // the "taking longer than expected" placeholder
    locationError, // the locations could not load and none are held
    browse,        // no location chosen: the browse prompt
};

// The selection is still pending or the catalogue is loading.
bool dashboardLoading(const VpnUiState &vpn, const ServersUiState &servers);

// The first rule that applies: the kill switch blocks, or the data reloads after a block (not
// stalled): the dashboard; loading: the spinner, or the stalled placeholder once stalled; a
// catalogue error without locations: the error placeholder; no location: the browse prompt;
// else the dashboard.
DashboardBody dashboardBody(const VpnUiState &vpn, const ServersUiState &servers, bool reloadingAfterBlock,
                            bool stalled);

// Guards the tab's loading: a load that hangs gets one reload after the interval and the stalled
// placeholder after another; after the kill switch stopped blocking the first interval already
// stalls. No timer starts again until loading has ended once.
class DashboardWatchdog {
public:
    struct Hooks {
        // ServersCubit::refreshServers.
        std::function<runtime::Task<void>()> reload;
        // Whether the kill switch blocks traffic now.
        std::function<bool()> blocking;
        // The flags changed outside sync(): the tab rebuilds.
        std::function<void()> changed;
    };

    DashboardWatchdog(runtime::Duration interval, Hooks hooks);

    // Every build, before the body is chosen.
    void sync(bool loading);
    // The kill switch has just stopped blocking: the dashboard stays while the data reloads,
    // until that reload has ended.
    void blockEnded();

    bool stalled() const { return stalled_; }
    bool retried() const { return retried_; }
    bool reloadingAfterBlock() const { return reloadingAfterBlock_; }
    // A timer is pending.
    bool pending() const { return timer_.isActive(); }

private:
    void arm();
    void fire();
    void reload();
    runtime::Task<void> reloadAfterBlock();

    runtime::Duration interval_;
    Hooks hooks_;
    runtime::Timer timer_;
    // Set when a timer starts, cleared when loading ends: a stall does not start another.
    bool watching_ = false;
    bool retried_ = false;
    bool stalled_ = false;
    bool reloadingAfterBlock_ = false;
    // The reload after a block has not ended: its loading may not have been published yet, so
    // a build that sees no loading keeps the flags.
    bool awaitingReload_ = false;
    int reloadGeneration_ = 0;
    runtime::Timer clearStalled_;
    runtime::Liveness liveness_;
};

// The connect button's press, by the status it was built with.
enum class DashboardMainAction {
    connect,           // disconnected (and disconnecting, which the button refuses)
    cancel,            // connecting: the attempt is cancelled with a disconnect
    confirmDisconnect, // connected: asks first
};
DashboardMainAction dashboardMainAction(VpnConnectionStatus status);

// The connect button's label for assistive technology.
QString connectButtonAccessibleName(VpnConnectionStatus status);

// Wide (columns) or narrow (one column), and the location card's narrow form.
struct DashboardLayout {
    bool wide = true;
    bool narrowCard = false;
    friend bool operator==(const DashboardLayout &, const DashboardLayout &) = default;
};
DashboardLayout dashboardLayout(int width);

// The name on the location card: the country, else the legacy table's name for the location,
// else the location itself, else "Select a server to get started".
QString locationCardName(const VpnUiState &vpn);
// What the location card shows for `vpn` in its normal or narrow form.
ServerSelectorCard::Content locationCardContent(const VpnUiState &vpn, bool narrowCard, Qt::LayoutDirection direction);

// The connected info card's rows; an absent row is not shown.
struct ConnectedInfo {
    std::optional<QString> connectedSince;
    QString location;
    std::optional<QString> publicIp;
    std::optional<QString> dataIn;  // the whole sentence
    std::optional<QString> dataOut; // the whole sentence
    friend bool operator==(const ConnectedInfo &, const ConnectedInfo &) = default;
};
ConnectedInfo connectedInfo(const VpnUiState &vpn, Qt::LayoutDirection direction);

// The banner of an account refusal: its text and its button, which either connects again or
// opens the support page.
struct RefusalBanner {
    enum class Action { connect, contactSupport };
    QString text;
    QString button;
    Action action = Action::connect;
};
RefusalBanner refusalBanner(AccountRefusal refusal);

// What the tab uses of the session: the view models' and the engine's states, the network
// transport, and the commands its controls run.
struct DashboardSources {
    std::shared_ptr<runtime::StateHolder<VpnUiState>> vpn;
    std::shared_ptr<runtime::StateHolder<ServersUiState>> servers;
    std::shared_ptr<runtime::StateHolder<WireGuardCubitState>> engine;
    std::function<ConnectivityState()> transport;
    // Calls its argument after each change of the network transport, until the subscription ends.
    std::function<runtime::Subscription(std::function<void()>)> watchTransport;

    std::function<runtime::Task<void>()> connect;          // VpnViewModel::connect
    std::function<void()> disconnect;                      // VpnViewModel::disconnect
    std::function<void()> clearError;                      // VpnViewModel::clearError
    std::function<runtime::Subscription()> showStatistics; // VpnViewModel::showStatistics
    std::function<void()> retryVpnSetup;                   // WireGuardCubit::retryVpnSetup
    std::function<runtime::Task<void>()> reloadServers;    // ServersCubit::refreshServers
    std::function<runtime::Task<void>()> retryLocations;   // ServersViewModel::refreshServers
    // Opens the active sessions panel over `context`, where a device can be removed.
    std::function<void(QWidget *context)> manageDevices;

    // The session's view models, engine and catalogue above `context`, and the process's
    // connectivity service.
    static DashboardSources of(const QWidget *context);
};

// Follows the sources for the tab: rebuilds, the kill switch's end of blocking, and the engine's
// one-shot problems, each signalled once per raised value (an equal text raised again is a new
// value).
class DashboardTabModel : public QObject {
    Q_OBJECT
public:
    explicit DashboardTabModel(DashboardSources sources,
                               runtime::Duration watchdogInterval = dashboard::kLoadingWatchdog,
                               QObject *parent = nullptr);
    ~DashboardTabModel() override;

    const DashboardSources &sources() const { return sources_; }
    const VpnUiState &vpn() const { return vpn_; }
    const ServersUiState &servers() const { return servers_; }
    const DashboardWatchdog &watchdog() const { return watchdog_; }

    // Runs the watchdog for the states of now and chooses the body; the tab calls it on every
    // rebuild. Remembers whether the body is the dashboard.
    DashboardBody build();
    DashboardBody body() const { return body_; }
    bool dashboardShown() const { return dashboardShown_; }

    // Starts the command without waiting for it; failures are reported, not thrown.
    void run(const std::function<runtime::Task<void>()> &command, const char *what) const;

Q_SIGNALS:
    // Something the tab shows changed.
    void changed();
    // A connection error while a placeholder is shown: an alert with this message (a token or
    // plain text).
    void alertRaised(const QString &message);
    void permissionDeclined();
    void conflictRaised(const VpnConflict &conflict);
    void deviceLimitRaised(const QString &message);

private:
    void onVpn(const VpnUiState &state);
    void onServers(const ServersUiState &state);
    void onEngine(const WireGuardCubitState &state);

    DashboardSources sources_;
    VpnUiState vpn_;
    ServersUiState servers_;
    DashboardWatchdog watchdog_;
    DashboardBody body_ = DashboardBody::loading;
    bool dashboardShown_ = false;
    std::optional<runtime::TimedString> lastError_;
    std::optional<runtime::TimedBool> lastDeclined_;
    std::optional<runtime::TimedValue<VpnConflict>> lastConflict_;
    std::optional<runtime::TimedString> lastDeviceLimit_;
    runtime::Subscription vpnSubscription_;
    runtime::Subscription serversSubscription_;
    runtime::Subscription engineSubscription_;
    runtime::Subscription transportSubscription_;
    runtime::Liveness liveness_;
};

} // namespace velmor
