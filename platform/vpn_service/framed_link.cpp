/*
 * Exchanges framed messages over one local socket. Incoming bytes pass through the reader to
 * dispatch, which completes a pending call or runs the message handler; outgoing messages are
 * written as whole frames. Nothing is read before start, nor while the owner holds reading or the
 * peer leaves too much unread. Stalls, socket errors and broken frames end in close, which drops
 * the socket, fails the pending calls and then tells the owner. Signals and timers hold the link
 * weakly, so they do not prolong its life.
 */
#include "vpn_service/framed_link.h"

#include "runtime/errors.h"
#include "runtime/reporting.h"

#include <QLocalSocket>
#include <QMetaObject>

#include <utility>
#include <vector>

namespace velmor::vpn_service {

using runtime::PlatformError;

namespace {

PlatformError linkClosed(const QString &reason) {
    return PlatformError(QStringLiteral("link_closed"), QStringLiteral("The connection closed: ") + reason);
}

// What is taken from the socket at once, and what Qt buffers of it at most: the rest waits in
// the kernel's socket buffer while reading is held.
constexpr qint64 kReadChunk = 64 * 1024;
// Frames served in one turn of the loop; the rest of a long pipeline waits for a later turn, so
// every other connection is served in between.
constexpr int kFramesPerTurn = 64;

} // namespace

// The link takes over the socket and deletes it in close. The signals are connected here and not
// in the constructor, because a weak pointer can be had only once a shared_ptr owns the link.
std::shared_ptr<FramedLink> FramedLink::adopt(QLocalSocket *socket, runtime::Duration stallLimit) {
    std::shared_ptr<FramedLink> link(new FramedLink(socket, stallLimit));
    std::weak_ptr<FramedLink> weak = link;
    socket->setReadBufferSize(kReadChunk);
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [weak] {
        if (auto self = weak.lock()) {
            self->readAvailable();
        }
    });
    QObject::connect(socket, &QLocalSocket::bytesWritten, socket, [weak](qint64) {
        if (auto self = weak.lock()) {
            self->checkUnread();
        }
    });
    QObject::connect(socket, &QLocalSocket::disconnected, socket, [weak] {
        if (auto self = weak.lock()) {
            // Ignores the limit of frames per turn, since close follows at once and no later turn
            // would find the socket. A hold on reading still applies.
            self->readAvailable(true); // its last words before the close
            self->close(QStringLiteral("closed by peer"));
        }
    });
    QObject::connect(socket, &QLocalSocket::errorOccurred, socket, [weak](QLocalSocket::LocalSocketError) {
        if (auto self = weak.lock()) {
            self->readAvailable(true);
            self->close(QStringLiteral("socket error"));
        }
    });
    return link;
}

FramedLink::FramedLink(QLocalSocket *socket, runtime::Duration stallLimit) : socket_(socket), stallLimit_(stallLimit) {}

// The handlers go first, so close cannot call into an owner that is itself being torn down.
FramedLink::~FramedLink() {
    onClose_ = nullptr;
    onMessage_ = nullptr;
    close(QStringLiteral("released"));
}

void FramedLink::start() {
    started_ = true;
    readAvailable();
}

void FramedLink::limitUnread(UnreadLimits limits, std::function<void()> onOverrun) {
    unreadLimits_ = limits;
    onOverrun_ = std::move(onOverrun);
    checkUnread();
}

// Reading can also be held by a backlog, so lifting the owner's hold resumes it only if nothing
// else holds it; otherwise checkUnread resumes it later.
void FramedLink::holdReading(bool hold) {
    const bool wasHeld = readingHeld();
    held_ = hold;
    if (wasHeld && !readingHeld()) {
        readAvailable();
    }
}

// Called after each send and whenever bytes leave, so it sees the backlog both grow and shrink.
// With the control server's pause of 65536 bytes, 70000 unread stop reading and start the timer;
// back at 65536 or less, both are undone.
void FramedLink::checkUnread() {
    if (!socket_ || !unreadLimits_) {
        return;
    }
    // Counts what Qt has not yet passed to the kernel; bytes in the kernel's socket buffer are not
    // included.
    const qint64 unread = socket_->bytesToWrite();
    if (unread > unreadLimits_->limitBytes) {
        if (auto told = onOverrun_) {
            told();
        }
        close(QStringLiteral("too much left unread"));
        return;
    }
    if (unread > unreadLimits_->pauseBytes) {
        if (!backlogged_) {
            backlogged_ = true;
            // Measured from going over the bound: reading a trickle does not keep it open.
            std::weak_ptr<FramedLink> weak = weak_from_this();
            unreadTimer_ = runtime::Scheduler::instance().schedule(unreadLimits_->timeLimit, [weak] {
                if (auto self = weak.lock()) {
                    if (auto told = self->onOverrun_) {
                        told();
                    }
                    self->close(QStringLiteral("left unread too long"));
                }
            });
        }
        return;
    }
    if (backlogged_) {
        backlogged_ = false;
        unreadTimer_.cancel();
        if (!readingHeld()) {
            readAvailable();
        }
    }
}

void FramedLink::expectRequestWithin(runtime::Duration limit) {
    if (requested_ || !socket_) {
        return;
    }
    std::weak_ptr<FramedLink> weak = weak_from_this();
    firstRequestTimer_ = runtime::Scheduler::instance().schedule(limit, [weak] {
        if (auto self = weak.lock()) {
            self->close(QStringLiteral("no request in time"));
        }
    });
}

int FramedLink::descriptor() const {
    return socket_ ? static_cast<int>(socket_->socketDescriptor()) : -1;
}

// False means that the frame was not written whole or that the link is closed, perhaps by this
// very send, as checkUnread may close it. A message rejected by encodeFrame for its length leaves
// the link open.
bool FramedLink::send(const ipc::Message &message) {
    if (!socket_) {
        return false;
    }
    QByteArray frame;
    try {
        frame = ipc::encodeFrame(message);
    } catch (const std::length_error &) {
        return false;
    }
    const bool written = socket_->write(frame) == frame.size();
    checkUnread();
    return written && socket_;
}

runtime::Task<QCborValue> FramedLink::call(QString method, std::optional<QCborValue> args, runtime::Duration limit) {
    // Keeps the link alive while the coroutine waits. An answer, the deadline or a close completes
    // the future, and whichever comes first removes the pending entry, so the others find nothing.
    auto self = shared_from_this();
    runtime::Completer<QCborValue> result;
    auto outcome = result.future();
    const qint64 id = nextId_++;
    // Registered before sending: if send closes the link, close finds the entry and fails it, and
    // failPending below then does nothing.
    pending_.emplace(id, result);
    std::weak_ptr<FramedLink> weak = self;
    runtime::Timer deadline = runtime::Scheduler::instance().schedule(limit, [weak, id, method] {
        if (auto link = weak.lock()) {
            link->failPending(id, std::make_exception_ptr(PlatformError(QString::fromLatin1(kCallTimedOutCode),
                                                                        QStringLiteral("No answer to ") + method)));
        }
    });
    if (!send(ipc::Request{id, method, std::move(args)})) {
        failPending(id, std::make_exception_ptr(linkClosed(QStringLiteral("write failed"))));
    }
    QCborValue value = co_await outcome;
    co_return value;
}

void FramedLink::failPending(qint64 id, std::exception_ptr error) {
    const auto found = pending_.find(id);
    if (found == pending_.end()) {
        return;
    }
    // Taken out of the map before completing, as code that resumes may make a new call or close
    // the link and so change pending_.
    auto completer = found->second;
    pending_.erase(found);
    completer.completeError(error);
}

// A second call while the timer runs keeps the first deadline. The flush hands over what the
// kernel takes now; whatever is still unwritten when the grace ends is dropped by abort.
void FramedLink::closeLater(runtime::Duration grace) {
    if (!socket_ || closeTimer_.isActive()) {
        return;
    }
    socket_->flush();
    std::weak_ptr<FramedLink> weak = weak_from_this();
    closeTimer_ = runtime::Scheduler::instance().schedule(grace, [weak] {
        if (auto self = weak.lock()) {
            self->close(QStringLiteral("closed by us"));
        }
    });
}

void FramedLink::close(const QString &reason) {
    // Cleared before anything else, so a send or close reached from the callbacks below finds the
    // link closed already.
    QPointer<QLocalSocket> gone = std::exchange(socket_, nullptr);
    stallTimer_.cancel();
    closeTimer_.cancel();
    firstRequestTimer_.cancel();
    unreadTimer_.cancel();
    if (gone) {
        // Cut off before abort, whose own signals would otherwise lead back here. The socket is
        // deleted later because close may be running inside one of its signals.
        QObject::disconnect(gone, nullptr, nullptr, nullptr);
        gone->abort();
        gone->deleteLater();
    } else if (pending_.empty()) {
        return; // closed before
    }
    const auto failure = std::make_exception_ptr(linkClosed(reason));
    for (auto &[id, completer] : std::exchange(pending_, {})) {
        completer.completeError(failure);
    }
    if (gone) {
        // Told once, and only by the call that took the socket away. The handler may drop the last
        // owner, so no member is touched after it.
        if (auto handler = std::exchange(onClose_, nullptr)) {
            handler(reason);
        }
    }
}

// reading_ turns away nested calls, such as holdReading from a message handler; the outer loop
// checks the hold again before each frame.
void FramedLink::readAvailable(bool toTheEnd) {
    if (!socket_ || !started_ || reading_) {
        return;
    }
    auto keep = shared_from_this(); // a handler may drop the last owner
    reading_ = true;
    int taken = 0;
    while (socket_ && !readingHeld()) {
        if (taken == kFramesPerTurn && !toTheEnd) {
            // turnPosted_ keeps at most one such turn queued.
            if (!turnPosted_) {
                turnPosted_ = true;
                // Through Qt's own queue, which the sockets' notifications take turns with.
                std::weak_ptr<FramedLink> weak = weak_from_this();
                QMetaObject::invokeMethod(
                    socket_,
                    [weak] {
                        if (auto self = weak.lock()) {
                            self->turnPosted_ = false;
                            self->readAvailable();
                        }
                    },
                    Qt::QueuedConnection);
            }
            break;
        }
        // Whole frames already buffered are served before more is read, so the reader gains at
        // most one chunk on top of an unfinished frame.
        auto map = reader_.next();
        if (map) {
            ++taken;
            dispatch(*map);
            continue;
        }
        if (reader_.failed()) {
            break;
        }
        const QByteArray more = socket_->read(kReadChunk);
        if (more.isEmpty()) {
            break;
        }
        reader_.append(more);
    }
    reading_ = false;
    // A handler may have closed the link during the loop.
    if (!socket_) {
        return;
    }
    if (reader_.failed()) {
        close(QStringLiteral("broken frame: ") + ipc::describe(reader_.error()));
        return;
    }
    // A frame left unfinished while reading is held, or for a later turn, is not the peer's stall.
    if (!reader_.hasPartialFrame() || readingHeld() || turnPosted_) {
        stallTimer_.cancel();
    } else if (!stallTimer_.isActive()) {
        // Measured from the first byte of the unfinished frame: a trickle does not keep it open.
        std::weak_ptr<FramedLink> weak = weak_from_this();
        stallTimer_ = runtime::Scheduler::instance().schedule(stallLimit_, [weak] {
            if (auto self = weak.lock()) {
                self->close(QStringLiteral("stalled in a frame"));
            }
        });
    }
}

void FramedLink::dispatch(const QCborMap &map) {
    const auto message = ipc::parseMessage(map);
    if (!message) {
        close(QStringLiteral("unexpected message"));
        return;
    }
    if (std::holds_alternative<ipc::Request>(*message)) {
        requested_ = true;
        firstRequestTimer_.cancel();
    }
    if (const auto *reply = std::get_if<ipc::Reply>(&*message)) {
        // A reply without an entry, such as one arriving after its deadline, is dropped and the
        // link stays open.
        const auto found = pending_.find(reply->id);
        if (found != pending_.end()) {
            auto completer = found->second;
            pending_.erase(found);
            if (const auto *error = std::get_if<ipc::ErrorBody>(&reply->outcome)) {
                std::optional<QVariant> details;
                if (error->details) {
                    details = error->details->toVariant();
                }
                completer.completeError(std::make_exception_ptr(PlatformError(error->code, error->message, details)));
            } else {
                completer.complete(std::get<QCborValue>(reply->outcome));
            }
        }
    } else if (onMessage_) {
        // Runs from a copy, since the handler may replace onMessage_. What it throws is reported
        // here; passing through readAvailable, it would leave reading_ set and stop all further
        // reading.
        const auto handler = onMessage_;
        try {
            handler(*message);
        } catch (...) {
            runtime::reportUnhandled(std::current_exception(), QStringLiteral("framed link message"));
        }
    }
}

} // namespace velmor::vpn_service
