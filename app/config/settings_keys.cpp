/*
 * Gives each stored preference a typed accessor, built on the shared string, flag and remove
 * helpers. Getters answer synchronously, while setters are coroutines that report whether the
 * store wrote the value. Operations that touch several keys queue all their writes first and let
 * awaitAll wait for them, which turns a refused write into an exception. Lists and maps are kept
 * as JSON text and checked again when read. Steps that depend on the account or on earlier content
 * are queued through write(), so what they check or read is current when their turn comes.
 */
#include "config/settings.h"

#include "runtime/scheduler.h"
#include "util/json_errors.h"
#include "util/json_text.h"

#include <QDate>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <exception>
#include <stdexcept>
#include <vector>

namespace velmor {

using runtime::Task;

namespace {

// These texts are the stored form of the theme. readCurrentColorsTheme compares them exactly, so
// after a change here an already saved theme reads as no theme.
const QString kThemeLight = QStringLiteral("AppTheme.light");
const QString kThemeDark = QStringLiteral("AppTheme.dark");
// Stored form of the double VPN answers, written by choiceName and matched by getDoubleVpnChoice;
// a changed text would make answers already stored read as not given.
const QString kStay = QStringLiteral("stay");
const QString kConnectAnyway = QStringLiteral("connectAnyway");

// Names of the operations that write several at once.
const QString kWasConnected = QStringLiteral("vpn_was_connected");
const QString kLastServer = QStringLiteral("vpn_last_server");
const QString kNestedTunnel = QStringLiteral("vpn_nested_tunnel");
const QString kLastSelected = QStringLiteral("vpn_last_selected_server");
const QString kLastSelectedSource = QStringLiteral("vpn_last_selected_server_source");
const QString kLastSelectedSavedAt = QStringLiteral("vpn_last_selected_server_saved_at");
const QString kAdBlocker = QStringLiteral("ad_blocker_enabled");
const QString kMalwareProtection = QStringLiteral("malware_protection_enabled");

// GCC 12 destroys a lambda temporary inside a co_await expression twice; every chain step below
// is therefore bound to a local before it is awaited.

// A write the preference store answered with "not written".
class WriteRefused : public std::runtime_error {
public:
    // The message carries the preference's name but not the value that was to be written.
    explicit WriteRefused(const QString &name)
        : std::runtime_error(("The preference store did not write " + name + ".").toStdString()) {}
};

// One write of a multi-write operation, already queued on the chain.
struct QueuedWrite {
    // Used only to name the preference in WriteRefused when the write answers false.
    QString name;
    Task<bool> write;
};

// Writes already queued on the chain, awaited in their order. The operation ends only when all
// of them have ended; the first failure (a refused write included) is passed on.
Task<void> awaitAll(std::vector<QueuedWrite> writes) {
    // Keeps the first failure only. If three writes end as refused, thrown and written, the caller
    // gets WriteRefused for the first, and the other two have still been awaited.
    std::exception_ptr firstError;
    // The vector is a by-value parameter, so it lives in the coroutine frame and these references
    // stay valid while a write is suspended.
    for (auto &[name, write] : writes) {
        try {
            // The await must stay on the left of the condition: with firstError tested first,
            // writes after a failure would no longer be awaited.
            if (!co_await std::move(write) && !firstError) {
                firstError = std::make_exception_ptr(WriteRefused(name));
            }
        } catch (...) {
            if (!firstError) {
                firstError = std::current_exception();
            }
        }
    }
    // Rethrown only after the loop, so no write of the operation is still pending when the caller
    // sees the error.
    if (firstError) {
        std::rethrow_exception(firstError);
    }
}

// Bad stored text never fails the prompt: anything that is not an object of texts reads as empty.
QJsonObject decodeDoubleVpnChoices(const std::optional<QString> &stored) {
    QJsonObject choices;
    if (!stored) {
        return choices;
    }
    // Malformed text gives a null document, which is not an object, so the next test covers broken
    // JSON and JSON of another shape alike.
    const QJsonDocument document = QJsonDocument::fromJson(stored->toUtf8());
    if (!document.isObject()) {
        return choices;
    }
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        // Entries are dropped one by one: {"a":"stay","b":3} reads as {"a":"stay"}.
        // saveDoubleVpnChoice writes this filtered object back, so a dropped entry also leaves the
        // store at the next save.
        if (it.value().isString()) {
            choices.insert(it.key(), it.value());
        }
    }
    return choices;
}

// Everything but stay is stored as connectAnyway, so a further enumerator would need its own case
// here and in getDoubleVpnChoice.
QString choiceName(RememberedDoubleVpnChoice choice) {
    return choice == RememberedDoubleVpnChoice::stay ? kStay : kConnectAnyway;
}

} // namespace

// --- Global preferences ----------------------------------------------------------------------

Task<bool> Settings::saveCurrentColorsTheme(AppTheme theme) {
    co_return co_await setString(QStringLiteral("theme_colors_data"),
                                 theme == AppTheme::dark ? kThemeDark : kThemeLight);
}

// An absent value equals neither text, so nothing stored and an unknown text both give no theme,
// and the caller picks its default.
std::optional<AppTheme> Settings::readCurrentColorsTheme() const {
    const auto stored = getString(QStringLiteral("theme_colors_data"));
    if (stored == kThemeLight) {
        return AppTheme::light;
    }
    if (stored == kThemeDark) {
        return AppTheme::dark;
    }
    return std::nullopt;
}

// No code and an empty code both mean "no preference" and remove the key, so an empty text is not
// stored from here.
Task<bool> Settings::savePreferredLocaleCode(std::optional<QString> code) {
    if (!code || code->isEmpty()) {
        co_return co_await remove(QStringLiteral("preferred_locale_code"));
    }
    co_return co_await setString(QStringLiteral("preferred_locale_code"), *code);
}

std::optional<QString> Settings::getPreferredLocaleCode() const {
    return getString(QStringLiteral("preferred_locale_code"));
}

Task<bool> Settings::setHasSeenNotificationOnboarding() {
    co_return co_await setBool(QStringLiteral("has_seen_notification_onboarding"), true);
}

bool Settings::hasSeenNotificationOnboarding() const {
    return getBool(QStringLiteral("has_seen_notification_onboarding"));
}

Task<bool> Settings::setKeepInTray(bool keep) {
    co_return co_await setBool(QStringLiteral("keep_in_tray"), keep);
}

bool Settings::getKeepInTray() const {
    return getBool(QStringLiteral("keep_in_tray"));
}

Task<bool> Settings::setKeepInTrayPromptAnswered() {
    co_return co_await setBool(QStringLiteral("keep_in_tray_prompt_answered"), true);
}

bool Settings::hasAnsweredKeepInTrayPrompt() const {
    return getBool(QStringLiteral("keep_in_tray_prompt_answered"));
}

// Stored negated so that an absent flag means statistics on.
Task<bool> Settings::setUsageStatisticsEnabled(bool enabled) {
    co_return co_await setBool(QStringLiteral("usage_statistics_off"), !enabled);
}

// Undoes the negation of the setter: disabling stores true, which reads here as false, and a
// missing flag reads as enabled.
bool Settings::getUsageStatisticsEnabled() const {
    return !getBool(QStringLiteral("usage_statistics_off"));
}

Task<bool> Settings::setUsageStatisticsNoticeSeen() {
    co_return co_await setBool(QStringLiteral("usage_statistics_notice_seen"), true);
}

bool Settings::hasSeenUsageStatisticsNotice() const {
    return getBool(QStringLiteral("usage_statistics_notice_seen"));
}

// Length and calendar are both checked: 2024-2-3 has eight characters, and 2024-02-30 has ten but
// is no real day, so both are refused. As this is a coroutine, the exception comes out where the
// task is awaited.
Task<bool> Settings::setUsageStatisticsActiveDay(QString day) {
    // The ping compares this text with today's; anything but a real date would never match.
    if (day.size() != 10 || !QDate::fromString(day, QStringLiteral("yyyy-MM-dd")).isValid()) {
        throw std::invalid_argument("usage statistics day is not a YYYY-MM-DD date");
    }
    co_return co_await setString(QStringLiteral("usage_statistics_active_day"), day);
}

std::optional<QString> Settings::getUsageStatisticsActiveDay() const {
    return getString(QStringLiteral("usage_statistics_active_day"));
}

// Only the exact text "desc" gives descending order; an absent or unknown value falls back to
// ascending.
ServersOrder Settings::getServersOrderBy() const {
    return getString(QStringLiteral("servers_order_by")) == QStringLiteral("desc") ? ServersOrder::desc
                                                                                   : ServersOrder::asc;
}

bool Settings::getServersGrouped() const {
    return getBool(QStringLiteral("server_grouped"));
}

Task<bool> Settings::setUseVelmorDns(bool use) {
    co_return co_await setBool(QStringLiteral("use_velmor_dns"), use);
}

// Asks the store directly because the own getBool helper returns a plain bool, with absent read as
// false. Here an absent value has to mean true.
bool Settings::getUseVelmorDns() const {
    return preferences().getBool(preferenceKey(QStringLiteral("use_velmor_dns"))).value_or(true);
}

Task<bool> Settings::setAppliedUseVelmorDns(bool use) {
    co_return co_await setBool(QStringLiteral("applied_use_velmor_dns"), use);
}

// Has the same default as getUseVelmorDns, so while neither key is stored the wanted and the
// applied setting agree.
bool Settings::getAppliedUseVelmorDns() const {
    return preferences().getBool(preferenceKey(QStringLiteral("applied_use_velmor_dns"))).value_or(true);
}

// --- Account preferences ---------------------------------------------------------------------

Task<bool> Settings::saveFavoriteServers(QStringList servers) {
    // A set: a repeated identifier is kept once, where it first appears.
    servers.removeDuplicates();
    // The order of the list is kept: a, b, a is stored as ["a","b"].
    co_return co_await setString(QStringLiteral("favorite_servers"),
                                 compactJsonText(QJsonArray::fromStringList(servers)));
}

// An absent value is an empty list, but damaged content throws FormatError instead of reading as
// empty, unlike the double VPN choices. Callers must be ready for the exception.
QStringList Settings::getFavoriteServers() const {
    const auto stored = getString(QStringLiteral("favorite_servers"));
    if (!stored) {
        return {};
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(stored->toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isArray()) {
        throw FormatError(QStringLiteral("Stored favourite servers are not a JSON list"));
    }
    QStringList servers;
    for (const QJsonValue &value : document.array()) {
        if (!value.isString()) {
            throw FormatError(QStringLiteral("Stored favourite servers hold a value that is not a text"));
        }
        // Repeats are dropped on reading as well, since the stored text may hold some; the first
        // position wins, as in saveFavoriteServers.
        if (!servers.contains(value.toString())) {
            servers.append(value.toString());
        }
    }
    return servers;
}

Task<bool> Settings::clearFavoriteServers(int revision) {
    // The key names the account bound now, even if a sign-out comes before the write's turn.
    const QString key = preferenceKey(QStringLiteral("favorite_servers"));
    // The revision is checked when the step gets its turn, not when it is queued, so a removal
    // overtaken by a newer sign-in or sign-out does not run. Holding self keeps this object alive
    // while the step waits.
    auto removal = write([self = shared_from_this(), key, store = &preferences(), revision] {
        self->requireAuthRevision(revision);
        return store->remove(key);
    });
    co_return co_await std::move(removal);
}

Task<void> Settings::saveVpnConnectionState(bool connected, std::optional<QString> location) {
    std::vector<QueuedWrite> writes;
    // The setter is called while the vector is filled, so its write is already on the chain before
    // anything is awaited. The order of these lines is therefore the order of the writes.
    writes.push_back({kWasConnected, setBool(kWasConnected, connected)});
    if (location) {
        // Without a location the last one stays: a disconnect must not forget where we were.
        writes.push_back({kLastServer, setString(kLastServer, *location)});
    }
    co_await awaitAll(std::move(writes));
}

bool Settings::wasVpnConnected() const {
    return getBool(kWasConnected);
}

std::optional<QString> Settings::getLastVpnServer() const {
    return getString(kLastServer);
}

// Forgets the nested tunnel flag along with the connection, but leaves the server last selected by
// the user, which is kept under keys of its own.
Task<void> Settings::clearVpnConnectionState() {
    std::vector<QueuedWrite> writes;
    writes.push_back({kWasConnected, remove(kWasConnected)});
    writes.push_back({kLastServer, remove(kLastServer)});
    writes.push_back({kNestedTunnel, remove(kNestedTunnel)});
    co_await awaitAll(std::move(writes));
}

Task<bool> Settings::setVpnNestedTunnel(bool nested) {
    co_return co_await setBool(kNestedTunnel, nested);
}

bool Settings::getVpnNestedTunnel() const {
    return getBool(kNestedTunnel);
}

Task<void> Settings::saveLastSelectedVpnServer(QString location) {
    // Qt::UTC, not a UTC time zone: only the former is written with the "Z" suffix.
    const QString savedAt =
        QDateTime::fromMSecsSinceEpoch(runtime::Scheduler::instance().nowMs(), Qt::UTC).toString(Qt::ISODateWithMs);
    std::vector<QueuedWrite> writes;
    writes.push_back({kLastSelected, setString(kLastSelected, location)});
    // This is the text hasUserSelectedVpnServer looks for; with another source, or none, that
    // method answers false.
    writes.push_back({kLastSelectedSource, setString(kLastSelectedSource, QStringLiteral("user"))});
    // Stored as ISO text with milliseconds in UTC: a clock value of 0 becomes
    // 1970-01-01T00:00:00.000Z.
    writes.push_back({kLastSelectedSavedAt, setString(kLastSelectedSavedAt, savedAt)});
    co_await awaitAll(std::move(writes));
}

std::optional<QString> Settings::getLastSelectedVpnServer() const {
    return getString(kLastSelected);
}

bool Settings::hasUserSelectedVpnServer() const {
    return getString(kLastSelectedSource) == QStringLiteral("user");
}

Task<bool> Settings::setAutoConnectEnabled(bool enabled) {
    co_return co_await setBool(QStringLiteral("auto_connect_enabled"), enabled);
}

bool Settings::getAutoConnectEnabled() const {
    return getBool(QStringLiteral("auto_connect_enabled"));
}

// Stored negated so that failover is on unless switched off.
bool Settings::getLocationFailoverEnabled() const {
    // A stored true reads as false here, and an absent flag as true.
    return !getBool(QStringLiteral("location_failover_off"));
}

Task<bool> Settings::setDeviceUuidAdopted() {
    co_return co_await setBool(QStringLiteral("device_uuid_adopted"), true);
}

bool Settings::getDeviceUuidAdopted() const {
    return getBool(QStringLiteral("device_uuid_adopted"));
}

Task<bool> Settings::setKillSwitchEnabled(bool enabled) {
    co_return co_await setBool(QStringLiteral("kill_switch_enabled"), enabled);
}

bool Settings::getKillSwitchEnabled() const {
    return getBool(QStringLiteral("kill_switch_enabled"));
}

Task<bool> Settings::setConnectBlockHeld(bool held) {
    co_return co_await setBool(QStringLiteral("connect_block_held"), held);
}

bool Settings::getConnectBlockHeld() const {
    return getBool(QStringLiteral("connect_block_held"));
}

Task<bool> Settings::setAllowLocalNetworkEnabled(bool allowed) {
    co_return co_await setBool(QStringLiteral("allow_local_network"), allowed);
}

// Reads the store directly, as getUseVelmorDns does, so that local network access counts as
// allowed until a false is stored.
bool Settings::getAllowLocalNetworkEnabled() const {
    return preferences().getBool(preferenceKey(QStringLiteral("allow_local_network"))).value_or(true);
}

// Both removals are attempted even if the first is refused. Should both be refused, the caller
// sees only the error naming ad_blocker_enabled.
Task<void> Settings::removeRetiredDnsOverrides() {
    std::vector<QueuedWrite> writes;
    writes.push_back({kAdBlocker, remove(kAdBlocker)});
    writes.push_back({kMalwareProtection, remove(kMalwareProtection)});
    co_await awaitAll(std::move(writes));
}

bool Settings::getTwoFactorEnabled() const {
    return getBool(QStringLiteral("two_factor_enabled"));
}

Task<bool> Settings::setBiometricEnabled(bool enabled) {
    co_return co_await setBool(QStringLiteral("biometric_enabled"), enabled);
}

bool Settings::getBiometricEnabled() const {
    return getBool(QStringLiteral("biometric_enabled"));
}

Task<bool> Settings::setHasCompletedVpnProfileSetup() {
    co_return co_await setBool(QStringLiteral("has_completed_vpn_profile_setup"), true);
}

bool Settings::hasCompletedVpnProfileSetup() const {
    return getBool(QStringLiteral("has_completed_vpn_profile_setup"));
}

// --- Environment preferences -----------------------------------------------------------------

Task<bool> Settings::saveEmailConfirmationPending() {
    co_return co_await setBool(QStringLiteral("email_confirmation_pending"), true);
}

Task<bool> Settings::clearEmailConfirmationPending() {
    co_return co_await remove(QStringLiteral("email_confirmation_pending"));
}

bool Settings::getEmailConfirmationPending() const {
    return getBool(QStringLiteral("email_confirmation_pending"));
}

Task<bool> Settings::saveDoubleVpnChoice(QString networkKey, std::optional<RememberedDoubleVpnChoice> choice) {
    // The full key is fixed at the call, so the save stays with that key even if preferenceKey
    // would give another one by the time the step runs.
    const QString key = preferenceKey(QStringLiteral("double_vpn_choices"));
    // Read inside the chain step, so two quick saves for different networks both survive.
    auto save = write([key, store = &preferences(), networkKey, choice] {
        // Reading, changing and writing happen in one step. With {"a":"stay"} stored, saving
        // connectAnyway for b writes {"a":"stay","b":"connectAnyway"}. Stored text that cannot be
        // read counts as empty and is replaced.
        QJsonObject choices = decodeDoubleVpnChoices(store->getString(key));
        if (choice) {
            choices.insert(networkKey, choiceName(*choice));
        } else {
            // No choice means forgetting the network. Removing an unknown network changes nothing,
            // and an object left empty is still written, as {}.
            choices.remove(networkKey);
        }
        return store->setString(key, compactJsonText(choices));
    });
    co_return co_await std::move(save);
}

std::optional<RememberedDoubleVpnChoice> Settings::getDoubleVpnChoice(const QString &networkKey) const {
    const QJsonObject choices = decodeDoubleVpnChoices(getString(QStringLiteral("double_vpn_choices")));
    // A network without an entry gives an empty text, which matches neither name and so ends as no
    // choice.
    const QString name = choices.value(networkKey).toString();
    if (name == kStay) {
        return RememberedDoubleVpnChoice::stay;
    }
    if (name == kConnectAnyway) {
        return RememberedDoubleVpnChoice::connectAnyway;
    }
    return std::nullopt;
}

Task<void> Settings::saveLastFirewallPeer(std::optional<QString> peer) {
    owner_->requireActive();
    const QString key = storageKey(QStringLiteral("windows_last_peer"));
    // The lambda is not a coroutine itself; it only returns the task of the secure store. With a
    // peer the item is written, without one it is removed. There is no success flag, so a failure
    // reaches the caller as an exception from the await.
    auto step = write([key, secure = &SecureStore::instance(), peer]() -> Task<void> {
        return peer ? secure->write(key, *peer) : secure->remove(key);
    });
    co_await std::move(step);
}

} // namespace velmor
