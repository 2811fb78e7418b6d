/*
 * Tests the DNS backend that sets a link's servers through systemd-resolved over D-Bus, and the
 * check whether a resolv.conf leads to resolved. FakeResolved plays resolved's manager object from
 * another thread: it records calls, and can refuse a method or delay its answers. A test calls
 * apply, drives applied() to its end and compares the recorded calls. The order is SetLinkDNS,
 * SetLinkDomains, SetLinkDefaultRoute, each sent after the one before is answered, with RevertLink
 * on restore. Refusals, slow or absent answers and a restore during an apply are covered too.
 */
#include "runtime/errors.h"
#include "runtime/scheduler.h"
#include "testing/private_bus.h"
#include "testing/test_driver.h"
#include "vpn_service/resolved_dns.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QMutex>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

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

    // Runs on the bus thread. The call is recorded before it is answered, so a test that has its
    // reply also finds the call in the list. Returning true tells Qt that the message is dealt
    // with, even when the answer is sent later.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        Call call{message.member(), message.signature(), message.arguments().value(0).toInt(), {}};
        if (message.arguments().size() > 1) {
            const QVariant second = message.arguments().at(1);
            if (second.canConvert<QDBusArgument>()) {
                const QDBusArgument argument = second.value<QDBusArgument>();
                // QDBusArgument is read as a stream, so the begin and end calls and the types
                // taken out must follow the signature exactly. In ia(iay) each entry is an address
                // family and the address bytes; the other arrays here hold a domain and its
                // routing flag.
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
                // A plain second argument, such as the flag of SetLinkDefaultRoute, is kept as
                // text: true becomes "true".
                call.summary = second.toString();
            }
        }
        {
            // The lock is held for this block only, because refuses() below takes the same mutex,
            // and a QMutex cannot be locked twice by one thread.
            QMutexLocker lock(&mutex);
            calls.push_back(call);
        }
        const QDBusMessage reply =
            refuses(call.member)
                ? message.createErrorReply(QStringLiteral("org.freedesktop.resolve1.NoSuchLink"), QStringLiteral("no"))
                : message.createReply();
        const int delay = answerAfterMs.load();
        if (delay <= 0) {
            answer(connection, reply);
        } else {
            // A busy resolved: the answer comes later, from this (the bus) thread.
            QTimer::singleShot(delay, this, [this, connection, reply] { answer(connection, reply); });
        }
        return true;
    }

    void answer(QDBusConnection connection, const QDBusMessage &reply) {
        {
            // The time is noted before the reply is sent, so it is no later than the moment the
            // caller can see the answer.
            QMutexLocker lock(&mutex);
            answeredAt.push_back(std::chrono::steady_clock::now());
        }
        connection.send(reply);
    }

    std::vector<Call> takeCalls() {
        QMutexLocker lock(&mutex);
        // Empties the list as well, so the next count starts from zero.
        return std::exchange(calls, {});
    }

    std::size_t callCount() {
        QMutexLocker lock(&mutex);
        return calls.size();
    }

    // Refuses this method only; "*" refuses all.
    void refuse(const QString &member) {
        QMutexLocker lock(&mutex);
        refused = member;
    }

    bool refuses(const QString &member) {
        QMutexLocker lock(&mutex);
        return refused == QLatin1String("*") || refused == member;
    }

    std::vector<std::chrono::steady_clock::time_point> answers() {
        QMutexLocker lock(&mutex);
        return answeredAt;
    }

    // Guards calls, answeredAt and refused, which the test's thread and the bus thread share. The
    // delay is atomic and needs no lock.
    QMutex mutex;
    std::vector<Call> calls;
    std::vector<std::chrono::steady_clock::time_point> answeredAt;
    QString refused;
    std::atomic<int> answerAfterMs{0};
};

class ResolvedDnsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(connection->isConnected()) << connection->lastError().message().toStdString(); }

    // Waits (real time) until the fake has seen `count` calls in all since the last take.
    bool seen(std::size_t count) {
        // Calls are recorded on arrival, so this can be true while their answers are still held
        // back.
        return velmor::testing::driveUntil([this, count] { return fake.callCount() >= count; }, real);
    }

    static QStringList members(const std::vector<FakeResolved::Call> &calls) {
        QStringList names;
        for (const auto &call : calls) {
            names << call.member;
        }
        return names;
    }

    velmor::testing::DriveOptions real{.autoAdvance = false, .realLimit = std::chrono::seconds(10)};
    // Declared before the bus, which is given a reference to it and so has to be destroyed first.
    FakeResolved fake; // answers from a thread of its own
    velmor::testing::PrivateBus bus{QStringLiteral("resolved-test"), QStringLiteral("/org/freedesktop/resolve1"), fake};
    QDBusConnection *connection = &bus.connection();
};

TEST_F(ResolvedDnsTest, SetsServersRoutingDomainAndDefaultRouteOnTheLinkAndRevertsIt) {
    auto dns = makeResolvedDns([bus = *connection] { return bus; }, QString());
    dns->apply(QStringLiteral("lo"), {QStringLiteral("10.66.0.1"), QStringLiteral("fd00::53")}, {QString()});
    velmor::testing::runToEnd(dns->applied(), real);
    auto calls = fake.takeCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].member, QStringLiteral("SetLinkDNS"));
    // The link is named by its interface index, which is 1 for lo on Linux.
    EXPECT_EQ(calls[0].index, 1);
    EXPECT_EQ(calls[0].summary, QStringLiteral("2:0a420001;10:fd000000000000000000000000000053;"));
    EXPECT_EQ(calls[1].member, QStringLiteral("SetLinkDomains"));
    EXPECT_EQ(calls[1].summary, QStringLiteral(".(routing);"));
    EXPECT_EQ(calls[2].member, QStringLiteral("SetLinkDefaultRoute"));
    EXPECT_EQ(calls[2].summary, QStringLiteral("true"));

    dns->restore();
    ASSERT_TRUE(seen(1));
    calls = fake.takeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].member, QStringLiteral("RevertLink"));
    EXPECT_EQ(calls[0].index, 1);
    dns->restore(); // nothing left to revert
    // The bus keeps one connection's calls in order: a revert sent just now would come first.
    dns->apply(QStringLiteral("lo"), {QStringLiteral("10.66.0.1")}, {});
    velmor::testing::runToEnd(dns->applied(), real);
    EXPECT_EQ(members(fake.takeCalls()), (QStringList{QStringLiteral("SetLinkDNS"), QStringLiteral("SetLinkDomains"),
                                                      QStringLiteral("SetLinkDefaultRoute")}));
}

// A refusal fails the apply and leaves the later calls unsent; a restore still reverts what the
// calls before it set.
TEST_F(ResolvedDnsTest, ARefusalFailsTheStepSendsNothingAfterItAndTheRestoreRevertsWhatWentIn) {
    const QStringList order{QStringLiteral("SetLinkDNS"), QStringLiteral("SetLinkDomains"),
                            QStringLiteral("SetLinkDefaultRoute")};
    for (qsizetype refused = 0; refused < order.size(); ++refused) {
        SCOPED_TRACE(order[refused].toStdString());
        fake.refuse(order[refused]);
        auto dns = makeResolvedDns([bus = *connection] { return bus; }, QString());
        // Both the call and the wait stand inside the try, so the refusal may come out of either
        // one.
        try {
            dns->apply(QStringLiteral("lo"), {QStringLiteral("10.66.0.1")}, {});
            velmor::testing::runToEnd(dns->applied(), real);
            ADD_FAILURE() << "applied";
        } catch (const runtime::PlatformError &error) {
            EXPECT_EQ(error.code(), QStringLiteral("dns_failed"));
            EXPECT_TRUE(error.message().contains(order[refused])) << error.message().toStdString();
        }
        // Lifted before the restore, and so that the next round starts with its own refusal only.
        fake.refuse(QString());
        dns->restore();
        // The calls up to and including the refused one, plus the revert. With SetLinkDomains
        // refused (index 1), that is SetLinkDNS, SetLinkDomains and RevertLink: 1 + 2 = 3. The
        // refused call is recorded too, as the fake notes it before it answers.
        ASSERT_TRUE(seen(refused + 2));
        EXPECT_EQ(members(fake.takeCalls()), order.mid(0, refused + 1) << QStringLiteral("RevertLink"));
    }
}

// The service's thread also puts back a removed kill-switch table: it must not sit in a call
// while resolved takes its time to answer.
TEST_F(ResolvedDnsTest, TheLoopRunsWhileResolvedTakesItsTimeToAnswer) {
    fake.answerAfterMs = 400;
    auto dns = makeResolvedDns([bus = *connection] { return bus; }, QString());
    std::optional<std::chrono::steady_clock::time_point> firedAt;
    const runtime::Timer timer = runtime::Scheduler::instance().schedule(
        std::chrono::milliseconds(20), [&firedAt] { firedAt = std::chrono::steady_clock::now(); });
    dns->apply(QStringLiteral("lo"), {QStringLiteral("10.66.0.1")}, {});
    velmor::testing::runToEnd(dns->applied(), real);
    const auto answers = fake.answers();
    ASSERT_EQ(answers.size(), 3u);
    ASSERT_TRUE(firedAt);
    // The first answer leaves after about 400 ms and the timer is due after 20. Had apply blocked
    // the thread until that answer, the timer could only have fired after it.
    EXPECT_LT(*firedAt, answers.front()) << "the timer waited for resolved's answers";
}

// resolved that does not answer fails the step after the limit, on the scheduler's time.
TEST_F(ResolvedDnsTest, AnUnansweredCallFailsTheStepAtTheLimitAndSendsNothingMore) {
    runtime::VirtualScheduler virtualTime;
    const runtime::ScopedScheduler installed(virtualTime);
    real.virtualTime = &virtualTime;
    // Longer than the 10 seconds of real time that a wait here may take, so no answer comes during
    // the test. The limit runs on virtual time and passes without waiting.
    fake.answerAfterMs = 60000;
    auto dns = makeResolvedDns([bus = *connection] { return bus; }, QString());
    dns->apply(QStringLiteral("lo"), {QStringLiteral("10.66.0.1")}, {});
    velmor::testing::Started<void> applied(dns->applied());
    // Virtual time moves only after the first call has reached the fake, so that the whole limit
    // is measured against a call under way.
    ASSERT_TRUE(seen(1));
    // One millisecond short of the limit of 5000. Pending work is flushed before the check, so a
    // failure that came too early would show.
    virtualTime.advance(std::chrono::milliseconds(4999));
    velmor::testing::flush(real);
    EXPECT_FALSE(applied.done());
    virtualTime.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(velmor::testing::driveUntil([&applied] { return applied.done(); }, real));
    ASSERT_TRUE(applied.failed());
    try {
        std::rethrow_exception(applied.error());
    } catch (const runtime::PlatformError &error) {
        EXPECT_EQ(error.code(), QStringLiteral("dns_failed"));
        EXPECT_TRUE(error.message().contains(QLatin1String("SetLinkDNS"))) << error.message().toStdString();
    }
    // The call was never answered, so resolved may have taken the servers all the same; the
    // restore therefore still sends a revert.
    dns->restore();
    ASSERT_TRUE(seen(2));
    EXPECT_EQ(members(fake.takeCalls()), (QStringList{QStringLiteral("SetLinkDNS"), QStringLiteral("RevertLink")}));
}

// A restore while resolved still answers an apply (the tunnel ended meanwhile) reverts the link,
// and the apply sends nothing more after it.
TEST_F(ResolvedDnsTest, ARestoreDuringAnApplyRevertsTheLinkAndEndsTheApply) {
    // Leaves 200 ms between the arrival of the first call and its answer, in which the restore is
    // made.
    fake.answerAfterMs = 200;
    auto dns = makeResolvedDns([bus = *connection] { return bus; }, QString());
    dns->apply(QStringLiteral("lo"), {QStringLiteral("10.66.0.1")}, {});
    velmor::testing::Started<void> applied(dns->applied());
    ASSERT_TRUE(seen(1));
    dns->restore();
    ASSERT_TRUE(velmor::testing::driveUntil([&applied] { return applied.done(); }, real));
    // An apply cut off by a restore ends as failed, so whoever waits for it does not take the link
    // for configured.
    EXPECT_TRUE(applied.failed());
    ASSERT_TRUE(seen(2));
    EXPECT_EQ(members(fake.takeCalls()), (QStringList{QStringLiteral("SetLinkDNS"), QStringLiteral("RevertLink")}));
}

TEST(ResolvConf, TellsTheStubFromAFile) {
    QTemporaryDir dir;
    const QString stub = dir.path() + QStringLiteral("/stub");
    const QString plain = dir.path() + QStringLiteral("/plain");
    {
        // The block closes the file, which puts its text on disk before it is read below.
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
    // A file that does not exist counts as not using resolved and raises no error.
    EXPECT_FALSE(resolvConfUsesResolved(dir.path() + QStringLiteral("/missing")));
}

} // namespace
} // namespace velmor::vpn_service
