#include "blocs/device_auth/device_approval.h"

#include "l10n/app_localizations.h"

#include <cstring>

namespace velmor {

using runtime::Task;

namespace {

constexpr qsizetype kCodeLetters = 8;

bool inAlphabet(QChar c) {
    return c.unicode() > 0 && c.unicode() < 128 && std::strchr(kDeviceUserCodeAlphabet, c.toLatin1());
}

} // namespace

QString formatDeviceUserCodeInput(const QString &text) {
    QString letters;
    for (const QChar c : text.toUpper()) {
        if (inAlphabet(c)) {
            letters.append(c);
            if (letters.size() == kCodeLetters) {
                break;
            }
        }
    }
    if (letters.size() > 4) {
        letters.insert(4, QLatin1Char('-'));
    }
    return letters;
}

DeviceApprovalProblem deviceApprovalProblemFor(const DeviceFlowException &refusal) {
    if (refusal.statusCode() == 401) {
        return DeviceApprovalProblem::sessionEnded;
    }
    if (refusal.statusCode() == 404) {
        return DeviceApprovalProblem::codeExpired;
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

DeviceApprovalProblem deviceApprovalProblemFor(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const DeviceFlowException &refusal) {
        return deviceApprovalProblemFor(refusal);
    } catch (...) {
    }
    return DeviceApprovalProblem::network;
}

QString deviceApprovalProblemText(const AppLocalizations &catalogue, DeviceApprovalProblem problem) {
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
    case DeviceApprovalProblem::network:
        return catalogue.approveTvNetworkError();
    }
    return catalogue.approveTvNetworkError();
}

QString deviceApprovalMessageFor(const AppLocalizations &catalogue, const DeviceFlowException &refusal) {
    return deviceApprovalProblemText(catalogue, deviceApprovalProblemFor(refusal));
}

DeviceApprovalModel::DeviceApprovalModel(std::shared_ptr<Api> api)
    : StateHolder(DeviceApprovalState{}), api_(std::move(api)) {}

DeviceApprovalModel::~DeviceApprovalModel() = default;

Task<void> DeviceApprovalModel::decide(QString fieldText, DeviceApprovalDecision decision) {
    auto self = shared_from_this();
    if (isClosed() || state().decision || state().outcome) {
        co_return;
    }
    const std::optional<QString> code = normalizeDeviceUserCode(fieldText);
    if (!code) {
        DeviceApprovalState next = state();
        next.problem = DeviceApprovalProblem::codeMissing;
        emit(std::move(next));
        co_return;
    }
    DeviceApprovalState sending = state();
    sending.decision = decision;
    sending.problem.reset();
    emit(std::move(sending));

    // The approval is the signed-in account's: no client id is sent.
    const DeviceFlowAuthService service(api_, QString());
    std::optional<QString> name;
    std::exception_ptr failure;
    try {
        name = co_await service.decide(*code, decision);
    } catch (...) {
        failure = std::current_exception();
    }
    if (isClosed()) {
        co_return;
    }
    DeviceApprovalState next = state();
    next.decision.reset();
    if (failure) {
        next.problem = deviceApprovalProblemFor(failure);
    } else {
        next.deviceName = name;
        next.outcome =
            decision == DeviceApprovalDecision::approve ? DeviceApprovalOutcome::approved : DeviceApprovalOutcome::denied;
    }
    emit(std::move(next));
}

void DeviceApprovalModel::close() {
    StateHolder::close();
}

} // namespace velmor
