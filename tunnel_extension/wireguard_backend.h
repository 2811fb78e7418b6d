#pragma once

// The WireGuard engine as the provider uses it: start, update and stop from a parsed wg-quick
// configuration, and the runtime configuration as the UAPI "get" text. Every answer comes later,
// on the event loop.

#include "provider_host.h"
#include "runtime/async.h"
#include "wireguard_engine/wg_quick_config.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <variant>

namespace velmor::tunnel {

struct WireGuardBackendError {
    enum class Kind {
        dnsResolution,         // `failedEndpoints` did not resolve
        setNetworkSettings,    // `settingsError`
        startWireGuardBackend, // `code`
        cannotLocateTunnelFileDescriptor,
        invalidState,
        unresponsive, // the engine's process runs but did not answer in time
    };

    Kind kind = Kind::invalidState;
    QStringList failedEndpoints;
    std::optional<ProviderError> settingsError;
    int code = 0;
    // What went wrong underneath, for the engine's own log line; never shown as the description.
    QString detail;

    QString localizedDescription() const;
};

// One reading of the engine's runtime text.
struct EngineReading {
    std::optional<QString> text;
    // No text because the engine's process runs but its socket did not answer in time.
    bool unanswered = false;
};

// A configuration ready for the engine (endpoints as addresses), or why there is none.
using PreparedUpdate = std::variant<wg::WgQuickConfig, WireGuardBackendError>;

// The engine's start-error kinds, by their position in the engine's list.
enum class PacketTunnelProviderError {
    savedProtocolConfigurationIsInvalid = 0,
    dnsResolutionFailure = 1,
    couldNotStartBackend = 2,
    couldNotDetermineFileDescriptor = 3,
    couldNotSetNetworkSettings = 4,
};

inline constexpr const char *kPacketTunnelProviderErrorDomain = "WireGuardAdapter.PacketTunnelProviderError";

// The kind's name ("savedProtocolConfigurationIsInvalid", ...): the start-error file's text.
QString toText(PacketTunnelProviderError error);
ProviderError toProviderError(PacketTunnelProviderError error);

class WireGuardBackend {
public:
    // `how` the engine ended, for the log ("killed by signal 9").
    using ExitHandler = std::function<void(const QString &how)>;

    virtual ~WireGuardBackend() = default;

    // Told when a started engine ends by itself (its process died); never for a stop we asked for.
    void onEngineExit(ExitHandler handler) { exitHandler_ = std::move(handler); }

    virtual std::optional<QString> interfaceName() const = 0;
    virtual runtime::Task<EngineReading> getRuntimeConfiguration() = 0;
    virtual runtime::Task<std::optional<WireGuardBackendError>> start(wg::WgQuickConfig configuration) = 0;
    virtual runtime::Task<std::optional<WireGuardBackendError>> stop() = 0;
    // Everything an update needs before the engine is touched: endpoint names become addresses
    // and the interface's settings follow the configuration.
    virtual runtime::Task<PreparedUpdate> prepareUpdate(wg::WgQuickConfig configuration) = 0;
    // Sets the running engine to a configuration prepareUpdate gave: the engine's own socket only.
    virtual runtime::Task<std::optional<WireGuardBackendError>> update(wg::WgQuickConfig configuration) = 0;

    // The engine's own conversion of a profile into a configuration, when the profile has no
    // wg-quick text under the keys the provider reads. Profiles here keep the text only there.
    static std::optional<wg::WgQuickConfig> tunnelConfigurationFromProtocol(const TunnelProviderProtocol &protocol);

protected:
    void reportEngineExit(const QString &how) {
        if (auto handler = exitHandler_) {
            handler(how);
        }
    }

private:
    ExitHandler exitHandler_;
};

} // namespace velmor::tunnel
