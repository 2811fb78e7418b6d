/*
 * Carries calls to the VPN service over a local socket and brings back replies, events and news of
 * a loss. A call is entered in the pending map first, then sendWhenConnected starts or joins the
 * single connection attempt and writes the frame. Incoming bytes go from onReadyRead through the
 * frame reader to dispatch, which settles the entry with the reply's id or hands an event to the
 * listeners. Connection failures end in drop, which clears the shared state before it fails what
 * was waiting. Socket and timer callbacks hold weak references and check that their socket is
 * still the current one.
 */
#include "ipc/control_client.h"

#include "ipc/control_contract.h"
#include "runtime/reporting.h"

#include <QLocalSocket>
#include <QVariantMap>

#include <sys/socket.h>
#include <sys/types.h>

#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

namespace velmor::ipc {

using runtime::Completer;
using runtime::Future;
using runtime::PlatformError;
using runtime::Scheduler;

// The reason is wrapped in a map because reasonOf looks it up there by key; isUnavailable ignores
// it and goes by the code.
PlatformError unavailableError(const QString &reason) {
    return PlatformError(QString::fromLatin1(kNotImplementedCode), QString::fromLatin1(kNotImplementedMessage),
                         QVariant(QVariantMap{{QStringLiteral("reason"), reason}}));
}

// An error reply from the service that carries this code also counts, since errorOf passes codes
// through unchanged.
bool isUnavailable(const PlatformError &error) {
    return error.code() == QLatin1String(kNotImplementedCode);
}

namespace {

PlatformError errorOf(const ErrorBody &body) {
    std::optional<QVariant> details;
    if (body.details) {
        details = body.details->toVariant();
    }
    return PlatformError(body.code, body.message, details);
}

// Set on the refusals of this user as a whole, as against one refused call.
const QString kUserRefusedReason = QStringLiteral("user_refused");

// Missing details, details that are not a map and a map without the entry all give an empty
// string, which never equals kUserRefusedReason.
QString reasonOf(const PlatformError &error) {
    return error.details() ? error.details()->toMap().value(QStringLiteral("reason")).toString() : QString();
}

// Without a reason the error has no details at all, so refusesThisUser is false for it. The failed
// peer check relies on that.
PlatformError permissionDenied(const QString &message, std::optional<QString> reason = std::nullopt) {
    if (!reason) {
        return PlatformError(QString::fromLatin1(kPermissionDeniedCode), message);
    }
    return PlatformError(QString::fromLatin1(kPermissionDeniedCode), message,
                         QVariant(QVariantMap{{QStringLiteral("reason"), *reason}}));
}

// The service's refusal of the connection, marked as a refusal of this user when it is one.
PlatformError refusalError(const ErrorBody &body) {
    if (body.code != QLatin1String(kPermissionDeniedCode)) {
        return errorOf(body);
    }
    // Other entries the service sent are kept, but a "reason" of its own is overwritten, because
    // refusesThisUser compares exactly that entry.
    QVariantMap details = body.details ? body.details->toVariant().toMap() : QVariantMap();
    details.insert(QStringLiteral("reason"), kUserRefusedReason);
    return PlatformError(body.code, body.message, QVariant(details));
}

// Applies only while the connection is not yet established; onSocketError reports later errors as
// "connection_lost". Access denied is the one case that blames the user, the rest mean that nobody
// answers.
PlatformError attemptError(QLocalSocket::LocalSocketError error) {
    switch (error) {
    case QLocalSocket::SocketAccessError:
        return permissionDenied(QStringLiteral("No permission to reach the VPN service."), kUserRefusedReason);
    case QLocalSocket::ServerNotFoundError:
        return unavailableError(QStringLiteral("absent"));
    case QLocalSocket::ConnectionRefusedError:
        return unavailableError(QStringLiteral("refused"));
    case QLocalSocket::SocketTimeoutError:
        return unavailableError(QStringLiteral("timed_out"));
    default:
        return unavailableError(QStringLiteral("connect_failed"));
    }
}

// SO_PEERCRED gives the credentials the peer had when it called listen()/connect().
bool peerRunsAs(QLocalSocket *socket, uid_t uid) {
    const auto fd = static_cast<int>(socket->socketDescriptor());
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // The descriptor is tested first, so getsockopt is not called for a socket that has none.
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return false; // cannot tell: fail closed
    }
    return credentials.uid == uid;
}

void breadcrumb(const QString &message, const QString &reason) {
    runtime::reporter().addBreadcrumb({QStringLiteral("vpn.service"), runtime::BreadcrumbLevel::warning, message,
                                       QVariantMap{{QStringLiteral("reason"), reason}}});
}

} // namespace

// The code alone is not enough: a failed peer check carries the same one, but without the reason.
bool refusesThisUser(const PlatformError &error) {
    return error.code() == QLatin1String(kPermissionDeniedCode) && reasonOf(error) == kUserRefusedReason;
}

// Must be owned by a shared_ptr before startConnect runs, since the callbacks get their weak
// references from weak_from_this.
struct ControlClient::Impl : std::enable_shared_from_this<Impl> {
    struct Pending {
        // Kept so that abandonCalls can pick out the calls of one method.
        QString method;
        Completer<QCborValue> result;
    };

    explicit Impl(ControlClientOptions options) : options(std::move(options)) {}
    // Weak references have expired by now, so no callback can re-enter while the last calls are
    // failed.
    ~Impl() { drop(unavailableError(QStringLiteral("closed")), false); }

    Future<void> startConnect();
    void onConnected(QLocalSocket *from);
    void onSocketError(QLocalSocket *from, QLocalSocket::LocalSocketError error);
    void onDisconnected(QLocalSocket *from);
    void onReadyRead(QLocalSocket *from);
    void dispatch(const QCborMap &map);
    void armStallTimer();
    // Ends the connection or the attempt, failing everything pending with `error`.
    void drop(const PlatformError &error, bool notifyLoss);
    // Does nothing for an id that is no longer pending, so several causes may try to end the same
    // call and the first one wins.
    void failPending(qint64 id, std::exception_ptr error);
    // Static with its own shared_ptr, so that the coroutine keeps the Impl alive while it is
    // suspended.
    static runtime::Task<void> sendWhenConnected(std::shared_ptr<Impl> impl, Request request);

    ControlClientOptions options;
    QLocalSocket *socket = nullptr; // the connection or the attempt; released with deleteLater
    // Becomes true only after the peer check has passed and the greeting is written; until then
    // the socket is merely an attempt.
    bool connected = false;
    // Set while an attempt is under way, so that concurrent callers wait for the same outcome.
    std::optional<Completer<void>> attempt;
    runtime::Timer attemptDeadline;
    runtime::Timer stallTimer;
    FrameReader reader;
    // Shared by greetings and calls and not reset on a new connection, so an id is not used twice
    // by one client.
    qint64 nextId = 1;
    std::map<qint64, Pending> pending;
    // Both listener lists draw from this counter; the ids let a subscription find its entry after
    // others have been erased.
    std::uint64_t nextListenerId = 0;
    std::vector<std::pair<std::uint64_t, EventListener>> eventListeners;
    std::vector<std::pair<std::uint64_t, LossListener>> lossListeners;
};

Future<void> ControlClient::Impl::startConnect() {
    if (connected) {
        Completer<void> done;
        done.complete();
        return done.future();
    }
    if (attempt) {
        return attempt->future();
    }
    Completer<void> started;
    // Stored before connectToServer, which may finish the attempt at once: onConnected or drop
    // must find it there to settle it.
    attempt = started;
    auto *created = new QLocalSocket();
    socket = created;
    // A strong reference in these lambdas would let the socket's own connections keep the Impl
    // alive, and its destructor would not run.
    std::weak_ptr<Impl> weak = weak_from_this();
    QObject::connect(created, &QLocalSocket::connected, created, [weak, created] {
        if (auto self = weak.lock()) {
            self->onConnected(created);
        }
    });
    QObject::connect(created, &QLocalSocket::errorOccurred, created,
                     [weak, created](QLocalSocket::LocalSocketError error) {
                         if (auto self = weak.lock()) {
                             self->onSocketError(created, error);
                         }
                     });
    QObject::connect(created, &QLocalSocket::disconnected, created, [weak, created] {
        if (auto self = weak.lock()) {
            self->onDisconnected(created);
        }
    });
    QObject::connect(created, &QLocalSocket::readyRead, created, [weak, created] {
        if (auto self = weak.lock()) {
            self->onReadyRead(created);
        }
    });
    // The check on the socket keeps the deadline of one attempt from ending a later one, and the
    // check on connected keeps it from ending a finished one.
    attemptDeadline = Scheduler::instance().schedule(options.connectTimeout, [weak, created] {
        if (auto self = weak.lock(); self && self->socket == created && !self->connected) {
            self->drop(unavailableError(QStringLiteral("timed_out")), false);
        }
    });
    // May report its outcome before it returns.
    created->connectToServer(options.socketPath);
    // Taken from the local completer, because attempt may already have been cleared by an outcome
    // reported during connectToServer.
    return started.future();
}

void ControlClient::Impl::onConnected(QLocalSocket *from) {
    if (from != socket || connected) {
        return;
    }
    // Checked before anything is written, so a peer running as another user receives neither the
    // greeting nor a call.
    if (options.requiredPeerUid && !peerRunsAs(from, *options.requiredPeerUid)) {
        breadcrumb(QStringLiteral("VPN service failed the peer check"), QStringLiteral("peer_uid"));
        drop(permissionDenied(QStringLiteral("The VPN service's socket is not served by the expected user.")), false);
        return;
    }
    // Every connection opens with our version offer, before any call waiting for it: the
    // service speaks the version before ours to a connection that offered none, and closes one
    // that sends no request. The answer finds no caller and is dropped.
    const QByteArray greeting =
        encodeFrame(Request{nextId++, QString::fromLatin1(control::NativeInit::kName), control::NativeInit{}.encode()});
    // A short count or an error leaves the greeting incomplete. As connected is still false, this
    // counts as a failed attempt and loss listeners hear nothing.
    if (from->write(greeting) != greeting.size()) {
        drop(unavailableError(QStringLiteral("write_failed")), false);
        return;
    }
    // Set before the attempt completes, because callers waiting on it test this flag when they
    // resume, and onReadyRead ignores data until it is true.
    connected = true;
    attemptDeadline.cancel();
    // The member is emptied before completion, so resumed code does not join an attempt that is
    // already over.
    if (auto started = std::exchange(attempt, std::nullopt)) {
        started->complete();
    }
    onReadyRead(from); // anything that came with the connection
}

void ControlClient::Impl::onSocketError(QLocalSocket *from, QLocalSocket::LocalSocketError error) {
    if (from != socket) {
        return;
    }
    if (!connected) {
        drop(attemptError(error), false);
        return;
    }
    onReadyRead(from); // a refusal may be the last thing the service said
    // If a refusal was read just now, dispatch has already dropped the connection with that more
    // telling error, and this generic one must not follow.
    if (from == socket) {
        drop(unavailableError(QStringLiteral("connection_lost")), true);
    }
}

// Does nothing after onSocketError has dropped the connection, so one loss is reported once.
void ControlClient::Impl::onDisconnected(QLocalSocket *from) {
    if (from != socket) {
        return;
    }
    if (connected) {
        onReadyRead(from);
    }
    if (from == socket) {
        // A disconnect before the connection was established is a failed attempt: it gives
        // "refused" and no loss notice. Afterwards it gives "connection_lost" and the listeners
        // are told.
        drop(unavailableError(connected ? QStringLiteral("connection_lost") : QStringLiteral("refused")), connected);
    }
}

// Called by the readyRead signal and also directly, to pick up bytes left over at connection,
// error or disconnect.
void ControlClient::Impl::onReadyRead(QLocalSocket *from) {
    if (from != socket || !connected) {
        return;
    }
    reader.append(from->readAll());
    // One read may hold several frames or only part of one; the reader keeps the remainder for the
    // next read.
    while (auto map = reader.next()) {
        dispatch(*map);
        if (from != socket) {
            return; // the message ended the connection
        }
    }
    // Looked at only after the loop, so complete frames ahead of the broken one have been
    // dispatched.
    if (reader.failed()) {
        breadcrumb(QStringLiteral("Broken frame from the VPN service"), describe(reader.error()));
        drop(unavailableError(QStringLiteral("broken_frame")), true);
        return;
    }
    armStallTimer();
}

void ControlClient::Impl::armStallTimer() {
    // Silence between frames is normal; the limit applies only while a frame is incomplete.
    if (!reader.hasPartialFrame()) {
        stallTimer.cancel();
        return;
    }
    // Measured from the first byte of the unfinished frame: a trickle does not keep it open.
    if (stallTimer.isActive()) {
        return;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    QLocalSocket *current = socket;
    stallTimer = Scheduler::instance().schedule(options.stallTimeout, [weak, current] {
        // A timer left from an earlier connection must not close its successor, hence the
        // comparison with the socket it was started for.
        if (auto self = weak.lock(); self && self->socket == current) {
            breadcrumb(QStringLiteral("VPN service stalled in a frame"), QStringLiteral("stalled_frame"));
            self->drop(unavailableError(QStringLiteral("stalled_frame")), true);
        }
    });
}

void ControlClient::Impl::dispatch(const QCborMap &map) {
    const auto message = parseMessage(map);
    // A well-formed frame with an unknown message ends the connection just as a broken frame does;
    // only the breadcrumb's "protocol" tells them apart.
    if (!message) {
        breadcrumb(QStringLiteral("Unexpected message from the VPN service"), QStringLiteral("protocol"));
        drop(unavailableError(QStringLiteral("broken_frame")), true);
        return;
    }
    if (const auto *reply = std::get_if<Reply>(&*message)) {
        const auto found = pending.find(reply->id);
        if (found == pending.end()) {
            return; // its caller gave up
        }
        // The completer is copied and the entry erased before completion, so resumed code can
        // start calls or close the client without meeting a settled entry.
        auto result = found->second.result;
        pending.erase(found);
        if (const auto *error = std::get_if<ErrorBody>(&reply->outcome)) {
            result.completeError(std::make_exception_ptr(errorOf(*error)));
        } else {
            result.complete(std::get<QCborValue>(reply->outcome));
        }
        return;
    }
    if (const auto *event = std::get_if<Event>(&*message)) {
        // A listener may subscribe or unsubscribe while it runs, which would invalidate iteration
        // over the member. With the copy, one removed during the round still gets this event.
        const auto snapshot = eventListeners;
        for (const auto &[id, listener] : snapshot) {
            try {
                listener(*event);
            } catch (...) {
                runtime::reportUnhandled(std::current_exception(), QStringLiteral("control event listener"));
            }
        }
        return;
    }
    if (const auto *refusal = std::get_if<Refusal>(&*message)) {
        breadcrumb(QStringLiteral("VPN service refused the connection"), refusal->error.code);
        // The refusal arrives on an established connection, so pending calls fail with it and loss
        // listeners are told.
        drop(refusalError(refusal->error), true);
        return;
    }
    // The service does not call the client; a request is ignored.
}

// Moves the shared state out first and notifies last: a resumed caller or a loss listener may
// connect again at once and must find no trace of the old connection. With nothing open and
// nothing pending it has no visible effect.
void ControlClient::Impl::drop(const PlatformError &error, bool notifyLoss) {
    QLocalSocket *gone = std::exchange(socket, nullptr);
    const bool wasConnected = std::exchange(connected, false);
    if (gone) {
        // Signals are cut before abort, which can emit disconnected and would otherwise come back
        // in here.
        QObject::disconnect(gone, nullptr, nullptr, nullptr);
        gone->abort();
        // Deletion is deferred because drop often runs inside one of this socket's own signals.
        gone->deleteLater();
    }
    attemptDeadline.cancel();
    stallTimer.cancel();
    // A half-received frame must not be joined to the first bytes of the next connection.
    reader = FrameReader();
    const auto failure = std::make_exception_ptr(error);
    if (auto started = std::exchange(attempt, std::nullopt)) {
        started->completeError(failure);
    }
    // The map is swapped for an empty one first, so calls begun by resumed code are entered afresh
    // and not failed along with the old ones.
    for (auto &[id, call] : std::exchange(pending, {})) {
        call.result.completeError(failure);
    }
    // Callers may pass true without knowing the state; wasConnected keeps a failed attempt from
    // being announced as a loss.
    if (notifyLoss && wasConnected) {
        const auto snapshot = lossListeners;
        for (const auto &[id, listener] : snapshot) {
            try {
                listener(error);
            } catch (...) {
                runtime::reportUnhandled(std::current_exception(), QStringLiteral("control loss listener"));
            }
        }
    }
}

void ControlClient::Impl::failPending(qint64 id, std::exception_ptr error) {
    const auto found = pending.find(id);
    if (found == pending.end()) {
        return;
    }
    auto result = found->second.result;
    pending.erase(found);
    result.completeError(error);
}

// Connects if needed, then sends the request, unless the call ended meanwhile (time-out,
// abandoned, or failed with the attempt).
runtime::Task<void> ControlClient::Impl::sendWhenConnected(std::shared_ptr<Impl> impl, Request request) {
    try {
        auto ready = impl->startConnect();
        co_await ready;
    } catch (...) {
        // When an attempt fails, drop fails the pending calls too. Whichever comes first removes
        // the entry, and the other finds nothing to do.
        impl->failPending(request.id, std::current_exception());
        co_return;
    }
    // A call that timed out or was abandoned while connecting is not sent, so the service does not
    // carry out something its caller has given up.
    if (!impl->pending.contains(request.id)) {
        co_return;
    }
    if (!impl->connected || !impl->socket) {
        impl->failPending(request.id, std::make_exception_ptr(unavailableError(QStringLiteral("connection_lost"))));
        co_return;
    }
    QByteArray frame;
    try {
        // Encoding fails before any byte is written, so only this call fails and the connection
        // stays usable.
        frame = encodeFrame(request);
    } catch (...) {
        impl->failPending(request.id, std::current_exception());
        co_return;
    }
    // A partly written frame would garble everything sent after it, so the whole connection is
    // given up. This call is still pending and fails with the rest.
    if (impl->socket->write(frame) != frame.size()) {
        impl->drop(unavailableError(QStringLiteral("write_failed")), true);
    }
}

ControlClient::ControlClient(ControlClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

// A suspended call can keep the Impl alive beyond the client. The listeners are cleared so that
// none is called after its client is gone.
ControlClient::~ControlClient() {
    impl_->eventListeners.clear();
    impl_->lossListeners.clear();
    close();
}

const ControlClientOptions &ControlClient::options() const {
    return impl_->options;
}

bool ControlClient::isConnected() const {
    return impl_->connected;
}

runtime::Task<void> ControlClient::connect() {
    // The local copy keeps the Impl alive while this coroutine waits, even if the client is
    // destroyed meanwhile.
    std::shared_ptr<Impl> impl = impl_;
    auto ready = impl->startConnect();
    co_await ready;
}

runtime::Task<QCborValue> ControlClient::call(QString method, std::optional<QCborValue> args,
                                              runtime::Duration timeout) {
    std::shared_ptr<Impl> impl = impl_;
    Completer<QCborValue> result;
    auto outcome = result.future();
    const qint64 id = impl->nextId++;
    // Entered before sending, so that a reply, the time-out or a failed attempt finds the call
    // however early it comes.
    impl->pending.emplace(id, Impl::Pending{method, result});
    std::weak_ptr<Impl> weak = impl;
    // A service that is there but silent is not a missing one: its call times out.
    runtime::Timer deadline = Scheduler::instance().schedule(timeout, [weak, id, timeout] {
        if (auto self = weak.lock()) {
            self->failPending(id, std::make_exception_ptr(runtime::TimeoutError(timeout)));
        }
    });
    (void)Impl::sendWhenConnected(impl, Request{id, std::move(method), std::move(args)});
    // Ends with whatever settles the entry first: the reply, the deadline, abandonCalls or drop.
    // Errors in sending arrive this way as well, which is why that task is discarded.
    QCborValue value = co_await outcome;
    co_return value;
}

int ControlClient::abandonCalls(const QString &method, const PlatformError &error) {
    // Ids are collected first because failPending erases from the map being walked.
    std::vector<qint64> ids;
    for (const auto &[id, call] : impl_->pending) {
        if (call.method == method) {
            ids.push_back(id);
        }
    }
    for (const qint64 id : ids) {
        impl_->failPending(id, std::make_exception_ptr(error));
    }
    return static_cast<int>(ids.size());
}

runtime::Subscription ControlClient::subscribe(EventListener listener) {
    const auto id = impl_->nextListenerId++;
    impl_->eventListeners.emplace_back(id, std::move(listener));
    // A weak reference lets the subscription outlive the client; ending it then does nothing.
    std::weak_ptr<Impl> weak = impl_;
    return runtime::Subscription([weak, id] {
        if (auto self = weak.lock()) {
            std::erase_if(self->eventListeners, [id](const auto &entry) { return entry.first == id; });
        }
    });
}

runtime::Subscription ControlClient::onLoss(LossListener listener) {
    const auto id = impl_->nextListenerId++;
    impl_->lossListeners.emplace_back(id, std::move(listener));
    std::weak_ptr<Impl> weak = impl_;
    return runtime::Subscription([weak, id] {
        if (auto self = weak.lock()) {
            std::erase_if(self->lossListeners, [id](const auto &entry) { return entry.first == id; });
        }
    });
}

// The client stays usable: the next call or connect starts a new attempt. Loss listeners are not
// told of a deliberate close.
void ControlClient::close() {
    impl_->drop(unavailableError(QStringLiteral("closed")), false);
}

} // namespace velmor::ipc
