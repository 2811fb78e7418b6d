#pragma once

#include "blocs/servers/servers_cubit.h"
#include "runtime/errors.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace velmor {

class Api;
class AuthCubit;
class AuthViewModel;
class EnvironmentSession;
class ServersViewModel;
class SettingsCubit;
class ThemeCubit;
class VpnViewModel;
class WireGuardCubit;

// The backend client and the state holders of one environment session, in their order: each is
// made the first time something looks it up, from those above it, and all that were made are
// disposed together, in the reverse order, once.
class SessionScope {
public:
    struct Factories {
        std::function<std::shared_ptr<Api>()> api;
        std::function<std::shared_ptr<SettingsCubit>()> settingsCubit;
        std::function<std::shared_ptr<WireGuardCubit>(std::shared_ptr<Api>)> wireGuardCubit;
        std::function<std::shared_ptr<AuthCubit>(std::shared_ptr<Api>, std::shared_ptr<WireGuardCubit>)> authCubit;
        std::function<std::shared_ptr<ThemeCubit>()> themeCubit;
        std::function<std::shared_ptr<ServersCubit>(std::shared_ptr<Api>, ServersCubit::RenewalStream,
                                                    std::shared_ptr<WireGuardCubit>)>
            serversCubit;
        std::function<std::shared_ptr<AuthViewModel>(std::shared_ptr<AuthCubit>)> authViewModel;
        std::function<std::shared_ptr<VpnViewModel>(std::shared_ptr<WireGuardCubit>, std::shared_ptr<ServersCubit>)>
            vpnViewModel;
        std::function<std::shared_ptr<ServersViewModel>(std::shared_ptr<ServersCubit>)> serversViewModel;

        // The product's: everything over the platform, for `session`.
        static Factories defaults(std::shared_ptr<EnvironmentSession> session);
        // `overrides` where they are set, the product's elsewhere.
        static Factories defaultsWith(std::shared_ptr<EnvironmentSession> session, Factories overrides);
    };

    SessionScope(std::shared_ptr<EnvironmentSession> session, Factories factories);
    ~SessionScope();
    SessionScope(const SessionScope &) = delete;
    SessionScope &operator=(const SessionScope &) = delete;

    const std::shared_ptr<EnvironmentSession> &session() const { return session_; }

    // Made on first use. After dispose() every lookup fails with runtime::StateError.
    std::shared_ptr<Api> api();
    std::shared_ptr<SettingsCubit> settingsCubit();
    std::shared_ptr<WireGuardCubit> wireGuardCubit();
    std::shared_ptr<AuthCubit> authCubit();
    std::shared_ptr<ThemeCubit> themeCubit();
    std::shared_ptr<ServersCubit> serversCubit();
    std::shared_ptr<AuthViewModel> authViewModel();
    std::shared_ptr<VpnViewModel> vpnViewModel();
    std::shared_ptr<ServersViewModel> serversViewModel();

    // Closes what was made (the Api is disposed), last declared first. Later calls do nothing.
    void dispose();
    bool isDisposed() const { return disposed_; }

    // Makes this the scope of `view` and everything inside it.
    void attachTo(QWidget *view);
    // The scope of the nearest view above `context` that has one; throws runtime::StateError
    // when there is none.
    static SessionScope &of(const QWidget *context);
    static SessionScope *maybeOf(const QWidget *context);

private:
    void requireOpen() const;

    std::shared_ptr<EnvironmentSession> session_;
    Factories factories_;
    bool disposed_ = false;
    std::shared_ptr<Api> api_;
    std::shared_ptr<SettingsCubit> settingsCubit_;
    std::shared_ptr<WireGuardCubit> wireGuardCubit_;
    std::shared_ptr<AuthCubit> authCubit_;
    std::shared_ptr<ThemeCubit> themeCubit_;
    std::shared_ptr<ServersCubit> serversCubit_;
    std::shared_ptr<AuthViewModel> authViewModel_;
    std::shared_ptr<VpnViewModel> vpnViewModel_;
    std::shared_ptr<ServersViewModel> serversViewModel_;
};

// The `.of` lookups of the session's objects for a view: the object of the scope above
// `context`; runtime::StateError when no scope is above it.
template<typename T>
std::shared_ptr<T> lookup(const QWidget *context);

template<>
std::shared_ptr<Api> lookup<Api>(const QWidget *context);
template<>
std::shared_ptr<SettingsCubit> lookup<SettingsCubit>(const QWidget *context);
template<>
std::shared_ptr<WireGuardCubit> lookup<WireGuardCubit>(const QWidget *context);
template<>
std::shared_ptr<AuthCubit> lookup<AuthCubit>(const QWidget *context);
template<>
std::shared_ptr<ThemeCubit> lookup<ThemeCubit>(const QWidget *context);
template<>
std::shared_ptr<ServersCubit> lookup<ServersCubit>(const QWidget *context);
template<>
std::shared_ptr<AuthViewModel> lookup<AuthViewModel>(const QWidget *context);
template<>
std::shared_ptr<VpnViewModel> lookup<VpnViewModel>(const QWidget *context);
template<>
std::shared_ptr<ServersViewModel> lookup<ServersViewModel>(const QWidget *context);

} // namespace velmor
