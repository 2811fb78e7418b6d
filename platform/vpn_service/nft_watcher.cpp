/*
 * Decodes the kernel's nftables notifications and reports which of two tables a transaction
 * affected. Each datagram is split into messages; those that concern either table set flags, and
 * the generation message that ends a transaction settles and clears them. The flags live in the
 * reader between datagrams, so a transaction may span several. The watcher merges the results into
 * one batch and hands it to its callback from the listener's third handler.
 */
#include "vpn_service/nft_watcher.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <tuple>
#include <utility>

namespace velmor::vpn_service {

namespace {

// Kernels since 6.3 also announce "destroy" (delete if present); Debian 12's headers predate it.
constexpr std::uint16_t kDestroyTable = 26;
constexpr std::uint16_t kDestroyChain = 27;
constexpr std::uint16_t kDestroyRule = 28;
// The table's name is attribute 1 of table, chain, rule, set, element, object and flowtable
// messages alike.
constexpr std::uint16_t kTableNameAttribute = 1;

// Decides what marks a table as deleted, which matters only when the generation message names no
// PID. Removing a set, element, object or flowtable is left out and counts merely as touching the
// table.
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

// Kinds listed neither here nor in deletesFromTable() are ignored by message(), so a new kind must
// be added before it can count.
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
        // A length of 0 would keep the loop on the same spot forever, and one past the end would
        // read outside the payload.
        if (header.nla_len < sizeof(nlattr) || at + header.nla_len > payload.size()) {
            return std::nullopt;
        }
        // The mask strips the nested and byte-order flag bits, which share this field with the
        // type.
        if ((header.nla_type & NLA_TYPE_MASK) == type) {
            // The name "ab" with its NUL has nla_len 7: the view covers 3 bytes, and the next
            // attribute would start 8 bytes on. The view points into the datagram and must not
            // outlive it.
            return payload.sliced(at + NLA_HDRLEN, header.nla_len - NLA_HDRLEN);
        }
        at += NLA_ALIGN(header.nla_len);
    }
    return std::nullopt;
}

// Cuts at the terminating NUL, which would otherwise make the comparison with our table names
// fail.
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

// Returns only what transactions ending in this datagram did, merged if there are several. An
// unfinished one stays in touched_ and deleted_ for the next call.
RemovedTables NftChangeReader::read(QByteArrayView datagram) {
    RemovedTables ended;
    qsizetype at = 0;
    while (at + static_cast<qsizetype>(sizeof(nlmsghdr)) <= datagram.size()) {
        nlmsghdr header{};
        std::memcpy(&header, datagram.data() + at, sizeof header);
        // A broken length leaves no way to find the next message, so reading stops; what was found
        // before it is still returned.
        if (header.nlmsg_len < sizeof(nlmsghdr) || at + header.nlmsg_len > datagram.size()) {
            break;
        }
        message(header.nlmsg_type, datagram.sliced(at + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN), ended);
        at += NLMSG_ALIGN(header.nlmsg_len);
    }
    return ended;
}

void NftChangeReader::message(std::uint16_t type, QByteArrayView payload, RemovedTables &ended) {
    // The type holds the subsystem in its high byte and the message kind in its low byte. The size
    // check covers the header copy further down.
    if (NFNL_SUBSYS_ID(type) != NFNL_SUBSYS_NFTABLES || payload.size() < static_cast<qsizetype>(sizeof(nfgenmsg))) {
        return;
    }
    const std::uint16_t kind = NFNL_MSG_TYPE(type);
    if (kind == NFT_MSG_NEWGEN) {
        const auto pid = attribute(payload, NFTA_GEN_PROC_PID);
        if (pid && pid->size() == 4) {
            std::uint32_t value = 0;
            std::memcpy(&value, pid->data(), sizeof value);
            // The PID arrives in network byte order. For our own PID nothing is added, but the
            // flags are still cleared below.
            if (ntohl(value) != ownPid_) {
                ended.killSwitch = ended.killSwitch || touched_.killSwitch;
                ended.mark = ended.mark || touched_.mark;
            }
        } else {
            // Without a usable PID, declare, delete, make anew ends with the flag false and is not
            // reported; declare and delete alone leaves it true.
            ended.killSwitch = ended.killSwitch || deleted_.killSwitch;
            ended.mark = ended.mark || deleted_.mark;
        }
        // Otherwise the next transaction would inherit these flags, and our changes could be
        // blamed on another process.
        reset();
        return;
    }
    nfgenmsg header{};
    std::memcpy(&header, payload.data(), sizeof header);
    // Table names are separate per family, so a table of the same name in `ip` or `ip6` is not
    // ours.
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
        // Only the table's own creation clears the flag; a new chain or rule does not.
        if (deletes) {
            *deleted = true;
        } else if (kind == NFT_MSG_NEWTABLE) {
            *deleted = false; // made anew in the same transaction
        }
    }
}

// The handlers capture `this`, so the watcher must stay at its address while they can run.
// listener_ is the last member: the state its handlers use is built before it and destroyed after
// it.
NftTableWatcher::NftTableWatcher(QString killSwitchTable, QString markTable, std::function<void(RemovedTables)> removed,
                                 std::function<void(const QString &line)> log)
    : reader_(std::move(killSwitchTable), std::move(markTable), static_cast<std::uint32_t>(::getpid())),
      removed_(std::move(removed)),
      listener_(NETLINK_NETFILTER, {NFNLGRP_NFTABLES}, QStringLiteral("nftables changes"),
                NetlinkListener::Handlers{[this](QByteArrayView datagram) {
                                              const RemovedTables ended = reader_.read(datagram);
                                              batch_.killSwitch = batch_.killSwitch || ended.killSwitch;
                                              batch_.mark = batch_.mark || ended.mark;
                                          },
                                          [this] {
                                              // What the lost notifications said is unknown: both
                                              // tables go back.
                                              batch_ = RemovedTables{true, true};
                                              // The rest of a half-received transaction can no
                                              // longer be judged, so its flags are dropped.
                                              reader_.reset();
                                          },
                                          [this] {
                                              // The batch is emptied before the callback runs, so
                                              // the same removal is not reported twice even if the
                                              // callback throws.
                                              const RemovedTables removed = std::exchange(batch_, {});
                                              if (removed.any() && removed_) {
                                                  removed_(removed);
                                              }
                                          }},
                std::move(log)) {}

} // namespace velmor::vpn_service
