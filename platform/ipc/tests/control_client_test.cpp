/*
 * Runs a ControlClient against a scripted service over a real socket, while the time limits of
 * calls run on a virtual clock. A test first tells the service how to treat a method (reply, fail,
 * or hold the request unanswered), then makes the call and drives the scheduler until the awaited
 * state is reached. runToEnd suits a call that should finish by itself; Started leaves calls
 * pending, so that the test can drop the connection, send raw bytes or answer by id meanwhile.
 * Checks look at both ends: what the caller got, and which requests the service recorded on which
 * connection.
 */
#include "ipc/control_client.h"

#include "fake_control_service.h"
#include "testing/virtual_time.h"

#include <QtEndian>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

namespace velmor::ipc {
namespace {

using namespace std::chrono_literals;
using runtime::PlatformError;
using testing::DriveOptions;
using testing::FakeControlService;
using testing::Started;

// Real socket traffic with virtual time-outs: let the socket settle before time jumps.
const DriveOptions kDrive{.realQuiet = 100ms};

// Details are optional, and so is the reason in them. Either one missing gives an empty text, so a
// comparison with an expected reason fails as a plain mismatch.
QString reasonOf(const PlatformError &error) {
    return error.details() ? error.details()->toMap().value(QStringLiteral("reason")).toString() : QString();
}

// The error a failed task ended with; fails the test when it did not fail with one.
template<typename T>
PlatformError platformErrorOf(runtime::Task<T> task) {
    try {
        // Only a PlatformError is turned into a return value. An exception of an unrelated type
        // leaves this function and fails the test by itself.
        testing::runToEnd(std::move(task), kDrive);
    } catch (const PlatformError &error) {
        return error;
    }
    // ADD_FAILURE records the failure but does not return, so an empty error still goes back to
    // the caller's own checks.
    ADD_FAILURE() << "no platform error";
    return PlatformError(QString(), QString());
}

// Keeps the order of arrival and any duplicates, so one comparison of the whole list proves order,
// number and absence of extra requests.
QStringList methodsOf(const std::vector<Request> &requests) {
    QStringList methods;
    for (const auto &request : requests) {
        methods << request.method;
    }
    return methods;
}

class ControlClientTest : public testing::VirtualTimeTest {
protected:
    // Virtual time, not wall time: a limit of 30 s passes as soon as the scheduler jumps there,
    // and can be checked to the millisecond.
    qint64 elapsedMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(scheduler.monotonic()).count();
    }

    // Whether the service has one request of each method.
    bool sentBoth(const QString &one, const QString &other) const {
        // Exactly one of each: a request sent twice makes this false as well, so a wait on it also
        // guards against duplicates.
        return service.requestsOf(one).size() == 1 && service.requestsOf(other).size() == 1;
    }

    // Must stay declared before the client: the client is built from this service's options, and
    // members are destroyed in reverse order, so the client goes first.
    FakeControlService service;
    ControlClient client{service.clientOptions()};
};

TEST_F(ControlClientTest, ReturnsResultsAndPassesErrorRepliesOn) {
    service.reply(QStringLiteral("status"), QCborValue(QStringLiteral("connected")));
    service.fail(
        QStringLiteral("setupTunnel"), QStringLiteral("err_vpn_conflict"), QStringLiteral("Another VPN"),
        QCborValue(QCborMap{{QStringLiteral("reason"), QStringLiteral("admin")}, {QStringLiteral("lockdown"), true}}));

    // No connection exists yet. The call itself has to make one, which is why the tests need no
    // explicit connect() before it.
    EXPECT_EQ(testing::runToEnd(client.call(QStringLiteral("status"), std::nullopt, 5s), kDrive).toString(),
              QStringLiteral("connected"));

    const auto error = platformErrorOf(client.call(QStringLiteral("setupTunnel"), QCborValue(QCborMap{}), 5s));
    EXPECT_EQ(error.code(), QStringLiteral("err_vpn_conflict"));
    EXPECT_EQ(error.message(), QStringLiteral("Another VPN"));
    // Asserted rather than expected, because the next line reads the optional.
    ASSERT_TRUE(error.details());
    const QVariantMap details = error.details()->toMap();
    EXPECT_EQ(details.value(QStringLiteral("reason")).toString(), QStringLiteral("admin"));
    EXPECT_EQ(details.value(QStringLiteral("lockdown")).toBool(), true);

    // Both went over one connection, after its greeting.
    ASSERT_EQ(service.requestsByConnection().size(), 1u);
    // The test never asks for nativeInit. The client puts it in front of the first call by itself,
    // and the second call reuses the connection without another greeting.
    EXPECT_EQ(methodsOf(service.requestsByConnection()[0]),
              (QStringList{QStringLiteral("nativeInit"), QStringLiteral("status"), QStringLiteral("setupTunnel")}));
    EXPECT_EQ(service.connectionCount(), 1);
}

TEST_F(ControlClientTest, NoServiceMeansUnavailable) {
    service.stop();
    const auto error = platformErrorOf(client.call(QStringLiteral("status"), std::nullopt, 5s));
    EXPECT_TRUE(isUnavailable(error));
    EXPECT_EQ(error.message(), QString::fromLatin1(kNotImplementedMessage));
    EXPECT_EQ(reasonOf(error), QStringLiteral("absent"));
    // The call's own limit is 5 s, so less than that shows that the missing service was noticed
    // directly and not by running out of time.
    EXPECT_LT(elapsedMs(), 5000);
}

TEST_F(ControlClientTest, AnUnansweredCallEndsAtItsLimitAndTheConnectionStaysUsable) {
    // A held method is recorded by the service but gets no reply, so the request has an id that
    // can still be answered later.
    service.hold(QStringLiteral("disconnect"));
    // A service that is there but does not answer in time is no missing service.
    try {
        testing::runToEnd(client.call(QStringLiteral("disconnect"), std::nullopt, 30s), kDrive);
        ADD_FAILURE() << "the call did not fail";
    } catch (const runtime::TimeoutError &timeout) {
        EXPECT_EQ(timeout.limit(), 30s);
    } catch (const PlatformError &error) {
        ADD_FAILURE() << "failed as " << error.code().toStdString() << " (" << reasonOf(error).toStdString() << ")";
    }
    // Exactly the limit: connecting and sending cost no virtual time, because kDrive lets the
    // socket go quiet before the clock moves.
    EXPECT_EQ(elapsedMs(), 30000);

    // The answer that comes too late is dropped, and does not answer the next call in its place.
    service.reply(QStringLiteral("status"), QCborValue(QStringLiteral("connected")));
    // Replies are matched by request id. This one belongs to the call that has already ended, and
    // its answer is sent before the next request exists, so a client that matched by order would
    // hand "late" to the status call.
    const qint64 lateId = service.requestsOf(QStringLiteral("disconnect")).at(0).id;
    service.answer(lateId, QCborValue(QStringLiteral("late")));
    EXPECT_EQ(testing::runToEnd(client.call(QStringLiteral("status"), std::nullopt, 5s), kDrive).toString(),
              QStringLiteral("connected"));
}

TEST_F(ControlClientTest, ALostConnectionFailsEveryPendingCallAndTheNextCallReconnects) {
    service.hold(QStringLiteral("connect"));
    service.hold(QStringLiteral("status"));
    std::vector<QString> losses;
    // Counts losses of the connection, apart from the errors that the single calls get.
    auto lossWatch = client.onLoss([&](const PlatformError &error) { losses.push_back(reasonOf(error)); });
    Started<QCborValue> first(client.call(QStringLiteral("connect"), std::nullopt, 30s));
    Started<QCborValue> second(client.call(QStringLiteral("status"), std::nullopt, 5s));
    // Both requests must have reached the service before the drop. Otherwise the test could cut a
    // connection on which one of the calls was not yet pending.
    ASSERT_TRUE(
        testing::driveUntil([&] { return sentBoth(QStringLiteral("connect"), QStringLiteral("status")); }, kDrive));

    service.dropConnections();
    ASSERT_TRUE(testing::driveUntil([&] { return first.done() && second.done(); }, kDrive));
    for (const auto *call : {&first, &second}) {
        // An exception can be rethrown below only if the call ended with one, so this has to stop
        // the test when it did not.
        ASSERT_TRUE(call->failed());
        try {
            std::rethrow_exception(call->error());
        } catch (const PlatformError &error) {
            EXPECT_TRUE(isUnavailable(error));
            EXPECT_EQ(reasonOf(error), QStringLiteral("connection_lost"));
        }
    }
    // The shorter of the two limits is the 5 s of the status call, so staying below it covers
    // both.
    EXPECT_LT(elapsedMs(), 5000); // neither waited for its limit
    // Two calls failed, but the watcher hears of one lost connection once.
    EXPECT_EQ(losses, std::vector<QString>{QStringLiteral("connection_lost")});

    // Replaces the hold set above. Without it the status call on the new connection would stay
    // unanswered and run into its limit.
    service.reply(QStringLiteral("status"), QCborValue(QStringLiteral("disconnected")));
    EXPECT_EQ(testing::runToEnd(client.call(QStringLiteral("status"), std::nullopt, 5s), kDrive).toString(),
              QStringLiteral("disconnected"));
}

// Each case keeps a "connect" call pending, feeds the client bad bytes and checks the reason and
// the virtual time of the failure. A broken frame fails the call at once; an incomplete one gets
// time to complete first.
TEST_F(ControlClientTest, BrokenOrStalledFramesCloseTheConnection) {
    QByteArray oversizeHeader(kFrameHeaderBytes, Qt::Uninitialized);
    // The length is big-endian and one above the limit. No body follows, so the client has to
    // refuse on the header alone instead of waiting for the bytes it announces.
    qToBigEndian(static_cast<quint32>(kMaxFrameBytes + 1), oversizeHeader.data());
    // A well-formed reply to an id that no call here uses. Cutting its last two bytes leaves the
    // missing end as the only thing wrong with it.
    const QByteArray validReply = FakeControlService::replyFrame(999, QCborValue(1));
    struct Case {
        const char *name;
        QByteArray bytes;
        QString reason;
        qint64 failsAtMs; // virtual time at which the pending call fails
    };
    // The stalled frame fails at 5000 ms, well before the 30 s limit of the pending call, so the
    // reason comes from the frame and not from the call.
    const std::vector<Case> cases = {
        {"malformed CBOR", QByteArray::fromHex("00000002a161"), QStringLiteral("broken_frame"), 0},
        {"not a map", QByteArray::fromHex("0000000105"), QStringLiteral("broken_frame"), 0},
        {"oversize", oversizeHeader, QStringLiteral("broken_frame"), 0},
        {"map of no known shape", QByteArray::fromHex("00000001a0"), QStringLiteral("broken_frame"), 0},
        {"half a frame", validReply.left(validReply.size() - 2), QStringLiteral("stalled_frame"), 5000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        service.hold(QStringLiteral("connect"));
        const qint64 start = elapsedMs();
        // The service's record grows from case to case. Waiting for one more than before, for
        // example 2 in the second case, keeps the request of an earlier case from being taken for
        // this one.
        const auto sent = service.requestsOf(QStringLiteral("connect")).size();
        Started<QCborValue> pending(client.call(QStringLiteral("connect"), std::nullopt, 30s));
        ASSERT_TRUE(testing::driveUntil(
            [&] { return service.requestsOf(QStringLiteral("connect")).size() == sent + 1; }, kDrive));
        service.sendRaw(c.bytes);
        ASSERT_TRUE(testing::driveUntil([&] { return pending.done(); }, kDrive));
        try {
            std::rethrow_exception(pending.error());
        } catch (const PlatformError &error) {
            EXPECT_EQ(reasonOf(error), c.reason);
        }
        EXPECT_EQ(elapsedMs() - start, c.failsAtMs);
        // The next case must start on a new connection, so wait until the service has seen this
        // one close.
        ASSERT_TRUE(testing::driveUntil([&] { return service.connectionCount() == 0; }, kDrive));
    }
}

TEST_F(ControlClientTest, PeerCheckRefusesAServiceOfAnotherUser) {
    auto options = service.clientOptions();
    // Picks a uid that surely differs from the one running the test: 12345, or 12346 if the test
    // itself runs as 12345.
    options.requiredPeerUid = ::geteuid() == 12345 ? 12346 : 12345;
    ControlClient strict(options);
    const auto error = platformErrorOf(strict.call(QStringLiteral("nativeInit"), std::nullopt, 30s));
    EXPECT_EQ(error.code(), QString::fromLatin1(kPermissionDeniedCode));
    // Gives a request that was sent by mistake time to arrive. Without this the empty list below
    // could merely mean that it was checked too early.
    testing::flush(kDrive);
    EXPECT_TRUE(service.requests().empty()); // nothing was sent to it
}

TEST_F(ControlClientTest, ARefusalOfTheServiceFailsTheCallWithItsCode) {
    // The refusal meets the connection, before any request is answered, yet its code and message
    // have to reach the caller as if they were the reply to the call.
    service.refuseConnections(QString::fromLatin1(kPermissionDeniedCode), QStringLiteral("not a member"));
    const auto error = platformErrorOf(client.call(QStringLiteral("status"), std::nullopt, 5s));
    EXPECT_EQ(error.code(), QString::fromLatin1(kPermissionDeniedCode));
    EXPECT_EQ(error.message(), QStringLiteral("not a member")) << reasonOf(error).toStdString();
}

// Only a refusal of the connection itself says that this user may not use the service at all.
TEST_F(ControlClientTest, OnlyARefusalOfTheConnectionRefusesThisUser) {
    const QString denied = QString::fromLatin1(kPermissionDeniedCode);
    struct Case {
        const char *name;
        // Gets the options as well as the service, since one case changes what the client demands
        // of its peer and the others change how the service behaves.
        std::function<void(FakeControlService &, ControlClientOptions &)> arrange;
        QString code;
        // Three cases end with the same permission code but only one of them is true, so
        // refusesThisUser cannot go by the code alone.
        bool refusesUser;
    };
    const Case cases[] = {
        {"the service refuses the connection",
         [&](FakeControlService &s, ControlClientOptions &) { s.refuseConnections(denied, QStringLiteral("no")); },
         denied, true},
        {"the service refuses one call",
         [&](FakeControlService &s, ControlClientOptions &) {
             // The connection is accepted here and only this method is denied, so other calls of
             // the same user may still succeed.
             s.fail(QStringLiteral("status"), denied, QStringLiteral("Only root may call this."));
         },
         denied, false},
        {"the socket is served by another user",
         [](FakeControlService &, ControlClientOptions &o) {
             o.requiredPeerUid = ::geteuid() == 12345 ? 12346 : 12345;
         },
         denied, false},
        {"the service is absent", [](FakeControlService &s, ControlClientOptions &) { s.stop(); },
         QString::fromLatin1(kNotImplementedCode), false},
        {"the service holds as many connections as it takes",
         [](FakeControlService &s, ControlClientOptions &) {
             s.refuseConnections(QString::fromLatin1(kBusyCode), QStringLiteral("Too many connections"));
         },
         QString::fromLatin1(kBusyCode), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A service of its own for each case, so that a refusal or a stop arranged for one does
        // not carry over to the next.
        FakeControlService own;
        auto options = own.clientOptions();
        // Has to run before the client is built, because the client takes its options at
        // construction.
        c.arrange(own, options);
        ControlClient caller(options);
        const auto error = platformErrorOf(caller.call(QStringLiteral("status"), std::nullopt, 5s));
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(refusesThisUser(error), c.refusesUser);
    }
}

TEST_F(ControlClientTest, AbandonedCallsFailAtOnceAndOthersGoOn) {
    service.hold(QStringLiteral("setupTunnel"));
    service.hold(QStringLiteral("status"));
    Started<QCborValue> setup(client.call(QStringLiteral("setupTunnel"), std::nullopt, 300s));
    Started<QCborValue> status(client.call(QStringLiteral("status"), std::nullopt, 5s));
    // Both calls must be pending at the service, or abandoning one would not show that the other
    // is left alone.
    ASSERT_TRUE(
        testing::driveUntil([&] { return sentBoth(QStringLiteral("setupTunnel"), QStringLiteral("status")); }, kDrive));

    // Returns how many calls it ended. The name selects them, so the status call pending on the
    // same connection is not counted.
    EXPECT_EQ(client.abandonCalls(QStringLiteral("setupTunnel"),
                                  PlatformError(QStringLiteral("vpn_operation_superseded"), QStringLiteral("gone"))),
              1);
    testing::flush(kDrive);
    ASSERT_TRUE(setup.failed());
    EXPECT_FALSE(status.done());
    // The id was given before the other call was abandoned and must still find its caller
    // afterwards.
    service.answer(service.requestsOf(QStringLiteral("status")).at(0).id, QCborValue(QStringLiteral("connected")));
    ASSERT_TRUE(testing::driveUntil([&] { return status.done(); }, kDrive));
    EXPECT_EQ(status.value().toString(), QStringLiteral("connected"));
}

// The greeting of a connection made to listen offers our protocol version; a service of the
// version before ignores the arguments of a method that takes none, and answers its own.
TEST_F(ControlClientTest, TheGreetingOffersOurProtocolVersion) {
    testing::runToEnd(client.connect(), kDrive);
    // The end of connect() on the client's side does not prove that the service has read the
    // greeting yet.
    ASSERT_TRUE(testing::driveUntil([&] { return !service.requestsOf(QStringLiteral("nativeInit")).empty(); }, kDrive));
    const auto greeting = service.requestsOf(QStringLiteral("nativeInit")).front();
    ASSERT_TRUE(greeting.args);
    EXPECT_EQ(greeting.args->toDiagnosticNotation(),
              QStringLiteral(R"({"protocolVersion": %1})").arg(kProtocolVersion));
}

// A service restarted under a running client (a package upgrade, a crash) meets it on a new
// connection. Whatever makes that connection, it opens with our version offer, before any call
// waiting for it: a service speaks the version before ours to a connection that offered none.
TEST_F(ControlClientTest, EveryConnectionOpensWithOurVersionOffer) {
    // These replies serve the six runs below, three cases without and three with a restart, so
    // they have to outlast service.restart().
    service.reply(QStringLiteral("status"), QCborValue(QStringLiteral("connected")));
    service.reply(QStringLiteral("disconnect"), QCborValue(nullptr));
    struct Case {
        const char *name;
        std::function<void()> open;
        QStringList calls; // what follows the offer on the connection
    };
    const Case cases[] = {
        {"a call",
         [&] { testing::runToEnd(client.call(QStringLiteral("status"), std::nullopt, 5s), kDrive); },
         {QStringLiteral("status")}},
        {"calls made before the connection is",
         [&] {
             // Both calls start while there is no connection and have to wait for the same one.
             // Their order is kept: the expected list has "disconnect" before "status".
             Started<QCborValue> first(client.call(QStringLiteral("disconnect"), std::nullopt, 5s));
             Started<QCborValue> second(client.call(QStringLiteral("status"), std::nullopt, 5s));
             ASSERT_TRUE(testing::driveUntil([&] { return first.done() && second.done(); }, kDrive));
             EXPECT_FALSE(first.failed());
             EXPECT_EQ(second.value().toString(), QStringLiteral("connected"));
         },
         {QStringLiteral("disconnect"), QStringLiteral("status")}},
        {"a connection to listen", [&] { testing::runToEnd(client.connect(), kDrive); }, {}},
    };
    for (const bool restarted : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (restarted ? ", after a restart of the service" : ""));
            if (restarted) {
                // The same client, still connected to the service that goes.
                testing::runToEnd(client.connect(), kDrive);
                service.restart();
                // Wait until the client has noticed the loss. Otherwise the case could begin on
                // the old connection and would not test a new one.
                ASSERT_TRUE(testing::driveUntil([&] { return !client.isConnected(); }, kDrive));
            } else {
                // Drops the connection left by the case before, so that this case too has to open
                // its own.
                client.close();
            }
            // Read only after the preparation, since connecting before a restart adds an entry
            // that must not count as the case's connection.
            const auto before = service.requestsByConnection().size();
            c.open();
            // One new connection, with each of the case's calls.
            ASSERT_TRUE(testing::driveUntil(
                [&] {
                    const auto &all = service.requestsByConnection();
                    // A second new connection never satisfies this, so the wait fails if calls did
                    // not share one. The new entry may exist before its greeting has arrived,
                    // hence the check for empty.
                    if (all.size() != before + 1 || all.back().empty()) {
                        return false;
                    }
                    const QStringList sent = methodsOf(all.back());
                    // With no calls to look for, as in the listening case, this is true at once
                    // and the greeting alone is enough.
                    return std::all_of(c.calls.begin(), c.calls.end(),
                                       [&sent](const QString &call) { return sent.contains(call); });
                },
                kDrive));
            const auto sent = service.requestsByConnection().back();
            // The wait above accepts any order; this comparison is what demands the offer first,
            // then the calls in order, with nothing between or after.
            EXPECT_EQ(methodsOf(sent), QStringList{QStringLiteral("nativeInit")} + c.calls);
            const auto &first = sent.front();
            EXPECT_EQ((first.args ? first.args->toDiagnosticNotation() : QStringLiteral("<none>")).toStdString(),
                      QStringLiteral(R"({"protocolVersion": %1})").arg(kProtocolVersion).toStdString());
        }
    }
}

TEST_F(ControlClientTest, PushedEventsReachSubscribersInOrder) {
    std::vector<QString> seen;
    auto subscription = client.subscribe([&](const Event &event) {
        // The outcome holds either a value or an error. For an error get_if gives null, and the
        // event is noted as "error", so that it keeps its place in the sequence.
        const auto *value = std::get_if<QCborValue>(&event.outcome);
        seen.push_back(event.event + QLatin1Char('=') + (value ? value->toString() : QStringLiteral("error")));
    });
    testing::runToEnd(client.connect(), kDrive);
    // Events go to connections the service knows of, so it must have accepted this one before
    // anything is pushed.
    ASSERT_TRUE(testing::driveUntil([&] { return service.connectionCount() == 1; }, kDrive));
    service.push(QStringLiteral("status"), QCborValue(QStringLiteral("connecting")));
    service.pushError(QStringLiteral("status"), QStringLiteral("x"), QStringLiteral("y"));
    service.push(QStringLiteral("network_changes"), QCborValue(QStringLiteral("n")));
    ASSERT_TRUE(testing::driveUntil([&] { return seen.size() == 3; }, kDrive));
    EXPECT_EQ(seen, (std::vector<QString>{QStringLiteral("status=connecting"), QStringLiteral("status=error"),
                                          QStringLiteral("network_changes=n")}));

    subscription.cancel();
    service.push(QStringLiteral("status"), QCborValue(QStringLiteral("connected")));
    // The condition is never true, so this runs for the full 100 ms of real time with the virtual
    // clock standing still. That gives an unwanted event the chance to arrive before the count is
    // checked.
    testing::driveUntil([] { return false; }, DriveOptions{.autoAdvance = false, .realLimit = 100ms});
    EXPECT_EQ(seen.size(), 3u);
}

} // namespace
} // namespace velmor::ipc
