#pragma once

#include "config/stores/secure_store.h"

namespace velmor {

// Secrets in the desktop keychain through QtKeychain (the Secret Service on Linux). There is
// never a plain-text fallback: without a keychain every call fails with a PlatformError.
// OtherError (D-Bus and daemon failures) is reported as kStorageError; every other failure
// carries the QtKeychain error's name as its code ("AccessDenied", "NoBackendAvailable", ...).
class KeychainSecureStore final : public SecureStore {
public:
    explicit KeychainSecureStore(QString service = QStringLiteral("VelmorVPN"));

    const QString &service() const { return service_; }

    runtime::Task<std::optional<QString>> read(QString key) override;
    runtime::Task<void> write(QString key, QString value) override;
    runtime::Task<void> remove(QString key) override;

    // Keychain jobs under way in this process (tests wait for them before moving virtual time).
    static int jobsInFlightInProcess();

private:
    QString service_;
};

} // namespace velmor
