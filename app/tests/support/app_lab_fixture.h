#pragma once

// The local backend in-process with a TLS listener the application's clients trust, and virtual
// time for the client side: what the account lab tests share.

#include "backend_fixture.h"
#include "routes.h"

#include "runtime/scheduler.h"
#include "support/fake_stores.h"
#include "support/real_io.h"
#include "testing/recording_reporter.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

#include <functional>
#include <memory>

namespace velmor::testing {

class AppLabFixture : public local_backend::testing::BackendFixture {
protected:
    using Routes = std::function<void(httplib::Server &server, local_backend::BackendState &state)>;

    // A TLS listener over the fixture's backend state that serves `routes`.
    explicit AppLabFixture(const Routes &routes) {
        auto tls = std::make_unique<httplib::SSLServer>(certificate.certFile.c_str(), certificate.keyFile.c_str());
        routes(*tls, state_);
        tlsServer = std::make_unique<local_backend::testing::RunningServer>(std::move(tls));
    }

    // Trusts the listener's certificate from now on (call from SetUp).
    void trustListener() {
        QFile pem(QString::fromStdString(certificate.certFile));
        ASSERT_TRUE(pem.open(QIODevice::ReadOnly));
        auto trusted = previousTls;
        trusted.addCaCertificate(QSslCertificate(pem.readAll()));
        QSslConfiguration::setDefaultConfiguration(trusted);
    }

    // The API base address of the listener.
    QString listenerApiBase() const {
        return QStringLiteral("https://127.0.0.1:%1/velmorvpnapi").arg(tlsServer->port());
    }

    // Lets abandoned work end (bounded: periodic timers never do), then trusts as before.
    void endVirtualTime() {
        for (int step = 0; step < 10000 && scheduler.advanceToNext(); ++step) {
        }
        flush();
        QSslConfiguration::setDefaultConfiguration(previousTls);
    }

    runtime::VirtualScheduler scheduler;
    runtime::ScopedScheduler installed{scheduler};
    RecordingReporter reporter;
    FakePreferenceStore prefs;
    FakeSecureStore memoryKeychain;
    local_backend::testing::ThrowawayCertificate certificate;
    std::unique_ptr<local_backend::testing::RunningServer> tlsServer;
    QSslConfiguration previousTls = QSslConfiguration::defaultConfiguration();
};

} // namespace velmor::testing
