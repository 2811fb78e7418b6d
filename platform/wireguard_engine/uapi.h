#pragma once

// Client of wireguard-go's configuration protocol (UAPI): line-oriented "key=value" text over the
// unix socket /var/run/wireguard/<interface>.sock. The path is global, not per network namespace,
// so interface names must be unique on the machine. Keys travel in lowercase hex; a refused
// request ends with a non-zero errno (negative in wireguard-go 0.0.20220316).

#include "wireguard_engine/keys.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace velmor::wireguard {

class UapiError : public std::runtime_error {
public:
    enum class Kind {
        transport, // the socket could not be reached, or the exchange broke off or timed out
        protocol,  // the reply is not what the protocol allows
        refused,   // the engine answered with a non-zero errno
    };

    UapiError(Kind kind, const std::string &message, int errnoValue = 0)
        : std::runtime_error(message),
          kind_(kind),
          errno_(errnoValue) {}

    Kind kind() const { return kind_; }
    // For `refused`: the errno as a positive number (22 for EINVAL), whatever sign the engine
    // used; for `transport`: the errno of the failed system call, when there was one.
    int errnoValue() const { return errno_; }

private:
    Kind kind_;
    int errno_;
};

// One peer as a `get=1` reply describes it.
struct UapiPeer {
    Key publicKey;
    std::optional<Key> presharedKey; // absent when the engine reports the all-zero key
    QString endpoint;                // "ip:port" or "[ipv6]:port"; empty when none is known
    QStringList allowedIps;          // in the engine's order
    std::int64_t lastHandshakeSec = 0;
    std::int64_t lastHandshakeNsec = 0;
    std::uint64_t txBytes = 0;
    std::uint64_t rxBytes = 0;
    int persistentKeepaliveInterval = 0;
    int protocolVersion = 0;
};

struct UapiDevice {
    std::optional<Key> privateKey;
    int listenPort = 0;
    std::optional<std::uint32_t> fwmark; // the engine omits it until one is set
    std::vector<UapiPeer> peers;

    const UapiPeer *findPeer(const Key &publicKey) const;
};

// One peer of a `set=1` request.
struct PeerChange {
    Key publicKey;
    // Removes the peer; every other field is then ignored.
    bool remove = false;
    // Changes the peer only when it exists already.
    bool updateOnly = false;
    // An all-zero key clears the preshared key.
    std::optional<Key> presharedKey;
    // An IP literal and port ("10.0.0.1:51820", "[fd00::1]:51820"); the engine resolves no names.
    std::optional<QString> endpoint;
    std::optional<int> persistentKeepaliveInterval; // seconds, 0 turns it off
    // Replace the peer's allowed IPs by `allowedIps` instead of adding to them.
    bool replaceAllowedIps = false;
    QStringList allowedIps; // "address/prefix"
};

struct DeviceChange {
    std::optional<Key> privateKey;
    std::optional<int> listenPort;
    std::optional<std::uint32_t> fwmark; // 0 removes the mark
    // Removes every existing peer before the peers below are applied.
    bool replacePeers = false;
    std::vector<PeerChange> peers;
};

// Parses the reply to `get=1`: device keys, then one section per peer starting at each
// public_key=, then errno=. Throws UapiError: `refused` for a non-zero errno, `protocol` for any
// malformed line or value. Keys the engine may add in later versions are ignored.
UapiDevice parseGetReply(QByteArrayView reply);

// Builds the whole `set=1` request, ending with the empty line. Throws std::invalid_argument for a
// value that would not make a single well-formed line (a bad address, port or interval), so no
// outside text can inject further keys.
QByteArray buildSetRequest(const DeviceChange &change);

// Checks the reply to `set=1` (only "errno=N" and the empty line). Throws UapiError.
void checkSetReply(QByteArrayView reply);

// At least one ASCII digit and nothing else.
bool isDecimalDigits(QStringView text);
// Checks a plain IPv4 or IPv6 literal (no prefix, port, zone id or blanks).
bool isValidIpAddress(QStringView text);
// Checks an "address/prefix" text (IPv4 or IPv6 literal, prefix within range).
bool isValidAllowedIp(QStringView text);
// Checks an "ip:port" / "[ipv6]:port" text with a port from 1 to 65535.
bool isValidEndpoint(QStringView text);

// What the backend and the tunnel process need of an engine; the unix-socket client below is the
// real one, tests put fakes in its place.
class UapiConnection {
public:
    virtual ~UapiConnection() = default;
    virtual UapiDevice get() = 0;
    virtual void set(const DeviceChange &change) = 0;
};

// Speaks UAPI over /var/run/wireguard/<interface>.sock with one connection per request.
// Blocking, with `timeout` bounding each request as a whole; safe to use from several threads
// (each call opens its own connection).
class UapiClient : public UapiConnection {
public:
    static constexpr const char *kDefaultSocketDirectory = "/var/run/wireguard";

    explicit UapiClient(QString interfaceName, QString socketDirectory = QString::fromLatin1(kDefaultSocketDirectory),
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Linux interface names: 1 to 15 characters, no "/", blank, ":" or control character, not "."
    // or "..". Other names are refused by the constructor (std::invalid_argument), so a name never
    // points the socket path elsewhere.
    static bool isValidInterfaceName(QStringView name);

    const QString &interfaceName() const { return interfaceName_; }
    QString socketPath() const;

    UapiDevice get() override;
    void set(const DeviceChange &change) override;

    // Sends `request` and returns the reply up to and including its empty line.
    QByteArray exchange(QByteArrayView request) const;

private:
    QString interfaceName_;
    QString socketDirectory_;
    std::chrono::milliseconds timeout_;
};

} // namespace velmor::wireguard
