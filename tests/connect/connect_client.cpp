// Drives the connection engine headless in the lab's client namespace: signs in, connects to a
// location through the VPN service, prints every state, checks that traffic leaves through the
// tunnel, and disconnects.
//
// Usage: connect_client EMAIL PASSWORD LOCATION EGRESS-IP
// Exits 0 when the engine reached connected with traffic through the tunnel and came back to
// disconnected.
#include "lab_engine.h"

#include "services/wire_guard/readiness.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <iostream>

using namespace velmor;

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5) {
        std::cerr << "usage: connect_client EMAIL PASSWORD LOCATION EGRESS-IP\n";
        return 2;
    }
    const QString egressIp = args[4];
    try {
        lab::LabEngine engine(args[1], args[2], args[3]);
        WireGuardCubit &cubit = engine.cubit();

        QElapsedTimer timer;
        timer.start();
        engine.run(cubit.onConnectPressed());
        const qint64 connectMs = timer.elapsed();
        if (cubit.state().connectionState != VpnConnectionState::connected) {
            std::cerr << "FAIL: not connected: " << cubit.state().errorText().toStdString() << "\n";
            return 1;
        }
        std::cout << "connected in " << connectMs << " ms" << std::endl;

        const auto seen = testing::runToEnd(fetchPublicIp(makePlainHttpClient, publicIpServices()), lab::kReal);
        std::cout << "what-is-my-IP through the tunnel: " << seen.value_or(QStringLiteral("-")).toStdString()
                  << std::endl;
        if (seen != egressIp || cubit.state().myIp != egressIp) {
            std::cerr << "FAIL: expected the tunnel's egress address " << egressIp.toStdString() << "\n";
            return 1;
        }

        engine.run(cubit.onDisconnectPressed());
        if (cubit.state().connectionState != VpnConnectionState::disconnected) {
            std::cerr << "FAIL: not disconnected: " << cubit.state().errorText().toStdString() << "\n";
            return 1;
        }
        engine.close();
    } catch (...) {
        std::cerr << "FAIL: " << runtime::describeException(std::current_exception()).toStdString() << "\n";
        return 1;
    }
    std::cout << "PASS" << std::endl;
    return 0;
}
