/*
 * Checks that notifyReady sends READY=1 to the socket named in NOTIFY_SOCKET and then removes the
 * variable, so that a second call succeeds without sending anything. ManagerSocket is bound before
 * the call and plays the receiving end, once at a path and once at an abstract name; two addresses
 * without a listener follow.
 */
#include "vpn_service/readiness.h"

#include <QTemporaryDir>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace velmor::vpn_service {
namespace {

// The service manager's end: a datagram socket at a path, or an abstract one.
class ManagerSocket {
public:
    explicit ManagerSocket(const std::string &name) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        if (name[0] == '@') {
            address.sun_path[0] = '\0';
        }
        // An abstract address begins with a NUL and its length is part of the name. The length
        // passed must therefore end with the last character: the whole structure's size would add
        // trailing zeros and bind another name.
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&address),
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
    }
    ~ManagerSocket() { ::close(fd_); }
    bool bound() const { return bound_; }
    std::string received() const {
        char buffer[64] = {};
        // A datagram on a local socket is queued by the time the send returns, so there is nothing
        // to wait for; an empty queue gives an empty string at once.
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

TEST(Readiness, TellsTheServiceManagerOnceAndLeavesNothingForChildren) {
    QTemporaryDir dir;
    // Abstract names are not tied to the temporary directory, so the PID keeps test processes
    // running side by side apart.
    const std::string abstractName = "@velmorvpn-readiness-test-" + std::to_string(::getpid());
    for (const std::string &name : {dir.filePath(QStringLiteral("notify")).toStdString(), abstractName}) {
        SCOPED_TRACE(name);
        ManagerSocket manager(name);
        ASSERT_TRUE(manager.bound());
        ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
        EXPECT_TRUE(notifyReady());
        EXPECT_EQ(manager.received(), "READY=1");
        EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
        EXPECT_TRUE(notifyReady()) << "without a manager there is nobody to tell";
        EXPECT_EQ(manager.received(), "");
    }
    // A manager that has gone, or an address of no use, is said so.
    ::setenv("NOTIFY_SOCKET", dir.filePath(QStringLiteral("gone")).toLocal8Bit().constData(), 1);
    EXPECT_FALSE(notifyReady());
    ::setenv("NOTIFY_SOCKET", "relative/path", 1);
    EXPECT_FALSE(notifyReady());
}

} // namespace
} // namespace velmor::vpn_service
