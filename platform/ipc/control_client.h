#pragma once

#include "ipc/frame.h"
#include "runtime/async.h"
#include "runtime/errors.h"
#include "runtime/liveness.h"
#include "runtime/scheduler.h"

#include <QCborValue>
#include <QString>

#include <sys/types.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace velmor::ipc {

struct ControlClientOptions {
    QString socketPath = QString::fromLatin1(kDefaultControlSocketPath);
    // The uid the peer of the socket must run as; nullopt turns the check off (tests only).
    std::optional<uid_t> requiredPeerUid = 0;
    // Limit on establishing the connection (it is also bounded by each call's own limit).
    runtime::Duration connectTimeout = std::chrono::seconds(3);
    // An unfinished frame that does not complete within this closes the connection.
    runtime::Duration stallTimeout = std::chrono::seconds(5);
};

// The "unavailable" failure: socket absent, refused, timed out or lost. `reason` goes into the
// details ("absent", "refused", "timed_out", "connection_lost", "broken_frame", ...).
runtime::PlatformError unavailableError(const QString &reason);
bool isUnavailable(const runtime::PlatformError &error);
// Whether the service, or its socket's permissions, refuse this user altogether (not one of its
// group): nothing of this user's can run there. A refusal of a single call is not one.
bool refusesThisUser(const runtime::PlatformError &error);

// A client connection to the control socket. Connects on first use and again after a loss;
// every connection opens with nativeInit's offer of our protocol version, before any call.
// A call that outlives its limit fails with runtime::TimeoutError. Every other failure is a
// runtime::PlatformError: an error reply as the service sent it; kPermissionDeniedCode when the
// peer check fails, the socket's permissions refuse us or the service refuses the connection
// (the last two with refusesThisUser);
// kNotImplementedCode ("plug-in unavailable") for everything that means nobody answers. When
// the connection drops, every pending call fails.
// Single-threaded: use it from the event loop's thread only.
class ControlClient {
public:
    using EventListener = std::function<void(const Event &event)>;
    using LossListener = std::function<void(const runtime::PlatformError &error)>;

    explicit ControlClient(ControlClientOptions options = {});
    ~ControlClient();
    ControlClient(const ControlClient &) = delete;
    ControlClient &operator=(const ControlClient &) = delete;

    const ControlClientOptions &options() const;
    bool isConnected() const;

    // Connects unless connected; concurrent callers share one attempt.
    runtime::Task<void> connect();

    // Sends `method` with `args` (nullopt: no "args" key) and returns the reply's result.
    // `timeout` bounds the whole call, connecting included; on expiry the call fails with
    // runtime::TimeoutError and a late reply is dropped.
    runtime::Task<QCborValue> call(QString method, std::optional<QCborValue> args, runtime::Duration timeout);

    // Fails every pending call of `method` at once with `error` (a late reply is dropped).
    // Returns how many were failed.
    int abandonCalls(const QString &method, const runtime::PlatformError &error);

    // Pushed events, delivered in order of arrival.
    runtime::Subscription subscribe(EventListener listener);
    // Told each time an established connection is lost (not when an attempt to connect fails).
    runtime::Subscription onLoss(LossListener listener);

    // Closes the connection; pending calls fail as "closed".
    void close();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace velmor::ipc
