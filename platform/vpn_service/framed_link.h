#pragma once

#include "ipc/frame.h"
#include "runtime/async.h"
#include "runtime/completer.h"
#include "runtime/scheduler.h"

#include <QCborValue>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QLocalSocket>

namespace velmor::vpn_service {

// The error code of a call whose limit ended before the answer came.
inline constexpr const char *kCallTimedOutCode = "timed_out";

// One framed connection (a control client, or the tunnel process's end of the socketpair):
// frames in and out, requests we send with their pending replies, and a limit on a stalled
// half-frame. Frames are read a chunk at a time, a few in each turn of the loop, and only while
// reading is not held, so what a peer sends meanwhile waits in the socket's bounded buffers. Once
// closed it stays closed; every pending call then fails.
class FramedLink : public std::enable_shared_from_this<FramedLink> {
public:
    using MessageHandler = std::function<void(const ipc::Message &message)>;
    using CloseHandler = std::function<void(const QString &reason)>;

    // What the peer may leave unread of what we write: over pauseBytes we read nothing more of
    // it until it has read enough; over limitBytes, or over pauseBytes for timeLimit, the link
    // is closed.
    struct UnreadLimits {
        qint64 pauseBytes = 0;
        qint64 limitBytes = 0;
        runtime::Duration timeLimit{};
    };

    // Takes `socket` (deleted later with deleteLater).
    static std::shared_ptr<FramedLink> adopt(QLocalSocket *socket, runtime::Duration stallLimit);
    ~FramedLink();
    FramedLink(const FramedLink &) = delete;
    FramedLink &operator=(const FramedLink &) = delete;

    void onMessage(MessageHandler handler) { onMessage_ = std::move(handler); }
    void onClose(CloseHandler handler) { onClose_ = std::move(handler); }
    // Bounds what the peer leaves unread; `onOverrun` is told before the link closes for it.
    void limitUnread(UnreadLimits limits, std::function<void()> onOverrun);
    // Stops taking frames (true) or takes them again (false); held frames stay unread.
    void holdReading(bool hold);
    // Reads what is buffered already; call once the handlers are set.
    void start();
    // Closes the link unless a request arrives within `limit` of now (a peer that connects and
    // says nothing, or nothing that is served). Later silence is fine: a client may only listen
    // for events.
    void expectRequestWithin(runtime::Duration limit);

    bool isOpen() const { return socket_ != nullptr; }
    // False when the link is closed or the frame could not be written.
    bool send(const ipc::Message &message);
    // A request to the other end; fails with PlatformError when the link closes or `limit` ends.
    runtime::Task<QCborValue> call(QString method, std::optional<QCborValue> args, runtime::Duration limit);
    // Closes after what was written has gone out (at most `grace`).
    void closeLater(runtime::Duration grace);
    void close(const QString &reason);
    // The socket's descriptor (for the peer check), -1 when closed.
    int descriptor() const;

private:
    FramedLink(QLocalSocket *socket, runtime::Duration stallLimit);
    // Takes the frames that have come, a turn's worth unless `toTheEnd` (the peer has gone).
    void readAvailable(bool toTheEnd = false);
    void dispatch(const QCborMap &map);
    // Follows how much of what we wrote the peer has not read yet.
    void checkUnread();
    bool readingHeld() const { return held_ || backlogged_; }
    void failPending(qint64 id, std::exception_ptr error);

    QPointer<QLocalSocket> socket_;
    runtime::Duration stallLimit_;
    ipc::FrameReader reader_;
    runtime::Timer stallTimer_;
    runtime::Timer closeTimer_;
    runtime::Timer firstRequestTimer_;
    bool requested_ = false;
    bool reading_ = false;    // inside readAvailable: a hold or release there is seen by its loop
    bool turnPosted_ = false; // the rest of what is buffered is read on a later turn
    bool held_ = false;
    std::optional<UnreadLimits> unreadLimits_;
    std::function<void()> onOverrun_;
    bool backlogged_ = false; // over unreadLimits_->pauseBytes
    runtime::Timer unreadTimer_;
    MessageHandler onMessage_;
    CloseHandler onClose_;
    qint64 nextId_ = 1;
    std::map<qint64, runtime::Completer<QCborValue>> pending_;
    bool started_ = false;
};

} // namespace velmor::vpn_service
