#pragma once

// The dashboard over state holders that a test publishes into, with the commands it sends
// recorded.

#include "runtime/completer.h"
#include "runtime/state_holder.h"
#include "ui/dashboard/dashboard_model.h"

#include <QStringList>

#include <memory>
#include <utility>

namespace velmor::testing {

template<typename S>
class Published final : public runtime::StateHolder<S> {
public:
    Published() : runtime::StateHolder<S>(S{}) {}
    void publish(S state) { this->emit(std::move(state)); }
};

struct DashboardFakes {
    std::shared_ptr<Published<VpnUiState>> vpn = std::make_shared<Published<VpnUiState>>();
    std::shared_ptr<Published<ServersUiState>> servers = std::make_shared<Published<ServersUiState>>();
    std::shared_ptr<Published<WireGuardCubitState>> engine = std::make_shared<Published<WireGuardCubitState>>();
    ConnectivityState transport = ConnectivityState::wifi;
    std::function<void()> transportChanged;
    // "connect", "disconnect", "clearError", "retryVpnSetup", "reloadServers", "retryLocations",
    // "manageDevices", in order.
    QStringList commands;
    // How many holds on the statistics are taken and not yet ended.
    int statisticsHeld = 0;

    // When set, "reloadServers" runs as the catalogue's refresh does: with no locations held it
    // publishes loading with the error cleared, waits until the test calls endReload, publishes
    // the outcome and ends; the publications reach listeners on a later turn, after it ended.
    bool catalogueReload = false;
    std::shared_ptr<runtime::Completer<ServersUiState>> reloadInFlight;

    static runtime::Task<void> done() { co_return; }

    runtime::Task<void> reloadCatalogue() {
        const auto gate = std::make_shared<runtime::Completer<ServersUiState>>();
        reloadInFlight = gate;
        if (servers->state().servers.isEmpty()) {
            ServersUiState loading = servers->state();
            loading.loading = true;
            loading.errorMessage.reset();
            servers->publish(loading);
        }
        ServersUiState outcome = co_await gate->future();
        servers->publish(std::move(outcome));
    }
    void endReload(ServersUiState outcome) {
        if (const auto gate = std::exchange(reloadInFlight, nullptr)) {
            gate->complete(std::move(outcome));
        }
    }

    DashboardSources sources() {
        DashboardSources s;
        s.vpn = vpn;
        s.servers = servers;
        s.engine = engine;
        s.transport = [this] { return transport; };
        s.watchTransport = [this](std::function<void()> changed) {
            transportChanged = std::move(changed);
            return runtime::Subscription([this] { transportChanged = nullptr; });
        };
        s.connect = [this] {
            commands << QStringLiteral("connect");
            return done();
        };
        s.disconnect = [this] { commands << QStringLiteral("disconnect"); };
        s.clearError = [this] { commands << QStringLiteral("clearError"); };
        s.retryVpnSetup = [this] { commands << QStringLiteral("retryVpnSetup"); };
        s.reloadServers = [this] {
            commands << QStringLiteral("reloadServers");
            return catalogueReload ? reloadCatalogue() : done();
        };
        s.retryLocations = [this] {
            commands << QStringLiteral("retryLocations");
            return done();
        };
        s.manageDevices = [this](QWidget *) { commands << QStringLiteral("manageDevices"); };
        s.showStatistics = [this] {
            ++statisticsHeld;
            return runtime::Subscription([this] { --statisticsHeld; });
        };
        return s;
    }

    // A location chosen and the catalogue loaded: the dashboard shows.
    void ready(VpnConnectionStatus status = VpnConnectionStatus::disconnected) {
        VpnUiState state;
        state.serverName = QStringLiteral("Germany");
        state.selectedServerId = QStringLiteral("de-frankfurt");
        state.country = QStringLiteral("Germany");
        state.city = QStringLiteral("Frankfurt");
        state.countryCode = QStringLiteral("de");
        state.ping = 24;
        state.status = status;
        vpn->publish(state);
        ServersUiState catalogue;
        catalogue.servers = {std::make_shared<const VpnServer>(VpnServer{})};
        servers->publish(catalogue);
    }
};

} // namespace velmor::testing
