#pragma once

#include "config/app_environment.h"
#include "config/environment_session.h"
#include "config/stores/preference_store.h"
#include "config/stores/secure_store.h"
#include "repository/models/account_models.h"
#include "runtime/async.h"
#include "runtime/serial_chain.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

namespace velmor {

enum class AppTheme { light, dark };
enum class ServersOrder { asc, desc };
enum class RememberedDoubleVpnChoice { stay, connectAnyway };

enum class StoredSignInRead { found, none, unknown };

// The outcome of reading the stored sign-in; `signIn` is present only with found.
struct StoredSignIn {
    StoredSignInRead read = StoredSignInRead::none;
    std::optional<SignInResponse> signIn;

    static StoredSignIn none() { return {StoredSignInRead::none, std::nullopt}; }
    static StoredSignIn unknown() { return {StoredSignInRead::unknown, std::nullopt}; }
};

// The one door to what survives a restart: preferences in three scopes (global, account,
// environment) and the secure items, for one environment session. Every write of every
// instance runs on one process-wide chain and checks, when its turn comes, that its session
// may still be written. Coroutine parameters are taken by value: they outlive the caller's.
class Settings : public std::enable_shared_from_this<Settings> {
public:
    static constexpr const char *kSignedOut = "signed_out";

    // The one instance of `owner` (by default the current session); instances of retired
    // sessions are dropped first.
    static std::shared_ptr<Settings> of(std::shared_ptr<EnvironmentSession> owner = nullptr);

    Settings(const Settings &) = delete;
    Settings &operator=(const Settings &) = delete;

    const std::shared_ptr<EnvironmentSession> &owner() const { return owner_; }
    // "env_<environment name>_<name>".
    QString storageKey(const QString &name) const { return owner_->storageKey(name); }

    // "signed_out", or the SHA-256 hex of the bound account's normalised e-mail.
    const QString &accountOwner() const { return accountOwner_; }
    int authRevision() const { return authRevision_; }
    bool validatingSession() const { return validatingSession_; }
    void setValidatingSession(bool validating) { validatingSession_ = validating; }

    // The owner key for an e-mail: SHA-256 hex of its trimmed, lower-cased UTF-8 text;
    // none when that text is empty.
    static std::optional<QString> ownerKeyFor(const QString &email);

    // Completes once every write queued so far, by any instance, has ended.
    static runtime::Task<void> drainWrites();

    // First start after install: nothing is deleted from the keychain on this platform.
    static runtime::Task<void> clearKeychainOnFirstRun();

    // --- Global preferences ----------------------------------------------------------------
    runtime::Task<bool> saveCurrentColorsTheme(AppTheme theme);
    std::optional<AppTheme> readCurrentColorsTheme() const;
    // none or an empty code removes the preference.
    runtime::Task<bool> savePreferredLocaleCode(std::optional<QString> code);
    std::optional<QString> getPreferredLocaleCode() const;
    runtime::Task<bool> setHasSeenNotificationOnboarding();
    bool hasSeenNotificationOnboarding() const;
    runtime::Task<bool> setKeepInTray(bool keep);
    bool getKeepInTray() const;
    runtime::Task<bool> setKeepInTrayPromptAnswered();
    bool hasAnsweredKeepInTrayPrompt() const;
    runtime::Task<bool> setUsageStatisticsEnabled(bool enabled);
    bool getUsageStatisticsEnabled() const;
    runtime::Task<bool> setUsageStatisticsNoticeSeen();
    bool hasSeenUsageStatisticsNotice() const;
    // A local calendar date, "YYYY-MM-DD".
    runtime::Task<bool> setUsageStatisticsActiveDay(QString day);
    std::optional<QString> getUsageStatisticsActiveDay() const;
    ServersOrder getServersOrderBy() const;
    bool getServersGrouped() const;
    runtime::Task<bool> setUseVelmorDns(bool use);
    bool getUseVelmorDns() const;
    runtime::Task<bool> setAppliedUseVelmorDns(bool use);
    bool getAppliedUseVelmorDns() const;

    // --- Account preferences ---------------------------------------------------------------
    // Favourites are an ordered set of server identifiers.
    runtime::Task<bool> saveFavoriteServers(QStringList servers);
    // Throws FormatError when the stored text is not a JSON list of texts.
    QStringList getFavoriteServers() const;
    runtime::Task<bool> clearFavoriteServers(int revision);
    runtime::Task<void> saveVpnConnectionState(bool connected, std::optional<QString> location);
    bool wasVpnConnected() const;
    std::optional<QString> getLastVpnServer() const;
    runtime::Task<void> clearVpnConnectionState();
    runtime::Task<bool> setVpnNestedTunnel(bool nested);
    bool getVpnNestedTunnel() const;
    runtime::Task<void> saveLastSelectedVpnServer(QString location);
    std::optional<QString> getLastSelectedVpnServer() const;
    bool hasUserSelectedVpnServer() const;
    runtime::Task<bool> setAutoConnectEnabled(bool enabled);
    bool getAutoConnectEnabled() const;
    bool getLocationFailoverEnabled() const;
    runtime::Task<bool> setDeviceUuidAdopted();
    bool getDeviceUuidAdopted() const;
    runtime::Task<bool> setKillSwitchEnabled(bool enabled);
    bool getKillSwitchEnabled() const;
    runtime::Task<bool> setConnectBlockHeld(bool held);
    bool getConnectBlockHeld() const;
    runtime::Task<bool> setAllowLocalNetworkEnabled(bool allowed);
    bool getAllowLocalNetworkEnabled() const;
    runtime::Task<void> removeRetiredDnsOverrides();
    bool getTwoFactorEnabled() const;
    runtime::Task<bool> setBiometricEnabled(bool enabled);
    bool getBiometricEnabled() const;
    runtime::Task<bool> setHasCompletedVpnProfileSetup();
    bool hasCompletedVpnProfileSetup() const;

    // --- Environment preferences -----------------------------------------------------------
    runtime::Task<bool> saveEmailConfirmationPending();
    runtime::Task<bool> clearEmailConfirmationPending();
    bool getEmailConfirmationPending() const;
    // none removes the network's remembered answer.
    runtime::Task<bool> saveDoubleVpnChoice(QString networkKey, std::optional<RememberedDoubleVpnChoice> choice);
    std::optional<RememberedDoubleVpnChoice> getDoubleVpnChoice(const QString &networkKey) const;
    // Only the form without a peer is used: it deletes the legacy peer record.
    runtime::Task<void> saveLastFirewallPeer(std::optional<QString> peer);

    // --- Stored sign-in --------------------------------------------------------------------
    runtime::Task<StoredSignIn> readStoredSignIn(std::chrono::milliseconds timeout = std::chrono::seconds(1));
    runtime::Task<std::optional<SignInResponse>> getSignInData();
    runtime::Task<std::optional<QString>> accountKey();
    runtime::Task<std::optional<QString>> getAccessToken();
    runtime::Task<std::optional<QString>> getRefreshToken(QString email);
    runtime::Task<void> saveSignInData(SignInResponse signIn, bool clearLoginCredentials = false,
                                       std::optional<int> expectedRevision = std::nullopt);
    runtime::Task<void> clearSignInData(std::optional<int> expectedRevision = std::nullopt);
    int claimAuthRevision();
    runtime::Task<void> clearLoginCredentials(int revision);
    runtime::Task<void> saveLoginEmail(QString email);
    runtime::Task<std::optional<QString>> getLoginEmail();
    static runtime::Task<void> clearEnvironmentAuth(AppEnvironment environment);
    static runtime::Task<void> invalidateLegacyState();

    // Names of the global scope; every other name not in the account scope is environment-wide.
    static const QSet<QString> &globalNames();
    static const QSet<QString> &accountNames();

private:
    explicit Settings(std::shared_ptr<EnvironmentSession> owner);

    // The stored key of a preference name; throws when the owner session has ended.
    QString preferenceKey(const QString &name) const;
    bool getBool(const QString &name) const;
    std::optional<QString> getString(const QString &name) const;
    runtime::Task<bool> setBool(const QString &name, bool value);
    runtime::Task<bool> setString(const QString &name, QString value);
    runtime::Task<bool> remove(const QString &name);

    // Runs `operation` (a callable returning a Task) on the write chain after checking, when
    // its turn comes, that the owner session is writable.
    template<typename Operation>
    auto write(Operation operation) -> std::invoke_result_t<Operation>;

    // requireActive, then "Account session changed." when the revision moved.
    void requireAuthRevision(int revision) const;
    void bindAccount(const SignInResponse &signIn);

    static runtime::SerialChain &writes();

    std::shared_ptr<EnvironmentSession> owner_;
    QString accountOwner_ = QString::fromLatin1(kSignedOut);
    int authRevision_ = 0;
    bool validatingSession_ = false;
    std::optional<QString> cachedAccessToken_;
    bool migrationDone_ = false;
    std::optional<runtime::Future<void>> migration_;
    mutable PreferenceStore *preferences_ = nullptr; // taken on first use, kept for the object's life

    PreferenceStore &preferences() const;
};

template<typename Operation>
auto Settings::write(Operation operation) -> std::invoke_result_t<Operation> {
    return writes().run([session = owner_, operation = std::move(operation)]() mutable {
        session->requireWritable();
        return operation();
    });
}

} // namespace velmor
