/*
 * Lets tests run the device sign-in flow against a loopback HTTP server while the client's timers
 * run in virtual time. Small helpers build JSON answers and read back request bodies, and a script
 * hands out a path's answers in turn from the server's threads. The fixture ties a session, its
 * settings and an Api to that server, and its requests can be looked up by path afterwards.
 */
#pragma once

#include "api/core/api_client.h"
#include "config/app_environment.h"
#include "config/environment_session.h"
#include "config/settings.h"
#include "support/answer_gate.h"
#include "support/fake_stores.h"
#include "support/real_io.h"
#include "testing/loopback_server.h"
#include "testing/virtual_time.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmor::testing {

inline LoopbackResponse jsonAnswer(int status, const QJsonObject &body) {
    return LoopbackResponse{status, QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(),
                            "application/json"};
}

// A body that is not valid JSON, or not an object, gives an empty object instead of an error.
inline QJsonObject bodyOf(const RecordedRequest &request) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
}

// The user code appears twice, alone and inside the complete link, so both always agree.
inline QJsonObject authorizationBody(const QString &deviceCode = QStringLiteral("device-1"), int expiresIn = 600,
                                     int interval = 5, const QString &userCode = QStringLiteral("BCDF-GHJK")) {
    return {{"device_code", deviceCode},
            {"user_code", userCode},
            {"verification_uri", "https://velmorvpn.example/device"},
            {"verification_uri_complete", "https://velmorvpn.example/device?user_code=" + userCode},
            {"expires_in", expiresIn},
            {"interval", interval}};
}

// Answers of one path from a script, the last one repeated; thread-safe (the server's threads).
class ScriptedAnswers {
public:
    // Needs at least one answer, since next() reads the front without checking. With the answers A
    // and B, the calls get A, B, B and so on.
    explicit ScriptedAnswers(std::vector<LoopbackResponse> answers) : answers_(answers.begin(), answers.end()) {}
    LoopbackResponse next() {
        std::lock_guard lock(mutex_);
        ++served_;
        if (answers_.size() > 1) {
            // Copied before pop_front() destroys the original.
            LoopbackResponse first = answers_.front();
            answers_.pop_front();
            return first;
        }
        return answers_.front();
    }
    int served() {
        std::lock_guard lock(mutex_);
        return served_;
    }

private:
    std::mutex mutex_;
    std::deque<LoopbackResponse> answers_;
    int served_ = 0;
};

// A signed-out environment session whose Api talks to a loopback server, in virtual time.
class DeviceFlowBackendTest : public VirtualTimeTest {
protected:
    void SetUp() override {
        // The environment is chosen before the session is fetched; settings and api are then built
        // on that same session.
        AppEnvironment::select(AppEnvironment::production());
        session = EnvironmentSession::current();
        settings = Settings::of(session);
        api = std::make_shared<Api>(session, QString::fromStdString(server.baseUrl()));
    }

    void TearDown() override {
        // Pending settings writes finish while the fake stores and the scheduler still exist.
        runToEnd(Settings::drainWrites(), kRealIo);
        VirtualTimeTest::TearDown();
    }

    // Paths must match exactly. The result holds copies in the server's order, and is empty if
    // nothing came.
    std::vector<RecordedRequest> requestsTo(const std::string &path) const {
        std::vector<RecordedRequest> found;
        for (const auto &request : server.requests()) {
            if (request.path == path) {
                found.push_back(request);
            }
        }
        return found;
    }

    // The stores and the server are declared before the session objects, so they outlive them on
    // destruction.
    FakePreferenceStore prefs;
    FakeSecureStore secure;
    LoopbackServer server;
    std::shared_ptr<EnvironmentSession> session;
    std::shared_ptr<Settings> settings;
    std::shared_ptr<Api> api;
};

} // namespace velmor::testing
