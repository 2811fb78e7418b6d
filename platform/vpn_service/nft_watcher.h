#pragma once

#include "vpn_service/netlink_listener.h"

#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <functional>

namespace velmor::vpn_service {

// Which of our two nftables tables (both `inet`) another process removed or changed.
struct RemovedTables {
    bool killSwitch = false;
    bool mark = false;
    bool any() const { return killSwitch || mark; }
    bool operator==(const RemovedTables &) const = default;
};

// Reads the kernel's nftables notifications (NETLINK_NETFILTER, group NFNLGRP_NFTABLES). A
// transaction of another process (the generation that ends it, NFT_MSG_NEWGEN, names its PID)
// that deletes, makes or changes a table of ours, or anything in it, counts: a table deleted and
// made anew (nftables.service loading a saved ruleset) is a stale copy, not ours. Transactions of
// this process never count. Where the kernel does not name the PID, only a table left deleted at
// the end counts, since our own atomic replacements cannot be told apart then.
class NftChangeReader {
public:
    NftChangeReader(QString killSwitchTable, QString markTable, std::uint32_t ownPid);
    // One datagram of the socket; what the transactions it ended removed or changed.
    RemovedTables read(QByteArrayView datagram);
    // Forgets a transaction read in part (notifications were lost).
    void reset();

private:
    void message(std::uint16_t type, QByteArrayView payload, RemovedTables &ended);

    QString killSwitchTable_;
    QString markTable_;
    std::uint32_t ownPid_;
    // Of the transaction whose notifications are being read: what it touched at all, and what it
    // left deleted.
    RemovedTables touched_;
    RemovedTables deleted_;
};

// Follows those notifications in the event loop and calls `removed` as soon as a transaction of
// another process (`nft flush ruleset`, nftables.service's restart) took a table of ours away or
// changed it.
// When the kernel dropped notifications (the socket overran), both tables count as removed.
class NftTableWatcher {
public:
    NftTableWatcher(QString killSwitchTable, QString markTable, std::function<void(RemovedTables)> removed,
                    std::function<void(const QString &line)> log);

    // Joins the group; false (logged) when the kernel refuses.
    bool start() { return listener_.start(); }

private:
    NftChangeReader reader_;
    std::function<void(RemovedTables)> removed_;
    RemovedTables batch_;
    NetlinkListener listener_;
};

} // namespace velmor::vpn_service
