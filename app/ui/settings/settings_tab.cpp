/*
 * Builds the settings page once, then keeps it in step with the state holders it listens to. The
 * constructor reads two plain preferences, builds the widgets, subscribes, and only then calls
 * retranslate() and applyLook(), which fill the still empty widgets with texts, values and
 * colours. Most toggles spawn one of the write coroutines below, which awaits the owner's call and
 * reports a failure as a toast. Each of these coroutines takes a liveness guard before its wait,
 * and the toggle writes also take a turn number, so a finished write does nothing once the tab is
 * gone or a later write has replaced it.
 */
#include "ui/settings/settings_tab.h"

#include "config/app_environment.h"
#include "design/icons.h"
#include "design/metrics.h"
#include "design/theme.h"
#include "l10n/app_localizations.h"
#include "navigation/overlay_host.h"
#include "ui/common/environment_views.h"
#include "ui/common/focus_ring.h"
#include "ui/common/global_utils.h"
#include "ui/common/kit_accessibility.h"
#include "ui/common/kit_style.h"
#include "ui/common/ltr_value.h"
#include "ui/common/open_link_alert.h"
#include "ui/common/rounded_button.h"
#include "ui/common/settings_rows.h"
#include "ui/common/toast.h"
#include "ui/object_names.h"
#include "ui/settings/language_panel.h"
#include "ui/settings/settings_card.h"
#include "ui/settings/sign_out_action.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace velmor {

namespace {

constexpr int kSideMargin = design::Spacing::xl;
constexpr int kEndSpace = 96;

QString name(const char *objectName) {
    return QString::fromLatin1(objectName);
}

// The toggle starts off and without texts; retranslate() and the render functions give it both.
SettingsToggle *makeToggle(QWidget *parent, const char *objectName, std::function<void(bool)> onChanged) {
    auto *toggle = new SettingsToggle(QString(), QString(), false, std::move(onChanged), parent);
    toggle->setObjectName(name(objectName));
    return toggle;
}

// A full-width link of the About card: teal text at the start, at least a pointer target high.
TvFocusInkWell *makeLinkRow(QWidget *parent, const char *objectName, std::function<void()> onTap, QLabel *&label) {
    auto *content = new QWidget;
    auto *row = new QHBoxLayout(content);
    row->setContentsMargins(design::Spacing::l, 0, design::Spacing::l, 0);
    // The label goes back to the caller as well, because its text and colour are set later and
    // apart from the row's.
    label = kit::plainLabel(content, kit::brandFont(int(design::TypeSize::body), design::FontWeight::semibold));
    row->addWidget(label, 1);
    content->setMinimumHeight(design::ControlSize::minTarget);
    auto *well = new TvFocusInkWell(design::Radius::box, std::move(onTap), content, parent);
    well->setObjectName(name(objectName));
    makeAccessibleLeaf(*well, QAccessible::Link);
    return well;
}

} // namespace

// The parent serves twice: the session's sources are looked up from it, and it becomes the tab's
// parent widget.
SettingsTab::SettingsTab(QWidget *parent) : SettingsTab(Sources::of(parent), parent) {}

SettingsTab::SettingsTab(Sources sources, QWidget *parent) : QWidget(parent), sources_(std::move(sources)) {
    setObjectName(name(object_names::kSettingsTab));
    // Read once: later changes made elsewhere show when the tab is made again.
    autoConnectValue_ = sources_.autoConnect ? sources_.autoConnect() : false;
    // Without a reader the DNS choice counts as on and auto-connect as off, the same as the
    // fields' initial values.
    dnsValue_ = sources_.useVelmorDns ? sources_.useVelmorDns() : true;

    scroll_ = kit::pageScrollArea(this, object_names::kSettingsScroll);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll_->setWidget(buildPage());
    // The viewport is watched, not the tab, because the column has to fit the width that remains
    // beside the scroll bar.
    scroll_->viewport()->installEventFilter(this);
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->addWidget(scroll_);

    // Each listener holds the guard next to `this` and tests it first, so a notification that
    // comes after the tab is destroyed touches no member. The account, VPN and settings holders
    // are used without a check and must be set; only the statistics holder may be null.
    const auto guard = liveness_.guard();
    accountSubscription_ = sources_.account->listen([this, guard](const AuthUiState &) {
        if (guard) {
            renderAccount();
        }
    });
    vpnSubscription_ = sources_.vpn->listen([this, guard](const VpnUiState &) {
        if (guard) {
            renderVpn();
        }
    });
    settingsSubscription_ = sources_.settings->listen([this, guard](const SettingsState &) {
        if (guard) {
            renderSettings();
        }
    });
    if (sources_.statistics) {
        statisticsSubscription_ = sources_.statistics->listen([this, guard](const std::optional<bool> &) {
            if (guard) {
                renderStatistics();
            }
        });
    }
    // Must follow buildPage(), since it writes through the widget pointers set there. It ends with
    // the render functions, so the holders' present state shows without waiting for a change.
    retranslate();
    applyLook();
}

SettingsTab::~SettingsTab() = default;

QWidget *SettingsTab::buildPage() {
    auto *page = new QWidget;
    auto *centring = new QHBoxLayout(page);
    centring->setContentsMargins(kSideMargin, design::Spacing::xxl, kSideMargin, 0);
    column_ = new QWidget(page);
    column_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The side stretches have factor 0 and the column 1, so the column takes the whole width until
    // it meets the maximum set by fitColumn(). What is left then goes to both sides and centres
    // it.
    centring->addStretch(0);
    centring->addWidget(column_, 1);
    centring->addStretch(0);

    auto *column = new QVBoxLayout(column_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(design::Spacing::m);
    title_ = kit::plainLabel(column_, kit::brandFont(int(design::TypeSize::display), design::FontWeight::bold),
                             object_names::kSettingsTitle);
    makeAccessibleHeading(*title_);
    column->addWidget(title_);
    profile_ = new ProfileHeader(std::nullopt, std::nullopt, column_);
    column->addWidget(profile_);

    // The order of these calls is the order of the sections on screen. They need column_, which is
    // the parent of what they make.
    buildSecurity(column);
    buildGeneralAndPrivacy(column);
    buildAccount(column);

    languageHeading_ = sectionHeading(column, object_names::kSettingsLanguageHeading);
    language_ = new LanguageSelector(
        {.settings = sources_.settings, .setLocale = sources_.setLocale, .deviceLocales = {}}, column_);
    column->addWidget(language_);

    buildAbout(column);
    // The fixed space keeps the last card clear of the page's end; the stretch takes up the spare
    // height of a tall window, so the sections stay at the top.
    column->addSpacing(kEndSpace);
    column->addStretch(1);
    return page;
}

QLabel *SettingsTab::sectionHeading(QVBoxLayout *column, const char *objectName) {
    // The extra space comes before the heading, so it stands closer to its own rows than to the
    // section above.
    column->addSpacing(design::Spacing::m);
    QLabel *heading = makeSectionHeading(column_, objectName);
    column->addWidget(heading);
    return heading;
}

void SettingsTab::buildSecurity(QVBoxLayout *column) {
    securityHeading_ = sectionHeading(column, object_names::kSettingsSecurityHeading);
    // This toggle and the local network one share a coroutine; its second argument tells which of
    // the two is written.
    killSwitch_ = makeToggle(column_, object_names::kSettingsKillSwitchToggle, [this](bool value) {
        runtime::spawn(writeKillSwitch(value, false), QStringLiteral("kill switch toggle"));
    });
    column->addWidget(killSwitch_);
    // renderVpn() hides this wrapper, not the toggle alone, so the indent goes with it.
    allowLanIndent_ = new QWidget(column_);
    auto *indent = new QHBoxLayout(allowLanIndent_);
    // A spacing item, not a margin: the box mirrors its items, so the indent stays on the leading side.
    indent->setContentsMargins(0, 0, 0, 0);
    indent->setSpacing(0);
    indent->addSpacing(design::Spacing::l);
    allowLan_ = makeToggle(allowLanIndent_, object_names::kSettingsAllowLanToggle, [this](bool value) {
        runtime::spawn(writeKillSwitch(value, true), QStringLiteral("local network toggle"));
    });
    indent->addWidget(allowLan_);
    column->addWidget(allowLanIndent_);
    autoConnect_ = makeToggle(column_, object_names::kSettingsAutoConnectToggle, [this](bool value) {
        runtime::spawn(writeAutoConnect(value), QStringLiteral("auto-connect toggle"));
    });
    column->addWidget(autoConnect_);
    dns_ = makeToggle(column_, object_names::kSettingsVelmorDnsToggle,
                      [this](bool value) { runtime::spawn(writeDns(value), QStringLiteral("DNS toggle")); });
    column->addWidget(dns_);
}

void SettingsTab::buildGeneralAndPrivacy(QVBoxLayout *column) {
    generalHeading_ = sectionHeading(column, object_names::kSettingsGeneralHeading);
    keepInTray_ = makeToggle(column_, object_names::kSettingsKeepInTrayToggle, [this](bool value) {
        runtime::spawn(writeKeepInTray(value), QStringLiteral("keep-in-tray toggle"));
    });
    column->addWidget(keepInTray_);
    privacyHeading_ = sectionHeading(column, object_names::kSettingsPrivacyHeading);
    statistics_ = makeToggle(column_, object_names::kSettingsUsageStatisticsToggle, [this](bool value) {
        // No turn number is needed here: the toggle's value comes from the statistics holder
        // through renderStatistics(). Without a setter a tap writes nothing.
        if (sources_.setStatistics) {
            runtime::spawn(sources_.setStatistics(value), QStringLiteral("usage statistics toggle"));
        }
    });
    column->addWidget(statistics_);
}

void SettingsTab::buildAccount(QVBoxLayout *column) {
    accountHeading_ = sectionHeading(column, object_names::kSettingsAccountHeading);
    auto *card = new SettingsCard(design::Radius::largeCard, SettingsCard::Fill::surface, column_);
    struct Row {
        const char *objectName;
        design::Icon icon;
        bool comingSoon;
        std::function<void()> tap;
    };
    // Makes a tap handler from an opener. The handler keeps its own copy, because the parameter is
    // a reference that ends with this call; an opener that is not set makes the tap do nothing.
    const auto open = [this](const std::function<void(QWidget *)> &opener) {
        return [this, opener] {
            if (opener) {
                opener(this);
            }
        };
    };
    // retranslate() hands out the texts by position, so this table and the one there must keep the
    // same order and length. The split tunnel row, for example, is at index 2 in both.
    const Row rows[] = {
        {object_names::kSettingsAccountSecurityRow, design::Icon::shield, false, open(sources_.openAccountSecurity)},
        {object_names::kSettingsActiveSessionsRow, design::Icon::devices, false, open(sources_.openActiveSessions)},
        {object_names::kSettingsSplitTunnelRow, design::Icon::altRoute, true,
         [this] { toast(AppLocalizations::of()->settingsSplitTunnelComingSoon(), kComingSoonMs); }},
        {object_names::kSettingsTrustedNetworksRow, design::Icon::wifiLock, true,
         [this] { toast(AppLocalizations::of()->settingsTrustedNetworksComingSoon(), kComingSoonMs); }},
        {object_names::kSettingsAddDeviceRow, design::Icon::devices, false, open(sources_.openAddDevice)},
        {object_names::kSettingsDeleteAccountRow, design::Icon::personRemove, false,
         [this] { openLink(constants::accountDeletionUrl()); }},
    };
    for (const Row &row : rows) {
        auto *made = new AccountActionRow(QString(), row.tap, row.icon, QString(), row.comingSoon, card);
        made->inkWell()->setObjectName(name(row.objectName));
        // Each row asks for a divider and the card leaves out the first, so six rows get five
        // lines.
        card->addRow(made, true);
        accountRows_ << made;
    }
    column->addWidget(card);
}

void SettingsTab::buildAbout(QVBoxLayout *column) {
    aboutHeading_ = sectionHeading(column, object_names::kSettingsAboutHeading);
    auto *card = new SettingsCard(design::Radius::largeCard, SettingsCard::Fill::surface, column_);
    auto *version = new QWidget(card);
    auto *versionRow = new QHBoxLayout(version);
    versionRow->setContentsMargins(design::Spacing::l, design::Spacing::m, design::Spacing::l, design::Spacing::m);
    versionLabel_ = kit::plainLabel(version, kit::brandFont(int(design::TypeSize::body), design::FontWeight::medium));
    versionValue_ = kit::plainLabel(version, design::VelmorTypography::mono(design::TypeSize::body),
                                    object_names::kSettingsVersionValue);
    // The label takes the spare width and the value only what it needs, which puts the version at
    // the trailing edge.
    versionRow->addWidget(versionLabel_, 1);
    versionRow->addWidget(versionValue_, 0);
    card->addRow(version, false);

    struct Link {
        const char *objectName;
        std::function<void()> tap;
    };
    // The order must match linkTexts in retranslate(), which pairs texts and links by index.
    const Link links[] = {
        {object_names::kSettingsPrivacyLink, [this] { openLink(constants::privacyPolicyUrl()); }},
        {object_names::kSettingsTermsLink, [this] { openLink(constants::termsOfServiceUrl()); }},
        {object_names::kSettingsHelpLink, [this] { openLink(constants::supportUrl()); }},
        {object_names::kSettingsLicencesLink,
         [this] {
             if (sources_.openLicences) {
                 sources_.openLicences(this);
             }
         }},
    };
    for (const Link &link : links) {
        QLabel *label = nullptr;
        TvFocusInkWell *well = makeLinkRow(card, link.objectName, link.tap, label);
        card->addRow(well, false);
        // Both parts are kept: the label for its text and colour, the well for its accessible
        // name.
        links_ << qMakePair(well, label);
    }
    // An empty place in the card for the host row. applyLook() fills it, and can replace the row
    // later without changing the order of the card.
    hostRowSlot_ = new QWidget(card);
    auto *slot = new QVBoxLayout(hostRowSlot_);
    slot->setContentsMargins(design::Spacing::l, design::Spacing::m, design::Spacing::l, design::Spacing::m);
    card->addRow(hostRowSlot_, false);

    auto *signOutBox = new QWidget(card);
    auto *signOutRow = new QVBoxLayout(signOutBox);
    signOutRow->setContentsMargins(design::Spacing::l, design::Spacing::s, design::Spacing::l, design::Spacing::l);
    signOut_ = new SignOutButton(signOutBox);
    signOut_->setObjectName(name(object_names::kSettingsSignOut));
    signOut_->setFixedHeight(design::ControlSize::button);
    signOut_->setFont(kit::brandFont(int(design::TypeSize::titleSmall), design::FontWeight::semibold));
    // Outlined in the error colour, which is the same in both looks.
    const QString red = kit::colors().error.name();
    signOut_->setStyleSheet(QStringLiteral("QPushButton { color: %1; border-color: %1; }").arg(red));
    VelmorRoundedButton::withTvFocus(*signOut_, kit::Corners::all(design::Radius::box), false);
    connect(signOut_, &QPushButton::clicked, this, [this] {
        // signOut() sets this flag before it waits, so a click cannot start a second sign-out
        // while one is running.
        if (!signingOut_) {
            runtime::spawn(signOut(), QStringLiteral("sign out"));
        }
    });
    signOutRow->addWidget(signOut_);
    card->addRow(signOutBox, false);
    column->addWidget(card);
}

// --- Rendering ----------------------------------------------------------------------------------

void SettingsTab::renderAccount() {
    const AuthUiState &state = sources_.account->state();
    profile_->setAccount(state.firstName, state.email);
}

void SettingsTab::renderVpn() {
    const VpnUiState &state = sources_.vpn->state();
    killSwitch_->setValue(state.killSwitchEnabled);
    // Set even while the toggle is hidden, so that it shows the right value as soon as the kill
    // switch is turned on.
    allowLan_->setValue(state.allowLocalNetwork);
    allowLanIndent_->setVisible(state.killSwitchEnabled);
}

void SettingsTab::renderSettings() {
    const SettingsState &state = sources_.settings->state();
    // Keep-in-tray is the only control of the general section, so without a tray the heading is
    // hidden too.
    generalHeading_->setVisible(state.trayAvailable);
    keepInTray_->setVisible(state.trayAvailable);
    keepInTray_->setValue(state.keepInTray);
    // Isolated, so that a version such as "1.4.2 (318)" keeps its order in right-to-left text.
    const QString version = resolveLocalizedMessage(state.version);
    versionValue_->setText(ltrIsolated(version));
    // The accessible name takes the version as it was before isolation.
    versionValue_->setAccessibleName(version);
}

void SettingsTab::renderStatistics() {
    // A missing holder counts the same as a choice that is not loaded yet.
    const std::optional<bool> choice = sources_.statistics ? sources_.statistics->state() : std::nullopt;
    // What matters is that a choice exists, not what it is: a stored "false" is shown as a toggle
    // that is off, while no choice hides the section. Without statisticsOffered it stays hidden as
    // well.
    const bool shown = choice.has_value() && sources_.statisticsOffered && sources_.statisticsOffered();
    privacyHeading_->setVisible(shown);
    statistics_->setVisible(shown);
    statistics_->setValue(choice.value_or(false));
}

// Runs at construction, on a language change, and from writeDns(), because the DNS description
// depends on the value. It therefore sets values as well as texts, and has to give the same result
// when it is called again.
void SettingsTab::retranslate() {
    const AppLocalizations &t = *AppLocalizations::of();
    title_->setText(t.navSettings());
    title_->setAccessibleName(title_->text());
    setSectionHeadingText(*securityHeading_, t.settingsSectionSecurity());
    setSectionHeadingText(*generalHeading_, t.settingsSectionGeneral());
    setSectionHeadingText(*privacyHeading_, t.settingsSectionPrivacy());
    setSectionHeadingText(*accountHeading_, t.settingsSectionAccount());
    setSectionHeadingText(*languageHeading_, t.settingsSectionLanguage());
    setSectionHeadingText(*aboutHeading_, t.settingsSectionAbout());
    killSwitch_->setTexts(t.settingsKillSwitchTitle(), t.settingsKillSwitchAppleDescription());
    allowLan_->setTexts(t.settingsAllowLanTitle(), t.settingsAllowLanAppleDescription());
    autoConnect_->setTexts(t.settingsAutoConnectTitle(), t.settingsAutoConnectDescription());
    // Taken from the field and not from the source, so a language change during a write keeps
    // showing the value that was asked for.
    autoConnect_->setValue(autoConnectValue_);
    dns_->setTexts(t.settingsVelmorDnsTitle(),
                   dnsValue_ ? t.settingsVelmorDnsOnDescription() : t.settingsVelmorDnsOffDescription());
    dns_->setValue(dnsValue_);
    keepInTray_->setTexts(t.settingsKeepInMenuBarTitle(), t.settingsKeepInTrayDescription());
    statistics_->setTexts(t.settingsUsageStatisticsTitle(), t.settingsUsageStatisticsDescription());
    const QPair<QString, QString> rows[] = {
        {t.settingsAccountSecurityTitle(), t.settingsAccountSecurityDescription()},
        {t.settingsActiveSessionsTitle(), t.settingsActiveSessionsDescription()},
        {t.settingsSplitTunnelTitle(), t.settingsSplitTunnelDescription()},
        {t.settingsTrustedNetworksTitle(), t.settingsTrustedNetworksDescription()},
        {t.signInAddDeviceTitle(), t.signInAddDeviceDescription()},
        {t.settingsDeleteAccountTitle(), t.settingsDeleteAccountDescription()},
    };
    // The index runs over the rows made by buildAccount(), so the table above needs an entry for
    // each of them.
    for (int i = 0; i < accountRows_.size(); ++i) {
        accountRows_[i]->setTexts(rows[i].first, rows[i].second);
    }
    versionLabel_->setText(t.settingsVersionLabel());
    const QString linkTexts[] = {t.settingsPrivacyPolicyLink(), t.settingsTermsLink(), t.settingsHelpLink(),
                                 t.settingsOpenSourceLicencesLink()};
    for (int i = 0; i < links_.size(); ++i) {
        links_[i].second->setText(linkTexts[i]);
        // The name belongs on the well, which is the element that makeLinkRow() marks as a link.
        links_[i].first->setAccessibleName(linkTexts[i]);
    }
    signOut_->setText(t.settingsSignOutButton());
    signOut_->setAccessibleName(signOut_->text());
    // Rendering again matters for the version, a localized message that renderSettings() resolves
    // anew.
    renderAccount();
    renderVpn();
    renderSettings();
    renderStatistics();
}

void SettingsTab::applyLook() {
    const auto &c = kit::colors();
    // The host row takes its look when it is made.
    if (!hostRow_ || hostRowDark_ != c.dark) {
        // The first call comes here with no row yet. Later calls do so only when dark and light
        // have changed places, so any other look change keeps the existing row.
        kit::retire(hostRow_);
        hostRow_ = new EnvironmentHostRow(c.dark, hostRowSlot_);
        hostRowSlot_->layout()->addWidget(hostRow_);
        // Remembers which look the row was made for; the next call compares against it.
        hostRowDark_ = c.dark;
    }
    kit::setTextColour(*title_, c.textPrimary);
    // Section headings otherwise get their colour only with their text, so a look change alone has
    // to set it here.
    for (QLabel *heading :
         {securityHeading_, generalHeading_, privacyHeading_, accountHeading_, languageHeading_, aboutHeading_}) {
        kit::setTextColour(*heading, c.textSecondary);
    }
    kit::setTextColour(*versionLabel_, c.textPrimary);
    kit::setTextColour(*versionValue_, c.textSecondary);
    // Read from the dark theme whichever look is on, so the links have the same teal in both.
    const QColor teal = design::VelmorTheme::dark().colors.accent;
    for (const auto &link : links_) {
        kit::setTextColour(*link.second, teal);
    }
    signOut_->setIcon(design::icon(design::Icon::logout, c.error));
    signOut_->setIconSize(QSize(design::IconSize::medium, design::IconSize::medium));
}

void SettingsTab::fitColumn() {
    const int available = scroll_->viewport()->width();
    // A viewport of 767 leaves the column unlimited; at 768 it is held to 672, and the other 96 go
    // to the sides. QWIDGETSIZE_MAX is Qt's value for no maximum, so narrowing the window lifts
    // the limit again.
    column_->setMaximumWidth(available >= kWideFrom ? kColumnMaxWidth : QWIDGETSIZE_MAX);
}

bool SettingsTab::eventFilter(QObject *watched, QEvent *event) {
    if (watched == scroll_->viewport() && event->type() == QEvent::Resize) {
        fitColumn();
    }
    // The resize is only observed: the base class answers, and the viewport still handles the
    // event itself.
    return QWidget::eventFilter(watched, event);
}

void SettingsTab::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    if (kit::isLanguageChange(event)) {
        retranslate();
    }
    if (kit::isLookChange(event)) {
        applyLook();
    }
}

// --- Writes -------------------------------------------------------------------------------------

void SettingsTab::toast(const QString &message, std::optional<int> durationMs) {
    // Without an overlay host there is nowhere to show the message, so it is dropped.
    if (!OverlayHost::of(this)) {
        return;
    }
    if (durationMs) {
        (void)showToast(this, message, runtime::Duration(*durationMs));
    } else {
        (void)showToast(this, message);
    }
}

void SettingsTab::openLink(const QString &url) {
    startOpeningLink(this, QUrl(url));
}

runtime::Task<void> SettingsTab::writeAutoConnect(bool value) {
    const auto guard = liveness_.guard();
    const int turn = autoConnectWrites_.issue();
    // The new value shows before the wait, so the toggle answers at once. The field changes too,
    // because retranslate() sets the toggle from it.
    autoConnectValue_ = value;
    autoConnect_->setValue(value);
    bool stored = false;
    try {
        stored = co_await sources_.setAutoConnect(value);
    } catch (...) {
        // An exception and a plain "not stored" are treated alike.
        stored = false;
    }
    // The guard comes first, because the turns are a member and may be read only while the tab
    // lives. Turning the toggle on and quickly off issues turns 1 and 2; if write 1 then fails,
    // latest(1) is false and it stays silent, leaving the result to write 2.
    if (!guard || stored || !autoConnectWrites_.latest(turn)) {
        co_return;
    }
    // The stored value stands: show it again, and say that the change did not take.
    autoConnectValue_ = sources_.autoConnect();
    autoConnect_->setValue(autoConnectValue_);
    toast(AppLocalizations::of()->settingsChangeFailed());
}

runtime::Task<void> SettingsTab::writeDns(bool value) {
    const auto guard = liveness_.guard();
    const int turn = dnsWrites_.issue();
    dnsValue_ = value;
    // The whole text pass runs because the description changes with the value; dnsValue_ must be
    // set before it.
    retranslate();
    // Where notes go is known before the wait.
    const bool canNote = OverlayHost::of(this) != nullptr;
    bool reconnects = false;
    try {
        reconnects = co_await sources_.setUseVelmorDns(value);
    } catch (...) {
        // Means only that no reconnection is announced. Whether the value was stored is found out
        // by reading it back below.
        reconnects = false;
    }
    if (!guard || !dnsWrites_.latest(turn)) {
        co_return;
    }
    // What was stored is what is shown, whatever the call did.
    dnsValue_ = sources_.useVelmorDns();
    retranslate();
    // The value read back decides: if "off" was asked for and "on" is still stored, the failure is
    // told. The reconnection note appears only when the values agree, the call reported a
    // reconnection, and there was an overlay host before the wait.
    if (dnsValue_ != value) {
        toast(AppLocalizations::of()->settingsChangeFailed());
    } else if (reconnects && canNote) {
        toast(AppLocalizations::of()->settingsVelmorDnsReconnectNote());
    }
}

runtime::Task<void> SettingsTab::writeKillSwitch(bool value, bool localNetwork) {
    const auto guard = liveness_.guard();
    // Each toggle counts its own turns, so a write of one does not make a pending write of the
    // other stale. The reference points into the tab, so after the wait it may be used only once
    // the guard has passed.
    WriteTurns &writes = localNetwork ? allowLanWrites_ : killSwitchWrites_;
    const int turn = writes.issue();
    // An exception is swallowed here, because the VPN state read after the wait shows whether the
    // change took.
    try {
        if (localNetwork) {
            co_await sources_.toggleAllowLocalNetwork(value);
        } else {
            co_await sources_.toggleKillSwitch(value);
        }
    } catch (...) {
    }
    if (!guard || !writes.latest(turn)) {
        co_return;
    }
    // The engine shows the new value at once and puts the old one back when the profile
    // refused it.
    const VpnUiState &state = sources_.vpn->state();
    // Only the note is given here; the toggle itself follows the state through renderVpn(). If
    // "on" was asked for and the state says off, the person is told.
    if ((localNetwork ? state.allowLocalNetwork : state.killSwitchEnabled) != value) {
        toast(AppLocalizations::of()->vpnKillSwitchChangeFailed());
    }
}

runtime::Task<void> SettingsTab::writeKeepInTray(bool value) {
    const auto guard = liveness_.guard();
    const int turn = keepInTrayWrites_.issue();
    try {
        // Success needs no step here, as the new value arrives through the settings holder and
        // renderSettings().
        co_await sources_.setKeepInTray(value);
    } catch (...) {
        // The guard is tested in the handler too, since the exception may arrive after the tab is
        // gone and toast() uses it.
        if (guard && keepInTrayWrites_.latest(turn)) {
            toast(AppLocalizations::of()->settingsChangeFailed());
        }
    }
}

runtime::Task<void> SettingsTab::signOut() {
    const auto guard = liveness_.guard();
    // Set before the first wait, so the click handler already sees it when control returns to the
    // event loop.
    signingOut_ = true;
    signOut_->setEnabled(false);
    // Named: GCC 12 destroys a temporary inside a co_await expression twice.
    const QPointer<QWidget> context = this;
    SignOutAction action{sources_.logOut, sources_.accountStillActive};
    // The context is a QPointer, which turns null if the tab is destroyed while the sign-out is
    // running.
    co_await runSignOut(context, std::move(action));
    // Signing out may take this tab away with it. If the tab is still there, the button is made
    // usable again for another try.
    if (!guard) {
        co_return;
    }
    signingOut_ = false;
    signOut_->setEnabled(true);
}

} // namespace velmor
