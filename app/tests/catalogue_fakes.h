/*
 * Gives catalogue tests two scripted inputs: a tunnel platform whose latency probes answer from
 * per-host queues, and a holder of engine states that the test changes by hand. A test fills
 * `answers` first, runs the code that probes, then reads `calls` and `maxRunning` to see which
 * probes were made and how many overlapped. The remaining platform operations finish with neutral
 * results, such as a disconnected status or an empty optional, so code that touches them meets an
 * idle tunnel.
 */
#pragma once

#include "blocs/wire_guard/wire_guard_cubit_state.h"
#include "repository/models/server_location.h"
#include "runtime/scheduler.h"
#include "runtime/state_holder.h"
#include "services/vpn_service.h"
#include "support/fake_vpn_service.h"
#include "wireguard_plugin_platform.h"

#include <QHash>
#include <QList>
#include <QStringList>

#include <deque>
#include <exception>
#include <functional>
#include <optional>

namespace velmor::testing {

// The tunnel plug-in as the latency probes see it: each host answers from its queue of
// answers (the last one repeats), after `delay` of virtual time. Other operations are unused.
class FakeLatencyPlatform final : public wireguard_plugin::WireguardPluginPlatform {
public:
    // An empty `ms` with `fail` false is a probe that ends without a measurement. With `fail` true
    // the probe throws after the same delay, and `ms` is ignored.
    struct Answer {
        std::optional<int> ms;
        runtime::Duration delay{10};
        bool fail = false;
    };

    QHash<QString, std::deque<Answer>> answers;
    Answer fallback{std::nullopt};
    QStringList calls; // "host/timeoutMs"
    int running = 0;
    // Highest value `running` has reached: two probes asleep together leave 2 here even after both
    // have ended.
    int maxRunning = 0;

    runtime::Task<std::optional<int>> measureLatency(QString host, int timeoutMs) override {
        calls << QStringLiteral("%1/%2").arg(host).arg(timeoutMs);
        Answer answer = fallback;
        // operator[] adds an empty queue for a host the test did not list, which then gets
        // `fallback`. The answer is copied before the sleep, since another probe may add a host
        // meanwhile and QHash does not keep this reference valid across an insertion.
        auto &queue = answers[host];
        if (!queue.empty()) {
            answer = queue.front();
            // The last answer stays: a queue of 30 and 40 gives 30, then 40, then 40 again.
            if (queue.size() > 1)
                queue.pop_front();
        }
        ++running;
        maxRunning = std::max(maxRunning, running);
        co_await runtime::Scheduler::instance().sleep(answer.delay);
        // Counted down before the failure is thrown, so a failed probe does not stay in `running`.
        --running;
        if (answer.fail)
            throw runtime::PlatformError(QStringLiteral("probe_failed"), QStringLiteral("no route"));
        const std::optional<int> ms = answer.ms;
        co_return ms;
    }

    runtime::Task<void> nativeInit() override { co_return; }
    runtime::Task<void> setupTunnel(QString, QString) override { co_return; }
    runtime::Task<void> connect(QString, std::optional<QString>) override { co_return; }
    runtime::Task<QString> reconfigure(QString, QString) override { co_return QString(); }
    runtime::Task<void> disconnect() override { co_return; }
    runtime::Task<void> startSavedTunnel() override { co_return; }
    runtime::Task<QString> restartTunnel() override { co_return QString(); }
    runtime::Task<bool> restorePreviousTunnel() override { co_return false; }
    runtime::Task<wireguard_plugin::ConnectionStatus> status() override {
        co_return wireguard_plugin::ConnectionStatus::disconnected;
    }
    runtime::Subscription statusStream(StatusListener, StreamErrorListener) override { return {}; }
    runtime::Task<std::optional<wireguard_plugin::TunnelStatistics>> getTunnelStatistics() override {
        co_return std::nullopt;
    }
    runtime::Task<std::optional<QString>> savedTunnelLocation() override { co_return std::nullopt; }
    runtime::Task<std::optional<bool>> runningKillSwitch() override { co_return std::nullopt; }
    runtime::Task<std::optional<QString>> runningPeerPublicKey() override { co_return std::nullopt; }
    runtime::Task<bool> setKillSwitchPolicy(bool, bool, std::optional<bool>) override { co_return false; }
    runtime::Task<wireguard_plugin::KillSwitchState> getKillSwitchState() override {
        co_return wireguard_plugin::KillSwitchState{};
    }
    runtime::Task<void> logDecision(QString) override { co_return; }
    runtime::Task<void> cancelPendingSetup() override { co_return; }
    runtime::Task<bool> isOtherVpnActive() override { co_return false; }
    runtime::Task<void> removeTunnelConfiguration(QString, QString) override { co_return; }
    runtime::Task<void> clearTunnelConfiguration(QString) override { co_return; }
    runtime::Task<std::optional<QString>> getCurrentSsid() override { co_return std::nullopt; }
    void openVpnSettings(std::optional<QString>) override {}
    runtime::Subscription networkChanges(NetworkChangeListener) override { return {}; }
};

// The engine's published states, set by the test.
class FakeEngineStates final : public runtime::StateHolder<WireGuardCubitState> {
public:
    // direct() is static, so it can build the base's first state before this object exists.
    FakeEngineStates() : StateHolder(direct()) {}

    static WireGuardCubitState direct() {
        WireGuardCubitState state;
        state.connectionState = VpnConnectionState::disconnected;
        state.nativeDisconnected = true;
        return state;
    }
    // Sets the two fields separately, so a test can publish a connection state together with a
    // native side that disagrees with it.
    static WireGuardCubitState with(VpnConnectionState connection, bool nativeDisconnected) {
        WireGuardCubitState state;
        state.connectionState = connection;
        state.nativeDisconnected = nativeDisconnected;
        return state;
    }
    void set(WireGuardCubitState state) { emit(std::move(state)); }
};

} // namespace velmor::testing
