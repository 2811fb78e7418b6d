#pragma once

#include "blocs/auth/auth_cubit_state.h"
#include "blocs/device_auth/device_flow_auth_service.h"
#include "blocs/device_auth/tv_code_sign_in_cubit.h"
#include "config/app_environment.h"
#include "runtime/async.h"
#include "runtime/liveness.h"
#include "runtime/state_holder.h"

#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

// Sign-in and sign-up with a Google or Apple account through the system browser: a device
// authorization with the desktop client id, whose verification page opens in the browser with
// the provider (and the sign-up intent) added; the account commits the token as a device-flow
// session.

namespace velmor {

class Api;
class AppLocalizations;
class AuthCubit;

enum class NativeSocialIntent { login, signup };

// "google" / "apple": the value's name and the page's "provider" value.
QString nativeSocialProviderName(NativeSocialProvider provider);
// "Google" / "Apple".
QString nativeSocialProviderDisplayName(NativeSocialProvider provider);
// "login" / "signup".
QString nativeSocialIntentName(NativeSocialIntent intent);

// The browser-based social sign-in's settings: the desktop client id, fixed at build time and
// shared with the device sign-in screen.
class DesktopSocialAuth {
public:
    explicit DesktopSocialAuth(QString clientId = compiledDeviceSignInClientId());

    const QString &clientId() const { return clientId_; }
    // A non-blank client id and a build environment that resolves.
    bool isAvailable() const;

    // "VelmorVPN on Linux (<host name>)" from the machine's host name.
    static QString deviceName();
    // The same from a given host name: control characters and parentheses removed, trimmed, cut
    // to 40 UTF-16 units (never inside a character); "VelmorVPN on Linux" when nothing is left.
    static QString deviceNameFor(const QString &hostName);

    // The device flow with this client id, trimmed.
    DeviceFlowAuthService deviceFlow(std::shared_ptr<Api> api) const;

    // The host the verification page must be on: the build environment's, resolved once.
    static QString environmentHost();
    // The page to open: the authorization's complete verification URI, accepted only when it
    // is https on `expectedHost` (any letter case) at port 443, without user-info or fragment,
    // and carries "user_code" exactly once, normalising to the authorization's code. Any
    // "provider" and "intent" are replaced by "provider" and, for sign-up, "intent=signup", added
    // after the other parameters in their order. Throws FormatError "Unexpected device
    // verification page" otherwise.
    static QUrl browserUri(const DeviceAuthorization &authorization, NativeSocialProvider provider,
                           NativeSocialIntent intent, const QString &expectedHost = environmentHost());

    bool operator==(const DesktopSocialAuth &) const = default;

private:
    QString clientId_;
};

// Why the social sign-in sheet asks to close, and what is shown afterwards.
struct DesktopSocialClose {
    enum class Reason { cancelled, expired, denied, failed, notStarted };
    Reason reason = Reason::cancelled;
    // A message token (failed, notStarted); none otherwise.
    std::optional<QString> message;

    bool operator==(const DesktopSocialClose &) const = default;
};

// What the sheet shows after it closed: the token of a failure, the catalogue's
// desktopSocialDenied for a denial, nothing for a cancel or an expiry.
std::optional<QString> desktopSocialCloseMessage(const AppLocalizations &catalogue, const DesktopSocialClose &close);

// The message a failed run's message becomes in the sheet: "@tvCodeUnavailable" becomes
// "@socialSignInUnavailable"; none and the account's refusals ("@tvSignInEnded",
// "@tvSignInChanged", "@tvSignInBusy") "@socialSignInNotCompleted"; anything else stays.
QString desktopSocialFailureMessage(const std::optional<QString> &message);

struct DesktopSocialSignInState {
    TvCodeSignInState signIn;
    // Known once the first waiting state produced an accepted page.
    std::optional<QUrl> browserUri;
    bool browserFailed = false;
    // The latest close request; a new request raises the serial (the sheet may not be on top
    // when one comes, and then stays until the person cancels).
    std::optional<DesktopSocialClose> closeRequest;
    int closeSerial = 0;

    // "Cancel" and Escape; not while completing.
    bool canCancel() const;
    // "Open browser again": a page is known and not completing.
    bool canOpenAgain() const;

    bool operator==(const DesktopSocialSignInState &) const = default;
};

// The logic of the social sign-in sheet: follows its own device-code run, opens the page in the
// browser once, and asks to close on expiry, denial, failure and cancel. Cancel stops the run, so
// a late approval is never fetched or committed. Always held by shared_ptr.
class DesktopSocialSignIn : public runtime::StateHolder<DesktopSocialSignInState>,
                            public std::enable_shared_from_this<DesktopSocialSignIn> {
public:
    // Opens a URI in the external browser; true when it opened (openExternalLink in the product).
    using BrowserOpener = std::function<runtime::Task<bool>(QUrl uri)>;

    struct Dependencies {
        NativeSocialProvider provider = NativeSocialProvider::google;
        NativeSocialIntent intent = NativeSocialIntent::login;
        std::shared_ptr<TvCodeSignInCubit> signIn;
        BrowserOpener openBrowser; // openExternalLink when absent
        QString expectedHost;      // DesktopSocialAuth::environmentHost() when empty
    };

    explicit DesktopSocialSignIn(Dependencies dependencies);
    ~DesktopSocialSignIn() override;

    NativeSocialProvider provider() const { return provider_; }
    NativeSocialIntent intent() const { return intent_; }
    // "Apple" for apple, "Google" otherwise.
    QString providerName() const;
    const std::shared_ptr<TvCodeSignInCubit> &signIn() const { return signIn_; }

    // Follows the run and starts it (not awaited).
    void start();
    // Opens the known page again; the answer sets or clears browserFailed.
    runtime::Task<void> openBrowser();
    // Ignored while completing; else stops the run and asks to close without a message.
    void cancel();
    // Stops following and closes the run.
    void close() override;

private:
    void onState(const TvCodeSignInState &state);
    void requestClose(DesktopSocialClose close);

    NativeSocialProvider provider_;
    NativeSocialIntent intent_;
    std::shared_ptr<TvCodeSignInCubit> signIn_;
    BrowserOpener openBrowser_;
    QString expectedHost_;
    runtime::Subscription subscription_;
    runtime::Liveness liveness_;
};

// --- The runs the sign-in screens create -------------------------------------------------------

// The device sign-in screen's run: the compiled client id, the given device name, committed as
// the account's session through AuthCubit::onDeviceFlowApproved.
std::shared_ptr<TvCodeSignInCubit> makeDeviceCodeSignIn(std::shared_ptr<AuthCubit> authCubit, std::shared_ptr<Api> api,
                                                        std::optional<QString> deviceName);
// The social sheet's run: DesktopSocialAuth's device name and client id, committed with the
// sheet's intent.
std::shared_ptr<TvCodeSignInCubit> makeDesktopSocialSignIn(std::shared_ptr<AuthCubit> authCubit,
                                                           std::shared_ptr<Api> api, NativeSocialIntent intent);

// Whether the device sign-in may be offered: a non-blank client id in one of our environments.
bool deviceSignInAvailable(const QString &clientId, AppEnvironment environment);

// This device's name for the code request: the identity's (at most 64 characters), none when it
// cannot be had (logged).
runtime::Task<std::optional<QString>> platformDeviceName();

} // namespace velmor
