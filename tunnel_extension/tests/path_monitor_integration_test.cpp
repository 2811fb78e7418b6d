// The rtnetlink path monitor in a network namespace of the test's own: it follows the default
// route across links of different kinds and never counts our own tunnel. Needs root.

#include "engine_test_support.h"
#include "path_monitor.h"

#include <QCoreApplication>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace velmor::tunnel::testing {
namespace {

using namespace std::chrono_literals;
using wireguard::testing::runTool;

bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds limit = 10s) {
    return wireguard::testing::waitFor(done, limit);
}

bool ip(const QStringList &arguments) {
    return runTool(QStringLiteral("ip"), arguments);
}

TEST(PathMonitorIntegrationTest, FollowsTheDefaultRouteAndIgnoresOurOwnTunnel) {
    if (const auto reason = wireguard::testing::whyEnginesCannotRun()) {
        GTEST_SKIP() << reason->toStdString();
    }
    wireguard::testing::NamespaceScope scope(QStringLiteral("velmor-path"));
    ASSERT_TRUE(scope.entered());
    const QString tag =
        QStringLiteral("%1").arg(QRandomGenerator::global()->generate() & 0xffffff, 6, 16, QLatin1Char('0'));
    const QString wired = QStringLiteral("vpe") + tag;
    const QString wiredPeer = QStringLiteral("vpf") + tag;
    const QString own = QStringLiteral("vpo") + tag;
    const QString foreign = QStringLiteral("vpt") + tag;

    // Our own tunnel carries a default route: it never makes the path satisfied.
    const int ownFd = wireguard::testing::openTun(own);
    ASSERT_GE(ownFd, 0);
    ASSERT_TRUE(wireguard::testing::setLinkUp(own));
    ASSERT_TRUE(ip({QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("default"), QStringLiteral("dev"),
                    own, QStringLiteral("metric"), QStringLiteral("1")}));

    RtnetlinkPathMonitor monitor(own);
    std::vector<NetworkPath> seen;
    monitor.start([&seen](const NetworkPath &path) { seen.push_back(path); });
    ASSERT_TRUE(waitFor([&] { return !seen.empty(); }));
    EXPECT_EQ(seen.back().status, NetworkPath::Status::unsatisfied);

    // A wired link with a default route.
    ASSERT_TRUE(ip({QStringLiteral("link"), QStringLiteral("add"), wired, QStringLiteral("type"),
                    QStringLiteral("veth"), QStringLiteral("peer"), QStringLiteral("name"), wiredPeer}));
    ASSERT_TRUE(wireguard::testing::setLinkUp(wiredPeer));
    ASSERT_TRUE(wireguard::testing::setLinkUp(wired));
    ASSERT_TRUE(ip(
        {QStringLiteral("addr"), QStringLiteral("add"), QStringLiteral("192.0.2.2/24"), QStringLiteral("dev"), wired}));
    ASSERT_TRUE(ip({QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("default"), QStringLiteral("via"),
                    QStringLiteral("192.0.2.1"), QStringLiteral("dev"), wired, QStringLiteral("metric"),
                    QStringLiteral("100")}));
    ASSERT_TRUE(waitFor([&] { return seen.back().status == NetworkPath::Status::satisfied; }));
    EXPECT_EQ(seen.back().interfaceName, wired);
    EXPECT_EQ(seen.back().interfaceType, QStringLiteral("ethernet"));

    // A link of another kind with a better route takes over; when it goes, the wired one is back.
    const int foreignFd = wireguard::testing::openTun(foreign);
    ASSERT_GE(foreignFd, 0);
    ASSERT_TRUE(wireguard::testing::setLinkUp(foreign));
    ASSERT_TRUE(ip({QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("default"), QStringLiteral("dev"),
                    foreign, QStringLiteral("metric"), QStringLiteral("50")}));
    ASSERT_TRUE(waitFor([&] { return seen.back().interfaceName == foreign; }));
    EXPECT_EQ(seen.back().interfaceType, QStringLiteral("other"));
    ::close(foreignFd); // the device and its route go with its last descriptor
    ASSERT_TRUE(waitFor([&] { return seen.back().interfaceName == wired; }));

    // Without carrier the route does not count.
    ASSERT_TRUE(ip({QStringLiteral("link"), QStringLiteral("set"), wiredPeer, QStringLiteral("down")}));
    ASSERT_TRUE(waitFor([&] { return seen.back().status == NetworkPath::Status::unsatisfied; }));

    // Only changes are delivered, and nothing after the cancel.
    const std::size_t count = seen.size();
    monitor.cancel();
    ASSERT_TRUE(wireguard::testing::setLinkUp(wiredPeer));
    waitFor([] { return false; }, 300ms);
    EXPECT_EQ(seen.size(), count);
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_FALSE(seen[i] == seen[i - 1]) << i;
    }
    ::close(ownFd);
}

} // namespace
} // namespace velmor::tunnel::testing
