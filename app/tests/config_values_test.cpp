// One table of configuration values, fed to the client that writes the wg-quick text (and checks
// its endpoint before a connect) and to the parser the service and the tunnel process read the
// text with: a value one side accepts and the other refuses would fail a connect late, after the
// old tunnel was already stopped, with a generic error.

#include "blocs/wire_guard/endpoint_validator.h"
#include "services/wire_guard/wireguard_config.h"
#include "wireguard_engine/wg_quick_config.h"

#include "testing/virtual_time.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace velmor {
namespace {

using runtime::Task;
using testing::runToEnd;

const QString kPrivate = QStringLiteral("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=");
const QString kPublic = QStringLiteral("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=");

enum class Field { endpoint, address, dns, publicKey };

struct Row {
    Field field;
    QString value;
    bool accepted;
};

// Written by hand from the rules of each value; the comment says why a row is refused.
const std::vector<Row> &table() {
    static const std::vector<Row> rows{
        {Field::endpoint, "203.0.113.7:51820", true},
        {Field::endpoint, "vpn-1.example.net:443", true},
        {Field::endpoint, "VPN-1.Example.NET:65535", true},
        {Field::endpoint, "[2001:db8::1]:51820", true},
        {Field::endpoint, "[::ffff:203.0.113.7]:1", true},
        {Field::endpoint, "de1.example:51820", true},
        {Field::endpoint, QString(63, 'a') + ".example:51820", true},
        {Field::endpoint, "999.1.1.1:51820", false},      // no IPv4 address, and no name either
        {Field::endpoint, "203.0.113:51820", false},      // shorthand IPv4
        {Field::endpoint, "010.0.0.1:51820", false},      // a leading zero (octal to some readers)
        {Field::endpoint, "[fe80::1%eth0]:51820", false}, // a zone id names this machine's interface
        {Field::endpoint, "fe80::1%eth0:51820", false},
        {Field::endpoint, "2001:db8::1:51820", false},   // IPv6 without brackets
        {Field::endpoint, "[203.0.113.7]:51820", false}, // brackets hold IPv6 only
        {Field::endpoint, "[]:51820", false},
        {Field::endpoint, "under_score.example:51820", false},
        {Field::endpoint, "-lead.example:51820", false},
        {Field::endpoint, "trail-.example:51820", false},
        {Field::endpoint, "a..example:51820", false},
        {Field::endpoint, "example.:51820", false},
        {Field::endpoint, QString(64, 'a') + ".example:51820", false}, // a label of 64
        {Field::endpoint, QStringLiteral(u"b\u00fccher.example:51820"), false},
        {Field::endpoint, "vpn.example", false},
        {Field::endpoint, "vpn.example:0", false},
        {Field::endpoint, "vpn.example:65536", false},
        {Field::endpoint, "vpn.example:100000", false},
        {Field::endpoint, "vpn.example:+80", false},
        {Field::endpoint, ":51820", false},

        {Field::address, "10.64.12.7/32", true},
        {Field::address, "10.64.12.7/24", true},
        {Field::address, "10.64.12.7/32, fd12:3456::7/128", true},
        {Field::address, "fd12:3456::7/64", true},
        {Field::address, "999.64.12.7/32", false},
        {Field::address, "fe80::7/64", false},           // link-local
        {Field::address, "fd12:3456::7%eth0/64", false}, // zone id
        {Field::address, "127.0.0.2/32", false},         // loopback
        {Field::address, "::1/128", false},
        {Field::address, "::ffff:127.0.0.1/128", false}, // loopback, mapped
        {Field::address, "224.0.0.5/32", false},         // multicast
        {Field::address, "ff02::1/128", false},
        {Field::address, "169.254.1.1/16", false}, // link-local
        {Field::address, "0.0.0.0/0", false},      // unspecified
        {Field::address, "0.1.2.3/32", false},     // "this network", a source only
        {Field::address, "::ffff:0.1.2.3/128", false},
        {Field::address, "255.255.255.255/32", false}, // limited broadcast
        {Field::address, "::ffff:255.255.255.255/128", false},
        {Field::address, "1.0.0.1/32", true}, // the blocks' neighbours are ordinary
        {Field::address, "255.255.255.254/32", true},
        {Field::address, "10.64.12.7/33", false},
        {Field::address, "fd12:3456::7/129", false},
        {Field::address, "10.64.12.7/032", false}, // the prefix has one spelling
        {Field::address, "10.64.12.7/", false},

        {Field::dns, "10.64.0.1", true},
        {Field::dns, "2001:db8::53", true},
        {Field::dns, "999.64.0.1", false},
        {Field::dns, "10.64.1", false},
        {Field::dns, "010.64.0.1", false},
        {Field::dns, "fe80::53%eth0", false},
        {Field::dns, "[2001:db8::53]", false},
        {Field::dns, "10.64.0.1/32", false},
        {Field::dns, "resolver.example", false},

        {Field::publicKey, kPublic, true},
        {Field::publicKey, "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dh=", false}, // not canonical
        {Field::publicKey, "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg", false},  // no padding
        {Field::publicKey, "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8D==", false},
        {Field::publicKey, "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=A", false},
        {Field::publicKey, "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp-Dg=", false}, // URL-safe alphabet
    };
    return rows;
}

const char *nameOf(Field field) {
    switch (field) {
    case Field::endpoint:
        return "Endpoint";
    case Field::address:
        return "Address";
    case Field::dns:
        return "DNS";
    case Field::publicKey:
        return "PublicKey";
    }
    return "";
}

ServerDetails detailsWith(const Row &row) {
    ServerDetails::Interface interface;
    interface.address = QStringLiteral("10.64.12.7/32");
    interface.privateKey = kPrivate;
    interface.dns = QList<ServerDetails::Dns>{{QStringLiteral("velmor"), QStringLiteral("10.64.0.1")}};
    ServerDetails::Peer peer;
    peer.publicKey = kPublic;
    peer.allowedIPs = QStringLiteral("0.0.0.0/0");
    peer.endpoint = QStringLiteral("203.0.113.5:51820");
    switch (row.field) {
    case Field::endpoint:
        peer.endpoint = row.value;
        break;
    case Field::address:
        interface.address = row.value;
        break;
    case Field::dns:
        interface.dns = QList<ServerDetails::Dns>{{QStringLiteral("velmor"), row.value}};
        break;
    case Field::publicKey:
        peer.publicKey = row.value;
        break;
    }
    return {interface, peer};
}

// The text the client writes, with the row's value in its place.
QString textWith(const Row &row) {
    const auto value = [&row](Field field, const char *otherwise) {
        return row.field == field ? row.value : QString::fromLatin1(otherwise);
    };
    return QStringLiteral("[Interface]\n"
                          "PrivateKey = %1\n"
                          "Address = %2\n"
                          "DNS = %3\n"
                          "MTU = 1280\n"
                          "\n"
                          "[Peer]\n"
                          "PublicKey = %4\n"
                          "AllowedIPs = 0.0.0.0/0, ::/0\n"
                          "Endpoint = %5\n"
                          "PersistentKeepalive = 25")
        .arg(kPrivate, value(Field::address, "10.64.12.7/32"), value(Field::dns, "10.64.0.1"),
             row.field == Field::publicKey ? row.value : kPublic, value(Field::endpoint, "203.0.113.5:51820"));
}

bool serviceAccepts(const QString &text) {
    try {
        wg::parseWgQuickConfig(text);
        return true;
    } catch (const wg::WgQuickConfigError &) {
        return false;
    }
}

class ConfigValuesTest : public testing::VirtualTimeTest {
protected:
    ConfigValuesTest() {
        EndpointValidator::clearCache();
        EndpointValidator::setLookup([](QString) -> Task<QStringList> { co_return QStringList{"203.0.113.9"}; });
    }
    ~ConfigValuesTest() override {
        EndpointValidator::setLookup({});
        EndpointValidator::clearCache();
    }
};

TEST_F(ConfigValuesTest, TheClientAndTheServiceAcceptTheSameValues) {
    for (const Row &row : table()) {
        SCOPED_TRACE(QStringLiteral("%1 = %2").arg(QLatin1String(nameOf(row.field)), row.value).toStdString());

        std::optional<QString> written;
        try {
            written = buildTunnelConfig(detailsWith(row), {.useVelmorDns = true});
        } catch (const InvalidServerValue &) {
            // refused before anything reaches the service
        }
        EXPECT_EQ(written.has_value(), row.accepted) << "the client";
        EXPECT_EQ(serviceAccepts(textWith(row)), row.accepted) << "the service";
        if (written) {
            EXPECT_TRUE(serviceAccepts(*written)) << "the service refuses the client's own text";
        }

        if (row.field == Field::endpoint) {
            const auto checked = runToEnd(EndpointValidator::validate(row.value));
            EXPECT_EQ(checked.error != QStringLiteral("Invalid WireGuard endpoint; expected host:port"), row.accepted)
                << "the endpoint check before a connect";
        }
    }
}

} // namespace
} // namespace velmor
