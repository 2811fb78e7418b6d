#pragma once

#include "core/viewmodels/vpn_viewmodel.h"

#include <QString>

#include <optional>

namespace velmor {

class AppLocalizations;

// What the tray menu's action entry does.
enum class TrayVpnAction { connect, disconnect };

// The content of the tray icon's menu and tooltip. Compared by value over every field.
struct TrayContent {
    VpnConnectionStatus status = VpnConnectionStatus::disconnected;
    // The menu's first line, shown disabled.
    QString statusText;
    QString tooltip;
    // None while signed out; the action entry is then left out.
    std::optional<TrayVpnAction> action;
    std::optional<QString> actionLabel;
    QString openLabel;
    QString quitLabel;

    // The content for a connection status in the catalogue's language. `location` names the
    // connected place; a signed-out user gets no action entry.
    static TrayContent forState(VpnConnectionStatus status, const AppLocalizations &texts, const QString &location,
                                bool signedIn);

    friend bool operator==(const TrayContent &, const TrayContent &) = default;
};

} // namespace velmor
