#pragma once

#include "runtime/async.h"
#include "vpn_service/local_networks.h"

#include <QCborMap>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace velmor::vpn_service {

// The tunnel process's network settings ("setTunnelNetworkSettings"), checked: every address and
// route parses in its family, every DNS server is an IP literal.
struct IpSettings {
    QStringList addresses;      // "address/prefix"
    QStringList includedRoutes; // "address/prefix"; "0.0.0.0/0" / "::/0" for the default route
    QStringList excludedRoutes;
    bool operator==(const IpSettings &) const = default;
};

struct TunnelNetworkSettings {
    QString tunnelRemoteAddress;
    std::optional<int> mtu;
    std::optional<IpSettings> ipv4;
    std::optional<IpSettings> ipv6;
    QStringList dnsServers;
    QStringList matchDomains;
    bool operator==(const TunnelNetworkSettings &) const = default;

    // Throws PlatformError "invalid_network_settings" naming the faulty element.
    static TunnelNetworkSettings fromCbor(const QCborMap &map);
};

// The routing table of the tunnel's routes and the mark of the engine's packets.
struct TunnelRouting {
    std::uint32_t table = 0;
    std::uint32_t fwmark = 0;
    bool operator==(const TunnelRouting &) const = default;
};

// Routes, addresses and MTU of the tunnel interface: the routing that makes the block-first start
// (everything without the engine's mark goes into the tunnel), through rtnetlink.
class NetworkControl {
public:
    virtual ~NetworkControl() = default;
    // Takes a table and a mark that nothing else uses now (no route in the table, no rule naming
    // either: another tunnel's, wg-quick's 51820 say), from the configured ones on, for the next
    // tunnel; they stay until the next call and are recorded for the next start. Throws
    // PlatformError.
    virtual TunnelRouting takeFreeRouting() = 0;
    // The table and mark taken last (also by an earlier run), else the configured ones.
    virtual TunnelRouting routing() const = 0;
    // Replaces what an earlier apply installed. Throws PlatformError.
    virtual void apply(const QString &interfaceName, const TunnelNetworkSettings &settings) = 0;
    virtual void setMtu(const QString &interfaceName, int mtu) = 0;
    // Removes rules, routes and addresses, and every rule at our priorities that a run of this
    // service left (of any version); quiet about what is gone already.
    virtual void clear(const QString &interfaceName) = 0;
    // The prefixes attached to the machine's other interfaces ("address/prefix", canonical):
    // local networks beside the private and link-local ranges, in the rules while a tunnel runs
    // (added and removed at once as they change). Throws PlatformError.
    virtual void setAttachedNetworks(const QStringList &prefixes) = 0;
    // Puts back what another process removed of the rules and routes the last apply installed
    // (`ip rule flush`, a network manager that drops foreign rules); true when something was
    // missing. Throws PlatformError.
    virtual bool reassert() = 0;
};

struct KillSwitchRules {
    QString tunnelInterface;
    std::uint32_t fwmark = 0;
    bool allowLocalNetworks = false;
    // Its prefixes count as local networks beside the fixed ranges; its guest bridges pass
    // traffic between the machine and its guests whether local networks are allowed or not.
    AttachedNetworks attached;
    bool operator==(const KillSwitchRules &) const = default;
};

// The nftables side: the kill-switch table and the connection-mark rules that keep strict
// reverse-path filtering working for the engine's own packets.
class Firewall {
public:
    virtual ~Firewall() = default;
    // Installs or atomically replaces the kill-switch table. Throws PlatformError.
    virtual void applyKillSwitch(const KillSwitchRules &rules) = 0;
    virtual void removeKillSwitch() = 0;
    virtual bool killSwitchInstalled() const = 0;
    virtual void applyMarkRules(std::uint32_t fwmark) = 0;
    virtual void removeMarkRules() = 0;
};

// DNS of the tunnel: installed with the block, removed with it.
class DnsControl {
public:
    virtual ~DnsControl() = default;
    // Throws PlatformError for what fails at once; what another process still has to answer
    // (resolved over D-Bus) goes on without holding the caller's thread, see applied().
    virtual void apply(const QString &interfaceName, const QStringList &servers, const QStringList &matchDomains) = 0;
    // Completes once what the last apply() started is in place, and fails as it failed; at once
    // where apply() itself finished the work.
    virtual runtime::Task<void> applied() { co_return; }
    // Puts back what was there before, where our own settings are still in place (what others
    // changed since stays); quiet when nothing was changed.
    virtual void restore() = 0;
    // Puts the settings of the last apply back where another program replaced them since (a
    // network manager or DHCP client rewrote resolv.conf); true when it did, false when they are
    // still in place or none are applied. Settings kept per link (resolved's) need nothing.
    // Throws PlatformError.
    virtual bool reassert() { return false; }
};

// The rulesets as nft text (one transaction each: the table is declared, deleted and made anew,
// so it is replaced atomically whether or not it existed).
QString killSwitchRuleset(const QString &table, const KillSwitchRules &rules);
QString markRuleset(const QString &table, std::uint32_t fwmark);

struct NetlinkOptions {
    // Where the search for a free mark and table starts.
    std::uint32_t fwmark = 51820;
    std::uint32_t routeTable = 51820;
    // The first of the policy rules' priorities (see routing_rules.h for the band).
    std::uint32_t rulePriority = 32760;
    // The file that records the table and mark taken last; empty: none.
    QString recordPath;
};

std::unique_ptr<NetworkControl> makeNetlinkControl(NetlinkOptions options);
// The one kernel setting the netlink control writes (set to 1 when routes go in).
inline constexpr const char *kSourceValidMarkSetting = "/proc/sys/net/ipv4/conf/all/src_valid_mark";

// The interface the kernel would send an unmarked packet to `destination` (an IP literal)
// through, policy rules included: one RTM_GETROUTE, nothing is sent. None when there is no route
// (unreachable, prohibited, no IPv6). Throws PlatformError when netlink itself fails.
std::optional<QString> routeInterfaceFor(const QString &destination);
std::unique_ptr<Firewall> makeNftFirewall(QString killSwitchTable, QString markTable);
// resolv.conf written in place (it may be a bind mount); the backup lives in `backupPath`, beside
// a digest of what was written, so a restore puts the original back only over our own text (or
// over the exact text of the earlier version, which kept no digest). A text another program
// writes while ours is in force is the one to put back from then on. `log` hears of a backup
// dropped because the file changed since.
std::unique_ptr<DnsControl> makeResolvConfDns(QString resolvConfPath, QString backupPath,
                                              std::function<void(const QString &)> log);

// True when this process runs in the network namespace of PID 1 (or when that cannot be told).
bool inInitialNetworkNamespace();

} // namespace velmor::vpn_service
