#include "ipc/control_client.h"
#include "runtime/errors.h"
#include "testing/virtual_time.h"
#include "vpn_service/control_server.h"
#include "vpn_service/profile_store.h"

#include <QCborMap>
#include <QFile>
#include <QLocalSocket>
#include <QDir>
#include <QTemporaryDir>
#include <QtEndian>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace velmor::vpn_service {
namespace {

using runtime::PlatformError;
using velmor::testing::DriveOptions;
using velmor::testing::runToEnd;

class ControlServerTest : public velmor::testing::VirtualTimeTest {
protected:
    ControlServerTest() { drive.realQuiet = std::chrono::milliseconds(30); }

    void listen(bool permitted, std::optional<bool> root = std::nullopt) {
        ControlServer::Options options;
        options.path = dir.path() + QStringLiteral("/control.sock");
        options.rootOnlyMethods = {QStringLiteral("simulateSleep")};
        if (root) {
            options.isRoot = [root](int) { return *root; };
        }
        options.log = [this](const QString &line) { logLines << line; };
        server = std::make_unique<ControlServer>(
            options, [this, permitted](int fd) {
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
                throw PlatformError(QString::fromLatin1(ipc::kNotImplementedCode), QStringLiteral("plug-in unavailable"));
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

    EXPECT_EQ(call(QStringLiteral("nativeInit")).toMap().value(QLatin1String(ipc::kProtocolVersionKey)).toInteger(),
              ipc::kProtocolVersion);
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
    auto subscription = client->subscribe([&events](const ipc::Event &event) {
        events.push_back(std::get<QCborValue>(event.outcome).toString());
    });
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

TEST_F(ControlServerTest, AClientThatConnectsOnlyToListenIsNotTakenForASilentOne) {
    listen(true);
    runToEnd(client->connect(), drive);
    std::vector<QString> events;
    auto subscription = client->subscribe([&events](const ipc::Event &event) {
        events.push_back(std::get<QCborValue>(event.outcome).toString());
    });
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
