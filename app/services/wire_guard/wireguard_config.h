#pragma once

#include "runtime/async.h"
#include "services/device_identity_service.h"
#include "services/server_details.h"
#include "services/wire_guard/wg_key_service.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace velmor {

class VpnService;

// The IPv6 address written when the server gives only IPv4 ones.
inline constexpr const char *kIpv6FallbackAddress = "fd00:5645:4c4d:4f52::2/128";
// Resolvers used when filtering is off and the server sent no plain ones.
inline constexpr const char *kPublicResolvers = "9.9.9.9, 149.112.112.112, 1.1.1.1, 1.0.0.1";
inline constexpr int kMtu = 1280;
inline constexpr int kNestedTunnelMtu = 1200;

// Normalises an address list: pieces trimmed, empty ones dropped, "/32" for IPv4 and "/128"
// for IPv6 pieces without a prefix length, joined with ", ". With the fallback, a list without
// any IPv6 address gets the fallback address appended.
QString resolveWireGuardAddress(bool withIpv6Fallback, const QString &addresses);

// The slug of a location name: the part after the last ":", else the whole name.
QString extractLocationSlug(const QString &locationName);

// A server value that may not go into a configuration (a bad key, address, endpoint, or a
// control character). The message names the field, never its value.
class InvalidServerValue : public std::runtime_error {
public:
    explicit InvalidServerValue(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// What the wg-quick text is built from besides the details.
struct TunnelConfigOptions {
    // The resolved endpoint; the peer's own endpoint when absent.
    std::optional<QString> endpoint;
    // The service's filtering resolvers instead of the plain ones.
    bool useVelmorDns = false;
    // A tunnel inside a connection that already leaves through our network: smaller MTU.
    bool nestedTunnel = false;
};

// The presence checks of the configuration, in their fixed order; each failure is a
// std::runtime_error with the engine's fixed text.
void checkTunnelDetails(const ServerDetails &details, const std::optional<QString> &endpoint);

// The wg-quick text of `details`. Missing values fail with the engine's fixed texts (thrown as
// std::runtime_error); values that are present but malformed fail with InvalidServerValue.
QString buildTunnelConfig(const ServerDetails &details, const TunnelConfigOptions &options);

// The account session's renewal after the backend said it expired.
enum class SessionRenewal { renewed, rejected, unavailable };
// Installed by the account state holder; none counts as unavailable.
using SessionRenewalHook = std::function<runtime::Task<std::optional<SessionRenewal>>()>;

// Provisions a peer for this device at a location, renewing the session once on a 401.
class PeerProvisioner {
public:
    struct Dependencies {
        std::shared_ptr<VpnService> vpnService;
        std::function<runtime::Task<WgKeyPair>()> keyPair;
        std::function<runtime::Future<DeviceIdentity>()> identity;
        // Marks the new device id as adopted by the backend.
        std::function<runtime::Task<void>()> markDeviceAdopted;
        SessionRenewalHook renewSession;
    };

    explicit PeerProvisioner(Dependencies dependencies);

    // Fails with SessionEnded when the backend ends the sign-in, or when it still refuses after
    // a renewal; other failures pass on unchanged.
    runtime::Task<ServerDetails> getServerDetails(QString locationName);

private:
    static runtime::Task<ServerDetails> provision(Dependencies deps, QString locationName);

    Dependencies deps_;
};

} // namespace velmor
