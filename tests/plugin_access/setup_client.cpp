// Asks velmorvpn-service for the VPN profile through the plug-in client, as the onboarding does,
// and prints what setupTunnel ended with: "OK", or "ERROR <code> <message>". The refusal codes
// come from the plug-in client's own reading of this process's groups, so the caller's
// credentials (setpriv) and the namespace's group file decide them.
// Usage: setup_client SOCKET
#include "service_wireguard_plugin.h"
#include "testing/test_driver.h"

#include <QCoreApplication>
#include <QTextStream>

#include <chrono>
#include <exception>

using namespace velmor;

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    QTextStream out(stdout);
    if (args.size() != 2) {
        out << "usage: setup_client SOCKET\n";
        return 2;
    }
    // The product's options (the service's group, the check that the service runs as root); only
    // the socket is the lab's.
    auto options = wireguard_plugin::ServiceWireguardPlugin::defaultOptions();
    options.connection.socketPath = args[1];
    wireguard_plugin::ServiceWireguardPlugin plugin(options);
    testing::DriveOptions drive;
    drive.autoAdvance = false; // real I/O with the service
    drive.realLimit = std::chrono::seconds(30);
    try {
        testing::runToEnd(plugin.setupTunnel(QStringLiteral("example.velmorvpn.tunnel"), QStringLiteral("VelmorVPN")),
                          drive);
        out << "OK" << Qt::endl;
        return 0;
    } catch (const runtime::PlatformError &error) {
        out << "ERROR " << error.code() << ' ' << error.message().simplified() << Qt::endl;
    } catch (const std::exception &error) {
        out << "ERROR exception " << QString::fromUtf8(error.what()).simplified() << Qt::endl;
    }
    return 1;
}
