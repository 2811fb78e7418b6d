/*
 * Speaks the WireGuard UAPI, a text protocol of key=value lines over a Unix stream socket. A
 * change is first validated and written out as text, then sent over a connection opened for that
 * one exchange, and the reply is read up to its empty line. The parser cuts the reply into lines
 * and fills device and peer records from them. UapiError separates transport failures, malformed
 * replies and refusals by the engine, while a bad value in a change raises std::invalid_argument
 * before a socket is opened.
 */
#include "wireguard_engine/uapi.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <string>
#include <system_error>

namespace velmor::wireguard {
namespace {

using namespace std::chrono;

// A device with thousands of peers stays far below this; anything larger is a broken peer.
constexpr qsizetype kMaxReplyBytes = 16 * 1024 * 1024;

[[noreturn]] void protocolError(const std::string &what) {
    throw UapiError(UapiError::Kind::protocol, "malformed UAPI reply: " + what);
}

std::string errnoText(int value) {
    return std::system_category().message(value);
}

// Strict decimal: digits only, optional leading "-" when allowed, no blanks, no overflow.
std::optional<std::int64_t> parseInteger(QByteArrayView text, bool allowNegative) {
    bool negative = false;
    if (allowNegative && text.startsWith('-')) {
        negative = true;
        text = text.sliced(1);
    }
    if (text.isEmpty() || text.size() > 19) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
        if (value < 0) {
            return std::nullopt;
        }
    }
    return negative ? -value : value;
}

std::optional<std::uint64_t> parseUnsigned(QByteArrayView text) {
    if (text.isEmpty() || text.size() > 20) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because a wrapped unsigned value would look valid. With
        // 1844674407370955161 read so far, a next digit 5 gives the bound 1844674407370955161 and
        // passes, while 6 gives 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

std::int64_t parseRanged(QByteArrayView key, QByteArrayView text, std::int64_t max) {
    const auto value = parseInteger(text, false);
    if (!value || *value > max) {
        protocolError("bad value for " + key.toByteArray().toStdString());
    }
    return *value;
}

// The error names the field but not its text, which may be a private key.
Key parseKey(QByteArrayView key, QByteArrayView text) {
    auto parsed = Key::fromHex(QString::fromLatin1(text));
    if (!parsed) {
        protocolError("bad key for " + key.toByteArray().toStdString());
    }
    return *parsed;
}

// errno=N: 0 passes; anything else is the engine's refusal.
void checkErrno(QByteArrayView text) {
    const auto value = parseInteger(text, true);
    // Halving the int limits leaves room to flip the sign and still fit an int. Both signs are
    // accepted, so errno=-22 and errno=22 are reported alike as code 22.
    if (!value || *value < std::numeric_limits<int>::min() / 2 || *value > std::numeric_limits<int>::max() / 2) {
        protocolError("bad errno");
    }
    if (*value != 0) {
        const int code = static_cast<int>(*value < 0 ? -*value : *value);
        throw UapiError(
            UapiError::Kind::refused,
            "wireguard-go refused the request: " + errnoText(code) + " (errno " + std::to_string(code) + ")", code);
    }
}

// Splits a whole reply into its lines, checking that it ends with exactly one empty line.
std::vector<QByteArrayView> replyLines(QByteArrayView reply) {
    if (!reply.endsWith("\n\n")) {
        protocolError("not terminated by an empty line");
    }
    // These are views into the caller's reply, so that buffer must outlive them.
    std::vector<QByteArrayView> lines;
    const QByteArrayView body = reply.first(reply.size() - 2);
    qsizetype start = 0;
    // The "<=" matters: for "errno=0\n\n\n" the body is "errno=0\n", 8 characters long, and the
    // pass with start at 8 finds the surplus empty line. A reply of just "\n\n" is refused the
    // same way.
    while (start <= body.size()) {
        qsizetype end = body.indexOf('\n', start);
        if (end < 0) {
            end = body.size();
        }
        const QByteArrayView line = body.sliced(start, end - start);
        if (line.isEmpty()) {
            protocolError("empty line before the end");
        }
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Cuts at the first '=', so a value may itself contain '=' or be empty; a missing '=' and an empty
// key are both refused.
std::pair<QByteArrayView, QByteArrayView> splitLine(QByteArrayView line) {
    const qsizetype at = line.indexOf('=');
    if (at <= 0) {
        protocolError("line without key=value");
    }
    return {line.first(at), line.sliced(at + 1)};
}

// inet_pton accepts only plain literals (no names, no zone ids, no blanks), which is the point.
bool isAddress(QStringView text, int family) {
    if (text.isEmpty() || text.size() > 45) {
        return false;
    }
    const QByteArray latin = text.toLatin1();
    // inet_pton stops at the first NUL, so an embedded one would hide the text after it and let
    // the whole string pass.
    if (latin.size() != text.size() || latin.contains('\0')) {
        return false;
    }
    unsigned char buffer[16];
    return inet_pton(family, latin.constData(), buffer) == 1;
}

std::string latin(QStringView text) {
    return text.toLatin1().toStdString();
}

} // namespace

// The pointer refers into peers, so it holds only until that list changes or the device goes away.
// It is null when no peer has the key.
const UapiPeer *UapiDevice::findPeer(const Key &publicKey) const {
    for (const auto &peer : peers) {
        if (peer.publicKey == publicKey) {
            return &peer;
        }
    }
    return nullptr;
}

// The current peer is the state that gives a line its meaning: public_key opens a peer, the lines
// after it belong to that peer, and lines before the first one describe the device. Keys that
// match no branch are skipped, which also applies to a listen_port that follows a peer. The errno
// line must come last, and a nonzero code throws instead of returning a half-trusted device.
UapiDevice parseGetReply(QByteArrayView reply) {
    const auto lines = replyLines(reply);
    UapiDevice device;
    UapiPeer *peer = nullptr;
    bool sawErrno = false;
    for (const auto line : lines) {
        if (sawErrno) {
            protocolError("line after errno");
        }
        const auto [key, value] = splitLine(line);
        if (key == "errno") {
            checkErrno(value);
            sawErrno = true;
        } else if (key == "public_key") {
            device.peers.push_back(UapiPeer{parseKey(key, value)});
            // Taken anew after each push_back, since growth can move the elements and leave the
            // old pointer dangling.
            peer = &device.peers.back();
        } else if (peer == nullptr) {
            if (key == "private_key") {
                device.privateKey = parseKey(key, value);
            } else if (key == "listen_port") {
                device.listenPort = static_cast<int>(parseRanged(key, value, 65535));
            } else if (key == "fwmark") {
                device.fwmark = static_cast<std::uint32_t>(parseRanged(key, value, 0xffffffffLL));
            }
        } else if (key == "preshared_key") {
            const Key psk = parseKey(key, value);
            peer->presharedKey = psk.isZero() ? std::nullopt : std::optional<Key>(psk);
        } else if (key == "endpoint") {
            peer->endpoint = QString::fromLatin1(value);
        } else if (key == "allowed_ip") {
            const QString ip = QString::fromLatin1(value);
            if (!isValidAllowedIp(ip)) {
                protocolError("bad allowed_ip");
            }
            peer->allowedIps.append(ip);
        } else if (key == "last_handshake_time_sec") {
            peer->lastHandshakeSec = parseRanged(key, value, std::numeric_limits<std::int64_t>::max());
        } else if (key == "last_handshake_time_nsec") {
            peer->lastHandshakeNsec = parseRanged(key, value, 999'999'999);
        } else if (key == "tx_bytes" || key == "rx_bytes") {
            const auto bytes = parseUnsigned(value);
            if (!bytes) {
                protocolError("bad value for " + key.toByteArray().toStdString());
            }
            (key == "tx_bytes" ? peer->txBytes : peer->rxBytes) = *bytes;
        } else if (key == "persistent_keepalive_interval") {
            peer->persistentKeepaliveInterval = static_cast<int>(parseRanged(key, value, 65535));
        } else if (key == "protocol_version") {
            peer->protocolVersion = static_cast<int>(parseRanged(key, value, 255));
        }
    }
    // Without errno the outcome is unknown, so even well-formed device lines are not returned.
    if (!sawErrno) {
        protocolError("no errno");
    }
    return device;
}

// Exactly one line is allowed: "errno=0\n\n" passes, and a nonzero code throws from checkErrno.
void checkSetReply(QByteArrayView reply) {
    const auto lines = replyLines(reply);
    if (lines.size() != 1) {
        protocolError("unexpected lines in a set reply");
    }
    const auto [key, value] = splitLine(lines.front());
    if (key != "errno") {
        protocolError("no errno");
    }
    checkErrno(value);
}

// Rules out the signs and blanks that toInt() would accept; callers still cap the length before
// converting.
bool isDecimalDigits(QStringView text) {
    if (text.isEmpty()) {
        return false;
    }
    for (const QChar c : text) {
        if (c < u'0' || c > u'9') {
            return false;
        }
    }
    return true;
}

bool isValidIpAddress(QStringView text) {
    return isAddress(text, AF_INET) || isAddress(text, AF_INET6);
}

bool isValidAllowedIp(QStringView text) {
    const qsizetype slash = text.indexOf(u'/');
    if (slash <= 0) {
        return false;
    }
    const QStringView address = text.first(slash);
    const QStringView prefix = text.sliced(slash + 1);
    if (!isDecimalDigits(prefix) || prefix.size() > 3) {
        return false;
    }
    const int bits = prefix.toInt();
    if (isAddress(address, AF_INET)) {
        return bits <= 32;
    }
    return isAddress(address, AF_INET6) && bits <= 128;
}

// The last colon separates the port, as IPv6 has colons of its own: "[::1]:7" gives host "[::1]"
// and port 7. An unbracketed "::1:7" leaves "::1", which is tried as IPv4 only and refused. Port 0
// is refused too.
bool isValidEndpoint(QStringView text) {
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon <= 0) {
        return false;
    }
    const QStringView host = text.first(colon);
    const QStringView port = text.sliced(colon + 1);
    if (!isDecimalDigits(port) || port.size() > 5) {
        return false;
    }
    const int number = port.toInt();
    if (number < 1 || number > 65535) {
        return false;
    }
    if (host.startsWith(u'[') && host.endsWith(u']')) {
        return isAddress(host.sliced(1, host.size() - 2), AF_INET6);
    }
    return isAddress(host, AF_INET);
}

// A field that is not set writes no line, which leaves the engine's current value alone. Device
// lines come first, because whatever follows a public_key line applies to that peer. A change with
// only listenPort 7 becomes "set=1\nlisten_port=7\n\n".
QByteArray buildSetRequest(const DeviceChange &change) {
    std::string text = "set=1\n";
    auto line = [&text](const char *key, const std::string &value) {
        text += key;
        text += '=';
        text += value;
        text += '\n';
    };
    if (change.privateKey) {
        line("private_key", latin(change.privateKey->toHex()));
    }
    if (change.listenPort) {
        if (*change.listenPort < 0 || *change.listenPort > 65535) {
            throw std::invalid_argument("listen port out of range");
        }
        line("listen_port", std::to_string(*change.listenPort));
    }
    if (change.fwmark) {
        line("fwmark", std::to_string(*change.fwmark));
    }
    if (change.replacePeers) {
        line("replace_peers", "true");
    }
    for (const auto &peer : change.peers) {
        line("public_key", latin(peer.publicKey.toHex()));
        if (peer.remove) {
            line("remove", "true");
            continue;
        }
        if (peer.updateOnly) {
            line("update_only", "true");
        }
        if (peer.presharedKey) {
            line("preshared_key", latin(peer.presharedKey->toHex()));
        }
        if (peer.endpoint) {
            // The check also keeps a newline inside the text from turning into an extra request
            // line.
            if (!isValidEndpoint(*peer.endpoint)) {
                throw std::invalid_argument("endpoint is not an IP literal with a port");
            }
            line("endpoint", latin(*peer.endpoint));
        }
        if (peer.persistentKeepaliveInterval) {
            if (*peer.persistentKeepaliveInterval < 0 || *peer.persistentKeepaliveInterval > 65535) {
                throw std::invalid_argument("keepalive interval out of range");
            }
            line("persistent_keepalive_interval", std::to_string(*peer.persistentKeepaliveInterval));
        }
        if (peer.replaceAllowedIps) {
            // Has to stand before the allowed_ip lines, since it empties the list that they then
            // fill. With no addresses given, the peer ends up with none.
            line("replace_allowed_ips", "true");
        }
        for (const auto &ip : peer.allowedIps) {
            if (!isValidAllowedIp(ip)) {
                throw std::invalid_argument("allowed IP is not an address with a prefix length");
            }
            line("allowed_ip", latin(ip));
        }
    }
    // The resulting empty line ends the request; without it the engine would wait for more.
    text += '\n';
    return QByteArray::fromStdString(text);
}

UapiClient::UapiClient(QString interfaceName, QString socketDirectory, std::chrono::milliseconds timeout)
    : interfaceName_(std::move(interfaceName)),
      socketDirectory_(std::move(socketDirectory)),
      timeout_(timeout) {
    // Looks at the member, because the parameter has already been moved from.
    if (!isValidInterfaceName(interfaceName_)) {
        throw std::invalid_argument("not a valid interface name");
    }
}

// 15 characters plus the terminator fill the 16 bytes Linux allows for a name. The name also
// becomes part of a file path, so '/' would lead into another directory. What passes is 0x21 to
// 0x7e without '/' and ':'.
bool UapiClient::isValidInterfaceName(QStringView name) {
    if (name.isEmpty() || name.size() > 15 || name == u"." || name == u"..") {
        return false;
    }
    for (const QChar c : name) {
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f || c == u'/' || c == u':') {
            return false;
        }
    }
    return true;
}

QString UapiClient::socketPath() const {
    return socketDirectory_ + QLatin1Char('/') + interfaceName_ + QStringLiteral(".sock");
}

UapiDevice UapiClient::get() {
    return parseGetReply(exchange("get=1\n\n"));
}

void UapiClient::set(const DeviceChange &change) {
    checkSetReply(exchange(buildSetRequest(change)));
}

QByteArray UapiClient::exchange(QByteArrayView request) const {
    const std::string path = socketPath().toStdString();
    // Builds the exception and leaves the throw to the caller. Error 0 marks timeouts and an early
    // close, where errno has nothing to tell.
    const auto transportError = [&path](const std::string &what, int error) {
        return UapiError(UapiError::Kind::transport,
                         "UAPI " + what + " (" + path + "): " + (error != 0 ? errnoText(error) : "no answer"), error);
    };

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte is needed for the terminator, which memcpy copies too: of the 108 bytes on Linux,
    // 107 are left for the path.
    if (path.size() >= sizeof(address.sun_path)) {
        throw transportError("socket path too long", ENAMETOOLONG);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        throw transportError("socket", errno);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    // Connecting, sending and receiving share this one deadline for their waits, so a slow step
    // leaves less time for the next.
    const auto deadline = steady_clock::now() + timeout_;
    // Waits for `events` until the deadline; false when it passed.
    const auto waitFor = [&](short events) {
        for (;;) {
            // Recomputed on each pass, so a signal that interrupts poll does not restart the full
            // timeout. When poll returns 0, the next pass ends the wait here.
            const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
            if (left <= 0) {
                return false;
            }
            pollfd entry{fd, events, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(left));
            if (ready > 0) {
                return true;
            }
            if (ready < 0 && errno != EINTR) {
                throw transportError("poll", errno);
            }
        }
    };

    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) {
            throw transportError("connect", errno);
        }
        if (!waitFor(POLLOUT)) {
            throw transportError("connect timed out", 0);
        }
        int error = 0;
        socklen_t length = sizeof(error);
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            throw transportError("connect", error);
        }
    }

    qsizetype sent = 0;
    while (sent < request.size()) {
        // One call may take only part of the request, hence the offset. MSG_NOSIGNAL makes a
        // closed peer show up as EPIPE instead of a SIGPIPE that could end the process.
        const ssize_t n = ::send(fd, request.data() + sent, static_cast<size_t>(request.size() - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(POLLOUT)) {
                throw transportError("write timed out", 0);
            }
        } else {
            throw transportError("write", errno);
        }
    }

    QByteArray reply;
    char buffer[4096];
    // The reply ends at its first empty line; no other line of the protocol is empty.
    for (;;) {
        // Checked between reads, so the buffer can pass the limit by up to one 4096-byte chunk
        // before it is refused.
        if (reply.size() > kMaxReplyBytes) {
            protocolError("reply too large");
        }
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n > 0) {
            reply.append(buffer, n);
            // Searches the joined data and not just the new chunk, as the two newlines may arrive
            // in separate reads.
            if (const qsizetype end = reply.indexOf("\n\n"); end >= 0) {
                // Keeps both newlines, which replyLines requires, and drops whatever came after
                // them.
                reply.truncate(end + 2);
                break;
            }
        } else if (n == 0) {
            throw transportError("connection closed before the end of the reply", 0);
        } else if (errno == EAGAIN || errno == EINTR) {
            if (!waitFor(POLLIN)) {
                throw transportError("reply timed out", 0);
            }
        } else {
            throw transportError("read", errno);
        }
    }
    return reply;
}

} // namespace velmor::wireguard
