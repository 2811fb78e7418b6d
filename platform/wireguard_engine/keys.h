#pragma once

// WireGuard keys (Curve25519 private, public and preshared keys: 32 bytes each) in the two text
// forms they travel in: base64 in wg-quick texts and the backend's JSON, lowercase hex on UAPI.

#include <QString>
#include <QStringView>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>

namespace velmor::wireguard {

inline constexpr int kKeyBytes = 32;

// A text that is not a key in the expected form. The message never repeats the text: it may be
// a private key.
class KeyFormatError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class Key {
public:
    using Bytes = std::array<std::uint8_t, kKeyBytes>;

    explicit Key(const Bytes &bytes) : bytes_(bytes) {}

    // Standard base64 of exactly 32 bytes: 44 characters, one "=" of padding, canonical (the
    // unused low bits of the last character are zero, so one key has exactly one text). No
    // blanks, line breaks or URL-safe alphabet.
    static std::optional<Key> fromBase64(QStringView text);
    // 64 hex digits, either case.
    static std::optional<Key> fromHex(QStringView text);
    // The same, throwing KeyFormatError.
    static Key parseBase64(QStringView text);
    static Key parseHex(QStringView text);

    QString toBase64() const;
    QString toHex() const; // lowercase, as UAPI writes and expects it
    const Bytes &bytes() const { return bytes_; }
    bool isZero() const;

    friend bool operator==(const Key &, const Key &) = default;

private:
    Bytes bytes_;
};

bool isValidBase64Key(QStringView text);

// Conversions between the two forms; both throw KeyFormatError on a malformed input.
QString base64KeyToHex(QStringView base64);
QString hexKeyToBase64(QStringView hex);

} // namespace velmor::wireguard
