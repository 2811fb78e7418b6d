// The real velmorvpn-tunnel process with a real wireguard-go, in a network namespace of the
// test's own; the test plays the VPN service on the socketpair. Needs root; skipped otherwise.

#include "engine_test_support.h"
#include "service_end.h"
#include "shared_container.h"
#include "wireguard_engine/keys.h"
#include "wireguard_engine/uapi.h"
#include "wireguard_engine/wireguard_go.h"

#include <QCborArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

namespace velmor::tunnel::testing {
namespace {

using namespace std::chrono_literals;
using wireguard::Key;
using wireguard::testing::openTun;
using wireguard::testing::publicKeyOf;
using wireguard::testing::randomPrivateKey;

using wireguard::testing::waitFor;

// Processes whose command line names `word`: only ours carry these unique names.
int processesNaming(const QString &word) {
    // Counts whole arguments, not substrings: cmdline separates them with NUL bytes, so a longer
    // name that contains `word` does not match.
    int count = 0;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        entry.toInt(&numeric);
        // Skips entries such as "sys", and also "self", which would list this process a second
        // time.
        if (!numeric) {
            continue;
        }
        QFile file(QStringLiteral("/proc/%1/cmdline").arg(entry));
        // A process may end between the listing and the open, and then just isn't counted. One
        // that has ended but is not yet reaped has an empty cmdline, so it isn't counted either.
        if (file.open(QIODevice::ReadOnly) && file.readAll().split('\0').contains(word.toLatin1())) {
            ++count;
        }
    }
    return count;
}

// The wireguard-go child of `parent`, or -1.
pid_t engineOf(pid_t parent) {
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        const int pid = entry.toInt(&numeric);
        if (!numeric) {
            continue;
        }
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        // The process ended since the listing was made.
        if (!stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        // "pid (comm) state ppid ...": the name may hold blanks, so read after the last ')'.
        const QByteArray text = stat.readAll();
        // For "812 (wireguard-go) S 790 ..." the text after ") " starts at close + 2, so fields[0]
        // is "S" and fields[1] is the parent, 790.
        const auto close = text.lastIndexOf(')');
        const auto open = text.indexOf('(');
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        // The kernel cuts this name to 15 characters, which "wireguard-go" with its 12 fits. The
        // parent check keeps out the engines of the test's own servers.
        if (open > 0 && text.mid(open + 1, close - open - 1) == "wireguard-go" && fields.size() > 1 &&
            fields[1].toInt() == parent) {
            return pid;
        }
    }
    return -1;
}

// Gives each test a network namespace with two TUN interfaces, one for the tunnel process and one
// for the server engine it talks to. The fixture owns both descriptors and the child's pid; a test
// that reaps the child itself must set tunnel_ back to -1.
class TunnelProcessIntegrationTest : public ::testing::Test {
protected:
    // The namespace is entered before the TUN devices are opened, so that the interfaces are
    // created inside it and not on the host.
    void SetUp() override {
        if (const auto reason = wireguard::testing::whyEnginesCannotRun()) {
            GTEST_SKIP() << reason->toStdString();
        }
        ASSERT_TRUE(shared_.isValid());
        program_ = QStandardPaths::findExecutable(QStringLiteral("wireguard-go"));
        // The names are searched for in /proc and also name the engines' socket files, so a random
        // tag keeps one run from finding the leftovers of another.
        const quint32 tag = QRandomGenerator::global()->generate();
        // Padded to eight hex digits: tag 0x2a gives "vtt0000002a", 11 characters, within the
        // kernel's limit of 15 for interface names.
        tunnelName_ = QStringLiteral("vtt%1").arg(tag, 8, 16, QLatin1Char('0'));
        peerName_ = QStringLiteral("vtp%1").arg(tag, 8, 16, QLatin1Char('0'));
        namespace_ = std::make_unique<wireguard::testing::NamespaceScope>(QStringLiteral("velmor-tunnel"));
        ASSERT_TRUE(namespace_->entered());
        for (auto [name, fd] : {std::pair{tunnelName_, &tunnelTun_}, std::pair{peerName_, &peerTun_}}) {
            *fd = openTun(name);
            ASSERT_GE(*fd, 0) << name.toStdString();
            ASSERT_TRUE(wireguard::testing::setLinkUp(name));
        }
    }

    // Googletest calls this even after SetUp has skipped or failed, so each step copes with things
    // that were never created. Processes end first, then their descriptors are closed, then the
    // namespace is left.
    void TearDown() override {
        // The check matters: kill with pid -1 would signal every process this one may signal, and
        // as root that is nearly the whole system.
        if (tunnel_ > 0) {
            // Its engine dies with it (PR_SET_PDEATHSIG).
            ::kill(tunnel_, SIGKILL);
            ::waitpid(tunnel_, nullptr, 0);
            tunnel_ = -1;
        }
        // Ends the server engine before the descriptor it was given is closed below.
        peer_.reset();
        for (int *fd : {&tunnelTun_, &peerTun_}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
        namespace_.reset();
        for (const auto &name : {tunnelName_, peerName_}) {
            // The names are still empty when SetUp skipped. Otherwise a socket file may remain,
            // since an engine ended by SIGKILL has no chance to remove its own.
            if (!name.isEmpty()) {
                QFile::remove(wireguard::UapiClient(name).socketPath());
            }
        }
    }

    // Starts the process as the service does: fixed argv, clean environment, fds 3 and 4.
    void spawnTunnel(int controlFd) {
        // Serves both as argv[0] and as the path given to execve, which does not search PATH.
        const QByteArray binary = QByteArrayLiteral(VELMORVPN_TUNNEL_BINARY);
        const QList<QByteArray> args = {binary,
                                        "--control-fd",
                                        "3",
                                        "--tun-fd",
                                        "4",
                                        "--interface",
                                        tunnelName_.toLatin1(),
                                        "--shared-dir",
                                        QFile::encodeName(shared_.path()),
                                        "--state-dir",
                                        QFile::encodeName(state_.path()),
                                        "--fwmark",
                                        "51820",
                                        "--wireguard-go",
                                        QFile::encodeName(program_)};
        // The pointers refer to the buffers in `args`, which must stay alive and unchanged until
        // the exec. All of it is built before the fork, so the child allocates nothing and makes
        // only plain system calls.
        std::vector<char *> argv;
        for (const auto &arg : args) {
            argv.push_back(const_cast<char *>(arg.constData()));
        }
        argv.push_back(nullptr);
        char offscreen[] = "QT_QPA_PLATFORM=offscreen";
        // Replaces the whole environment, so no variable of the test run can influence the
        // process; the offscreen platform lets Qt do without a display.
        char *envp[] = {offscreen, nullptr};
        const int tun = tunnelTun_;
        tunnel_ = ::fork();
        ASSERT_GE(tunnel_, 0);
        if (tunnel_ == 0) {
            // Move both out of the way first, so neither dup2 clobbers the other.
            const int control = ::fcntl(controlFd, F_DUPFD, 10);
            // With the control end at 4 and the TUN at 3, a direct dup2(4, 3) would close the TUN
            // before it was copied. F_DUPFD takes free numbers from 10 up, clear of both targets.
            const int tunCopy = ::fcntl(tun, F_DUPFD, 10);
            // dup2 leaves close-on-exec off on 3 and 4, so they survive the exec though the
            // socketpair was made with SOCK_CLOEXEC. _exit skips the exit handlers and buffers the
            // child inherited from the test.
            if (control < 0 || tunCopy < 0 || ::dup2(control, 3) < 0 || ::dup2(tunCopy, 4) < 0) {
                ::_exit(127);
            }
            ::close_range(5, ~0U, 0);
            ::execve(argv[0], argv.data(), envp);
            ::_exit(127);
        }
    }

    // The server side: a second engine on `port` that knows the tunnel's key as 10.64.0.2.
    void servePeer(const Key &peerKey, int port, const Key &tunnelKey) {
        wireguard::EngineOptions options;
        options.program = program_;
        options.interfaceName = peerName_;
        options.tunFd = peerTun_;
        options.listenPort = port;
        peer_ = std::make_unique<wireguard::WireGuardGo>(options);
        wg::WgQuickConfig server;
        server.privateKey = peerKey.toBase64();
        wg::WgQuickPeer client;
        // The server gets only the public half of the tunnel's key. It gets no endpoint for the
        // client either: WireGuard learns that from the client's handshake, so the tunnel has to
        // speak first.
        client.publicKey = publicKeyOf(tunnelKey);
        // Must match the Address in clientText, as WireGuard drops packets from a peer whose
        // source address is outside its allowed IPs.
        client.allowedIPs = {QStringLiteral("10.64.0.2/32")};
        server.peers = {client};
        peer_->start(server, std::nullopt);
    }

    // The client's text for that server.
    static QString clientText(const Key &tunnelKey, const Key &peerKey, int port) {
        // The first arg call fills %1 and %2 together, the second fills %3. The keepalive makes
        // the engine shake hands without waiting for traffic, and these tests send none of their
        // own.
        return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.64.0.2/32\nDNS = 10.64.0.1\n"
                              "MTU = 1280\n\n[Peer]\nPublicKey = %2\nAllowedIPs = 0.0.0.0/0, ::/0\n"
                              "Endpoint = 127.0.0.1:%3\nPersistentKeepalive = 25")
            .arg(tunnelKey.toBase64(), publicKeyOf(peerKey))
            .arg(port);
    }

    // The tunnel process on a fresh socketpair, the test holding the service's end.
    // The tunnel process started by a service with `config`, once it says the tunnel is up; null,
    // with the failure noted, when it does not get there.
    std::unique_ptr<ServiceEnd> startedUp(const QString &config, bool killSwitch) {
        auto owned = spawnWithService(config, killSwitch);
        // The failure was already noted by spawnWithService.
        if (!owned) {
            return owned;
        }
        ServiceEnd &service = *owned;
        const qint64 start =
            service.request(QString::fromLatin1(protocol::kStartTunnel),
                            QCborMap{{QStringLiteral("options"), QCborMap{{QStringLiteral("velmorvpnAppStart"), 1}}}});
        // Two separate waits, because the answer to the start does not mean the tunnel is up:
        // without a server the start is answered too, and the state then becomes blocked.
        if (!waitFor([&] { return service.replyTo(start).has_value(); }, 20s) ||
            !waitFor([&] { return service.states.contains(QStringLiteral("up")); }, 20s)) {
            ADD_FAILURE() << "the tunnel did not come up: " << service.states.join(QLatin1Char(',')).toStdString();
            // The process may still run here; tunnel_ keeps its pid, so TearDown ends it.
            return nullptr;
        }
        return owned;
    }

    std::unique_ptr<ServiceEnd> spawnWithService(const QString &config, bool killSwitch) {
        int fds[2];
        // Close-on-exec keeps both ends out of engines this process starts while the link is open;
        // a copy held there would keep the link from closing when its owner exits.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            ADD_FAILURE() << "socketpair";
            return nullptr;
        }
        // The child has its own copy of this end after the fork, so the parent closes its own
        // right away. From then on the tunnel process alone holds it.
        spawnTunnel(fds[1]);
        ::close(fds[1]);
        auto service = std::make_unique<ServiceEnd>(fds[0]);
        // The same shape as the profile of a platform VPN configuration: the WireGuard text sits
        // under providerConfiguration, and the kill switch is the includeAllNetworks flag beside
        // it.
        service->profile =
            QCborMap{{QStringLiteral("providerConfiguration"), QCborMap{{QStringLiteral("WgQuickConfig"), config}}},
                     {QStringLiteral("includeAllNetworks"), killSwitch}};
        return service;
    }

    // Stops the tunnel over the link and reaps it; its exit status, or -1.
    int stopAndReap(ServiceEnd &service) {
        const qint64 stop =
            service.request(QString::fromLatin1(protocol::kStopTunnel), QCborMap{{QStringLiteral("reason"), 1}});
        // On a timeout tunnel_ is left set, so TearDown still kills and reaps the process.
        if (!waitFor([&] { return service.replyTo(stop).has_value(); }, 10s)) {
            return -1;
        }
        // A raw wait status, to be read with WIFEXITED and WEXITSTATUS. The -1 returned on failure
        // does not pass WIFEXITED, so callers need no separate check for it.
        int status = -1;
        // WNOHANG returns 0 while the process still runs, which lets the wait give up after its
        // limit instead of hanging the test.
        if (!waitFor([&] { return ::waitpid(tunnel_, &status, WNOHANG) == tunnel_; }, 10s)) {
            return -1;
        }
        // Once reaped, the pid may be given to another process, which TearDown must not kill.
        tunnel_ = -1;
        return status;
    }

    QString program_;
    QString tunnelName_;
    QString peerName_;
    std::unique_ptr<wireguard::testing::NamespaceScope> namespace_;
    // Open from SetUp to TearDown; the child works on a duplicate, so this copy stays valid after
    // the process has ended. -1 means not open.
    int tunnelTun_ = -1;
    int peerTun_ = -1;
    // The child that is still to be reaped, or -1.
    pid_t tunnel_ = -1;
    // Passed as --shared-dir; the tests read the defaults file the tunnel process writes there.
    QTemporaryDir shared_;
    QTemporaryDir state_;
    std::unique_ptr<wireguard::WireGuardGo> peer_;
};

TEST_F(TunnelProcessIntegrationTest, StartsATunnelToARealPeerReportsItsTrafficAndStopsCleanly) {
    const Key tunnelKey = randomPrivateKey();
    const Key peerKey = randomPrivateKey();
    // bounded excludes its limit, so ports run from 20000 to 39999. The namespace has its own port
    // space, so the host's sockets cannot clash with it.
    const int peerPort = 20000 + static_cast<int>(QRandomGenerator::global()->bounded(20000));

    // The server listens before the tunnel starts, so the first handshake can be answered at once.
    servePeer(peerKey, peerPort, tunnelKey);
    auto owned = spawnWithService(clientText(tunnelKey, peerKey, peerPort), true);
    ASSERT_TRUE(owned);
    ServiceEnd &service = *owned;

    const qint64 start = service.request(
        QString::fromLatin1(protocol::kStartTunnel),
        QCborMap{{QStringLiteral("options"), QCborMap{{QStringLiteral("activationAttemptId"), QStringLiteral("it-1")},
                                                      {QStringLiteral("velmorvpnAppStart"), 1}}}});
    ASSERT_TRUE(waitFor([&] { return service.replyTo(start).has_value(); }, 20s)) << "no answer to the start";
    // The outcome is a variant; a QCborValue in it is what a successful call returns.
    ASSERT_TRUE(std::holds_alternative<QCborValue>(service.replyTo(start)->outcome));
    ASSERT_TRUE(waitFor([&] { return service.states.contains(QStringLiteral("up")); }, 20s))
        << service.states.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(service.settings.size(), 1u);
    EXPECT_EQ(processesNaming(tunnelName_), 2); // the tunnel process and its wireguard-go

    // The server saw the handshake; the shared defaults say connected.
    const wireguard::UapiDevice seen = wireguard::UapiClient(peerName_).get();
    ASSERT_EQ(seen.peers.size(), 1u);
    EXPECT_GT(seen.peers[0].lastHandshakeSec, 0);
    // A missing file reads as an empty object, where the key is absent and toBool gives false, so
    // the check below fails as it should.
    const auto defaults = QJsonDocument::fromJson(
        FileManager::readFile(shared_.path(), QString::fromLatin1(kSharedDefaultsFileName), 4096).value_or("{}"));
    EXPECT_TRUE(defaults.object().value(QString::fromLatin1(kVpnIsConnectedKey)).toBool());

    // A message of a single zero byte is answered with the engine's state as key=value lines.
    const qint64 stats = service.request(QString::fromLatin1(protocol::kAppMessage),
                                         QCborMap{{QStringLiteral("data"), QByteArray(1, '\0')}});
    ASSERT_TRUE(waitFor([&] { return service.replyTo(stats).has_value(); }, 10s));
    const QByteArray text = std::get<QCborValue>(service.replyTo(stats)->outcome).toByteArray();
    // The keys stay in the tunnel process.
    EXPECT_TRUE(text.startsWith("listen_port=")) << text.toStdString();
    EXPECT_FALSE(text.contains("private_key="));
    // The engine's text protocol writes keys in hex, so this finds the private key under whatever
    // label it might appear.
    EXPECT_FALSE(text.contains(tunnelKey.toHex().toLatin1()));
    // The newlines on both sides match a whole line. The value is the --fwmark from spawnTunnel,
    // so this shows that the argument reached the engine.
    EXPECT_TRUE(text.contains("\nfwmark=51820\n"));
    EXPECT_TRUE(text.contains("\nsession_rx_bytes="));
    EXPECT_TRUE(text.contains("\nsession_started_at_ms="));
    // A zero here would mean that no handshake has taken place.
    EXPECT_FALSE(text.contains("last_handshake_time_sec=0\n"));

    const int status = stopAndReap(service);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Counted right after the process was reaped, with no wait, so the engine must have ended
    // before its parent exited.
    EXPECT_EQ(processesNaming(tunnelName_), 0);
    EXPECT_FALSE(QFile::exists(wireguard::UapiClient(tunnelName_).socketPath()));
    EXPECT_EQ(service.states.back(), QStringLiteral("down"));
    const auto after = QJsonDocument::fromJson(
        FileManager::readFile(shared_.path(), QString::fromLatin1(kSharedDefaultsFileName), 4096).value_or("{}"));
    // The default is true this time, so a missing file or key fails the check instead of passing
    // as "not connected".
    EXPECT_FALSE(after.object().value(QString::fromLatin1(kVpnIsConnectedKey)).toBool(true));
}

// Covers an engine that dies by itself: the tunnel process must notice, report itself blocked and
// start another, without the service's help.
TEST_F(TunnelProcessIntegrationTest, AKilledEngineIsSeenAtOnceAndANewOneBringsTheTunnelBack) {
    const Key tunnelKey = randomPrivateKey();
    const Key peerKey = randomPrivateKey();
    const int peerPort = 20000 + static_cast<int>(QRandomGenerator::global()->bounded(20000));
    servePeer(peerKey, peerPort, tunnelKey);
    // Without the kill switch: only the routes into the tunnel hold traffic back meanwhile.
    auto owned = startedUp(clientText(tunnelKey, peerKey, peerPort), false);
    ASSERT_TRUE(owned);
    ServiceEnd &service = *owned;

    // The second round kills the replacement, which shows that a recovered tunnel watches its new
    // engine as it did the first.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const pid_t engine = engineOf(tunnel_);
        ASSERT_GT(engine, 0);
        // Cleared before the kill, or the "up" of the start or of the previous round would satisfy
        // the wait below.
        service.states.clear();
        const auto killed = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(engine, SIGKILL), 0);
        ASSERT_TRUE(waitFor([&] { return service.states.contains(QStringLiteral("blocked:engine_exited")); }, 5s))
            << service.states.join(QLatin1Char(',')).toStdString();
        EXPECT_LT(std::chrono::steady_clock::now() - killed, 1s); // seen at once, not at a check
        // The first retry (2 s) starts a new engine on the same interface; its handshake brings it up.
        ASSERT_TRUE(waitFor([&] { return service.states.contains(QStringLiteral("up")); }, 20s))
            << service.states.join(QLatin1Char(',')).toStdString();
        const pid_t next = engineOf(tunnel_);
        EXPECT_GT(next, 0);
        // A dead engine that was never reaped would keep its stat entry and could be found here
        // again, so this also checks that the old one was collected.
        EXPECT_NE(next, engine);
        EXPECT_EQ(processesNaming(tunnelName_), 2);
        EXPECT_EQ(service.settings.size(), 1u); // the block of the start stayed the only settings
    }
    EXPECT_TRUE(service.cancels.empty());

    const int status = stopAndReap(service);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(processesNaming(tunnelName_), 0);
}

TEST_F(TunnelProcessIntegrationTest, AnEngineThatStopsAnsweringIsEndedWhenAnUpdateGetsNoAnswerAndReplaced) {
    const Key tunnelKey = randomPrivateKey();
    const Key peerKey = randomPrivateKey();
    const int peerPort = 20000 + static_cast<int>(QRandomGenerator::global()->bounded(20000));
    servePeer(peerKey, peerPort, tunnelKey);
    // Kept as one string, because the digest below must be taken over exactly the text in the
    // profile.
    const QString config = clientText(tunnelKey, peerKey, peerPort);
    auto owned = startedUp(config, true);
    ASSERT_TRUE(owned);
    ServiceEnd &service = *owned;

    // Alive, but it answers nothing: its process cannot end by itself, only a stop ends it.
    const pid_t engine = engineOf(tunnel_);
    ASSERT_GT(engine, 0);
    // A stopped process keeps its pid and its open sockets, so its parent sees no exit. SIGTERM
    // takes effect only once it is continued, while SIGKILL ends it as it is.
    ASSERT_EQ(::kill(engine, SIGSTOP), 0);
    service.states.clear();
    // The message is "reconfigure:" followed by the SHA-256 of the UTF-8 text as 64 lowercase hex
    // digits, 76 bytes in all.
    const QByteArray digest = QCryptographicHash::hash(config.toUtf8(), QCryptographicHash::Sha256).toHex();
    const qint64 reconfigure = service.request(QString::fromLatin1(protocol::kAppMessage),
                                               QCborMap{{QStringLiteral("data"), QByteArray("reconfigure:") + digest}});
    ASSERT_TRUE(waitFor([&] { return service.replyTo(reconfigure).has_value(); }, 20s));
    // The refusal arrives as an ordinary value, not as a failed call; std::get would throw if the
    // outcome held anything else.
    EXPECT_EQ(std::get<QCborValue>(service.replyTo(reconfigure)->outcome).toByteArray(), QByteArray("error:update"));
    ASSERT_TRUE(waitFor([&] { return service.states.contains(QStringLiteral("up")); }, 20s))
        << service.states.join(QLatin1Char(',')).toStdString();
    // The list was cleared before the update, so its first entry is what the tunnel reported on
    // finding the engine silent.
    EXPECT_EQ(service.states.first(), QStringLiteral("blocked:engine_unresponsive"));
    const pid_t next = engineOf(tunnel_);
    EXPECT_GT(next, 0);
    EXPECT_NE(next, engine);
    EXPECT_EQ(processesNaming(tunnelName_), 2); // the stopped engine is gone
    EXPECT_EQ(service.settings.size(), 1u);
    EXPECT_TRUE(service.cancels.empty());

    const int status = stopAndReap(service);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(processesNaming(tunnelName_), 0);
}

// Takes one tunnel process through three situations: no server, the server appearing, and a switch
// to another server. The count of processes and of settings requests shows that the engine is kept
// throughout.
TEST_F(TunnelProcessIntegrationTest, BlocksWhileTheServerIsAwayRecoversInPlaceAndSwitchesServersLive) {
    const Key tunnelKey = randomPrivateKey();
    const int firstPort = 20000 + static_cast<int>(QRandomGenerator::global()->bounded(20000));
    // A different port is needed because both servers run at the same time; the highest possible
    // value is 40000.
    const int secondPort = firstPort + 1;

    // A server engine that knows the tunnel's key as `address`.
    const auto serve = [&](const QString &name, int tun, const Key &key, int port, const QString &address) {
        // Like servePeer, but name, descriptor and address vary and the caller owns the engine,
        // since two servers must live side by side.
        wireguard::EngineOptions options;
        options.program = program_;
        options.interfaceName = name;
        options.tunFd = tun;
        options.listenPort = port;
        auto engine = std::make_unique<wireguard::WireGuardGo>(options);
        wg::WgQuickConfig server;
        server.privateKey = key.toBase64();
        wg::WgQuickPeer client;
        client.publicKey = publicKeyOf(tunnelKey);
        client.allowedIPs = {address};
        server.peers = {client};
        engine->start(server, std::nullopt);
        return engine;
    };
    // Hides the fixture's function of the same name; here the address varies as well, so that a
    // switch of servers also changes the interface's settings.
    const auto clientText = [&](const Key &serverKey, const QString &address, int port) {
        return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = %2\nDNS = 10.64.0.1\n\n[Peer]\nPublicKey = %3\n"
                              "AllowedIPs = 0.0.0.0/0\nEndpoint = 127.0.0.1:%4\nPersistentKeepalive = 25")
            .arg(tunnelKey.toBase64(), address, publicKeyOf(serverKey))
            .arg(port);
    };
    const auto profileOf = [](const QString &text) {
        return QCborMap{{QStringLiteral("providerConfiguration"), QCborMap{{QStringLiteral("WgQuickConfig"), text}}},
                        {QStringLiteral("includeAllNetworks"), true}};
    };
    const auto handshakes = [](const QString &name) {
        const auto device = wireguard::UapiClient(name).get();
        // The empty check protects the index; a time of 0 means no handshake yet.
        return !device.peers.empty() && device.peers[0].lastHandshakeSec > 0;
    };

    const Key firstKey = randomPrivateKey();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    spawnTunnel(fds[1]);
    ::close(fds[1]);
    ServiceEnd service(fds[0]);
    service.profile = profileOf(clientText(firstKey, QStringLiteral("10.64.0.2/32"), firstPort));

    // The server is away: the start completes, then the tunnel reports itself blocked.
    const qint64 start =
        service.request(QString::fromLatin1(protocol::kStartTunnel),
                        QCborMap{{QStringLiteral("options"), QCborMap{{QStringLiteral("velmorvpnAppStart"), 1}}}});
    ASSERT_TRUE(waitFor([&] { return service.replyTo(start).has_value(); }, 20s));
    ASSERT_TRUE(waitFor([&] { return service.states.contains(QStringLiteral("blocked:no_handshake")); }, 20s))
        << service.states.join(QLatin1Char(',')).toStdString();

    // It comes back: the retry updates the running engine in place and the tunnel is up.
    peer_ = serve(peerName_, peerTun_, firstKey, firstPort, QStringLiteral("10.64.0.2/32"));
    // Looks at the last state, as the list is not cleared in this test and still holds the blocked
    // one.
    ASSERT_TRUE(waitFor([&] { return service.states.back() == QStringLiteral("up"); }, 30s))
        << service.states.join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(handshakes(peerName_));
    EXPECT_EQ(processesNaming(tunnelName_), 2); // still the one engine
    EXPECT_EQ(service.settings.size(), 1u);

    // Sleep and wake are answered.
    for (const char *method : {protocol::kSleep, protocol::kWake}) {
        const qint64 id = service.request(QString::fromLatin1(method), std::nullopt);
        ASSERT_TRUE(waitFor([&] { return service.replyTo(id).has_value(); }, 10s)) << method;
    }

    // A second server with other tunnel addresses, switched to without tearing the tunnel down.
    const QString secondName = QStringLiteral("vtq") + tunnelName_.mid(3);
    // The name swaps the "vtt" prefix for "vtq" and keeps the tag, as in "vtq0000002a". TearDown
    // knows nothing of this interface, so the end of the test closes the descriptor and removes
    // the socket file.
    const int secondTun = openTun(secondName);
    ASSERT_GE(secondTun, 0);
    ASSERT_TRUE(wireguard::testing::setLinkUp(secondName));
    const Key secondKey = randomPrivateKey();
    auto second = serve(secondName, secondTun, secondKey, secondPort, QStringLiteral("10.65.0.9/32"));
    const QString next = clientText(secondKey, QStringLiteral("10.65.0.9/32"), secondPort);
    // Must come before the request: the message carries only a digest, so the new text itself has
    // to be in the profile by then.
    service.profile = profileOf(next);
    const QByteArray digest = QCryptographicHash::hash(next.toUtf8(), QCryptographicHash::Sha256).toHex();
    const qint64 reconfigure = service.request(QString::fromLatin1(protocol::kAppMessage),
                                               QCborMap{{QStringLiteral("data"), QByteArray("reconfigure:") + digest}});
    ASSERT_TRUE(waitFor([&] { return service.replyTo(reconfigure).has_value(); }, 20s));
    EXPECT_EQ(std::get<QCborValue>(service.replyTo(reconfigure)->outcome).toByteArray(), QByteArray("ok"));
    // The service was asked to put the new address on the interface.
    ASSERT_EQ(service.settings.size(), 2u);
    EXPECT_EQ(
        service.settings[1].toMap().value(QStringLiteral("ipv4")).toMap().value(QStringLiteral("addresses")).toArray(),
        QCborArray{QStringLiteral("10.65.0.9/32")});
    // Asked of the second server, because the "up" from before the switch is still in the states
    // and would prove nothing.
    ASSERT_TRUE(waitFor([&] { return handshakes(secondName); }, 20s));
    EXPECT_EQ(processesNaming(tunnelName_), 2);

    const qint64 stop = service.request(QString::fromLatin1(protocol::kStopTunnel), QCborMap{});
    ASSERT_TRUE(waitFor([&] { return service.replyTo(stop).has_value(); }, 10s));
    int status = -1;
    ASSERT_TRUE(waitFor([&] { return ::waitpid(tunnel_, &status, WNOHANG) == tunnel_; }, 10s));
    // Already reaped above, so TearDown must not signal this pid.
    tunnel_ = -1;
    // The engine goes first, then the descriptor it was using.
    second.reset();
    ::close(secondTun);
    QFile::remove(wireguard::UapiClient(secondName).socketPath());
}

} // namespace
} // namespace velmor::tunnel::testing
