/*
 * Builds the objects of one environment session on demand and hands them to any widget below the
 * view the scope is attached to. A lookup walks up the parent widgets to an anchor object, takes
 * the scope from it and calls the matching accessor, which returns the kept object or makes it
 * through its factory. Accessors get what they depend on from each other, so asking for one object
 * makes its whole chain, and all of them share the same instances. Disposal closes what was made
 * in reverse and makes further accessor calls throw.
 */
#include "navigation/session_scope.h"

#include "api/core/api.h"
#include "api/core/api_client.h"
#include "blocs/auth/auth_cubit.h"
#include "blocs/settings/settings_cubit.h"
#include "blocs/theme/theme_cubit.h"
#include "blocs/wire_guard/wire_guard_cubit.h"
#include "config/environment_session.h"
#include "config/settings.h"
#include "core/viewmodels/auth_viewmodel.h"
#include "core/viewmodels/servers_viewmodel.h"
#include "core/viewmodels/vpn_viewmodel.h"
#include "runtime/async.h"

#include <QPointer>
#include <QWidget>

namespace velmor {

namespace {

// The anchor class declares no meta-object of its own, so findChild() tells it from other child
// objects by this name; no other direct child of a view may use it.
const QString kAnchorName = QStringLiteral("sessionScope");

// Ties a scope to a view: found by walking up from any widget inside it.
class ScopeAnchor final : public QObject {
public:
    // Being a child of the view, the anchor is deleted by Qt together with it.
    ScopeAnchor(SessionScope *scope, QWidget *view) : QObject(view), scope(scope) { setObjectName(kAnchorName); }
    // Not owned: the scope has to outlive every lookup made through the view.
    SessionScope *scope;
};

} // namespace

// The lambdas hold `session` by shared pointer, so it stays alive as long as the factories that
// captured it. Nothing is made here; each lambda runs when its accessor first needs the object.
SessionScope::Factories SessionScope::Factories::defaults(std::shared_ptr<EnvironmentSession> session) {
    Factories made;
    made.api = [session] { return std::make_shared<Api>(session); };
    made.settingsCubit = [] { return std::make_shared<SettingsCubit>(); };
    made.wireGuardCubit = [session](std::shared_ptr<Api> api) {
        return std::make_shared<WireGuardCubit>(
            WireGuardCubit::Dependencies{.settings = Settings::of(session), .api = std::move(api)});
    };
    made.authCubit = [](std::shared_ptr<Api> api, std::shared_ptr<WireGuardCubit> engine) {
        // With the engine given, sign-out tears its tunnel down first and a sign-in lets it go on.
        return std::make_shared<AuthCubit>(
            AuthCubit::Dependencies{.api = std::move(api), .wireGuardCubit = std::move(engine)});
    };
    made.themeCubit = [session] { return std::make_shared<ThemeCubit>(Settings::of(session)); };
    made.serversCubit = [](std::shared_ptr<Api> api, ServersCubit::RenewalStream renewals,
                           std::shared_ptr<WireGuardCubit> engine) {
        return std::make_shared<ServersCubit>(ServersCubit::Dependencies{
            .api = std::move(api), .sessionRenewals = std::move(renewals), .wireGuard = std::move(engine)});
    };
    made.authViewModel = [](std::shared_ptr<AuthCubit> auth) {
        return std::make_shared<AuthViewModel>(std::move(auth));
    };
    made.vpnViewModel = [](std::shared_ptr<WireGuardCubit> engine, std::shared_ptr<ServersCubit> servers) {
        return std::make_shared<VpnViewModel>(std::move(engine), std::move(servers));
    };
    made.serversViewModel = [](std::shared_ptr<ServersCubit> servers) {
        return std::make_shared<ServersViewModel>(std::move(servers));
    };
    return made;
}

SessionScope::Factories SessionScope::Factories::defaultsWith(std::shared_ptr<EnvironmentSession> session,
                                                              Factories overrides) {
    // Starts from a full set and replaces single entries, so an override left empty never ends up
    // as an empty function that would throw when called.
    Factories made = defaults(std::move(session));
    const auto take = [](auto &into, auto &from) {
        if (from) {
            into = std::move(from);
        }
    };
    take(made.api, overrides.api);
    take(made.settingsCubit, overrides.settingsCubit);
    take(made.wireGuardCubit, overrides.wireGuardCubit);
    take(made.authCubit, overrides.authCubit);
    take(made.themeCubit, overrides.themeCubit);
    take(made.serversCubit, overrides.serversCubit);
    take(made.authViewModel, overrides.authViewModel);
    take(made.vpnViewModel, overrides.vpnViewModel);
    take(made.serversViewModel, overrides.serversViewModel);
    return made;
}

// Only stores its inputs; a scope that is never asked for anything makes none of its objects.
SessionScope::SessionScope(std::shared_ptr<EnvironmentSession> session, Factories factories)
    : session_(std::move(session)),
      factories_(std::move(factories)) {}

SessionScope::~SessionScope() {
    dispose();
}

// Every accessor calls this first, so a disposed scope neither returns an old object nor makes a
// new one.
void SessionScope::requireOpen() const {
    if (disposed_) {
        throw runtime::StateError(QStringLiteral("This session view has been disposed."));
    }
}

std::shared_ptr<Api> SessionScope::api() {
    requireOpen();
    if (!api_) {
        api_ = factories_.api();
    }
    return api_;
}

std::shared_ptr<SettingsCubit> SessionScope::settingsCubit() {
    requireOpen();
    if (!settingsCubit_) {
        settingsCubit_ = factories_.settingsCubit();
    }
    return settingsCubit_;
}

std::shared_ptr<WireGuardCubit> SessionScope::wireGuardCubit() {
    requireOpen();
    if (!wireGuardCubit_) {
        // Goes through the accessor rather than the member, so the Api is made now if nothing
        // asked for it before, and is the same one the other objects get.
        auto madeApi = api();
        wireGuardCubit_ = factories_.wireGuardCubit(std::move(madeApi));
    }
    return wireGuardCubit_;
}

std::shared_ptr<AuthCubit> SessionScope::authCubit() {
    requireOpen();
    if (!authCubit_) {
        auto madeApi = api();
        // The engine takes its Api from the same scope, so both constructor arguments rest on one
        // client.
        auto engine = wireGuardCubit();
        authCubit_ = factories_.authCubit(std::move(madeApi), std::move(engine));
    }
    return authCubit_;
}

std::shared_ptr<ThemeCubit> SessionScope::themeCubit() {
    requireOpen();
    if (!themeCubit_) {
        themeCubit_ = factories_.themeCubit();
        // Stands inside the creation branch so that initialization is started once, not on each
        // lookup. Its outcome is not examined here, and the cubit is returned either way.
        runtime::spawn(themeCubit_->initialize(), QStringLiteral("ThemeCubit initialize"));
    }
    return themeCubit_;
}

std::shared_ptr<ServersCubit> SessionScope::serversCubit() {
    requireOpen();
    if (!serversCubit_) {
        auto madeApi = api();
        // Weak, so that the renewal stream does not keep the auth cubit alive once the scope has
        // let go of it. The temporary shared pointer may go at once because authCubit_ holds the
        // object.
        std::weak_ptr<AuthCubit> auth = authCubit();
        ServersCubit::RenewalStream renewals = [auth](std::function<void()> listener) {
            if (auto held = auth.lock()) {
                return held->onSessionRenewed(std::move(listener));
            }
            // With the auth cubit gone there is nothing to listen to, so the listener is dropped
            // and a default subscription returned.
            return runtime::Subscription();
        };
        auto engine = wireGuardCubit();
        serversCubit_ = factories_.serversCubit(std::move(madeApi), std::move(renewals), std::move(engine));
    }
    return serversCubit_;
}

std::shared_ptr<AuthViewModel> SessionScope::authViewModel() {
    requireOpen();
    if (!authViewModel_) {
        authViewModel_ = factories_.authViewModel(authCubit());
    }
    return authViewModel_;
}

std::shared_ptr<VpnViewModel> SessionScope::vpnViewModel() {
    requireOpen();
    if (!vpnViewModel_) {
        auto engine = wireGuardCubit();
        auto servers = serversCubit();
        // On a fresh scope this first call makes, in order, the Api, the engine, the auth cubit
        // and the servers cubit, and then the view model over them.
        vpnViewModel_ = factories_.vpnViewModel(std::move(engine), std::move(servers));
    }
    return vpnViewModel_;
}

std::shared_ptr<ServersViewModel> SessionScope::serversViewModel() {
    requireOpen();
    if (!serversViewModel_) {
        serversViewModel_ = factories_.serversViewModel(serversCubit());
    }
    return serversViewModel_;
}

void SessionScope::dispose() {
    if (disposed_) {
        return;
    }
    // Set before anything is closed, so a lookup made from within a close() throws instead of
    // creating an object during teardown, and a nested dispose() returns at once.
    disposed_ = true;
    // Innermost first, as the views that provide them go.
    const auto closeHolder = [](auto &holder) {
        if (holder) {
            // Closed explicitly because others may still share the pointer: resetting the holder
            // alone would then leave the object running. Holders that were never filled are
            // skipped.
            holder->close();
            holder.reset();
        }
    };
    closeHolder(serversViewModel_);
    closeHolder(vpnViewModel_);
    closeHolder(authViewModel_);
    closeHolder(serversCubit_);
    closeHolder(themeCubit_);
    closeHolder(authCubit_);
    closeHolder(wireGuardCubit_);
    closeHolder(settingsCubit_);
    // Goes last, since the engine, auth and servers cubits were made with it and must be closed
    // first. It has dispose() in place of close(), hence the separate branch.
    if (api_) {
        api_->dispose();
        api_.reset();
    }
}

// The raw new does not leak when `view` is set, as the view becomes the anchor's parent and
// deletes it.
void SessionScope::attachTo(QWidget *view) {
    new ScopeAnchor(this, view);
}

// Starts at `context` itself, so the view that carries the anchor finds its own scope, and with
// nested scopes the nearest wins. Parent links also lead out of a dialog to the widget that owns
// it. A null context gives null.
SessionScope *SessionScope::maybeOf(const QWidget *context) {
    for (const QWidget *at = context; at; at = at->parentWidget()) {
        // Direct children only: a deep search would also find anchors of views further down or in
        // a neighbouring branch, which are not above `context`.
        if (auto *anchor = at->findChild<ScopeAnchor *>(kAnchorName, Qt::FindDirectChildrenOnly)) {
            return anchor->scope;
        }
    }
    return nullptr;
}

// For callers that cannot go on without a scope; maybeOf() is the variant that reports its absence
// as null.
SessionScope &SessionScope::of(const QWidget *context) {
    if (SessionScope *scope = maybeOf(context)) {
        return *scope;
    }
    throw runtime::StateError(QStringLiteral("No session view above this view."));
}

// Each specialization forwards to one accessor, so a lookup may create the object and throws after
// disposal as well as when no scope is found. The primary template has no definition: a type
// without a specialization here compiles but does not link.
template<>
std::shared_ptr<Api> lookup<Api>(const QWidget *context) {
    return SessionScope::of(context).api();
}
template<>
std::shared_ptr<SettingsCubit> lookup<SettingsCubit>(const QWidget *context) {
    return SessionScope::of(context).settingsCubit();
}
template<>
std::shared_ptr<WireGuardCubit> lookup<WireGuardCubit>(const QWidget *context) {
    return SessionScope::of(context).wireGuardCubit();
}
template<>
std::shared_ptr<AuthCubit> lookup<AuthCubit>(const QWidget *context) {
    return SessionScope::of(context).authCubit();
}
template<>
std::shared_ptr<ThemeCubit> lookup<ThemeCubit>(const QWidget *context) {
    return SessionScope::of(context).themeCubit();
}
template<>
std::shared_ptr<ServersCubit> lookup<ServersCubit>(const QWidget *context) {
    return SessionScope::of(context).serversCubit();
}
template<>
std::shared_ptr<AuthViewModel> lookup<AuthViewModel>(const QWidget *context) {
    return SessionScope::of(context).authViewModel();
}
template<>
std::shared_ptr<VpnViewModel> lookup<VpnViewModel>(const QWidget *context) {
    return SessionScope::of(context).vpnViewModel();
}
// As a first lookup this also makes the servers cubit and everything that one needs.
template<>
std::shared_ptr<ServersViewModel> lookup<ServersViewModel>(const QWidget *context) {
    return SessionScope::of(context).serversViewModel();
}

} // namespace velmor
