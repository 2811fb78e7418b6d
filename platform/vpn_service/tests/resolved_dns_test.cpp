#include "runtime/errors.h"
#include "testing/private_bus.h"
#include "vpn_service/resolved_dns.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QMutex>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace velmor::vpn_service {
namespace {

// resolved's manager object on a private peer-to-peer bus, in a thread of its own so that the
// service's blocking calls get their answers.
class FakeResolved : public QDBusVirtualObject {
public:
    struct Call {
        QString member;
        QString signature;
        int index = 0;
        QString summary; // the decoded array
    };

    QString introspect(const QString &) const override { return {}; }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        Call call{message.member(), message.signature(), message.arguments().value(0).toInt(), {}};
        if (message.arguments().size() > 1) {
            const QVariant second = message.arguments().at(1);
            if (second.canConvert<QDBusArgument>()) {
                const QDBusArgument argument = second.value<QDBusArgument>();
                argument.beginArray();
                while (!argument.atEnd()) {
                    argument.beginStructure();
                    if (call.signature == QLatin1String("ia(iay)")) {
                        int family = 0;
                        QByteArray bytes;
                        argument >> family >> bytes;
                        call.summary += QStringLiteral("%1:%2;").arg(family).arg(QString::fromLatin1(bytes.toHex()));
                    } else {
                        QString domain;
                        bool routing = false;
                        argument >> domain >> routing;
                        call.summary += domain + (routing ? QStringLiteral("(routing);") : QStringLiteral(";"));
                    }
                    argument.endStructure();
                }
                argument.endArray();
            } else {
                call.summary = second.toString();
            }
        }
        {
            QMutexLocker lock(&mutex);
            calls.push_back(call);
        }
        if (refuse.load()) {
            connection.send(
                message.createErrorReply(QStringLiteral("org.freedesktop.resolve1.NoSuchLink"), QStringLiteral("no")));
        } else {
            connection.send(message.createReply());
        }
        return true;
    }

    std::vector<Call> takeCalls() {
        QMutexLocker lock(&mutex);
        return std::exchange(calls, {});
    }

    QMutex mutex;
    std::vector<Call> calls;
    std::atomic<bool> refuse{false};
};

class ResolvedDnsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(connection->isConnected()) << connection->lastError().message().toStdString(); }

    FakeResolved fake; // answers while the test's thread blocks in its call
    velmor::testing::PrivateBus bus{QStringLiteral("resolved-test"), QStringLiteral("/org/freedesktop/resolve1"), fake};
    QDBusConnection *connection = &bus.connection();
};

TEST_F(ResolvedDnsTest, SetsServersRoutingDomainAndDefaultRouteOnTheLinkAndRevertsIt) {
    auto dns = makeResolvedDns(*connection, QString());
    dns->apply(QStringLiteral("lo"), {QStringLiteral("10.66.0.1"), QStringLiteral("fd00::53")}, {QString()});
    auto calls = fake.takeCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].member, QStringLiteral("SetLinkDNS"));
    EXPECT_EQ(calls[0].index, 1);
    EXPECT_EQ(calls[0].summary, QStringLiteral("2:0a420001;10:fd000000000000000000000000000053;"));
    EXPECT_EQ(calls[1].member, QStringLiteral("SetLinkDomains"));
    EXPECT_EQ(calls[1].summary, QStringLiteral(".(routing);"));
    EXPECT_EQ(calls[2].member, QStringLiteral("SetLinkDefaultRoute"));
    EXPECT_EQ(calls[2].summary, QStringLiteral("true"));

    dns->restore();
    calls = fake.takeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].member, QStringLiteral("RevertLink"));
    dns->restore(); // nothing left to revert
    EXPECT_TRUE(fake.takeCalls().empty());
}

TEST_F(ResolvedDnsTest, ARefusalFailsTheStep) {
    fake.refuse = true;
    auto dns = makeResolvedDns(*connection, QString());
    EXPECT_THROW(dns->apply(QStringLiteral("lo"), {QStringLiteral("10.66.0.1")}, {}), runtime::PlatformError);
}

TEST(ResolvConf, TellsTheStubFromAFile) {
    QTemporaryDir dir;
    const QString stub = dir.path() + QStringLiteral("/stub");
    const QString plain = dir.path() + QStringLiteral("/plain");
    {
        QFile file(stub);
        file.open(QIODevice::WriteOnly);
        file.write("# managed\nnameserver 127.0.0.53\noptions edns0\n");
    }
    {
        QFile file(plain);
        file.open(QIODevice::WriteOnly);
        file.write("nameserver 10.77.0.1\n");
    }
    EXPECT_TRUE(resolvConfUsesResolved(stub));
    EXPECT_FALSE(resolvConfUsesResolved(plain));
    EXPECT_FALSE(resolvConfUsesResolved(dir.path() + QStringLiteral("/missing")));
}

} // namespace
} // namespace velmor::vpn_service
