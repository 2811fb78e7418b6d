// Traffic checks against a loopback server (no redirect is ever followed), the first-success
// race of the address probes, and the endpoint validator.

#include "services/wire_guard/readiness.h"

#include "blocs/wire_guard/endpoint_validator.h"
#include "support/real_io.h"
#include "testing/loopback_server.h"
#include "testing/virtual_time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
using testing::LoopbackResponse;
using testing::LoopbackServer;
using testing::runToEnd;

// The server uses real sockets while the scheduler's clock is virtual, so the tasks that talk to
// it are driven with kRealIo.
class ReadinessProbeTest : public testing::VirtualTimeTest {
protected:
    std::string url(const std::string &path) const { return server.baseUrl() + path; }
    QString qurl(const std::string &path) const { return QString::fromStdString(url(path)); }

    LoopbackServer server;
};

TEST_F(ReadinessProbeTest, EgressCheckReadsOnlyAPlainAnswer) {
    struct Case {
        const char *label;
        LoopbackResponse response;
        // Here nullopt means that the answer counts as unknown, which is not the same as a plain
        // false; label_ is compared only when a result is expected.
        std::optional<bool> egress;
        std::optional<QString> label_;
    };
    const std::string json = "application/json";
    // The label is trimmed and wins unless it is blank; then loc_name is used, which gives de in
    // the second row. The 500 row has a valid body, so its status alone makes it unknown.
    const std::vector<Case> cases{
        {"through the tunnel",
         {200, R"({"velmorvpn_egress": true, "label": "  Frankfurt "})", json},
         true,
         QStringLiteral("Frankfurt")},
        {"blank label, loc_name",
         {200, R"({"velmorvpn_egress": false, "label": " ", "loc_name": "de"})", json},
         false,
         QStringLiteral("de")},
        {"not a flag", {200, R"({"velmorvpn_egress": "yes"})", json}, std::nullopt, std::nullopt},
        {"not an object", {200, R"([true])", json}, std::nullopt, std::nullopt},
        {"server error", {500, R"({"velmorvpn_egress": true})", json}, std::nullopt, std::nullopt},
        {"redirect", {302, "", "text/plain", {{"Location", "/elsewhere"}}}, std::nullopt, std::nullopt},
    };
    server.respond("/elsewhere", 200, R"({"velmorvpn_egress": true})");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        server.on("/velmorvpnapi/api/v1/utils/egress-check", [&c](const auto &) { return c.response; });
        const EgressCheckService check(makePlainHttpClient, EgressCheckService::kTimeout, qurl("/velmorvpnapi"));
        EXPECT_EQ(check.uri().toString(), qurl("/velmorvpnapi/api/v1/utils/egress-check"));
        const auto result = runToEnd(check.egress(), testing::kRealIo);
        EXPECT_EQ(result.has_value(), c.egress.has_value());
        if (result && c.egress) {
            EXPECT_EQ(result->egress, *c.egress);
            EXPECT_EQ(result->label, c.label_);
        }
    }
    // A followed redirect could still end in nullopt, so the list of requests is what proves that
    // /elsewhere was left alone.
    for (const auto &request : server.requests()) {
        EXPECT_NE(request.path, "/elsewhere");
        EXPECT_EQ(request.header("Accept"), "application/json");
    }
}

// With no reply at all the check has to end by itself, with the same nullopt as for an unreadable
// answer.
TEST_F(ReadinessProbeTest, EgressCheckThatHangsCountsAsUnknown) {
    testing::SilentListener silent;
    const EgressCheckService check(makePlainHttpClient, EgressCheckService::kTimeout,
                                   QString::fromStdString(silent.url()));
    EXPECT_EQ(runToEnd(check.egress(), testing::kRealIo), std::nullopt);
}

TEST_F(ReadinessProbeTest, FirstServiceWithAnAddressWins) {
    // The winner answers only once the losers were asked: otherwise on a loaded machine it can
    // win before they are sent, and which agent each one uses goes unchecked.
    std::atomic<int> losersAsked = 0;
    // The count goes up when the handler runs, so it tells how many losers have reached the
    // server. The response is copied into the inner lambda because the parameter is gone once
    // loser returns.
    const auto loser = [&losersAsked](LoopbackResponse response) {
        return [&losersAsked, response](const auto &) {
            ++losersAsked;
            return response;
        };
    };
    server.on("/garbage", loser({200, "not an address"}));
    // The target holds a valid address, so a client that followed the redirect could turn this
    // loser into a winner with 192.0.2.1.
    server.on("/moved/ip", loser({302, "", "text/plain", {{"Location", "/real"}}}));
    server.respond("/real", 200, "192.0.2.1");
    server.on("/short", loser({200, "127.1"}));
    server.on("/good", [&losersAsked](const auto &) {
        // Gives up after 500 waits of 10 ms, about 5 s, so a loser that is never asked leads to a
        // failed check below and not to a hang.
        for (int wait = 0; wait < 500 && losersAsked < 3; ++wait) {
            std::this_thread::sleep_for(10ms);
        }
        return LoopbackResponse{200, "203.0.113.9\n"};
    });
    const QStringList services{qurl("/garbage"), qurl("/moved/ip"), qurl("/short"), qurl("/good")};
    const auto address = runToEnd(fetchPublicIp(makePlainHttpClient, services), testing::kRealIo);
    EXPECT_EQ(address, "203.0.113.9");

    std::map<std::string, std::string> agents;
    for (const auto &request : server.requests()) {
        EXPECT_NE(request.path, "/real");
        agents[request.path] = request.header("User-Agent");
    }
    // Agents go by position in the list and repeat after three: /good is at index 3 and gets the
    // first one again.
    EXPECT_EQ(agents["/garbage"], "VelmorVPN/macos Probe");
    EXPECT_EQ(agents["/moved/ip"], "curl/8.1 VelmorVPN Monitor");
    EXPECT_EQ(agents["/short"], "Mozilla/5.0 (VelmorVPN Passive Check)");
    EXPECT_EQ(agents["/good"], "VelmorVPN/macos Probe");

    // The body is still a valid address, so the status alone disqualifies it, and without a winner
    // the race gives nullopt.
    server.respond("/good", 503, "203.0.113.9");
    EXPECT_EQ(runToEnd(fetchPublicIp(makePlainHttpClient, services), testing::kRealIo), std::nullopt);
}

// The delay runs on the scheduler's virtual clock. The text is taken by value so that it stays
// alive in the coroutine frame while the task sleeps.
Task<QString> answerAfter(runtime::Duration delay, QString text, bool fail = false) {
    co_await runtime::Scheduler::instance().sleep(delay);
    if (fail) {
        throw std::runtime_error("Invalid response");
    }
    co_return text;
}

TEST_F(ReadinessProbeTest, FirstSuccessIgnoresEmptyAndFailedProbes) {
    std::vector<Task<QString>> probes;
    probes.push_back(answerAfter(1s, "x", true));
    probes.push_back(answerAfter(2s, ""));
    probes.push_back(answerAfter(3s, "198.51.100.3"));
    probes.push_back(answerAfter(4s, "198.51.100.4"));
    EXPECT_EQ(runToEnd(firstSuccessfulVpnProbe(std::move(probes))), "198.51.100.3");
    // The probes run side by side and the first success ends the race: one after the other would
    // take 1 + 2 + 3 = 6 s, and waiting for all of them 4 s.
    EXPECT_EQ(scheduler.monotonic(), 3s);

    std::vector<Task<QString>> failing;
    failing.push_back(answerAfter(1s, "", false));
    failing.push_back(answerAfter(2s, "x", true));
    EXPECT_EQ(runToEnd(firstSuccessfulVpnProbe(std::move(failing))), std::nullopt);
    // An empty list has nobody to finish the race, so it must end at once and not wait for a first
    // answer.
    EXPECT_EQ(runToEnd(firstSuccessfulVpnProbe({})), std::nullopt);
}

// The validator's lookup and cache are static and outlive a test, so the fixture clears the cache
// at both ends and puts a scripted lookup in place. That lookup captures this, so the destructor
// has to take it out again before the members are gone.
class EndpointValidatorTest : public testing::VirtualTimeTest {
protected:
    EndpointValidatorTest() {
        EndpointValidator::clearCache();
        EndpointValidator::setLookup([this](QString host) -> Task<QStringList> {
            lookups << host;
            if (lookupDelay > 0ms) {
                co_await runtime::Scheduler::instance().sleep(lookupDelay);
            }
            if (lookupFails) {
                throw HostLookupError("Host not found");
            }
            // takeFirst needs a non-empty list, so a test that scripts nothing gets an empty
            // answer.
            co_return answers.empty() ? QStringList{} : answers.takeFirst();
        });
    }
    ~EndpointValidatorTest() override {
        EndpointValidator::setLookup({});
        EndpointValidator::clearCache();
    }

    QStringList lookups;
    QList<QStringList> answers;
    runtime::Duration lookupDelay{0};
    bool lookupFails = false;
};

// The upper port edge is tested from both sides: 65536 fails and 65535 below passes. Malformed
// text has to be refused before a lookup, and address literals need none, so lookups stays empty
// throughout.
TEST_F(EndpointValidatorTest, RejectsAnythingButHostAndPort) {
    for (const char *endpoint :
         {"wg.example", "wg.example:0", "wg.example:65536", "user@wg.example:51820", "wg.example:51820/path",
          "wg.example:51820?q=1", "wg.example:51820#f", "wg.example: 51820", " wg.example:51820", ":51820", ""}) {
        SCOPED_TRACE(endpoint);
        const auto result = runToEnd(EndpointValidator::validate(QString::fromLatin1(endpoint)));
        EXPECT_FALSE(result.reachable);
        EXPECT_EQ(result.error, "Invalid WireGuard endpoint; expected host:port");
    }
    EXPECT_TRUE(lookups.isEmpty());
    EXPECT_TRUE(runToEnd(EndpointValidator::validate(QStringLiteral("[2001:db8::1]:51820"))).reachable);
    EXPECT_TRUE(runToEnd(EndpointValidator::validate(QStringLiteral("203.0.113.5:65535"))).reachable);
    EXPECT_TRUE(lookups.isEmpty());
}

TEST_F(EndpointValidatorTest, LooksUpOnceRetriesAnEmptyAnswerAndCachesOnlySuccess) {
    // The empty first answer makes the validator ask again after a pause, so one call counts two
    // lookups and at least 500 ms.
    answers = {{}, {QStringLiteral("203.0.113.5")}};
    const auto first = runToEnd(EndpointValidator::validate(QStringLiteral("wg.example:51820")));
    EXPECT_TRUE(first.reachable);
    EXPECT_EQ(first.addresses, QStringList{"203.0.113.5"});
    EXPECT_EQ(lookups.size(), 2);
    EXPECT_GE(first.duration, 500ms);
    runToEnd(EndpointValidator::validate(QStringLiteral("wg.example:51820")));
    EXPECT_EQ(lookups.size(), 2); // cached
    // By now the cached result has run out, so the name is looked up again and the new address
    // comes back.
    scheduler.advance(601s);
    answers = {{QStringLiteral("203.0.113.6")}};
    EXPECT_EQ(runToEnd(EndpointValidator::validate(QStringLiteral("wg.example:51820"))).addresses,
              QStringList{"203.0.113.6"});
    EXPECT_EQ(lookups.size(), 3);

    lookupFails = true;
    const auto failed = runToEnd(EndpointValidator::validate(QStringLiteral("down.example:51820")));
    EXPECT_EQ(failed.error, "DNS resolution failed");
    lookupFails = false;
    // Longer than the validator waits. Neither the failure above nor this time-out is tried again:
    // one lookup each on top of the three so far makes five.
    lookupDelay = 2s;
    const auto slow = runToEnd(EndpointValidator::validate(QStringLiteral("down.example:51820")));
    EXPECT_EQ(slow.error, "DNS resolution timed out");
    EXPECT_FALSE(slow.reachable);
    EXPECT_EQ(lookups.size(), 5); // failures were not cached
    // One empty list for the first attempt and one for the retry.
    answers = {{}, {}};
    lookupDelay = 0ms;
    EXPECT_EQ(runToEnd(EndpointValidator::validate(QStringLiteral("empty.example:51820"))).error,
              "DNS resolution returned no addresses");
}

} // namespace
} // namespace velmor
