// The VPN routes over real HTTP on 127.0.0.1, with the WireGuard engine replaced by an in-memory
// one (no root needed).

#include "backend_fixture.h"
#include "backend_state.h"
#include "routes.h"

#include "wireguard_engine/uapi.h"

#include <httplib.h>

#include <QDate>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmor::local_backend {
namespace {

using namespace std::chrono_literals;
using wireguard::Key;

const std::string kServerKey = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
const std::string kApi = kApiBase;

// Test keys told apart by one number: clientKey(1) is 0x42 followed by bytes of 0x01, in base64.
// The cast keeps the low eight bits of `n`, so 1 and 257 would give the same key; the tests stay
// between 1 and 31.
std::string clientKey(int n) {
    Key::Bytes bytes{};
    bytes.fill(static_cast<std::uint8_t>(n));
    bytes[0] = 0x42;
    return Key(bytes).toBase64().toStdString();
}

// wireguard-go as far as the routes can see it: the peers, applied as the engine applies a set.
class FakeEngine : public wireguard::UapiConnection {
public:
    wireguard::UapiDevice get() override {
        std::lock_guard lock(mutex_);
        wireguard::UapiDevice device;
        for (const auto &[key, peer] : peers_) {
            device.peers.push_back(peer);
        }
        return device;
    }

    // Can run on a server thread while the test thread flips the switches, hence the lock. The
    // order matters: encode the change, count the call, wait if held, fail if told to, and only
    // then touch peers_. A set that is told to fail thus changes no peer, yet setCalls() counts
    // it.
    void set(const wireguard::DeviceChange &change) override {
        wireguard::buildSetRequest(change); // what the real client would send must be sendable
        std::unique_lock lock(mutex_);
        ++setCalls_;
        // wait() gives up the mutex, so peers() and the switches stay usable while a set is parked
        // here. heldSets_ goes up before the notification and is not lowered again, so
        // waitUntilHeld() succeeds even if the set arrived first.
        if (holdSets_) {
            ++heldSets_;
            held_.notify_all();
            held_.wait(lock, [this] { return !holdSets_; });
        }
        if (failSets_) {
            throw wireguard::UapiError(wireguard::UapiError::Kind::transport, "UAPI connect: No such file or directory",
                                       2);
        }
        for (const auto &peer : change.peers) {
            const std::string key = peer.publicKey.toBase64().toStdString();
            if (peer.remove) {
                peers_.erase(key);
                continue;
            }
            auto &stored = peers_.try_emplace(key, wireguard::UapiPeer{peer.publicKey}).first->second;
            if (peer.presharedKey) {
                stored.presharedKey = peer.presharedKey;
            }
            if (peer.replaceAllowedIps) {
                stored.allowedIps.clear();
            }
            stored.allowedIps.append(peer.allowedIps);
        }
    }

    std::map<std::string, wireguard::UapiPeer> peers() const {
        std::lock_guard lock(mutex_);
        return peers_;
    }
    int setCalls() const {
        std::lock_guard lock(mutex_);
        return setCalls_;
    }
    void failSets(bool fail) {
        std::lock_guard lock(mutex_);
        failSets_ = fail;
    }
    void holdSets() {
        std::lock_guard lock(mutex_);
        holdSets_ = true;
    }
    bool waitUntilHeld() {
        std::unique_lock lock(mutex_);
        return held_.wait_for(lock, 5s, [this] { return heldSets_ > 0; });
    }
    void releaseSets() {
        {
            // The flag changes under the lock so that a set which has just checked it and is about
            // to sleep can't miss the wake-up. Calling this again, or with nothing held, changes
            // nothing.
            std::lock_guard lock(mutex_);
            holdSets_ = false;
        }
        held_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable held_;
    std::map<std::string, wireguard::UapiPeer> peers_;
    int setCalls_ = 0;
    int heldSets_ = 0;
    bool failSets_ = false;
    bool holdSets_ = false;
};

// The first location has a city in its label and a host of its own, the second has neither, which
// exercises the fallbacks. Order counts: the tests read the lists by position and expect id 1 for
// the first.
Seed labSeed() {
    Seed seed;
    seed.accounts = {
        {"alice@velmorvpn.example", "alice-password-1", "Alice", "Lab", "Active"},
        {"bob@velmorvpn.example", "bob-password-1", "Bob", "Lab", "Active"},
    };
    seed.locations = {
        {"wgde01", "Germany - Frankfurt", "Germany", "DE", "de-frankfurt", "de1.velmorvpn.example", 50.11, 8.68},
        {"wguk01", "United Kingdom", "United Kingdom", "GB", "uk-london", "", 51.51, -0.13},
    };
    return seed;
}

VpnOptions labOptions() {
    VpnOptions options;
    options.wgInterface = "wglabtest0";
    options.wgEndpoint = "vpn.velmorvpn.example:51820";
    options.wgPublicKey = kServerKey;
    options.tunnelSubnet = "10.66.0.0/24";
    options.egressIp = "10.77.1.2";
    options.pins = {"n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg="};
    return options;
}

// No answer, text that is not JSON and a JSON array all become an empty object. Lookups in it give
// undefined values, so a failed request shows up as failed expectations rather than as a
// dereferenced empty result.
QJsonObject objectOf(const httplib::Result &result) {
    return result ? QJsonDocument::fromJson(QByteArray::fromStdString(result->body)).object() : QJsonObject();
}

// The routes on a real listener; requests go through httplib's client like any other caller's.
class Backend {
public:
    // Routes are registered before the server is handed to RunningServer, so they are in place for
    // the first request. `state` is taken by reference and has to outlive this object.
    Backend(BackendState &state, const VpnOptions &options, std::shared_ptr<wireguard::UapiConnection> engine) {
        // A client that gave up must not take the test process down with it.
        std::signal(SIGPIPE, SIG_IGN);
        auto server = std::make_unique<httplib::Server>();
        registerVpnRoutes(*server, state, options, std::move(engine));
        registerEgressRoutes(*server, options);
        running_ = std::make_unique<testing::RunningServer>(std::move(server));
    }

    int port() const { return running_->port(); }
    // Each call makes a client of its own, so requests from two threads don't share a connection.
    // The read timeout of 10 s turns a stuck route into an empty result.
    std::unique_ptr<httplib::Client> client() const {
        auto client = std::make_unique<httplib::Client>("127.0.0.1", port());
        client->set_read_timeout(10, 0);
        return client;
    }

private:
    std::unique_ptr<testing::RunningServer> running_;
};

class VpnRoutesTest : public ::testing::Test {
protected:
    // Signing in goes straight to the state, without a server, so the test body can still change
    // options_. These two sessions count too when a test looks at an account's sessions.
    VpnRoutesTest() : state_(labSeed()) {
        alice_ = tokenOf("alice@velmorvpn.example", "alice-password-1");
        bob_ = tokenOf("bob@velmorvpn.example", "bob-password-1");
    }

    std::string tokenOf(const std::string &email, const std::string &password) {
        auto result = state_.signIn(email, password, false);
        EXPECT_TRUE(result.session.has_value()) << email;
        return result.session ? "Bearer " + result.session->accessToken : std::string();
    }

    // The server starts on the first call, with options_ as they are then; a test that changes
    // them does so before its first request. No lock guards the creation, so a test that uses
    // threads calls this once beforehand.
    Backend &backend() {
        if (!backend_) {
            backend_ = std::make_unique<Backend>(state_, options_, engine_);
        }
        return *backend_;
    }

    httplib::Result provision(const std::string &token, QJsonObject body) {
        return backend().client()->Post(kApi + "/v1/vpn/provision-peer", {{"Authorization", token}},
                                        QJsonDocument(body).toJson().toStdString(), "application/json");
    }

    static QJsonObject request(const std::string &key, const QString &uuid, const QString &slug = "de-frankfurt") {
        return QJsonObject{{"location_slug", slug},
                           {"device_uuid", uuid},
                           {"device_name", "Lab laptop"},
                           {"device_type", "desktop"},
                           {"public_key", QString::fromStdString(key)}};
    }

    // Without a token the header is left out altogether, unlike in provision() and remove(), which
    // send it even when empty.
    httplib::Result get(const std::string &path, const std::string &token = {}) {
        httplib::Headers headers;
        if (!token.empty()) {
            headers.emplace("Authorization", token);
        }
        return backend().client()->Get(path, headers);
    }

    httplib::Result remove(const std::string &path, const std::string &token) {
        return backend().client()->Delete(path, {{"Authorization", token}});
    }

    // The marker tells a peer that is gone from one that exists with no allowed IPs, which an
    // empty list would not.
    QStringList allowedIpsOf(const std::string &key) const {
        const auto peers = engine_->peers();
        const auto it = peers.find(key);
        return it == peers.end() ? QStringList{QStringLiteral("<no peer>")} : it->second.allowedIps;
    }

    // Members are destroyed in reverse order, so backend_ goes before the state, options and
    // engine that its routes were registered with. Keep it below them.
    BackendState state_;
    VpnOptions options_ = labOptions();
    std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
    std::unique_ptr<Backend> backend_;
    std::string alice_;
    std::string bob_;
};

TEST_F(VpnRoutesTest, ProvisioningAddsThePeerAndAnswersWhatTheClientBuildsItsTunnelFrom) {
    const auto result = provision(alice_, request(clientKey(1), "3F2C-UUID-1"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 201);
    const QJsonObject body = objectOf(result);

    EXPECT_TRUE(body.value("peer_id").isDouble());
    const QJsonObject interface = body.value("Interface").toObject();
    const QJsonObject peer = body.value("Peer").toObject();
    EXPECT_EQ(interface.value("Address").toString(), "10.66.0.2/32"); // .1 is the server
    // The client fills in its own private key; the backend never has it.
    EXPECT_FALSE(interface.contains("PrivateKey"));
    EXPECT_FALSE(interface.contains("ListenPort"));
    ASSERT_EQ(interface.value("dns").toArray().size(), 1);
    EXPECT_EQ(interface.value("dns").toArray().at(0).toObject().value("ip").toString(), "10.66.0.1");
    EXPECT_FALSE(interface.value("dns_standard").toArray().at(0).toObject().value("ip").toString().isEmpty());
    EXPECT_EQ(peer.value("PublicKey").toString().toStdString(), kServerKey);
    EXPECT_EQ(peer.value("Endpoint").toString(), "vpn.velmorvpn.example:51820");
    EXPECT_EQ(peer.value("AllowedIPs").toString(), "0.0.0.0/0, ::/0");

    // The engine holds the client's key with exactly its address and the same preshared key.
    const auto peers = engine_->peers();
    ASSERT_EQ(peers.size(), 1u);
    const auto &configured = peers.begin()->second;
    EXPECT_EQ(configured.publicKey.toBase64().toStdString(), clientKey(1));
    EXPECT_EQ(configured.allowedIps, QStringList{"10.66.0.2/32"});
    ASSERT_TRUE(configured.presharedKey.has_value());
    EXPECT_EQ(configured.presharedKey->toBase64(), peer.value("PresharedKey").toString());

    const auto devices = state_.allDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].uuid, "3f2c-uuid-1"); // the client compares ids in lower case
    EXPECT_EQ(devices[0].tunnelAddress, "10.66.0.2");
    EXPECT_EQ(body.value("peer_id").toInteger(), devices[0].id);
}

TEST_F(VpnRoutesTest, WithAnIpv6PrefixEachDeviceHasItsHostNumberInBothFamilies) {
    options_.tunnelPrefix6 = "fd66::/64";
    for (const auto &[key, uuid, address] : {std::tuple{clientKey(1), "laptop", "10.66.0.2/32, fd66::2/128"},
                                             std::tuple{clientKey(2), "desktop", "10.66.0.3/32, fd66::3/128"}}) {
        SCOPED_TRACE(uuid);
        const QJsonObject body = objectOf(provision(alice_, request(key, QString::fromLatin1(uuid))));
        EXPECT_EQ(body.value("Interface").toObject().value("Address").toString(), QString::fromLatin1(address));
        EXPECT_EQ(allowedIpsOf(key), QString::fromLatin1(address).split(QStringLiteral(", ")));
        // The filtering and the plain resolver differ, so the client's choice shows.
        const QJsonObject interface = body.value("Interface").toObject();
        EXPECT_EQ(interface.value("dns").toArray().at(0).toObject().value("ip").toString(), "10.66.0.1");
        EXPECT_EQ(interface.value("dns_standard").toArray().at(0).toObject().value("ip").toString(), "fd66::1");
    }
}

TEST_F(VpnRoutesTest, ADeviceKeepsItsAddressAcrossProvisioningsAndKeyChanges) {
    const auto first = objectOf(provision(alice_, request(clientKey(1), "laptop", "de-frankfurt")));
    const auto other = provision(alice_, request(clientKey(2), "desktop"));
    EXPECT_EQ(objectOf(other).value("Interface").toObject().value("Address").toString(), "10.66.0.3/32");

    // Another location (by the older list's name), then a new key pair: same device, same address.
    const auto again = provision(alice_, request(clientKey(1), "laptop", "wguk01"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(objectOf(again).value("peer_id"), first.value("peer_id"));
    EXPECT_EQ(objectOf(again).value("Peer").toObject().value("PresharedKey"),
              first.value("Peer").toObject().value("PresharedKey"));
    const auto rekeyed = provision(alice_, request(clientKey(3), "laptop"));
    EXPECT_EQ(objectOf(rekeyed).value("Interface").toObject().value("Address").toString(), "10.66.0.2/32");
    EXPECT_EQ(allowedIpsOf(clientKey(1)), QStringList{"<no peer>"});
    EXPECT_EQ(allowedIpsOf(clientKey(3)), QStringList{"10.66.0.2/32"});

    // A device that replaced its id carries on as the same device.
    QJsonObject adopted = request(clientKey(3), "new-system-guid");
    // The previous id is matched without regard to case: `LAPTOP` finds the device stored as
    // `laptop`. The key is unchanged and belongs to the same device, so it is not refused as being
    // in use.
    adopted.insert("previous_device_uuid", "LAPTOP");
    const auto moved = provision(alice_, adopted);
    EXPECT_EQ(moved->status, 200);
    EXPECT_EQ(objectOf(moved).value("peer_id"), first.value("peer_id"));
    // Still two devices, and two peers below: the new id takes over the laptop's entry instead of
    // adding a third.
    EXPECT_EQ(state_.devices(state_.accountByEmail("alice@velmorvpn.example")->id).size(), 2u);
    EXPECT_TRUE(state_.deviceByUuid(state_.accountByEmail("alice@velmorvpn.example")->id, "new-system-guid"));
    EXPECT_EQ(engine_->peers().size(), 2u);
}

TEST_F(VpnRoutesTest, RefusedProvisioningLeavesEngineAndDevicesAlone) {
    // Bob's device comes first because the last case needs a key that is already taken. The set
    // count is read after it, so from here on no case may reach the engine, not even to undo a
    // change.
    ASSERT_EQ(provision(bob_, request(clientKey(9), "bob-phone"))->status, 201);
    const int setsBefore = engine_->setCalls();
    struct Case {
        const char *name;
        std::string token;
        std::string body;
        int status;
        QString error;
    };
    const auto text = [](QJsonObject body) { return QJsonDocument(body).toJson().toStdString(); };
    // Takes a valid request and overrides one field, so a refusal comes from that field. A default
    // QJsonValue is null, so that case sends the field with a null in it, not a body without the
    // field.
    auto with = [&](const char *key, QJsonValue value) {
        QJsonObject body = request(clientKey(1), "laptop");
        body.insert(QLatin1String(key), value);
        return text(body);
    };
    // Some bad keys are near misses. 31 bytes still make 44 characters of base64, so the text
    // length alone can't decide. The non-canonical key differs from the server's in its last
    // letter: 32 bytes are 256 bits while 43 characters carry 258, and `p` sets one of the two
    // spare bits that `o` leaves at zero. Accepting it would let two texts stand for one key. The
    // statuses separate a missing sign-in (401), an unusable body (400) and a bad field (422).
    const std::vector<Case> cases = {
        {"no token", "", text(request(clientKey(1), "laptop")), 401, ""},
        {"unknown token", "Bearer not-a-token", text(request(clientKey(1), "laptop")), 401, ""},
        {"not json", alice_, "public_key=x", 400, ""},
        {"json array", alice_, "[]", 400, ""},
        {"key missing", alice_, with("public_key", QJsonValue()), 422, "INVALID_PUBLIC_KEY"},
        {"key a number", alice_, with("public_key", 42), 422, "INVALID_PUBLIC_KEY"},
        {"key of 31 bytes", alice_, with("public_key", QString(QByteArray(31, 'k').toBase64())), 422,
         "INVALID_PUBLIC_KEY"},
        {"key not canonical", alice_, with("public_key", "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmp="), 422,
         "INVALID_PUBLIC_KEY"},
        {"key with a line feed", alice_, with("public_key", QString::fromStdString(clientKey(1)) + "\n"), 422,
         "INVALID_PUBLIC_KEY"},
        {"no device id", alice_, with("device_uuid", ""), 422, "INVALID_DEVICE_UUID"},
        {"device id with a slash", alice_, with("device_uuid", "a/b"), 422, "INVALID_DEVICE_UUID"},
        {"device name with control characters", alice_, with("device_name", "Lab\u0007"), 422, "INVALID_DEVICE"},
        {"unknown location", alice_, with("location_slug", "xx-nowhere"), 404, "LOCATION_NOT_FOUND"},
        {"key of another account's device", alice_, with("public_key", QString::fromStdString(clientKey(9))), 409,
         "PUBLIC_KEY_IN_USE"},
    };
    for (const auto &c : cases) {
        httplib::Headers headers;
        if (!c.token.empty()) {
            headers.emplace("Authorization", c.token);
        }
        const auto result =
            backend().client()->Post(kApi + "/v1/vpn/provision-peer", headers, c.body, "application/json");
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->status, c.status) << c.name;
        // Every refusal is a JSON object, so the client classifies it by status and code.
        const auto body = QJsonDocument::fromJson(QByteArray::fromStdString(result->body));
        EXPECT_TRUE(body.isObject()) << c.name;
        // The 400 and 401 cases name no code; for them the status and the object are enough.
        if (!c.error.isEmpty()) {
            EXPECT_EQ(body.object().value("error").toString(), c.error) << c.name;
        }
    }
    EXPECT_EQ(engine_->setCalls(), setsBefore);
    EXPECT_EQ(state_.allDevices().size(), 1u);
}

TEST_F(VpnRoutesTest, TheDeviceLimitRefusesOnlyNewDevices) {
    // Fills the account to its limit of ten with device-0 to device-9. The eleventh is refused,
    // while device-0 is known already and is renewed with 200 although the account is full.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(provision(alice_, request(clientKey(10 + i), QString("device-%1").arg(i)))->status, 201) << i;
    }
    const auto refused = provision(alice_, request(clientKey(30), "device-10"));
    EXPECT_EQ(refused->status, 409);
    EXPECT_EQ(objectOf(refused).value("error").toString(), "DEVICE_LIMIT_EXCEEDED");
    EXPECT_FALSE(objectOf(refused).value("message").toString().trimmed().isEmpty());
    EXPECT_EQ(provision(alice_, request(clientKey(10), "device-0"))->status, 200);
    // The limit is the account's, not the server's.
    EXPECT_EQ(provision(bob_, request(clientKey(31), "bob-phone"))->status, 201);
}

TEST_F(VpnRoutesTest, ALoweredDeviceLimitHoldsForNewDevicesAndTheListTellsIt) {
    ASSERT_EQ(provision(alice_, request(clientKey(1), "laptop"))->status, 201);
    ASSERT_EQ(provision(alice_, request(clientKey(2), "desktop"))->status, 201);
    // The limit is lowered to the number of devices already there, so none has to go but none can
    // be added: 2 of 2 refuses the phone. Removing the laptop leaves 1 of 2, and the same request
    // then succeeds.
    state_.setDeviceLimit(2);
    const auto refused = provision(alice_, request(clientKey(3), "phone"));
    EXPECT_EQ(refused->status, 409);
    EXPECT_EQ(objectOf(refused).value("error").toString(), "DEVICE_LIMIT_EXCEEDED");
    EXPECT_TRUE(objectOf(refused).value("message").toString().contains("limit of 2 devices"));
    EXPECT_EQ(objectOf(get(kApi + "/v1/vpn/devices", alice_)).value("limit").toInt(), 2);
    // Once a device is removed there is room again.
    ASSERT_EQ(remove(kApi + "/v1/vpn/devices/laptop", alice_)->status, 200);
    EXPECT_EQ(provision(alice_, request(clientKey(3), "phone"))->status, 201);
    // Zero is rejected with an exception, and the limit in force stays as it was.
    EXPECT_THROW(state_.setDeviceLimit(0), std::invalid_argument);
    EXPECT_EQ(state_.deviceLimit(), 2);
}

TEST_F(VpnRoutesTest, AnEngineFailureStoresNothingAndUsesNoAddress) {
    engine_->failSets(true);
    const auto failed = provision(alice_, request(clientKey(1), "laptop"));
    EXPECT_EQ(failed->status, 500);
    EXPECT_TRUE(state_.allDevices().empty());
    engine_->failSets(false);
    const auto later = provision(alice_, request(clientKey(1), "laptop"));
    EXPECT_EQ(later->status, 201);
    EXPECT_EQ(objectOf(later).value("Interface").toObject().value("Address").toString(), "10.66.0.2/32");
}

TEST_F(VpnRoutesTest, ASecondRequestForADeviceBeingProvisionedIsBusy) {
    // Starts the server on this thread, as two threads must not race to create it. The hold is
    // also set before the first request, which could otherwise be finished by the time the second
    // is sent.
    backend();
    engine_->holdSets();
    auto first = std::async(std::launch::async, [this] {
        const auto result = provision(alice_, request(clientKey(1), "laptop"));
        return result ? result->status : -1;
    });
    // Declared after `first`, so the engine lets go before the future's destructor waits for it.
    struct Release {
        FakeEngine &engine;
        ~Release() { engine.releaseSets(); }
    } release{*engine_};
    ASSERT_TRUE(engine_->waitUntilHeld());
    // Sent while the first request is parked inside set(). It has to be refused without waiting
    // for that one: nothing releases the engine before this call returns, and a request that
    // waited would run into the client's 10 s read timeout.
    const auto busy = provision(alice_, request(clientKey(1), "laptop"));
    // Releasing comes before get(), which would otherwise wait for a request that is still held.
    // The guard's second release then has no effect.
    engine_->releaseSets();
    EXPECT_EQ(first.get(), 201);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 409);
    EXPECT_EQ(objectOf(busy).value("error").toString(), "PROVISIONING_BUSY");
    EXPECT_EQ(busy->get_header_value("Retry-After"), "1");
    // Once the first has ended the device may be provisioned again.
    EXPECT_EQ(provision(alice_, request(clientKey(1), "laptop"))->status, 200);
}

TEST_F(VpnRoutesTest, RemovingDevicesRemovesTheirPeers) {
    // Addresses come from one pool for all accounts: laptop gets host number 2, desktop 3, tablet
    // 4 and Bob's phone 5.
    provision(alice_, request(clientKey(1), "laptop"));
    provision(alice_, request(clientKey(2), "desktop"));
    provision(alice_, request(clientKey(3), "tablet"));
    provision(bob_, request(clientKey(4), "bob-phone"));

    const auto list = objectOf(get(kApi + "/v1/vpn/devices", alice_));
    EXPECT_EQ(list.value("count").toInt(), 3);
    EXPECT_EQ(list.value("limit").toInt(), 10);
    const QJsonObject first = list.value("devices").toArray().at(0).toObject();
    EXPECT_EQ(first.value("device_uuid").toString(), "laptop");
    EXPECT_EQ(first.value("device_name").toString(), "Lab laptop");
    EXPECT_EQ(first.value("peer_count").toInt(), 1);
    EXPECT_TRUE(QDate::fromString(first.value("last_used_on").toString(), "yyyy-MM-dd").isValid());

    EXPECT_EQ(remove(kApi + "/v1/vpn/devices/LAPTOP", alice_)->status, 200);
    EXPECT_EQ(allowedIpsOf(clientKey(1)), QStringList{"<no peer>"});
    EXPECT_EQ(objectOf(get(kApi + "/v1/vpn/devices", alice_)).value("count").toInt(), 2);
    EXPECT_EQ(remove(kApi + "/v1/vpn/devices/laptop", alice_)->status, 404);
    // Another account's device is not found either, and keeps its peer.
    EXPECT_EQ(remove(kApi + "/v1/vpn/devices/bob-phone", alice_)->status, 404);
    EXPECT_EQ(allowedIpsOf(clientKey(4)), QStringList{"10.66.0.5/32"});
    EXPECT_EQ(remove(kApi + "/v1/vpn/devices/desktop", "")->status, 401);

    // Devices that leave by another road (the account side) take their peers along too.
    state_.removeAllDevices(state_.accountByEmail("bob@velmorvpn.example")->id);
    EXPECT_EQ(allowedIpsOf(clientKey(4)), QStringList{"<no peer>"});

    const auto all = remove(kApi + "/v1/vpn/devices", alice_);
    EXPECT_EQ(all->status, 200);
    // Alice had three devices and removed the laptop, so the desktop and the tablet are left to
    // count.
    EXPECT_EQ(objectOf(all).value("peers_deactivated").toInt(), 2);
    EXPECT_TRUE(engine_->peers().empty());
    EXPECT_EQ(objectOf(get(kApi + "/v1/vpn/devices", alice_)).value("count").toInt(), 0);

    // A freed address is handed out again.
    EXPECT_EQ(
        objectOf(provision(alice_, request(clientKey(5), "laptop"))).value("Interface").toObject().value("Address"),
        "10.66.0.2/32");
}

TEST_F(VpnRoutesTest, RemovingADeviceEndsItsSignInAndSigningOutAllEndsEveryOtherOne) {
    // Three sessions of one account, each tied to a device by provisioning with its own token. The
    // fixture's alice_ is a fourth that provisions nothing here.
    const std::string laptop = tokenOf("alice@velmorvpn.example", "alice-password-1");
    const std::string desktop = tokenOf("alice@velmorvpn.example", "alice-password-1");
    const std::string phone = tokenOf("alice@velmorvpn.example", "alice-password-1");
    ASSERT_EQ(provision(laptop, request(clientKey(1), "laptop"))->status, 201);
    ASSERT_EQ(provision(desktop, request(clientKey(2), "desktop"))->status, 201);
    ASSERT_EQ(provision(phone, request(clientKey(3), "phone"))->status, 201);
    // Listing devices is used as a probe: 401 means that the token's session has ended, 200 that
    // it still works.
    const auto devices = [this](const std::string &token) { return get(kApi + "/v1/vpn/devices", token)->status; };

    // The desktop removes the laptop: the laptop must sign in again; nobody else has to.
    ASSERT_EQ(remove(kApi + "/v1/vpn/devices/laptop", desktop)->status, 200);
    EXPECT_EQ(devices(laptop), 401);
    EXPECT_EQ(devices(desktop), 200);
    EXPECT_EQ(devices(phone), 200);
    EXPECT_EQ(devices(bob_), 200);

    // A device that removes itself ends its own sign-in by signing out.
    ASSERT_EQ(remove(kApi + "/v1/vpn/devices/desktop", desktop)->status, 200);
    // The desktop's token still works with no device behind it, so the removal of all devices
    // below can be sent with it.
    EXPECT_EQ(devices(desktop), 200);

    // Signing out all devices ends every other session of the account, and only of the account.
    const std::string unbound = tokenOf("alice@velmorvpn.example", "alice-password-1");
    ASSERT_EQ(remove(kApi + "/v1/vpn/devices", desktop)->status, 200);
    EXPECT_EQ(devices(phone), 401);
    EXPECT_EQ(devices(unbound), 401);
    EXPECT_EQ(devices(bob_), 200);
    const auto aliceId = state_.accountByEmail("alice@velmorvpn.example")->id;
    EXPECT_EQ(devices(alice_), 401);
    // Before that removal the account had four sessions: alice_, desktop, phone and unbound. The
    // laptop's had ended earlier.
    EXPECT_EQ(state_.sessionCount(aliceId), 1u) << "only the caller's is left";
}

TEST_F(VpnRoutesTest, ServerListsDescribeTheSeedLocations) {
    EXPECT_EQ(get(kApi + "/v1/vpn/servers")->status, 401);
    EXPECT_EQ(get(kApi + "/authentication/locations-new")->status, 401);

    const auto versioned = objectOf(get(kApi + "/v1/vpn/servers", alice_));
    EXPECT_EQ(versioned.value("count").toInt(), 2);
    const QJsonObject de = versioned.value("servers").toArray().at(0).toObject();
    EXPECT_EQ(de.value("id").toInt(), 1);
    EXPECT_EQ(de.value("region").toObject(),
              (QJsonObject{{"code", "de-frankfurt"}, {"country", "Germany"}, {"country_code", "DE"}}));
    // The city is what follows the dash in the label: `Germany - Frankfurt` gives Frankfurt, while
    // `United Kingdom` has no dash and gives an empty city.
    EXPECT_EQ(de.value("city").toString(), "Frankfurt");
    // The location brings the host, and the port is the one in wgEndpoint, 51820.
    EXPECT_EQ(de.value("endpoint").toString(), "de1.velmorvpn.example:51820");
    EXPECT_TRUE(de.value("load_percentage").isDouble());
    const QJsonObject uk = versioned.value("servers").toArray().at(1).toObject();
    EXPECT_EQ(uk.value("city").toString(), "");
    EXPECT_EQ(uk.value("endpoint").toString(), "vpn.velmorvpn.example:51820"); // no host of its own

    const auto older = get(kApi + "/authentication/locations-new", alice_);
    const QJsonArray list = QJsonDocument::fromJson(QByteArray::fromStdString(older->body)).array();
    ASSERT_EQ(list.size(), 2);
    const QJsonObject first = list.at(0).toObject();
    EXPECT_EQ(first.value("locname").toString(), "wgde01");
    EXPECT_EQ(first.value("loclabel").toString(), "Germany - Frankfurt");
    // The older list carries coordinates as text, with the digits of the seed: 50.11 becomes
    // `50.11` and -0.13 becomes `-0.13`.
    EXPECT_EQ(first.value("loclat").toString(), "50.11");
    EXPECT_EQ(first.value("loclng").toString(), "8.68");
    EXPECT_EQ(first.value("hostname").toString(), "de1.velmorvpn.example");
    EXPECT_EQ(first.value("country_code").toString(), "DE");
    EXPECT_EQ(first.value("region_code").toString(), "de-frankfurt");
    EXPECT_EQ(first.value("protocol").toString(), "wireguard");
    EXPECT_EQ(list.at(1).toObject().value("loclng").toString(), "-0.13");
    // The client's reader refuses a "load" or "ping" that is not a number.
    for (const auto &entry : list) {
        for (const char *key : {"load", "ping"}) {
            const QJsonValue value = entry.toObject().value(QLatin1String(key));
            // A field that is left out or null passes as well; a number written as text, like the
            // coordinates, would not.
            EXPECT_TRUE(value.isUndefined() || value.isDouble() || value.isNull()) << key;
        }
    }
}

TEST_F(VpnRoutesTest, SecurityPolicyServesTheLabPinsForTheHostAsked) {
    // The reply keys the pins by the name in the Host header with the port cut off, so the 443
    // sent here must not turn up in the key.
    httplib::Headers headers{{"Host", "velmorvpn.example:443"}};
    const auto pins = objectOf(backend().client()->Get(kApi + "/v1/security/cert-pins", headers));
    // The option holds the bare base64 digest, and the reply puts `sha256/` in front.
    EXPECT_EQ(pins.value("pins").toObject().value("velmorvpn.example").toObject().value("pins").toArray(),
              QJsonArray{"sha256/n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg="});
    EXPECT_TRUE(
        pins.value("pins").toObject().value("velmorvpn.example").toObject().value("include_subdomains").toBool());
    const auto policy = objectOf(get(kApi + "/v1/security/policy"));
    EXPECT_TRUE(policy.value("tls_pinning_enabled").toBool());
    EXPECT_TRUE(QDateTime::fromString(policy.value("updated_at").toString(), Qt::ISODateWithMs).isValid());
    EXPECT_TRUE(policy.value("rate_limits").toObject().value("vpn_config").isString());
}

TEST_F(VpnRoutesTest, WithoutPinsPinningIsOff) {
    options_.pins.clear();
    EXPECT_FALSE(objectOf(get(kApi + "/v1/security/policy")).value("tls_pinning_enabled").toBool());
    EXPECT_TRUE(objectOf(get(kApi + "/v1/security/cert-pins")).value("pins").toObject().isEmpty());
}

// A GET from a chosen loopback source address, so that a test can stand in a tunnel address.
std::pair<int, std::string> getFrom(const char *source, int port, const std::string &path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return {-1, {}};
    }
    // `Connection: close` asks the server to end the stream after the reply, so reading until
    // recv() returns 0 gets the whole of it and no Content-Length has to be parsed.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: lab\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        reply.append(buffer, n);
    }
    ::close(fd);
    const auto headerEnd = reply.find("\r\n\r\n");
    // `HTTP/1.1 200` is 12 characters, and the status is the three after the first nine. Anything
    // shorter, or without the blank line that ends the headers, is no usable reply and gives -1
    // with the raw text.
    if (reply.size() < 12 || headerEnd == std::string::npos) {
        return {-1, reply};
    }
    return {std::stoi(reply.substr(9, 3)), reply.substr(headerEnd + 4)};
}

TEST_F(VpnRoutesTest, EgressAndWhatIsMyIpTellTunnelledCallersApart) {
    // Loopback stands in for the tunnel: 127.0.0.0/24 is the tunnel, 127.0.1.x the outside.
    options_.tunnelSubnet = "127.0.0.0/24";
    provision(alice_, request(clientKey(1), "laptop", "de-frankfurt"));
    ASSERT_EQ(state_.allDevices().at(0).tunnelAddress, "127.0.0.2");
    const int port = backend().port();

    struct Case {
        const char *source;
        const char *path;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"127.0.0.2", "/ip", 200, "10.77.1.2"},
        {"127.0.0.2", "/", 200, "10.77.1.2"},
        {"127.0.0.2", "/json", 200, R"({"ip":"10.77.1.2"})"},
        {"127.0.1.5", "/ip", 200, "127.0.1.5"},
        {"127.0.1.5", "/json", 200, R"({"ip":"127.0.1.5"})"},
        {"127.0.1.5", "/generate_204", 204, ""},
    };
    for (const auto &c : cases) {
        const auto [status, body] = getFrom(c.source, port, c.path);
        EXPECT_EQ(status, c.status) << c.source << c.path;
        EXPECT_EQ(body, c.body) << c.source << c.path;
    }

    const auto egress = [&](const char *source) {
        const auto [status, body] = getFrom(source, port, kApi + "/v1/utils/egress-check");
        EXPECT_EQ(status, 200) << source;
        return QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
    };
    const QJsonObject tunnelled = egress("127.0.0.2");
    EXPECT_EQ(tunnelled.value("velmorvpn_egress"), QJsonValue(true));
    EXPECT_EQ(tunnelled.value("label").toString(), "Germany - Frankfurt");
    EXPECT_EQ(tunnelled.value("loc_name").toString(), "wgde01");
    EXPECT_EQ(egress("127.0.0.9").value("velmorvpn_egress"), QJsonValue(true)); // no device, still the tunnel
    const QJsonObject direct = egress("127.0.1.5");
    EXPECT_EQ(direct.value("velmorvpn_egress"), QJsonValue(false));
    EXPECT_FALSE(direct.contains("label"));
}

TEST(VpnRoutesOptionsTest, BadOptionsAreRefusedAtRegistration) {
    struct Case {
        const char *name;
        std::function<void(VpnOptions &)> edit;
    };
    const std::vector<Case> cases = {
        {"subnet without prefix", [](auto &o) { o.tunnelSubnet = "10.66.0.0"; }},
        {"subnet too small for a client", [](auto &o) { o.tunnelSubnet = "10.66.0.0/31"; }},
        {"subnet not an address", [](auto &o) { o.tunnelSubnet = "lab/24"; }},
        {"IPv6 prefix not unique local", [](auto &o) { o.tunnelPrefix6 = "2001:db8::/64"; }},
        {"IPv6 prefix too long for a host number", [](auto &o) { o.tunnelPrefix6 = "fd66::/112"; }},
        {"IPv6 prefix with host bits", [](auto &o) { o.tunnelPrefix6 = "fd66::1/64"; }},
        {"IPv6 prefix without length", [](auto &o) { o.tunnelPrefix6 = "fd66::"; }},
        {"server key not a key", [](auto &o) { o.wgPublicKey = "server"; }},
        {"endpoint without port", [](auto &o) { o.wgEndpoint = "vpn.velmorvpn.example"; }},
        {"endpoint port 0", [](auto &o) { o.wgEndpoint = "10.77.1.2:0"; }},
        {"endpoint with a line feed", [](auto &o) { o.wgEndpoint = "10.77.1.2\n:51820"; }},
        {"egress not an address", [](auto &o) { o.egressIp = "egress"; }},
        {"pin not a digest", [](auto &o) { o.pins = {"sha256/AAAA"}; }},
        {"interface name with a slash", [](auto &o) { o.wgInterface = "../wg0"; }},
    };
    for (const auto &c : cases) {
        // State, options and server are new for each case, so nothing changed or registered by one
        // carries over. The server is not started and no request is sent: the exception has to
        // come out of the registration itself.
        Seed seed = labSeed();
        BackendState state(seed);
        VpnOptions options = labOptions();
        c.edit(options);
        httplib::Server server;
        EXPECT_THROW(registerVpnRoutes(server, state, options), std::invalid_argument) << c.name;
    }
}

} // namespace
} // namespace velmor::local_backend
