#pragma once

#include "core/viewmodels/vpn_viewmodel.h"
#include "runtime/scheduler.h"
#include "runtime/state_holder.h"
#include "services/connectivity_service.h"
#include "ui/common/color_roles.h"

#include <QString>

#include <functional>
#include <optional>

namespace velmor {

// What the status indicator shows, taken from the connection's display state and the network.
struct StatusIndicatorState {
    VpnConnectionStatus status = VpnConnectionStatus::disconnected;
    bool dark = false;
    // The public address is known, or the device has a Wi-Fi, mobile or wired transport.
    bool internetKnownGood = false;
    bool hasNetwork = false; // the transport is Wi-Fi, mobile or wired
    bool reconnecting = false;
    bool blocking = false; // the kill switch is blocking traffic
    bool offline = false;  // no transport at all
    bool serverUnreachable = false;

    // From the view model's state and the network transport of the moment (a VPN, another or an
    // unknown transport is no network; none is offline).
    static StatusIndicatorState forState(const VpnUiState &state, ConnectivityState transport, bool dark);

    // Whether the status line changes (and fades over) from `other` to this one.
    bool lineDiffersFrom(const StatusIndicatorState &other) const;

    friend bool operator==(const StatusIndicatorState &, const StatusIndicatorState &) = default;
};

struct StatusLine {
    CatalogueText text;
    ColorRole role;
};

struct StatusSubtitle {
    CatalogueText text;
    bool semiBold = false;
};

// One light of the light bar; green and amber lights glow.
struct StatusLight {
    ColorRole role;
    bool glow = false;

    friend bool operator==(const StatusLight &, const StatusLight &) = default;
};

StatusLine statusLine(const StatusIndicatorState &state);
// None while the kill switch blocks: the line says it all.
std::optional<StatusSubtitle> statusSubtitle(const StatusIndicatorState &state);
StatusLight internetLight(const StatusIndicatorState &state);
StatusLight vpnLight(const StatusIndicatorState &state);

// The colour of the location card's ping badge: below 40 ms connected, to 99 in progress,
// from 100 not protected.
ColorRole locationPingRole(qint64 pingMs);

// The indicator that follows the view model by itself: it publishes a new state when the
// connection's status, public address, reconnecting, blocking or server-unreachable flag
// changes, reading the network transport at that moment.
class LiveStatusIndicatorModel : public runtime::StateHolder<StatusIndicatorState> {
public:
    using TransportReader = std::function<ConnectivityState()>;

    LiveStatusIndicatorModel(runtime::StateHolder<VpnUiState> &vpn, TransportReader transport, bool dark);

    // Whether the indicator rebuilds from `previous` to `next`.
    static bool rebuildsOn(const VpnUiState &previous, const VpnUiState &next);

private:
    void follow(const VpnUiState &next);

    TransportReader transport_;
    bool dark_;
    VpnUiState last_;
    runtime::Subscription subscription_;
};

// The elapsed time of a connection as the connected-time display writes it: "9s", "2m 7s",
// "1h 0m 5s"; each part cut toward zero, so a start in the future reads "-30s".
QString formatConnectedDuration(std::chrono::milliseconds elapsed);

// The connected-time text at `now` for the start time the view model carries; "-" while there
// is none or it does not read as a date and time.
QString connectedTimeText(const std::optional<QString> &connectedSince, runtime::WallTime now);

} // namespace velmor
