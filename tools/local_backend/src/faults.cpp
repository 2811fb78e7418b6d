/*
 * Keeps the list of injected faults and plays them against incoming requests. Handlers on
 * different threads add, clear and take faults, so one mutex guards both the list and the shutdown
 * flag. For each request the pre-routing handler takes the first matching fault, waits out its
 * delay, and then drops the connection, answers in the route's place or lets the route run.
 * shutdown() wakes the waiting handlers, which then answer 503. Dropping a connection relies on
 * /proc to find its socket.
 */
#include "faults.h"

#include <httplib.h>

#include <QUuid>

#include <dirent.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace velmor::local_backend {

namespace {

struct Endpoint {
    std::string address;
    int port = -1;
};

std::optional<Endpoint> endpointOf(const sockaddr_storage &address, socklen_t length) {
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    // Numeric output avoids name lookups and gives text that can be compared with the request's
    // addresses.
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&address), length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return std::nullopt;
    }
    return Endpoint{host, std::atoi(service)};
}

// httplib does not hand handlers their socket, so find it by its two ends among our open files.
int socketOf(const httplib::Request &req) {
    DIR *directory = opendir("/proc/self/fd");
    if (!directory) {
        return -1;
    }
    int found = -1;
    while (const dirent *entry = readdir(directory)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == dirfd(directory)) {
            continue;
        }
        struct stat info {};
        if (fstat(static_cast<int>(fd), &info) != 0 || !S_ISSOCK(info.st_mode)) {
            continue;
        }
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t localLength = sizeof local;
        socklen_t peerLength = sizeof peer;
        // A listening socket has no peer, so getpeername() fails and it is skipped.
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&local), &localLength) != 0 ||
            getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0) {
            continue;
        }
        const auto localEnd = endpointOf(local, localLength);
        const auto peerEnd = endpointOf(peer, peerLength);
        // Both ends must match: connections to one listener share the local end, and a client
        // inside this process has the two ends swapped.
        if (localEnd && peerEnd && localEnd->port == req.local_port && peerEnd->port == req.remote_port &&
            localEnd->address == req.local_addr && peerEnd->address == req.remote_addr) {
            found = static_cast<int>(fd);
            break;
        }
    }
    closedir(directory);
    return found;
}

} // namespace

void Faults::add(Fault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(fault));
}

std::size_t Faults::clear() {
    std::lock_guard lock(mutex_);
    const auto count = faults_.size();
    faults_.clear();
    return count;
}

std::vector<Fault> Faults::active() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

std::optional<Fault> Faults::take(const std::string &path) {
    std::lock_guard lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        // True only for a match at position 0. "/v1" therefore also matches "/v10".
        if (path.rfind(it->pathPrefix, 0) != 0) {
            continue;
        }
        // Copied first, because erase() invalidates the iterator. With a count of 2, the first
        // match leaves 1 and the second removes the fault.
        Fault fault = *it;
        if (it->times && --*it->times <= 0) {
            faults_.erase(it);
        }
        return fault;
    }
    return std::nullopt;
}

void Faults::shutdown() {
    {
        std::lock_guard lock(mutex_);
        shuttingDown_ = true;
    }
    wake_.notify_all();
}

bool Faults::sleep(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    // The flag is tested before waiting, so calls after shutdown() return at once. The mutex is
    // released during the wait, so other requests go on.
    return !wake_.wait_for(lock, delay, [this] { return shuttingDown_; });
}

void Faults::install(httplib::Server &server) {
    server.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        const auto fault = take(req.path);
        if (!fault) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        if (fault->delay.count() > 0 && !sleep(fault->delay)) {
            res.status = 503;
            return httplib::Server::HandlerResponse::Handled;
        }
        if (fault->refuse) {
            // The socket is shut down but not closed, since httplib still owns the descriptor. If
            // it is not found, the client sees the 503.
            const int fd = socketOf(req);
            if (fd >= 0) {
                ::shutdown(fd, SHUT_RDWR);
            }
            res.status = 503;
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!fault->status && !fault->body) {
            return httplib::Server::HandlerResponse::Unhandled; // a delay only
        }
        // Answered before the request's body was read: the body still waits on the connection
        // and would be taken for the next request, so the client must not send another on it.
        res.set_header("Connection", "close");
        res.status = fault->status.value_or(200);
        res.set_content(fault->body.value_or(std::string()), "application/json");
        return httplib::Server::HandlerResponse::Handled;
    });
    server.set_post_routing_handler([](const httplib::Request &, httplib::Response &res) {
        res.set_header("X-Request-ID", QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString());
    });
}

} // namespace velmor::local_backend
