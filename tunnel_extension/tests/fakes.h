/*
 * Stands in for the service, the path monitor and the engine, so that a test can script their
 * answers and inspect what the provider asked of them. The host and the backend write to an event
 * list the test owns, which shows the order of settings and engine steps across both. Answers are
 * public fields that a test may change between calls, and the backend's waits run on the given
 * scheduler. The last part opens the provider's private functions and state to tests without
 * adding logic.
 */
#pragma once

// A scripted VPN service side and engine for the provider's tests.

#include "packet_tunnel_provider.h"
#include "path_monitor.h"
#include "provider_host.h"
#include "runtime/errors.h"
#include "runtime/liveness.h"
#include "runtime/scheduler.h"
#include "wireguard_backend.h"
#include "wireguard_engine/wireguard_go.h"

#include <QStringList>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmor::tunnel::testing {

class FakeProviderHost final : public ProviderHost {
public:
    // The list is borrowed and used without a null check; it has to outlive the host. Give the
    // backend the same list to see both in one order.
    explicit FakeProviderHost(std::vector<QString> *events) : events_(events) {}

    runtime::Task<std::optional<TunnelProviderProtocol>> protocolConfiguration() override {
        // Failed reads are counted too. With unreadableReads at 2, the first two reads throw, the
        // third returns `profile`, and profileReads is then 3.
        ++profileReads;
        if (unreadableReads > 0) {
            --unreadableReads;
            throw runtime::PlatformError(QStringLiteral("timed_out"),
                                         QStringLiteral("providerConfiguration got no answer in time"));
        }
        const auto current = profile;
        co_return current;
    }
    runtime::Task<std::optional<ProviderError>>
    setTunnelNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings) override {
        // The request is recorded even when settingsAnswer refuses it, and a request to clear the
        // settings appears as an empty entry.
        installed.push_back(settings);
        events_->push_back(QStringLiteral("settings"));
        const auto answer = settingsAnswer;
        co_return answer;
    }
    void setReasserting(bool value) override { reasserting.push_back(value); }
    void cancelTunnelWithError(std::optional<ProviderError> error) override { cancelled.push_back(error); }
    void publishState(const QString &state, const std::optional<QString> &reason) override {
        // State and reason are joined by a colon: "a" with reason "b" is stored as "a:b", without
        // a reason as "a".
        states.push_back(reason ? state + QLatin1Char(':') + *reason : state);
    }
    void postNetworkChange(const QString &type, const QString &interfaceType, const QString &timestamp) override {
        // The two lists grow together, so an index in one belongs to the same index in the other.
        networkChanges.append(type + QLatin1Char(':') + interfaceType);
        timestamps.append(timestamp);
    }

    std::optional<TunnelProviderProtocol> profile;
    std::optional<ProviderError> settingsAnswer;
    int profileReads = 0;
    // The next reads of the profile fail as a link without an answer does.
    int unreadableReads = 0;
    std::vector<std::optional<PacketTunnelNetworkSettings>> installed;
    std::vector<bool> reasserting;
    std::vector<std::optional<ProviderError>> cancelled;
    QStringList states;
    QStringList networkChanges;
    QStringList timestamps;

private:
    std::vector<QString> *events_;
};

// Path updates the test hands in; records how often a monitor was started.
class FakePathMonitors {
public:
    class Monitor final : public PathMonitor {
    public:
        explicit Monitor(FakePathMonitors &owner) : owner_(owner) {}
        // Clears the owner's `running` pointer, which would otherwise dangle; the owner must
        // therefore outlive its monitors.
        ~Monitor() override { cancel(); }
        void start(Handler handler) override {
            // The handler and `running` are set before the first update, because the handler is
            // called from inside start() and may already call set() or cancel().
            handler_ = std::move(handler);
            owner_.running = this;
            ++owner_.starts;
            if (owner_.current) {
                handler_(*owner_.current); // the first update right after the start
            }
        }
        void cancel() override {
            // Only the monitor in charge clears the pointer. If A starts, then B, and A is
            // destroyed afterwards, `running` still points to B.
            if (owner_.running == this) {
                owner_.running = nullptr;
            }
            handler_ = nullptr;
        }
        void deliver(const NetworkPath &path) {
            if (handler_) {
                handler_(path);
            }
        }

    private:
        FakePathMonitors &owner_;
        Handler handler_;
    };

    // Each call of the factory makes a new monitor. The lambda keeps a plain pointer to this
    // object, so the provider must not use it after the object is gone.
    PacketTunnelProvider::PathMonitorFactory factory() {
        return [this] { return std::make_unique<Monitor>(*this); };
    }
    // The path changes: the running monitor (if any) reports it.
    void set(NetworkPath path) {
        // Stored even when no monitor runs, so the next one to start reports this path at once.
        current = path;
        if (running) {
            running->deliver(path);
        }
    }

    std::optional<NetworkPath> current;
    Monitor *running = nullptr;
    int starts = 0;
};

// The interface name is derived from the type: "wifi" gives "if-wifi".
inline NetworkPath satisfiedPath(const QString &type) {
    return NetworkPath{NetworkPath::Status::satisfied, type, QStringLiteral("if-") + type, false};
}
inline NetworkPath noPath() {
    return NetworkPath{};
}

// Answers at once, or after `delay` of scheduler time. A hung engine answers as the adapter of a
// live wireguard-go process that answers nothing does: a reading or an update after the socket's
// limit, unanswered, and a stop only after the grace for SIGTERM.
class FakeBackend final : public WireGuardBackend {
public:
    // Both the scheduler and the list are borrowed and have to outlive the backend.
    FakeBackend(runtime::Scheduler &scheduler, std::vector<QString> *events) : scheduler_(scheduler), events_(events) {}

    std::optional<QString> interfaceName() const override { return name; }
    runtime::Task<EngineReading> getRuntimeConfiguration() override {
        ++runtimeReads;
        // The backend may be destroyed while a call sleeps. Each call takes a guard before its
        // wait and checks it afterwards, before it touches a member again.
        const auto alive = liveness_.guard();
        bool silent = hung;
        // The script is taken when the reading begins and outranks `hung`. With {true, false}
        // queued, the first reading runs out the limit unanswered, the second answers after
        // `delay`, and later ones follow `hung` again.
        if (!silentReadings.empty()) {
            silent = silentReadings.front();
            silentReadings.pop_front();
        }
        co_await scheduler_.sleep(silent ? wireguard::kUapiTimeout : delay);
        if (!alive || silent) {
            // The second value is true only when the wait ran out on a backend that still exists,
            // not when the backend was destroyed.
            co_return EngineReading{std::nullopt, alive && silent};
        }
        // runtimeText is asked after the wait, so the text reflects the moment of the answer.
        // Without a function the reading has no text.
        EngineReading reading{runtimeText ? runtimeText() : std::nullopt};
        co_return reading;
    }
    runtime::Task<std::optional<WireGuardBackendError>> start(wg::WgQuickConfig configuration) override {
        events_->push_back(QStringLiteral("engine start"));
        // Recorded before the wait and whatever startAnswer says, so failed starts are in the list
        // too.
        started.push_back(configuration);
        const auto alive = liveness_.guard();
        co_await scheduler_.sleep(delay);
        if (!alive) {
            co_return std::nullopt;
        }
        const auto answer = startAnswer;
        co_return answer;
    }
    runtime::Task<std::optional<WireGuardBackendError>> stop() override {
        // "engine stop" marks the request and "engine stopped" its end. Whatever lands between
        // them in the list happened while the engine was going down.
        events_->push_back(QStringLiteral("engine stop"));
        ++stops;
        const auto alive = liveness_.guard();
        co_await scheduler_.sleep(hung ? wireguard::kStopGrace : delay);
        if (!alive) {
            co_return std::nullopt;
        }
        // Cleared even when stopAnswer reports an error.
        hung = false; // the next engine is another process
        events_->push_back(QStringLiteral("engine stopped"));
        const auto answer = stopAnswer;
        co_return answer;
    }
    runtime::Task<PreparedUpdate> prepareUpdate(wg::WgQuickConfig configuration) override {
        events_->push_back(QStringLiteral("engine prepare"));
        const auto alive = liveness_.guard();
        co_await scheduler_.sleep(prepareDelay.value_or(delay));
        if (!alive) {
            // The caller is given an error, not the configuration, when the backend has gone, so
            // it does not go on to update.
            co_return WireGuardBackendError{};
        }
        if (prepareAnswer) {
            // On failure the error takes the place of the configuration; on success the
            // configuration comes back unchanged, as nothing is looked up here.
            co_return WireGuardBackendError(*prepareAnswer);
        }
        co_return configuration;
    }
    runtime::Task<std::optional<WireGuardBackendError>> update(wg::WgQuickConfig configuration) override {
        events_->push_back(QStringLiteral("engine update"));
        updated.push_back(configuration);
        // The time is taken before the wait, so differences between entries show how far apart the
        // updates were requested, not answered.
        updateTimes.push_back(scheduler_.monotonic());
        const auto alive = liveness_.guard();
        // `hung` outranks updateDelay, which in turn outranks `delay`.
        co_await scheduler_.sleep(hung ? wireguard::kUapiTimeout : updateDelay.value_or(delay));
        if (!alive) {
            co_return std::nullopt;
        }
        // `hung` is read again after the wait: if a stop has cleared it meanwhile, this update
        // gives updateAnswer instead of "unresponsive".
        const auto answer =
            hung ? std::optional(WireGuardBackendError{WireGuardBackendError::Kind::unresponsive}) : updateAnswer;
        co_return answer;
    }

    // The engine's process ends by itself, as wireguard-go killed from outside does.
    void exit(const QString &how) { reportEngineExit(how); }

    // Set it to none to play an engine without an interface.
    std::optional<QString> name = QStringLiteral("vtun0");
    std::function<std::optional<QString>()> runtimeText;
    std::optional<WireGuardBackendError> startAnswer;
    std::optional<WireGuardBackendError> stopAnswer;
    std::optional<WireGuardBackendError> updateAnswer;
    // The common wait of the calls that have no override; even at zero they go through the
    // scheduler's sleep.
    runtime::Duration delay{0};
    // When the update answers, if not after `delay`: an engine that hangs answers very late.
    std::optional<runtime::Duration> updateDelay;
    // The look-ups and the settings before an update: how long they take, and their failure.
    std::optional<runtime::Duration> prepareDelay;
    std::optional<WireGuardBackendError> prepareAnswer;
    // The process runs but its socket answers nothing, until a stop ends it.
    bool hung = false;
    // What the next readings do, whatever `hung` says: true runs out the socket's limit unanswered.
    std::deque<bool> silentReadings;
    std::vector<wg::WgQuickConfig> started;
    std::vector<wg::WgQuickConfig> updated;
    std::vector<std::chrono::nanoseconds> updateTimes;
    int runtimeReads = 0;
    int stops = 0;

private:
    runtime::Scheduler &scheduler_;
    std::vector<QString> *events_;
    // Declared last and so destroyed first: waiting calls lose their guard before the other
    // members go.
    runtime::Liveness liveness_;
};

} // namespace velmor::tunnel::testing

namespace velmor::tunnel {

// The provider's private parts, for its tests.
struct PacketTunnelProviderTestAccess {
    using ByteCounters = PacketTunnelProvider::ByteCounters;

    static std::optional<wg::WgQuickConfig> tunnelConfiguration(const TunnelProviderProtocol &protocol,
                                                                const TunnelLog &log) {
        return PacketTunnelProvider::tunnelConfiguration(protocol, log);
    }
    static std::optional<PacketTunnelNetworkSettings> blockingSettings(const wg::WgQuickConfig &configuration) {
        return PacketTunnelProvider::blockingSettings(configuration);
    }
    static PacketTunnelNetworkSettings fallbackBlockingSettings() {
        return PacketTunnelProvider::fallbackBlockingSettings();
    }
    static std::optional<double> latestHandshake(const QString &text) {
        return PacketTunnelProvider::latestHandshake(text);
    }
    static std::optional<ByteCounters> byteCounters(const QString &text) {
        return PacketTunnelProvider::byteCounters(text);
    }
    static QString describe(const WireGuardBackendError &error) { return PacketTunnelProvider::describe(error); }
    // Unlike the parsers above, this changes the provider: it feeds one reading into its traffic
    // count, as if the engine had sent it.
    static void recordTraffic(PacketTunnelProvider &provider, const std::optional<QString> &text) {
        provider.recordTraffic(text);
    }
    // The returned task works on the provider itself, which has to live until the task is done.
    static runtime::Task<void> stopBackend(PacketTunnelProvider &provider) { return provider.stopBackend(); }

    // This and blockedReason() return references into the provider, so they show later changes and
    // end with it; the getters below return copies.
    static const SessionTraffic &sessionTraffic(const PacketTunnelProvider &p) { return p.sessionTraffic_; }
    static const std::optional<QString> &blockedReason(const PacketTunnelProvider &p) { return p.blockedReason_; }
    static std::int64_t failures(const PacketTunnelProvider &p) { return p.failures_; }
    static bool handshakeConfirmed(const PacketTunnelProvider &p) { return p.handshakeConfirmed_; }
    static bool handshakeStaleNotified(const PacketTunnelProvider &p) { return p.handshakeStaleNotified_; }
    static bool recovering(const PacketTunnelProvider &p) { return p.recovering_; }
    static bool backendRunning(const PacketTunnelProvider &p) { return p.backendRunning_; }
    static bool stopping(const PacketTunnelProvider &p) { return p.stopping_; }
    // Three results are possible, and none has to be told apart from false, so compare with a
    // value instead of testing the optional alone.
    static std::optional<bool> startedWithKillSwitch(const PacketTunnelProvider &p) { return p.startedWithKillSwitch_; }
    static std::optional<double> attemptBaseline(const PacketTunnelProvider &p) { return p.attemptBaseline_; }
    static std::optional<runtime::WallTime> sessionStartedAt(const PacketTunnelProvider &p) {
        return p.sessionStartedAt_;
    }
};

} // namespace velmor::tunnel
