/*
 * Checks an interceptor that answers repeated GET requests from a store, asks the server whether a
 * stale answer still holds, and falls back on stored answers when the server fails. The fixture's
 * tests set what the fake network returns or throws, fetch through a client, often move the
 * virtual clock, and fetch again; the number of requests the network saw tells whether the store
 * was used. Two limits work side by side: HTTP freshness decides whether the server is asked, and
 * a separate age limit of 3600 s decides how long an answer may stand in for a failure.
 */
#include "api/core/response_cache.h"

#include "support/fake_http_adapter.h"
#include "testing/test_driver.h"
#include "testing/virtual_time.h"

#include <QDateTime>
#include <QLocale>

#include <gtest/gtest.h>

#include <optional>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using runtime::Duration;
using testing::FakeHttpAdapter;

// The UUID expected in the key test is computed from this exact text, so a change here means
// computing it anew.
const QString kUrl = QStringLiteral("https://x/y");

using Fields = QList<QPair<QString, QString>>;

HttpHeaders headersOf(const Fields &fields) {
    HttpHeaders headers;
    for (const auto &[name, value] : fields) {
        headers.add(name, value);
    }
    return headers;
}

// Without a rule of its own the request takes even a 503 as an answer, so tests about rejected
// statuses set validateStatus.
RequestOptions request(const QString &url = kUrl, const Fields &fields = {}) {
    RequestOptions options;
    options.path = url;
    options.headers = headersOf(fields);
    return options;
}

// Sees every answer that reaches the steps after the cache.
class AnswerRecorder : public Interceptor {
public:
    runtime::Task<ResponseStep> onResponse(HttpResponse response) override {
        seen.push_back(response);
        co_return ResponseStep::next(std::move(response));
    }
    std::vector<HttpResponse> seen;
};

class ResponseCacheTest : public testing::VirtualTimeTest {
protected:
    void SetUp() override {
        // The order counts: the recorder comes after the cache, so it also sees answers that the
        // cache serves without the network.
        client->interceptors().push_back(std::make_shared<ResponseCacheInterceptor>(store));
        client->interceptors().push_back(recorder);
    }

    // An HTTP date `offset` from the virtual clock's now.
    QString httpDate(std::chrono::seconds offset) const {
        const QDateTime now = QDateTime::fromMSecsSinceEpoch(scheduler.nowMs(), Qt::UTC);
        // HTTP dates use English day and month names, hence the C locale and not the user's.
        return QLocale::c().toString(now.addSecs(offset.count()), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
    }

    // Answers with `fields`, where a value "@<seconds>" stands for the HTTP date that far from now.
    void answerWith(int status, const QByteArray &body, Fields fields = {}) {
        // Relative dates become text now, not when the answer is sent, so this has to be called at
        // the clock time the answer belongs to. The value "@-1000" becomes the date 1000 s ago.
        for (auto &field : fields) {
            if (field.second.startsWith(QLatin1Char('@'))) {
                field.second = httpDate(std::chrono::seconds(field.second.mid(1).toInt()));
            }
        }
        network->handler = [status, body, fields](const RequestOptions &sent) {
            return FakeHttpAdapter::answer(sent, status, body, headersOf(fields));
        };
    }

    void failWith(HttpErrorKind kind) {
        network->handler = [kind](const RequestOptions &sent) -> HttpResponse { throw HttpClientError(kind, sent); };
    }

    HttpResponse fetch(RequestOptions options) { return testing::runToEnd(client->fetch(std::move(options))); }

    // Gives the error, or nullopt when the fetch succeeds; exceptions of other types pass through.
    std::optional<HttpClientError> failureOf(RequestOptions options) {
        try {
            fetch(std::move(options));
        } catch (const HttpClientError &error) {
            return error;
        }
        return std::nullopt;
    }

    std::shared_ptr<MemoryCacheStore> store = std::make_shared<MemoryCacheStore>();
    // Must stay declared before client, whose initializer uses it.
    std::shared_ptr<FakeHttpAdapter> network = std::make_shared<FakeHttpAdapter>();
    std::shared_ptr<AnswerRecorder> recorder = std::make_shared<AnswerRecorder>();
    std::shared_ptr<HttpClient> client = HttpClient::create({}, network);
};

TEST(ResponseCacheKey, DigestOfAuthorizationThenNameBasedUuidOfTheUrl) {
    // Computed outside: printf anonymous | sha256sum; printf 'Bearer alpha' | sha256sum;
    // python3 uuid.uuid5(uuid.NAMESPACE_URL, "https://x/y").
    const QString urlUuid = QStringLiteral("2a7378e8-084f-56b5-8699-2e3ab341224f");
    // A request without Authorization is keyed by the digest of the word anonymous, so it shares
    // no entry with one that carries a token.
    EXPECT_EQ(ResponseCacheInterceptor::cacheKey(request()),
              QStringLiteral("2f183a4e64493af3f377f745eda502363cd3e7ef6e4d266d444758de0a85fcc8:") + urlUuid);
    const QString alpha = ResponseCacheInterceptor::cacheKey(request(kUrl, {{"Authorization", "Bearer alpha"}}));
    EXPECT_EQ(alpha, QStringLiteral("4045d2821239c7d0d40c57571f43fe7453b341bd06247d5dffdb8fd91360f1a1:") + urlUuid);
    // The header's name ignores case, while its value goes into the digest and gives each token
    // its own key.
    EXPECT_EQ(ResponseCacheInterceptor::cacheKey(request(kUrl, {{"authorization", "Bearer alpha"}})), alpha);
    EXPECT_NE(ResponseCacheInterceptor::cacheKey(request(kUrl, {{"Authorization", "Bearer beta"}})), alpha);

    // Base and path are joined before the UUID is made, so both ways of writing the same URL meet
    // in one entry. The query is part of the URL and leads to another.
    RequestOptions underBase;
    underBase.baseUrl = QStringLiteral("https://x");
    underBase.path = QStringLiteral("/y");
    EXPECT_EQ(ResponseCacheInterceptor::cacheKey(underBase), ResponseCacheInterceptor::cacheKey(request()));
    EXPECT_NE(ResponseCacheInterceptor::cacheKey(request(QStringLiteral("https://x/y?page=2"))),
              ResponseCacheInterceptor::cacheKey(request()));
}

// A first GET is answered with `fields`; after `wait` a second GET (with `secondRequest`
// headers) is either answered from the store or sent.
TEST_F(ResponseCacheTest, FreshnessDecidesWhetherTheServerIsAsked) {
    struct Case {
        const char *name;
        int status;
        Fields fields;
        Duration wait;
        bool fromStore;
        Fields secondRequest = {};
    };
    // A lifetime is over once the age reaches it: max-age=60 is fresh at 59 s and stale at 60 s.
    // In the Last-Modified rows the answer was changed 1000 s before its Date and lives a tenth of
    // that, 100 s, so 99 s passes and 101 s does not. Age can start before receipt: an Age of 50
    // and a wait of 20 make 70 s, and a Date 100 s back is past 60 s without any wait.
    const std::vector<Case> cases{
        {"max-age not yet run out", 200, {{"Cache-Control", "max-age=60"}}, 59s, true},
        {"max-age run out", 200, {{"Cache-Control", "max-age=60"}}, 60s, false},
        {"s-maxage is for shared caches", 200, {{"Cache-Control", "s-maxage=600"}}, 1s, false},
        {"max-age wins over Expires",
         200,
         {{"Cache-Control", "max-age=10"}, {"Date", "@0"}, {"Expires", "@3600"}},
         20s,
         false},
        {"Expires minus Date", 200, {{"Date", "@0"}, {"Expires", "@120"}}, 119s, true},
        {"Expires passed", 200, {{"Date", "@0"}, {"Expires", "@120"}}, 121s, false},
        {"unreadable Expires", 200, {{"Expires", "0"}}, 1s, false},
        {"a tenth of the time since Last-Modified", 200, {{"Date", "@0"}, {"Last-Modified", "@-1000"}}, 99s, true},
        {"heuristic run out", 200, {{"Date", "@0"}, {"Last-Modified", "@-1000"}}, 101s, false},
        {"Age header counts", 200, {{"Cache-Control", "max-age=60"}, {"Age", "50"}}, 20s, false},
        {"Date in the past counts", 200, {{"Cache-Control", "max-age=60"}, {"Date", "@-100"}}, 0s, false},
        {"no-cache always asks", 200, {{"Cache-Control", "max-age=600, no-cache"}}, 1s, false},
        {"no-store never stored", 200, {{"Cache-Control", "no-store, max-age=600"}}, 1s, false},
        {"203 with a lifetime", 203, {{"Cache-Control", "max-age=60"}}, 1s, true},
        {"301 with a lifetime", 301, {{"Cache-Control", "max-age=60"}}, 1s, true},
        {"204 without a lifetime", 204, {{"Last-Modified", "@-1000"}}, 1s, false},
        {"404 is not stored", 404, {{"Cache-Control", "max-age=60"}}, 1s, false},
        {"Vary header differs",
         200,
         {{"Cache-Control", "max-age=60"}, {"Vary", "Accept-Language"}},
         1s,
         false,
         {{"Accept-Language", "de"}}},
        {"Vary header matches",
         200,
         {{"Cache-Control", "max-age=60"}, {"Vary", "Accept-Language"}},
         1s,
         true,
         {{"Accept-Language", "en"}}},
        {"Vary *", 200, {{"Cache-Control", "max-age=60"}, {"Vary", "*"}}, 1s, false},
        {"caller asks no-cache", 200, {{"Cache-Control", "max-age=60"}}, 1s, false, {{"Cache-Control", "no-cache"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one URL, so a leftover entry could answer the next row's first fetch.
        store->clear();
        network->requests.clear();
        answerWith(c.status, R"({"n":1})", c.fields);
        fetch(request(kUrl, {{"Accept-Language", "en"}}));
        scheduler.advance(c.wait);
        // The other body shows which of the two answers the second fetch returned.
        answerWith(200, R"({"n":2})");
        const HttpResponse second =
            fetch(request(kUrl, c.secondRequest.isEmpty() ? Fields{{"Accept-Language", "en"}} : c.secondRequest));
        EXPECT_EQ(network->requests.size(), c.fromStore ? 1u : 2u);
        // A stored status is replayed as it was, so 203 and 301 do not turn into 200.
        EXPECT_EQ(second.statusCode, c.fromStore ? c.status : 200);
        EXPECT_EQ(second.body, c.fromStore ? QByteArray(R"({"n":1})") : QByteArray(R"({"n":2})"));
    }
}

TEST_F(ResponseCacheTest, FreshAnswerPassesEveryAnswerStepAsTheAnswerToTheNewRequest) {
    answerWith(200, R"({"n":1})", {{"Cache-Control", "max-age=600"}});
    fetch(request());
    scheduler.advance(100s);

    RequestOptions again = request();
    // Differs from the first request in extra and response type, to show that the stored answer is
    // fitted to the request at hand: the same body now comes out as raw bytes.
    again.extra.insert(QStringLiteral("accountOwner"), QStringLiteral("owner-2"));
    again.responseType = ResponseType::bytes;
    const HttpResponse answer = fetch(again);

    ASSERT_EQ(network->requests.size(), 1u);
    ASSERT_EQ(recorder->seen.size(), 2u);
    // The later steps (the ownership check among them) judge it by the request it answers.
    EXPECT_EQ(recorder->seen.back().request.extra, again.extra);
    EXPECT_EQ(answer.request.extra, again.extra);
    EXPECT_EQ(answer.data, QVariant(QByteArray(R"({"n":1})")));
    EXPECT_EQ(answer.headers.value(QStringLiteral("Age")), QStringLiteral("100"));
    // Serving does not renew it: the age limit still runs from the time it was stored.
    failWith(HttpErrorKind::connectionError);
    // With the 100 s above this makes 3600 s since storing, which is the limit. Had serving at 100
    // s renewed the entry, it would be 3500 s old and would stand in for this failure.
    scheduler.advance(3500s);
    EXPECT_TRUE(failureOf(request()).has_value());
}

TEST_F(ResponseCacheTest, StaleAnswerIsRevalidatedAndA304ServesTheStoredBody) {
    // A 304 can reach the cache as a normal answer, or as an error when the request's own status
    // rule rejects it. Both ways have to end in the stored answer.
    for (const bool statusRuleRejects304 : {false, true}) {
        SCOPED_TRACE(statusRuleRejects304 ? "304 as a failure" : "304 as an answer");
        store->clear();
        network->requests.clear();
        const auto make = [&] {
            RequestOptions options = request();
            if (statusRuleRejects304) {
                options.validateStatus = [](int status) { return status >= 200 && status < 300; };
            }
            return options;
        };
        const QString lastModified = httpDate(-10s);
        // The no-cache answer is stored but has to be confirmed before each use. The wait of 3500
        // s below keeps it just inside the 3600 s limit.
        answerWith(200, R"({"n":1})",
                   {{"ETag", "\"v1\""},
                    {"Last-Modified", lastModified},
                    {"Cache-Control", "no-cache"},
                    {"Content-Type", "application/json"}});
        fetch(make());
        scheduler.advance(3500s);

        // The Cache-Control of the 304 is taken over, but its Content-Type must not be, because
        // the stored one describes the body that is served.
        answerWith(304, {}, {{"Cache-Control", "max-age=300"}, {"Content-Type", "text/plain"}});
        const HttpResponse revalidated = fetch(make());
        ASSERT_EQ(network->requests.size(), 2u);
        EXPECT_EQ(network->requests[1].headers.value(QStringLiteral("If-None-Match")), QStringLiteral("\"v1\""));
        EXPECT_EQ(network->requests[1].headers.value(QStringLiteral("If-Modified-Since")), lastModified);
        EXPECT_EQ(revalidated.statusCode, 200);
        EXPECT_EQ(revalidated.body, QByteArray(R"({"n":1})"));
        EXPECT_EQ(revalidated.data, QVariant(QVariantMap{{QStringLiteral("n"), 1}}));
        EXPECT_EQ(revalidated.headers.value(QStringLiteral("Content-Type")), QStringLiteral("application/json"));
        // The conditional headers go out to the server but do not show up in the request the
        // caller gets back.
        EXPECT_FALSE(revalidated.request.headers.contains(QStringLiteral("If-None-Match")));

        // The 304's headers replaced the stored ones (now fresh for 300 s), and its time counts
        // as stored: past 3600 s from the first answer it still stands in for a failure.
        scheduler.advance(200s);
        EXPECT_EQ(fetch(make()).body, QByteArray(R"({"n":1})"));
        EXPECT_EQ(network->requests.size(), 2u);
        failWith(HttpErrorKind::connectionError);
        // Now 400 s after the 304, past its 300 s, so the server is asked and fails. The first
        // answer is 3900 s old by then; counting from the 304 is what keeps the entry inside the
        // limit.
        scheduler.advance(200s);
        EXPECT_EQ(fetch(make()).body, QByteArray(R"({"n":1})"));
    }
}

TEST_F(ResponseCacheTest, NewAnswerOnRevalidationReplacesTheStoredOne) {
    // An ETag alone gives no lifetime, so the next fetch asks the server.
    answerWith(200, "one", {{"ETag", "\"v1\""}});
    fetch(request());
    answerWith(200, "two", {{"ETag", "\"v2\""}});
    EXPECT_EQ(fetch(request()).body, QByteArray("two"));
    answerWith(304, {});
    EXPECT_EQ(fetch(request()).body, QByteArray("two"));
    // The ETag sent has to belong to the stored body: with v1 left in place, a 304 would confirm
    // the wrong text.
    EXPECT_EQ(network->requests.back().headers.value(QStringLiteral("If-None-Match")), QStringLiteral("\"v2\""));

    // A conditional request of the caller's own gets the server's 304 as it is.
    const HttpResponse own = fetch(request(kUrl, {{"If-None-Match", "\"v2\""}}));
    EXPECT_EQ(own.statusCode, 304);
    EXPECT_TRUE(own.body.isEmpty());
}

// A stored answer (no HTTP freshness at all) and then a second GET that fails.
TEST_F(ResponseCacheTest, StoredAnswerStandsInForFailuresWithinTheAgeLimit) {
    struct Case {
        const char *name;
        Duration storedFor;
        std::optional<HttpErrorKind> transportFailure; // else the server answers `status`
        int status = 0;
        // Sets a rule that refuses statuses from 400 up; it has no bearing on rows where the
        // transport fails, as no status arrives.
        bool ruleRejects = true;
        bool fromStore = true;
    };
    // An answer may stand in until its age reaches 3600 s, so 3599 s is served and 3600 s is not.
    // A rejected 503 or 408 is covered by the stored answer, whereas a rejected 404 reaches the
    // caller, as do a cancel and a bad certificate.
    const std::vector<Case> cases{
        {"network failure just before the limit", 3599s, HttpErrorKind::connectionError},
        {"network failure at the limit", 3600s, HttpErrorKind::connectionError, 0, true, false},
        {"time-out", 10s, HttpErrorKind::receiveTimeout},
        {"rejected 503", 10s, std::nullopt, 503},
        {"rejected 408", 10s, std::nullopt, 408},
        {"rejected 404 is the caller's", 10s, std::nullopt, 404, true, false},
        {"accepted 503 is an answer, not a failure", 10s, std::nullopt, 503, false, false},
        {"cancel passes untouched", 10s, HttpErrorKind::cancel, 0, true, false},
        {"rejected certificate is not an outage", 10s, HttpErrorKind::badCertificate, 0, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        store->clear();
        answerWith(200, "stored");
        fetch(request());
        scheduler.advance(c.storedFor);

        if (c.transportFailure) {
            failWith(*c.transportFailure);
        } else {
            answerWith(c.status, "server");
        }
        RequestOptions second = request();
        if (c.ruleRejects) {
            second.validateStatus = [](int status) { return status < 400; };
        }
        if (c.fromStore) {
            const HttpResponse answer = fetch(second);
            EXPECT_EQ(answer.statusCode, 200);
            EXPECT_EQ(answer.body, QByteArray("stored"));
            continue;
        }
        if (c.transportFailure || c.ruleRejects) {
            const auto failure = failureOf(second);
            ASSERT_TRUE(failure.has_value());
            EXPECT_EQ(failure->kind(), c.transportFailure.value_or(HttpErrorKind::badResponse));
        } else {
            EXPECT_EQ(fetch(second).statusCode, c.status);
        }
    }
    // An answer past the limit is gone for good.
    store->clear();
    answerWith(200, "stored");
    fetch(request());
    scheduler.advance(3600s);
    failWith(HttpErrorKind::connectionError);
    EXPECT_TRUE(failureOf(request()).has_value());
    // The expired entry is taken out of the store, not just passed over.
    EXPECT_EQ(store->size(), 0);
}

TEST_F(ResponseCacheTest, AnswersOfOneTokenAreNeverServedToAnother) {
    answerWith(200, "alpha", {{"Cache-Control", "max-age=600"}});
    fetch(request(kUrl, {{"Authorization", "Bearer alpha"}}));

    answerWith(200, "beta", {{"Cache-Control", "max-age=600"}});
    EXPECT_EQ(fetch(request(kUrl, {{"Authorization", "Bearer beta"}})).body, QByteArray("beta"));
    failWith(HttpErrorKind::connectionError);
    // The request without a token has a key of its own, so it must fail although two answers for
    // this URL are stored.
    EXPECT_TRUE(failureOf(request()).has_value());
    EXPECT_EQ(fetch(request(kUrl, {{"Authorization", "Bearer alpha"}})).body, QByteArray("alpha"));
    // The requests of alpha, beta and the one without a token make three; the last fetch is still
    // within max-age=600 and needs no network.
    EXPECT_EQ(network->requests.size(), 3u);
}

TEST_F(ResponseCacheTest, OtherMethodsPassUntouched) {
    answerWith(200, "stored", {{"Cache-Control", "max-age=600"}});
    fetch(request());

    RequestOptions post = request();
    post.method = "POST";
    answerWith(200, "posted", {{"Cache-Control", "max-age=600"}});
    EXPECT_EQ(fetch(post).body, QByteArray("posted"));
    EXPECT_EQ(fetch(post).body, QByteArray("posted"));
    // One GET and two POSTs: the second POST is sent although the first one's answer allowed 600 s
    // of reuse.
    EXPECT_EQ(network->requests.size(), 3u);
    EXPECT_EQ(network->requests.back().headers, post.headers);

    failWith(HttpErrorKind::connectionError);
    // The stored GET answer must not cover this failure, or the caller would take a lost POST for
    // a completed one.
    const auto failure = failureOf(post);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind(), HttpErrorKind::connectionError);
    // The POST answers with the same URL did not replace the stored GET answer.
    EXPECT_EQ(fetch(request()).body, QByteArray("stored"));
}

} // namespace
} // namespace velmor
