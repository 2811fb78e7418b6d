#pragma once

#include <QCborMap>

#include <optional>

namespace velmor::wireguard_plugin {

// The kill-switch settings of the installed VPN profile, from the reply of getKillSwitchState.
struct KillSwitchState {
    // The profile blocks traffic whenever the tunnel is down; nullopt when the service does not say.
    std::optional<bool> lockdown;
    // True only when the reply says exactly true.
    bool settingsAvailable = false;

    // Throws ReplyFormatError when "lockdown" or "alwaysOn" is present and not a boolean.
    static KillSwitchState fromMap(const QCborMap &map);

    friend bool operator==(const KillSwitchState &, const KillSwitchState &) = default;
};

} // namespace velmor::wireguard_plugin
