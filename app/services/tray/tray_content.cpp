/*
 * Turns a connection status and the sign-in state into the texts and the single VPN action of the
 * tray menu.
 */
#include "services/tray/tray_content.h"

#include "l10n/app_localizations.h"

namespace velmor {

TrayContent TrayContent::forState(VpnConnectionStatus status, const AppLocalizations &texts, const QString &location,
                                  bool signedIn) {
    TrayContent content;
    content.status = status;
    content.openLabel = texts.trayOpen();
    content.quitLabel = texts.trayQuit();
    // Returns before the switch, so action and actionLabel stay empty, while status still holds
    // the value passed in.
    if (!signedIn) {
        content.statusText = texts.trayStatusSignedOut();
        content.tooltip = texts.trayTooltip(content.statusText);
        return content;
    }
    switch (status) {
    case VpnConnectionStatus::disconnected:
        content.statusText = texts.trayStatusDisconnected();
        content.action = TrayVpnAction::connect;
        break;
    case VpnConnectionStatus::connecting:
        content.statusText = texts.trayStatusConnecting();
        content.action = TrayVpnAction::disconnect;
        break;
    case VpnConnectionStatus::connected:
        content.statusText = texts.trayStatusConnected(location);
        content.action = TrayVpnAction::disconnect;
        break;
    case VpnConnectionStatus::disconnecting:
        content.statusText = texts.trayStatusDisconnecting();
        // Going down already offers to connect again, just as connecting offers to disconnect.
        content.action = TrayVpnAction::connect;
        break;
    }
    // Dereferences action unchecked, so each case of the switch has to set it, a newly added
    // status included.
    content.actionLabel = *content.action == TrayVpnAction::connect ? texts.trayConnect() : texts.trayDisconnect();
    content.tooltip = texts.trayTooltip(content.statusText);
    return content;
}

} // namespace velmor
