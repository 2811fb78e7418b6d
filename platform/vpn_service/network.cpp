#include "vpn_service/network.h"

#include "runtime/errors.h"
#include "vpn_service/profile_store.h"

#include <QCborArray>
#include <QCryptographicHash>
#include <QFile>
#include <QHostAddress>
#include <QScopeGuard>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace velmor::vpn_service {

using runtime::PlatformError;

namespace {

[[noreturn]] void invalid(const QString &what) {
    throw PlatformError(QStringLiteral("invalid_network_settings"),
                        QStringLiteral("Invalid network settings: ") + what);
}

QStringList textList(const QCborValue &value, const QString &what) {
    if (value.isUndefined() || value.isNull()) {
        return {};
    }
    if (!value.isArray()) {
        invalid(what);
    }
    QStringList list;
    for (const auto &item : value.toArray()) {
        if (!item.isString()) {
            invalid(what);
        }
        list.append(item.toString());
    }
    return list;
}

// "address/prefix" of the family. An interface address keeps its host part (10.66.66.2/24 is the
// host .2 of a /24 network); a route is its network, in canonical form.
QString checkedRange(const QString &text, QAbstractSocket::NetworkLayerProtocol family, const QString &what,
                     bool interfaceAddress) {
    const auto [network, prefix] = QHostAddress::parseSubnet(text);
    if (network.isNull() || prefix < 0 || network.protocol() != family || !text.contains(QLatin1Char('/'))) {
        invalid(what);
    }
    if (!interfaceAddress) {
        return QStringLiteral("%1/%2").arg(network.toString()).arg(prefix);
    }
    const QHostAddress host(text.section(QLatin1Char('/'), 0, 0));
    if (host.isNull() || host.protocol() != family) {
        invalid(what);
    }
    return QStringLiteral("%1/%2").arg(host.toString()).arg(prefix);
}

std::optional<IpSettings> ipSettings(const QCborValue &value, QAbstractSocket::NetworkLayerProtocol family,
                                     const QString &name) {
    if (value.isUndefined() || value.isNull()) {
        return std::nullopt;
    }
    if (!value.isMap()) {
        invalid(name);
    }
    const QCborMap map = value.toMap();
    IpSettings settings;
    for (const auto &[key, list] : {std::pair{QStringLiteral("addresses"), &settings.addresses},
                                    std::pair{QStringLiteral("includedRoutes"), &settings.includedRoutes},
                                    std::pair{QStringLiteral("excludedRoutes"), &settings.excludedRoutes}}) {
        const bool interfaceAddress = list == &settings.addresses;
        for (const auto &entry : textList(map.value(key), name + QLatin1Char('.') + key)) {
            list->append(checkedRange(entry, family, name + QLatin1Char('.') + key, interfaceAddress));
        }
    }
    return settings;
}

PlatformError dnsError(const char *what, const QString &path, int error) {
    return PlatformError(
        QStringLiteral("dns_failed"),
        QStringLiteral("%1 %2: %3").arg(QLatin1String(what), path, QString::fromLocal8Bit(std::strerror(error))));
}

// resolv.conf's text is written in place: inside a namespace resolv.conf is a bind mount, which a
// rename would not replace. One descriptor serves the check and the write, never through a link.
class InPlaceFile {
public:
    // A check alone opens for reading: closing a descriptor opened for writing is an event for
    // those who watch the file (ourselves among them), even when nothing was written.
    enum class Access { readOnly, readWrite };

    // None when `path` is gone, a link or no regular file (errno tells).
    static std::optional<InPlaceFile> open(const QString &path, Access access = Access::readWrite) {
        const int mode = access == Access::readWrite ? O_RDWR : O_RDONLY;
        const int fd = ::open(QFile::encodeName(path).constData(), mode | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            return std::nullopt;
        }
        InPlaceFile file(fd, path);
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            errno = EINVAL;
            return std::nullopt;
        }
        return file;
    }
    InPlaceFile(InPlaceFile &&other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
    InPlaceFile &operator=(InPlaceFile &&other) noexcept {
        std::swap(fd_, other.fd_);
        std::swap(path_, other.path_);
        return *this;
    }
    ~InPlaceFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    std::optional<QByteArray> read(qint64 limit) const {
        QByteArray content;
        char buffer[8192];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 || content.size() + n > limit) {
                return std::nullopt;
            }
            if (n == 0) {
                return content;
            }
            content.append(buffer, n);
            at += n;
        }
    }

    void replace(const QByteArray &content) const {
        if (::ftruncate(fd_, 0) != 0) {
            throw dnsError("cannot write", path_, errno);
        }
        qint64 written = 0;
        while (written < content.size()) {
            const ssize_t n = ::pwrite(fd_, content.constData() + written,
                                       static_cast<size_t>(content.size() - written), static_cast<off_t>(written));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                throw dnsError("cannot write", path_, errno);
            }
            written += n;
        }
    }

private:
    InPlaceFile(int fd, QString path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    QString path_;
};

QByteArray digest(const QByteArray &content) {
    return QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
}

// The first line of every text the service writes into resolv.conf; the earlier version wrote
// the same one.
constexpr char kOurHeader[] = "# Written by velmorvpn-service while the tunnel is up.\n";

// The text the earlier version wrote: that header and one to three nameserver lines, each a
// canonical IP literal, and nothing else. It kept no digest of it, so this form alone tells it.
bool writtenByEarlierVersion(const QByteArray &content) {
    QByteArray servers = content.mid(qsizetype(sizeof kOurHeader) - 1);
    if (!content.startsWith(kOurHeader) || servers.isEmpty() || !servers.endsWith('\n')) {
        return false;
    }
    servers.chop(1);
    const QList<QByteArray> lines = servers.split('\n');
    return lines.size() <= 3 && std::all_of(lines.begin(), lines.end(), [](const QByteArray &line) {
               const QByteArray server = line.mid(11);
               return line.startsWith("nameserver ") &&
                      QHostAddress(QString::fromLatin1(server)).toString() == QLatin1String(server);
           });
}

// Whether nobody but root and this service can change `canonical` (an absolute path without
// links) or any directory above it. A directory others may write is fine only when it is sticky
// (as /tmp is): there only an entry's owner can replace it.
bool onlyUsCanChange(const QString &canonical) {
    const uid_t self = ::geteuid();
    const QStringList parts = canonical.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString at = QStringLiteral("/");
    for (qsizetype i = 0; i <= parts.size(); ++i) {
        if (i > 0) {
            at += (i > 1 ? QStringLiteral("/") : QString()) + parts[i - 1];
        }
        struct stat info {};
        if (::lstat(QFile::encodeName(at).constData(), &info) != 0 || (info.st_uid != 0 && info.st_uid != self)) {
            return false;
        }
        const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        const bool stickyAbove = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0 && i < parts.size();
        if (othersWrite && !stickyAbove) {
            return false;
        }
    }
    return true;
}

// The file that holds resolv.conf's text: resolv.conf itself, or, when it is a link (as
// resolvconf and NetworkManager leave it), the regular file it leads to, provided that only root
// and this service can change that file and the directories above it. A link anywhere else is
// refused: what is written through it would land where others choose (resolved's stub is
// systemd-resolve's, and the service reaches resolved over D-Bus instead).
QString fileOfResolvConf(const QString &path) {
    const QByteArray encoded = QFile::encodeName(path);
    struct stat info {};
    if (::lstat(encoded.constData(), &info) != 0 || !S_ISLNK(info.st_mode)) {
        return path; // the file itself, or nothing, which the write reports
    }
    char target[PATH_MAX];
    if (!::realpath(encoded.constData(), target)) {
        throw dnsError("cannot follow the link", path, errno);
    }
    const QString file = QFile::decodeName(target);
    if (::stat(target, &info) != 0 || !S_ISREG(info.st_mode)) {
        throw PlatformError(QStringLiteral("dns_failed"),
                            QStringLiteral("%1 leads to %2, which is no file").arg(path, file));
    }
    if (!onlyUsCanChange(file)) {
        throw PlatformError(QStringLiteral("dns_failed"),
                            QStringLiteral("%1 leads to %2, which others can write or replace").arg(path, file));
    }
    return file;
}

class ResolvConfDns final : public DnsControl {
public:
    ResolvConfDns(QString path, QString backupPath, std::function<void(const QString &)> log)
        : path_(std::move(path)),
          backupPath_(std::move(backupPath)),
          fileRecord_(backupPath_ + QStringLiteral(".file")),
          writtenRecord_(backupPath_ + QStringLiteral(".written")),
          log_(std::move(log)) {}

    void apply(const QString &interfaceName, const QStringList &servers, const QStringList &matchDomains) override {
        QByteArray content = kOurHeader;
        for (const auto &server : servers.mid(0, 3)) { // the resolver reads at most three
            content += "nameserver " + server.toLatin1() + '\n';
        }
        // Later changes replace only our own text, in the same file. A file that no longer holds
        // it was written by someone else meanwhile: that text is the one to put back. Where
        // resolv.conf leads to another file now, the one we wrote gets its own text back first.
        std::optional<InPlaceFile> file;
        if (hasBackup()) {
            file = ourFile(InPlaceFile::Access::readWrite);
            if (file && recordedFile() != currentFile()) {
                file.reset();
                restore();
            } else if (!file) {
                drop(QStringLiteral("changed while the tunnel was up: its new text is the one to put back"));
            }
        }
        wanted_ = Wanted{interfaceName, servers, matchDomains};
        if (!file) {
            const QString target = fileOfResolvConf(path_);
            file = InPlaceFile::open(target);
            if (!file) {
                throw dnsError("cannot open", target, errno);
            }
            const auto original = file->read(kLimit);
            if (!original) {
                throw PlatformError(QStringLiteral("dns_failed"), QStringLiteral("cannot read %1").arg(target));
            }
            if (target != path_) {
                writeFileAtomically(fileRecord_, QFile::encodeName(target), 0600);
            }
            writeFileAtomically(backupPath_, *original, 0600);
        }
        // Both texts count as ours while the write runs, so a crash in between still finds it ours.
        const QByteArray written = digest(content);
        writeFileAtomically(writtenRecord_,
                            recordedDigests().value_or(QList<QByteArray>{}).join('\n') + '\n' + written + '\n', 0600);
        file->replace(content);
        writeFileAtomically(writtenRecord_, written + '\n', 0600);
    }

    void restore() override {
        wanted_.reset();
        if (!hasBackup()) {
            removeState();
            return;
        }
        std::optional<QByteArray> original;
        try {
            original = readFileNoFollow(backupPath_, kLimit);
        } catch (const std::exception &) {
        }
        if (!original) {
            drop(QStringLiteral("has a saved original that cannot be read: left as it is"));
            return;
        }
        const auto file = ourFile(InPlaceFile::Access::readWrite);
        if (!file) {
            drop(QStringLiteral(
                "changed since the tunnel's servers went in (rewritten, removed or now a link): left as it is"));
            return;
        }
        // The state goes whether or not the write succeeds: a backup left behind would tie every
        // later connect to this file.
        const auto cleanup = qScopeGuard([this] { removeState(); });
        file->replace(*original);
    }

    bool reassert() override {
        if (!wanted_) {
            return false;
        }
        // Checked without a write, so the event of our own last write ends here.
        if (hasBackup() && recordedFile() == currentFile() && ourFile(InPlaceFile::Access::readOnly)) {
            return false;
        }
        const Wanted wanted = *wanted_;
        apply(wanted.interfaceName, wanted.servers, wanted.matchDomains);
        return true;
    }

private:
    static constexpr qint64 kLimit = 1024 * 1024;

    // What the last apply asked for, until the restore.
    struct Wanted {
        QString interfaceName;
        QStringList servers;
        QStringList matchDomains;
    };

    bool hasBackup() const {
        struct stat info {};
        return ::lstat(QFile::encodeName(backupPath_).constData(), &info) == 0;
    }

    // Where the first change wrote: the file a link led to then, else resolv.conf itself.
    std::optional<QString> recordedFile() const {
        try {
            const auto recorded = readFileNoFollow(fileRecord_, PATH_MAX);
            return recorded ? QFile::decodeName(*recorded) : path_;
        } catch (const std::exception &) {
            return std::nullopt;
        }
    }

    // Where resolv.conf's text lives now; none where it may not be written.
    std::optional<QString> currentFile() const {
        try {
            return fileOfResolvConf(path_);
        } catch (const std::exception &) {
            return std::nullopt;
        }
    }

    // None when there is no record at all, as the earlier version kept none; a record that
    // cannot be read holds nothing of ours.
    std::optional<QList<QByteArray>> recordedDigests() const {
        try {
            const auto recorded = readFileNoFollow(writtenRecord_, 4096);
            return recorded ? std::optional(recorded->split('\n')) : std::nullopt;
        } catch (const std::exception &) {
            return QList<QByteArray>{};
        }
    }

    // That file, opened, while it is still the regular file we wrote and holds our text; what
    // resolvconf or a network manager made since (a new text, no file, a link) is not ours. A
    // file behind a former link is written only while nobody else can change it.
    std::optional<InPlaceFile> ourFile(InPlaceFile::Access access) const {
        const auto path = recordedFile();
        if (!path || (*path != path_ && !onlyUsCanChange(*path))) {
            return std::nullopt;
        }
        auto file = InPlaceFile::open(*path, access);
        const auto content = file ? file->read(kLimit) : std::nullopt;
        if (!content) {
            return std::nullopt;
        }
        const auto digests = recordedDigests();
        if (digests ? !digests->contains(digest(*content)) : !writtenByEarlierVersion(*content)) {
            return std::nullopt;
        }
        return file;
    }

    void drop(const QString &why) {
        const auto path = recordedFile();
        log_(QStringLiteral("DNS: %1 %2, the saved original dropped").arg(path.value_or(path_), why));
        removeState();
    }

    void removeState() const {
        for (const auto &state : {backupPath_, fileRecord_, writtenRecord_}) {
            ::unlink(QFile::encodeName(state).constData());
        }
    }

    QString path_;
    QString backupPath_;
    QString fileRecord_;
    QString writtenRecord_;
    std::function<void(const QString &)> log_;
    std::optional<Wanted> wanted_;
};

} // namespace

TunnelNetworkSettings TunnelNetworkSettings::fromCbor(const QCborMap &map) {
    TunnelNetworkSettings settings;
    const QCborValue remote = map.value(QStringLiteral("tunnelRemoteAddress"));
    if (remote.isString()) {
        settings.tunnelRemoteAddress = remote.toString();
    }
    const QCborValue mtu = map.value(QStringLiteral("mtu"));
    if (!mtu.isUndefined() && !mtu.isNull()) {
        if (!mtu.isInteger() || mtu.toInteger() < 576 || mtu.toInteger() > 65535) {
            invalid(QStringLiteral("mtu"));
        }
        settings.mtu = static_cast<int>(mtu.toInteger());
    }
    settings.ipv4 =
        ipSettings(map.value(QStringLiteral("ipv4")), QAbstractSocket::IPv4Protocol, QStringLiteral("ipv4"));
    settings.ipv6 =
        ipSettings(map.value(QStringLiteral("ipv6")), QAbstractSocket::IPv6Protocol, QStringLiteral("ipv6"));
    const QCborValue dns = map.value(QStringLiteral("dns"));
    if (!dns.isUndefined() && !dns.isNull()) {
        if (!dns.isMap()) {
            invalid(QStringLiteral("dns"));
        }
        for (const auto &server :
             textList(dns.toMap().value(QStringLiteral("servers")), QStringLiteral("dns.servers"))) {
            const QHostAddress address(server);
            if (address.isNull()) {
                invalid(QStringLiteral("dns.servers"));
            }
            settings.dnsServers.append(address.toString());
        }
        settings.matchDomains =
            textList(dns.toMap().value(QStringLiteral("matchDomains")), QStringLiteral("dns.matchDomains"));
        for (const auto &domain : settings.matchDomains) {
            for (const QChar c : domain) {
                if (!(c.isLetterOrNumber() || c == QLatin1Char('.') || c == QLatin1Char('-') ||
                      c == QLatin1Char('~'))) {
                    invalid(QStringLiteral("dns.matchDomains"));
                }
            }
        }
    }
    return settings;
}

namespace {

// The machine's own guests (virtual machines, containers) sit behind a bridge of this machine
// (libvirt's virbr0, docker0, lxcbr0) and take their lease and names from a server the machine
// runs there. Kinds are matched per packet, so these hold on a bridge made after the table too;
// a bridge that holds the uplink passes no more than them.
QString guestServices(const QString &chain) {
    if (chain == QLatin1String("input")) {
        return QStringLiteral(
            "    meta iifkind \"bridge\" meta nfproto ipv4 udp sport 68 udp dport 67 accept\n"
            "    meta iifkind \"bridge\" fib daddr . iif type local meta l4proto { tcp, udp } th dport 53 accept\n");
    }
    return QStringLiteral(
        "    meta oifkind \"bridge\" meta nfproto ipv4 udp sport 67 udp dport 68 accept\n"
        "    meta oifkind \"bridge\" ct direction reply meta l4proto { tcp, udp } th sport 53 accept\n");
}

QString setOf(const QStringList &elements) {
    return QStringLiteral("{ ") + elements.join(QStringLiteral(", ")) + QStringLiteral(" }");
}

QStringList ofFamily(const QStringList &prefixes, bool ipv6) {
    QStringList chosen;
    for (const auto &prefix : prefixes) {
        if (prefix.contains(QLatin1Char(':')) == ipv6) {
            chosen.append(prefix);
        }
    }
    return chosen;
}

// Traffic between the machine and the guests behind its guest bridges, both ways and whatever
// the local-network choice: it never leaves the machine. Only the bridges' own networks pass, and
// link-local and multicast addresses, which carry the guests' set-up (router advertisements,
// DHCPv6, neighbour discovery).
QString guestTraffic(const QList<GuestBridge> &bridges, const QString &chain) {
    if (bridges.isEmpty()) {
        return {};
    }
    QStringList names;
    QStringList prefixes;
    for (const auto &bridge : bridges) {
        names.append(QLatin1Char('"') + bridge.name + QLatin1Char('"'));
        prefixes += bridge.prefixes;
    }
    const bool out = chain == QLatin1String("output");
    QStringList ipv4 =
        out ? QStringList{QStringLiteral("224.0.0.0/4"), QStringLiteral("255.255.255.255")} : QStringList{};
    QStringList ipv6 = out ? QStringList{QStringLiteral("fe80::/10"), QStringLiteral("ff00::/8")}
                           : QStringList{QStringLiteral("fe80::/10")};
    ipv4 += ofFamily(prefixes, false);
    ipv6 += ofFamily(prefixes, true);
    const QString match =
        QStringLiteral("    %1 %2 ").arg(out ? QStringLiteral("oifname") : QStringLiteral("iifname"), setOf(names));
    const QString address = out ? QStringLiteral("daddr") : QStringLiteral("saddr");
    QString text;
    if (!ipv4.isEmpty()) {
        text += match + QStringLiteral("ip %1 %2 accept\n").arg(address, setOf(ipv4));
    }
    text += match + QStringLiteral("ip6 %1 %2 accept\n").arg(address, setOf(ipv6));
    return text;
}

// The local networks, when they are allowed: the fixed ranges and the attached networks; out of
// the machine also multicast and broadcast (discovery), whose answers come from those addresses.
QString localNetworks(const QStringList &attached, const QString &chain) {
    const bool out = chain == QLatin1String("output");
    QStringList ipv4 = ofFamily(privateAndLinkLocalRanges(), false);
    QStringList ipv6 = ofFamily(privateAndLinkLocalRanges(), true);
    if (out) {
        ipv4 += QStringList{QStringLiteral("224.0.0.0/4"), QStringLiteral("255.255.255.255")};
        ipv6 += QStringLiteral("ff00::/8");
    }
    ipv4 += ofFamily(attached, false);
    ipv6 += ofFamily(attached, true);
    const QString address = chain == QLatin1String("input") ? QStringLiteral("saddr") : QStringLiteral("daddr");
    return QStringLiteral("    ip %1 %2 accept\n    ip6 %1 %3 accept\n").arg(address, setOf(ipv4), setOf(ipv6));
}

} // namespace

QString killSwitchRuleset(const QString &table, const KillSwitchRules &rules) {
    const QString tunnel = rules.tunnelInterface;
    const QString mark = QString::number(rules.fwmark);
    const QString output = QStringLiteral("output");
    const QString input = QStringLiteral("input");
    QString text;
    text += QStringLiteral("table inet %1 {}\ndelete table inet %1\n").arg(table);
    text += QStringLiteral("table inet %1 {\n").arg(table);
    text += QStringLiteral("  chain output {\n    type filter hook output priority 0; policy drop;\n");
    text += QStringLiteral("    oifname \"lo\" accept\n");
    text += QStringLiteral("    oifname \"%1\" accept\n").arg(tunnel);
    // The engine's own UDP carries its mark; the connection remembers it for the answers.
    text += QStringLiteral("    meta mark %1 ct mark set meta mark accept\n").arg(mark);
    text += QStringLiteral("    meta nfproto ipv4 udp sport 68 udp dport 67 accept\n");
    text += QStringLiteral("    meta nfproto ipv6 udp sport 546 udp dport 547 accept\n");
    text += QStringLiteral("    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n");
    text += guestServices(output);
    text += guestTraffic(rules.attached.guestBridges, output);
    if (rules.allowLocalNetworks) {
        text += localNetworks(rules.attached.prefixes, output);
    }
    text += QStringLiteral("    counter\n  }\n");
    text += QStringLiteral("  chain input {\n    type filter hook input priority 0; policy drop;\n");
    text += QStringLiteral("    iifname \"lo\" accept\n");
    text += QStringLiteral("    iifname \"%1\" accept\n").arg(tunnel);
    text += QStringLiteral("    ct mark %1 accept\n").arg(mark);
    text += QStringLiteral("    meta nfproto ipv4 udp sport 67 udp dport 68 accept\n");
    text += QStringLiteral("    meta nfproto ipv6 udp sport 547 udp dport 546 accept\n");
    text += QStringLiteral("    icmpv6 type { nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert } accept\n");
    text += guestServices(input);
    text += guestTraffic(rules.attached.guestBridges, input);
    if (rules.allowLocalNetworks) {
        text += localNetworks(rules.attached.prefixes, input);
    }
    text += QStringLiteral("    counter\n  }\n");
    // What this machine routes for others (containers, virtual machines) leaves only through the
    // tunnel too; answers come back for connections made that way.
    text += QStringLiteral("  chain forward {\n    type filter hook forward priority 0; policy drop;\n");
    text += QStringLiteral("    oifname \"%1\" accept\n").arg(tunnel);
    text += QStringLiteral("    iifname \"%1\" ct state established,related accept\n").arg(tunnel);
    if (rules.allowLocalNetworks) {
        text += localNetworks(rules.attached.prefixes, QStringLiteral("forward"));
    }
    text += QStringLiteral("    counter\n  }\n}\n");
    return text;
}

QString markRuleset(const QString &table, std::uint32_t fwmark) {
    const QString mark = QString::number(fwmark);
    QString text;
    text += QStringLiteral("table inet %1 {}\ndelete table inet %1\n").arg(table);
    text += QStringLiteral("table inet %1 {\n").arg(table);
    // Answers to the engine's marked packets get the mark back before the reverse-path check.
    text += QStringLiteral("  chain pre {\n    type filter hook prerouting priority mangle;\n"
                           "    meta l4proto udp meta mark set ct mark\n  }\n");
    text += QStringLiteral("  chain post {\n    type filter hook postrouting priority mangle;\n"
                           "    meta l4proto udp meta mark %1 ct mark set meta mark\n  }\n}\n")
                .arg(mark);
    return text;
}

std::unique_ptr<DnsControl> makeResolvConfDns(QString resolvConfPath, QString backupPath,
                                              std::function<void(const QString &)> log) {
    return std::make_unique<ResolvConfDns>(std::move(resolvConfPath), std::move(backupPath), std::move(log));
}

bool inInitialNetworkNamespace() {
    struct stat ours {};
    if (::stat("/proc/self/ns/net", &ours) != 0) {
        return true; // cannot tell: assume the machine's own
    }
    struct stat initial {};
    if (::stat("/proc/1/ns/net", &initial) != 0) {
        // Some hosts hide PID 1; the kernel's own thread kthreadd lives in the initial namespace too.
        QFile comm(QStringLiteral("/proc/2/comm"));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "kthreadd" ||
            ::stat("/proc/2/ns/net", &initial) != 0) {
            return true;
        }
    }
    return ours.st_dev == initial.st_dev && ours.st_ino == initial.st_ino;
}

} // namespace velmor::vpn_service
