/*
 * Checks how a D-Bus address is turned into a socket name and how a probe judges what listens
 * there. The first test is a table over busSocketOf. The second sets up local servers in a
 * temporary directory, points one probe at a time at a socket name and drives the event loop until
 * the answered signal has filled a local variable. Servers and probes share this one thread, so
 * neither side moves unless the loop is driven.
 */
#include "session_bus_probe.h"

#include "testing/test_driver.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <string>

using velmor::host::BusSocket;
using velmor::host::busSocketOf;
using velmor::host::SessionBusProbe;

TEST(SessionBusProbe, FindsTheFirstUnixSocketOfAnAddress) {
    struct Case {
        const char *address;
        // Stays empty when the address offers no socket name, as with tcp alone, unix:tmpdir or an
        // empty string.
        std::optional<BusSocket> expected;
    };
    // The guid may stand before or after the name, %20 comes back as a space, and a tcp entry
    // ahead of the semicolon is passed over for the unix entry behind it.
    const Case cases[] = {
        {"unix:path=/run/user/1000/bus", BusSocket{"/run/user/1000/bus", false}},
        {"unix:abstract=/tmp/dbus-AbC,guid=0123", BusSocket{"/tmp/dbus-AbC", true}},
        {"unix:guid=0123,path=/tmp/a%20b", BusSocket{"/tmp/a b", false}},
        {"tcp:host=localhost,port=1;unix:path=/tmp/bus", BusSocket{"/tmp/bus", false}},
        {"tcp:host=localhost,port=1", std::nullopt},
        {"unix:tmpdir=/tmp", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(busSocketOf(QString::fromLatin1(c.address)), c.expected) << c.address;
    }
}

TEST(SessionBusProbe, AnswersForABusThatRepliesOrRefusesAndNotForOneThatSaysNothing) {
    QTemporaryDir dir;
    const auto reply = [](QLocalServer &server) {
        QObject::connect(&server, &QLocalServer::newConnection, &server, [&server] {
            QLocalSocket *socket = server.nextPendingConnection();
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket] {
                socket->readAll();
                socket->write("OK 0123456789abcdef0123456789abcdef\r\n");
            });
        });
    };
    QLocalServer replying;
    ASSERT_TRUE(replying.listen(dir.filePath(QStringLiteral("replying"))));
    reply(replying);
    // A bus of the abstract namespace, as dbus-daemon often listens.
    const QString abstractName = dir.filePath(QStringLiteral("abstract"));
    QLocalServer abstract;
    abstract.setSocketOptions(QLocalServer::AbstractNamespaceOption);
    ASSERT_TRUE(abstract.listen(abstractName));
    reply(abstract);
    QLocalServer silent;
    ASSERT_TRUE(silent.listen(dir.filePath(QStringLiteral("silent"))));

    struct Case {
        const char *name;
        std::optional<bool> expected; // none: no answer
        bool abstract = false;
    };
    // No server listens under "absent", so both kinds of address are refused there and must give
    // false, not silence.
    const Case cases[] = {{"replying", true},
                          {"abstract", true, true},
                          {"absent", false},
                          {"absent", false, true},
                          {"silent", std::nullopt}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.abstract ? " (abstract)" : ""));
        SessionBusProbe probe(BusSocket{dir.filePath(QString::fromLatin1(c.name)), c.abstract});
        std::optional<bool> answer;
        // Connected only after construction, so an answer given inside the probe's constructor
        // would be missed.
        QObject::connect(&probe, &SessionBusProbe::answered, &probe, [&](bool alive) { answer = alive; });
        if (c.expected) {
            ASSERT_TRUE(velmor::testing::driveUntil([&] { return answer.has_value(); }));
            EXPECT_EQ(answer, c.expected);
        } else {
            // The silent one has taken the connection and the request, and still says nothing.
            ASSERT_TRUE(velmor::testing::driveUntil([&] { return silent.hasPendingConnections(); }));
            // An answer could still be under way when the connection shows up, hence the flush
            // before the check.
            velmor::testing::flush();
            EXPECT_EQ(answer, std::nullopt);
        }
    }
}
