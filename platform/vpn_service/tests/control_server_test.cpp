#include "ipc/control_client.h"
#include "ipc/control_contract.h"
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
            [](ipc::Request request) -> runtime::Task<QCborValue> {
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

    // The first message the service sent on `raw`, once a whole frame has come.
    static std::optional<ipc::Message> firstMessage(QLocalSocket &raw, ipc::FrameReader &reader) {
        reader.append(raw.readAll());
        if (auto map = reader.next()) {
            return ipc::parseMessage(*map);
        }
        return std::nullopt;
    }

    static QByteArray request(qint64 id, const QString &method, std::optional<QCborValue> args = std::nullopt) {
        return ipc::encodeFrame(ipc::Request{id, method, std::move(args)});
    }

    DriveOptions drive;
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
    const QString path = dir.path() + QStringLiteral("/control.sock");
    const int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(waiting, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    std::memcpy(address.sun_path, encoded.constData(), static_cast<std::size_t>(encoded.size()));
    ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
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
        std::map<qint64, QCborValue> results;
        velmor::testing::driveUntil(
            [&] {
                reader.append(raw->readAll());
                while (auto map = reader.next()) {
                    if (const auto message = ipc::parseMessage(*map)) {
                        if (const auto *reply = std::get_if<ipc::Reply>(&*message)) {
                            const auto *value = std::get_if<QCborValue>(&reply->outcome);
                            results[reply->id] = value ? *value : QCborValue();
                        }
                    }
                }
                return results.size() == 2;
            },
            drive);
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(results[1].toMap().value(QLatin1String(ipc::kProtocolVersionKey)).toInteger(), c.version);
        EXPECT_EQ(results[2].toString(), c.restart);
    }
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
