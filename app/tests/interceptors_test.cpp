/*
 * Runs the HTTP interceptors on a virtual clock, first one step at a time and then chained inside
 * a client, and checks what each step does to a request, an answer or a failure. A step called
 * alone returns an action (next, reject or resolve) together with the request, answer or error it
 * passes on. The chained tests send through a scripted transport that records the requests it
 * gets, and one test uses real sockets. The tests share one signed-in account session, and most
 * account checks compare the owner and revision stamped on a request with the current values in
 * the settings. Waits such as retry backoff pass in virtual time, so exact milliseconds can be
 * compared.
 */
#include "api/core/interceptors.h"
#include "api/core/qt_http_adapter.h"
#include "config/settings.h"
#include "runtime/errors.h"
#include "support/fake_http_adapter.h"
#include "support/fake_stores.h"
#include "support/real_io.h"
#include "testing/console_capture.h"
#include "testing/virtual_time.h"

#include <QLocale>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimeZone>

#include <deque>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

using namespace std::chrono_literals;
using velmor::ApiException;
using velmor::AppEnvironment;
using velmor::AuthInterceptor;
using velmor::CorrelationIdInterceptor;
using velmor::DedupInterceptor;
using velmor::EnvironmentSession;
using velmor::ErrorStep;
using velmor::ForbiddenException;
using velmor::HttpClient;
using velmor::HttpClientError;
using velmor::HttpErrorKind;
using velmor::HttpHeaders;
using velmor::HttpResponse;
using velmor::Interceptor;
using velmor::NetworkReplyError;
using velmor::ProblemDetailsMapper;
using velmor::QtHttpAdapter;
using velmor::RateLimitException;
using velmor::RequestOptions;
using velmor::RequestStep;
using velmor::ResponseStep;
using velmor::RetryInterceptor;
using velmor::ServerException;
using velmor::Settings;
using velmor::SignInResponse;
using velmor::UnauthorizedException;
using velmor::User;
using velmor::ValidationException;
using velmor::testing::ConsoleCapture;
using velmor::testing::FakeHttpAdapter;
using velmor::testing::FakePreferenceStore;
using velmor::testing::FakeSecureStore;
using velmor::testing::flush;
using velmor::testing::runToEnd;
using velmor::testing::Started;
using velmor::testing::VirtualTimeTest;
namespace extra = velmor::request_extra;

namespace {

// Both texts are compared in full with what() of the error inside a cancel, so they must match the
// authentication step's wording exactly. They are also what tells the two kinds of refusal apart,
// as both have the kind cancel.
const QString kSessionEnded = QStringLiteral("Account session ended");
const QString kTransientInvalid = QStringLiteral("Transient account token is invalid");

// The email and the token are the parts that differ between the test accounts. The token is stored
// bare, and the tests then expect it in the header as "Bearer " plus the token.
SignInResponse signIn(const QString &email, const QString &token) {
    SignInResponse response;
    response.accessToken = token;
    response.tokenType = QStringLiteral("Bearer");
    response.user = User{QStringLiteral("Alice"), QStringLiteral("Liddell"), email};
    return response;
}

// Reads the text by rethrowing the inner exception, the only standard way to look into an
// exception_ptr. The check for null comes first because std::rethrow_exception must not be given a
// null pointer. An inner exception that does not derive from std::exception would leave this
// function and fail the test.
QString innerText(const HttpClientError &error) {
    if (!error.inner()) {
        return QStringLiteral("<none>");
    }
    try {
        std::rethrow_exception(error.inner());
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
}

// "Server", "RateLimit", ... for the typed failures; "Api" for the base; "other" for the rest.
QString apiExceptionType(const std::exception_ptr &error) {
    // The base ApiException has to be caught after the typed failures, since the first handler
    // that fits wins and the base would otherwise take them all. The argument must not be null.
    try {
        std::rethrow_exception(error);
    } catch (const UnauthorizedException &) {
        return QStringLiteral("Unauthorized");
    } catch (const ForbiddenException &) {
        return QStringLiteral("Forbidden");
    } catch (const ValidationException &) {
        return QStringLiteral("Validation");
    } catch (const RateLimitException &) {
        return QStringLiteral("RateLimit");
    } catch (const ServerException &) {
        return QStringLiteral("Server");
    } catch (const ApiException &) {
        return QStringLiteral("Api");
    } catch (...) {
        return QStringLiteral("other");
    }
}

// Hands out a pointer into the exception object, so the caller passes a holder that owns a
// reference to it and must keep that holder for as long as it reads the pointer. The error must
// have an inner exception. One of another type gives nullptr.
const ApiException *apiExceptionOf(const HttpClientError &error, std::exception_ptr &holder) {
    holder = error.inner();
    try {
        std::rethrow_exception(holder);
    } catch (const ApiException &e) {
        return &e;
    } catch (...) {
        return nullptr;
    }
}

QString httpDate(const QDateTime &at) {
    // The C locale keeps day and month names English on every machine, as HTTP dates need. The
    // time is converted to UTC first, because "GMT" is only appended as text and would otherwise
    // label a local time.
    return QLocale::c().toString(at.toTimeZone(QTimeZone::utc()), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss")) +
           QStringLiteral(" GMT");
}

// A port on 127.0.0.1 that accepts each connection and closes it at once, noting the virtual
// time of each accept.
class ClosingListener {
public:
    // The scheduler is captured by reference and must outlive the listener. Passing the server as
    // the context object ends the connection together with it.
    explicit ClosingListener(const velmor::runtime::Scheduler &scheduler) {
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this, &scheduler] {
            // One signal may stand for several waiting connections, so the queue is emptied until
            // nextPendingConnection() returns null.
            while (QTcpSocket *socket = server_.nextPendingConnection()) {
                acceptedAt.push_back(scheduler.nowMs());
                // abort() drops the connection at once instead of waiting for unsent data. The
                // socket object itself is deleted later, from the event loop.
                socket->abort();
                socket->deleteLater();
            }
        });
        // No port is given, so the system picks a free one and parallel test runs do not collide.
        // The number is known only after this call, which is why url() asks the server for it.
        server_.listen(QHostAddress::LocalHost);
    }
    // The path is appended as it is and must start with a slash.
    QString url(const QString &path) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path);
    }

    std::vector<qint64> acceptedAt;

private:
    // Declared after acceptedAt and therefore destroyed before it, so the accept handler cannot
    // run once the vector is gone.
    QTcpServer server_;
};

// Gives each test a production session signed in as alice, with fake stores and a fake transport.
// A test may replace the owner, the settings or the adapter. An interceptor or client keeps using
// the one it was built with, so the replacement has to come first.
class InterceptorTest : public VirtualTimeTest {
protected:
    // Runs the sign-in to its end, so that the token, the owner and the revision are in place
    // before the test body reads them.
    void SetUp() override { runToEnd(settings->saveSignInData(alice)); }

    void TearDown() override {
        // The write chain is process-wide: leave it idle for the next test in this process.
        runToEnd(Settings::drainWrites());
        // One test has already retired this session by the time it gets here, so retire() must
        // accept a second call. The base class comes last because draining the writes still needs
        // its clock.
        owner->retire();
        VirtualTimeTest::TearDown();
    }

    // The request carries no account stamps and no headers, so whatever a test later finds there
    // was added by a step or by the test itself. The path may also be a full URL, as the sign-in
    // case uses.
    static RequestOptions request(QByteArray method, QString path) {
        RequestOptions options;
        options.method = std::move(method);
        options.path = std::move(path);
        options.baseUrl = QStringLiteral("https://api.test");
        return options;
    }

    // A request as it leaves the authentication step: stamped for the current account session.
    RequestOptions stamped(QByteArray method, QString path) const {
        // The stamps are read at the time of the call. A request built before a new sign-in
        // therefore counts as one of the older session, and loops that sign in again must call
        // this afterwards.
        RequestOptions options = request(std::move(method), std::move(path));
        options.extra.insert(extra::kAccountOwner, settings->accountOwner());
        options.extra.insert(extra::kAuthRevision, settings->authRevision());
        return options;
    }

    // Reads the monotonic clock, unlike nowMs(), which the date and socket tests use. The retry
    // tests expect their first attempt at 0, so this clock has to start at zero for each test.
    qint64 elapsedMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(scheduler.monotonic()).count();
    }

    bool hasBreadcrumb(const QString &message) const {
        return std::any_of(reporter.breadcrumbs.begin(), reporter.breadcrumbs.end(),
                           [&message](const auto &crumb) { return crumb.message == message; });
    }

    // The shared client's chain over a scripted transport.
    std::shared_ptr<HttpClient> sharedClient(RetryInterceptor::Jitter jitter = [] { return 0; }) {
        // The base URL lets tests use bare paths such as /api/v1/servers. With the default jitter
        // of 0 the backoff waits are exactly 1, 2 and 4 seconds.
        HttpClient::Options options;
        options.baseUrl = QStringLiteral("https://api.test");
        auto client = HttpClient::create(options, adapter);
        // The order matters. The correlation id comes first and a request that already has one
        // keeps it, so all attempts share it. The retry step stands ahead of the mapper and judges
        // a failure by its plain status or kind, before the typed exception is put inside.
        client->interceptors() = {
            std::make_shared<CorrelationIdInterceptor>(), std::make_shared<AuthInterceptor>(settings),
            std::make_shared<RetryInterceptor>(client, std::move(jitter)), std::make_shared<ProblemDetailsMapper>()};
        return client;
    }

    // The legacy client's chain (without the response cache) over a scripted transport.
    std::shared_ptr<HttpClient> legacyClient() {
        // No base URL is set here, so callers have to pass full URLs.
        auto client = HttpClient::create(HttpClient::Options{}, adapter);
        // De-duplication has to follow authentication, because its key contains the account owner
        // and revision that the authentication step stamps on the request.
        client->interceptors() = {std::make_shared<CorrelationIdInterceptor>(),
                                  std::make_shared<AuthInterceptor>(settings), std::make_shared<DedupInterceptor>(),
                                  std::make_shared<RetryInterceptor>(client, [] { return 0; })};
        return client;
    }

    FakePreferenceStore preferences;
    FakeSecureStore keychain;
    std::shared_ptr<EnvironmentSession> owner = std::make_shared<EnvironmentSession>(AppEnvironment::production());
    // Members are initialised in the order they are declared, so the stores and the owner must
    // stay above this line.
    std::shared_ptr<Settings> settings = Settings::of(owner);
    std::shared_ptr<FakeHttpAdapter> adapter = std::make_shared<FakeHttpAdapter>();
    // The two accounts differ in email and token, so switching from one to the other changes both
    // the account owner and the Authorization header.
    const SignInResponse alice = signIn(QStringLiteral("alice@example.com"), QStringLiteral("access-a"));
    const SignInResponse bob = signIn(QStringLiteral("bob@example.com"), QStringLiteral("access-b"));
};

// --- Correlation id --------------------------------------------------------------------------

TEST_F(InterceptorTest, CorrelationIdIsAFreshLowerCaseUuidUnlessTheRequestHasOne) {
    CorrelationIdInterceptor correlation;
    const auto first = runToEnd(correlation.onRequest(request("GET", "/a")));
    const auto second = runToEnd(correlation.onRequest(request("GET", "/a")));
    const auto id = CorrelationIdInterceptor::getCorrelationId(first.options);
    ASSERT_TRUE(id);
    // The fixed 4 is the UUID version and [89ab] its variant. The pattern has no upper-case
    // letters, so an id in capitals fails too.
    static const QRegularExpression v4(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    EXPECT_TRUE(v4.match(*id).hasMatch()) << id->toStdString();
    EXPECT_NE(CorrelationIdInterceptor::getCorrelationId(second.options), id);

    RequestOptions own = request("GET", "/a");
    // The name is deliberately in lower case. The id must still be found, and the single header at
    // the end shows that the step did not add a second one under another spelling.
    own.headers.set(QStringLiteral("x-correlation-id"), QStringLiteral("mine"));
    const auto kept = runToEnd(correlation.onRequest(own));
    EXPECT_EQ(CorrelationIdInterceptor::getCorrelationId(kept.options), QStringLiteral("mine"));
    EXPECT_EQ(kept.options.headers.fields().size(), 1);
}

// The server's id is taken from the answer's headers and stored with the request, both for a good
// answer and for a failure that has one. A failure without an answer, such as a connection error,
// leaves it unset rather than empty.
TEST_F(InterceptorTest, RequestIdOfTheAnswerIsKeptWithTheRequest) {
    CorrelationIdInterceptor correlation;
    HttpHeaders headers;
    headers.add(QStringLiteral("x-request-id"), QStringLiteral("req-7"));
    const auto answered =
        runToEnd(correlation.onResponse(FakeHttpAdapter::answer(request("GET", "/a"), 200, {}, headers)));
    EXPECT_EQ(CorrelationIdInterceptor::getRequestId(answered.response->request), QStringLiteral("req-7"));

    const RequestOptions sent = request("GET", "/a");
    // The step works on the copy of the request inside the error. The local one is const and stays
    // without an id, so it can be used again for the case without an answer.
    const auto failed = runToEnd(correlation.onError(
        HttpClientError(HttpErrorKind::badResponse, sent, FakeHttpAdapter::answer(sent, 500, {}, headers))));
    EXPECT_EQ(CorrelationIdInterceptor::getRequestId(failed.error->request()), QStringLiteral("req-7"));

    const auto bare = runToEnd(correlation.onError(HttpClientError(HttpErrorKind::connectionError, sent)));
    EXPECT_EQ(CorrelationIdInterceptor::getRequestId(bare.error->request()), std::nullopt);
}

// --- Authentication --------------------------------------------------------------------------

TEST_F(InterceptorTest, RequestStepAddsTheTokenOrRefusesTheRequest) {
    struct Case {
        const char *name;
        QByteArray method;
        QString path;
        std::function<void(RequestOptions &)> prepare;
        std::optional<QString> failure; // inner error text of a cancel; none when sent
        std::optional<QString> authorization;
    };
    // Builds a preparation that marks the request as carrying its own token. The inner lambda
    // copies the header text because it runs later, in the loop, when the argument of this call no
    // longer exists.
    const auto transient = [](QString header) {
        return [header](RequestOptions &options) {
            options.extra.insert(extra::kTransientAuth, true);
            options.headers.set(QStringLiteral("Authorization"), header);
        };
    };
    // Taken after the sign-in, so it is the current revision. Some of the cases below capture it
    // by reference and use revision - 1 as an outdated stamp.
    const int revision = settings->authRevision();
    // An empty failure means the request is sent, and an empty authorization then means that it
    // goes without the header. A transient request keeps the caller's header but needs "Bearer "
    // followed by a token: "Bearer x" passes, while "Bearer " and "x" are refused.
    const std::vector<Case> cases{
        {"stored token", "GET", "/api/v1/account", {}, std::nullopt, "Bearer access-a"},
        {"caller's header replaced", "GET", "/api/v1/account",
         [](RequestOptions &o) { o.headers.set("authorization", "Bearer stale"); }, std::nullopt, "Bearer access-a"},
        {"sign-in sent without token",
         "POST",
         "https://api.test/velmorvpnapi/api/auth/login",
         {},
         std::nullopt,
         std::nullopt},
        {"health check without token", "GET", "/api/health", {}, std::nullopt, std::nullopt},
        {"transient with a token", "GET", "/api/v1/account", transient("Bearer x"), std::nullopt, "Bearer x"},
        {"transient with an empty token", "GET", "/api/v1/account", transient("Bearer "), kTransientInvalid,
         std::nullopt},
        {"transient without scheme", "GET", "/api/v1/account", transient("x"), kTransientInvalid, std::nullopt},
        {"transient from an older revision", "GET", "/api/v1/account",
         [&](RequestOptions &o) {
             // The token itself is well formed here, so only the old revision can cause the
             // refusal. It is reported as an invalid transient token, not as an ended session.
             transient("Bearer x")(o);
             o.extra.insert(extra::kAuthRevision, revision - 1);
         },
         kTransientInvalid, std::nullopt},
        {"older revision stamp", "GET", "/api/v1/account",
         [&](RequestOptions &o) { o.extra.insert(extra::kAuthRevision, revision - 1); }, kSessionEnded, std::nullopt},
        {"another account's stamp", "GET", "/api/v1/account",
         [](RequestOptions &o) { o.extra.insert(extra::kAccountOwner, "someone-else"); }, kSessionEnded, std::nullopt},
    };
    AuthInterceptor auth(settings);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RequestOptions options = request(c.method, c.path);
        if (c.prepare) {
            c.prepare(options);
        }
        // The step gets a copy of the options, and what it added is read from step.options.
        const RequestStep step = runToEnd(auth.onRequest(options));
        if (c.failure) {
            ASSERT_EQ(step.action, RequestStep::Action::reject);
            // A refusal is a cancel and not an authentication failure. The retry step leaves
            // cancels alone, so a refused request is not sent again.
            EXPECT_EQ(step.error->kind(), HttpErrorKind::cancel);
            EXPECT_EQ(innerText(*step.error), *c.failure);
            continue;
        }
        ASSERT_EQ(step.action, RequestStep::Action::next);
        // An empty optional on both sides means that the header is absent, which differs from a
        // header with an empty value.
        EXPECT_EQ(step.options.headers.value("Authorization"), c.authorization);
        // Stamped with the session it was made for, or kept as the caller stamped it.
        EXPECT_EQ(step.options.extra.value(extra::kAccountOwner).toString(), settings->accountOwner());
        EXPECT_EQ(step.options.extra.value(extra::kAuthRevision).toInt(), revision);
    }
}

TEST_F(InterceptorTest, AnAccountChangeDuringTheTokenReadEndsTheRequest) {
    // A slow write ahead of the token read keeps it waiting.
    preferences.writeDelay = 1s;
    // Must be started before the request. Without a write ahead of it the token read would finish
    // at once, and there would be no moment at which to change the account.
    Started<bool> write(settings->setKillSwitchEnabled(true));
    AuthInterceptor auth(settings);
    Started<RequestStep> step(auth.onRequest(request("GET", "/api/v1/account")));
    // Makes sure the request really is waiting, otherwise the sign-in below would come too late to
    // test anything.
    ASSERT_FALSE(step.done());

    // Running this sign-in to its end also moves virtual time past the delayed write. The waiting
    // token read then completes, but by now the session belongs to bob while the request was
    // stamped for alice.
    runToEnd(settings->saveSignInData(bob));
    flush();

    ASSERT_TRUE(step.done());
    ASSERT_EQ(step.value().action, RequestStep::Action::reject);
    EXPECT_EQ(step.value().error->kind(), HttpErrorKind::cancel);
    EXPECT_EQ(innerText(*step.value().error), kSessionEnded);
}

TEST_F(InterceptorTest, RequestsOfARetiredSessionAreRefused) {
    AuthInterceptor auth(settings);
    // Retired after the interceptor was built, which shows that the session's state is checked for
    // each request and not just once at construction.
    owner->retire();
    const auto step = runToEnd(auth.onRequest(request("GET", "/api/v1/account")));
    ASSERT_EQ(step.action, RequestStep::Action::reject);
    EXPECT_EQ(innerText(*step.error), kSessionEnded);
}

TEST_F(InterceptorTest, AnswersOfAnotherAccountSessionEndInAFailure) {
    struct Case {
        const char *name;
        QString path;
        // Runs between the request step and the answer, as if the session changed while the
        // request was on its way.
        std::function<void()> change;
        bool belongs;
        std::optional<QString> sentWith = std::nullopt; // an Authorization other than the stored token's
    };
    // The changes are kept apart so that each tests one condition. Raising the revision leaves the
    // account and the token as they were, and the sign-out case uses a path sent without a token,
    // so a differing token cannot be the reason for its failure.
    const std::vector<Case> cases{
        {"unchanged", "/api/v1/account", {}, true},
        {"sign-in without token, unchanged", "/auth/login", {}, true},
        {"sent with a token the session does not hold", "/api/v1/account", {}, false, "Bearer access-old"},
        {"another account signed in", "/api/v1/account", [this] { runToEnd(settings->saveSignInData(bob)); }, false},
        {"revision raised", "/api/v1/account", [this] { settings->claimAuthRevision(); }, false},
        {"signed out", "/auth/login", [this] { runToEnd(settings->clearSignInData()); }, false},
        {"session retired", "/api/v1/account", [this] { owner->retire(); }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier cases leave bob signed in or nobody at all, so each case signs alice in again
        // before its request is stamped.
        runToEnd(settings->saveSignInData(alice));
        AuthInterceptor auth(settings);
        RequestStep sent = runToEnd(auth.onRequest(request("GET", c.path)));
        ASSERT_EQ(sent.action, RequestStep::Action::next);
        if (c.sentWith) {
            // Set after the request step, because that step would replace the header with the
            // stored token.
            sent.options.headers.set("Authorization", *c.sentWith);
        }
        if (c.change) {
            c.change();
        }
        // The answer is a plain 200, so a rejection can only come from the session check and not
        // from the status.
        const ResponseStep step = runToEnd(auth.onResponse(FakeHttpAdapter::answer(sent.options, 200)));
        if (c.belongs) {
            EXPECT_EQ(step.action, ResponseStep::Action::next);
        } else {
            ASSERT_EQ(step.action, ResponseStep::Action::reject);
            EXPECT_EQ(step.error->kind(), HttpErrorKind::cancel);
            EXPECT_EQ(innerText(*step.error), kSessionEnded);
        }
        // A retired session refuses further requests, so a new one takes its place for cases that
        // may follow and for TearDown. The next interceptor is built from the new settings.
        if (!owner->isActive()) {
            owner = std::make_shared<EnvironmentSession>(AppEnvironment::production());
            settings = Settings::of(owner);
        }
    }
}

// A 401 ends the sign-in only if it concerns the token and revision now in use. Otherwise a late
// answer to an old request could sign out a user who has just signed in again.
TEST_F(InterceptorTest, A401ForTheStoredTokenClearsTheSignIn) {
    struct Case {
        const char *name;
        int status;
        std::function<void(RequestOptions &, Settings &)> prepare;
        bool cleared;
    };
    // Each case after the first changes one condition of the first and expects the sign-in to
    // stay.
    const std::vector<Case> cases{
        {"current token rejected", 401, {}, true},
        {"forbidden is no rejection", 403, {}, false},
        {"while validating the session", 401, [](auto &, Settings &s) { s.setValidatingSession(true); }, false},
        {"an older token", 401, [](RequestOptions &o, auto &) { o.headers.set("Authorization", "Bearer old"); }, false},
        {"a transient token", 401, [](RequestOptions &o, auto &) { o.extra.insert(extra::kTransientAuth, true); },
         false},
        {"an older revision", 401,
         [](RequestOptions &o, Settings &s) { o.extra.insert(extra::kAuthRevision, s.authRevision() - 1); }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        runToEnd(settings->saveSignInData(alice));
        // Undoes the validation case. The cases after it expect no clearing, so a flag left on
        // would let them pass for the wrong reason.
        settings->setValidatingSession(false);
        // The check below searches the whole list, so a breadcrumb from an earlier case would
        // count for this one.
        reporter.breadcrumbs.clear();
        // Stamped after the sign-in above, so that it holds the current revision. The header is
        // set by hand because the request step is not run here.
        RequestOptions sent = stamped("GET", "/api/v1/account");
        sent.headers.set("Authorization", "Bearer access-a");
        if (c.prepare) {
            c.prepare(sent, *settings);
        }
        AuthInterceptor auth(settings);
        const ErrorStep step = runToEnd(
            auth.onError(HttpClientError(HttpErrorKind::badResponse, sent, FakeHttpAdapter::answer(sent, c.status))));

        // The failure goes on to the caller unchanged whether or not the sign-in was cleared.
        // Clearing is only a side effect.
        EXPECT_EQ(step.action, ErrorStep::Action::next);
        EXPECT_EQ(step.error->kind(), HttpErrorKind::badResponse);
        // Checks the account owner here and the stored token next, since both have to go together.
        EXPECT_EQ(settings->accountOwner() == QLatin1String(Settings::kSignedOut), c.cleared);
        EXPECT_EQ(runToEnd(settings->getAccessToken()).has_value(), !c.cleared);
        EXPECT_EQ(hasBreadcrumb("Auth token rejected (401)"), c.cleared);
        if (c.cleared) {
            const auto &crumb = reporter.breadcrumbs.back();
            EXPECT_EQ(crumb.message, "Auth token rejected (401)");
            EXPECT_EQ(crumb.category, "api.auth");
            EXPECT_EQ(crumb.level, velmor::runtime::BreadcrumbLevel::warning);
        }
    }
}

// --- De-duplication --------------------------------------------------------------------------

TEST_F(InterceptorTest, DedupKeyCoversOnlyFirstAttemptsOfGets) {
    RequestOptions get = stamped("GET", "/api/v1/servers");
    get.queryParameters.addQueryItem("page", "2");
    // The key joins owner, revision, method and full URL with colons, and the URL includes the
    // query. Page 2 and page 3 are therefore separate requests, and so are equal URLs of two
    // accounts.
    EXPECT_EQ(DedupInterceptor::requestKey(get), settings->accountOwner() + ":" +
                                                     QString::number(settings->authRevision()) +
                                                     ":GET:https://api.test/api/v1/servers?page=2");

    // An empty key means that the request is not shared. Each copy differs from the shareable one
    // in a single point: a retry count, the transient mark or the method's spelling, which is
    // compared with case.
    RequestOptions retried = get;
    retried.extra.insert(extra::kRetryCount, 1);
    RequestOptions transient = get;
    transient.extra.insert(extra::kTransientAuth, true);
    RequestOptions lowerCase = get;
    lowerCase.method = "get";
    for (const auto &options : {retried, transient, lowerCase, stamped("POST", "/api/v1/servers")}) {
        EXPECT_EQ(DedupInterceptor::requestKey(options), QString());
    }
}

TEST_F(InterceptorTest, DuplicatesShareTheOutcomeAndTheEntryEndsWithIt) {
    struct Case {
        const char *name;
        std::optional<HttpErrorKind> failure; // none: answered
    };
    const std::vector<Case> cases{{"answer", std::nullopt},
                                  {"connection error", HttpErrorKind::connectionError},
                                  {"cancel", HttpErrorKind::cancel}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new interceptor for each case is needed, because the last request of a case opens an
        // entry that nothing ends. With a shared one, the first request of the next case would be
        // held as a duplicate.
        DedupInterceptor dedup;
        const RequestStep first = runToEnd(dedup.onRequest(stamped("GET", "/api/v1/servers")));
        ASSERT_EQ(first.action, RequestStep::Action::next);
        Started<RequestStep> duplicate(dedup.onRequest(stamped("GET", "/api/v1/servers")));
        flush();
        // The duplicate must still be waiting after pending work has run, which shows that it is
        // held and not merely slow to start.
        ASSERT_FALSE(duplicate.done());
        // A request for another URL is not held.
        EXPECT_EQ(runToEnd(dedup.onRequest(stamped("GET", "/api/v1/other"))).action, RequestStep::Action::next);

        if (c.failure) {
            // The outcome has to carry the options the first request got back from its own step. A
            // freshly stamped request with the same key would not end the entry.
            runToEnd(dedup.onError(HttpClientError(*c.failure, first.options)));
        } else {
            runToEnd(dedup.onResponse(FakeHttpAdapter::answer(first.options, 200, R"({"servers":[]})")));
        }
        flush();

        ASSERT_TRUE(duplicate.done());
        if (c.failure) {
            ASSERT_EQ(duplicate.value().action, RequestStep::Action::reject);
            EXPECT_EQ(duplicate.value().error->kind(), *c.failure);
        } else {
            // The duplicate is resolved with the shared answer, so it never reaches the transport.
            ASSERT_EQ(duplicate.value().action, RequestStep::Action::resolve);
            EXPECT_EQ(duplicate.value().response->body, R"({"servers":[]})");
        }
        // The entry is gone: the next identical request goes out itself.
        EXPECT_EQ(runToEnd(dedup.onRequest(stamped("GET", "/api/v1/servers"))).action, RequestStep::Action::next);
    }
}

TEST_F(InterceptorTest, FailuresOfOtherRequestsWithTheSameKeyLeaveTheEntryAlone) {
    DedupInterceptor dedup;
    // An earlier round: its duplicate fails with the first request's cancel, which then passes
    // every failure step again.
    const RequestStep earlier = runToEnd(dedup.onRequest(stamped("GET", "/api/v1/servers")));
    Started<RequestStep> earlierDuplicate(dedup.onRequest(stamped("GET", "/api/v1/servers")));
    // Ends the first round with a cancel. The waiting duplicate is rejected with that same
    // failure, which serves below as one that belongs to no open entry.
    runToEnd(dedup.onError(HttpClientError(HttpErrorKind::cancel, earlier.options)));
    flush();
    ASSERT_TRUE(earlierDuplicate.done());
    ASSERT_EQ(earlierDuplicate.value().action, RequestStep::Action::reject);
    const HttpClientError passedOn = *earlierDuplicate.value().error;

    // Opens a second round under the same key as the first, so the key alone cannot tell whose
    // failure arrives.
    const RequestStep first = runToEnd(dedup.onRequest(stamped("GET", "/api/v1/servers")));
    Started<RequestStep> duplicate(dedup.onRequest(stamped("GET", "/api/v1/servers")));
    // The earlier duplicate's failure, and an identical request refused before it was sent.
    for (const auto &foreign : {passedOn, HttpClientError(HttpErrorKind::cancel, stamped("GET", "/api/v1/servers"))}) {
        // If either failure ended the entry, the waiting duplicate would fail although the request
        // it waits for is still on its way.
        runToEnd(dedup.onError(foreign));
        flush();
        EXPECT_FALSE(duplicate.done());
    }

    // Only the outcome of the request that opened the entry releases the duplicate, and here it
    // does so with an answer.
    runToEnd(dedup.onResponse(FakeHttpAdapter::answer(first.options, 200)));
    flush();
    ASSERT_TRUE(duplicate.done());
    EXPECT_EQ(duplicate.value().action, RequestStep::Action::resolve);
}

TEST_F(InterceptorTest, IdenticalGetsInFlightCostOneRequest) {
    // Keeps the first GET in flight long enough for the second to start. With an instant answer
    // the entry could already be gone.
    adapter->delay = 200ms;
    adapter->handler = [](const RequestOptions &r) { return FakeHttpAdapter::answer(r, 200, R"({"n":1})"); };
    auto client = legacyClient();
    const QString url = QStringLiteral("https://api.test/velmorvpnapi/api/servers");

    Started<HttpResponse> first(client->get(url));
    Started<HttpResponse> second(client->get(url));
    // Has the same URL but is a POST, so it has no key and goes out by itself.
    Started<HttpResponse> post(client->post(url, "{}"));
    // All three are driven together. Running the first to its end alone would finish it before the
    // others overlap with it.
    ASSERT_TRUE(velmor::testing::driveUntil([&] { return first.done() && second.done() && post.done(); }));

    ASSERT_FALSE(first.failed());
    ASSERT_FALSE(second.failed());
    EXPECT_EQ(adapter->requests.size(), 2u); // one GET, one POST
    EXPECT_EQ(first.value().body, second.value().body);
    EXPECT_EQ(first.value().statusCode, 200);

    // Once answered, the same GET goes out again.
    runToEnd(client->get(url));
    EXPECT_EQ(adapter->requests.size(), 3u);
}

// --- Retries ---------------------------------------------------------------------------------

TEST_F(InterceptorTest, ConnectionErrorsAreRetriedThreeTimesWithBackoff) {
    std::vector<qint64> sentAt;
    // The return type has to be written out, because the body only throws and would otherwise be
    // deduced as void.
    adapter->handler = [&](const RequestOptions &r) -> HttpResponse {
        sentAt.push_back(elapsedMs());
        throw HttpClientError(HttpErrorKind::connectionError, r);
    };
    // One value for each of the three waits, taken from the front, so a value used twice or out of
    // order would show in the times below.
    std::deque<int> jitter{250, 0, 999};
    auto client = sharedClient([&jitter] {
        const int next = jitter.front();
        jitter.pop_front();
        return next;
    });

    try {
        runToEnd(client->get("/api/v1/servers"));
        FAIL() << "expected a failure";
    } catch (const HttpClientError &error) {
        EXPECT_EQ(error.kind(), HttpErrorKind::connectionError);
        // The error that reaches the caller belongs to the last attempt, hence 3 and not 0.
        EXPECT_EQ(error.request().extra.value(extra::kRetryCount).toInt(), 3);
    }

    // The wait doubles from 1000 ms and the jitter is added to it: 1000 + 250, 2000 + 0 and 4000 +
    // 999. The attempts start at 0, 1250, 3250 and 8249 ms.
    EXPECT_EQ(sentAt, (std::vector<qint64>{0, 1250, 1250 + 2000, 1250 + 2000 + 4999}));
    ASSERT_EQ(adapter->requests.size(), 4u);
    const auto correlation = CorrelationIdInterceptor::getCorrelationId(adapter->requests[0]);
    ASSERT_TRUE(correlation);
    // The attempts are one request to the server's logs, so they share the correlation id, and
    // each carries the token. The count equals the index: the first attempt has 0 and the last 3.
    for (std::size_t i = 0; i < adapter->requests.size(); ++i) {
        const auto &sent = adapter->requests[i];
        EXPECT_EQ(CorrelationIdInterceptor::getCorrelationId(sent), correlation);
        EXPECT_EQ(sent.headers.value("Authorization"), "Bearer access-a");
        EXPECT_EQ(sent.extra.value(extra::kRetryCount).toInt(), static_cast<int>(i));
    }
}

TEST_F(InterceptorTest, OnlyEligibleRequestsAndFailuresAreRetried) {
    struct Case {
        const char *name;
        QByteArray method;
        QString path;
        std::optional<HttpErrorKind> failure; // else answered with `status` (rejected by the rule)
        int status;
        std::size_t sent;
        std::exception_ptr inner = nullptr;
    };
    // Takes both a code and a text, because a failed handshake is judged by its text: a connection
    // reset is retried, an unknown issuer is not.
    const auto qtError = [](QNetworkReply::NetworkError code, const char *text) {
        return std::make_exception_ptr(NetworkReplyError(code, QString::fromLatin1(text)));
    };
    // The sent column counts all attempts, so 4 means the first plus three retries and 1 means
    // none. GET and HEAD are retried by the kind of failure, and an unknown failure by the
    // exception inside it. A POST is retried only for certain paths.
    const std::vector<Case> cases{
        {"GET, 503", "GET", "/api/v1/servers", std::nullopt, 503, 4},
        {"GET, 404", "GET", "/api/v1/servers", std::nullopt, 404, 1},
        {"HEAD, receive time-out", "HEAD", "/api/v1/servers", HttpErrorKind::receiveTimeout, 0, 4},
        {"GET, bad certificate", "GET", "/api/v1/servers", HttpErrorKind::badCertificate, 0, 1},
        {"GET, cancelled", "GET", "/api/v1/servers", HttpErrorKind::cancel, 0, 1},
        {"GET, unknown", "GET", "/api/v1/servers", HttpErrorKind::unknown, 0, 1,
         qtError(QNetworkReply::ContentNotFoundError, "not found")},
        {"GET, HTTP protocol failure", "GET", "/api/v1/servers", HttpErrorKind::unknown, 0, 4,
         qtError(QNetworkReply::ProtocolFailure, "bad chunk")},
        {"GET, handshake reset", "GET", "/api/v1/servers", HttpErrorKind::unknown, 0, 4,
         qtError(QNetworkReply::SslHandshakeFailedError, "Connection reset by peer")},
        {"GET, handshake on an unknown authority", "GET", "/api/v1/servers", HttpErrorKind::unknown, 0, 1,
         qtError(QNetworkReply::SslHandshakeFailedError, "The issuer certificate could not be found")},
        {"GET, socket failure", "GET", "/api/v1/servers", HttpErrorKind::unknown, 0, 4,
         std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::connection_reset)))},
        {"POST to provision a peer", "POST", "/api/v1/vpn/provision-peer", HttpErrorKind::connectionError, 0, 4},
        {"POST for tunnel details", "POST", "/api/v1/tunnel-details", HttpErrorKind::connectionTimeout, 0, 4},
        {"POST elsewhere", "POST", "/api/v1/account", HttpErrorKind::connectionError, 0, 1},
        {"PUT with a path word", "PUT", "/api/v1/locations-new", HttpErrorKind::connectionError, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new adapter for each case starts the request count at zero. It must be set before
        // sharedClient() is called, since the client takes the adapter that is current at that
        // moment.
        adapter = std::make_shared<FakeHttpAdapter>([&c](const RequestOptions &r) {
            if (c.failure) {
                throw HttpClientError(*c.failure, r, std::nullopt, c.inner);
            }
            return FakeHttpAdapter::answer(r, c.status);
        });
        auto client = sharedClient();
        RequestOptions options;
        options.method = c.method;
        options.path = c.path;
        // Turns 404 and 503 alike into failures, so the retry step sees both and has to tell them
        // apart itself.
        options.validateStatus = [](int status) { return status < 400; };
        // Each case fails in the end, retried or not, so only the number of requests distinguishes
        // them.
        EXPECT_THROW(runToEnd(client->fetch(options)), HttpClientError);
        EXPECT_EQ(adapter->requests.size(), c.sent);
    }
}

TEST_F(InterceptorTest, RetryAfterGivesTheWaitOfA429) {
    // Taken from the virtual clock, because the delay for a date is the distance from that clock.
    // The real time would give a wrong wait.
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(scheduler.nowMs(), QTimeZone::utc());
    struct Case {
        const char *name;
        std::optional<QString> header;
        std::chrono::milliseconds wait;
    };
    // A time already past and a negative number both give 0, so a wait is never negative. A header
    // that is absent or cannot be read falls back to 1 second.
    const std::vector<Case> cases{
        {"seconds", "3", 3s},
        {"negative seconds", "-4", 0ms},
        {"date ahead", httpDate(now.addSecs(10)), 10s},
        {"date behind", httpDate(now.addSecs(-60)), 0ms},
        {"a word", "soon", 1s},
        {"a date with a wrong month", "Thu, 01 Foo 2026 00:00:10 GMT", 1s},
        {"absent", std::nullopt, 1s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HttpHeaders headers;
        if (c.header) {
            headers.add(QStringLiteral("retry-after"), *c.header);
        }
        EXPECT_EQ(RetryInterceptor::retryAfterDelay(FakeHttpAdapter::answer(request("GET", "/a"), 429, {}, headers)),
                  c.wait);
    }
}

TEST_F(InterceptorTest, A429IsRetriedAfterItsRetryAfterWithoutJitter) {
    std::vector<qint64> sentAt;
    adapter->handler = [&](const RequestOptions &r) {
        sentAt.push_back(elapsedMs());
        HttpHeaders headers;
        headers.add(QStringLiteral("Retry-After"), QStringLiteral("3"));
        // The time was stored just before, so the size is 1 during the first attempt. That one
        // gets the 429 and the next one a 200.
        return FakeHttpAdapter::answer(r, sentAt.size() == 1 ? 429 : 200, {}, headers);
    };
    // A jitter that is not zero makes the difference visible: if it were added, the second attempt
    // would start at 3700 ms instead of 3000.
    auto client = sharedClient([] { return 700; });
    RequestOptions options;
    options.path = QStringLiteral("/api/v1/servers");
    // Rejects 429 only, because the retry step acts on failures and a 429 accepted as an answer
    // would go straight to the caller.
    options.validateStatus = [](int status) { return status != 429; };

    EXPECT_EQ(runToEnd(client->fetch(options)).statusCode, 200);
    EXPECT_EQ(sentAt, (std::vector<qint64>{0, 3000}));
}

// --- Problem details -------------------------------------------------------------------------

TEST_F(InterceptorTest, ProblemDetailsBecomeTypedFailures) {
    struct Case {
        int status;
        QByteArray body;
        QString type;
        QString message;
    };
    // The message is the detail if there is one, else the title, else a default for the status. An
    // empty detail counts as present, so the 504 case has an empty message. A null type still
    // marks the body as problem details, and 501 and 402 have no class of their own.
    const std::vector<Case> cases{
        {401, R"({"type":"about:blank"})", "Unauthorized", "Authentication required"},
        {403, R"({"type":"t","title":"No entry"})", "Forbidden", "No entry"},
        {422, R"({"type":"t","title":"Invalid","detail":"Name is missing","errors":{"name":["required"]}})",
         "Validation", "Name is missing"},
        {429, R"({"type":"t","retry_after":30})", "RateLimit", "Rate limit exceeded"},
        {502, R"({"type":null})", "Server", "Server error occurred"},
        {504, R"({"type":"t","detail":""})", "Server", ""},
        {501, R"({"type":"t"})", "Api", "An error occurred"},
        {402, R"({"type":"t"})", "Api", "An error occurred"},
    };
    ConsoleCapture console;
    ProblemDetailsMapper mapper;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        RequestOptions sent = request("GET", "/api/v1/account");
        // The mapper reads the correlation id from the request's headers, and the expected text
        // below ends with it.
        sent.headers.set("X-Correlation-ID", "corr-1");
        const ErrorStep step = runToEnd(mapper.onError(
            HttpClientError(HttpErrorKind::badResponse, sent, FakeHttpAdapter::answer(sent, c.status, c.body))));
        ASSERT_EQ(step.action, ErrorStep::Action::next);
        // Mapping only puts the typed exception inside. The kind and the answer stay as they were,
        // so code that looks at the status still works.
        EXPECT_EQ(step.error->kind(), HttpErrorKind::badResponse);
        ASSERT_TRUE(step.error->response());
        EXPECT_EQ(step.error->response()->statusCode, c.status);
        EXPECT_EQ(apiExceptionType(step.error->inner()), c.type);
        std::exception_ptr holder;
        const ApiException *mapped = apiExceptionOf(*step.error, holder);
        ASSERT_NE(mapped, nullptr);
        EXPECT_EQ(mapped->message(), c.message);
        EXPECT_EQ(mapped->status(), c.status);
        // For the 504 case the message is empty and the text begins directly with " | Status:
        // 504".
        const QString text = c.message + " | Status: " + QString::number(c.status) + " | Correlation: corr-1";
        EXPECT_EQ(mapped->toString(), text);
        ASSERT_FALSE(ConsoleCapture::lines().isEmpty());
        // The capture lasts for the whole loop, so the last line is the one written for this case.
        EXPECT_EQ(ConsoleCapture::lines().last(), QStringLiteral("❌ API Error: ") + text);
    }
}

TEST_F(InterceptorTest, FailuresThatAreNoProblemDetailsPassOrFailTheMapping) {
    struct Case {
        const char *name;
        QByteArray body;
        bool typeError; // else passed on unchanged
    };
    // What decides is whether the body is an object with a type. Without one the failure passes on
    // untouched, even if it has a title. With one, a field of the wrong kind is an error in
    // itself.
    const std::vector<Case> cases{
        {"no type", R"({"title":"Busy","detail":"try later"})", false},
        {"not an object", R"(["type"])", false},
        {"not JSON", "Service Unavailable", false},
        {"title not a text", R"({"type":"t","title":42})", true},
        {"errors not an object", R"({"type":"t","errors":["x"]})", true},
        {"retry_after not an integer", R"({"type":"t","retry_after":"soon"})", true},
        {"type not a text", R"({"type":7})", true},
    };
    ProblemDetailsMapper mapper;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const RequestOptions sent = request("GET", "/api/v1/account");
        const HttpClientError original(HttpErrorKind::badResponse, sent, FakeHttpAdapter::answer(sent, 503, c.body));
        const ErrorStep step = runToEnd(mapper.onError(original));
        ASSERT_EQ(step.action, ErrorStep::Action::next);
        if (!c.typeError) {
            EXPECT_EQ(step.error->kind(), HttpErrorKind::badResponse);
            // No exception was put inside, and the equal text in the next check shows that the
            // failure was not rebuilt with other wording.
            EXPECT_EQ(step.error->inner(), nullptr);
            EXPECT_STREQ(step.error->what(), original.what());
            continue;
        }
        // The kind changes from badResponse to unknown, and the exception inside is a
        // std::invalid_argument rather than an ApiException. A caller looking for typed API
        // failures will not find one here.
        EXPECT_EQ(step.error->kind(), HttpErrorKind::unknown);
        EXPECT_EQ(apiExceptionType(step.error->inner()), "other");
        EXPECT_THROW(std::rethrow_exception(step.error->inner()), std::invalid_argument);
    }
}

TEST_F(InterceptorTest, A503ProblemIsRetriedThenReachesTheCallerAsServerException) {
    adapter->handler = [](const RequestOptions &r) {
        HttpHeaders headers;
        // Each attempt gets its own request id from its retry count, so the id in the final error
        // tells which attempt it came from.
        headers.add(QStringLiteral("X-Request-ID"),
                    QStringLiteral("req-") + r.extra.value(extra::kRetryCount).toString());
        return FakeHttpAdapter::answer(r, 503, R"({"type":"about:blank","title":"Provisioning paused"})", headers);
    };
    auto client = sharedClient();
    RequestOptions options;
    options.method = "POST";
    // This path is one of those for which a POST is retried. Elsewhere a POST would be sent once
    // and the test would see a single request.
    options.path = QStringLiteral("/api/v1/vpn/provision-peer");
    options.body = R"({"location":"nl"})";
    options.validateStatus = [](int status) { return status != 503; };
    ConsoleCapture console;

    try {
        runToEnd(client->fetch(options));
        FAIL() << "expected a failure";
    } catch (const HttpClientError &error) {
        EXPECT_EQ(error.kind(), HttpErrorKind::badResponse);
        EXPECT_EQ(apiExceptionType(error.inner()), "Server");
        std::exception_ptr holder;
        const ApiException *mapped = apiExceptionOf(error, holder);
        ASSERT_NE(mapped, nullptr);
        // Read from the first request and compared with the final error, which shows that the id
        // survived all the retries.
        const auto correlation = CorrelationIdInterceptor::getCorrelationId(adapter->requests.front());
        ASSERT_TRUE(correlation);
        EXPECT_EQ(mapped->message(), "Provisioning paused");
        EXPECT_EQ(mapped->correlationId(), correlation);
        // "req-3" is the id of the fourth answer, so the caller sees the details of the last
        // attempt and not of the first.
        EXPECT_EQ(mapped->toString(),
                  "Provisioning paused | Status: 503 | Correlation: " + *correlation + " | Request: req-3");
    }
    // Mapped once, though the last attempt's failure passes the mapper once per attempt.
    EXPECT_EQ(ConsoleCapture::lines().filter(QStringLiteral("API Error")).size(), 1);
    ASSERT_EQ(adapter->requests.size(), 4u);
    for (const auto &sent : adapter->requests) {
        // Each retry has to send the whole body again. A body used up by the first attempt would
        // be empty here.
        EXPECT_EQ(sent.body, options.body);
    }
}

TEST_F(InterceptorTest, AClosedConnectionIsTriedFourTimesOverTheNetwork) {
    ClosingListener listener(scheduler);
    auto transport = std::make_shared<QtHttpAdapter>();
    // The base URL stays unset, because the listener supplies full addresses with the port it was
    // given.
    HttpClient::Options options;
    auto client = HttpClient::create(options, transport);
    // Three different values, so that each wait can be recognised in the accept times at the end.
    std::deque<int> jitter{100, 200, 300};
    client->interceptors() = {std::make_shared<CorrelationIdInterceptor>(), std::make_shared<AuthInterceptor>(settings),
                              std::make_shared<RetryInterceptor>(client,
                                                                 [&jitter] {
                                                                     const int next = jitter.front();
                                                                     jitter.pop_front();
                                                                     return next;
                                                                 }),
                              std::make_shared<ProblemDetailsMapper>()};
    // The listener notes nowMs(), which need not start at zero, so the times are later taken
    // relative to this point.
    const qint64 start = scheduler.nowMs();

    try {
        // Uses the limit meant for real input and output, since the sockets run in real time while
        // the waits between attempts run on the virtual clock.
        runToEnd(client->get(listener.url("/api/v1/servers")), velmor::testing::kRealIo);
        FAIL() << "expected a failure";
    } catch (const HttpClientError &error) {
        EXPECT_EQ(error.kind(), HttpErrorKind::connectionError);
        EXPECT_EQ(error.request().extra.value(extra::kRetryCount).toInt(), 3);
    }

    // Attempts at 0, 1.1, 3.3 and 7.6 s of virtual time (Qt may reconnect within one attempt).
    std::vector<qint64> attempts;
    for (const qint64 at : listener.acceptedAt) {
        // Accepts with the same virtual time as the one before belong to one attempt and are
        // counted once.
        if (attempts.empty() || attempts.back() != at - start) {
            attempts.push_back(at - start);
        }
    }
    // Each wait is the backoff plus its jitter: 1000 + 100, 2000 + 200 and 4000 + 300 ms, which
    // add up to 1100, 3300 and 7600.
    EXPECT_EQ(attempts, (std::vector<qint64>{0, 1100, 3300, 7600}));
}

} // namespace
