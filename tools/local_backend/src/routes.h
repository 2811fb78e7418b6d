#pragma once

// The route groups of the local backend. main() builds the servers and registers these.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace velmor::wireguard {
class UapiConnection;
}

namespace velmor::local_backend {

class BackendState;
class Faults;

// Where the client reaches the backend: "<BACKEND_BASE_URL>/api", and the build's base URL
// ends in "/velmorvpnapi". Older endpoints sit right under it ("/auth/login"), versioned ones
// under "/v1" ("/v1/vpn/servers").
inline constexpr const char *kApiBase = "/velmorvpnapi/api";

// An endpoint's route under kApiBase: apiPath("/auth/login").
inline std::string apiPath(const char *endpoint) {
    return std::string(kApiBase) + endpoint;
}

// The WireGuard side, from the command line.
struct VpnOptions {
    std::string wgInterface;  // wireguard-go interface; UAPI at /var/run/wireguard/<name>.sock
    std::string wgEndpoint;   // "host:port" the clients put as Endpoint
    std::string wgPublicKey;  // server's public key, base64
    std::string tunnelSubnet; // e.g. "10.66.0.0/24"; .1 is the server
    // e.g. "fd66::/64", or empty for IPv4 only: a client's IPv6 tunnel address carries the host
    // number of its IPv4 one (10.66.0.5 -> fd66::5).
    std::string tunnelPrefix6;
    std::string egressIp;          // what the egress check and what-is-my-IP report for tunnel addresses
    std::vector<std::string> pins; // base64 SPKI SHA-256 of the lab leaf certificate
};

// Sign-in, refresh, sign-out, registration, reset, e-mail codes and the account profile.
void registerAccountRoutes(httplib::Server &server, BackendState &state);

// Device authorization for clients that are not signed in: the code and token endpoints, the
// approval by user code from a signed-in account, and the verification page the client opens.
struct DeviceAuthOptions {
    std::string clientId;               // the only "client_id" the code and token endpoints accept
    std::vector<std::string> siteHosts; // hosts the verification page may name; the first by default
};
// The build's desktop client id and the site's production and beta hosts.
DeviceAuthOptions buildDeviceAuthOptions();
void registerDeviceAuthRoutes(httplib::Server &server, BackendState &state, const DeviceAuthOptions &options);
// Decides the pending code of a JSON body {"user_code", "action": "approve"|"deny"} as `approver`
// and writes the answer; the approval endpoint and the control endpoint share it.
void answerDeviceDecision(BackendState &state, std::int64_t approver, const httplib::Request &req,
                          httplib::Response &res);

// Test-only control endpoint (plain HTTP): health, e-mail codes, faults, peers, token expiry,
// location servers, and device codes decided as an account (the social providers' stand-in).
void registerControlRoutes(httplib::Server &server, BackendState &state, Faults &faults);

// Provisioning, devices, server lists and the security policy and pins, on the HTTPS listener.
void registerVpnRoutes(httplib::Server &server, BackendState &state, const VpnOptions &options);
// The same with the engine given instead of the wireguard-go of --wg-interface (tests).
void registerVpnRoutes(httplib::Server &server, BackendState &state, const VpnOptions &options,
                       std::shared_ptr<wireguard::UapiConnection> engine);

// What-is-my-IP (GET /ip, GET /json) and the captive-portal check (GET /generate_204). main()
// registers these on the HTTPS listener and on the optional plain --http-listen one;
// registerVpnRoutes does not.
void registerEgressRoutes(httplib::Server &server, const VpnOptions &options);

} // namespace velmor::local_backend
