#pragma once

#include "blocs/device_auth/device_flow_auth_service.h"
#include "l10n/message_code.h"
#include "runtime/async.h"
#include "runtime/scheduler.h"
#include "runtime/state_holder.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace velmor {

// Where one device-code sign-in run stands, in this order.
enum class TvCodeSignInStatus { requesting, waiting, completing, expired, denied, failed };
QString tvCodeSignInStatusName(TvCodeSignInStatus status);
// "TvCodeSignInStatus.<name>".
QString toString(TvCodeSignInStatus status);

// One published step of a run. Equal when status, device code and message are equal.
struct TvCodeSignInState {
    TvCodeSignInStatus status = TvCodeSignInStatus::requesting;
    // The code shown or last shown; none while requesting and when the code request failed.
    std::optional<DeviceAuthorization> authorization;
    // A message token; only in failed.
    std::optional<QString> message;

    // Only a new run leads on from expired, denied and failed.
    bool needsNewCode() const;
    std::optional<QString> deviceCode() const;

    friend bool operator==(const TvCodeSignInState &a, const TvCodeSignInState &b);
};

// A commit of an approved token that the account refused; `message()` is "@<code>".
class DeviceFlowSignInException : public std::runtime_error {
public:
    explicit DeviceFlowSignInException(MessageCode code);

    MessageCode code() const { return code_; }
    QString message() const;
    // "DeviceFlowSignInException: <code>".
    QString toString() const;

private:
    MessageCode code_;
};

// Runs one device-code sign-in at a time: asks for a code, publishes it, polls the token
// endpoint at the backend's interval until the code is approved, denied, expired or refused,
// and hands an approved token to its commit function. A new start supersedes the running run,
// which ends silently at its next check: a superseded, stopped or closed run publishes nothing
// and commits nothing. Always held by shared_ptr: a running run keeps it alive until its next
// check.
class TvCodeSignInCubit : public runtime::StateHolder<TvCodeSignInState>,
                          public std::enable_shared_from_this<TvCodeSignInCubit> {
public:
    // The commit: completes when the token is the account's session, else fails (a
    // DeviceFlowSignInException says why). `revision` is the auth revision at the run's start.
    using ApproveFn = std::function<runtime::Task<void>(DeviceFlowToken token, int revision)>;
    using RevisionFn = std::function<int()>;
    // The wait between polls; the process scheduler's sleep when absent.
    using DelayFn = std::function<runtime::Task<void>(runtime::Duration delay)>;

    static constexpr std::chrono::seconds kSlowDownStep{5};

    TvCodeSignInCubit(std::optional<QString> deviceName, ApproveFn onApproved, RevisionFn currentRevision,
                      DeviceFlowAuthService service, DelayFn delay = nullptr);
    ~TvCodeSignInCubit() override;

    // Begins a new run from requesting and completes when it has ended. Every outcome is
    // published as a state; callers need not wait.
    runtime::Task<void> start();
    // Ends the current run without publishing; the last state stays.
    void stop();
    // Ends the current run, then stops publishing.
    void close() override;

    const std::optional<QString> &deviceName() const { return deviceName_; }

private:
    bool isCurrent(int generation) const;
    runtime::Task<void> pollLoop(int generation, int revision, DeviceAuthorization authorization);

    std::optional<QString> deviceName_;
    ApproveFn onApproved_;
    RevisionFn currentRevision_;
    DeviceFlowAuthService service_;
    DelayFn delay_;
    int generation_ = 0;
};

} // namespace velmor
