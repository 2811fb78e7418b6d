/*
 * Tests an HTTP client from the top down: the chain of interceptors over a fake transport, then
 * the Qt transport against loopback servers, then how a request's address is joined. In the first
 * part the scripted steps and the fake transport write to one shared log, and its order shows
 * which path a request took. In the second part the bytes travel in real time while time-outs and
 * the idle limit run on the virtual clock, so exchanges are driven with the clock held still
 * unless a time-out itself is under test. Failures arrive as HttpClientError, and the tests tell
 * them apart by kind.
 */
#include "api/core/http_client.h"
#include "api/core/qt_http_adapter.h"
#include "support/fake_http_adapter.h"
#include "testing/loopback_server.h"
#include "testing/virtual_time.h"

#include <QSslCertificate>
#include <QSslConfiguration>

#include "support/real_io.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
using testing::FakeHttpAdapter;
using testing::LoopbackResponse;
using testing::LoopbackServer;
using testing::RecordedRequest;
using testing::runToEnd;
using testing::SilentListener;
using testing::Started;

using Log = std::vector<std::string>;

// An interceptor whose steps are scripted per test; every step it runs is logged as
// "<phase>:<name>". An unscripted step passes its item on.
class ScriptedInterceptor : public Interceptor {
public:
    // Keeps a reference to the log, which must outlive the interceptor. In the fixture the log is
    // declared before the client for that reason.
    ScriptedInterceptor(std::string name, Log &log) : name_(std::move(name)), log_(log) {}

    // The scripts are looked up when a step runs, so a test can replace them between two requests
    // of a loop.
    std::function<RequestStep(RequestOptions)> request;
    std::function<ResponseStep(HttpResponse)> response;
    std::function<ErrorStep(HttpClientError)> error;
    runtime::Duration requestDelay{0};

    Task<RequestStep> onRequest(RequestOptions options) override {
        // Logged before the delay, so a request cancelled during the wait still shows that this
        // step was entered.
        log_.push_back("request:" + name_);
        // Without a delay the step does not touch the scheduler, so an unscripted chain needs no
        // movement of the clock.
        if (requestDelay > 0ms) {
            co_await runtime::Scheduler::instance().sleep(requestDelay);
        }
        co_return request ? request(std::move(options)) : RequestStep::next(std::move(options));
    }
    Task<ResponseStep> onResponse(HttpResponse answer) override {
        // Logged before the script runs, so a step that throws or rejects is in the log too.
        log_.push_back("response:" + name_);
        co_return response ? response(std::move(answer)) : ResponseStep::next(std::move(answer));
    }
    Task<ErrorStep> onError(HttpClientError failure) override {
        log_.push_back("error:" + name_);
        co_return error ? error(std::move(failure)) : ErrorStep::next(std::move(failure));
    }

private:
    std::string name_;
    Log &log_;
};

// Fixture with a client, three logging interceptors named A, B and C, and a fake transport that
// answers without a network. Tests script single steps through step(), send with run() and compare
// the log.
class HttpClientTest : public testing::VirtualTimeTest {
protected:
    void SetUp() override {
        // The handler reads transportStatus at each request, so a test may change it after the
        // set-up.
        adapter = std::make_shared<FakeHttpAdapter>([this](const RequestOptions &request) {
            log.push_back("transport");
            return FakeHttpAdapter::answer(request, transportStatus, R"({"ok":true})");
        });
        // No status rule is set here, so any status counts as an answer unless the request brings
        // its own rule.
        HttpClient::Options options;
        options.baseUrl = QStringLiteral("https://api.test");
        client = HttpClient::create(options, adapter);
        for (const char *name : {"A", "B", "C"}) {
            auto interceptor = std::make_shared<ScriptedInterceptor>(name, log);
            // Only a plain pointer is kept. The client's list owns the interceptor, so step() must
            // not be used once the client has been replaced.
            steps.push_back(interceptor.get());
            client->interceptors().push_back(interceptor);
        }
    }

    // Index 0 is A, 1 is B and 2 is C. An index out of range throws instead of reading past the
    // end.
    ScriptedInterceptor &step(int index) { return *steps.at(index); }

    // The request's outcome: the answer, or the failure it ended with.
    struct Outcome {
        std::optional<HttpResponse> response;
        std::optional<HttpClientError> error;
    };
    // Runs one request to its end and fills one side of the outcome. An exception other than
    // HttpClientError is not caught and fails the test.
    Outcome run(RequestOptions options = {}) {
        // Tests that do not care about the address may leave the path empty.
        if (options.path.isEmpty()) {
            options.path = QStringLiteral("/thing");
        }
        Outcome outcome;
        try {
            outcome.response = runToEnd(client->fetch(std::move(options)));
        } catch (const HttpClientError &error) {
            outcome.error = error;
        }
        return outcome;
    }

    int transportStatus = 200;
    Log log;
    std::shared_ptr<FakeHttpAdapter> adapter;
    std::shared_ptr<HttpClient> client;
    std::vector<ScriptedInterceptor *> steps;
};

// The status 203 marks an answer made by a step, since the fake transport gives 200 unless a test
// changes it.
HttpResponse cachedAnswer(const RequestOptions &request) {
    return FakeHttpAdapter::answer(request, 203, R"("cached")");
}

// Builds a failure that carries neither an answer nor an inner exception, so kind and message are
// all a test can tell it by.
HttpClientError failureOf(HttpErrorKind kind, const RequestOptions &request, const char *message) {
    return HttpClientError(kind, request, std::nullopt, nullptr, QString::fromLatin1(message));
}

TEST_F(HttpClientTest, RequestsAndAnswersPassTheInterceptorsInListOrderAroundTheTransport) {
    // A changes the request and B changes the answer. The first must show at the transport and the
    // second at the caller.
    step(0).request = [](RequestOptions options) {
        options.headers.set(QStringLiteral("X-Seen"), QStringLiteral("A"));
        return RequestStep::next(std::move(options));
    };
    step(1).response = [](HttpResponse response) {
        response.statusCode = 299;
        return ResponseStep::next(std::move(response));
    };
    const auto outcome = run();
    ASSERT_TRUE(outcome.response);
    // Answers pass the list in the same order as requests, A to C, and not in reverse.
    EXPECT_EQ(log, (Log{"request:A", "request:B", "request:C", "transport", "response:A", "response:B", "response:C"}));
    EXPECT_EQ(outcome.response->statusCode, 299);
    ASSERT_EQ(adapter->requests.size(), 1U);
    EXPECT_EQ(adapter->requests[0].headers.value(QStringLiteral("X-Seen")), QStringLiteral("A"));
}

TEST_F(HttpClientTest, ClientDefaultsFillOnlyWhatTheRequestLeftUnset) {
    HttpClient::Options options;
    options.baseUrl = QStringLiteral("https://api.test");
    options.headers.set(QStringLiteral("Accept"), QStringLiteral("application/json"));
    options.headers.set(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    options.connectTimeout = 7s;
    options.sendTimeout = 8s;
    options.receiveTimeout = 9s;
    options.validateStatus = [](int status) { return status < 400; };
    // This client replaces the one from the set-up and has no interceptors, so the transport sees
    // just what the defaults and the request produce.
    client = HttpClient::create(options, adapter);

    RequestOptions own;
    own.path = QStringLiteral("/a");
    // The lower-case name must match the default Content-Type. The request then ends up with two
    // fields, its own content type and the default Accept.
    own.headers.set(QStringLiteral("content-type"), QStringLiteral("text/plain"));
    own.receiveTimeout = 1s;
    run(own);

    RequestOptions full;
    // A full address as path wins over any base, the request's own as well as the client's.
    full.path = QStringLiteral("https://other.test/b");
    full.baseUrl = QStringLiteral("https://ignored.test");
    full.validateStatus = [](int) { return true; };
    run(full);

    ASSERT_EQ(adapter->requests.size(), 2U);
    const auto &first = adapter->requests[0];
    EXPECT_EQ(first.uri(), QUrl(QStringLiteral("https://api.test/a")));
    EXPECT_EQ(first.headers.value(QStringLiteral("Content-Type")), QStringLiteral("text/plain"));
    EXPECT_EQ(first.headers.fields().size(), 2U) << "a default never adds a second field of a name the request has";
    EXPECT_EQ(first.headers.value(QStringLiteral("Accept")), QStringLiteral("application/json"));
    EXPECT_EQ(first.connectTimeout, 7s);
    EXPECT_EQ(first.sendTimeout, 8s);
    EXPECT_EQ(first.receiveTimeout, 1s);
    ASSERT_TRUE(first.validateStatus);
    // The client's rule accepts statuses below 400, so 404 fails it. This shows that the default
    // rule was copied into a request that had none.
    EXPECT_FALSE(first.validateStatus(404));

    const auto &second = adapter->requests[1];
    EXPECT_EQ(second.uri(), QUrl(QStringLiteral("https://other.test/b")));
    EXPECT_TRUE(second.validateStatus(404)) << "the request's own status rule wins";
}

TEST_F(HttpClientTest, AnAnswerFromARequestStepPassesTheAnswerStepsOnlyWhenItAsksForIt) {
    struct Case {
        bool callFollowing;
        Log expected;
    };
    // B answers in its request step, so C's request step and the transport are skipped in both
    // rows. With callFollowing the answer goes through the whole list from A, including C, which
    // never saw the request.
    const std::vector<Case> cases = {
        {false, {"request:A", "request:B"}},
        {true, {"request:A", "request:B", "response:A", "response:B", "response:C"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.callFollowing);
        log.clear();
        adapter->requests.clear();
        // Captures the row by reference, which holds because the step is scripted again in each
        // round before the request runs.
        step(1).request = [&c](RequestOptions options) {
            return RequestStep::resolve(cachedAnswer(options), c.callFollowing);
        };
        const auto outcome = run();
        ASSERT_TRUE(outcome.response);
        EXPECT_EQ(outcome.response->statusCode, 203);
        EXPECT_EQ(log, c.expected);
        EXPECT_TRUE(adapter->requests.empty());
    }
}

TEST_F(HttpClientTest, AFailureFromARequestStepPassesTheFailureStepsWhenAskedOrWhenItIsACancel) {
    struct Case {
        HttpErrorKind kind;
        bool callFollowing;
        Log expected;
    };
    // A cancel runs the failure steps even when callFollowing is false. Another kind does so only
    // when asked, and otherwise goes straight to the caller.
    const std::vector<Case> cases = {
        {HttpErrorKind::unknown, false, {"request:A", "request:B"}},
        {HttpErrorKind::unknown, true, {"request:A", "request:B", "error:A", "error:B", "error:C"}},
        {HttpErrorKind::cancel, false, {"request:A", "request:B", "error:A", "error:B", "error:C"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(httpErrorKindName(c.kind).toStdString() + (c.callFollowing ? " following" : ""));
        log.clear();
        step(1).request = [&c](RequestOptions options) {
            return RequestStep::reject(failureOf(c.kind, options, "refused here"), c.callFollowing);
        };
        const auto outcome = run();
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->kind(), c.kind);
        EXPECT_TRUE(outcome.error->message().contains(QStringLiteral("refused here")));
        EXPECT_EQ(log, c.expected);
    }
    // Checked once after the loop, since the list is not cleared between rows and so covers all
    // three.
    EXPECT_TRUE(adapter->requests.empty());
}

TEST_F(HttpClientTest, ARejectInAnAnswerStepRunsTheFailureStepsFromTheFirst) {
    // B rejects an answer that did arrive. C's answer step is skipped, and the failure starts at
    // A, not at the step after B.
    step(1).response = [](HttpResponse response) {
        return ResponseStep::reject(HttpClientError(HttpErrorKind::cancel, response.request, response));
    };
    const auto outcome = run();
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->kind(), HttpErrorKind::cancel);
    // The answer given to the failure stays attached, so the caller can still read its status.
    ASSERT_TRUE(outcome.error->response());
    EXPECT_EQ(outcome.error->response()->statusCode, 200);
    EXPECT_EQ(log, (Log{"request:A", "request:B", "request:C", "transport", "response:A", "response:B", "error:A",
                        "error:B", "error:C"}));
}

TEST_F(HttpClientTest, FailureStepsPassReplaceResolveOrEndTheFailure) {
    // Replaces the handler from the set-up. It still logs the call, so the transport keeps its
    // place in the expected order.
    adapter->handler = [this](const RequestOptions &request) -> HttpResponse {
        log.push_back("transport");
        throw failureOf(HttpErrorKind::connectionError, request, "refused");
    };
    enum class Middle { pass, replace, resolve, reject };
    struct Case {
        Middle middle;
        Log steps;
        std::optional<HttpErrorKind> kind; // none: the request ends with an answer
    };
    // Passing or replacing the failure goes on to C, so the log is complete. Resolving or
    // rejecting in B ends the chain there, so C is missing.
    const Log all = {"request:A", "request:B", "request:C", "transport", "error:A", "error:B", "error:C"};
    const Log toB = {"request:A", "request:B", "request:C", "transport", "error:A", "error:B"};
    const std::vector<Case> cases = {
        {Middle::pass, all, HttpErrorKind::connectionError},
        {Middle::replace, all, HttpErrorKind::receiveTimeout},
        {Middle::resolve, toB, std::nullopt},
        {Middle::reject, toB, HttpErrorKind::badCertificate},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.middle));
        log.clear();
        step(1).error = [&c](HttpClientError error) {
            switch (c.middle) {
            case Middle::pass:
                return ErrorStep::next(std::move(error));
            case Middle::replace:
                // A replaced failure still goes through next, so C sees the new kind and the chain
                // continues.
                return ErrorStep::next(failureOf(HttpErrorKind::receiveTimeout, error.request(), "replaced"));
            case Middle::resolve:
                // Turns the failure into an answer. The request then succeeds with 203 although
                // the transport threw.
                return ErrorStep::resolve(cachedAnswer(error.request()));
            case Middle::reject:
                return ErrorStep::reject(failureOf(HttpErrorKind::badCertificate, error.request(), "final"));
            }
            // Not reached, since each value of Middle returns above. It gives the lambda a return
            // on every path.
            return ErrorStep::next(std::move(error));
        };
        // Made anew for each row, and C's step is scripted again to write to it, so no kind is
        // carried over from an earlier round.
        std::optional<HttpErrorKind> seenByC;
        step(2).error = [&seenByC](HttpClientError error) {
            seenByC = error.kind();
            return ErrorStep::next(std::move(error));
        };
        const auto outcome = run();
        EXPECT_EQ(log, c.steps);
        if (c.kind) {
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(outcome.error->kind(), *c.kind);
        } else {
            ASSERT_TRUE(outcome.response);
            EXPECT_EQ(outcome.response->statusCode, 203);
        }
        // Compared only where C runs: connectionError when B passes the failure on, receiveTimeout
        // when B replaces it. In the other rows seenByC stays empty.
        if (c.steps == all) {
            EXPECT_EQ(seenByC, c.kind) << "a later failure step sees the failure as the earlier ones left it";
        }
    }
}

TEST_F(HttpClientTest, TheStatusRuleTurnsRejectedAnswersIntoBadResponseFailures) {
    struct Case {
        bool withRule;
        int status;
        bool fails;
    };
    // The same 503 is an answer without a rule and a failure with one. The third row shows that
    // the rule lets other statuses through.
    const std::vector<Case> cases = {{false, 503, false}, {true, 503, true}, {true, 200, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        log.clear();
        transportStatus = c.status;
        RequestOptions options;
        if (c.withRule) {
            options.validateStatus = [](int status) { return status != 503; };
        }
        const auto outcome = run(options);
        if (c.fails) {
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(outcome.error->kind(), HttpErrorKind::badResponse);
            // The refused answer travels with the failure, so a caller can still look at its
            // status.
            ASSERT_TRUE(outcome.error->response());
            EXPECT_EQ(outcome.error->response()->statusCode, 503);
            // The last entry tells which half of the chain finished the request: the failure steps
            // here, the answer steps in the other branch.
            EXPECT_EQ(log.back(), "error:C");
        } else {
            ASSERT_TRUE(outcome.response);
            EXPECT_EQ(outcome.response->statusCode, c.status);
            EXPECT_EQ(log.back(), "response:C");
        }
    }
}

TEST_F(HttpClientTest, AnythingElseThrownBecomesAnUnknownFailureCarryingIt) {
    // Throws something that is not an HttpClientError from the first answer step. The client must
    // wrap it and still run the failure steps to the end.
    step(0).response = [](HttpResponse) -> ResponseStep { throw std::logic_error("parser broke"); };
    const auto outcome = run();
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->kind(), HttpErrorKind::unknown);
    ASSERT_TRUE(outcome.error->inner());
    // The original exception is kept as it was and can be thrown again with its own type.
    EXPECT_THROW(std::rethrow_exception(outcome.error->inner()), std::logic_error);
    EXPECT_EQ(log.back(), "error:C");
}

TEST_F(HttpClientTest, ACancelWhileARequestStepWaitsFailsTheRequestThroughEveryFailureStep) {
    // Holds the request in B, so the cancel arrives while a step is waiting and before the
    // transport is asked.
    step(1).requestDelay = 5s;
    RequestOptions options;
    options.path = QStringLiteral("/slow");
    options.cancelToken = std::make_shared<CancelToken>();
    Started<HttpResponse> started(client->fetch(options));
    // One of B's five seconds passes, so four are left when the token is cancelled.
    scheduler.advance(1s);
    ASSERT_FALSE(started.done());
    options.cancelToken->cancel(QStringLiteral("user left"));
    // The clock stays at 1 s, so the request can end only through the cancel and not because the
    // sleep ran out.
    testing::driveUntil([&] { return started.done(); }, {.autoAdvance = false});

    ASSERT_TRUE(started.failed());
    try {
        std::rethrow_exception(started.error());
    } catch (const HttpClientError &error) {
        EXPECT_EQ(error.kind(), HttpErrorKind::cancel);
        EXPECT_TRUE(error.message().contains(QStringLiteral("user left")));
    }
    // B is there because it logs before it waits. C's request step and the transport were not
    // reached, yet all three failure steps ran.
    EXPECT_EQ(log, (Log{"request:A", "request:B", "error:A", "error:B", "error:C"}));
    EXPECT_TRUE(adapter->requests.empty());
}

TEST_F(HttpClientTest, AClosedClientClosesItsTransportAndFailsRequestsAtOnce) {
    // A close without force reaches the transport as such, while new requests are refused all the
    // same.
    client->close(false);
    EXPECT_TRUE(adapter->closed);
    EXPECT_FALSE(adapter->closedForce);

    Started<HttpResponse> started(client->get(QStringLiteral("/thing")));
    // Nothing has driven the loop since the request was started, so the refusal must come from the
    // call itself.
    ASSERT_TRUE(started.failed()) << "without a turn of the loop";
    try {
        std::rethrow_exception(started.error());
    } catch (const HttpClientError &error) {
        EXPECT_EQ(error.kind(), HttpErrorKind::unknown);
        EXPECT_TRUE(error.message().endsWith(QStringLiteral("closed client"))) << error.message().toStdString();
    }
    // The request is refused before the first interceptor, so no failure step sees it either.
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(adapter->requests.empty());
}

TEST_F(HttpClientTest, ARequestWhoseClientClosesDuringItsRequestStepsIsNotSent) {
    // A waits in its request step, so the client closes after the request has begun but before it
    // could be sent.
    step(0).requestDelay = 1s;
    Started<HttpResponse> started(client->get(QStringLiteral("/thing")));
    // Without an argument the close is a forced one, as the next line checks.
    client->close();
    EXPECT_TRUE(adapter->closedForce);
    testing::driveUntil([&] { return started.done(); });
    EXPECT_TRUE(started.failed());
    EXPECT_TRUE(adapter->requests.empty());
}

// --- The Qt transport against loopback servers ------------------------------------------------

using testing::kRealIo;
// Real exchanges with no virtual time moving at all.
const testing::DriveOptions kRealOnly{.autoAdvance = false};

// Returns the failure a request ended with, or nothing when it was answered. Other exceptions pass
// through and fail the test.
std::optional<HttpClientError> failureOf(Task<HttpResponse> task, const testing::DriveOptions &drive = kRealOnly) {
    try {
        runToEnd(std::move(task), drive);
    } catch (const HttpClientError &error) {
        return error;
    }
    return std::nullopt;
}

// The base and the path are kept apart, as a client would pass them, so the transport has to join
// them itself.
RequestOptions requestTo(const std::string &base, const QString &path, QByteArray method = "GET") {
    RequestOptions options;
    options.method = std::move(method);
    options.baseUrl = QString::fromStdString(base);
    options.path = path;
    return options;
}

// Trusts the loopback server's own certificate, the way a pin check would: through the hook.
QtHttpAdapter::ReplyHook trusting(const LoopbackServer &server) {
    // The list is empty if the text holds no certificate, and value(0) then gives a null one. The
    // hook keeps its own copy, so it does not depend on the server object afterwards.
    const auto certificate = QSslCertificate::fromData(QByteArray::fromStdString(server.certificatePem())).value(0);
    return [certificate](QNetworkReply *reply, QtHttpAdapter::ReplyPhase phase) {
        // The signal must be connected before the handshake, so the hook acts in the first phase
        // and ignores the other.
        if (phase != QtHttpAdapter::ReplyPhase::beforeSend) {
            return;
        }
        // The reply is also the context of the connection, so the connection goes away together
        // with the reply.
        QObject::connect(reply, &QNetworkReply::sslErrors, reply, [reply, certificate](const QList<QSslError> &errors) {
            // The errors are ignored only for exactly this certificate. With any other one the
            // handshake still fails.
            if (reply->sslConfiguration().peerCertificate() == certificate) {
                reply->ignoreSslErrors(errors);
            }
        });
    };
}

// Runs the Qt transport alone, without a client or interceptors around it, so its own answers and
// failures reach the tests directly.
class QtHttpAdapterTest : public testing::VirtualTimeTest {
protected:
    // The 300 ms pass in real time on the server side. They keep a request in flight long enough
    // for a test to cancel, close or renew meanwhile.
    static LoopbackResponse slow(int status = 200) {
        LoopbackResponse response{status, "late"};
        response.delay = 300ms;
        return response;
    }
};

TEST_F(QtHttpAdapterTest, AnswersOfEveryStatusReachTheCallerWithHeadersAndBody) {
    LoopbackServer server;
    server.on("/echo", [](const RecordedRequest &request) {
        // The query arrives as status=404, and cutting the seven characters of the name and the
        // equals sign leaves 404. The body repeats the method, so each answer can be matched to
        // its request.
        LoopbackResponse response{std::stoi(request.query.substr(7)), R"({"method":")" + request.method + R"("})"};
        response.contentType = "application/json";
        response.headers = {{"X-Request-ID", "req-1"}};
        return response;
    });
    QtHttpAdapter adapter;
    // Client and server errors come back as answers here, since no request sets a status rule. The
    // 301 carries no Location, so there is nothing to follow and it is an answer too.
    for (const int status : {200, 201, 301, 400, 401, 404, 429, 500, 503}) {
        SCOPED_TRACE(status);
        for (const QByteArray method : {"GET", "POST", "DELETE"}) {
            auto options = requestTo(server.baseUrl(), QStringLiteral("/echo"), method);
            options.queryParameters.addQueryItem(QStringLiteral("status"), QString::number(status));
            options.headers.set(QStringLiteral("Authorization"), QStringLiteral("Bearer t"));
            const auto response = runToEnd(adapter.fetch(options), kRealOnly);
            EXPECT_EQ(response.statusCode, status) << method.toStdString();
            // Sent as X-Request-ID and read in lower case, so the lookup must ignore case.
            EXPECT_EQ(response.headers.value(QStringLiteral("x-request-id")), QStringLiteral("req-1"));
            EXPECT_EQ(response.data.toMap().value(QStringLiteral("method")).toString(), QString::fromLatin1(method));
            EXPECT_EQ(response.request.method, method);
        }
    }
    // The last request of the loops is the DELETE with status 503.
    const auto recorded = server.requests().back();
    EXPECT_EQ(recorded.header("Authorization"), "Bearer t");
    EXPECT_EQ(recorded.method, "DELETE");
}

TEST_F(QtHttpAdapterTest, ABodyLongerThanTheCallersLimitFails) {
    LoopbackServer server;
    // With a limit of 1000 these lengths lie at zero, exactly on the limit, one byte over it and
    // far over it.
    for (const int length : {0, 1000, 1001, 70000}) {
        server.respond("/" + std::to_string(length), 200, std::string(length, 'x'));
    }
    // A redirect's body counts against the limit too: its 5000 bytes fail although no Location is
    // given and nothing is followed.
    server.respond("/redirect", 302, std::string(5000, 'x'));
    QtHttpAdapter adapter;
    // An empty limit means none, so the same call covers both the bounded and the unbounded case.
    const auto fetch = [&](const std::string &path, std::optional<qint64> limit) {
        auto options = requestTo(server.baseUrl(), QString::fromStdString(path));
        options.responseType = ResponseType::bytes;
        options.maxResponseBytes = limit;
        return runToEnd(adapter.fetch(options), kRealOnly);
    };
    EXPECT_EQ(fetch("/0", 1000).body.size(), 0);
    EXPECT_EQ(fetch("/1000", 1000).body.size(), 1000);
    EXPECT_EQ(fetch("/70000", std::nullopt).body.size(), 70000) << "no limit unless asked";
    // 1001 bytes fail where 1000 passed, so the limit itself is still allowed.
    for (const char *path : {"/1001", "/70000", "/redirect"}) {
        SCOPED_TRACE(path);
        try {
            fetch(path, 1000);
            ADD_FAILURE() << "accepted";
        } catch (const HttpClientError &error) {
            EXPECT_EQ(error.kind(), HttpErrorKind::badResponse);
            // The kind is shared with other bad answers. The inner exception is what tells that
            // the size was the cause.
            ASSERT_TRUE(error.inner());
            EXPECT_THROW(std::rethrow_exception(error.inner()), ResponseTooLargeError);
        }
    }
}

TEST_F(QtHttpAdapterTest, BodiesGoOutAsGivenAndComeBackDecodedByResponseType) {
    LoopbackServer server;
    server.on("/echo", [](const RecordedRequest &request) {
        LoopbackResponse response{200, request.body};
        response.contentType = "application/json";
        return response;
    });
    struct Case {
        QByteArray body;
        ResponseType type;
        QVariant expected;
    };
    // A body that is not valid JSON comes back as plain text instead of failing. A JSON string
    // loses its quotes, while the plain type leaves JSON text as it is.
    const std::vector<Case> cases = {
        {R"({"a":[1,2]})", ResponseType::json, QVariantMap{{QStringLiteral("a"), QVariantList{1, 2}}}},
        {R"("just text")", ResponseType::json, QStringLiteral("just text")},
        {"not json", ResponseType::json, QStringLiteral("not json")},
        {R"({"a":1})", ResponseType::plain, QStringLiteral(R"({"a":1})")},
        {"\x01\x02", ResponseType::bytes, QByteArray("\x01\x02")},
    };
    QtHttpAdapter adapter;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        auto options = requestTo(server.baseUrl(), QStringLiteral("/echo"), "PUT");
        options.body = c.body;
        options.responseType = c.type;
        const auto response = runToEnd(adapter.fetch(options), kRealOnly);
        EXPECT_EQ(server.requests().back().body, c.body.toStdString());
        // The raw bytes are kept in body whatever the type asks for. Only data depends on it.
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.data, c.expected);
    }
}

TEST_F(QtHttpAdapterTest, TlsNeedsATrustedCertificateAndTheHookMayRefuseAFinishedReply) {
    LoopbackServer server(LoopbackServer::Mode::tls);
    server.respond("/secure", 200, "secret");
    struct Case {
        const char *name;
        bool trusted;
        bool refuseWhenFinished;
        std::optional<HttpErrorKind> failure;
    };
    // In the third row the certificate is accepted and the exchange completes, but the hook
    // refuses the finished reply. The caller must get the same kind of failure as for an untrusted
    // certificate.
    const std::vector<Case> cases = {
        {"untrusted", false, false, HttpErrorKind::badCertificate},
        {"trusted", true, false, std::nullopt},
        {"refused after the exchange", true, true, HttpErrorKind::badCertificate},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QtHttpAdapter::Config config;
        // An empty hook stands for no trust, and it is tested before it is called below.
        auto trust = c.trusted ? trusting(server) : QtHttpAdapter::ReplyHook{};
        std::vector<QtHttpAdapter::ReplyPhase> phases;
        // Phases are recorded for each row, the untrusted one included, before the hook trusts or
        // refuses anything.
        config.replyHook = [&, trust](QNetworkReply *reply, QtHttpAdapter::ReplyPhase phase) {
            phases.push_back(phase);
            if (trust) {
                trust(reply, phase);
            }
            // Refusing comes after the answer has arrived, so a finished exchange can still be
            // turned into a failure.
            if (c.refuseWhenFinished && phase == QtHttpAdapter::ReplyPhase::finished) {
                QtHttpAdapter::refuse(reply, HttpErrorKind::badCertificate, QStringLiteral("pin mismatch"));
            }
        };
        // A new transport for each row, so no connection accepted in one row is left for the next.
        QtHttpAdapter adapter(config);
        // The second request rides the first one's connection: the hook still sees it finish.
        for (int round = 0; round < 2; ++round) {
            const auto failure = failureOf(adapter.fetch(requestTo(server.baseUrl(), QStringLiteral("/secure"))));
            ASSERT_EQ(failure.has_value(), c.failure.has_value()) << (failure ? failure->what() : "answered");
            if (failure) {
                EXPECT_EQ(failure->kind(), *c.failure);
            }
        }
        // Two requests with two phases each give four entries. This holds in the untrusted row as
        // well, where the handshake fails and the finished phase is still reported.
        EXPECT_EQ(phases, (std::vector{QtHttpAdapter::ReplyPhase::beforeSend, QtHttpAdapter::ReplyPhase::finished,
                                       QtHttpAdapter::ReplyPhase::beforeSend, QtHttpAdapter::ReplyPhase::finished}));
    }
}

TEST_F(QtHttpAdapterTest, EachTimeOutCoversItsOwnPhaseAndFiresAfterItsLimitInVirtualTime) {
    SilentListener silent;
    struct Case {
        const char *name;
        std::string scheme;
        QByteArray body;
        HttpErrorKind kind;
        runtime::Duration elapsed;
    };
    // A TLS client waits for the handshake (no connection yet); a plain one has sent its
    // request and waits for the answer; a large upload stalls once the buffers are full.
    const std::vector<Case> cases = {
        {"handshake never answered", "https", {}, HttpErrorKind::connectionTimeout, 3s},
        {"answer never comes", "http", {}, HttpErrorKind::receiveTimeout, 7s},
        {"upload stalls", "http", QByteArray(64 * 1024 * 1024, 'x'), HttpErrorKind::sendTimeout, 5s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QtHttpAdapter adapter;
        auto options = requestTo(silent.url(c.scheme), QStringLiteral("/never"), c.body.isEmpty() ? "GET" : "POST");
        options.body = c.body;
        options.connectTimeout = 3s;
        options.sendTimeout = 5s;
        options.receiveTimeout = 7s;
        const auto start = scheduler.monotonic();
        Started<HttpResponse> request(adapter.fetch(options));
        // Real time first, however slow the machine: whatever can go out has gone out.
        testing::driveUntil([] { return false; }, {.autoAdvance = false, .realLimit = 200ms});
        ASSERT_FALSE(request.done());
        // Only now may the clock move, and it runs on to the first limit that is due.
        ASSERT_TRUE(testing::driveUntil([&] { return request.done(); }, kRealIo));
        ASSERT_TRUE(request.failed());
        try {
            std::rethrow_exception(request.error());
        } catch (const HttpClientError &error) {
            EXPECT_EQ(error.kind(), c.kind) << error.what();
        }
        // The match is exact because the clock did not move during the real-time part. The wait
        // for an answer thus ends 7 s after the start, without the connect or send limits being
        // added.
        EXPECT_EQ(scheduler.monotonic() - start, c.elapsed);
    }
}

TEST_F(QtHttpAdapterTest, GetFollowsRedirectsWithinItsOriginOnly) {
    LoopbackServer server;
    LoopbackServer elsewhere;
    elsewhere.respond("/landing", 200, "elsewhere");
    // /hop/N redirects to /hop/N-1; /hop/0 answers.
    server.on("/hop/0", [](const RecordedRequest &) { return LoopbackResponse{200, "arrived"}; });
    for (int n = 1; n <= 6; ++n) {
        server.on("/hop/" + std::to_string(n), [n](const RecordedRequest &) {
            // Odd steps answer 302 and even ones 307, so a chain of hops covers both statuses.
            LoopbackResponse response{n % 2 ? 302 : 307, "moved"};
            response.headers = {{"Location", "/hop/" + std::to_string(n - 1)}};
            return response;
        });
    }
    // The other server has a different port, which is enough to make it another origin.
    server.on("/away", [&elsewhere](const RecordedRequest &) {
        LoopbackResponse response{301, "moved"};
        response.headers = {{"Location", elsewhere.baseUrl() + "/landing"}};
        return response;
    });
    struct Case {
        const char *path;
        QByteArray method;
        bool follow;
        std::optional<int> status; // none: fails
        std::size_t requests;
        const char *finalPath;
    };
    // From /hop/5 five redirects lead to /hop/0, which makes six requests. From /hop/6 the sixth
    // request reaches /hop/1 and gets one more redirect, which is over the limit and fails. When a
    // redirect is not followed, by choice, for a POST or to another origin, the redirect itself is
    // the answer.
    const std::vector<Case> cases = {
        {"/hop/5", "GET", true, 200, 6, "/hop/0"},  {"/hop/6", "GET", true, std::nullopt, 6, nullptr},
        {"/hop/1", "GET", false, 302, 1, "/hop/1"}, {"/hop/1", "POST", true, 302, 1, "/hop/1"},
        {"/away", "GET", true, 301, 1, "/away"},
    };
    QtHttpAdapter adapter;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path + std::string(" ") + c.method.toStdString());
        // The server is shared by the rows, so requests are counted from here on.
        const auto before = server.requestCount();
        auto options = requestTo(server.baseUrl(), QString::fromLatin1(c.path), c.method);
        options.followRedirects = c.follow;
        options.headers.set(QStringLiteral("Authorization"), QStringLiteral("Bearer secret"));
        std::optional<HttpResponse> response;
        std::optional<HttpClientError> failure;
        try {
            response = runToEnd(adapter.fetch(options), kRealOnly);
        } catch (const HttpClientError &error) {
            failure = error;
        }
        EXPECT_EQ(server.requestCount() - before, c.requests);
        if (c.status) {
            ASSERT_TRUE(response);
            EXPECT_EQ(response->statusCode, *c.status);
            // The final address is that of the last hop asked, not the one the caller gave.
            EXPECT_EQ(response->realUri.path(), QString::fromLatin1(c.finalPath));
        } else {
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->kind(), HttpErrorKind::unknown);
        }
    }
    // Covers the requests of all the rows, redirected ones included.
    for (const auto &recorded : server.requests()) {
        EXPECT_EQ(recorded.header("Authorization"), "Bearer secret") << "every hop keeps the headers";
    }
    EXPECT_EQ(elsewhere.requestCount(), 0U) << "another origin is never asked";
}

TEST_F(QtHttpAdapterTest, CancelAbortsARequestInFlightOrStopsOneBeforeItGoes) {
    LoopbackServer server;
    server.on("/slow", [](const RecordedRequest &) { return slow(); });
    QtHttpAdapter adapter;

    auto options = requestTo(server.baseUrl(), QStringLiteral("/slow"));
    options.cancelToken = std::make_shared<CancelToken>();
    Started<HttpResponse> inFlight(adapter.fetch(options));
    // Waits until the server has the request. A cancel before that would test a request that had
    // not gone out yet.
    ASSERT_TRUE(testing::driveUntil([&] { return server.requestCount() == 1; }, kRealOnly));
    options.cancelToken->cancel(QStringLiteral("user left"));
    ASSERT_TRUE(testing::driveUntil([&] { return inFlight.done(); }, kRealOnly));
    ASSERT_TRUE(inFlight.failed());
    try {
        std::rethrow_exception(inFlight.error());
    } catch (const HttpClientError &error) {
        EXPECT_EQ(error.kind(), HttpErrorKind::cancel);
        EXPECT_TRUE(error.message().contains(QStringLiteral("user left")));
    }

    // The same options carry a token that is already cancelled, so this request fails the same way
    // and the server's count stays at one.
    const auto early = failureOf(adapter.fetch(options));
    ASSERT_TRUE(early);
    EXPECT_EQ(early->kind(), HttpErrorKind::cancel);
    EXPECT_EQ(server.requestCount(), 1U);
}

TEST_F(QtHttpAdapterTest, FailuresOfTheConnectionAreConnectionErrorsCarryingQtsError) {
    int port = 0;
    {
        // The server is started only to get a port and is gone after the block, so a connection to
        // that port is refused.
        LoopbackServer gone;
        port = gone.port();
    }
    QtHttpAdapter adapter;
    const auto failure = failureOf(adapter.fetch(requestTo("http://127.0.0.1:" + std::to_string(port), "/x")));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), HttpErrorKind::connectionError);
    ASSERT_TRUE(failure->inner());
    try {
        // The Qt error code is kept inside the failure, so a refused connection can be told from
        // other connection errors.
        std::rethrow_exception(failure->inner());
    } catch (const NetworkReplyError &error) {
        EXPECT_EQ(error.code(), QNetworkReply::ConnectionRefusedError);
    }

    // A scheme the transport does not handle is not a connection problem, so it has a different
    // kind.
    const auto unsupported = failureOf(adapter.fetch(requestTo("ftp://127.0.0.1:1", "/x")));
    ASSERT_TRUE(unsupported);
    EXPECT_EQ(unsupported->kind(), HttpErrorKind::unknown);
}

TEST_F(QtHttpAdapterTest, ForcedCloseFailsRequestsInFlightGracefulCloseLetsThemFinish) {
    LoopbackServer server;
    server.on("/slow", [](const RecordedRequest &) { return slow(); });
    // A new transport is made in each round, since a closed one takes no more requests. The server
    // is shared, hence the count taken before.
    for (const bool force : {true, false}) {
        SCOPED_TRACE(force);
        QtHttpAdapter adapter;
        const auto before = server.requestCount();
        Started<HttpResponse> inFlight(adapter.fetch(requestTo(server.baseUrl(), QStringLiteral("/slow"))));
        // The close must meet a request the server already has, so that it is truly in flight.
        ASSERT_TRUE(testing::driveUntil([&] { return server.requestCount() == before + 1; }, kRealOnly));
        adapter.close(force);
        ASSERT_TRUE(testing::driveUntil([&] { return inFlight.done(); }, kRealOnly));
        if (force) {
            ASSERT_TRUE(inFlight.failed());
            try {
                std::rethrow_exception(inFlight.error());
            } catch (const HttpClientError &error) {
                EXPECT_EQ(error.kind(), HttpErrorKind::connectionError);
            }
        } else {
            // The request still gets its answer after the close, about 300 ms later.
            ASSERT_FALSE(inFlight.failed());
            EXPECT_EQ(inFlight.value().statusCode, 200);
        }
        // Both ways of closing refuse new requests at once. They differ only in what happens to
        // those already running.
        const auto later = failureOf(adapter.fetch(requestTo(server.baseUrl(), QStringLiteral("/slow"))));
        ASSERT_TRUE(later);
        EXPECT_TRUE(later->message().contains(QStringLiteral("closed adapter")));
    }
}

TEST_F(QtHttpAdapterTest, APerHostLimitBoundsRequestsAndConnectionsToTheHost) {
    struct Case {
        int limit;
        std::size_t concurrent;
        std::size_t connections;
    };
    // Without a limit Qt opens up to six connections per host.
    const std::vector<Case> cases = {{2, 2, 2}, {0, 5, 5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        LoopbackServer server;
        server.on("/slow", [](const RecordedRequest &) { return slow(); });
        QtHttpAdapter::Config config;
        config.maxConnectionsPerHost = c.limit;
        QtHttpAdapter adapter(config);
        // The vector holds pointers, so the started requests stay where they are when it grows.
        std::vector<std::unique_ptr<Started<HttpResponse>>> requests;
        for (int i = 0; i < 5; ++i) {
            requests.push_back(std::make_unique<Started<HttpResponse>>(
                adapter.fetch(requestTo(server.baseUrl(), QStringLiteral("/slow")))));
        }
        // Requests waiting for their turn count as in flight too: five here, even when only two
        // may go out.
        EXPECT_EQ(adapter.inFlight(), 5);
        ASSERT_TRUE(testing::driveUntil(
            [&] { return std::ranges::all_of(requests, [](const auto &r) { return r->done(); }); }, kRealOnly));
        for (const auto &request : requests) {
            ASSERT_FALSE(request->failed());
            EXPECT_EQ(request->value().statusCode, 200);
        }
        EXPECT_EQ(server.maxConcurrentRequests(), c.concurrent);
        EXPECT_EQ(server.connectionCount(), c.connections);
    }
}

TEST_F(QtHttpAdapterTest, ARequestCancelledWhileWaitingForItsTurnNeverGoesOut) {
    LoopbackServer server;
    server.on("/slow", [](const RecordedRequest &) { return slow(); });
    QtHttpAdapter::Config config;
    // With one connection the first request takes the turn, and the second and third wait behind
    // it.
    config.maxConnectionsPerHost = 1;
    QtHttpAdapter adapter(config);
    Started<HttpResponse> first(adapter.fetch(requestTo(server.baseUrl(), QStringLiteral("/slow"))));
    auto waiting = requestTo(server.baseUrl(), QStringLiteral("/slow"));
    waiting.cancelToken = std::make_shared<CancelToken>();
    Started<HttpResponse> second(adapter.fetch(waiting));
    Started<HttpResponse> third(adapter.fetch(requestTo(server.baseUrl(), QStringLiteral("/slow"))));
    // Cancelled right after all three were started, while the first still holds the only turn.
    waiting.cancelToken->cancel();
    ASSERT_TRUE(testing::driveUntil([&] { return first.done() && second.done() && third.done(); }, kRealOnly));
    EXPECT_FALSE(first.failed());
    EXPECT_TRUE(second.failed());
    EXPECT_FALSE(third.failed()) << "the cancelled request hands its turn on";
    // The first and the third. The cancelled one never reached the server.
    EXPECT_EQ(server.requestCount(), 2U);
}

TEST_F(QtHttpAdapterTest, PooledConnectionsCloseAfterTheIdleTimeOut) {
    struct Case {
        runtime::Duration pause;
        std::size_t connections;
    };
    // The limit is 30 s. After 29 s the second request uses the open connection again, and after
    // 31 s it needs a new one.
    const std::vector<Case> cases = {{29s, 1}, {31s, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pause.count());
        LoopbackServer server;
        server.respond("/ping", 200, "pong");
        QtHttpAdapter::Config config;
        config.idleTimeout = 30s;
        QtHttpAdapter adapter(config);
        runToEnd(adapter.fetch(requestTo(server.baseUrl(), QStringLiteral("/ping"))), kRealOnly);
        // The pause passes on the virtual clock only, so the idle limit must be measured on that
        // clock as well.
        scheduler.advance(c.pause);
        runToEnd(adapter.fetch(requestTo(server.baseUrl(), QStringLiteral("/ping"))), kRealOnly);
        EXPECT_EQ(server.connectionCount(), c.connections);
    }
}

TEST_F(QtHttpAdapterTest, RenewingKeepsARequestInFlightOnItsConnectionAndOpensANewOneForTheNext) {
    // The round without renewal is the comparison: both requests use one transport and one
    // connection. With renewal each count becomes two.
    for (const bool renew : {false, true}) {
        SCOPED_TRACE(renew);
        LoopbackServer server;
        server.on("/slow", [](const RecordedRequest &) { return slow(); });
        int made = 0;
        RenewableHttpClientAdapter adapter([&made] {
            ++made;
            return std::make_shared<QtHttpAdapter>();
        });
        Started<HttpResponse> inFlight(adapter.fetch(requestTo(server.baseUrl(), QStringLiteral("/slow"))));
        // The renewal must come while the old transport is busy, or it would not show that the
        // running request is kept.
        ASSERT_TRUE(testing::driveUntil([&] { return server.requestCount() == 1; }, kRealOnly));
        if (renew) {
            adapter.renew();
        }
        ASSERT_TRUE(testing::driveUntil([&] { return inFlight.done(); }, kRealOnly));
        ASSERT_FALSE(inFlight.failed());
        // The old transport still delivers its answer after it has been replaced.
        EXPECT_EQ(inFlight.value().statusCode, 200);

        EXPECT_EQ(runToEnd(adapter.fetch(requestTo(server.baseUrl(), QStringLiteral("/slow"))), kRealOnly).statusCode,
                  200);
        EXPECT_EQ(server.connectionCount(), renew ? 2U : 1U);
        EXPECT_EQ(made, renew ? 2 : 1);
    }
}

TEST_F(QtHttpAdapterTest, AClosedRenewableAdapterNeverRenewsAndFailsRequests) {
    std::vector<std::shared_ptr<FakeHttpAdapter>> made;
    RenewableHttpClientAdapter adapter([&made] {
        // Keeps each transport that is made, so the tests can look at the old one after it was
        // replaced.
        made.push_back(std::make_shared<FakeHttpAdapter>());
        return made.back();
    });
    adapter.renew();
    // The original and its replacement. The old one is closed without force.
    ASSERT_EQ(made.size(), 2U);
    EXPECT_TRUE(made[0]->closed);
    EXPECT_FALSE(made[0]->closedForce) << "renewing lets the old requests finish";
    EXPECT_EQ(adapter.current(), made[1]);

    adapter.close();
    EXPECT_TRUE(made[1]->closedForce);
    // After the close a renewal must not call the factory, or a closed adapter would come back to
    // life.
    adapter.renew();
    EXPECT_EQ(made.size(), 2U);
    const auto failure = failureOf(adapter.fetch(requestTo("http://127.0.0.1:1", "/x")));
    ASSERT_TRUE(failure);
    // The failure comes from the adapter itself, and the closed transport is not asked.
    EXPECT_TRUE(made[1]->requests.empty());
}

TEST(RequestOptionsTest, UriJoinsBaseAndPath) {
    struct Case {
        QString base;
        QString path;
        QString expected;
    };
    // Base and path are joined with exactly one slash, whether both, one or neither brings it. A
    // path like host:8080/x looks as if it had a scheme but is still joined, and only a full http
    // or https address replaces the base. Such an address also works with no base at all.
    const Case cases[] = {
        {QStringLiteral("https://h.example"), QStringLiteral("/api/v1/x"),
         QStringLiteral("https://h.example/api/v1/x")},
        {QStringLiteral("https://h.example/"), QStringLiteral("api/v1/x"),
         QStringLiteral("https://h.example/api/v1/x")},
        {QStringLiteral("https://h.example"), QStringLiteral("api/v1/x"), QStringLiteral("https://h.example/api/v1/x")},
        {QStringLiteral("https://h.example"), QStringLiteral("host:8080/x"),
         QStringLiteral("https://h.example/host:8080/x")},
        {QStringLiteral("https://h.example"), QStringLiteral("https://other.example/y"),
         QStringLiteral("https://other.example/y")},
        {QString(), QStringLiteral("http://127.0.0.1:9/z"), QStringLiteral("http://127.0.0.1:9/z")},
    };
    for (const auto &c : cases) {
        RequestOptions options;
        options.baseUrl = c.base;
        options.path = c.path;
        EXPECT_EQ(options.uri().toString(), c.expected) << c.path.toStdString();
    }
    RequestOptions withQuery;
    // The query already in the path stays in front, the parameters are added after it, and the
    // space is sent as %20.
    withQuery.path = QStringLiteral("https://h.example/list?a=1");
    withQuery.queryParameters.addQueryItem(QStringLiteral("b"), QStringLiteral("two words"));
    EXPECT_EQ(withQuery.uri().toString(QUrl::FullyEncoded), QStringLiteral("https://h.example/list?a=1&b=two%20words"));
}

} // namespace
} // namespace velmor
