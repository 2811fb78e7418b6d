#pragma once

// One wireguard-go process on a TUN descriptor we hand it, driven through its UAPI socket.
// Blocking calls with bounded waits: callers that must not block run them on a worker thread.

#include "wireguard_engine/uapi.h"
#include "wireguard_engine/wg_quick_config.h"

#include <QString>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace velmor::wireguard {

class EngineError : public std::runtime_error {
public:
    enum class Kind {
        spawn,         // the program could not be started
        exited,        // the process ended before its socket answered, or is gone
        socketTimeout, // the UAPI socket did not answer in time
        configuration, // the engine refused the configuration, or a value cannot be sent
        resolution,    // an endpoint host name did not resolve
        interface,     // the interface's MTU could not be set
    };

    EngineError(Kind kind, const std::string &message, int code = 0)
        : std::runtime_error(message),
          kind_(kind),
          code_(code) {}

    Kind kind() const { return kind_; }
    // The errno or exit status behind the failure, when there is one.
    int code() const { return code_; }

private:
    Kind kind_;
    int code_;
};

// How long one exchange with the engine's socket may take before it counts as unanswered.
inline constexpr std::chrono::milliseconds kUapiTimeout{3000};
// How long an engine has to end after SIGTERM before it gets SIGKILL.
inline constexpr std::chrono::milliseconds kStopGrace{2000};
// How long the look-up of an endpoint's name may take: the update goes on with the address the
// name had last, or fails for want of one.
inline constexpr std::chrono::milliseconds kEndpointLookupLimit{2000};
// The longest one update of an engine that answers nothing takes in the tunnel process: the look-up
// runs out its limit, a reading and the set each the socket's, and the engine is then stopped. Who
// waits for an update through the tunnel process waits longer than this.
inline constexpr std::chrono::milliseconds kSilentEngineUpdateTime =
    kEndpointLookupLimit + 2 * kUapiTimeout + kStopGrace;

struct EngineOptions {
    QString program = QStringLiteral("/usr/bin/wireguard-go");
    QString interfaceName;
    // Handed to the child as WG_TUN_FD; must stay open while the engine runs.
    int tunFd = -1;
    // Marks the engine's own UDP so policy routing and the kill switch let it out.
    std::optional<std::uint32_t> fwmark;
    // The UDP port of an engine that serves (tests, the lab); a client's engine binds what the
    // system gives it. Never from a configuration text.
    std::optional<int> listenPort;
    QString socketDirectory = QString::fromLatin1(UapiClient::kDefaultSocketDirectory);
    std::chrono::milliseconds startLimit{5000};
    std::chrono::milliseconds uapiTimeout{kUapiTimeout};
};

// "host:port" with a name resolves to its first IPv4 address (else IPv6); an IP literal passes
// unchanged. Throws EngineError(resolution). Blocks as long as the system's resolver takes (glibc:
// about 15 s with its one nameserver out of reach): run it where that holds nothing else up.
QString resolveEndpoint(const QString &endpoint);

// The UAPI request for `config`: every peer replaced, keys in hex, endpoints given as IP literals
// (throws EngineError(configuration) for a name); the port only when one is given.
DeviceChange deviceChangeFor(const wg::WgQuickConfig &config, std::optional<std::uint32_t> fwmark,
                             std::optional<int> listenPort = std::nullopt);

class WireGuardGo {
public:
    explicit WireGuardGo(EngineOptions options);
    // Stops a process that still runs.
    ~WireGuardGo();
    WireGuardGo(const WireGuardGo &) = delete;
    WireGuardGo &operator=(const WireGuardGo &) = delete;

    // Starts the program ("-f <interface>", WG_TUN_FD, nothing else inherited), waits for its
    // socket, sets `mtu` on the interface (wireguard-go resets it to 1420 at start) and applies
    // `config`. On failure no process is left. Throws EngineError.
    void start(const wg::WgQuickConfig &config, std::optional<int> mtu);
    // Applies `config` to the running engine in place. Throws EngineError or UapiError.
    void update(const wg::WgQuickConfig &config);
    // The "get" text: key=value lines, each ending with a line feed, without the errno line.
    // Throws UapiError.
    QString runtimeConfiguration();
    // Terminates and reaps the process (SIGTERM, then SIGKILL after `grace`).
    void stop(std::chrono::milliseconds grace = kStopGrace);

    // Reaps a process that ended by itself.
    bool isRunning();
    // How the process ended by itself ("killed by signal 9"), once isRunning() reaped it; none
    // while it runs, before a start and after stop().
    std::optional<std::string> exitDescription() const { return exited_; }
    std::optional<pid_t> pid() const { return pid_; }
    const EngineOptions &options() const { return options_; }

private:
    void waitForSocket();
    void setMtu(int mtu);

    EngineOptions options_;
    UapiClient uapi_;
    std::optional<pid_t> pid_;
    std::optional<std::string> exited_;
};

} // namespace velmor::wireguard
