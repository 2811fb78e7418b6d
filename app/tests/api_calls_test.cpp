/*
 * Exercises the backend client from its public calls down to real HTTP on a loopback server, in
 * virtual time. Most tests put an answer on the server or an interceptor at the end of the
 * client's chain, run one call to its end and compare the result, or the failure reduced to one
 * line of text by outcomeOf. The fixture collects the errors the client publishes; these are
 * delivered through the scheduler after the call has failed, so a test must flush before it looks
 * at them. The rest check error parsing, clock-skew detection and the error stream on their own.
 */
#include "api/core/api.h"
#include "api/core/api_client.h"
#include "api/core/interceptors.h"
#include "api/core/qt_http_adapter.h"
#include "config/app_environment.h"
#include "config/environment_session.h"
#include "config/settings.h"
#include "runtime/errors.h"
#include "support/fake_stores.h"
#include "support/real_io.h"
#include "testing/loopback_server.h"
#include "testing/virtual_time.h"
#include "util/json_errors.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QSslError>
#include <QUuid>

#include <functional>
#include <system_error>
#include <vector>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
using testing::LoopbackResponse;
using testing::LoopbackServer;
using testing::RecordedRequest;
using testing::runToEnd;

using testing::kRealIo;

// Text that is not a JSON object gives an empty object, so a malformed request body fails the
// comparison with a non-empty expected one instead of crashing.
QJsonObject objectOf(const std::string &json) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
}

// Meant for lists and objects only: any other value has no object form and would be written as {}.
std::string jsonText(const QJsonValue &value) {
    const QJsonDocument document = value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
    return document.toJson(QJsonDocument::Compact).toStdString();
}

// Sets the JSON content type that the plain {status, body} answers in this file leave out.
LoopbackResponse jsonAnswer(int status, const QJsonValue &body) {
    return LoopbackResponse{status, jsonText(body), "application/json"};
}

// The text of Qt's reply when the handshake failed on `error`, the first certificate error.
QString qtHandshakeFailure(QSslError::SslError error) {
    // Takes the words from Qt itself, so the expected text follows the Qt library the test runs
    // with.
    return QStringLiteral("SSL handshake failed: ") + QSslError(error).errorString();
}

// What a call ended with, in one line: the kind of failure and what matters about it.
std::string outcomeOf(const std::exception_ptr &error) {
    if (!error) {
        return "success";
    }
    // Handlers are tried in order, so the general std::exception one has to stay last, or it would
    // hide the kinds listed before it.
    try {
        std::rethrow_exception(error);
    } catch (const ApiError &e) {
        // Gives, for example, "ApiError 200 @apiNoConnection": the status first, then the message
        // or the token standing in for it.
        return "ApiError " + std::to_string(e.statusCode()) + " " + e.toString().toStdString();
    } catch (const ApiTimeoutException &e) {
        return "ApiTimeoutException " + e.toString().toStdString();
    } catch (const HttpClientError &e) {
        // The text after the request's method and address.
        return "HttpClientError " + httpErrorKindName(e.kind()).toStdString() + " " +
               e.message().section(QStringLiteral(": "), -1).toStdString();
    } catch (const runtime::PlatformError &e) {
        return "PlatformError " + e.message().toStdString();
    } catch (const FormatError &e) {
        return std::string("FormatError ") + e.what();
    } catch (const JsonTypeError &) {
        return "JsonTypeError";
    } catch (const std::exception &e) {
        return std::string("other ") + e.what();
    }
}

// Drops the result but lets a failure through, so that calls with different result types fit into
// one std::function<Task<void>(Api &)>.
template<typename T>
Task<void> discard(Task<T> task) {
    co_await std::move(task);
}

// Runs a call to its end and gives its outcome as text. Every exception is caught here, so callers
// can go on to restore what they changed.
template<typename T>
std::string outcomeOfRun(Task<T> task) {
    try {
        runToEnd(discard(std::move(task)), kRealIo);
    } catch (...) {
        return outcomeOf(std::current_exception());
    }
    return "success";
}

// The failure a call threw, with how many errors the listeners had received at that moment.
struct Thrown {
    // Stays empty when the call succeeded.
    std::optional<ApiError> error;
    std::size_t deliveredWhenThrown = 0;
};

// Only an ApiError is turned into a result; any other exception goes on to whoever runs the task.
// The list is passed by pointer and read later, so it has to outlive the task.
template<typename T>
Task<Thrown> catchApiError(Task<T> call, const std::vector<ApiError> *delivered) {
    try {
        co_await std::move(call);
    } catch (const ApiError &error) {
        // The size is read at the moment the error is caught, before the scheduler gets a turn to
        // deliver anything.
        co_return Thrown{error, delivered->size()};
    }
    co_return Thrown{};
}

// Fails every request with a given transport failure before it reaches the network.
class FailingTransport : public Interceptor {
public:
    explicit FailingTransport(HttpClientError failure) : failure_(std::move(failure)) {}
    Task<RequestStep> onRequest(RequestOptions options) override {
        // Works on a copy, so one instance can fail any number of requests. The copy then receives
        // the actual request, since the stored failure was made with an empty one.
        HttpClientError failure = failure_;
        failure.request() = std::move(options);
        co_return RequestStep::reject(std::move(failure));
    }

private:
    HttpClientError failure_;
};

// Records the requests as they would go out and answers them itself with 200 and `body`.
class AnsweringTransport : public Interceptor {
public:
    explicit AnsweringTransport(QJsonObject body) : body_(std::move(body)) {}
    Task<RequestStep> onRequest(RequestOptions options) override {
        // Recorded before the options are moved into the response below.
        requests.push_back(options);
        HttpResponse response;
        response.request = std::move(options);
        response.statusCode = 200;
        // The body is set as already decoded data, because no HTTP client runs that could parse
        // it.
        response.data = body_.toVariantMap();
        // The answer still passes the other interceptors' answer steps (the ownership check).
        co_return RequestStep::resolve(std::move(response), true);
    }
    // Grows with each request; a test that checks single calls has to clear it between them.
    std::vector<RequestOptions> requests;

private:
    QJsonObject body_;
};

// Gives each test an Api that talks to its own loopback server, with fake stores behind it and a
// list of every error the Api publishes.
class ApiCallsTest : public testing::VirtualTimeTest {
protected:
    void SetUp() override {
        // A fresh active session, whatever ran before in this process.
        AppEnvironment::select(AppEnvironment::production());
        api = apiAt(server.baseUrl());
    }
    void TearDown() override {
        // The order matters: listening stops first, then the client goes, and then the pending
        // settings writes are finished, all while the fake stores and the base fixture's virtual
        // time still exist.
        subscription.cancel();
        api.reset();
        runToEnd(Settings::drainWrites());
        VirtualTimeTest::TearDown();
    }

    // There is only one subscription member, so after this call it belongs to the Api made last. A
    // test that makes a second Api checks that one's errors, not those of the fixture's own.
    std::unique_ptr<Api> apiAt(const std::string &url) {
        auto made = std::make_unique<Api>(nullptr, QString::fromStdString(url));
        subscription = made->onError([this](const ApiError &error) { delivered.push_back(error); });
        return made;
    }

    // The flush delivers errors that were queued while the call ran. Without it the delivered list
    // would still be empty when the test looks.
    Thrown thrownBy(Task<Thrown> task) {
        Thrown thrown = runToEnd(std::move(task), kRealIo);
        testing::flush();
        return thrown;
    }

    std::vector<runtime::Breadcrumb> breadcrumbsIn(const QString &category) const {
        std::vector<runtime::Breadcrumb> found;
        for (const auto &breadcrumb : reporter.breadcrumbs) {
            if (breadcrumb.category == category) {
                found.push_back(breadcrumb);
            }
        }
        return found;
    }

    testing::FakePreferenceStore prefs;
    testing::FakeSecureStore secure;
    LoopbackServer server;
    std::vector<ApiError> delivered;
    runtime::Subscription subscription;
    std::unique_ptr<Api> api;
};

// --- Answers other than 200 -------------------------------------------------------------------

TEST_F(ApiCallsTest, AnswersOtherThan200AreApiErrorsPublishedBeforeTheyAreThrown) {
    // One row is one answer and what must come of it: the error that is thrown and published, and
    // the text meant for the user. These differ for the 502, whose message is "Bad Gateway" while
    // the user gets a general server error.
    struct Case {
        const char *name;
        LoopbackResponse answer;
        // Chooses the call: client details by GET when true, sign-in by POST when false.
        bool viaGet;
        ApiError expected;
        QString userMessage;
    };
    // Without a usable JSON body the message is the HTTP reason phrase, as with "No Content" and
    // the HTML page. A JSON body without a message gives none, so the 201 ends with the
    // unknown-error token even though it carries an access token.
    const std::vector<Case> cases = {
        {"204 to a POST",
         {204, ""},
         false,
         ApiError(204, std::nullopt, QStringLiteral("No Content")),
         QStringLiteral("No Content")},
        {"201 with a session is still no success", jsonAnswer(201, QJsonObject{{"access_token", "abc"}}), false,
         ApiError(201), QStringLiteral("@commonUnknownError")},
        {"401 with a message", jsonAnswer(401, QJsonObject{{"message", "Invalid credentials"}, {"status", "error"}}),
         false, ApiError(401, QStringLiteral("error"), QStringLiteral("Invalid credentials")),
         QStringLiteral("Invalid credentials")},
        {"502 with an HTML page",
         {502, "<html><body>Bad gateway</body></html>", "text/html"},
         true,
         ApiError(502, std::nullopt, QStringLiteral("Bad Gateway")),
         QStringLiteral("@apiServerError")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both lists belong to the fixture and would otherwise still hold the entries of the
        // previous case.
        delivered.clear();
        reporter.breadcrumbs.clear();
        const std::string path = c.viaGet ? "/api/authentication/client/details" : "/api/auth/login";
        // The answer is copied into the handler, because the server is a fixture member and
        // outlives the local table of cases.
        server.on(path, [answer = c.answer](const RecordedRequest &) { return answer; });

        const Thrown thrown =
            c.viaGet ? thrownBy(catchApiError(api->getClientDetails(), &delivered))
                     : thrownBy(catchApiError(api->signIn(QStringLiteral("a@example.com"), QStringLiteral("pw")),
                                              &delivered));
        ASSERT_TRUE(thrown.error);
        EXPECT_EQ(*thrown.error, c.expected) << thrown.error->toString().toStdString();
        EXPECT_EQ(thrown.error->userMessage(), c.userMessage);
        // Publishing only queues the error. The count is therefore 0 when the caller catches it
        // and 1 after the flush in thrownBy.
        EXPECT_EQ(thrown.deliveredWhenThrown, 0u) << "listeners run after the failing step";
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0], c.expected);

        const auto crumbs = breadcrumbsIn(QStringLiteral("api"));
        ASSERT_EQ(crumbs.size(), 1u);
        // One breadcrumb per failed call, as a warning; failures without any answer are recorded
        // under another category and as errors.
        EXPECT_EQ(crumbs[0].message, QStringLiteral("API error %1").arg(c.answer.status));
        EXPECT_EQ(crumbs[0].level, runtime::BreadcrumbLevel::warning);
        EXPECT_EQ(crumbs[0].data.value("statusCode").toInt(), c.answer.status);
        EXPECT_EQ(crumbs[0].data.value("url").toString(), QString::fromStdString(server.baseUrl() + path));
    }
}

TEST_F(ApiCallsTest, NothingIsPublishedOnceDisposedOrUnsubscribed) {
    server.respond("/api/auth/reset-password", 500);
    std::vector<ApiError> second;
    // A second listener beside the fixture's, to show that each one receives the error and that
    // cancelling one leaves the other in place.
    auto other = api->onError([&second](const ApiError &error) { second.push_back(error); });
    (void)thrownBy(catchApiError(api->resetPassword(QStringLiteral("a@example.com")), &delivered));
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_EQ(second.size(), 1u);

    other.cancel();
    (void)thrownBy(catchApiError(api->resetPassword(QStringLiteral("a@example.com")), &delivered));
    // Only the fixture's listener moves on, from 1 to 2.
    EXPECT_EQ(delivered.size(), 2u);
    EXPECT_EQ(second.size(), 1u);

    api->dispose();
    // A disposed client fails with a transport error instead of an ApiError, so there is nothing
    // to publish and the count below stays at 2.
    EXPECT_EQ(outcomeOfRun(api->resetPassword(QStringLiteral("a@example.com"))),
              "HttpClientError unknown closed client");
    testing::flush();
    EXPECT_EQ(delivered.size(), 2u);
}

// Who receives an error is settled when it is added, and a listener cancelled before the delivery
// gets nothing. So 401 reaches only the first listener, 500 reaches the first and the late one,
// and 503 comes after the close and is dropped.
TEST(ApiErrorStreamTest, DeliversLaterToTheListenersPresentWhenAdded) {
    runtime::VirtualScheduler scheduler;
    // There is no fixture here, so the test installs its own scheduler; the stream needs one to
    // deliver later.
    runtime::ScopedScheduler installed{scheduler};
    ApiErrorStream stream;
    std::vector<int> first;
    std::vector<int> second;
    auto a = stream.listen([&first](const ApiError &error) { first.push_back(error.statusCode()); });
    auto b = stream.listen([&second](const ApiError &error) { second.push_back(error.statusCode()); });

    stream.add(ApiError(401));
    EXPECT_TRUE(first.empty()) << "never inside add";
    b.cancel(); // before the delivery: it never arrives
    // Pushes a marker instead of the status, so its deliveries can be told apart. Exactly one -100
    // shows that it missed the 401 added before it joined.
    auto late = stream.listen([&first](const ApiError &) { first.push_back(-100); });
    stream.add(ApiError(500));
    // Closing refuses new errors but keeps the queued ones, which are still delivered by the
    // flush.
    stream.close();
    stream.add(ApiError(503));
    testing::flush();
    EXPECT_EQ(first, (std::vector<int>{401, 500, -100}));
    EXPECT_TRUE(second.empty());
    EXPECT_TRUE(stream.isClosed());
}

// --- Transport failures -----------------------------------------------------------------------

TEST_F(ApiCallsTest, TransportFailuresBecomeTokensOrPassOnAndAreNotPublished) {
    // A server that is started and stopped again leaves an address where nothing listens, so
    // connections to it are refused at once.
    LoopbackServer gone;
    const std::string goneUrl = gone.baseUrl();
    gone.stop();
    // Never answers, so the call can end only through the client's own time-out, which passes in
    // virtual time.
    testing::SilentListener silent;
    LoopbackServer untrusted(LoopbackServer::Mode::tls);

    struct Case {
        const char *name;
        std::string url;
        bool viaGet;
        // Compared as a beginning only, which leaves the text after "badCertificate" open.
        std::string outcome;
        QString breadcrumb;
    };
    // A missing connection becomes an ApiError with status 200 and a token as its message, so the
    // number alone does not mean success. Time-outs have their own exception, and a certificate
    // problem passes through unchanged.
    const std::vector<Case> cases = {
        {"refused POST", goneUrl, false, "ApiError 200 @apiNoConnection", "Network error: connectionError"},
        // Retried with back-off first, then mapped the same way.
        {"refused GET", goneUrl, true, "ApiError 200 @apiNoConnection", "Network error: connectionError"},
        {"answer never comes", silent.url(), false, "ApiTimeoutException Network problem",
         "Network error: receiveTimeout"},
        // Neither a clock skew nor a missing connection.
        {"certificate nobody trusts", untrusted.baseUrl(), false, "HttpClientError badCertificate",
         "Network error: badCertificate"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        delivered.clear();
        reporter.breadcrumbs.clear();
        auto target = apiAt(c.url);
        std::exception_ptr error;
        // The exception itself is kept, not just its text, because the ApiError is compared as a
        // whole further down.
        try {
            if (c.viaGet) {
                runToEnd(target->getClientDetails(), kRealIo);
            } else {
                runToEnd(target->signIn(QStringLiteral("a@example.com"), QStringLiteral("pw")), kRealIo);
            }
        } catch (...) {
            error = std::current_exception();
        }
        testing::flush();
        EXPECT_EQ(outcomeOf(error).substr(0, c.outcome.size()), c.outcome) << outcomeOf(error);
        if (c.outcome.starts_with("ApiError")) {
            try {
                std::rethrow_exception(error);
            } catch (const ApiError &apiError) {
                EXPECT_EQ(apiError, ApiError(200, std::nullopt, QStringLiteral("@apiNoConnection")));
                EXPECT_EQ(apiError.userMessage(), QStringLiteral("@apiNoConnection"));
            }
        }
        // No answer came from the backend, so the listeners hear nothing, even where the caller
        // receives an ApiError.
        EXPECT_TRUE(delivered.empty());
        const auto crumbs = breadcrumbsIn(QStringLiteral("api.network"));
        ASSERT_FALSE(crumbs.empty());
        // The retried GET may leave more than one breadcrumb, so only the last is checked and
        // their number is left open.
        EXPECT_EQ(crumbs.back().message, c.breadcrumb);
        EXPECT_EQ(crumbs.back().level, runtime::BreadcrumbLevel::error);
        // The section after ": " is the bare kind, so "Network error: connectionError" must carry
        // the type "connectionError".
        EXPECT_EQ(crumbs.back().data.value("type").toString(), c.breadcrumb.section(QStringLiteral(": "), 1));
    }
}

TEST_F(ApiCallsTest, EveryTransportFailureKindIsMappedOrPassedOn) {
    // Builds the inner error the way the Qt transport would hand it over: a network error code
    // with its text.
    const auto reply = [](QNetworkReply::NetworkError code, const QString &text) {
        return std::make_exception_ptr(NetworkReplyError(code, text));
    };
    const auto failure = [](HttpErrorKind kind, std::exception_ptr inner, const char *message = "") {
        return HttpClientError(kind, RequestOptions{}, std::nullopt, inner, QString::fromLatin1(message));
    };
    struct Case {
        const char *name;
        HttpClientError failure;
        std::string outcome;
    };
    // The inner error decides as much as the kind. A certificate that is not yet valid means the
    // device clock is behind, under either kind, while an expired one passes through. An inner
    // error under "unknown" is unwrapped, as with the locked keychain, but a cancelled call keeps
    // its HttpClientError even though it has one too.
    const std::vector<Case> cases = {
        {"clock behind (OpenSSL's words)",
         failure(HttpErrorKind::unknown,
                 reply(QNetworkReply::SslHandshakeFailedError,
                       "HandshakeException: CERTIFICATE_VERIFY_FAILED: certificate is not yet valid")),
         "ApiError -3 @apiDeviceClockWrong"},
        {"clock behind (Qt's words)",
         failure(HttpErrorKind::badCertificate,
                 reply(QNetworkReply::SslHandshakeFailedError, qtHandshakeFailure(QSslError::CertificateNotYetValid))),
         "ApiError -3 @apiDeviceClockWrong"},
        {"expired certificate",
         failure(HttpErrorKind::badCertificate,
                 reply(QNetworkReply::SslHandshakeFailedError, qtHandshakeFailure(QSslError::CertificateExpired)),
                 "bad certificate"),
         "HttpClientError badCertificate bad certificate"},
        {"socket error of any kind",
         failure(HttpErrorKind::unknown,
                 std::make_exception_ptr(std::system_error(ECONNRESET, std::generic_category()))),
         "ApiError 200 @apiNoConnection"},
        {"connection closed by the server",
         failure(HttpErrorKind::unknown, reply(QNetworkReply::RemoteHostClosedError, "closed")),
         "ApiError 200 @apiNoConnection"},
        {"connect time-out", failure(HttpErrorKind::connectionTimeout, nullptr), "ApiTimeoutException Network problem"},
        {"send time-out", failure(HttpErrorKind::sendTimeout, nullptr), "ApiTimeoutException Network problem"},
        {"unknown with an inner error",
         failure(HttpErrorKind::unknown,
                 std::make_exception_ptr(runtime::PlatformError(QStringLiteral("keychain"), QStringLiteral("locked")))),
         "PlatformError locked"},
        {"account session ended",
         failure(HttpErrorKind::cancel, std::make_exception_ptr(std::runtime_error("Account session ended")),
                 "Account session ended"),
         "HttpClientError cancel Account session ended"},
        {"unknown without an inner error", failure(HttpErrorKind::unknown, nullptr, "odd"),
         "HttpClientError unknown odd"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto &interceptors = api->httpClient()->interceptors();
        // Added at the end of the chain, so the request passes the client's own interceptors first
        // and the failure is mapped on its way back.
        interceptors.push_back(std::make_shared<FailingTransport>(c.failure));
        EXPECT_EQ(outcomeOfRun(api->signIn(QStringLiteral("a@example.com"), QStringLiteral("pw"))), c.outcome);
        // Has to be removed again, or the next case would meet this failure too. outcomeOfRun
        // catches every exception, so this line is always reached.
        interceptors.pop_back();
    }
    testing::flush();
    EXPECT_TRUE(delivered.empty());
    // Shows that the failures came from the interceptor and that no request slipped through to the
    // network.
    EXPECT_EQ(server.requestCount(), 0u);
}

// Two things must come together: the handshake error code and the words "not yet valid". The same
// words under another code, or the same code with an expired certificate, do not count.
TEST(TlsClockSkewTest, OnlyAHandshakeRefusingANotYetValidCertificateIsClockSkew) {
    const auto reply = [](QNetworkReply::NetworkError code, const QString &text) {
        return std::make_exception_ptr(NetworkReplyError(code, text));
    };
    // The error may sit inside an HttpClientError; its own kind and message say nothing about a
    // skew, so the inner error has to be examined.
    const auto wrapped = [](std::exception_ptr inner) {
        return std::make_exception_ptr(
            HttpClientError(HttpErrorKind::unknown, RequestOptions{}, std::nullopt, inner, QStringLiteral("outer")));
    };
    // Words stand before and after the phrase, so it has to be searched for within the text and
    // not compared as a whole.
    const auto skewed = reply(QNetworkReply::SslHandshakeFailedError,
                              "CERTIFICATE_VERIFY_FAILED: certificate is not yet valid (handshake.cc:393)");
    struct Case {
        const char *name;
        std::exception_ptr error;
        bool skew;
        // Not the same question as skew: an ApiError that already carries the clock token gives
        // the code, although it is no handshake failure itself. The number -3 alone is not enough,
        // as the last case shows.
        std::optional<MessageCode> code;
    };
    const std::vector<Case> cases = {
        {"handshake failure", skewed, true, MessageCode::apiDeviceClockWrong},
        {"inside an HTTP client error", wrapped(skewed), true, MessageCode::apiDeviceClockWrong},
        {"Qt's text",
         reply(QNetworkReply::SslHandshakeFailedError, qtHandshakeFailure(QSslError::CertificateNotYetValid)), true,
         MessageCode::apiDeviceClockWrong},
        {"the same text, no handshake failure",
         reply(QNetworkReply::UnknownNetworkError, "certificate is not yet valid"), false, std::nullopt},
        {"another certificate problem",
         reply(QNetworkReply::SslHandshakeFailedError, "CERTIFICATE_VERIFY_FAILED: certificate has expired"), false,
         std::nullopt},
        {"not an error of the network", std::make_exception_ptr(std::runtime_error("certificate is not yet valid")),
         false, std::nullopt},
        {"client error without inner error", wrapped(nullptr), false, std::nullopt},
        {"none", nullptr, false, std::nullopt},
        {"ApiError naming the skew",
         std::make_exception_ptr(ApiError(-3, std::nullopt, QStringLiteral("@apiDeviceClockWrong"))), false,
         MessageCode::apiDeviceClockWrong},
        {"ApiError of another message",
         std::make_exception_ptr(ApiError(-3, std::nullopt, QStringLiteral("@apiNoConnection"))), false, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isTlsClockSkew(c.error), c.skew);
        EXPECT_EQ(clockSkewCode(c.error), c.code);
    }
}

// The flow name decides whether a report is a repeat, not the error: the same error is reported
// three times below, and the two distinct flows leave one breadcrumb each.
TEST(TlsClockSkewTest, ReportedOncePerFlow) {
    testing::RecordingReporter reporter;
    const auto error = std::make_exception_ptr(std::runtime_error("skew"));
    // Flows of their own: what was reported stays reported for the process.
    const QString flow = QUuid::createUuid().toString();
    const QString other = QUuid::createUuid().toString();
    reportTlsClockSkew(error, {}, flow);
    reportTlsClockSkew(error, {}, flow);
    reportTlsClockSkew(error, {}, other);
    QStringList flows;
    for (const auto &breadcrumb : reporter.breadcrumbs) {
        // Only breadcrumbs of this category count, so others recorded meanwhile do not disturb the
        // comparison.
        if (breadcrumb.category == QStringLiteral("tls.clock_skew")) {
            flows.append(breadcrumb.data.value(QStringLiteral("api.flow")).toString());
        }
    }
    EXPECT_EQ(flows, (QStringList{flow, other}));
}

// --- The operations ---------------------------------------------------------------------------

TEST_F(ApiCallsTest, EachOperationSendsItsRequest) {
    // Each row names a call, the path it must reach and the JSON it must send. A new operation
    // needs a row here, and perhaps a fitting answer in the loop below.
    struct Case {
        const char *name;
        std::function<Task<void>(Api &)> call;
        std::string path;
        // An empty object marks the operation as a GET, and then the body is not checked.
        QJsonObject body; // of a POST
    };
    // The flag of emailStart changes only the intent, "signup" or "signin"; the terms count as
    // accepted in both. signUp passes its own flag on as terms_accepted. changePassword takes the
    // new password once and sends it twice, as new and as confirmation.
    const std::vector<Case> cases = {
        {"sign-in",
         [](Api &a) { return discard(a.signIn("a@example.com", "pw")); },
         "/api/auth/login",
         {{"email", "a@example.com"}, {"password", "pw"}, {"issue_refresh_token", true}}},
        {"e-mail start for sign-up",
         [](Api &a) { return discard(a.emailStart("dev-1", "a@example.com", true)); },
         "/api/auth/email/start",
         {{"email", "a@example.com"},
          {"intent", "signup"},
          {"deviceId", "dev-1"},
          {"terms_accepted", true},
          {"terms_source", "app-continue"},
          {"issue_refresh_token", true}}},
        {"e-mail start for sign-in",
         [](Api &a) { return discard(a.emailStart("dev-1", "a@example.com", false)); },
         "/api/auth/email/start",
         {{"email", "a@example.com"},
          {"intent", "signin"},
          {"deviceId", "dev-1"},
          {"terms_accepted", true},
          {"terms_source", "app-continue"},
          {"issue_refresh_token", true}}},
        {"e-mail verify",
         [](Api &a) { return discard(a.emailVerify("123456", "dev-1", "a@example.com")); },
         "/api/auth/email/verify",
         {{"email", "a@example.com"}, {"code", "123456"}, {"deviceId", "dev-1"}, {"issue_refresh_token", true}}},
        {"sign-up",
         [](Api &a) { return discard(a.signUp("dev-1", "a@example.com", "pw", false)); },
         "/api/auth/signup",
         {{"email", "a@example.com"}, {"password", "pw"}, {"deviceId", "dev-1"}, {"terms_accepted", false}}},
        {"reset",
         [](Api &a) { return discard(a.resetPassword("a@example.com")); },
         "/api/auth/reset-password",
         {{"email", "a@example.com"}}},
        {"change",
         [](Api &a) { return discard(a.changePassword("old", "new")); },
         "/api/authentication/client/change-password",
         {{"current_password", "old"}, {"new_password", "new"}, {"confirm_password", "new"}}},
        {"device flow, relative path",
         [](Api &a) {
             return discard(a.deviceFlowRequest("auth/device/code", {{"k", 1}}));
         },
         "/api/auth/device/code",
         {{"k", 1}}},
        {"device flow, one leading slash dropped",
         [](Api &a) {
             // With or without the slash the request must arrive at the same path below /api.
             return discard(a.deviceFlowRequest("/auth/device/code", {{"k", 1}}));
         },
         "/api/auth/device/code",
         {{"k", 1}}},
        {"client details",
         [](Api &a) { return discard(a.getClientDetails()); },
         "/api/authentication/client/details",
         {}},
        {"server list",
         [](Api &a) { return discard(a.loadAvailableServers()); },
         "/api/authentication/locations-new",
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = server.requestCount();
        const bool isGet = c.body.isEmpty();
        // The smallest answer each call accepts: a list for the locations, a known status for the
        // e-mail start, an empty object for the others. A wrong shape would make the call fail
        // before its request is checked.
        const QJsonValue answer = c.path.ends_with("locations-new") ? QJsonValue(QJsonArray{})
                                  : c.path.ends_with("start")       ? QJsonValue(QJsonObject{{"status", "code_sent"}})
                                                                    : QJsonValue(QJsonObject{});
        server.on(c.path, [answer](const RecordedRequest &) { return jsonAnswer(200, answer); });
        runToEnd(c.call(*api), kRealIo);

        // Stops the test if no request arrived, since the line below would then read the previous
        // case's request, or none at all.
        ASSERT_EQ(server.requestCount(), before + 1);
        const RecordedRequest request = server.requests().back();
        EXPECT_EQ(request.method, isGet ? "GET" : "POST");
        EXPECT_EQ(request.path, c.path);
        // Expected on the GETs as well, although they carry no body.
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.header("X-Requested-With"), "XMLHttpRequest");
        EXPECT_FALSE(request.header("X-Correlation-ID").empty()) << "through the Api client's interceptors";
        if (!isGet) {
            // Compared as parsed objects, so the order of the keys in the sent text does not
            // matter.
            EXPECT_EQ(objectOf(request.body), c.body) << request.body;
        }
    }
    testing::flush();
    EXPECT_TRUE(delivered.empty());
}

// Covers the way from JSON to the typed results: a session with its nested user, a plain result
// that ignores unknown fields, and a list that keeps its order.
TEST_F(ApiCallsTest, AnswersAreReadIntoTheirModels) {
    server.on("/api/auth/login", [](const RecordedRequest &) {
        return jsonAnswer(200, QJsonObject{{"access_token", "tok"}, {"user", QJsonObject{{"email", "a@example.com"}}}});
    });
    const auto session = runToEnd(api->signIn(QStringLiteral("a@example.com"), QStringLiteral("pw")), kRealIo);
    EXPECT_EQ(session.accessToken, QStringLiteral("tok"));
    // The user is optional in a session, so it is checked before the next line dereferences it.
    ASSERT_TRUE(session.user);
    EXPECT_EQ(session.user->email, QStringLiteral("a@example.com"));

    server.on("/api/auth/signup", [](const RecordedRequest &) {
        return jsonAnswer(200, QJsonObject{{"result", "created"}, {"other", 1}});
    });
    EXPECT_EQ(runToEnd(api->signUp("d", "e", "p", true), kRealIo).result, QStringLiteral("created"));

    server.on("/api/authentication/locations-new", [](const RecordedRequest &) {
        return jsonAnswer(200, QJsonArray{QJsonObject{{"id", 1}}, QJsonObject{{"id", 2}}});
    });
    const auto locations = runToEnd(api->loadAvailableServers(), kRealIo);
    ASSERT_EQ(locations.size(), 2);
    EXPECT_EQ(locations[1].value("id").toInt(), 2);
}

// A 200 with the wrong content must fail instead of giving a half-filled model. The wrong JSON
// type ends in a JsonTypeError, and a readable but unknown value in a FormatError that names it.
// The device flow is the exception and accepts a list.
TEST_F(ApiCallsTest, AnswersOfTheWrongShapeFail) {
    struct Case {
        const char *name;
        std::string path;
        LoopbackResponse answer;
        std::function<Task<void>(Api &)> call;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"session as a list", "/api/auth/login", jsonAnswer(200, QJsonArray{}),
         [](Api &a) { return discard(a.signIn("e", "p")); }, "JsonTypeError"},
        {"session as plain text",
         "/api/auth/login",
         {200, "welcome"},
         [](Api &a) { return discard(a.signIn("e", "p")); },
         "JsonTypeError"},
        {"server list as an object", "/api/authentication/locations-new", jsonAnswer(200, QJsonObject{}),
         [](Api &a) { return discard(a.loadAvailableServers()); }, "JsonTypeError"},
        {"server list of numbers", "/api/authentication/locations-new", jsonAnswer(200, QJsonArray{1, 2}),
         [](Api &a) { return discard(a.loadAvailableServers()); }, "JsonTypeError"},
        {"result as a number", "/api/authentication/client/change-password",
         jsonAnswer(200, QJsonObject{{"result", 1}}), [](Api &a) { return discard(a.changePassword("a", "b")); },
         "JsonTypeError"},
        {"unknown e-mail start status", "/api/auth/email/start", jsonAnswer(200, QJsonObject{{"status", "later"}}),
         [](Api &a) { return discard(a.emailStart("d", "e", false)); },
         "FormatError Unknown email start status: later"},
        {"device flow answered with a list", "/api/auth/device/token", jsonAnswer(200, QJsonArray{1}),
         [](Api &a) { return discard(a.deviceFlowRequest("auth/device/token", {})); }, "success"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Several rows share a path, so the handler is set anew for each one.
        server.on(c.path, [answer = c.answer](const RecordedRequest &) { return answer; });
        EXPECT_EQ(outcomeOfRun(c.call(*api)), c.outcome);
    }
    // The table can only say that this call succeeded. Here its value is checked: a list is read
    // as an empty object.
    server.on("/api/auth/device/token", [](const RecordedRequest &) { return jsonAnswer(200, QJsonArray{1}); });
    EXPECT_TRUE(runToEnd(api->deviceFlowRequest(QStringLiteral("auth/device/token"), {}), kRealIo).isEmpty());
}

TEST_F(ApiCallsTest, ClientDetailsWithAnAccessTokenSendsOnlyWellFormedTokens) {
    // A stored token is present on purpose. The request must carry the token passed in and not
    // this one.
    secure.items.insert(api->owner()->storageKey(QStringLiteral("access_token")), QStringLiteral("stored"));
    auto transport = std::make_shared<AnsweringTransport>(QJsonObject{{"email", "a@example.com"}});
    // Placed last, so it sees the headers after the client's other interceptors have worked on
    // them.
    api->httpClient()->interceptors().push_back(transport);

    struct Case {
        const char *name;
        QString token;
        bool sent;
    };
    // The limit is 8192 characters: that many pass and 8193 are refused. Control characters such
    // as a line feed or 0x7f are refused too, as they have no place in a header value.
    const std::vector<Case> cases = {
        {"empty", QString(), false},
        {"one too long", QString(8193, QLatin1Char('a')), false},
        {"line feed", QStringLiteral("abc\ndef"), false},
        {"delete character", QStringLiteral("abc") + QChar(0x7f), false},
        {"longest", QString(8192, QLatin1Char('a')), true},
        {"ordinary", QStringLiteral("eyJ.social.token"), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The same transport serves all cases, so the count below holds only for a list emptied
        // here.
        transport->requests.clear();
        const std::string outcome = outcomeOfRun(api->getClientDetailsWithAccessToken(c.token));
        if (!c.sent) {
            EXPECT_EQ(outcome, "FormatError Social account token is invalid");
            // The token is checked before the request is built up to the transport, so nothing is
            // recorded for a refused one.
            EXPECT_TRUE(transport->requests.empty());
            continue;
        }
        EXPECT_EQ(outcome, "success");
        ASSERT_EQ(transport->requests.size(), 1u);
        const auto &request = transport->requests[0];
        EXPECT_EQ(request.headers.value(QStringLiteral("Authorization")), QStringLiteral("Bearer ") + c.token);
        // Marks the request as carrying its own authorization. Together with the header above it
        // shows that the stored token did not replace the given one.
        EXPECT_EQ(request.extra.value(request_extra::kTransientAuth), QVariant(true));
    }
}

// --- Session renewal and revocation -----------------------------------------------------------

TEST_F(ApiCallsTest, RefreshSessionUsesItsOwnClientOnTheSamePoolAndNeverPublishes) {
    // Warms the pool: the renewal must go over this same connection.
    server.respond("/api/authentication/client/details", 200, "{}");
    runToEnd(api->getClientDetails(), kRealIo);
    // Fixes the starting point: exactly one connection is open before the renewal.
    ASSERT_EQ(server.connectionCount(), 1u);
    server.on("/api/auth/refresh", [](const RecordedRequest &) {
        return jsonAnswer(200, QJsonObject{{"access_token", "new"}, {"refresh_token", "r2"}});
    });
    const auto session = runToEnd(api->refreshSession(QStringLiteral("r1")), kRealIo);
    EXPECT_EQ(session.accessToken, QStringLiteral("new"));
    EXPECT_EQ(session.refreshToken, QStringLiteral("r2"));
    // Still one, so the renewal reused the open connection although it goes through a client of
    // its own.
    EXPECT_EQ(server.connectionCount(), 1u);

    struct Case {
        const char *name;
        LoopbackResponse answer;
        std::string outcome;
    };
    // A 200 without a usable access token is a failure, whether the token is empty or the body is
    // a list. A refusal becomes an ApiError with the backend's message; the empty 500 has none, so
    // its text is the unknown-error token.
    const std::vector<Case> cases = {
        {"empty access token", jsonAnswer(200, QJsonObject{{"access_token", ""}}),
         "FormatError Refresh response has no access token"},
        {"no object", jsonAnswer(200, QJsonArray{}), "FormatError Refresh response has no access token"},
        {"refused with a message", jsonAnswer(401, QJsonObject{{"message", "Refresh token expired"}}),
         "ApiError 401 Refresh token expired"},
        {"refused without a body", {500, ""}, "ApiError 500 @commonUnknownError"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.on("/api/auth/refresh", [answer = c.answer](const RecordedRequest &) { return answer; });
        EXPECT_EQ(outcomeOfRun(api->refreshSession(QStringLiteral("r1"))), c.outcome);
        // The request is the same in every case and must be right even when the answer makes the
        // call fail.
        const RecordedRequest request = server.requests().back();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/api/auth/refresh");
        EXPECT_EQ(objectOf(request.body), (QJsonObject{{"refresh_token", "r1"}}));
        EXPECT_EQ(request.header("X-Requested-With"), "XMLHttpRequest");
        EXPECT_TRUE(request.header("X-Correlation-ID").empty()) << "no interceptors";
    }
    testing::flush();
    // Unlike the other operations, a refused renewal reaches only its caller: neither the 401 nor
    // the 500 above is published.
    EXPECT_TRUE(delivered.empty());
    EXPECT_FALSE(api->httpClient()->isClosed()) << "the borrowed transport stays open";
}

// The token to revoke comes from the caller and goes out unchanged as the bearer, with an empty
// body. A refusal stays a plain HttpClientError here and is neither turned into an ApiError nor
// published.
TEST_F(ApiCallsTest, RevokeSessionSendsTheGivenBearerAndFailsOutside2xx) {
    struct Case {
        const char *name;
        QString token;
        int status;
        std::string outcome;
    };
    // The last token contains a line break, which would start a second header. It must be refused
    // before anything is sent, so its status of 204 is never used.
    const std::vector<Case> cases = {
        {"no content", QStringLiteral("tok-1"), 204, "success"},
        {"refused", QStringLiteral("tok-2"), 401, "HttpClientError badResponse"},
        {"token that would break the header", QStringLiteral("tok\r\nX-Other: 1"), 204,
         "FormatError Access token is invalid"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A 204 carries no body: one left on the connection would spoil the next answer on it.
        server.respond("/api/authentication/logout", c.status, c.status == 204 ? "" : "{\"ignored\":true}");
        const std::size_t before = server.requestCount();
        const std::string outcome = outcomeOfRun(api->revokeSession(c.token));
        // Only the beginning is compared, because the message of a refused request is left open.
        EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << outcome;
        if (c.outcome.starts_with("FormatError")) {
            // An unchanged count shows that the bad token never left the program.
            EXPECT_EQ(server.requestCount(), before);
            continue;
        }
        ASSERT_EQ(server.requestCount(), before + 1);
        const RecordedRequest request = server.requests().back();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/api/authentication/logout");
        EXPECT_EQ(request.header("Authorization"), "Bearer " + c.token.toStdString());
        EXPECT_TRUE(request.body.empty());
    }
    testing::flush();
    EXPECT_TRUE(delivered.empty());
}

// --- ApiError ---------------------------------------------------------------------------------

TEST(ApiErrorTest, ReadsTheBackendsErrorBodyLeniently) {
    using Errors = ApiError::FieldErrors;
    // The status 422 is always passed in by the caller, so it must survive whatever the body
    // contains, including no body at all.
    struct Case {
        const char *name;
        std::optional<QJsonObject> body;
        // After the status code the arguments are the status text, the message, the error code,
        // the field errors and the time to wait before another try.
        ApiError expected;
    };
    // The message is taken from message, then detail, then title, and null counts as missing. The
    // code comes from error or reason, but an error that is no text blocks the reason. A single
    // text under errors becomes a list of one, and other values are written out as JSON text.
    // retry_after is rounded up, so 1.2 gives 2 s; zero and text are ignored, and 1e300 is capped
    // at the largest int.
    const std::vector<Case> cases = {
        {"no body", std::nullopt, ApiError(422)},
        {"problem-details style",
         objectOf(R"({"detail":"Email taken","title":"Conflict","reason":"email_taken","retry_after":1.2,
                            "errors":{"email":"already used"}})"),
         ApiError(422, std::nullopt, QStringLiteral("Email taken"), QStringLiteral("email_taken"),
                  Errors{{QStringLiteral("email"), {QStringLiteral("already used")}}}, 2s)},
        {"message wins over detail and title", objectOf(R"({"title":"T","detail":"D","message":"M"})"),
         ApiError(422, std::nullopt, QStringLiteral("M"))},
        {"title when nothing else", objectOf(R"({"message":null,"title":"T"})"),
         ApiError(422, std::nullopt, QStringLiteral("T"))},
        {"an error that is no text gives no code", objectOf(R"({"error":5,"reason":"r"})"), ApiError(422)},
        {"texts made of other values",
         objectOf(R"({"status":false,"message":{"a":1},"errors":{"n":[1,2.5,"x",null],"o":{"k":true}}})"),
         ApiError(422, QStringLiteral("false"), QStringLiteral("{\"a\":1}"), std::nullopt,
                  Errors{{QStringLiteral("n"), {"1", "2.5", "x", "null"}}, {QStringLiteral("o"), {"{\"k\":true}"}}})},
        {"retry after that is no positive number", objectOf(R"({"retry_after":"5","errors":["x"]})"), ApiError(422)},
        {"retry after of zero", objectOf(R"({"retry_after":0})"), ApiError(422)},
        {"retry after far away", objectOf(R"({"retry_after":1e300})"),
         ApiError(422, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                  std::chrono::seconds(std::numeric_limits<int>::max()))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ApiError error = ApiError::fromJson(c.body, 422);
        EXPECT_EQ(error, c.expected) << error.toString().toStdString();
    }
}

// One error has several texts. toString() and what() give the message as it is, while
// userMessage() hides the message of a server error behind a token.
TEST(ApiErrorTest, TextsForTheUserAndTheWire) {
    struct Case {
        ApiError error;
        QString text;
        QString userMessage;
    };
    // "Bad email" with a 400 is shown to the user, but "Database down" with a 500 is replaced by
    // the general server error. A 499 without a message falls back to the unknown-error token in
    // both texts, and a message that is already a token stays as it is.
    const std::vector<Case> cases = {
        {ApiError(400, std::nullopt, QStringLiteral("Bad email")), "Bad email", "Bad email"},
        {ApiError(499), "@commonUnknownError", "@commonUnknownError"},
        {ApiError(500, std::nullopt, QStringLiteral("Database down")), "Database down", "@apiServerError"},
        {ApiError(-3, std::nullopt, QStringLiteral("@apiDeviceClockWrong")), "@apiDeviceClockWrong",
         "@apiDeviceClockWrong"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.error.toString(), c.text);
        // The exception text must match toString() in UTF-8, so logs that know only std::exception
        // show the same words.
        EXPECT_EQ(QString::fromUtf8(c.error.what()), c.text);
        EXPECT_EQ(c.error.userMessage(), c.userMessage);
    }

    const ApiError full =
        ApiError::fromJson(objectOf(R"({"status":"fail","message":"M","error":"E","errors":{"a":["x","y"]}})"), 400);
    // The error field of the input does not come back: only status, message and errors are
    // written.
    EXPECT_EQ(full.toJson(), objectOf(R"({"status":"fail","message":"M","errors":{"a":["x","y"]}})"));
    // Missing values are written as null and not left out, so the three keys are present in either
    // case.
    EXPECT_EQ(ApiError(400).toJson(), objectOf(R"({"status":null,"message":null,"errors":null})"));
}

} // namespace
} // namespace velmor
