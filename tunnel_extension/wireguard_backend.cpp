/*
 * Turns the engine's failures into text and into the ProviderError form, a domain, a number and a
 * name.
 */
#include "wireguard_backend.h"

namespace velmor::tunnel {

// Leaves `detail` out; only the fields that belong to `kind` are read.
QString WireGuardBackendError::localizedDescription() const {
    switch (kind) {
    case Kind::dnsResolution:
        // With a.example:1 and b.example:2 failed, the text ends in "a.example:1, b.example:2".
        return QStringLiteral("The endpoint could not be resolved: ") + failedEndpoints.join(QStringLiteral(", "));
    case Kind::setNetworkSettings:
        return settingsError ? settingsError->localizedDescription
                             : QStringLiteral("The network settings could not be applied");
    case Kind::startWireGuardBackend:
        return QStringLiteral("The WireGuard engine could not be started (%1)").arg(code);
    case Kind::cannotLocateTunnelFileDescriptor:
        return QStringLiteral("The tunnel's file descriptor could not be found");
    case Kind::invalidState:
        return QStringLiteral("The WireGuard engine is in an invalid state");
    case Kind::unresponsive:
        return QStringLiteral("The WireGuard engine did not answer");
    }
    // Reached only by a value outside the enum; without a default case, compilers can warn when a
    // new kind is left out.
    return QString();
}

// These strings are the start-error file's text, so changing one changes what its readers see.
QString toText(PacketTunnelProviderError error) {
    switch (error) {
    case PacketTunnelProviderError::savedProtocolConfigurationIsInvalid:
        return QStringLiteral("savedProtocolConfigurationIsInvalid");
    case PacketTunnelProviderError::dnsResolutionFailure:
        return QStringLiteral("dnsResolutionFailure");
    case PacketTunnelProviderError::couldNotStartBackend:
        return QStringLiteral("couldNotStartBackend");
    case PacketTunnelProviderError::couldNotDetermineFileDescriptor:
        return QStringLiteral("couldNotDetermineFileDescriptor");
    case PacketTunnelProviderError::couldNotSetNetworkSettings:
        return QStringLiteral("couldNotSetNetworkSettings");
    }
    return QString();
}

// The enum's number becomes the error's code: dnsResolutionFailure gives 1 with its name as the
// description. Reordering the enum would change the codes.
ProviderError toProviderError(PacketTunnelProviderError error) {
    return ProviderError{QString::fromLatin1(kPacketTunnelProviderErrorDomain), static_cast<int>(error), toText(error)};
}

std::optional<wg::WgQuickConfig>
WireGuardBackend::tunnelConfigurationFromProtocol(const TunnelProviderProtocol & /*protocol*/) {
    // No profile is converted here, so callers must handle the empty result.
    return std::nullopt;
}

} // namespace velmor::tunnel
