/*
 * Yes-or-no checks on the texts of a WireGuard configuration, with no state and no converted value
 * handed back. Composite forms are cut at their separator and the parts go to the simpler checks:
 * a CIDR is an address and a number, an endpoint a host and a port. Addresses are judged by
 * inet_pton, tried as IPv4 first and then as IPv6. The check for interface addresses also looks at
 * the parsed bytes to rule out whole ranges.
 */
#include "wireguard_engine/config_values.h"

#include "wireguard_engine/keys.h"

#include <QByteArray>
#include <QList>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace velmor::wg {
namespace {

// ASCII digits only; QChar::isDigit() would also accept digits of other scripts.
bool isDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}

bool isDigits(QStringView text) {
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), isDigit);
}

// Only decimal digits, at most `digits` of them, from min to max.
bool isNumber(QStringView text, int digits, int min, int max) {
    // Has to come before toInt(), which returns 0 on failure and would then pass wherever min is
    // 0. Leading zeros are accepted here; isConfigCidr rules them out itself.
    if (!isDigits(text) || text.size() > digits) {
        return false;
    }
    const int value = text.toInt();
    return value >= min && value <= max;
}

// inet_pton of a printable ASCII text: glibc refuses IPv4 parts with leading zeros and IPv6 zone
// ids; the length bound keeps anything long from reaching it.
bool parseAddress(QStringView text, int family, std::array<std::uint8_t, 16> &bytes) {
    if (text.isEmpty() || text.size() > 45) {
        return false;
    }
    // inet_pton stops at a NUL, so one inside the text would hide whatever follows it.
    if (!std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() > 0x20 && c.unicode() < 0x7f; })) {
        return false;
    }
    const QByteArray latin = text.toLatin1();
    return ::inet_pton(family, latin.constData(), bytes.data()) == 1;
}

bool isIpv4(QStringView text) {
    std::array<std::uint8_t, 16> bytes{};
    return parseAddress(text, AF_INET, bytes);
}

bool isIpv6(QStringView text) {
    std::array<std::uint8_t, 16> bytes{};
    return parseAddress(text, AF_INET6, bytes);
}

// Reads four bytes in network order, either a plain IPv4 address or the tail of an IPv4-mapped
// IPv6 one.
bool isRefusedIpv4(const std::uint8_t *a) {
    // 0.0.0.0/8 ("this network", the unspecified address among them) is a source only.
    const bool thisNetwork = a[0] == 0;
    const bool loopback = a[0] == 127;
    // The top four bits are 1110, which covers 224 to 239.
    const bool multicast = (a[0] & 0xf0) == 0xe0;
    const bool linkLocal = a[0] == 169 && a[1] == 254;
    const bool broadcast = a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255;
    return thisNetwork || loopback || multicast || linkLocal || broadcast;
}

} // namespace

bool isConfigKey(QStringView text) {
    return wireguard::isValidBase64Key(text);
}

bool isConfigAddress(QStringView text) {
    return isIpv4(text) || isIpv6(text);
}

bool isConfigCidr(QStringView text) {
    const qsizetype slash = text.indexOf(u'/');
    // Covers both a missing slash (-1) and an empty address (0).
    if (slash <= 0) {
        return false;
    }
    const QStringView address = text.first(slash);
    const QStringView prefix = text.sliced(slash + 1);
    const bool canonical = prefix == u"0" || (!prefix.isEmpty() && prefix.front() != u'0');
    if (!canonical) {
        return false;
    }
    if (isIpv4(address)) {
        return isNumber(prefix, 2, 0, 32);
    }
    return isIpv6(address) && isNumber(prefix, 3, 0, 128);
}

bool isConfigInterfaceAddress(QStringView text) {
    if (!isConfigCidr(text)) {
        return false;
    }
    const QStringView address = text.first(text.indexOf(u'/'));
    std::array<std::uint8_t, 16> bytes{};
    if (parseAddress(address, AF_INET, bytes)) {
        return !isRefusedIpv4(bytes.data());
    }
    // The result needs no check: isConfigCidr accepted the address and it is not IPv4, so it
    // parses as IPv6 and fills all 16 bytes.
    parseAddress(address, AF_INET6, bytes);
    static constexpr std::array<std::uint8_t, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped.begin(), mapped.end(), bytes.begin())) {
        return !isRefusedIpv4(bytes.data() + 12);
    }
    const bool zeroHead = std::all_of(bytes.begin(), bytes.begin() + 15, [](std::uint8_t b) { return b == 0; });
    const bool unspecifiedOrLoopback = zeroHead && (bytes[15] == 0 || bytes[15] == 1);
    const bool multicast = bytes[0] == 0xff;
    // fe80::/10 fixes only the top two bits of the second byte, so fe80 to febf match and fec0
    // does not.
    const bool linkLocal = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
    return !unspecifiedOrLoopback && !multicast && !linkLocal;
}

bool isConfigHostName(QStringView text) {
    if (text.isEmpty() || text.size() > 253) {
        return false;
    }
    const auto labels = text.split(u'.');
    // split() keeps empty parts, so "a..b" and a trailing dot are refused.
    for (const QStringView label : labels) {
        if (label.isEmpty() || label.size() > 63 || label.front() == u'-' || label.back() == u'-') {
            return false;
        }
        const bool plain = std::all_of(label.begin(), label.end(), [](QChar c) {
            const char16_t u = c.unicode();
            return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-';
        });
        if (!plain) {
            return false;
        }
    }
    return !isDigits(labels.back());
}

bool isConfigEndpoint(QStringView text) {
    // The last colon, because an IPv6 host has colons of its own: "[::1]:51820" splits into
    // "[::1]" and "51820".
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon <= 0 || !isNumber(text.sliced(colon + 1), 5, 1, 65535)) {
        return false;
    }
    const QStringView host = text.first(colon);
    if (host.startsWith(u'[') && host.endsWith(u']')) {
        return host.size() > 2 && isIpv6(host.sliced(1, host.size() - 2));
    }
    // IPv6 without brackets ends here and fails: "::1:51820" leaves the host "::1", and a colon is
    // not allowed in a label.
    return isIpv4(host) || isConfigHostName(host);
}

} // namespace velmor::wg
