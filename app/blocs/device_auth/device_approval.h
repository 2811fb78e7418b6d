#pragma once

#include "blocs/device_auth/device_flow_auth_service.h"
#include "runtime/async.h"
#include "runtime/state_holder.h"

#include <QString>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

// Approving (or denying) another device's sign-in by the code it shows, from a signed-in
// account. No widgets here: the approval screen shows this model's state.

namespace velmor {

class Api;
class AppLocalizations;

// The code field's formatting of what is typed or pasted: upper case, only letters of the
// code alphabet, at most 8, a "-" after the fourth when more follow. "bcdfg" gives "BCDF-G".
QString formatDeviceUserCodeInput(const QString &text);

// Why the form shows an error line.
enum class DeviceApprovalProblem {
    codeMissing,
    sessionEnded,
    codeExpired,
    alreadyDenied,
    codeRejected,
    tooManyCodes,
    network
};

// The line for a refused decision, first matching row: 401 session ended; 404, expired_token or
// invalid_grant code expired; 429 too many codes (the backend counts the account's wrong codes,
// so even the right one is refused until the wait is over); access_denied already denied;
// anything else (pending, slow_down, unknown) code rejected.
DeviceApprovalProblem deviceApprovalProblemFor(const DeviceFlowException &refusal);
// Any failure of the call: a refusal as above, everything else (transport, time-out, server
// errors, clock skew, an odd answer) network.
DeviceApprovalProblem deviceApprovalProblemFor(std::exception_ptr failure);
// `retryAfter` is the backend's wait for tooManyCodes; without it the line says to try later.
QString deviceApprovalProblemText(const AppLocalizations &catalogue, DeviceApprovalProblem problem,
                                  std::optional<std::chrono::seconds> retryAfter = std::nullopt);
// The error line for a refused decision, localized.
QString deviceApprovalMessageFor(const AppLocalizations &catalogue, const DeviceFlowException &refusal);

enum class DeviceApprovalOutcome { approved, denied };

struct DeviceApprovalState {
    // The decision whose request is in flight; the form is disabled meanwhile.
    std::optional<DeviceApprovalDecision> decision;
    // Set once the backend accepted a decision: the outcome view replaces the form.
    std::optional<DeviceApprovalOutcome> outcome;
    // The approved or denied device's name when the backend gave one.
    std::optional<QString> deviceName;
    std::optional<DeviceApprovalProblem> problem;
    // The backend's wait before another code, with tooManyCodes.
    std::optional<std::chrono::seconds> retryAfter;

    bool operator==(const DeviceApprovalState &) const = default;
};

// The approval form's logic: checks the typed code, sends one decision at a time with the
// signed-in account (no client id), and publishes the outcome or the error line. Results that
// arrive after close are dropped. Always held by shared_ptr.
class DeviceApprovalModel : public runtime::StateHolder<DeviceApprovalState>,
                            public std::enable_shared_from_this<DeviceApprovalModel> {
public:
    explicit DeviceApprovalModel(std::shared_ptr<Api> api);
    ~DeviceApprovalModel() override;

    // Sends `decision` for the code in `fieldText`; a code that does not normalise shows
    // codeMissing and sends nothing. Ignored while a decision is in flight or after an outcome.
    runtime::Task<void> decide(QString fieldText, DeviceApprovalDecision decision);

    void close() override;

private:
    std::shared_ptr<Api> api_;
};

} // namespace velmor
