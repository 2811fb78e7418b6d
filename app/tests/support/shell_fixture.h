// The application shell over fakes: in-memory stores, the fake tunnel plug-in, a backend on
// loopback, virtual time, and session objects that record when they are closed.

#pragma once

#include "api/core/api.h"
#include "api/core/api_client.h"
#include "blocs/auth/auth_cubit.h"
#include "blocs/servers/servers_cubit.h"
#include "blocs/settings/settings_cubit.h"
#include "blocs/theme/theme_cubit.h"
#include "core/viewmodels/auth_viewmodel.h"
#include "core/viewmodels/servers_viewmodel.h"
#include "core/viewmodels/vpn_viewmodel.h"
#include "design/metrics.h"
#include "design/system_color_scheme.h"
#include "navigation/session_scope.h"
#include "support/no_fingerprint.h"
#include "support/wire_guard_fixture.h"
#include "testing/loopback_server.h"

#include <QCoreApplication>
#include <QEvent>

#include <memory>

namespace velmor::shell_testing {

using runtime::Task;

// A state holder or view model that notes its closing in a shared log.
template<typename Base>
class Recorded : public Base {
public:
    template<typename... Args>
    Recorded(std::shared_ptr<QStringList> log, QString name, Args &&...args)
        : Base(std::forward<Args>(args)...),
          log_(std::move(log)),
          name_(std::move(name)) {}
    void close() override {
        *log_ << name_;
        Base::close();
    }

private:
    std::shared_ptr<QStringList> log_;
    QString name_;
};

// The desktop's colour scheme, as the test sets it.
class FakeColorScheme final : public design::SystemColorScheme {
public:
    using SystemColorScheme::setPrefersDark;
};

// Holds the fakes and the factories that build session objects over them. Two logs let a test
// check order: made_ lists names as the factories run, closed lists them as the objects close. The
// fakes are members, so they exist before the constructor body and outlast the destructor body.
class ShellTest : public testing::VirtualTimeTest {
protected:
    ShellTest() {
        design::setMotionEnabled(false);
        ApiClient::reset();
        AppEnvironment::select(AppEnvironment::production());
        DeviceIdentityService::resetForTesting();
        // A fixed description replaces the machine's own, so what a test sees does not depend on
        // the host.
        DeviceIdentityService::describeDevice = []() -> Task<DeviceDescription> {
            co_return DeviceDescription{QStringLiteral("Test PC"), DeviceType::desktop, std::nullopt};
        };
        backend.respond("/api/authentication/locations-new", 200, "[]");
    }
    ~ShellTest() override {
        // In a destructor a virtual call cannot reach a derived fixture: this runs the TearDown
        // that ShellTest itself has.
        TearDown();
        // Both drains run while prefs and secure are still installed. Members are destroyed after
        // this body, and work left over could then reach the stores that were installed before
        // them.
        runToEnd(Settings::drainWrites(), testing::DriveOptions{.autoAdvance = false});
        runToEnd(WgKeyService::drainPending(), testing::DriveOptions{.autoAdvance = false});
        ServersCubit::clearPrefetch();
        ApiClient::reset();
        // The describer is static, so the test's lambda would otherwise stay in force for later
        // tests.
        DeviceIdentityService::describeDevice = savedDescriber;
        DeviceIdentityService::resetForTesting();
        EnvironmentSession::current()->retire();
    }

    // Session objects over the fakes, each noting its closing in `closed`.
    SessionScope::Factories factories() {
        // Each factory captures this, so none may be called once the fixture is gone. The copied
        // pointer to closed gives the recorded objects one common list and keeps it alive for
        // them.
        SessionScope::Factories made;
        const auto log = closed;
        made.api = [this, log] {
            made_ << QStringLiteral("Api");
            auto api = std::make_shared<Api>(EnvironmentSession::current(),
                                             QString::fromStdString(backend.baseUrl()) + QStringLiteral("/api"));
            // Held weakly, so the fixture does not prolong the Api's life. Api is not wrapped in
            // Recorded; an expired entry here is what shows that its owners let go.
            apis.push_back(api);
            return api;
        };
        made.settingsCubit = [this, log] {
            made_ << QStringLiteral("SettingsCubit");
            return std::make_shared<Recorded<SettingsCubit>>(log, QStringLiteral("SettingsCubit"));
        };
        made.wireGuardCubit = [this, log](std::shared_ptr<Api> api) {
            made_ << QStringLiteral("WireGuardCubit");
            // A new service for each engine: after a second call this member names the second
            // engine's service, no longer the first's.
            engineVpnService = std::make_shared<wire_guard_testing::FakeVpnService>();
            // Plain clients get an adapter without a handler, which answers 200 with an empty
            // body; the list of public IP services is empty and host lookups find nothing. The
            // egress base is the backend's root, without the /api that the Api factory adds.
            return std::make_shared<Recorded<WireGuardCubit>>(
                log, QStringLiteral("WireGuardCubit"),
                WireGuardCubit::Dependencies{
                    .settings = Settings::of(),
                    .vpnService = engineVpnService,
                    .api = std::move(api),
                    .plainHttpClients =
                        [] { return HttpClient::create({}, std::make_shared<testing::FakeHttpAdapter>()); },
                    .publicIpServices = QStringList{},
                    .egressBaseUrl = QString::fromStdString(backend.baseUrl()),
                    .hostLookup = [](QString) -> Task<QStringList> { co_return QStringList{}; },
                    .lifecycle = std::make_shared<wire_guard_testing::FakeLifecycle>(),
                    .notifications = std::make_shared<wire_guard_testing::FakeNotifications>(),
                    .captivePortalUrl = QStringLiteral("http://portal.test/generate_204"),
                    .connectivity = std::make_shared<wire_guard_testing::FakeConnectivity>(),
                });
        };
        made.authCubit = [this, log](std::shared_ptr<Api> api, std::shared_ptr<WireGuardCubit> engine) {
            made_ << QStringLiteral("AuthCubit");
            // Connectivity is reported as none and there is no fingerprint reader, so a biometric
            // check answers false at once.
            return std::make_shared<Recorded<AuthCubit>>(log, QStringLiteral("AuthCubit"),
                                                         AuthCubit::Dependencies{
                                                             .api = std::move(api),
                                                             .wireGuardCubit = std::move(engine),
                                                             .connectivity = [] { return ConnectivityState::none; },
                                                             .biometric = std::make_shared<testing::NoFingerprint>(),
                                                         });
        };
        made.themeCubit = [this, log] {
            made_ << QStringLiteral("ThemeCubit");
            return std::make_shared<Recorded<ThemeCubit>>(log, QStringLiteral("ThemeCubit"));
        };
        made.serversCubit = [this, log](std::shared_ptr<Api> api, ServersCubit::RenewalStream renewals,
                                        std::shared_ptr<WireGuardCubit> engine) {
            made_ << QStringLiteral("ServersCubit");
            // Gets a FakeVpnService of its own, separate from engineVpnService, so what a test
            // sets on that object is not set on this one.
            return std::make_shared<Recorded<ServersCubit>>(
                log, QStringLiteral("ServersCubit"),
                ServersCubit::Dependencies{.api = std::move(api),
                                           .sessionRenewals = std::move(renewals),
                                           .wireGuard = std::move(engine),
                                           .vpnService = std::make_shared<wire_guard_testing::FakeVpnService>()});
        };
        // The view model factories take cubits that exist already, so when the cubits come from
        // these factories too, their names stand earlier in made_.
        made.authViewModel = [this, log](std::shared_ptr<AuthCubit> auth) {
            made_ << QStringLiteral("AuthViewModel");
            return std::make_shared<Recorded<AuthViewModel>>(log, QStringLiteral("AuthViewModel"), std::move(auth));
        };
        made.vpnViewModel = [this, log](std::shared_ptr<WireGuardCubit> engine, std::shared_ptr<ServersCubit> servers) {
            made_ << QStringLiteral("VpnViewModel");
            return std::make_shared<Recorded<VpnViewModel>>(log, QStringLiteral("VpnViewModel"), std::move(engine),
                                                            std::move(servers));
        };
        made.serversViewModel = [this, log](std::shared_ptr<ServersCubit> servers) {
            made_ << QStringLiteral("ServersViewModel");
            return std::make_shared<Recorded<ServersViewModel>>(log, QStringLiteral("ServersViewModel"),
                                                                std::move(servers));
        };
        return made;
    }

    // Runs the widgets' deferred deletions.
    static void deleteLaterNow() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    // Both stores install themselves as the current instance when constructed and put the previous
    // one back when destroyed.
    testing::FakePreferenceStore prefs;
    testing::FakeSecureStore secure;
    wire_guard_testing::FakeTunnel tunnel;
    // Declared after tunnel because it is built from it: members are destroyed in reverse order,
    // so this goes while the tunnel still exists.
    wireguard_plugin::ScopedWireguardPluginPlatform installedTunnel{tunnel};
    testing::LoopbackServer backend;
    std::shared_ptr<QStringList> closed = std::make_shared<QStringList>();
    QStringList made_;
    std::vector<std::weak_ptr<Api>> apis;
    // The backend service of the engine made last.
    std::shared_ptr<wire_guard_testing::FakeVpnService> engineVpnService;
    // Read while the members are initialised, so it holds the describer that was in force before
    // the constructor body replaced it.
    DeviceIdentityService::Describer savedDescriber = DeviceIdentityService::describeDevice;
};

} // namespace velmor::shell_testing
