#pragma once

#include "ipc/frame.h"
#include "runtime/async.h"
#include "vpn_service/framed_link.h"

#include <QCborValue>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QSocketNotifier;

namespace velmor::vpn_service {

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    // Supplementary groups of the peer process (SO_PEERGROUPS); nullopt when the kernel cannot tell.
    std::optional<std::vector<gid_t>> groups;
};

// SO_PEERCRED and SO_PEERGROUPS of a connected socket; nullopt when they cannot be read.
std::optional<PeerCredentials> peerCredentials(int fd);
// Root, or a member of `group`: the peer's primary or supplementary group (SO_PEERCRED carries only
// the primary one), or, when the kernel does not report the peer's groups, the user database.
bool isPermittedPeer(const PeerCredentials &peer, std::optional<gid_t> group);

// The control socket: a Unix socket created under a restrictive umask, then given the group and
// mode 0660. Every connection passes the peer check or gets one refusal frame and is closed;
// requests of accepted peers go to the handler, whose result or PlatformError is the reply. A
// connection that sends no request within a few seconds is closed; one that has sent one may then
// only listen for events for as long as it stays open, so the connections are bounded instead: per
// user and in all, the surplus refused as busy. What one connection can make us hold is bounded
// too: a few requests in flight, and a little of what it leaves unread before we stop reading
// it; one that leaves too much unread, or for too long, is closed. accept() failing (out of
// descriptors, say) is logged and retried later; the socket stays. Refusals and those closings
// are logged at a bounded rate, so a client retrying in a loop cannot flood the journal.
class ControlServer {
public:
    using Handler = std::function<runtime::Task<QCborValue>(ipc::Request request)>;
    using PeerCheck = std::function<bool(int fd)>;

    struct Options {
        QString path;
        std::optional<gid_t> group; // nullopt: the socket keeps our own group
        unsigned mode = 0660;
        runtime::Duration stallLimit = std::chrono::seconds(5);
        // A connection that sends no request within this is closed.
        runtime::Duration firstFrameLimit = std::chrono::seconds(5);
        // Refusals, and closings of connections that left too much unread, are told once, then
        // counted: one summary line of each per interval at most.
        runtime::Duration refusalLogInterval = std::chrono::seconds(10);
        runtime::Duration refusalGrace = std::chrono::milliseconds(500);
        // Connections served at once, in all and of one user. Root always finds room for its
        // own: the other users together hold at most maxConnections - maxConnectionsPerUser.
        std::size_t maxConnections = 64;
        std::size_t maxConnectionsPerUser = 8;
        // Refused connections left open for their grace; a refusal beyond is closed at once.
        std::size_t maxRefusing = 16;
        // Requests of one connection served at once; its further frames wait unread, in the
        // kernel's socket buffer (which is bounded), until one is answered.
        std::size_t maxRequestsInFlight = 16;
        // Replies and events a client leaves unread: over unreadPauseBytes its requests wait
        // unread as well; over unreadLimitBytes, or over the pause for unreadTimeLimit, the
        // connection is closed.
        qint64 unreadPauseBytes = 64 * 1024;
        qint64 unreadLimitBytes = ipc::kMaxFrameBytes;
        runtime::Duration unreadTimeLimit = std::chrono::seconds(10);
        // How long the socket is left alone after accept() failed other than for want of a
        // connection.
        runtime::Duration acceptBackoff = std::chrono::seconds(1);
        // Methods refused to every peer but root.
        QStringList rootOnlyMethods;
        // The uid of the peer on `fd`; nullptr: its SO_PEERCRED uid.
        std::function<std::optional<uid_t>(int fd)> peerUid;
        // Where refusals and failures of the socket are told.
        std::function<void(const QString &line)> log;
    };

    // Descriptors the socket holds at most under `options`: itself, the connections served and
    // the refused ones in their grace.
    static std::size_t descriptorsAtMost(const Options &options);

    ControlServer(Options options, PeerCheck peerCheck, Handler handler);
    ~ControlServer();
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    // Throws PlatformError when the socket cannot be made.
    void listen();
    void broadcast(const ipc::Event &event);
    std::size_t connectionCount() const;

private:
    struct Connection;

    // One kind of line at a bounded rate: the first told at once, the rest of its interval
    // counted into one summary line at the interval's end.
    class ThrottledLog {
    public:
        // `summary` takes the count (%1) and the interval in seconds (%2).
        ThrottledLog(const Options &options, QString summary);
        void tell(const QString &line);

    private:
        void summarize();

        const Options &options_;
        QString summary_;
        runtime::Timer window_;
        int untold_ = 0;
    };

    void acceptPending();
    void pauseAccepting(int error);
    void admit(int fd);
    bool hasRoomFor(uid_t uid) const;
    void refuse(int fd, const ipc::ErrorBody &error);
    void noteRefusal(std::optional<uid_t> uid, const QString &why);
    std::optional<uid_t> uidOf(int fd) const;
    static runtime::Task<void> serve(std::weak_ptr<Connection> connection, Handler handler, ipc::Request request,
                                     qint64 version, std::size_t maxInFlight);

    Options options_;
    PeerCheck peerCheck_;
    Handler handler_;
    int listening_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    runtime::Timer acceptRetry_;
    int acceptFailures_ = 0;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::vector<std::shared_ptr<FramedLink>> refused_;
    ThrottledLog refusals_;
    ThrottledLog overruns_;
};

} // namespace velmor::vpn_service
