// Puts the account state the program reads at start into the store of the session it runs in
// (the keychain of the session bus, the preferences under $HOME), through the client library's
// own Settings, so the program finds it as if a person had signed in before.
//
// Usage:
//   seed_account sign-in EMAIL PASSWORD [--profile-setup-done] [--revoke]
//       signs in against the backend and stores the sign-in; --profile-setup-done also sets the
//       account's VPN-profile flag; --revoke then ends that session on the backend, so the
//       stored sign-in is one the backend no longer accepts
//   seed_account sign-out      forgets the stored sign-in (the account's preferences stay)
//   seed_account show          prints what is stored: "signed-in EMAIL" or "signed-out", then
//                              "profile-setup-done true|false"
// Exits 0 on success, 1 when a step failed, 2 on wrong usage. Never prints a token.
#include "api/core/api_client.h"
#include "config/app_environment.h"
#include "config/settings.h"
#include "runtime/errors.h"
#include "testing/test_driver.h"

#include <QCoreApplication>
#include <QStringList>

#include <chrono>
#include <iostream>
#include <memory>

using namespace velmor;

namespace {

// Real time with a ceiling, so a stuck step fails the run instead of hanging it.
const testing::DriveOptions kReal{.autoAdvance = false, .realLimit = std::chrono::seconds(60)};

int usage() {
    std::cerr << "usage: seed_account sign-in EMAIL PASSWORD [--profile-setup-done] [--revoke]\n"
                 "       seed_account sign-out\n"
                 "       seed_account show\n";
    return 2;
}

template<typename T>
T run(runtime::Task<T> task) {
    return testing::runToEnd(std::move(task), kReal);
}

void signIn(Api &api, const QString &email, const QString &password, bool profileSetupDone, bool revoke) {
    const SignInResponse signIn = run(api.signIn(email, password));
    if (!signIn.accessToken || signIn.accessToken->isEmpty()) {
        throw runtime::StateError(QStringLiteral("the sign-in answer has no access token"));
    }
    run(api.settings()->saveSignInData(signIn));
    if (profileSetupDone && !run(api.settings()->setHasCompletedVpnProfileSetup())) {
        throw runtime::StateError(QStringLiteral("the store refused the VPN-profile flag"));
    }
    if (revoke) {
        run(api.revokeSession(*signIn.accessToken));
    }
    std::cout << "seeded " << email.toStdString() << (profileSetupDone ? " with the VPN profile set up" : "")
              << (revoke ? ", session ended on the backend" : "") << std::endl;
}

void show(Api &api) {
    const StoredSignIn stored = run(api.settings()->readStoredSignIn(std::chrono::seconds(5)));
    if (stored.read == StoredSignInRead::unknown) {
        throw runtime::StateError(QStringLiteral("the keychain did not answer"));
    }
    if (stored.signIn) {
        const auto email = stored.signIn->user ? stored.signIn->user->email : std::nullopt;
        std::cout << "signed-in " << email.value_or(QStringLiteral("-")).toStdString() << "\n";
    } else {
        std::cout << "signed-out\n";
    }
    // The account's flag; the settings bound the stored account when they read it.
    std::cout << "profile-setup-done " << (api.settings()->hasCompletedVpnProfileSetup() ? "true" : "false")
              << std::endl;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) {
        return usage();
    }
    const QString command = args[0];
    bool profileSetupDone = false;
    bool revoke = false;
    if (command == QLatin1String("sign-in")) {
        if (args.size() < 3) {
            return usage();
        }
        for (const QString &option : args.mid(3)) {
            if (option == QLatin1String("--profile-setup-done")) {
                profileSetupDone = true;
            } else if (option == QLatin1String("--revoke")) {
                revoke = true;
            } else {
                return usage();
            }
        }
    } else if ((command != QLatin1String("sign-out") && command != QLatin1String("show")) || args.size() != 1) {
        return usage();
    }

    int rc = 0;
    AppEnvironment::select(AppEnvironment::production());
    auto api = std::make_shared<Api>();
    try {
        // Binds the stored account first, as the program does at start: requests are stamped
        // with the bound account, and one stamped before the binding would be refused.
        run(api->settings()->getSignInData());
        if (command == QLatin1String("sign-in")) {
            signIn(*api, args[1], args[2], profileSetupDone, revoke);
        } else if (command == QLatin1String("sign-out")) {
            run(api->settings()->clearSignInData());
            std::cout << "signed out" << std::endl;
        } else {
            show(*api);
        }
        run(Settings::drainWrites());
    } catch (...) {
        std::cerr << "seed_account: " << runtime::describeException(std::current_exception()).toStdString() << "\n";
        rc = 1;
    }
    api->dispose();
    ApiClient::reset();
    testing::flush(kReal);
    return rc;
}
