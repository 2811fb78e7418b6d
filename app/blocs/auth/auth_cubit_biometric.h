#pragma once

#include "runtime/async.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QDBusConnection;

namespace velmor {

// A check that the person at the keyboard is the account's owner, by fingerprint.
class BiometricAuthenticator {
public:
    virtual ~BiometricAuthenticator() = default;

    // Whether a reader is present and a finger of this user is enrolled.
    virtual runtime::Task<bool> isAvailable() = 0;
    // True when a finger matched. Failures are runtime::PlatformError; a prompt the person
    // cancelled has the code "UserCancelled".
    virtual runtime::Task<bool> authenticate(QString reason) = 0;
};

// The calls of fprintd's D-Bus API that the check needs; a fake stands in for it in tests.
class FprintdBus {
public:
    virtual ~FprintdBus() = default;

    // The object path of the default reader; none when the service or a reader is missing.
    virtual runtime::Task<std::optional<QString>> defaultDevice() = 0;
    virtual runtime::Task<QStringList> enrolledFingers(QString device, QString user) = 0;
    // A verification nobody finishes ends after this (the reader is claimed meanwhile).
    static constexpr runtime::Duration kVerifyLimit{30000};

    // Claims the reader, waits for one verification to end (at most kVerifyLimit; then it fails
    // with the code "TimedOut") and releases the reader again on every way out. Gives fprintd's
    // final status ("verify-match", "verify-no-match", ...).
    virtual runtime::Task<QString> verify(QString device, QString user) = 0;

    // The system bus, where fprintd lives when it is installed.
    static std::shared_ptr<FprintdBus> system();
    // fprintd on another bus (tests run a stand-in on a private session bus).
    static std::shared_ptr<FprintdBus> on(const QDBusConnection &bus);
};

// Fingerprint checks through fprintd. Without fprintd (or without a reader or an enrolled
// finger) the check is unavailable and never succeeds.
class FprintdBiometricAuthenticator final : public BiometricAuthenticator {
public:
    explicit FprintdBiometricAuthenticator(std::shared_ptr<FprintdBus> bus = FprintdBus::system(),
                                           QString user = currentUser());

    runtime::Task<bool> isAvailable() override;
    runtime::Task<bool> authenticate(QString reason) override;

    // The login name of the user running the program.
    static QString currentUser();

private:
    std::shared_ptr<FprintdBus> bus_;
    QString user_;
};

} // namespace velmor
