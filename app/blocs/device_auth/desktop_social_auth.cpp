/*
 * Drives a social sign-in that finishes in the system browser. DesktopSocialSignIn listens to a
 * TvCodeSignInCubit: the first waiting state with an authorization yields the page to open, and
 * expiry, denial and failure become close requests that the sheet reads from the state. The token
 * does not pass through the sheet; the run hands it to the AuthCubit through the approve function
 * built in makeCommittingRun. Once closeSerial is above 0, onState ignores the run. The object
 * must be owned by a shared_ptr before its browser task runs, because openBrowser calls
 * shared_from_this.
 */
#include "blocs/device_auth/desktop_social_auth.h"

#include "blocs/auth/auth_cubit.h"
#include "l10n/app_localizations.h"
#include "l10n/message_code.h"
#include "runtime/errors.h"
#include "runtime/exception_name.h"
#include "services/device_identity_service.h"
#include "ui/common/open_link.h"
#include "util/json_errors.h"
#include "util/log.h"
#include "util/text_cut.h"

#include <QRegularExpression>
#include <QStringList>
#include <QSysInfo>

namespace velmor {

using runtime::Task;

namespace {

// With the 18-unit prefix, " (" and ")" the longest device name is 18 + 2 + 40 + 1 = 61 units.
// That stays below the 64 at which requestCode cuts, so the closing parenthesis survives.
constexpr qsizetype kHostNameLimit = 40;
const QString kDeviceNamePrefix = QStringLiteral("VelmorVPN on Linux");
const QString kUnexpectedPage = QStringLiteral("Unexpected device verification page");

// The build's environment, resolved once; none when the build's configuration is wrong.
const std::optional<AppEnvironment> &buildEnvironment() {
    // A StateError becomes an empty optional that later calls keep seeing. Another exception would
    // leave the static uninitialised, and the next call would resolve again.
    static const std::optional<AppEnvironment> environment = []() -> std::optional<AppEnvironment> {
        try {
            return AppEnvironment::resolve();
        } catch (const runtime::StateError &) {
            return std::nullopt;
        }
    }();
    return environment;
}

// Decodes what stands before the first "=", so "provid%65r=x" gives "provider" and an encoded
// spelling cannot slip past the comparison in browserUri. A piece without "=" is all key.
QString queryKey(const QString &piece) {
    return QUrl::fromPercentEncoding(piece.section(QLatin1Char('='), 0, 0).toUtf8());
}

} // namespace

QString nativeSocialProviderName(NativeSocialProvider provider) {
    return provider == NativeSocialProvider::apple ? QStringLiteral("apple") : QStringLiteral("google");
}

QString nativeSocialProviderDisplayName(NativeSocialProvider provider) {
    return provider == NativeSocialProvider::apple ? QStringLiteral("Apple") : QStringLiteral("Google");
}

QString nativeSocialIntentName(NativeSocialIntent intent) {
    return intent == NativeSocialIntent::signup ? QStringLiteral("signup") : QStringLiteral("login");
}

// --- DesktopSocialAuth ----------------------------------------------------------------------------

DesktopSocialAuth::DesktopSocialAuth(QString clientId) : clientId_(std::move(clientId)) {}

// Judges the trimmed id because deviceFlow sends the trimmed one; an id of blanks would go out
// empty.
bool DesktopSocialAuth::isAvailable() const {
    return !clientId_.trimmed().isEmpty() && buildEnvironment().has_value();
}

QString DesktopSocialAuth::deviceName() {
    return deviceNameFor(QSysInfo::machineHostName());
}

QString DesktopSocialAuth::deviceNameFor(const QString &hostName) {
    static const QRegularExpression kUnwanted(QStringLiteral("[\\x{0}-\\x{1F}\\x{7F}()]"));
    QString cleaned = hostName;
    // Removed before trimming: blanks behind a leading control character become outer blanks only
    // now. "my(pc)" becomes "mypc", so the pair added below is the one pair in the name.
    cleaned.remove(kUnwanted);
    cleaned = cutAtCodePoint(cleaned.trimmed(), kHostNameLimit);
    if (cleaned.isEmpty()) {
        return kDeviceNamePrefix;
    }
    return kDeviceNamePrefix + QStringLiteral(" (") + cleaned + QLatin1Char(')');
}

DeviceFlowAuthService DesktopSocialAuth::deviceFlow(std::shared_ptr<Api> api) const {
    return DeviceFlowAuthService(std::move(api), clientId_.trimmed());
}

// An unresolved environment gives an empty host, which isExpectedVerificationPage refuses, so no
// page is accepted then.
QString DesktopSocialAuth::environmentHost() {
    const auto &environment = buildEnvironment();
    return environment ? environment->host() : QString();
}

QUrl DesktopSocialAuth::browserUri(const DeviceAuthorization &authorization, NativeSocialProvider provider,
                                   NativeSocialIntent intent, const QString &expectedHost) {
    // Checked before anything is built from the URI. The check and the parse below read the same
    // text in the same strict mode, so the page that was accepted is the one extended.
    if (!isExpectedVerificationPage(authorization, expectedHost)) {
        throw FormatError(kUnexpectedPage);
    }
    const QUrl page(authorization.verificationUriComplete, QUrl::StrictMode);

    // The query as it was written, so the page gets back exactly the encoding it sent.
    const QStringList pieces = page.query(QUrl::FullyEncoded).split(QLatin1Char('&'), Qt::SkipEmptyParts);
    QStringList kept;
    for (const QString &piece : pieces) {
        const QString key = queryKey(piece);
        // Keys are compared decoded, but a kept piece stays in its written form; re-encoding it
        // could change what the page receives.
        if (key != QLatin1String("provider") && key != QLatin1String("intent")) {
            kept << piece;
        }
    }
    // For an Apple sign-up, "user_code=BCDF-GBCD&provider=x&lang=de" becomes
    // "user_code=BCDF-GBCD&lang=de&provider=apple&intent=signup". A login adds no intent, and one
    // that was already there is gone.
    kept << QStringLiteral("provider=") + nativeSocialProviderName(provider);
    if (intent == NativeSocialIntent::signup) {
        kept << QStringLiteral("intent=signup");
    }
    QUrl result = page;
    result.setQuery(kept.join(QLatin1Char('&')), QUrl::StrictMode);
    return result;
}

// --- The sheet's logic ----------------------------------------------------------------------------

std::optional<QString> desktopSocialCloseMessage(const AppLocalizations &catalogue, const DesktopSocialClose &close) {
    switch (close.reason) {
    case DesktopSocialClose::Reason::denied:
        // A denial's close request carries no message, so its text comes from the catalogue;
        // failed and notStarted pass on the token stored with the request.
        return catalogue.desktopSocialDenied();
    case DesktopSocialClose::Reason::failed:
    case DesktopSocialClose::Reason::notStarted:
        return close.message;
    case DesktopSocialClose::Reason::cancelled:
    case DesktopSocialClose::Reason::expired:
        break;
    }
    return std::nullopt;
}

QString desktopSocialFailureMessage(const std::optional<QString> &message) {
    if (!message) {
        return messageToken(MessageCode::socialSignInNotCompleted);
    }
    if (*message == messageToken(MessageCode::tvCodeUnavailable)) {
        return messageToken(MessageCode::socialSignInUnavailable);
    }
    // The account's refusals mean nothing more to the person than "not completed".
    for (const MessageCode refusal :
         {MessageCode::tvSignInEnded, MessageCode::tvSignInChanged, MessageCode::tvSignInBusy}) {
        // tvSignInEnded is also what makeCommittingRun's approve function throws when the account
        // no longer exists.
        if (*message == messageToken(refusal)) {
            return messageToken(MessageCode::socialSignInNotCompleted);
        }
    }
    return *message;
}

// Mirrors the test in cancel(), using the status last copied by onState. The two must change
// together, or the sheet would offer a cancel that does nothing.
bool DesktopSocialSignInState::canCancel() const {
    return signIn.status != TvCodeSignInStatus::completing;
}

bool DesktopSocialSignInState::canOpenAgain() const {
    return browserUri.has_value() && signIn.status != TvCodeSignInStatus::completing;
}

DesktopSocialSignIn::DesktopSocialSignIn(Dependencies dependencies)
    : StateHolder(DesktopSocialSignInState{}),
      provider_(dependencies.provider),
      intent_(dependencies.intent),
      signIn_(std::move(dependencies.signIn)),
      openBrowser_(std::move(dependencies.openBrowser)),
      expectedHost_(std::move(dependencies.expectedHost)) {
    if (!openBrowser_) {
        openBrowser_ = [](QUrl uri) { return openExternalLink(std::move(uri)); };
    }
    if (expectedHost_.isEmpty()) {
        expectedHost_ = DesktopSocialAuth::environmentHost();
    }
    // Publishes the run's present state, so a listener sees it before start(). Without a run the
    // defaults stay, and start() and cancel() return at once.
    if (signIn_) {
        DesktopSocialSignInState first;
        first.signIn = signIn_->state();
        emit(std::move(first));
    }
}

DesktopSocialSignIn::~DesktopSocialSignIn() = default;

QString DesktopSocialSignIn::providerName() const {
    return nativeSocialProviderDisplayName(provider_);
}

void DesktopSocialSignIn::start() {
    if (isClosed() || !signIn_) {
        return;
    }
    // Captured by value next to the raw this pointer: close() revokes it, and a state delivered
    // later stops at the test before it touches the object.
    const runtime::LivenessGuard alive = liveness_.guard();
    // Subscribed before the run is spawned, so its first states are not missed.
    subscription_ = signIn_->listen([this, alive](const TvCodeSignInState &state) {
        if (alive) {
            onState(state);
        }
    });
    runtime::spawn(signIn_->start(), QStringLiteral("DesktopSocialSignIn run"));
}

void DesktopSocialSignIn::onState(const TvCodeSignInState &signInState) {
    if (isClosed()) {
        return;
    }
    // A close was asked for: what the stopped or ended run still delivers changes nothing.
    if (state().closeSerial > 0) {
        return;
    }
    DesktopSocialSignInState next = state();
    next.signIn = signInState;
    switch (signInState.status) {
    case TvCodeSignInStatus::waiting:
        // The page is stored the first time, so later waiting states take the plain emit below and
        // do not open the browser again.
        if (!next.browserUri && signInState.authorization) {
            try {
                // A throw leaves next.browserUri empty, so canOpenAgain stays false for a refused
                // page.
                next.browserUri =
                    DesktopSocialAuth::browserUri(*signInState.authorization, provider_, intent_, expectedHost_);
            } catch (const FormatError &) {
                // Never opened: the page is not the one our backend serves.
                signIn_->stop();
                emit(std::move(next));
                requestClose(
                    {DesktopSocialClose::Reason::notStarted, messageToken(MessageCode::socialSignInNotStarted)});
                return;
            }
            // Emitted before the spawn because openBrowser takes the page from state(), not from
            // an argument.
            emit(std::move(next));
            runtime::spawn(openBrowser(), QStringLiteral("DesktopSocialSignIn browser"));
            return;
        }
        break;
    // The endings publish the run's status first and the close request second. requestClose starts
    // from state(), so in the reverse order the request would carry the old status and the later
    // emit of next would wipe it out again.
    case TvCodeSignInStatus::expired:
        emit(std::move(next));
        requestClose({DesktopSocialClose::Reason::expired, std::nullopt});
        return;
    case TvCodeSignInStatus::denied:
        emit(std::move(next));
        requestClose({DesktopSocialClose::Reason::denied, std::nullopt});
        return;
    case TvCodeSignInStatus::failed:
        emit(std::move(next));
        requestClose({DesktopSocialClose::Reason::failed, desktopSocialFailureMessage(signInState.message)});
        return;
    // These have no effect beyond the new status; completing makes canCancel and canOpenAgain
    // false.
    case TvCodeSignInStatus::requesting:
    case TvCodeSignInStatus::completing:
        break;
    }
    emit(std::move(next));
}

Task<void> DesktopSocialSignIn::openBrowser() {
    // Keeps the object alive across the wait, even if the sheet lets go of it meanwhile.
    auto self = shared_from_this();
    const std::optional<QUrl> uri = state().browserUri;
    if (!uri || isClosed()) {
        co_return;
    }
    const bool opened = co_await openBrowser_(*uri);
    // Asked again because close() may have run during the wait, and the answer is then dropped.
    if (isClosed()) {
        co_return;
    }
    // Read after the wait, not before it, so states the run delivered meanwhile are kept and just
    // browserFailed changes.
    DesktopSocialSignInState next = state();
    next.browserFailed = !opened;
    emit(std::move(next));
}

void DesktopSocialSignIn::cancel() {
    // Asks the run itself, not the copy in the sheet's state, so a run that has just begun
    // completing is not stopped.
    if (isClosed() || !signIn_ || signIn_->state().status == TvCodeSignInStatus::completing) {
        return;
    }
    signIn_->stop();
    requestClose({DesktopSocialClose::Reason::cancelled, std::nullopt});
}

// The serial tells equal requests apart: two cancels in a row carry the same closeRequest, but
// closeSerial goes from 1 to 2, so the states differ and a listener can see the second one.
void DesktopSocialSignIn::requestClose(DesktopSocialClose close) {
    DesktopSocialSignInState next = state();
    next.closeRequest = std::move(close);
    ++next.closeSerial;
    emit(std::move(next));
}

// Deliveries are cut off before the run is closed, so whatever it emits while closing does not
// reach onState. The base class comes last.
void DesktopSocialSignIn::close() {
    subscription_.cancel();
    liveness_.revoke();
    if (signIn_) {
        signIn_->close();
    }
    StateHolder::close();
}

// --- The runs the sign-in screens create ----------------------------------------------------------

namespace {

std::shared_ptr<TvCodeSignInCubit> makeCommittingRun(std::shared_ptr<AuthCubit> authCubit,
                                                     DeviceFlowAuthService service, std::optional<QString> deviceName,
                                                     std::optional<NativeSocialIntent> intent) {
    // Held weakly, so a run that is still waiting does not keep the account alive; both functions
    // below lock it when they are called.
    const std::weak_ptr<AuthCubit> account = authCubit;
    // Captures are read before the first wait only: the function object may go while it waits.
    auto approve = [account, intent](DeviceFlowToken token, int revision) -> Task<void> {
        // The strong pointer lives in the coroutine's frame and keeps the account alive until the
        // commit has finished.
        const auto held = account.lock();
        if (!held) {
            // The account session went with its environment session.
            throw DeviceFlowSignInException(MessageCode::tvSignInEnded);
        }
        co_await held->onDeviceFlowApproved(std::move(token), revision, intent);
    };
    auto revision = [account]() {
        const auto held = account.lock();
        // A revision of -1 is reported when the account is gone.
        return held ? held->authRevision() : -1;
    };
    return std::make_shared<TvCodeSignInCubit>(std::move(deviceName), std::move(approve), std::move(revision),
                                               std::move(service));
}

} // namespace

std::shared_ptr<TvCodeSignInCubit> makeDeviceCodeSignIn(std::shared_ptr<AuthCubit> authCubit, std::shared_ptr<Api> api,
                                                        std::optional<QString> deviceName) {
    DeviceFlowAuthService service(std::move(api), compiledDeviceSignInClientId());
    // No intent goes along: this run is not tied to a login or a sign-up, unlike the sheet's.
    return makeCommittingRun(std::move(authCubit), std::move(service), std::move(deviceName), std::nullopt);
}

std::shared_ptr<TvCodeSignInCubit> makeDesktopSocialSignIn(std::shared_ptr<AuthCubit> authCubit,
                                                           std::shared_ptr<Api> api, NativeSocialIntent intent) {
    // Has to come before the next line, which moves authCubit away. authCubit must not be null
    // here.
    DeviceFlowAuthService service = authCubit->desktopSocialAuth().deviceFlow(std::move(api));
    return makeCommittingRun(std::move(authCubit), std::move(service), DesktopSocialAuth::deviceName(), intent);
}

// Stricter than DesktopSocialAuth::isAvailable, which accepts whatever environment resolves; here
// it must be production or beta.
bool deviceSignInAvailable(const QString &clientId, AppEnvironment environment) {
    const bool ours = environment == AppEnvironment::production() || environment == AppEnvironment::beta();
    return !clientId.trimmed().isEmpty() && ours;
}

Task<std::optional<QString>> platformDeviceName() {
    try {
        const DeviceIdentity identity = co_await DeviceIdentityService::current();
        // A failure ends in "none", not in an exception: requestCode leaves device_name out when
        // there is no name, so the sign-in can go on without it.
        co_return identity.deviceName();
    } catch (...) {
        log::l(QStringLiteral("DeviceSignIn"),
               QStringLiteral("device name unavailable: ") + runtime::exceptionTypeName(std::current_exception()));
    }
    co_return std::nullopt;
}

} // namespace velmor
