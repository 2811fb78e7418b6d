// Clients of the VPN service's control socket for the lab's test of a greedy connection:
//   greedy_client SOCKET flood SECONDS CONNECTIONS
//       writes status requests on CONNECTIONS connections as fast as the service takes them and
//       reads nothing, for SECONDS; a connection the service closes is made again at once. Prints
//       "CLOSED <seconds since the start>" for each closed connection, then "FLOOD <bytes written>".
//   greedy_client SOCKET probe SECONDS
//       one connection that asks for the status every 0.2 s and reads each answer, for SECONDS.
//       Prints "PROBE <answers> <slowest answer in ms>"; fails when an answer does not come within
//       10 s (the slowest is then that wait).
// Plain blocking sockets and poll(): no event loop of our own that could hide a stall.
#include "ipc/frame.h"

#include <QByteArray>
#include <QCborValue>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int connectTo(const std::string &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        ::close(fd);
        return -1;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

QByteArray statusRequests(int count) {
    QByteArray frames;
    for (int id = 1; id <= count; ++id) {
        frames += velmor::ipc::encodeFrame(velmor::ipc::Request{id, QStringLiteral("status"), std::nullopt});
    }
    return frames;
}

int flood(const std::string &path, double seconds, int connections) {
    const QByteArray batch = statusRequests(1000);
    const auto start = Clock::now();
    std::vector<pollfd> fds(static_cast<std::size_t>(connections));
    for (auto &entry : fds) {
        entry = pollfd{connectTo(path), POLLOUT, 0};
    }
    long long written = 0;
    while (secondsSince(start) < seconds) {
        for (auto &entry : fds) {
            if (entry.fd < 0) {
                entry.fd = connectTo(path);
            }
        }
        if (::poll(fds.data(), fds.size(), 50) < 0 && errno != EINTR) {
            std::perror("poll");
            return 1;
        }
        for (auto &entry : fds) {
            if (entry.fd < 0) {
                continue;
            }
            bool closed = (entry.revents & (POLLHUP | POLLERR)) != 0;
            while (!closed && (entry.revents & POLLOUT)) {
                const ssize_t n = ::send(entry.fd, batch.constData(), static_cast<std::size_t>(batch.size()),
                                         MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) {
                    written += n;
                    continue;
                }
                closed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
                break;
            }
            if (closed) {
                std::printf("CLOSED %.1f\n", secondsSince(start));
                std::fflush(stdout);
                ::close(entry.fd);
                entry.fd = -1;
            }
            entry.revents = 0;
        }
    }
    for (const auto &entry : fds) {
        if (entry.fd >= 0) {
            ::close(entry.fd);
        }
    }
    std::printf("FLOOD %lld\n", written);
    return 0;
}

// Waits for the reply to `id` on `fd`, skipping pushed events; false on a close or after 10 s.
bool awaitReply(int fd, velmor::ipc::FrameReader &reader, qint64 id) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        while (auto map = reader.next()) {
            const auto message = velmor::ipc::parseMessage(*map);
            const auto *reply = message ? std::get_if<velmor::ipc::Reply>(&*message) : nullptr;
            if (reply && reply->id == id) {
                return true;
            }
        }
        if (reader.failed()) {
            return false;
        }
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 100) > 0) {
            char bytes[4096];
            const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
            if (n <= 0) {
                return false;
            }
            reader.append(QByteArray(bytes, static_cast<qsizetype>(n)));
        }
    }
    return false;
}

int probe(const std::string &path, double seconds) {
    const int fd = connectTo(path);
    if (fd < 0) {
        std::perror("connect");
        return 1;
    }
    velmor::ipc::FrameReader reader;
    const auto start = Clock::now();
    int answers = 0;
    double slowest = 0;
    for (qint64 id = 1; secondsSince(start) < seconds; ++id) {
        const QByteArray frame = velmor::ipc::encodeFrame(velmor::ipc::Request{id, QStringLiteral("status"), {}});
        const auto asked = Clock::now();
        if (::send(fd, frame.constData(), static_cast<std::size_t>(frame.size()), MSG_NOSIGNAL) != frame.size() ||
            !awaitReply(fd, reader, id)) {
            slowest = std::max(slowest, std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
            std::printf("PROBE %d %.0f: no answer to request %lld\n", answers, slowest, static_cast<long long>(id));
            ::close(fd);
            return 1;
        }
        slowest = std::max(slowest, std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        ++answers;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ::close(fd);
    std::printf("PROBE %d %.0f\n", answers, slowest);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (args.size() == 5 && args[2] == "flood") {
        return flood(args[1], std::stod(args[3]), std::stoi(args[4]));
    }
    if (args.size() == 4 && args[2] == "probe") {
        return probe(args[1], std::stod(args[3]));
    }
    std::fprintf(stderr, "usage: greedy_client SOCKET flood SECONDS CONNECTIONS | SOCKET probe SECONDS\n");
    return 2;
}
