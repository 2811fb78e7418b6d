// The monitors of a connected tunnel: the 1-s statistics poll (while shown), the 15-s handshake health check,
// the 60-s passive traffic probe and the tunnel's network events. They decide; recovery acts.

#include "blocs/wire_guard/wire_guard_cubit.h"
#include "blocs/wire_guard/wire_guard_cubit_internal.h"

#include "runtime/reporting.h"
#include "services/linux_connectivity_source.h"
#include "services/vpn_error_handler.h"
#include "services/wire_guard/wireguard_adapter.h"
#include "util/log.h"

#include <QDateTime>
#include <QDebug>

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>

namespace velmor {

using runtime::Task;
using wireguard_plugin::TunnelStatistics;
using namespace wire_guard_internal;
using std::chrono::milliseconds;

namespace {

// The dynamic type of a failure, for the crash report's breadcrumb.
QString errorTypeName(std::exception_ptr error) {
    // Rethrowing is the way to reach the object behind an exception_ptr. Anything not derived from
    // std::exception ends up as "unknown".
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        int status = 0;
        char *name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
        const QString text = QString::fromLatin1(status == 0 && name ? name : typeid(e).name());
        // The demangled name is allocated with malloc and belongs to the caller, so it is freed
        // after being copied into the text. Freeing null after a failed demangling does nothing.
        std::free(name);
        return text;
    } catch (...) {
    }
    return QStringLiteral("unknown");
}

constexpr runtime::Duration kStatsInterval{1000};
constexpr runtime::Duration kHandshakeInterval{15000};
constexpr runtime::Duration kProbeInterval{60000};
constexpr runtime::Duration kStatisticsLimit{3000};
constexpr runtime::Duration kNudgeEgressLimit{3000};
// An age of exactly 180 s still counts as fresh, since the comparisons use "less than or equal".
constexpr milliseconds kStaleHandshake{180000};
// Handshake checks in a row without a reading before the tunnel counts as not working: a hung
// engine on an idle tunnel keeps a handshake that looks fresh for minutes.
constexpr int kMissedHealthReadingsLimit = 2;
// How long after a transport change traffic checks are held back, leaving WireGuard time to roam.
constexpr std::chrono::seconds kTransportQuiet{30};
constexpr std::chrono::seconds kReconnectCooldown{10};
// The bytes that must arrive during a check to prove that traffic flows when the check itself gave
// no verdict.
constexpr qint64 kReceivedBytesProof = 2048;
// With the 60-s probe alone, five failures in a row take about five minutes, and the eight allowed
// on cellular about eight.
constexpr int kProbeFailureLimit = 5;
constexpr int kProbeFailureLimitCellular = 8;
constexpr runtime::Duration kConnectivityDebounce{8000};
constexpr runtime::Duration kConnectivityDebounceCellular{4000};
constexpr runtime::Duration kNetworkLost{30000};

const QString kStatsTag = QStringLiteral("_startGettingStats");
const QString kHandshakeTag = QStringLiteral("_startHandshakeHealthChecks");
const QString kNetworkTag = QStringLiteral("_startNativeNetworkChangeListener");
const QString kConnectivityTag = QStringLiteral("_initializeConnectivityWatchers");

// Wraps a running future as a task, so a time limit can be put on waiting for it without tying the
// work itself to that limit.
template<typename T>
Task<T> awaitFuture(runtime::Future<T> future) {
    co_return co_await future;
}

// Failures that only mean "no reading this time": the plug-in is busy, has no session yet, or
// answered something that is not statistics.
bool statisticsTemporarilyUnavailable(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const runtime::TimeoutError &) {
        return true;
    } catch (const wireguard_plugin::ReplyFormatError &) {
        return true;
    } catch (const wireguard_plugin::TunnelStatisticsError &failure) {
        // With a cause present, the decision is left to the text match below.
        if (!failure.cause()) {
            return true; // the reply was not statistics at all
        }
    } catch (...) {
    }
    const QString text = runtime::describeException(error);
    return text.contains(QLatin1String("no statistics available")) || text.contains(QLatin1String("NATIVE_ERR"));
}

// A network event as "{key: value, ...}".
QString eventText(const QVariantMap &event) {
    QStringList entries;
    for (auto it = event.cbegin(); it != event.cend(); ++it) {
        entries << it.key() + QStringLiteral(": ") + it.value().toString();
    }
    return QLatin1Char('{') + entries.join(QStringLiteral(", ")) + QLatin1Char('}');
}

// An empty list gives false here, so callers that ask whether there is a network test for
// emptiness as well.
bool hasNone(const ConnectivityResults &results) {
    return std::find(results.begin(), results.end(), ConnectivityResult::none) != results.end();
}

// The first transport that is neither none nor vpn.
std::optional<ConnectivityResult> primaryTransport(const ConnectivityResults &results) {
    // The order of the list decides: {vpn, wifi, mobile} gives wifi.
    for (const ConnectivityResult kind : results) {
        if (kind != ConnectivityResult::none && kind != ConnectivityResult::vpn) {
            return kind;
        }
    }
    return std::nullopt;
}

// The transports without vpn and none, as a set.
ConnectivityResults underlay(ConnectivityResults results) {
    std::erase_if(results, [](ConnectivityResult kind) {
        return kind == ConnectivityResult::none || kind == ConnectivityResult::vpn;
    });
    // Sorting makes two lists comparable whatever order they arrived in, and unique needs it
    // because it drops only neighbouring duplicates. {wifi, vpn, wifi} becomes {wifi}.
    std::sort(results.begin(), results.end());
    results.erase(std::unique(results.begin(), results.end()), results.end());
    return results;
}

Task<ConnectivityResults> readConnectivity(std::shared_ptr<ConnectivitySource> source) {
    co_return co_await source->check();
}

// The check object lives in this coroutine's frame, so it lasts as long as the request. The answer
// is dropped because the traffic itself is what matters.
Task<void> egressNudge(PlainHttpClientFactory clients, QString baseUrl) {
    const EgressCheckService check(std::move(clients), kNudgeEgressLimit, std::move(baseUrl));
    (void)co_await check.egress();
}

} // namespace

// --- All four ---------------------------------------------------------------------------------

void WireGuardCubit::startConnectionMonitors() {
    checkRequested_ = false;
    probeFailures_ = 0;
    startGettingStats();
    startHandshakeHealthChecks();
    startPassiveConnectivityProbes();
    startNativeNetworkChangeListener();
}

// Checks already running are not cancelled here; they notice the change through their own state
// and intent tests. Clearing the request makes a traffic check that has not begun return at its
// first test.
void WireGuardCubit::stopConnectionMonitors() {
    stopGettingStats();
    stopHandshakeHealthChecks();
    stopPassiveConnectivityProbes();
    stopNativeNetworkChangeListener();
    checkRequested_ = false;
}

// --- Statistics -------------------------------------------------------------------------------

void WireGuardCubit::startGettingStats() {
    stopGettingStats();
    // Kept apart from statisticsShown_: polling needs both, so statistics can be hidden and shown
    // again without the monitors being restarted.
    statsActive_ = true;
    if (statisticsShown_) {
        armStatisticsPoll();
    }
}

void WireGuardCubit::stopGettingStats() {
    statsActive_ = false;
    statsTimer_.cancel();
}

void WireGuardCubit::armStatisticsPoll() {
    auto alive = liveness_.guard();
    statsTimer_ = runtime::Scheduler::instance().periodic(kStatsInterval, [this, alive] {
        if (alive) {
            statisticsTick();
        }
    });
}

void WireGuardCubit::setStatisticsShown(bool shown) {
    if (statisticsShown_ == shown) {
        return;
    }
    statisticsShown_ = shown;
    if (!shown) {
        statsTimer_.cancel();
    } else if (statsActive_) {
        armStatisticsPoll();
        // Reads once right away, so the newly shown figures do not wait a second for the first
        // timer tick.
        statisticsTick();
    }
}

void WireGuardCubit::statisticsTick() {
    const int operation = intent_;
    // The poll ends itself when the tunnel is no longer connected, even if nobody called
    // stopGettingStats.
    if (!statsActive_ || state().connectionState != VpnConnectionState::connected) {
        statsTimer_.cancel();
        return;
    }
    // A reading that hangs holds back the next ones until it settles.
    if (statsReading_) {
        return;
    }
    // The number identifies this reading, so that a late one cannot release the slot of a newer
    // one.
    const int reading = ++statsReadings_;
    statsReading_ = reading;
    // The reading is started as a future of its own, apart from the poll's 3-s limit. If it hangs
    // for 10 s, the poll gives up after 3 s, but statsReading_ stays set and the ticks until the
    // tenth second return early, so requests do not pile up.
    runtime::spawn(pollTunnelStatistics(operation, runtime::toFuture(readTunnelStatistics(reading))),
                   QStringLiteral("statistics poll"));
}

Task<std::optional<TunnelStatistics>> WireGuardCubit::readTunnelStatistics(int reading) {
    auto alive = liveness_.guard();
    const std::shared_ptr<WireguardAdapter> adapter = adapter_;
    std::optional<TunnelStatistics> statistics;
    std::exception_ptr failure;
    try {
        statistics = co_await adapter->getTunnelStatistics();
    } catch (...) {
        // Held back so that the slot is released below before the failure reaches the poll.
        failure = std::current_exception();
    }
    if (alive && statsReading_ == reading) {
        statsReading_.reset();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return statistics;
}

Task<void> WireGuardCubit::pollTunnelStatistics(int operation,
                                                runtime::Future<std::optional<TunnelStatistics>> reading) {
    auto alive = liveness_.guard();
    std::optional<TunnelStatistics> statistics;
    std::exception_ptr failure;
    try {
        statistics = co_await runtime::withTimeout(awaitFuture(reading), kStatisticsLimit);
    } catch (...) {
        failure = std::current_exception();
    }
    // Drops a reading that arrives after another operation took over or the statistics were
    // stopped, so old figures are not shown for a new session.
    if (!alive || !ownsIntent(operation) || !statsActive_) {
        co_return;
    }
    if (failure) {
        // A missing reading keeps the last figures and shows no error. Other failures are logged,
        // reported and shown.
        if (statisticsTemporarilyUnavailable(failure)) {
            log::l(kStatsTag, QStringLiteral("Statistics temporarily unavailable"));
            co_return;
        }
        log::l(kStatsTag, QStringLiteral("error"), runtime::describeException(failure));
        runtime::reporter().reportError(failure, QStringLiteral("WireGuardCubit statistics"));
        emitErrorIfNew(VpnErrorHandler::describe(failure));
        co_return;
    }
    if (!statistics) {
        co_return;
    }
    WireGuardCubitState::Changes changes{.tunnelStats =
                                             TunnelStats{statistics->totalDownload, statistics->totalUpload}};
    // Without a session start in the reading, the date already shown stays as it is. The value is
    // in milliseconds, unlike latestHandshake, which is in seconds.
    if (statistics->sessionStartedAt) {
        changes.connectedDate = localDateTimeText(QDateTime::fromMSecsSinceEpoch(*statistics->sessionStartedAt));
    }
    emit(state().copyWith(changes));
}

// --- Handshake health -------------------------------------------------------------------------

void WireGuardCubit::startHandshakeHealthChecks() {
    stopHandshakeHealthChecks();
    // Starts from zero, so a miss in an earlier connection does not count towards this one.
    healthReadingsMissed_ = 0;
    auto alive = liveness_.guard();
    handshakeTimer_ = runtime::Scheduler::instance().periodic(kHandshakeInterval, [this, alive] {
        if (!alive) {
            return;
        }
        if (state().connectionState != VpnConnectionState::connected) {
            // The timer stops itself on leaving the connected state; a later connection has to
            // start it again.
            handshakeTimer_.cancel();
            return;
        }
        runtime::spawn(checkHandshakeHealth(), QStringLiteral("handshake health check"));
    });
}

void WireGuardCubit::stopHandshakeHealthChecks() {
    handshakeTimer_.cancel();
}

// One check: read the statistics, reconnect if there is no handshake at all, and otherwise
// reconnect when the handshake is too old even after a nudge. An empty or timed-out reading counts
// as missed, and enough of these in a row also lead to a reconnect.
Task<void> WireGuardCubit::checkHandshakeHealth() {
    auto alive = liveness_.guard();
    try {
        // A tunnel reported as lifted is skipped, so it is neither counted as missing readings nor
        // reconnected from here.
        const bool lifted = co_await appleTunnelLifted();
        if (!alive || lifted) {
            co_return;
        }
        std::optional<TunnelStatistics> statistics;
        try {
            // Only a timeout is swallowed here and goes on to count as a missed reading. Other
            // exceptions reach the outer handler and leave the counter unchanged.
            statistics = co_await runtime::withTimeout(adapter_->getTunnelStatistics(), kStatisticsLimit);
        } catch (const runtime::TimeoutError &) {
        }
        if (!alive) {
            co_return;
        }
        if (!statistics) {
            // The increment comes first in the condition, so the miss is counted even when the
            // check then returns. With a limit of 2, the first miss gives 1 and returns; the next
            // one, 15 s later, gives 2 and reconnects.
            if (++healthReadingsMissed_ < kMissedHealthReadingsLimit || stopping() ||
                state().connectionState != VpnConnectionState::connected) {
                co_return;
            }
            // Reset before reconnecting, so that another reconnect for this reason again needs the
            // full number of misses.
            healthReadingsMissed_ = 0;
            log::l(kHandshakeTag, QStringLiteral("No statistics from the tunnel in %1 checks in a row, reconnecting")
                                      .arg(kMissedHealthReadingsLimit));
            checkRequested_ = true;
            co_await forceReconnect(QStringLiteral("no_statistics"));
            co_return;
        }
        healthReadingsMissed_ = 0;
        if (statistics->latestHandshake <= 0) {
            co_await forceReconnect(QStringLiteral("no_handshake"));
            co_return;
        }
        // Noted before the nudge, which can take up to 6 s (3 s for the request and 3 s for the
        // reading). The checks after it drop the result if the tunnel changed meanwhile.
        const int operation = intent_;
        // The handshake is in seconds since the epoch and the clock in milliseconds. With the
        // clock at 1000200000 ms and a handshake at 1000000 s, the age is 200000 ms, above the
        // 180000 ms threshold.
        const milliseconds measured{runtime::Scheduler::instance().nowMs() - statistics->latestHandshake * 1000};
        const milliseconds age = co_await handshakeAgeAfterNudge(measured);
        if (!alive || !ownsIntent(operation) || stopping() ||
            state().connectionState != VpnConnectionState::connected) {
            co_return;
        }
        if (age <= kStaleHandshake) {
            co_return;
        }
        const qint64 seconds = std::chrono::duration_cast<std::chrono::seconds>(age).count();
        const qint64 threshold = std::chrono::duration_cast<std::chrono::seconds>(kStaleHandshake).count();
        log::l(kHandshakeTag, QStringLiteral("Handshake stale: %1s ago (threshold: %2s)").arg(seconds).arg(threshold));
        runtime::reporter().addBreadcrumb(
            {QStringLiteral("vpn.health"),
             runtime::BreadcrumbLevel::warning,
             QStringLiteral("Handshake stale: %1s, triggering reconnect").arg(seconds),
             {{QStringLiteral("handshakeAge"), seconds}, {QStringLiteral("threshold"), threshold}}});
        checkRequested_ = true;
        // Cleared before the reconnect, so that it does not start from cached results of the
        // degraded connection.
        EndpointValidator::clearCache();
        log::l(kHandshakeTag, QStringLiteral("Health degraded, auto-reconnecting silently"));
        co_await forceReconnect(QStringLiteral("handshake_stale"), {.handshakeAgeSec = seconds});
    } catch (...) {
        // Nothing is passed on from here, so one failed check does not end the monitoring; the
        // periodic timer starts the next one.
        qDebug().noquote() << QStringLiteral("WireGuardCubit: Handshake health check failed: ") +
                                  runtime::describeException(std::current_exception());
    }
}

Task<milliseconds> WireGuardCubit::handshakeAgeAfterNudge(milliseconds age) {
    // A fresh handshake returns at once, so a healthy tunnel gets no additional traffic from this
    // check.
    if (age <= kStaleHandshake) {
        co_return age;
    }
    // There is no liveness check in this method, so the adapter is held locally and no member is
    // read after the first wait.
    const std::shared_ptr<WireguardAdapter> adapter = adapter_;
    try {
        // Traffic through the tunnel makes the engine shake hands again if it can.
        try {
            // Has its own handler because a failed request says nothing final: the engine may
            // still have shaken hands, so the statistics are read again either way.
            co_await runtime::withTimeout(egressNudge(plainHttpClients_, egressBaseUrl_), kNudgeEgressLimit);
        } catch (...) {
        }
        const std::optional<TunnelStatistics> statistics =
            co_await runtime::withTimeout(adapter->getTunnelStatistics(), kStatisticsLimit);
        if (statistics && statistics->latestHandshake > 0) {
            co_return milliseconds{runtime::Scheduler::instance().nowMs() - statistics->latestHandshake * 1000};
        }
    } catch (...) {
    }
    // Without a usable second reading the old age stands, and since that age was above the
    // threshold, the caller goes on to reconnect.
    co_return age;
}

// --- Passive traffic probe --------------------------------------------------------------------

void WireGuardCubit::startPassiveConnectivityProbes() {
    stopPassiveConnectivityProbes();
    auto alive = liveness_.guard();
    probeTimer_ = runtime::Scheduler::instance().periodic(kProbeInterval, [this, alive] {
        // Unlike the handshake timer, this one keeps running while not connected and merely skips
        // the tick.
        if (!alive || state().connectionState != VpnConnectionState::connected) {
            return;
        }
        // Must be set before the call, because checkConnectivity returns at once without a
        // request.
        checkRequested_ = true;
        runtime::spawn(checkConnectivity(true), QStringLiteral("passive connectivity probe"));
    });
}

void WireGuardCubit::stopPassiveConnectivityProbes() {
    probeTimer_.cancel();
}

// Runs one traffic check at a time. It looks for a captive portal unless told not to, then
// verifies traffic, falls back to received bytes if there is no verdict, and counts failures until
// a reconnect is due.
Task<void> WireGuardCubit::checkConnectivity(bool skipCaptivePortal) {
    if (!checkRequested_ || probeInFlight_ || attemptRunning_ || stopping()) {
        co_return;
    }
    auto &scheduler = runtime::Scheduler::instance();
    // Right after the tunnel moved to another network, WireGuard roams by itself.
    if (lastTransportChange_ && scheduler.monotonic() - *lastTransportChange_ < kTransportQuiet) {
        co_return;
    }
    auto alive = liveness_.guard();
    // The result is applied only if this intent still holds after the waits.
    const int operation = intent_;
    probeInFlight_ = true;
    bool reconnect = false;
    std::exception_ptr failure;
    try {
        bool portal = false;
        if (!skipCaptivePortal) {
            portal = co_await detectCaptivePortal();
            if (!alive) {
                co_return;
            }
            // A portal shows its message and ends the check. It neither counts as a traffic
            // failure nor starts a reconnect, as the tunnel is not to blame.
            if (portal && ownsIntent(operation)) {
                emit(state().copyWith({.error = token(MessageCode::vpnCaptivePortalReconnect),
                                       .isReconnecting = false,
                                       .clearMyIp = true}));
            }
        }
        if (!portal) {
            // Taken before verifying, so that the bytes received during the verification count as
            // proof.
            const std::optional<qint64> before = co_await freshTunnelDownload();
            if (!alive) {
                co_return;
            }
            const TrafficVerdict verdict = co_await verifyTraffic();
            if (!alive) {
                co_return;
            }
            bool verified = verdict.verified == true;
            // The verdict has three values: yes, no and undecided. The byte count is used only
            // when undecided, so a clear no is not overturned by it.
            if (!verdict.verified && before) {
                const std::optional<qint64> after = co_await freshTunnelDownload();
                if (!alive) {
                    co_return;
                }
                // Starting from 10000 bytes, 12048 is just enough with a difference of 2048, while
                // 12047 is not.
                verified = after && *after - *before >= kReceivedBytesProof;
            }
            if (ownsIntent(operation) && !stopping() && !attemptRunning_) {
                if (verified) {
                    probeFailures_ = 0;
                    WireGuardCubitState::Changes changes{.error = QString(), .isReconnecting = false};
                    // When traffic is proven by the byte count, there may be no address to show,
                    // and the one already displayed is kept.
                    if (!verdict.ip.isEmpty()) {
                        changes.myIp = verdict.ip;
                    }
                    emit(state().copyWith(changes));
                } else {
                    ++probeFailures_;
                    emit(state().copyWith({.error = token(MessageCode::vpnTrafficUnverified),
                                           .isReconnecting = true,
                                           .clearMyIp = true}));
                    // The limit follows the current transport: the fifth failure in a row
                    // reconnects on Wi-Fi, while on cellular it takes the eighth.
                    reconnect = probeFailures_ >= (isOnCellular() ? kProbeFailureLimitCellular : kProbeFailureLimit);
                }
            }
        }
    } catch (...) {
        // Kept until the flags below are reset. Leaving with probeInFlight_ still set would block
        // the checks that follow.
        failure = std::current_exception();
    }
    if (!alive) {
        co_return;
    }
    probeInFlight_ = false;
    // If the intent has changed, the request may have been made for the newer operation, so it is
    // left standing.
    if (operation == intent_) {
        checkRequested_ = false;
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    // Comes after probeInFlight_ is cleared, so a long reconnect does not count as a running
    // probe.
    if (reconnect && ownsIntent(operation)) {
        co_await forceReconnect(QStringLiteral("traffic_unverified"));
    }
}

bool WireGuardCubit::isOnCellular() const {
    // An unknown or empty list counts as not cellular, which selects the lower failure limit and
    // the longer debounce.
    if (!lastConnectivity_ || lastConnectivity_->empty()) {
        return false;
    }
    const auto has = [this](ConnectivityResult kind) {
        return std::find(lastConnectivity_->begin(), lastConnectivity_->end(), kind) != lastConnectivity_->end();
    };
    // Wi-Fi or Ethernet beside mobile rules cellular out: {mobile, vpn} gives true, {mobile, wifi}
    // gives false.
    return has(ConnectivityResult::mobile) && !has(ConnectivityResult::wifi) && !has(ConnectivityResult::ethernet);
}

// --- The tunnel's network events ------------------------------------------------------------

void WireGuardCubit::startNativeNetworkChangeListener() {
    stopNativeNetworkChangeListener();
    auto alive = liveness_.guard();
    // A platform that cannot deliver these events only costs this one source; the timers started
    // before it keep running.
    try {
        networkChangeSubscription_ = wireguard_plugin::WireguardPluginPlatform::instance().networkChanges(
            [this, alive](const wireguard_plugin::NetworkChange &change) {
                if (alive) {
                    onNativeNetworkChange(change);
                }
            });
    } catch (...) {
        qDebug().noquote() << QStringLiteral("WireGuardCubit: Native network change listener error: ") +
                                  runtime::describeException(std::current_exception());
    }
}

void WireGuardCubit::stopNativeNetworkChangeListener() {
    networkChangeSubscription_.cancel();
}

void WireGuardCubit::onNativeNetworkChange(const wireguard_plugin::NetworkChange &change) {
    if (state().connectionState != VpnConnectionState::connected) {
        return;
    }
    const QString event = eventText(change.data);
    log::l(kNetworkTag,
           QStringLiteral("Native network event: ") + change.type + QStringLiteral(" (") + event + QLatin1Char(')'));
    auto &scheduler = runtime::Scheduler::instance();
    if (change.type == QLatin1String("transport_changed")) {
        // An event this soon after a reconnect began is dropped entirely, so it does not start the
        // quiet period for traffic checks either.
        if (reconnectStartedAt_ && scheduler.now() - *reconnectStartedAt_ < kReconnectCooldown) {
            log::l(kNetworkTag, QStringLiteral("Ignoring transport_changed during active reconnect cooldown"));
            return;
        }
        // Starts the quiet period read in checkConnectivity. Monotonic time is used so that a
        // change of the system clock cannot stretch or shorten it.
        lastTransportChange_ = scheduler.monotonic();
        log::l(kNetworkTag,
               QStringLiteral("Transport changed (") + event + QStringLiteral(") — trusting WireGuard roaming"));
        EndpointValidator::clearCache();
    } else if (change.type == QLatin1String("lifted")) {
        // Skipped while a forced reconnect runs or when the state is already shown, so the notice
        // does not appear twice.
        if (!forcedReconnectRunning_ && !state().protectionLifted) {
            showAppleLifted(!appInForeground_);
        }
    } else if (change.type == QLatin1String("handshake_stale")) {
        checkRequested_ = true;
        EndpointValidator::clearCache();
        // Spawned because this callback is not a coroutine and cannot wait for the reconnect.
        runtime::spawn(forceReconnect(QStringLiteral("handshake_stale")), QStringLiteral("reconnect a stale tunnel"));
    }
}

// --- The system's connectivity ---------------------------------------------------------------

void WireGuardCubit::initializeConnectivityWatchers() {
    connectivitySubscription_.cancel();
    // Forgetting the last list lets the first one after a restart through, even if it equals the
    // one seen before.
    lastStreamConnectivity_.reset();
    auto alive = liveness_.guard();
    connectivitySubscription_ = connectivitySource_->watch([this, alive](ConnectivityResults results) {
        // Drops repeated reports of the same list, so they do not set off the debounce again.
        if (!alive || results == lastStreamConnectivity_) {
            return;
        }
        lastStreamConnectivity_ = results;
        onConnectivityChanged(std::move(results));
    });
}

void WireGuardCubit::onConnectivityChanged(ConnectivityResults results) {
    // Without a connection there is nothing to judge, so the list is only remembered as the base
    // for the next comparison.
    if (state().connectionState != VpnConnectionState::connected) {
        lastConnectivity_ = std::move(results);
        return;
    }
    // Judged on the list before this one.
    const runtime::Duration delay = isOnCellular() ? kConnectivityDebounceCellular : kConnectivityDebounce;
    auto alive = liveness_.guard();
    connectivityDebounce_ = runtime::Scheduler::instance().schedule(delay, [this, alive, results] {
        if (alive) {
            connectivitySettled(results);
        }
    });
}

void WireGuardCubit::connectivitySettled(ConnectivityResults results) {
    // Read before the member is overwritten below, since both comparisons need the old list.
    const ConnectivityResults previous = lastConnectivity_.value_or(ConnectivityResults{});
    const bool changed = hasNetworkTypeChanged(previous, results);
    lastConnectivity_ = results;
    // A tunnel the user stopped meanwhile is left alone.
    if (state().connectionState != VpnConnectionState::connected) {
        return;
    }
    if (!results.empty() && !hasNone(results)) {
        // A usable network within the 30 s calls off the pending check for a lost one.
        networkLostTimer_.cancel();
        const ConnectivityResults before = underlay(previous);
        const ConnectivityResults now = underlay(results);
        // Compares the transports beneath the VPN: going from {wifi} to {vpn, wifi} leaves {wifi}
        // on both sides, so only the tunnel's own entry appeared.
        if (!before.empty() && !now.empty() && before == now) {
            log::l(kConnectivityTag, QStringLiteral("Ignoring VPN-overlay-only connectivity change"));
            return;
        }
        if (changed) {
            log::l(kConnectivityTag,
                   QStringLiteral("Network type changed — trusting WireGuard roaming (no reconnect)"));
            return;
        }
        // Reached when a network returns after none, or when the transports differ but the first
        // one stays the same, as from {wifi} to {wifi, mobile}.
        checkRequested_ = true;
        runtime::spawn(checkConnectivity(), QStringLiteral("connectivity check"));
        return;
    }
    auto alive = liveness_.guard();
    // Waits before acting, so a short gap between two networks does not cause a reconnect.
    networkLostTimer_ = runtime::Scheduler::instance().schedule(kNetworkLost, [this, alive] {
        if (alive) {
            runtime::spawn(confirmNetworkLost(), QStringLiteral("network lost check"));
        }
    });
}

// Reads the connectivity afresh instead of relying on the report that started the timer, which is
// at least 30 s old by now.
Task<void> WireGuardCubit::confirmNetworkLost() {
    auto alive = liveness_.guard();
    ConnectivityResults current;
    try {
        current = co_await readConnectivity(connectivitySource_);
    } catch (...) {
        // After a failed read the list stays empty, which counts as no network below, so the
        // reconnect still goes ahead.
        log::l(kConnectivityTag,
               QStringLiteral("Connectivity unreadable: ") + runtime::describeException(std::current_exception()));
    }
    if (!alive || (!current.empty() && !hasNone(current))) {
        co_return;
    }
    if (state().connectionState != VpnConnectionState::connected) {
        co_return;
    }
    checkRequested_ = true;
    emit(state().copyWith({.error = token(MessageCode::messageNetworkChanged)}));
    co_await forceReconnect(QStringLiteral("network_lost"));
}

bool WireGuardCubit::hasNetworkTypeChanged(const ConnectivityResults &previous, const ConnectivityResults &next) {
    // Losing or regaining the network is not a change of type; connectivitySettled handles those
    // cases separately.
    if (previous.empty() || next.empty() || hasNone(previous) || hasNone(next)) {
        return false;
    }
    // Only the leading transports are compared. A list holding nothing but vpn has none, so the
    // result is false.
    const std::optional<ConnectivityResult> before = primaryTransport(previous);
    const std::optional<ConnectivityResult> now = primaryTransport(next);
    return before && now && *before != *now;
}

// --- The status channel ---------------------------------------------------------------------

// A failed status channel leaves the shown state unconfirmed: show "checking" and reconcile
// with what the tunnel really does.
void WireGuardCubit::handleNativeStatusError(std::exception_ptr error) {
    // Raised before the early returns, so a channel failure is counted even when no reconcile
    // follows.
    ++statusGeneration_;
    log::l(kTag, QStringLiteral("status stream error: ") + runtime::describeException(error));
    // One reconcile at a time, and none while an attempt or a stop is under way, since those
    // settle the state themselves.
    if (statusErrorReconcile_ || isClosed() || environmentBlocked() || !sessionActive() || attemptRunning_ ||
        stopping() || state().connectionState == VpnConnectionState::disconnected) {
        return;
    }
    runtime::reporter().addBreadcrumb({QStringLiteral("vpn.status"),
                                       runtime::BreadcrumbLevel::warning,
                                       QStringLiteral("Native VPN status channel failed; reconciling tunnel"),
                                       {{QStringLiteral("error_type"), errorTypeName(error)}}});
    // Stopped before the state leaves connected. The listener for the tunnel's network events
    // stays subscribed, and its handler ignores events until the state is connected again.
    stopGettingStats();
    stopPassiveConnectivityProbes();
    stopHandshakeHealthChecks();
    emit(state().copyWith({.connectionState = VpnConnectionState::connecting,
                           .error = token(MessageCode::vpnStatusUnavailableChecking),
                           .clearTunnelStats = true,
                           .clearMyIp = true}));
    // The run number lets a finishing reconcile tell whether the stored future is still its own.
    const int run = ++statusErrorReconcileRun_;
    auto reconcile = runtime::toFuture(reconcileAfterStatusError(intent_, run));
    // A reconcile that ended at once has nothing left for the drain to wait for.
    if (!reconcile.isDone()) {
        // A reconcile that is already done has reset this member before now. Storing it here would
        // leave it set for good, and later channel errors would be turned away by the check above.
        statusErrorReconcile_ = reconcile;
    }
}

Task<void> WireGuardCubit::reconcileAfterStatusError(int operation, int run) {
    auto alive = liveness_.guard();
    std::exception_ptr failure;
    try {
        co_await reconcileNativeState(operation, true);
    } catch (...) {
        failure = std::current_exception();
    }
    // Clears the future only for the latest run, so an older reconcile that ends late does not
    // hide a newer one.
    if (alive && run == statusErrorReconcileRun_) {
        statusErrorReconcile_.reset();
    }
    // Rethrown after the reset, so that whoever waits on the future sees the failure while new
    // channel errors can already be handled.
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace velmor
