/*
 * Runs one VPN session on a WireGuard engine that can be replaced, keeping the blocking routes in
 * place while no engine carries traffic. A start installs the block, starts the engine and waits
 * for a handshake. Success starts the path and handshake monitors; failure blocks and schedules a
 * retry or, with the kill switch off and the retries used up, ends the tunnel. The flags
 * stopping_, recovering_, backendRunning_ and blockedReason_ decide which of the competing paths
 * may act. Coroutines that use members after a wait test a liveness guard first, because the
 * provider may be gone.
 */
#include "packet_tunnel_provider.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QUtf8StringView>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace velmor::tunnel {
namespace {

using namespace std::chrono_literals;

// Both spellings are accepted. The legacy one is looked at only when this one holds no string.
const QString kWgQuickConfigKey = QStringLiteral("WgQuickConfig");
const QString kWgQuickConfigLegacyKey = QStringLiteral("wgQuickConfig");
// Counted in Unicode code points, so a character outside the basic plane counts once and not as
// two UTF-16 units.
constexpr qsizetype kMaxActivationAttemptIdLength = 128;
// Measured from the moment the attempt began, so the time taken to start or update the engine is
// part of it.
constexpr double kHandshakeWaitSeconds = 10.0;
constexpr runtime::Duration kHandshakePollInterval = 500ms;
// An engine answers its socket within a few seconds (the adapter gives up on it after 3 s); one
// whose update takes longer than this is hung, alive or not, and is replaced. Only the engine's
// own part counts: the look-ups and the settings before it have limits of their own.
constexpr runtime::Duration kEngineUpdateLimit = 10s;
// Readings in a row that a live engine left unanswered before it counts as hung, as an update
// that gets no answer after a reading that got none does.
constexpr int kUnansweredReadingsLimit = 2;
// Pauses before the retries of a blocked tunnel, by failures so far (the last one repeats).
constexpr std::array<runtime::Duration, 5> kRetryDelays = {2s, 4s, 8s, 16s, 30s};
// With the kill switch off, failures one to four are followed by pauses of 2, 4, 8 and 16 s, and
// the fifth ends the tunnel. The 30 s pause is therefore reached only with the kill switch on.
constexpr std::int64_t kFailuresBeforeGivingUp = 4;
constexpr runtime::Duration kPathDebounce = 2000ms;
constexpr runtime::Duration kReassertingPulse = 1000ms;
constexpr runtime::Duration kHandshakeCheckInterval = 15s;
constexpr runtime::Duration kPostWakeCheckDelay = 2000ms;
constexpr runtime::Duration kRestartDelay = 200ms;
constexpr runtime::Duration kReconfigureReadInterval = 100ms;
// Attempts count from 0 to 20: 21 reads with 20 pauses of 100 ms, so a client waits about two
// seconds plus the reads before it hears that the profile is stale.
constexpr int kReconfigureLastAttempt = 20;
// Reads of the profile at start before one that cannot be read fails the start (the service
// gives the whole start 20 s).
constexpr int kStartProfileReads = 3;
constexpr runtime::Duration kStartProfilePause = 1s;
const QByteArray kReconfigurePrefix = QByteArrayLiteral("reconfigure:");
const QString kLastNetworkEventKey = QStringLiteral("last_network_event");

// The test is made before adding, because an unsigned sum would wrap round unnoticed. Counters
// therefore stick at the maximum and do not fall back to a small number.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The id ends up in a line of a file the client reads: one line of bounded length.
bool isAcceptableAttemptId(const QString &id) {
    if (id.toUcs4().size() > kMaxActivationAttemptIdLength) {
        return false;
    }
    // The line and paragraph separators are not control characters in Unicode's classification, so
    // they are named here. Checking single UTF-16 units is enough, as these characters all fit in
    // one. An empty id passes.
    for (const QChar c : id) {
        if (c.category() == QChar::Other_Control || c.unicode() == 0x2028 || c.unicode() == 0x2029) {
            return false;
        }
    }
    return true;
}

// A number whose Boolean value is true; text does not count.
bool isTrueNumber(const QCborValue &value) {
    if (value.isInteger()) {
        return value.toInteger() != 0;
    }
    if (value.isDouble()) {
        return value.toDouble() != 0.0;
    }
    return value.isBool() && value.toBool();
}

// Accepts plain digits and nothing else: no sign, no spaces. Twenty digits is the length of the
// largest 64-bit value. The limit must be at least 9, or the subtraction in the loop could wrap.
std::optional<std::uint64_t> parseUnsigned(QStringView text, std::uint64_t max) {
    if (text.isEmpty() || text.size() > 20) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c.unicode() - u'0');
        // Asks whether value * 10 + digit would pass the limit without computing it. With a limit
        // of 65535 and 6553 read so far, a 5 gives (65535 - 5) / 10 = 6553 and is taken, while a 6
        // gives 6552 and is refused.
        if (value > (max - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

// The whole text must be one number. from_chars ignores the locale and takes neither leading
// spaces nor a plus sign, and anything left over after the number makes the result empty.
std::optional<double> parseDouble(QStringView text) {
    const QByteArray bytes = text.toLatin1();
    if (bytes.isEmpty() || bytes.size() != text.size()) {
        return std::nullopt;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(bytes.constData(), bytes.constData() + bytes.size(), value);
    if (error != std::errc() || end != bytes.constData() + bytes.size()) {
        return std::nullopt;
    }
    return value;
}

// Seconds with a point and at least one digit after it, as few digits as read back the same.
QString timestampText(double seconds) {
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
    QString text = error == std::errc() ? QString::fromLatin1(buffer, end - buffer) : QString::number(seconds, 'f', 6);
    // A whole number is printed without a point: 12 becomes 12.0 here, while 12.25 stays as it is.
    if (!text.contains(QLatin1Char('.'))) {
        text += QStringLiteral(".0");
    }
    return text;
}

// The result is lower-case hex over the UTF-8 bytes. reconfigure compares it exactly, so the
// client has to build its digest in the same way.
QString sha256Hex(const QString &text) {
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QByteArray utf8(const char *text) {
    return QByteArray(text);
}

} // namespace

// The base holds what earlier counter runs added up to, and the last reading holds the present
// run.
std::uint64_t SessionTraffic::totalReceived() const {
    return saturatingAdd(baseReceived, lastReceived);
}

std::uint64_t SessionTraffic::totalSent() const {
    return saturatingAdd(baseSent, lastSent);
}

// Moves the present run into the base. With base 100 and last 40, a reset gives 140 and 0, so the
// total stays 140. Without a reset the last reading counts twice until the caller overwrites it,
// as recordTraffic does straight away.
void SessionTraffic::fold(bool reset) {
    baseReceived = saturatingAdd(baseReceived, lastReceived);
    baseSent = saturatingAdd(baseSent, lastSent);
    if (reset) {
        lastReceived = 0;
        lastSent = 0;
    }
}

// Neither factory is called here: the backend is made by the first call of adapter(), and a path
// monitor by each startPathMonitor().
PacketTunnelProvider::PacketTunnelProvider(ProviderHost &host, const FileManager &files, const TunnelLog &log,
                                           BackendFactory adapterFactory, PathMonitorFactory pathMonitorFactory,
                                           runtime::Scheduler &scheduler)
    : host_(host),
      files_(files),
      log_(log),
      adapterFactory_(std::move(adapterFactory)),
      pathMonitorFactory_(std::move(pathMonitorFactory)),
      scheduler_(scheduler),
      sharedDefaults_(files, QString::fromLatin1(kSharedDefaultsFileName)),
      standardDefaults_(files, QString::fromLatin1(kTunnelDefaultsFileName), DefaultsStore::Folder::privateState),
      lastHandshakeCheckTime_(scheduler.now()) {}

PacketTunnelProvider::~PacketTunnelProvider() = default;

// The backend is built on first use and then kept. Stopping an engine leaves this object in place,
// and the next start goes through it again.
WireGuardBackend &PacketTunnelProvider::adapter() {
    if (!backend_) {
        backend_ = adapterFactory_();
        // An exit may be reported while the provider is being torn down, so the callback tests the
        // guard before it touches the object.
        backend_->onEngineExit([this, alive = liveness_.guard()](const QString &how) {
            if (alive) {
                engineExited(how);
            }
        });
    }
    return *backend_;
}

// Returns at once. The completion is called later from the coroutine, and not at all if the
// provider is destroyed during the start.
void PacketTunnelProvider::startTunnel(std::optional<QCborMap> options, StartCompletion completion) {
    runtime::spawn(runStart(std::move(options), std::move(completion)), QStringLiteral("tunnel start"));
}

void PacketTunnelProvider::stopTunnel(int /*reason*/, StopCompletion completion) {
    runtime::spawn(runStop(std::move(completion)), QStringLiteral("tunnel stop"));
}

// A message without a reply handler is dropped entirely, so even a restart request then has no
// effect. An unknown or malformed request is answered with an empty optional.
void PacketTunnelProvider::handleAppMessage(QByteArray messageData, ReplyHandler completionHandler) {
    if (!completionHandler) {
        return;
    }
    // A single zero byte asks for the engine's runtime text. The size is tested first, so an empty
    // message never reaches the index.
    if (messageData.size() == 1 && messageData.at(0) == '\0') {
        runtime::spawn(replyWithRuntimeConfiguration(std::move(completionHandler)),
                       QStringLiteral("tunnel runtime reply"));
        return;
    }
    // Requests compare byte for byte: no trimming, no case folding, no byte-order mark.
    if (!QUtf8StringView(messageData).isValidUtf8()) {
        completionHandler(std::nullopt);
    } else if (messageData == utf8("state")) {
        completionHandler(stateReply());
    } else if (messageData == utf8("killSwitch")) {
        // Empty until a start has recorded the mode, which lets the client tell "not known yet"
        // from "off".
        completionHandler(startedWithKillSwitch_ ? std::optional<QByteArray>(*startedWithKillSwitch_ ? "1" : "0")
                                                 : std::nullopt);
    } else if (messageData == utf8("restart")) {
        // The answer goes out first, and the restart waits a short delay before it ends the
        // tunnel, so the reply is not lost with it.
        completionHandler(QByteArray("ok"));
        requestRestart();
    } else if (messageData.startsWith(kReconfigurePrefix)) {
        const QString digest = QString::fromUtf8(messageData.sliced(kReconfigurePrefix.size()));
        runtime::spawn(reconfigure(digest, 0, std::move(completionHandler)), QStringLiteral("tunnel reconfigure"));
    } else {
        completionHandler(std::nullopt);
    }
}

void PacketTunnelProvider::sleep(std::function<void()> completionHandler) {
    log_.info(QStringLiteral("Tunnel going to sleep"));
    // Only the handshake checks pause. The path monitor and a pending retry are left as they are.
    stopHandshakeMonitor();
    if (completionHandler) {
        completionHandler();
    }
}

void PacketTunnelProvider::wake() {
    log_.info(QStringLiteral("Tunnel waking up"));
    // This comes before the extra check is scheduled, because starting the monitor may stop the
    // old one, which cancels any post-wake check as well.
    startHandshakeMonitor();
    // The first periodic check would come after 15 s; this one finds after 2 s a handshake that
    // grew old during the sleep.
    postWakeCheck_ = scheduler_.schedule(kPostWakeCheckDelay, [this] {
        log_.info(QStringLiteral("Post-wake health check"));
        runtime::spawn(checkHandshakeStaleness(), QStringLiteral("tunnel handshake check"));
    });
}

void PacketTunnelProvider::killSwitchChanged(bool includeAllNetworks) {
    if (!startedWithKillSwitch_ || stopping_) {
        return; // no start has recorded a mode yet, or the tunnel is ending
    }
    // The recorded mode answers the client's query and also serves readKillSwitch when the profile
    // cannot be read.
    startedWithKillSwitch_ = includeAllNetworks;
    log_.info(QStringLiteral("Kill switch changed in place, includeAllNetworks=") + (includeAllNetworks ? u'1' : u'0'));
}

// The block is tested first because handshakeConfirmed_ stays true after the first success. A
// tunnel that was up and is now recovering without being blocked still answers "up".
QByteArray PacketTunnelProvider::stateReply() const {
    if (blockedReason_) {
        return "blocked";
    }
    return handshakeConfirmed_ ? "up" : "connecting";
}

void PacketTunnelProvider::requestRestart() {
    // The lambda captures nothing on purpose: a coroutine's captures live in the lambda object,
    // which is gone when this function returns. Parameters are copied into the coroutine's own
    // frame and survive the wait.
    auto restart = [](PacketTunnelProvider *self, runtime::LivenessGuard alive,
                      runtime::Scheduler *scheduler) -> runtime::Task<void> {
        co_await scheduler->sleep(kRestartDelay);
        if (!alive) {
            co_return;
        }
        self->log_.info(QStringLiteral("Restart requested by the app"));
        self->host_.cancelTunnelWithError(ProviderError{QString::fromLatin1(kTunnelErrorDomain), kRestartRequestedCode,
                                                        QStringLiteral("Restart requested by the app")});
    };
    runtime::spawn(restart(this, liveness_.guard(), &scheduler_), QStringLiteral("tunnel restart"));
}

// Waits until the saved profile is the one the client means, recognised by its digest, and then
// applies it to the engine. Reads that find another text or none are repeated within the limit set
// above.
runtime::Task<void> PacketTunnelProvider::reconfigure(QString digest, int attempt, ReplyHandler completionHandler) {
    const auto alive = liveness_.guard();
    // Uses nothing but the handler, which lives in the coroutine's frame, so it may still run
    // after the provider has gone.
    const auto stale = [&completionHandler] { completionHandler(QByteArray("error:stale")); };
    for (;; ++attempt) {
        const auto saved = co_await savedWgQuickConfig();
        if (!alive) {
            stale();
            co_return;
        }
        // Only an exact match is applied, so an older profile still in storage is never mistaken
        // for the new one. A matching text that does not parse is refused at once, since reading
        // it again would give the same text.
        if (saved && sha256Hex(*saved) == digest) {
            std::optional<wg::WgQuickConfig> configuration;
            try {
                configuration = wg::parseWgQuickConfig(*saved);
            } catch (const wg::WgQuickConfigError &) {
                log_.error(QStringLiteral("Reconfigure: the saved configuration is invalid"));
                completionHandler(QByteArray("error:invalid"));
                co_return;
            }
            const bool applied = co_await applyToRunning(*configuration);
            if (!alive) {
                co_return;
            }
            if (applied) {
                handshakeStaleNotified_ = false; // the new peer may be reported stale again
                completionHandler(QByteArray("ok"));
            } else {
                completionHandler(QByteArray("error:update"));
            }
            co_return;
        }
        // The client saves the profile and then asks: the saved text may still be on its way.
        if (attempt >= kReconfigureLastAttempt) {
            log_.error(QStringLiteral("Reconfigure: the saved configuration did not arrive"));
            stale();
            co_return;
        }
        co_await scheduler_.sleep(kReconfigureReadInterval);
        if (!alive) {
            stale();
            co_return;
        }
    }
}

// A failed read, a missing profile and a profile without the text all come back empty, and
// reconfigure treats the three alike: wait and read again.
runtime::Task<std::optional<QString>> PacketTunnelProvider::savedWgQuickConfig() {
    const auto reading = co_await readProfile();
    const auto &protocol = reading.protocol; // unreadable: not arrived yet, read again
    std::optional<QString> text;
    if (protocol) {
        const QCborValue current = protocol->providerConfiguration.value(kWgQuickConfigKey);
        const QCborValue legacy = protocol->providerConfiguration.value(kWgQuickConfigLegacyKey);
        if (current.isString()) {
            text = current.toString();
        } else if (legacy.isString()) {
            text = legacy.toString();
        }
    }
    co_return text;
}

// True means the engine accepted the configuration, not that the peer has answered. An engine that
// hung on the update has been stopped by the time false is returned, and the retry loads the saved
// profile into a new one.
runtime::Task<bool> PacketTunnelProvider::applyToRunning(wg::WgQuickConfig configuration) {
    const auto alive = liveness_.guard();
    const auto error = co_await updateBackend(std::move(configuration));
    if (!alive) {
        co_return false;
    }
    if (error) {
        log_.error(QStringLiteral("Tunnel update failed: ") + error->localizedDescription());
        if (error->kind == WireGuardBackendError::Kind::unresponsive) {
            co_await replaceUnresponsiveEngine();
        }
        co_return false;
    }
    log_.info(QStringLiteral("Tunnel configuration updated successfully"));
    // A new peer has no handshake yet, so its age is counted from the moment of the update.
    lastHandshakeCheckTime_ = scheduler_.now();
    co_return true;
}

// Reports success once the block is in force, even when the engine did not start or the peer has
// not answered: from then on recovery is the business of the retries. An error goes to the
// completion when the profile is unusable, the block cannot be installed or an on-demand start is
// held back.
runtime::Task<void> PacketTunnelProvider::runStart(std::optional<QCborMap> options, StartCompletion completion) {
    const auto alive = liveness_.guard();

    std::optional<QString> activationAttemptId;
    // Missing or empty options mean that the system and not the app started the tunnel, so there
    // is no attempt id. A refused id is treated the same way, and the start goes on without one.
    if (options && !options->isEmpty()) {
        const QCborValue id = options->value(QStringLiteral("activationAttemptId"));
        if (id.isString()) {
            if (isAcceptableAttemptId(id.toString())) {
                activationAttemptId = id.toString();
            } else {
                log_.error(QStringLiteral("Refusing an activation attempt id with control characters or over 128 "
                                          "characters"));
            }
        }
    }
    errorNotifier_.emplace(activationAttemptId, files_);
    // Removes what an earlier session left, so an error file found later belongs to this start.
    ErrorNotifier::removeLastErrorFile(files_);

    const auto folder = files_.sharedFolderURL();
    Logger::configureGlobal(
        log_, QStringLiteral("NET"),
        folder ? std::optional<QString>(*folder + QLatin1Char('/') + QString::fromLatin1(kTunnelLogFileName))
               : std::nullopt);
    log_.info(activationAttemptId ? QStringLiteral("Starting tunnel from the app")
                                  : QStringLiteral("Starting tunnel from the OS directly, rather than the app"));
    publishState();

    const auto reading = co_await readProfileAtStart();
    if (!alive) {
        co_return;
    }
    const auto &protocol = reading.protocol;
    const bool killSwitch = protocol && protocol->includeAllNetworks;
    // From here on killSwitchChanged takes effect, and readKillSwitch has a value to fall back on.
    startedWithKillSwitch_ = killSwitch;
    log_.info(QStringLiteral("Tunnel started, includeAllNetworks=") + (killSwitch ? u'1' : u'0'));

    const QString exhaustedKey = QString::fromLatin1(kExhaustedWithoutKillSwitchKey);
    // lift() leaves this mark when it ends the tunnel. A start from the app clears it; an
    // on-demand start with the kill switch off stops here, or the system would bring a tunnel
    // without a usable server up again and again. With the kill switch on, the mark is ignored but
    // kept.
    if (options && isTrueNumber(options->value(QStringLiteral("velmorvpnAppStart")))) {
        standardDefaults_.remove(exhaustedKey);
    } else if (standardDefaults_.boolValue(exhaustedKey) && !killSwitch) {
        log_.info(QStringLiteral("On-demand start after exhausted retries: staying down until the app connects"));
        completion(ProviderError{QString::fromLatin1(kTunnelErrorDomain), kOpenAppToReconnectCode,
                                 QStringLiteral("Open VelmorVPN to reconnect")});
        co_return;
    }

    // A profile that is missing and one that could not be read give the client the same error; the
    // log alone tells them apart.
    if (!protocol) {
        if (reading.failure) {
            log_.error(QStringLiteral("Starting tunnel failed: the VPN profile could not be read: ") +
                       *reading.failure);
        }
        errorNotifier_->notify(toText(PacketTunnelProviderError::savedProtocolConfigurationIsInvalid));
        completion(toProviderError(PacketTunnelProviderError::savedProtocolConfigurationIsInvalid));
        co_return;
    }

    const auto configuration = tunnelConfiguration(*protocol, log_);
    if (configuration) {
        // A configuration may parse and still yield no settings. The fixed block then stands in,
        // so the engine is never started without a block.
        auto settings = blockingSettings(*configuration);
        if (!settings) {
            settings = fallbackBlockingSettings();
        }
        // The block goes in before the engine starts, so traffic is already routed into the tunnel
        // and cannot leave in the clear meanwhile.
        const auto failure = co_await installBlockingSettings(*settings);
        if (!alive) {
            co_return;
        }
        if (failure) {
            log_.error(QStringLiteral("Starting tunnel failed: the block could not be installed: ") +
                       failure->localizedDescription);
            errorNotifier_->notify(toText(PacketTunnelProviderError::couldNotSetNetworkSettings));
            completion(toProviderError(PacketTunnelProviderError::couldNotSetNetworkSettings));
            co_return;
        }
        // Taken before the engine starts, so a handshake that completes during the start counts
        // for this attempt.
        const double since = nowSeconds();
        // Stays set until the attempt has succeeded or failed, which keeps a second recovery from
        // working on the same engine.
        recovering_ = true;
        attemptBaseline_ = since;
        const bool started = co_await startBackend(*configuration);
        if (!alive) {
            co_return;
        }
        if (started) {
            // The wait can last ten seconds, so it runs on its own and does not hold up the answer
            // to the start.
            runtime::spawn(finishAttempt(since), QStringLiteral("tunnel handshake wait"));
        } else {
            // This one is awaited, so the blocked state is published and the retry scheduled
            // before the start is reported as done.
            co_await attemptFailed(QStringLiteral("start_failed"));
            if (!alive) {
                co_return;
            }
        }
        sessionStartedAt_ = scheduler_.now();
        completion(std::nullopt);
        co_return;
    }

    log_.error(QStringLiteral("No valid tunnel configuration: starting blocked"));
    const auto failure = co_await installBlockingSettings(fallbackBlockingSettings());
    if (!alive) {
        co_return;
    }
    if (failure) {
        log_.error(QStringLiteral("Could not install the fallback block: ") + failure->localizedDescription);
        errorNotifier_->notify(toText(PacketTunnelProviderError::savedProtocolConfigurationIsInvalid));
        completion(toProviderError(PacketTunnelProviderError::savedProtocolConfigurationIsInvalid));
        co_return;
    }
    // Read afresh, because the setting may have changed since the start began.
    const bool killSwitchNow = co_await readKillSwitch();
    if (!alive) {
        co_return;
    }
    if (killSwitchNow) {
        // No retry is scheduled: the same configuration would fail to parse again.
        enterBlocked(QStringLiteral("invalid_configuration"), false);
    } else {
        lift(QStringLiteral("No usable tunnel configuration with the kill switch off; ending the tunnel"));
    }
    sessionStartedAt_ = scheduler_.now();
    completion(std::nullopt);
}

runtime::Task<void> PacketTunnelProvider::runStop(StopCompletion completion) {
    const auto alive = liveness_.guard();
    log_.info(QStringLiteral("Stopping tunnel"));
    // Set before the first wait. While the engine goes down, a reported exit, a finished attempt
    // or a recovery sees the flag and leaves the state alone.
    stopping_ = true;
    retryWorkItem_.cancel();
    stopPathMonitor();
    stopHandshakeMonitor();
    writeVpnIsConnected(false);

    // Goes through adapter(), so a stop also works when no engine was ever started. An error is
    // logged and does not keep the completion from running.
    const auto error = co_await adapter().stop();
    if (!alive) {
        co_return;
    }
    ErrorNotifier::removeLastErrorFile(files_);
    if (error) {
        log_.error(QStringLiteral("Failed to stop WireGuard adapter: ") + error->localizedDescription());
    }
    // Set only once the engine is down, so "down" is not published while the engine may still be
    // running.
    stopped_ = true;
    publishState();
    completion();
}

runtime::Task<void> PacketTunnelProvider::replyWithRuntimeConfiguration(ReplyHandler completionHandler) {
    const auto alive = liveness_.guard();
    const auto text = (co_await readEngine()).text;
    if (!alive || !text) {
        completionHandler(std::nullopt);
        co_return;
    }
    // Recorded before the totals are taken, so the session figures below include the counters in
    // this same text.
    recordTraffic(text);
    const SessionTraffic traffic = sessionTraffic_;
    const auto startedAt = sessionStartedAt_;

    // The engine's text carries the keys; they never leave the tunnel process.
    QString reply;
    for (const QStringView line : QStringView(*text).split(u'\n')) {
        if (!line.startsWith(u"private_key=") && !line.startsWith(u"preshared_key=")) {
            reply += line;
            reply += QLatin1Char('\n');
        }
    }
    // Every line was given a newline, including the empty piece after a final one. "a" plus
    // newline thus became "a" plus two, and one is removed; a text without a final newline loses
    // its only one here and gets it back below.
    reply.chop(1);
    if (!reply.endsWith(QLatin1Char('\n'))) {
        reply += QLatin1Char('\n');
    }
    reply += QStringLiteral("session_rx_bytes=") + QString::number(traffic.totalReceived()) + QLatin1Char('\n');
    reply += QStringLiteral("session_tx_bytes=") + QString::number(traffic.totalSent()) + QLatin1Char('\n');
    if (startedAt) {
        // Milliseconds since the clock's epoch, with the fraction cut off: 12.3456 s becomes
        // 12345.
        const double seconds = std::chrono::duration<double>(startedAt->time_since_epoch()).count();
        reply += QStringLiteral("session_started_at_ms=") + QString::number(static_cast<qint64>(seconds * 1000.0)) +
                 QLatin1Char('\n');
    }
    completionHandler(reply.toUtf8());
}

// The first key that holds a string decides. If that text does not parse, the result is empty and
// the older sources are not tried, so a broken new configuration is never replaced by an outdated
// one.
std::optional<wg::WgQuickConfig> PacketTunnelProvider::tunnelConfiguration(const TunnelProviderProtocol &protocol,
                                                                           const TunnelLog &log) {
    const auto parse = [&log](const QString &text) -> std::optional<wg::WgQuickConfig> {
        try {
            return wg::parseWgQuickConfig(text);
        } catch (const wg::WgQuickConfigError &error) {
            log.error(QStringLiteral("Failed to parse wgQuickConfig: ") + QString::fromUtf8(error.what()));
            return std::nullopt;
        }
    };
    const QCborValue current = protocol.providerConfiguration.value(kWgQuickConfigKey);
    if (current.isString()) {
        return parse(current.toString());
    }
    const QCborValue legacy = protocol.providerConfiguration.value(kWgQuickConfigLegacyKey);
    if (legacy.isString()) {
        return parse(legacy.toString());
    }
    return WireGuardBackend::tunnelConfigurationFromProtocol(protocol);
}

std::optional<PacketTunnelNetworkSettings>
PacketTunnelProvider::blockingSettings(const wg::WgQuickConfig &configuration) {
    return tunnelNetworkSettings(configuration);
}

PacketTunnelNetworkSettings PacketTunnelProvider::fallbackBlockingSettings() {
    return fixedBlockingNetworkSettings();
}

runtime::Task<std::optional<ProviderError>>
PacketTunnelProvider::installBlockingSettings(PacketTunnelNetworkSettings settings) {
    co_return co_await host_.setTunnelNetworkSettings(std::move(settings));
}

// Returns the newest handshake among the peers. The engine reports 0 for a peer that has had none,
// so 0 is skipped: values of 0, 1200 and 900 give 1200.
std::optional<double> PacketTunnelProvider::latestHandshake(const QString &runtimeText) {
    static const QString key = QStringLiteral("last_handshake_time_sec=");
    std::optional<double> latest;
    for (const QStringView line : QStringView(runtimeText).split(u'\n', Qt::SkipEmptyParts)) {
        if (!line.startsWith(key)) {
            continue;
        }
        const auto value = parseDouble(line.sliced(key.size()));
        if (value && *value > 0 && (!latest || *value > *latest)) {
            latest = value;
        }
    }
    return latest;
}

// Adds up the counters of all peers, so received values of 100 and 50 give 150. A line that does
// not parse is skipped, and the result is empty unless at least one value of each direction was
// found.
std::optional<PacketTunnelProvider::ByteCounters> PacketTunnelProvider::byteCounters(const QString &runtimeText) {
    static const QString portKey = QStringLiteral("listen_port=");
    static const QString receivedKey = QStringLiteral("rx_bytes=");
    static const QString sentKey = QStringLiteral("tx_bytes=");
    std::optional<std::uint64_t> received;
    std::optional<std::uint64_t> sent;
    std::optional<std::uint16_t> listenPort;
    for (const QStringView line : QStringView(runtimeText).split(u'\n', Qt::SkipEmptyParts)) {
        if (line.startsWith(portKey)) {
            const auto port = parseUnsigned(line.sliced(portKey.size()), 65535);
            listenPort = port ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*port)) : std::nullopt;
        } else if (line.startsWith(receivedKey)) {
            if (const auto value = parseUnsigned(line.sliced(receivedKey.size()), UINT64_MAX)) {
                received = saturatingAdd(received.value_or(0), *value);
            }
        } else if (line.startsWith(sentKey)) {
            if (const auto value = parseUnsigned(line.sliced(sentKey.size()), UINT64_MAX)) {
                sent = saturatingAdd(sent.value_or(0), *value);
            }
        }
    }
    if (!received || !sent) {
        return std::nullopt;
    }
    return ByteCounters{*received, *sent, listenPort};
}

// Keeps the session totals growing across engine restarts. A missing or incomplete reading changes
// nothing.
void PacketTunnelProvider::recordTraffic(const std::optional<QString> &runtimeText) {
    if (!runtimeText) {
        return;
    }
    const auto reading = byteCounters(*runtimeText);
    if (!reading) {
        return;
    }
    auto &traffic = sessionTraffic_;
    // A different listening port is taken as a sign of a new device, even when its counters have
    // already passed the old ones. It can be judged only when both readings gave a port.
    const bool deviceChanged = reading->listenPort && traffic.lastDevice && *reading->listenPort != *traffic.lastDevice;
    // Counters only grow within one run, so a lower value means they started again. With 500 seen
    // and 20 read now, 500 goes to the base and the total becomes 520.
    const bool countersFell = reading->received < traffic.lastReceived || reading->sent < traffic.lastSent;
    if (deviceChanged || countersFell) {
        traffic.fold(false);
    }
    traffic.lastReceived = reading->received;
    traffic.lastSent = reading->sent;
    // A reading without a port keeps the known one, so a later change can still be noticed.
    if (reading->listenPort) {
        traffic.lastDevice = reading->listenPort;
    }
}

QString PacketTunnelProvider::describe(const WireGuardBackendError &error) {
    switch (error.kind) {
    case WireGuardBackendError::Kind::dnsResolution:
        return QStringLiteral("DNS resolution failed for ") + error.failedEndpoints.join(QStringLiteral(", "));
    case WireGuardBackendError::Kind::setNetworkSettings:
        return QStringLiteral("setTunnelNetworkSettings failed: ") +
               (error.settingsError ? error.settingsError->localizedDescription : QString());
    case WireGuardBackendError::Kind::startWireGuardBackend:
        return QStringLiteral("wgTurnOn returned ") + QString::number(error.code);
    case WireGuardBackendError::Kind::cannotLocateTunnelFileDescriptor:
        return QStringLiteral("could not determine the file descriptor");
    case WireGuardBackendError::Kind::invalidState:
        return QStringLiteral("the adapter was in an invalid state");
    case WireGuardBackendError::Kind::unresponsive:
        return QStringLiteral("the engine did not answer");
    }
    return QString();
}

// backendRunning_ is set only after the adapter reports success. An engine that dies during its
// start is thus ignored by engineExited and counted once, through the error returned here.
runtime::Task<bool> PacketTunnelProvider::startBackend(wg::WgQuickConfig configuration) {
    const auto alive = liveness_.guard();
    const auto error = co_await adapter().start(std::move(configuration));
    if (!alive) {
        co_return false;
    }
    if (error) {
        log_.error(QStringLiteral("Backend start failed: ") + describe(*error));
        co_return false;
    }
    log_.info(QStringLiteral("Tunnel interface is ") + adapter().interfaceName().value_or(QStringLiteral("unknown")));
    backendRunning_ = true;
    co_return true;
}

// An empty result means success, but it is also returned when the provider has gone, so callers
// must test their own guard before they read it.
runtime::Task<std::optional<WireGuardBackendError>>
PacketTunnelProvider::updateBackend(wg::WgQuickConfig configuration) {
    const auto alive = liveness_.guard();
    // Names looked up and the interface's settings followed first, each within limits of their
    // own: the hang limit below judges the engine's own socket only.
    auto preparing = adapter().prepareUpdate(std::move(configuration));
    const auto prepared = co_await std::move(preparing);
    if (!alive) {
        co_return std::nullopt;
    }
    if (const auto *failure = std::get_if<WireGuardBackendError>(&prepared)) {
        co_return WireGuardBackendError(*failure);
    }
    // The last counters are taken before the update, which may set them back to zero.
    const auto text = (co_await readEngine()).text;
    if (!alive) {
        co_return std::nullopt;
    }
    recordTraffic(text);
    std::optional<WireGuardBackendError> error;
    try {
        auto updating = adapter().update(std::get<wg::WgQuickConfig>(prepared));
        // Only a timeout is turned into an error value here. The unresponsive kind tells the
        // caller to stop this engine, as another update would find it just as silent.
        error = co_await runtime::withTimeout(std::move(updating), kEngineUpdateLimit, scheduler_);
    } catch (const runtime::TimeoutError &) {
        error = WireGuardBackendError{WireGuardBackendError::Kind::unresponsive};
    }
    // After a failed update the engine may go on counting from where it was, so the reading is
    // kept as it is; folding it would count those bytes twice. If the counters did restart,
    // recordTraffic sees them fall.
    if (alive && !error) {
        // The engine's counters may start again from zero: the next reading must not fold twice.
        sessionTraffic_.fold(true);
    }
    co_return error;
}

// Engine readings go through here so that silences are counted in one place. Any answer sets the
// count back to zero, so only silences in a row add up.
runtime::Task<EngineReading> PacketTunnelProvider::readEngine() {
    const auto alive = liveness_.guard();
    auto reading = co_await adapter().getRuntimeConfiguration();
    if (alive) {
        unansweredReadings_ = reading.unanswered ? unansweredReadings_ + 1 : 0;
    }
    co_return reading;
}

runtime::Task<void> PacketTunnelProvider::stopBackend() {
    const auto alive = liveness_.guard();
    const auto text = (co_await readEngine()).text;
    if (!alive) {
        co_return;
    }
    recordTraffic(text);
    (void)co_await adapter().stop(); // an engine error at this stop changes nothing
    if (!alive) {
        co_return;
    }
    backendRunning_ = false;
    // The start time belonged to the engine just stopped, and its handshake must not confirm a
    // later attempt.
    attemptBaseline_.reset();
    sessionTraffic_.fold(true);
}

// Reads the engine every half second until a handshake belongs to this attempt. With a start at
// 1000.7, a handshake at 1000 counts, one at 999 does not, and the wait ends at 1010.7. The engine
// is read before the deadline is tested, so there is at least one reading even after a slow start.
runtime::Task<bool> PacketTunnelProvider::awaitHandshake(double since) {
    const auto alive = liveness_.guard();
    const double deadline = since + kHandshakeWaitSeconds;
    // The engine reports whole seconds: a handshake in the attempt's first second counts.
    const double floor = std::floor(since);
    for (;;) {
        const auto text = (co_await readEngine()).text;
        if (!alive) {
            co_return false;
        }
        recordTraffic(text);
        if (text) {
            const auto handshake = latestHandshake(*text);
            if (handshake && *handshake >= floor) {
                co_return true;
            }
        }
        // An engine that ended gives no handshake any more: the attempt fails now, not at the deadline.
        if (stopping_ || !backendRunning_ || nowSeconds() >= deadline) {
            co_return false;
        }
        co_await scheduler_.sleep(kHandshakePollInterval);
        if (!alive) {
            co_return false;
        }
    }
}

// Ends an attempt whose engine is running, by a handshake or by its absence; recovering_ is still
// set while it waits.
runtime::Task<void> PacketTunnelProvider::finishAttempt(double since) {
    const auto alive = liveness_.guard();
    const bool handshake = co_await awaitHandshake(since);
    if (!alive) {
        co_return;
    }
    if (handshake) {
        attemptSucceeded();
    } else {
        co_await attemptFailed(QStringLiteral("no_handshake"));
    }
}

void PacketTunnelProvider::attemptSucceeded() {
    // A success during the stop changes nothing.
    if (stopping_) {
        return;
    }
    log_.info(QStringLiteral("Handshake completed: tunnel up"));
    // Cleared before publishState() below, which would otherwise still report the block.
    blockedReason_.reset();
    // The next outage gets the full number of retries and starts again with the shortest pause.
    failures_ = 0;
    recovering_ = false;
    handshakeConfirmed_ = true;
    attemptBaseline_.reset();
    retryWorkItem_.cancel();
    // Stopped before they are started, so no old monitor runs beside the new one. The fresh start
    // also resets the time from which a missing handshake is aged.
    stopPathMonitor();
    stopHandshakeMonitor();
    startPathMonitor();
    startHandshakeMonitor();
    writeVpnIsConnected(true);
    publishState();
}

runtime::Task<void> PacketTunnelProvider::attemptFailed(QString reason) {
    const auto alive = liveness_.guard();
    // Read while recovering_ is still set, so no other recovery can begin during this wait.
    const bool killSwitch = co_await readKillSwitch();
    if (!alive) {
        co_return;
    }
    recovering_ = false;
    if (stopping_) {
        co_return;
    }
    // Counted after the stop test, so an attempt cut short by a stop is not a failure. With the
    // kill switch on, the limit does not apply and retries go on without end.
    ++failures_;
    if (failures_ > kFailuresBeforeGivingUp && !killSwitch) {
        lift(QStringLiteral("Automatic retries ran out with the kill switch off; ending the tunnel"));
    } else {
        enterBlocked(reason, true);
    }
}

void PacketTunnelProvider::enterBlocked(const QString &reason, bool retry) {
    log_.error(QStringLiteral("Tunnel blocked: ") + reason);
    writeVpnIsConnected(false);
    blockedReason_ = reason;
    // At most one retry is pending: an older one is dropped before a new one is scheduled, and
    // also when none follows.
    retryWorkItem_.cancel();
    publishState();
    if (!retry || stopping_) {
        return;
    }
    // The block stays in force and a running engine keeps running: the retry updates it in place.
    const auto index = static_cast<std::size_t>(
        std::clamp<std::int64_t>(failures_ - 1, 0, static_cast<std::int64_t>(kRetryDelays.size()) - 1));
    // The index is the number of failures minus one, held inside the table: failure 1 waits 2 s,
    // failure 3 waits 8 s, and failure 9 still waits 30 s.
    retryWorkItem_ = scheduler_.schedule(kRetryDelays[index], [this] {
        runtime::spawn(recoverBackend(QStringLiteral("retry")), QStringLiteral("tunnel recovery"));
    });
}

// Makes one attempt to bring the tunnel back with the profile as it is now: a running engine is
// updated, a missing one started. It ends in attemptSucceeded, attemptFailed, the blocked state or
// lift, unless a stop comes in between.
runtime::Task<void> PacketTunnelProvider::recoverBackend(QString trigger) {
    const auto alive = liveness_.guard();
    if (stopping_ || recovering_) {
        co_return;
    }
    // Set before the first wait, so a second trigger that arrives meanwhile leaves at the test
    // above.
    recovering_ = true;
    // This attempt takes the place of the pending retry, which would otherwise fire in the middle
    // of it or soon after.
    retryWorkItem_.cancel();
    log_.info(QStringLiteral("Recovering the tunnel in place: ") + trigger);
    // The monitors watch a tunnel that is up. attemptSucceeded starts them again.
    stopPathMonitor();
    stopHandshakeMonitor();

    const auto reading = co_await readProfile();
    if (!alive) {
        co_return;
    }
    if (stopping_) {
        // Never start or change an engine the stop is taking down.
        recovering_ = false;
        co_return;
    }
    if (reading.failure) {
        // Only a profile that is really gone ends the engine: this attempt failed, the next retries.
        log_.error(QStringLiteral("Recovery could not read the VPN profile: ") + *reading.failure);
        co_await attemptFailed(QStringLiteral("reconnect_failed"));
        co_return;
    }
    const auto &protocol = reading.protocol;
    const auto configuration = protocol ? tunnelConfiguration(*protocol, log_) : std::nullopt;
    // Taken after the read: an engine that ended meanwhile is started, not updated.
    const bool running = backendRunning_;
    if (configuration) {
        const double since = nowSeconds();
        if (running) {
            // The start time of the previous attempt, copied before the wait below. It is empty if
            // the tunnel has been up since, so the old handshake of a stale tunnel is not taken
            // for a fresh answer.
            const auto baseline = attemptBaseline_;
            const auto text = (co_await readEngine()).text;
            if (!alive) {
                co_return;
            }
            // The peer may have answered after the last wait gave up: then nothing needs changing.
            const auto handshake = text ? latestHandshake(*text) : std::nullopt;
            if (baseline && handshake && *handshake >= std::floor(*baseline)) {
                attemptSucceeded();
                co_return;
            }
            // Replaced only after the comparison with the old value. If this attempt times out as
            // well, the next one can recognise its late handshake.
            attemptBaseline_ = since;
            const auto error = co_await updateBackend(*configuration);
            if (!alive) {
                co_return;
            }
            if (error) {
                log_.error(QStringLiteral("Recovery could not update the backend: ") + error->localizedDescription());
                if (error->kind == WireGuardBackendError::Kind::unresponsive) {
                    // Updating it again would hang again: the next retry starts a new engine.
                    co_await dropUnresponsiveEngine();
                    if (!alive) {
                        co_return;
                    }
                }
                // Runs after the hung engine was dropped, so the retry it schedules finds
                // backendRunning_ false and starts a new one.
                co_await attemptFailed(QStringLiteral("reconnect_failed"));
                co_return;
            }
            co_await finishAttempt(since);
            co_return;
        }
        attemptBaseline_ = since;
        // Shown to the system only while a new engine starts. It is withdrawn before the handshake
        // wait and also when the start fails.
        host_.setReasserting(true);
        const bool started = co_await startBackend(*configuration);
        if (!alive) {
            co_return;
        }
        host_.setReasserting(false);
        if (started) {
            co_await finishAttempt(since);
        } else {
            co_await attemptFailed(QStringLiteral("reconnect_failed"));
        }
        co_return;
    }

    // The configuration has gone or no longer parses.
    co_await stopBackend();
    if (!alive) {
        co_return;
    }
    // No attempt follows from here, so the flag must not keep later recoveries out.
    recovering_ = false;
    if (co_await readKillSwitch()) {
        if (!alive) {
            co_return;
        }
        // The settings of a configuration that no longer exists are replaced by the fixed ones. A
        // failure to install them is only logged.
        runtime::spawn(installFallbackBlock(), QStringLiteral("tunnel fallback block"));
    }
    if (!alive) {
        co_return;
    }
    const bool killSwitch = co_await readKillSwitch();
    if (!alive) {
        co_return;
    }
    if (killSwitch) {
        enterBlocked(QStringLiteral("invalid_configuration"), false);
    } else {
        lift(QStringLiteral("No usable tunnel configuration with the kill switch off; ending the tunnel"));
    }
}

// Handles an end that nobody asked for. An exit during a start or a stop is left to the code that
// is waiting for that step.
void PacketTunnelProvider::engineExited(const QString &how) {
    if (!backendRunning_ || stopping_) {
        return;
    }
    log_.error(QStringLiteral("The engine ended: ") + how);
    // Cleared at once: a handshake wait in progress sees it at its next poll, and the next
    // recovery starts an engine and does not try to update one.
    backendRunning_ = false;
    // The next engine counts from zero; what this one counted stays in the session's totals.
    sessionTraffic_.fold(true);
    blockForNewEngine(QStringLiteral("engine_exited"));
}

void PacketTunnelProvider::blockForNewEngine(const QString &reason) {
    if (stopping_ || recovering_ || blockedReason_) {
        // A running attempt fails at its next poll; a pending retry starts a new engine.
        return;
    }
    // Up until now: the routes into the tunnel stay (nothing reads it, so nothing leaves), the
    // state says blocked, and the retry rules bring a new engine.
    stopPathMonitor();
    stopHandshakeMonitor();
    // Counts as a failed attempt, so after a tunnel that was up it is failure 1 and the new engine
    // starts 2 s later.
    runtime::spawn(attemptFailed(reason), QStringLiteral("tunnel engine replacement"));
}

runtime::Task<void> PacketTunnelProvider::dropUnresponsiveEngine() {
    const auto alive = liveness_.guard();
    // No reading first: it would wait on the same silence. The adapter ends the process we
    // started (by its PID), with SIGKILL when SIGTERM does not end it, as for a stopped one.
    log_.error(QStringLiteral("The engine does not answer: stopping it"));
    (void)co_await adapter().stop();
    if (!alive) {
        co_return;
    }
    backendRunning_ = false;
    attemptBaseline_.reset();
    // The next engine starts with no silences against it, and so is not replaced after its first
    // one.
    unansweredReadings_ = 0;
    // Keeps the counters of the last reading that was answered. What the hung engine moved after
    // that is not in the totals.
    sessionTraffic_.fold(true);
}

// The engine is stopped first, so the retry finds none running. If an attempt is under way or a
// block is in force, nothing more is scheduled here.
runtime::Task<void> PacketTunnelProvider::replaceUnresponsiveEngine() {
    const auto alive = liveness_.guard();
    co_await dropUnresponsiveEngine();
    if (alive) {
        blockForNewEngine(QStringLiteral("engine_unresponsive"));
    }
}

runtime::Task<void> PacketTunnelProvider::installFallbackBlock() {
    const auto alive = liveness_.guard();
    const auto failure = co_await installBlockingSettings(fallbackBlockingSettings());
    if (alive && failure) {
        log_.error(QStringLiteral("Could not install the fallback block: ") + failure->localizedDescription);
    }
}

// Ends the tunnel from inside, after the last retry or when there is no usable configuration. The
// host gets the same error in both cases; the reason appears in the log line.
void PacketTunnelProvider::lift(const QString &why) {
    log_.error(why);
    // Stored before the host is told to cancel, so an on-demand start that follows at once already
    // finds the mark. If it cannot be stored, the tunnel still ends.
    if (!standardDefaults_.setBool(QString::fromLatin1(kExhaustedWithoutKillSwitchKey), true)) {
        log_.error(QStringLiteral("Could not record that the retries ran out: on-demand starts are not held back"));
    }
    lifted_ = true;
    publishState();
    host_.cancelTunnelWithError(ProviderError{QString::fromLatin1(kTunnelErrorDomain), kServerUnreachableCode,
                                              QStringLiteral("VelmorVPN couldn't reach the server")});
}

// Three outcomes must be kept apart: a protocol, no protocol and no failure when the profile does
// not exist, and a failure when it could not be read. Recovery ends the engine for the second and
// retries after the third.
runtime::Task<PacketTunnelProvider::ProfileReading> PacketTunnelProvider::readProfile() {
    ProfileReading reading;
    try {
        reading.protocol = co_await host_.protocolConfiguration();
    } catch (const std::exception &error) {
        reading.failure = QString::fromUtf8(error.what());
    }
    co_return reading;
}

// Repeats failed reads only; a profile that does not exist is an answer and is returned at once.
// Three failures cost two pauses of 1 s, and the last failure is returned for the caller to log.
runtime::Task<PacketTunnelProvider::ProfileReading> PacketTunnelProvider::readProfileAtStart() {
    const auto alive = liveness_.guard();
    for (int read = 1;; ++read) {
        auto reading = co_await readProfile();
        if (!alive || !reading.failure || read == kStartProfileReads) {
            co_return reading;
        }
        log_.error(QStringLiteral("Could not read the VPN profile, trying again: ") + *reading.failure);
        co_await scheduler_.sleep(kStartProfilePause);
        if (!alive) {
            co_return reading;
        }
    }
}

runtime::Task<bool> PacketTunnelProvider::readKillSwitch() {
    const auto alive = liveness_.guard();
    const auto reading = co_await readProfile();
    if (!alive) {
        co_return false;
    }
    // Without a profile the last recorded mode decides, and with none recorded the kill switch
    // counts as on, so doubt keeps the block in place.
    const bool value = reading.protocol ? reading.protocol->includeAllNetworks : startedWithKillSwitch_.value_or(true);
    co_return value;
}

void PacketTunnelProvider::writeVpnIsConnected(bool value) {
    if (!sharedDefaults_.setBool(QString::fromLatin1(kVpnIsConnectedKey), value)) {
        log_.error(QStringLiteral("Could not write vpn_is_connected to the shared defaults"));
    }
}

// Derives one state from several flags, with the final ones first. A tunnel that was up and is now
// blocked has both flags set and must be reported as blocked.
void PacketTunnelProvider::publishState() {
    QString state;
    std::optional<QString> reason;
    if (stopped_) {
        state = QStringLiteral("down");
    } else if (lifted_) {
        state = QStringLiteral("lifted");
    } else if (blockedReason_) {
        state = QStringLiteral("blocked");
        reason = blockedReason_;
    } else if (handshakeConfirmed_) {
        state = QStringLiteral("up");
    } else {
        state = QStringLiteral("connecting");
    }
    // The reason is part of the key, so a change from blocked/start_failed to blocked/no_handshake
    // is published again, while a repeat of the same pair is not.
    const QString key = state + QLatin1Char('/') + reason.value_or(QString());
    if (key == publishedState_) {
        return;
    }
    publishedState_ = key;
    host_.publishState(state, reason);
}

void PacketTunnelProvider::startPathMonitor() {
    pathMonitor_ = pathMonitorFactory_();
    pathMonitor_->start([this](const NetworkPath &path) { pathUpdate(path); });
    log_.info(QStringLiteral("Path monitor started"));
}

// Without a running monitor this only writes the log line, so callers need not check first.
void PacketTunnelProvider::stopPathMonitor() {
    if (pathMonitor_) {
        pathMonitor_->cancel();
        pathMonitor_.reset();
    }
    log_.info(QStringLiteral("Path monitor stopped"));
}

// Reports a change of interface and leaves the engine alone, since WireGuard follows a new path by
// itself. The first update after "unknown" only sets the starting point and is not a change.
void PacketTunnelProvider::pathUpdate(const NetworkPath &path) {
    const QString type = path.interfaceType.isEmpty() ? QStringLiteral("other") : path.interfaceType;
    log_.info(QStringLiteral("Network path changed: status=%1, interface=%2, wasInterface=%3, isExpensive=%4")
                  .arg(NetworkPath::statusName(path.status), type, lastInterfaceType_,
                       path.isExpensive ? QStringLiteral("true") : QStringLiteral("false")));
    if (path.status != NetworkPath::Status::satisfied) {
        log_.info(QStringLiteral("Network path unsatisfied, waiting for reconnection..."));
        lastInterfaceType_ = QStringLiteral("none"); // a pending change still runs
        return;
    }
    // "none" is a known type: coming back from no network is a change.
    const bool changed = type != lastInterfaceType_ && lastInterfaceType_ != QLatin1String("unknown");
    lastInterfaceType_ = type;
    // A later update replaces the pending one, whatever it carried.
    pathDebounceWorkItem_ = scheduler_.schedule(kPathDebounce, [this, changed, type] {
        // An ethernet update after wifi counts as changed, but a second ethernet update within two
        // seconds takes its place with no change and ends here.
        if (!changed) {
            return;
        }
        log_.info(
            QStringLiteral("Interface transition detected (%1) — trusting WireGuard roaming").arg(lastInterfaceType_));
        postNetworkChangeNotification(QStringLiteral("transport_changed"), type);
        pulseReasserting();
    });
}

void PacketTunnelProvider::pulseReasserting() {
    host_.setReasserting(true);
    // The flag is raised for one second so that the system notices the change; a new pulse within
    // that time starts the second again.
    reassertingReset_ = scheduler_.schedule(kReassertingPulse, [this] { host_.setReasserting(false); });
}

void PacketTunnelProvider::startHandshakeMonitor() {
    // Never two timers: a wake while the monitor runs replaces it.
    if (handshakeTimer_.isActive()) {
        stopHandshakeMonitor();
    }
    // An engine that has had no handshake yet is aged from this moment, so it gets the full
    // threshold before it counts as stale.
    lastHandshakeCheckTime_ = scheduler_.now();
    handshakeStaleNotified_ = false;
    handshakeTimer_ = scheduler_.periodic(kHandshakeCheckInterval, [this] {
        runtime::spawn(checkHandshakeStaleness(), QStringLiteral("tunnel handshake check"));
    });
    log_.info(QStringLiteral("Handshake monitor started (threshold: %1s)")
                  .arg(QString::number(handshakeStaleThreshold, 'f', 1)));
}

void PacketTunnelProvider::stopHandshakeMonitor() {
    handshakeTimer_.cancel();
    // The post-wake check belongs to the monitor, so it must not fire after the monitor was
    // stopped.
    postWakeCheck_.cancel();
    log_.info(QStringLiteral("Handshake monitor stopped"));
}

// Asks first whether the engine answers at all, and only then whether its last handshake is too
// old. The first replaces the engine, the second recovers it in place.
runtime::Task<void> PacketTunnelProvider::checkHandshakeStaleness() {
    const auto alive = liveness_.guard();
    auto reading = co_await readEngine();
    if (!alive) {
        co_return;
    }
    if (reading.unanswered && unansweredReadings_ < kUnansweredReadingsLimit) {
        // One silence may be a busy moment; a second one now, not a check later, decides.
        reading = co_await readEngine();
        if (!alive) {
            co_return;
        }
    }
    // Acts only on a tunnel that counts as up. During a stop, a recovery or a block, other code
    // already decides what happens to the engine.
    if (unansweredReadings_ >= kUnansweredReadingsLimit && backendRunning_ && !stopping_ && !recovering_ &&
        !blockedReason_) {
        // Hung on an idle tunnel its handshake would stay "fresh" for minutes: replaced now.
        log_.error(QStringLiteral("The engine left %1 readings in a row unanswered").arg(unansweredReadings_));
        stopHandshakeMonitor();
        co_await replaceUnresponsiveEngine();
        co_return;
    }
    const auto &text = reading.text;
    const double monitorStart = std::chrono::duration<double>(lastHandshakeCheckTime_.time_since_epoch()).count();
    // With the monitor started at 1300 and the time now 1400, a reading that shows a handshake at
    // 1000 gives an age of 400, a reading without any gives 100, and no reading gives 100 as well.
    double reference = monitorStart;
    if (text) {
        recordTraffic(text);
        if (const auto handshake = latestHandshake(*text)) {
            reference = *handshake;
            // The larger value is kept, so a new engine that reports an older time does not move
            // it back.
            lastSeenHandshake_ = std::max(*handshake, lastSeenHandshake_.value_or(0.0));
        }
    } else {
        // An engine that gives no reading proves nothing: the last handshake it showed ages on.
        reference = std::max(monitorStart, lastSeenHandshake_.value_or(0.0));
    }
    const double age = nowSeconds() - reference;
    if (age <= handshakeStaleThreshold) {
        // A fresh handshake ends the episode, so the next stale one is reported again. An age
        // exactly at the threshold still counts as fresh.
        handshakeStaleNotified_ = false;
        co_return;
    }
    if (handshakeStaleNotified_) {
        co_return; // one report per episode
    }
    log_.info(QStringLiteral("Handshake stale: %1s old (threshold: %2s)")
                  .arg(static_cast<qint64>(age))
                  .arg(static_cast<qint64>(handshakeStaleThreshold)));
    // Marked before the recovery is launched, so another check that finishes meanwhile does not
    // launch a second one.
    handshakeStaleNotified_ = true;
    runtime::spawn(recoverBackend(QStringLiteral("stale handshake")), QStringLiteral("tunnel recovery"));
    postNetworkChangeNotification(QStringLiteral("handshake_stale"), lastInterfaceType_);
}

// The stored event and the posted one carry the same timestamp text, so a client can match them.
// It is stored first, so a client woken by the notification finds the event in place.
void PacketTunnelProvider::postNetworkChangeNotification(const QString &type, const QString &interfaceType) {
    const QString timestamp = timestampText(nowSeconds());
    const QJsonObject event{{QStringLiteral("type"), type},
                            {QStringLiteral("interface"), interfaceType},
                            {QStringLiteral("timestamp"), timestamp}};
    if (!sharedDefaults_.setObject(kLastNetworkEventKey, event)) {
        log_.error(QStringLiteral("Could not write last_network_event to the shared defaults"));
    }
    // Posted even when the event could not be stored.
    host_.postNetworkChange(type, interfaceType, timestamp);
    log_.info(QStringLiteral("Posted network change notification: type=%1, interface=%2").arg(type, interfaceType));
}

// These seconds are compared with the engine's handshake times, which count from the Unix epoch,
// so the scheduler's clock has to count from there too.
double PacketTunnelProvider::nowSeconds() const {
    return std::chrono::duration<double>(scheduler_.now().time_since_epoch()).count();
}

} // namespace velmor::tunnel
