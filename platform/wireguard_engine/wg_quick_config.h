#pragma once

// The wg-quick text the client saves in the VPN profile, parsed by the service and the tunnel
// process themselves: only the keys the client writes are accepted, so a text can never carry a
// hook command, a routing-table switch or a port for root's engine to bind, and nothing ever
// hands it to wg-quick.

#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>
#include <vector>

namespace velmor::wg {

struct WgQuickPeer {
    QString publicKey;                   // base64
    std::optional<QString> presharedKey; // base64
    QStringList allowedIPs;              // "address/prefix"
    std::optional<QString> endpoint;     // "host:port", "[ipv6]:port"; the host may be a name
    std::optional<int> persistentKeepalive;
};

struct WgQuickConfig {
    QString privateKey;    // base64
    QStringList addresses; // "address/prefix"
    QStringList dns;       // IP literals
    std::optional<int> mtu;
    std::vector<WgQuickPeer> peers;
};

// A refused text. The message names the key and the line number only, never the line's text:
// the line may hold the private key.
class WgQuickConfigError : public std::runtime_error {
public:
    WgQuickConfigError(const std::string &message, QString key, int line)
        : std::runtime_error(message),
          key_(std::move(key)),
          line_(line) {}

    // The key of the refused line; empty when the line had none that can be named safely.
    const QString &key() const { return key_; }
    // 1-based; 0 when the fault is the text as a whole (a missing section or key).
    int line() const { return line_; }

private:
    QString key_;
    int line_;
};

// Throws WgQuickConfigError for any other key or section, a control character, a repeated
// single-valued key, a malformed value, an interface address no tunnel can carry (loopback,
// multicast, link-local, unspecified), two peers with one key, or a text without "[Interface]",
// "PrivateKey", a peer or a peer's "PublicKey". Blank lines and "#" comments are allowed; names
// ignore case, as in wg-quick.
WgQuickConfig parseWgQuickConfig(const QString &text);

} // namespace velmor::wg
