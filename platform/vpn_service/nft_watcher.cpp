#include "vpn_service/nft_watcher.h"

#include <QSocketNotifier>

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <tuple>

namespace velmor::vpn_service {

namespace {

// Kernels since 6.3 also announce "destroy" (delete if present); Debian 12's headers predate it.
constexpr std::uint16_t kDestroyTable = 26;
constexpr std::uint16_t kDestroyChain = 27;
constexpr std::uint16_t kDestroyRule = 28;
// The table's name is attribute 1 of table, chain, rule, set, element, object and flowtable
// messages alike.
constexpr std::uint16_t kTableNameAttribute = 1;

bool deletesFromTable(std::uint16_t kind) {
    switch (kind) {
    case NFT_MSG_DELTABLE:
    case NFT_MSG_DELCHAIN:
    case NFT_MSG_DELRULE:
    case kDestroyTable:
    case kDestroyChain:
    case kDestroyRule:
        return true;
    default:
        return false;
    }
}

bool namesTable(std::uint16_t kind) {
    switch (kind) {
    case NFT_MSG_NEWTABLE:
    case NFT_MSG_NEWCHAIN:
    case NFT_MSG_NEWRULE:
    case NFT_MSG_NEWSET:
    case NFT_MSG_DELSET:
    case NFT_MSG_NEWSETELEM:
    case NFT_MSG_DELSETELEM:
    case NFT_MSG_NEWOBJ:
    case NFT_MSG_DELOBJ:
    case NFT_MSG_NEWFLOWTABLE:
    case NFT_MSG_DELFLOWTABLE:
        return true;
    default:
        return deletesFromTable(kind);
    }
}

// The payload of the first attribute of `type` after the nfgenmsg header.
std::optional<QByteArrayView> attribute(QByteArrayView payload, std::uint16_t type) {
    auto at = static_cast<qsizetype>(NLMSG_ALIGN(sizeof(nfgenmsg)));
    while (at + static_cast<qsizetype>(sizeof(nlattr)) <= payload.size()) {
        nlattr header{};
        std::memcpy(&header, payload.data() + at, sizeof header);
        if (header.nla_len < sizeof(nlattr) || at + header.nla_len > payload.size()) {
            return std::nullopt;
        }
        if ((header.nla_type & NLA_TYPE_MASK) == type) {
            return payload.sliced(at + NLA_HDRLEN, header.nla_len - NLA_HDRLEN);
        }
        at += NLA_ALIGN(header.nla_len);
    }
    return std::nullopt;
}

QString nameOf(QByteArrayView text) {
    const auto end = text.indexOf('\0');
    return QString::fromUtf8(end < 0 ? text : text.first(end));
}

} // namespace

NftChangeReader::NftChangeReader(QString killSwitchTable, QString markTable, std::uint32_t ownPid)
    : killSwitchTable_(std::move(killSwitchTable)),
      markTable_(std::move(markTable)),
      ownPid_(ownPid) {}

void NftChangeReader::reset() {
    touched_ = {};
    deleted_ = {};
}

RemovedTables NftChangeReader::read(QByteArrayView datagram) {
    RemovedTables ended;
    qsizetype at = 0;
    while (at + static_cast<qsizetype>(sizeof(nlmsghdr)) <= datagram.size()) {
        nlmsghdr header{};
        std::memcpy(&header, datagram.data() + at, sizeof header);
        if (header.nlmsg_len < sizeof(nlmsghdr) || at + header.nlmsg_len > datagram.size()) {
            break;
        }
        message(header.nlmsg_type, datagram.sliced(at + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN), ended);
        at += NLMSG_ALIGN(header.nlmsg_len);
    }
    return ended;
}

void NftChangeReader::message(std::uint16_t type, QByteArrayView payload, RemovedTables &ended) {
    if (NFNL_SUBSYS_ID(type) != NFNL_SUBSYS_NFTABLES || payload.size() < static_cast<qsizetype>(sizeof(nfgenmsg))) {
        return;
    }
    const std::uint16_t kind = NFNL_MSG_TYPE(type);
    if (kind == NFT_MSG_NEWGEN) {
        const auto pid = attribute(payload, NFTA_GEN_PROC_PID);
        if (pid && pid->size() == 4) {
            std::uint32_t value = 0;
            std::memcpy(&value, pid->data(), sizeof value);
            if (ntohl(value) != ownPid_) {
                ended.killSwitch = ended.killSwitch || touched_.killSwitch;
                ended.mark = ended.mark || touched_.mark;
            }
        } else {
            ended.killSwitch = ended.killSwitch || deleted_.killSwitch;
            ended.mark = ended.mark || deleted_.mark;
        }
        reset();
        return;
    }
    nfgenmsg header{};
    std::memcpy(&header, payload.data(), sizeof header);
    if (header.nfgen_family != NFPROTO_INET || !namesTable(kind)) {
        return;
    }
    const auto name = attribute(payload, kTableNameAttribute);
    if (!name) {
        return;
    }
    const QString table = nameOf(*name);
    const bool deletes = deletesFromTable(kind);
    for (const auto &[ours, touched, deleted] :
         {std::tuple{&killSwitchTable_, &touched_.killSwitch, &deleted_.killSwitch},
          std::tuple{&markTable_, &touched_.mark, &deleted_.mark}}) {
        if (table != *ours) {
            continue;
        }
        *touched = true;
        if (deletes) {
            *deleted = true;
        } else if (kind == NFT_MSG_NEWTABLE) {
            *deleted = false; // made anew in the same transaction
        }
    }
}

NftTableWatcher::NftTableWatcher(QString killSwitchTable, QString markTable, std::function<void(RemovedTables)> removed,
                                 std::function<void(const QString &line)> log)
    : reader_(std::move(killSwitchTable), std::move(markTable), static_cast<std::uint32_t>(::getpid())),
      removed_(std::move(removed)),
      log_(std::move(log)) {}

NftTableWatcher::~NftTableWatcher() {
    notifier_.reset();
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool NftTableWatcher::start() {
    const auto refuse = [this](const char *what) {
        const int error = errno;
        if (log_) {
            log_(QStringLiteral("cannot follow nftables changes (%1): %2")
                     .arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(error))));
        }
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        return false;
    };
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_NETFILTER);
    if (fd_ < 0) {
        return refuse("socket");
    }
    // A flush of a large ruleset announces every rule: room for many before the socket overruns.
    const int size = 4 * 1024 * 1024;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        return refuse("bind");
    }
    const int group = NFNLGRP_NFTABLES;
    if (::setsockopt(fd_, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
        return refuse("group");
    }
    buffer_.resize(64 * 1024);
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { readPending(); });
    return true;
}

void NftTableWatcher::readPending() {
    RemovedTables removed;
    for (;;) {
        const ssize_t received = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        if (received > 0) {
            const RemovedTables ended = reader_.read(QByteArrayView(buffer_.data(), received));
            removed.killSwitch = removed.killSwitch || ended.killSwitch;
            removed.mark = removed.mark || ended.mark;
            continue;
        }
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received < 0 && errno == ENOBUFS) {
            // Notifications were dropped: what they said is unknown, so both tables go back.
            if (log_) {
                log_(QStringLiteral("nftables notifications were lost; our tables count as removed"));
            }
            removed = RemovedTables{true, true};
            reader_.reset();
            continue;
        }
        break;
    }
    if (removed.any() && removed_) {
        removed_(removed);
    }
}

} // namespace velmor::vpn_service
