/*
 * Checks how raw connectivity readings become one application state, and how those readings are
 * taken from sysfs, the routing table, Qt's network backend and the kernel's link events. The
 * service tests drive a fake source under virtual time: they set `current`, run `initialize()`,
 * push later changes through `report()`, and flush before looking at delivered events. The reader
 * tests build a throwaway directory tree and compare the list read from it. The link-change tests
 * need the real kernel: they watch from a private network namespace, toggle its loopback link, and
 * are skipped where no such namespace can be made.
 */
#include "services/connectivity_service.h"
#include "services/linux_connectivity_source.h"

#include "runtime/errors.h"
#include "support/fake_connectivity.h"
#include "testing/console_capture.h"
#include "testing/test_driver.h"
#include "testing/virtual_time.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmor {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the enum's own
// namespace; inside the unnamed namespace below, failure messages would no longer pick it up.
void PrintTo(ConnectivityState state, std::ostream *out) {
    *out << connectivityStateText(state).toStdString();
}

namespace {

using namespace std::chrono_literals;
using runtime::Duration;
using runtime::Task;
using testing::ConsoleCapture;
using testing::FakeConnectivity;
using R = ConnectivityResult;
using S = ConnectivityState;

class ConnectivityServiceTest : public testing::VirtualTimeTest {
protected:
    // Members initialise in declaration order, and that order matters here: `platform` has to copy
    // the raw pointer before `service` moves `source` away, or it would be null.
    std::unique_ptr<FakeConnectivity> source = std::make_unique<FakeConnectivity>();
    // The service owns the source; the test still drives it.
    FakeConnectivity *platform = source.get();
    ConnectivityService service{std::move(source)};

    // The listener keeps a reference to `into`, so the vector must outlive the subscription. Tests
    // declare the vector first, which makes it the last of the two to be destroyed.
    runtime::Subscription record(std::vector<S> &into) {
        return service.onStateChanged([&into](S state) { into.push_back(state); });
    }
};

// A reading may name several transports at once and the strongest one decides: none, then wifi,
// ethernet, mobile, vpn, and last other, which also covers bluetooth. An empty reading counts as
// none. So {vpn, mobile, ethernet} gives ethernet, while {ethernet, none} gives none whatever the
// order in the list.
TEST(ConnectivityMappingTest, PicksTheStateByPriority) {
    struct Case {
        ConnectivityResults results;
        S expected;
    };
    const std::vector<Case> cases = {
        {{R::wifi, R::vpn}, S::wifi},
        {{R::none, R::wifi}, S::none},
        {{R::ethernet, R::none}, S::none},
        {{R::bluetooth}, S::other},
        {{R::bluetooth, R::other}, S::other},
        {{}, S::none},
        {{R::vpn, R::mobile, R::ethernet}, S::ethernet},
        {{R::ethernet, R::wifi}, S::wifi},
        {{R::vpn, R::mobile}, S::mobile},
        {{R::other, R::vpn}, S::vpn},
    };
    for (const Case &c : cases) {
        // The index is the distance from the start of the vector, which works because `c` is a
        // reference to the element and not a copy.
        EXPECT_EQ(ConnectivityService::stateFor(c.results), c.expected) << "case " << (&c - cases.data());
    }
    EXPECT_EQ(connectivityStateText(S::wifi), QStringLiteral("ConnectivityState.wifi"));
    EXPECT_EQ(connectivityStateText(S::unknown), QStringLiteral("ConnectivityState.unknown"));
}

TEST_F(ConnectivityServiceTest, PublishesOneEventPerChangeAndPrintsIt) {
    std::vector<S> events;
    auto subscription = record(events);
    ConsoleCapture console;
    EXPECT_EQ(service.state(), S::unknown);

    platform->current = {R::wifi};
    testing::runToEnd(service.initialize());
    // The state is already current when `initialize()` ends; listeners get the matching event
    // through the scheduler, hence the flush before `events` is checked.
    EXPECT_EQ(service.state(), S::wifi);
    testing::flush();
    EXPECT_EQ(events, std::vector<S>{S::wifi});

    platform->report({R::vpn, R::wifi}); // still wifi
    platform->report({R::ethernet});
    // The same reading twice must not make a second event: three reports in a row end in a single
    // change, wifi to ethernet.
    platform->report({R::ethernet});
    EXPECT_EQ(service.state(), S::ethernet);
    EXPECT_EQ(events, std::vector<S>{S::wifi}); // delivered on a later turn
    testing::flush();

    EXPECT_EQ(events, (std::vector<S>{S::wifi, S::ethernet}));
    // The console shows one line per change and not per report: unknown to wifi, then wifi to
    // ethernet.
    EXPECT_EQ(console.lines().filter(QStringLiteral("ConnectivityService")),
              (QStringList{QStringLiteral("ConnectivityService: state changed to ConnectivityState.wifi"),
                           QStringLiteral("ConnectivityService: state changed to ConnectivityState.ethernet")}));
}

// What counts is when a listener subscribed, not when delivery runs. Ethernet and none are both
// still queued at the flush, yet `early` gets both, `late` gets just none, and `cancelled` gets
// nothing.
TEST_F(ConnectivityServiceTest, ListenersHearOnlyChangesMadeAfterTheySubscribed) {
    platform->current = {R::wifi};
    testing::runToEnd(service.initialize());
    std::vector<S> early;
    std::vector<S> late;
    std::vector<S> cancelled;
    // No flush lies between `initialize()` and these subscriptions, so a wifi event that is still
    // queued has to be withheld from `early` as well.
    auto earlySubscription = record(early);
    auto cancelledSubscription = record(cancelled);

    platform->report({R::ethernet});
    auto lateSubscription = record(late); // before the change above is delivered
    cancelledSubscription.cancel();       // likewise: it must not be delivered after cancelling
    platform->report({R::none});
    testing::flush();

    EXPECT_EQ(early, (std::vector<S>{S::ethernet, S::none}));
    EXPECT_EQ(late, std::vector<S>{S::none});
    EXPECT_TRUE(cancelled.empty());
}

TEST_F(ConnectivityServiceTest, StaleReadingsNeverOverwriteNewerOnes) {
    // A change event during the first reading is newer than what that reading returns.
    platform->current = {R::wifi};
    // A slow reading leaves a gap in which a change can be reported: at 10ms of the 100ms the
    // first reading is still under way when ethernet arrives, and its wifi answer must then lose.
    platform->checkDelay = 100ms;
    testing::Started<void> first(service.initialize());
    scheduler.advance(10ms);
    platform->report({R::ethernet});
    ASSERT_TRUE(testing::driveUntil([&] { return first.done(); }));
    EXPECT_FALSE(first.failed());
    EXPECT_EQ(service.state(), S::ethernet);

    // A restart cancels the old subscription; the older run's late reading is dropped.
    platform->current = {R::mobile};
    testing::Started<void> slow(service.initialize());
    platform->current = {R::none};
    // The delay is shortened between the two starts so that the restart's reading comes due first.
    // The older run finishes last and would have the final word if its result were not dropped.
    platform->checkDelay = 10ms;
    testing::Started<void> restarted(service.initialize());
    ASSERT_TRUE(testing::driveUntil([&] { return slow.done() && restarted.done(); }));
    // One watcher is left after two successful starts and a restart, so each new run replaces the
    // subscription of the run before it.
    EXPECT_EQ(platform->watchers.size(), 1u);
    // First, slow and restarted each took a reading: the older run was not prevented from reading,
    // its result was discarded.
    EXPECT_EQ(platform->checks, 3);
    EXPECT_EQ(service.state(), S::none);
}

// A failed start must leave the service fit for another try: the second `initialize()` succeeds on
// the same object, and the single watcher shows that the failed run left none behind.
TEST_F(ConnectivityServiceTest, FailedFirstReadingPropagatesAndLeavesTheStateUnknown) {
    platform->failChecks = true;
    EXPECT_THROW(testing::runToEnd(service.initialize()), runtime::PlatformError);
    EXPECT_EQ(service.state(), S::unknown);

    platform->failChecks = false;
    platform->current = {R::vpn};
    testing::runToEnd(service.initialize());
    EXPECT_EQ(service.state(), S::vpn);
    EXPECT_EQ(platform->watchers.size(), 1u);
}

// A fake /sys/class/net: each interface a directory of attribute files.
class FakeSysfs {
public:
    // Creating `class/net` up front keeps a machine without interfaces apart from one whose
    // interfaces cannot be listed; the reader answers none for the first and throws for the
    // second.
    FakeSysfs() { QDir(root_.path()).mkpath(QStringLiteral("class/net")); }
    QString root() const { return root_.path(); }

    // `files` become attribute files and `dirs` empty subdirectories, since a Wi-Fi device is
    // marked by the presence of a directory such as `wireless` and not by the content of a file.
    void add(const QString &name, const std::map<QString, QByteArray> &files, const QStringList &dirs = {}) {
        const QString dir = root_.filePath(QStringLiteral("class/net/") + name);
        QDir().mkpath(dir);
        for (const auto &[file, content] : files) {
            QFile out(dir + QLatin1Char('/') + file);
            if (out.open(QIODevice::WriteOnly)) {
                out.write(content);
            }
        }
        for (const QString &sub : dirs) {
            QDir().mkpath(dir + QLatin1Char('/') + sub);
        }
    }

    // The main table's IPv4 routes as /proc/net/route lists them: a default route per name.
    void defaultRoutesVia(const QStringList &names) {
        QDir(root_.path()).mkpath(QStringLiteral("net"));
        QFile out(root_.filePath(QStringLiteral("net/route")));
        if (!out.open(QIODevice::WriteOnly)) {
            return;
        }
        out.write("Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n");
        // With an empty `names` the file still exists and says that no link has a default route.
        // That differs from never calling this method, where there is no route file and the routes
        // are unknown.
        for (const QString &name : names) {
            // Destination and mask are both zero, which matches any IPv4 address; that is what
            // makes the row a default route.
            out.write(name.toLatin1() + "\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
        }
        // A route that is not a default one never makes an uplink.
        out.write("docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n");
    }

private:
    // The temporary directory is removed with this object, so `root()` names an existing tree just
    // as long as the FakeSysfs lives.
    QTemporaryDir root_;
};

// `operstate` and `type` get their newline here, while `carrier` and `uevent` are written exactly
// as passed. A caller can therefore give an empty carrier, as for a link that is down, but must
// end its own uevent lines.
std::map<QString, QByteArray> link(const char *operstate, const char *type, const char *carrier = "1\n",
                                   const char *uevent = "") {
    return {{QStringLiteral("operstate"), QByteArray(operstate) + '\n'},
            {QStringLiteral("type"), QByteArray(type) + '\n'},
            {QStringLiteral("carrier"), carrier},
            {QStringLiteral("uevent"), uevent}};
}

TEST(SysfsNetworkReaderTest, ClassifiesTheInterfacesThatAreUp) {
    struct Interface {
        QString name;
        std::map<QString, QByteArray> files;
        QStringList dirs;
    };
    struct Case {
        const char *label;
        std::vector<Interface> interfaces;
        ConnectivityResults expected;
        // Interfaces with a default route; none: the routes cannot be read (every link counts).
        std::optional<QStringList> defaultVia = std::nullopt;
    };
    // Sets the attribute that marks tun and tap devices. It is needed for tap0, whose link type is
    // the same as eth0's and which would otherwise read as wired.
    const auto tunFlags = [](std::map<QString, QByteArray> files) {
        files[QStringLiteral("tun_flags")] = "0x1002\n";
        return files;
    };
    // A link is up when `operstate` says so, or when it is unknown and the carrier is 1. Type 1 is
    // shared by wired, Wi-Fi, tap and Bluetooth links, so directories, DEVTYPE and `tun_flags`
    // tell them apart. Once routes are known, a link without a default route drops out, except a
    // tunnel beside a link that has one: eth0 with the route plus wg0 gives ethernet and vpn, but
    // velmor0 alone gives none.
    const std::vector<Case> cases = {
        {"nothing but loopback", {{"lo", link("unknown", "772"), {}}}, {R::none}},
        {"wired link up", {{"enp3s0", link("up", "1", "1\n", "INTERFACE=enp3s0\nIFINDEX=2\n"), {}}}, {R::ethernet}},
        {"wired link down", {{"eth0", link("down", "1", ""), {}}}, {R::none}},
        {"no carrier", {{"eth0", link("unknown", "1", "0\n"), {}}}, {R::none}},
        {"Wi-Fi associating", {{"wlan0", link("dormant", "1"), {"wireless"}}}, {R::none}},
        {"Wi-Fi up", {{"wlp2s0", link("up", "1", "1\n", "DEVTYPE=wlan\n"), {"wireless", "phy80211"}}}, {R::wifi}},
        {"modem", {{"wwan0", link("up", "1", "1\n", "DEVTYPE=wwan\nINTERFACE=wwan0\n"), {}}}, {R::mobile}},
        {"WireGuard", {{"wg0", link("unknown", "65534", "1\n", "DEVTYPE=wireguard\n"), {}}}, {R::vpn}},
        {"tun", {{"tun0", tunFlags(link("unknown", "65534")), {}}}, {R::vpn}},
        {"tap is not Ethernet", {{"tap0", tunFlags(link("up", "1")), {}}}, {R::vpn}},
        {"ppp", {{"ppp0", link("unknown", "512"), {}}}, {R::vpn}},
        {"Bluetooth tethering", {{"bnep0", link("up", "1", "1\n", "DEVTYPE=bluetooth\n"), {}}}, {R::bluetooth}},
        {"unusual link type", {{"ib0", link("up", "32"), {}}}, {R::other}},
        {"several, in name order without repeats",
         {{"wlan0", link("up", "1"), {"wireless"}},
          {"eth1", link("up", "1"), {}},
          {"eth0", link("up", "1"), {}},
          {"wg0", link("down", "65534", "", "DEVTYPE=wireguard\n"), {}},
          {"lo", link("unknown", "772"), {}}},
         {R::ethernet, R::wifi}},
        // With the routes known, only links that carry a default route are a network.
        {"Wi-Fi with the default route", {{"wlan0", link("up", "1"), {"wireless"}}}, {R::wifi}, QStringList{"wlan0"}},
        {"Wi-Fi up without a route", {{"wlan0", link("up", "1"), {"wireless"}}}, {R::none}, QStringList{}},
        {"only our tunnel is up (its routes live in another table)",
         {{"velmor0", tunFlags(link("unknown", "65534")), {}}},
         {R::none},
         QStringList{}},
        {"a container bridge and veth are no network",
         {{"docker0", link("up", "1"), {}}, {"veth1a2b", link("up", "1"), {}}},
         {R::none},
         QStringList{}},
        {"a tunnel beside the uplink",
         {{"eth0", link("up", "1"), {}}, {"wg0", link("unknown", "65534", "1\n", "DEVTYPE=wireguard\n"), {}}},
         {R::ethernet, R::vpn},
         QStringList{"eth0"}},
        {"a tunnel that carries the default route itself",
         {{"eth0", link("up", "1"), {}}, {"tun0", tunFlags(link("unknown", "65534")), {}}},
         {R::vpn},
         QStringList{"tun0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // A new tree for each case, so that no interface or route file of the previous case is
        // still there.
        FakeSysfs sysfs;
        for (const Interface &interface : c.interfaces) {
            sysfs.add(interface.name, interface.files, interface.dirs);
        }
        if (c.defaultVia) {
            sysfs.defaultRoutesVia(*c.defaultVia);
        }
        // The same directory serves as both roots: interfaces lie under `class/net` and routes
        // under `net/route`, so the two do not collide.
        EXPECT_EQ(SysfsNetworkReader(sysfs.root(), sysfs.root()).read(), c.expected);
    }
}

// This directory lacks `class/net` altogether. The reader has to throw here, because answering
// none would pass a failed listing off as being offline.
TEST(SysfsNetworkReaderTest, FailsWhenTheInterfacesCannotBeListed) {
    QTemporaryDir empty;
    EXPECT_THROW(SysfsNetworkReader(empty.path()).read(), runtime::PlatformError);
}

// Being disconnected overrides the medium; with any other reachability listed here, even Unknown,
// the medium decides. An unknown medium gives no value at all, which tells the caller to look
// elsewhere.
TEST(NetworkInformationSourceTest, MapsTheBackendsAnswer) {
    using Reach = QNetworkInformation::Reachability;
    using Medium = QNetworkInformation::TransportMedium;
    struct Case {
        Reach reachability;
        Medium medium;
        std::optional<ConnectivityResults> expected;
    };
    const std::vector<Case> cases = {
        {Reach::Disconnected, Medium::WiFi, ConnectivityResults{R::none}},
        {Reach::Online, Medium::WiFi, ConnectivityResults{R::wifi}},
        {Reach::Local, Medium::Ethernet, ConnectivityResults{R::ethernet}},
        {Reach::Site, Medium::Cellular, ConnectivityResults{R::mobile}},
        {Reach::Unknown, Medium::Bluetooth, ConnectivityResults{R::bluetooth}},
        {Reach::Online, Medium::Unknown, std::nullopt}, // sysfs tells
    };
    for (const Case &c : cases) {
        EXPECT_EQ(NetworkInformationSource::resultsFor(c.reachability, c.medium), c.expected)
            << "case " << (&c - cases.data());
    }
}

// Qt's backend as the source reads it; tells its watchers when a test changes it.
class FakeNetworkBackend final : public NetworkBackend {
public:
    using Reach = QNetworkInformation::Reachability;
    using Medium = QNetworkInformation::TransportMedium;

    Reach reachability() const override { return reach; }
    Medium transportMedium() const override { return medium; }
    // There is room for one watcher, and a second call replaces the first. Cancelling clears the
    // slot through `this`, so the backend must outlive the subscription.
    runtime::Subscription watch(std::function<void()> changed) override {
        watcher = std::move(changed);
        return runtime::Subscription([this] { watcher = nullptr; });
    }

    Reach reach = Reach::Online;
    Medium medium = Medium::WiFi;
    std::function<void()> watcher;
};

TEST(NetworkInformationSourceTest, ATunnelBesideTheBackendsMediumIsReportedToo) {
    using Reach = QNetworkInformation::Reachability;
    using Medium = QNetworkInformation::TransportMedium;
    struct Case {
        const char *label;
        Reach reach;
        Medium medium;
        bool tunnelUp;
        ConnectivityResults expected;
    };
    const std::vector<Case> cases = {
        {"Wi-Fi alone", Reach::Online, Medium::WiFi, false, {R::wifi}},
        {"a tunnel over Wi-Fi", Reach::Online, Medium::WiFi, true, {R::wifi, R::vpn}},
        {"a tunnel over Ethernet", Reach::Site, Medium::Ethernet, true, {R::ethernet, R::vpn}},
        {"offline: nothing is carried", Reach::Disconnected, Medium::WiFi, true, {R::none}},
        {"no medium: sysfs tells it all", Reach::Online, Medium::Unknown, true, {R::ethernet, R::vpn}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        FakeSysfs sysfs;
        // Sysfs has a wired link with the default route in each case, on purpose unlike the Wi-Fi
        // cases' medium: a wifi answer can then come just from the backend, and ethernet with an
        // unknown medium just from sysfs.
        sysfs.add(QStringLiteral("eth0"), link("up", "1"));
        if (c.tunnelUp) {
            sysfs.add(QStringLiteral("wg0"), link("unknown", "65534", "1\n", "DEVTYPE=wireguard\n"));
        }
        sysfs.defaultRoutesVia({QStringLiteral("eth0")});
        auto backend = std::make_shared<FakeNetworkBackend>();
        backend->reach = c.reach;
        backend->medium = c.medium;
        NetworkInformationSource source(backend, sysfs.root(), sysfs.root());
        EXPECT_EQ(testing::runToEnd(source.check()), c.expected);

        std::vector<ConnectivityResults> readings;
        auto subscription = source.watch([&readings](ConnectivityResults results) { readings.push_back(results); });
        // Calling an empty std::function would throw, so the case stops here if the source never
        // subscribed.
        ASSERT_TRUE(backend->watcher);
        // Nothing has changed, but the notification alone must trigger a complete new reading
        // equal to what `check()` gave. It arrives during the call, as no flush follows.
        backend->watcher();
        ASSERT_EQ(readings.size(), 1u);
        EXPECT_EQ(readings[0], c.expected);
    }
    FakeSysfs unreadable;
    // `rmdir` succeeds because no interface was added. The reader then fails as it does for an
    // empty directory, and the source has to keep the backend's wifi instead of passing the error
    // on.
    QDir(unreadable.root()).rmdir(QStringLiteral("class/net"));
    EXPECT_EQ(testing::runToEnd(
                  NetworkInformationSource(std::make_shared<FakeNetworkBackend>(), unreadable.root(), unreadable.root())
                      .check()),
              ConnectivityResults{R::wifi})
        << "what the backend knows stands when sysfs cannot be read";
}

// Brings a link up in a private network namespace (the machine's own links stay as they are)
// while `source` watches from inside it: it reads again, then stays quiet once unsubscribed.
void expectAReadingOnALinkChange(ConnectivitySource &source, const ConnectivityResults &expected) {
    // Opened before `unshare`, since afterwards this path would name the new namespace and there
    // would be no handle for going back.
    const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home, 0);
    if (::unshare(CLONE_NEWNET) != 0) {
        // Saved first because `close` may change errno before the message is built.
        const int error = errno;
        ::close(home);
        GTEST_SKIP() << "cannot make a private network namespace: " << std::strerror(error);
    }
    std::vector<ConnectivityResults> readings;
    // Watching has to start while the thread is in the private namespace: a netlink socket belongs
    // to the namespace it was created in and keeps hearing that one after `setns`.
    auto subscription = source.watch([&readings](ConnectivityResults results) { readings.push_back(results); });
    // This socket is tied to the private namespace too, so the ioctls below reach its loopback
    // link even though the thread has gone home by then.
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The thread returns before the first assertion that could leave the function, so later tests
    // do not run in the private namespace.
    const bool back = ::setns(home, CLONE_NEWNET) == 0;
    ::close(home);
    ASSERT_TRUE(back) << std::strerror(errno);
    ASSERT_GE(control, 0);
    ASSERT_TRUE(subscription.isActive());

    // Subscribing must not produce a reading by itself; otherwise the wait below would be met
    // without any link change.
    testing::flush();
    EXPECT_TRUE(readings.empty());
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // Setting replaces the whole flag word, so the current flags are fetched first and one bit is
    // changed in them.
    ASSERT_EQ(::ioctl(control, SIOCGIFFLAGS, &request), 0);
    request.ifr_flags |= IFF_UP;
    ASSERT_EQ(::ioctl(control, SIOCSIFFLAGS, &request), 0);

    // The kernel's message comes in real time, so the limit is a real one.
    EXPECT_TRUE(testing::driveUntil([&readings] { return !readings.empty(); }, {.realLimit = 5s}));
    ASSERT_FALSE(readings.empty());
    // The event is just a trigger: the answer describes the test's fake tree and not the loopback
    // link that changed.
    EXPECT_EQ(readings.front(), expected);

    subscription.cancel();
    readings.clear();
    request.ifr_flags &= ~IFF_UP;
    ASSERT_EQ(::ioctl(control, SIOCSIFFLAGS, &request), 0);
    (void)testing::driveUntil([] { return false; }, {.realLimit = 100ms});
    // The predicate above never holds, so the full 100ms pass and a reading from a watch that is
    // still alive would have time to show up.
    EXPECT_TRUE(readings.empty());
    ::close(control);
}

TEST(LinuxConnectivitySourceTest, ReadsAgainWhenTheKernelReportsALinkChange) {
    FakeSysfs sysfs;
    sysfs.add(QStringLiteral("eth0"), link("up", "1"));
    LinuxConnectivitySource source(sysfs.root());
    expectAReadingOnALinkChange(source, ConnectivityResults{R::ethernet});
}

// A tunnel coming up changes nothing the backend reports: the kernel's routing socket tells.
TEST(NetworkInformationSourceTest, ReadsAgainWhenTheKernelReportsALinkChange) {
    FakeSysfs sysfs;
    sysfs.add(QStringLiteral("eth0"), link("up", "1"));
    sysfs.add(QStringLiteral("wg0"), link("unknown", "65534", "1\n", "DEVTYPE=wireguard\n"));
    sysfs.defaultRoutesVia({QStringLiteral("eth0")});
    // No one calls this backend's watcher, so the reading can come from the kernel's message
    // alone; the vpn in it is wg0 from the fake tree.
    NetworkInformationSource source(std::make_shared<FakeNetworkBackend>(), sysfs.root(), sysfs.root());
    expectAReadingOnALinkChange(source, ConnectivityResults{R::wifi, R::vpn});
}

} // namespace
} // namespace velmor
