#include "runtime/sanitize.h"

#include <QCoreApplication>
#include <QTextStream>

// Until the service can manage tunnels it says so and exits, rather than pretend to serve.
int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // Every console line is cleaned of secrets: stderr may land in the persistent journal.
    velmor::runtime::log::installConsoleSanitizer();
    QCoreApplication::setApplicationName(QStringLiteral("velmorvpn-service"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELMORVPN_VERSION));
    const auto args = QCoreApplication::arguments();
    if (args.contains(QStringLiteral("--version"))) {
        QTextStream(stdout) << "velmorvpn-service " << QCoreApplication::applicationVersion() << Qt::endl;
        return 0;
    }
    QTextStream(stderr) << "velmorvpn-service: this build cannot manage tunnels yet" << Qt::endl;
    return 69; // EX_UNAVAILABLE
}
