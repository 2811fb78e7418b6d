/*
 * Pins down the messages between client and service without a socket: request structs are encoded,
 * decoded and compared as CBOR values in memory. Exact wire texts guard the format against changes
 * that a round trip would not notice, since both directions could change together. Further tables
 * cover arguments that the service must refuse, replies that the client must tell apart, and the
 * translation of results for a peer of the older protocol version. Most checks are rows of a table
 * run by one loop, so a new case is usually a new row.
 */
#include "ipc/control_contract.h"

#include "ipc/frame.h"

#include <QCborMap>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velmor::ipc::control {
namespace {

// Diagnostic notation shows types as well as values: a text has quotes and a number has none.
// Arguments left out get a marker of their own, so they cannot be mistaken for a CBOR null, which
// prints as null.
QString diag(const std::optional<QCborValue> &value) {
    return value ? value->toDiagnosticNotation() : QStringLiteral("<no args>");
}

// What each request puts on the wire, exactly: the keys, their order and the values left out.
TEST(ControlContractTest, RequestsEncodeTheWireForm) {
    struct Case {
        const char *name;
        // Empty when the request carries no arguments at all, which differs from an empty map.
        std::optional<QCborValue> encoded;
        QString wire;
    };
    // A missing optional value drops its key, as in connect without location, while an empty text
    // is still a value and is written, as in reconfigure. The log line travels as a bare text and
    // not in a map. The version is written out as 2 here, so raising the protocol version makes
    // this row fail until it is changed knowingly.
    const std::vector<Case> cases = {
        {"setupTunnel", SetupTunnel{QStringLiteral("b.id"), QStringLiteral("T")}.encode(),
         QStringLiteral(R"({"bundleId": "b.id", "tunnelName": "T"})")},
        {"connect without location", Connect{QStringLiteral("cfg"), std::nullopt}.encode(),
         QStringLiteral(R"({"cfg": "cfg"})")},
        {"connect", Connect{QStringLiteral("cfg"), QStringLiteral("de")}.encode(),
         QStringLiteral(R"({"cfg": "cfg", "location": "de"})")},
        {"reconfigure", Reconfigure{QStringLiteral("cfg"), QStringLiteral("")}.encode(),
         QStringLiteral(R"({"cfg": "cfg", "location": ""})")},
        {"setKillSwitchPolicy", SetKillSwitchPolicy{true, false, false}.encode(),
         QStringLiteral(R"({"killSwitch": true, "excludeLocalNetworks": false, "onDemand": false})")},
        {"setKillSwitchPolicy without local", SetKillSwitchPolicy{false, true, std::nullopt}.encode(),
         QStringLiteral(R"({"killSwitch": false, "onDemand": true})")},
        {"logDecision", LogDecision{QStringLiteral("line")}.encode(), QStringLiteral(R"("line")")},
        {"removeTunnelConfiguration", RemoveTunnelConfiguration{QStringLiteral("b"), QStringLiteral("T")}.encode(),
         QStringLiteral(R"({"bundleId": "b", "tunnelName": "T"})")},
        {"clearTunnelConfiguration", ClearTunnelConfiguration{QStringLiteral("b")}.encode(),
         QStringLiteral(R"({"bundleId": "b"})")},
        {"measureLatency", MeasureLatency{QStringLiteral("h"), 900}.encode(),
         QStringLiteral(R"({"host": "h", "timeoutMs": 900})")},
        {"openVpnSettings", OpenVpnSettings{QStringLiteral("p")}.encode(), QStringLiteral(R"({"package": "p"})")},
        {"openVpnSettings without package", OpenVpnSettings{}.encode(), QStringLiteral("<no args>")},
        {"status", Status{}.encode(), QStringLiteral("<no args>")},
        {"nativeInit", NativeInit{}.encode(), QStringLiteral(R"({"protocolVersion": 2})")},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(diag(c.encoded), c.wire) << c.name;
    }
}

TEST(ControlContractTest, TheServiceDecodesWhatTheClientEncodes) {
    // encode() returns an optional because some requests have no arguments. Those in this test
    // have them, so the result can be read directly.
    const auto setup = SetupTunnel::decode(*SetupTunnel{QStringLiteral("b.id"), QStringLiteral("T")}.encode());
    EXPECT_EQ(setup.bundleId, QStringLiteral("b.id"));
    EXPECT_EQ(setup.tunnelName, QStringLiteral("T"));

    // The absent location must come back absent and not as an empty text.
    for (const auto &location : {std::optional<QString>(), std::optional<QString>(QStringLiteral("de"))}) {
        const auto connect = Connect::decode(*Connect{QStringLiteral("cfg"), location}.encode());
        EXPECT_EQ(connect.cfg, QStringLiteral("cfg"));
        EXPECT_EQ(connect.location, location);
    }

    const auto reconfigure = Reconfigure::decode(*Reconfigure{QStringLiteral("cfg"), QStringLiteral("fr")}.encode());
    EXPECT_EQ(reconfigure.location, QStringLiteral("fr"));

    // Three states have to survive the trip. A policy that says nothing about local networks must
    // not come back as one that sets them to false.
    for (const auto local : {std::optional<bool>(), std::optional<bool>(true), std::optional<bool>(false)}) {
        const auto policy = SetKillSwitchPolicy::decode(*SetKillSwitchPolicy{true, false, local}.encode());
        EXPECT_TRUE(policy.killSwitch);
        EXPECT_FALSE(policy.onDemand);
        EXPECT_EQ(policy.excludeLocalNetworks, local);
    }

    EXPECT_EQ(LogDecision::decode(*LogDecision{QStringLiteral("x")}.encode()).line, QStringLiteral("x"));
    EXPECT_EQ(
        RemoveTunnelConfiguration::decode(*RemoveTunnelConfiguration{QStringLiteral("b"), QStringLiteral("T")}.encode())
            .tunnelName,
        QStringLiteral("T"));
    EXPECT_EQ(ClearTunnelConfiguration::decode(*ClearTunnelConfiguration{QStringLiteral("b")}.encode()).bundleId,
              QStringLiteral("b"));
    // The highest limit allowed is itself accepted; one more is refused in the test below.
    const auto latency = MeasureLatency::decode(*MeasureLatency{QStringLiteral("h"), kMaxLatencyTimeoutMs}.encode());
    EXPECT_EQ(latency.host, QStringLiteral("h"));
    EXPECT_EQ(latency.timeoutMs, kMaxLatencyTimeoutMs);
}

TEST(ControlContractTest, ArgumentsOfAnotherShapeAreRefused) {
    // Builds the arguments by hand, because the request structs could not produce most of these
    // wrong shapes.
    const auto map = [](std::initializer_list<std::pair<QString, QCborValue>> entries) {
        QCborMap made;
        for (const auto &[key, value] : entries) {
            made.insert(key, value);
        }
        return QCborValue(made);
    };
    struct Case {
        const char *name;
        // Wrapped in a function so that decoding runs inside the try block of the loop. Called
        // directly in the table, the first exception would end the test before any row was
        // checked.
        std::function<void()> decode;
        // The method name that the error message has to end with.
        const char *method;
    };
    const std::vector<Case> cases = {
        {"setupTunnel without name",
         [&] {
             SetupTunnel::decode(map({{QStringLiteral("bundleId"), QStringLiteral("b")}}));
         },
         "setupTunnel"},
        {"setupTunnel not a map", [&] { SetupTunnel::decode(QCborValue(QStringLiteral("b"))); }, "setupTunnel"},
        {"connect cfg not a text",
         [&] {
             Connect::decode(map({{QStringLiteral("cfg"), 1}}));
         },
         "connect"},
        {"reconfigure without location",
         [&] {
             Reconfigure::decode(map({{QStringLiteral("cfg"), QStringLiteral("c")}}));
         },
         "reconfigure"},
        {"policy without onDemand",
         [&] {
             SetKillSwitchPolicy::decode(map({{QStringLiteral("killSwitch"), true}}));
         },
         "setKillSwitchPolicy"},
        {"policy killSwitch as text",
         [&] {
             // The text "true" is not taken for a flag: types are checked, not converted.
             SetKillSwitchPolicy::decode(
                 map({{QStringLiteral("killSwitch"), QStringLiteral("true")}, {QStringLiteral("onDemand"), false}}));
         },
         "setKillSwitchPolicy"},
        {"logDecision as a map",
         [&] {
             // The reverse of the other requests: a map is the wrong shape here, even with a
             // sensible key, because the line is expected as a bare text.
             LogDecision::decode(map({{QStringLiteral("line"), QStringLiteral("x")}}));
         },
         "logDecision"},
        {"remove without bundle", [&] { RemoveTunnelConfiguration::decode(QCborValue()); },
         "removeTunnelConfiguration"},
        {"clear bundle not a text",
         [&] {
             ClearTunnelConfiguration::decode(map({{QStringLiteral("bundleId"), 2}}));
         },
         "clearTunnelConfiguration"},
        {"latency limit zero",
         [&] {
             // Together with the next row this fixes the ends of the range: 0 is too low, and one
             // above kMaxLatencyTimeoutMs is too high.
             MeasureLatency::decode(
                 map({{QStringLiteral("host"), QStringLiteral("h")}, {QStringLiteral("timeoutMs"), 0}}));
         },
         "measureLatency"},
        {"latency limit over the cap",
         [&] {
             MeasureLatency::decode(map({{QStringLiteral("host"), QStringLiteral("h")},
                                         {QStringLiteral("timeoutMs"), kMaxLatencyTimeoutMs + 1}}));
         },
         "measureLatency"},
        {"latency limit as a fraction",
         [&] {
             // Refused rather than rounded to 5 or 6.
             MeasureLatency::decode(
                 map({{QStringLiteral("host"), QStringLiteral("h")}, {QStringLiteral("timeoutMs"), 5.5}}));
         },
         "measureLatency"},
        {"latency without host",
         [&] {
             MeasureLatency::decode(map({{QStringLiteral("timeoutMs"), 5}}));
         },
         "measureLatency"},
    };
    for (const auto &c : cases) {
        try {
            c.decode();
            // Reached only when decoding returned normally, which means that the wrong arguments
            // were accepted.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const runtime::PlatformError &error) {
            // One code serves the refusals of all methods, so only the message tells which request
            // was wrong.
            EXPECT_EQ(error.code(), QString::fromLatin1(kInvalidArgumentsCode)) << c.name;
            EXPECT_EQ(error.message(), QStringLiteral("Invalid arguments for ") + QString::fromLatin1(c.method))
                << c.name;
        }
    }
}

TEST(ControlContractTest, ResultsTellNoReplyFromAReplyOfTheWrongType) {
    // Null and undefined, which a default QCborValue is, both count as no reply and give an empty
    // optional. A value of the wrong type throws instead, so a caller can tell silence from a
    // broken answer.
    EXPECT_EQ(TextResult::decode(QCborValue(nullptr), "m"), std::nullopt);
    EXPECT_EQ(TextResult::decode(QCborValue(), "m"), std::nullopt);
    EXPECT_EQ(TextResult::decode(TextResult::encode(QStringLiteral("ok")), "m"), QStringLiteral("ok"));
    EXPECT_THROW(TextResult::decode(QCborValue(true), "m"), ReplyFormatError);
    // False is an answer of its own: the optional holds a value here and is not empty.
    EXPECT_EQ(FlagResult::decode(FlagResult::encode(false), "m"), false);
    EXPECT_THROW(FlagResult::decode(QCborValue(QStringLiteral("true")), "m"), ReplyFormatError);
    EXPECT_EQ(IntegerResult::decode(IntegerResult::encode(42), "m"), 42);
    // A fraction is not cut down to 4.
    EXPECT_THROW(IntegerResult::decode(QCborValue(4.2), "m"), ReplyFormatError);
    EXPECT_EQ(KillSwitchStateResult::decode(QCborValue(nullptr), "m"), std::nullopt);
    EXPECT_THROW(KillSwitchStateResult::decode(QCborValue(true), "m"), ReplyFormatError);

    EXPECT_EQ(VersionResult::decode(VersionResult::encode(kProtocolVersion)), kProtocolVersion);
    EXPECT_EQ(VersionResult::decode(QCborValue(nullptr)), std::nullopt);
    // Unlike the results above, statistics of the wrong type read as no result and do not throw.
    EXPECT_EQ(StatisticsResult::decode(QCborValue(7)), std::nullopt);

    // An unknown lockdown state leaves its key out, while a known false is written, so the reader
    // can tell the two apart.
    EXPECT_EQ(KillSwitchStateResult::encode(true, std::nullopt).toDiagnosticNotation(),
              QStringLiteral(R"({"settingsAvailable": true})"));
    EXPECT_EQ(KillSwitchStateResult::encode(true, false).toDiagnosticNotation(),
              QStringLiteral(R"({"settingsAvailable": true, "lockdown": false})"));
}

// Package upgrades replace the service under a running client and the client beside a running
// service: each connection speaks the version both ends know, and the newer end reads and writes
// the older one's words.
TEST(ControlContractTest, NeighbouringVersionsAgreeOnTheOlderOne) {
    struct Offer {
        const char *name;
        std::optional<QCborValue> args;
        // The lower of the offered version and our own: an offer of 3 gives 2. No arguments, or a
        // version that cannot be read as a number, count as version 1, so the text "2" gives 1 and
        // not 2.
        qint64 agreed;
    };
    const Offer offers[] = {
        {"a client of version 1 sends no arguments", std::nullopt, 1},
        {"this version", NativeInit{}.encode(), 2},
        {"a later client", QCborMap{{QStringLiteral("protocolVersion"), 3}}, 2},
        {"a version of another type", QCborMap{{QStringLiteral("protocolVersion"), QStringLiteral("2")}}, 1},
        {"arguments of another shape", QCborValue(QStringLiteral("2")), 1},
    };
    for (const auto &offer : offers) {
        EXPECT_EQ(NativeInit::agreedVersion(offer.args), offer.agreed) << offer.name;
    }

    struct Answer {
        const char *name;
        const char *method;
        QCborValue result;
        // The version agreed for the connection, which decides whether the result is rewritten.
        qint64 version;
        QString wire;
    };
    const Answer answers[] = {
        {"the version told is the agreed one", NativeInit::kName, VersionResult::encode(2), 1,
         QStringLiteral(R"({"protocolVersion": 1})")},
        {"to this version", NativeInit::kName, VersionResult::encode(2), 2,
         QStringLiteral(R"({"protocolVersion": 2})")},
        // Version 1 knows no change in place: "ok" has it find the tunnel still up and verify it.
        {"in place to version 1", RestartTunnel::kName, QCborValue(QLatin1String(kRestartedInPlace)), 1,
         QStringLiteral(R"("ok")")},
        {"in place", RestartTunnel::kName, QCborValue(QLatin1String(kRestartedInPlace)), 2,
         QStringLiteral(R"("in_place")")},
        {"a restart to version 1", RestartTunnel::kName, QCborValue(QStringLiteral("error:x")), 1,
         QStringLiteral(R"("error:x")")},
        {"other methods", Status::kName, QCborValue(QLatin1String(kRestartedInPlace)), 1,
         QStringLiteral(R"("in_place")")},
    };
    for (const auto &answer : answers) {
        // The rewriting depends on method, value and version together. For version 1 a restart in
        // place becomes "ok", but an error of the same method passes unchanged, and so does the
        // same word as the result of another method.
        EXPECT_EQ(resultForVersion(QLatin1String(answer.method), answer.result, answer.version).toDiagnosticNotation(),
                  answer.wire)
            << answer.name;
    }

    // Versions 1 and 2 are served, and their neighbours on both sides are not. This is stricter
    // than agreedVersion, which brings an offer of 3 down to 2.
    EXPECT_FALSE(NativeInit::serves(0));
    EXPECT_TRUE(NativeInit::serves(1));
    EXPECT_TRUE(NativeInit::serves(2));
    EXPECT_FALSE(NativeInit::serves(3));
}

} // namespace
} // namespace velmor::ipc::control
