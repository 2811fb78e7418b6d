#pragma once

// What the VPN service gives the provider: the live profile, the tunnel's network settings,
// the reasserting flag, cancelling the tunnel and the pushed state. The process serves it over
// the socketpair link; tests use a fake.

#include "runtime/async.h"
#include "wireguard_engine/wg_quick_config.h"

#include <QCborMap>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace velmor::tunnel {

// An error as the service and the client see it: a domain, a code and a description.
struct ProviderError {
    QString domain;
    int code = 0;
    QString localizedDescription;

    friend bool operator==(const ProviderError &, const ProviderError &) = default;
};

// The saved profile of a tunnel-provider protocol.
struct TunnelProviderProtocol {
    QCborMap providerConfiguration;
    bool includeAllNetworks = false;
    bool excludeLocalNetworks = false;
    bool onDemand = false;
    std::optional<QString> location;
};

struct IPv4Settings {
    QStringList addresses;
    QStringList subnetMasks;
    QStringList includedRoutes;
    friend bool operator==(const IPv4Settings &, const IPv4Settings &) = default;
};

struct IPv6Settings {
    QStringList addresses;
    QList<int> networkPrefixLengths;
    QStringList includedRoutes;
    friend bool operator==(const IPv6Settings &, const IPv6Settings &) = default;
};

struct DNSSettings {
    QStringList servers;
    QStringList matchDomains;
    friend bool operator==(const DNSSettings &, const DNSSettings &) = default;
};

struct PacketTunnelNetworkSettings {
    QString tunnelRemoteAddress;
    std::optional<IPv4Settings> ipv4Settings;
    std::optional<IPv6Settings> ipv6Settings;
    std::optional<DNSSettings> dnsSettings;
    std::optional<int> mtu;

    // The map of the link's "setTunnelNetworkSettings" (addresses as "address/prefix").
    QCborMap toCbor() const;
    friend bool operator==(const PacketTunnelNetworkSettings &, const PacketTunnelNetworkSettings &) = default;
};

// The tunnel's network settings for a configuration: its addresses (or a fixed one per family),
// default routes for both families, its DNS servers (or 127.0.0.1) for every domain, its MTU (or
// 1280). None when the interface has no address at all.
std::optional<PacketTunnelNetworkSettings> tunnelNetworkSettings(const wg::WgQuickConfig &configuration);
// The same without a configuration: everything routed into the tunnel, nothing gets out.
PacketTunnelNetworkSettings fixedBlockingNetworkSettings();

class ProviderHost {
public:
    virtual ~ProviderHost() = default;

    // The profile as saved now; none when there is no tunnel-provider profile. Throws
    // runtime::PlatformError when it could not be read (no answer, or another error): that is
    // not an absence, and the caller tries again later.
    virtual runtime::Task<std::optional<TunnelProviderProtocol>> protocolConfiguration() = 0;
    // Completes once the settings are in force (no error) or were refused.
    virtual runtime::Task<std::optional<ProviderError>>
    setTunnelNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings) = 0;
    virtual void setReasserting(bool value) = 0;
    virtual void cancelTunnelWithError(std::optional<ProviderError> error) = 0;
    // "connecting", "up", "blocked", "lifted" or "down", with the blocked reason when there is one.
    virtual void publishState(const QString &state, const std::optional<QString> &reason) = 0;
    // A network event ("transport_changed", "handshake_stale") for the client; the timestamp is
    // seconds since 1970 as text.
    virtual void postNetworkChange(const QString &type, const QString &interfaceType, const QString &timestamp) = 0;
};

} // namespace velmor::tunnel
