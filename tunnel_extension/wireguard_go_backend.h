#pragma once

// The engine backend over a wireguard-go process. Its blocking work (spawning, waiting for the
// UAPI socket, UAPI exchanges) runs on a worker thread of its own; endpoint names are looked up
// apart from it, so a resolver that does not answer holds no engine work up. Answers come back
// on the event loop. An update that changes the interface's settings (addresses, DNS, MTU) has
// the service apply them first, then sets the engine in place. A started engine's process is
// watched (a pidfd on the event loop): when it ends by itself, the provider hears of it at once.

#include "tunnel_log.h"
#include "wireguard_backend.h"
#include "wireguard_engine/wireguard_go.h"

#include <QObject>
#include <QThread>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

class QSocketNotifier;

namespace velmor::tunnel {

class WireGuardGoBackend final : public WireGuardBackend {
public:
    // "host:port" to "address:port", answered on the event loop; throws wireguard::EngineError.
    using EndpointResolver = std::function<runtime::Task<QString>(QString endpoint)>;
    // wireguard::resolveEndpoint, each look-up on a thread of its own: one the resolver never
    // answers runs on until the system's resolver gives up, holding nothing else up.
    static EndpointResolver systemResolver(runtime::Scheduler &scheduler = runtime::Scheduler::instance());

    // `options.tunFd` stays owned by the caller and open for the adapter's life. `host` applies
    // the settings of an update; the provider installed those of the start before it.
    WireGuardGoBackend(wireguard::EngineOptions options, ProviderHost &host, const TunnelLog &log,
                       runtime::Scheduler &scheduler = runtime::Scheduler::instance(),
                       EndpointResolver resolver = systemResolver());
    // Stops a running engine before the worker (whose thread started it) ends.
    ~WireGuardGoBackend() override;

    std::optional<QString> interfaceName() const override;
    runtime::Task<EngineReading> getRuntimeConfiguration() override;
    runtime::Task<std::optional<WireGuardBackendError>> start(wg::WgQuickConfig configuration) override;
    runtime::Task<std::optional<WireGuardBackendError>> stop() override;
    runtime::Task<PreparedUpdate> prepareUpdate(wg::WgQuickConfig configuration) override;
    runtime::Task<std::optional<WireGuardBackendError>> update(wg::WgQuickConfig configuration) override;

private:
    template<typename R>
    runtime::Task<R> onWorker(std::function<R()> job);
    // Endpoint names as addresses; a name whose look-up fails keeps the address it had last.
    runtime::Task<PreparedUpdate> resolveEndpoints(wg::WgQuickConfig configuration);
    std::optional<WireGuardBackendError> engineFailure(const std::exception &error) const;

    // Event loop only: watches the process behind `pidfd` (taken over) until it ends or we stop it.
    void watchExit(int pidfd);
    void disarmExit();
    void engineEnded();
    runtime::Task<void> reportExit(std::uint64_t epoch);

    static PacketTunnelNetworkSettings settingsFor(const wg::WgQuickConfig &configuration);
    // Has the service apply `settings` when they differ from those in force.
    runtime::Task<std::optional<WireGuardBackendError>> followSettings(PacketTunnelNetworkSettings settings);

    wireguard::EngineOptions options_;
    EndpointResolver resolver_;
    ProviderHost &host_;
    const TunnelLog &log_;
    // The settings in force for the running configuration (event loop only).
    std::optional<PacketTunnelNetworkSettings> applied_;
    runtime::Scheduler &scheduler_;
    // Event loop only: the exit watch of the running engine, and a count of starts and stops so an
    // exit found after either is not reported.
    std::unique_ptr<QSocketNotifier> exitWatch_;
    int exitFd_ = -1;
    std::uint64_t epoch_ = 0;
    QObject context_;
    QThread thread_;
    QObject *worker_;
    // Event loop only: the last address of each endpoint name, kept for when a later look-up fails.
    std::map<QString, QString> resolved_;
    // Worker thread only.
    std::unique_ptr<wireguard::WireGuardGo> engine_;
};

} // namespace velmor::tunnel
