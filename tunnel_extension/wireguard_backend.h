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
    virtual runtime::Task<std::optional<QString>> getRuntimeConfiguration() = 0;
    virtual runtime::Task<std::optional<WireGuardBackendError>> start(wg::WgQuickConfig configuration) = 0;
    virtual runtime::Task<std::optional<WireGuardBackendError>> stop() = 0;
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
