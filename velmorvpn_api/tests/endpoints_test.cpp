/*
 * Runs the SecurityApi and VPNApi operations through an HttpClient whose transport is a fake
 * adapter, so both the request that goes out and the typed response that comes back can be
 * checked. A test sets the fixture's status, body and headers first, then runs a call with
 * runToEnd, or with failureOf when it should fail. The adapter keeps the requests it received, and
 * its handler can be replaced to answer or throw in another way. Failures surface as
 * HttpClientError, whose kind tells an error status, an unreadable body and a transport failure
 * apart.
 */
#include "api/core/http_client.h"
#include "api/security_api.h"
#include "api/vpn_api.h"
#include "model/model_read_error.h"
#include "printers.h"
#include "support/fake_http_adapter.h"
#include "testing/virtual_time.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace velmor::api {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpAdapter;
using testing::runToEnd;

// The value expected under the "secure" key of a request's extra. It travels as data beside the
// request and is not a header.
const QVariantList kBearerRequirement{QVariantMap{{"type", "http"}, {"scheme", "bearer"}, {"name", "BearerAuth"}}};

class EndpointsTest : public testing::VirtualTimeTest {
protected:
    void SetUp() override {
        // The handler captures this and reads the fields at the time of each request, so a test
        // can change status or body between calls without installing a new handler.
        adapter = std::make_shared<FakeHttpAdapter>(
            [this](const RequestOptions &request) { return FakeHttpAdapter::answer(request, status, body, headers); });
        HttpClient::Options options;
        options.baseUrl = QStringLiteral("https://backend.example");
        // This is the one default header, which is why the request test can expect exactly one
        // header field.
        options.headers.set(QStringLiteral("Accept"), QStringLiteral("application/json"));
        // The fixture keeps its own pointer to the adapter that the client uses, so tests can
        // inspect its requests and swap its handler.
        client = HttpClient::create(options, adapter);
    }

    // Runs the call and returns its failure, failing the test when it succeeds.
    template<typename T>
    HttpClientError failureOf(runtime::Task<T> task) {
        // Only HttpClientError is caught. Any other exception type leaves this function and fails
        // the test, so an error that was not wrapped cannot pass unnoticed.
        try {
            (void)runToEnd(std::move(task));
        } catch (const HttpClientError &error) {
            return error;
        }
        ADD_FAILURE() << "the call succeeded";
        // ADD_FAILURE does not leave the function, so some error has to be returned; its kind has
        // no meaning.
        return HttpClientError(HttpErrorKind::cancel, RequestOptions{});
    }

    int status = 200;
    QByteArray body;
    HttpHeaders headers;
    std::shared_ptr<FakeHttpAdapter> adapter;
    std::shared_ptr<HttpClient> client;
};

TEST_F(EndpointsTest, EachOperationSendsAnAuthenticatedGetToItsPath) {
    struct Case {
        const char *path;
        std::function<void(const std::shared_ptr<HttpClient> &)> call;
    };
    // An empty object is enough for all three operations because none of their models has a
    // required key.
    body = "{}";
    const std::vector<Case> cases{
        {"/api/v1/security/policy", [](auto c) { (void)runToEnd(SecurityApi(c).getSecurityPolicy()); }},
        {"/api/v1/security/cert-pins", [](auto c) { (void)runToEnd(SecurityApi(c).getCertificatePins()); }},
        {"/api/v1/vpn/servers", [](auto c) { (void)runToEnd(VPNApi(c).getVpnServers()); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // Without this the requests of earlier rows would still be listed, and the count of one
        // would not show that a call sends a single request.
        adapter->requests.clear();
        c.call(client);
        ASSERT_EQ(adapter->requests.size(), 1u);
        const RequestOptions &sent = adapter->requests.front();
        EXPECT_EQ(sent.method, QByteArray("GET"));
        EXPECT_EQ(sent.uri().toString(), QStringLiteral("https://backend.example") + QLatin1String(c.path));
        EXPECT_TRUE(sent.body.isEmpty());
        EXPECT_TRUE(sent.queryParameters.isEmpty());
        // Only the client's defaults; no authorization of its own.
        EXPECT_EQ(sent.headers.fields().size(), 1);
        // The whole map is compared, so an additional key in extra would fail as well.
        EXPECT_EQ(sent.extra, (QVariantMap{{"secure", kBearerRequirement}}));
        EXPECT_FALSE(sent.validateStatus);
    }
}

// The caller's entries are inserted over the endpoint's own, so on an equal key the caller wins.
// The second call passes an empty "secure" list, and that replaces the bearer requirement instead
// of being added to it.
TEST_F(EndpointsTest, PolicyCallerExtrasAreMergedAfterTheRequirement) {
    body = "{}";
    SecurityApi api(client);
    (void)runToEnd(api.getSecurityPolicy({{"accountOwner", "owner-hash"}, {"authRevision", 4}}));
    EXPECT_EQ(adapter->requests.back().extra,
              (QVariantMap{{"secure", kBearerRequirement}, {"accountOwner", "owner-hash"}, {"authRevision", 4}}));

    (void)runToEnd(api.getSecurityPolicy({{"secure", QVariantList{}}}));
    EXPECT_EQ(adapter->requests.back().extra, (QVariantMap{{"secure", QVariantList{}}}));
}

TEST_F(EndpointsTest, TypedResponseCarriesTheModelAndTheRawAnswer) {
    body = R"({"servers": [], "count": 0})";
    headers.set(QStringLiteral("X-Request-Id"), QStringLiteral("r-1"));
    status = 200;
    const auto response = runToEnd(VPNApi(client).getVpnServers());
    ASSERT_TRUE(response.data.has_value());
    EXPECT_EQ(response.data->servers, QList<VpnServer>{});
    EXPECT_EQ(response.data->count, 0);
    EXPECT_EQ(response.statusCode, 200);
    // The header was set as X-Request-Id and is looked up in lower case, so the lookup must ignore
    // case.
    EXPECT_EQ(response.headers.value(QStringLiteral("x-request-id")), QStringLiteral("r-1"));
    EXPECT_EQ(response.requestOptions.path, QStringLiteral("/api/v1/vpn/servers"));
    EXPECT_TRUE(response.extra.contains(QStringLiteral("secure")));
    EXPECT_FALSE(response.isRedirect);

    body = R"({"version": "2", "tls_pinning_enabled": true, "rate_limits": {"vpn_config": "5/min"}})";
    // A 203 counts as success like 200, and its code is passed on unchanged.
    status = 203;
    const auto policy = runToEnd(SecurityApi(client).getSecurityPolicy());
    EXPECT_EQ(policy.data, (SecurityPolicy{.version = "2",
                                           .tlsPinningEnabled = true,
                                           .rateLimits = SecurityPolicyRateLimits{.vpnConfig = "5/min"}}));
    EXPECT_EQ(policy.statusCode, 203);
}

// A missing model is not an error here: the call succeeds with empty data, and the caller must
// test data before using it. A body of blanks and a newline is treated like an empty one.
TEST_F(EndpointsTest, AnswerWithoutBodyHasNoModel) {
    for (const auto &[code, text] : std::vector<std::pair<int, QByteArray>>{{204, ""}, {200, ""}, {200, "  \n"}}) {
        SCOPED_TRACE(text.constData());
        status = code;
        body = text;
        const auto response = runToEnd(SecurityApi(client).getCertificatePins());
        EXPECT_FALSE(response.data.has_value());
        EXPECT_EQ(response.statusCode, code);
    }
    // The transport decodes a bare JSON null to a null value.
    adapter->handler = [](const RequestOptions &request) {
        HttpResponse answer = FakeHttpAdapter::answer(request, 200, "null");
        // This QVariant is valid and holds a null pointer, which differs from a
        // default-constructed QVariant; it too must give no model.
        answer.data = QVariant::fromValue(nullptr);
        return answer;
    };
    EXPECT_FALSE(runToEnd(VPNApi(client).getVpnServers()).data.has_value());
}

TEST_F(EndpointsTest, UnreadableBodyFailsWithTheCatchAllErrorAndTheAnswerAttached) {
    struct Case {
        const char *body;
        bool modelError; // the cause names the model and key
    };
    // The first three bodies are not JSON objects, so no model key is ever reached. In the last
    // two the object is fine but a key is wrong: id is text inside a VpnServer, and count is text
    // in the response model itself.
    const std::vector<Case> cases{
        {R"([{"id": 1}])", false},      {"<html><body>Bad gateway</body></html>", false},
        {R"("maintenance")", false},    {R"({"servers": [{"id": "1"}]})", true},
        {R"({"count": "many"})", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        body = c.body;
        const HttpClientError error = failureOf(VPNApi(client).getVpnServers());
        EXPECT_EQ(error.kind(), HttpErrorKind::unknown);
        ASSERT_TRUE(error.response().has_value());
        // The status was a success, so only the reading of the body failed; the raw bytes stay
        // available to the caller.
        EXPECT_EQ(error.response()->statusCode, 200);
        EXPECT_EQ(error.response()->body, QByteArray(c.body));
        ASSERT_TRUE(error.inner());
        try {
            // The cause is stored as an exception_ptr, and rethrowing it is the way to get its
            // concrete type back.
            std::rethrow_exception(error.inner());
        } catch (const ModelReadError &cause) {
            EXPECT_TRUE(c.modelError);
            EXPECT_TRUE(cause.model() == "VpnServer" || cause.model() == "GetVpnServers200Response");
        } catch (const DeserializeError &) {
            EXPECT_FALSE(c.modelError);
        }
    }
}

TEST_F(EndpointsTest, ErrorStatusFailsInsteadOfReadingAnEmptyModel) {
    struct Case {
        int status;
        const char *body;
    };
    // The 500 row has a body that would read as a valid server list, and the empty 503 body would
    // otherwise give a success without data. The status must therefore be judged before the body.
    const std::vector<Case> cases{
        {401, R"({"type": "about:blank", "title": "Unauthorized", "status": 401})"},
        {500, R"({"servers": [], "count": 0})"},
        {503, ""},
        {302, ""},
        {404, "<html>Not found</html>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        status = c.status;
        body = c.body;
        // Both calls finish before the loop body runs, because the braced list is built first.
        for (const auto &error :
             {failureOf(VPNApi(client).getVpnServers()), failureOf(SecurityApi(client).getSecurityPolicy())}) {
            EXPECT_EQ(error.kind(), HttpErrorKind::badResponse);
            ASSERT_TRUE(error.response().has_value());
            EXPECT_EQ(error.response()->statusCode, c.status);
            EXPECT_TRUE(error.message().contains(QString::number(c.status))) << error.what();
        }
    }
}

TEST_F(EndpointsTest, ClientFailuresPassThroughUnchanged) {
    // The replacement handler throws before there is any answer. The error must keep its
    // connectionError kind and not be wrapped as unknown, the kind used for unreadable bodies.
    adapter->handler = [](const RequestOptions &request) -> HttpResponse {
        throw HttpClientError(HttpErrorKind::connectionError, request, std::nullopt, nullptr,
                              QStringLiteral("refused"));
    };
    const HttpClientError error = failureOf(SecurityApi(client).getSecurityPolicy({{"accountOwner", "o"}}));
    EXPECT_EQ(error.kind(), HttpErrorKind::connectionError);
    EXPECT_TRUE(error.message().endsWith(QStringLiteral(": refused"))) << error.what();
    // The error carries the request with the caller's extras, so a caller can match a failure to
    // the call it made.
    EXPECT_EQ(error.request().extra.value("accountOwner"), QVariant("o"));

    client->close();
    EXPECT_FALSE(failureOf(VPNApi(client).getVpnServers()).response().has_value());
}

TEST_F(EndpointsTest, CallOutlivesTheEndpointObject) {
    body = R"({"pins": {"api.example": {"pins": ["sha256/x"]}}})";
    // The delay keeps the answer from being ready while the endpoint object still exists.
    adapter->delay = 2s;
    // The optional lets the task be declared outside the block and filled inside it, so it
    // outlives api. The task must hold what it needs, such as the client, by itself and not
    // through the endpoint object.
    std::optional<runtime::Task<TypedResponse<CertificatePins>>> call;
    {
        SecurityApi api(client);
        call.emplace(api.getCertificatePins());
    }
    const auto response = runToEnd(std::move(*call));
    // Both data and pins are optional, so both are checked before the next line dereferences them.
    ASSERT_TRUE(response.data && response.data->pins);
    EXPECT_EQ(response.data->pins->value("api.example").pins, QList<QString>{"sha256/x"});
}

} // namespace
} // namespace velmor::api
