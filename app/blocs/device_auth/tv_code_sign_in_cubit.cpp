/*
 * Runs a device-code sign-in as coroutines and publishes each step as a state. A run requests a
 * code, then hands it to a loop that waits, polls for the token and either goes round again or
 * ends in a final state. Runs are told apart by a counter: starting, stopping or closing raises
 * it, and a run compares its own number after each request and each wait, leaving quietly when it
 * no longer matches. An approved token goes to the commit callback together with the auth revision
 * read when the run began.
 */
#include "blocs/device_auth/tv_code_sign_in_cubit.h"

#include "api/core/api.h"
#include "runtime/errors.h"
#include "runtime/exception_name.h"
#include "util/log.h"

#include <algorithm>

namespace velmor {

using runtime::Scheduler;
using runtime::Task;

namespace {

const QString kLogTag = QStringLiteral("TvCodeSignIn");

Task<void> schedulerSleep(runtime::Duration delay) {
    co_await Scheduler::instance().sleep(delay);
}

bool isClockSkew(const std::exception_ptr &error) {
    return clockSkewCode(error).has_value();
}

} // namespace

QString tvCodeSignInStatusName(TvCodeSignInStatus status) {
    switch (status) {
    case TvCodeSignInStatus::requesting:
        return QStringLiteral("requesting");
    case TvCodeSignInStatus::waiting:
        return QStringLiteral("waiting");
    case TvCodeSignInStatus::completing:
        return QStringLiteral("completing");
    case TvCodeSignInStatus::expired:
        return QStringLiteral("expired");
    case TvCodeSignInStatus::denied:
        return QStringLiteral("denied");
    case TvCodeSignInStatus::failed:
        return QStringLiteral("failed");
    }
    // Reached only by a value outside the enumerators; gives a null string.
    return {};
}

QString toString(TvCodeSignInStatus status) {
    return QStringLiteral("TvCodeSignInStatus.") + tvCodeSignInStatusName(status);
}

bool TvCodeSignInState::needsNewCode() const {
    return status == TvCodeSignInStatus::expired || status == TvCodeSignInStatus::denied ||
           status == TvCodeSignInStatus::failed;
}

std::optional<QString> TvCodeSignInState::deviceCode() const {
    return authorization ? std::optional<QString>(authorization->deviceCode) : std::nullopt;
}

// Of the authorization only the device code counts: two states that differ just in interval or
// lifetime are equal.
bool operator==(const TvCodeSignInState &a, const TvCodeSignInState &b) {
    return a.status == b.status && a.deviceCode() == b.deviceCode() && a.message == b.message;
}

DeviceFlowSignInException::DeviceFlowSignInException(MessageCode code)
    : std::runtime_error((QStringLiteral("DeviceFlowSignInException: ") + messageCodeName(code)).toStdString()),
      code_(code) {}

QString DeviceFlowSignInException::message() const {
    return messageToken(code_);
}

QString DeviceFlowSignInException::toString() const {
    return QString::fromStdString(what());
}

TvCodeSignInCubit::TvCodeSignInCubit(std::optional<QString> deviceName, ApproveFn onApproved,
                                     RevisionFn currentRevision, DeviceFlowAuthService service, DelayFn delay)
    : StateHolder(TvCodeSignInState{}),
      deviceName_(std::move(deviceName)),
      onApproved_(std::move(onApproved)),
      currentRevision_(std::move(currentRevision)),
      service_(std::move(service)),
      delay_(std::move(delay)) {
    // The poll loop calls the delay without testing it, and an empty std::function would throw
    // there, outside any try block.
    if (!delay_) {
        delay_ = &schedulerSleep;
    }
}

TvCodeSignInCubit::~TvCodeSignInCubit() = default;

// Must be asked again after every suspension, since a stop, close or new start can happen while a
// run is suspended.
bool TvCodeSignInCubit::isCurrent(int generation) const {
    return !isClosed() && generation == generation_;
}

// Cancels no pending wait or request; the run finds the changed number when it resumes.
void TvCodeSignInCubit::stop() {
    ++generation_;
}

void TvCodeSignInCubit::close() {
    ++generation_;
    StateHolder::close();
}

Task<void> TvCodeSignInCubit::start() {
    // Keeps the object alive across the suspensions below. It needs an owning shared_ptr to exist
    // already, otherwise shared_from_this throws.
    auto self = shared_from_this();
    // If run 1 is waiting and start is called again, the counter becomes 2 and run 1 returns at
    // its next check.
    const int generation = ++generation_;
    // Read before the first suspension, so the commit gets the revision from the run's start even
    // if it changes while the user is approving.
    const int revision = currentRevision_();
    emit(TvCodeSignInState{});

    std::optional<DeviceAuthorization> authorization;
    // The exception is carried out of the handler so that success and failure pass the same
    // currency check first; a superseded run neither logs nor publishes its failure.
    std::exception_ptr failure;
    try {
        authorization = co_await service_.requestCode(deviceName_);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!isCurrent(generation)) {
        co_return;
    }
    if (failure) {
        log::l(kLogTag, QStringLiteral("code request failed: ") + runtime::exceptionTypeName(failure));
        const MessageCode code =
            isClockSkew(failure) ? MessageCode::apiDeviceClockWrong : MessageCode::tvCodeRequestFailed;
        emit(TvCodeSignInState{TvCodeSignInStatus::failed, std::nullopt, messageToken(code)});
        co_return;
    }
    emit(TvCodeSignInState{TvCodeSignInStatus::waiting, authorization, std::nullopt});
    co_await pollLoop(generation, revision, *authorization);
}

Task<void> TvCodeSignInCubit::pollLoop(int generation, int revision, DeviceAuthorization authorization) {
    auto self = shared_from_this();
    // The monotonic clock: a wall-clock jump neither ends a code early nor keeps it alive.
    // Bounded again here: an authorization need not come from the reader that bounds it.
    const auto deadline =
        Scheduler::instance().monotonic() + std::min(authorization.expiresIn, kDeviceFlowLongestLifetime);
    runtime::Duration interval = std::min(authorization.interval, kDeviceFlowLongestInterval);
    const auto publish = [&](TvCodeSignInStatus status, std::optional<QString> message = std::nullopt) {
        emit(TvCodeSignInState{status, authorization, std::move(message)});
    };

    for (;;) {
        // Every continue below comes back here, so no retry skips the wait, and the first poll
        // also comes one interval after the code.
        co_await delay_(interval);
        if (!isCurrent(generation)) {
            co_return;
        }
        // With a 600 s lifetime, a 5 s interval and instant answers, the poll at 595 s is the last
        // and the wake at 600 s expires the code.
        if (Scheduler::instance().monotonic() >= deadline) {
            publish(TvCodeSignInStatus::expired);
            co_return;
        }

        std::optional<DeviceFlowToken> token;
        std::exception_ptr failure;
        try {
            token = co_await service_.pollToken(authorization.deviceCode);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!isCurrent(generation)) {
            co_return;
        }
        if (failure) {
            // Rethrown only to sort it by type: anything but a DeviceFlowException leaves this
            // empty and falls through to the checks after the switch.
            std::optional<DeviceFlowError> refusal;
            try {
                std::rethrow_exception(failure);
            } catch (const DeviceFlowException &exception) {
                refusal = exception.error();
            } catch (...) {
            }
            if (refusal) {
                switch (*refusal) {
                case DeviceFlowError::authorizationPending:
                    continue;
                // From 5 s, one such answer gives 10 s and two give 15 s; the eleventh reaches 60
                // s, where it stays.
                case DeviceFlowError::slowDown:
                    // As the standard asks: 5 s more for this and every later poll, up to the
                    // longest interval, so an approval is still noticed within a minute.
                    interval = std::min<runtime::Duration>(interval + kSlowDownStep, kDeviceFlowLongestInterval);
                    continue;
                case DeviceFlowError::expiredToken:
                case DeviceFlowError::invalidGrant:
                    publish(TvCodeSignInStatus::expired);
                    co_return;
                case DeviceFlowError::accessDenied:
                    publish(TvCodeSignInStatus::denied);
                    co_return;
                case DeviceFlowError::unknown:
                    publish(TvCodeSignInStatus::failed, messageToken(MessageCode::tvCodeUnavailable));
                    co_return;
                }
            }
            // Tested before the retry path, so a wrong device clock ends the run at once instead
            // of being polled until the deadline.
            if (isClockSkew(failure)) {
                publish(TvCodeSignInStatus::failed, messageToken(MessageCode::apiDeviceClockWrong));
                co_return;
            }
            // No connection, a time-out, a server error: the deadline ends the run, not a count.
            log::l(kLogTag, QStringLiteral("poll failed: ") + runtime::exceptionTypeName(failure));
            continue;
        }

        // The deadline is not checked from here on: a token that arrived is committed even if the
        // code's lifetime runs out meanwhile.
        publish(TvCodeSignInStatus::completing);
        std::exception_ptr commitFailure;
        try {
            co_await onApproved_(*token, revision);
        } catch (...) {
            commitFailure = std::current_exception();
        }
        // Success publishes nothing more, so completing stays the run's last state. A failure
        // after the run was superseded is dropped.
        if (commitFailure && isCurrent(generation)) {
            // The general message stands unless the commit threw a DeviceFlowSignInException,
            // which brings its own.
            QString message = messageToken(MessageCode::authSignInNotFinished);
            try {
                std::rethrow_exception(commitFailure);
            } catch (const DeviceFlowSignInException &refusal) {
                message = refusal.message();
            } catch (...) {
            }
            publish(TvCodeSignInStatus::failed, message);
        }
        co_return;
    }
}

} // namespace velmor
