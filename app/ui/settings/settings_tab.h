#pragma once

#include "blocs/settings/settings_cubit.h"
#include "core/viewmodels/auth_viewmodel.h"
#include "core/viewmodels/vpn_viewmodel.h"
#include "runtime/async.h"
#include "runtime/liveness.h"
#include "runtime/state_holder.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace velmor {

class AccountActionRow;
class LanguageSelector;
class ProfileHeader;
class SettingsToggle;
class TextBlock;
class TvFocusInkWell;

// The settings tab of the main screen: who is signed in, then the security, general, privacy,
// account, language and about sections and the Sign Out button. It owns no setting: each
// control shows what its owner holds and writes through it. A write that fails puts the
// owner's value back and says so.
class SettingsTab : public QWidget {
    Q_OBJECT
public:
    // Where the tab reads and writes.
    struct Sources {
        std::shared_ptr<runtime::StateHolder<AuthUiState>> account;
        std::shared_ptr<runtime::StateHolder<VpnUiState>> vpn;
        std::function<runtime::Task<void>(bool)> toggleKillSwitch;
        std::function<runtime::Task<void>(bool)> toggleAllowLocalNetwork;
        // Whether a running or starting tunnel reconnects to apply it.
        std::function<runtime::Task<bool>(bool)> setUseVelmorDns;
        std::shared_ptr<runtime::StateHolder<SettingsState>> settings;
        std::function<runtime::Task<void>(bool)> setKeepInTray;
        std::function<runtime::Task<void>(std::optional<QString>)> setLocale;
        // The stored preferences the tab reads once and writes itself.
        std::function<bool()> autoConnect;
        std::function<runtime::Task<bool>(bool)> setAutoConnect;
        std::function<bool()> useVelmorDns;
        // The usage statistics choice: none until loaded; offered only in production.
        std::shared_ptr<runtime::StateHolder<std::optional<bool>>> statistics;
        std::function<bool()> statisticsOffered;
        std::function<runtime::Task<void>(bool)> setStatistics;
        std::function<runtime::Task<void>()> logOut;
        // Whether the account session the sign-out ran for is still there.
        std::function<bool()> accountStillActive;
        // The panels and screens the account rows open, over `context`.
        std::function<void(QWidget *context)> openAccountSecurity;
        std::function<void(QWidget *context)> openActiveSessions;
        std::function<void(QWidget *context)> openAddDevice;
        std::function<void(QWidget *context)> openLicences;

        // The session's, from the scope above `context`.
        static Sources of(const QWidget *context);
    };

    // Column limits: at or past kWideFrom the column is at most kColumnMaxWidth, centred.
    static constexpr int kWideFrom = 768;
    static constexpr int kColumnMaxWidth = 672;
    static constexpr int kComingSoonMs = 3000;

    explicit SettingsTab(QWidget *parent);
    SettingsTab(Sources sources, QWidget *parent = nullptr);
    ~SettingsTab() override;

    SettingsToggle *killSwitchToggle() const { return killSwitch_; }
    SettingsToggle *allowLanToggle() const { return allowLan_; }
    SettingsToggle *autoConnectToggle() const { return autoConnect_; }
    SettingsToggle *dnsToggle() const { return dns_; }
    SettingsToggle *keepInTrayToggle() const { return keepInTray_; }
    SettingsToggle *statisticsToggle() const { return statistics_; }
    QPushButton *signOutButton() const { return signOut_; }
    QWidget *column() const { return column_; }
    QScrollArea *scrollArea() const { return scroll_; }
    bool signingOut() const { return signingOut_; }

protected:
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *buildPage();
    QLabel *sectionHeading(QVBoxLayout *column, const char *objectName);
    void buildSecurity(QVBoxLayout *column);
    void buildGeneralAndPrivacy(QVBoxLayout *column);
    void buildAccount(QVBoxLayout *column);
    void buildAbout(QVBoxLayout *column);

    void renderAccount();
    void renderVpn();
    void renderSettings();
    void renderStatistics();
    void retranslate();
    void applyLook();
    void fitColumn();

    // Numbers one toggle's writes. A quick second toggle makes the first write's outcome stale:
    // only the latest write of a toggle shows its result.
    class WriteTurns {
    public:
        int issue() { return ++issued_; }
        bool latest(int turn) const { return turn == issued_; }

    private:
        int issued_ = 0;
    };

    runtime::Task<void> writeAutoConnect(bool value);
    runtime::Task<void> writeDns(bool value);
    runtime::Task<void> writeKillSwitch(bool value, bool localNetwork);
    runtime::Task<void> writeKeepInTray(bool value);
    runtime::Task<void> signOut();
    void toast(const QString &message, std::optional<int> durationMs = std::nullopt);
    void openLink(const QString &url);

    Sources sources_;
    bool autoConnectValue_ = false;
    bool dnsValue_ = true;
    bool signingOut_ = false;
    WriteTurns killSwitchWrites_;
    WriteTurns allowLanWrites_;
    WriteTurns dnsWrites_;
    WriteTurns autoConnectWrites_;
    WriteTurns keepInTrayWrites_;

    QScrollArea *scroll_ = nullptr;
    QWidget *column_ = nullptr;
    QLabel *title_ = nullptr;
    ProfileHeader *profile_ = nullptr;
    QLabel *securityHeading_ = nullptr;
    QLabel *generalHeading_ = nullptr;
    QLabel *privacyHeading_ = nullptr;
    QLabel *accountHeading_ = nullptr;
    QLabel *languageHeading_ = nullptr;
    QLabel *aboutHeading_ = nullptr;
    SettingsToggle *killSwitch_ = nullptr;
    QWidget *allowLanIndent_ = nullptr;
    SettingsToggle *allowLan_ = nullptr;
    SettingsToggle *autoConnect_ = nullptr;
    SettingsToggle *dns_ = nullptr;
    SettingsToggle *keepInTray_ = nullptr;
    SettingsToggle *statistics_ = nullptr;
    QList<AccountActionRow *> accountRows_;
    LanguageSelector *language_ = nullptr;
    QLabel *versionLabel_ = nullptr;
    QLabel *versionValue_ = nullptr;
    QList<QPair<TvFocusInkWell *, QLabel *>> links_;
    QPushButton *signOut_ = nullptr;
    QWidget *hostRowSlot_ = nullptr;
    QWidget *hostRow_ = nullptr;
    bool hostRowDark_ = false;

    runtime::Subscription accountSubscription_;
    runtime::Subscription vpnSubscription_;
    runtime::Subscription settingsSubscription_;
    runtime::Subscription statisticsSubscription_;
    runtime::Liveness liveness_;
};

} // namespace velmor
