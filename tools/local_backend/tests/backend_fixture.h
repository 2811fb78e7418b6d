#pragma once

// Runs the account and device authorization routes and the control endpoint in-process on 127.0.0.1, with a clock the
// test moves by hand.

#include "backend_state.h"
#include "faults.h"

#include <httplib.h>

#include <QJsonObject>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace velmor::local_backend::testing {

// A server on an ephemeral port of 127.0.0.1, listening from construction to destruction.
class RunningServer {
public:
    explicit RunningServer(std::unique_ptr<httplib::Server> server);
    ~RunningServer();
    RunningServer(const RunningServer &) = delete;
    RunningServer &operator=(const RunningServer &) = delete;

    int port() const { return port_; }

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = -1;
};

// A self-signed certificate for 127.0.0.1 in a temporary directory that goes with the object.
struct ThrowawayCertificate {
    ThrowawayCertificate();
    ~ThrowawayCertificate();
    std::filesystem::path directory;
    std::string certFile;
    std::string keyFile;
};

struct Reply {
    bool answered = false; // false: the connection ended without an answer
    int status = 0;
    std::string body;
    QJsonObject json; // empty unless the body is a JSON object
    httplib::Headers headers;
};

Reply replyOf(const httplib::Result &result);

inline const char *kAlice = "alice@example.test";
inline const char *kAlicePassword = "correct horse 1";
inline const char *kDave = "dave@example.test";
inline const char *kDavePassword = "dave password 44";
// The device sign-in client id the fixture's backend accepts.
inline const char *kDeviceClientId = "T";

// Alice and Dave (active), Bob (unconfirmed address) and Carol (suspended); no locations.
Seed testSeed();

class BackendFixture : public ::testing::Test {
protected:
    BackendFixture();
    ~BackendFixture() override;

    static std::string api(const std::string &endpoint); // the path under the API base

    Reply post(const std::string &endpoint, const QJsonObject &body, const std::string &accessToken = {});
    Reply get(const std::string &endpoint, const std::string &accessToken = {});
    Reply controlPost(const std::string &path, const QJsonObject &body);
    Reply controlGet(const std::string &path);
    Reply controlDelete(const std::string &path);
    Reply controlPut(const std::string &path, const QJsonObject &body);

    // A signed-in session of the seeded account, with a refresh token; fails the test otherwise.
    QJsonObject signIn(const std::string &email = kAlice, const std::string &password = kAlicePassword);
    void advance(std::chrono::milliseconds by) { now_ += by.count(); }

    std::atomic<std::int64_t> now_{1'700'000'000'000};
    BackendState state_;
    Faults faults_;
    std::unique_ptr<RunningServer> apiServer_;
    std::unique_ptr<RunningServer> controlServer_;
};

} // namespace velmor::local_backend::testing
