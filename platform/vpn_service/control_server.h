#pragma once

#include "ipc/frame.h"
#include "runtime/async.h"
#include "vpn_service/framed_link.h"

#include <QCborValue>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLocalServer;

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
// connection that sends no whole frame within a few seconds is closed; refusals are logged at a
// bounded rate, so a client retrying in a loop cannot flood the journal.
class ControlServer {
public:
    using Handler = std::function<runtime::Task<QCborValue>(ipc::Request request)>;
    using PeerCheck = std::function<bool(int fd)>;

    struct Options {
        QString path;
        std::optional<gid_t> group; // nullopt: the socket keeps our own group
        unsigned mode = 0660;
        runtime::Duration stallLimit = std::chrono::seconds(5);
        // A connection that completes no frame within this is closed.
        runtime::Duration firstFrameLimit = std::chrono::seconds(5);
        // Refusals are told once, then counted: one summary line per interval at most.
        runtime::Duration refusalLogInterval = std::chrono::seconds(10);
        runtime::Duration refusalGrace = std::chrono::milliseconds(500);
        // Methods refused to every peer but root.
        QStringList rootOnlyMethods;
        // Whether the peer on `fd` is root; nullptr: its SO_PEERCRED uid is 0.
        std::function<bool(int fd)> isRoot;
        // Where refused connections are told.
        std::function<void(const QString &line)> log;
    };

    ControlServer(Options options, PeerCheck peerCheck, Handler handler);
    ~ControlServer();
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    // Throws PlatformError when the socket cannot be made.
    void listen();
    void broadcast(const ipc::Event &event);
    std::size_t connectionCount() const;

private:
    void onNewConnection();
    void noteRefusal(int fd);
    void summarizeRefusals();
    static runtime::Task<void> serve(std::weak_ptr<FramedLink> link, Handler handler, ipc::Request request);

    Options options_;
    PeerCheck peerCheck_;
    Handler handler_;
    std::unique_ptr<QLocalServer> server_;
    std::vector<std::shared_ptr<FramedLink>> links_;
    std::vector<std::shared_ptr<FramedLink>> refused_;
    runtime::Timer refusalWindow_;
    int refusalsUntold_ = 0;
};

} // namespace velmor::vpn_service
