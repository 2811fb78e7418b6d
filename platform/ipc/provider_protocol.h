#pragma once

// The link between the VPN service and one tunnel process: the socketpair the service hands the
// process at start, carrying the frames of frame.h (requests both ways, replies, events).
//
// Service → tunnel process (requests):
//   "startTunnel"  {options: map}         → null once started, or an error whose code is the
//                                           provider's error code as text (the start completion)
//   "stopTunnel"   {reason: int}          → null once the engine has stopped
//   "appMessage"   {data: bytes}          → bytes, or null for no answer (provider messages)
//   "sleep", "wake"                       → null
//   "killSwitchChanged" {value: bool}     → null; the kill switch of the running tunnel changed
//                                           without a restart (the firewall carries it)
// Tunnel process → service (requests):
//   "providerConfiguration"               → the saved profile: {providerConfiguration: map,
//                                           includeAllNetworks: bool, excludeLocalNetworks: bool,
//                                           onDemand: bool, location: text?} (re-read on demand),
//                                           or the error kProfileMissingCode when there is none;
//                                           any other error means the profile could not be read
//   "setTunnelNetworkSettings" {settings: map | null}
//                                         → null once applied; null settings remove them. The map:
//                                           {tunnelRemoteAddress: text, mtu: int?,
//                                            ipv4: {addresses: [cidr], includedRoutes: [cidr],
//                                                   excludedRoutes: [cidr]}?,
//                                            ipv6: {same}?,
//                                            dns: {servers: [text], matchDomains: [text]}?}
//   "setReasserting" {value: bool}        → null
//   "cancelTunnel" {error: {code, message}?} → null; the service then stops the process
// Tunnel process → service (events):
//   "state"         {state: text, …}      on every change: "connecting", "up", "blocked",
//                                           "lifted", "down"
//   "networkChange" {type, interface, timestamp}  forwarded to clients as kNetworkChangesEvent

namespace velmor::ipc::provider {

// Requests the service sends.
inline constexpr const char *kStartTunnel = "startTunnel";
inline constexpr const char *kStopTunnel = "stopTunnel";
inline constexpr const char *kAppMessage = "appMessage";
inline constexpr const char *kSleep = "sleep";
inline constexpr const char *kWake = "wake";
inline constexpr const char *kKillSwitchChanged = "killSwitchChanged";

// Requests the tunnel process sends.
inline constexpr const char *kProviderConfiguration = "providerConfiguration";
inline constexpr const char *kSetTunnelNetworkSettings = "setTunnelNetworkSettings";
inline constexpr const char *kSetReasserting = "setReasserting";
inline constexpr const char *kCancelTunnel = "cancelTunnel";

// The error code of "providerConfiguration" when no profile is saved.
inline constexpr const char *kProfileMissingCode = "vpn_profile_missing";

// Events the tunnel process pushes.
inline constexpr const char *kStateEvent = "state";
inline constexpr const char *kNetworkChangeEvent = "networkChange";

// Values of the "state" event.
inline constexpr const char *kStateConnecting = "connecting";
inline constexpr const char *kStateUp = "up";
inline constexpr const char *kStateBlocked = "blocked";
inline constexpr const char *kStateLifted = "lifted";
inline constexpr const char *kStateDown = "down";

// The tunnel process's fixed argv: velmorvpn-tunnel --control-fd 3 --tun-fd 4 --interface <name>
// --shared-dir <dir> --state-dir <dir> --fwmark <mark> --wireguard-go <path>. The fds are dup2'ed
// to these numbers.
inline constexpr int kControlFd = 3;
inline constexpr int kTunFd = 4;

} // namespace velmor::ipc::provider
