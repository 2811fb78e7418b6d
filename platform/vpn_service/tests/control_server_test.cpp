#include "ipc/control_client.h"
#include "ipc/control_contract.h"
#include "runtime/completer.h"
#include "runtime/errors.h"
#include "testing/virtual_time.h"
#include "vpn_service/control_server.h"
#include "vpn_service/profile_store.h"

#include <QCborMap>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QtEndian>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>

namespace velmor::vpn_service {
namespace {

using runtime::PlatformError;
using velmor::testing::DriveOptions;
using velmor::testing::runToEnd;

class ControlServerTest : public velmor::testing::VirtualTimeTest {
protected:
    ControlServerTest() { drive.realQuiet = std::chrono::milliseconds(30); }

    void listen(bool permitted, std::optional<bool> root = std::nullopt,
                const std::function<void(ControlServer::Options &)> &adjust = nullptr) {
        ControlServer::Options options;
        options.path = dir.path() + QStringLiteral("/control.sock");
        options.rootOnlyMethods = {QStringLiteral("simulateSleep")};
        if (root) {
            options.peerUid = [root](int) { return std::optional<uid_t>(*root ? 0 : 4242); };
        }
        options.log = [this](const QString &line) { logLines << line; };
        if (adjust) {
            adjust(options);
        }
        server = std::make_unique<ControlServer>(
            options,
            [this, permitted](int fd) {
                checkedPeer = peerCredentials(fd);
                return permitted;
            },
            [this](ipc::Request request) -> runtime::Task<QCborValue> {
                if (request.method == QLatin1String("status")) {
                    ++statusServed;
                    co_return QCborValue(QStringLiteral("connected"));
                }
                if (request.method == QLatin1String("mark")) {
                    servedAtMark = statusServed;
                    co_return QCborValue(nullptr);
                }
                if (request.method == QLatin1String("hold")) {
                    runtime::Completer<QCborValue> release;
                    held.push_back(release);
                    co_return co_await release.future();
                }
                if (request.method == QLatin1String("simulateSleep")) {
                    co_return QCborValue(QStringLiteral("slept"));
                }
                if (request.method == QLatin1String("nativeInit")) {
                    co_return QCborMap{{QString::fromLatin1(ipc::kProtocolVersionKey), ipc::kProtocolVersion}};
                }
                if (request.method == QLatin1String("restartTunnel")) {
                    co_return QCborValue(QString::fromLatin1(ipc::kRestartedInPlace));
                }
                throw PlatformError(QString::fromLatin1(ipc::kNotImplementedCode),
                                    QStringLiteral("plug-in unavailable"));
            });
        server->listen();
        ipc::ControlClientOptions clientOptions;
        clientOptions.socketPath = options.path;
        clientOptions.requiredPeerUid = ::getuid();
        client = std::make_unique<ipc::ControlClient>(clientOptions);
    }

    QCborValue call(const QString &method) {
        return runToEnd(client->call(method, std::nullopt, std::chrono::seconds(5)), drive);
    }

    // A raw connection that sends `bytes` and nothing more.
    std::unique_ptr<QLocalSocket> rawConnection(const QByteArray &bytes = {}) {
        auto raw = std::make_unique<QLocalSocket>();
        raw->connectToServer(dir.path() + QStringLiteral("/control.sock"));
        EXPECT_TRUE(raw->waitForConnected(2000));
        if (!bytes.isEmpty()) {
            raw->write(bytes);
            raw->flush();
        }
        return raw;
    }

    // A connection of a bare socket: unlike a QLocalSocket of this process, it reads nothing
    // unless asked to. Closed by the test.
    int bareConnection() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(dir.path() + QStringLiteral("/control.sock"));
        std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        return fd;
    }

    // The first message the service sent on `raw`, once a whole frame has come.
    static std::optional<ipc::Message> firstMessage(QLocalSocket &raw, ipc::FrameReader &reader) {
        reader.append(raw.readAll());
        if (auto map = reader.next()) {
            return ipc::parseMessage(*map);
        }
        return std::nullopt;
    }

    // Appends the replies that have come on `raw` since the last look.
    static void collectReplies(QLocalSocket &raw, ipc::FrameReader &reader, std::vector<ipc::Reply> &replies) {
        reader.append(raw.readAll());
        while (auto map = reader.next()) {
            if (const auto message = ipc::parseMessage(*map)) {
                if (const auto *reply = std::get_if<ipc::Reply>(&*message)) {
                    replies.push_back(*reply);
                }
            }
        }
    }

    static std::vector<qint64> idsOf(const std::vector<ipc::Reply> &replies) {
        std::vector<qint64> ids;
        for (const auto &reply : replies) {
            ids.push_back(reply.id);
        }
        return ids;
    }

    static QByteArray request(qint64 id, const QString &method, std::optional<QCborValue> args = std::nullopt) {
        return ipc::encodeFrame(ipc::Request{id, method, std::move(args)});
    }

    // Runs the event loop for `limit` of real time while virtual time stands, checking `each`.
    static void driveReal(std::chrono::milliseconds limit, const std::function<void()> &each = nullptr) {
        velmor::testing::driveUntil(
            [&each] {
                if (each) {
                    each();
                }
                return false;
            },
            DriveOptions{.autoAdvance = false, .realLimit = limit});
    }

    DriveOptions drive;
    std::size_t statusServed = 0;
    std::optional<std::size_t> servedAtMark;          // statusServed when a "mark" request was served
    std::vector<runtime::Completer<QCborValue>> held; // the "hold" requests being served
    QStringList logLines;
    QTemporaryDir dir;
    std::optional<PeerCredentials> checkedPeer;
    std::unique_ptr<ControlServer> server;
    std::unique_ptr<ipc::ControlClient> client;
};

TEST_F(ControlServerTest, ServesCheckedPeersAndPushesEvents) {
    listen(true);
    struct stat info {};
    ASSERT_EQ(::lstat(QFile::encodeName(dir.path() + QStringLiteral("/control.sock")).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0660u);

    const QCborValue init = runToEnd(
        client->call(QStringLiteral("nativeInit"), ipc::control::NativeInit{}.encode(), std::chrono::seconds(5)),
        drive);
    EXPECT_EQ(init.toMap().value(QLatin1String(ipc::kProtocolVersionKey)).toInteger(), ipc::kProtocolVersion);
    ASSERT_TRUE(checkedPeer);
    EXPECT_EQ(checkedPeer->uid, ::getuid());
    EXPECT_EQ(checkedPeer->pid, ::getpid());
    try {
        call(QStringLiteral("nonsense"));
        ADD_FAILURE() << "an unknown method was answered";
    } catch (const PlatformError &error) {
        EXPECT_EQ(error.code(), QLatin1String(ipc::kNotImplementedCode));
    }

    std::vector<QString> events;
    auto subscription = client->subscribe(
        [&events](const ipc::Event &event) { events.push_back(std::get<QCborValue>(event.outcome).toString()); });
    server->broadcast(ipc::Event{QString::fromLatin1(ipc::kStatusEvent), QCborValue(QStringLiteral("connected"))});
    velmor::testing::driveUntil([&events] { return !events.empty(); }, drive);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], QStringLiteral("connected"));
}

TEST_F(ControlServerTest, RefusedPeersGetTheRefusalAndNothingElse) {
    listen(false);
    try {
        call(QStringLiteral("nativeInit"));
        ADD_FAILURE() << "a refused peer was served";
    } catch (const PlatformError &error) {
        EXPECT_EQ(error.code(), QLatin1String(ipc::kPermissionDeniedCode));
    }
    EXPECT_EQ(server->connectionCount(), 0u);
}

TEST_F(ControlServerTest, RootOnlyMethodsAreRefusedToOtherCheckedPeers) {
    for (const bool root : {false, true}) {
        SCOPED_TRACE(root ? "root" : "group member");
        client.reset();
        server.reset();
        listen(true, root);
        EXPECT_TRUE(call(QStringLiteral("nativeInit")).isMap()); // the peer itself is accepted
        try {
            EXPECT_EQ(call(QStringLiteral("simulateSleep")).toString(), QStringLiteral("slept"));
            EXPECT_TRUE(root) << "a peer that is not root was served";
        } catch (const PlatformError &error) {
            EXPECT_FALSE(root);
            EXPECT_EQ(error.code(), QLatin1String(ipc::kPermissionDeniedCode));
        }
    }
}

TEST_F(ControlServerTest, AStalledHalfFrameClosesTheConnection) {
    listen(true);
    QLocalSocket raw;
    raw.connectToServer(dir.path() + QStringLiteral("/control.sock"));
    ASSERT_TRUE(raw.waitForConnected(2000));
    QByteArray header(4, '\0');
    qToBigEndian<quint32>(100, header.data());
    raw.write(header + QByteArray(10, 'x'));
    raw.flush();
    velmor::testing::driveUntil([this] { return server->connectionCount() == 1; }, drive);
    ASSERT_EQ(server->connectionCount(), 1u);
    scheduler.advance(std::chrono::seconds(4));
    velmor::testing::flush(drive);
    EXPECT_EQ(server->connectionCount(), 1u);
    scheduler.advance(std::chrono::seconds(1));
    velmor::testing::driveUntil([&raw] { return raw.state() == QLocalSocket::UnconnectedState; }, drive);
    EXPECT_EQ(server->connectionCount(), 0u);
    EXPECT_EQ(raw.state(), QLocalSocket::UnconnectedState);
}

TEST_F(ControlServerTest, AConnectionThatNeverCompletesAFrameIsClosedAnIdleClientStays) {
    listen(true);
    // A client that said something (its first request) may then only listen for events.
    EXPECT_TRUE(call(QStringLiteral("nativeInit")).isMap());
    auto silent = rawConnection();
    velmor::testing::driveUntil([this] { return server->connectionCount() == 2; }, drive);
    ASSERT_EQ(server->connectionCount(), 2u);
    scheduler.advance(std::chrono::seconds(4));
    velmor::testing::flush(drive);
    EXPECT_EQ(server->connectionCount(), 2u);
    scheduler.advance(std::chrono::seconds(1));
    velmor::testing::driveUntil([&silent] { return silent->state() == QLocalSocket::UnconnectedState; }, drive);
    EXPECT_EQ(silent->state(), QLocalSocket::UnconnectedState);
    EXPECT_EQ(server->connectionCount(), 1u);
    scheduler.advance(std::chrono::minutes(10));
    velmor::testing::flush(drive);
    EXPECT_TRUE(client->isConnected());
    EXPECT_TRUE(call(QStringLiteral("nativeInit")).isMap());
}

// Only a request makes a connection one the service keeps: frames it does not serve (an event,
// a reply to nothing) leave the connection as silent as none.
TEST_F(ControlServerTest, AConnectionThatSendsNoRequestIsClosed) {
    listen(true);
    auto idle = rawConnection(
        ipc::encodeFrame(ipc::Event{QString::fromLatin1(ipc::kStatusEvent), QCborValue(QStringLiteral("connected"))}) +
        ipc::encodeFrame(ipc::Reply{7, QCborValue(nullptr)}));
    velmor::testing::driveUntil([this] { return server->connectionCount() == 1; }, drive);
    ASSERT_EQ(server->connectionCount(), 1u);
    velmor::testing::driveUntil([] { return false; },
                                DriveOptions{.autoAdvance = false, .realLimit = std::chrono::milliseconds(100)});
    scheduler.advance(std::chrono::seconds(5));
    velmor::testing::driveUntil([&idle] { return idle->state() == QLocalSocket::UnconnectedState; }, drive);
    EXPECT_EQ(idle->state(), QLocalSocket::UnconnectedState);
    EXPECT_EQ(server->connectionCount(), 0u);
}

TEST_F(ControlServerTest, AClientThatConnectsOnlyToListenIsNotTakenForASilentOne) {
    listen(true);
    runToEnd(client->connect(), drive);
    std::vector<QString> events;
    auto subscription = client->subscribe(
        [&events](const ipc::Event &event) { events.push_back(std::get<QCborValue>(event.outcome).toString()); });
    velmor::testing::driveUntil([this] { return server->connectionCount() == 1; }, drive);
    // Real time for the greeting to reach the server before virtual time jumps.
    velmor::testing::driveUntil([] { return false; },
                                DriveOptions{.autoAdvance = false, .realLimit = std::chrono::milliseconds(100)});
    scheduler.advance(std::chrono::minutes(1));
    velmor::testing::flush(drive);
    ASSERT_TRUE(client->isConnected());
    server->broadcast(ipc::Event{QString::fromLatin1(ipc::kStatusEvent), QCborValue(QStringLiteral("connected"))});
    velmor::testing::driveUntil([&events] { return !events.empty(); }, drive);
    EXPECT_EQ(events, std::vector<QString>{QStringLiteral("connected")});
}

// Connections that greet and then only hold on, as many as one user can open: the service refuses
// the surplus in words the client understands and serves the next one once there is room again.
TEST_F(ControlServerTest, ConnectionsBeyondTheBoundAreRefusedAsBusyAndTheSocketServesOn) {
    listen(true);
    struct Held {
        std::unique_ptr<QLocalSocket> socket;
        ipc::FrameReader reader;
        std::optional<ipc::Message> answer;
    };
    std::vector<Held> held(100);
    for (auto &one : held) {
        one.socket = rawConnection(request(1, QStringLiteral("nativeInit")));
        velmor::testing::flush(drive);
    }
    const bool answered = velmor::testing::driveUntil(
        [&held] {
            return std::all_of(held.begin(), held.end(), [](Held &one) {
                if (!one.answer) {
                    one.answer = firstMessage(*one.socket, one.reader);
                }
                return one.answer.has_value();
            });
        },
        drive);
    ASSERT_TRUE(answered) << "some connections got no answer at all";
    std::size_t served = 0;
    for (const auto &one : held) {
        if (std::holds_alternative<ipc::Reply>(*one.answer)) {
            ++served;
            continue;
        }
        const auto *refusal = std::get_if<ipc::Refusal>(&*one.answer);
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->error.code, QLatin1String(ipc::kBusyCode));
    }
    EXPECT_GE(served, 1u);
    EXPECT_LE(served, 16u) << "one user holds every connection it opens";
    EXPECT_EQ(server->connectionCount(), served);
    EXPECT_TRUE(std::any_of(logLines.begin(), logLines.end(), [](const QString &line) {
        return line.contains(QStringLiteral("too many connections"));
    })) << logLines.join(QLatin1Char('\n')).toStdString();

    // Room again: one served connection goes, the next client is served.
    const auto first = std::find_if(held.begin(), held.end(),
                                    [](const Held &one) { return std::holds_alternative<ipc::Reply>(*one.answer); });
    first->socket->abort();
    velmor::testing::driveUntil([this, served] { return server->connectionCount() == served - 1; }, drive);
    EXPECT_TRUE(call(QStringLiteral("nativeInit")).isMap());
}

// Each user holds a few connections, and the users together leave root its share.
TEST_F(ControlServerTest, ConnectionsAreBoundedPerUserAndRootKeepsItsShare) {
    std::deque<uid_t> uids;
    listen(true, std::nullopt, [&uids](ControlServer::Options &options) {
        options.maxConnections = 5;
        options.maxConnectionsPerUser = 2;
        options.peerUid = [&uids](int) {
            const uid_t uid = uids.front();
            uids.pop_front();
            return std::optional<uid_t>(uid);
        };
    });
    struct Attempt {
        uid_t uid;
        bool served;
    };
    const Attempt attempts[] = {
        {1000, true}, {1000, true},  {1000, false}, // one user's bound
        {1001, true}, {1001, false}, {1002, false}, // the users share 5 - 2
        {0, true},    {0, true},     {0, false},    // root's share, and its own bound
    };
    std::vector<std::unique_ptr<QLocalSocket>> open;
    for (const auto &attempt : attempts) {
        SCOPED_TRACE(QStringLiteral("uid %1, connection %2").arg(attempt.uid).arg(open.size() + 1).toStdString());
        uids.push_back(attempt.uid);
        open.push_back(rawConnection(request(1, QStringLiteral("nativeInit"))));
        ipc::FrameReader reader;
        std::optional<ipc::Message> answer;
        velmor::testing::driveUntil(
            [&] {
                answer = firstMessage(*open.back(), reader);
                return answer.has_value();
            },
            drive);
        ASSERT_TRUE(answer);
        if (attempt.served) {
            EXPECT_TRUE(std::holds_alternative<ipc::Reply>(*answer));
        } else {
            const auto *refusal = std::get_if<ipc::Refusal>(&*answer);
            ASSERT_TRUE(refusal);
            EXPECT_EQ(refusal->error.code, QLatin1String(ipc::kBusyCode));
        }
    }
    EXPECT_EQ(server->connectionCount(), 5u);
}

// The socket keeps listening whatever accept() answers: out of descriptors, the service waits and
// takes the connection once there are some again. (The waiting client is a bare socket: a Qt one
// of this process does not come through the exhaustion. UBSan may report bad vptrs meanwhile: it
// checks memory through a pipe, which it cannot open either.)
TEST_F(ControlServerTest, AFailedAcceptLeavesTheSocketListening) {
    listen(true);
    const QByteArray encoded = QFile::encodeName(dir.path() + QStringLiteral("/control.sock"));
    const int waiting = bareConnection();
    ASSERT_GE(waiting, 0);
    const QByteArray greeting = request(1, QStringLiteral("nativeInit"));
    ASSERT_EQ(::write(waiting, greeting.constData(), static_cast<std::size_t>(greeting.size())), greeting.size());

    // Every descriptor below a lowered limit taken.
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    int highest = 0;
    if (DIR *fds = ::opendir("/proc/self/fd")) {
        while (const dirent *entry = ::readdir(fds)) {
            highest = std::max(highest, std::atoi(entry->d_name));
        }
        ::closedir(fds);
    }
    rlimit lowered = before;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 8;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> fillers;
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) {
        fillers.push_back(fd);
    }
    velmor::testing::driveUntil([this] { return logLines.size() > 0; },
                                DriveOptions{.autoAdvance = false, .realLimit = std::chrono::milliseconds(2000)});
    for (const int fd : fillers) {
        ::close(fd);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

    struct stat info {};
    EXPECT_EQ(::lstat(encoded.constData(), &info), 0) << "the socket file is gone";
    EXPECT_TRUE(std::any_of(logLines.begin(), logLines.end(), [](const QString &line) {
        return line.contains(QStringLiteral("cannot accept"));
    })) << logLines.join(QLatin1Char('\n')).toStdString();

    ipc::FrameReader reader;
    std::optional<ipc::Message> answer;
    velmor::testing::driveUntil(
        [&] {
            char bytes[512];
            const ssize_t got = ::recv(waiting, bytes, sizeof bytes, MSG_DONTWAIT);
            if (got > 0) {
                reader.append(QByteArray(bytes, static_cast<qsizetype>(got)));
            }
            if (auto map = reader.next()) {
                answer = ipc::parseMessage(*map);
            }
            return answer.has_value();
        },
        drive);
    ::close(waiting);
    ASSERT_TRUE(answer) << "the waiting connection was never served: "
                        << logLines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(std::holds_alternative<ipc::Reply>(*answer));
    EXPECT_TRUE(call(QStringLiteral("nativeInit")).isMap());
}

// A package upgrade restarts the service under a client that keeps running: each connection is
// answered in the version its client offers, and one that offers none is a client of version 1.
TEST_F(ControlServerTest, EachConnectionSpeaksTheVersionItsClientOffers) {
    listen(true);
    struct Case {
        const char *name;
        std::optional<QCborValue> offer;
        qint64 version;
        QString restart;
    };
    const Case cases[] = {
        // Version 1 knows no change in place: "ok" has it find the tunnel up and verify it.
        {"version 1", std::nullopt, 1, QStringLiteral("ok")},
        {"version 2", QCborMap{{QString::fromLatin1(ipc::kProtocolVersionKey), 2}}, 2, QStringLiteral("in_place")},
        {"a later version", QCborMap{{QString::fromLatin1(ipc::kProtocolVersionKey), 3}}, 2,
         QStringLiteral("in_place")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto raw = rawConnection(request(1, QStringLiteral("nativeInit"), c.offer) +
                                 request(2, QStringLiteral("restartTunnel")));
        ipc::FrameReader reader;
        std::vector<ipc::Reply> replies;
        velmor::testing::driveUntil(
            [&] {
                collectReplies(*raw, reader, replies);
                return replies.size() == 2;
            },
            drive);
        ASSERT_EQ(replies.size(), 2u);
        std::map<qint64, QCborValue> results;
        for (const auto &reply : replies) {
            const auto *value = std::get_if<QCborValue>(&reply.outcome);
            results[reply.id] = value ? *value : QCborValue();
        }
        EXPECT_EQ(results[1].toMap().value(QLatin1String(ipc::kProtocolVersionKey)).toInteger(), c.version);
        EXPECT_EQ(results[2].toString(), c.restart);
    }
}

// The version a client offers comes with the first frame of each connection it makes, whatever
// made it: a call is answered in the client's version, also once the service has restarted.
TEST_F(ControlServerTest, AConnectionMadeByACallSpeaksItsClientsVersion) {
    listen(true);
    EXPECT_EQ(call(QStringLiteral("restartTunnel")).toString(), QLatin1String(ipc::kRestartedInPlace));

    auto running = std::move(client);
    server.reset();
    velmor::testing::driveUntil([&running] { return !running->isConnected(); }, drive);
    ASSERT_FALSE(running->isConnected());
    listen(true);
    client = std::move(running);
    EXPECT_EQ(call(QStringLiteral("restartTunnel")).toString(), QLatin1String(ipc::kRestartedInPlace));
}

// One connection's requests are served a few at a time: the rest wait unread until one is
// answered, however many the client sends.
TEST_F(ControlServerTest, AConnectionHasABoundedNumberOfRequestsInFlight) {
    listen(true);
    const std::size_t bound = ControlServer::Options{}.maxRequestsInFlight;
    const int sent = static_cast<int>(bound) * 3;
    QByteArray frames;
    for (int id = 1; id <= sent; ++id) {
        frames += request(id, QStringLiteral("hold"));
    }
    auto raw = rawConnection(frames);
    velmor::testing::driveUntil([this, bound] { return held.size() >= bound; }, drive);
    driveReal(std::chrono::milliseconds(200));
    EXPECT_EQ(held.size(), bound);

    held.front().complete(QCborValue(1));
    velmor::testing::driveUntil([this, bound] { return held.size() > bound; }, drive);
    driveReal(std::chrono::milliseconds(100));
    EXPECT_EQ(held.size(), bound + 1);

    // Each answer lets the next one in, until every request has its answer, in order.
    ipc::FrameReader reader;
    std::vector<ipc::Reply> replies;
    std::size_t released = 1;
    velmor::testing::driveUntil(
        [&] {
            for (; released < held.size(); ++released) {
                held[released].complete(QCborValue(static_cast<qint64>(released + 1)));
            }
            collectReplies(*raw, reader, replies);
            return static_cast<int>(replies.size()) == sent;
        },
        drive);
    ASSERT_EQ(static_cast<int>(replies.size()), sent);
    const auto answered = idsOf(replies);
    EXPECT_TRUE(std::is_sorted(answered.begin(), answered.end()));
}

// A client that writes requests as fast as it can and reads no reply: once its unread replies are
// over the bound, its further requests wait unread in the kernel's buffers (which fill, and block
// its writes); the service answers others meanwhile, and closes the greedy connections a while
// later, logging that at a bounded rate.
TEST_F(ControlServerTest, AClientThatLeavesItsRepliesUnreadIsHeldThenClosed) {
    listen(true, false);
    const ControlServer::Options defaults;
    QByteArray batch;
    for (int i = 0; i < 1000; ++i) {
        batch += request(i + 1, QStringLiteral("status"));
    }
    struct Greedy {
        int fd = -1;
        bool blocked = false; // the kernel took no more
        bool closed = false;  // the service closed the connection
        void push(const QByteArray &bytes) {
            for (int round = 0; round < 64 && !closed; ++round) {
                const ssize_t n =
                    ::send(fd, bytes.constData(), static_cast<std::size_t>(bytes.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK) {
                        blocked = true;
                        return;
                    }
                    closed = errno == EPIPE || errno == ECONNRESET;
                    return;
                }
            }
        }
    };
    std::vector<Greedy> greedy(2);
    for (auto &one : greedy) {
        one.fd = bareConnection();
        ASSERT_GE(one.fd, 0);
    }
    const auto pushAll = [&greedy, &batch] {
        for (auto &one : greedy) {
            one.push(batch);
        }
    };
    // Served until the service stops reading them; then the count stands while they write on.
    std::size_t before = 0;
    for (int round = 0; round < 20 && (round < 2 || statusServed != before); ++round) {
        before = statusServed;
        driveReal(std::chrono::milliseconds(300), pushAll);
    }
    EXPECT_EQ(statusServed, before) << "the service kept reading the greedy clients' requests";
    EXPECT_GT(statusServed, 0u);
    for (const auto &one : greedy) {
        EXPECT_TRUE(one.blocked);
        EXPECT_FALSE(one.closed);
    }
    EXPECT_TRUE(logLines.isEmpty()) << logLines.join(QLatin1Char('\n')).toStdString();

    // Others are served meanwhile.
    EXPECT_EQ(call(QStringLiteral("status")).toString(), QStringLiteral("connected"));
    ASSERT_EQ(server->connectionCount(), 3u);

    scheduler.advance(defaults.unreadTimeLimit - std::chrono::seconds(1));
    driveReal(std::chrono::milliseconds(50), pushAll);
    EXPECT_EQ(server->connectionCount(), 3u);
    scheduler.advance(std::chrono::seconds(1));
    velmor::testing::driveUntil(
        [&] {
            pushAll();
            return greedy[0].closed && greedy[1].closed;
        },
        DriveOptions{.autoAdvance = false, .realLimit = std::chrono::seconds(5)});
    EXPECT_TRUE(greedy[0].closed && greedy[1].closed);
    EXPECT_EQ(server->connectionCount(), 1u);
    EXPECT_TRUE(client->isConnected());
    ASSERT_EQ(logLines.size(), 1) << logLines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(logLines[0], QStringLiteral("closed a connection (uid 4242): its replies went unread"));
    scheduler.advance(defaults.refusalLogInterval);
    velmor::testing::flush(drive);
    ASSERT_EQ(logLines.size(), 2) << logLines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(logLines[1], QStringLiteral("closed 1 more connections whose replies went unread in the last 10 s"));
    for (const auto &one : greedy) {
        ::close(one.fd);
    }
}

// Events pile up for a connection that never reads them: past the bound it is closed at once.
TEST_F(ControlServerTest, EventsLeftUnreadBeyondTheBoundCloseTheConnection) {
    listen(true);
    const int deaf = bareConnection();
    const QByteArray greeting = request(1, QStringLiteral("nativeInit"));
    ASSERT_EQ(::write(deaf, greeting.constData(), static_cast<std::size_t>(greeting.size())), greeting.size());
    velmor::testing::driveUntil([this] { return server->connectionCount() == 1; }, drive);
    ASSERT_EQ(server->connectionCount(), 1u);
    const ipc::Event event{QString::fromLatin1(ipc::kStatusEvent), QCborValue(QString(1000, QLatin1Char('x')))};
    for (int burst = 0; burst < 80 && server->connectionCount() == 1; ++burst) {
        for (int i = 0; i < 100; ++i) {
            server->broadcast(event);
        }
        driveReal(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(server->connectionCount(), 0u) << "8 MB of events left unread, and the connection stayed";
    ASSERT_EQ(logLines.size(), 1) << logLines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(logLines[0], QStringLiteral("closed a connection (uid %1): its replies went unread").arg(::getuid()));
    ::close(deaf);
}

// A client that pipelines many requests and reads as it goes gets every answer, in order.
TEST_F(ControlServerTest, APipeliningClientThatReadsGetsEveryAnswer) {
    listen(true);
    const int sent = 5000;
    QByteArray frames;
    for (int id = 1; id <= sent; ++id) {
        frames += request(id, QStringLiteral("status"));
    }
    // All at once: the service reads them a chunk at a time, whose replies take it over the
    // bound where it waits for the client to read.
    auto raw = rawConnection(frames);
    ipc::FrameReader reader;
    std::vector<ipc::Reply> replies;
    velmor::testing::driveUntil(
        [&] {
            collectReplies(*raw, reader, replies);
            return static_cast<int>(replies.size()) == sent;
        },
        DriveOptions{.autoAdvance = false, .realLimit = std::chrono::seconds(30)});
    ASSERT_EQ(static_cast<int>(replies.size()), sent);
    const auto answered = idsOf(replies);
    EXPECT_TRUE(std::is_sorted(answered.begin(), answered.end()));
    EXPECT_TRUE(logLines.isEmpty()) << logLines.join(QLatin1Char('\n')).toStdString();
}

// A connection's long pipeline is served a few frames at a time, in turns with the others: a
// request on another connection does not wait for the whole pipeline.
TEST_F(ControlServerTest, AnotherConnectionIsServedBetweenTheTurnsOfALongPipeline) {
    listen(true);
    const std::size_t sent = 5000;
    QByteArray frames;
    for (std::size_t id = 1; id <= sent; ++id) {
        frames += request(static_cast<qint64>(id), QStringLiteral("status"));
    }
    auto busy = rawConnection(frames);
    velmor::testing::driveUntil([this] { return statusServed > 0; }, drive);
    auto other = rawConnection(request(1, QStringLiteral("mark")));
    velmor::testing::driveUntil([this, sent] { return servedAtMark && statusServed == sent; }, drive);
    ASSERT_TRUE(servedAtMark);
    EXPECT_EQ(statusServed, sent);
    EXPECT_LT(*servedAtMark, sent / 5) << "the other request waited for most of the pipeline";
}

TEST_F(ControlServerTest, RefusalsAreLoggedOnceAnIntervalWithASummaryOfTheRest) {
    listen(false);
    std::vector<std::unique_ptr<QLocalSocket>> refused;
    for (int i = 0; i < 50; ++i) {
        refused.push_back(rawConnection());
        velmor::testing::flush(drive); // the server takes each from the backlog
    }
    velmor::testing::driveUntil([this] { return logLines.size() >= 1; }, drive);
    velmor::testing::flush(drive);
    ASSERT_EQ(logLines.size(), 1) << logLines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(logLines[0], QStringLiteral("refused a client (uid %1)").arg(::getuid()));

    // The rest of the interval comes as one line; a quiet interval writes nothing.
    scheduler.advance(std::chrono::seconds(10));
    velmor::testing::flush(drive);
    ASSERT_EQ(logLines.size(), 2) << logLines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(logLines[1], QStringLiteral("refused 49 more clients in the last 10 s"));
    scheduler.advance(std::chrono::seconds(30));
    velmor::testing::flush(drive);
    EXPECT_EQ(logLines.size(), 2);

    // After a quiet interval the next refusal is told at once again.
    refused.push_back(rawConnection());
    velmor::testing::driveUntil([this] { return logLines.size() == 3; }, drive);
    EXPECT_EQ(logLines.size(), 3);
}

TEST(PeerCheck, RootOrAMemberOfTheGroup) {
    struct Case {
        PeerCredentials peer;
        std::optional<gid_t> group;
        bool permitted;
    };
    const Case cases[] = {
        {{1, 0, 0, std::vector<gid_t>{}}, std::nullopt, true},
        {{1, 1000, 1000, std::vector<gid_t>{}}, std::nullopt, false},
        {{1, 1000, 4242, std::vector<gid_t>{}}, 4242, true},
        {{1, 1000, 1000, std::vector<gid_t>{27, 4242}}, 4242, true},
        {{1, 1000, 1000, std::vector<gid_t>{27}}, 4242, false},
        {{1, 987654, 987654, std::nullopt}, 4242, false}, // unknown user, no group list: fail closed
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isPermittedPeer(c.peer, c.group), c.permitted) << c.peer.uid << " " << c.peer.gid;
    }
}

TEST(ProfileStore, KeepsTheProfilePrivateAndNeverFollowsLinks) {
    QTemporaryDir dir;
    const QString stateDir = dir.path() + QStringLiteral("/state");
    ProfileStore store(stateDir);
    EXPECT_FALSE(store.load());
    Profile profile;
    profile.name = QStringLiteral("VelmorVPN");
    profile.providerConfiguration = QCborMap{{QStringLiteral("WgQuickConfig"), QStringLiteral("[Interface]")}};
    profile.includeAllNetworks = true;
    profile.location = QStringLiteral("Lab");
    store.save(profile);
    EXPECT_EQ(store.load(), profile);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(store.path()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(stateDir).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A link planted at the profile's place is neither read through nor written through.
    const QString target = dir.path() + QStringLiteral("/elsewhere");
    QFile(target).open(QIODevice::WriteOnly);
    ::unlink(QFile::encodeName(store.path()).constData());
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(store.path()).constData()), 0);
    EXPECT_THROW(store.load(), PlatformError);
    store.save(profile);
    EXPECT_EQ(QFile(target).size(), 0);
    EXPECT_EQ(store.load(), profile);
    EXPECT_EQ(QDir(stateDir).entryList(QDir::Files).size(), 1); // no temporary left
    store.remove();
    EXPECT_FALSE(store.load());
}

} // namespace
} // namespace velmor::vpn_service
