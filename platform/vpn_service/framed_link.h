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
// half-frame. Once closed it stays closed; every pending call then fails.
class FramedLink : public std::enable_shared_from_this<FramedLink> {
public:
    using MessageHandler = std::function<void(const ipc::Message &message)>;
    using CloseHandler = std::function<void(const QString &reason)>;

    // Takes `socket` (deleted later with deleteLater).
    static std::shared_ptr<FramedLink> adopt(QLocalSocket *socket, runtime::Duration stallLimit);
    ~FramedLink();
    FramedLink(const FramedLink &) = delete;
    FramedLink &operator=(const FramedLink &) = delete;

    void onMessage(MessageHandler handler) { onMessage_ = std::move(handler); }
    void onClose(CloseHandler handler) { onClose_ = std::move(handler); }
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
    void readAvailable();
    void failPending(qint64 id, std::exception_ptr error);

    QPointer<QLocalSocket> socket_;
    runtime::Duration stallLimit_;
    ipc::FrameReader reader_;
    runtime::Timer stallTimer_;
    runtime::Timer closeTimer_;
    runtime::Timer firstRequestTimer_;
    bool requested_ = false;
    MessageHandler onMessage_;
    CloseHandler onClose_;
    qint64 nextId_ = 1;
    std::map<qint64, runtime::Completer<QCborValue>> pending_;
    bool started_ = false;
};

} // namespace velmor::vpn_service
