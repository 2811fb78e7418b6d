/*
 * Pins down the text that buildTunnelConfig() makes from the server's details, and the errors it
 * raises when they are missing or malformed. A helper supplies one valid set of details; most
 * tests alter a copy of it and compare either the whole configuration or the failure. The address
 * and slug helpers are checked on their own, and the last test covers how the details are read
 * from JSON and printed.
 */
#include "services/wire_guard/wireguard_config.h"

#include "util/json_errors.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

// The three keys are 44 characters of base64 with one "=", the form of a 32-byte key, and have to
// stay valid because the builder checks them.
const QString kPrivate = QStringLiteral("yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=");
const QString kPublic = QStringLiteral("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=");
const QString kPreshared = QStringLiteral("FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=");

ServerDetails details(QString address = QStringLiteral("10.64.12.7")) {
    ServerDetails::Interface interface;
    interface.address = std::move(address);
    interface.privateKey = kPrivate;
    interface.listenPort = QStringLiteral("51820");
    interface.dns = QList<ServerDetails::Dns>{{QStringLiteral("velmor"), QStringLiteral("10.64.0.1")},
                                              {QStringLiteral("empty"), QString()},
                                              {QStringLiteral("velmor2"), QStringLiteral("10.64.0.2")}};
    ServerDetails::Peer peer;
    peer.publicKey = kPublic;
    peer.allowedIPs = QStringLiteral("10.0.0.0/8");
    peer.endpoint = QStringLiteral("203.0.113.5:51820");
    return {interface, peer};
}

// Written line by line from the configuration's line table.
TEST(WireGuardConfigGolden, Ipv4OnlyWithFilteringDns) {
    // The bare IPv4 address gains /32, and an IPv6 address is added because the server gave none.
    // There is no PresharedKey line and no line break after the last line; the comparison covers
    // the exact text.
    const QString expected = QStringLiteral("[Interface]\n"
                                            "PrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
                                            "Address = 10.64.12.7/32, fd00:5645:4c4d:4f52::2/128\n"
                                            "DNS = 10.64.0.1, 10.64.0.2\n"
                                            "MTU = 1280\n"
                                            "\n"
                                            "[Peer]\n"
                                            "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                                            "AllowedIPs = 0.0.0.0/0, ::/0\n"
                                            "Endpoint = 203.0.113.5:51820\n"
                                            "PersistentKeepalive = 25");
    EXPECT_EQ(buildTunnelConfig(details(), {.useVelmorDns = true}), expected);
}

TEST(WireGuardConfigGolden, DualStackNestedWithPlainResolversAndPresharedKey) {
    // Blanks are trimmed and the empty items between and after the commas dropped, leaving two
    // addresses. One of them is IPv6, so the fallback address is not added.
    auto d = details(QStringLiteral(" 10.64.12.7 ,, fd12:3456::7 ,"));
    // With filtering off, this list replaces the dns one. The entry without an address is skipped,
    // and IPv4 and IPv6 resolvers may be mixed.
    d.interface->dnsStandard = QList<ServerDetails::Dns>{{QStringLiteral("a"), QStringLiteral("10.64.0.53")},
                                                         {QStringLiteral("b"), std::nullopt},
                                                         {QStringLiteral("c"), QStringLiteral("2001:db8::53")}};
    d.peer->presharedKey = kPreshared;
    const QString expected = QStringLiteral("[Interface]\n"
                                            "PrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
                                            "Address = 10.64.12.7/32, fd12:3456::7/128\n"
                                            "DNS = 10.64.0.53, 2001:db8::53\n"
                                            "MTU = 1200\n"
                                            "\n"
                                            "[Peer]\n"
                                            "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                                            "PresharedKey = FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=\n"
                                            "AllowedIPs = 0.0.0.0/0, ::/0\n"
                                            "Endpoint = [2001:db8::1]:51820\n"
                                            "PersistentKeepalive = 25");
    EXPECT_EQ(buildTunnelConfig(
                  d, {.endpoint = QStringLiteral("[2001:db8::1]:51820"), .useVelmorDns = false, .nestedTunnel = true}),
              expected);
}

TEST(WireGuardConfigGolden, PublicResolversWhenFilteringIsOffAndNoPlainOnes) {
    // Both addresses already carry a prefix length, which is kept as given: the /64 does not
    // become /128.
    auto d = details(QStringLiteral("10.64.12.7/32, fd00::7/64"));
    d.peer->presharedKey = QString(); // empty: no line
    const QString expected = QStringLiteral("[Interface]\n"
                                            "PrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
                                            "Address = 10.64.12.7/32, fd00::7/64\n"
                                            "DNS = 9.9.9.9, 149.112.112.112, 1.1.1.1, 1.0.0.1\n"
                                            "MTU = 1280\n"
                                            "\n"
                                            "[Peer]\n"
                                            "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                                            "AllowedIPs = 0.0.0.0/0, ::/0\n"
                                            "Endpoint = 198.51.100.9:443\n"
                                            "PersistentKeepalive = 25");
    EXPECT_EQ(buildTunnelConfig(d, {.endpoint = QStringLiteral("198.51.100.9:443")}), expected);
}

TEST(WireGuardConfig, ResolvesAddressLists) {
    const QString fallback = QString::fromLatin1(kIpv6FallbackAddress);
    // The first argument asks for IPv6 to be filled in: with true the fallback follows an all-IPv4
    // list, with false, as two lines below, it does not. A list that already holds an IPv6 address
    // is left without it.
    EXPECT_EQ(resolveWireGuardAddress(true, "10.0.0.2"), "10.0.0.2/32, " + fallback);
    EXPECT_EQ(resolveWireGuardAddress(true, "10.0.0.2/32, fd00::2/64"), "10.0.0.2/32, fd00::2/64");
    EXPECT_EQ(resolveWireGuardAddress(false, " 10.0.0.2 , , 10.0.0.3/24,"), "10.0.0.2/32, 10.0.0.3/24");
    EXPECT_EQ(resolveWireGuardAddress(true, " 10.0.0.2 , , 10.0.0.3,"), "10.0.0.2/32, 10.0.0.3/32, " + fallback);
    // An IPv6 address without a prefix length is one host.
    EXPECT_EQ(resolveWireGuardAddress(true, "fd00::2"), "fd00::2/128");
    // Empty input gives empty output and no error here; the builder is what refuses an empty
    // address.
    EXPECT_EQ(resolveWireGuardAddress(false, ""), "");
}

TEST(WireGuardConfig, ExtractsTheSlug) {
    EXPECT_EQ(extractLocationSlug("12:us-east"), "us-east");
    // The slug is what follows the last colon, so "a:12:us-west" loses both leading parts. Text
    // without a colon is returned whole.
    EXPECT_EQ(extractLocationSlug("a:12:us-west"), "us-west");
    EXPECT_EQ(extractLocationSlug("de-frankfurt"), "de-frankfurt");
}

// Some cases break two values at once, and the message then tells which check comes first:
// interface before peer, address before peer, endpoint before private key. Reordering the checks
// in the builder would change what the user is told.
TEST(WireGuardConfig, MissingValuesFailInTheirOrder) {
    const QString notProvisioned =
        QStringLiteral(" Your VPN configuration may not be provisioned. Please contact support.");
    struct Case {
        const char *label;
        std::function<void(ServerDetails &)> change;
        QString message;
    };
    const std::vector<Case> cases{
        {"no interface",
         [](ServerDetails &d) {
             d.interface.reset();
             d.peer.reset();
         },
         "Interface is null"},
        {"empty address before no peer",
         [](ServerDetails &d) {
             d.interface->address = "";
             d.peer.reset();
         },
         "Server returned an empty interface address." + notProvisioned},
        {"no peer", [](ServerDetails &d) { d.peer.reset(); }, "Peer is null"},
        {"no endpoint before private key",
         [](ServerDetails &d) {
             d.peer->endpoint.reset();
             d.interface->privateKey.reset();
         },
         "Server returned an empty peer endpoint." + notProvisioned},
        {"private key", [](ServerDetails &d) { d.interface->privateKey = ""; },
         "Server returned an empty private key." + notProvisioned},
        {"allowed IPs", [](ServerDetails &d) { d.peer->allowedIPs.reset(); },
         "Server returned an empty allowed IP." + notProvisioned},
        {"no dns", [](ServerDetails &d) { d.interface->dns = QList<ServerDetails::Dns>{}; },
         "Dns server is null or empty"},
        {"dns without addresses",
         [](ServerDetails &d) {
             // A list whose entries all lack an address fails with another message than an empty
             // list. One blank entry among usable ones is no error, as the baseline shows.
             d.interface->dns = QList<ServerDetails::Dns>{{"a", ""}, {"b", {}}};
         },
         "Dns server IP is null or empty"},
        {"public key", [](ServerDetails &d) { d.peer->publicKey = ""; },
         "Server returned an empty peer public key." + notProvisioned},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Every case must fail alike with filtering on and off. So the dns list is required even
        // when it would not be written: with false, a missing list is still an error and not a
        // reason to use the public resolvers.
        for (const bool filtering : {true, false}) {
            // Built anew for each run, so that one case's damage does not carry over into the
            // next.
            ServerDetails d = details();
            c.change(d);
            try {
                buildTunnelConfig(d, {.useVelmorDns = filtering});
                ADD_FAILURE() << "built";
            } catch (const std::runtime_error &e) {
                EXPECT_EQ(QString::fromUtf8(e.what()), c.message);
            }
        }
    }
}

TEST(WireGuardConfig, MalformedServerValuesAreRefused) {
    struct Case {
        const char *label;
        // Receives the options too, because an endpoint given by the caller is held to the same
        // rules as one from the server.
        std::function<void(ServerDetails &, TunnelConfigOptions &)> change;
    };
    // Several cases sit just past a limit. 31 bytes also encode to 44 characters, so checking the
    // text's length would not catch that key. Ports 0 and 65536 lie on either side of the range 1
    // to 65535, and /33 is one more than an IPv4 address has bits. In "2001:db8::1:51820" the port
    // cannot be told from a last address group, hence the need for brackets.
    const std::vector<Case> cases{
        {"private key not base64", [](ServerDetails &d, auto &) { d.interface->privateKey = "not a key"; }},
        {"private key of 31 bytes",
         [](ServerDetails &d, auto &) { d.interface->privateKey = QByteArray(31, 'k').toBase64(); }},
        {"private key with a line",
         [](ServerDetails &d, auto &) { d.interface->privateKey = kPrivate + "\nPostUp = x"; }},
        {"public key non-canonical",
         [](ServerDetails &d, auto &) { d.peer->publicKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dh="; }},
        {"preshared key", [](ServerDetails &d, auto &) { d.peer->presharedKey = "abc"; }},
        {"address out of range", [](ServerDetails &d, auto &) { d.interface->address = "10.0.0.300"; }},
        {"address shorthand", [](ServerDetails &d, auto &) { d.interface->address = "10.1"; }},
        {"address prefix too long", [](ServerDetails &d, auto &) { d.interface->address = "10.0.0.2/33"; }},
        {"address with a line", [](ServerDetails &d, auto &) { d.interface->address = "10.0.0.2\nPostUp = rm -rf /"; }},
        {"address word", [](ServerDetails &d, auto &) { d.interface->address = "anywhere"; }},
        {"endpoint without port", [](ServerDetails &d, auto &) { d.peer->endpoint = "203.0.113.5"; }},
        {"endpoint port 0", [](ServerDetails &d, auto &) { d.peer->endpoint = "203.0.113.5:0"; }},
        {"endpoint port too big", [](ServerDetails &d, auto &) { d.peer->endpoint = "203.0.113.5:65536"; }},
        {"endpoint with blank", [](ServerDetails &d, auto &) { d.peer->endpoint = "a b:51820"; }},
        {"endpoint with a line", [](ServerDetails &d, auto &) { d.peer->endpoint = "h.example:1\nDNS = 6.6.6.6"; }},
        {"endpoint bare IPv6", [](ServerDetails &d, auto &) { d.peer->endpoint = "2001:db8::1:51820"; }},
        {"given endpoint", [](ServerDetails &, TunnelConfigOptions &o) { o.endpoint = "host:port"; }},
        {"filtering dns",
         [](ServerDetails &d, auto &) {
             // The address itself is fine; the trailing line break alone must cause the refusal.
             d.interface->dns = QList<ServerDetails::Dns>{{"x", "1.1.1.1\n"}};
         }},
        {"plain dns",
         [](ServerDetails &d, TunnelConfigOptions &o) {
             // Filtering has to be off, or the dnsStandard list set on the next line would not be
             // the one in use. A resolver must be an IP address, whereas an endpoint may be a host
             // name.
             o.useVelmorDns = false;
             d.interface->dnsStandard = QList<ServerDetails::Dns>{{"x", "resolver.example"}};
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ServerDetails d = details();
        TunnelConfigOptions options{.useVelmorDns = true};
        c.change(d, options);
        EXPECT_THROW(buildTunnelConfig(d, options), InvalidServerValue);
    }
    // A host name is a valid endpoint.
    auto named = details();
    named.peer->endpoint = QStringLiteral("de-1.velmorvpn.example:51820");
    // With empty options the endpoint comes from the peer, and the name is written as it stands.
    EXPECT_TRUE(
        buildTunnelConfig(named, {}).endsWith("Endpoint = de-1.velmorvpn.example:51820\nPersistentKeepalive = 25"));
}

TEST(ServerDetailsTest, ReadsExactKeysAndRedactsKeys) {
    // Key names must match exactly: the lower-case "endpoint" is not taken as the peer's endpoint,
    // which stays unset. A "dns_standard" that is a map and not a list is also read as absent,
    // without an error.
    const QVariantMap json{
        {"Interface", QVariantMap{{"Address", "10.0.0.2"},
                                  {"PrivateKey", kPrivate},
                                  {"dns", QVariantList{QVariantMap{{"name", "a"}, {"ip", "10.0.0.1"}}}},
                                  {"dns_standard", QVariantMap{{"name", "ignored"}}}}},
        {"Peer", QVariantMap{{"PublicKey", kPublic}, {"PresharedKey", kPreshared}, {"endpoint", "alias ignored"}}},
    };
    const ServerDetails d = ServerDetails::fromJson(json);
    EXPECT_EQ(d.interface->address, "10.0.0.2");
    EXPECT_EQ(d.interface->dnsStandard, std::nullopt);
    ASSERT_TRUE(d.interface->dns);
    EXPECT_EQ(d.interface->dns->at(0).ip, "10.0.0.1");
    EXPECT_EQ(d.peer->endpoint, std::nullopt);
    const QString text = d.toString();
    // The printed form leaves out the private and preshared keys but keeps the public key, which
    // is no secret and helps to identify the peer.
    EXPECT_FALSE(text.contains(kPrivate));
    EXPECT_FALSE(text.contains(kPreshared));
    EXPECT_TRUE(text.contains(kPublic));

    // Wrong types are refused, not converted: a number for ListenPort, a string for Peer, and a
    // number as an element of dns each raise JsonTypeError.
    EXPECT_THROW(ServerDetails::fromJson({{"Interface", QVariantMap{{"ListenPort", 51820}}}}), JsonTypeError);
    EXPECT_THROW(ServerDetails::fromJson({{"Peer", QStringLiteral("x")}}), JsonTypeError);
    EXPECT_THROW(ServerDetails::fromJson({{"Interface", QVariantMap{{"dns", QVariantList{1}}}}}), JsonTypeError);
    // A null section counts as absent, so two nulls give the same value as a default-constructed
    // ServerDetails.
    EXPECT_EQ(ServerDetails::fromJson({{"Interface", QVariant()}, {"Peer", QVariant()}}), ServerDetails{});
}

} // namespace
} // namespace velmor
