/*
 * Keeps the app's sign-in state: it restores a stored sign-in, runs the password, e-mail,
 * device-code and biometric sign-ins, renews expired sessions and signs out. These coroutines can
 * overlap, so an operation notes authGeneration_ and asks ownsAuth after a wait whether it may
 * still change state or storage. Sign-ins and sign-out raise that number, which ends older work
 * quietly; the auth revision in the settings does the same for stored data. A 401 goes through
 * reactToUnauthorized to refreshSession, and a rejected refresh ends in logOut.
 */
#include "blocs/auth/auth_cubit.h"

#include "api/core/api.h"
#include "api/core/api_client.h"
#include "blocs/auth/auth_cubit_biometric.h"
#include "blocs/servers/servers_cubit.h"
#include "blocs/wire_guard/wire_guard_cubit.h"
#include "ipc/control_client.h"
#include "l10n/message_code.h"
#include "runtime/errors.h"
#include "runtime/exception_name.h"
#include "runtime/reporting.h"
#include "services/device_identity_service.h"
#include "util/json_errors.h"
#include "util/log.h"
#include "wireguard_plugin_platform.h"

#include <QDateTime>
#include <QDebug>

#include <array>

namespace velmor {

using namespace std::chrono_literals;
using runtime::BreadcrumbLevel;
using runtime::Scheduler;
using runtime::StateError;
using runtime::Task;
using runtime::TimedString;

namespace {

// Compared word for word with the server's message on a 401 in onLoginPressed; with any other
// wording the user is told that the credentials are wrong.
const QString kVerifyEmailMessage = QStringLiteral("You must verify your email address before continuing");
// Sent as the device id when this machine's id cannot be had.
const QString kNoDeviceId = QStringLiteral("linux-device");
// Used when asking for the identity throws; an identity that is there but has an empty id gives
// kNoDeviceId instead.
const QString kUnknownDevice = QStringLiteral("unknown-device");

void print(const QString &line) {
    qDebug().noquote() << line;
}

void breadcrumb(const QString &category, BreadcrumbLevel level, const QString &message, QVariantMap data = {}) {
    runtime::reporter().addBreadcrumb({category, level, message, std::move(data)});
}

QString token(MessageCode code) {
    return messageToken(code);
}

QString typeNameOf(const std::exception_ptr &error) {
    return runtime::exceptionTypeName(error);
}

QString textOf(const std::exception_ptr &error) {
    return runtime::describeException(error);
}

// Rethrowing is how the type behind an exception_ptr is found out. An empty result means the
// failure was no answer of the API, such as a timeout, a network error or a failed save, and
// callers treat that case separately.
std::optional<ApiError> apiErrorOf(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const ApiError &apiError) {
        return apiError;
    } catch (...) {
    }
    return std::nullopt;
}

// Empty when the failure has nothing to do with the clock, so callers can chain their own text
// with value_or.
std::optional<QString> clockSkewToken(const std::exception_ptr &error) {
    if (const auto code = clockSkewCode(error)) {
        return token(*code);
    }
    return std::nullopt;
}

QString readName(StoredSignInRead read) {
    switch (read) {
    case StoredSignInRead::found:
        return QStringLiteral("found");
    case StoredSignInRead::none:
        return QStringLiteral("none");
    case StoredSignInRead::unknown:
        return QStringLiteral("unknown");
    }
    return QStringLiteral("unknown");
}

// Clears a busy flag on every way out of a coroutine.
class FlagReset {
public:
    // Create it only after the check that the flag was free: a refused second call would otherwise
    // clear the flag of the one still running. It holds a reference, so in a coroutine it is
    // declared after self, which is then destroyed later.
    explicit FlagReset(bool &flag) : flag_(flag) {}
    ~FlagReset() { flag_ = false; }
    FlagReset(const FlagReset &) = delete;
    FlagReset &operator=(const FlagReset &) = delete;

private:
    bool &flag_;
};

// Lets a plain lambda that must return a task do so when there is no engine.
Task<void> nothingToDo() {
    co_return;
}

// The engine's tunnel goes before the account. Without the service, or with one that will not
// serve this user at all, there is no tunnel of ours to carry it: neither stops the sign-out.
Task<void> resetEngine(std::weak_ptr<WireGuardCubit> engine) {
    // The locked pointer keeps the engine alive until its reset has finished.
    const auto held = engine.lock();
    if (!held) {
        co_return;
    }
    try {
        co_await held->resetForNewAccount();
    } catch (const runtime::PlatformError &error) {
        // Any other platform error goes on to logOut, which then stops before it clears stored
        // data.
        if (!wireguard_plugin::isNotImplemented(error) && !ipc::refusesThisUser(error)) {
            throw;
        }
    }
}

Task<std::optional<SessionRenewal>> noRenewal() {
    co_return SessionRenewal::unavailable;
}

} // namespace

AuthCubit::AuthCubit(Dependencies dependencies)
    : StateHolder(AuthCubitState::initial()),
      api_(std::move(dependencies.api)),
      wireGuardCubit_(std::move(dependencies.wireGuardCubit)),
      connectivity_(std::move(dependencies.connectivity)),
      resetForNewAccount_(std::move(dependencies.resetForNewAccount)),
      markSignedIn_(std::move(dependencies.markSignedIn)),
      desktopSocialAuth_(dependencies.desktopSocialAuth.value_or(DesktopSocialAuth())) {
    if (!connectivity_) {
        connectivity_ = [] { return ConnectivityService::instance().state(); };
    }
    biometric_ = std::make_shared<BiometricPrompt>(
        dependencies.biometric ? std::move(dependencies.biometric) : std::make_shared<FprintdBiometricAuthenticator>());
    // Without hooks of their own, sign-out tears the given engine's tunnel down before anything is
    // cleared, and a sign-in lets that engine go on.
    const std::weak_ptr<WireGuardCubit> engine = wireGuardCubit_;
    // The hooks are plain lambdas that hand the weak pointer to a coroutine as an argument, so the
    // running task does not depend on the lambda's captures.
    if (!resetForNewAccount_) {
        resetForNewAccount_ = [engine]() -> Task<void> { return resetEngine(engine); };
    }
    if (!markSignedIn_) {
        markSignedIn_ = [engine]() -> Task<void> {
            if (const auto held = engine.lock()) {
                return held->markSignedIn();
            }
            return nothingToDo();
        };
    }

    // The hooks and the error listener below hold a bare this and may be called after the cubit is
    // gone; each asks this guard before it touches a member.
    const runtime::LivenessGuard alive = liveness_.guard();
    if (wireGuardCubit_) {
        wireGuardCubit_->setSessionRenewalHook([this, alive]() -> Task<std::optional<SessionRenewal>> {
            // A dead cubit answers "unavailable" and not "rejected": it has learned nothing about
            // the session.
            if (!alive) {
                return noRenewal();
            }
            return renewForVpn();
        });
        wireGuardCubit_->setSessionEndedHook([this, alive] {
            if (alive) {
                signOutEndedSession();
            }
        });
    }

    try {
        errorStreamSubscription_ = api_->onError([this, alive](const ApiError &error) {
            if (alive) {
                onApiError(error.statusCode());
            }
        });
    } catch (...) {
        print(QStringLiteral("AuthCubit: failed to listen to error stream: ") + textOf(std::current_exception()));
        // The cubit goes on without the stream; then a 401 on an ordinary request starts no
        // renewal through onApiError.
        errorStreamSubscription_ = runtime::Subscription();
    }
}

AuthCubit::~AuthCubit() = default;

// Fetched from the API on first use and kept from then on.
const std::shared_ptr<Settings> &AuthCubit::settings() {
    if (!settings_) {
        settings_ = api_->settings();
    }
    return settings_;
}

int AuthCubit::authRevision() {
    return settings()->authRevision();
}

bool AuthCubit::sessionActive() {
    return settings()->owner()->isActive();
}

// Hides the base class's emit so that a closed cubit, or one whose settings owner is no longer
// active, drops new states. The result says whether the state was passed on.
bool AuthCubit::emit(AuthCubitState next) {
    if (isClosed() || !sessionActive()) {
        return false;
    }
    return StateHolder::emit(std::move(next));
}

// The test to make after a wait. Say a sign-in took number 5 and logOut then raised it to 6:
// ownsAuth(5) fails, and the sign-in stops without storing or showing more.
bool AuthCubit::ownsAuth(int generation) {
    return generation == authGeneration_ && sessionActive() && !isClosed();
}

// Stricter than ownsAuth: it also fails once the stored sign-in has been written or claimed since.
// Use it only up to an operation's own save, which moves the revision itself.
bool AuthCubit::ownsRevision(int generation, int revision) {
    return ownsAuth(generation) && settings()->authRevision() == revision;
}

// The error stream goes first, so no new 401 reaction starts while the rest is shut down.
void AuthCubit::close() {
    errorStreamSubscription_.cancel();
    // The reader is not kept waiting for an account session that has ended.
    biometric_->cancel();
    StateHolder::close();
    renewalListeners_->clear();
}

runtime::Subscription AuthCubit::onSessionRenewed(std::function<void()> listener) {
    if (isClosed()) {
        return {};
    }
    const auto id = nextRenewalListener_++;
    // Ids only count up, so a subscription cancelled late cannot remove a listener added after it.
    // The subscription holds the map weakly and may therefore outlive the cubit.
    renewalListeners_->emplace(id, std::move(listener));
    std::weak_ptr<std::map<std::uint64_t, std::function<void()>>> weak = renewalListeners_;
    return runtime::Subscription([weak, id] {
        if (auto listeners = weak.lock()) {
            listeners->erase(id);
        }
    });
}

void AuthCubit::notifySessionRenewed() {
    std::weak_ptr<std::map<std::uint64_t, std::function<void()>>> weak = renewalListeners_;
    // Posted instead of called directly, so listeners do not run in the middle of renewSession.
    Scheduler::instance().post([weak] {
        const auto listeners = weak.lock();
        if (!listeners) {
            return;
        }
        // A listener may add or cancel subscriptions while it runs, which would upset a loop over
        // the live map. The copy is walked instead; a listener cancelled by an earlier one is
        // skipped, and one added during the loop waits for the next renewal.
        const auto snapshot = *listeners;
        for (const auto &[id, listener] : snapshot) {
            if (!listeners->contains(id)) {
                continue;
            }
            try {
                listener();
            } catch (...) {
                // Caught one by one, so a listener that throws does not keep the rest from hearing
                // of the renewal.
                runtime::reportUnhandled(std::current_exception(), QStringLiteral("session renewal listener"));
            }
        }
    });
}

// --- Start-up ------------------------------------------------------------------------------------

Task<bool> AuthCubit::hasStoredSession() {
    // Keeps the cubit alive across the waits, as the coroutine itself holds only a bare this. The
    // other coroutines that use members begin the same way.
    auto self = shared_from_this();
    std::optional<QString> accessToken;
    try {
        accessToken = co_await settings()->getAccessToken();
    } catch (const StateError &) {
        co_return false;
    }
    // The flags are read after the wait, so they describe the moment of the answer. False can also
    // mean that a start-up validation or a sign-in is running, not just that no token is stored;
    // callers use this to leave those operations alone.
    const bool stored = !isClosed() && accessToken && !accessToken->isEmpty() && !validatingSession_ && !signInBusy_;
    co_return stored;
}

// Whatever happens on the way, the last state emitted has initialized set, so a failed restore
// does not leave the app waiting. A stored token is checked with the backend for at most
// kValidationLimit.
Task<void> AuthCubit::initialize() {
    auto self = shared_from_this();
    initializing_ = true;
    try {
        const StoredSignIn stored = co_await restoreStoredSignIn();
        const std::optional<SignInResponse> response = stored.signIn;
        // Comes before the validation, so that a pending e-mail confirmation is already in the
        // state when loggedIn turns true.
        co_await loadEmailToConfirm(response);
        if (response && response->accessToken && !response->accessToken->isEmpty()) {
            // Noted before the validation starts, so that the timeout branch can tell whether
            // anything changed while it ran.
            const int generation = authGeneration_;
            const int revision = settings()->authRevision();
            bool timedOut = false;
            try {
                co_await runtime::withTimeout(checkIfSignedIn(*response), kValidationLimit);
            } catch (const runtime::TimeoutError &) {
                timedOut = true;
            }
            if (timedOut) {
                // The validation goes on and may still sign the user out later.
                print(QStringLiteral("AuthCubit: _checkIfSignedIn timed out after 3s"));
                // The validation may have signed the user out, or renewed the session, just before
                // the limit struck; the stored answer must not be put over that.
                if (ownsRevision(generation, revision)) {
                    emit(state().copyWith({.signInResponse = *response, .loggedIn = true}));
                }
            }
        } else {
            // Also reached when the store could not be read. Only the state says signed out here;
            // nothing stored is cleared.
            emit(state().copyWith({.loggedIn = false, .clearSignInResponse = true}));
        }
    } catch (...) {
        print(QStringLiteral("AuthCubit: initialize error: ") + textOf(std::current_exception()));
    }
    initializing_ = false;
    emit(state().copyWith({.initialized = true}));
}

Task<StoredSignIn> AuthCubit::restoreStoredSignIn() {
    auto self = shared_from_this();
    // Each try gets twice the time of the one before, 1 + 2 + 4 + 8 = 15 s in all if every read
    // uses up its limit. Only "unknown" is tried again: "found" and "none" are both definite
    // answers.
    static constexpr std::array<std::chrono::milliseconds, 4> kReadLimits{1s, 2s, 4s, 8s};
    StoredSignIn last = StoredSignIn::unknown();
    for (const auto limit : kReadLimits) {
        // Measured on the monotonic clock, which a change of the system time during start-up does
        // not disturb.
        const auto started = Scheduler::instance().monotonic();
        last = co_await settings()->readStoredSignIn(limit);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Scheduler::instance().monotonic() - started);
        print(QStringLiteral("AuthCubit: stored sign-in read %1 in %2 ms").arg(readName(last.read)).arg(took.count()));
        if (last.read != StoredSignInRead::unknown) {
            co_return last;
        }
    }
    // Signed out for now; the stored data stays for the next start.
    breadcrumb(QStringLiteral("auth"), BreadcrumbLevel::warning,
               QStringLiteral("Stored sign-in unreadable at start-up"));
    co_return last;
}

// The store keeps only a flag that a confirmation is pending, not the address. The address comes
// from the stored user, or else from the remembered login e-mail. A failure here is logged and
// does not stop the start-up.
Task<void> AuthCubit::loadEmailToConfirm(std::optional<SignInResponse> stored) {
    auto self = shared_from_this();
    const int generation = authGeneration_;
    try {
        if (!settings()->getEmailConfirmationPending()) {
            co_return;
        }
        std::optional<QString> address;
        if (stored && stored->user) {
            address = stored->user->email;
        }
        if (!address) {
            address = co_await settings()->getLoginEmail();
        }
        if (address && !address->isEmpty() && ownsAuth(generation)) {
            emit(state().copyWith({.emailToConfirm = *address}));
        }
    } catch (...) {
        print(QStringLiteral("AuthCubit: email confirmation flag unreadable: ") + typeNameOf(std::current_exception()));
    }
}

// Only a 401 can end in a sign-out here. Being offline, a timeout or any other server status
// leaves the user signed in with the stored credentials. It starts no operation of its own, so a
// sign-in or sign-out that begins meanwhile takes over.
Task<void> AuthCubit::checkIfSignedIn(SignInResponse stored) {
    auto self = shared_from_this();
    const int generation = authGeneration_;
    // Both builders are given the state at the moment of emitting, so what others changed during
    // the waits is kept.
    const auto signedIn = [&stored](const AuthCubitState &current) {
        return current.copyWith({.signInResponse = stored, .loggedIn = true});
    };
    const auto signedOut = [](const AuthCubitState &current) {
        return current.copyWith({.loggedIn = false, .clearSignInResponse = true, .clearClientDetails = true});
    };

    if (connectivity_() == ConnectivityState::none) {
        print(QStringLiteral("AuthCubit: offline — skipping token validation, trusting stored credentials"));
        emit(signedIn(state()));
        co_return;
    }

    // While set, the 401 reaction and the auth interceptor leave this request's answer alone.
    validatingSession_ = true;
    settings()->setValidatingSession(true);
    // Resets both flags on each way out of the coroutine. They therefore stay set during the
    // refresh and the clearing below, not just during the first request, and hasStoredSession
    // answers false for that time.
    struct ValidationEnd {
        AuthCubit *cubit;
        ~ValidationEnd() {
            cubit->validatingSession_ = false;
            cubit->settings()->setValidatingSession(false);
        }
    } validationEnd{this};

    // Kept for after the handler: C++ allows no co_await inside a catch block, and the refresh
    // needs one. The same pattern appears in the other operations.
    std::exception_ptr failure;
    try {
        co_await api_->getClientDetails();
        if (!ownsAuth(generation)) {
            co_return;
        }
        emit(signedIn(state()));
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!ownsAuth(generation)) {
        // Whoever took over also sets the state, so nothing is emitted here.
        co_return;
    }

    const auto apiError = apiErrorOf(failure);
    // A failure without an HTTP status says nothing about the token.
    if (!apiError) {
        print(QStringLiteral("AuthCubit: validation failed (network/timeout: %1), assuming logged in")
                  .arg(textOf(failure)));
        emit(signedIn(state()));
        co_return;
    }
    if (apiError->statusCode() != 401) {
        breadcrumb(QStringLiteral("auth.token"), BreadcrumbLevel::info,
                   QStringLiteral("Token validation server error, assuming valid"),
                   {{QStringLiteral("statusCode"), apiError->statusCode()}});
        print(QStringLiteral("AuthCubit: server error during validation (%1), assuming logged in")
                  .arg(apiError->statusCode()));
        emit(signedIn(state()));
        co_return;
    }

    breadcrumb(QStringLiteral("auth.token"), BreadcrumbLevel::info,
               QStringLiteral("Token expired, attempting session refresh"));
    print(QStringLiteral("AuthCubit: token expired (401), attempting session refresh"));
    if (stored.authProvenance != AuthProvenance::password) {
        // Only password sessions carry a refresh token: the others must sign in again.
        print(QStringLiteral("AuthCubit: %1 token expired; interactive sign-in is required")
                  .arg(authProvenanceName(stored.authProvenance)));
        co_await settings()->clearSignInData();
        if (!ownsAuth(generation)) {
            co_return;
        }
        // Clearing the sign-in raises the revision, so the number is read again for this second
        // step.
        co_await settings()->clearLoginCredentials(settings()->authRevision());
        if (!ownsAuth(generation)) {
            co_return;
        }
        emit(signedOut(state()));
        co_return;
    }

    const SessionRefresh outcome = co_await refreshSession();
    if (!ownsAuth(generation)) {
        co_return;
    }
    switch (outcome) {
    case SessionRefresh::renewed:
        // renewSession has already emitted the new sign-in; emitting the stored one here would
        // bring the expired token back into the state.
        break;
    case SessionRefresh::unavailable:
        // No verdict on the session, so the user stays signed in; a later 401 can start another
        // refresh.
        emit(signedIn(state()));
        break;
    case SessionRefresh::rejected:
        // The remembered login e-mail stays, for the next sign-in.
        print(QStringLiteral("AuthCubit: falling back to login screen"));
        co_await settings()->clearSignInData();
        if (!ownsAuth(generation)) {
            co_return;
        }
        emit(signedOut(state()));
        break;
    }
}

// Sets the address to confirm, or clears it when none is given. The state changes first, and a
// save that is refused or throws is only logged, so callers go on either way. An unchanged address
// emits nothing, but the flag is still written.
Task<void> AuthCubit::setEmailToConfirm(std::optional<QString> email) {
    auto self = shared_from_this();
    if (email != state().emailToConfirm) {
        emit(email ? state().copyWith({.emailToConfirm = *email}) : state().copyWith({.clearEmailToConfirm = true}));
    }
    try {
        const bool stored = email ? co_await settings()->saveEmailConfirmationPending()
                                  : co_await settings()->clearEmailConfirmationPending();
        if (!stored) {
            print(QStringLiteral("AuthCubit: email confirmation flag not saved: refused by the store"));
        }
    } catch (...) {
        print(QStringLiteral("AuthCubit: email confirmation flag not saved: ") + typeNameOf(std::current_exception()));
    }
}

// Takes over a session that the backend has just issued. Everything is stored before loggedIn is
// shown, with an ownership check after each wait; false means that another operation took over,
// and then no signed-in state was emitted.
Task<bool> AuthCubit::commitIssuedSession(SignInResponse signIn, QString breadcrumbText, QString email, int generation,
                                          bool newAccount) {
    auto self = shared_from_this();
    co_await settings()->saveSignInData(signIn);
    if (!ownsAuth(generation)) {
        co_return false;
    }
    co_await settings()->saveLoginEmail(email);
    if (!ownsAuth(generation)) {
        co_return false;
    }
    // A new account has its address still to confirm; an existing one has just signed in, which
    // settles any confirmation left pending. It comes before loggedIn so that both appear in the
    // right order.
    co_await setEmailToConfirm(newAccount ? std::optional<QString>(email) : std::nullopt);
    if (!ownsAuth(generation)) {
        co_return false;
    }
    ServersCubit::startPrefetch(api_);
    // Started in the background: a slow or failing profile request does not hold up the sign-in or
    // undo it.
    runtime::spawn(refreshUserDetails(), QStringLiteral("AuthCubit profile load"));
    breadcrumb(QStringLiteral("auth"), BreadcrumbLevel::info, breadcrumbText);
    // The empty error removes the message of an earlier failed attempt.
    emit(state().copyWith({.signInResponse = signIn, .loggedIn = true, .signInError = TimedString(QString())}));
    runtime::spawn(markSignedIn_(), QStringLiteral("AuthCubit signed-in notice"));
    co_return true;
}

// One load at a time: a second call returns at once and does not wait for the first. It notes the
// operation number without raising it, so loading the profile does not disturb a sign-in or
// renewal.
Task<void> AuthCubit::refreshUserDetails() {
    auto self = shared_from_this();
    if (profileRefreshRunning_) {
        co_return;
    }
    profileRefreshRunning_ = true;
    FlagReset running(profileRefreshRunning_);
    const int generation = authGeneration_;
    emit(state().copyWith({.profileDataLoading = true, .profileDataError = TimedString(QString())}));

    std::exception_ptr failure;
    try {
        const ClientDetailsResponse details = co_await api_->getClientDetails();
        // The answer belongs to the earlier account once someone else has signed in or out, and is
        // dropped.
        if (!ownsAuth(generation)) {
            co_return;
        }
        emit(state().copyWith({.clientDetails = details, .profileDataLoading = false}));
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!ownsAuth(generation)) {
        co_return;
    }
    if (const auto apiError = apiErrorOf(failure)) {
        breadcrumb(QStringLiteral("auth.profile"), BreadcrumbLevel::warning,
                   QStringLiteral("refreshUserDetails ApiError: ") + apiError->toString(),
                   {{QStringLiteral("statusCode"), apiError->statusCode()}});
        emit(state().copyWith({.profileDataLoading = false, .profileDataError = TimedString(apiError->userMessage())}));
        // A failed profile load touches only the profile fields; loggedIn stays as it was.
        co_return;
    }
    const QString text = textOf(failure);
    breadcrumb(QStringLiteral("auth.profile"), BreadcrumbLevel::warning,
               QStringLiteral("refreshUserDetails error: ") + text);
    log::l(QStringLiteral("refreshUserDetails"), QStringLiteral("error"), text);
    emit(state().copyWith({.profileDataLoading = false, .profileDataError = TimedString(text)}));
}

// --- Device-code and browser-based social sign-in ----------------------------------------------

bool AuthCubit::supportsSocialProvider(NativeSocialProvider) const {
    // The answer is the same for each provider, as they all go through the one desktop flow.
    return desktopSocialAuth_.isAvailable();
}

bool AuthCubit::supportsSocialSignup(NativeSocialProvider provider) const {
    // Signing up can be ruled out for single providers during the session while signing in stays
    // possible.
    return supportsSocialProvider(provider) && !state().socialSignupUnavailable.contains(provider);
}

// Turns an approved device-flow token into a signed-in state. It reports failure by throwing a
// DeviceFlowSignInException with a message code, not through signInError. The refusals at the top
// come before the first wait and before authGeneration_ is raised, so a token turned away disturbs
// nothing that is running.
Task<void> AuthCubit::onDeviceFlowApproved(DeviceFlowToken token, int expectedRevision,
                                           std::optional<NativeSocialIntent> desktopSocialIntent) {
    auto self = shared_from_this();
    if (isClosed() || !sessionActive()) {
        throw DeviceFlowSignInException(MessageCode::tvSignInEnded);
    }
    // Someone signed in meanwhile, or signed out and in again: this token is not wanted.
    if (state().loggedIn || settings()->authRevision() != expectedRevision) {
        throw DeviceFlowSignInException(MessageCode::tvSignInChanged);
    }
    if (signInBusy_) {
        throw DeviceFlowSignInException(MessageCode::tvSignInBusy);
    }
    signInBusy_ = true;
    FlagReset busy(signInBusy_);
    const int generation = ++authGeneration_;
    const QString kind =
        desktopSocialIntent ? QStringLiteral("Desktop social sign-in") : QStringLiteral("TV code sign-in");

    std::optional<QString> expiresAt;
    if (token.expiresIn) {
        // The lifetime is relative, so it is turned into a fixed UTC time on arrival: one hour
        // adds 3,600,000 ms to the current wall time. Without a lifetime, no expiry is stored.
        const qint64 until = Scheduler::instance().nowMs() + std::chrono::milliseconds(*token.expiresIn).count();
        expiresAt = QDateTime::fromMSecsSinceEpoch(until, Qt::UTC).toString(Qt::ISODateWithMs);
    }

    std::exception_ptr failure;
    try {
        // The error for a profile without an e-mail is passed in ready-made, so the shared commit
        // code need not know which flow it serves.
        const std::optional<TokenSession> committed = co_await commitTokenSession(
            token.accessToken, expectedRevision, generation, expiresAt,
            std::make_exception_ptr(DeviceFlowSignInException(MessageCode::authProfileIncomplete)),
            AuthProvenance::deviceFlow, token.tokenType);
        // Empty means that another operation took over, not that something failed.
        if (!committed) {
            throw DeviceFlowSignInException(MessageCode::tvSignInChanged);
        }
        QVariantMap data;
        if (desktopSocialIntent) {
            data.insert(QStringLiteral("intent"), nativeSocialIntentName(*desktopSocialIntent));
        }
        breadcrumb(QStringLiteral("auth"), BreadcrumbLevel::info, kind + QStringLiteral(" successful"), data);
        // The profile was fetched during the commit and goes into the same state, so no separate
        // profile load is started here.
        emit(state().copyWith({.signInResponse = committed->signIn,
                               .clientDetails = committed->profile,
                               .loggedIn = true,
                               .signInError = TimedString(QString())}));
        runtime::spawn(markSignedIn_(), QStringLiteral("AuthCubit signed-in notice"));
        co_return;
    } catch (const DeviceFlowSignInException &) {
        // It already carries its own message code, which the general handling below would replace.
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!ownsAuth(generation)) {
        // Once superseded, the change of account is what the caller is told, not the error that
        // happened to follow from it.
        throw DeviceFlowSignInException(MessageCode::tvSignInChanged);
    }
    breadcrumb(QStringLiteral("auth"), BreadcrumbLevel::warning, kind + QStringLiteral(" failed"),
               {{QStringLiteral("errorType"), typeNameOf(failure)}});
    // A wrong system clock gets its own message, as the user can put that right; other causes
    // share the general one.
    throw DeviceFlowSignInException(clockSkewCode(failure).value_or(MessageCode::authSignInNotFinished));
}

// Returns nothing when another operation took over, and throws when a step failed, so callers can
// tell the two apart.
Task<std::optional<AuthCubit::TokenSession>>
AuthCubit::commitTokenSession(QString accessToken, int revision, int generation, std::optional<QString> expiresAt,
                              std::exception_ptr incompleteError, AuthProvenance provenance, QString tokenType) {
    auto self = shared_from_this();
    // The profile first, with the new token as a one-off bearer: nothing is stored before it.
    const ClientDetailsResponse profile = co_await api_->getClientDetailsWithAccessToken(accessToken);
    if (!ownsAuth(generation)) {
        co_return std::nullopt;
    }
    // Trimmed first, so an address of blanks counts as missing too.
    const QString email = profile.value(QStringLiteral("email")).value_or(QString()).trimmed();
    if (email.isEmpty()) {
        std::rethrow_exception(incompleteError);
    }
    SignInResponse signIn;
    signIn.accessToken = accessToken;
    signIn.tokenType = tokenType;
    signIn.expiresAt = expiresAt;
    signIn.user = User{profile.value(QStringLiteral("firstname")), profile.value(QStringLiteral("lastname")), email};
    signIn.authProvenance = provenance;
    // The caller's revision goes along, tying the save to the stored state the flow started from.
    co_await settings()->saveSignInData(signIn, true, revision);
    if (!ownsAuth(generation)) {
        co_return std::nullopt;
    }
    co_await setEmailToConfirm(std::nullopt);
    if (!ownsAuth(generation)) {
        co_return std::nullopt;
    }
    ServersCubit::startPrefetch(api_);
    co_return TokenSession{signIn, profile};
}

// --- Renewal ------------------------------------------------------------------------------------

Task<std::optional<SessionRenewal>> AuthCubit::renewForVpn() {
    auto self = shared_from_this();
    try {
        // Without a usable stored session, or while a sign-in or the start-up validation runs, the
        // engine is told "unavailable". "Rejected" is kept for a refresh that really ended that
        // way.
        if (!co_await hasStoredSession()) {
            co_return SessionRenewal::unavailable;
        }
        switch (co_await refreshSession()) {
        case SessionRefresh::renewed:
            co_return SessionRenewal::renewed;
        case SessionRefresh::rejected:
            co_return SessionRenewal::rejected;
        case SessionRefresh::unavailable:
            break;
        }
    } catch (...) {
        // An exception counts as "unavailable" too, so a local fault does not look like an ended
        // session.
        print(QStringLiteral("AuthCubit: renewal for the VPN failed: ") + typeNameOf(std::current_exception()));
    }
    co_return SessionRenewal::unavailable;
}

// Only a 401 matters here. The listener cannot wait, so the reaction runs as a task of its own.
void AuthCubit::onApiError(int statusCode) {
    if (statusCode != 401 || isClosed()) {
        return;
    }
    runtime::spawn(reactToUnauthorized(), QStringLiteral("AuthCubit 401 reaction"));
}

Task<void> AuthCubit::reactToUnauthorized() {
    auto self = shared_from_this();
    // Sign-ins and the start-up validation answer their own 401s.
    if (!co_await hasStoredSession()) {
        co_return;
    }
    // Read after the wait, so it belongs to the session just found to be stored.
    const int generation = authGeneration_;
    const SessionRefresh outcome = co_await refreshSession();
    // A sign-in or sign-out during the refresh makes its verdict out of date; then nobody is
    // signed out.
    if (outcome == SessionRefresh::rejected && ownsAuth(generation)) {
        co_await runSignOutEndedSession();
    }
}

// Several requests often fail with 401 at once, so callers that arrive while a refresh runs share
// its result and the refresh token is sent once. Calls soon after a successful refresh are
// answered without a request.
Task<AuthCubit::SessionRefresh> AuthCubit::refreshSession() {
    auto self = shared_from_this();
    if (refreshInFlight_) {
        // A copy, because runRenewal empties refreshInFlight_ before those waiting go on.
        const runtime::Future<SessionRefresh> running = *refreshInFlight_;
        co_return co_await running;
    }
    // The revision must match as well as the time: a new sign-in moves it and is then not held
    // back by the quiet period of the session before.
    if (lastRenewalRevision_ && *lastRenewalRevision_ == settings()->authRevision() && lastRenewalAt_ &&
        Scheduler::instance().monotonic() - *lastRenewalAt_ < kRenewalQuietPeriod) {
        // Renewed moments ago for this very sign-in: another refresh would not help.
        co_return SessionRefresh::unavailable;
    }
    const int id = ++refreshId_;
    const runtime::Future<SessionRefresh> running = runtime::toFuture(runRenewal(id));
    // A renewal that never had to wait is already finished here and has emptied refreshInFlight_.
    // Storing it now would hand its old result to every later caller.
    if (!running.isDone()) {
        refreshInFlight_ = running;
    }
    co_return co_await running;
}

// Wraps the renewal so that those sharing the future get a result and not an exception; an
// unexpected failure counts as "unavailable".
Task<AuthCubit::SessionRefresh> AuthCubit::runRenewal(int id) {
    auto self = shared_from_this();
    SessionRefresh outcome = SessionRefresh::unavailable;
    try {
        outcome = co_await renewSession();
    } catch (...) {
        print(QStringLiteral("AuthCubit: session renewal failed: ") + typeNameOf(std::current_exception()));
    }
    // Only the latest run empties the slot, so an older one cannot remove the future of its
    // successor.
    if (refreshId_ == id) {
        refreshInFlight_.reset();
    }
    co_return outcome;
}

// "Rejected" means that the user has to sign in again, and callers sign out on it; "unavailable"
// means that nothing certain was learned. In doubt, and whenever the session changed during a
// wait, the answer is therefore "unavailable".
Task<AuthCubit::SessionRefresh> AuthCubit::renewSession() {
    auto self = shared_from_this();
    const int generation = authGeneration_;
    const int revision = settings()->authRevision();

    std::optional<QString> refreshToken;
    try {
        const std::optional<SignInResponse> stored = co_await settings()->getSignInData();
        if (!stored) {
            co_return SessionRefresh::unavailable;
        }
        if (stored->authProvenance != AuthProvenance::password) {
            // A session from another kind of sign-in cannot be renewed, but that verdict counts
            // only if the same session is still the current one.
            co_return ownsRevision(generation, revision) ? SessionRefresh::rejected : SessionRefresh::unavailable;
        }
        const QString email = stored->user ? stored->user->email.value_or(QString()) : QString();
        refreshToken = co_await settings()->getRefreshToken(email);
    } catch (...) {
        print(QStringLiteral("AuthCubit: refresh token unreadable: ") + typeNameOf(std::current_exception()));
        co_return SessionRefresh::unavailable;
    }
    if (!ownsRevision(generation, revision)) {
        co_return SessionRefresh::unavailable;
    }
    if (!refreshToken) {
        print(QStringLiteral("AuthCubit: no refresh token; sign-in is required"));
        // The store was read without an error and holds no token, so trying again cannot help.
        co_return SessionRefresh::rejected;
    }

    // At most two attempts. A 503 on the first leads to a pause and a second try, and another
    // failure then gives "unavailable"; a 401 ends the loop at once as "rejected".
    for (int attempt = 1;; ++attempt) {
        std::exception_ptr failure;
        try {
            const SignInResponse renewed = co_await api_->refreshSession(*refreshToken);
            if (!ownsRevision(generation, revision)) {
                co_return SessionRefresh::unavailable;
            }
            // Stored before it is shown: the state does not carry a renewed session that could not
            // be saved.
            if (!co_await persistRenewal(renewed, revision, generation)) {
                co_return SessionRefresh::unavailable;
            }
            // Read after the save, which has moved the revision; this is the number that
            // refreshSession compares for the quiet period.
            lastRenewalRevision_ = settings()->authRevision();
            lastRenewalAt_ = Scheduler::instance().monotonic();
            co_await setEmailToConfirm(std::nullopt);
            // ownsRevision with the number noted at the start would fail from here on, because
            // this renewal's own save has changed the revision.
            if (!ownsAuth(generation)) {
                co_return SessionRefresh::unavailable;
            }
            breadcrumb(QStringLiteral("auth.token"), BreadcrumbLevel::info,
                       QStringLiteral("Session refresh successful"));
            emit(state().copyWith({.signInResponse = renewed, .loggedIn = true}));
            notifySessionRenewed();
            co_return SessionRefresh::renewed;
        } catch (const StateError &) {
            // Not worth another attempt: a StateError is taken as a sign that this renewal may no
            // longer write.
            co_return SessionRefresh::unavailable;
        } catch (...) {
            failure = std::current_exception();
        }

        const auto apiError = apiErrorOf(failure);
        const bool refused = apiError && apiError->statusCode() == 401;
        QVariantMap data{{QStringLiteral("errorType"), typeNameOf(failure)}, {QStringLiteral("attempt"), attempt}};
        if (apiError) {
            data.insert(QStringLiteral("statusCode"), apiError->statusCode());
        }
        breadcrumb(QStringLiteral("auth.token"), BreadcrumbLevel::warning,
                   refused ? QStringLiteral("Session refresh rejected") : QStringLiteral("Session refresh failed"),
                   data);
        // Comes before the verdict, so a 401 for a session already replaced does not sign out the
        // new one.
        if (!ownsRevision(generation, revision)) {
            co_return SessionRefresh::unavailable;
        }
        if (refused) {
            co_return SessionRefresh::rejected;
        }
        if (attempt >= 2) {
            co_return SessionRefresh::unavailable;
        }
        co_await Scheduler::instance().sleep(kRenewalRetryDelay);
        // The pause gives a sign-in or sign-out time to happen, so the check is repeated before
        // the token is sent again.
        if (!ownsRevision(generation, revision)) {
            co_return SessionRefresh::unavailable;
        }
    }
}

// The backend has already issued the new session when this runs, so a failed save is tried up to
// three times before the renewal is given up.
Task<bool> AuthCubit::persistRenewal(SignInResponse signIn, int expectedRevision, int generation) {
    auto self = shared_from_this();
    for (int tries = 1;; ++tries) {
        std::exception_ptr failure;
        try {
            co_await settings()->saveSignInData(signIn, false, expectedRevision);
            // Even a save that succeeded gives false if another operation took over while it ran.
            co_return ownsAuth(generation);
        } catch (const StateError &) {
            co_return false;
        } catch (...) {
            failure = std::current_exception();
        }
        print(QStringLiteral("AuthCubit: saving the renewed session failed: ") + typeNameOf(failure));
        if (!ownsAuth(generation) || tries >= 3) {
            co_return false;
        }
        // A failed save has raised the revision all the same.
        expectedRevision = settings()->authRevision();
        co_await Scheduler::instance().sleep(kPersistRetryDelay);
        if (!ownsAuth(generation)) {
            co_return false;
        }
    }
}

// --- Sign-out -----------------------------------------------------------------------------------

Task<void> AuthCubit::logOut(bool keepLoginEmail) {
    auto self = shared_from_this();
    // Both before the first wait: every running account operation is superseded from here on.
    ++authGeneration_;
    int revision = settings()->claimAuthRevision();
    // Takes revision by reference, because the number moves on with the clearing below. Testing
    // the revision lets this sign-out give way to a second logOut or to a new sign-in that has
    // written since.
    const auto stillOwning = [this, &revision] {
        return !isClosed() && sessionActive() && settings()->authRevision() == revision;
    };
    breadcrumb(QStringLiteral("auth"), BreadcrumbLevel::info, QStringLiteral("User logged out"));

    // Read before anything is cleared, as the server is asked to revoke it at the very end. If it
    // cannot be read, the sign-out goes on without that request.
    std::optional<QString> accessToken;
    try {
        accessToken = co_await settings()->getAccessToken();
    } catch (...) {
        accessToken.reset();
    }

    std::exception_ptr failure;
    try {
        // The tunnel goes first: nothing is cleared while it may still carry this account.
        co_await resetForNewAccount_();
        if (!stillOwning()) {
            co_return;
        }
        co_await settings()->clearFavoriteServers(revision);
        if (!stillOwning()) {
            co_return;
        }
        // Clearing the sign-in raises the revision by one. If 12 was claimed, the call gets 12 and
        // stillOwning then expects 13; counting up before the call keeps the check right in the
        // handler below too.
        const int previous = revision++;
        co_await settings()->clearSignInData(previous);
        if (!stillOwning()) {
            co_return;
        }
        // An automatic sign-out keeps the remembered e-mail and a pending confirmation, so the
        // user can go on from there.
        if (!keepLoginEmail) {
            co_await settings()->clearLoginCredentials(revision);
            if (!stillOwning()) {
                co_return;
            }
            co_await setEmailToConfirm(std::nullopt);
            if (!stillOwning()) {
                co_return;
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A newer sign-in or sign-out has taken over when the revision moved: not ours to report.
        if (stillOwning()) {
            // The state has not been changed at this point: a failed teardown or clearing leaves
            // loggedIn as it was, and the caller learns why.
            std::rethrow_exception(failure);
        }
        co_return;
    }

    // Shown as soon as the local data is gone, without waiting for the server.
    emit(state().copyWith({.loggedIn = false,
                           .clearSignInResponse = true,
                           .clearClientDetails = true,
                           .clearSocialLoginProvider = true}));

    if (accessToken && !accessToken->isEmpty()) {
        try {
            // The user is already signed out here, so this request is limited in time and its
            // failure only leaves a breadcrumb.
            co_await runtime::withTimeout(api_->revokeSession(*accessToken), kRevokeLimit);
        } catch (...) {
            breadcrumb(QStringLiteral("auth"), BreadcrumbLevel::warning,
                       QStringLiteral("Server session revoke on sign-out failed"),
                       {{QStringLiteral("errorType"), typeNameOf(std::current_exception())}});
        }
    }
}

// Called from the engine's hook, which cannot wait, so the work runs as a task of its own.
void AuthCubit::signOutEndedSession() {
    if (isClosed()) {
        return;
    }
    runtime::spawn(checkEndedSession(), QStringLiteral("AuthCubit ended session"));
}

// The number is taken before the store is read: a sign-in that starts during the read stops this
// sign-out.
Task<void> AuthCubit::checkEndedSession() {
    auto self = shared_from_this();
    const int generation = authGeneration_;
    if (co_await hasStoredSession() && ownsAuth(generation)) {
        co_await runSignOutEndedSession();
    }
}

// Signs out a session that the backend or the engine has declared over, keeping the login e-mail,
// and then tells the user why.
Task<void> AuthCubit::runSignOutEndedSession() {
    auto self = shared_from_this();
    // logOut raises the operation number before its first wait.
    Task<void> signOut = logOut(true);
    // This is therefore the number logOut has just set. If it was 4 and logOut made it 5, reading
    // it before the call would give 4, and the checks below would fail for this very sign-out.
    const int generation = authGeneration_;
    std::exception_ptr failure;
    try {
        co_await std::move(signOut);
    } catch (...) {
        failure = std::current_exception();
    }
    // A sign-in that followed has its own messages; an "ended" notice would land on top of them.
    if (!ownsAuth(generation)) {
        co_return;
    }
    if (!failure) {
        // A pending e-mail confirmation takes the screens over instead.
        if (!state().emailToConfirm) {
            emit(state().copyWith({.signInError = TimedString(token(MessageCode::authSessionEnded))}));
        }
        co_return;
    }

    breadcrumb(QStringLiteral("auth"), BreadcrumbLevel::error, QStringLiteral("Automatic sign-out cleanup failed"),
               {{QStringLiteral("errorType"), typeNameOf(failure)}});
    // Never "signed out" while the stored session (and with it the tunnel, torn down first)
    // is still there.
    bool storedRemains = true;
    try {
        // A read that throws leaves storedRemains true, so in doubt the session counts as still
        // stored.
        const auto accessToken = co_await settings()->getAccessToken();
        storedRemains = accessToken && !accessToken->isEmpty();
    } catch (...) {
    }
    if (!ownsAuth(generation)) {
        co_return;
    }
    const TimedString incomplete(token(MessageCode::authSignOutIncomplete));
    if (storedRemains) {
        // loggedIn is left alone here, so the user still sees the account and can sign out again.
        emit(state().copyWith({.signInError = incomplete}));
    } else {
        emit(state().copyWith({.loggedIn = false, .signInError = incomplete}));
    }
}

// --- Credentials operations ---------------------------------------------------------------------

Task<void> AuthCubit::onLoginPressed(QString email, QString password) {
    auto self = shared_from_this();
    // A second press during a running sign-in is ignored without a message.
    if (signInBusy_ || !sessionActive()) {
        co_return;
    }
    const auto now = Scheduler::instance().monotonic();
    // Counted from the last attempt that went through, as a refused press returns before the time
    // is noted and so does not lengthen the wait.
    if (lastLoginAttemptAt_ && now - *lastLoginAttemptAt_ < kLoginRetryGuard) {
        emit(state().copyWith({.signInError = TimedString(token(MessageCode::authRetryWait))}));
        co_return;
    }
    lastLoginAttemptAt_ = now;
    signInBusy_ = true;
    FlagReset busy(signInBusy_);
    // Raised only once the attempt is accepted; an ignored press must not supersede what is
    // running.
    const int generation = ++authGeneration_;

    std::exception_ptr failure;
    try {
        const SignInResponse answer = co_await api_->signIn(email, password);
        if (!ownsAuth(generation)) {
            co_return;
        }
        // The result is not needed: when it is false, another operation has taken over and sets
        // the state itself.
        co_await commitIssuedSession(answer, QStringLiteral("Login successful"), email, generation, false);
        co_return;
    } catch (...) {
        // Besides a refused sign-in, this catches a failure to store the session that was issued.
        failure = std::current_exception();
    }
    if (!ownsAuth(generation)) {
        co_return;
    }

    if (const auto apiError = apiErrorOf(failure)) {
        const QString message = apiError->toString();
        breadcrumb(QStringLiteral("auth"), BreadcrumbLevel::warning, QStringLiteral("Login failed: ") + message,
                   {{QStringLiteral("statusCode"), apiError->statusCode()}});
        log::l(QStringLiteral("onLoginPressed"), message, apiError->status().value_or(QString()),
               apiError->statusCode());
        QString text;
        if (apiError->statusCode() == 401) {
            // The backend uses 401 both for wrong credentials and for an address not yet
            // confirmed; only the message tells them apart.
            text = apiError->message() == kVerifyEmailMessage ? token(MessageCode::registerSuccessSubtitle)
                                                              : token(MessageCode::loginInvalidCredentials);
        } else if (apiError->statusCode() == 429) {
            text = token(MessageCode::loginTooManyAttempts);
        } else {
            text = apiError->userMessage();
        }
        emit(state().copyWith({.loggedIn = false, .signInError = TimedString(text)}));
        co_return;
    }

    const QString text = textOf(failure);
    breadcrumb(QStringLiteral("auth"), BreadcrumbLevel::error, QStringLiteral("Login error: ") + text);
    log::l(QStringLiteral("onLoginPressed"), QStringLiteral("error"), text);
    // A clock that is off is explained as such; otherwise the error's own text is shown.
    emit(state().copyWith({.loggedIn = false, .signInError = TimedString(clockSkewToken(failure).value_or(text))}));
}

// Creates the account without signing in: only the register fields change, and authGeneration_
// stays, so no other account operation is superseded.
Task<void> AuthCubit::onRegisterPressed(QString email, QString password, bool termsAccepted) {
    auto self = shared_from_this();
    emit(state().copyWith({.registerInProgress = true}));
    std::exception_ptr failure;
    try {
        const QString deviceId = co_await getDeviceId();
        const GeneralSuccessResponse result = co_await api_->signUp(deviceId, email, password, termsAccepted);
        // A reply that arrives without an error can still carry another result, which is shown as
        // an unknown error.
        if (result.result == QStringLiteral("success")) {
            breadcrumb(QStringLiteral("auth"), BreadcrumbLevel::info, QStringLiteral("Registration successful"));
            emit(state().copyWith({.registerInProgress = false, .registerSuccess = runtime::TimedBool(true)}));
        } else {
            emit(state().copyWith(
                {.registerInProgress = false, .registerError = TimedString(token(MessageCode::commonUnknownError))}));
        }
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (const auto apiError = apiErrorOf(failure)) {
        breadcrumb(QStringLiteral("auth"), BreadcrumbLevel::error,
                   QStringLiteral("Registration ApiError: ") + apiError->toString(),
                   {{QStringLiteral("statusCode"), apiError->statusCode()}});
        emit(state().copyWith({.registerInProgress = false, .registerError = TimedString(apiError->userMessage())}));
        co_return;
    }
    const QString text = textOf(failure);
    breadcrumb(QStringLiteral("auth"), BreadcrumbLevel::error, QStringLiteral("Registration error: ") + text);
    log::l(QStringLiteral("onRegisterPressed"), QStringLiteral("error 2: ") + text);
    emit(state().copyWith({.registerInProgress = false, .registerError = TimedString(text)}));
}

// Clears the old outcome, so the screen does not open with it the next time.
void AuthCubit::onRegisterScreenClosed() {
    emit(state().copyWith({.registerInProgress = false,
                           .registerError = TimedString(QString()),
                           .registerSuccess = runtime::TimedBool(false)}));
}

// Returns nothing on success and otherwise a message token for the caller to show; the state is
// not touched.
Task<std::optional<QString>> AuthCubit::resetPassword(QString email) {
    auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        const ResetPasswordResponse answer = co_await api_->resetPassword(email);
        if (answer.result == QStringLiteral("success")) {
            co_return std::nullopt;
        }
        co_return token(MessageCode::resetPasswordSendError);
    } catch (const ApiError &error) {
        // The backend answers a browser-style form with a redirect to its own pages; one that
        // leads anywhere else proves nothing about the mail.
        if (error.statusCode() == 302 && error.redirectsWithinBackend()) {
            co_return std::nullopt;
        }
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    co_return clockSkewToken(failure).value_or(token(MessageCode::resetPasswordSendError));
}

// The backend either creates the account at once and sends its session along, or it does not; the
// empty result is what runEmailStep reports as a code having been sent.
Task<std::optional<AuthCubit::IssuedSession>> AuthCubit::emailStartStep(std::shared_ptr<Api> api, QString deviceId,
                                                                        QString email, bool signUp) {
    const EmailStartResponse answer = co_await api->emailStart(deviceId, email, signUp);
    if (const auto *created = std::get_if<EmailAccountCreated>(&answer)) {
        co_return IssuedSession{true, created->signIn};
    }
    co_return std::nullopt;
}

Task<std::optional<AuthCubit::IssuedSession>> AuthCubit::emailVerifyStep(std::shared_ptr<Api> api, QString deviceId,
                                                                         QString code, QString email) {
    const SignInResponse signIn = co_await api->emailVerify(code, deviceId, email);
    // A confirmed code always brings a session, and the account does not count as new, so
    // commitIssuedSession clears any pending confirmation.
    co_return IssuedSession{false, signIn};
}

Task<EmailAuthResult> AuthCubit::startEmail(QString email, bool signUp) {
    // The lambda is no coroutine: it passes copies into emailStartStep, whose task then owns what
    // it needs. It takes its own copy of the address, so email can be moved into the call below.
    EmailStep step = [api = api_, email, signUp](QString deviceId) {
        return emailStartStep(api, std::move(deviceId), email, signUp);
    };
    return runEmailStep(QStringLiteral("start"), std::move(step), std::move(email));
}

Task<EmailAuthResult> AuthCubit::verifyEmailCode(QString code, QString email) {
    EmailStep step = [api = api_, code, email](QString deviceId) {
        return emailVerifyStep(api, std::move(deviceId), code, email);
    };
    return runEmailStep(QStringLiteral("verify"), std::move(step), std::move(email));
}

// The frame shared by both e-mail steps: it gets the device id, runs the step and commits a
// session if one was issued. The outcome is returned and not put into signInError, so the calling
// screen has to show it.
Task<EmailAuthResult> AuthCubit::runEmailStep(QString name, EmailStep step, QString email) {
    auto self = shared_from_this();
    const EmailAuthFailed notFinished{token(MessageCode::authSignInNotFinished), std::nullopt};
    if (!sessionActive()) {
        co_return EmailAuthResult(notFinished);
    }
    if (signInBusy_) {
        co_return EmailAuthResult(EmailAuthFailed{token(MessageCode::authRetryWait), std::nullopt});
    }
    signInBusy_ = true;
    FlagReset busy(signInBusy_);
    const int generation = ++authGeneration_;

    std::exception_ptr failure;
    try {
        const QString deviceId = co_await getDeviceId();
        const std::optional<IssuedSession> issued = co_await step(deviceId);
        if (!issued) {
            // Nothing is stored in this case, so no ownership check is needed. Leaving also clears
            // signInBusy_, which lets the later verify step run.
            co_return EmailAuthResult(EmailAuthCodeSent{});
        }
        if (!ownsAuth(generation)) {
            co_return EmailAuthResult(notFinished);
        }
        if (!issued->signIn.accessToken || issued->signIn.accessToken->isEmpty()) {
            // Caught just below, where it takes the path for failures that are not API errors.
            throw FormatError(QStringLiteral("Email sign-in returned no access token"));
        }
        const bool committed =
            co_await commitIssuedSession(issued->signIn, QStringLiteral("Email %1 sign-in successful").arg(name), email,
                                         generation, issued->newAccount);
        co_return committed ? EmailAuthResult(EmailAuthSignedIn{}) : EmailAuthResult(notFinished);
    } catch (...) {
        failure = std::current_exception();
    }

    if (const auto apiError = apiErrorOf(failure)) {
        breadcrumb(QStringLiteral("auth"), BreadcrumbLevel::warning, QStringLiteral("Email %1 failed").arg(name),
                   {{QStringLiteral("statusCode"), apiError->statusCode()}});
        const int status = apiError->statusCode();
        // These statuses are reported as the e-mail sign-in being unavailable, apart from an
        // attempt that failed.
        if (status == 404 || status == 405 || status == 503) {
            co_return EmailAuthResult(EmailAuthUnavailable{});
        }
        if (status == 429) {
            // The server's own text comes first, since it can say more about the limit, and its
            // waiting time is passed on.
            co_return EmailAuthResult(EmailAuthFailed{
                apiError->message().value_or(token(MessageCode::loginTooManyAttempts)), apiError->retryAfter()});
        }
        co_return EmailAuthResult(
            EmailAuthFailed{clockSkewToken(failure).value_or(apiError->userMessage()), apiError->retryAfter()});
    }
    breadcrumb(QStringLiteral("auth"), BreadcrumbLevel::error, QStringLiteral("Email %1 error").arg(name),
               {{QStringLiteral("errorType"), typeNameOf(failure)}});
    co_return EmailAuthResult(
        EmailAuthFailed{clockSkewToken(failure).value_or(token(MessageCode::authSignInNotFinished)), std::nullopt});
}

// Does not fail: each problem ends in one of the two fixed ids, so a machine without a readable id
// can still register or sign in. It uses no members and so needs no self.
Task<QString> AuthCubit::getDeviceId() {
    try {
        const DeviceIdentity identity = co_await DeviceIdentityService::current();
        const QString id = identity.deviceUuid();
        co_return id.isEmpty() ? kNoDeviceId : id;
    } catch (...) {
        log::l(QStringLiteral("Error getting device ID"), textOf(std::current_exception()));
    }
    co_return kUnknownDevice;
}

// Unlocks the stored sign-in after a match, without a request to the backend and without raising
// authGeneration_. "Matched" describes the reader's answer only: the state stays as it was if
// nothing is stored or another operation took over.
Task<BiometricResult> AuthCubit::tryBiometricLogin(QString reason) {
    auto self = shared_from_this();
    const int generation = authGeneration_;
    BiometricResult result;
    try {
        if (!settings()->getBiometricEnabled()) {
            co_return result;
        }
        // A pointer of its own holds the prompt for the whole wait; close() can cancel the check
        // meanwhile.
        const std::shared_ptr<BiometricPrompt> biometric = biometric_;
        result = co_await biometric->check(reason);
        if (result.outcome == BiometricOutcome::cancelled) {
            print(QStringLiteral("AuthCubit: Biometric auth cancelled by user"));
        } else if (result.outcome != BiometricOutcome::matched && result.outcome != BiometricOutcome::ignored &&
                   !result.code.isEmpty()) {
            print(QStringLiteral("AuthCubit: Biometric platform error: %1 - %2").arg(result.code, result.message));
        }
        if (result.outcome != BiometricOutcome::matched || !ownsAuth(generation)) {
            co_return result;
        }
        const std::optional<SignInResponse> stored = co_await settings()->getSignInData();
        if (stored && ownsAuth(generation)) {
            emit(state().copyWith({.signInResponse = *stored, .loggedIn = true}));
        }
    } catch (...) {
        print(QStringLiteral("AuthCubit: tryBiometricLogin error: ") + textOf(std::current_exception()));
        // Set anew because result may already say "matched" when reading the stored sign-in
        // throws.
        result = {.outcome = BiometricOutcome::failed, .code = QString(), .message = QString()};
    }
    co_return result;
}

} // namespace velmor
