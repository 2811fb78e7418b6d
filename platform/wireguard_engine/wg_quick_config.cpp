/*
 * Turns wg-quick text into a WgQuickConfig, or throws at the first rule it breaks.
 * parseWgQuickConfig walks the lines twice: once to refuse control characters in the whole text,
 * then through one Parser that fills the result line by line. The parser remembers the current
 * section, and its key and line number feed the error of whichever check fails. A new section
 * header or the end of the text closes a peer, so completeness is checked there.
 */
#include "wireguard_engine/wg_quick_config.h"

#include "wireguard_engine/config_values.h"
#include "wireguard_engine/uapi.h"

#include <QRegularExpression>

#include <string>

namespace velmor::wg {
namespace {

enum class Section { none, interface, peer };

// Tab and carriage return count as well, so text with CRLF line ends is refused. Line feeds never
// get here, as the caller has split on them.
bool isControl(char16_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
}

// A key name that can go into an error safely: a short word, never a piece of a value.
QString nameableKey(QStringView key) {
    // The length limit keeps a pasted key out of messages: a line holding just the base64 of 32
    // bytes has 43 characters before its "=", and at most 32 match. Unlike $, \z does not accept a
    // trailing line feed.
    static const QRegularExpression word(QStringLiteral("^[A-Za-z][A-Za-z0-9]{0,31}\\z"));
    const QString trimmed = key.trimmed().toString();
    return word.match(trimmed).hasMatch() ? trimmed : QString();
}

[[noreturn]] void fail(const QString &key, int line, const std::string &what) {
    std::string message = "wg-quick configuration refused: ";
    if (line > 0) {
        message += "line " + std::to_string(line) + ": ";
    }
    if (!key.isEmpty()) {
        message += key.toStdString() + ": ";
    }
    throw WgQuickConfigError(message + what, key, line);
}

// Five digits at most, so toInt() sees no more than 99999 and cannot overflow. Leading zeros count
// towards the five: "00025" gives 25, "000025" gives nothing.
std::optional<int> parseNumber(QStringView text, int min, int max) {
    if (!wireguard::isDecimalDigits(text) || text.size() > 5) {
        return std::nullopt;
    }
    const int value = text.toInt();
    if (value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

struct Parser {
    WgQuickConfig config;
    Section section = Section::none;
    bool sawInterface = false;
    bool sawPrivateKey = false;
    int lineNumber = 0;
    QString key;

    [[noreturn]] void refuse(const std::string &what) const { fail(key, lineNumber, what); }

    // Empty pieces survive the split, so "a,,b" hands `valid` an empty text between the two. One
    // bad item refuses the whole line.
    QStringList list(QStringView value, bool (*valid)(QStringView), const char *what) const {
        QStringList items;
        for (const auto piece : value.split(u',')) {
            const auto item = piece.trimmed();
            if (!valid(item)) {
                refuse(std::string("not a list of ") + what);
            }
            items.append(item.toString());
        }
        return items;
    }

    QString base64Key(QStringView value) const {
        if (!isConfigKey(value)) {
            refuse("not a WireGuard key (base64 of 32 bytes)");
        }
        return value.toString();
    }

    int number(QStringView value, int min, int max) const {
        const auto parsed = parseNumber(value, min, max);
        if (!parsed) {
            refuse("not a number from " + std::to_string(min) + " to " + std::to_string(max));
        }
        return *parsed;
    }

    // The argument is built before the slot is looked at, so a malformed repeat is reported as
    // malformed, not as given twice.
    template<typename T>
    void once(std::optional<T> &slot, T value) const {
        if (slot) {
            refuse("given more than once");
        }
        slot = std::move(value);
    }

    void interfaceKey(const QString &lower, QStringView value) {
        if (lower == u"privatekey") {
            if (sawPrivateKey) {
                refuse("given more than once");
            }
            config.privateKey = base64Key(value);
            sawPrivateKey = true;
        } else if (lower == u"address") {
            // Appended, not assigned: list keys may be repeated, and their items add up in text
            // order.
            config.addresses += list(value, isConfigInterfaceAddress,
                                     "interface addresses with a prefix length (not loopback, multicast, "
                                     "link-local or unspecified)");
        } else if (lower == u"dns") {
            config.dns += list(value, isConfigAddress, "IP addresses");
        } else if (lower == u"mtu") {
            once(config.mtu, number(value, 576, 65535));
        } else {
            refuse("key not allowed in [Interface]");
        }
    }

    void peerKey(const QString &lower, QStringView value) {
        // There is a last peer here because line() adds one before it switches to Section::peer.
        auto &peer = config.peers.back();
        if (lower == u"publickey") {
            if (!peer.publicKey.isEmpty()) {
                refuse("given more than once");
            }
            peer.publicKey = base64Key(value);
            // Keys have one spelling (base64Key refuses the others): the text compares.
            for (auto other = config.peers.begin(); other + 1 != config.peers.end(); ++other) {
                // The loop stops one short of the end, where the peer being filled stands and
                // would match itself.
                if (other->publicKey == peer.publicKey) {
                    refuse("the same peer in two [Peer] sections");
                }
            }
        } else if (lower == u"presharedkey") {
            once(peer.presharedKey, base64Key(value));
        } else if (lower == u"allowedips") {
            peer.allowedIPs += list(value, isConfigCidr, "addresses with a prefix length");
        } else if (lower == u"endpoint") {
            if (!isConfigEndpoint(value)) {
                refuse("not a host and port");
            }
            once(peer.endpoint, value.toString());
        } else if (lower == u"persistentkeepalive") {
            once(peer.persistentKeepalive, number(value, 0, 65535));
        } else {
            refuse("key not allowed in [Peer]");
        }
    }

    // Runs when the next section starts and after the last line, so the number reported is where
    // the gap was noticed, not where the peer began. The section test comes first and keeps back()
    // off an empty list.
    void checkPeerComplete() const {
        if (section == Section::peer && config.peers.back().publicKey.isEmpty()) {
            fail(QStringLiteral("PublicKey"), lineNumber, "missing in a [Peer] section");
        }
    }

    void line(QStringView raw) {
        key.clear();
        QStringView text = raw;
        // Cuts a comment behind a value too, so no value can contain "#".
        if (const qsizetype hash = text.indexOf(u'#'); hash >= 0) {
            text = text.first(hash);
        }
        text = text.trimmed();
        if (text.isEmpty()) {
            return;
        }
        if (text.startsWith(u'[')) {
            const QString name = text.toString().toLower();
            if (name == u"[interface]") {
                if (sawInterface) {
                    refuse("a second [Interface] section");
                }
                checkPeerComplete();
                sawInterface = true;
                section = Section::interface;
            } else if (name == u"[peer]") {
                // Must precede emplace_back(): afterwards back() would be the new peer, whose key
                // is still empty, and a [Peer] following another would be refused.
                checkPeerComplete();
                config.peers.emplace_back();
                section = Section::peer;
            } else {
                refuse("unknown section");
            }
            return;
        }
        // The first "=" divides the line, so the "=" that pads a base64 key stays in the value.
        const qsizetype equals = text.indexOf(u'=');
        if (equals < 0) {
            refuse("not a \"key = value\" line");
        }
        key = nameableKey(text.first(equals));
        if (key.isEmpty()) {
            refuse("not a known key");
        }
        const QStringView value = text.sliced(equals + 1).trimmed();
        if (section == Section::none) {
            refuse("key outside a section");
        }
        if (value.isEmpty()) {
            refuse("empty value");
        }
        const QString lower = key.toLower();
        if (section == Section::interface) {
            interfaceKey(lower, value);
        } else {
            peerKey(lower, value);
        }
    }
};

} // namespace

WgQuickConfig parseWgQuickConfig(const QString &text) {
    Parser parser;
    const auto lines = QStringView(text).split(u'\n');
    for (const auto line : lines) {
        ++parser.lineNumber;
        for (const QChar c : line) {
            // Comments are scanned too, as "#" has not been cut off yet.
            if (isControl(c.unicode())) {
                const qsizetype equals = line.indexOf(u'=');
                fail(equals > 0 ? nameableKey(line.first(equals)) : QString(), parser.lineNumber, "control character");
            }
        }
    }
    parser.lineNumber = 0;
    for (const auto line : lines) {
        ++parser.lineNumber;
        parser.line(line);
    }
    parser.checkPeerComplete();
    if (!parser.sawInterface) {
        fail(QString(), 0, "no [Interface] section");
    }
    if (!parser.sawPrivateKey) {
        fail(QStringLiteral("PrivateKey"), 0, "missing");
    }
    if (parser.config.peers.empty()) {
        fail(QString(), 0, "no [Peer] section");
    }
    // A plain return does not move a member of a local object; without the move the configuration
    // would be copied.
    return std::move(parser.config);
}

} // namespace velmor::wg
