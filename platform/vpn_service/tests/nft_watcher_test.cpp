/*
 * Feeds hand-built nfnetlink datagrams to NftChangeReader and checks which of its two watched
 * tables it reports as removed or changed by another process. The Notification builder packs the
 * headers and attributes; small helpers on top of it make one message for a table, chain, rule,
 * set element or generation, and adding their bytes together makes a datagram. A transaction is
 * reported only once its generation message is read, and the PID in that message decides whether
 * the change came from the reader's own process. The first test gives each case a fresh reader,
 * while the second keeps one reader to show what carries over between reads.
 */
#include "vpn_service/nft_watcher.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace velmor::vpn_service {
namespace {

constexpr std::uint32_t kOurPid = 4242;
constexpr std::uint32_t kNftPid = 7481;

// Notifications as the kernel sends them: nlmsghdr, nfgenmsg, then attributes, each padded to
// four bytes.
class Notification {
public:
    Notification(std::uint16_t kind, std::uint8_t family) {
        nfgenmsg header{};
        header.nfgen_family = family;
        header.version = NFNETLINK_V0;
        header.res_id = htons(7);
        body_.append(reinterpret_cast<const char *>(&header), sizeof header);
        // nfnetlink keeps the subsystem in the high byte of the message type and the kind in the
        // low byte, so the kind alone would not mark the message as one of nftables.
        type_ = static_cast<std::uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | kind);
    }
    // The terminating NUL is part of the payload, as netlink strings carry it. "velmorvpn" gives 9
    // + 1 = 10 bytes, so nla_len is 14 and two padding bytes bring the attribute to 16.
    Notification &text(std::uint16_t type, const char *value) {
        return attribute(type, QByteArray(value, static_cast<qsizetype>(std::strlen(value)) + 1));
    }
    // nftables integers travel in network byte order, unlike the fields of the netlink header,
    // which stay in host order.
    Notification &u32(std::uint16_t type, std::uint32_t value) {
        const std::uint32_t big = htonl(value);
        return attribute(type, QByteArray(reinterpret_cast<const char *>(&big), sizeof big));
    }
    // The length can only be filled in here, once the attributes are known. For the "velmorvpn"
    // table message it is 16 + 4 + 16 + 8 = 44. The total must be a multiple of four, because
    // callers append the next message straight after this one and a reader steps by the aligned
    // length.
    QByteArray bytes() const {
        nlmsghdr header{};
        header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + body_.size());
        header.nlmsg_type = type_;
        header.nlmsg_pid = 0;
        QByteArray out(reinterpret_cast<const char *>(&header), sizeof header);
        out += body_;
        out.append(static_cast<qsizetype>(NLMSG_ALIGN(out.size())) - out.size(), '\0');
        return out;
    }

private:
    Notification &attribute(std::uint16_t type, const QByteArray &value) {
        nlattr header{};
        // The attribute's length leaves out the padding that follows the value; the padding only
        // brings the next attribute to a four-byte boundary.
        header.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + value.size());
        header.nla_type = type;
        body_.append(reinterpret_cast<const char *>(&header), sizeof header);
        body_ += value;
        body_.append(static_cast<qsizetype>(NLA_ALIGN(body_.size())) - body_.size(), '\0');
        return *this;
    }

    std::uint16_t type_ = 0;
    QByteArray body_;
};

QByteArray table(std::uint16_t kind, const char *name, std::uint8_t family = NFPROTO_INET) {
    return Notification(kind, family).text(NFTA_TABLE_NAME, name).u32(NFTA_TABLE_FLAGS, 0).bytes();
}
QByteArray chain(std::uint16_t kind, const char *tableName, const char *name) {
    return Notification(kind, NFPROTO_INET).text(NFTA_CHAIN_TABLE, tableName).text(NFTA_CHAIN_NAME, name).bytes();
}
QByteArray rule(std::uint16_t kind, const char *tableName, const char *chainName) {
    return Notification(kind, NFPROTO_INET).text(NFTA_RULE_TABLE, tableName).text(NFTA_RULE_CHAIN, chainName).bytes();
}
// This message closes a transaction. Appended to a datagram it ends the changes before it, and its
// PID names the process that made them.
QByteArray generation(std::uint32_t pid) {
    return Notification(NFT_MSG_NEWGEN, AF_UNSPEC)
        .u32(NFTA_GEN_ID, 3)
        .u32(NFTA_GEN_PROC_PID, pid)
        .text(NFTA_GEN_PROC_NAME, "nft")
        .bytes();
}
// The generation as kernels that do not name the process send it.
QByteArray anonymousGeneration() {
    return Notification(NFT_MSG_NEWGEN, AF_UNSPEC).u32(NFTA_GEN_ID, 3).bytes();
}
QByteArray setElement(std::uint16_t kind, const char *tableName) {
    return Notification(kind, NFPROTO_INET).text(NFTA_SET_ELEM_LIST_TABLE, tableName).bytes();
}

// The transaction of `table inet T {}; delete table inet T; table inet T { ... }`.
QByteArray replacement(const char *name) {
    // Deletions run from the rule up to the table and creations from the table down to the rule,
    // so the table stands at the end. No generation is included: the caller appends one and so
    // chooses whose transaction it is.
    return rule(NFT_MSG_DELRULE, name, "output") + chain(NFT_MSG_DELCHAIN, name, "output") +
           table(NFT_MSG_DELTABLE, name) + table(NFT_MSG_NEWTABLE, name) + chain(NFT_MSG_NEWCHAIN, name, "output") +
           rule(NFT_MSG_NEWRULE, name, "output");
}

// A plain number, so that this builds with kernel headers that do not define the message kind.
constexpr std::uint16_t kDestroyTable = 26; // kernels since 6.3

TEST(NftChangeReader, TellsWhichOfOurTablesATransactionOfAnotherProcessRemovedOrChanged) {
    struct Case {
        const char *name;
        std::vector<QByteArray> datagrams;
        RemovedTables removed;
    };
    // The expected pair is the kill switch's table first and the mark table second; {} means that
    // neither is reported.
    const std::vector<Case> cases{
        {"nft flush ruleset",
         {rule(NFT_MSG_DELRULE, "velmorvpn", "output") + chain(NFT_MSG_DELCHAIN, "velmorvpn", "output") +
          table(NFT_MSG_DELTABLE, "velmorvpn") + table(NFT_MSG_DELTABLE, "velmorvpn_mark") +
          table(NFT_MSG_DELTABLE, "filter", NFPROTO_IPV4) + generation(kNftPid)},
         {true, true}},
        {"the mark table deleted alone",
         {table(NFT_MSG_DELTABLE, "velmorvpn_mark") + generation(kNftPid)},
         {false, true}},
        {"nft destroy table", {table(kDestroyTable, "velmorvpn") + generation(kNftPid)}, {true, false}},
        {"a chain of ours deleted",
         {chain(NFT_MSG_DELCHAIN, "velmorvpn", "input") + generation(kNftPid)},
         {true, false}},
        {"a rule of ours deleted", {rule(NFT_MSG_DELRULE, "velmorvpn", "output") + generation(kNftPid)}, {true, false}},
        {"one transaction over two datagrams",
         {table(NFT_MSG_DELTABLE, "velmorvpn"), generation(kNftPid)},
         {true, false}},
        // nftables.service loading a saved `nft list ruleset`: a stale copy of ours stands there.
        {"another process made the table anew", {replacement("velmorvpn") + generation(kNftPid)}, {true, false}},
        {"another process made a table of our name",
         {table(NFT_MSG_NEWTABLE, "velmorvpn") + generation(kNftPid)},
         {true, false}},
        {"a rule added to ours", {rule(NFT_MSG_NEWRULE, "velmorvpn", "output") + generation(kNftPid)}, {true, false}},
        {"an element added to a set of the mark table",
         {setElement(NFT_MSG_NEWSETELEM, "velmorvpn_mark") + generation(kNftPid)},
         {false, true}},
        {"our own replacement", {replacement("velmorvpn") + generation(kOurPid)}, {}},
        {"our own removal", {table(NFT_MSG_DELTABLE, "velmorvpn") + generation(kOurPid)}, {}},
        // Without the process's PID ours cannot be told from others': only a table left deleted counts.
        {"a replacement of unknown origin", {replacement("velmorvpn") + anonymousGeneration()}, {}},
        {"a removal of unknown origin", {table(NFT_MSG_DELTABLE, "velmorvpn") + anonymousGeneration()}, {true, false}},
        {"a table of the same name in another family",
         {table(NFT_MSG_DELTABLE, "velmorvpn", NFPROTO_IPV4) + generation(kNftPid)},
         {}},
        {"someone else's tables", {table(NFT_MSG_DELTABLE, "filter") + generation(kNftPid)}, {}},
        {"someone else's table made", {table(NFT_MSG_NEWTABLE, "filter") + generation(kNftPid)}, {}},
        {"a deletion whose transaction has not ended", {table(NFT_MSG_DELTABLE, "velmorvpn")}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        NftChangeReader reader(QStringLiteral("velmorvpn"), QStringLiteral("velmorvpn_mark"), kOurPid);
        RemovedTables removed;
        for (const QByteArray &datagram : c.datagrams) {
            const RemovedTables ended = reader.read(datagram);
            // Results are gathered over all datagrams, since a report comes from the read that
            // meets the generation. With the deletion in one datagram and the generation in the
            // next, the first read gives nothing and the second gives {true, false}.
            removed.killSwitch = removed.killSwitch || ended.killSwitch;
            removed.mark = removed.mark || ended.mark;
        }
        EXPECT_EQ(removed.killSwitch, c.removed.killSwitch);
        EXPECT_EQ(removed.mark, c.removed.mark);
    }
}

TEST(NftChangeReader, EachTransactionStandsAloneAndBrokenMessagesAreSkipped) {
    // One reader serves the whole test, so whatever a read leaves behind is there for the next
    // one.
    NftChangeReader reader(QStringLiteral("velmorvpn"), QStringLiteral("velmorvpn_mark"), kOurPid);
    // Ours removes the table; another process then changes something else: nothing of that is a
    // removal from outside.
    EXPECT_FALSE(reader.read(table(NFT_MSG_DELTABLE, "velmorvpn") + generation(kOurPid)).any());
    EXPECT_FALSE(reader.read(table(NFT_MSG_NEWTABLE, "filter") + generation(kNftPid)).any());

    // A message cut short, or one whose length runs past the datagram, ends the reading of it.
    const QByteArray flush = table(NFT_MSG_DELTABLE, "velmorvpn") + generation(kNftPid);
    // The last 8 bytes are the process name attribute, a 4-byte header and "nft" with its NUL. The
    // deletion before it is whole, but the generation now claims more bytes than are left, so the
    // transaction does not end.
    EXPECT_FALSE(reader.read(flush.left(flush.size() - 8)).any());
    QByteArray overlong = table(NFT_MSG_DELTABLE, "velmorvpn");
    const std::uint32_t tooLong = 4096;
    // nlmsg_len is the first field of the header, so these four bytes overwrite it: a 44-byte
    // message now claims 4096.
    std::memcpy(overlong.data(), &tooLong, sizeof tooLong);
    EXPECT_FALSE(reader.read(overlong).any());
    // The broken datagrams must not stop the reader: a whole transaction after them is still
    // reported.
    EXPECT_TRUE(reader.read(flush).killSwitch);

    // After lost notifications, a transaction read in part does not carry over to the next.
    EXPECT_FALSE(reader.read(flush.left(flush.size() - 8)).any());
    // Without the reset, the generation in the next datagram would end the half-read transaction
    // and report its deletion, just as in the case of one transaction over two datagrams.
    reader.reset();
    EXPECT_FALSE(reader.read(table(NFT_MSG_NEWTABLE, "filter") + generation(kNftPid)).any());
}

} // namespace
} // namespace velmor::vpn_service
