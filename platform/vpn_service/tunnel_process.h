#pragma once

#include "runtime/scheduler.h"
#include "vpn_service/framed_link.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace velmor::vpn_service {

// One running tunnel process and its end of the provider link.
class TunnelProcess {
public:
    virtual ~TunnelProcess() = default;
    virtual std::shared_ptr<FramedLink> link() const = 0;
    // Asks the process to end (SIGTERM); kill() ends it for sure.
    virtual void terminate() = 0;
    virtual void kill() = 0;
    virtual bool hasEnded() const = 0;
    // Called once, when the process has ended and was reaped.
    virtual void onEnded(std::function<void()> handler) = 0;
};

class TunnelLauncher {
public:
    virtual ~TunnelLauncher() = default;
    // Creates the tunnel interface and starts the process on it; the engine marks its own packets
    // with `fwmark`. Throws PlatformError.
    virtual std::unique_ptr<TunnelProcess> launch(const QString &interfaceName, std::uint32_t fwmark) = 0;
};

struct SpawnOptions {
    QString program;     // velmorvpn-tunnel
    QString wireguardGo; // passed on to the tunnel process
    QString sharedDir;
    // The service's private state directory: the tunnel keeps its own defaults there.
    QString stateDir;
    runtime::Duration stallLimit = std::chrono::seconds(5);
    // Each line the process writes to stderr.
    std::function<void(const QString &line)> logLine;
};

// The real launcher: a TUN interface opened with IFF_TUN only (wireguard-go expects the
// packet-info header on a descriptor it is handed), a socketpair, and the process with a fixed
// argv and an empty environment, the two descriptors on the fixed numbers of the protocol.
std::unique_ptr<TunnelLauncher> makeSpawningLauncher(SpawnOptions options);

} // namespace velmor::vpn_service
