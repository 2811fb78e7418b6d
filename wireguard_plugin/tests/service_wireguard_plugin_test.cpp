/*
 * Drives the Linux client against a scripted control service and checks what goes over the socket,
 * how replies and failures are translated, and how streams outlive a lost connection. A test first
 * scripts the service with reply, fail or hold, then starts an operation and lets the event loop
 * run until the task ends or a condition holds. The fixture installs its client as the process's
 * platform, so calls through the facade are covered down to the socket; operations the facade
 * lacks are called on the client itself. Time-outs pass on a virtual clock, which makes long
 * limits cheap and exactly measurable.
 */
#include "service_wireguard_plugin.h"
#include "wireguard_plugin.h"

#include "fake_control_service.h"
#include "testing/console_capture.h"
#include "testing/virtual_time.h"

#include <QCborArray>
#include <QCborMap>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <vector>

namespace velmor::wireguard_plugin {
namespace {

using namespace std::chrono_literals;
using runtime::PlatformError;
using runtime::Task;
using testing::ConsoleCapture;
using testing::DriveOptions;
using testing::FakeControlService;
using testing::Started;

// Real socket traffic with virtual time-outs: let the socket settle before time jumps.
const DriveOptions kDrive{.realQuiet = 100ms};

// Runs the loop until the task has ended and gives back its value. A failure of the task comes out
// as the original exception, which the catch blocks and EXPECT_THROW checks below depend on.
template<typename T>
T run(Task<T> task) {
    return testing::runToEnd(std::move(task), kDrive);
}

// Gives operations of different result types the one signature the case tables store. Only the
// value is dropped: an exception still leaves through co_await, as the time-out test needs.
template<typename T>
Task<void> ignoringResult(Task<T> task) {
    co_await std::move(task);
}

QString show(ConnectionStatus status) {
    return status.name();
}
QString show(const QString &text) {
    return text;
}
QString show(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}
QString show(int value) {
    return QString::number(value);
}
// Download, upload, handshake and session start in that order, with "-" for a missing start: 10
// down, 20 up, handshake 0 and no start read "10/20/0/-".
QString show(const TunnelStatistics &s) {
    return QStringLiteral("%1/%2/%3/%4")
        .arg(s.totalDownload)
        .arg(s.totalUpload)
        .arg(s.latestHandshake)
        .arg(s.sessionStartedAt ? QString::number(*s.sessionStartedAt) : QStringLiteral("-"));
}
// An absent lockdown is kept apart from a false one. alwaysOn does not appear in the text; a badly
// typed one shows up as "!format" instead.
QString show(const KillSwitchState &s) {
    return QStringLiteral("lockdown=%1 settings=%2")
        .arg(s.lockdown ? show(*s.lockdown) : QStringLiteral("absent"), show(s.settingsAvailable));
}
// Must stay below the overloads for plain values. Argument-dependent lookup does not reach this
// namespace for bool, int or QString, so an overload for them declared further down would not be
// found from here.
template<typename T>
QString show(const std::optional<T> &value) {
    return value ? show(*value) : QStringLiteral("none");
}

// The result as text, or the failure as "!" and the exception's type.
template<typename T>
Task<QString> shown(Task<T> task) {
    // The await sits inside the try so that a failure becomes the coroutine's ordinary result and
    // fits the same expected column as a value. Exceptions of types not listed here are not turned
    // into text and reach the caller of run.
    try {
        const T value = co_await std::move(task);
        co_return show(value);
    } catch (const PlatformError &error) {
        co_return QStringLiteral("!platform:") + error.code();
    } catch (const runtime::StateError &error) {
        co_return QStringLiteral("!state:") + error.message();
    } catch (const ReplyFormatError &) {
        co_return QStringLiteral("!format");
    } catch (const TunnelStatisticsError &) {
        co_return QStringLiteral("!statistics");
    }
}

QString argsOf(const ipc::Request &request) {
    return request.args ? request.args->toDiagnosticNotation() : QStringLiteral("<none>");
}

// Gives an empty string when there are no details or they hold no "reason", so a comparison with a
// reason simply does not match.
QString reasonOf(const PlatformError &error) {
    return error.details() ? error.details()->toMap().value(QStringLiteral("reason")).toString() : QString();
}

// The platform error a task ended with.
template<typename T>
std::optional<PlatformError> platformErrorOf(Task<T> task) {
    try {
        run(std::move(task));
    } catch (const PlatformError &error) {
        return error;
    }
    // The task ended without a failure. Tests therefore assert on the optional before they read
    // the error; exceptions of other types pass through this function.
    return std::nullopt;
}

// Points a client at the fake's socket without going through defaultOptions(). The time-outs keep
// the defaults of Options, and the limits the tests expect (5 and 30 seconds) come from there.
ServiceWireguardPlugin::Options optionsFor(const FakeControlService &service) {
    ServiceWireguardPlugin::Options options;
    options.connection = service.clientOptions();
    return options;
}

// Gives each test its own service, client and facade, with the client installed as the process's
// platform for the length of the test.
class ServiceWireguardPluginTest : public testing::VirtualTimeTest {
protected:
    // Milliseconds on the scheduler's virtual clock, not on the wall clock, so a difference
    // between two readings can be compared exactly.
    qint64 elapsedMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(scheduler.monotonic()).count();
    }

    // The order of these members matters. The client's options are read from the service, and the
    // installation refers to the client. Destruction runs backwards: the previous platform is
    // restored before the client goes away, and the service outlives the client that talks to it.
    FakeControlService service;
    ServiceWireguardPlugin platform{optionsFor(service)};
    ScopedWireguardPluginPlatform installed{platform};
    WireguardPlugin plugin;
};

TEST_F(ServiceWireguardPluginTest, SendsEachOperationWithItsArguments) {
    const QString bundle = tunnelExtensionBundleId();
    // `start` is a function and not a finished task, so that the operation is called only when its
    // turn comes, after the reply for it has been scripted.
    struct Case {
        const char *name;
        std::function<Task<void>()> start;
        const char *method;
        QString args; // diagnostic notation; keys in the order they were sent
    };
    // An optional argument that was not given is left out of the map and not sent as null: connect
    // without a location sends only "cfg", and setKillSwitchPolicy without the local-network
    // choice has no "excludeLocalNetworks". A call without arguments sends none, and logDecision
    // sends its bare text instead of a map.
    const std::vector<Case> cases = {
        {"nativeInit", [&] { return plugin.nativeInit(); }, "nativeInit", R"({"protocolVersion": 2})"},
        {"setupTunnel", [&] { return plugin.setupTunnel(QStringLiteral("b.id")); }, "setupTunnel",
         R"({"bundleId": "b.id", "tunnelName": "VelmorVPN"})"},
        {"connect without location", [&] { return plugin.connect(QStringLiteral("CFG")); }, "connect",
         R"({"cfg": "CFG"})"},
        {"connect with location", [&] { return plugin.connect(QStringLiteral("CFG"), QStringLiteral("de-fra")); },
         "connect", R"({"cfg": "CFG", "location": "de-fra"})"},
        {"reconfigure", [&] { return ignoringResult(plugin.reconfigure(QStringLiteral("CFG"), QStringLiteral("nl"))); },
         "reconfigure", R"({"cfg": "CFG", "location": "nl"})"},
        {"disconnect", [&] { return plugin.disconnect(); }, "disconnect", "<none>"},
        {"startSavedTunnel", [&] { return plugin.startSavedTunnel(); }, "startSavedTunnel", "<none>"},
        {"restartTunnel", [&] { return ignoringResult(plugin.restartTunnel()); }, "restartTunnel", "<none>"},
        {"status", [&] { return ignoringResult(plugin.status()); }, "status", "<none>"},
        {"statistics", [&] { return ignoringResult(plugin.getTunnelStatistics()); }, "tunnelStatistics", "<none>"},
        {"kill switch off", [&] { return ignoringResult(plugin.setKillSwitchPolicy(false, false)); },
         "setKillSwitchPolicy", R"({"killSwitch": false, "onDemand": false})"},
        {"kill switch with local networks",
         [&] { return ignoringResult(plugin.setKillSwitchPolicy(true, false, true)); }, "setKillSwitchPolicy",
         R"({"killSwitch": true, "excludeLocalNetworks": true, "onDemand": false})"},
        {"logDecision", [&] { return plugin.logDecision(QStringLiteral("chose de-fra")); }, "logDecision",
         R"("chose de-fra")"},
        {"cancelPendingSetup", [&] { return plugin.cancelPendingSetup(); }, "cancelPendingSetup", "<none>"},
        {"removeTunnelConfiguration", [&] { return plugin.removeTunnelConfiguration(); }, "removeTunnelConfiguration",
         QStringLiteral(R"({"bundleId": "%1", "tunnelName": "VelmorVPN"})").arg(bundle)},
        {"clearTunnelConfiguration", [&] { return plugin.clearTunnelConfiguration(); }, "clearTunnelConfiguration",
         QStringLiteral(R"({"bundleId": "%1"})").arg(bundle)},
        {"measureLatency", [&] { return ignoringResult(plugin.measureLatency(QStringLiteral("10.0.0.1"))); },
         "measureLatency", R"({"host": "10.0.0.1", "timeoutMs": 2000})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Null counts as "no reply", which the other operations in the table take without failing.
        // nativeInit needs a protocol version in its answer, so it keeps the fake's own reply.
        if (QLatin1String(c.method) != QLatin1String("nativeInit")) {
            service.reply(QString::fromLatin1(c.method), QCborValue(nullptr));
        }
        run(c.start());
        // The fake keeps the requests of earlier cases, so the last one is the one just sent: by
        // "connect with location" there are already two connect requests.
        const auto requests = service.requestsOf(QString::fromLatin1(c.method));
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(argsOf(requests.back()).toStdString(), c.args.toStdString());
    }
}

TEST_F(ServiceWireguardPluginTest, OpensVpnSettingsWithoutWaiting) {
    service.hold(QStringLiteral("openVpnSettings")); // never answered: nobody waits for it
    // The method returns nothing to wait for, so both calls come back before the loop has run and
    // the test has to drive it until the requests arrive.
    platform.openVpnSettings(std::nullopt);
    platform.openVpnSettings(QStringLiteral("org.other.vpn"));
    ASSERT_TRUE(
        testing::driveUntil([&] { return service.requestsOf(QStringLiteral("openVpnSettings")).size() == 2; }, kDrive));
    // The requests are expected in the order of the calls. Without a package no arguments are
    // sent, as opposed to a map with a null in it.
    const auto requests = service.requestsOf(QStringLiteral("openVpnSettings"));
    EXPECT_EQ(argsOf(requests[0]).toStdString(), "<none>");
    EXPECT_EQ(argsOf(requests[1]).toStdString(), R"({"package": "org.other.vpn"})");
}

// Separates three kinds of answer: a usable value, null, which becomes the operation's own "no
// reply" result, and a value of the wrong type, which must fail as ReplyFormatError and not slip
// through as a default.
TEST_F(ServiceWireguardPluginTest, TranslatesReplies) {
    struct Case {
        const char *method;
        QCborValue reply;
        std::function<Task<QString>()> operation;
        const char *expected;
    };
    auto status = [&] { return shown(plugin.status()); };
    auto reconfigure = [&] { return shown(plugin.reconfigure(QStringLiteral("c"), QStringLiteral("l"))); };
    auto restart = [&] { return shown(plugin.restartTunnel()); };
    auto restore = [&] { return shown(plugin.restorePreviousTunnel()); };
    auto policy = [&] { return shown(plugin.setKillSwitchPolicy(true, true)); };
    auto otherVpn = [&] { return shown(plugin.isOtherVpnActive()); };
    auto location = [&] { return shown(plugin.savedTunnelLocation()); };
    auto running = [&] { return shown(plugin.runningKillSwitch()); };
    auto peerKey = [&] { return shown(plugin.runningPeerPublicKey()); };
    auto latency = [&] { return shown(plugin.measureLatency(QStringLiteral("h"))); };
    // A status text that is not a known name reads as unknown, while the number 3 is a format
    // failure. "error:stale" is ordinary reply text for reconfigure and comes back as a value. For
    // the optional readings null gives "none", which keeps runningKillSwitch's "not known" apart
    // from false. The text "true" is not taken for a boolean.
    const std::vector<Case> cases = {
        {"status", QCborValue(QStringLiteral("connected")), status, "connected"},
        {"status", QCborValue(QStringLiteral("lifted")), status, "lifted"},
        {"status", QCborValue(QStringLiteral("Connected")), status, "unknown"},
        {"status", QCborValue(QString()), status, "unknown"},
        {"status", QCborValue(nullptr), status, "unknown"},
        {"status", QCborValue(3), status, "!format"},
        {"reconfigure", QCborValue(QStringLiteral("error:stale")), reconfigure, "error:stale"},
        {"reconfigure", QCborValue(nullptr), reconfigure, "error:no_reply"},
        {"restartTunnel", QCborValue(nullptr), restart, "error:no_reply"},
        {"restartTunnel", QCborValue(QStringLiteral("ok")), restart, "ok"},
        {"restorePreviousTunnel", QCborValue(nullptr), restore, "false"},
        {"restorePreviousTunnel", QCborValue(true), restore, "true"},
        {"setKillSwitchPolicy", QCborValue(nullptr), policy, "false"},
        {"setKillSwitchPolicy", QCborValue(true), policy, "true"},
        {"setKillSwitchPolicy", QCborValue(QStringLiteral("true")), policy, "!format"},
        {"isOtherVpnActive", QCborValue(nullptr), otherVpn, "false"},
        {"isOtherVpnActive", QCborValue(true), otherVpn, "true"},
        {"savedTunnelLocation", QCborValue(nullptr), location, "none"},
        {"savedTunnelLocation", QCborValue(QStringLiteral("de-fra")), location, "de-fra"},
        {"runningKillSwitch", QCborValue(nullptr), running, "none"},
        {"runningKillSwitch", QCborValue(false), running, "false"},
        {"runningPeerPublicKey", QCborValue(nullptr), peerKey, "none"},
        {"measureLatency", QCborValue(42), latency, "42"},
        {"measureLatency", QCborValue(nullptr), latency, "none"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.reply.toDiagnosticNotation().toStdString());
        // Scripting a method again replaces its earlier answer, so successive cases for one method
        // do not disturb each other.
        service.reply(QString::fromLatin1(c.method), c.reply);
        EXPECT_EQ(run(c.operation()).toStdString(), c.expected);
    }
}

// Covers the three outcomes of a reading: numbers, "none" for a reply that is missing or has the
// wrong shape, and TunnelStatisticsError when the text is not JSON or the service failed for
// another reason than having no statistics.
TEST_F(ServiceWireguardPluginTest, ReadsTunnelStatistics) {
    struct Case {
        const char *name;
        std::function<void()> script;
        const char *expected;
    };
    // The reply is captured by value because the closure runs later, in the loop, when this
    // helper's parameter is long gone.
    auto replies = [&](QCborValue reply) {
        return [this, reply] { service.reply(QStringLiteral("tunnelStatistics"), reply); };
    };
    // The statistics travel as JSON inside a text value. A CBOR map with the same keys is
    // therefore the wrong shape and gives "none".
    auto json = [&](const char *text) { return replies(QCborValue(QString::fromUtf8(text))); };
    // Both failing cases use the code "tunnel", so it is the message that tells them apart: "No
    // statistics available yet" becomes "none", "engine gone" becomes a failure.
    auto fails = [&](const char *message) {
        return [this, message] {
            service.fail(QStringLiteral("tunnelStatistics"), QStringLiteral("tunnel"), QString::fromUtf8(message));
        };
    };
    // 9007199254740993 is 2^53 + 1, which a double cannot hold; read through one it would come out
    // as ...992 and the case would fail. A null session start counts as absent, but one given as
    // text spoils the whole reading, just as a missing handshake or a fractional count does.
    // Unknown keys such as "extra" are ignored.
    const std::vector<Case> cases = {
        {"required keys only", json(R"({"totalDownload": 10, "totalUpload": 20, "latestHandshake": 0})"), "10/20/0/-"},
        {"with session start", json(R"({"totalDownload": 10, "totalUpload": 20, "latestHandshake": 1767225600,
                  "sessionStartedAt": 1767225600123, "extra": "x"})"),
         "10/20/1767225600/1767225600123"},
        {"byte counts beyond 2^53",
         json(R"({"totalDownload": 9007199254740993, "totalUpload": 1, "latestHandshake": 1})"),
         "9007199254740993/1/1/-"},
        {"null session start", json(R"({"totalDownload": 1, "totalUpload": 2, "latestHandshake": 3,
                                         "sessionStartedAt": null})"),
         "1/2/3/-"},
        {"no handshake key", json(R"({"totalDownload": 10, "totalUpload": 20})"), "none"},
        {"count as text", json(R"({"totalDownload": "10", "totalUpload": 20, "latestHandshake": 0})"), "none"},
        {"fractional count", json(R"({"totalDownload": 10.5, "totalUpload": 20, "latestHandshake": 0})"), "none"},
        {"session start as text",
         json(R"({"totalDownload": 1, "totalUpload": 2, "latestHandshake": 3, "sessionStartedAt": "now"})"), "none"},
        {"a list", json("[1, 2, 3]"), "none"},
        {"no reply", replies(QCborValue(nullptr)), "none"},
        {"not a text", replies(QCborValue(QCborMap{{QStringLiteral("totalDownload"), 1}})), "none"},
        {"service has none", fails("No statistics available yet"), "none"},
        {"not JSON", json("{totalDownload: 1"), "!statistics"},
        {"other service error", fails("engine gone"), "!statistics"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.script();
        EXPECT_EQ(run(shown(plugin.getTunnelStatistics())).toStdString(), c.expected);
    }
}

TEST_F(ServiceWireguardPluginTest, StatisticsFailureCarriesTheFirstError) {
    service.fail(QStringLiteral("tunnelStatistics"), QStringLiteral("tunnel"), QStringLiteral("engine gone"));
    // Calls run directly because shown would reduce the exception to a text and lose its cause.
    try {
        run(plugin.getTunnelStatistics());
        FAIL() << "no failure";
    } catch (const TunnelStatisticsError &error) {
        // Asserted first because rethrowing a null exception_ptr is undefined behaviour. The cause
        // has to be the service's own PlatformError, so that a caller can still learn why the
        // reading failed.
        ASSERT_TRUE(error.cause());
        EXPECT_THROW(std::rethrow_exception(error.cause()), PlatformError);
    }
}

TEST_F(ServiceWireguardPluginTest, ReadsKillSwitchState) {
    struct Case {
        const char *name;
        QCborValue reply;
        const char *expected;
    };
    // Builds the reply map from key and value pairs, wrapped as a QCborValue so that it fits the
    // same column as null and plain text.
    const auto map = [](std::initializer_list<std::pair<const char *, QCborValue>> entries) {
        QCborMap result;
        for (const auto &[key, value] : entries) {
            result.insert(QString::fromLatin1(key), value);
        }
        return QCborValue(result);
    };
    // The fields differ in strictness. settingsAvailable is true only for a real true: the number
    // 1 or a missing key gives false without an error. lockdown and alwaysOn must be booleans when
    // present, and any other type fails the whole reply; a null lockdown counts as absent.
    const std::vector<Case> cases = {
        {"no reply", QCborValue(nullptr), "!state:Kill switch state is unavailable"},
        {"settings only", map({{"settingsAvailable", true}}), "lockdown=absent settings=true"},
        {"everything", map({{"lockdown", true}, {"alwaysOn", false}, {"settingsAvailable", true}}),
         "lockdown=true settings=true"},
        {"settings not exactly true", map({{"lockdown", false}, {"settingsAvailable", 1}}),
         "lockdown=false settings=false"},
        {"null lockdown", map({{"lockdown", QCborValue(nullptr)}}), "lockdown=absent settings=false"},
        {"lockdown as text", map({{"lockdown", QStringLiteral("true")}}), "!format"},
        {"alwaysOn as number", map({{"alwaysOn", 1}}), "!format"},
        {"not a map", QCborValue(QStringLiteral("on")), "!format"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        service.reply(QStringLiteral("getKillSwitchState"), c.reply);
        EXPECT_EQ(run(shown(plugin.getKillSwitchState())).toStdString(), c.expected);
    }
}

// Follows one listener through repeats, malformed events and stream errors, then checks that a
// second listener has its own memory of the last event.
TEST_F(ServiceWireguardPluginTest, StatusStreamDropsRepeatsAndReportsBadEvents) {
    std::vector<QString> seen;
    auto subscription = plugin.statusStream([&](ConnectionStatus status) { seen.push_back(status.name()); },
                                            [&](std::exception_ptr error) {
                                                try {
                                                    std::rethrow_exception(error);
                                                } catch (const PlatformError &e) {
                                                    seen.push_back(QStringLiteral("!") + e.code());
                                                } catch (const ReplyFormatError &) {
                                                    seen.push_back(QStringLiteral("!format"));
                                                }
                                            });
    // The stream connects while the loop runs, so wait until the service sees the connection; only
    // then is there someone to push to.
    ASSERT_TRUE(testing::driveUntil([&] { return service.connectionCount() == 1; }, kDrive));
    // Eight status pushes leave six entries. The second "connected" is dropped, but the one after
    // "connecting" counts again, since only the event directly before matters. The number 7 goes
    // to the error listener, "Connected" reads as unknown, and its repeat after the pushed error
    // is dropped. The event on the network channel never reaches this listener.
    const auto push = [&](QCborValue value) { service.push(QStringLiteral("status"), std::move(value)); };
    push(QCborValue(QStringLiteral("connected")));
    push(QCborValue(QStringLiteral("connected")));
    push(QCborValue(QStringLiteral("connecting")));
    push(QCborValue(QStringLiteral("connected")));
    push(QCborValue(7));
    push(QCborValue(QStringLiteral("Connected")));
    service.pushError(QStringLiteral("status"), QStringLiteral("status_failed"), QStringLiteral("no profile"));
    push(QCborValue(QStringLiteral("Connected"))); // an error between them does not break the repeat
    service.push(QStringLiteral("network_changes"), QCborValue(QStringLiteral("connected")));
    const std::vector<QString> expected = {
        QStringLiteral("connected"), QStringLiteral("connecting"), QStringLiteral("connected"),
        QStringLiteral("!format"),   QStringLiteral("unknown"),    QStringLiteral("!status_failed"),
    };
    // Waits for at least the expected number, so that a surplus event shows up in the comparison
    // below instead of leaving the wait unfinished.
    ASSERT_TRUE(testing::driveUntil([&] { return seen.size() >= expected.size(); }, kDrive));
    // The condition never holds: this only gives late events 100 ms of real time to arrive, with
    // the virtual clock standing still so that no time-out fires meanwhile.
    testing::driveUntil([] { return false; }, DriveOptions{.autoAdvance = false, .realLimit = 100ms});
    EXPECT_EQ(seen, expected);

    // A second listener starts afresh: its first event is not compared with the other's.
    std::vector<QString> late;
    auto second = plugin.statusStream([&](ConnectionStatus status) { late.push_back(status.name()); }, nullptr);
    // Ending one subscription must not end the other. The later pushes reach only `late`, and the
    // unchanged size of `seen` shows that a cancelled listener hears nothing more.
    subscription.cancel();
    push(QCborValue(QStringLiteral("Connected")));
    push(QCborValue(QStringLiteral("disconnected")));
    ASSERT_TRUE(testing::driveUntil([&] { return late.size() == 2; }, kDrive));
    EXPECT_EQ(late, (std::vector<QString>{QStringLiteral("unknown"), QStringLiteral("disconnected")}));
    EXPECT_EQ(seen.size(), expected.size());
}

TEST_F(ServiceWireguardPluginTest, StatusStreamReportsALossAndComesBack) {
    std::vector<QString> seen;
    auto subscription = plugin.statusStream([&](ConnectionStatus status) { seen.push_back(status.name()); },
                                            [&](std::exception_ptr error) {
                                                // A lost connection arrives as the not-implemented
                                                // error, the same one a call gets when nobody serves
                                                // the socket, so callers can test both with
                                                // isNotImplemented.
                                                seen.push_back(isNotImplemented(error) ? QStringLiteral("!unavailable")
                                                                                       : QStringLiteral("!other"));
                                            });
    ASSERT_TRUE(testing::driveUntil([&] { return service.connectionCount() == 1; }, kDrive));
    service.dropConnections();
    // The listener is still subscribed, so the client connects again by itself; the back-off, one
    // second at first, passes on the virtual clock.
    ASSERT_TRUE(testing::driveUntil([&] { return service.connectionCount() == 1; }, kDrive));
    service.push(QStringLiteral("status"), QCborValue(QStringLiteral("connected")));
    ASSERT_TRUE(testing::driveUntil([&] { return seen.size() == 2; }, kDrive));
    EXPECT_EQ(seen, (std::vector<QString>{QStringLiteral("!unavailable"), QStringLiteral("connected")}));
}

// A restarted service brings the tunnel back on its own and pushes that before the stream has
// reconnected: the reconnection reads the status it missed, even one equal to the last event. It
// does so too when a call of the engine's made the connection before the stream's own retry.
TEST_F(ServiceWireguardPluginTest, AReconnectedStatusStreamReadsTheStatusItMissed) {
    // Four rounds: the missed status equals the last event or differs from it, and the connection
    // is remade by the stream or by another call. Each round has its own service and client, so
    // that connection and request counts start at zero.
    for (const bool callFirst : {false, true}) {
        for (const char *now : {"connected", "disconnected"}) {
            SCOPED_TRACE(std::string(now) + (callFirst ? ", a call reconnects first" : ""));
            FakeControlService restarted;
            ServiceWireguardPlugin client{optionsFor(restarted)};
            std::vector<QString> seen;
            auto subscription =
                client.statusStream([&](ConnectionStatus status) { seen.push_back(status.name()); },
                                    [&](std::exception_ptr) { seen.push_back(QStringLiteral("!lost")); });
            ASSERT_TRUE(testing::driveUntil([&] { return restarted.connectionCount() == 1; }, kDrive));
            restarted.push(QStringLiteral("status"), QCborValue(QStringLiteral("connected")));
            ASSERT_TRUE(testing::driveUntil([&] { return seen.size() == 1; }, kDrive));
            EXPECT_TRUE(restarted.requestsOf(QStringLiteral("status")).empty()) << "the first connection reads nothing";

            // Scripted before the connection is dropped, because the reconnected stream asks for
            // the status without any further step by the test.
            restarted.reply(QStringLiteral("status"), QCborValue(QString::fromLatin1(now)));
            restarted.dropConnections();
            if (callFirst) {
                // The second entry is "!lost". Going on right here lets the call below connect
                // before the stream's own retry is due.
                ASSERT_TRUE(testing::driveUntil([&] { return seen.size() == 2; }, kDrive));
                EXPECT_FALSE(run(client.isOtherVpnActive()));
                // The false above could also mean that the service was unreachable; the count
                // shows that the call really made a new connection.
                EXPECT_EQ(restarted.connectionCount(), 1);
            }
            // The third entry comes from the status read, as nothing is pushed after the loss.
            // With "connected" it equals the first entry and is still delivered: after a loss the
            // repeat rule must not hide the current state.
            ASSERT_TRUE(testing::driveUntil([&] { return seen.size() == 3; }, kDrive));
            EXPECT_EQ(seen, (std::vector<QString>{QStringLiteral("connected"), QStringLiteral("!lost"),
                                                  QString::fromLatin1(now)}));
            // Exactly one read for each reconnection, also when a call remade the connection and
            // the stream only joined it.
            EXPECT_EQ(restarted.requestsOf(QStringLiteral("status")).size(), 1u);
        }
    }
}

TEST_F(ServiceWireguardPluginTest, ForwardsOnlyKnownNetworkChanges) {
    std::vector<NetworkChange> seen;
    auto subscription = platform.networkChanges([&](const NetworkChange &change) { seen.push_back(change); });
    ASSERT_TRUE(testing::driveUntil([&] { return service.connectionCount() == 1; }, kDrive));
    // Takes the type as a QCborValue, so that a case can also send one that is not text.
    const auto change = [](QCborValue type) {
        return QCborValue(
            QCborMap{{QStringLiteral("type"), type}, {QStringLiteral("interface"), QStringLiteral("wlan0")}});
    };
    // Three of the seven events pass: transport_changed, handshake_stale and lifted, in the order
    // they were pushed. The others are dropped for an unknown type ("roaming"), for being bare
    // text, for having no type, and for a type that is a number.
    for (const QCborValue &event :
         {change(QCborValue(QStringLiteral("transport_changed"))), change(QCborValue(QStringLiteral("roaming"))),
          QCborValue(QStringLiteral("lifted")), QCborValue(QCborMap{}), change(QCborValue(1)),
          change(QCborValue(QStringLiteral("handshake_stale"))), change(QCborValue(QStringLiteral("lifted")))}) {
        service.push(QStringLiteral("network_changes"), event);
    }
    // networkChanges takes no error listener, so an error on this channel must leave no trace in
    // `seen`, not even an empty event.
    service.pushError(QStringLiteral("network_changes"), QStringLiteral("x"), QStringLiteral("y"));
    ASSERT_TRUE(testing::driveUntil([&] { return seen.size() >= 3; }, kDrive));
    testing::driveUntil([] { return false; }, DriveOptions{.autoAdvance = false, .realLimit = 100ms});
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].type, QStringLiteral("transport_changed"));
    // The map is passed on whole, with keys beyond "type" such as "interface" still in it.
    EXPECT_EQ(seen[0].data.value(QStringLiteral("interface")).toString(), QStringLiteral("wlan0"));
    EXPECT_EQ(seen[1].type, QStringLiteral("handshake_stale"));
    EXPECT_EQ(seen[2].type, QStringLiteral("lifted"));
}

TEST_F(ServiceWireguardPluginTest, WithoutTheServiceCallsFailFastAndOtherVpnIsFalse) {
    // Stopping the service stands for one that is not running: nobody answers on the socket any
    // more.
    service.stop();
    EXPECT_FALSE(run(plugin.isOtherVpnActive()));
    const auto error = platformErrorOf(plugin.status());
    ASSERT_TRUE(error);
    EXPECT_TRUE(isNotImplemented(*error));
    EXPECT_EQ(error->message(), QStringLiteral("plug-in unavailable"));
    // getTunnelStatistics wraps the unavailable error like other failures, so here the caller sees
    // TunnelStatisticsError and not the platform error that status() gives.
    EXPECT_EQ(run(shown(plugin.getTunnelStatistics())), QStringLiteral("!statistics"));
    // Three calls together stay below the limit of a single reading, 5000 ms, so they ended
    // because nobody was there and not by timing out.
    EXPECT_LT(elapsedMs(), 5000);
}

TEST_F(ServiceWireguardPluginTest, AServiceThatNeverAnswersCannotHoldACaller) {
    struct Case {
        const char *method;
        std::function<Task<void>()> start;
        qint64 limitMs;
    };
    // Changes to the tunnel get 30000 ms and readings 5000 ms. measureLatency gets 7000 ms, which
    // equals the 2000 ms it allows the service plus the 5000 ms of a reading; with the reading
    // limit alone, a slow but valid measurement could be cut off. isOtherVpnActive is in the table
    // because it turns only an unavailable service into false, not a silent one.
    const std::vector<Case> cases = {
        {"disconnect", [&] { return plugin.disconnect(); }, 30000},
        {"setKillSwitchPolicy", [&] { return ignoringResult(plugin.setKillSwitchPolicy(false, false)); }, 30000},
        {"status", [&] { return ignoringResult(plugin.status()); }, 5000},
        {"isOtherVpnActive", [&] { return ignoringResult(plugin.isOtherVpnActive()); }, 5000},
        {"measureLatency", [&] { return ignoringResult(plugin.measureLatency(QStringLiteral("h"))); }, 7000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method);
        service.hold(QString::fromLatin1(c.method));
        // The virtual clock runs on from case to case, so each one measures from its own start.
        const qint64 start = elapsedMs();
        // A service that is there but silent timed out: that is no missing plug-in.
        try {
            run(c.start());
            // Records the failure without leaving the test, so that the remaining cases still run.
            ADD_FAILURE() << "no failure";
        } catch (const runtime::TimeoutError &timeout) {
            EXPECT_EQ(timeout.limit().count(), c.limitMs);
        } catch (const PlatformError &error) {
            ADD_FAILURE() << "failed as " << error.code().toStdString();
        }
        // An exact match is possible because virtual time jumps straight to the deadline; a second
        // timer or a hidden retry would show up here as extra time.
        EXPECT_EQ(elapsedMs() - start, c.limitMs);
    }
}

TEST_F(ServiceWireguardPluginTest, CancellingASetupReleasesItsCaller) {
    service.hold(QStringLiteral("setupTunnel"));
    service.reply(QStringLiteral("cancelPendingSetup"), QCborValue(nullptr));
    // Starts the setup without waiting for its end, so that the test can cancel while it is
    // pending.
    Started<void> setup(plugin.setupTunnel(tunnelExtensionBundleId()));
    // The cancellation must find a setup that is already with the service. Cancelling before the
    // request was out would test another path.
    ASSERT_TRUE(
        testing::driveUntil([&] { return !service.requestsOf(QStringLiteral("setupTunnel")).empty(); }, kDrive));
    run(plugin.cancelPendingSetup());
    // The service never answers the held setupTunnel, so the task can only end on the client's
    // side, through the cancellation.
    ASSERT_TRUE(testing::driveUntil([&] { return setup.done(); }, kDrive));
    try {
        std::rethrow_exception(setup.error());
    } catch (const PlatformError &error) {
        EXPECT_EQ(error.code(), QString::fromLatin1(kVpnOperationSupersededCode));
    }
    // The setup's own limit is five minutes. Ending within 5000 ms of virtual time shows that the
    // cancellation released the caller and not the time-out.
    EXPECT_LT(elapsedMs(), 5000);
}

TEST_F(ServiceWireguardPluginTest, PassesServiceErrorsThroughUnchanged) {
    const QCborMap app{{QStringLiteral("package"), QStringLiteral("org.other")},
                       {QStringLiteral("label"), QStringLiteral("Other")}};
    // The details nest a list of maps and a boolean, to show that the whole structure survives the
    // conversion from CBOR to QVariant and not just its top level. setupTunnel is the strictest
    // choice of method here, since it is the one that rewrites some codes.
    service.fail(QStringLiteral("setupTunnel"), QString::fromLatin1(kVpnConflictCode),
                 QStringLiteral("Another VPN is active"),
                 QCborValue(QCborMap{{QStringLiteral("reason"), QStringLiteral("admin")},
                                     {QStringLiteral("otherVpnApps"), QCborArray{app}},
                                     {QStringLiteral("lockdown"), false}}));
    const auto error = platformErrorOf(plugin.setupTunnel(tunnelExtensionBundleId()));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), QString::fromLatin1(kVpnConflictCode));
    EXPECT_EQ(error->message(), QStringLiteral("Another VPN is active"));
    ASSERT_TRUE(error->details());
    const QVariantMap details = error->details()->toMap();
    EXPECT_EQ(details.value(QStringLiteral("reason")).toString(), QStringLiteral("admin"));
    const QVariantList apps = details.value(QStringLiteral("otherVpnApps")).toList();
    ASSERT_EQ(apps.size(), 1);
    EXPECT_EQ(apps[0].toMap().value(QStringLiteral("label")).toString(), QStringLiteral("Other"));

    // Unavailable is only turned into a result where the operation says so.
    service.fail(QStringLiteral("connect"), QString::fromLatin1(kNotImplementedCode), QStringLiteral("unknown method"));
    // The service is running and answers with the not-implemented code itself. connect has no
    // result that could stand for "unavailable", so the error must reach its caller.
    const auto notImplemented = platformErrorOf(plugin.connect(QStringLiteral("c")));
    ASSERT_TRUE(notImplemented);
    EXPECT_TRUE(isNotImplemented(*notImplemented));
}

TEST_F(ServiceWireguardPluginTest, NativeInitRequiresOurProtocolVersion) {
    // The fake's own answer is accepted, which shows that the refusals below come from the
    // scripted versions.
    run(plugin.nativeInit());
    // One version above ours, so 3 while ours is 2, as the arguments in the first test show. The
    // client cannot know that protocol and reports the plug-in as unavailable, with the reason in
    // the details.
    service.reply(QStringLiteral("nativeInit"),
                  QCborMap{{QString::fromLatin1(ipc::kProtocolVersionKey), ipc::kProtocolVersion + 1}});
    auto error = platformErrorOf(plugin.nativeInit());
    ASSERT_TRUE(error);
    EXPECT_TRUE(isNotImplemented(*error));
    EXPECT_EQ(reasonOf(*error), QStringLiteral("protocol_mismatch"));
    service.reply(QStringLiteral("nativeInit"), QCborValue(nullptr));
    // A null answer names no version. Here, unlike in most operations, a missing reply is a
    // failure and not a default.
    EXPECT_TRUE(platformErrorOf(plugin.nativeInit()));
}

// A package upgrade may leave the service of the version before running under a new client: it
// ignores our offer and answers its own version, which we still speak.
TEST_F(ServiceWireguardPluginTest, NativeInitServesTheServiceOfThePreviousVersion) {
    // One version below ours, so 1 while ours is 2, is still accepted; run would throw if it were
    // not.
    service.reply(QStringLiteral("nativeInit"),
                  QCborMap{{QString::fromLatin1(ipc::kProtocolVersionKey), ipc::kProtocolVersion - 1}});
    run(plugin.nativeInit());
}

TEST_F(ServiceWireguardPluginTest, RefusesAServiceThatDoesNotRunAsTheRequiredUser) {
    auto options = optionsFor(service);
    // Picks a user id that is sure to differ from the one this test runs as: 12345, or 12346 if
    // the process happens to run as 12345.
    options.connection.requiredPeerUid = ::geteuid() == 12345 ? 12346 : 12345;
    ServiceWireguardPlugin strict(options);
    const auto error = platformErrorOf(strict.nativeInit());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), QString::fromLatin1(kVpnPermissionDeniedCode));
    EXPECT_THROW(run(strict.isOtherVpnActive()), PlatformError); // only unavailable turns into false
    // Lets anything still on its way arrive before the check. No request at all may reach a
    // service with the wrong user, so the client has to check the peer before it sends its first
    // one.
    testing::flush(kDrive);
    EXPECT_TRUE(service.requests().empty());
}

// Only setupTunnel speaks of the onboarding's refusals; every other call keeps its own codes.
TEST_F(ServiceWireguardPluginTest, SetupTunnelNamesWhyTheServiceCannotBeUsed) {
    struct Case {
        const char *name;
        // Receives the service as a parameter because every case gets a fresh one, created in the
        // loop below.
        std::function<void(FakeControlService &)> arrange;
        ServiceGroupMembership membership;
        const char *setupCode;
        const char *otherCallCode; // nativeInit's
    };
    const char *denied = kVpnPermissionDeniedCode;
    // A permission refusal is renamed only by the membership: absent and joinedLater each have
    // their own code, while active keeps the refusal as it is, since joining the group would not
    // help. An unreachable service needs no membership to get its code. The last case is absent
    // from the group too, yet the service's own failure stays unchanged.
    const std::vector<Case> cases{
        {"no service", [](auto &s) { s.stop(); }, ServiceGroupMembership::active, "system_extension_needs_approval",
         kNotImplementedCode},
        {"refused, not in the group",
         [](auto &s) { s.refuseConnections(QString::fromLatin1(kVpnPermissionDeniedCode), QStringLiteral("no")); },
         ServiceGroupMembership::absent, "system_extension_not_in_applications", denied},
        {"refused, joined after this session began",
         [](auto &s) { s.refuseConnections(QString::fromLatin1(kVpnPermissionDeniedCode), QStringLiteral("no")); },
         ServiceGroupMembership::joinedLater, "system_extension_reboot_required", denied},
        {"refused although a member",
         [](auto &s) { s.refuseConnections(QString::fromLatin1(kVpnPermissionDeniedCode), QStringLiteral("no")); },
         ServiceGroupMembership::active, denied, denied},
        {"a failure of the service's own",
         [](auto &s) {
             s.fail(QStringLiteral("setupTunnel"), QStringLiteral("profile_store_failed"), QStringLiteral("disk"));
             s.fail(QStringLiteral("nativeInit"), QStringLiteral("profile_store_failed"), QStringLiteral("disk"));
         },
         ServiceGroupMembership::absent, "profile_store_failed", "profile_store_failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeControlService own;
        c.arrange(own);
        auto options = optionsFor(own);
        QStringList asked;
        // Replaces the lookup in the system's databases, so the result does not depend on the
        // machine, and records which group was asked for. It holds a reference to `asked`, which
        // is declared before the client and so outlives it.
        options.groupMembership = [&asked, &c](const QString &group) {
            asked << group;
            return c.membership;
        };
        ServiceWireguardPlugin client(options);
        // Called on this client with both arguments, because the facade would go to the client the
        // fixture installed.
        const auto setup = platformErrorOf(client.setupTunnel(tunnelExtensionBundleId(), QStringLiteral("t")));
        ASSERT_TRUE(setup);
        EXPECT_EQ(setup->code(), QString::fromLatin1(c.setupCode));
        // The group is looked up only after a permission refusal. Without a service, or after a
        // failure of the service's own, the membership could not change the answer and is not
        // asked for.
        EXPECT_EQ(asked.isEmpty(), std::string(c.name) == "no service" || std::string(c.name).starts_with("a failure"));
        if (!asked.isEmpty()) {
            EXPECT_EQ(asked.first(), QStringLiteral("velmorvpn"));
        }
        // Under the same conditions nativeInit keeps the plain code: in the first case the
        // not-implemented one, where setupTunnel said "system_extension_needs_approval".
        const auto other = platformErrorOf(client.nativeInit());
        ASSERT_TRUE(other);
        EXPECT_EQ(other->code(), QString::fromLatin1(c.otherCallCode));
    }
}

TEST(ServiceGroupMembership, AGroupThatDoesNotExistIsNotJoined) {
    // A name without an entry in the group database must come back as absent, neither as an error
    // nor as joinedLater.
    EXPECT_EQ(serviceGroupMembership(QStringLiteral("velmorvpn-no-such-group-7f3a")), ServiceGroupMembership::absent);
    // Root's own primary group is one of this session's groups.
    if (::getegid() == 0) {
        EXPECT_EQ(serviceGroupMembership(QStringLiteral("root")), ServiceGroupMembership::active);
    }
}

TEST_F(ServiceWireguardPluginTest, CurrentSsidLosesItsQuotesAndFailuresAreLogged) {
    // The reply is "Home "Net"" with its quotes. All four go, inner ones included, and the single
    // space stays, which leaves Home Net.
    service.reply(QStringLiteral("getCurrentSsid"), QCborValue(QStringLiteral("\"Home \"Net\"\"")));
    EXPECT_EQ(run(platform.getCurrentSsid()), std::optional<QString>(QStringLiteral("Home Net")));
    service.reply(QStringLiteral("getCurrentSsid"), QCborValue(nullptr));
    EXPECT_EQ(run(platform.getCurrentSsid()), std::nullopt);

    // Created only now, so that the one line expected below can come from nothing but the failure.
    // The null reply before it is a normal "no Wi-Fi" answer.
    ConsoleCapture messages;
    service.fail(QStringLiteral("getCurrentSsid"), QStringLiteral("no_wifi"), QStringLiteral("radio off"));
    EXPECT_EQ(run(platform.getCurrentSsid()), std::nullopt);
    ASSERT_EQ(ConsoleCapture::lines().size(), 1);
    // The error is written as its code, a colon and its message, behind the fixed prefix.
    EXPECT_EQ(ConsoleCapture::lines()[0], QStringLiteral("Failed to get current SSID: no_wifi: radio off"));
}

// Sends a configuration along three paths that might write it down: a connect that fails, a
// reconfigure that times out, and a decision line with the configuration inside it. Afterwards
// neither the console nor the breadcrumbs may hold a trace of it.
TEST_F(ServiceWireguardPluginTest, ConfigurationTextsNeverReachLogsOrBreadcrumbs) {
    const QString secret = QStringLiteral("PrivateKey = c2UppqO9FZmewU6nHUGbfjntzJ3hIx2jMd0vdSDjreU=");
    ConsoleCapture messages;
    service.fail(QStringLiteral("connect"), QStringLiteral("tunnel"), QStringLiteral("start failed"));
    service.hold(QStringLiteral("reconfigure"));
    service.reply(QStringLiteral("logDecision"), QCborValue(nullptr));
    EXPECT_TRUE(platformErrorOf(plugin.connect(secret, QStringLiteral("de"))));
    EXPECT_THROW(run(plugin.reconfigure(secret, QStringLiteral("de"))), runtime::TimeoutError); // never answered
    run(plugin.logDecision(QStringLiteral("decided with ") + secret));
    service.sendRaw(QByteArray::fromHex("0000000105")); // a broken frame adds a breadcrumb
    // The client drops the connection over the broken frame; waiting for that makes sure its
    // breadcrumb has been added.
    ASSERT_TRUE(testing::driveUntil([&] { return service.connectionCount() == 0; }, kDrive));

    ASSERT_EQ(service.requestsOf(QStringLiteral("connect")).size(), 1u); // it was sent...
    for (const auto &line : ConsoleCapture::lines()) {
        // Looks for the first eight characters of the key and not the whole text, so that a
        // shortened or wrapped copy is found as well.
        EXPECT_FALSE(line.contains(QStringLiteral("c2VjcmV0"))) << line.toStdString();
    }
    // Without at least one breadcrumb the loop below would pass having checked nothing.
    ASSERT_FALSE(reporter.breadcrumbs.empty());
    for (const auto &crumb : reporter.breadcrumbs) {
        EXPECT_FALSE(crumb.message.contains(QStringLiteral("c2VjcmV0")));
        // The attached values are searched as well as the message, since a configuration could
        // travel in either.
        for (const auto &value : crumb.data) {
            EXPECT_FALSE(value.toString().contains(QStringLiteral("c2VjcmV0")));
        }
    }
}

} // namespace
} // namespace velmor::wireguard_plugin
