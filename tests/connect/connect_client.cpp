// Drives the connection engine headless in the lab's client namespace: signs in, connects to a
// location through the VPN service, prints every state, checks that traffic leaves through the
// tunnel, and disconnects.
//
// Usage: connect_client EMAIL PASSWORD LOCATION EGRESS-IP
// Exits 0 when the engine reached connected with traffic through the tunnel and came back to
// disconnected.
#include "api/core/api.h"
#include "api/core/api_client.h"
#include "blocs/wire_guard/wire_guard_cubit.h"
#include "config/app_environment.h"
#include "config/settings.h"
#include "services/wire_guard/readiness.h"
#include "testing/test_driver.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <iostream>

using namespace velmor;

namespace {

const testing::DriveOptions kReal{.autoAdvance = false, .realLimit = std::chrono::seconds(120)};

void print(const WireGuardCubitState &state) {
    std::cout << "state: " << vpnConnectionStateText(state.connectionState).toStdString();
    if (!state.errorText().isEmpty()) {
        std::cout << " error=" << state.errorText().toStdString();
    }
    if (state.myIp) {
        std::cout << " ip=" << state.myIp->toStdString();
    }
    std::cout << std::endl;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5) {
        std::cerr << "usage: connect_client EMAIL PASSWORD LOCATION EGRESS-IP\n";
        return 2;
    }
    const QString location = args[3];
    const QString egressIp = args[4];
    try {
        AppEnvironment::select(AppEnvironment::production());
        auto api = std::make_shared<Api>();
        testing::runToEnd(api->settings()->saveSignInData(testing::runToEnd(api->signIn(args[1], args[2]), kReal)),
                          kReal);
        testing::runToEnd(api->settings()->saveLastSelectedVpnServer(location), kReal);

        auto cubit = std::make_unique<WireGuardCubit>(WireGuardCubit::Dependencies{.settings = api->settings(), .api = api});
        auto printing = cubit->listen(print);
        testing::runToEnd(cubit->deferredInitialize(), kReal);

        QElapsedTimer timer;
        timer.start();
        testing::runToEnd(cubit->onConnectPressed(), kReal);
        testing::flush(kReal);
        const qint64 connectMs = timer.elapsed();
        if (cubit->state().connectionState != VpnConnectionState::connected) {
            std::cerr << "FAIL: not connected: " << cubit->state().errorText().toStdString() << "\n";
            return 1;
        }
        std::cout << "connected in " << connectMs << " ms" << std::endl;

        const auto seen = testing::runToEnd(fetchPublicIp(makePlainHttpClient, publicIpServices()), kReal);
        std::cout << "what-is-my-IP through the tunnel: " << seen.value_or(QStringLiteral("-")).toStdString()
                  << std::endl;
        if (seen != egressIp || cubit->state().myIp != egressIp) {
            std::cerr << "FAIL: expected the tunnel's egress address " << egressIp.toStdString() << "\n";
            return 1;
        }

        testing::runToEnd(cubit->onDisconnectPressed(), kReal);
        testing::flush(kReal);
        if (cubit->state().connectionState != VpnConnectionState::disconnected) {
            std::cerr << "FAIL: not disconnected: " << cubit->state().errorText().toStdString() << "\n";
            return 1;
        }
        printing.cancel();
        cubit->close();
        cubit.reset();
        testing::runToEnd(Settings::drainWrites(), kReal);
        api->dispose();
        ApiClient::reset();
        testing::flush(kReal);
    } catch (...) {
        std::cerr << "FAIL: " << runtime::describeException(std::current_exception()).toStdString() << "\n";
        return 1;
    }
    std::cout << "PASS" << std::endl;
    return 0;
}
