#pragma once

#include "api/core/http_client.h"
#include "runtime/async.h"
#include "runtime/scheduler.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmor {

// Traffic checks run on plain clients: none of the backend client's interceptors, and no
// redirect is ever followed (a portal's redirect is an answer, not a road to the address).
using PlainHttpClientFactory = std::function<std::shared_ptr<HttpClient>()>;

// A plain client over Qt's network stack.
std::shared_ptr<HttpClient> makePlainHttpClient();

// What the backend's egress check says.
struct EgressResult {
    bool egress = false;          // traffic leaves through our network
    std::optional<QString> label; // the location the backend sees, when it names one
};

// Asks the backend whether this device's traffic leaves through our network.
class EgressCheckService {
public:
    static constexpr runtime::Duration kTimeout{3000};

    // `backendBaseUrl`: the shared backend client's base address when empty.
    EgressCheckService(PlainHttpClientFactory clients, runtime::Duration timeout, QString backendBaseUrl = {});

    QUrl uri() const;
    // None when the check could not say (any other status or body, a failure or time-out).
    runtime::Task<std::optional<EgressResult>> egress() const;

private:
    PlainHttpClientFactory clients_;
    runtime::Duration timeout_;
    QString backendBaseUrl_;
};

inline constexpr std::array<const char *, 3> kProbeUserAgents{"VelmorVPN/macos Probe", "curl/8.1 VelmorVPN Monitor",
                                                              "Mozilla/5.0 (VelmorVPN Passive Check)"};

inline constexpr runtime::Duration kPublicIpProbeTimeout{10000};
inline constexpr runtime::Duration kPublicIpRaceTimeout{15000};

// The four what-is-my-IP services (full URLs; the first and third at the root path, the second
// and fourth at "/ip"). A setting: VELMORVPN_PUBLIC_IP_SERVICES (URLs separated by commas or blanks) replaces
// the defaults, so the lab can point them into its own network.
QStringList publicIpServices();

// The first non-empty text any probe gives; none when every probe failed or gave "".
// Later answers are ignored.
runtime::Task<std::optional<QString>> firstSuccessfulVpnProbe(std::vector<runtime::Task<QString>> probes);

// Races the services for this device's public address: none when no service answered with an
// address within kPublicIpRaceTimeout.
runtime::Task<std::optional<QString>> fetchPublicIp(PlainHttpClientFactory clients, QStringList services);

// What a traffic check concluded: verified true = traffic leaves through the tunnel, false =
// it does not, none = unknown. `ip` is the public address seen, "" when none is known.
struct TrafficVerdict {
    QString ip;
    std::optional<bool> verified;
};

} // namespace velmor
