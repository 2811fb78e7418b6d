// The product's session objects wired together by the scope: a sign-out tears a running tunnel
// down first, and a renewed session makes the server catalogue load again.

#include "navigation/session_scope.h"

#include "support/real_io.h"
#include "support/shell_fixture.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace velmor {
namespace {

using testing::kRealIo;
using testing::LoopbackResponse;
using testing::RecordedRequest;
using testing::runToEnd;

// The saved session, the login email and both server answers use this one address, so they all
// describe the same account.
const QString kEmail = QStringLiteral("ada@example.com");

LoopbackResponse jsonAnswer(int status, const QJsonObject &body) {
    return {status, QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), "application/json"};
}

class SessionWiringTest : public shell_testing::ShellTest {
protected:
    // Counts exact path matches in the requests recorded so far, so tests compare a count taken
    // before a step with one taken after it.
    std::size_t requestsTo(const std::string &path) const {
        const auto requests = backend.requests();
        return std::count_if(requests.begin(), requests.end(), [&](const auto &r) { return r.path == path; });
    }
};

// The steps depend on each other: the session is saved before the scope exists, the catalogue
// loads once to give a baseline, the account check then forces a renewal, and the sign-out comes
// last.
TEST_F(SessionWiringTest, SignOutTearsTheTunnelDownAndARenewalReloadsTheCatalogue) {
    const auto session = EnvironmentSession::current();
    const auto settings = Settings::of(session);
    SignInResponse signIn;
    signIn.accessToken = QStringLiteral("access-1");
    signIn.tokenType = QStringLiteral("Bearer");
    signIn.user = User{QStringLiteral("Ada"), QStringLiteral("Lovelace"), kEmail};
    signIn.authProvenance = AuthProvenance::password;
    signIn.refreshToken = QStringLiteral("refresh-1");
    runToEnd(settings->saveSignInData(signIn), kRealIo);
    runToEnd(settings->saveLoginEmail(kEmail), kRealIo);
    // The stored token is refused once; the renewal gives a new one.
    backend.on("/api/authentication/client/details", [](const RecordedRequest &r) {
        // Only the renewed token is accepted. A request with access-1 gets 401, which leads to the
        // refresh call, and one with access-2 gets 200.
        return jsonAnswer(r.header("Authorization").ends_with("access-2") ? 200 : 401, {{"email", kEmail}});
    });
    backend.on("/api/auth/refresh", [](const RecordedRequest &) {
        return jsonAnswer(200,
                          {{"access_token", "access-2"},
                           {"token_type", "Bearer"},
                           {"expires_at", "2026-01-01T01:00:00Z"},
                           {"user", QJsonObject{{"firstname", "Ada"}, {"lastname", "Lovelace"}, {"email", kEmail}}},
                           {"auth_provenance", "password"},
                           {"refresh_token", "refresh-2"}});
    });

    // The product's account state holder; the engine and the catalogue over the fakes.
    auto overrides = factories();
    // With the fixture's replacement cleared, defaultsWith fills in the real auth cubit and keeps
    // the other overrides.
    overrides.authCubit = nullptr;
    SessionScope scope(session, SessionScope::Factories::defaultsWith(session, std::move(overrides)));
    const auto servers = scope.serversCubit();
    runToEnd(servers->initialize(), kRealIo);
    // Taken before the account check, so a later rise in the count belongs to the renewal and not
    // to this first load.
    const auto listLoads = requestsTo("/api/authentication/locations-new");
    ASSERT_GE(listLoads, 1u);

    const auto auth = scope.authCubit();
    runToEnd(auth->initialize(), kRealIo);
    // The reload may come after initialize() has finished, so the test drives on until the request
    // count grows.
    ASSERT_TRUE(
        testing::driveUntil([&] { return requestsTo("/api/authentication/locations-new") > listLoads; }, kRealIo))
        << "the renewal did not reach the catalogue";
    // Exactly one renewal: a second would mean that the new token was refused or not used.
    EXPECT_EQ(requestsTo("/api/auth/refresh"), 1u);
    EXPECT_TRUE(auth->state().loggedIn);

    // A tunnel runs for this account when it signs out.
    tunnel.setStatus(wireguard_plugin::ConnectionStatus::connected);
    // Starting from zero lets the count of 1 below be credited to the sign-out.
    ASSERT_EQ(tunnel.configurationClears, 0);
    runToEnd(auth->logOut(), kRealIo);
    EXPECT_FALSE(auth->state().loggedIn);
    EXPECT_EQ(tunnel.current, wireguard_plugin::ConnectionStatus::disconnected) << "the tunnel outlived the sign-out";
    EXPECT_TRUE(tunnel.calls.contains(QStringLiteral("disconnect")));
    EXPECT_EQ(tunnel.configurationClears, 1) << "the sign-out did not tear the tunnel down";
    EXPECT_EQ(engineVpnService->removals.size(), 1u);
    // The sign-out also has to remove the stored token, or a later start could find the session
    // again.
    EXPECT_EQ(runToEnd(settings->getAccessToken(), kRealIo), std::nullopt);
    scope.dispose();
}

} // namespace
} // namespace velmor
