/*
 * Sends a single datagram to the Unix socket named in the environment and reports whether all its
 * bytes were accepted; an unset or empty variable counts as success.
 */
#include "vpn_service/readiness.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velmor::vpn_service {

bool notifyReady() {
    const char *value = std::getenv("NOTIFY_SOCKET");
    if (!value || !*value) {
        return true;
    }
    // Copied first: getenv's pointer may not outlive the unsetenv below.
    const std::string path(value);
    ::unsetenv("NOTIFY_SOCKET");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if ((path[0] != '/' && path[0] != '@') || path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    if (path[0] == '@') {
        address.sun_path[0] = '\0'; // an abstract socket
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    static constexpr char kReady[] = "READY=1";
    // Only the name's own bytes count, since trailing zeros would become part of an abstract name:
    // "@run" gives the offset plus 4.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    const bool sent = ::sendto(fd, kReady, sizeof kReady - 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&address),
                               length) == static_cast<ssize_t>(sizeof kReady - 1);
    ::close(fd);
    return sent;
}

} // namespace velmor::vpn_service
