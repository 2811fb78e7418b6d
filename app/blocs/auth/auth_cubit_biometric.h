#pragma once

#include "runtime/async.h"
#include "runtime/state_holder.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QDBusConnection;

namespace velmor {

class AppLocalizations;

// Whether a fingerprint can be checked here at all.
enum class BiometricReadiness { ready, noReader, noEnrolledFinger };

// The codes of the platform errors a fingerprint check fails with.
namespace biometric_error {
inline constexpr const char *kCancelled = "UserCancelled";
inline constexpr const char *kNoReader = "NoReader";
inline constexpr const char *kNoEnrolledFinger = "NoEnrolledFinger";
inline constexpr const char *kTimedOut = "TimedOut";
} // namespace biometric_error

// A check that the person at the keyboard is the account's owner, by fingerprint.
class BiometricAuthenticator {
public:
    virtual ~BiometricAuthenticator() = default;

    virtual runtime::Task<BiometricReadiness> readiness() = 0;
    // True when a finger matched, false when it did not. Other endings are runtime::PlatformError
    // with a code of biometric_error or the platform's own.
    virtual runtime::Task<bool> authenticate(QString reason) = 0;
    // Ends a waiting authenticate early: it fails with biometric_error::kCancelled.
    virtual void cancel() = 0;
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

    // Claims the reader, waits for one verification to end and releases the reader again on
    // every way out. The reader's final status ("verify-match", "verify-no-match", ...) completes
    // `ended` and is the result; an error put into `ended` from outside (a cancel) ends the wait
    // early with that error. After kVerifyLimit it fails with biometric_error::kTimedOut.
    // fprintd's error answers are PlatformErrors named after them.
    virtual runtime::Task<QString> verify(QString device, QString user, runtime::Completer<QString> ended) = 0;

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

    runtime::Task<BiometricReadiness> readiness() override;
    runtime::Task<bool> authenticate(QString reason) override;
    void cancel() override;

    // The login name of the user running the program.
    static QString currentUser();

private:
    std::shared_ptr<FprintdBus> bus_;
    QString user_;
    // The end of the latest verification; a cancel completes it.
    std::optional<runtime::Completer<QString>> verifying_;
};

// How a fingerprint check through BiometricPrompt ended.
enum class BiometricOutcome {
    matched,
    ignored, // another check was already running, or none was asked for
    cancelled,
    noReader,
    noEnrolledFinger,
    noMatch,
    timedOut,
    failed,
};

struct BiometricResult {
    BiometricOutcome outcome = BiometricOutcome::ignored;
    // The platform error behind a failure, for the log.
    QString code;
    QString message;
};

struct BiometricPromptState {
    bool busy = false;
    // While the reader waits for a finger: the reason the prompt shows.
    std::optional<QString> waitingReason;
    bool operator==(const BiometricPromptState &) const = default;
};

// The fingerprint checks of one account session, one at a time: a check asked for while another
// runs is ignored. While the reader waits, the state names the reason to show; cancel() ends
// the wait (and fprintd's verification). Owned by a shared_ptr: a check keeps it alive.
class BiometricPrompt : public runtime::StateHolder<BiometricPromptState>,
                        public std::enable_shared_from_this<BiometricPrompt> {
public:
    explicit BiometricPrompt(std::shared_ptr<BiometricAuthenticator> authenticator);

    runtime::Task<BiometricResult> check(QString reason);
    void cancel();

private:
    std::shared_ptr<BiometricAuthenticator> authenticator_;
    bool cancelled_ = false;
};

// What to tell the person about a check that ended so; empty when there is nothing to say.
QString biometricFailureText(const AppLocalizations &texts, BiometricOutcome outcome);

} // namespace velmor
