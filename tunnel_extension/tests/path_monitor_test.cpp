// Interface kinds from a stand-in sysfs tree.

#include "path_monitor.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <linux/if_arp.h>

namespace velmor::tunnel::testing {
namespace {

// The device's own directory decides before the link type does: wwan0 and tun0 are both given
// ARPHRD_NONE, yet wwan0 is cellular through its uevent and tun0, which has no directory, is
// other.
TEST(InterfaceTypeTest, WirelessAndWwanDevicesComeFirstThenTheLinkType) {
    QTemporaryDir sys;
    ASSERT_TRUE(sys.isValid());
    // Writes `name`/uevent under the temporary root and, if `entry` is given, an empty directory
    // beside it. That directory is all that marks wlp2s0 and wlan2 as wireless, since their uevent
    // text has no DEVTYPE.
    const auto device = [&sys](const QString &name, const QByteArray &uevent, const char *entry = nullptr) {
        QDir(sys.path()).mkpath(name);
        QFile file(sys.filePath(name + QStringLiteral("/uevent")));
        file.open(QIODevice::WriteOnly);
        file.write(uevent);
        if (entry != nullptr) {
            QDir(sys.path()).mkpath(name + QLatin1Char('/') + QLatin1String(entry));
        }
    };
    device(QStringLiteral("wlp2s0"), "INTERFACE=wlp2s0\nIFINDEX=3\n", "wireless");
    device(QStringLiteral("wlan1"), "DEVTYPE=wlan\nINTERFACE=wlan1\n");
    device(QStringLiteral("wlan2"), "INTERFACE=wlan2\n", "phy80211");
    device(QStringLiteral("wwan0"), "DEVTYPE=wwan\nINTERFACE=wwan0\n");
    device(QStringLiteral("enp3s0"), "INTERFACE=enp3s0\n");
    device(QStringLiteral("br0"), "DEVTYPE=bridge\nINTERFACE=br0\n");

    struct Case {
        const char *name;
        int arpType;
        const char *expected;
    };
    // The last three names have no directory, so their answer must come from the ARP type alone.
    // br0 does have a DEVTYPE, but neither wlan nor wwan, and so falls through to ethernet.
    const std::vector<Case> cases = {
        {"wlp2s0", ARPHRD_ETHER, "wifi"},
        {"wlan1", ARPHRD_ETHER, "wifi"},
        {"wlan2", ARPHRD_ETHER, "wifi"},
        {"wwan0", ARPHRD_NONE, "cellular"},
        {"enp3s0", ARPHRD_ETHER, "ethernet"},
        {"br0", ARPHRD_ETHER, "ethernet"},
        {"veth-without-sysfs", ARPHRD_ETHER, "ethernet"},
        {"ppp0", ARPHRD_PPP, "other"},
        {"tun0", ARPHRD_NONE, "other"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(interfaceTypeOf(sys.path(), QString::fromLatin1(c.name), c.arpType), QString::fromLatin1(c.expected))
            << c.name;
    }
}

} // namespace
} // namespace velmor::tunnel::testing
