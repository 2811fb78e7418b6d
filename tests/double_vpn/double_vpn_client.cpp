// The double-VPN guard in the lab: signs in, starts the engine, prints the service's answer
// ("OTHER_VPN true|false"), presses connect and prints where the engine stopped ("RESULT <state>
// prompt=ask|remembered-stay|none"); a connected engine is disconnected again before it exits.
// Usage: double_vpn_client EMAIL PASSWORD LOCATION
#include "lab_engine.h"

#include "wireguard_plugin.h"

#include <QCoreApplication>

#include <iostream>

using namespace velmor;

namespace {

std::string promptText(const WireGuardCubitState &state) {
    if (!state.doubleVpnPrompt) {
        return "none";
    }
    return state.doubleVpnPrompt->value().kind == DoubleVpnHold::Kind::ask ? "ask" : "remembered-stay";
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        std::cerr << "usage: double_vpn_client EMAIL PASSWORD LOCATION\n";
        return 2;
    }
    try {
        lab::LabEngine engine(args[1], args[2], args[3]);
        const bool otherVpn = testing::runToEnd(wireguard_plugin::WireguardPlugin{}.isOtherVpnActive(), lab::kReal);
        std::cout << "OTHER_VPN " << (otherVpn ? "true" : "false") << std::endl;
        WireGuardCubit &cubit = engine.cubit();
        engine.run(cubit.onConnectPressed());
        const WireGuardCubitState &state = cubit.state();
        std::cout << "RESULT " << lab::stateText(state) << " prompt=" << promptText(state) << std::endl;
        if (state.connectionState == VpnConnectionState::connected) {
            engine.run(cubit.onDisconnectPressed());
        }
        engine.close();
        return 0;
    } catch (...) {
        std::cerr << "FAIL: " << runtime::describeException(std::current_exception()).toStdString() << "\n";
        return 1;
    }
}
