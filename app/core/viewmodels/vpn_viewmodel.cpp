/*
 * Maps the connection engine's states and the server catalogue into one flat VpnUiState for the
 * screens, and passes their commands on to the engine. An engine state rebuilds the display state
 * from scratch; a catalogue change triggers the same rebuild through refresh(). What must survive
 * between rebuilds sits in members: the last traffic counters, the hidden error text, resolved
 * addresses and the retry bookkeeping. Once a connected state is published, a host lookup may
 * start; its result is patched into the published state, and a failure leads through a timer back
 * to another rebuild. Work is dropped after close(), and the lookup coroutine checks that the view
 * model still exists before touching it.
 */
#include "core/viewmodels/vpn_viewmodel.h"

#include "blocs/wire_guard/wire_guard_cubit.h"
#include "config/settings.h"
#include "l10n/message_code.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace velmor {

using runtime::Task;

QString vpnConnectionStatusText(VpnConnectionStatus status) {
    switch (status) {
    case VpnConnectionStatus::disconnected:
        return QStringLiteral("VpnConnectionStatus.disconnected");
    case VpnConnectionStatus::connecting:
        return QStringLiteral("VpnConnectionStatus.connecting");
    case VpnConnectionStatus::connected:
        return QStringLiteral("VpnConnectionStatus.connected");
    case VpnConnectionStatus::disconnecting:
        return QStringLiteral("VpnConnectionStatus.disconnecting");
    }
    // Reached only by a value outside the enumerators; the result is then a null string.
    return {};
}

namespace {

// Disconnected breaks out to the last return, so a value outside the enumerators also shows as
// disconnected.
VpnConnectionStatus statusOf(VpnConnectionState state) {
    switch (state) {
    case VpnConnectionState::connected:
        return VpnConnectionStatus::connected;
    case VpnConnectionState::connecting:
        return VpnConnectionStatus::connecting;
    case VpnConnectionState::disconnecting:
        return VpnConnectionStatus::disconnecting;
    case VpnConnectionState::disconnected:
        break;
    }
    return VpnConnectionStatus::disconnected;
}

// Tells a missing key from a key with an empty value, which QHash::value() would both return as an
// empty string.
std::optional<QString> lookUp(const QHash<QString, QString> &table, const QString &key) {
    const auto found = table.constFind(key);
    if (found == table.constEnd()) {
        return std::nullopt;
    }
    return *found;
}

// Folds empty text into "none", so readers of the state need only test for presence.
std::optional<QString> unlessEmpty(const std::optional<QString> &text) {
    if (!text || text->isEmpty()) {
        return std::nullopt;
    }
    return text;
}

// The connection engine behind the view model.
class CubitEngine final : public VpnEngine {
public:
    explicit CubitEngine(std::shared_ptr<WireGuardCubit> cubit) : cubit_(std::move(cubit)) {}

    runtime::StateHolder<WireGuardCubitState> &states() override { return *cubit_; }
    Task<void> onConnectPressed() override { return cubit_->onConnectPressed(); }
    Task<void> onDisconnectPressed() override { return cubit_->onDisconnectPressed(); }
    Task<void> toggleKillSwitch(bool on) override { return cubit_->toggleKillSwitch(on); }
    Task<void> toggleAllowLocalNetwork(bool allow) override { return cubit_->toggleAllowLocalNetwork(allow); }

    Task<bool> setUseVelmorDns(bool use) override { return cubit_->setUseVelmorDns(use); }

    void cacheServerEndpoints(const QList<ServerLocationPtr> &locations) override {
        cubit_->cacheServerEndpoints(locations);
    }

    void setStatisticsShown(bool shown) override { cubit_->setStatisticsShown(shown); }

private:
    // Shared ownership keeps the cubit alive while this adapter lives, since states() hands out a
    // bare reference to it.
    std::shared_ptr<WireGuardCubit> cubit_;
};

} // namespace

std::shared_ptr<VpnEngine> VpnEngine::of(std::shared_ptr<WireGuardCubit> cubit) {
    return std::make_shared<CubitEngine>(std::move(cubit));
}

// --- Formatting ------------------------------------------------------------------------------

QString VpnViewModel::formatBytes(qint64 bytes) {
    // Units are decimal, and the unit is chosen from the exact count before rounding: 1500 gives
    // "1.5 kB", while 999999 still counts as kB and gives "1000.0 kB". Negative counts fall into
    // this first branch.
    if (bytes < 1000) {
        return QString::number(bytes) + QStringLiteral(" B");
    }
    const double n = static_cast<double>(bytes);
    if (bytes < 1000000) {
        return QString::number(n / 1e3, 'f', 1) + QStringLiteral(" kB");
    }
    if (bytes < 1000000000) {
        return QString::number(n / 1e6, 'f', 1) + QStringLiteral(" MB");
    }
    return QString::number(n / 1e9, 'f', 2) + QStringLiteral(" GB");
}

QString VpnViewModel::formatSpeed(double bytesPerSecond) {
    // Written as a negated comparison so that NaN lands here too, along with zero and negative
    // rates.
    if (!(bytesPerSecond > 0)) {
        return QStringLiteral("0 Kbps");
    }
    // Input is bytes, output is bits: 200 bytes per second become 1600 bits and read "1.6 Kbps".
    const double bits = bytesPerSecond * 8;
    if (bits >= 1e6) {
        return QString::number(bits / 1e6, 'f', 1) + QStringLiteral(" Mbps");
    }
    if (bits >= 1e3) {
        return QString::number(bits / 1e3, 'f', 1) + QStringLiteral(" Kbps");
    }
    return QString::number(bits, 'f', 0) + QStringLiteral(" bps");
}

std::optional<QString> VpnViewModel::endpointHost(const QString &endpoint) {
    const QString text = endpoint.trimmed();
    if (text.isEmpty()) {
        return std::nullopt;
    }
    // The closing bracket must leave at least one character inside. For "[v6]:80" it sits at index
    // 3, so two characters from index 1 are taken, "v6". Otherwise the text goes on to the colon
    // test.
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype close = text.indexOf(QLatin1Char(']'));
        if (close > 1) {
            return text.mid(1, close - 1);
        }
    }
    // Exactly one colon means "host:port". Several colons without brackets are a bare IPv6
    // literal, which must not be cut, and no colon means there is no port; both are returned
    // whole.
    if (text.count(QLatin1Char(':')) == 1) {
        return text.left(text.indexOf(QLatin1Char(':'))).trimmed();
    }
    return text;
}

QString VpnViewModel::cityOfLabel(const QString &label) {
    // Whitespace is required on both sides of the hyphen, so a hyphenated city name such as
    // "Baden-Baden" is not split.
    static const QRegularExpression separator(QStringLiteral("\\s+-\\s+"));
    static const QRegularExpression trailingNumber(QStringLiteral("\\s+\\d+\\z"));
    QString city = label;
    const QRegularExpressionMatch match = separator.match(city);
    if (match.hasMatch()) {
        city = city.mid(match.capturedEnd());
    }
    // Trimmed before the number is removed, because the pattern is anchored to the very end and a
    // trailing space would keep it from matching. "Germany - Frankfurt 2" is "Frankfurt 2" here
    // and "Frankfurt" after the next step.
    city = city.trimmed();
    city.remove(trailingNumber);
    return city.trimmed();
}

// --- Life ------------------------------------------------------------------------------------

VpnViewModel::VpnViewModel(std::shared_ptr<WireGuardCubit> engine, std::shared_ptr<ServersCubit> servers)
    : VpnViewModel(VpnEngine::of(std::move(engine)), std::move(servers)) {}

VpnViewModel::VpnViewModel(std::shared_ptr<VpnEngine> engine, std::shared_ptr<CatalogueStates> servers,
                           HostLookup hostLookup)
    : StateHolder(VpnUiState{}),
      engine_(std::move(engine)),
      servers_(std::move(servers)),
      hostLookup_(hostLookup ? std::move(hostLookup) : HostLookup(lookupHostAddresses)) {
    // Needs servers_ already set, because the mapping reads the catalogue's state directly. That
    // is also why the catalogue call below passes false: its content is already in this first
    // mapping, and only the endpoints remain to be handed to the engine.
    onEngineState(engine_->states().state());
    wgSub_ = engine_->states().listen([this](const WireGuardCubitState &state) { onEngineState(state); });
    onCatalogueState(servers_->state(), false);
    serversSub_ = servers_->listen([this](const ServersCubitState &state) { onCatalogueState(state, true); });
}

VpnViewModel::~VpnViewModel() = default;

void VpnViewModel::close() {
    // Timers and subscriptions go before the base class closes, so they do not feed a closed
    // holder. A lookup already in flight is not stopped here; resolveEndpoint() checks for closing
    // when it resumes.
    errorHideTimer_.cancel();
    endpointRetryTimers_.clear();
    endpointRetryCounts_.clear();
    wgSub_.cancel();
    serversSub_.cancel();
    StateHolder::close();
}

// --- Commands --------------------------------------------------------------------------------

Task<void> VpnViewModel::connect() {
    return engine_->onConnectPressed();
}

void VpnViewModel::disconnect() {
    runtime::spawn(engine_->onDisconnectPressed(), QStringLiteral("VpnViewModel disconnect"));
}

Task<void> VpnViewModel::toggleKillSwitch(bool value) {
    return engine_->toggleKillSwitch(value);
}

Task<void> VpnViewModel::toggleAllowLocalNetwork(bool value) {
    return engine_->toggleAllowLocalNetwork(value);
}

Task<bool> VpnViewModel::setUseVelmorDns(bool value) {
    return engine_->setUseVelmorDns(value);
}

void VpnViewModel::clearError() {
    errorHideTimer_.cancel();
    // Taken before the text is cleared below, so that onEngineState() can recognise the same error
    // in later engine states and keep it hidden.
    hiddenError_ = state().error;
    // Patches a copy of the published state instead of calling refresh(), which would also count
    // as a new traffic sample.
    VpnUiState next = state();
    next.error.reset();
    emit(std::move(next));
}

runtime::Subscription VpnViewModel::showStatistics() {
    // Counts viewers, so overlapping screens do not switch the statistics off for each other: the
    // first one turns them on and only the release of the last turns them off.
    if (statisticsViewers_++ == 0) {
        // The first rate after a pause is measured afresh, not averaged over the pause.
        lastSampleAt_.reset();
        engine_->setStatisticsShown(true);
    }
    // The subscription may outlive the view model, so the guard is tested before the counter is
    // touched.
    return runtime::Subscription([this, alive = liveness_.guard()] {
        if (alive && --statisticsViewers_ == 0) {
            engine_->setStatisticsShown(false);
        }
    });
}

// --- Mapping ---------------------------------------------------------------------------------

void VpnViewModel::refresh() {
    // Runs the full mapping on the engine's current state, which also moves the baseline for the
    // traffic rates.
    onEngineState(engine_->states().state());
}

void VpnViewModel::onCatalogueState(const ServersCubitState &state, bool andRefresh) {
    if (isClosed()) {
        return;
    }
    // A new list object is handed over once; the same list again is not.
    if (state.servers && !(lastServers_ && state.servers->isSharedWith(*lastServers_))) {
        // isSharedWith() compares buffers, not contents, so an equal list in a new buffer is
        // handed over again. Keeping a copy here holds the old buffer alive, so a later list
        // cannot take its place in memory and pass for the same one.
        lastServers_ = state.servers;
        engine_->cacheServerEndpoints(*state.servers);
    }
    if (andRefresh) {
        refresh();
    }
}

void VpnViewModel::onEngineState(const WireGuardCubitState &engine) {
    if (isClosed()) {
        return;
    }
    // Starts from defaults, so whatever is not filled in below disappears from the screens instead
    // of lingering from the previous state.
    VpnUiState next;
    next.status = statusOf(engine.connectionState);
    const bool connected = next.status == VpnConnectionStatus::connected;

    // The location on display: the running one while connected, else the chosen one.
    const std::optional<QString> shown =
        connected && engine.connectedServerLocName ? engine.connectedServerLocName : engine.selectedServerLocName;
    std::optional<QString> host;
    const std::optional<QList<ServerLocationPtr>> &servers = servers_->state().servers;
    if (shown && servers) {
        for (const ServerLocationPtr &location : *servers) {
            if (location->locName == shown) {
                next.country = location->country;
                next.ping = location->ping;
                host = location->hostName;
                if (location->locLabel) {
                    next.city = cityOfLabel(*location->locLabel);
                }
                next.countryCode = location->countryCode;
                break;
            }
        }
        // Covers a location that is not in the catalogue or has no country there. Name and code
        // are both replaced, so they come from the same pair of tables. Without a loaded catalogue
        // this is not reached, and the name below falls back to the selected location's.
        if (!next.country) {
            next.country = lookUp(legacyServerCountries(), *shown);
            next.countryCode = lookUp(serverCountryCodes(), *shown);
        }
    }
    next.serverName = next.country ? next.country : engine.selectedServerLocName;
    next.selectedServerId = engine.selectedServerLocName;
    next.connectedServerId = engine.connectedServerLocName;

    // Rates: the counters' change since the previous mapping, over whole milliseconds.
    const auto now = runtime::Scheduler::instance().monotonic();
    if (engine.tunnelStats) {
        const TunnelStats &stats = *engine.tunnelStats;
        next.downloaded = formatBytes(stats.totalDownload);
        next.uploaded = formatBytes(stats.totalUpload);
        // The first sample only sets the baseline, so no speed is shown yet. Later, 250000 more
        // bytes over 1000 ms give 250000 bytes per second, shown as "2.0 Mbps".
        if (lastSampleAt_) {
            const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - *lastSampleAt_).count();
            const double seconds = static_cast<double>(elapsedMs) / 1000.0;
            // Two mappings within the same millisecond would otherwise divide by zero.
            if (seconds > 0) {
                // A counter that went backwards counts as no traffic, not as a negative rate.
                const qint64 down = std::max<qint64>(stats.totalDownload - lastDownload_, 0);
                const qint64 up = std::max<qint64>(stats.totalUpload - lastUpload_, 0);
                next.downloadSpeed = formatSpeed(static_cast<double>(down) / seconds);
                next.uploadSpeed = formatSpeed(static_cast<double>(up) / seconds);
            }
        }
        lastDownload_ = stats.totalDownload;
        lastUpload_ = stats.totalUpload;
        lastSampleAt_ = now;
    } else {
        // Dropping the baseline keeps the next statistics from being compared with counters from
        // before the gap.
        lastDownload_ = 0;
        lastUpload_ = 0;
        lastSampleAt_.reset();
    }

    // Endpoint: the provisioned peer's, else the catalogue host of the shown location.
    std::optional<QString> endpoint = host;
    if (engine.serverDetails && engine.serverDetails->peer && engine.serverDetails->peer->endpoint) {
        endpoint = engine.serverDetails->peer->endpoint;
    }
    if (endpoint && !endpoint->isEmpty()) {
        const std::optional<QString> cached = lookUp(endpointIps_, *endpoint);
        next.endpointIp = cached && !cached->isEmpty() ? cached : endpointHost(*endpoint);
    }
    // Must be set before cancelStaleRetries(), which keeps only the retry for this endpoint.
    // Without a connection it is empty, so all pending retries are dropped.
    trackedEndpoint_ = connected ? endpoint : std::nullopt;
    cancelStaleRetries();

    // Errors hide themselves after a while, except the wait for the user's permission. A hidden
    // error stays hidden while the engine holds it: the engine publishes every second while
    // connected, and the text must not flash on each of them.
    const std::optional<QString> error =
        unlessEmpty(engine.error ? std::optional(engine.error->value()) : std::nullopt);
    // Forgotten once the engine reports another error or none, so the same text is shown again if
    // it comes back later.
    if (hiddenError_ && error != hiddenError_) {
        hiddenError_.reset();
    }
    if (error && error == hiddenError_) {
        next.error.reset();
    } else {
        if (error == messageToken(MessageCode::vpnWaitingForPermission)) {
            errorHideTimer_.cancel();
        } else if (error && error != state().error) {
            // state() is still the previously published state here. The timer therefore starts
            // only when the text changes, and repeated engine states with the same error do not
            // postpone its hiding.
            errorHideTimer_ = runtime::Scheduler::instance().schedule(kErrorHide, [this] { clearError(); });
        } else if (!error) {
            errorHideTimer_.cancel();
        }
        next.error = error;
    }

    next.publicIp = unlessEmpty(engine.myIp);
    next.connectedSince = unlessEmpty(engine.connectedDate);
    next.killSwitchEnabled = engine.killSwitchEnabled;
    next.allowLocalNetwork = engine.allowLocalNetwork;
    next.killSwitchBlocking = engine.killSwitchBlocking;
    next.notProtected = engine.protectionLifted || engine.serverUnreachable;
    next.accountRefusal = engine.accountRefusal;
    next.selectionPending =
        (engine.selectionPreloading && !engine.selectedServerLocName) || engine.autoSelectionPending;
    next.isReconnecting = engine.isReconnecting;

    // Worked out now because the state is moved away by the emit below.
    const bool lookUpNow = connected && endpoint && next.endpointIp;
    const std::optional<QString> shownAddress = next.endpointIp;
    emit(std::move(next));
    // Runs after publishing, since resolveEndpoint() patches the published state. A lookup starts
    // only if no address is cached and none is under way for this endpoint.
    if (lookUpNow && endpointIps_.value(*endpoint).isEmpty() && !resolvingEndpoints_.contains(*endpoint)) {
        const auto timer = endpointRetryTimers_.find(*endpoint);
        const bool retryPending = timer != endpointRetryTimers_.end() && timer->second.isActive();
        // A waiting retry keeps its delay even though engine states keep arriving, and a host that
        // already parses as an IP address needs no lookup.
        if (!retryPending && QHostAddress(*shownAddress).isNull()) {
            // Marked before the task starts, so another mapping during the lookup does not start a
            // second one.
            resolvingEndpoints_.insert(*endpoint);
            runtime::spawn(resolveEndpoint(*endpoint, *shownAddress), QStringLiteral("VpnViewModel endpoint lookup"));
        }
    }
}

void VpnViewModel::cancelStaleRetries() {
    for (auto it = endpointRetryTimers_.begin(); it != endpointRetryTimers_.end();) {
        if (it->first != trackedEndpoint_) {
            // The count goes with the timer, so if this endpoint is tracked again its delays start
            // from the shortest.
            endpointRetryCounts_.remove(it->first);
            it = endpointRetryTimers_.erase(it);
        } else {
            ++it;
        }
    }
}

// --- Endpoint address ------------------------------------------------------------------------

Task<void> VpnViewModel::resolveEndpoint(QString endpoint, QString host) {
    // Taken before the first suspension; the strings are parameters by value for the same reason,
    // as the caller's may be gone when the coroutine resumes.
    auto alive = liveness_.guard();
    QStringList addresses;
    bool failed = false;
    try {
        auto lookup = runtime::withTimeout(callHostLookup(hostLookup_, host), kLookupLimit);
        addresses = co_await std::move(lookup);
    } catch (...) {
        failed = true;
    }
    // Comes before any member is used, because the view model may have been destroyed during the
    // wait.
    if (!alive) {
        co_return;
    }
    // Cleared on success and failure alike; otherwise this endpoint could never be looked up
    // again.
    resolvingEndpoints_.remove(endpoint);
    if (failed) {
        scheduleRetry(endpoint);
        co_return;
    }
    // An empty answer is not a failure and sets no retry timer; a later mapping may simply look
    // again. An answer for an endpoint that is no longer tracked is dropped without being cached.
    if (addresses.isEmpty() || isClosed() || trackedEndpoint_ != endpoint) {
        co_return;
    }
    // The first IPv4 address wins; without one, the first address of the answer is shown.
    QString address = addresses.first();
    for (const QString &candidate : addresses) {
        if (QHostAddress(candidate).protocol() == QAbstractSocket::IPv4Protocol) {
            address = candidate;
            break;
        }
    }
    // Cached before publishing, so later rebuilds take the address from here and start no new
    // lookup.
    endpointIps_.insert(endpoint, address);
    endpointRetryCounts_.remove(endpoint);
    endpointRetryTimers_.erase(endpoint);
    VpnUiState next = state();
    next.endpointIp = address;
    emit(std::move(next));
}

void VpnViewModel::scheduleRetry(const QString &endpoint) {
    if (isClosed() || trackedEndpoint_ != endpoint) {
        return;
    }
    const auto pending = endpointRetryTimers_.find(endpoint);
    if (pending != endpointRetryTimers_.end() && pending->second.isActive()) {
        return;
    }
    // Counts the retries scheduled so far: the first waits 2000, the second 5000 and later ones
    // 10000. A successful lookup clears the count.
    const int done = endpointRetryCounts_.value(endpoint, 0);
    endpointRetryCounts_.insert(endpoint, done + 1);
    const runtime::Duration delay = done == 0   ? runtime::Duration(2000)
                                    : done == 1 ? runtime::Duration(5000)
                                                : runtime::Duration(10000);
    endpointRetryTimers_.insert_or_assign(endpoint, runtime::Scheduler::instance().schedule(delay, [this, endpoint] {
        // The entry is removed before refresh(), so onEngineState() finds no pending retry and can
        // start the next lookup.
        endpointRetryTimers_.erase(endpoint);
        if (!isClosed() && trackedEndpoint_ == endpoint) {
            refresh();
        }
    }));
}

} // namespace velmor
