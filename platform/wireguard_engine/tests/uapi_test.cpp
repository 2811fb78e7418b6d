/*
 * The client side of the WireGuard control protocol is tested here in three layers: parsing
 * replies, building set requests and exchanging both over a Unix socket. The first two work on
 * plain text in memory. The socket tests start a scripted server thread on a path in a temporary
 * directory, point a client at that path and compare what the server received with what the client
 * returned or threw. The server must exist before the client sends and must be gone before another
 * one binds the same path. Errors fall into kinds: a bad reply, a refusal by the engine or a
 * failed exchange.
 */
#include "wireguard_engine/uapi.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmor::wireguard {
namespace {

using namespace std::chrono_literals;

const QString kPeerAHex = QStringLiteral("6f19ff8e1ae8b6fb0ab3e63a6b0e48dbec4a28d3dc1a6dd9bba6e38ff5c05a0a");
// The same 32 bytes appear as base64 in the malformed-reply and device-settings tests, so they can
// check the text form separately from the key value.
const QString kPeerBHex = QStringLiteral("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
const QString kPrivateHex = QStringLiteral("a8dd2c2bdcbd8ee6b0e0a3dc7e3c1e1b9b8f6b06b6ad7d2e4e8f0f4a6e1f2c77");
const QString kPskHex = QStringLiteral("0101010101010101010101010101010101010101010101010101010101010101");
// 64 zero digits, the form in which the sample reply says that a peer has no preshared key.
const QString kZeroHex = QString(64, QLatin1Char('0'));

// The shape of wireguard-go 0.0.20220316's answer, with a second peer that has what the first
// lacks (a preshared key, two allowed IPs, an IPv6 endpoint) and a key this version does not know.
QByteArray sampleGetReply() {
    // Adding a QString to the first literal turns the whole chain into QString, which is converted
    // to bytes once at the end. The order of lines matters: each public_key line starts a peer,
    // and the lines up to the next one belong to it.
    return ("private_key=" + kPrivateHex +
            "\n"
            "listen_port=51820\n"
            "fwmark=51820\n"
            "public_key=" +
            kPeerAHex +
            "\n"
            "preshared_key=" +
            kZeroHex +
            "\n"
            "protocol_version=1\n"
            "endpoint=10.99.0.2:51820\n"
            "last_handshake_time_sec=1797396453\n"
            "last_handshake_time_nsec=667587830\n"
            "tx_bytes=2624\n"
            "rx_bytes=2568\n"
            "persistent_keepalive_interval=0\n"
            "allowed_ip=10.99.1.2/32\n"
            "public_key=" +
            kPeerBHex +
            "\n"
            "preshared_key=" +
            kPskHex +
            "\n"
            "protocol_version=1\n"
            "endpoint=[fd00::2]:51820\n"
            "last_handshake_time_sec=0\n"
            "last_handshake_time_nsec=0\n"
            "tx_bytes=18446744073709551615\n"
            "rx_bytes=0\n"
            "persistent_keepalive_interval=25\n"
            "some_future_key=whatever\n"
            "allowed_ip=10.66.0.2/32\n"
            "allowed_ip=fd00:5645::2/128\n"
            "errno=0\n"
            "\n")
        .toLatin1();
}

Key key(const QString &hex) {
    return Key::parseHex(hex);
}

// Only a UapiError is caught; another exception escapes and fails the test by itself. If nothing
// is thrown, the returned transport is a mere filler: the recorded failure already fails the test,
// even where transport is the expected kind.
UapiError::Kind kindOf(const std::function<void()> &call) {
    try {
        call();
    } catch (const UapiError &error) {
        return error.kind();
    }
    ADD_FAILURE() << "no UapiError";
    return UapiError::Kind::transport;
}

TEST(UapiParseTest, ReadsDeviceAndPeersOfAGetReply) {
    const UapiDevice device = parseGetReply(sampleGetReply());
    EXPECT_EQ(device.privateKey, key(kPrivateHex));
    EXPECT_EQ(device.listenPort, 51820);
    EXPECT_EQ(device.fwmark, 51820u);
    ASSERT_EQ(device.peers.size(), 2u);

    // The reply's order is kept, so the first public_key line is index 0.
    const UapiPeer &a = device.peers[0];
    EXPECT_EQ(a.publicKey, key(kPeerAHex));
    EXPECT_FALSE(a.presharedKey.has_value()); // the all-zero key means none
    EXPECT_EQ(a.endpoint, QStringLiteral("10.99.0.2:51820"));
    EXPECT_EQ(a.lastHandshakeSec, 1797396453);
    EXPECT_EQ(a.lastHandshakeNsec, 667587830);
    EXPECT_EQ(a.txBytes, 2624u);
    EXPECT_EQ(a.rxBytes, 2568u);
    EXPECT_EQ(a.persistentKeepaliveInterval, 0);
    EXPECT_EQ(a.protocolVersion, 1);
    EXPECT_EQ(a.allowedIps, QStringList{QStringLiteral("10.99.1.2/32")});

    // An unknown line sits between this peer's keepalive and its allowed IPs. It must be skipped
    // without ending the peer, or both addresses below would be lost.
    const UapiPeer &b = device.peers[1];
    EXPECT_EQ(b.presharedKey, key(kPskHex));
    EXPECT_EQ(b.endpoint, QStringLiteral("[fd00::2]:51820"));
    // This is 2^64 - 1, the largest value the counter can hold, and too large for a signed 64-bit
    // number. One more is an error in the malformed replies below.
    EXPECT_EQ(b.txBytes, 18446744073709551615u);
    EXPECT_EQ(b.persistentKeepaliveInterval, 25);
    EXPECT_EQ(b.allowedIps, (QStringList{QStringLiteral("10.66.0.2/32"), QStringLiteral("fd00:5645::2/128")}));

    // The pointer leads into device.peers itself and not to a copy, so it is valid only as long as
    // that vector is unchanged. A key that is no peer's public key gives null, even if it is a
    // peer's preshared key.
    EXPECT_EQ(device.findPeer(key(kPeerBHex)), &b);
    EXPECT_EQ(device.findPeer(key(kPskHex)), nullptr);
}

TEST(UapiParseTest, DeviceWithoutKeysOrPeers) {
    // A freshly started wireguard-go: a random port, no private key, no fwmark line.
    const UapiDevice device = parseGetReply("listen_port=58803\nerrno=0\n\n");
    // A line that is absent leaves the optional empty, which a caller can tell apart from a value
    // of zero.
    EXPECT_FALSE(device.privateKey.has_value());
    EXPECT_FALSE(device.fwmark.has_value());
    EXPECT_EQ(device.listenPort, 58803);
    EXPECT_TRUE(device.peers.empty());
}

TEST(UapiParseTest, MalformedRepliesAreProtocolErrors) {
    // Counters, handshake times and allowed IPs belong to a peer. Without this line in front,
    // those cases could fail for want of a peer and not for the bad value under test.
    const QByteArray peer = ("public_key=" + kPeerAHex + "\n").toLatin1();
    struct Case {
        const char *name;
        QByteArray reply;
    };
    // A reply is complete only with errno as its last line and one empty line after it; the first
    // cases each break one part of that. The numeric cases sit one step outside the range: 65536
    // for a port, 2^64 for a counter and 1000000000 for nanoseconds, which must stay below a full
    // second.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"not terminated", "listen_port=1\nerrno=0\n"},
        {"no errno", "listen_port=1\n\n"},
        {"line after errno", "errno=0\nlisten_port=1\n\n"},
        {"empty line inside", "listen_port=1\n\nerrno=0\n\n"},
        {"line without =", "listen_port\nerrno=0\n\n"},
        {"empty key", "=1\nerrno=0\n\n"},
        {"port out of range", "listen_port=65536\nerrno=0\n\n"},
        {"negative port", "listen_port=-1\nerrno=0\n\n"},
        {"blank in number", "listen_port= 1\nerrno=0\n\n"},
        {"short key", "private_key=abcd\nerrno=0\n\n"},
        {"base64 key", "public_key=hSSqTFlhy2H6d44vyB32Bv8/Qq4eCAn817BpdrrmEmo=\nerrno=0\n\n"},
        {"counter overflow", peer + "tx_bytes=18446744073709551616\nerrno=0\n\n"},
        {"nanoseconds out of range", peer + "last_handshake_time_nsec=1000000000\nerrno=0\n\n"},
        {"allowed ip without prefix", peer + "allowed_ip=10.0.0.1\nerrno=0\n\n"},
        {"errno not a number", "errno=x\n\n"},
    };
    for (const auto &c : cases) {
        // Being told "protocol" and not "refused" lets a caller distinguish an answer it cannot
        // read from an engine that said no.
        EXPECT_EQ(kindOf([&] { parseGetReply(c.reply); }), UapiError::Kind::protocol) << c.name;
    }
}

TEST(UapiParseTest, NonZeroErrnoIsARefusalWhateverItsSign) {
    struct Case {
        const char *name;
        QByteArray reply;
        bool isGet;
        int errnoValue;
    };
    // Both -22 and 22 must come out as 22, so callers can compare with the errno constants without
    // knowing the engine's sign.
    const std::vector<Case> cases = {
        {"set, wireguard-go's negative EINVAL", "errno=-22\n\n", false, 22},
        {"set, positive errno", "errno=22\n\n", false, 22},
        {"set, EPERM", "errno=-1\n\n", false, 1},
        {"get refused", "errno=-5\n\n", true, 5},
    };
    for (const auto &c : cases) {
        try {
            // checkSetReply() returns nothing, so the other arm is cast to void to give the
            // conditional one type.
            c.isGet ? (void)parseGetReply(c.reply) : checkSetReply(c.reply);
            // ADD_FAILURE records the failure and goes on, where FAIL would leave the test and
            // hide the remaining cases.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const UapiError &error) {
            EXPECT_EQ(error.kind(), UapiError::Kind::refused) << c.name;
            EXPECT_EQ(error.errnoValue(), c.errnoValue) << c.name;
        }
    }
    // That this reply throws is already covered by the table; this block looks only at the
    // message, which must hold the system's words for errno 22.
    try {
        checkSetReply("errno=-22\n\n");
    } catch (const UapiError &error) {
        EXPECT_NE(std::string(error.what()).find("Invalid argument"), std::string::npos) << error.what();
    }
    EXPECT_NO_THROW(checkSetReply("errno=0\n\n"));
    // A set reply may carry nothing but errno. The same text would be a valid answer to a get.
    EXPECT_EQ(kindOf([] { checkSetReply("listen_port=1\nerrno=0\n\n"); }), UapiError::Kind::protocol);
}

TEST(UapiSetTest, BuildsPeerAdditionAndRemoval) {
    DeviceChange add;
    PeerChange peer{key(kPeerAHex)};
    peer.presharedKey = key(kPskHex);
    peer.endpoint = QStringLiteral("10.99.0.2:51820");
    peer.persistentKeepaliveInterval = 25;
    peer.replaceAllowedIps = true;
    peer.allowedIps = {QStringLiteral("10.66.0.2/32"), QStringLiteral("fd00::2/128")};
    add.peers.push_back(peer);
    // The whole text is compared because order is part of the protocol: public_key selects the
    // peer for the lines after it, and replace_allowed_ips must come before the allowed_ip lines,
    // or the new addresses would be cleared again.
    EXPECT_EQ(QString::fromLatin1(buildSetRequest(add)), "set=1\n"
                                                         "public_key=" +
                                                             kPeerAHex +
                                                             "\n"
                                                             "preshared_key=" +
                                                             kPskHex +
                                                             "\n"
                                                             "endpoint=10.99.0.2:51820\n"
                                                             "persistent_keepalive_interval=25\n"
                                                             "replace_allowed_ips=true\n"
                                                             "allowed_ip=10.66.0.2/32\n"
                                                             "allowed_ip=fd00::2/128\n"
                                                             "\n");

    // For a removal the builder writes the key and remove=true and nothing else, even when other
    // fields are filled.
    DeviceChange remove;
    PeerChange gone{key(kPeerAHex)};
    gone.remove = true;
    gone.endpoint = QStringLiteral("10.99.0.2:51820"); // ignored for a removal
    gone.allowedIps = {QStringLiteral("10.66.0.2/32")};
    remove.peers.push_back(gone);
    EXPECT_EQ(QString::fromLatin1(buildSetRequest(remove)), "set=1\npublic_key=" + kPeerAHex + "\nremove=true\n\n");
}

TEST(UapiSetTest, BuildsDeviceSettingsBeforePeers) {
    DeviceChange change;
    // Keys come in as base64 but travel as hex, which the expected text below shows for the same
    // bytes.
    change.privateKey = Key::parseBase64(u"hSSqTFlhy2H6d44vyB32Bv8/Qq4eCAn817BpdrrmEmo=");
    change.listenPort = 51820;
    // Zero is a real value here and must be written as fwmark=0; only an unset optional leaves its
    // line out.
    change.fwmark = 0;
    change.replacePeers = true;
    PeerChange peer{key(kPeerBHex)};
    // With update_only the engine changes a peer it already has and does not create one. The line
    // must therefore follow the public_key it qualifies.
    peer.updateOnly = true;
    peer.endpoint = QStringLiteral("[fd00::1]:443");
    change.peers.push_back(peer);
    // Device lines have to come before the first public_key, since after it every line is read as
    // part of a peer. replace_peers also has to precede the peers, or it would drop those just
    // added.
    EXPECT_EQ(QString::fromLatin1(buildSetRequest(change)),
              "set=1\n"
              "private_key=" +
                  kPeerBHex +
                  "\n" // the same 32 bytes as the base64 above
                  "listen_port=51820\n"
                  "fwmark=0\n"
                  "replace_peers=true\n"
                  "public_key=" +
                  kPeerBHex +
                  "\n"
                  "update_only=true\n"
                  "endpoint=[fd00::1]:443\n"
                  "\n");
    // An empty change is still a complete request: the operation line and the empty line that ends
    // it.
    EXPECT_EQ(QString::fromLatin1(buildSetRequest(DeviceChange{})), QStringLiteral("set=1\n\n"));
}

TEST(UapiSetTest, RefusesValuesThatAreNotOneWellFormedLine) {
    struct Case {
        const char *name;
        // Both objects are passed so that one table can spoil a device setting or a peer setting;
        // the lambdas leave the one they don't need unnamed.
        std::function<void(DeviceChange &, PeerChange &)> edit;
    };
    const std::vector<Case> cases = {
        {"injected line in endpoint",
         [](auto &, auto &p) { p.endpoint = QStringLiteral("10.0.0.1:51820\nremove=true"); }},
        {"host name endpoint", [](auto &, auto &p) { p.endpoint = QStringLiteral("vpn.velmorvpn.example:51820"); }},
        {"endpoint port 0", [](auto &, auto &p) { p.endpoint = QStringLiteral("10.0.0.1:0"); }},
        {"endpoint port too big", [](auto &, auto &p) { p.endpoint = QStringLiteral("10.0.0.1:65536"); }},
        {"endpoint without port", [](auto &, auto &p) { p.endpoint = QStringLiteral("10.0.0.1"); }},
        {"ipv6 endpoint without brackets", [](auto &, auto &p) { p.endpoint = QStringLiteral("fd00::1:51820"); }},
        {"ipv6 endpoint with zone", [](auto &, auto &p) { p.endpoint = QStringLiteral("[fe80::1%eth0]:51820"); }},
        {"allowed ip without prefix", [](auto &, auto &p) { p.allowedIps = {QStringLiteral("10.0.0.1")}; }},
        {"ipv4 prefix 33", [](auto &, auto &p) { p.allowedIps = {QStringLiteral("10.0.0.1/33")}; }},
        {"ipv6 prefix 129", [](auto &, auto &p) { p.allowedIps = {QStringLiteral("fd00::/129")}; }},
        {"injected line in allowed ip",
         [](auto &, auto &p) { p.allowedIps = {QStringLiteral("10.0.0.1/32\nreplace_peers=true")}; }},
        {"negative keepalive", [](auto &, auto &p) { p.persistentKeepaliveInterval = -1; }},
        {"listen port too big", [](auto &d, auto &) { d.listenPort = 65536; }},
    };
    for (const auto &c : cases) {
        DeviceChange change;
        PeerChange peer{key(kPeerAHex)};
        // The edit has to come before push_back, which copies the peer; a later edit would not
        // reach the request.
        c.edit(change, peer);
        change.peers.push_back(peer);
        // A bad value from the caller is std::invalid_argument and not a UapiError, and it is
        // thrown while building, before anything could be sent.
        EXPECT_THROW(buildSetRequest(change), std::invalid_argument) << c.name;
    }
}

// A stand-in for wireguard-go's socket: answers each connection's request with a script, in
// pieces, and keeps the connection open afterwards like the real one (so a client that waits for
// the end of the stream instead of the empty line hangs).
class FakeUapiSocket {
public:
    // The three modes differ after the request is read: answer sends the pieces and stays open,
    // closeEarly sends them and hangs up, silent sends nothing and stays open.
    enum class Behaviour { answer, closeEarly, silent };

    // The socket is bound and listening before the constructor returns, so a client made on the
    // next line can connect at once. The kernel queues the connection even if the thread has not
    // reached accept() yet.
    FakeUapiSocket(const QString &path, std::vector<std::string> replyPieces, Behaviour behaviour = Behaviour::answer)
        : path_(path.toLocal8Bit()),
          pieces_(std::move(replyPieces)),
          behaviour_(behaviour) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The extra byte takes in the zero that ends the QByteArray's data.
        std::memcpy(address.sun_path, path_.constData(), path_.size() + 1);
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 || ::listen(fd_, 4) != 0) {
            ADD_FAILURE() << "cannot listen on " << path_.constData();
        }
        // Started last, because serve() uses fd_, pieces_ and the other members from its first
        // step.
        thread_ = std::thread([this] { serve(); });
    }

    // The thread is joined before the socket is closed, so serve() never polls or accepts on a
    // closed descriptor. The file is removed as well, which lets the next fake bind the same path.
    ~FakeUapiSocket() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        ::unlink(path_.constData());
    }

    // Returns a copy made under the lock, since the server thread may still append. A request is
    // stored before its answer goes out, so a test that has received a reply will find its request
    // here.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Waiting in slices of 20 ms lets the thread notice stop_ soon, where an endless poll would
    // block the join. A hang-up also counts as readable; the recv() or accept() that follows then
    // finds out what happened.
    bool waitReadable(int fd) const {
        while (!stop_) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 20) > 0) {
                return true;
            }
        }
        return false;
    }

    // Connections are served one after another, so a second client waits in the backlog until the
    // first has hung up.
    void serve() {
        while (waitReadable(fd_)) {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) {
                continue;
            }
            std::string request;
            char buffer[256];
            // The search covers the whole text so far, because the two line feeds that end a
            // request may arrive in different reads.
            while (request.find("\n\n") == std::string::npos && waitReadable(client)) {
                const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
                if (n <= 0) {
                    break;
                }
                request.append(buffer, n);
            }
            {
                // The inner block releases the lock before the sends and their pauses, so
                // requests() is not held up by them.
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            if (behaviour_ != Behaviour::silent) {
                // The pause after each piece makes it likely that the client reads them separately
                // instead of as one block. MSG_NOSIGNAL keeps a client that has already gone from
                // killing the test process with SIGPIPE.
                for (const auto &piece : pieces_) {
                    ::send(client, piece.data(), piece.size(), MSG_NOSIGNAL);
                    std::this_thread::sleep_for(2ms);
                }
            }
            if (behaviour_ != Behaviour::closeEarly) {
                // Open until the client hangs up (or the test ends).
                while (waitReadable(client) && ::recv(client, buffer, sizeof(buffer), 0) > 0) {
                }
            }
            ::close(client);
        }
    }

    QByteArray path_;
    int fd_ = -1;
    std::vector<std::string> pieces_;
    Behaviour behaviour_;
    // Written by the thread that destroys the object and read by the server thread, hence atomic.
    std::atomic<bool> stop_{false};
    // Mutable so that the const requests() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

class UapiClientTest : public ::testing::Test {
protected:
    // The client builds its path as directory, interface name and ".sock". This must give the same
    // result for the name used in client(), or the client would look for a file nobody serves.
    QString socketPath() const { return dir_.path() + QStringLiteral("/wgtest0.sock"); }
    UapiClient client(std::chrono::milliseconds timeout = 2s) const {
        return UapiClient(QStringLiteral("wgtest0"), dir_.path(), timeout);
    }

    // A new directory for each test, deleted with the fixture, so the fixed interface name cannot
    // clash with another test or a real tunnel.
    QTemporaryDir dir_;
};

TEST_F(UapiClientTest, GetAndSetTravelOverTheSocket) {
    // The cuts fall after 7 bytes, in the middle of the first line ("private"), and before the
    // very last byte, so the client sees all but one line feed and must wait for it.
    const std::string reply = sampleGetReply().toStdString();
    {
        // The reply arrives in pieces that split lines and the final empty line.
        FakeUapiSocket socket(socketPath(), {reply.substr(0, 7), reply.substr(7, reply.size() - 8), "\n"});
        auto uapi = client();
        const UapiDevice device = uapi.get();
        EXPECT_EQ(device.peers.size(), 2u);
        // Comparing the whole list also proves that one get makes exactly one connection.
        EXPECT_EQ(socket.requests(), std::vector<std::string>{"get=1\n\n"});
    }
    {
        // The block above has ended by now, which removed the first fake and its file. With both
        // alive, this bind would fail.
        FakeUapiSocket socket(socketPath(), {"errno=0\n\n"});
        auto uapi = client();
        DeviceChange change;
        change.peers.push_back(PeerChange{key(kPeerAHex), true});
        uapi.set(change);
        // Comparing with the builder's own output keeps this test about the transport; the text
        // itself is checked in the set tests above.
        EXPECT_EQ(socket.requests(), std::vector<std::string>{buildSetRequest(change).toStdString()});
    }
}

TEST_F(UapiClientTest, RefusedSetCarriesTheErrno) {
    FakeUapiSocket socket(socketPath(), {"errno=-22\n\n"});
    auto uapi = client();
    try {
        uapi.set(DeviceChange{});
        FAIL() << "accepted";
    } catch (const UapiError &error) {
        // The exchange itself worked, so the kind is refused and not transport, and the number
        // arrives without its sign.
        EXPECT_EQ(error.kind(), UapiError::Kind::refused);
        EXPECT_EQ(error.errnoValue(), 22);
    }
}

TEST_F(UapiClientTest, BrokenExchangesAreTransportErrors) {
    {
        // No fake is running in this block, so the path does not exist and connecting fails with
        // ENOENT, which the error must pass on.
        auto uapi = client();
        try {
            uapi.get();
            FAIL() << "no socket, yet an answer";
        } catch (const UapiError &error) {
            EXPECT_EQ(error.kind(), UapiError::Kind::transport);
            EXPECT_EQ(error.errnoValue(), ENOENT);
        }
    }
    {
        // The stream ends after a whole line but before the empty line. The client must report the
        // cut connection as a transport error instead of handing the partial text to the parser,
        // which would call it a protocol error.
        FakeUapiSocket socket(socketPath(), {"listen_port=1\n"}, FakeUapiSocket::Behaviour::closeEarly);
        auto uapi = client();
        EXPECT_EQ(kindOf([&] { uapi.get(); }), UapiError::Kind::transport);
    }
    {
        FakeUapiSocket socket(socketPath(), {}, FakeUapiSocket::Behaviour::silent);
        // The connection stays open without a byte of answer, so only the client's own timeout can
        // end the wait. The limit of 2 s below leaves room for a slow machine, yet fails if the
        // 150 ms are ignored.
        auto uapi = client(150ms);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(kindOf([&] { uapi.get(); }), UapiError::Kind::transport);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
}

TEST(UapiClientNameTest, InterfaceNamesCannotLeaveTheSocketDirectory) {
    struct Case {
        QString name;
        bool valid;
    };
    // The name becomes part of a file path, so "/" and the directory names "." and ".." must be
    // refused, while a dot inside a name is fine. The two long names have 15 and 16 letters and
    // mark both sides of the limit.
    const std::vector<Case> cases = {
        {QStringLiteral("wg0"), true},
        {QStringLiteral("velmor-tun.1_a"), true},
        {QStringLiteral("abcdefghijklmno"), true}, // 15, the kernel's limit
        {QStringLiteral("abcdefghijklmnop"), false},
        {QString(), false},
        {QStringLiteral("."), false},
        {QStringLiteral(".."), false},
        {QStringLiteral("../etc"), false},
        {QStringLiteral("wg 0"), false},
        {QStringLiteral("wg:0"), false},
        {QStringLiteral("wg\n0"), false},
        {QStringLiteral("wg\u00e90"), false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(UapiClient::isValidInterfaceName(c.name), c.valid) << c.name.toStdString();
        if (!c.valid) {
            // The constructor checks the name itself, so a caller that skipped
            // isValidInterfaceName() still cannot get a client with a bad path.
            EXPECT_THROW(UapiClient(c.name), std::invalid_argument) << c.name.toStdString();
        }
    }
    // Without a directory argument the client uses the place where WireGuard's userspace engines
    // put their sockets.
    EXPECT_EQ(UapiClient(QStringLiteral("wg7")).socketPath(), QStringLiteral("/var/run/wireguard/wg7.sock"));
}

} // namespace
} // namespace velmor::wireguard
