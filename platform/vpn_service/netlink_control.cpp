// A small rtnetlink layer: addresses, MTU and link state of the tunnel interface, its routes in
// a table of its own and the policy rules of a full tunnel. libnl-route-3 has no inverted rules
// and no suppress_prefixlength, so the few messages are built here.
#include "vpn_service/network.h"
#include "vpn_service/routing_rules.h"

#include "runtime/errors.h"
#include "vpn_service/profile_store.h"

#include <QFile>
#include <QHostAddress>
#include <QtEndian>

#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

namespace velmor::vpn_service {

using runtime::PlatformError;

namespace {

// Takes a positive errno value, not the negative one the kernel puts in its messages; request,
// query and dump have already turned the sign.
PlatformError netlinkError(const QString &what, int error) {
    return PlatformError(QStringLiteral("network_settings_failed"),
                         QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(error))));
}

// Builds one netlink request in a growing byte buffer. The order matters: the fixed body of the
// message type goes in first with payload, then the attributes, because the kernel looks for
// attributes right behind the body.
class Message {
public:
    Message(std::uint16_t type, std::uint16_t flags) {
        buffer_.resize(NLMSG_HDRLEN);
        header()->nlmsg_type = type;
        // NLM_F_ACK makes the kernel answer a successful change too. Without it a change that
        // worked would bring no reply and talk would wait in recv.
        header()->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    }
    template<typename T>
    void payload(const T &body) {
        append(&body, sizeof body);
    }
    void attribute(std::uint16_t type, const void *data, std::size_t length) {
        rtattr attr{};
        // The length covers the attribute header and the data but not the padding: a 4-byte value
        // gives 8, and a 16-byte IPv6 address gives 20.
        attr.rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
        attr.rta_type = type;
        append(&attr, sizeof attr);
        append(data, length);
    }
    void u32(std::uint16_t type, std::uint32_t value) { attribute(type, &value, sizeof value); }
    // Points into the buffer, so the pointer is stale after the next append, which may move the
    // bytes.
    nlmsghdr *header() { return reinterpret_cast<nlmsghdr *>(buffer_.data()); }
    std::vector<char> &bytes() {
        // The total length is filled in here, when the message is taken for sending, so attributes
        // can be added until then without keeping it up to date.
        header()->nlmsg_len = static_cast<std::uint32_t>(buffer_.size());
        return buffer_;
    }

private:
    void append(const void *data, std::size_t length) {
        const std::size_t at = buffer_.size();
        // Netlink expects each part to start on a 4-byte boundary. Five bytes of data take up
        // eight, with the last three zeroed by resize.
        buffer_.resize(at + NLMSG_ALIGN(length), 0);
        std::memcpy(buffer_.data() + at, data, length);
    }
    std::vector<char> buffer_;
};

// A routing netlink socket for one exchange at a time. It owns the descriptor, hence no copies: a
// copy would close it twice. Kernel errors come back as positive errno values, and the constructor
// alone throws.
class Socket {
public:
    Socket() {
        fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd_ < 0) {
            throw netlinkError(QStringLiteral("netlink socket"), errno);
        }
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            // Saved before close, which may overwrite errno. The close is needed here because the
            // destructor does not run for an object whose constructor throws.
            const int error = errno;
            ::close(fd_);
            throw netlinkError(QStringLiteral("netlink bind"), error);
        }
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    // 0 or the kernel's errno for the request.
    int request(Message &message) {
        // An acknowledgement is an NLMSG_ERROR message whose error is 0, and a refusal carries a
        // negative errno: -17 becomes 17, EEXIST. Messages of other types are passed over until it
        // comes.
        return talk(message, [](const nlmsghdr *header) -> std::optional<int> {
            if (header->nlmsg_type != NLMSG_ERROR) {
                return std::nullopt;
            }
            return -static_cast<const nlmsgerr *>(NLMSG_DATA(header))->error;
        });
    }

    // Sends a request that the kernel answers with one message of `answerType` before its
    // acknowledgement; the answer's bytes, or the kernel's errno.
    int query(Message &message, std::uint16_t answerType, std::vector<char> &answer) {
        return talk(message, [&answer, answerType](const nlmsghdr *header) -> std::optional<int> {
            if (header->nlmsg_type == answerType) {
                // Copied out because the receive buffer belongs to talk and is gone when it
                // returns. The copy keeps the message header, so the caller can use the NLMSG and
                // RTM macros on it.
                answer.assign(reinterpret_cast<const char *>(header),
                              reinterpret_cast<const char *>(header) + header->nlmsg_len);
            } else if (header->nlmsg_type == NLMSG_ERROR) {
                const int error = -static_cast<const nlmsgerr *>(NLMSG_DATA(header))->error;
                // The acknowledgement follows the answer. If it reports success while no answer
                // was stored, the caller gets ENODATA rather than an empty buffer to parse.
                return error == 0 && answer.empty() ? ENODATA : error;
            }
            return std::nullopt;
        });
    }

    // A dump request: each message of the answer's payload goes to `each`; 0 or the kernel's errno.
    int dump(Message &message, const std::function<void(const nlmsghdr *)> &each) {
        // Set here so that callers build a plain get request. A dump spans several messages and
        // datagrams and ends with NLMSG_DONE, not with the first message.
        message.header()->nlmsg_flags |= NLM_F_DUMP;
        return talk(message, [&each](const nlmsghdr *header) -> std::optional<int> {
            if (header->nlmsg_type == NLMSG_DONE) {
                return 0;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                const int error = -static_cast<const nlmsgerr *>(NLMSG_DATA(header))->error;
                // An error of 0 is a mere acknowledgement and does not end the dump; a real error
                // does.
                return error == 0 ? std::nullopt : std::optional<int>(error);
            }
            each(header);
            return std::nullopt;
        });
    }

private:
    // Sends the message, then hands each message of its answer to `answered` until that returns
    // the outcome: 0 or an errno.
    int talk(Message &message, const std::function<std::optional<int>(const nlmsghdr *)> &answered) {
        // A fresh number for each request ties the replies to it, as the kernel copies the number
        // into its answers.
        message.header()->nlmsg_seq = ++sequence_;
        auto &bytes = message.bytes();
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0) {
            return errno;
        }
        // Room for the largest datagram of a dump.
        std::vector<char> buffer(64 * 1024);
        // One datagram may hold several messages and one answer may take several datagrams, so the
        // outer loop receives and the inner one walks the messages. A signal that interrupts recv
        // just repeats it.
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno;
            }
            int remaining = static_cast<int>(n);
            for (auto *header = reinterpret_cast<nlmsghdr *>(buffer.data()); NLMSG_OK(header, remaining);
                 header = NLMSG_NEXT(header, remaining)) {
                // Drops leftovers of an earlier request on this socket. Request 3, for example,
                // must not take a late acknowledgement of request 2 as its own outcome.
                if (header->nlmsg_seq != sequence_) {
                    continue;
                }
                if (const auto outcome = answered(header)) {
                    return *outcome;
                }
            }
        }
    }

    int fd_ = -1;
    std::uint32_t sequence_ = 0;
};

// An address with its prefix length, in network byte order as the kernel wants it. IPv4 uses the
// first 4 bytes and IPv6 all 16; length follows from family and has to be set together with it.
struct Range {
    int family = AF_INET;
    unsigned char bytes[16] = {};
    std::size_t length = 4;
    int prefix = 0;
    bool operator==(const Range &other) const {
        // The family is compared first, so both sides have the same length by the time memcmp uses
        // it.
        return family == other.family && prefix == other.prefix && std::memcmp(bytes, other.bytes, length) == 0;
    }
};

Range rangeOf(const QString &cidr) {
    const auto [address, prefix] = QHostAddress::parseSubnet(cidr);
    Range range;
    range.prefix = prefix;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 value = qToBigEndian(address.toIPv4Address());
        std::memcpy(range.bytes, &value, 4);
    } else {
        range.family = AF_INET6;
        range.length = 16;
        const Q_IPV6ADDR value = address.toIPv6Address();
        std::memcpy(range.bytes, value.c, 16);
    }
    // The address as given (a host address of its subnet): what the interface gets.
    const auto [plain, ignored] =
        QHostAddress::parseSubnet(cidr.section(QLatin1Char('/'), 0, 0) +
                                  (range.family == AF_INET ? QStringLiteral("/32") : QStringLiteral("/128")));
    Q_UNUSED(ignored);
    if (range.family == AF_INET) {
        const quint32 value = qToBigEndian(plain.toIPv4Address());
        std::memcpy(range.bytes, &value, 4);
    } else {
        const Q_IPV6ADDR value = plain.toIPv6Address();
        std::memcpy(range.bytes, value.c, 16);
    }
    return range;
}

bool ipv6Enabled() {
    QFile disabled(QStringLiteral("/proc/sys/net/ipv6/conf/all/disable_ipv6"));
    if (!disabled.open(QIODevice::ReadOnly)) {
        return false; // no IPv6 in this kernel
    }
    // The file ends with a newline, so the text is trimmed before it is compared.
    return disabled.readAll().trimmed() != "1";
}

// Remembers what it put into the kernel in addresses_, routes_ and installed_. A later apply works
// out from these lists what to remove, clear takes their content out, and reassert puts back what
// has vanished. Sockets last for one call. takeFreeRouting has to come before apply if the tunnel
// is to use a free table and mark; otherwise the pair chosen in the constructor is used.
class NetlinkControl final : public NetworkControl {
public:
    explicit NetlinkControl(NetlinkOptions options)
        : options_(std::move(options)),
          routing_{options_.routeTable, options_.fwmark} {
        // The pair of an earlier run wins over the configured one, so that clear can recognise the
        // rules that run left behind.
        if (const auto recorded = readRecord()) {
            routing_ = *recorded;
        }
    }

    // Collects the policy rules and the tables in use by routes of both families, then picks a
    // table and a mark that avoid them, starting from the configured values. The choice is
    // recorded on disk and kept for the next apply.
    TunnelRouting takeFreeRouting() override {
        Socket socket;
        const std::vector<PolicyRule> rules = dumpRules(socket);
        std::vector<std::uint32_t> tables;
        for (const int family : {AF_INET, AF_INET6}) {
            Message message(RTM_GETROUTE, 0);
            rtmsg info{};
            info.rtm_family = static_cast<unsigned char>(family);
            message.payload(info);
            const int error = socket.dump(message, [&tables](const nlmsghdr *header) {
                if (header->nlmsg_type == RTM_NEWROUTE) {
                    tables.push_back(tableOf(header));
                }
            });
            // A kernel without one of the families answers EAFNOSUPPORT; that family simply has no
            // routes to list.
            if (error != 0 && error != EAFNOSUPPORT) {
                throw netlinkError(QStringLiteral("listing routes"), error);
            }
        }
        const TunnelRouting taken{freeTable(options_.routeTable, rules, tables), freeMark(options_.fwmark, rules)};
        if (!options_.recordPath.isEmpty()) {
            // Before any rule names them, so a start after a crash finds what to remove.
            writeFileAtomically(options_.recordPath,
                                QStringLiteral("table=%1\nfwmark=%2\n").arg(taken.table).arg(taken.fwmark).toLatin1(),
                                0600);
        }
        // Set after the record is written: if writing throws, the previous pair stays in force and
        // agrees with what is on disk.
        routing_ = taken;
        return routing_;
    }

    TunnelRouting routing() const override { return routing_; }

    // Brings link, addresses, routes and rules to the given settings, in that order: routes need
    // the link to be up, and the rules send traffic into a table that has to be filled by then. An
    // exception may leave it half done, but what was added is already in the lists, so clear can
    // undo it.
    void apply(const QString &interfaceName, const TunnelNetworkSettings &settings) override {
        Socket socket;
        const int index = indexOf(interfaceName);
        const bool withIpv6 = ipv6Enabled();
        setLink(socket, index, settings.mtu);

        std::vector<Range> wanted;
        for (const auto *family : {&settings.ipv4, &settings.ipv6}) {
            if (!*family || (family == &settings.ipv6 && !withIpv6)) {
                continue; // without IPv6 its addresses are skipped; the drop rules stay
            }
            for (const auto &cidr : (*family)->addresses) {
                wanted.push_back(rangeOf(cidr));
            }
        }
        // A later apply (an update, a recovery) replaces in place: the new addresses and routes go
        // in before the old ones come out, and routes both have stay, so the block never lapses.
        for (const auto &range : wanted) {
            if (const int error = address(socket, RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, index, range)) {
                throw netlinkError(QStringLiteral("adding an address"), error);
            }
            // A repeated apply finds the range here already and does not list it twice.
            if (std::find(addresses_.begin(), addresses_.end(), range) == addresses_.end()) {
                addresses_.push_back(range);
            }
        }
        // Walks a copy, because the body erases from addresses_ itself.
        for (const auto &old : std::vector<Range>(addresses_)) {
            if (std::find(wanted.begin(), wanted.end(), old) == wanted.end()) {
                address(socket, RTM_DELADDR, 0, index, old); // quiet: it may have gone with the link
                std::erase(addresses_, old);
            }
        }

        // The interface index is stored beside each route, since a removal needs it later, when
        // the name may no longer resolve.
        std::vector<std::pair<Route, int>> wantedRoutes;
        bool anyDefault[2] = {false, false};
        for (const auto *family : {&settings.ipv4, &settings.ipv6}) {
            if (!*family || (family == &settings.ipv6 && !withIpv6)) {
                continue;
            }
            for (const auto &[list, excluded] :
                 {std::pair{&(*family)->includedRoutes, false}, std::pair{&(*family)->excludedRoutes, true}}) {
                for (const auto &cidr : *list) {
                    Route route{rangeOf(cidr), excluded, routing_.table};
                    clearHostBits(route.range);
                    anyDefault[route.range.family == AF_INET6] |= !excluded && route.range.prefix == 0;
                    addRoute(socket, index, route);
                    wantedRoutes.emplace_back(route, index);
                }
            }
        }
        for (const auto &entry : std::exchange(routes_, {})) {
            if (std::find(wantedRoutes.begin(), wantedRoutes.end(), entry) == wantedRoutes.end()) {
                route(socket, RTM_DELROUTE, 0, entry.second, entry.first); // quiet: gone with the link
            }
        }
        routes_ = std::move(wantedRoutes);
        // From here on the inputs of the rule plan are stored, because installRules also runs
        // later, from setAttachedNetworks, when the settings are no longer at hand.
        families_.clear();
        for (const int family : {AF_INET, AF_INET6}) {
            if (anyDefault[family == AF_INET6]) {
                families_.push_back(family);
            }
        }
        tunnelAddresses_.clear();
        for (const auto *family : {&settings.ipv4, &settings.ipv6}) {
            // Unlike the loops above, this one also takes the IPv6 addresses when IPv6 is off.
            if (*family) {
                tunnelAddresses_ += (*family)->addresses;
            }
        }
        dnsServers_ = settings.dnsServers;
        installRules(socket);
    }

    // Goes through setLink, so it also brings the link up if it was down.
    void setMtu(const QString &interfaceName, int mtu) override {
        Socket socket;
        setLink(socket, indexOf(interfaceName), mtu);
    }

    // Undoes apply and then sweeps up rules that an earlier run left. The results of the delete
    // requests are ignored, so it can be called when nothing is installed or the interface has
    // gone.
    void clear(const QString &interfaceName) override {
        Socket socket;
        // The rule that sends everything into the tunnel goes first.
        for (auto rule = installed_.rbegin(); rule != installed_.rend(); ++rule) {
            // The loop variable hides the member function of the same name, hence the explicit
            // this.
            this->rule(socket, RTM_DELRULE, 0, *rule);
        }
        installed_.clear();
        families_.clear();
        removeRoutes(socket);
        // Index 0 means that no such interface exists; its addresses went with it and just the
        // list has to be emptied.
        const int index = static_cast<int>(::if_nametoindex(QFile::encodeName(interfaceName).constData()));
        if (index > 0) {
            for (const auto &range : addresses_) {
                address(socket, RTM_DELADDR, 0, index, range);
            }
        }
        addresses_.clear();
        // Rules a run that ended abruptly left, in the shapes of this version and earlier ones
        // (which took no free table or mark: the configured ones were theirs).
        const std::vector<std::uint32_t> tables{options_.routeTable, routing_.table};
        const std::vector<std::uint32_t> marks{options_.fwmark, routing_.fwmark};
        for (const PolicyRule &found : dumpRules(socket)) {
            if (leftByTunnel(found, options_.rulePriority, tables, marks)) {
                rule(socket, RTM_DELRULE, 0, found);
            }
        }
    }

    // Keeps the prefixes even when no rules are installed, so the next apply includes them. With
    // rules in place they are brought up to date at once.
    void setAttachedNetworks(const QStringList &prefixes) override {
        attached_ = prefixes;
        if (!installed_.empty()) {
            Socket socket;
            installRules(socket);
        }
    }

    // Tries to add each remembered route and rule again and returns true if at least one had been
    // missing. Nothing is removed or replaced, so calling it while all is in place changes
    // nothing.
    bool reassert() override {
        Socket socket;
        bool missing = false;
        const auto putBack = [&missing](int error, const char *what) {
            // NLM_F_EXCL makes the kernel refuse an entry that exists. Success therefore means
            // that it had been missing, and EEXIST that it was still there.
            if (error == 0) {
                missing = true;
            } else if (error != EEXIST) {
                throw netlinkError(QLatin1String(what), error);
            }
        };
        // Routes first: the rules send traffic into the table they fill.
        for (const auto &[added, index] : routes_) {
            char name[IF_NAMESIZE] = {};
            if (::if_indextoname(static_cast<unsigned>(index), name) == nullptr) {
                continue; // gone with the link: the tunnel is ending
            }
            putBack(route(socket, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, index, added), "putting back a route");
        }
        for (const PolicyRule &wanted : installed_) {
            putBack(rule(socket, RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, wanted), "putting back a routing rule");
        }
        return missing;
    }

private:
    struct Route {
        Range range;
        bool excluded = false;
        std::uint32_t table = 0;
        // Covers the table as well: the same range in a newly chosen table is another route, so
        // apply deletes the one in the old table.
        bool operator==(const Route &) const = default;
    };

    // Reads the pair that takeFreeRouting wrote. Whatever keeps it from being read whole leads to
    // the configured values, not to a failed start.
    std::optional<TunnelRouting> readRecord() const {
        if (options_.recordPath.isEmpty()) {
            return std::nullopt;
        }
        std::optional<QByteArray> text;
        try {
            text = readFileNoFollow(options_.recordPath, 4096);
        } catch (const PlatformError &) {
            return std::nullopt; // unreadable: the configured ones
        }
        if (!text) {
            return std::nullopt;
        }
        std::optional<std::uint32_t> table;
        std::optional<std::uint32_t> fwmark;
        for (const QByteArray &line : text->split('\n')) {
            bool ok = false;
            // For "table=200" the number is what follows the equals sign, 200. The empty piece
            // after the last newline does not convert, leaves ok false and is passed over.
            const std::uint32_t value = line.mid(line.indexOf('=') + 1).toUInt(&ok);
            if (ok && line.startsWith("table=")) {
                table = value;
            } else if (ok && line.startsWith("fwmark=")) {
                fwmark = value;
            }
        }
        // Both or neither: a recorded table paired with a configured mark would match no run.
        if (!table || !fwmark) {
            return std::nullopt;
        }
        return TunnelRouting{*table, *fwmark};
    }

    // The table of a route message: RTA_TABLE where present (tables above 255), else the header's.
    static std::uint32_t tableOf(const nlmsghdr *header) {
        const auto *info = static_cast<const rtmsg *>(NLMSG_DATA(header));
        // The header field is a single byte, so it cannot hold a table number such as 1000. The
        // attribute, four bytes wide, replaces it where there is one.
        std::uint32_t table = info->rtm_table;
        int length = static_cast<int>(RTM_PAYLOAD(header));
        for (auto *attr = RTM_RTA(info); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
            if (attr->rta_type == RTA_TABLE && RTA_PAYLOAD(attr) >= sizeof table) {
                std::memcpy(&table, RTA_DATA(attr), sizeof table);
            }
        }
        return table;
    }

    // Lists the machine's policy rules for both families, not just the tunnel's own. Callers have
    // to filter them before they delete any.
    static std::vector<PolicyRule> dumpRules(Socket &socket) {
        std::vector<PolicyRule> rules;
        for (const int family : {AF_INET, AF_INET6}) {
            Message message(RTM_GETRULE, 0);
            fib_rule_hdr header{};
            header.family = static_cast<std::uint8_t>(family);
            message.payload(header);
            const int error = socket.dump(message, [&rules](const nlmsghdr *answer) {
                if (answer->nlmsg_type != RTM_NEWRULE) {
                    return;
                }
                const auto *payload = static_cast<const char *>(NLMSG_DATA(answer));
                // A rule that parseRule cannot express is left out, so clear never tries to delete
                // it.
                if (auto rule = parseRule(QByteArrayView(payload, NLMSG_PAYLOAD(answer, 0)))) {
                    rules.push_back(*rule);
                }
            });
            if (error != 0 && error != EAFNOSUPPORT) {
                throw netlinkError(QStringLiteral("listing routing rules"), error);
            }
        }
        return rules;
    }

    // Brings the rules in line with the last apply and the attached networks: the new ones go in
    // before the old ones come out.
    void installRules(Socket &socket) {
        const std::vector<PolicyRule> wanted =
            tunnelRules(RulePlan{options_.rulePriority, routing_.table, routing_.fwmark, families_, tunnelAddresses_,
                                 dnsServers_, attached_});
        const auto has = [](const std::vector<PolicyRule> &rules, const PolicyRule &rule) {
            return std::find(rules.begin(), rules.end(), rule) != rules.end();
        };
        const auto ipv4 = [](const PolicyRule &rule) { return rule.family == AF_INET; };
        // Needed when IPv4 rules first appear, not at later updates. After clear the installed
        // list is empty, so the next IPv4 plan writes the setting again. A failure throws before
        // any rule is touched.
        if (std::any_of(wanted.begin(), wanted.end(), ipv4) &&
            std::none_of(installed_.begin(), installed_.end(), ipv4)) {
            enableSourceValidMark();
        }
        for (const PolicyRule &added : wanted) {
            if (has(installed_, added)) {
                continue;
            }
            const int error = rule(socket, RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, added);
            // EEXIST counts as success: an equal rule is there already. It is still added to the
            // list, so clear takes it out.
            if (error != 0 && error != EEXIST) {
                throw netlinkError(QStringLiteral("adding a routing rule"), error);
            }
            installed_.push_back(added); // known at once: a later failure still takes it out
        }
        // Removes in the reverse order of installation, so the rule added last goes first.
        for (auto old = installed_.rbegin(); old != installed_.rend(); ++old) {
            if (!has(wanted, *old)) {
                rule(socket, RTM_DELRULE, 0, *old); // quiet: another process may have removed it
            }
        }
        // Also takes over the order of the plan, which reassert and the reverse walks depend on.
        installed_ = wanted;
    }

    // Strict reverse-path filtering of the engine's answers must see the mark the connection
    // gave them back (the mark rules restore it); without this the kernel ignores that mark.
    static void enableSourceValidMark() {
        QFile setting(QString::fromLatin1(kSourceValidMarkSetting));
        if (!setting.open(QIODevice::WriteOnly) || setting.write("1\n") != 2) {
            throw PlatformError(QStringLiteral("network_settings_failed"), QStringLiteral("cannot set src_valid_mark"));
        }
    }

    static int indexOf(const QString &interfaceName) {
        const unsigned index = ::if_nametoindex(QFile::encodeName(interfaceName).constData());
        if (index == 0) {
            throw netlinkError(QStringLiteral("tunnel interface ") + interfaceName, errno);
        }
        return static_cast<int>(index);
    }

    static void clearHostBits(Range &range) {
        for (std::size_t i = 0; i < range.length; ++i) {
            const int bit = static_cast<int>(i) * 8;
            if (bit >= range.prefix) {
                range.bytes[i] = 0;
            } else if (range.prefix - bit < 8) {
                range.bytes[i] &= static_cast<unsigned char>(0xff << (8 - (range.prefix - bit)));
            }
        }
    }

    static void setLink(Socket &socket, int index, std::optional<int> mtu) {
        Message message(RTM_NEWLINK, 0);
        ifinfomsg info{};
        info.ifi_family = AF_UNSPEC;
        info.ifi_index = index;
        info.ifi_flags = IFF_UP;
        // The change mask names the up flag alone, so the other flags of the link keep their
        // values.
        info.ifi_change = IFF_UP;
        message.payload(info);
        // Without a value the attribute is left out and the link keeps the MTU it has.
        if (mtu) {
            message.u32(IFLA_MTU, static_cast<std::uint32_t>(*mtu));
        }
        if (const int error = socket.request(message)) {
            throw netlinkError(QStringLiteral("setting up the tunnel interface"), error);
        }
    }

    // Adds or deletes, depending on type. It returns the errno instead of throwing, so that apply
    // can fail on an addition and ignore a failed removal.
    static int address(Socket &socket, std::uint16_t type, std::uint16_t flags, int index, const Range &range) {
        Message message(type, flags);
        ifaddrmsg info{};
        info.ifa_family = static_cast<unsigned char>(range.family);
        info.ifa_prefixlen = static_cast<unsigned char>(range.prefix);
        info.ifa_index = static_cast<unsigned>(index);
        message.payload(info);
        // Local and peer address are the same here, which makes it an ordinary address with a
        // prefix rather than a point-to-point pair.
        message.attribute(IFA_LOCAL, range.bytes, range.length);
        message.attribute(IFA_ADDRESS, range.bytes, range.length);
        if (range.family == AF_INET6) {
            message.u32(IFA_FLAGS, IFA_F_NODAD); // usable at once: nobody else is on this link
        }
        return socket.request(message);
    }

    int route(Socket &socket, std::uint16_t type, std::uint16_t flags, int index, const Route &route) {
        Message message(type, flags);
        rtmsg info{};
        info.rtm_family = static_cast<unsigned char>(route.range.family);
        info.rtm_dst_len = static_cast<unsigned char>(route.range.prefix);
        // The table goes into the RTA_TABLE attribute, which has room for numbers above 255.
        info.rtm_table = RT_TABLE_UNSPEC;
        info.rtm_protocol = RTPROT_STATIC;
        info.rtm_scope = route.excluded ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
        // A throw route ends the lookup in this table as if nothing had matched, and the kernel
        // goes on with the next policy rule. Excluded ranges thus fall through to the machine's
        // other tables.
        info.rtm_type = route.excluded ? RTN_THROW : RTN_UNICAST;
        message.payload(info);
        message.u32(RTA_TABLE, route.table);
        // A destination of length 0 is the default route, which is expressed by leaving the
        // attribute out.
        if (route.range.prefix > 0) {
            message.attribute(RTA_DST, route.range.bytes, route.range.length);
        }
        // A throw route leads to no interface, so it carries none.
        if (!route.excluded) {
            message.u32(RTA_OIF, static_cast<std::uint32_t>(index));
        }
        return socket.request(message);
    }

    void addRoute(Socket &socket, int index, const Route &added) {
        if (const int error = route(socket, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, index, added)) {
            throw netlinkError(QStringLiteral("adding a route"), error);
        }
        if (std::find(routes_.begin(), routes_.end(), std::pair{added, index}) == routes_.end()) {
            routes_.emplace_back(added, index); // known at once: a later failure still takes it out
        }
    }

    void removeRoutes(Socket &socket) {
        for (const auto &[added, index] : routes_) {
            route(socket, RTM_DELROUTE, 0, index, added); // quiet: gone with the link
        }
        routes_.clear();
    }

    // Sends one policy rule. Adding and deleting build the same message because the kernel finds
    // the rule to delete by the selectors given; a selector left out of a deletion could match
    // another rule.
    static int rule(Socket &socket, std::uint16_t type, std::uint16_t flags, const PolicyRule &rule) {
        Message message(type, flags);
        fib_rule_hdr header{};
        header.family = static_cast<std::uint8_t>(rule.family);
        header.action = FR_ACT_TO_TBL;
        header.flags = rule.invert ? FIB_RULE_INVERT : 0;
        std::optional<Range> destination;
        if (!rule.destination.isEmpty()) {
            destination = rangeOf(rule.destination);
            header.dst_len = static_cast<std::uint8_t>(destination->prefix);
        }
        // Numbers from 256 up do not fit the header's byte. Table 200 appears here and in
        // FRA_TABLE below, table 1000 in FRA_TABLE alone.
        header.table = static_cast<std::uint8_t>(rule.table < 256 ? rule.table : std::uint32_t{RT_TABLE_UNSPEC});
        message.payload(header);
        message.u32(FRA_PRIORITY, rule.priority);
        if (destination) {
            message.attribute(FRA_DST, destination->bytes, destination->length);
        }
        if (rule.fwmark) {
            message.u32(FRA_FWMARK, *rule.fwmark);
            // The mask goes along with the mark: the kernel compares just the bits set in it, and
            // without it would compare the whole mark.
            message.u32(FRA_FWMASK, rule.fwmask);
        }
        message.u32(FRA_TABLE, rule.table);
        if (rule.suppressPrefixLength) {
            // The kernel discards a result whose prefix is this long or shorter. With 0 a default
            // route in the table is ignored while more specific routes still count.
            message.u32(FRA_SUPPRESS_PREFIXLEN, *rule.suppressPrefixLength);
        }
        return socket.request(message);
    }

    NetlinkOptions options_;
    TunnelRouting routing_;
    std::vector<Range> addresses_;
    std::vector<std::pair<Route, int>> routes_;
    // What the rules follow, from the last apply, and the rules installed for it.
    std::vector<int> families_;
    QStringList tunnelAddresses_;
    QStringList dnsServers_;
    QStringList attached_;
    std::vector<PolicyRule> installed_;
};

} // namespace

std::unique_ptr<NetworkControl> makeNetlinkControl(NetlinkOptions options) {
    return std::make_unique<NetlinkControl>(options);
}

// Asks the kernel which interface it would use for the address and returns its name, or nullopt if
// traffic would go nowhere. The request carries no mark, so the answer is for ordinary traffic,
// not for marked packets. Text that is not an IP address throws.
std::optional<QString> routeInterfaceFor(const QString &destination) {
    const QHostAddress address(destination);
    if (address.isNull()) {
        throw PlatformError(QStringLiteral("invalid_arguments"), QStringLiteral("not an IP address: ") + destination);
    }
    // A host prefix makes this a lookup of a single address; the bytes then need no clearing of
    // host bits.
    Range range = rangeOf(destination + (address.protocol() == QAbstractSocket::IPv4Protocol ? QStringLiteral("/32")
                                                                                             : QStringLiteral("/128")));
    Socket socket;
    Message message(RTM_GETROUTE, 0);
    rtmsg info{};
    info.rtm_family = static_cast<unsigned char>(range.family);
    info.rtm_dst_len = static_cast<unsigned char>(range.prefix);
    message.payload(info);
    message.attribute(RTA_DST, range.bytes, range.length);
    std::vector<char> answer;
    const int error = socket.query(message, RTM_NEWROUTE, answer);
    // Unreachable, prohibit and blackhole routes show up as errors of the lookup (EHOSTUNREACH,
    // EACCES, EINVAL), so they count as no route and are not failures.
    if (error == ENETUNREACH || error == EHOSTUNREACH || error == EACCES || error == EINVAL || error == EAFNOSUPPORT ||
        error == ENODATA) {
        return std::nullopt; // no route: nothing leaves this way
    }
    if (error != 0) {
        throw netlinkError(QStringLiteral("route lookup"), error);
    }
    const auto *header = reinterpret_cast<const nlmsghdr *>(answer.data());
    const auto *route = static_cast<const rtmsg *>(NLMSG_DATA(header));
    // A local route is accepted too, so an address of the machine itself yields an interface
    // rather than nullopt.
    if (route->rtm_type != RTN_UNICAST && route->rtm_type != RTN_LOCAL) {
        return std::nullopt;
    }
    int length = static_cast<int>(RTM_PAYLOAD(header));
    for (auto *attr = RTM_RTA(route); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
        if (attr->rta_type != RTA_OIF || RTA_PAYLOAD(attr) < sizeof(std::uint32_t)) {
            continue;
        }
        std::uint32_t index = 0;
        // Copied rather than read through a cast pointer, since the attribute data is raw bytes;
        // the size was checked above.
        std::memcpy(&index, RTA_DATA(attr), sizeof index);
        char name[IF_NAMESIZE] = {};
        if (::if_indextoname(index, name) == nullptr) {
            return std::nullopt; // the link went away meanwhile
        }
        return QFile::decodeName(name);
    }
    // A route without an outgoing interface among its attributes, such as one that lists several
    // next hops, ends here.
    return std::nullopt;
}

} // namespace velmor::vpn_service
