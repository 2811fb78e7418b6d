/*
 * Runs at most one tunnel process at a time and keeps the firewall, routes, DNS and published
 * status in step with it and with the saved profile. Client requests enter through handle(), are
 * looked up by name in routes() and reach a handler; the tunnel process's own requests arrive over
 * its link and end in answerTunnel. The shared state is session_: stopSession waits for the
 * session's `ended`, which onSessionEnded completes after clearing session_. A coroutine may
 * outlive the core or its session, hence the liveness guards and the comparisons of session_ with
 * the session it began with.
 */
#include "vpn_service/service_core.h"

#include "ipc/provider_protocol.h"
#include "runtime/errors.h"
#include "runtime/reporting.h"
#include "wireguard_engine/wg_quick_config.h"

#include <QCborArray>
#include <QCborMap>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <algorithm>
#include <utility>

namespace velmor::vpn_service {

using runtime::PlatformError;
using runtime::Task;
namespace provider = ipc::provider;
namespace control = ipc::control;

namespace {

// The key in a profile's providerConfiguration under which connect, reconfigure and
// restorePreviousTunnel put the wg-quick text.
const QString kWgQuickConfig = QStringLiteral("WgQuickConfig");
const QString kNotRunning = QString::fromLatin1(ipc::control::kNotRunning);

// The answer to an unknown method name in both directions: from a client in dispatch, from the
// tunnel process in answerTunnel.
PlatformError notImplemented() {
    return PlatformError(QString::fromLatin1(ipc::kNotImplementedCode),
                         QString::fromLatin1(ipc::kNotImplementedMessage));
}

PlatformError badArguments(const QString &method) {
    return PlatformError(QStringLiteral("invalid_arguments"), QStringLiteral("Invalid arguments for ") + method);
}

// Raised when a network request finds that its session is no longer session_, before it starts or
// after waiting for DNS.
PlatformError tunnelStopped() {
    return PlatformError(QStringLiteral("tunnel_stopped"), QStringLiteral("The tunnel is no longer current"));
}

// A coroutine, so the error comes out where the task is awaited, just as one from setNetwork does.
// The co_return is never reached, but without it the function would not be a coroutine.
Task<void> failTunnelStopped() {
    throw tunnelStopped();
    co_return;
}

// The wg-quick text parsed by our own parser; the error names the key and line only.
wg::WgQuickConfig checkedConfig(const QString &cfg) {
    try {
        return wg::parseWgQuickConfig(cfg);
    } catch (const wg::WgQuickConfigError &error) {
        // The parser's exception type stops here. connect lets the PlatformError through to the
        // client, while reconfigure turns it into a result value.
        throw PlatformError(
            QStringLiteral("invalid_configuration"), QString::fromUtf8(error.what()),
            QVariant(QVariantMap{{QStringLiteral("key"), error.key()}, {QStringLiteral("line"), error.line()}}));
    }
}

// 64 lower-case hex digits over the UTF-8 bytes. reconfigureRunning sends this in place of the
// configuration text.
QString digestOf(const QString &text) {
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

} // namespace

// The phase decides first, and the tunnel's own state counts only in a started session. A tunnel
// that reports "up" while the start call is still open therefore reads as "connecting".
QString mapStatus(SessionPhase phase, const std::optional<QString> &tunnelState) {
    switch (phase) {
    case SessionPhase::none:
        return QStringLiteral("disconnected");
    case SessionPhase::starting:
        return QStringLiteral("connecting");
    case SessionPhase::stopping:
        return QStringLiteral("disconnecting");
    case SessionPhase::started:
        break;
    }
    // An empty optional equals none of these states, so a started session that has not reported
    // yet falls through to "connected".
    if (tunnelState == QLatin1String(provider::kStateBlocked)) {
        return QStringLiteral("blocked");
    }
    if (tunnelState == QLatin1String(provider::kStateLifted)) {
        return QStringLiteral("lifted");
    }
    if (tunnelState == QLatin1String(provider::kStateDown)) {
        return QStringLiteral("disconnecting"); // the process is on its way out
    }
    return QStringLiteral("connected");
}

// Keeps text from outside on a single log line: whatever could break the line or steer a terminal
// is written as an escape.
QString escapeControl(const QString &text) {
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        const ushort code = c.unicode();
        if (c == QLatin1Char('\\')) {
            // Doubled so that a backslash sequence already in the text cannot be mistaken for one
            // written here.
            escaped += QStringLiteral("\\\\");
        } else if (code < 0x20 || code == 0x7f || (code >= 0x80 && code < 0xa0) || code == 0x2028 || code == 0x2029) {
            escaped += QStringLiteral("\\u%1").arg(code, 4, 16, QLatin1Char('0'));
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// Turns the tunnel's key=value lines into the client's JSON. Lines with other keys are passed
// over, and without both byte counts there is no result at all.
std::optional<QString> statisticsJson(const QString &reply) {
    std::optional<qint64> received;
    std::optional<qint64> sent;
    std::optional<qint64> startedAt;
    qint64 handshake = 0;
    for (const auto &line : reply.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // Returns nothing for another key and for a value that is not a number, so a malformed
        // line counts as absent and the chain below just moves on.
        const auto number = [&line](const char *key) -> std::optional<qint64> {
            const QLatin1String prefix(key);
            if (!line.startsWith(prefix)) {
                return std::nullopt;
            }
            bool ok = false;
            const qint64 value = line.mid(prefix.size()).toLongLong(&ok);
            return ok ? std::optional<qint64>(value) : std::nullopt;
        };
        if (const auto value = number("last_handshake_time_sec=")) {
            // The line may occur more than once, and the newest time wins: 5, 9 and 7 give 9.
            // Without any such line it stays 0.
            handshake = std::max(handshake, *value);
        } else if (const auto rx = number("session_rx_bytes=")) {
            received = rx;
        } else if (const auto tx = number("session_tx_bytes=")) {
            sent = tx;
        } else if (const auto at = number("session_started_at_ms=")) {
            startedAt = at;
        }
    }
    // Only the byte counts are required; a missing handshake is reported as 0 and a missing start
    // time is left out.
    if (!received || !sent) {
        return std::nullopt;
    }
    QJsonObject object{{QStringLiteral("totalDownload"), *received},
                       {QStringLiteral("totalUpload"), *sent},
                       {QStringLiteral("latestHandshake"), handshake}};
    if (startedAt) {
        object.insert(QStringLiteral("sessionStartedAt"), *startedAt);
    }
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Accepts host names and IP addresses by their characters alone, without checking their form:
// "fe80::1" passes, "fe80::1%eth0" fails on the percent sign.
bool isAcceptableHost(const QString &host) {
    // 253 characters is the longest a DNS name can be in text. The empty test is needed because
    // all_of is true for an empty range.
    if (host.isEmpty() || host.size() > 253) {
        return false;
    }
    return std::all_of(host.begin(), host.end(), [](QChar c) {
        // isLetterOrNumber also accepts letters of other scripts, so the ASCII bound has to come
        // with it.
        return (c.unicode() < 0x80 && c.isLetterOrNumber()) || c == QLatin1Char('-') || c == QLatin1Char('.') ||
               c == QLatin1Char(':');
    });
}

// One run of the tunnel process. Coroutines hold it by shared_ptr, so it survives session_.reset()
// until the last of them ends; the callbacks on its link and process hold weak pointers, as strong
// ones would make it own itself.
struct ServiceCore::Session {
    std::uint64_t id = 0;
    std::unique_ptr<TunnelProcess> process;
    // Empty until startSession has launched the process, which is why sleep, wake and tellTunnel
    // test it.
    std::shared_ptr<FramedLink> link;
    // Moves forward only: from starting to started, and from either to stopping.
    SessionPhase phase = SessionPhase::starting;
    // The last state the process reported; empty until its first state event.
    std::optional<QString> tunnelState;
    // Once set it stays set, and it keeps onSessionEnded from planning an on-demand start.
    bool stopByClient = false;
    // True while the routes of this session are in. It makes applyNetwork choose between a first
    // application and a replacement, and removeNetwork does nothing without it.
    bool networkApplied = false;
    // Set only once the resolver has confirmed the change, and read by resolvConfChanged to tell
    // whose text should be in the file.
    bool dnsApplied = false;
    // Taken from the last settings that went in completely; startSession sets it on the interface
    // once the tunnel has started.
    std::optional<int> mtu;
    // Sent along with a start the client asked for, and compared with the first line of the
    // start-error file afterwards.
    QString attemptId;
    // The configuration the process runs with, which can differ from the saved one: it changes
    // only when the process has answered a reconfigure with ok.
    std::optional<QString> runningConfig;
    // The kill switch and local-network choice the running tunnel carries: what it read with its
    // configuration at its start, or what a change in place gave it since (the process itself
    // still reports the kill switch it read).
    std::optional<std::pair<bool, bool>> policy;
    // From then on runningKillSwitch answers from `policy` and not from what the process says.
    bool policyChangedInPlace = false;
    // Completed at the end of onSessionEnded; each stopSession call for this session waits on it.
    runtime::Completer<void> ended;
    // Its network requests, one at a time in the order they came: a later one never overtakes
    // a DNS change still under way.
    runtime::SerialChain networkRequests;
    // The service's calls it left unanswered within their limits since its last word, and the
    // periodic question that keeps asking while it runs.
    int unansweredCalls = 0;
    // Started by watchTunnel once the session is up, so a slow start is not probed.
    runtime::Timer liveness;
    // Holds the periodic timer to one open probe at a time.
    bool probing = false;
};

ServiceCore::ServiceCore(ServiceConfig config, ServiceParts parts)
    : config_(std::move(config)),
      parts_(std::move(parts)),
      onDemandDelay_(config_.onDemandFirstDelay) {}

// The guards are revoked first, so coroutines and timers that run later leave this object alone.
// The body takes back no routes or DNS; shutdown() does that by way of stopSession.
ServiceCore::~ServiceCore() {
    liveness_.revoke();
    if (session_ && session_->process) {
        // Cleared before the kill, so the end of the process does not call into a core that is
        // being destroyed.
        session_->process->onEnded(nullptr);
        session_->process->kill();
    }
}

void ServiceCore::log(const QString &line) const {
    if (parts_.log) {
        parts_.log(line);
    }
}

// Asks the store on each call and keeps no copy here. Loading can throw, which is why callers that
// have to carry on wrap it.
std::optional<Profile> ServiceCore::profile() const {
    return parts_.profiles->load();
}

Profile ServiceCore::requireProfile() const {
    auto saved = profile();
    if (!saved) {
        throw PlatformError(QStringLiteral("vpn_profile_missing"), QStringLiteral("No VPN profile has been set up"));
    }
    return *saved;
}

// Derived each time from the session and never stored, so a change of phase or tunnel state needs
// only a publishStatus() after it.
QString ServiceCore::status() const {
    if (!session_) {
        return mapStatus(SessionPhase::none, std::nullopt);
    }
    return mapStatus(session_->phase, session_->tunnelState);
}

// May be called after any change, as it speaks up only when the resulting word differs. A started
// tunnel going from no state to "up" stays "connected" and sends nothing.
void ServiceCore::publishStatus() {
    const QString current = status();
    if (current == lastStatus_) {
        return;
    }
    // Stored before the handler runs, so a handler that leads back here finds nothing new to
    // publish.
    lastStatus_ = current;
    log(QStringLiteral("status: ") + current);
    if (onEvent_) {
        onEvent_(ipc::Event{QString::fromLatin1(ipc::kStatusEvent), QCborValue(current)});
    }
}

// Called right before a change to the firewall or the network, so that an instance barred from
// such changes fails with a clear code and leaves the machine as it was.
void ServiceCore::refuseOnSystemNamespace() const {
    if (config_.networkChangesRefused) {
        throw PlatformError(QStringLiteral("system_namespace_refused"),
                            QStringLiteral("Refusing to change the machine's own network without --system"));
    }
}

bool ServiceCore::killSwitchWanted() const {
    std::optional<Profile> saved;
    try {
        saved = profile();
    } catch (const std::exception &) {
        return true; // an unreadable profile keeps the block it may have asked for
    }
    // A session keeps the block wanted even after the user has disconnected, so it holds until the
    // tunnel process has ended. With includeAllNetworks on, the user disconnected and no session,
    // the answer is false.
    return saved && saved->includeAllNetworks && (!userDisconnected_ || session_);
}

// Brings the kill-switch table in line with the profile and the session. True means it is in
// force; false means none is wanted or the profile could not be read. A wanted table that cannot
// be installed always throws, while a failed removal throws only with removalMustSucceed and is
// otherwise logged.
bool ServiceCore::reconcileFirewall(bool removalMustSucceed) {
    std::optional<Profile> saved;
    try {
        saved = profile();
    } catch (const std::exception &error) {
        // The firewall stays as it is: with the profile unreadable, a block already in place is
        // not lifted.
        log(QStringLiteral("cannot read the profile: ") + QString::fromUtf8(error.what()));
        return false;
    }
    // The condition of killSwitchWanted, worked out here on the copy just loaded, so that the
    // decision and excludeLocalNetworks come from the same read.
    const bool wanted = saved && saved->includeAllNetworks && (!userDisconnected_ || session_);
    try {
        if (wanted) {
            refuseOnSystemNamespace();
            // The result does not matter here, since the table is built from attached_ whether or
            // not it changed.
            readAttachedNetworks();
            // Without a tunnel, the mark the last one took (the engine of a start may use it at once).
            parts_.firewall->applyKillSwitch(KillSwitchRules{config_.interfaceName, parts_.network->routing().fwmark,
                                                             saved->excludeLocalNetworks,
                                                             attached_.value_or(AttachedNetworks{})});
            return true;
        }
        // Asked first, so that an instance barred from changes does not throw when there is
        // nothing to remove.
        if (parts_.firewall->killSwitchInstalled()) {
            refuseOnSystemNamespace();
            parts_.firewall->removeKillSwitch();
        }
    } catch (const std::exception &error) {
        log(QStringLiteral("kill switch: ") + QString::fromUtf8(error.what()));
        if (wanted || removalMustSucceed) {
            throw;
        }
    }
    return false;
}

// True only when the networks differ from the last reading, which tells followAttachedNetworks to
// rebuild the table. No source, a failed reading and an unchanged one all give false.
bool ServiceCore::readAttachedNetworks() {
    if (!parts_.attachedNetworks) {
        return false;
    }
    AttachedNetworks now;
    try {
        now = parts_.attachedNetworks();
    } catch (const std::exception &error) {
        // What was read before stays in force; the next change reads again.
        log(QStringLiteral("cannot read the attached networks: ") + QString::fromUtf8(error.what()));
        return false;
    }
    // attached_ starts empty and an empty optional equals no value, so the first reading always
    // counts as a change, even when it lists nothing.
    if (attached_ == now) {
        return false;
    }
    attached_ = now;
    const auto listed = [](const QStringList &items) {
        return items.isEmpty() ? QStringLiteral("none") : items.join(QStringLiteral(", "));
    };
    QStringList bridges;
    for (const auto &bridge : now.guestBridges) {
        bridges.append(QStringLiteral("%1 (%2)").arg(bridge.name, listed(bridge.prefixes)));
    }
    log(QStringLiteral("attached networks: %1; guest bridges: %2").arg(listed(now.prefixes), listed(bridges)));
    try {
        // A failure here is only logged and the result stays true, so the kill-switch table still
        // follows the new networks.
        parts_.network->setAttachedNetworks(now.prefixes);
    } catch (const std::exception &error) {
        log(QStringLiteral("the routing rules cannot follow the attached networks: ") +
            QString::fromUtf8(error.what()));
    }
    return true;
}

// Shared by applyNetwork and routingChanged. The table is rebuilt only when the networks really
// changed and the block is wanted, and a failure is logged so that neither caller fails because of
// it.
void ServiceCore::followAttachedNetworks() {
    if (readAttachedNetworks() && killSwitchWanted()) {
        try {
            reconcileFirewall();
        } catch (const std::exception &error) {
            log(QStringLiteral("the kill-switch table cannot follow the attached networks: ") +
                QString::fromUtf8(error.what()));
        }
    }
}

bool ServiceCore::changeKillSwitchInPlace() {
    // A restart of a running tunnel whose profile differs from it only in the kill switch or the
    // local-network choice would bring back the same tunnel: the firewall alone carries them (the
    // tunnel process reads the profile's kill switch at each use). The table is replaced in one
    // transaction; the process, its engine and the routes stay. The tunnel must be up or still
    // waiting for its first handshake (the client may see it first); a blocked or given-up one
    // is restarted, which starts its retries afresh.
    const auto session = session_;
    const bool running = session && session->phase == SessionPhase::started &&
                         (session->tunnelState == QLatin1String(provider::kStateUp) ||
                          session->tunnelState == QLatin1String(provider::kStateConnecting));
    // `policy` is empty until the process has asked for its configuration, and before that there
    // is nothing to compare the profile with.
    if (!running || !session->runningConfig || !session->policy) {
        return false;
    }
    std::optional<Profile> saved;
    try {
        saved = profile();
    } catch (const std::exception &) {
        return false;
    }
    // With {true, false} running and the same configuration, a saved {true, true} is changed in
    // place; a saved {true, false} is equal, so the caller goes on to a real restart.
    if (!saved || saved->wgQuickConfig() != session->runningConfig ||
        *session->policy == std::pair{saved->includeAllNetworks, saved->excludeLocalNetworks}) {
        return false; // more differs, or nothing: a restart was asked for
    }
    // The firewall alone carries the change, so a firewall that cannot follow fails it: the
    // tunnel keeps the policy it runs with (a restart would not change the firewall either).
    try {
        // `true` makes a failed removal throw as well: switching the block off must not be
        // reported as done while the table is still there.
        reconcileFirewall(true);
    } catch (const std::exception &error) {
        log(QStringLiteral("kill switch change in place failed: ") + QString::fromUtf8(error.what()));
        throw;
    }
    // Recorded only now that the firewall has followed; after a failure above, the next call still
    // sees the difference and tries again.
    session->policy = std::pair{saved->includeAllNetworks, saved->excludeLocalNetworks};
    session->policyChangedInPlace = true;
    // The tunnel process answers and falls back on the kill switch it was started with until told.
    tellTunnel(provider::kKillSwitchChanged, QCborMap{{QStringLiteral("value"), saved->includeAllNetworks}},
               QStringLiteral("kill switch changed"));
    log(QStringLiteral("kill switch changed in place: includeAllNetworks=%1 excludeLocalNetworks=%2")
            .arg(int(saved->includeAllNetworks))
            .arg(int(saved->excludeLocalNetworks)));
    return true;
}

// Puts the machine in order before any tunnel runs: leftovers go first, then the firewall is
// settled, the status published and, if the profile asks for it, a tunnel started.
void ServiceCore::start() {
    if (config_.networkChangesRefused) {
        log(QStringLiteral("running in the machine's own network namespace without --system: "
                           "routes, DNS and firewall stay untouched"));
    }
    if (!config_.networkChangesRefused) {
        // A crash of an earlier run may have left our changes behind.
        takeBackNetwork();
        readAttachedNetworks();
    }
    try {
        // takeBackNetwork does not touch the kill-switch table, so a block left by an earlier run
        // holds until this call decides about it.
        reconcileFirewall();
    } catch (const std::exception &) {
        // Logged; the next change tries again.
    }
    std::optional<Profile> saved;
    try {
        saved = profile();
    } catch (const std::exception &error) {
        log(QStringLiteral("cannot read the profile: ") + QString::fromUtf8(error.what()));
    }
    publishStatus();
    // Both are needed: on-demand switched on, and a configuration to start with. A profile that
    // could not be read starts nothing.
    if (saved && saved->onDemand && saved->wgQuickConfig()) {
        startOnDemand();
    }
}

// The lambda captures nothing and takes `self` and the guard as parameters. Captures live in the
// lambda object, which is gone once the call returns, while parameters are copied into the
// coroutine's frame and last as long as it does.
void ServiceCore::startOnDemand() {
    // Without "velmorvpnAppStart": the start the tunnel may refuse after exhausted retries.
    runtime::spawn(
        [](ServiceCore *self, runtime::LivenessGuard alive) -> Task<void> {
            try {
                co_await self->startSession(false);
            } catch (const std::exception &error) {
                // After destruction `self` points nowhere, so even the log line needs the guard.
                if (alive) {
                    self->log(QStringLiteral("on-demand start failed: ") + QString::fromUtf8(error.what()));
                }
            }
        }(this, liveness_.guard()),
        QStringLiteral("on-demand start"));
}

// Plans the next automatic start and doubles the pause for the one after it, up to the maximum.
// With a first delay of 1000 ms and a maximum of 5000 ms the pauses are 1000, 2000, 4000, 5000 and
// 5000 again.
void ServiceCore::scheduleOnDemand() {
    // A start already planned keeps its time, and the pause is not doubled a second time for it.
    if (onDemandTimer_.isActive()) {
        return;
    }
    const auto delay = onDemandDelay_;
    onDemandDelay_ = std::min(onDemandDelay_ * 2, config_.onDemandMaxDelay);
    log(QStringLiteral("on-demand start in %1 ms").arg(delay.count()));
    auto alive = liveness_.guard();
    onDemandTimer_ = runtime::Scheduler::instance().schedule(delay, [this, alive] {
        // Things may have changed during the wait: the core may be gone, a session started by
        // other means, or the user disconnected.
        if (!alive || session_ || userDisconnected_) {
            return;
        }
        std::optional<Profile> saved;
        try {
            saved = profile();
        } catch (const std::exception &) {
        }
        // The profile is read again for the same reason. An unreadable one leaves `saved` empty,
        // and this round is given up.
        if (!saved || !saved->onDemand || !saved->wgQuickConfig()) {
            return;
        }
        startOnDemand();
    });
}

// Runs a session from launch to "started", or undoes it and throws. appStart marks a start the
// client asked for: it decides which options the tunnel gets, and whether a launch failure plans
// another try.
Task<void> ServiceCore::startSession(bool appStart) {
    auto alive = liveness_.guard();
    if (session_) {
        co_return; // a start of a running tunnel does nothing
    }
    // Checked before anything is changed, so a start without a usable profile leaves the on-demand
    // timer and the disconnected flag as they were.
    Profile saved = requireProfile();
    if (!saved.wgQuickConfig()) {
        throw PlatformError(QStringLiteral("vpn_profile_missing"),
                            QStringLiteral("The VPN profile has no configuration"));
    }
    // This ends an earlier disconnect: from here killSwitchWanted follows the profile again, with
    // or without a session.
    userDisconnected_ = false;
    onDemandTimer_.cancel();

    auto session = std::make_shared<Session>();
    session->id = nextSessionId_++;
    session->runningConfig = saved.wgQuickConfig();
    session->attemptId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Set before the first suspension, so a second start that comes in meanwhile finds it and
    // returns.
    session_ = session;
    publishStatus();
    try {
        // A table and mark of its own for the tunnel's life (another tunnel may hold the configured
        // ones); the kill switch and the mark table follow the mark.
        if (!config_.networkChangesRefused) {
            const TunnelRouting taken = parts_.network->takeFreeRouting();
            log(QStringLiteral("routing table %1, mark %2").arg(taken.table).arg(taken.fwmark));
        }
        // The block comes first: with the kill switch on, nothing leaves before the tunnel is up.
        reconcileFirewall();
        // The mark is read after takeFreeRouting, so the process gets the one the firewall rules
        // above were built with.
        session->process = parts_.launcher->launch(config_.interfaceName, parts_.network->routing().fwmark);
    } catch (...) {
        // Cleared first, because both reconcileFirewall and status() look at session_.
        session_.reset();
        try {
            reconcileFirewall();
        } catch (...) {
        }
        publishStatus();
        // Without a process onSessionEnded never runs, so the retry has to be planned here. A
        // start by the client is not retried; the client gets the error.
        if (!appStart && saved.onDemand) {
            scheduleOnDemand();
        }
        throw;
    }
    session->link = session->process->link();
    // A strong pointer in these handlers would close a circle from session to link to handler and
    // back, and the session would never be freed.
    std::weak_ptr<Session> weak = session;
    session->link->onMessage([this, weak, alive](const ipc::Message &message) {
        if (auto current = weak.lock(); current && alive) {
            onTunnelMessage(current, message);
        }
    });
    session->link->onClose([weak, alive](const QString &) {
        // The link is the process's lifeline: without it the process cannot be told anything.
        if (auto current = weak.lock(); current && alive && current->process && !current->process->hasEnded()) {
            current->process->terminate();
        }
    });
    session->process->onEnded([this, weak, alive] {
        if (auto current = weak.lock(); current && alive) {
            onSessionEnded(current);
        }
    });
    // Only after the handlers are in place, so no message arrives with nobody to take it.
    session->link->start();

    // An on-demand start carries no options at all.
    QCborMap options;
    if (appStart) {
        options.insert(QStringLiteral("activationAttemptId"), session->attemptId);
        options.insert(QStringLiteral("velmorvpnAppStart"), 1);
    }
    std::exception_ptr failure;
    try {
        const QCborValue startArgs(QCborMap{{QStringLiteral("options"), options}});
        // The process asks for its configuration and network settings while this call is open;
        // onTunnelMessage answers those requests on the same loop.
        auto started = session->link->call(QString::fromLatin1(provider::kStartTunnel), startArgs, config_.startLimit);
        co_await std::move(started);
    } catch (...) {
        // Kept for later because C++ does not allow co_await inside a catch block, and the failure
        // path below has to await stopSession.
        failure = std::current_exception();
    }
    if (!alive) {
        co_return;
    }
    if (!failure) {
        // During the wait the session may have ended or begun to stop. It then keeps that phase,
        // and the start returns without an error.
        if (session_ == session && session->phase == SessionPhase::starting) {
            session->phase = SessionPhase::started;
            watchTunnel(session);
            // wireguard-go sets its own MTU when it starts; the configured one goes on top.
            if (session->mtu && !config_.networkChangesRefused) {
                try {
                    parts_.network->setMtu(config_.interfaceName, *session->mtu);
                } catch (const std::exception &error) {
                    log(QStringLiteral("setting the MTU: ") + QString::fromUtf8(error.what()));
                }
            }
            publishStatus();
        }
        co_return;
    }
    QString code = QStringLiteral("start_failed");
    QString message = runtime::describeException(failure);
    try {
        // Rethrown only to look at its type: a PlatformError brings its own code and message,
        // anything else keeps the defaults above.
        std::rethrow_exception(failure);
    } catch (const PlatformError &error) {
        code = error.code();
        message = error.message();
    } catch (...) {
    }
    // The tunnel process names the error of a start the client asked for in the shared container.
    try {
        if (const auto content = readFileNoFollow(config_.sharedDir + QStringLiteral("/last-error.txt"), 64 * 1024)) {
            const QString text = QString::fromUtf8(*content);
            const auto split = text.indexOf(QLatin1Char('\n'));
            // The first line of the file is the attempt's ID and the rest is the message. `split >
            // 0` rules out a file without a line break (-1) and one with an empty first line (0);
            // the ID keeps the message of an earlier attempt out.
            if (split > 0 && text.left(split) == session->attemptId) {
                message = text.mid(split + 1);
            }
        }
    } catch (const std::exception &) {
    }
    log(QStringLiteral("tunnel start failed (%1): %2").arg(code, message));
    // No stopTunnel after a failed start (its stop would remove the start-error file).
    co_await stopSession(session, false, 0, false);
    // The client always sees the same code for a failed start; the cause's own code travels in the
    // details with the attempt's ID.
    throw PlatformError(QStringLiteral("tunnel_start_failed"), message,
                        QVariant(QVariantMap{{QStringLiteral("activationAttemptId"), session->attemptId},
                                             {QStringLiteral("code"), code}}));
}

// Ends a session and returns once onSessionEnded has run for it. Calls may overlap: the first does
// the work and later ones only wait. The steps get harsher: a stopTunnel request if `tell` is set,
// then terminate, then kill after exitGrace.
Task<void> ServiceCore::stopSession(std::shared_ptr<Session> session, bool byClient, int reason, bool tell) {
    auto alive = liveness_.guard();
    // Merged before the early return, so a client's stop that joins one already under way still
    // prevents an on-demand start afterwards.
    session->stopByClient = session->stopByClient || byClient;
    if (session->phase == SessionPhase::stopping || session->process->hasEnded()) {
        auto ended = session->ended.future();
        co_await ended;
        co_return;
    }
    session->phase = SessionPhase::stopping;
    publishStatus();
    if (tell) {
        try {
            const QCborValue stopArgs(QCborMap{{QStringLiteral("reason"), reason}});
            // An error or a timeout here is only logged, as the process is terminated next in
            // either case.
            auto stopped = session->link->call(QString::fromLatin1(provider::kStopTunnel), stopArgs, config_.stopLimit);
            co_await std::move(stopped);
        } catch (const std::exception &error) {
            if (alive) {
                log(QStringLiteral("stopTunnel: ") + QString::fromUtf8(error.what()));
            }
        }
    }
    if (!alive) {
        co_return;
    }
    auto ended = session->ended.future();
    if (!session->process->hasEnded()) {
        session->process->terminate();
        // withTimeout takes a task, so the future is wrapped in one. A timeout gives up only this
        // wait; the future itself is awaited again below.
        const auto awaitEnd = [](runtime::Future<void> done) -> Task<void> { co_await done; };
        auto bounded = runtime::withTimeout(awaitEnd(ended), config_.exitGrace);
        try {
            co_await std::move(bounded);
        } catch (const runtime::TimeoutError &) {
            if (alive) {
                log(QStringLiteral("the tunnel process did not end; killing it"));
                session->process->kill();
            }
        }
    }
    // Waits for onSessionEnded and not merely for the exit: connect starts the next session right
    // after this and needs session_ to be empty.
    co_await ended;
}

// Runs once the process is gone, whatever the cause. The waiters in stopSession are released last,
// so they find the network taken back, session_ cleared and the status published.
void ServiceCore::onSessionEnded(const std::shared_ptr<Session> &session) {
    // A session that is no longer the current one must not touch its successor's network; only its
    // waiters are released.
    if (session_ == session) {
        // Routes and DNS go while the kill switch is still in place. The firewall is settled after
        // session_ is cleared, since an open session alone can keep the block wanted.
        removeNetwork(session);
        session_.reset();
        try {
            reconcileFirewall();
        } catch (const std::exception &) {
        }
        publishStatus();
        std::optional<Profile> saved;
        try {
            saved = profile();
        } catch (const std::exception &) {
        }
        // An end the client did not ask for (a crash, a cancel, a refused start) comes back on
        // demand, with a growing pause.
        if (!session->stopByClient && !userDisconnected_ && saved && saved->onDemand) {
            scheduleOnDemand();
        }
    }
    session->ended.complete();
}

// The single entry for what the process sends: requests are answered in a coroutine of their own,
// state events feed the status, and network changes are passed on to the client.
void ServiceCore::onTunnelMessage(const std::shared_ptr<Session> &session, const ipc::Message &message) {
    session->unansweredCalls = 0; // a word from it shows it alive
    if (const auto *request = std::get_if<ipc::Request>(&message)) {
        runtime::spawn(answerTunnelRequest(session, *request), QStringLiteral("tunnel request"));
        return;
    }
    const auto *event = std::get_if<ipc::Event>(&message);
    if (!event) {
        return;
    }
    const auto *value = std::get_if<QCborValue>(&event->outcome);
    if (!value) {
        return;
    }
    if (event->event == QLatin1String(provider::kStateEvent)) {
        // The state may come as a map with a "state" entry or as the bare string.
        const QCborValue state = value->isMap() ? value->toMap().value(QStringLiteral("state")) : *value;
        // A late event from a session that has been replaced must not change what is published.
        if (state.isString() && session_ == session) {
            session->tunnelState = state.toString();
            if (session->tunnelState == QLatin1String(provider::kStateUp)) {
                onDemandDelay_ = config_.onDemandFirstDelay; // a tunnel that came up ends the back-off
            }
            publishStatus();
        }
    } else if (event->event == QLatin1String(provider::kNetworkChangeEvent) && value->isMap() && onEvent_) {
        // The value goes on unchanged; only the event's name is that of the client protocol.
        onEvent_(ipc::Event{QString::fromLatin1(ipc::kNetworkChangesEvent), *value});
    }
}

// Turns whatever answerTunnel yields into one reply, errors included, so the process is not left
// waiting. The arguments are taken by value because the message they come from is gone after the
// first suspension.
Task<void> ServiceCore::answerTunnelRequest(std::shared_ptr<Session> session, ipc::Request request) {
    auto alive = liveness_.guard();
    std::variant<QCborValue, ipc::ErrorBody> outcome;
    try {
        auto answered = answerTunnel(session, request);
        outcome = co_await std::move(answered);
    } catch (const PlatformError &error) {
        outcome = ipc::ErrorBody{error.code(), error.message(), std::nullopt};
    } catch (const std::exception &error) {
        outcome = ipc::ErrorBody{QStringLiteral("internal_error"), QString::fromUtf8(error.what()), std::nullopt};
    }
    if (!alive) {
        co_return;
    }
    session->link->send(ipc::Reply{request.id, outcome});
    // A cancel is carried out only after its reply has been sent. The stop does not count as the
    // client's, so an on-demand profile brings the tunnel back later.
    if (request.method == QLatin1String(provider::kCancelTunnel) && session_ == session) {
        runtime::spawn(
            [](ServiceCore *self, std::shared_ptr<Session> session) -> Task<void> {
                co_await self->stopSession(session, false, 0);
            }(this, session),
            QStringLiteral("tunnel cancel"));
    }
}

Task<QCborValue> ServiceCore::answerTunnel(std::shared_ptr<Session> session, ipc::Request request) {
    const QString &method = request.method;
    // Missing arguments and arguments that are not a map both become an empty map, so the look-ups
    // below find undefined values and need no further test.
    const QCborMap args = request.args ? request.args->toMap() : QCborMap();
    if (method == QLatin1String(provider::kProviderConfiguration)) {
        const Profile saved = requireProfile();
        // Set by the first question only. A later one must not overwrite it, because
        // changeKillSwitchInPlace compares the profile with what the tunnel is known to carry.
        if (!session->policy) {
            session->policy = std::pair{saved.includeAllNetworks, saved.excludeLocalNetworks}; // read at its start
        }
        QCborMap answer{{QStringLiteral("providerConfiguration"), saved.providerConfiguration},
                        {QStringLiteral("includeAllNetworks"), saved.includeAllNetworks},
                        {QStringLiteral("excludeLocalNetworks"), saved.excludeLocalNetworks},
                        {QStringLiteral("onDemand"), saved.onDemand}};
        if (saved.location) {
            answer.insert(QStringLiteral("location"), *saved.location);
        }
        co_return answer;
    }
    if (method == QLatin1String(provider::kSetTunnelNetworkSettings)) {
        const QCborValue settings = args.value(QStringLiteral("settings"));
        std::optional<TunnelNetworkSettings> wanted;
        // Null or missing settings ask for the network to be taken away, which the empty `wanted`
        // stands for; any other value that is not a map is an error.
        if (!settings.isNull() && !settings.isUndefined()) {
            if (!settings.isMap()) {
                throw badArguments(method);
            }
            wanted = TunnelNetworkSettings::fromCbor(settings.toMap());
        }
        // The step may wait in the chain for a while, so it brings its own guard and reports a
        // stopped tunnel if the core is gone when its turn comes.
        auto step = [this, session, wanted, alive = liveness_.guard()] {
            return alive ? setNetwork(session, wanted) : failTunnelStopped();
        };
        auto queued = session->networkRequests.run(std::move(step));
        // Awaited so that a failure of the step becomes the error of this very request.
        co_await std::move(queued);
        co_return QCborValue(nullptr);
    }
    if (method == QLatin1String(provider::kSetReasserting)) {
        log(QStringLiteral("tunnel reasserting: ") +
            (args.value(QStringLiteral("value")).toBool() ? QStringLiteral("yes") : QStringLiteral("no")));
        co_return QCborValue(nullptr);
    }
    if (method == QLatin1String(provider::kCancelTunnel)) {
        const QCborMap error = args.value(QStringLiteral("error")).toMap();
        // Only logged here; answerTunnelRequest stops the session after the reply. The message
        // comes from another process, so it is escaped.
        log(QStringLiteral("the tunnel cancelled itself: %1 %2")
                .arg(error.value(QStringLiteral("code")).toVariant().toString(),
                     escapeControl(error.value(QStringLiteral("message")).toString())));
        co_return QCborValue(nullptr);
    }
    throw notImplemented();
}

// The queued step behind setTunnelNetworkSettings. Removal needs no check that the session is
// current, as removeNetwork acts only while this session's own network is in.
Task<void> ServiceCore::setNetwork(std::shared_ptr<Session> session, std::optional<TunnelNetworkSettings> settings) {
    if (!settings) {
        removeNetwork(session);
        co_return;
    }
    auto applied = applyNetwork(session, std::move(*settings));
    co_await std::move(applied);
}

Task<void> ServiceCore::applyNetwork(std::shared_ptr<Session> session, TunnelNetworkSettings settings) {
    // A request can wait in the chain until after its session has ended. Applied then, its routes
    // would have no session left to take them back.
    if (session_ != session) {
        throw tunnelStopped();
    }
    refuseOnSystemNamespace();
    // The first settings of a session are undone on failure; later ones go through replaceNetwork,
    // which leaves the running network in place.
    if (session->networkApplied) {
        auto replaced = replaceNetwork(session, std::move(settings));
        co_await std::move(replaced);
        co_return;
    }
    // The rules that go in with the routes let the local networks of now around the tunnel.
    followAttachedNetworks();
    auto alive = liveness_.guard();
    // One step: the block, the routes and DNS go in together; a failure takes back what went in.
    try {
        if (killSwitchWanted() && !parts_.firewall->killSwitchInstalled()) {
            reconcileFirewall();
        }
        parts_.network->apply(config_.interfaceName, settings);
        // From here removeNetwork has something to take back; while the flag is false it returns
        // at once.
        session->networkApplied = true;
        parts_.firewall->applyMarkRules(parts_.network->routing().fwmark);
        if (!settings.dnsServers.isEmpty()) {
            auto dnsApplied = applyDns(session, settings);
            co_await std::move(dnsApplied);
        }
        // Kept only when everything above has worked, for startSession to set on the interface
        // after the start call.
        session->mtu = settings.mtu;
    } catch (...) {
        // The core may have been destroyed during the DNS wait, in which case there are no members
        // left to clean up with.
        if (alive) {
            removeNetwork(session);
        }
        throw;
    }
}

// Hands the servers over, then waits for the resolver's answer. The caller decides what a failure
// undoes.
Task<void> ServiceCore::applyDns(std::shared_ptr<Session> session, TunnelNetworkSettings settings) {
    auto alive = liveness_.guard();
    parts_.dns->apply(config_.interfaceName, settings.dnsServers, settings.matchDomains);
    // resolved answers over D-Bus: the loop runs on meanwhile, so a table another process
    // removes goes back at once.
    auto answered = parts_.dns->applied();
    co_await std::move(answered);
    // The session may have ended during the wait, and its network been taken back with it. Setting
    // dnsApplied then would claim a change that is no longer in force.
    if (!alive || session_ != session) {
        throw tunnelStopped();
    }
    session->dnsApplied = true;
}

Task<void> ServiceCore::replaceNetwork(std::shared_ptr<Session> session, TunnelNetworkSettings settings) {
    // Settings of a running tunnel (an update or a recovery changed addresses, DNS or MTU) are
    // replaced in place: the interface, its routes, the mark rules and the kill-switch table stay,
    // so nothing leaves while they change. A failure leaves the block in force and reaches the
    // tunnel process as the error of its request.
    if (killSwitchWanted() && !parts_.firewall->killSwitchInstalled()) {
        reconcileFirewall();
    }
    parts_.network->apply(config_.interfaceName, settings);
    if (!settings.dnsServers.isEmpty()) {
        auto dnsApplied = applyDns(session, settings);
        co_await std::move(dnsApplied);
    } else if (session->dnsApplied) {
        parts_.dns->restore();
        session->dnsApplied = false;
    }
    session->mtu = settings.mtu;
}

// Takes back this session's routes, DNS and mark rules, and leaves the kill switch alone. The
// flags are cleared first, so a second call, such as the one at the session's end after an
// explicit removal, does nothing.
void ServiceCore::removeNetwork(const std::shared_ptr<Session> &session) {
    if (!session->networkApplied || config_.networkChangesRefused) {
        return;
    }
    session->networkApplied = false;
    session->dnsApplied = false;
    takeBackNetwork();
}

// Needs no session, so start() can use it on leftovers too. The kill-switch table is not part of
// it; reconcileFirewall alone decides about that in the ordinary course.
void ServiceCore::takeBackNetwork() {
    // Each step on its own: one that fails must not keep the others in place.
    const auto guarded = [this](const char *what, const std::function<void()> &step) {
        try {
            step();
        } catch (const std::exception &error) {
            log(QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromUtf8(error.what())));
        }
    };
    guarded("restoring DNS", [this] { parts_.dns->restore(); });
    guarded("removing routes", [this] { parts_.network->clear(config_.interfaceName); });
    guarded("removing mark rules", [this] { parts_.firewall->removeMarkRules(); });
}

// Sends bytes to the running tunnel and returns its bytes. No started session and a reply that is
// not a byte string both give nullopt, while a timeout or an error from the process is thrown.
Task<std::optional<QByteArray>> ServiceCore::appMessage(QByteArray data, std::optional<runtime::Duration> limit) {
    auto session = session_;
    if (!session || session->phase != SessionPhase::started) {
        co_return std::nullopt;
    }
    const QCborValue messageArgs(QCborMap{{QStringLiteral("data"), data}});
    auto answered = callTunnel(session, QString::fromLatin1(provider::kAppMessage), messageArgs,
                               limit.value_or(config_.messageLimit));
    const QCborValue reply = co_await std::move(answered);
    if (!reply.isByteArray()) {
        co_return std::nullopt;
    }
    QByteArray bytes = reply.toByteArray();
    co_return bytes;
}

// Tells the running tunnel to take over a new configuration. Both callers save the profile first,
// which matters because the message carries only a digest and not the text.
Task<QString> ServiceCore::reconfigureRunning(QString cfg) {
    auto session = session_;
    if (!session || session->phase != SessionPhase::started) {
        co_return kNotRunning;
    }
    // "reconfigure:" is 12 characters and the digest 64, so the message is always 76 bytes long.
    const QByteArray request = QByteArrayLiteral("reconfigure:") + digestOf(cfg).toLatin1();
    const auto reply = co_await appMessage(request, config_.reconfigureLimit);
    if (!reply) {
        co_return QString::fromLatin1(control::kNoReply);
    }
    const QString text = QString::fromUtf8(*reply);
    // Only an accepted configuration counts as running, and only if the same session is still
    // there; changeKillSwitchInPlace and runningPeerPublicKey rely on this.
    if (text == QLatin1String(control::kOk) && session_ == session) {
        session->runningConfig = cfg;
    }
    co_return text;
}

Task<QCborValue> ServiceCore::handle(ipc::Request request) {
    const QCborValue args = request.args.value_or(QCborValue());
    QCborValue result = co_await dispatch(request.method, args);
    co_return result;
}

// A method's arguments decoded by the contract, then its handler; methods without arguments
// ignore whatever the request carries.
template<typename Method, auto Handler>
Task<QCborValue> ServiceCore::decodedCall(ServiceCore *service, QCborValue args) {
    // Decided at compile time: a method type that has decode() gets its typed request passed to
    // the handler, and one without it calls a handler that takes no arguments.
    if constexpr (requires { Method::decode(args); }) {
        auto request = Method::decode(args);
        co_return co_await (service->*Handler)(std::move(request));
    } else {
        co_return co_await (service->*Handler)();
    }
}

// Ties a contract's name to the decodedCall made for its handler. The types are checked when this
// is compiled, so a handler that does not fit its contract does not build.
template<typename Method, auto Handler>
ServiceCore::Route ServiceCore::route() {
    return {QString::fromLatin1(Method::kName), &decodedCall<Method, Handler>};
}

// Built on the first call and shared from then on. A name listed twice would keep the later entry,
// since insert replaces.
const QHash<QString, ServiceCore::Call> &ServiceCore::routes() {
    static const QHash<QString, Call> table = [] {
        const Route all[] = {
            route<control::NativeInit, &ServiceCore::nativeInit>(),
            route<control::SetupTunnel, &ServiceCore::setupTunnel>(),
            route<control::CancelPendingSetup, &ServiceCore::nothingToDo>(),
            route<control::OpenVpnSettings, &ServiceCore::nothingToDo>(),
            route<control::SetKillSwitchPolicy, &ServiceCore::setKillSwitchPolicy>(),
            route<control::Connect, &ServiceCore::connect>(),
            route<control::StartSavedTunnel, &ServiceCore::startSavedTunnel>(),
            route<control::Disconnect, &ServiceCore::disconnect>(),
            route<control::Status, &ServiceCore::statusAnswer>(),
            route<control::TunnelStatistics, &ServiceCore::tunnelStatistics>(),
            route<control::RunningPeerPublicKey, &ServiceCore::runningPeerPublicKey>(),
            route<control::RunningKillSwitch, &ServiceCore::runningKillSwitch>(),
            route<control::SavedTunnelLocation, &ServiceCore::savedTunnelLocation>(),
            route<control::GetKillSwitchState, &ServiceCore::killSwitchState>(),
            route<control::RestartTunnel, &ServiceCore::restartTunnel>(),
            route<control::Reconfigure, &ServiceCore::reconfigure>(),
            route<control::RestorePreviousTunnel, &ServiceCore::restorePreviousTunnel>(),
            route<control::RemoveTunnelConfiguration, &ServiceCore::removeTunnelConfiguration>(),
            route<control::ClearTunnelConfiguration, &ServiceCore::clearTunnelConfiguration>(),
            route<control::LogDecision, &ServiceCore::logDecision>(),
            route<control::IsOtherVpnActive, &ServiceCore::isOtherVpnActive>(),
            route<control::GetCurrentSsid, &ServiceCore::currentSsid>(),
            route<control::SimulateSleep, &ServiceCore::simulateSleep>(),
            route<control::SimulateWake, &ServiceCore::simulateWake>(),
            route<control::MeasureLatency, &ServiceCore::measureLatency>(),
        };
        QHash<QString, Call> made;
        for (const Route &entry : all) {
            made.insert(entry.method, entry.call);
        }
        return made;
    }();
    return table;
}

Task<QCborValue> ServiceCore::dispatch(QString method, QCborValue args) {
    const auto found = routes().constFind(method);
    if (found == routes().constEnd()) {
        throw notImplemented();
    }
    QCborValue result = co_await (*found)(this, std::move(args));
    co_return result;
}

Task<QCborValue> ServiceCore::nativeInit() {
    co_return control::NativeInit::Result::encode(ipc::kProtocolVersion);
}

Task<QCborValue> ServiceCore::setupTunnel(control::SetupTunnel request) {
    // Starts from the stored profile where there is one, so setting up again changes only the two
    // names and keeps the configuration and the kill-switch choice.
    Profile saved = profile().value_or(Profile{});
    saved.bundleId = request.bundleId;
    saved.name = request.tunnelName;
    parts_.profiles->save(saved);
    co_return control::NoResult::encode();
}

Task<QCborValue> ServiceCore::nothingToDo() {
    co_return control::NoResult::encode(); // nothing here waits for the user, and there is no settings page
}

Task<QCborValue> ServiceCore::setKillSwitchPolicy(control::SetKillSwitchPolicy request) {
    using Result = control::SetKillSwitchPolicy::Result;
    auto saved = profile();
    if (!saved) {
        // Nothing to keep on without a profile, so turning everything off has succeeded
        // (a fresh install's environment tear-down must get past this step).
        co_return Result::encode(!request.killSwitch && !request.onDemand);
    }
    saved->includeAllNetworks = request.killSwitch;
    saved->onDemand = request.onDemand;
    // An absent value leaves the stored choice as it is.
    if (request.excludeLocalNetworks) {
        saved->excludeLocalNetworks = *request.excludeLocalNetworks;
    }
    // Saved before the firewall is touched, because reconcileFirewall loads the profile from the
    // store and would otherwise act on the old policy.
    parts_.profiles->save(*saved);
    // Drops a start that is already planned. Switching on-demand on starts nothing by itself.
    if (!saved->onDemand) {
        onDemandTimer_.cancel();
    }
    // The firewall follows at once. session->policy keeps the old values, so a restartTunnel
    // afterwards sees the difference and tells the tunnel process.
    reconcileFirewall();
    co_return Result::encode(true);
}

// Replaces the configuration and starts afresh, even when a tunnel is running.
Task<QCborValue> ServiceCore::connect(control::Connect request) {
    auto alive = liveness_.guard();
    // Called for its error alone; it comes first so that an invalid text leaves the saved profile
    // and the running tunnel untouched.
    checkedConfig(request.cfg);
    Profile saved = requireProfile();
    saved.providerConfiguration = QCborMap{{kWgQuickConfig, request.cfg}};
    saved.location = request.location;
    // Must come before the start: startSession and the tunnel process's own question both get the
    // configuration from the stored profile.
    parts_.profiles->save(saved);
    if (auto running = session_) {
        // Counted as the client's stop, so onSessionEnded plans no on-demand start that would
        // compete with the one below. A wanted kill switch stays between the two sessions unless
        // the user had disconnected before.
        co_await stopSession(running, true, 0);
        if (!alive) {
            co_return control::NoResult::encode();
        }
    }
    co_await startSession(true);
    co_return control::NoResult::encode();
}

Task<QCborValue> ServiceCore::startSavedTunnel() {
    // With a tunnel already running this returns at once and leaves it alone.
    co_await startSession(true);
    co_return control::NoResult::encode();
}

Task<QCborValue> ServiceCore::disconnect() {
    auto alive = liveness_.guard();
    // Set before the stop, so that onSessionEnded finds the block no longer wanted and plans no
    // on-demand start.
    userDisconnected_ = true;
    onDemandTimer_.cancel();
    // The next series of automatic starts begins with the short pause again.
    onDemandDelay_ = config_.onDemandFirstDelay;
    if (auto running = session_) {
        co_await stopSession(running, true, 0);
        if (!alive) {
            co_return control::NoResult::encode();
        }
    }
    // Needed when there was no session, as onSessionEnded has not run then; after a stop it
    // repeats the check.
    reconcileFirewall();
    co_return control::NoResult::encode();
}

Task<QCborValue> ServiceCore::statusAnswer() {
    co_return control::Status::Result::encode(status());
}

Task<QCborValue> ServiceCore::tunnelStatistics() {
    // The request is a single zero byte. It is built with an explicit size because a C string
    // would end before it.
    const auto reply = co_await appMessage(QByteArray(1, '\0'));
    const auto json = reply ? statisticsJson(QString::fromUtf8(*reply)) : std::nullopt;
    if (!json) {
        throw PlatformError(QString::fromLatin1(control::kNoStatisticsCode),
                            QString::fromLatin1(control::kNoStatisticsMessage));
    }
    co_return control::TunnelStatistics::Result::encode(*json);
}

// Reads the key from the configuration that is running and not from the profile, which may already
// hold one the tunnel has not taken over. With several peers the first one counts.
Task<QCborValue> ServiceCore::runningPeerPublicKey() {
    if (!session_ || !session_->runningConfig) {
        co_return control::NoResult::encode();
    }
    try {
        const auto parsed = wg::parseWgQuickConfig(*session_->runningConfig);
        if (parsed.peers.empty()) {
            co_return control::NoResult::encode();
        }
        co_return control::RunningPeerPublicKey::Result::encode(parsed.peers.front().publicKey);
    } catch (const wg::WgQuickConfigError &) {
        co_return control::NoResult::encode();
    }
}

// The process is asked even when the answer is already known here, because its reply shows that a
// tunnel is really running. Without a "1" or "0" there is no result.
Task<QCborValue> ServiceCore::runningKillSwitch() {
    const auto session = session_;
    const QByteArray request = QByteArrayLiteral("killSwitch");
    const auto reply = co_await appMessage(request);
    if (!reply || (*reply != "1" && *reply != "0")) {
        co_return control::NoResult::encode();
    }
    // After a change in place the process may still report the switch it started with, so the
    // recorded policy wins. The session is compared again because it may have been replaced during
    // the wait.
    const bool on =
        session && session == session_ && session->policyChangedInPlace ? session->policy->first : *reply == "1";
    co_return control::RunningKillSwitch::Result::encode(on);
}

Task<QCborValue> ServiceCore::savedTunnelLocation() {
    const auto saved = profile();
    if (!saved || !saved->location) {
        co_return control::NoResult::encode();
    }
    co_return control::SavedTunnelLocation::Result::encode(*saved->location);
}

// Reports what the profile asks for, not what the firewall holds at the moment; without a profile
// the setting has no value.
Task<QCborValue> ServiceCore::killSwitchState() {
    const auto saved = profile();
    co_return control::GetKillSwitchState::Result::encode(true, saved ? std::optional<bool>(saved->includeAllNetworks)
                                                                      : std::nullopt);
}

Task<QCborValue> ServiceCore::restartTunnel() {
    using Result = control::RestartTunnel::Result;
    if (!session_) {
        co_return Result::encode(kNotRunning);
    }
    // Tried first because it keeps the connection. If the firewall cannot follow, this throws and
    // no restart is asked for.
    if (changeKillSwitchInPlace()) {
        co_return Result::encode(QString::fromLatin1(ipc::kRestartedInPlace));
    }
    // The process is asked to restart the tunnel itself; the session and its process are not
    // replaced here.
    const QByteArray request = QByteArrayLiteral("restart");
    const auto reply = co_await appMessage(request);
    if (!reply) {
        co_return Result::encode(QString::fromLatin1(control::kNoReply));
    }
    co_return Result::encode(QString::fromUtf8(*reply));
}

// An invalid text is reported as a result and not as an error, and it is checked before the
// profile is touched.
Task<QCborValue> ServiceCore::reconfigure(control::Reconfigure request) {
    using Result = control::Reconfigure::Result;
    try {
        checkedConfig(request.cfg);
    } catch (const PlatformError &error) {
        log(QStringLiteral("reconfigure refused: ") + error.message());
        co_return Result::encode(QString::fromLatin1(control::kInvalidConfiguration));
    }
    Profile saved = requireProfile();
    // Only one step back is kept: after A, B and C in turn, the previous configuration is B.
    saved.previousConfiguration = saved.wgQuickConfig();
    saved.previousLocation = saved.location;
    saved.providerConfiguration = QCborMap{{kWgQuickConfig, request.cfg}};
    saved.location = request.location;
    // Saved before the tunnel is asked, and kept whatever it replies; restorePreviousTunnel is the
    // way back.
    parts_.profiles->save(saved);
    const QString reply = co_await reconfigureRunning(request.cfg);
    co_return Result::encode(reply);
}

Task<QCborValue> ServiceCore::restorePreviousTunnel() {
    using Result = control::RestorePreviousTunnel::Result;
    auto saved = profile();
    if (!saved || !saved->previousConfiguration) {
        co_return Result::encode(false);
    }
    const QString previous = *saved->previousConfiguration;
    saved->providerConfiguration = QCborMap{{kWgQuickConfig, previous}};
    saved->location = saved->previousLocation;
    // Cleared so that the step back works once: a second call finds nothing to restore and returns
    // false.
    saved->previousConfiguration.reset();
    saved->previousLocation.reset();
    parts_.profiles->save(*saved);
    if (!session_) {
        co_return Result::encode(true); // in place for the next start
    }
    const QString reply = co_await reconfigureRunning(previous);
    // The profile holds the earlier configuration in either case; false here means that the
    // running tunnel did not confirm it.
    co_return Result::encode(reply == QLatin1String(control::kOk));
}

Task<QCborValue> ServiceCore::removeTunnelConfiguration(control::RemoveTunnelConfiguration) {
    co_await forgetTunnel(true);
    co_return control::NoResult::encode();
}

Task<QCborValue> ServiceCore::clearTunnelConfiguration(control::ClearTunnelConfiguration) {
    co_await forgetTunnel(false);
    co_return control::NoResult::encode();
}

// Stops the tunnel and forgets its configuration. With removeProfile the whole profile goes;
// without it the names, the kill-switch choice and the on-demand setting stay for the next
// configuration.
Task<void> ServiceCore::forgetTunnel(bool removeProfile) {
    auto alive = liveness_.guard();
    // As in disconnect, this comes before the stop so that the session's end neither keeps the
    // block nor plans a new start.
    userDisconnected_ = true;
    onDemandTimer_.cancel();
    if (auto running = session_) {
        co_await stopSession(running, true, 0);
        if (!alive) {
            co_return;
        }
    }
    if (removeProfile) {
        parts_.profiles->remove();
    } else if (auto saved = profile()) {
        saved->providerConfiguration = QCborMap();
        saved->location.reset();
        saved->previousConfiguration.reset();
        saved->previousLocation.reset();
        parts_.profiles->save(*saved);
    }
    // Repeated after the profile has changed, and the only check there is when no session was
    // running.
    reconcileFirewall();
}

Task<QCborValue> ServiceCore::logDecision(control::LogDecision request) {
    // Cut before escaping, so the bound is on the input: 4096 line feeds become 24576 characters
    // in the log, six for each.
    log(QStringLiteral("decision: ") + escapeControl(request.line.left(4096)));
    co_return control::NoResult::encode();
}

Task<QCborValue> ServiceCore::isOtherVpnActive() {
    co_return control::IsOtherVpnActive::Result::encode(parts_.otherVpnActive ? parts_.otherVpnActive() : false);
}

// The look-up is optional and asynchronous. No look-up and no name found give the client the same
// empty result.
Task<QCborValue> ServiceCore::currentSsid() {
    if (!parts_.currentSsid) {
        co_return control::NoResult::encode();
    }
    const std::optional<QString> ssid = co_await parts_.currentSsid();
    if (!ssid) {
        co_return control::NoResult::encode();
    }
    co_return control::GetCurrentSsid::Result::encode(*ssid);
}

Task<QCborValue> ServiceCore::simulateSleep() {
    // Goes through the same function as a real suspend, including its time limit.
    co_await sleep();
    co_return control::NoResult::encode();
}

Task<QCborValue> ServiceCore::simulateWake() {
    wake();
    co_return control::NoResult::encode();
}

// Measures one host within the client's time limit. The count of open probes goes up before the
// wait and comes down on each path back, as long as the core still exists.
Task<QCborValue> ServiceCore::measureLatency(control::MeasureLatency request) {
    auto alive = liveness_.guard();
    if (!isAcceptableHost(request.host)) {
        throw control::invalidArguments(control::MeasureLatency::kName);
    }
    if (!parts_.latency) {
        co_return control::NoResult::encode();
    }
    // Each probe holds a socket and a name look-up: a client that floods us is told to wait.
    if (latencyProbes_ >= config_.maxLatencyProbes) {
        throw PlatformError(QStringLiteral("busy"), QStringLiteral("Too many latency probes at once"));
    }
    const auto limit = runtime::Duration(request.timeoutMs);
    // Raised before the first suspension, so requests that arrive while this one waits already see
    // it.
    ++latencyProbes_;
    std::optional<int> measured;
    try {
        measured = co_await parts_.latency(request.host, limit);
    } catch (...) {
        // The counter is a member, so it may be touched only while the core is alive.
        if (alive) {
            --latencyProbes_;
        }
        throw;
    }
    if (!alive) {
        co_return control::NoResult::encode();
    }
    --latencyProbes_;
    if (!measured) {
        co_return control::NoResult::encode();
    }
    co_return control::MeasureLatency::Result::encode(*measured);
}

// For the layer that admits requests: dispatch itself treats these names like the others.
const QStringList &ServiceCore::rootOnlyMethods() {
    static const QStringList methods{QString::fromLatin1(control::SimulateSleep::kName),
                                     QString::fromLatin1(control::SimulateWake::kName)};
    return methods;
}

// Awaited by its caller, so suspend can be held until the tunnel has paused, for sleepLimit at
// most. A session still starting is told as well; one that is stopping is not.
Task<void> ServiceCore::sleep() {
    auto session = session_;
    if (!session || !session->link || session->phase == SessionPhase::stopping) {
        co_return;
    }
    auto alive = liveness_.guard();
    log(QStringLiteral("the machine is going to sleep"));
    try {
        auto paused = callTunnel(session, QString::fromLatin1(provider::kSleep), std::nullopt, config_.sleepLimit);
        co_await std::move(paused);
    } catch (const std::exception &error) {
        // Sleep goes on regardless: a stuck tunnel process must not keep the machine awake.
        if (alive) {
            log(QStringLiteral("sleep: ") + QString::fromUtf8(error.what()));
        }
    }
}

// Unlike sleep, nothing waits for the answer: the message is sent in the background and a failure
// is only logged.
void ServiceCore::wake() {
    auto session = session_;
    if (!session || !session->link || session->phase == SessionPhase::stopping) {
        return;
    }
    log(QStringLiteral("the machine woke up"));
    tellTunnel(provider::kWake, std::nullopt, QStringLiteral("wake"));
}

// Sends a message whose answer nobody needs. The coroutine takes all it uses as parameters, since
// a capture would be gone after the first suspension; sleepLimit bounds the call.
void ServiceCore::tellTunnel(const char *method, std::optional<QCborValue> args, QString what) {
    auto session = session_;
    if (!session || !session->link) {
        return;
    }
    runtime::spawn(
        [](ServiceCore *self, std::shared_ptr<Session> session, QString method, std::optional<QCborValue> args,
           QString what, runtime::LivenessGuard alive) -> Task<void> {
            try {
                auto told = self->callTunnel(session, method, std::move(args), self->config_.sleepLimit);
                co_await std::move(told);
            } catch (const std::exception &error) {
                if (alive) {
                    self->log(what + QStringLiteral(": ") + QString::fromUtf8(error.what()));
                }
            }
        }(this, session, QString::fromLatin1(method), std::move(args), what, liveness_.guard()),
        QStringLiteral("tunnel ") + what);
}

// Wraps a call on the link to keep count of timeouts in a row. The start and stop calls go to the
// link directly and are not counted, as they have limits and consequences of their own.
Task<QCborValue> ServiceCore::callTunnel(std::shared_ptr<Session> session, QString method,
                                         std::optional<QCborValue> args, runtime::Duration limit) {
    auto alive = liveness_.guard();
    try {
        auto answered = session->link->call(method, std::move(args), limit);
        QCborValue value = co_await std::move(answered);
        session->unansweredCalls = 0;
        co_return value;
    } catch (const PlatformError &error) {
        if (!alive) {
            throw;
        }
        // Only silence counts against the process. An error code it sent back proves that it is
        // still working.
        if (error.code() == QLatin1String(kCallTimedOutCode)) {
            noteUnanswered(session, method);
        } else {
            session->unansweredCalls = 0; // an error it answered
        }
        throw;
    }
}

// Begins the periodic question for a started session. The timer belongs to the session and holds
// it weakly, so it does not keep an ended one alive.
void ServiceCore::watchTunnel(const std::shared_ptr<Session> &session) {
    std::weak_ptr<Session> weak = session;
    session->liveness =
        runtime::Scheduler::instance().periodic(config_.livenessInterval, [this, weak, alive = liveness_.guard()] {
            if (!alive) {
                return;
            }
            const auto current = weak.lock();
            // Skips a session that was replaced or is stopping, and one whose last probe is still
            // open; overlapping probes would count one silence several times.
            if (current && current == session_ && current->phase == SessionPhase::started && !current->probing) {
                current->probing = true;
                runtime::spawn(probeTunnel(current), QStringLiteral("tunnel liveness"));
            }
        });
}

// Looks at no result, because callTunnel does the counting: an answer sets it to zero and a
// timeout adds one.
Task<void> ServiceCore::probeTunnel(std::shared_ptr<Session> session) {
    try {
        // A reading without side effects; any answer will do.
        const QCborValue stateArgs(QCborMap{{QStringLiteral("data"), QByteArrayLiteral("state")}});
        auto answered =
            callTunnel(session, QString::fromLatin1(provider::kAppMessage), stateArgs, config_.messageLimit);
        co_await std::move(answered);
    } catch (const std::exception &) {
        // An unanswered one is counted; a closed link ends the session by itself.
    }
    // Reached after a failure too; left set, it would stop all further probes of this session.
    session->probing = false;
}

// Counts one timeout and ends the process at the limit. With a limit of 3, two timeouts and then
// an answer start again from 0, while three in a row end it. The increment stands last in the
// condition, so nothing is counted for a session that is replaced, not yet started or already
// over.
void ServiceCore::noteUnanswered(const std::shared_ptr<Session> &session, const QString &method) {
    // Its engine may still carry traffic, but nothing of the tunnel's own logic runs any more:
    // no recovery, no stop, no word of what happens. Ended, it is handled as a crash.
    if (session_ != session || session->phase != SessionPhase::started || session->process->hasEnded() ||
        ++session->unansweredCalls < config_.unansweredCallLimit) {
        return;
    }
    log(QStringLiteral("the tunnel process left %1 calls in a row unanswered (the last: %2); ending it")
            .arg(session->unansweredCalls)
            .arg(method));
    // A stop request would only run into the same silence. The kill leads to onSessionEnded, which
    // cleans up and, since the client did not ask for this end, may plan an on-demand start.
    session->process->kill();
}

// Deals with the two tables separately, so a failure on one does not keep the other from being put
// right.
void ServiceCore::tablesRemoved(RemovedTables removed) {
    if (config_.networkChangesRefused) {
        return;
    }
    // Until ours are back nothing holds the traffic, so this runs as soon as the kernel tells.
    // What another process made in their place (a saved ruleset loaded again) is a stale copy:
    // ours goes back where it is wanted, and the copy goes where it is not.
    if (removed.killSwitch) {
        try {
            if (killSwitchWanted()) {
                reconcileFirewall();
                log(QStringLiteral("the kill-switch table was removed from outside; put back"));
            } else {
                parts_.firewall->removeKillSwitch();
                log(QStringLiteral("a kill-switch table made from outside was removed; none is wanted"));
            }
        } catch (const std::exception &error) {
            log(QStringLiteral("the kill-switch table was removed from outside and cannot be put back: ") +
                QString::fromUtf8(error.what()));
        }
    }
    if (removed.mark) {
        try {
            // The mark rules belong to the applied network and not to the kill switch, so the
            // session's flag decides whether they are wanted.
            if (session_ && session_->networkApplied) {
                parts_.firewall->applyMarkRules(parts_.network->routing().fwmark);
                log(QStringLiteral("the mark table was removed from outside; put back"));
            } else {
                parts_.firewall->removeMarkRules();
                log(QStringLiteral("a mark table made from outside was removed; none is wanted"));
            }
        } catch (const std::exception &error) {
            log(QStringLiteral("the mark table was removed from outside and cannot be put back: ") +
                QString::fromUtf8(error.what()));
        }
    }
}

// Receives the flags gathered by the routing watcher. Removed rules or routes matter only while a
// session has its network in; attached networks are followed without a tunnel too, since the kill
// switch may stand alone.
void ServiceCore::routingChanged(RoutingChanges changes) {
    if (config_.networkChangesRefused) {
        return;
    }
    // Without our rules everything takes the main table around the tunnel (or, under the kill
    // switch, goes nowhere) until they are back, so this runs as soon as the kernel tells.
    if ((changes.rulesRemoved || changes.tableRoutesRemoved) && session_ && session_->networkApplied) {
        try {
            // True means that something really had to be put back. The core's own changes raise
            // the same notifications, and then there is nothing to log.
            if (parts_.network->reassert()) {
                log(QStringLiteral("the tunnel's routing rules or routes were removed from outside; put back"));
            }
        } catch (const std::exception &error) {
            log(QStringLiteral("the tunnel's routing rules or routes were removed from outside and cannot be put "
                               "back: ") +
                QString::fromUtf8(error.what()));
        }
    }
    if (changes.attachments) {
        // Comes after the rules are back, and runs even if putting them back has failed.
        followAttachedNetworks();
    }
}

void ServiceCore::resolvConfChanged() {
    const auto session = session_;
    // dnsApplied becomes true only after the resolver has confirmed, so events during the first
    // change of a session are left alone.
    if (config_.networkChangesRefused || !session || !session->dnsApplied) {
        return; // the text is the machine's own
    }
    // Until it is back, lookups go to whatever resolver the other program named, outside the
    // tunnel or nowhere; an event for our own write finds our text and does nothing.
    try {
        if (parts_.dns->reassert()) {
            log(QStringLiteral("resolv.conf was rewritten from outside while the tunnel's DNS was in; put back"));
        }
    } catch (const std::exception &error) {
        log(QStringLiteral("resolv.conf was rewritten from outside while the tunnel's DNS was in and cannot be put "
                           "back: ") +
            QString::fromUtf8(error.what()));
    }
}

// Ends the tunnel in order before the core is destroyed. It counts as the client's stop, so no
// on-demand start follows, but userDisconnected_ is left as it is: a kill switch the profile asks
// for stays in force afterwards.
Task<void> ServiceCore::shutdown() {
    onDemandTimer_.cancel();
    if (auto running = session_) {
        co_await stopSession(running, true, 0);
    }
}

} // namespace velmor::vpn_service
