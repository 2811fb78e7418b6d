#include "runtime/sanitize.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

// The tunnel process is started by the VPN service with a socketpair and a TUN descriptor.
// Until it can run a tunnel it says so and exits, rather than pretend to be up.
int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // Every console line is cleaned of secrets: stderr may land in the persistent journal.
    velmor::runtime::log::installConsoleSanitizer();
    QCoreApplication::setApplicationName(QStringLiteral("velmorvpn-tunnel"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELMORVPN_VERSION));
    const auto args = QCoreApplication::arguments();
    QTextStream err(stderr);
    if (args.contains(QStringLiteral("--version"))) {
        QTextStream(stdout) << "velmorvpn-tunnel " << QCoreApplication::applicationVersion() << Qt::endl;
        return 0;
    }
    err << "velmorvpn-tunnel: this build cannot run a tunnel yet" << Qt::endl;
    return 69; // EX_UNAVAILABLE
}
