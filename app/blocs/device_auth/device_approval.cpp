/*
 * Lets a signed-in account approve or deny another device by its code. decide() normalises the
 * typed code, publishes the decision as in flight, awaits the service and then publishes either an
 * outcome or a problem. The free functions turn a failure into a problem and a problem into its
 * line of text. The state doubles as the lock: a set decision or outcome makes further calls
 * return at once.
 */
#include "blocs/device_auth/device_approval.h"

#include "l10n/app_localizations.h"

#include <algorithm>
#include <cstring>

namespace velmor {

using runtime::Task;

namespace {

constexpr qsizetype kCodeLetters = 8;
// The wait comes from the server: a day bounds the number shown (and its int).
constexpr qint64 kLongestShownWaitMinutes = 24 * 60;

// Zero is excluded because strchr also finds the terminating null. The upper bound matters for the
// same reason: toLatin1 gives 0 for characters outside Latin-1, which would then count as letters
// of the alphabet.
bool inAlphabet(QChar c) {
    return c.unicode() > 0 && c.unicode() < 128 && std::strchr(kDeviceUserCodeAlphabet, c.toLatin1());
}

} // namespace

QString formatDeviceUserCodeInput(const QString &text) {
    QString letters;
    for (const QChar c : text.toUpper()) {
        if (inAlphabet(c)) {
            letters.append(c);
            // Counts letters before the dash is inserted, so a ninth letter is dropped and the
            // dash takes no place.
            if (letters.size() == kCodeLetters) {
                break;
            }
        }
    }
    // Exactly four letters get no dash; otherwise deleting back to "BCDF-" would put it straight
    // back. Formatting "BCDF-GBCD" again gives the same text.
    if (letters.size() > 4) {
        letters.insert(4, QLatin1Char('-'));
    }
    return letters;
}

DeviceApprovalProblem deviceApprovalProblemFor(const DeviceFlowException &refusal) {
    // The status is tested before the error, because exchange() reports a 429 as slowDown, which
    // the switch below would turn into codeRejected.
    if (refusal.statusCode() == 401) {
        return DeviceApprovalProblem::sessionEnded;
    }
    if (refusal.statusCode() == 404) {
        return DeviceApprovalProblem::codeExpired;
    }
    if (refusal.statusCode() == 429) {
        return DeviceApprovalProblem::tooManyCodes;
    }
    switch (refusal.error()) {
    case DeviceFlowError::expiredToken:
    case DeviceFlowError::invalidGrant:
        return DeviceApprovalProblem::codeExpired;
    case DeviceFlowError::accessDenied:
        return DeviceApprovalProblem::alreadyDenied;
    case DeviceFlowError::authorizationPending:
    case DeviceFlowError::slowDown:
    case DeviceFlowError::unknown:
        break;
    }
    return DeviceApprovalProblem::codeRejected;
}

// Rethrows to recover the exception's type, so the pointer must not be null.
DeviceApprovalProblem deviceApprovalProblemFor(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const DeviceFlowException &refusal) {
        return deviceApprovalProblemFor(refusal);
    } catch (...) {
    }
    return DeviceApprovalProblem::network;
}

QString deviceApprovalProblemText(const AppLocalizations &catalogue, DeviceApprovalProblem problem,
                                  std::optional<std::chrono::seconds> retryAfter) {
    switch (problem) {
    case DeviceApprovalProblem::codeMissing:
        return catalogue.signInApproveDeviceCodeMissing();
    case DeviceApprovalProblem::sessionEnded:
        return catalogue.signInApproveDeviceSessionEnded();
    case DeviceApprovalProblem::codeExpired:
        return catalogue.signInApproveDeviceCodeExpired();
    case DeviceApprovalProblem::alreadyDenied:
        return catalogue.signInApproveDeviceAlreadyDenied();
    case DeviceApprovalProblem::codeRejected:
        return catalogue.signInApproveDeviceCodeRejected();
    case DeviceApprovalProblem::tooManyCodes:
        if (retryAfter && retryAfter->count() > 0) {
            // Whole minutes, rounded up: "in 0 minutes" would invite a try that is refused again.
            const auto minutes = std::min<qint64>((retryAfter->count() + 59) / 60, kLongestShownWaitMinutes);
            return catalogue.signInApproveDeviceTooManyCodesWait(int(minutes));
        }
        // A missing, zero or negative wait ends here, with the line that names no time.
        return catalogue.signInApproveDeviceTooManyCodes();
    case DeviceApprovalProblem::network:
        return catalogue.approveTvNetworkError();
    }
    return catalogue.approveTvNetworkError();
}

QString deviceApprovalMessageFor(const AppLocalizations &catalogue, const DeviceFlowException &refusal) {
    return deviceApprovalProblemText(catalogue, deviceApprovalProblemFor(refusal), refusal.retryAfter());
}

DeviceApprovalModel::DeviceApprovalModel(std::shared_ptr<Api> api)
    : StateHolder(DeviceApprovalState{}),
      api_(std::move(api)) {}

DeviceApprovalModel::~DeviceApprovalModel() = default;

Task<void> DeviceApprovalModel::decide(QString fieldText, DeviceApprovalDecision decision) {
    // Keeps the model alive across the request, even if the screen drops it.
    auto self = shared_from_this();
    if (isClosed() || state().decision || state().outcome) {
        co_return;
    }
    const std::optional<QString> code = normalizeDeviceUserCode(fieldText);
    if (!code) {
        DeviceApprovalState next = state();
        next.problem = DeviceApprovalProblem::codeMissing;
        next.retryAfter.reset();
        emit(std::move(next));
        co_return;
    }
    DeviceApprovalState sending = state();
    sending.decision = decision;
    sending.problem.reset();
    sending.retryAfter.reset();
    // Published before the wait, so a second call made meanwhile finds the decision set and
    // returns.
    emit(std::move(sending));

    // The approval is the signed-in account's: no client id is sent.
    const DeviceFlowAuthService service(api_, QString());
    std::optional<QString> name;
    // Carried out of the handler so that success and failure share the closed check and the resets
    // below.
    std::exception_ptr failure;
    try {
        name = co_await service.decide(*code, decision);
    } catch (...) {
        failure = std::current_exception();
    }
    if (isClosed()) {
        co_return;
    }
    // Clearing the decision opens the form again after a failure; after a success the outcome set
    // below keeps further calls out.
    DeviceApprovalState next = state();
    next.decision.reset();
    next.retryAfter.reset();
    if (failure) {
        next.problem = deviceApprovalProblemFor(failure);
        // Thrown once more because the wait is a member of DeviceFlowException, which the
        // exception_ptr does not expose. Other failures have none to read.
        try {
            std::rethrow_exception(failure);
        } catch (const DeviceFlowException &refusal) {
            if (next.problem == DeviceApprovalProblem::tooManyCodes) {
                next.retryAfter = refusal.retryAfter();
            }
        } catch (...) {
        }
    } else {
        next.deviceName = name;
        next.outcome = decision == DeviceApprovalDecision::approve ? DeviceApprovalOutcome::approved
                                                                   : DeviceApprovalOutcome::denied;
    }
    emit(std::move(next));
}

void DeviceApprovalModel::close() {
    StateHolder::close();
}

} // namespace velmor
