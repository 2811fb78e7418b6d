/*
 * Runs fingerprint checks against fprintd over D-Bus and turns their endings into outcomes a
 * screen can show. A check passes from BiometricPrompt through the authenticator to the bus class,
 * which claims the reader, waits for the final status signal and releases the reader again.
 * Authenticator and bus class share one Completer per verification: the status signal completes it
 * with a result, a cancel with an error, and the wait ends on either. Failures travel back up as
 * PlatformError codes, which the prompt maps to a BiometricOutcome.
 */
#include "blocs/auth/auth_cubit_biometric.h"

#include "l10n/app_localizations.h"
#include "runtime/async.h"
#include "runtime/completer.h"
#include "runtime/errors.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QObject>

#include <pwd.h>
#include <unistd.h>

namespace velmor {

using runtime::PlatformError;
using runtime::Task;

namespace {

const QString kService = QStringLiteral("net.reactivated.Fprint");
const QString kManagerPath = QStringLiteral("/net/reactivated/Fprint/Manager");
const QString kManagerInterface = QStringLiteral("net.reactivated.Fprint.Manager");
const QString kDeviceInterface = QStringLiteral("net.reactivated.Fprint.Device");
const QString kNoEnrolledPrints = QStringLiteral("net.reactivated.Fprint.Error.NoEnrolledPrints");
// Bounds the answer to one D-Bus call, in milliseconds. The wait for a finger is not such a call:
// it ends by signal and has its own limit, kVerifyLimit.
constexpr int kCallTimeoutMs = 10000;

// A method call that never blocks the event loop; an error answer becomes a PlatformError
// named after the D-Bus error.
Task<QDBusMessage> callFprintd(QDBusConnection bus, QString path, QString interface, QString method,
                               QVariantList arguments = {}) {
    QDBusMessage message = QDBusMessage::createMethodCall(kService, path, interface, method);
    message.setArguments(arguments);
    runtime::Completer<QDBusMessage> answered;
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, kCallTimeoutMs));
    // The lambda holds a copy of the completer that shares its state with the one awaited below.
    // The watcher is deleted later, not at once, because it is still emitting this signal.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [answered, watcher]() mutable {
        answered.complete(watcher->reply());
        watcher->deleteLater();
    });
    const QDBusMessage reply = co_await answered.future();
    if (reply.type() == QDBusMessage::ErrorMessage) {
        throw PlatformError(reply.errorName(), reply.errorMessage());
    }
    co_return reply;
}

} // namespace

// Receives the reader's VerifyStatus signals until one says the verification is over.
class FprintdStatusReceiver : public QObject {
    Q_OBJECT
public:
    explicit FprintdStatusReceiver(runtime::Completer<QString> finished) : finished(std::move(finished)) {}
    runtime::Completer<QString> finished;

public Q_SLOTS:
    // Statuses with done unset are interim reports and leave the wait running; the final one
    // carries the result.
    void onVerifyStatus(const QString &result, bool done) {
        if (done) {
            finished.complete(result);
        }
    }
};

namespace {

// Outside the coroutine: GCC 12 cannot keep a string literal in a coroutine frame.
const char *const kVerifySlot = SLOT(onVerifyStatus(QString, bool));

// Wraps the future in a Task, the form in which verify hands it to withTimeout.
Task<QString> finishedResult(runtime::Future<QString> finished) {
    co_return co_await finished;
}

// The two queries answer a PlatformError with an empty value, while verify lets errors through,
// because its caller has to tell the endings apart.
class SystemFprintdBus final : public FprintdBus {
public:
    explicit SystemFprintdBus(QDBusConnection bus) : bus_(std::move(bus)) {}

    Task<std::optional<QString>> defaultDevice() override {
        // Copied into the coroutine frame, so nothing after a wait reads this object's members.
        QDBusConnection bus = bus_;
        if (!bus.isConnected()) {
            co_return std::nullopt;
        }
        try {
            const QDBusMessage reply =
                co_await callFprintd(bus, kManagerPath, kManagerInterface, QStringLiteral("GetDefaultDevice"));
            // A reply without arguments yields a default QVariant here, so its path is empty and
            // counts as no device.
            const QString path = reply.arguments().value(0).value<QDBusObjectPath>().path();
            if (path.isEmpty()) {
                co_return std::nullopt;
            }
            co_return path;
        } catch (const PlatformError &) {
            // Not installed, not activatable, or no reader.
        }
        co_return std::nullopt;
    }

    Task<QStringList> enrolledFingers(QString device, QString user) override {
        try {
            // Arguments as locals: GCC 12 fails on an initializer list inside a co_await.
            const QVariantList arguments{user};
            const QDBusMessage reply =
                co_await callFprintd(bus_, device, kDeviceInterface, QStringLiteral("ListEnrolledFingers"), arguments);
            co_return reply.arguments().value(0).toStringList();
        } catch (const PlatformError &) {
            // NoEnrolledPrints, among others.
        }
        co_return QStringList();
    }

    Task<QString> verify(QString device, QString user, runtime::Completer<QString> ended) override {
        QDBusConnection bus = bus_;
        FprintdStatusReceiver receiver(ended);
        // Connected before VerifyStart is sent, so that a status arriving right after the start is
        // not missed.
        bus.connect(kService, device, kDeviceInterface, QStringLiteral("VerifyStatus"), &receiver, kVerifySlot);
        const QVariantList claimArguments{user};
        // Lets fprintd compare with whichever enrolled finger is presented instead of one named
        // finger.
        const QVariantList verifyArguments{QStringLiteral("any")};
        // Failures are stored, not handled in the catch blocks, because C++ forbids co_await
        // inside a handler and the clean-up below has to wait for replies.
        std::exception_ptr failure;
        QString result;
        // Both flags are set after the matching call has succeeded, so the clean-up undoes just
        // what took effect. If Claim is refused, neither VerifyStop nor Release is sent; if
        // VerifyStart fails, Release alone is.
        bool claimed = false;
        bool started = false;
        try {
            co_await callFprintd(bus, device, kDeviceInterface, QStringLiteral("Claim"), claimArguments);
            claimed = true;
            co_await callFprintd(bus, device, kDeviceInterface, QStringLiteral("VerifyStart"), verifyArguments);
            started = true;
            // Nobody may touch the reader at all: the claim must not outlast the prompt.
            result = co_await runtime::withTimeout(finishedResult(receiver.finished.future()), kVerifyLimit);
        } catch (const runtime::TimeoutError &) {
            failure = std::make_exception_ptr(PlatformError(QString::fromLatin1(biometric_error::kTimedOut),
                                                            QStringLiteral("No finger was checked in time")));
        } catch (...) {
            // Takes fprintd's error answers and also the error a cancel puts into the completer,
            // which the wait above rethrows.
            failure = std::current_exception();
        }
        // A failed stop or release does not change what the check found; the reader is released
        // when our connection goes, at the latest.
        if (started) {
            // Stopped before the release, the reverse of the order in which the two were begun.
            try {
                co_await callFprintd(bus, device, kDeviceInterface, QStringLiteral("VerifyStop"));
            } catch (...) {
            }
        }
        if (claimed) {
            try {
                co_await callFprintd(bus, device, kDeviceInterface, QStringLiteral("Release"));
            } catch (...) {
            }
        }
        // The receiver lives in this coroutine's frame, so its slot is unhooked before the frame
        // goes.
        bus.disconnect(kService, device, kDeviceInterface, QStringLiteral("VerifyStatus"), &receiver, kVerifySlot);
        // Whatever still waits for the end (after a time-out) learns of it now.
        ended.completeError(failure ? failure : std::make_exception_ptr(runtime::BrokenPromiseError()));
        // Rethrown last, so the caller hears of the failure once stop and release have been tried.
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return result;
    }

private:
    QDBusConnection bus_;
};

} // namespace

std::shared_ptr<FprintdBus> FprintdBus::system() {
    return on(QDBusConnection::systemBus());
}

std::shared_ptr<FprintdBus> FprintdBus::on(const QDBusConnection &bus) {
    return std::make_shared<SystemFprintdBus>(bus);
}

FprintdBiometricAuthenticator::FprintdBiometricAuthenticator(std::shared_ptr<FprintdBus> bus, QString user)
    : bus_(std::move(bus)),
      user_(std::move(user)) {}

// Looks up the real user id in the password database and copies the name at once, as getpwuid
// returns a static buffer. Without an entry the name is empty, which readiness reports as
// noReader.
QString FprintdBiometricAuthenticator::currentUser() {
    if (const passwd *entry = getpwuid(getuid()); entry && entry->pw_name) {
        return QString::fromLocal8Bit(entry->pw_name);
    }
    return QString();
}

// Asks for the device first and for its enrolled fingers second. The locals keep the bus and the
// user name usable across the waits.
Task<BiometricReadiness> FprintdBiometricAuthenticator::readiness() {
    const std::shared_ptr<FprintdBus> bus = bus_;
    const QString user = user_;
    try {
        const std::optional<QString> device = co_await bus->defaultDevice();
        if (!device || user.isEmpty()) {
            co_return BiometricReadiness::noReader;
        }
        const QStringList fingers = co_await bus->enrolledFingers(*device, user);
        co_return fingers.isEmpty() ? BiometricReadiness::noEnrolledFinger : BiometricReadiness::ready;
    } catch (...) {
        // Whatever goes wrong here, the check is simply not offered.
    }
    co_return BiometricReadiness::noReader;
}

// Checks readiness again, fetches the device, runs the verification and translates its final
// status. "verify-match" gives true and "verify-no-match" gives false; the other endings throw.
Task<bool> FprintdBiometricAuthenticator::authenticate(QString reason) {
    // fprintd shows no text of ours: BiometricPrompt's state carries the reason to the screen.
    Q_UNUSED(reason);
    const std::shared_ptr<FprintdBus> bus = bus_;
    const QString user = user_;
    // Made before the first wait, so that a cancel from then on reaches the verification.
    const runtime::Completer<QString> ended;
    verifying_ = ended;
    const BiometricReadiness ready = co_await readiness();
    if (ready == BiometricReadiness::noEnrolledFinger) {
        throw PlatformError(QString::fromLatin1(biometric_error::kNoEnrolledFinger),
                            QStringLiteral("No finger of this user is enrolled"));
    }
    // Stays empty when readiness said noReader, so that case and a reader that vanished since then
    // share the throw below.
    std::optional<QString> device;
    if (ready == BiometricReadiness::ready) {
        device = co_await bus->defaultDevice();
    }
    if (!device) {
        throw PlatformError(QString::fromLatin1(biometric_error::kNoReader), QStringLiteral("No fingerprint reader"));
    }
    // The verification has not begun, so only cancel can have completed this; awaiting it rethrows
    // the cancel's error.
    if (ended.isCompleted()) {
        // Cancelled before the reader was claimed: it is not claimed at all.
        co_await ended.future();
    }
    QString result;
    try {
        result = co_await bus->verify(*device, user, ended);
    } catch (const PlatformError &error) {
        // Enrolled prints can go between the check above and the verification.
        if (error.code() == kNoEnrolledPrints) {
            // Translated because outcomeOf knows the biometric_error code and would turn fprintd's
            // own name into a plain failure.
            throw PlatformError(QString::fromLatin1(biometric_error::kNoEnrolledFinger), error.message());
        }
        throw;
    }
    if (result == QStringLiteral("verify-match")) {
        co_return true;
    }
    if (result == QStringLiteral("verify-no-match")) {
        co_return false;
    }
    if (result == QStringLiteral("verify-disconnected")) {
        throw PlatformError(QString::fromLatin1(biometric_error::kNoReader), QStringLiteral("The reader went away"));
    }
    // The status itself becomes the code. "verify-unknown-error", for example, matches nothing in
    // outcomeOf and ends as failed, with the status kept in the result.
    throw PlatformError(result, QStringLiteral("Fingerprint verification did not finish"));
}

// Completes the shared completer with an error, which wakes the wait inside verify; the reader is
// then released there. Before the first authenticate there is nothing to end.
void FprintdBiometricAuthenticator::cancel() {
    if (verifying_) {
        verifying_->completeError(std::make_exception_ptr(
            PlatformError(QString::fromLatin1(biometric_error::kCancelled), QStringLiteral("The person cancelled"))));
    }
}

namespace {

// Codes not listed here, such as the D-Bus error name of a refused Claim, fall through to failed.
BiometricOutcome outcomeOf(const QString &code) {
    if (code == QLatin1String(biometric_error::kCancelled) || code == QLatin1String("userCanceled") ||
        code == QLatin1String("CANCELED")) {
        return BiometricOutcome::cancelled;
    }
    if (code == QLatin1String(biometric_error::kNoReader)) {
        return BiometricOutcome::noReader;
    }
    if (code == QLatin1String(biometric_error::kNoEnrolledFinger)) {
        return BiometricOutcome::noEnrolledFinger;
    }
    if (code == QLatin1String(biometric_error::kTimedOut)) {
        return BiometricOutcome::timedOut;
    }
    return BiometricOutcome::failed;
}

} // namespace

BiometricPrompt::BiometricPrompt(std::shared_ptr<BiometricAuthenticator> authenticator)
    : StateHolder(BiometricPromptState{}),
      authenticator_(std::move(authenticator)) {}

Task<BiometricResult> BiometricPrompt::check(QString reason) {
    // The default result has the outcome ignored, and the running check's state is left untouched.
    if (state().busy || !authenticator_) {
        co_return BiometricResult{};
    }
    // Keeps the prompt alive across the waits. It requires ownership by a shared_ptr; otherwise
    // shared_from_this throws.
    const auto self = shared_from_this();
    const std::shared_ptr<BiometricAuthenticator> authenticator = authenticator_;
    // Reset before busy is emitted: cancel acts only while busy, so no cancel of this check can be
    // wiped out here.
    cancelled_ = false;
    emit({.busy = true, .waitingReason = std::nullopt});
    BiometricResult result;
    try {
        const BiometricReadiness ready = co_await authenticator->readiness();
        // A cancel during the readiness query ends the check here, before authenticate is called.
        if (cancelled_) {
            result.outcome = BiometricOutcome::cancelled;
        } else if (ready == BiometricReadiness::noReader) {
            result.outcome = BiometricOutcome::noReader;
        } else if (ready == BiometricReadiness::noEnrolledFinger) {
            result.outcome = BiometricOutcome::noEnrolledFinger;
        } else {
            // The reason is published once a reader and a finger are known to exist, so no prompt
            // appears for a check that cannot run.
            emit({.busy = true, .waitingReason = reason});
            const bool matched = co_await authenticator->authenticate(reason);
            // A cancel wins over a finger that arrived meanwhile.
            result.outcome = cancelled_ ? BiometricOutcome::cancelled
                             : matched  ? BiometricOutcome::matched
                                        : BiometricOutcome::noMatch;
        }
    } catch (const PlatformError &error) {
        result = {.outcome = outcomeOf(error.code()), .code = error.code(), .message = error.message()};
    } catch (...) {
        result = {.outcome = BiometricOutcome::failed,
                  .code = QString(),
                  .message = runtime::describeException(std::current_exception())};
    }
    // Reached after success and failure alike, since both handlers above fall through; it clears
    // busy and the reason, and the next check can start.
    emit({});
    co_return result;
}

void BiometricPrompt::cancel() {
    // Also guards the pointer below: check never becomes busy without an authenticator.
    if (!state().busy) {
        return;
    }
    // Set before the call is forwarded, so the flag already holds when the waiting check resumes.
    cancelled_ = true;
    authenticator_->cancel();
}

QString biometricFailureText(const AppLocalizations &t, BiometricOutcome outcome) {
    // There is no default label, so compilers can warn when a new outcome is not handled.
    switch (outcome) {
    case BiometricOutcome::matched:
    case BiometricOutcome::ignored:
    case BiometricOutcome::cancelled:
        return QString();
    case BiometricOutcome::noEnrolledFinger:
        return t.biometricNoEnrolledFinger();
    case BiometricOutcome::noMatch:
        return t.biometricNoMatch();
    case BiometricOutcome::timedOut:
        return t.biometricTimedOut();
    case BiometricOutcome::noReader:
    case BiometricOutcome::failed:
        break;
    }
    // A reader that is missing, held by another program or broken: to the person, all the same.
    return t.accountSecurityBiometricUnavailable();
}

} // namespace velmor

#include "auth_cubit_biometric.moc"
