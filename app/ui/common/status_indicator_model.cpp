/*
 * Turns the view model's connection state and the network transport into a StatusIndicatorState,
 * then derives from that snapshot the line, the subtitle and the two lights. The choosing
 * functions depend on nothing but the snapshot, so the order of their tests settles what wins when
 * several flags are set. LiveStatusIndicatorModel listens to the view model and publishes a fresh
 * snapshot when a watched field changes, reading the transport just then. The ping colour and the
 * connected-time text stand apart and share no state with the rest.
 */
#include "ui/common/status_indicator_model.h"

#include <QDateTime>

namespace velmor {

StatusIndicatorState StatusIndicatorState::forState(const VpnUiState &state, ConnectivityState transport, bool dark) {
    const bool hasNetwork = transport == ConnectivityState::wifi || transport == ConnectivityState::mobile ||
                            transport == ConnectivityState::ethernet;
    // An empty address counts as unknown, so it can't make internetKnownGood true by itself.
    const bool publicIpKnown = state.publicIp && !state.publicIp->isEmpty();
    return {
        .status = state.status,
        .dark = dark,
        .internetKnownGood = publicIpKnown || hasNetwork,
        .hasNetwork = hasNetwork,
        .reconnecting = state.isReconnecting,
        .blocking = state.killSwitchBlocking,
        .offline = transport == ConnectivityState::none,
        // The view model's "not protected" is the engine's server-unreachable flag.
        .serverUnreachable = state.notProtected,
    };
}

bool StatusIndicatorState::lineDiffersFrom(const StatusIndicatorState &other) const {
    // These are the three fields statusLine reads, so a field it starts to use must be compared
    // here too. A change of offline alone can alter the subtitle but leaves the line as it is.
    return status != other.status || reconnecting != other.reconnecting || blocking != other.blocking;
}

StatusLine statusLine(const StatusIndicatorState &s) {
    switch (s.status) {
    case VpnConnectionStatus::disconnected:
        return {s.blocking ? &AppLocalizations::statusInternetBlocked : &AppLocalizations::statusNotProtected,
                ColorRole::notProtected};
    case VpnConnectionStatus::connecting:
        return {s.reconnecting ? &AppLocalizations::statusReconnecting : &AppLocalizations::homeConnectingStatus,
                ColorRole::inProgress};
    case VpnConnectionStatus::connected:
        // Reconnecting outranks connected: the line goes back to in progress although the status
        // hasn't moved.
        return s.reconnecting ? StatusLine{&AppLocalizations::statusReconnecting, ColorRole::inProgress}
                              : StatusLine{&AppLocalizations::statusProtected, ColorRole::protectedState};
    case VpnConnectionStatus::disconnecting:
        break;
    }
    return {&AppLocalizations::homeDisconnectingStatus, ColorRole::inProgress};
}

std::optional<StatusSubtitle> statusSubtitle(const StatusIndicatorState &s) {
    // The first match wins. With reconnecting, offline and connecting all set, the text about
    // waiting for the network is chosen before the one about blocked internet.
    if (s.blocking) {
        return std::nullopt;
    }
    if (s.serverUnreachable && s.status == VpnConnectionStatus::disconnected) {
        return StatusSubtitle{&AppLocalizations::statusServerUnreachable, true};
    }
    if (s.reconnecting && s.offline) {
        return StatusSubtitle{&AppLocalizations::statusWaitingForNetwork};
    }
    if (s.reconnecting && s.status == VpnConnectionStatus::connecting) {
        return StatusSubtitle{&AppLocalizations::statusInternetBlocked};
    }
    // Reconnecting while connected and offline has already returned above, so the text about
    // switching networks means that the transport was not none.
    if (s.status == VpnConnectionStatus::connected) {
        return StatusSubtitle{s.reconnecting ? &AppLocalizations::statusSwitchingNetworks
                                             : &AppLocalizations::statusIpHidden};
    }
    return StatusSubtitle{&AppLocalizations::statusIpExposed};
}

namespace {
StatusLight light(ColorRole role) {
    return {role, role == ColorRole::protectedState || role == ColorRole::inProgress};
}
} // namespace

StatusLight internetLight(const StatusIndicatorState &s) {
    if (s.status != VpnConnectionStatus::connected) {
        // Blocking comes before the transport: with Wi-Fi up and the kill switch blocking, the
        // light is notProtected.
        if (s.blocking) {
            return light(ColorRole::notProtected);
        }
        return light(s.hasNetwork ? ColorRole::protectedState : ColorRole::inactive);
    }
    // Once connected, a missing transport no longer turns the light inactive. A known address is
    // enough for protectedState, and with neither the light is inProgress.
    return light(s.internetKnownGood ? ColorRole::protectedState : ColorRole::inProgress);
}

StatusLight vpnLight(const StatusIndicatorState &s) {
    // Tested before the status, so a reconnect shows in progress even while the status is
    // disconnected.
    if (s.reconnecting) {
        return light(ColorRole::inProgress);
    }
    switch (s.status) {
    case VpnConnectionStatus::connected:
        return light(ColorRole::protectedState);
    case VpnConnectionStatus::connecting:
    case VpnConnectionStatus::disconnecting:
        return light(ColorRole::inProgress);
    case VpnConnectionStatus::disconnected:
        break;
    }
    return light(ColorRole::notProtected);
}

ColorRole locationPingRole(qint64 pingMs) {
    if (pingMs < 40) {
        return ColorRole::protectedState;
    }
    return pingMs < 100 ? ColorRole::inProgress : ColorRole::notProtected;
}

// The base class is built before the members, so transport() is called here while the parameter
// still holds the reader; the move into transport_ comes after.
LiveStatusIndicatorModel::LiveStatusIndicatorModel(runtime::StateHolder<VpnUiState> &vpn, TransportReader transport,
                                                   bool dark)
    : StateHolder(StatusIndicatorState::forState(vpn.state(), transport(), dark)),
      transport_(std::move(transport)),
      dark_(dark),
      last_(vpn.state()) {
    // Listening starts last because follow() uses last_, transport_ and dark_. As the last member,
    // subscription_ is also destroyed before them.
    subscription_ = vpn.listen([this](const VpnUiState &next) { follow(next); });
}

// These are the VpnUiState fields forState reads. A field added there belongs here as well, or a
// change in it alone would not be published.
bool LiveStatusIndicatorModel::rebuildsOn(const VpnUiState &previous, const VpnUiState &next) {
    return previous.status != next.status || previous.publicIp != next.publicIp ||
           previous.isReconnecting != next.isReconnecting || previous.killSwitchBlocking != next.killSwitchBlocking ||
           previous.notProtected != next.notProtected;
}

void LiveStatusIndicatorModel::follow(const VpnUiState &next) {
    const bool rebuild = rebuildsOn(last_, next);
    // Stored even without a rebuild, so the next state is compared with its direct predecessor.
    last_ = next;
    if (rebuild) {
        emit(StatusIndicatorState::forState(next, transport_(), dark_));
    }
}

QString formatConnectedDuration(std::chrono::milliseconds elapsed) {
    // Whole seconds toward zero, then hours, minutes and seconds each keeping the sign.
    const qint64 total = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    // 7325 s gives 2 h, then 125 / 60 = 2 m, then 5 s. Division and remainder cut toward zero, so
    // -90 s becomes "-1m -30s".
    const qint64 h = total / 3600;
    const qint64 m = (total % 3600) / 60;
    const qint64 s = total % 60;
    if (h == 0 && m == 0) {
        return QStringLiteral("%1s").arg(s);
    }
    if (h != 0) {
        return QStringLiteral("%1h %2m %3s").arg(h).arg(m).arg(s);
    }
    return QStringLiteral("%1m %2s").arg(m).arg(s);
}

QString connectedTimeText(const std::optional<QString> &connectedSince, runtime::WallTime now) {
    if (!connectedSince) {
        return QStringLiteral("-");
    }
    // The engine writes local time as "yyyy-MM-dd HH:mm:ss.zzz"; ISO 8601 with a "T" and an
    // offset reads too.
    QString text = connectedSince->trimmed();
    // Index 10 is the place right after a ten-character date. The size test comes first because
    // at() needs a valid index.
    if (text.size() > 10 && text.at(10) == QLatin1Char(' ')) {
        text[10] = QLatin1Char('T');
    }
    const QDateTime start = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!start.isValid()) {
        return QStringLiteral("-");
    }
    const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    // Both sides count milliseconds from the UTC epoch, so a local start and one with an offset
    // subtract alike.
    return formatConnectedDuration(nowMs - std::chrono::milliseconds(start.toMSecsSinceEpoch()));
}

} // namespace velmor
