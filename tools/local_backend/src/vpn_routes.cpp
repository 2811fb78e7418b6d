// The VPN side of the local backend: peer provisioning on the lab's wireguard-go, devices, the two
// server lists, the security policy with the lab's pins, the egress check, what-is-my-IP and the
// captive-portal page.

#include "backend_state.h"
#include "http_helpers.h"
#include "routes.h"

#include "wireguard_engine/uapi.h"

#include <httplib.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QLocale>
#include <QRandomGenerator>
#include <QString>

#include <arpa/inet.h>

#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmor::local_backend {
namespace {

using wireguard::Key;

// Answers the VPN requests of the client by keeping two places in step: the peers of the WireGuard
// engine and the devices of the backend state. registerVpnRoutes builds one VpnContext from the
// checked options, and every handler shares it. Provisioning and removal hold its provisioning
// mutex throughout and change the engine before the state, so a failed engine call leaves the
// stored devices as they were. A second mutex guards the in-flight marks and preshared keys for
// short moments and is taken after provisioning where both are needed. The egress routes need no
// context and work from copies of the options.
constexpr int kMaxDeviceUuidLength = 128;
constexpr int kMaxDeviceNameLength = 100;
constexpr int kMaxDeviceTypeLength = 32;

// What the client writes into its tunnel configuration; it ignores the server's allowed IPs
// but refuses an answer without them.
const QString kClientAllowedIps = QStringLiteral("0.0.0.0/0, ::/0");

std::optional<std::uint32_t> parseIpv4(const std::string &text) {
    in_addr address{};
    if (text.empty() || inet_pton(AF_INET, text.c_str(), &address) != 1) {
        return std::nullopt;
    }
    return ntohl(address.s_addr);
}

// Accepts either family, since the egress address is only reported and never used in subnet
// arithmetic.
bool isIpAddress(const std::string &text) {
    in6_addr address{};
    return parseIpv4(text) || inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// The inverse of parseIpv4, with one fixed spelling per address. freeAddress relies on that when
// it compares addresses as text.
std::string formatIpv4(std::uint32_t address) {
    in_addr raw{htonl(address)};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &raw, text, sizeof text);
    return text;
}

// The caller's address as IPv4 text, also when a dual-stack listener saw it as ::ffff:a.b.c.d.
std::string callerAddress(const httplib::Request &req) {
    static const std::string mapped = "::ffff:";
    if (req.remote_addr.rfind(mapped, 0) == 0 && parseIpv4(req.remote_addr.substr(mapped.size()))) {
        return req.remote_addr.substr(mapped.size());
    }
    return req.remote_addr;
}

struct Subnet {
    std::uint32_t network = 0;
    int prefix = 0;

    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined in C++.
    std::uint32_t mask() const { return prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix); }
    std::uint32_t broadcast() const { return network | ~mask(); }
    bool contains(std::uint32_t address) const { return (address & mask()) == network; }
    std::uint32_t server() const { return network + 1; }
};

Subnet parseSubnet(const std::string &text) {
    const auto slash = text.find('/');
    // Without a slash substr takes the whole text, but the prefix is then empty and the next check
    // refuses it.
    const auto address = parseIpv4(text.substr(0, slash));
    const std::string prefix = slash == std::string::npos ? std::string() : text.substr(slash + 1);
    if (!address || prefix.empty() || prefix.size() > 2 ||
        prefix.find_first_not_of("0123456789") != std::string::npos) {
        throw std::invalid_argument("--tunnel-subnet must be an IPv4 network such as 10.66.0.0/24");
    }
    Subnet subnet;
    // At most two digits are left at this point, so stoi can neither throw nor overflow.
    subnet.prefix = std::stoi(prefix);
    // The server takes .1 and each client needs an address of its own besides the network and
    // broadcast addresses.
    if (subnet.prefix < 8 || subnet.prefix > 30) {
        throw std::invalid_argument("--tunnel-subnet needs a prefix length from 8 to 30");
    }
    subnet.network = *address & subnet.mask();
    return subnet;
}

// A unique local network (fc00::/7) of prefix 64 to 96, so that an IPv4 host number fits its
// host part.
struct Prefix6 {
    in6_addr network{};
    int length = 0;

    // Writes the number into the last four bytes, lowest byte last. With fd66::/64 the number 5
    // gives fd66::5, and 257, which is 0x0101, gives fd66::101. The bytes are overwritten and not
    // added to, which works because a prefix of at most 96 leaves those 32 bits free.
    std::string host(std::uint32_t number) const {
        in6_addr address = network;
        for (int i = 0; i < 4; ++i) {
            address.s6_addr[15 - i] = static_cast<std::uint8_t>(number >> (8 * i));
        }
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, &address, text, sizeof text);
        return text;
    }
};

Prefix6 parsePrefix6(const std::string &text) {
    const auto slash = text.find('/');
    const std::string length = slash == std::string::npos ? std::string() : text.substr(slash + 1);
    Prefix6 prefix;
    // All the syntax checks are gathered in one flag, so that every kind of bad input ends in the
    // same message. The limit of two digits keeps stoi within range, and 96 is the largest length
    // allowed anyway.
    const bool parsed = slash != std::string::npos &&
                        inet_pton(AF_INET6, text.substr(0, slash).c_str(), &prefix.network) == 1 && !length.empty() &&
                        length.size() <= 2 && length.find_first_not_of("0123456789") == std::string::npos;
    prefix.length = parsed ? std::stoi(length) : 0;
    bool hostBits = false;
    // Walks the bits after the prefix, where bit 0 is the highest bit of the first byte. For a /64
    // it starts at bit 64, the top bit of byte 8. Any bit set there means that the text names a
    // host and not a network.
    for (int bit = prefix.length; parsed && bit < 128; ++bit) {
        hostBits = hostBits || (prefix.network.s6_addr[bit / 8] & (0x80 >> (bit % 8))) != 0;
    }
    if (!parsed || prefix.length < 64 || prefix.length > 96 || (prefix.network.s6_addr[0] & 0xfe) != 0xfc || hostBits) {
        throw std::invalid_argument("--tunnel-prefix6 must be a unique local IPv6 network such as fd66::/64 "
                                    "(prefix 64 to 96, no host bits)");
    }
    return prefix;
}

bool isHostPort(const std::string &text) {
    const auto colon = text.rfind(':');
    // Bounds the port to one to five characters before stoi sees it: in "a:51820" the colon is at
    // 1, and 1 + 6 equals the size of 7, so it passes, while a sixth digit would not.
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() || colon + 6 < text.size()) {
        return false;
    }
    const std::string port = text.substr(colon + 1);
    if (port.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const int number = std::stoi(port);
    if (number < 1 || number > 65535) {
        return false;
    }
    const std::string host = text.substr(0, colon);
    // Only a bracketed host may hold colons, and the engine library judges that form. A bare IPv6
    // address falls through to the character list below and is refused there for its colons.
    if (host.front() == '[' && host.back() == ']') {
        return wireguard::isValidEndpoint(QString::fromStdString(text));
    }
    return host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") ==
           std::string::npos;
}

// A client-chosen identifier or label: bounded and free of control characters.
std::optional<QString> cleanText(const QString &text, int maxLength) {
    // The length counts UTF-16 units, so a character outside the basic plane counts twice. An
    // empty text passes; whether it is acceptable is the caller's decision.
    if (text.size() > maxLength) {
        return std::nullopt;
    }
    for (const QChar c : text) {
        // Format characters are refused along with the control ones because they are invisible and
        // can reorder the text around them, for example in a device list.
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator) {
            return std::nullopt;
        }
    }
    return text;
}

// Device ids are UUIDs or system GUIDs; they travel in a URL path, so nothing else is taken.
bool isDeviceId(const QString &text) {
    if (text.isEmpty() || text.size() > kMaxDeviceUuidLength) {
        return false;
    }
    for (const QChar c : text) {
        // The comparison is on plain ASCII ranges, so letters and digits of other scripts are
        // refused. A slash is not in the list, which fits the removal route, whose pattern takes a
        // single path segment.
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
                        u == '_' || u == '.' || u == ':';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Milliseconds are always written and the zone is Z: 0 gives "1970-01-01T00:00:00.000Z".
QString isoUtc(std::int64_t ms) {
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

// Gives the fewest digits that read back as the same double, so 8.68 is written as "8.68" without
// a tail of rounding digits.
QString shortestNumber(double value) {
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

// "Germany - Frankfurt" gives "Frankfurt"; a label without a city gives "".
QString cityOf(const LocationSeed &location) {
    const QString label = fromUtf8(location.locLabel);
    // In "Germany - Frankfurt" the separator is found at 7 and is 3 characters long, so the city
    // starts at 10. Only the first separator counts; a later one stays in the city.
    const auto at = label.indexOf(QStringLiteral(" - "));
    return at < 0 ? QString() : label.mid(at + 3).trimmed();
}

// Deterministic, so tests and screenshots see the same numbers on every run.
int loadOf(std::size_t index) {
    // The result lies between 12 and 71. Indexes 0 to 3 give 12, 35, 58 and, since 69 % 60 is 9,
    // 21. Both server lists use it, so a location shows the same load in each.
    return static_cast<int>(12 + (index * 23) % 60);
}

// What the handlers share, held by shared_ptr in each of them. Apart from the in-flight marks and
// the preshared keys, the fields are set up by makeContext before any route exists and only read
// afterwards, so they need no lock. The state is a reference and must outlive the context.
struct VpnContext {
    BackendState &state;
    VpnOptions options;
    std::shared_ptr<wireguard::UapiConnection> engine;
    Subnet subnet;
    std::optional<Prefix6> prefix6;
    std::string serverAddress;
    std::string endpointPort;
    std::vector<QString> pins; // "sha256/…"
    QString policyUpdatedAt;

    // Provisioning and removal read, change the engine and store as one step.
    std::mutex provisioning;

    std::mutex mutex; // guards the two members below
    // The account is part of the key because a device id is chosen by the client, so two accounts
    // may send the same one.
    std::set<std::pair<AccountId, std::string>> inFlight;
    // The keys that the engine last accepted, by device id. An entry is written after a successful
    // provisioning and erased by the device-removed callback.
    std::map<DeviceId, Key> presharedKeys;

    // Leaves the context incomplete: the subnet, addresses, port and pins still have to be derived
    // and checked, which makeContext does.
    VpnContext(BackendState &s, VpnOptions o, std::shared_ptr<wireguard::UapiConnection> e)
        : state(s),
          options(std::move(o)),
          engine(std::move(e)) {}

    // A slug may be the region code, the full location name or the part of that name after its
    // last colon, so a name "x:berlin" is also found as "berlin". The first location in list order
    // that matches wins. The comparison is case-sensitive.
    std::optional<LocationSeed> location(const QString &slug) const {
        const std::string wanted = toUtf8(slug);
        for (const auto &location : state.locations()) {
            const auto colon = location.locName.rfind(':');
            const std::string nameSlug =
                colon == std::string::npos ? location.locName : location.locName.substr(colon + 1);
            if (wanted == location.regionCode || wanted == location.locName || wanted == nameSlug) {
                return location;
            }
        }
        return std::nullopt;
    }

    // The tunnel addresses of a device's IPv4 one, each with its host prefix length.
    QStringList tunnelAddresses(const std::string &ipv4) const {
        QStringList addresses{fromUtf8(ipv4) + QStringLiteral("/32")};
        if (const auto parsed = parseIpv4(ipv4); prefix6 && parsed) {
            addresses.append(fromUtf8(prefix6->host(*parsed - subnet.network)) + QStringLiteral("/128"));
        }
        return addresses;
    }

    // Gives the lowest unused address, counted over the devices of all accounts because they share
    // one subnet. The caller must hold provisioning until the device is stored; otherwise two
    // requests could be given the same address.
    std::optional<std::string> freeAddress() const {
        std::set<std::string> used;
        for (const auto &device : state.allDevices()) {
            used.insert(device.tunnelAddress);
        }
        for (std::uint32_t address = subnet.server() + 1; address < subnet.broadcast(); ++address) {
            if (!used.count(formatIpv4(address))) {
                return formatIpv4(address);
            }
        }
        return std::nullopt;
    }

    // A known device gets the key it already has, so provisioning it again does not change the
    // secret. A new key is returned without being remembered here; provisionPeer stores it once
    // the engine has taken it and the device has an id.
    Key presharedKeyFor(std::optional<DeviceId> device) {
        std::lock_guard lock(mutex);
        if (device) {
            if (const auto it = presharedKeys.find(*device); it != presharedKeys.end()) {
                return it->second;
            }
        }
        Key::Bytes bytes{};
        // The system generator draws from the operating system's secure random source, unlike the
        // seeded global one. bounded(256) gives 0 to 255, one full byte.
        auto *random = QRandomGenerator::system();
        for (auto &b : bytes) {
            b = static_cast<std::uint8_t>(random->bounded(256));
        }
        return Key(bytes);
    }

    // Removes a device's peer from the engine; removing one that is not there is harmless.
    void removePeer(const std::string &publicKey) {
        // A stored text that is no valid key cannot name a peer, so there is nothing to remove.
        // Errors of the engine are not caught here: the routes answer them with a 500, while the
        // removal callback only logs them.
        const auto key = Key::fromBase64(fromUtf8(publicKey));
        if (!key) {
            return;
        }
        wireguard::DeviceChange change;
        wireguard::PeerChange peer{*key};
        peer.remove = true;
        change.peers.push_back(peer);
        engine->set(change);
    }
};

// Marks (account, device) as being provisioned for as long as it lives.
class InFlight {
public:
    // A second request for the same device finds the pair already in the set and gets acquired_ ==
    // false. It is then refused at once and does not queue behind the first on the provisioning
    // mutex.
    InFlight(VpnContext &context, AccountId account, std::string uuid)
        : context_(context),
          key_(account, std::move(uuid)) {
        std::lock_guard lock(context_.mutex);
        acquired_ = context_.inFlight.insert(key_).second;
    }
    ~InFlight() {
        // Only the holder that inserted the mark may erase it. Without this check a refused
        // duplicate would clear the mark of the request still at work.
        if (acquired_) {
            std::lock_guard lock(context_.mutex);
            context_.inFlight.erase(key_);
        }
    }
    bool acquired() const { return acquired_; }

private:
    VpnContext &context_;
    std::pair<AccountId, std::string> key_;
    bool acquired_ = false;
};

void logEngineFailure(const char *what, DeviceId device, const std::exception &error) {
    std::cerr << "local-backend: " << what << " for device " << device << " failed: " << error.what() << std::endl;
}

// The account of a versioned request, or a 401 problem already written.
std::optional<AccountId> requireAccount(VpnContext &context, const httplib::Request &req, httplib::Response &res) {
    // Callers must return at once on nullopt, because the response is already complete.
    auto account = context.state.accountForBearer(authorizationOf(req));
    if (!account) {
        replyProblem(res, 401, QStringLiteral("Unauthorized"), QStringLiteral("A valid access token is required."));
    }
    return account;
}

QJsonObject serverDetails(const VpnContext &context, const LocationSeed &location, const Device &device,
                          const Key &presharedKey) {
    const QString server = fromUtf8(context.serverAddress);
    // The plain resolver is the server's IPv6 tunnel address where it has one, so that the
    // client's DNS choice shows in the resolver its tunnel uses.
    const QString plainResolver = context.prefix6 ? fromUtf8(context.prefix6->host(1)) : server;
    // A server set for this location takes precedence, and the endpoint and key from the command
    // line apply otherwise. Endpoint and key come as a pair, so they cannot be mixed from two
    // servers.
    const LocationServer peerServer =
        context.state.locationServer(location.locName)
            .value_or(LocationServer{context.options.wgEndpoint, context.options.wgPublicKey});
    // No "PrivateKey": the key pair is the client's own, and the client fills in its local key.
    const QJsonObject interface {
        {QStringLiteral("Address"), context.tunnelAddresses(device.tunnelAddress).join(QStringLiteral(", "))},
            {QStringLiteral("dns"), QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("VelmorVPN DNS")},
                                                           {QStringLiteral("ip"), server}}}},
            {QStringLiteral("dns_standard"),
             QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("Lab resolver")},
                                    {QStringLiteral("ip"), plainResolver}}}},
    };
    const QJsonObject peer{
        {QStringLiteral("PublicKey"), fromUtf8(peerServer.publicKey)},
        {QStringLiteral("AllowedIPs"), kClientAllowedIps},
        {QStringLiteral("Endpoint"), fromUtf8(peerServer.endpoint)},
        {QStringLiteral("PresharedKey"), presharedKey.toBase64()},
    };
    return QJsonObject{
        {QStringLiteral("peer_id"), static_cast<qint64>(device.id)},
        {QStringLiteral("Interface"), interface},
        {QStringLiteral("Peer"), peer},
    };
}

// Runs in a fixed order: check the account and the body, find the device, pick its address and
// key, change the engine, store the device, answer. Everything up to the engine call can fail
// without leaving a trace. A repeated request for a known device is an update and gives 200, a
// first one gives 201.
void provisionPeer(VpnContext &context, const httplib::Request &req, httplib::Response &res) {
    const auto account = requireAccount(context, req, res);
    if (!account) {
        return;
    }
    QJsonParseError parseError{};
    const auto document = QJsonDocument::fromJson(QByteArray::fromStdString(req.body), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        replyProblem(res, 400, QStringLiteral("Bad Request"),
                     QStringLiteral("The request body must be a JSON object."));
        return;
    }
    const QJsonObject body = document.object();
    const auto invalid = [&res](const char *field, const QString &code, const QString &message) {
        replyProblem(res, 422, QStringLiteral("Unprocessable Entity"), message, code,
                     QJsonObject{{QStringLiteral("errors"), fieldError(QLatin1String(field), message)}});
    };

    const QJsonValue keyValue = body.value(QStringLiteral("public_key"));
    // A value that is not a string is treated like a malformed key, so both get the same 422
    // answer.
    const auto publicKey = keyValue.isString() ? Key::fromBase64(keyValue.toString()) : std::nullopt;
    if (!publicKey) {
        invalid("public_key", QStringLiteral("INVALID_PUBLIC_KEY"),
                QStringLiteral("public_key must be a base64 WireGuard public key (32 bytes)."));
        return;
    }
    // Ids are stored and looked up in lower case, so a GUID sent in capitals finds the same
    // device. removeDevice lowers its path segment in the same way.
    const QString uuid = textField(body, "device_uuid").toLower();
    if (!isDeviceId(uuid)) {
        invalid("device_uuid", QStringLiteral("INVALID_DEVICE_UUID"),
                QStringLiteral("device_uuid is not a device id."));
        return;
    }
    const QString previous = textField(body, "previous_device_uuid").toLower();
    if (!previous.isEmpty() && !isDeviceId(previous)) {
        invalid("previous_device_uuid", QStringLiteral("INVALID_DEVICE_UUID"),
                QStringLiteral("previous_device_uuid is not a device id."));
        return;
    }
    const auto name = cleanText(textField(body, "device_name"), kMaxDeviceNameLength);
    const auto type = cleanText(textField(body, "device_type"), kMaxDeviceTypeLength);
    if (!name || !type) {
        // When both fields are bad only the name is reported, since an error answer carries a
        // single field.
        invalid(name ? "device_type" : "device_name", QStringLiteral("INVALID_DEVICE"),
                QStringLiteral("The device's name or type is too long or holds control characters."));
        return;
    }
    const QString slug = textField(body, "location_slug");
    const auto location = context.location(slug);
    if (!location) {
        replyProblem(res, 404, QStringLiteral("Not Found"), QStringLiteral("No such location."),
                     QStringLiteral("LOCATION_NOT_FOUND"));
        return;
    }

    // The mark is set before waiting for the provisioning mutex, so a duplicate sees it even while
    // the first request is still waiting. The destructor clears it on every return path, after the
    // mutex below has been released.
    InFlight inFlight(context, *account, toUtf8(uuid));
    if (!inFlight.acquired()) {
        res.set_header("Retry-After", "1");
        replyProblem(res, 409, QStringLiteral("Conflict"),
                     QStringLiteral("Provisioning for this device is already in progress."),
                     QStringLiteral("PROVISIONING_BUSY"));
        return;
    }

    // Held to the end of the function: the lookups, the choice of an address, the engine change
    // and the store must not interleave with another provisioning or removal.
    std::lock_guard step(context.provisioning);
    // The current id is tried first and the previous one only if that finds nothing. Both lookups
    // are limited to this account, so a previous id cannot take over a device of another account.
    auto existing = context.state.deviceByUuid(*account, toUtf8(uuid));
    if (!existing && !previous.isEmpty()) {
        // The client replaced its device id: the old device (and its address) carries on.
        existing = context.state.deviceByUuid(*account, toUtf8(previous));
    }
    // The key is encoded afresh from its bytes, so that the comparison with stored keys uses one
    // spelling.
    const std::string keyText = toUtf8(publicKey->toBase64());
    // A key may stay with its own device but not move to another, because WireGuard identifies a
    // peer by its public key. A second device with the same key would take over the first one's
    // peer and its addresses.
    if (const auto holder = context.state.deviceByPublicKey(keyText);
        holder && (!existing || holder->id != existing->id)) {
        replyProblem(res, 409, QStringLiteral("Conflict"), QStringLiteral("This public key belongs to another device."),
                     QStringLiteral("PUBLIC_KEY_IN_USE"));
        return;
    }
    // A further device is refused as the client expects.
    const int limit = context.state.deviceLimit();
    // Only a new device is counted against the limit. With a limit of 3 and three devices stored,
    // 3 >= 3 refuses a fourth, while each of the three can still be provisioned again.
    if (!existing && context.state.devices(*account).size() >= static_cast<std::size_t>(limit)) {
        replyProblem(
            res, 409, QStringLiteral("Conflict"),
            QStringLiteral("You have reached the limit of %1 devices.").arg(limit),
            QStringLiteral("DEVICE_LIMIT_EXCEEDED"),
            QJsonObject{{QStringLiteral("message"),
                         QStringLiteral("You have reached the limit of %1 devices. Remove a device to add this one.")
                             .arg(limit)}});
        return;
    }
    // A known device keeps its tunnel address whatever location or key it asks for now. Only a new
    // one draws from the pool.
    const auto address = existing ? std::optional<std::string>(existing->tunnelAddress) : context.freeAddress();
    if (!address) {
        replyProblem(res, 500, QStringLiteral("Internal Server Error"), QStringLiteral("No tunnel address is free."),
                     QStringLiteral("ADDRESS_POOL_EXHAUSTED"));
        return;
    }
    const Key presharedKey = context.presharedKeyFor(existing ? std::optional<DeviceId>(existing->id) : std::nullopt);

    // One request: a changed key drops the old peer in the same step the new one comes in.
    wireguard::DeviceChange change;
    // If the key is unchanged, the peer must not be removed: the entry below updates it in place.
    if (existing && existing->publicKey != keyText) {
        if (const auto oldKey = Key::fromBase64(fromUtf8(existing->publicKey))) {
            wireguard::PeerChange old{*oldKey};
            old.remove = true;
            change.peers.push_back(old);
        }
    }
    wireguard::PeerChange peer{*publicKey};
    peer.presharedKey = presharedKey;
    // Replaces the peer's list of allowed addresses and does not add to it, so no address from an
    // earlier provisioning remains valid for this peer.
    peer.replaceAllowedIps = true;
    peer.allowedIps = context.tunnelAddresses(*address);
    change.peers.push_back(peer);
    try {
        context.engine->set(change);
    } catch (const std::exception &error) {
        // A new device has no id before it is stored, so the log shows 0 for it.
        logEngineFailure("adding the peer", existing ? existing->id : 0, error);
        replyProblem(res, 500, QStringLiteral("Internal Server Error"),
                     QStringLiteral("The WireGuard server could not be configured."),
                     QStringLiteral("PEER_CONFIGURATION_FAILED"));
        return;
    }

    // Starts from the stored device, so fields not set below, above all the id, carry over. The
    // uuid is overwritten, which completes the change from a previous id to the current one.
    Device device = existing.value_or(Device{});
    device.account = *account;
    device.uuid = toUtf8(uuid);
    // An empty name or type leaves the stored one in place, so a client that omits it does not
    // wipe it. A new device has nothing to keep and takes the empty text.
    if (!name->isEmpty() || !existing) {
        device.name = toUtf8(*name);
    }
    if (!type->isEmpty() || !existing) {
        device.type = toUtf8(*type);
    }
    device.publicKey = keyText;
    device.tunnelAddress = *address;
    device.locationSlug = toUtf8(slug);
    // The returned device replaces the local copy, because its id is needed below as the map key
    // and as the peer_id of the answer.
    device = context.state.putDevice(device);
    // The session that provisioned the device is that device's sign-in: removing the device ends it.
    context.state.bindSessionToDevice(authorizationOf(req), device.uuid);
    {
        // A short lock inside the provisioning one. Code that holds this mutex must not then wait
        // for provisioning, or the two could block each other.
        std::lock_guard lock(context.mutex);
        context.presharedKeys.insert_or_assign(device.id, presharedKey);
    }
    replyJson(res, existing ? 200 : 201, serverDetails(context, *location, device, presharedKey));
}

// The date of last use is the day, in UTC, on which the record was last updated. It is not taken
// from tunnel traffic.
QJsonObject deviceJson(const Device &device) {
    return QJsonObject{
        {QStringLiteral("device_uuid"), fromUtf8(device.uuid)},
        {QStringLiteral("device_name"), fromUtf8(device.name)},
        {QStringLiteral("device_type"), fromUtf8(device.type)},
        {QStringLiteral("peer_id"), static_cast<qint64>(device.id)},
        // One WireGuard server in the lab, so one peer per device.
        {QStringLiteral("peer_count"), 1},
        {QStringLiteral("location_slug"), fromUtf8(device.locationSlug)},
        {QStringLiteral("last_used_on"),
         QDateTime::fromMSecsSinceEpoch(device.updatedAtMs, Qt::UTC).date().toString(Qt::ISODate)},
    };
}

// Reads without the provisioning mutex, so a list can be fetched while a provisioning waits for
// the engine. The limit is sent along with the count, so the client can tell whether another
// device fits.
void listDevices(VpnContext &context, const httplib::Request &req, httplib::Response &res) {
    const auto account = requireAccount(context, req, res);
    if (!account) {
        return;
    }
    QJsonArray devices;
    for (const auto &device : context.state.devices(*account)) {
        devices.append(deviceJson(device));
    }
    replyJson(res, 200,
              QJsonObject{{QStringLiteral("devices"), devices},
                          {QStringLiteral("count"), devices.size()},
                          {QStringLiteral("limit"), context.state.deviceLimit()}});
}

void removeDevice(VpnContext &context, const httplib::Request &req, httplib::Response &res) {
    const auto account = requireAccount(context, req, res);
    if (!account) {
        return;
    }
    // The first capture group of the route's pattern, the path segment after "/devices/".
    const std::string uuid = toUtf8(fromUtf8(req.matches[1].str()).toLower());
    std::lock_guard step(context.provisioning);
    // The lookup is bound to the account, so the id of someone else's device gives the same 404 as
    // one that does not exist.
    const auto device = context.state.deviceByUuid(*account, uuid);
    if (!device) {
        replyProblem(res, 404, QStringLiteral("Not Found"), QStringLiteral("No such device."),
                     QStringLiteral("DEVICE_NOT_FOUND"));
        return;
    }
    // The peer goes first: a device must not disappear from the list while its peer still works.
    try {
        context.removePeer(device->publicKey);
    } catch (const std::exception &error) {
        logEngineFailure("removing the peer", device->id, error);
        replyProblem(res, 500, QStringLiteral("Internal Server Error"),
                     QStringLiteral("The WireGuard server could not be configured."),
                     QStringLiteral("PEER_CONFIGURATION_FAILED"));
        return;
    }
    // Reached only once the engine has dropped the peer. After a failure above the device is still
    // listed, so the client can try the removal again.
    context.state.removeDevice(*account, device->id, authorizationOf(req));
    replyJson(res, 200,
              QJsonObject{{QStringLiteral("removed"), true}, {QStringLiteral("device_uuid"), fromUtf8(uuid)}});
}

// The peers are removed one by one, and the devices are deleted together at the end. If one peer
// fails, the request ends before any device is deleted; a repeated call goes through the whole
// list again, which works because removing an absent peer does no harm.
void removeAllDevices(VpnContext &context, const httplib::Request &req, httplib::Response &res) {
    const auto account = requireAccount(context, req, res);
    if (!account) {
        return;
    }
    std::lock_guard step(context.provisioning);
    for (const auto &device : context.state.devices(*account)) {
        try {
            context.removePeer(device.publicKey);
        } catch (const std::exception &error) {
            logEngineFailure("removing the peer", device.id, error);
            replyProblem(res, 500, QStringLiteral("Internal Server Error"),
                         QStringLiteral("The WireGuard server could not be configured."),
                         QStringLiteral("PEER_CONFIGURATION_FAILED"));
            return;
        }
    }
    const auto removed = context.state.removeAllDevices(*account, authorizationOf(req));
    replyJson(res, 200, QJsonObject{{QStringLiteral("peers_deactivated"), static_cast<qint64>(removed)}});
}

void versionedServers(VpnContext &context, const httplib::Request &req, httplib::Response &res) {
    if (!requireAccount(context, req, res)) {
        return;
    }
    QJsonArray servers;
    const auto &locations = context.state.locations();
    for (std::size_t i = 0; i < locations.size(); ++i) {
        const auto &location = locations[i];
        // A location without a host name of its own shows the host of the command line's endpoint.
        // Cutting at the last colon keeps an IPv6 host whole: "[fd00::1]:51820" gives "[fd00::1]".
        const std::string host = location.hostName.empty()
                                     ? context.options.wgEndpoint.substr(0, context.options.wgEndpoint.rfind(':'))
                                     : location.hostName;
        // The id is the position in the list plus one, so it stays the same only as long as the
        // order of the locations does.
        servers.append(QJsonObject{
            {QStringLiteral("id"), static_cast<qint64>(i + 1)},
            {QStringLiteral("region"), QJsonObject{{QStringLiteral("code"), fromUtf8(location.regionCode)},
                                                   {QStringLiteral("country"), fromUtf8(location.country)},
                                                   {QStringLiteral("country_code"), fromUtf8(location.countryCode)}}},
            {QStringLiteral("city"), cityOf(location)},
            {QStringLiteral("endpoint"), fromUtf8(host + ":" + context.endpointPort)},
            {QStringLiteral("dns"), fromUtf8(context.serverAddress)},
            {QStringLiteral("mtu_hint"), 1280},
            {QStringLiteral("ipv6_capable"), false},
            {QStringLiteral("load_percentage"), loadOf(i)},
        });
    }
    replyJson(res, 200, QJsonObject{{QStringLiteral("servers"), servers}, {QStringLiteral("count"), servers.size()}});
}

// The same locations for the older endpoint, in another shape: the answer is a bare array, and a
// missing sign-in is reported through replyError in place of the problem format of the versioned
// routes.
void olderServers(VpnContext &context, const httplib::Request &req, httplib::Response &res) {
    if (!context.state.accountForBearer(authorizationOf(req))) {
        replyError(res, 401, QStringLiteral("Unauthenticated."));
        return;
    }
    QJsonArray list;
    const auto &locations = context.state.locations();
    for (std::size_t i = 0; i < locations.size(); ++i) {
        const auto &location = locations[i];
        // The keys the client's reader tries first, with coordinates as texts as it writes them.
        list.append(QJsonObject{
            {QStringLiteral("locname"), fromUtf8(location.locName)},
            {QStringLiteral("loclabel"), fromUtf8(location.locLabel)},
            {QStringLiteral("loclng"), shortestNumber(location.lng)},
            {QStringLiteral("loclat"), shortestNumber(location.lat)},
            {QStringLiteral("hostname"), fromUtf8(location.hostName)},
            {QStringLiteral("icon"), fromUtf8(location.countryCode).toLower()},
            {QStringLiteral("load_percentage"), loadOf(i)},
            {QStringLiteral("protocol"), QStringLiteral("wireguard")},
            {QStringLiteral("region_code"), fromUtf8(location.regionCode)},
            {QStringLiteral("country"), fromUtf8(location.country)},
            {QStringLiteral("country_code"), fromUtf8(location.countryCode)},
        });
    }
    replyJson(res, 200, list);
}

// Needs no sign-in, and neither do the pins, so a client can read both before it has a token.
void securityPolicy(VpnContext &context, const httplib::Request &, httplib::Response &res) {
    replyJson(
        res, 200,
        QJsonObject{
            {QStringLiteral("version"), QStringLiteral("lab-1")},
            {QStringLiteral("updated_at"), context.policyUpdatedAt},
            // Pinning with no pins would make the client refuse to start.
            {QStringLiteral("tls_pinning_enabled"), !context.pins.empty()},
            {QStringLiteral("min_app_version"), QJsonObject{{QStringLiteral("android"), QStringLiteral("0.0.0")},
                                                            {QStringLiteral("ios"), QStringLiteral("0.0.0")},
                                                            {QStringLiteral("web"), QStringLiteral("0.0.0")}}},
            {QStringLiteral("rate_limits"), QJsonObject{{QStringLiteral("vpn_config"), QStringLiteral("10/min")},
                                                        {QStringLiteral("api_default"), QStringLiteral("100/min")}}},
        });
}

// The host the client asked for, without a port; empty when the header is not a host name.
QString requestedHost(const httplib::Request &req) {
    std::string host = req.get_header_value("Host");
    // Cuts off a port, so "api.example.com:8443" gives "api.example.com". A bracketed IPv6 host is
    // left whole and then refused by the character check, since the brackets are not in its list.
    if (const auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) {
        host.resize(colon);
    }
    // 253 characters is the longest a DNS name can be in text form.
    if (host.empty() || host.size() > 253 ||
        host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
            std::string::npos) {
        return {};
    }
    return fromUtf8(host).toLower();
}

void certificatePins(VpnContext &context, const httplib::Request &req, httplib::Response &res) {
    // The lab maps every build host to this one server, so the host the client asked for is the
    // one whose pins it needs.
    QJsonObject hosts;
    const QString host = requestedHost(req);
    // With no usable host or no pins the answer is still a 200, with an empty "pins" object.
    if (!host.isEmpty() && !context.pins.empty()) {
        QJsonArray pins;
        for (const auto &pin : context.pins) {
            pins.append(pin);
        }
        hosts.insert(host, QJsonObject{{QStringLiteral("pins"), pins},
                                       {QStringLiteral("include_subdomains"), true},
                                       {QStringLiteral("enforce"), true}});
    }
    replyJson(res, 200,
              QJsonObject{{QStringLiteral("pins"), hosts}, {QStringLiteral("updated_at"), context.policyUpdatedAt}});
}

// Whether the caller's address is a tunnel address, i.e. its traffic came through the VPN.
bool inTunnel(const VpnContext &context, const std::string &address) {
    // A caller that is not IPv4 is never counted as tunnelled here, even if it has an address from
    // the IPv6 prefix.
    const auto parsed = parseIpv4(address);
    return parsed && context.subnet.contains(*parsed);
}

void egressCheck(VpnContext &context, const httplib::Request &req, httplib::Response &res) {
    const std::string caller = callerAddress(req);
    const bool egress = inTunnel(context, caller);
    // A tunnelled caller is told the configured egress address, any other caller its own, so the
    // answer looks as it would with a real exit server.
    QJsonObject body{{QStringLiteral("velmorvpn_egress"), egress},
                     {QStringLiteral("ip"), fromUtf8(egress ? context.options.egressIp : caller)}};
    if (egress) {
        // Adds the location that the caller's device was provisioned for. If no device has this
        // address, or its location is no longer listed, the answer goes out without the label.
        for (const auto &device : context.state.allDevices()) {
            if (device.tunnelAddress != caller) {
                continue;
            }
            if (const auto location = context.location(fromUtf8(device.locationSlug))) {
                body.insert(QStringLiteral("label"), fromUtf8(location->locLabel));
                body.insert(QStringLiteral("loc_name"), fromUtf8(location->locName));
            }
            // freeAddress gives each address to one device only, so the search can end at the
            // first match.
            break;
        }
    }
    replyJson(res, 200, body);
}

// Does all checks and derivations before a route is registered. Every bad option is thrown as
// std::invalid_argument, which main prints with the usage text and turns into exit code 2.
std::shared_ptr<VpnContext> makeContext(BackendState &state, const VpnOptions &options,
                                        std::shared_ptr<wireguard::UapiConnection> engine) {
    if (!engine) {
        throw std::invalid_argument("no WireGuard engine");
    }
    auto context = std::make_shared<VpnContext>(state, options, std::move(engine));
    context->subnet = parseSubnet(options.tunnelSubnet);
    context->serverAddress = formatIpv4(context->subnet.server());
    if (!options.tunnelPrefix6.empty()) {
        context->prefix6 = parsePrefix6(options.tunnelPrefix6);
    }
    if (!wireguard::isValidBase64Key(fromUtf8(options.wgPublicKey))) {
        throw std::invalid_argument("--wg-public-key must be a base64 WireGuard key (32 bytes)");
    }
    if (!isHostPort(options.wgEndpoint)) {
        throw std::invalid_argument("--wg-endpoint must be HOST:PORT with a port from 1 to 65535");
    }
    // isHostPort has just confirmed that a port follows the last colon, so the cut cannot come out
    // empty.
    context->endpointPort = options.wgEndpoint.substr(options.wgEndpoint.rfind(':') + 1);
    if (!isIpAddress(options.egressIp)) {
        throw std::invalid_argument("--egress-ip must be an IP address");
    }
    for (const auto &pin : options.pins) {
        QString text = fromUtf8(pin);
        // Takes pins with or without the 7-character "sha256/" prefix and stores them all with it,
        // so the pins endpoint sends one form.
        if (text.startsWith(QStringLiteral("sha256/"))) {
            text = text.mid(7);
        }
        // A SHA-256 digest is 32 bytes, so a pin has the shape of a WireGuard key.
        if (!wireguard::isValidBase64Key(text)) {
            throw std::invalid_argument("--pins takes base64 SHA-256 digests of a public key (44 characters each)");
        }
        context->pins.push_back(QStringLiteral("sha256/") + text);
    }
    // Fixed once at registration, so the policy and the pins report the same time for as long as
    // the server runs.
    context->policyUpdatedAt = isoUtc(state.nowMs());
    return context;
}

} // namespace

void registerVpnRoutes(httplib::Server &server, BackendState &state, const VpnOptions &options,
                       std::shared_ptr<wireguard::UapiConnection> engine) {
    auto context = makeContext(state, options, std::move(engine));
    using Handler = void (*)(VpnContext &, const httplib::Request &, httplib::Response &);
    // Each handler keeps its own shared_ptr copy, so the context lives as long as the server holds
    // a route. The handlers stay plain functions that take the context as a parameter.
    const auto bind = [context](Handler handler) {
        return [context, handler](const httplib::Request &req, httplib::Response &res) { handler(*context, req, res); };
    };
    server.Post(apiPath("/v1/vpn/provision-peer"), bind(provisionPeer));
    server.Get(apiPath("/v1/vpn/devices"), bind(listDevices));
    server.Delete(apiPath("/v1/vpn/devices"), bind(removeAllDevices));
    // httplib matches a pattern against the whole path, so the route for all devices above does
    // not also catch a request for a single one.
    server.Delete(apiPath("/v1/vpn/devices/([^/]+)"), bind(removeDevice));
    server.Get(apiPath("/v1/vpn/servers"), bind(versionedServers));
    server.Get(apiPath("/authentication/locations-new"), bind(olderServers));
    server.Get(apiPath("/v1/security/policy"), bind(securityPolicy));
    server.Get(apiPath("/v1/security/cert-pins"), bind(certificatePins));
    server.Get(apiPath("/v1/utils/egress-check"), bind(egressCheck));

    // Devices may also leave by other roads (an account's removal); their peers go with them.
    // Removing a peer twice is harmless, so the routes above may remove it first themselves.
    std::weak_ptr<VpnContext> weak = context;
    // The weak pointer keeps the state from prolonging the context's life beyond the server's.
    // Once the context is gone the callback does nothing. It takes no provisioning lock, so it can
    // also run while a removal route holds that mutex.
    state.setDeviceRemovedCallback([weak](const Device &device) {
        const auto context = weak.lock();
        if (!context) {
            return;
        }
        try {
            // The device is already leaving the state, so an engine failure cannot be refused to
            // anyone. It is logged, and the preshared key is erased all the same.
            context->removePeer(device.publicKey);
        } catch (const std::exception &error) {
            logEngineFailure("removing the peer", device.id, error);
        }
        // Taken after the engine call, so that a slow engine does not hold up other requests that
        // need this mutex.
        std::lock_guard lock(context->mutex);
        context->presharedKeys.erase(device.id);
    });
}

// The entry for normal operation: it talks to the engine of the named interface. The other
// overload does all the rest, so tests with an engine of their own use the same routes.
void registerVpnRoutes(httplib::Server &server, BackendState &state, const VpnOptions &options) {
    registerVpnRoutes(server, state, options, std::make_shared<wireguard::UapiClient>(fromUtf8(options.wgInterface)));
}

// Parses and checks its options itself, because it is also used on the plain listener, where no
// VpnContext exists. Bad values throw std::invalid_argument as in makeContext.
void registerEgressRoutes(httplib::Server &server, const VpnOptions &options) {
    const Subnet subnet = parseSubnet(options.tunnelSubnet);
    if (!isIpAddress(options.egressIp)) {
        throw std::invalid_argument("--egress-ip must be an IP address");
    }
    // A tunnelled caller appears to the world with the server's egress address.
    const auto apparent = [subnet, egressIp = options.egressIp](const httplib::Request &req) {
        const std::string caller = callerAddress(req);
        const auto parsed = parseIpv4(caller);
        return parsed && subnet.contains(*parsed) ? egressIp : caller;
    };
    const auto plainIp = [apparent](const httplib::Request &req, httplib::Response &res) {
        res.set_content(apparent(req), "text/plain");
    };
    // Two of the client's what-is-my-IP services answer at the root path, two at /ip.
    server.Get("/", plainIp);
    server.Get("/ip", plainIp);
    server.Get("/json", [apparent](const httplib::Request &req, httplib::Response &res) {
        replyJson(res, 200, QJsonObject{{QStringLiteral("ip"), fromUtf8(apparent(req))}});
    });
    // The status is the whole answer: a captive portal would put its own page or a redirect here,
    // and a client takes an empty 204 as a sign that the network is open.
    server.Get("/generate_204", [](const httplib::Request &, httplib::Response &res) { res.status = 204; });
}

} // namespace velmor::local_backend
