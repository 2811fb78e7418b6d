/*
 * Starts two HTTP servers in the test process over one shared BackendState and offers helpers that
 * send requests to them. The fixture registers all handlers first and then hands each server to a
 * RunningServer, which binds a free port and listens on its own thread until destruction. A helper
 * serializes the body, sends it with a new client and passes the result through replyOf(), so
 * tests see a plain Reply. The state reads its time from now_, which the test thread moves while
 * server threads read it.
 */
#include "backend_fixture.h"

#include "routes.h"

#include <QJsonDocument>

#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace velmor::local_backend::testing {

RunningServer::RunningServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {
    // Binding happens before the thread starts, so the port is known when the constructor returns
    // and a failure is thrown to the caller while there is no thread to join yet.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("cannot bind 127.0.0.1");
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() before the listen loop runs would be lost and the join would hang.
    while (!server_->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

RunningServer::~RunningServer() {
    // stop() makes the listen call return, and only then can the join finish; the other way round
    // it would wait forever. The server is freed after this body, when its thread no longer uses
    // it.
    server_->stop();
    thread_.join();
}

ThrowawayCertificate::ThrowawayCertificate() {
    // mkdtemp() needs a writable buffer ending in six X and replaces them in place, so afterwards
    // pattern holds the name of the directory it created.
    std::string pattern = (std::filesystem::temp_directory_path() / "local-backend-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        throw std::runtime_error("no temporary directory");
    }
    directory = pattern;
    certFile = (directory / "cert.pem").string();
    keyFile = (directory / "key.pem").string();
    // -nodes leaves the key without a passphrase, so it can be loaded unattended. The address is
    // also given as subjectAltName, where TLS clients look for it when they connect by IP.
    const auto command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                         keyFile + "' -out '" + certFile +
                         "' -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        // The destructor does not run when a constructor throws, so the directory has to be
        // removed here.
        std::filesystem::remove_all(directory);
        throw std::runtime_error("openssl could not make a certificate");
    }
}

ThrowawayCertificate::~ThrowawayCertificate() {
    // The overload with an error code does not throw; an exception leaving a destructor would end
    // the test process.
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
}

Reply replyOf(const httplib::Result &result) {
    Reply reply;
    // A transport failure has no response to read. The Reply keeps answered false and status 0, so
    // a status check in a test fails normally.
    if (!result) {
        return reply;
    }
    reply.answered = true;
    reply.status = result->status;
    reply.body = result->body;
    reply.headers = result->headers;
    const auto document = QJsonDocument::fromJson(QByteArray::fromStdString(result->body));
    // Text that does not parse gives a null document, and an array is no object; both leave json
    // empty while body keeps the raw text.
    if (document.isObject()) {
        reply.json = document.object();
    }
    return reply;
}

namespace {

// An empty object becomes "{}", so a request without fields still has a valid JSON body and is
// judged by its missing fields.
std::string compact(const QJsonObject &body) {
    return QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
}

httplib::Headers bearer(const std::string &accessToken) {
    // An empty token means no Authorization header at all, not a header with a blank token.
    if (accessToken.empty()) {
        return {};
    }
    return {{"Authorization", "Bearer " + accessToken}};
}

} // namespace

// The lambda reads now_ at each call, so advance() takes effect at once. now_ is declared before
// state_ and is therefore initialized before the state can ask for the time.
BackendFixture::BackendFixture() : state_(testSeed(), std::chrono::seconds(600), [this] { return now_.load(); }) {
    // A dropped connection must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    auto apiServer = std::make_unique<httplib::Server>();
    faults_.install(*apiServer);
    registerAccountRoutes(*apiServer, state_);
    registerDeviceAuthRoutes(*apiServer, state_,
                             DeviceAuthOptions{kDeviceClientId, {"velmorvpn.example", "beta.velmorvpn.example"}});
    // Listening starts here, so every route and the fault hook must already be in place.
    apiServer_ = std::make_unique<RunningServer>(std::move(apiServer));

    auto controlServer = std::make_unique<httplib::Server>();
    registerControlRoutes(*controlServer, state_, faults_);
    controlServer_ = std::make_unique<RunningServer>(std::move(controlServer));
}

BackendFixture::~BackendFixture() {
    // Comes before the resets because destroying a RunningServer waits for its thread to end.
    faults_.shutdown();
    apiServer_.reset();
    controlServer_.reset();
}

Seed testSeed() {
    // Alice and Dave have no status and count as active. Bob's makes a correct login answer 401,
    // Carol's 403.
    return parseSeed(R"({
        "accounts": [
            {"email": "alice@example.test", "password": "correct horse 1", "firstname": "Alice", "lastname": "Liddell"},
            {"email": "bob@example.test", "password": "bob password 22", "firstname": "Bob", "lastname": "B",
             "status": "Unverified"},
            {"email": "carol@example.test", "password": "carol password 3", "firstname": "Carol", "lastname": "C",
             "status": "Suspended"},
            {"email": "dave@example.test", "password": "dave password 44", "firstname": "Dave", "lastname": "D"}
        ],
        "locations": []
    })");
}

std::string BackendFixture::api(const std::string &endpoint) {
    return std::string(kApiBase) + endpoint;
}

Reply BackendFixture::post(const std::string &endpoint, const QJsonObject &body, const std::string &accessToken) {
    httplib::Client client("127.0.0.1", apiServer_->port());
    return replyOf(client.Post(api(endpoint).c_str(), bearer(accessToken), compact(body), "application/json"));
}

Reply BackendFixture::get(const std::string &endpoint, const std::string &accessToken) {
    httplib::Client client("127.0.0.1", apiServer_->port());
    return replyOf(client.Get(api(endpoint).c_str(), bearer(accessToken)));
}

Reply BackendFixture::controlPost(const std::string &path, const QJsonObject &body) {
    httplib::Client client("127.0.0.1", controlServer_->port());
    return replyOf(client.Post(path.c_str(), compact(body), "application/json"));
}

Reply BackendFixture::controlGet(const std::string &path) {
    httplib::Client client("127.0.0.1", controlServer_->port());
    return replyOf(client.Get(path.c_str()));
}

Reply BackendFixture::controlDelete(const std::string &path) {
    httplib::Client client("127.0.0.1", controlServer_->port());
    return replyOf(client.Delete(path.c_str()));
}

Reply BackendFixture::controlPut(const std::string &path, const QJsonObject &body) {
    httplib::Client client("127.0.0.1", controlServer_->port());
    return replyOf(client.Put(path.c_str(), compact(body), "application/json"));
}

QJsonObject BackendFixture::signIn(const std::string &email, const std::string &password) {
    const auto reply = post("/auth/login", {{"email", QString::fromStdString(email)},
                                            {"password", QString::fromStdString(password)},
                                            {"issue_refresh_token", true}});
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a method
    // that returns one. After a failure the caller gets whatever JSON came back.
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json;
}

} // namespace velmor::local_backend::testing
