/*
 * Serves a Unix control socket: it accepts connections, decides from the peer's credentials who
 * may stay, and runs one coroutine per request whose result or exception becomes the reply.
 * Control goes from the listening notifier through acceptPending to admit, which either registers
 * a Connection or passes the descriptor to refuse. Served connections and refused links live in
 * two vectors, and a link's close handler takes its own entry out again, while callbacks and
 * request coroutines hold connections only weakly. No client can arrive before listen has
 * succeeded.
 */
#include "vpn_service/control_server.h"

#include "ipc/control_contract.h"
#include "runtime/errors.h"

#include <QFile>
#include <QLocalSocket>
#include <QSocketNotifier>

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace velmor::vpn_service {

using runtime::PlatformError;

// The uid and gid come from SO_PEERCRED, which the kernel fixes when the connection is made, so a
// peer that changes its ids later keeps the ones seen here. Failing to read the groups still gives
// a result, with groups left at nullopt.
std::optional<PeerCredentials> peerCredentials(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return std::nullopt;
    }
    PeerCredentials peer{credentials.pid, credentials.uid, credentials.gid, std::nullopt};
    std::vector<gid_t> groups(64);
    // On ERANGE the kernel writes the size it needs into `size`. The first try offers 64 entries
    // of 4 bytes, 256 bytes; a peer in 100 groups makes it report 400, so the second try has 101
    // entries. Another error, such as a kernel without this option, ends the loop.
    for (int attempt = 0; attempt < 3; ++attempt) {
        socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            // Cuts off the unused tail of zeros, which would otherwise read as membership of gid
            // 0.
            groups.resize(size / sizeof(gid_t));
            peer.groups = std::move(groups);
            break;
        }
        if (errno != ERANGE) {
            break;
        }
        groups.resize(size / sizeof(gid_t) + 1);
    }
    return peer;
}

// The user database is asked only when the kernel gave no group list. A list that is known is
// final, even an empty one, so a process that has dropped the group is not let in by its database
// entry. Without a configured group only root passes.
bool isPermittedPeer(const PeerCredentials &peer, std::optional<gid_t> group) {
    if (peer.uid == 0) {
        return true;
    }
    if (!group) {
        return false;
    }
    if (peer.gid == *group) {
        return true;
    }
    if (peer.groups) {
        return std::find(peer.groups->begin(), peer.groups->end(), *group) != peer.groups->end();
    }
    passwd entry{};
    passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(peer.uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        return false; // unknown user: fail closed
    }
    // When the array is too small, getgrouplist returns -1 and writes the number needed into
    // count, which sizes the second try. On success count is the number found, often below 64, so
    // the vector is cut to it before the search.
    int count = 64;
    std::vector<gid_t> groups(count);
    if (::getgrouplist(found->pw_name, peer.gid, groups.data(), &count) < 0) {
        groups.resize(count);
        if (::getgrouplist(found->pw_name, peer.gid, groups.data(), &count) < 0) {
            return false;
        }
    }
    groups.resize(count);
    return std::find(groups.begin(), groups.end(), *group) != groups.end();
}

namespace {

// A connected socket's descriptor handed to Qt; nullptr (and the descriptor closed) when Qt
// cannot take it.
QLocalSocket *socketFor(int fd) {
    // The socket has no parent; it belongs to the caller until a FramedLink adopts it.
    auto *socket = new QLocalSocket();
    if (!socket->setSocketDescriptor(fd, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
        delete socket;
        ::close(fd);
        return nullptr;
    }
    return socket;
}

QString errnoText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

// One served connection: its link, its user, the protocol version its client offered and its
// requests being served.
struct ControlServer::Connection {
    std::shared_ptr<FramedLink> link;
    uid_t uid = 0;
    // Stays at the oldest version until a NativeInit request settles another, so a client that
    // never sends one is answered in the oldest form.
    qint64 version = ipc::kOldestProtocolVersion;
    // Raised when a request is taken and lowered by serve after its reply; reaching
    // maxRequestsInFlight holds reading of the link.
    std::size_t inFlight = 0;
};

// Only a reference to the options is kept. In ControlServer options_ is declared before both logs,
// so it is built before them and destroyed after them; that order must stay.
ControlServer::ThrottledLog::ThrottledLog(const Options &options, QString summary)
    : options_(options),
      summary_(std::move(summary)) {}

// An active window means a line was told within the current interval, so this one is only counted.
// With 10 s and lines at 0, 1 and 4 s, the first is written at once and the other two become one
// summary of 2 at 10 s.
void ControlServer::ThrottledLog::tell(const QString &line) {
    if (!options_.log) {
        return;
    }
    if (window_.isActive()) {
        ++untold_;
        return;
    }
    options_.log(line);
    window_ = runtime::Scheduler::instance().schedule(options_.refusalLogInterval, [this] { summarize(); });
}

void ControlServer::ThrottledLog::summarize() {
    if (untold_ == 0) {
        return; // a quiet interval: the next line is told at once
    }
    options_.log(summary_.arg(std::exchange(untold_, 0))
                     .arg(std::chrono::duration_cast<std::chrono::seconds>(options_.refusalLogInterval).count()));
    // A summary opens a new window, so a steady flood gives one line per interval.
    window_ = runtime::Scheduler::instance().schedule(options_.refusalLogInterval, [this] { summarize(); });
}

// With the default limits this is 1 + 64 + 16 = 81.
std::size_t ControlServer::descriptorsAtMost(const Options &options) {
    return 1 + options.maxConnections + options.maxRefusing;
}

// Both logs get the member options_, since the parameter of nearly the same name has been moved
// from by then. No socket is opened here; listen does that.
ControlServer::ControlServer(Options options, PeerCheck peerCheck, Handler handler)
    : options_(std::move(options)),
      peerCheck_(std::move(peerCheck)),
      handler_(std::move(handler)),
      refusals_(options_, QStringLiteral("refused %1 more clients in the last %2 s")),
      overruns_(options_, QStringLiteral("closed %1 more connections whose replies went unread in the last %2 s")) {}

// The close handlers capture this server, and a link can outlive the vectors while a read or a
// call holds it, so the handlers are taken off before the links are let go.
ControlServer::~ControlServer() {
    for (auto &connection : connections_) {
        connection->link->onClose(nullptr);
    }
    connections_.clear();
    for (auto &link : refused_) {
        link->onClose(nullptr);
    }
    refused_.clear();
    notifier_.reset();
    // listening_ is set only at the end of a successful listen, so a server that never got that
    // far leaves the path alone.
    if (listening_ >= 0) {
        ::close(listening_);
        const QByteArray path = QFile::encodeName(options_.path);
        ::unlink(path.constData());
    }
}

void ControlServer::listen() {
    const QByteArray path = QFile::encodeName(options_.path);
    sockaddr_un address{};
    // The path needs a closing zero byte, which the zeroed address supplies, so one that fills the
    // whole array is refused. On Linux sun_path has 108 bytes, which makes 107 the longest path
    // taken.
    if (path.isEmpty() || static_cast<std::size_t>(path.size()) >= sizeof address.sun_path) {
        throw PlatformError(QStringLiteral("bad_socket_path"), QStringLiteral("Control socket path is unusable"));
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        throw PlatformError(QStringLiteral("socket_failed"), errnoText(errno));
    }
    // A stale socket of an earlier run; never follow or remove anything else.
    struct stat existing {};
    // lstat looks at the entry itself, so a symbolic link or a plain file at the path stays, and
    // bind then fails on it.
    if (::lstat(path.constData(), &existing) == 0 && S_ISSOCK(existing.st_mode)) {
        ::unlink(path.constData());
    }
    // No window in which the socket is reachable with wider permissions.
    const mode_t previous = ::umask(0177);
    // The file is created with 0777 & ~0177 = 0600, so only its owner could reach it until the
    // group and mode are set below. The umask is shared by the whole process and is put back right
    // after.
    const int bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    // Kept at once, as later calls such as close may overwrite errno before the message is made.
    const int bindErrno = errno;
    ::umask(previous);
    if (bound != 0) {
        ::close(fd);
        throw PlatformError(QStringLiteral("bind_failed"), errnoText(bindErrno));
    }
    // listen comes last: connecting is refused until it succeeds, so the group and mode are final
    // before the first client gets in. The uid of -1 leaves the owner unchanged.
    if ((options_.group && ::chown(path.constData(), static_cast<uid_t>(-1), *options_.group) != 0) ||
        ::chmod(path.constData(), options_.mode) != 0 || ::listen(fd, 16) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(path.constData());
        throw PlatformError(QStringLiteral("listen_failed"), errnoText(error));
    }
    // Accepted here, not by QLocalServer: a failed accept() closes its socket and removes the file.
    listening_ = fd;
    // The notifier is also the context of its connection, so resetting it ends the callbacks into
    // this server.
    notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { acceptPending(); });
}

// Refused links in their grace are not counted.
std::size_t ControlServer::connectionCount() const {
    return connections_.size();
}

void ControlServer::broadcast(const ipc::Event &event) {
    // send can close a link, for instance when the event takes it over its unread limit, and the
    // close handler then erases from connections_. Looping over a copy keeps the iteration valid.
    const auto snapshot = connections_;
    for (const auto &connection : snapshot) {
        connection->link->send(event);
    }
}

// Connections left over after a batch keep the descriptor readable, so the notifier fires again on
// a later turn.
void ControlServer::acceptPending() {
    // A batch per wake-up: a flood of connections does not starve the rest of the event loop.
    for (int taken = 0; taken < 32; ++taken) {
        const int fd = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int error = errno;
            // An empty backlog is the normal end of the loop. EINTR and ECONNABORTED concern only
            // this attempt, so the next follows at once, though each still counts towards the 32.
            if (error == EAGAIN || error == EWOULDBLOCK) {
                return;
            }
            if (error == EINTR || error == ECONNABORTED) {
                continue;
            }
            pauseAccepting(error);
            return;
        }
        // One success ends a run of failures, so the next failure is logged anew.
        const int failures = std::exchange(acceptFailures_, 0);
        if (failures > 0 && options_.log) {
            options_.log(QStringLiteral("accepting connections again after %1 failed attempts").arg(failures));
        }
        admit(fd);
    }
}

// Out of descriptors or memory, most likely: the connection waits in the backlog meanwhile.
void ControlServer::pauseAccepting(int error) {
    // Only the first failure of a run is logged; the others just raise the count that
    // acceptPending reports on recovery.
    if (acceptFailures_++ == 0 && options_.log) {
        options_.log(QStringLiteral("cannot accept a connection (%1); trying again every %2 ms")
                         .arg(errnoText(error))
                         .arg(options_.acceptBackoff.count()));
    }
    // A waiting connection keeps the descriptor readable, so an enabled notifier would fire
    // without pause while accept fails. The timer enables it and tries at once, and another such
    // failure comes back here for the next pause.
    notifier_->setEnabled(false);
    acceptRetry_ = runtime::Scheduler::instance().schedule(options_.acceptBackoff, [this] {
        notifier_->setEnabled(true);
        acceptPending();
    });
}

// The hook replaces the kernel's answer entirely: when it gives nullopt, SO_PEERCRED is not tried.
std::optional<uid_t> ControlServer::uidOf(int fd) const {
    if (options_.peerUid) {
        return options_.peerUid(fd);
    }
    const auto peer = peerCredentials(fd);
    return peer ? std::optional<uid_t>(peer->uid) : std::nullopt;
}

// Beyond the quota per user and the total, users other than root may together fill only the total
// less one quota. With 64 and 8 that is 56: their 57th connection is refused, while root can still
// open its 8.
bool ControlServer::hasRoomFor(uid_t uid) const {
    std::size_t own = 0;
    std::size_t others = 0;
    for (const auto &connection : connections_) {
        if (connection->uid == uid) {
            ++own;
        }
        if (connection->uid != 0) {
            ++others;
        }
    }
    if (own >= options_.maxConnectionsPerUser || connections_.size() >= options_.maxConnections) {
        return false;
    }
    // The sizes are unsigned, so a quota of 8 with a total of 4 would wrap to a huge number; 0
    // instead leaves room for root alone.
    const std::size_t shared = options_.maxConnections > options_.maxConnectionsPerUser
                                   ? options_.maxConnections - options_.maxConnectionsPerUser
                                   : 0;
    return uid == 0 || others < shared;
}

// Takes over fd: it ends in refuse or in a socket. Permission is checked before room, so a peer
// without it is told so even when the server is full.
void ControlServer::admit(int fd) {
    if (!peerCheck_(fd)) {
        noteRefusal(uidOf(fd), QString());
        refuse(fd, ipc::ErrorBody{QString::fromLatin1(ipc::kPermissionDeniedCode),
                                  QStringLiteral("Not permitted to use the VPN service."), std::nullopt});
        return;
    }
    const std::optional<uid_t> uid = uidOf(fd);
    // Without a uid the quota per user cannot be applied, so such a client is turned away as busy.
    if (!uid || !hasRoomFor(*uid)) {
        noteRefusal(uid, QStringLiteral("too many connections"));
        refuse(fd, ipc::ErrorBody{QString::fromLatin1(ipc::kBusyCode),
                                  QStringLiteral("The VPN service has too many connections."), std::nullopt});
        return;
    }
    QLocalSocket *socket = socketFor(fd);
    if (!socket) {
        return;
    }
    auto connection = std::make_shared<Connection>(Connection{FramedLink::adopt(socket, options_.stallLimit), *uid});
    const auto &link = connection->link;
    // The connection owns the link and the link owns its handlers, so a shared pointer in a
    // handler would keep both alive for good.
    std::weak_ptr<Connection> peer = connection;
    link->onMessage([this, peer](const ipc::Message &message) {
        const auto *request = std::get_if<ipc::Request>(&message);
        auto served = peer.lock();
        if (!request || !served) {
            return; // clients send only requests
        }
        // Settled before the request is served, so the reply to NativeInit itself already uses the
        // agreed version. Requests under way keep the version they were started with.
        if (request->method == QLatin1String(ipc::control::NativeInit::kName)) {
            served->version = ipc::control::NativeInit::agreedVersion(request->args);
        }
        // Answered before inFlight is raised, as no serve coroutine would lower it again.
        if (served->uid != 0 && options_.rootOnlyMethods.contains(request->method)) {
            served->link->send(
                ipc::Reply{request->id, ipc::ErrorBody{QString::fromLatin1(ipc::kPermissionDeniedCode),
                                                       QStringLiteral("Only root may call this."), std::nullopt}});
            return;
        }
        // With a limit of 16, the 16th request is still served but stops further reading.
        if (++served->inFlight >= options_.maxRequestsInFlight) {
            served->link->holdReading(true); // the next frames wait in the socket
        }
        runtime::spawn(serve(peer, handler_, *request, served->version, options_.maxRequestsInFlight),
                       QStringLiteral("control request"));
    });
    link->onClose([this, peer](const QString &) {
        auto gone = peer.lock();
        std::erase_if(connections_, [&gone](const auto &entry) { return entry == gone; });
    });
    link->limitUnread(
        FramedLink::UnreadLimits{options_.unreadPauseBytes, options_.unreadLimitBytes, options_.unreadTimeLimit},
        [this, uid = *uid] {
            overruns_.tell(QStringLiteral("closed a connection (uid %1): its replies went unread").arg(uid));
        });
    // Registered before start, which may read frames or close the link at once: the close handler
    // must find an entry to erase, or a dead connection would be added afterwards.
    connections_.push_back(connection);
    link->start();
    // Comes after start, so a request that start has already read makes this a no-op.
    link->expectRequestWithin(options_.firstFrameLimit);
}

// The refusal is written before anything else can be; the client reads it before a write of
// its own fails on a closed socket, so it stays open for a grace, unless too many already do.
void ControlServer::refuse(int fd, const ipc::ErrorBody &error) {
    // With no place left for a grace, the frame goes straight to the descriptor. MSG_DONTWAIT
    // keeps a full buffer from blocking the loop, and MSG_NOSIGNAL turns a vanished peer into an
    // error code instead of SIGPIPE.
    if (refused_.size() >= options_.maxRefusing) {
        const QByteArray frame = ipc::encodeFrame(ipc::Refusal{error});
        (void)::send(fd, frame.constData(), static_cast<std::size_t>(frame.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
        ::close(fd);
        return;
    }
    QLocalSocket *socket = socketFor(fd);
    if (!socket) {
        return;
    }
    auto link = FramedLink::adopt(socket, options_.stallLimit);
    link->send(ipc::Refusal{error});
    std::weak_ptr<FramedLink> weak = link;
    link->onClose([this, weak](const QString &) {
        auto gone = weak.lock();
        std::erase_if(refused_, [&gone](const auto &entry) { return entry == gone; });
    });
    refused_.push_back(link);
    // This link is never started, so what the client sends is not parsed. The grace timer, a
    // disconnect or a socket error ends it, and the close handler then drops it.
    link->closeLater(options_.refusalGrace);
}

// Refusals for permission and for room share one throttled log, and so one interval and one count.
void ControlServer::noteRefusal(std::optional<uid_t> uid, const QString &why) {
    QString line = uid ? QStringLiteral("refused a client (uid %1)").arg(*uid)
                       : QStringLiteral("refused a client of unknown credentials");
    if (!why.isEmpty()) {
        line += QStringLiteral(": ") + why;
    }
    refusals_.tell(line);
}

// Static, with its arguments taken by value, so the coroutine itself can outlast both server and
// connection. If the client has gone by the end, the result is dropped.
runtime::Task<void> ControlServer::serve(std::weak_ptr<Connection> connection, Handler handler, ipc::Request request,
                                         qint64 version, std::size_t maxInFlight) {
    // Copied first, since the request is moved into the handler and both are needed afterwards.
    const qint64 id = request.id;
    const QString method = request.method;
    std::variant<QCborValue, ipc::ErrorBody> outcome;
    try {
        outcome = ipc::control::resultForVersion(method, co_await handler(std::move(request)), version);
    } catch (const PlatformError &error) {
        std::optional<QCborValue> details;
        if (error.details()) {
            details = QCborValue::fromVariant(*error.details());
        }
        outcome = ipc::ErrorBody{error.code(), error.message(), details};
    } catch (const std::exception &error) {
        // Other standard exceptions are answered too, so the client is not left waiting and
        // inFlight still goes down.
        outcome = ipc::ErrorBody{QStringLiteral("internal_error"), QString::fromUtf8(error.what()), std::nullopt};
    }
    if (auto served = connection.lock()) {
        served->link->send(ipc::Reply{id, outcome});
        // The old value is compared, so the hold is lifted only on the step from the limit to one
        // below, 16 to 15 by default. The count drops first because the release may read and start
        // the next request at once.
        if (served->inFlight-- == maxInFlight) {
            served->link->holdReading(false);
        }
    }
}

} // namespace velmor::vpn_service
