/*
 * Tests the backend address in a fixed order and throws at the first failure, so the certificate
 * pins are examined only for an address that passed the text tests. Both messages name the build
 * setting and show a sample command with the production address filled in.
 */
#include "shell/security_checks.h"

#include "api/core/certificate_pinning.h"
#include "config/app_environment.h"
#include "runtime/errors.h"

#include <QStringList>

namespace velmor {

namespace {

// The build setting and an example of it.
QString howToSet() {
    return QStringLiteral("cmake -DBACKEND_BASE_URL=<address>\n  cmake -DBACKEND_BASE_URL=%1 ...")
        .arg(AppEnvironment::production().apiBaseUrl());
}

} // namespace

void SecurityChecks::validateSecurityConfig(const QString &url) {
    const QString banner = QStringLiteral(u"\U0001F6A8 CONFIGURATION ERROR \U0001F6A8");
    if (url.isEmpty()) {
        // The empty items of the list become blank lines once it is joined with newlines.
        throw runtime::StateError(
            QStringList{banner, QString(), QStringLiteral("Production build detected with EMPTY backend URL."),
                        QString(), QStringLiteral("Required: Set BACKEND_BASE_URL via ") + howToSet(), QString(),
                        QStringLiteral("The app cannot function without a valid API endpoint.")}
                .join(QLatin1Char('\n')));
    }
    for (const char *loopback : {"localhost", "127.0.0.1", "10.0.2.2", "0.0.0.0"}) {
        if (url.contains(QLatin1String(loopback), Qt::CaseSensitive)) {
            throw runtime::StateError(QStringList{
                banner, QString(), QStringLiteral("Production build detected with LOCALHOST backend URL:"),
                QStringLiteral("  ") + url, QString(), QStringLiteral("This will not work on real devices."), QString(),
                QStringLiteral("Required: Set BACKEND_BASE_URL to production URL via ") + howToSet()}
                                          .join(QLatin1Char('\n')));
        }
    }
    CertificatePinning::validateConfiguration();
}

} // namespace velmor
