#include "vpn_service/service_options.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace velmor::vpn_service {
namespace {

TEST(ServiceOptions, DefaultsAreTheInstalledOnesAndEveryPathIsAnOption) {
    const auto defaults = parseServiceOptions({});
    EXPECT_EQ(defaults.socketPath, QStringLiteral("/run/velmorvpn/control.sock"));
    EXPECT_EQ(defaults.stateDir, QStringLiteral("/var/lib/velmorvpn"));
    EXPECT_EQ(defaults.sharedDir, QStringLiteral("/run/velmorvpn/shared"));
    EXPECT_EQ(defaults.socketMode, 0660u);
    EXPECT_FALSE(defaults.system);

    const auto options = parseServiceOptions({QStringLiteral("--system"), QStringLiteral("--socket"), QStringLiteral("/tmp/x/s"),
                                              QStringLiteral("--interface"), QStringLiteral("vl1234abcdc"),
                                              QStringLiteral("--socket-mode"), QStringLiteral("0666"),
                                              QStringLiteral("--fwmark"), QStringLiteral("4242"),
                                              QStringLiteral("--dns-mode"), QStringLiteral("file")});
    EXPECT_TRUE(options.system);
    EXPECT_EQ(options.socketPath, QStringLiteral("/tmp/x/s"));
    EXPECT_EQ(options.interfaceName, QStringLiteral("vl1234abcdc"));
    EXPECT_EQ(options.socketMode, 0666u);
    EXPECT_EQ(options.fwmark, 4242u);
    EXPECT_EQ(options.dnsMode, QStringLiteral("file"));
}

TEST(ServiceOptions, RefusesValuesThatCouldReachFurtherThanMeant) {
    const QStringList refused[] = {
        {QStringLiteral("--socket"), QStringLiteral("relative/path")},
        {QStringLiteral("--state-dir"), QStringLiteral("/var/lib/../../etc")},
        {QStringLiteral("--interface"), QStringLiteral("way-too-long-name0")},
        {QStringLiteral("--interface"), QStringLiteral("a\"b")},
        {QStringLiteral("--nft-table"), QStringLiteral("t; flush ruleset")},
        {QStringLiteral("--route-table"), QStringLiteral("254")},
        {QStringLiteral("--socket-mode"), QStringLiteral("0777")},
        {QStringLiteral("--dns-mode"), QStringLiteral("magic")},
        {QStringLiteral("--fwmark")},
        {QStringLiteral("--unknown"), QStringLiteral("x")},
    };
    for (const auto &arguments : refused) {
        EXPECT_THROW(parseServiceOptions(arguments), std::invalid_argument) << arguments.join(' ').toStdString();
    }
}

} // namespace
} // namespace velmor::vpn_service
