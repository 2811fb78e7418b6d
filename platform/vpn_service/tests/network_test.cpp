#include "runtime/errors.h"
#include "vpn_service/network.h"

#include <QCborArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace velmor::vpn_service {
namespace {

TEST(KillSwitchRuleset, ReplacesTheTableAtomicallyAndAllowsLocalNetworksOnlyWhenAsked) {
    const QString closed = killSwitchRuleset(QStringLiteral("velmorvpn"), {QStringLiteral("velmor0"), 51820, false});
    // Declared, deleted and made anew in one transaction: no moment without the block.
    EXPECT_TRUE(closed.startsWith(QStringLiteral("table inet velmorvpn {}\ndelete table inet velmorvpn\n")));
    EXPECT_TRUE(closed.contains(QStringLiteral("policy drop;")));
    EXPECT_TRUE(closed.contains(QStringLiteral("oifname \"velmor0\" accept")));
    EXPECT_TRUE(closed.contains(QStringLiteral("meta mark 51820 ")));
    EXPECT_FALSE(closed.contains(QStringLiteral("192.168.0.0/16")));
    const QString open = killSwitchRuleset(QStringLiteral("velmorvpn"), {QStringLiteral("velmor0"), 51820, true});
    EXPECT_TRUE(open.contains(QStringLiteral("ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16")));
    EXPECT_TRUE(open.contains(QStringLiteral("ip6 daddr { fe80::/10, fc00::/7, ff00::/8 } accept")));
}

// The rules of one chain of the kill-switch table, one per line.
QStringList chainRules(const QString &ruleset, const QString &chain) {
    const QString head = QStringLiteral("  chain %1 {\n").arg(chain);
    const qsizetype start = ruleset.indexOf(head);
    if (start < 0) {
        return {};
    }
    const qsizetype end = ruleset.indexOf(QStringLiteral("\n  }"), start);
    QStringList rules;
    for (const auto &line : ruleset.mid(start + head.size(), end - start - head.size()).split(QLatin1Char('\n'))) {
        rules.append(line.trimmed());
    }
    return rules;
}

// Guests behind a bridge of this machine (virtual machines, containers) get their lease and their
// name service from the machine itself, which never leaves it; with local networks blocked or
// allowed. Only that passes, only on bridges (not the uplink), and DHCPv4 only over IPv4.
TEST(KillSwitchRuleset, LetsTheMachinesOwnGuestsBehindABridgeReachItsDhcpAndDnsServersAndNothingMore) {
    for (const bool allowLocal : {false, true}) {
        SCOPED_TRACE(allowLocal ? "local networks allowed" : "local networks blocked");
        const QString ruleset =
            killSwitchRuleset(QStringLiteral("velmorvpn"), {QStringLiteral("velmor0"), 51820, allowLocal});
        struct Expected {
            const char *chain;
            QString rule;
        };
        const std::vector<Expected> expected{
            // the machine's own lease from the LAN's server
            {"output", QStringLiteral("meta nfproto ipv4 udp sport 68 udp dport 67 accept")},
            {"input", QStringLiteral("meta nfproto ipv4 udp sport 67 udp dport 68 accept")},
            // a guest asks for a lease (from 0.0.0.0) and gets the machine's answer
            {"input", QStringLiteral("meta iifkind \"bridge\" meta nfproto ipv4 udp sport 68 udp dport 67 accept")},
            {"output", QStringLiteral("meta oifkind \"bridge\" meta nfproto ipv4 udp sport 67 udp dport 68 accept")},
            // a guest asks the machine's resolver on that bridge and gets its answers
            {"input",
             QStringLiteral(
                 "meta iifkind \"bridge\" fib daddr . iif type local meta l4proto { tcp, udp } th dport 53 accept")},
            {"output",
             QStringLiteral("meta oifkind \"bridge\" ct direction reply meta l4proto { tcp, udp } th sport 53 accept")},
        };
        for (const auto &e : expected) {
            EXPECT_TRUE(chainRules(ruleset, QLatin1String(e.chain)).contains(e.rule))
                << e.chain << ": " << e.rule.toStdString() << "\n"
                << ruleset.toStdString();
        }
        for (const auto &chain : {QStringLiteral("input"), QStringLiteral("output"), QStringLiteral("forward")}) {
            for (const auto &rule : chainRules(ruleset, chain)) {
                SCOPED_TRACE(rule.toStdString());
                const bool dhcp4 = rule.contains(QLatin1String("port 67")) || rule.contains(QLatin1String("port 68"));
                EXPECT_TRUE(!dhcp4 || rule.contains(QLatin1String("meta nfproto ipv4")));
                // A bridge's traffic passes only for these services, never as a whole.
                const bool bridge = rule.contains(QLatin1String("ifkind"));
                EXPECT_TRUE(!bridge || rule.contains(QLatin1String("port 67")) ||
                            rule.contains(QLatin1String("port 53")));
                EXPECT_FALSE(rule.contains(QLatin1String("veth")) || rule.contains(QLatin1String("\"tun\"")));
            }
        }
        EXPECT_EQ(chainRules(ruleset, QStringLiteral("forward")).filter(QStringLiteral("ifkind")), QStringList{});
    }
}

// A machine with a LAN on a global IPv6 prefix and a public IPv4 range, a libvirt bridge and a
// container bridge without IPv6.
const AttachedNetworks kAttached{
    {QStringLiteral("198.51.100.0/24"), QStringLiteral("2001:db8:1::/64")},
    {GuestBridge{QStringLiteral("docker0"), {QStringLiteral("172.17.0.0/16")}},
     GuestBridge{QStringLiteral("virbr0"), {QStringLiteral("192.168.122.0/24"), QStringLiteral("2001:db8:122::/64")}}}};

// The attached networks are local networks like the fixed ranges: allowed in every chain when
// local networks are, never otherwise. Traffic between the machine and its guest bridges' own
// networks passes both ways either way (the guests' set-up over link-local and multicast
// addresses with it); the forward chain lets no guest bridge through.
TEST(KillSwitchRuleset, TheAttachedNetworksAreLocalNetworksAndTheGuestBridgesTalkToTheMachine) {
    struct Expected {
        const char *chain;
        QString rule;
        bool blocked; // present with local networks blocked
        bool allowed; // present with local networks allowed
    };
    const std::vector<Expected> expected{
        {"output",
         QStringLiteral("ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, "
                        "255.255.255.255, 198.51.100.0/24 } accept"),
         false, true},
        {"output", QStringLiteral("ip6 daddr { fe80::/10, fc00::/7, ff00::/8, 2001:db8:1::/64 } accept"), false, true},
        {"input",
         QStringLiteral("ip saddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 198.51.100.0/24 } "
                        "accept"),
         false, true},
        {"input", QStringLiteral("ip6 saddr { fe80::/10, fc00::/7, 2001:db8:1::/64 } accept"), false, true},
        {"forward",
         QStringLiteral("ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 198.51.100.0/24 } "
                        "accept"),
         false, true},
        {"forward", QStringLiteral("ip6 daddr { fe80::/10, fc00::/7, 2001:db8:1::/64 } accept"), false, true},
        {"output",
         QStringLiteral("oifname { \"docker0\", \"virbr0\" } ip daddr { 224.0.0.0/4, 255.255.255.255, 172.17.0.0/16, "
                        "192.168.122.0/24 } accept"),
         true, true},
        {"output",
         QStringLiteral("oifname { \"docker0\", \"virbr0\" } ip6 daddr { fe80::/10, ff00::/8, 2001:db8:122::/64 } "
                        "accept"),
         true, true},
        {"input",
         QStringLiteral("iifname { \"docker0\", \"virbr0\" } ip saddr { 172.17.0.0/16, 192.168.122.0/24 } accept"),
         true, true},
        {"input",
         QStringLiteral("iifname { \"docker0\", \"virbr0\" } ip6 saddr { fe80::/10, 2001:db8:122::/64 } accept"), true,
         true},
    };
    for (const bool allowLocal : {false, true}) {
        SCOPED_TRACE(allowLocal ? "local networks allowed" : "local networks blocked");
        const QString ruleset =
            killSwitchRuleset(QStringLiteral("velmorvpn"), {QStringLiteral("velmor0"), 51820, allowLocal, kAttached});
        for (const auto &e : expected) {
            EXPECT_EQ(chainRules(ruleset, QLatin1String(e.chain)).contains(e.rule), allowLocal ? e.allowed : e.blocked)
                << e.chain << ": " << e.rule.toStdString() << "\n"
                << ruleset.toStdString();
        }
        for (const auto &rule : chainRules(ruleset, QStringLiteral("forward"))) {
            EXPECT_FALSE(rule.contains(QLatin1String("docker0")) || rule.contains(QLatin1String("virbr0")))
                << rule.toStdString();
        }
    }
    // Without guest bridges no rule names one; a bridge without IPv4 networks still gets its
    // IPv6 set-up and multicast, and takes nothing in over IPv4 beyond the DHCP rule.
    const QString none = killSwitchRuleset(QStringLiteral("velmorvpn"),
                                           {QStringLiteral("velmor0"), 51820, false, {kAttached.prefixes, {}}});
    EXPECT_FALSE(none.contains(QLatin1String("ifname {"))) << none.toStdString();
    const QString ipv6Only =
        killSwitchRuleset(QStringLiteral("velmorvpn"),
                          {QStringLiteral("velmor0"), 51820, false, {{}, {GuestBridge{QStringLiteral("lxcbr0"), {}}}}});
    EXPECT_EQ(chainRules(ipv6Only, QStringLiteral("input")).filter(QStringLiteral("lxcbr0")),
              QStringList{QStringLiteral("iifname { \"lxcbr0\" } ip6 saddr { fe80::/10 } accept")});
    EXPECT_EQ(chainRules(ipv6Only, QStringLiteral("output")).filter(QStringLiteral("lxcbr0")),
              (QStringList{QStringLiteral("oifname { \"lxcbr0\" } ip daddr { 224.0.0.0/4, 255.255.255.255 } accept"),
                           QStringLiteral("oifname { \"lxcbr0\" } ip6 daddr { fe80::/10, ff00::/8 } accept")}));
}

TEST(TunnelNetworkSettings, RefusesWhatDoesNotParseInItsFamily) {
    const auto ipv4 = [](const QString &address) {
        return QCborMap{{QStringLiteral("ipv4"), QCborMap{{QStringLiteral("addresses"), QCborArray{address}}}}};
    };
    EXPECT_NO_THROW(TunnelNetworkSettings::fromCbor(ipv4(QStringLiteral("10.66.0.2/32"))));
    for (const auto &bad : {QStringLiteral("10.66.0.2"), QStringLiteral("fd00::1/128"), QStringLiteral("10.66.0.2/33"),
                            QStringLiteral("10.66.0.2/32; rm")}) {
        EXPECT_THROW(TunnelNetworkSettings::fromCbor(ipv4(bad)), runtime::PlatformError) << bad.toStdString();
    }
    EXPECT_THROW(TunnelNetworkSettings::fromCbor(QCborMap{{QStringLiteral("mtu"), 70000}}), runtime::PlatformError);
    EXPECT_THROW(TunnelNetworkSettings::fromCbor(
                     QCborMap{{QStringLiteral("dns"),
                               QCborMap{{QStringLiteral("servers"), QCborArray{QStringLiteral("resolver.example")}}}}}),
                 runtime::PlatformError);
    const auto settings = TunnelNetworkSettings::fromCbor(QCborMap{
        {QStringLiteral("mtu"), 1280},
        {QStringLiteral("ipv6"), QCborMap{{QStringLiteral("addresses"), QCborArray{QStringLiteral("fd00:0::1/128")}},
                                          {QStringLiteral("includedRoutes"), QCborArray{QStringLiteral("::/0")}}}},
        {QStringLiteral("dns"), QCborMap{{QStringLiteral("servers"), QCborArray{QStringLiteral("10.66.0.1")}}}}});
    EXPECT_EQ(settings.mtu, 1280);
    EXPECT_EQ(settings.ipv6->addresses, QStringList{QStringLiteral("fd00::1/128")});
    EXPECT_EQ(settings.ipv6->includedRoutes, QStringList{QStringLiteral("::/0")});
    EXPECT_EQ(settings.dnsServers, QStringList{QStringLiteral("10.66.0.1")});
}

TEST(TunnelNetworkSettings, AddressesKeepTheirHostPartAndRoutesAreCanonical) {
    const auto settings = TunnelNetworkSettings::fromCbor(
        QCborMap{{QStringLiteral("ipv4"),
                  QCborMap{{QStringLiteral("addresses"), QCborArray{QStringLiteral("10.66.66.2/24")}},
                           {QStringLiteral("includedRoutes"),
                            QCborArray{QStringLiteral("10.66.66.2/24"), QStringLiteral("0.0.0.0/0")}},
                           {QStringLiteral("excludedRoutes"), QCborArray{QStringLiteral("192.168.1.77/16")}}}},
                 {QStringLiteral("ipv6"),
                  QCborMap{{QStringLiteral("addresses"), QCborArray{QStringLiteral("fd66:0::2/64")}},
                           {QStringLiteral("includedRoutes"), QCborArray{QStringLiteral("fd66::2/64")}}}}});
    EXPECT_EQ(settings.ipv4->addresses, QStringList{QStringLiteral("10.66.66.2/24")});
    EXPECT_EQ(settings.ipv4->includedRoutes,
              (QStringList{QStringLiteral("10.66.66.0/24"), QStringLiteral("0.0.0.0/0")}));
    EXPECT_EQ(settings.ipv4->excludedRoutes, QStringList{QStringLiteral("192.168.0.0/16")});
    EXPECT_EQ(settings.ipv6->addresses, QStringList{QStringLiteral("fd66::2/64")});
    EXPECT_EQ(settings.ipv6->includedRoutes, QStringList{QStringLiteral("fd66::/64")});
}

// resolv.conf in file mode, in the layouts hosts have: a file, or a link as resolvconf and
// NetworkManager make them.
class ResolvConfFileTest : public ::testing::Test {
protected:
    QString at(const QString &name) const { return dir.path() + QLatin1Char('/') + name; }
    void makeDir(const QString &name, mode_t mode) {
        ASSERT_TRUE(QDir().mkpath(at(name)));
        ASSERT_EQ(::chmod(QFile::encodeName(at(name)).constData(), mode), 0);
    }
    void writeFile(const QString &name, const QByteArray &content, mode_t mode = 0644) {
        QFile file(at(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.close();
        ASSERT_EQ(::chmod(QFile::encodeName(at(name)).constData(), mode), 0);
    }
    QByteArray read(const QString &name) const {
        QFile file(at(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }
    void link(const QString &target, const QString &name) {
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at(name)).constData()), 0);
    }
    std::unique_ptr<DnsControl> dns(const QString &resolvConf) {
        return makeResolvConfDns(at(resolvConf), at(QStringLiteral("state/resolv.conf.backup")),
                                 [this](const QString &line) { logged.append(line); });
    }
    QStringList stateFiles() const { return QDir(at(QStringLiteral("state"))).entryList(QDir::Files | QDir::Hidden); }
    // etc/resolv.conf with the original text: the file itself, or a link to run/manager/resolv.conf;
    // run/other/ holds no resolv.conf.
    void freshResolvConf(bool linked) {
        for (const char *name : {"etc/resolv.conf", "run/manager/resolv.conf", "run/other/resolv.conf"}) {
            QFile::remove(at(QString::fromLatin1(name)));
        }
        makeDir(QStringLiteral("run/manager"), 0755);
        makeDir(QStringLiteral("run/other"), 0755);
        if (linked) {
            writeFile(QStringLiteral("run/manager/resolv.conf"), original);
            link(at(QStringLiteral("run/manager/resolv.conf")), QStringLiteral("etc/resolv.conf"));
        } else {
            writeFile(QStringLiteral("etc/resolv.conf"), original);
        }
    }

    void SetUp() override {
        ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        makeDir(QStringLiteral("etc"), 0755);
        makeDir(QStringLiteral("state"), 0700);
    }

    QTemporaryDir dir;
    QStringList logged;
    const QByteArray original = "# from the network manager\nnameserver 192.0.2.53\nsearch home.arpa\n";
};

TEST_F(ResolvConfFileTest, AFileOrALinkToAFileOnlyWeMayChangeGetsTheTunnelsServersAndComesBackExactly) {
    struct Case {
        const char *name;
        QString linkTarget; // empty: resolv.conf is the file itself
        QString file;       // where the text lives
    };
    const std::vector<Case> cases{
        {"a file", QString(), QStringLiteral("etc/resolv.conf")},
        {"an absolute link", at(QStringLiteral("run/manager/resolv.conf")), QStringLiteral("run/manager/resolv.conf")},
        {"a relative link", QStringLiteral("../run/manager/resolv.conf"), QStringLiteral("run/manager/resolv.conf")},
        {"a link through a sticky shared directory", at(QStringLiteral("shared/resolv.conf")),
         QStringLiteral("shared/resolv.conf")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(at(QStringLiteral("etc/resolv.conf")));
        makeDir(QStringLiteral("run/manager"), 0755);
        makeDir(QStringLiteral("shared"), 01777);
        writeFile(c.file, original);
        if (!c.linkTarget.isEmpty()) {
            link(c.linkTarget, QStringLiteral("etc/resolv.conf"));
        }
        dns(QStringLiteral("etc/resolv.conf"))->apply(QStringLiteral("vtest0"), {QStringLiteral("10.66.0.1")}, {});
        EXPECT_TRUE(read(c.file).contains("\nnameserver 10.66.0.1\n")) << read(c.file).toStdString();
        EXPECT_EQ(QFileInfo(at(QStringLiteral("etc/resolv.conf"))).isSymLink(), !c.linkTarget.isEmpty());
        // A later start of the service (after a crash, say) puts back what was there.
        dns(QStringLiteral("etc/resolv.conf"))->restore();
        EXPECT_EQ(read(c.file), original);
        EXPECT_EQ(QFile::symLinkTarget(at(QStringLiteral("etc/resolv.conf"))).isEmpty(), c.linkTarget.isEmpty());
        EXPECT_EQ(stateFiles(), QStringList{});
    }
}

TEST_F(ResolvConfFileTest, ALinkThatLeadsWhereOthersCanWriteOrToNoFileIsRefusedAndChangesNothing) {
    struct Case {
        const char *name;
        QString dirName;
        mode_t dirMode;
        mode_t fileMode;
        bool makeFile = true;
    };
    const std::vector<Case> cases{
        {"a directory everyone may write", QStringLiteral("open"), 0777, 0644},
        {"a directory its group may write", QStringLiteral("group"), 0775, 0644},
        {"a file everyone may write", QStringLiteral("private"), 0755, 0666},
        {"a link to nothing", QStringLiteral("empty"), 0755, 0644, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(at(QStringLiteral("etc/resolv.conf")));
        makeDir(c.dirName, c.dirMode);
        const QString file = c.dirName + QStringLiteral("/resolv.conf");
        if (c.makeFile) {
            writeFile(file, original, c.fileMode);
        }
        link(at(file), QStringLiteral("etc/resolv.conf"));
        try {
            dns(QStringLiteral("etc/resolv.conf"))->apply(QStringLiteral("vtest0"), {QStringLiteral("10.66.0.1")}, {});
            ADD_FAILURE() << "applied";
        } catch (const runtime::PlatformError &error) {
            EXPECT_EQ(error.code(), QStringLiteral("dns_failed"));
            EXPECT_TRUE(error.message().contains(at(QStringLiteral("etc/resolv.conf"))))
                << error.message().toStdString();
        }
        if (c.makeFile) {
            EXPECT_EQ(read(file), original);
        }
        EXPECT_EQ(stateFiles(), QStringList{});
    }
}

// After a crash the next start finds the backup. What happened to resolv.conf since decides:
// only a file that still holds the tunnel's text gets the original back; anything resolvconf or
// the network manager made since stays, and the backup goes either way, so the next connect
// works.
TEST_F(ResolvConfFileTest, TheRestoreAfterACrashPutsBackOnlyWhatIsStillOursAndNeverWedges) {
    const QByteArray regenerated = "# regenerated by the network manager\nnameserver 198.51.100.53\n";
    struct Case {
        const char *name;
        bool linked;                        // resolv.conf is a link to the manager's file when applied
        std::function<void()> meanwhile;    // what happens between the crash and the next start
        QString file;                       // where resolv.conf's text lives at the next start
        std::optional<QByteArray> expected; // that text after the restore (none: no file there)
    };
    const QString etcFile = QStringLiteral("etc/resolv.conf");
    const QString managerFile = QStringLiteral("run/manager/resolv.conf");
    const std::vector<Case> cases{
        {"still ours", false, [] {}, etcFile, original},
        {"still ours behind a link", true, [] {}, managerFile, original},
        {"regenerated since", false, [&] { writeFile(etcFile, regenerated); }, etcFile, regenerated},
        {"regenerated behind the link", true, [&] { writeFile(managerFile, regenerated); }, managerFile, regenerated},
        {"gone", false, [&] { QFile::remove(at(etcFile)); }, etcFile, std::nullopt},
        {"gone behind the link", true, [&] { QFile::remove(at(managerFile)); }, managerFile, std::nullopt},
        {"a link now", false,
         [&] {
             QFile::remove(at(etcFile));
             writeFile(QStringLiteral("run/other/resolv.conf"), regenerated);
             link(at(QStringLiteral("run/other/resolv.conf")), etcFile);
         },
         QStringLiteral("run/other/resolv.conf"), regenerated},
        {"a file behind a link now a link itself", true,
         [&] {
             QFile::remove(at(managerFile));
             writeFile(QStringLiteral("run/other/resolv.conf"), regenerated);
             link(at(QStringLiteral("run/other/resolv.conf")), managerFile);
         },
         QStringLiteral("run/other/resolv.conf"), regenerated},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        freshResolvConf(c.linked);
        dns(etcFile)->apply(QStringLiteral("vtest0"), {QStringLiteral("10.66.0.1")}, {});
        // The service dies here and leaves its backup behind.
        c.meanwhile();
        logged.clear();
        EXPECT_NO_THROW(dns(etcFile)->restore());
        if (c.expected) {
            EXPECT_EQ(read(c.file), *c.expected);
        } else {
            EXPECT_FALSE(QFileInfo::exists(at(c.file)));
        }
        EXPECT_EQ(stateFiles(), QStringList{});
        // A backup dropped is said, with the file it was for.
        const QString recorded = at(c.linked ? managerFile : etcFile);
        if (c.expected == original) {
            EXPECT_EQ(logged, QStringList{});
        } else {
            ASSERT_EQ(logged.size(), 1);
            EXPECT_TRUE(logged.front().contains(recorded) && logged.front().contains(QLatin1String("dropped")))
                << logged.front().toStdString();
        }
        // The next connect gets the tunnel's DNS wherever resolv.conf's text lives now, and its
        // disconnect puts back what was there before it.
        if (!QFileInfo::exists(at(etcFile))) {
            writeFile(etcFile, regenerated);
        }
        const QString now = QFileInfo(at(etcFile)).isSymLink() ? c.file : etcFile;
        const QByteArray before = read(now);
        EXPECT_NO_THROW(dns(etcFile)->apply(QStringLiteral("vtest0"), {QStringLiteral("10.66.0.9")}, {}));
        EXPECT_TRUE(read(now).contains("\nnameserver 10.66.0.9\n")) << read(now).toStdString();
        EXPECT_NO_THROW(dns(etcFile)->restore());
        EXPECT_EQ(read(now), before);
        EXPECT_EQ(stateFiles(), QStringList{});
    }
}

// The earlier version kept the backup (and, behind a link, where it wrote) but no digest of what
// it wrote. After it ended while connected, its own text is recognised by its exact form, its
// header and one to three nameserver lines, and only then does the original come back; anything
// else is left as it is, as a changed file is.
TEST_F(ResolvConfFileTest, TheEarlierVersionsBackupComesBackOnlyOverExactlyItsOwnText) {
    const QByteArray header = "# Written by velmorvpn-service while the tunnel is up.\n";
    const QByteArray earlier = header + "nameserver 10.66.0.1\n";
    struct Case {
        const char *name;
        bool linked; // resolv.conf a link, its file recorded beside the backup
        QByteArray atStart;
        bool putBack;
    };
    const std::vector<Case> cases{
        {"its text", false, earlier, true},
        {"its text behind the link", true, earlier, true},
        {"its text with three servers of both families", false,
         header + "nameserver 10.66.0.1\nnameserver fd66::1\nnameserver 10.66.0.3\n", true},
        {"rewritten since", false, "# regenerated by the network manager\nnameserver 198.51.100.53\n", false},
        {"rewritten behind the link", true, "nameserver 198.51.100.53\n", false},
        {"its text and another line", false, earlier + "search home.arpa\n", false},
        {"its header alone", false, header, false},
        {"its lines without the header", false, "nameserver 10.66.0.1\n", false},
        {"a server that is no address", false, header + "nameserver resolver.example\n", false},
        {"four servers", false, earlier + "nameserver 10.66.0.2\nnameserver 10.66.0.3\nnameserver 10.66.0.4\n", false},
        {"its text without the last line feed", false, earlier.chopped(1), false},
    };
    const QString etcFile = QStringLiteral("etc/resolv.conf");
    const QString managerFile = QStringLiteral("run/manager/resolv.conf");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(at(etcFile));
        makeDir(QStringLiteral("run/manager"), 0755);
        const QString file = c.linked ? managerFile : etcFile;
        writeFile(file, c.atStart);
        if (c.linked) {
            link(at(managerFile), etcFile);
            writeFile(QStringLiteral("state/resolv.conf.backup.file"), QFile::encodeName(at(managerFile)), 0600);
        }
        writeFile(QStringLiteral("state/resolv.conf.backup"), original, 0600);
        logged.clear();

        EXPECT_NO_THROW(dns(etcFile)->restore());
        EXPECT_EQ(read(file), c.putBack ? original : c.atStart);
        EXPECT_EQ(QFileInfo(at(etcFile)).isSymLink(), c.linked);
        EXPECT_EQ(stateFiles(), QStringList{});
        if (c.putBack) {
            EXPECT_EQ(logged, QStringList{});
        } else {
            ASSERT_EQ(logged.size(), 1);
            EXPECT_TRUE(logged.front().contains(QLatin1String("dropped"))) << logged.front().toStdString();
        }
    }
}

// The network manager may write resolv.conf while the tunnel is up; the tunnel's next settings
// (a recovery, a switch of location) then take the manager's text as the one to put back.
TEST_F(ResolvConfFileTest, AFileRewrittenWhileTheTunnelIsUpIsWhatTheRestorePutsBack) {
    const QByteArray regenerated = "# regenerated by the network manager\nnameserver 198.51.100.53\n";
    writeFile(QStringLiteral("etc/resolv.conf"), original);
    const auto control = dns(QStringLiteral("etc/resolv.conf"));
    control->apply(QStringLiteral("vtest0"), {QStringLiteral("10.66.0.1")}, {});
    writeFile(QStringLiteral("etc/resolv.conf"), regenerated);
    control->apply(QStringLiteral("vtest0"), {QStringLiteral("10.66.0.2")}, {});
    EXPECT_TRUE(read(QStringLiteral("etc/resolv.conf")).contains("\nnameserver 10.66.0.2\n"));
    control->restore();
    EXPECT_EQ(read(QStringLiteral("etc/resolv.conf")), regenerated);
    EXPECT_EQ(stateFiles(), QStringList{});
}

// Another program rewrites resolv.conf while the tunnel's DNS is in (a new lease, a new network):
// the tunnel's servers go back in, and the text the other program wrote is the one the restore
// puts back. While our text is still in place nothing is written.
TEST_F(ResolvConfFileTest, ARewriteWhileTheTunnelsDnsIsInGetsItBackAndBecomesTheTextToRestore) {
    const QByteArray lease = "# a new lease\nnameserver 10.77.0.1\n";
    const QString etcFile = QStringLiteral("etc/resolv.conf");
    const QString managerFile = QStringLiteral("run/manager/resolv.conf");
    const QString otherFile = QStringLiteral("run/other/resolv.conf");
    const auto renameOver = [this](const QString &name, const QByteArray &content) {
        writeFile(name + QStringLiteral(".new"), content);
        ASSERT_EQ(::rename(QFile::encodeName(at(name + QStringLiteral(".new"))).constData(),
                           QFile::encodeName(at(name)).constData()),
                  0);
    };
    struct Case {
        const char *name;
        bool linked;                  // resolv.conf a link to the manager's file when applied
        std::function<void()> change; // what the other program does
        QString file;                 // where resolv.conf's text lives after it
        QByteArray restored;          // that file after the restore
    };
    const std::vector<Case> cases{
        {"a file rewritten in place", false, [&] { writeFile(etcFile, lease); }, etcFile, lease},
        {"a file replaced by a rename", false, [&] { renameOver(etcFile, lease); }, etcFile, lease},
        {"a link's file rewritten in place", true, [&] { writeFile(managerFile, lease); }, managerFile, lease},
        {"a link's file replaced by a rename", true, [&] { renameOver(managerFile, lease); }, managerFile, lease},
        // The file it led to holds our text still: it gets its own back, the new one ours.
        {"a link pointed at another file", true,
         [&] {
             writeFile(otherFile, lease);
             QFile::remove(at(etcFile));
             link(at(otherFile), etcFile);
         },
         otherFile, lease},
        {"a link replaced by a file", true,
         [&] {
             QFile::remove(at(etcFile));
             writeFile(etcFile, lease);
         },
         etcFile, lease},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        freshResolvConf(c.linked);
        const auto control = dns(etcFile);
        EXPECT_FALSE(control->reassert()) << "nothing applied yet";
        EXPECT_EQ(read(c.linked ? managerFile : etcFile), original);
        control->apply(QStringLiteral("vtest0"), {QStringLiteral("10.66.0.1"), QStringLiteral("fd66::1")}, {});
        const QByteArray ours = read(c.linked ? managerFile : etcFile);
        EXPECT_FALSE(control->reassert()) << "our text in place";
        EXPECT_EQ(read(c.linked ? managerFile : etcFile), ours);

        c.change();
        EXPECT_TRUE(control->reassert());
        EXPECT_EQ(read(c.file), ours);
        if (c.linked && c.file != managerFile) {
            EXPECT_EQ(read(managerFile), original) << "the file the link led to";
        }
        EXPECT_FALSE(control->reassert());

        control->restore();
        EXPECT_EQ(read(c.file), c.restored);
        EXPECT_EQ(stateFiles(), QStringList{});
        EXPECT_FALSE(control->reassert()) << "after the restore";
        EXPECT_EQ(read(c.file), c.restored);
    }
}

// A resolv.conf removed while the tunnel's DNS is in cannot have it back until a file is there
// again; the new file's text is then the one to restore.
TEST_F(ResolvConfFileTest, ARemovedResolvConfGetsTheTunnelsDnsOnceMadeAgain) {
    const QString etcFile = QStringLiteral("etc/resolv.conf");
    writeFile(etcFile, original);
    const auto control = dns(etcFile);
    control->apply(QStringLiteral("vtest0"), {QStringLiteral("10.66.0.1")}, {});
    QFile::remove(at(etcFile));
    try {
        control->reassert();
        ADD_FAILURE() << "put back into no file";
    } catch (const runtime::PlatformError &error) {
        EXPECT_EQ(error.code(), QStringLiteral("dns_failed"));
    }
    EXPECT_FALSE(QFileInfo::exists(at(etcFile)));
    const QByteArray lease = "nameserver 10.77.0.1\n";
    writeFile(etcFile, lease);
    EXPECT_TRUE(control->reassert());
    EXPECT_TRUE(read(etcFile).contains("\nnameserver 10.66.0.1\n")) << read(etcFile).toStdString();
    control->restore();
    EXPECT_EQ(read(etcFile), lease);
    EXPECT_EQ(stateFiles(), QStringList{});
}

} // namespace
} // namespace velmor::vpn_service
