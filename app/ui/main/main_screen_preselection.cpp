/*
 * A rule without state or side effects: it turns the lists, the engine's state and the user's flag
 * into one step, which the caller carries out.
 */
#include "ui/main/main_screen_preselection.h"

namespace velmor {

Preselection choosePreselection(const ServersUiState &servers, const WireGuardCubitState &engine, bool userSelected) {
    if (!servers.quickConnectServers.isEmpty()) {
        if (engine.connectionState == VpnConnectionState::connected ||
            engine.connectionState == VpnConnectionState::connecting) {
            return {};
        }
        if (userSelected && engine.selectedServerLocName) {
            return {.settle = true};
        }
        return {.select = servers.quickConnectServers.first()->id, .settle = true};
    }
    if (!servers.servers.isEmpty() && !engine.selectedServerLocName) {
        // Not settled, since quick-connect rows may still come and replace it.
        return {.select = servers.servers.first()->id};
    }
    return {};
}

} // namespace velmor
