#include "vpn_service/local_networks.h"

#include "runtime/errors.h"

#include <QtEndian>

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>

namespace velmor::vpn_service {

using runtime::PlatformError;

namespace {

struct Network {
    QHostAddress address; // host bits cleared
    int prefix = 0;
    bool isIpv4() const { return address.protocol() == QAbstractSocket::IPv4Protocol; }
    bool within(const Network &outer) const {
        return address.protocol() == outer.address.protocol() && prefix >= outer.prefix &&
               address.isInSubnet(outer.address, outer.prefix);
    }
    QString text() const { return QStringLiteral("%1/%2").arg(address.toString()).arg(prefix); }
};

Network networkOf(const QHostAddress &address, int prefix) {
    const auto [network, length] =
        QHostAddress::parseSubnet(QStringLiteral("%1/%2").arg(address.toString()).arg(prefix));
    return {network, length};
}

const std::vector<Network> &fixedRanges() {
    static const std::vector<Network> ranges = [] {
        std::vector<Network> made;
        for (const auto &range : privateAndLinkLocalRanges()) {
            const auto [address, prefix] = QHostAddress::parseSubnet(range);
            made.push_back({address, prefix});
        }
        return made;
    }();
    return ranges;
}

bool insideFixedRanges(const Network &network) {
    return std::any_of(fixedRanges().begin(), fixedRanges().end(),
                       [&network](const Network &range) { return network.within(range); });
}

bool linkLocal(const Network &network) {
    static const Network ipv6{QHostAddress(QStringLiteral("fe80::")), 10};
    static const Network ipv4{QHostAddress(QStringLiteral("169.254.0.0")), 16};
    return network.within(ipv6) || network.within(ipv4);
}

// The name goes into the firewall's rules between quotes: only names of the usual characters.
bool plainName(const QString &name) {
    return !name.isEmpty() && std::all_of(name.begin(), name.end(), [](QChar c) {
        return (c.unicode() < 0x80 && c.isLetterOrNumber()) || c == QLatin1Char('-') || c == QLatin1Char('_') ||
               c == QLatin1Char('.');
    });
}

bool before(const Network &a, const Network &b) {
    if (a.isIpv4() != b.isIpv4()) {
        return a.isIpv4();
    }
    if (a.isIpv4()) {
        if (a.address.toIPv4Address() != b.address.toIPv4Address()) {
            return a.address.toIPv4Address() < b.address.toIPv4Address();
        }
    } else if (const int order = std::memcmp(a.address.toIPv6Address().c, b.address.toIPv6Address().c, 16)) {
        return order < 0;
    }
    return a.prefix < b.prefix;
}

// Sorted, each once, none that another one holds.
QStringList outermost(std::vector<Network> networks) {
    std::sort(networks.begin(), networks.end(), before);
    QStringList texts;
    std::vector<Network> kept;
    for (const auto &network : networks) {
        if (std::none_of(kept.begin(), kept.end(), [&network](const Network &k) { return network.within(k); })) {
            kept.push_back(network);
            texts.append(network.text());
        }
    }
    return texts;
}

} // namespace

const QStringList &privateAndLinkLocalRanges() {
    static const QStringList ranges{QStringLiteral("10.0.0.0/8"),     QStringLiteral("172.16.0.0/12"),
                                    QStringLiteral("192.168.0.0/16"), QStringLiteral("169.254.0.0/16"),
                                    QStringLiteral("fe80::/10"),      QStringLiteral("fc00::/7")};
    return ranges;
}

AttachedNetworks attachedNetworksOf(const MachineRecords &machine, const QString &tunnelInterface) {
    std::map<int, const LinkRecord *> counted;
    for (const auto &link : machine.links) {
        if (link.up && !link.loopback && link.name != tunnelInterface) {
            counted[link.index] = &link;
        }
    }
    std::set<int> uplinks; // where a default route leaves, of either family
    for (const auto &route : machine.routes) {
        if (route.prefix == 0) {
            uplinks.insert(route.linkIndex);
        }
    }
    std::map<int, std::vector<Network>> onLink;
    const auto consider = [&](int index, const QHostAddress &address, int prefix) {
        if (!counted.contains(index) || address.isNull()) {
            return;
        }
        const Network network = networkOf(address, prefix);
        // The netmask (a DHCP server's) or the on-link prefix (a router advertisement's) is the
        // network's to choose: a short one would take much of the internet around the tunnel.
        const int shortest = network.isIpv4() ? 16 : 64;
        if (network.address.isNull() || (network.prefix < shortest && !insideFixedRanges(network))) {
            return;
        }
        onLink[index].push_back(network);
    };
    for (const auto &address : machine.addresses) {
        consider(address.linkIndex, address.address, address.prefix);
    }
    for (const auto &route : machine.routes) {
        if (route.prefix > 0 && !route.viaGateway && route.destination.protocol() == QAbstractSocket::IPv6Protocol) {
            consider(route.linkIndex, route.destination, route.prefix);
        }
    }

    AttachedNetworks attached;
    std::vector<Network> beyondFixed;
    for (const auto &[index, networks] : onLink) {
        std::copy_if(networks.begin(), networks.end(), std::back_inserter(beyondFixed),
                     [](const Network &network) { return !insideFixedRanges(network); });
    }
    attached.prefixes = outermost(std::move(beyondFixed));
    for (const auto &[index, link] : counted) {
        if (link->kind != QLatin1String("bridge") || uplinks.contains(index) || !plainName(link->name)) {
            continue;
        }
        std::vector<Network> own;
        const auto &networks = onLink[index];
        std::copy_if(networks.begin(), networks.end(), std::back_inserter(own),
                     [](const Network &network) { return !linkLocal(network); });
        attached.guestBridges.append(GuestBridge{link->name, outermost(std::move(own))});
    }
    std::sort(attached.guestBridges.begin(), attached.guestBridges.end(),
              [](const GuestBridge &a, const GuestBridge &b) { return a.name < b.name; });
    return attached;
}

namespace {

PlatformError dumpError(const char *what, int error) {
    return PlatformError(QStringLiteral("attached_networks_failed"),
                         QStringLiteral("reading the machine's %1: %2")
                             .arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(error))));
}

QHostAddress addressOf(const rtattr *attr, int family) {
    if (family == AF_INET && RTA_PAYLOAD(attr) >= 4) {
        quint32 value = 0;
        std::memcpy(&value, RTA_DATA(attr), 4);
        return QHostAddress(qFromBigEndian(value));
    }
    if (family == AF_INET6 && RTA_PAYLOAD(attr) >= 16) {
        return QHostAddress(static_cast<const quint8 *>(RTA_DATA(attr)));
    }
    return {};
}

std::uint32_t u32Of(const rtattr *attr) {
    std::uint32_t value = 0;
    if (RTA_PAYLOAD(attr) >= sizeof value) {
        std::memcpy(&value, RTA_DATA(attr), sizeof value);
    }
    return value;
}

template<typename Each>
void forEachAttribute(const rtattr *first, int length, Each each) {
    for (auto *attr = first; RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
        each(attr);
    }
}

// One netlink socket for the three dumps.
class DumpSocket {
public:
    DumpSocket() {
        fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd_ < 0) {
            throw dumpError("links (socket)", errno);
        }
    }
    ~DumpSocket() { ::close(fd_); }
    DumpSocket(const DumpSocket &) = delete;
    DumpSocket &operator=(const DumpSocket &) = delete;

    // Every message of a dump of `type`; false when the kernel says the dump was interrupted by a
    // change (it is then read again).
    bool dump(std::uint16_t type, std::size_t bodySize, const char *what,
              const std::function<void(const nlmsghdr *)> &each) {
        struct {
            nlmsghdr header;
            unsigned char body[sizeof(ifinfomsg)];
        } request{};
        static_assert(sizeof(ifinfomsg) >= sizeof(rtmsg) && sizeof(ifinfomsg) >= sizeof(ifaddrmsg));
        request.header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(bodySize));
        request.header.nlmsg_type = type;
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        request.header.nlmsg_seq = ++sequence_;
        request.body[0] = AF_UNSPEC; // every family's
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) <
            0) {
            throw dumpError(what, errno);
        }
        bool complete = true;
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            iovec part{buffer.data(), buffer.size()};
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            const ssize_t n = ::recvmsg(fd_, &message, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                throw dumpError(what, errno);
            }
            if (message.msg_flags & MSG_TRUNC) {
                throw dumpError(what, EMSGSIZE);
            }
            int remaining = static_cast<int>(n);
            for (auto *header = reinterpret_cast<const nlmsghdr *>(buffer.data()); NLMSG_OK(header, remaining);
                 header = NLMSG_NEXT(header, remaining)) {
                if (header->nlmsg_seq != sequence_) {
                    continue;
                }
                if (header->nlmsg_flags & NLM_F_DUMP_INTR) {
                    complete = false;
                }
                if (header->nlmsg_type == NLMSG_DONE) {
                    return complete;
                }
                if (header->nlmsg_type == NLMSG_ERROR) {
                    const int error = -static_cast<const nlmsgerr *>(NLMSG_DATA(header))->error;
                    throw dumpError(what, error != 0 ? error : EPROTO);
                }
                each(header);
            }
        }
    }

    // The same for answers of one type, each as its fixed header and its attributes.
    template<typename Body, typename Each>
    bool dumpOf(std::uint16_t request, std::uint16_t answer, const char *what, const Each &each) {
        return dump(request, sizeof(Body), what, [&](const nlmsghdr *header) {
            if (header->nlmsg_type != answer || header->nlmsg_len < NLMSG_SPACE(sizeof(Body))) {
                return;
            }
            const auto *body = static_cast<const Body *>(NLMSG_DATA(header));
            const auto *attributes =
                reinterpret_cast<const rtattr *>(reinterpret_cast<const char *>(body) + NLMSG_ALIGN(sizeof(Body)));
            each(*body, attributes, static_cast<int>(header->nlmsg_len - NLMSG_SPACE(sizeof(Body))));
        });
    }

private:
    int fd_ = -1;
    std::uint32_t sequence_ = 0;
};

void readLinks(DumpSocket &socket, MachineRecords &machine, bool &complete) {
    const auto each = [&machine](const ifinfomsg &info, const rtattr *attributes, int length) {
        LinkRecord link;
        link.index = info.ifi_index;
        link.up = (info.ifi_flags & IFF_UP) != 0;
        link.loopback = (info.ifi_flags & IFF_LOOPBACK) != 0;
        forEachAttribute(attributes, length, [&link](const rtattr *attr) {
            const auto *text = static_cast<const char *>(RTA_DATA(attr));
            if (attr->rta_type == IFLA_IFNAME) {
                link.name = QString::fromLocal8Bit(text, qstrnlen(text, RTA_PAYLOAD(attr)));
            } else if (attr->rta_type == IFLA_LINKINFO) {
                forEachAttribute(static_cast<const rtattr *>(RTA_DATA(attr)), static_cast<int>(RTA_PAYLOAD(attr)),
                                 [&link](const rtattr *info) {
                                     if (info->rta_type == IFLA_INFO_KIND) {
                                         const auto *kind = static_cast<const char *>(RTA_DATA(info));
                                         link.kind = QString::fromLatin1(kind, qstrnlen(kind, RTA_PAYLOAD(info)));
                                     }
                                 });
            }
        });
        machine.links.push_back(link);
    };
    complete &= socket.dumpOf<ifinfomsg>(RTM_GETLINK, RTM_NEWLINK, "links", each);
}

void readAddresses(DumpSocket &socket, MachineRecords &machine, bool &complete) {
    const auto each = [&machine](const ifaddrmsg &info, const rtattr *attributes, int length) {
        // IFA_ADDRESS is the peer of a point-to-point link, else the address itself (as IFA_LOCAL).
        QHostAddress address;
        QHostAddress local;
        forEachAttribute(attributes, length, [&](const rtattr *attr) {
            if (attr->rta_type == IFA_ADDRESS) {
                address = addressOf(attr, info.ifa_family);
            } else if (attr->rta_type == IFA_LOCAL) {
                local = addressOf(attr, info.ifa_family);
            }
        });
        machine.addresses.push_back(
            AddressRecord{static_cast<int>(info.ifa_index), address.isNull() ? local : address, info.ifa_prefixlen});
    };
    complete &= socket.dumpOf<ifaddrmsg>(RTM_GETADDR, RTM_NEWADDR, "addresses", each);
}

void readRoutes(DumpSocket &socket, MachineRecords &machine, bool &complete) {
    const auto each = [&machine](const rtmsg &info, const rtattr *attributes, int length) {
        if (info.rtm_type != RTN_UNICAST || (info.rtm_family != AF_INET && info.rtm_family != AF_INET6)) {
            return;
        }
        std::uint32_t table = info.rtm_table;
        RouteRecord route;
        route.prefix = info.rtm_dst_len;
        route.destination = QHostAddress(info.rtm_family == AF_INET ? QStringLiteral("0.0.0.0") : QStringLiteral("::"));
        std::vector<RouteRecord> hops;
        forEachAttribute(attributes, length, [&](const rtattr *attr) {
            switch (attr->rta_type) {
            case RTA_TABLE:
                table = u32Of(attr);
                break;
            case RTA_DST:
                route.destination = addressOf(attr, info.rtm_family);
                break;
            case RTA_OIF:
                route.linkIndex = static_cast<int>(u32Of(attr));
                break;
            case RTA_GATEWAY:
            case RTA_VIA:
                route.viaGateway = true;
                break;
            case RTA_MULTIPATH: {
                auto left = static_cast<int>(RTA_PAYLOAD(attr));
                for (auto *hop = static_cast<const rtnexthop *>(RTA_DATA(attr));
                     RTNH_OK(hop, left) && hop->rtnh_len >= sizeof(rtnexthop);
                     left -= RTNH_ALIGN(hop->rtnh_len), hop = RTNH_NEXT(hop)) {
                    RouteRecord next;
                    next.linkIndex = hop->rtnh_ifindex;
                    forEachAttribute(RTNH_DATA(hop), static_cast<int>(hop->rtnh_len - sizeof(rtnexthop)),
                                     [&next](const rtattr *hopAttr) {
                                         next.viaGateway |=
                                             hopAttr->rta_type == RTA_GATEWAY || hopAttr->rta_type == RTA_VIA;
                                     });
                    hops.push_back(next);
                }
                break;
            }
            default:
                break;
            }
        });
        if (table != RT_TABLE_MAIN) {
            return;
        }
        if (hops.empty()) {
            machine.routes.push_back(route);
            return;
        }
        for (auto &hop : hops) {
            hop.destination = route.destination;
            hop.prefix = route.prefix;
            machine.routes.push_back(hop);
        }
    };
    complete &= socket.dumpOf<rtmsg>(RTM_GETROUTE, RTM_NEWROUTE, "routes", each);
}
} // namespace

MachineRecords readMachineRecords() {
    DumpSocket socket;
    // A link or an address that changes meanwhile interrupts a dump: it is read again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        MachineRecords machine;
        bool complete = true;
        readLinks(socket, machine, complete);
        readAddresses(socket, machine, complete);
        readRoutes(socket, machine, complete);
        if (complete) {
            return machine;
        }
    }
    throw dumpError("links and addresses, which kept changing", EAGAIN);
}

} // namespace velmor::vpn_service
