/*
 * Turns preference names into stored keys and carries reads and writes to the preference store.
 * Reads go straight from preferenceKey to the store; setters form the key at once, then queue the
 * store call through write on a chain shared by all instances. bindAccount decides which account's
 * keys later calls use, so it has to run before account preferences are read or written for a
 * signed-in user.
 */
#include "config/settings.h"

#include "runtime/errors.h"
#include "runtime/reporting.h"

#include <QCryptographicHash>
#include <QDebug>

#include <map>

namespace velmor {

using runtime::StateError;
using runtime::Task;

namespace {

// Instances by session identity. Pruned of retired sessions on every lookup.
std::map<EnvironmentSession *, std::shared_ptr<Settings>> &instances() {
    // The raw pointer is a sound key because each Settings holds its session by shared_ptr, so the
    // address cannot be reused while the entry exists.
    static std::map<EnvironmentSession *, std::shared_ptr<Settings>> map;
    return map;
}

} // namespace

// These names are stored bare, so their values are shared by all environments and accounts. The
// environment selection has to be here: it is what picks the environment, so its key cannot depend
// on one.
const QSet<QString> &Settings::globalNames() {
    static const QSet<QString> names{
        QStringLiteral("device_uuid"),
        QStringLiteral("previous_device_uuid"),
        QStringLiteral("theme_colors_data"),
        QStringLiteral("preferred_locale_code"),
        QStringLiteral("has_run_before"),
        QStringLiteral("has_seen_notification_onboarding"),
        QStringLiteral("keep_in_tray"),
        QStringLiteral("keep_in_tray_prompt_answered"),
        QStringLiteral("usage_statistics_off"),
        QStringLiteral("usage_statistics_notice_seen"),
        QStringLiteral("usage_statistics_active_day"),
        QStringLiteral("start_at_login"),
        QStringLiteral("servers_order_by"),
        QStringLiteral("server_grouped"),
        QStringLiteral("use_velmor_dns"),
        QStringLiteral("applied_use_velmor_dns"),
        QStringLiteral("environment_selection"),
    };
    return names;
}

// Moving a name into or out of this set changes its stored key, and values saved under the old key
// are no longer found.
const QSet<QString> &Settings::accountNames() {
    static const QSet<QString> names{
        QStringLiteral("favorite_servers"),
        QStringLiteral("vpn_was_connected"),
        QStringLiteral("vpn_last_server"),
        QStringLiteral("vpn_nested_tunnel"),
        QStringLiteral("vpn_last_selected_server"),
        QStringLiteral("vpn_last_selected_server_source"),
        QStringLiteral("vpn_last_selected_server_saved_at"),
        QStringLiteral("auto_connect_enabled"),
        QStringLiteral("location_failover_off"),
        QStringLiteral("device_uuid_adopted"),
        QStringLiteral("kill_switch_enabled"),
        QStringLiteral("connect_block_held"),
        QStringLiteral("allow_local_network"),
        QStringLiteral("ad_blocker_enabled"),
        QStringLiteral("malware_protection_enabled"),
        QStringLiteral("two_factor_enabled"),
        QStringLiteral("biometric_enabled"),
        QStringLiteral("has_completed_vpn_profile_setup"),
    };
    return names;
}

Settings::Settings(std::shared_ptr<EnvironmentSession> owner) : owner_(std::move(owner)) {}

std::shared_ptr<Settings> Settings::of(std::shared_ptr<EnvironmentSession> owner) {
    auto &map = instances();
    std::erase_if(map, [](const auto &entry) { return !entry.second->owner()->isActive(); });
    if (!owner) {
        owner = EnvironmentSession::current();
    }
    auto it = map.find(owner.get());
    if (it == map.end()) {
        // The constructor is private, which rules out make_shared.
        it = map.emplace(owner.get(), std::shared_ptr<Settings>(new Settings(owner))).first;
    }
    return it->second;
}

std::optional<QString> Settings::ownerKeyFor(const QString &email) {
    // Normalising first gives one key to spellings that differ only in case or outer spaces, and
    // makes a text of spaces count as empty.
    const QString normalised = email.trimmed().toLower();
    if (normalised.isEmpty()) {
        return std::nullopt;
    }
    return QString::fromLatin1(QCryptographicHash::hash(normalised.toUtf8(), QCryptographicHash::Sha256).toHex());
}

runtime::SerialChain &Settings::writes() {
    static runtime::SerialChain chain;
    return chain;
}

Task<void> Settings::drainWrites() {
    return writes().drain();
}

PreferenceStore &Settings::preferences() const {
    if (!preferences_) {
        preferences_ = &PreferenceStore::instance();
    }
    return *preferences_;
}

// Picks the scope by set membership, global first. While signed out, "theme_colors_data" stays as
// it is and "kill_switch_enabled" becomes "env_<environment
// name>_account_signed_out_kill_switch_enabled". A name in neither set silently gets environment
// scope, so a new global or account preference must be added to its set.
QString Settings::preferenceKey(const QString &name) const {
    owner_->requireActive();
    if (globalNames().contains(name)) {
        return name;
    }
    if (accountNames().contains(name)) {
        return storageKey(QStringLiteral("account_") + accountOwner_ + QLatin1Char('_') + name);
    }
    return storageKey(name);
}

bool Settings::getBool(const QString &name) const {
    return preferences().getBool(preferenceKey(name)).value_or(false);
}

std::optional<QString> Settings::getString(const QString &name) const {
    return preferences().getString(preferenceKey(name));
}

// The key is formed at call, before any wait: a write queued before a sign-out still lands
// under the account that was bound when it was called.
Task<bool> Settings::setBool(const QString &name, bool value) {
    // An ended session throws here, in the caller, while the key is formed; frozen writes are
    // noticed only when the chain reaches the operation.
    return write([key = preferenceKey(name), store = &preferences(), value] { return store->setBool(key, value); });
}

Task<bool> Settings::setString(const QString &name, QString value) {
    return write([key = preferenceKey(name), store = &preferences(), value = std::move(value)] {
        return store->setString(key, value);
    });
}

Task<bool> Settings::remove(const QString &name) {
    return write([key = preferenceKey(name), store = &preferences()] { return store->remove(key); });
}

// For work that noted the revision before a wait: if it noted 3 and the revision is now 4, this
// throws instead of letting it act on a changed sign-in.
void Settings::requireAuthRevision(int revision) const {
    owner_->requireActive();
    if (authRevision_ != revision) {
        throw StateError(QString::fromLatin1(runtime::state_messages::kAccountSessionChanged));
    }
}

void Settings::bindAccount(const SignInResponse &signIn) {
    std::optional<QString> key;
    if (signIn.user && signIn.user->email) {
        key = ownerKeyFor(*signIn.user->email);
    }
    // A sign-in without a user, or with a missing or blank e-mail, falls back to the signed-out
    // keys.
    accountOwner_ = key.value_or(QString::fromLatin1(kSignedOut));
}

Task<void> Settings::clearKeychainOnFirstRun() {
    auto &store = PreferenceStore::instance();
    if (store.getBool(QStringLiteral("has_run_before")).value_or(false)) {
        co_return;
    }
    runtime::reporter().addBreadcrumb({QStringLiteral("settings"),
                                       runtime::BreadcrumbLevel::info,
                                       QStringLiteral("First run - clearing keychain"),
                                       {}});
    // Instances already handed out live on, but the next lookup builds a new one with no account
    // bound.
    instances().clear();
    qDebug().noquote() << "Settings: first run after install - skipping secure storage clear on this platform";
    // Written straight to the store under the bare global name, as no session is at hand here. The
    // flag comes last, so a run that stops earlier is treated as a first run again.
    co_await store.setBool(QStringLiteral("has_run_before"), true);
}

} // namespace velmor
