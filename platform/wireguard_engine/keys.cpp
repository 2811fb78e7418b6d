/*
 * Converts 32-byte keys between raw bytes, base64 and hex. The strict parsing sits in fromBase64
 * and fromHex, which answer nullopt on malformed text; the parse functions wrap them and throw
 * instead, and the free conversion helpers build on those. Both base64 directions use a bit
 * buffer: new bits enter at the low end, and a group is taken off above the leftover bits once it
 * is complete.
 */
#include "wireguard_engine/keys.h"

#include <algorithm>

namespace velmor::wireguard {
namespace {

// The index of a character is its value, so the order must agree with base64Value().
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kBase64KeyLength = 44;
constexpr int kHexKeyLength = 2 * kKeyBytes;

// Returns -1 for everything outside the alphabet, "=" included, so a text with two padding
// characters fails in the loop of fromBase64.
int base64Value(QChar c) {
    const char16_t u = c.unicode();
    if (u >= 'A' && u <= 'Z') {
        return u - 'A';
    }
    if (u >= 'a' && u <= 'z') {
        return u - 'a' + 26;
    }
    if (u >= '0' && u <= '9') {
        return u - '0' + 52;
    }
    if (u == '+') {
        return 62;
    }
    if (u == '/') {
        return 63;
    }
    return -1;
}

int hexValue(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') {
        return u - '0';
    }
    if (u >= 'a' && u <= 'f') {
        return u - 'a' + 10;
    }
    if (u >= 'A' && u <= 'F') {
        return u - 'A' + 10;
    }
    return -1;
}

} // namespace

std::optional<Key> Key::fromBase64(QStringView text) {
    if (text.size() != kBase64KeyLength || text.back() != u'=') {
        return std::nullopt;
    }
    Bytes bytes{};
    std::uint32_t buffer = 0;
    int bits = 0;
    int out = 0;
    for (qsizetype i = 0; i < kBase64KeyLength - 1; ++i) {
        const int value = base64Value(text[i]);
        if (value < 0) {
            return std::nullopt;
        }
        // The buffer is never cleared: used bits move up and are masked off or fall out at the
        // top. Two characters give 12 bits, of which 8 become a byte and 4 wait for the next
        // character.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // 43 characters of 6 bits complete exactly 32 bytes, so the index stays within the
            // array.
            bytes[out++] = static_cast<std::uint8_t>((buffer >> bits) & 0xff);
        }
    }
    // 43 characters carry 258 bits: 256 of key and 2 that must be zero in the canonical text.
    if (out != kKeyBytes || bits != 2 || (buffer & 0x3) != 0) {
        return std::nullopt;
    }
    return Key(bytes);
}

std::optional<Key> Key::fromHex(QStringView text) {
    if (text.size() != kHexKeyLength) {
        return std::nullopt;
    }
    Bytes bytes{};
    for (int i = 0; i < kKeyBytes; ++i) {
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        // Tested before the shift, as -1 would otherwise be mixed into the byte. "0f" gives 0 and
        // 15, hence 15.
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes[i] = static_cast<std::uint8_t>((high << 4) | low);
    }
    return Key(bytes);
}

Key Key::parseBase64(QStringView text) {
    auto key = fromBase64(text);
    if (!key) {
        throw KeyFormatError("not a WireGuard key (base64 of 32 bytes)");
    }
    return *key;
}

Key Key::parseHex(QStringView text) {
    auto key = fromHex(text);
    if (!key) {
        throw KeyFormatError("not a WireGuard key (64 hex digits)");
    }
    return *key;
}

QString Key::toBase64() const {
    QString text;
    text.reserve(kBase64KeyLength);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const std::uint8_t byte : bytes_) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        // A loop, because one byte can complete two groups: 4 waiting bits and 8 new ones make 12.
        while (bits >= 6) {
            bits -= 6;
            text.append(QLatin1Char(kBase64Alphabet[(buffer >> bits) & 0x3f]));
        }
    }
    // 256 bits are 42 full groups and 4 bits over. These are shifted left by 2, and the zeros that
    // fill up the group are what fromBase64 demands.
    text.append(QLatin1Char(kBase64Alphabet[(buffer << (6 - bits)) & 0x3f]));
    text.append(QLatin1Char('='));
    return text;
}

QString Key::toHex() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    QString text;
    text.reserve(kHexKeyLength);
    for (const std::uint8_t byte : bytes_) {
        text.append(QLatin1Char(kDigits[byte >> 4]));
        text.append(QLatin1Char(kDigits[byte & 0xf]));
    }
    return text;
}

bool Key::isZero() const {
    return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

// Decodes the whole text and drops the key, so it accepts exactly what parseBase64 accepts.
bool isValidBase64Key(QStringView text) {
    return Key::fromBase64(text).has_value();
}

QString base64KeyToHex(QStringView base64) {
    return Key::parseBase64(base64).toHex();
}

// Upper-case hex is accepted as well, so two spellings of one key give the same base64.
QString hexKeyToBase64(QStringView hex) {
    return Key::parseHex(hex).toBase64();
}

} // namespace velmor::wireguard
