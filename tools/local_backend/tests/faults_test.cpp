/*
 * Injects faults into the local backend and checks that chosen requests fail, stall or go
 * unanswered while others are served as usual. The fixture tests add rules through the control
 * endpoint, then send account requests and compare the answers; the last two use a Faults object
 * directly, one for its interruptible delay and one behind a TLS server. A rule matches by path
 * prefix and lasts for a given number of hits, or until it is cleared if no number was given.
 */
#include "backend_fixture.h"

#include "routes.h"

#include <chrono>
#include <csignal>
#include <future>
#include <set>

namespace velmor::local_backend::testing {
namespace {

using namespace std::chrono_literals;
using FaultInjection = BackendFixture;

const QJsonObject kSignIn{{"email", kAlice}, {"password", kAlicePassword}};
const QJsonObject kReset{{"email", kAlice}};

// The steady clock keeps a change of the system time out of the result. The cast truncates, so
// 399.9 ms reads as 399 ms and misses a 400 ms minimum, while 400.9 ms reads as 400 ms and meets
// it.
std::chrono::milliseconds timed(const std::function<void()> &step) {
    const auto start = std::chrono::steady_clock::now();
    step();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST_F(FaultInjection, AFaultMeetsOnlyRequestsUnderItsPathAndOnlyAsOftenAsAsked) {
    struct Case {
        const char *name;
        QJsonObject fault;
        std::function<void(const Reply &, std::chrono::milliseconds)> check;
    };
    const std::vector<Case> cases = {
        {"status and body",
         {{"status", 503}, {"body", R"({"message":"down"})"}},
         [](const Reply &reply, auto) {
             EXPECT_EQ(reply.status, 503);
             EXPECT_EQ(reply.json.value("message").toString(), "down");
         }},
        {"status alone",
         {{"status", 429}},
         [](const Reply &reply, auto) {
             EXPECT_EQ(reply.status, 429);
             EXPECT_TRUE(reply.body.empty());
         }},
        {"malformed body",
         {{"body", R"({"access_token": )"}},
         [](const Reply &reply, auto) {
             EXPECT_EQ(reply.status, 200);
             EXPECT_EQ(reply.body, R"({"access_token": )");
         }},
        {"delay, then the real answer",
         {{"delayMs", 400}},
         [](const Reply &reply, std::chrono::milliseconds took) {
             EXPECT_EQ(reply.status, 200);
             EXPECT_FALSE(reply.json.value("access_token").toString().isEmpty());
             EXPECT_GE(took, 400ms);
         }},
        {"refusal", {{"refuse", true}}, [](const Reply &reply, auto) { EXPECT_FALSE(reply.answered); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto fault = c.fault;
        // A prefix, not a whole route: `/auth/log` covers `/auth/login` but not
        // `/auth/reset-password`, which is what the requests below tell apart.
        fault.insert("path", QString::fromStdString(api("/auth/log")));
        fault.insert("times", 1);
        ASSERT_EQ(controlPost("/control/faults", fault).status, 200);

        // The request outside the prefix goes first, while the one hit is still unspent. Had it
        // consumed the fault, the sign-in after it would get a normal answer and the case's check
        // would fail.
        Reply other;
        advance(BackendState::passwordResetWait); // one reset mail per address in that time
        const auto otherTook = timed([&] { other = post("/auth/reset-password", kReset); });
        EXPECT_EQ(other.status, 200);
        EXPECT_LT(otherTook, 400ms);

        Reply hit;
        const auto took = timed([&] { hit = post("/auth/login", kSignIn); });
        c.check(hit, took);

        const auto after = post("/auth/login", kSignIn);
        EXPECT_EQ(after.status, 200) << "the fault was meant for one request";
    }
}

TEST_F(FaultInjection, FaultsApplyInTheOrderAddedUntilClearedAndEveryAnswerHasARequestId) {
    const auto path = QString::fromStdString(api("/auth/login"));
    // Two rules for one path: the first is good for two hits, the second has no limit. Four
    // sign-ins therefore get 500, 500, 502, 502.
    ASSERT_EQ(controlPost("/control/faults", {{"path", path}, {"status", 500}, {"times", 2}}).status, 200);
    ASSERT_EQ(controlPost("/control/faults", {{"path", path}, {"status", 502}}).status, 200);

    std::vector<int> statuses;
    std::set<std::string> requestIds;
    for (int i = 0; i < 4; ++i) {
        const auto reply = post("/auth/login", kSignIn);
        statuses.push_back(reply.status);
        // A missing header is recorded as an empty string. Four distinct entries could still
        // include that one, so the empty string is ruled out separately.
        requestIds.insert(reply.headers.count("X-Request-ID") ? reply.headers.find("X-Request-ID")->second
                                                              : std::string());
    }
    EXPECT_EQ(statuses, (std::vector<int>{500, 500, 502, 502}));
    EXPECT_EQ(requestIds.size(), 4u);
    EXPECT_EQ(requestIds.count(""), 0u);

    const auto cleared = controlDelete("/control/faults");
    // The 500 rule went away with its second hit, so one rule is left to clear.
    EXPECT_EQ(cleared.json.value("cleared").toInt(), 1);
    EXPECT_EQ(post("/auth/login", kSignIn).status, 200);
}

TEST_F(FaultInjection, TheControlEndpointRefusesFaultsItCannotApply) {
    const std::vector<std::pair<const char *, QJsonObject>> cases = {
        {"no path", {{"status", 500}}},
        {"relative path", {{"path", "auth/login"}, {"status", 500}}},
        {"status out of range", {{"path", "/"}, {"status", 700}}},
        {"fractional status", {{"path", "/"}, {"status", 500.5}}},
        {"status as text", {{"path", "/"}, {"status", "500"}}},
        {"negative delay", {{"path", "/"}, {"delayMs", -1}}},
        {"endless delay", {{"path", "/"}, {"delayMs", 3'600'000}}},
        {"zero times", {{"path", "/"}, {"status", 500}, {"times", 0}}},
        {"body not a text", {{"path", "/"}, {"body", QJsonObject{{"a", 1}}}}},
        {"refusal with a status", {{"path", "/"}, {"refuse", true}, {"status", 500}}},
        {"nothing to do", {{"path", "/"}}},
    };
    for (const auto &[name, fault] : cases) {
        SCOPED_TRACE(name);
        const auto reply = controlPost("/control/faults", fault);
        EXPECT_EQ(reply.status, 400);
        EXPECT_FALSE(reply.json.value("message").toString().isEmpty());
    }
    // The path `/` is a prefix of the sign-in route too, so a rule stored in spite of its 400
    // would also disturb the request below.
    EXPECT_TRUE(faults_.active().empty());
    EXPECT_EQ(post("/auth/login", kSignIn).status, 200);
}

TEST(FaultDelays, ShutdownCutsARunningDelayShort) {
    Faults faults;
    // The sleep needs its own thread, as the shutdown comes from this one. Being unready after 50
    // ms shows that it waits; being ready within 5 s of the shutdown, not after 60 s, shows that
    // it was woken. A delay that was cut short returns false.
    auto sleeping = std::async(std::launch::async, [&faults] { return faults.sleep(60s); });
    EXPECT_EQ(sleeping.wait_for(50ms), std::future_status::timeout);
    faults.shutdown();
    ASSERT_EQ(sleeping.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(sleeping.get());
    EXPECT_FALSE(faults.sleep(60s)); // later delays do not wait at all
}

TEST(FaultsOverTls, ARefusedRequestGetsNoAnswerAndTheNextSignsIn) {
    std::signal(SIGPIPE, SIG_IGN);
    ThrowawayCertificate certificate;
    // State and faults are declared before the running server, so they are destroyed after it; its
    // handlers work on both.
    BackendState state(testSeed());
    Faults faults;
    auto server = std::make_unique<httplib::SSLServer>(certificate.certFile.c_str(), certificate.keyFile.c_str());
    ASSERT_TRUE(server->is_valid());
    faults.install(*server);
    registerAccountRoutes(*server, state);
    faults.add(Fault{.pathPrefix = std::string(kApiBase) + "/auth/login", .refuse = true, .times = 1});
    RunningServer running(std::move(server));

    httplib::SSLClient client("127.0.0.1", running.port());
    client.set_ca_cert_path(certificate.certFile.c_str());
    client.enable_server_certificate_verification(true);
    const std::string body = R"({"email":"alice@example.test","password":"correct horse 1"})";
    const auto path = std::string(kApiBase) + "/auth/login";

    const auto refused = client.Post(path.c_str(), body, "application/json");
    EXPECT_FALSE(refused);
    const auto signedIn = replyOf(client.Post(path.c_str(), body, "application/json"));
    EXPECT_EQ(signedIn.status, 200);
    EXPECT_FALSE(signedIn.json.value("access_token").toString().isEmpty());
}

} // namespace
} // namespace velmor::local_backend::testing
