#include "vpn_service/control_server.h"

#include "runtime/errors.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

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

std::optional<PeerCredentials> peerCredentials(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return std::nullopt;
    }
    PeerCredentials peer{credentials.pid, credentials.uid, credentials.gid, std::nullopt};
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 3; ++attempt) {
        socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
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

ControlServer::ControlServer(Options options, PeerCheck peerCheck, Handler handler)
    : options_(std::move(options)), peerCheck_(std::move(peerCheck)), handler_(std::move(handler)) {}

ControlServer::~ControlServer() {
    for (auto &link : links_) {
        link->onClose(nullptr);
    }
    links_.clear();
    refused_.clear();
    if (server_) {
        server_->close();
        const QByteArray path = QFile::encodeName(options_.path);
        ::unlink(path.constData());
    }
}

void ControlServer::listen() {
    const QByteArray path = QFile::encodeName(options_.path);
    sockaddr_un address{};
    if (path.isEmpty() || static_cast<std::size_t>(path.size()) >= sizeof address.sun_path) {
        throw PlatformError(QStringLiteral("bad_socket_path"), QStringLiteral("Control socket path is unusable"));
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw PlatformError(QStringLiteral("socket_failed"), QString::fromLocal8Bit(std::strerror(errno)));
    }
    // A stale socket of an earlier run; never follow or remove anything else.
    struct stat existing {};
    if (::lstat(path.constData(), &existing) == 0 && S_ISSOCK(existing.st_mode)) {
        ::unlink(path.constData());
    }
    // No window in which the socket is reachable with wider permissions.
    const mode_t previous = ::umask(0177);
    const int bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    const int bindErrno = errno;
    ::umask(previous);
    if (bound != 0) {
        ::close(fd);
        throw PlatformError(QStringLiteral("bind_failed"), QString::fromLocal8Bit(std::strerror(bindErrno)));
    }
    if ((options_.group && ::chown(path.constData(), static_cast<uid_t>(-1), *options_.group) != 0)
        || ::chmod(path.constData(), options_.mode) != 0 || ::listen(fd, 16) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(path.constData());
        throw PlatformError(QStringLiteral("listen_failed"), QString::fromLocal8Bit(std::strerror(error)));
    }
    server_ = std::make_unique<QLocalServer>();
    if (!server_->listen(static_cast<qintptr>(fd))) {
        ::close(fd);
        ::unlink(path.constData());
        throw PlatformError(QStringLiteral("listen_failed"), server_->errorString());
    }
    QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] { onNewConnection(); });
}

std::size_t ControlServer::connectionCount() const { return links_.size(); }

void ControlServer::broadcast(const ipc::Event &event) {
    const auto snapshot = links_;
    for (const auto &link : snapshot) {
        link->send(event);
    }
}

void ControlServer::onNewConnection() {
    while (QLocalSocket *socket = server_->nextPendingConnection()) {
        socket->setParent(nullptr);
        auto link = FramedLink::adopt(socket, options_.stallLimit);
        if (!peerCheck_(link->descriptor())) {
            noteRefusal(link->descriptor());
            // The client reads the refusal before a write of its own fails on a closed socket.
            link->send(ipc::Refusal{ipc::ErrorBody{QString::fromLatin1(ipc::kPermissionDeniedCode),
                                                   QStringLiteral("Not permitted to use the VPN service."),
                                                   std::nullopt}});
            std::weak_ptr<FramedLink> weak = link;
            link->onClose([this, weak](const QString &) {
                std::erase_if(refused_, [&weak](const auto &entry) { return entry == weak.lock(); });
            });
            refused_.push_back(link);
            link->closeLater(options_.refusalGrace);
            continue;
        }
        std::weak_ptr<FramedLink> weak = link;
        bool root = false;
        if (options_.isRoot) {
            root = options_.isRoot(link->descriptor());
        } else {
            const auto peer = peerCredentials(link->descriptor());
            root = peer && peer->uid == 0;
        }
        link->onMessage([this, weak, root](const ipc::Message &message) {
            const auto *request = std::get_if<ipc::Request>(&message);
            if (!request) {
                return; // clients send only requests
            }
            if (!root && options_.rootOnlyMethods.contains(request->method)) {
                if (auto open = weak.lock()) {
                    open->send(ipc::Reply{request->id, ipc::ErrorBody{QString::fromLatin1(ipc::kPermissionDeniedCode),
                                                                      QStringLiteral("Only root may call this."),
                                                                      std::nullopt}});
                }
                return;
            }
            runtime::spawn(serve(weak, handler_, *request), QStringLiteral("control request"));
        });
        link->onClose([this, weak](const QString &) {
            auto gone = weak.lock();
            std::erase_if(links_, [&gone](const auto &entry) { return entry == gone; });
        });
        links_.push_back(link);
        link->start();
        link->expectFrameWithin(options_.firstFrameLimit);
    }
}

void ControlServer::noteRefusal(int fd) {
    if (!options_.log) {
        return;
    }
    if (refusalWindow_.isActive()) {
        ++refusalsUntold_;
        return;
    }
    const auto peer = peerCredentials(fd);
    options_.log(peer ? QStringLiteral("refused a client (uid %1)").arg(peer->uid)
                      : QStringLiteral("refused a client of unknown credentials"));
    refusalWindow_ = runtime::Scheduler::instance().schedule(options_.refusalLogInterval, [this] { summarizeRefusals(); });
}

void ControlServer::summarizeRefusals() {
    if (refusalsUntold_ == 0) {
        return; // a quiet interval: the next refusal is told at once
    }
    options_.log(QStringLiteral("refused %1 more clients in the last %2 s")
                     .arg(std::exchange(refusalsUntold_, 0))
                     .arg(std::chrono::duration_cast<std::chrono::seconds>(options_.refusalLogInterval).count()));
    refusalWindow_ = runtime::Scheduler::instance().schedule(options_.refusalLogInterval, [this] { summarizeRefusals(); });
}

runtime::Task<void> ControlServer::serve(std::weak_ptr<FramedLink> link, Handler handler, ipc::Request request) {
    const qint64 id = request.id;
    std::variant<QCborValue, ipc::ErrorBody> outcome;
    try {
        outcome = co_await handler(std::move(request));
    } catch (const PlatformError &error) {
        std::optional<QCborValue> details;
        if (error.details()) {
            details = QCborValue::fromVariant(*error.details());
        }
        outcome = ipc::ErrorBody{error.code(), error.message(), details};
    } catch (const std::exception &error) {
        outcome = ipc::ErrorBody{QStringLiteral("internal_error"), QString::fromUtf8(error.what()), std::nullopt};
    }
    if (auto open = link.lock()) {
        open->send(ipc::Reply{id, outcome});
    }
}

} // namespace velmor::vpn_service
