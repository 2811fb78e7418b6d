/*
 * Runs the VPN service against prepared answers and checks the provisioning of a peer, the session
 * renewal around it, the server list and the removal of devices. Each test installs its answers,
 * on a loopback server or a fake adapter, drives a call to its end on a virtual clock and then
 * looks at the recorded requests, the result or exception, and the reports and breadcrumbs left
 * behind. The renewal tests wrap the same service in a PeerProvisioner with counting hooks.
 * Transient failures are reported once per process, so the server-backed fixture resets that state
 * first.
 */
#include "services/vpn_service.h"

#include "analytics/crash_report_client.h"
#include "analytics/crashlytics.h"
#include "api/core/http_client.h"
#include "api/core/interceptors.h"
#include "api/core/qt_http_adapter.h"
#include "blocs/wire_guard/wire_guard_cubit_state.h"
#include "repository/models/server_location.h"
#include "services/device_identity_service.h"
#include "services/vpn_error_handler.h"
#include "services/wire_guard/wireguard_config.h"
#include "support/fake_http_adapter.h"
#include "support/real_io.h"
#include "testing/loopback_server.h"
#include "testing/virtual_time.h"
#include "util/json_errors.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
using testing::kRealIo;
using testing::LoopbackResponse;
using testing::LoopbackServer;
using testing::RecordedRequest;
using testing::runToEnd;

// Tells whether the stored exception is an E or derives from it. The pointer must not be null,
// since std::rethrow_exception needs an exception to throw.
template<typename E>
bool holds(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const E &) {
        return true;
    } catch (...) {
    }
    return false;
}

template<typename F>
std::exception_ptr errorOf(F run) {
    try {
        run();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// The device's own pair. The public key has to appear in the request and the private key in the
// result, but the private key must not show in the request body or the printed details.
const QString kLocalPrivate = QStringLiteral("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=");
const QString kLocalPublic = QStringLiteral("HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=");
const std::string kPath = "/api/v1/vpn/provision-peer";

// The answer brings a private key different from kLocalPrivate, which lets the tests see that the
// local one replaces it. It also has two DNS lists that must not be mixed up, and a port given as
// text.
const std::string kDetails = R"({
  "peer_id": 42,
  "Interface": {"Address": "10.64.12.7", "PrivateKey": "c2UxaoKtJXBjVVVxx8Y3HH8sdqJgJAVxBCWtcHDnRAV=",
                "ListenPort": "51820", "dns": [{"name": "velmor", "ip": "10.64.0.1"}],
                "dns_standard": [{"name": "plain", "ip": "10.64.0.53"}]},
  "Peer": {"PublicKey": "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=", "AllowedIPs": "0.0.0.0/0",
           "Endpoint": "203.0.113.5:51820"}
})";

LoopbackResponse json(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    LoopbackResponse response{status, std::move(body), "application/json"};
    response.headers = std::move(headers);
    return response;
}

// The code is pasted into the JSON as it is, so it must not need escaping. An empty retryAfter
// sends no header at all, which is how the missing-header case is made.
LoopbackResponse errorCode(int status, const std::string &code, const std::string &retryAfter = {}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!retryAfter.empty()) {
        headers.emplace_back("Retry-After", retryAfter);
    }
    return json(status, R"({"error": ")" + code + R"("})", headers);
}

// Answers each request with the next response of a script; the last one repeats.
struct Script {
    // Needs at least one response: with none, size() - 1 would wrap around and next() would read
    // past the end.
    explicit Script(std::vector<LoopbackResponse> responses) : responses(std::move(responses)) {}
    LoopbackResponse next() {
        std::lock_guard lock(mutex);
        // With two responses the steps are 0, 1, 1, 1: the counter runs on while the index stops
        // at the last one.
        const std::size_t at = std::min(index++, responses.size() - 1);
        return responses[at];
    }
    std::mutex mutex;
    std::vector<LoopbackResponse> responses;
    std::size_t index = 0;
};

struct Reported {
    QString error;
    ProvisionFailureReport report;
};

class VpnServiceTest : public testing::VirtualTimeTest {
protected:
    // The once-only mark for transient failures belongs to the process, not to a service; left
    // over from an earlier test, it would swallow the report that a later one counts.
    VpnServiceTest() { VpnService::resetTransientReportForTesting(); }

    // Replaces whatever answered on this path and starts the new script at its first response.
    // Requests already counted by the server stay counted, which is why later checks compare
    // differences or sums.
    void serve(std::vector<LoopbackResponse> responses) {
        auto script = std::make_shared<Script>(std::move(responses));
        server.on(kPath, [script](const RecordedRequest &) { return script->next(); });
    }

    // Without the retry interceptor each recorded request comes from the service itself, so its
    // own single wait can be counted apart from the client's retries. The client is remembered for
    // the destructor to close.
    std::shared_ptr<VpnService> service(bool retries = false) {
        auto client = HttpClient::create({.baseUrl = QString::fromStdString(server.baseUrl())},
                                         std::make_shared<QtHttpAdapter>());
        if (retries) {
            client->interceptors().push_back(std::make_shared<RetryInterceptor>(client, [] { return 0; }));
        }
        clients.push_back(client);
        return std::make_shared<VpnService>(client, [this](std::exception_ptr error, const ProvisionFailureReport &r) {
            reports.push_back({runtime::describeException(error), r});
        });
    }

    Task<ProvisionResult> provision(std::shared_ptr<VpnService> vpn, QString slug = QStringLiteral("de-frankfurt")) {
        return vpn->provisionPeer(kLocalPrivate, kLocalPublic, identity, std::move(slug));
    }

    ProvisionResult provisionToEnd(std::shared_ptr<VpnService> vpn) { return runToEnd(provision(vpn), kRealIo); }

    std::exception_ptr provisionFailure(std::shared_ptr<VpnService> vpn) {
        try {
            provisionToEnd(std::move(vpn));
        } catch (...) {
            return std::current_exception();
        }
        ADD_FAILURE() << "provisioning succeeded";
        return nullptr;
    }

    std::chrono::nanoseconds now() const { return scheduler.monotonic(); }

    // The body runs before any member is destroyed, so work left over after closing the clients
    // can finish in the flush while the server and the report list it may refer to still exist.
    ~VpnServiceTest() override {
        for (auto &client : clients) {
            client->close();
        }
        testing::flush(kRealIo);
    }

    LoopbackServer server;
    std::vector<std::shared_ptr<HttpClient>> clients;
    std::vector<Reported> reports;
    // The quotation marks in the name test the JSON escaping, and the previous id is what makes a
    // successful provisioning count as an adoption.
    DeviceIdentity identity{QStringLiteral("uuid-new"), QStringLiteral("uuid-old"), QStringLiteral("Linux \"PC\""),
                            DeviceType::desktop};
};

// The exception is copied into the caller's holder and the result points there, so it stays valid
// after the catch block and for as long as the holder is left alone. Null and other exception
// types give null.
const HttpClientError *asClientError(const std::exception_ptr &error, std::optional<HttpClientError> &holder) {
    if (!error) {
        return nullptr;
    }
    try {
        std::rethrow_exception(error);
    } catch (const HttpClientError &e) {
        holder.emplace(e);
        return &*holder;
    } catch (...) {
    }
    return nullptr;
}

TEST_F(VpnServiceTest, SuccessSendsTheFieldsInOrderAndKeepsTheLocalPrivateKey) {
    serve({json(201, kDetails)});
    const ProvisionResult result = provisionToEnd(service());

    ASSERT_EQ(server.requestCount(), 1u);
    const auto request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    // Compared as raw text and not as parsed JSON, because the order of the fields is part of what
    // is checked.
    EXPECT_EQ(request.body,
              R"({"location_slug":"de-frankfurt","device_uuid":"uuid-new","previous_device_uuid":"uuid-old",)"
              R"("device_name":"Linux \"PC\"","device_type":"desktop","public_key":")" +
                  kLocalPublic.toStdString() + R"("})");
    EXPECT_EQ(result.peerId, 42);
    ASSERT_TRUE(result.details.interface);
    EXPECT_EQ(result.details.interface->privateKey, kLocalPrivate);
    EXPECT_EQ(result.details.interface->address, "10.64.12.7");
    EXPECT_EQ(result.details.interface->listenPort, "51820");
    ASSERT_TRUE(result.details.interface->dnsStandard);
    EXPECT_EQ(result.details.interface->dnsStandard->at(0).ip, "10.64.0.53");
    ASSERT_TRUE(result.details.peer);
    EXPECT_EQ(result.details.peer->endpoint, "203.0.113.5:51820");
    EXPECT_FALSE(result.details.toString().contains(kLocalPrivate));

    ASSERT_FALSE(reporter.breadcrumbs.empty());
    EXPECT_EQ(reporter.breadcrumbs.back().message, "Peer provisioned for de-frankfurt");
    EXPECT_EQ(reporter.breadcrumbs.back().category, "vpn.service");
}

TEST_F(VpnServiceTest, AnswerWithoutAddressStillCarriesTheLocalKey) {
    // Missing fields come back as empty optionals, not as empty texts, and a missing address does
    // not fail the call.
    serve({json(200, R"({"Interface": {"PrivateKey": "c2VydmVy"}})")});
    const ProvisionResult result = provisionToEnd(service());
    ASSERT_TRUE(result.details.interface);
    EXPECT_EQ(result.details.interface->address, std::nullopt);
    EXPECT_EQ(result.details.interface->privateKey, kLocalPrivate);
    EXPECT_EQ(result.details.peer, std::nullopt);
    EXPECT_EQ(result.peerId, std::nullopt);

    // No "Interface" at all: an interface with only the key.
    serve({json(200, R"({"Peer": null})")});
    const ProvisionResult bare = provisionToEnd(service());
    ASSERT_TRUE(bare.details.interface);
    EXPECT_EQ(*bare.details.interface, (ServerDetails::Interface{.privateKey = kLocalPrivate}));
}

TEST_F(VpnServiceTest, BusyServerIsWaitedForOnceWithAClampedWait) {
    struct Case {
        std::string retryAfter;
        std::chrono::seconds wait;
    };
    // The wait is held between 1 and 5 seconds: 30 comes down to 5, 0 goes up to 1, 3 stays, and a
    // header that is missing or not a number gives 1. The clock is virtual, so the rows measure
    // the waits without spending them.
    for (const auto &c : std::vector<Case>{{"30", 5s}, {"0", 1s}, {"soon", 1s}, {"", 1s}, {"3", 3s}}) {
        SCOPED_TRACE(c.retryAfter);
        serve({errorCode(409, "PROVISIONING_BUSY", c.retryAfter), json(200, kDetails)});
        const auto before = now();
        const auto count = server.requestCount();
        EXPECT_NO_THROW(provisionToEnd(service()));
        const auto waited = now() - before;
        EXPECT_EQ(server.requestCount(), count + 2);
        EXPECT_GE(waited, c.wait);
        EXPECT_LT(waited, c.wait + 1s);
    }
    EXPECT_TRUE(reports.empty());
}

TEST_F(VpnServiceTest, SecondBusyAnswerFails) {
    // The lone busy answer repeats, so the call waits once and gives up on the second: two
    // requests, although the header asks for another wait.
    serve({errorCode(409, "PROVISIONING_BUSY", "30")});
    const auto error = provisionFailure(service());
    EXPECT_EQ(server.requestCount(), 2u);
    std::optional<HttpClientError> holder;
    const auto *failure = asClientError(error, holder);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), HttpErrorKind::badResponse);
    EXPECT_TRUE(failure->message().endsWith("Provisioning is already in progress")) << failure->message().toStdString();
    EXPECT_EQ(VpnErrorHandler::describe(error), messageToken(MessageCode::vpnErrorServerUnavailable));
    // A refusal the backend means: a breadcrumb, no crash report.
    EXPECT_TRUE(reports.empty());
    const auto policy = std::find_if(reporter.breadcrumbs.begin(), reporter.breadcrumbs.end(),
                                     [](const auto &b) { return b.category == "vpn.provision"; });
    ASSERT_NE(policy, reporter.breadcrumbs.end());
    EXPECT_EQ(policy->message, "Provisioning request rejected by policy");
    EXPECT_EQ(policy->data.value("error").toString(), "PROVISIONING_BUSY");
    EXPECT_EQ(policy->data.value("status_code").toInt(), 409);
    EXPECT_EQ(policy->data.value("location_slug").toString(), "de-frankfurt");
}

TEST_F(VpnServiceTest, ServiceUnavailableIsRetriedByTheClient) {
    serve({json(503, "{}"), json(503, "{}"), json(200, kDetails)});
    // The client resends on 503 by itself, and the service sees just the final 200: three
    // requests.
    EXPECT_NO_THROW(provisionToEnd(service(true)));
    EXPECT_EQ(server.requestCount(), 3u);

    // Never the status table: the client's own failure once its retries are spent.
    serve({json(503, R"({"error": "PROVISIONING_BUSY"})")});
    const auto error = provisionFailure(service(true));
    // Three requests from the first part, one first try and its retries. PROVISIONING_BUSY in the
    // body does not start the service's own wait, since that belongs to a 409.
    EXPECT_EQ(server.requestCount(), 3u + 1u + RetryInterceptor::kMaxRetries);
    std::optional<HttpClientError> holder;
    const auto *failure = asClientError(error, holder);
    ASSERT_TRUE(failure);
    ASSERT_TRUE(failure->response());
    EXPECT_EQ(failure->response()->statusCode, 503);
    EXPECT_EQ(failure->request().extra.value(request_extra::kRetryCount).toInt(), RetryInterceptor::kMaxRetries);
    // The service's wording for a busy server would contain "Provisioning"; its absence shows that
    // the client's own failure passed through.
    EXPECT_FALSE(failure->message().contains("Provisioning")) << failure->message().toStdString();
    // An answer did arrive, so this is not a transport failure, and as it is no expected refusal
    // either it is reported.
    EXPECT_FALSE(VpnErrorHandler::isTransientTransportFailure(error));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].report.diagnostics.value("retry_count").toInt(), RetryInterceptor::kMaxRetries);
}

TEST_F(VpnServiceTest, StatusTableGivesItsFailures) {
    struct Case {
        const char *label;
        LoopbackResponse answer;
        bool clientError; // else a general failure
        QString text;
    };
    // The shape of the body matters beside the status. A 404 with an object, even an empty one, or
    // a 401 without a body becomes a client error that carries the answer, while a 404 in plain
    // text becomes a general one. A 409 with a list instead of an object has no code and is a
    // plain conflict. Success needs an object too: [1] on a 200 and an empty 204 both fail.
    const std::vector<Case> cases{
        {"device limit", errorCode(409, "DEVICE_LIMIT_EXCEEDED"), true, QStringLiteral("Device limit exceeded")},
        {"key in use", errorCode(409, "PUBLIC_KEY_IN_USE"), true,
         QStringLiteral("WireGuard public key is already in use")},
        {"other conflict", json(409, "[]"), true, QStringLiteral("Provisioning conflict")},
        {"location 422", errorCode(422, "LOCATION_NOT_FOUND"), true,
         QStringLiteral("Provision-peer location not found")},
        {"500", json(500, "oops"), true, QStringLiteral("Provision-peer failed with status: 500")},
        {"404 object without code", json(404, "{}"), true, QStringLiteral("Provision-peer failed with status: 404")},
        {"404 plain text", LoopbackResponse{404, "not here"}, false,
         QStringLiteral("Provision-peer failed with status: 404")},
        {"401 empty body", LoopbackResponse{401, ""}, true, QStringLiteral("Provision-peer failed with status: 401")},
        {"200 without an object", json(200, "[1]"), false, QStringLiteral("Provision-peer returned null response")},
        {"204", LoopbackResponse{204, ""}, false, QStringLiteral("Provision-peer failed with status: 204")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        serve({c.answer});
        const auto error = provisionFailure(service());
        std::optional<HttpClientError> holder;
        const auto *failure = asClientError(error, holder);
        EXPECT_EQ(failure != nullptr, c.clientError);
        if (failure) {
            EXPECT_EQ(failure->kind(), HttpErrorKind::badResponse);
            ASSERT_TRUE(failure->response());
            EXPECT_EQ(failure->response()->statusCode, c.answer.status);
        }
        const QString message = runtime::describeException(error);
        // A client error puts a prefix before its text, so that text is compared at the end; a
        // general failure has to match in full.
        EXPECT_TRUE(c.clientError ? message.endsWith(": " + c.text) : message == c.text) << message.toStdString();
    }
    const auto error = provisionFailure((serve({errorCode(409, "DEVICE_LIMIT_EXCEEDED")}), service()));
    EXPECT_TRUE(VpnErrorHandler::isDeviceLimitExceeded(error));
}

TEST_F(VpnServiceTest, NonTextErrorCodeFailsTheCall) {
    // A code of the wrong type is an error in its own right here and hides the 409, whereas
    // VpnErrorHandler::provisioningErrorKey reads such a body as having no code.
    serve({json(409, R"({"error": 7})")});
    const auto error = provisionFailure(service());
    EXPECT_TRUE(holds<JsonTypeError>(error));
}

TEST_F(VpnServiceTest, UnexpectedFailuresAreReportedWithDiagnosticsOnly) {
    // The Server header is trimmed and cut to 64 characters: 2 blanks, 80 letters and 2 blanks
    // leave 64 letters. Of CF-Ray just its presence is kept. The body's text must not show up in
    // the report.
    serve({json(500, R"({"error": "BROKEN", "detail": "secret body"})",
                {{"Server", "  " + std::string(80, 'n') + "  "}, {"CF-Ray", "abc"}})});
    (void)provisionFailure(service());
    ASSERT_EQ(reports.size(), 1u);
    const auto &report = reports[0].report;
    EXPECT_EQ(report.level, CrashLevel::error);
    EXPECT_EQ(report.fingerprint, std::nullopt);
    EXPECT_EQ(report.tags.value("vpn.location"), "de-frankfurt");
    EXPECT_EQ(report.tags.value("vpn.flow"), "provision-peer");
    EXPECT_EQ(report.tags.value("http.server"), QString(64, 'n'));
    EXPECT_EQ(report.tags.value("http.cf_ray_present"), "true");
    EXPECT_FALSE(report.tags.contains("network.transient"));
    // The keys come in sorted order, and the exact list makes any additional diagnostic fail the
    // test.
    EXPECT_EQ(report.diagnostics.keys(), (QStringList{"cf_ray_present", "elapsed_ms", "retry_count", "server"}));
    EXPECT_EQ(report.diagnostics.value("retry_count").toInt(), 0);
    EXPECT_FALSE(reports[0].error.contains("secret body"));
}

TEST_F(VpnServiceTest, DefaultReporterSendsATaggedEvent) {
    std::vector<CrashEvent> events;
    CrashReportClient::Options options;
    options.dsn = QStringLiteral("http://0123456789abcdef0123456789abcdef@127.0.0.1:1/7");
    // Looked at, then dropped: nothing leaves the test.
    options.beforeSend = [&events](CrashEvent event) -> std::optional<CrashEvent> {
        events.push_back(std::move(event));
        return std::nullopt;
    };
    CrashReportClient client(options);
    ASSERT_TRUE(client.start());
    // The instance outlives this test while the client is a local, so it is detached again before
    // the end; the flush before that gives the event time to arrive.
    Crashlytics::instance().attach(nullptr, &client);

    serve({json(502, R"({"detail": "secret body"})")});
    auto httpClient =
        HttpClient::create({.baseUrl = QString::fromStdString(server.baseUrl())}, std::make_shared<QtHttpAdapter>());
    clients.push_back(httpClient);
    auto vpn = std::make_shared<VpnService>(httpClient);
    EXPECT_THROW(runToEnd(provision(vpn), kRealIo), HttpClientError);
    testing::flush(kRealIo);
    Crashlytics::instance().attach(nullptr, nullptr);

    ASSERT_EQ(events.size(), 1u);
    const auto &event = events[0];
    EXPECT_EQ(event.level, CrashLevel::error);
    EXPECT_EQ(event.tags.value("vpn.flow"), "provision-peer");
    EXPECT_EQ(event.tags.value("http.server"), "none");
    EXPECT_EQ(event.extra.value("provision_peer").toMap().value("retry_count").toInt(), 0);
    ASSERT_EQ(event.exceptions.size(), 1);
    EXPECT_FALSE(event.exceptions[0].value.value_or("").contains("secret"));
}

TEST_F(VpnServiceTest, TransientFailuresAreReportedOncePerProcess) {
    // With the server stopped no connection can be made. Two separate services fail, yet one
    // report arrives, so the limit holds across services.
    server.stop();
    for (int i = 0; i < 2; ++i) {
        const auto error = provisionFailure(service());
        EXPECT_TRUE(VpnErrorHandler::isTransientTransportFailure(error));
    }
    ASSERT_EQ(reports.size(), 1u);
    const auto &report = reports[0].report;
    EXPECT_EQ(report.level, CrashLevel::warning);
    // A fixed fingerprint puts these failures into one group; an unexpected answer carries none,
    // as the report of the 500 shows.
    EXPECT_EQ(report.fingerprint, "provision-peer-network");
    EXPECT_EQ(report.tags.value("network.transient"), "true");
    EXPECT_EQ(report.diagnostics.value("server").toString(), "none");
    EXPECT_FALSE(report.diagnostics.value("cf_ray_present").toBool());
}

// --- provisioning with session renewal -----------------------------------------------------

class PeerProvisionerTest : public VpnServiceTest {
protected:
    // No hook and a hook that yields nothing are different cases, so withHook empties the function
    // itself while renewal sets what it returns. The hooks count through this fixture, which
    // therefore has to outlive the provisioner.
    PeerProvisioner provisioner(std::optional<SessionRenewal> renewal, bool withHook = true) {
        return PeerProvisioner({
            .vpnService = service(),
            .keyPair =
                [] {
                    // The pair goes in as a parameter and not as a capture: parameters are kept in
                    // the coroutine's own frame, while a capture would die with this temporary
                    // lambda.
                    return [](WgKeyPair pair) -> Task<WgKeyPair> { co_return pair; }({kLocalPrivate, kLocalPublic});
                },
            .identity =
                [this] {
                    runtime::Completer<DeviceIdentity> done;
                    done.complete(identity);
                    return done.future();
                },
            .markDeviceAdopted = [this]() -> Task<void> {
                ++adopted;
                co_return;
            },
            .renewSession = withHook ? SessionRenewalHook([this, renewal]() -> Task<std::optional<SessionRenewal>> {
                ++renewals;
                co_return renewal;
            })
                                     : SessionRenewalHook(),
        });
    }

    // Taken by value so the provisioner and the hooks stored in it live until the call has ended.
    std::exception_ptr detailsFailure(PeerProvisioner p) {
        try {
            runToEnd(p.getServerDetails(QStringLiteral("7:de-frankfurt")), kRealIo);
        } catch (...) {
            return std::current_exception();
        }
        ADD_FAILURE() << "provisioning succeeded";
        return nullptr;
    }

    int renewals = 0;
    int adopted = 0;
};

TEST_F(PeerProvisionerTest, RenewedSessionRetriesWithTheSameKeys) {
    serve({LoopbackResponse{401, ""}, json(200, kDetails)});
    const ServerDetails details =
        runToEnd(provisioner(SessionRenewal::renewed).getServerDetails(QStringLiteral("7:de-frankfurt")), kRealIo);
    EXPECT_EQ(renewals, 1);
    EXPECT_EQ(adopted, 1); // the identity carries a previous id
    ASSERT_EQ(server.requestCount(), 2u);
    // Equal bodies mean the retry used the same public key and device ids. The slug sent is the
    // part after the colon of 7:de-frankfurt.
    EXPECT_EQ(server.requests()[0].body, server.requests()[1].body);
    EXPECT_NE(server.requests()[0].body.find("\"location_slug\":\"de-frankfurt\""), std::string::npos);
    EXPECT_EQ(details.peer->endpoint, "203.0.113.5:51820");
}

TEST_F(PeerProvisionerTest, SessionOutcomes) {
    struct Case {
        const char *label;
        std::vector<LoopbackResponse> answers;
        std::optional<SessionRenewal> renewal;
        bool withHook;
        bool sessionEnded;
        int renewals;
        std::size_t requests;
    };
    // SessionEnded comes from a rejected renewal, from a second 401 after a successful one, and
    // from the SESSION_ENDED code, which skips renewal. A renewal that is unavailable or yields
    // nothing says nothing about the session, so the 401 itself passes on. Renewal is tried once
    // at most: the single scripted 401 repeats, giving two requests and one renewal.
    const std::vector<Case> cases{
        {"no hook: the 401 itself", {LoopbackResponse{401, ""}}, std::nullopt, false, false, 0, 1},
        {"hook gives none: the 401 itself", {LoopbackResponse{401, ""}}, std::nullopt, true, false, 1, 1},
        {"unavailable: the 401 itself", {LoopbackResponse{401, ""}}, SessionRenewal::unavailable, true, false, 1, 1},
        {"rejected", {LoopbackResponse{401, ""}}, SessionRenewal::rejected, true, true, 1, 1},
        {"second 401 after renewal", {LoopbackResponse{401, ""}}, SessionRenewal::renewed, true, true, 1, 2},
        {"session ended code, no renewal",
         {errorCode(403, "SESSION_ENDED")},
         SessionRenewal::renewed,
         true,
         true,
         0,
         1},
        {"other failure after renewal passes",
         {LoopbackResponse{401, ""}, errorCode(404, "LOCATION_NOT_FOUND")},
         SessionRenewal::renewed,
         true,
         false,
         1,
         2},
        {"other status passes", {errorCode(409, "DEVICE_LIMIT_EXCEEDED")}, SessionRenewal::renewed, true, false, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // The renewal count is set back for each row, but the adoption count is not: no row
        // succeeds, so it has to stay 0 throughout.
        renewals = 0;
        serve(c.answers);
        const auto before = server.requestCount();
        const auto error = detailsFailure(provisioner(c.renewal, c.withHook));
        EXPECT_EQ(holds<SessionEnded>(error), c.sessionEnded);
        if (!c.sessionEnded) {
            EXPECT_TRUE(holds<HttpClientError>(error));
        }
        EXPECT_EQ(renewals, c.renewals);
        EXPECT_EQ(server.requestCount() - before, c.requests);
        EXPECT_EQ(adopted, 0);
    }
}

// --- server list and devices ---------------------------------------------------------------

TEST_F(VpnServiceTest, ServerListBecomesCatalogueLocations) {
    server.on("/api/v1/vpn/servers", [](const RecordedRequest &) {
        return json(200, R"({"servers": [
            {"id": 7, "region": {"code": "de-frankfurt", "country": "Germany", "country_code": "DE"},
             "city": "Frankfurt", "endpoint": "198.51.100.7:51820", "load_percentage": 37},
            {"city": ""},
            {"id": 9, "region": {"code": "au-sydney", "country": "Australia"}, "endpoint": "au.example:51820"},
            {"id": 10, "region": {"code": "zz-nowhere", "country_code": ""}}
        ], "count": 4})");
    });
    const QList<ServerLocation> locations = runToEnd(service()->getVpnServers(), kRealIo);
    ASSERT_EQ(locations.size(), 4);

    const auto &frankfurt = locations[0];
    // Built from the id and the region code; without them it becomes 0:unknown. The part after the
    // colon is what provisioning sends as its slug.
    EXPECT_EQ(frankfurt.locName, "7:de-frankfurt");
    EXPECT_EQ(frankfurt.locLabel, "Germany - Frankfurt");
    EXPECT_EQ(frankfurt.hostName, "198.51.100.7");
    EXPECT_EQ(frankfurt.countryCode, "de");
    EXPECT_EQ(frankfurt.icon, "de");
    EXPECT_EQ(frankfurt.regionCode, "de-frankfurt");
    EXPECT_EQ(frankfurt.country, "Germany");
    // Looked up from the region code, not sent by the server. A region without known coordinates
    // gives empty texts, and Sydney finds its place without a country code.
    EXPECT_EQ(frankfurt.locLat, "50.11");
    EXPECT_EQ(frankfurt.locLng, "8.68");
    EXPECT_EQ(frankfurt.loadPercentage, 37);
    EXPECT_EQ(frankfurt.protocol, "wireguard");
    // The reported 37 goes to loadPercentage alone, and load stays unset.
    EXPECT_EQ(frankfurt.load, std::nullopt);
    EXPECT_EQ(frankfurt.ping, std::nullopt);

    const auto &bare = locations[1];
    EXPECT_EQ(bare.locName, "0:unknown");
    EXPECT_EQ(bare.locLabel, "Unknown");
    EXPECT_EQ(bare.countryCode, std::nullopt);
    EXPECT_EQ(bare.hostName, "");
    EXPECT_EQ(bare.locLat, "");
    EXPECT_EQ(bare.locLng, "");
    EXPECT_EQ(bare.regionCode, std::nullopt);

    EXPECT_EQ(locations[2].locLat, "-33.87");
    EXPECT_EQ(locations[2].locLng, "151.21");
    EXPECT_EQ(locations[2].hostName, "au.example");
    EXPECT_EQ(locations[3].countryCode, std::nullopt);
    EXPECT_EQ(locations[3].locLat, "");

    EXPECT_EQ(VpnService::coordinatesOf("us-east"), std::make_pair(39.1, -77.03));
    EXPECT_EQ(VpnService::coordinatesOf("es-madrid"), std::make_pair(40.42, -3.7));
    EXPECT_EQ(VpnService::coordinatesOf("uk-london"), std::make_pair(51.51, -0.13));
    EXPECT_EQ(VpnService::coordinatesOf("us-west"), std::make_pair(37.77, -122.42));
}

TEST_F(VpnServiceTest, ServerListFailurePassesOn) {
    server.respond("/api/v1/vpn/servers", 500, "{}");
    EXPECT_THROW(runToEnd(service()->getVpnServers(), kRealIo), HttpClientError);
    // The failure reaches the caller and also leaves a breadcrumb at error level, found here by
    // the start of its text.
    const auto crumb = std::find_if(reporter.breadcrumbs.begin(), reporter.breadcrumbs.end(),
                                    [](const auto &b) { return b.message.startsWith("getVpnServers error: "); });
    ASSERT_NE(crumb, reporter.breadcrumbs.end());
    EXPECT_EQ(crumb->level, runtime::BreadcrumbLevel::error);
}

class VpnDevicesTest : public testing::VirtualTimeTest {
protected:
    // Declared before the service because members are set up in this order and the service's
    // client needs the adapter. No sockets are involved, so runToEnd is used without kRealIo
    // below.
    std::shared_ptr<testing::FakeHttpAdapter> adapter = std::make_shared<testing::FakeHttpAdapter>();
    std::shared_ptr<VpnService> vpn = std::make_shared<VpnService>(
        HttpClient::create({.baseUrl = QStringLiteral("https://velmorvpn.example/velmorvpnapi")}, adapter));
};

TEST_F(VpnDevicesTest, ListAndRemoveAll) {
    adapter->handler = [](const RequestOptions &request) {
        if (request.method == "GET") {
            return testing::FakeHttpAdapter::answer(request, 200, R"({"count": 2, "devices": []})");
        }
        return testing::FakeHttpAdapter::answer(request, 200, R"({"peers_deactivated": 3})");
    };
    const QJsonObject devices = runToEnd(vpn->listDevices());
    EXPECT_EQ(devices.value("count").toInt(), 2);
    EXPECT_EQ(runToEnd(vpn->removeAllDevices()), 3);
    EXPECT_EQ(adapter->requests[1].method, "DELETE");
    EXPECT_EQ(adapter->requests[1].uri().path(), "/velmorvpnapi/api/v1/vpn/devices");

    // An answer without a body counts as no devices and nothing removed, not as a failure.
    adapter->handler = [](const RequestOptions &request) { return testing::FakeHttpAdapter::answer(request, 200); };
    EXPECT_TRUE(runToEnd(vpn->listDevices()).isEmpty());
    EXPECT_EQ(runToEnd(vpn->removeAllDevices()), 0);

    // A count sent as text is refused, not converted.
    adapter->handler = [](const RequestOptions &request) {
        return testing::FakeHttpAdapter::answer(request, 200, R"({"peers_deactivated": "3"})");
    };
    EXPECT_THROW(runToEnd(vpn->removeAllDevices()), JsonTypeError);

    adapter->handler = [](const RequestOptions &request) {
        return testing::FakeHttpAdapter::answer(request, 403, "{}");
    };
    // Both calls fail with a text that matches in full, unlike the removal of one device, which
    // keeps the client error and its prefix.
    const auto listed = errorOf([&] { runToEnd(vpn->listDevices()); });
    EXPECT_EQ(runtime::describeException(listed), "Failed to fetch devices: 403");
    const auto removed = errorOf([&] { runToEnd(vpn->removeAllDevices()); });
    EXPECT_EQ(runtime::describeException(removed), "Failed to remove all devices: 403");
}

TEST_F(VpnDevicesTest, RemoveDeviceEncodesTheId) {
    adapter->handler = [](const RequestOptions &request) { return testing::FakeHttpAdapter::answer(request, 200); };
    // The id is one path segment: left as they are, the slash would add a segment and the question
    // mark would start a query.
    runToEnd(vpn->removeDevice(QStringLiteral("a/b c?d")));
    ASSERT_EQ(adapter->requests.size(), 1u);
    EXPECT_EQ(adapter->requests[0].method, "DELETE");
    EXPECT_EQ(adapter->requests[0].uri().toString(QUrl::FullyEncoded),
              "https://velmorvpn.example/velmorvpnapi/api/v1/vpn/devices/a%2Fb%20c%3Fd");

    adapter->handler = [](const RequestOptions &request) { return testing::FakeHttpAdapter::answer(request, 404); };
    const auto missing = errorOf([&] { runToEnd(vpn->removeDevice(QStringLiteral("x"))); });
    EXPECT_TRUE(runtime::describeException(missing).endsWith(": Failed to remove device: 404"))
        << runtime::describeException(missing).toStdString();
    std::optional<HttpClientError> holder;
    ASSERT_TRUE(asClientError(missing, holder));
    EXPECT_EQ(holder->response()->statusCode, 404);
}

// The release on sign-out retries and gives up by the answer's status: every refused removal
// must reach it as the HTTP client's bad-response error that carries the answer.
TEST_F(VpnServiceTest, ARefusedRemovalCarriesTheAnswerItGot) {
    for (const int status : {404, 401, 500, 503}) {
        SCOPED_TRACE(status);
        server.on("/api/v1/vpn/devices/gone",
                  [status](const RecordedRequest &) { return json(status, R"({"error": "NOPE"})"); });
        auto vpn = service();
        const auto refused = errorOf([&] { runToEnd(vpn->removeDevice(QStringLiteral("gone"), 4s), kRealIo); });
        std::optional<HttpClientError> holder;
        const auto *failure = asClientError(refused, holder);
        ASSERT_TRUE(failure) << runtime::describeException(refused).toStdString();
        EXPECT_EQ(failure->kind(), HttpErrorKind::badResponse);
        ASSERT_TRUE(failure->response());
        EXPECT_EQ(failure->response()->statusCode, status);
        EXPECT_TRUE(
            failure->message().endsWith(QStringLiteral(": Failed to remove device: ") + QString::number(status)))
            << failure->message().toStdString();
        EXPECT_EQ(failure->request().method, "DELETE");
    }
}

TEST_F(VpnServiceTest, RemoveDeviceIsCancelledAtItsTimeout) {
    server.on("/api/v1/vpn/devices/slow", [](const RecordedRequest &) {
        LoopbackResponse late{200, "{}", "application/json"};
        late.delay = 10s;
        return late;
    });
    auto vpn = service();
    const auto start = now();
    const auto cancelled = errorOf([&] { runToEnd(vpn->removeDevice(QStringLiteral("slow"), 2s), kRealIo); });
    std::optional<HttpClientError> holder;
    const auto *failure = asClientError(cancelled, holder);
    ASSERT_TRUE(failure);
    // Running out of time is told as a cancelled request, not as a time-out kind. The bounds show
    // that it ended no earlier than 2 seconds and before the late answer at 10.
    EXPECT_EQ(failure->kind(), HttpErrorKind::cancel);
    EXPECT_GE(now() - start, 2s);
    EXPECT_LT(now() - start, 10s);
}

} // namespace
} // namespace velmor
