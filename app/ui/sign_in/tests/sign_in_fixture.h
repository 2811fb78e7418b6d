#pragma once

// The sign-in screens over the shell's fakes: a backend on loopback that answers the device
// flow as a test scripts it, the session's backend client, and a shown window.

#include "blocs/device_auth/desktop_social_auth.h"
#include "design/theme.h"
#include "support/real_io.h"
#include "support/shell_fixture.h"
#include "ui/common/kit_style.h"
#include "ui/common/text_block.h"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QVBoxLayout>

#include <atomic>

namespace velmor::sign_in_testing {

using testing::kRealIo;
using testing::LoopbackResponse;
using testing::RecordedRequest;

inline LoopbackResponse jsonAnswer(int status, const QJsonObject &body) {
    return {status, QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), "application/json"};
}

inline const std::string kCodePath = "/api/oauth/device/code";
inline const std::string kTokenPath = "/api/oauth/device/token";
inline const std::string kApprovalPath = "/api/v1/device-approvals";
inline const std::string kProfilePath = "/api/authentication/client/details";

class SignInFixture : public shell_testing::ShellTest {
public:
    using ShellTest::backend;
    using ShellTest::factories;
    SignInFixture() {
        design::setMotionEnabled(false);
        design::applyTheme(false);
        layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        window.resize(900, 700);
    }
    ~SignInFixture() override { QGuiApplication::setLayoutDirection(Qt::LeftToRight); }

    // The page the backend's code answer points at, on the build environment's host.
    static QString pageFor(const QString &userCode) {
        return QStringLiteral("https://%1/activate?user_code=%2").arg(DesktopSocialAuth::environmentHost(), userCode);
    }

    // The code answer: `userCode`, valid `expiresIn` seconds, polled every `interval`.
    void answerCode(const QString &userCode = QStringLiteral("BCDF-GHJK"), int expiresIn = 600, int interval = 5,
                    std::chrono::milliseconds delay = {}) {
        backend.on(kCodePath, [=](const RecordedRequest &) {
            LoopbackResponse answer = jsonAnswer(
                200,
                {{"device_code", QStringLiteral("device-") + userCode},
                 {"user_code", userCode},
                 {"verification_uri", QStringLiteral("https://%1/activate").arg(DesktopSocialAuth::environmentHost())},
                 {"verification_uri_complete", pageFor(userCode)},
                 {"expires_in", expiresIn},
                 {"interval", interval}});
            answer.delay = delay;
            return answer;
        });
    }
    // Every poll is refused with the protocol's `error` until approve() is called; the profile
    // of the approved account answers for the new token.
    void answerPolls(const QString &error = QStringLiteral("authorization_pending")) {
        pollError = error;
        backend.on(kTokenPath, [this](const RecordedRequest &) {
            if (approved.load()) {
                return jsonAnswer(200,
                                  {{"access_token", "device-token"}, {"token_type", "Bearer"}, {"expires_in", 3600}});
            }
            return jsonAnswer(400, {{"error", pollError}});
        });
        backend.on(kProfilePath, [](const RecordedRequest &) {
            return jsonAnswer(200, {{"email", "ada@example.com"}, {"firstname", "Ada"}, {"lastname", "Lovelace"}});
        });
    }
    void approve() { approved = true; }

    // The approved account has set the VPN profile up before on this computer, so the main
    // route stays after its sign-in (the flag belongs to the account, not to a session).
    void rememberProfileSetUp() {
        const auto settings = Settings::of(EnvironmentSession::current());
        SignInResponse earlier;
        earlier.accessToken = QStringLiteral("earlier");
        earlier.tokenType = QStringLiteral("Bearer");
        earlier.user = User{QStringLiteral("Ada"), QStringLiteral("Lovelace"), QStringLiteral("ada@example.com")};
        earlier.authProvenance = AuthProvenance::deviceFlow;
        testing::runToEnd(settings->saveSignInData(earlier), kRealIo);
        ASSERT_TRUE(testing::runToEnd(settings->setHasCompletedVpnProfileSetup(), kRealIo));
        testing::runToEnd(settings->clearSignInData(), kRealIo);
    }

    std::size_t requestsTo(const std::string &path) const {
        const auto all = backend.requests();
        return std::size_t(std::count_if(all.begin(), all.end(), [&](const auto &r) { return r.path == path; }));
    }

    std::shared_ptr<Api> makeApi() { return factories().api(); }

    template<typename W>
    W *show(W *content) {
        layout->addWidget(content);
        window.show();
        window.activateWindow();
        QApplication::setActiveWindow(&window);
        testing::flush();
        return content;
    }

    template<typename W = QWidget>
    W *find(const char *name) const {
        return window.findChild<W *>(QString::fromLatin1(name));
    }
    QString textOf(const char *name) const {
        auto *label = find<QLabel>(name);
        return label ? label->text() : QStringLiteral("<missing %1>").arg(QString::fromLatin1(name));
    }
    bool shown(const char *name) const {
        auto *w = find(name);
        return w && w->isVisibleTo(&window);
    }
    bool until(const std::function<bool()> &done) { return testing::driveUntil(done, kRealIo); }

    QWidget window;
    QVBoxLayout *layout;
    std::atomic<bool> approved{false};
    QString pollError;
};

} // namespace velmor::sign_in_testing
