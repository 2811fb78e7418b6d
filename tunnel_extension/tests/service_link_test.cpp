// The provider behind the real socketpair link, with the test as the VPN service.

#include "fakes.h"
#include "ipc/frame.h"
#include "ipc/provider_protocol.h"
#include "provider_fixture.h"
#include "service_end.h"
#include "service_link.h"

#include <QLocalSocket>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace velmor::tunnel::testing {
namespace {

using namespace std::chrono_literals;

const velmor::testing::DriveOptions kReal{nullptr, true, 20ms};

// Joins a ServiceLink and a ServiceEnd in one process, both served by the same event loop. Members
// are destroyed in reverse order, so provider_, declared last, goes before the link it was built
// on.
class ServiceLinkTest : public ProviderTest {
protected:
    // The link takes fds[0] and the service fds[1], and the provider is attached before a test can
    // send its first request. A fatal failure here makes gtest skip the test body.
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ASSERT_TRUE(link.open(fds[0]));
        service = std::make_unique<ServiceEnd>(fds[1]);
        link.setProvider(&provider());
    }

    // Requests, replies and events cross the socket only while the event loop runs, so a test
    // waits here for a condition instead of checking it right after a request.
    bool driveUntil(const std::function<bool()> &done) { return velmor::testing::driveUntil(done, kReal); }

    // The exit callback only stores the status, so the test process lives on. An empty exitStatus
    // means that the link has not yet asked to exit.
    ServiceLink link{log, [this](int status) { exitStatus = status; }, scheduler};
    std::unique_ptr<ServiceEnd> service;
    std::optional<int> exitStatus;

    // The provider talks to the real link here, not to the fake host.
    PacketTunnelProvider &provider() {
        // Built on the first call, which SetUp makes, and reused afterwards. The backend factory
        // moves backend_ out, so it has one backend to give and none for a second call.
        if (!provider_) {
            provider_ = std::make_unique<PacketTunnelProvider>(
                link, files, log, [this]() -> std::unique_ptr<WireGuardBackend> { return std::move(backend_); },
                paths.factory(), scheduler);
        }
        return *provider_;
    }

private:
    std::unique_ptr<PacketTunnelProvider> provider_;
};

// Follows one session from start to stop. The start's null reply means success, and the service
// must have been asked for the profile before it was sent any network settings.
TEST_F(ServiceLinkTest, AStartOverTheLinkAsksForTheProfileInstallsTheBlockAndReportsState) {
    service->profile =
        QCborMap{{QStringLiteral("providerConfiguration"), QCborMap{{QStringLiteral("WgQuickConfig"), clientConfig()}}},
                 {QStringLiteral("includeAllNetworks"), true}};
    // The divisor turns the scheduler's milliseconds into seconds. 2048 and 1024 return in the
    // statistics below as session_rx_bytes and session_tx_bytes.
    engine.runtimeText = [this]() -> std::optional<QString> {
        const qint64 now = scheduler.nowMs() / 1000;
        return runtimeText(now, 2048, 1024);
    };
    const qint64 start = service->request(QString::fromLatin1(protocol::kStartTunnel),
                                          QCborMap{{QStringLiteral("options"), appStart()}});
    // The reply and the state event are separate frames, so having one does not prove that the
    // other has arrived; the wait covers both.
    ASSERT_TRUE(driveUntil([&] { return service->replyTo(start) && service->states.contains(QStringLiteral("up")); }));
    const auto reply = service->replyTo(start);
    ASSERT_TRUE(std::holds_alternative<QCborValue>(reply->outcome));
    EXPECT_TRUE(std::get<QCborValue>(reply->outcome).isNull());
    // Only the first two requests are compared, which leaves the tunnel free to send others after
    // them.
    EXPECT_EQ(service->requests.mid(0, 2), (QStringList{QString::fromLatin1(protocol::kProviderConfiguration),
                                                        QString::fromLatin1(protocol::kSetTunnelNetworkSettings)}));
    ASSERT_EQ(service->settings.size(), 1u);
    // The expected block is computed from the same client configuration that the profile carries,
    // so this compares the whole settings map, not chosen keys.
    EXPECT_EQ(service->settings[0].toMap(), Access::blockingSettings(wg::parseWgQuickConfig(clientConfig()))->toCbor());
    EXPECT_EQ(service->states, (QStringList{QStringLiteral("connecting"), QStringLiteral("up")}));

    // The zero-byte provider message carries the statistics.
    const qint64 stats = service->request(QString::fromLatin1(protocol::kAppMessage),
                                          QCborMap{{QStringLiteral("data"), QByteArray(1, '\0')}});
    ASSERT_TRUE(driveUntil([&] { return service->replyTo(stats).has_value(); }));
    const QByteArray text = std::get<QCborValue>(service->replyTo(stats)->outcome).toByteArray();
    // The newline in front requires session_rx_bytes to begin a line of its own after earlier
    // text. The start time is matched by its key alone.
    EXPECT_TRUE(text.contains("\nsession_rx_bytes=2048\nsession_tx_bytes=1024\nsession_started_at_ms="))
        << text.toStdString();

    // A method the tunnel does not know must get an error reply, not silence, and must leave the
    // link working for the stop that follows.
    const qint64 unknown = service->request(QStringLiteral("teleport"), std::nullopt);
    ASSERT_TRUE(driveUntil([&] { return service->replyTo(unknown).has_value(); }));
    EXPECT_EQ(std::get<ipc::ErrorBody>(service->replyTo(unknown)->outcome).code,
              QString::fromLatin1(ipc::kNotImplementedCode));

    const qint64 stop =
        service->request(QString::fromLatin1(protocol::kStopTunnel), QCborMap{{QStringLiteral("reason"), 1}});
    ASSERT_TRUE(driveUntil([&] { return exitStatus.has_value(); }));
    EXPECT_EQ(exitStatus, 0);
    // exitStatus is set directly in this process while the reply still has to cross the socket, so
    // the reply needs a wait of its own.
    ASSERT_TRUE(driveUntil([&] { return service->replyTo(stop).has_value(); }));
    EXPECT_EQ(service->states.back(), QStringLiteral("down"));
}

TEST_F(ServiceLinkTest, SleepAndWakeReachTheProviderAndNetworkEventsReachTheService) {
    service->profile =
        QCborMap{{QStringLiteral("providerConfiguration"), QCborMap{{QStringLiteral("WgQuickConfig"), clientConfig()}}},
                 {QStringLiteral("includeAllNetworks"), true}};
    engine.runtimeText = [this]() -> std::optional<QString> { return runtimeText(scheduler.nowMs() / 1000); };
    // Set before the start, so that the ethernet path further down is a change of transport and
    // not the first path seen.
    paths.current = satisfiedPath(QStringLiteral("wifi"));
    const qint64 start = service->request(QString::fromLatin1(protocol::kStartTunnel),
                                          QCborMap{{QStringLiteral("options"), appStart()}});
    ASSERT_TRUE(driveUntil([&] { return service->replyTo(start) && service->states.contains(QStringLiteral("up")); }));

    // Each reply is awaited before the next request goes out, so wake is not sent until sleep has
    // been answered.
    for (const char *method : {protocol::kSleep, protocol::kWake}) {
        const qint64 id = service->request(QString::fromLatin1(method), std::nullopt);
        ASSERT_TRUE(driveUntil([&] { return service->replyTo(id).has_value(); })) << method;
        EXPECT_TRUE(std::get<QCborValue>(service->replyTo(id)->outcome).isNull());
    }
    EXPECT_TRUE(logLines.contains(QStringLiteral("I Tunnel going to sleep")));
    EXPECT_TRUE(logLines.contains(QStringLiteral("I Tunnel waking up")));

    paths.set(satisfiedPath(QStringLiteral("ethernet")));
    ASSERT_TRUE(driveUntil([&] { return !service->networkChanges.empty(); }));
    const QCborMap event = service->networkChanges[0];
    EXPECT_EQ(event.value(QStringLiteral("type")).toString(), QStringLiteral("transport_changed"));
    EXPECT_EQ(event.value(QStringLiteral("interface")).toString(), QStringLiteral("ethernet"));
    EXPECT_TRUE(event.value(QStringLiteral("timestamp")).toString().contains(QLatin1Char('.')));
    // One change of path leads to two of these requests. ServiceEnd keeps their method names but
    // not their arguments, so the count is all that can be checked here.
    ASSERT_TRUE(
        driveUntil([&] { return service->requests.count(QString::fromLatin1(protocol::kSetReasserting)) == 2; }));

    const qint64 stop = service->request(QString::fromLatin1(protocol::kStopTunnel), QCborMap{});
    ASSERT_TRUE(driveUntil([&] { return service->replyTo(stop).has_value(); }));
}

TEST_F(ServiceLinkTest, AKillSwitchChangedInPlaceReachesTheProvider) {
    service->profile =
        QCborMap{{QStringLiteral("providerConfiguration"), QCborMap{{QStringLiteral("WgQuickConfig"), clientConfig()}}},
                 {QStringLiteral("includeAllNetworks"), true}};
    engine.runtimeText = [this]() -> std::optional<QString> { return runtimeText(scheduler.nowMs() / 1000); };
    const qint64 start = service->request(QString::fromLatin1(protocol::kStartTunnel),
                                          QCborMap{{QStringLiteral("options"), appStart()}});
    ASSERT_TRUE(driveUntil([&] { return service->replyTo(start) && service->states.contains(QStringLiteral("up")); }));
    // Asks the provider for its current value through an app message. EXPECT_TRUE is used because
    // gtest's ASSERT macros return without a value, which a lambda returning a QByteArray does not
    // allow.
    const auto killSwitchReply = [this] {
        const qint64 id = service->request(QString::fromLatin1(protocol::kAppMessage),
                                           QCborMap{{QStringLiteral("data"), QByteArray("killSwitch")}});
        EXPECT_TRUE(driveUntil([&] { return service->replyTo(id).has_value(); }));
        return std::get<QCborValue>(service->replyTo(id)->outcome).toByteArray();
    };
    EXPECT_EQ(killSwitchReply(), QByteArray("1"));

    // Sent to the running tunnel: the answer must go from "1" to "0" without a stop or a new
    // start.
    const qint64 changed =
        service->request(QString::fromLatin1(protocol::kKillSwitchChanged), QCborMap{{QStringLiteral("value"), false}});
    ASSERT_TRUE(driveUntil([&] { return service->replyTo(changed).has_value(); }));
    EXPECT_TRUE(std::get<QCborValue>(service->replyTo(changed)->outcome).isNull());
    EXPECT_EQ(killSwitchReply(), QByteArray("0"));

    // Anything but a Boolean changes nothing.
    const qint64 malformed =
        service->request(QString::fromLatin1(protocol::kKillSwitchChanged), QCborMap{{QStringLiteral("value"), 1}});
    ASSERT_TRUE(driveUntil([&] { return service->replyTo(malformed).has_value(); }));
    // The integer 1 shows that nothing is converted: had it been read as true, the next answer
    // would be "1" instead of "0".
    EXPECT_EQ(std::get<ipc::ErrorBody>(service->replyTo(malformed)->outcome).code, QStringLiteral("invalid_arguments"));
    EXPECT_EQ(killSwitchReply(), QByteArray("0"));

    const qint64 stop = service->request(QString::fromLatin1(protocol::kStopTunnel), QCborMap{});
    ASSERT_TRUE(driveUntil([&] { return service->replyTo(stop).has_value(); }));
}

TEST_F(ServiceLinkTest, ARefusedStartCarriesTheCodeAndDomain) {
    service->profile = QCborValue(nullptr); // no tunnel-provider profile
    const qint64 start = service->request(QString::fromLatin1(protocol::kStartTunnel),
                                          QCborMap{{QStringLiteral("options"), appStart()}});
    ASSERT_TRUE(driveUntil([&] { return service->replyTo(start).has_value(); }));
    // std::get throws if the start succeeded, so a reply without an error fails the test here. The
    // code is compared as the string "0", not as a number.
    const auto error = std::get<ipc::ErrorBody>(service->replyTo(start)->outcome);
    EXPECT_EQ(error.code, QStringLiteral("0"));
    EXPECT_EQ(error.message, QStringLiteral("savedProtocolConfigurationIsInvalid"));
    EXPECT_EQ(error.details->toMap().value(QStringLiteral("domain")).toString(),
              QString::fromLatin1(kPacketTunnelProviderErrorDomain));
}

// Calls the link's profile read directly, without starting a tunnel. The error code
// vpn_profile_missing gives an empty result, while another error or no answer at all throws, so a
// passing fault is not mistaken for a removed profile.
TEST_F(ServiceLinkTest, OnlyAMissingProfileReadsAsNoneAReadThatFailedThrows) {
    const auto read = [this] { return velmor::testing::runToEnd(link.protocolConfiguration(), kReal); };
    service->profileError = ipc::ErrorBody{QStringLiteral("vpn_profile_missing"), QStringLiteral("No VPN profile"), {}};
    EXPECT_FALSE(read());

    service->profileError = ipc::ErrorBody{QStringLiteral("state_file_error"), QStringLiteral("unreadable"), {}};
    try {
        read();
        // Reached only if read() returns normally; without it the test would pass when nothing is
        // thrown.
        ADD_FAILURE() << "a failed read was taken for a missing profile";
    } catch (const runtime::PlatformError &error) {
        EXPECT_EQ(error.code(), QStringLiteral("state_file_error"));
    }

    // The silent case would work without this reset, since ServiceEnd checks profileSilent first,
    // but the last case needs the error gone to be served the profile.
    service->profileError.reset();
    service->profileSilent = true;
    EXPECT_THROW(read(), runtime::PlatformError);

    service->profileSilent = false;
    service->profile =
        QCborMap{{QStringLiteral("providerConfiguration"), QCborMap{}}, {QStringLiteral("includeAllNetworks"), true}};
    // An empty providerConfiguration still counts as a profile; only the missing-profile error
    // reads as none.
    const auto profile = read();
    ASSERT_TRUE(profile);
    EXPECT_TRUE(profile->includeAllNetworks);
}

TEST_F(ServiceLinkTest, WithoutTheServiceTheTunnelStopsItsEngineAndEnds) {
    service->profile =
        QCborMap{{QStringLiteral("providerConfiguration"), QCborMap{}}, {QStringLiteral("includeAllNetworks"), false}};
    const qint64 start = service->request(QString::fromLatin1(protocol::kStartTunnel), QCborMap{});
    ASSERT_TRUE(driveUntil([&] { return service->replyTo(start).has_value(); }));
    // No configuration and no kill switch: the tunnel gives up and asks to be cancelled.
    ASSERT_TRUE(driveUntil([&] { return !service->cancels.empty(); }));
    // A key missing at any level gives an empty map or string in Qt's CBOR classes, so a wrong
    // shape fails the comparison instead of crashing.
    EXPECT_EQ(
        service->cancels[0].toMap().value(QStringLiteral("error")).toMap().value(QStringLiteral("code")).toString(),
        QStringLiteral("2"));
    EXPECT_TRUE(service->states.contains(QStringLiteral("lifted")));

    // Destroying ServiceEnd closes its socket, which is how the link learns of the loss. The exit
    // status is then 1, where a requested stop gives 0.
    service.reset(); // the service goes away
    ASSERT_TRUE(driveUntil([&] { return exitStatus.has_value(); }));
    EXPECT_EQ(exitStatus, 1);
    // The count covers the whole test, so the cancelled start and the lost link together may stop
    // the engine only once.
    EXPECT_EQ(engine.stops, 1);
    EXPECT_TRUE(logLines.filter(QStringLiteral("Service link lost")).size() == 1);
}

} // namespace
} // namespace velmor::tunnel::testing
