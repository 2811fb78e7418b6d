// The double-VPN guard: before a user's connect leaves the disconnected state, is this device's
// traffic already carried by our network or another VPN? Then the user is asked (or the answer
// remembered for this Wi-Fi network applies) before a tunnel starts.

#include "blocs/wire_guard/wire_guard_cubit.h"
#include "blocs/wire_guard/wire_guard_cubit_internal.h"

#include "config/settings.h"
#include "services/linux_connectivity_source.h"
#include "services/wire_guard/wireguard_adapter.h"
#include "util/log.h"
#include "wireguard_plugin_platform.h"

#include <algorithm>

namespace velmor {

using runtime::Task;
using namespace wire_guard_internal;

namespace {

const QString kGuardTag = QStringLiteral("DoubleVpnGuard");

std::optional<QString> nonEmpty(const std::optional<QString> &value) {
    if (!value) {
        return std::nullopt;
    }
    QString trimmed = value->trimmed();
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    return trimmed;
}

bool holds(const ConnectivityResults &results, ConnectivityResult kind) {
    return std::find(results.begin(), results.end(), kind) != results.end();
}

Task<ConnectivityResults> readTransports(std::shared_ptr<ConnectivitySource> source) {
    ConnectivityResults results = co_await source->check();
    co_return results;
}

} // namespace

Task<std::optional<QString>> WireGuardCubit::doubleVpnWifiName() {
    // Straight on the plug-in's method channel: the name is no tunnel change.
    try {
        std::optional<QString> name = co_await wireguard_plugin::WireguardPluginPlatform::instance().getCurrentSsid();
        if (!name) {
            co_return std::nullopt;
        }
        co_return QString(*name).remove(QLatin1Char('"'));
    } catch (...) {
        log::l(kTag,
               QStringLiteral("Failed to get current SSID: ") + runtime::describeException(std::current_exception()));
    }
    co_return std::nullopt;
}

Task<std::optional<WireGuardCubit::DoubleVpnNetwork>> WireGuardCubit::doubleVpnNetwork() {
    auto alive = liveness_.guard();
    if (!doubleVpnConnectivity_) {
        doubleVpnConnectivity_ = [source = connectivitySource_] { return readTransports(source); };
    }
    ConnectivityResults transports;
    try {
        transports = co_await doubleVpnConnectivity_();
    } catch (...) {
        log::l(kGuardTag, QStringLiteral("Network type unknown, skipping check: ") +
                              runtime::describeException(std::current_exception()));
        co_return std::nullopt;
    }
    if (!alive) {
        throwEngineGone();
    }
    DoubleVpnNetwork network;
    network.wifi = holds(transports, ConnectivityResult::wifi);
    network.ethernet = holds(transports, ConnectivityResult::ethernet);
    if (network.wifi) {
        network.ssid = nonEmpty(co_await doubleVpnWifiName());
    }
    co_return network;
}

Task<std::optional<WireGuardCubit::DoubleVpnEgress>> WireGuardCubit::doubleVpnEgress() {
    auto alive = liveness_.guard();
    // Another VPN of this machine carries the traffic (the service's route lookup), or the
    // backend sees the traffic leave through our network (a router of ours). Either doubt of
    // the first counts as no.
    bool otherVpn = false;
    if (adapter_) {
        try {
            otherVpn = co_await adapter_->isOtherVpnActive();
        } catch (...) {
            log::l(kGuardTag,
                   QStringLiteral("Other-VPN check failed: ") + runtime::describeException(std::current_exception()));
        }
        if (!alive) {
            throwEngineGone();
        }
    }
    const EgressCheckService check(plainHttpClients_, EgressCheckService::kTimeout, egressBaseUrl_);
    const std::optional<EgressResult> egress = co_await check.egress();
    if (!alive) {
        throwEngineGone();
    }
    const bool viaOurNetwork = egress && egress->egress;
    if (!viaOurNetwork && !otherVpn) {
        co_return std::nullopt;
    }
    DoubleVpnEgress found;
    if (viaOurNetwork) {
        found.label = egress->label.value_or(QString());
    }
    co_return found;
}

Task<WireGuardCubit::DoubleVpnDecision> WireGuardCubit::evaluateDoubleVpnGuard() {
    auto alive = liveness_.guard();
    const std::optional<DoubleVpnNetwork> first = co_await doubleVpnNetwork();
    if (!alive) {
        throwEngineGone();
    }
    // On cellular or unknown networks no check is made.
    if (!first || (!first->wifi && !first->ethernet)) {
        co_return DoubleVpnDecision{};
    }
    const std::optional<DoubleVpnEgress> egress = co_await doubleVpnEgress();
    if (!egress) {
        co_return DoubleVpnDecision{};
    }
    const std::optional<DoubleVpnNetwork> second = co_await doubleVpnNetwork();
    if (!alive) {
        throwEngineGone();
    }
    if (second != first || !sessionActive()) {
        log::l(kGuardTag, QStringLiteral("Network or session changed during the check"));
        co_return DoubleVpnDecision{};
    }
    // Only a Wi-Fi name keys a remembered answer; wired networks always ask.
    std::optional<RememberedDoubleVpnChoice> remembered;
    if (first->ssid) {
        remembered = settings_->getDoubleVpnChoice(*first->ssid);
    }
    if (remembered == RememberedDoubleVpnChoice::connectAnyway) {
        co_return DoubleVpnDecision{.hold = std::nullopt, .nested = true};
    }
    DoubleVpnHold hold;
    hold.kind =
        remembered == RememberedDoubleVpnChoice::stay ? DoubleVpnHold::Kind::rememberedStay : DoubleVpnHold::Kind::ask;
    hold.label = egress->label;
    hold.wifiName = first->ssid;
    co_return DoubleVpnDecision{.hold = hold, .nested = false};
}

Task<void> WireGuardCubit::resolveDoubleVpnPrompt(DoubleVpnChoice choice, bool remember) {
    auto alive = liveness_.guard();
    const std::optional<HeldPromptRequest> held = std::exchange(heldPromptRequest_, std::nullopt);
    if (!held || !ownsIntent(held->operation)) {
        co_return;
    }
    std::optional<RememberedDoubleVpnChoice> form;
    if (choice == DoubleVpnChoice::stay) {
        form = RememberedDoubleVpnChoice::stay;
    } else if (choice == DoubleVpnChoice::connectAnyway) {
        form = RememberedDoubleVpnChoice::connectAnyway;
    }
    if (remember && held->networkName && form) {
        co_await settings_->saveDoubleVpnChoice(*held->networkName, *form);
        if (!alive) {
            co_return;
        }
    }
    // Stay and bypass start nothing: the prompt already left the state disconnected.
    if (choice == DoubleVpnChoice::connectAnyway && ownsIntent(held->operation)) {
        nestedTunnel_ = true;
        co_await requestConnection(held->location, held->persistSelection);
    }
}

Task<void> WireGuardCubit::forgetDoubleVpnChoice(QString networkName) {
    co_await settings_->saveDoubleVpnChoice(std::move(networkName), std::nullopt);
}

} // namespace velmor
