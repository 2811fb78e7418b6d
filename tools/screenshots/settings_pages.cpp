/*
 * Builds the settings tab of a signed-in account over fixed states, then brings it to the state a
 * picture needs: scrolled to a section, or under one of its panels. Every picture starts from the
 * same page builder, which places the tab and an overlay host in one root. Panels are opened
 * through their own show functions or by pressing the tab's controls, with the event loop run
 * between steps because the widgets for the next step may not exist before that. The device list,
 * the identity and the fingerprint reader are fakes that need no network or hardware.
 */
#include "settings_pages.h"

#include "navigation/overlay_host.h"
#include "pending_answer.h"
#include "runtime/state_holder.h"
#include "services/vpn_service.h"
#include "ui/common/settings_rows.h"
#include "ui/object_names.h"
#include "ui/settings/account_panels.h"
#include "ui/settings/language_panel.h"
#include "ui/settings/settings_tab.h"
#include "waiting_reader.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <stdexcept>
#include <string>

namespace velmor::screenshots {

namespace {

using runtime::Task;

// Shared by the first listed device and by the identity that devices() answers. The two must be
// equal for the panel to find this device in the list.
const QString kThisDevice = QStringLiteral("5b1c2f1e-0d6a-4c3b-9a77-2f3e4d5c6b7a");

// Run after each step that opens or changes something, so that the work it posted is done before
// the next lookup or before the page is returned.
void settle() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
    }
}

// Finishes at once with nothing changed: a switch wired to it reports no new state back through
// the holders.
Task<void> done() {
    co_return;
}
// As done(), for commands that also report whether they succeeded.
Task<bool> yes() {
    co_return true;
}

// Four devices of the account, the first of them this one.
class ListedDevices final : public VpnService {
public:
    // The base gets no collaborator, which is enough while listDevices, overridden here, is the
    // one call made on it.
    ListedDevices() : VpnService(nullptr) {}
    Task<QJsonObject> listDevices() override {
        // The first two dates are counted from today, so those rows read as used today and
        // yesterday whenever the picture is made. The third is a fixed date in the past.
        const QDate today = QDate::currentDate();
        // The rows cover the uneven cases: one peer and several, a name of spaces only, and a
        // device with neither id nor date. The count must follow the array, which has four
        // entries.
        co_return QJsonObject{
            {"devices", QJsonArray{QJsonObject{{"device_uuid", kThisDevice},
                                               {"device_name", "Workstation"},
                                               {"peer_count", 2},
                                               {"last_used_on", today.toString(Qt::ISODate)}},
                                   QJsonObject{{"device_uuid", "a3f9e1c07b2d44e8"},
                                               {"device_name", "Living-room TV"},
                                               {"peer_count", 1},
                                               {"last_used_on", today.addDays(-1).toString(Qt::ISODate)}},
                                   QJsonObject{{"device_uuid", "c8d7e6f5a4b3c2d1e0f9"},
                                               {"device_name", "   "},
                                               {"peer_count", 3},
                                               {"last_used_on", QDate(2024, 11, 3).toString(Qt::ISODate)}},
                                   // Listed without an id: nothing to remove it by.
                                   QJsonObject{{"device_name", "Old tablet"}, {"peer_count", 0}}}},
            {"count", 4},
            {"limit", 10}};
    }
};

DeviceSources devices() {
    DeviceSources s;
    s.service = std::make_shared<ListedDevices>();
    s.identity = [] {
        // Completed before its future is handed out, because the completer is local to this call
        // and nothing could complete it afterwards.
        runtime::Completer<DeviceIdentity> identity;
        identity.complete(
            DeviceIdentity(kThisDevice, std::nullopt, QStringLiteral("Workstation"), DeviceType::desktop));
        return identity.future();
    };
    s.adopted = [] { return true; };
    return s;
}

// The tab belongs to the root and is kept here only for lookups and as the place to open panels
// from.
struct Page {
    std::unique_ptr<QWidget> root;
    SettingsTab *tab;
};

Page page(QSize size) {
    Page p{std::make_unique<QWidget>(), nullptr};
    p.root->resize(size);
    auto *layout = new QVBoxLayout(p.root.get());
    layout->setContentsMargins(0, 0, 0, 0);
    p.tab = new SettingsTab(settingsTabSources(), p.root.get());
    layout->addWidget(p.tab);
    // Made after the tab, so that as the later sibling it is stacked above it. The root owns it.
    new OverlayHost(p.root.get());
    settle();
    return p;
}

// Shows the page and scrolls the tab so the heading named `heading` stands at the top of the view,
// or as near as the page's end lets it.
std::unique_ptr<QWidget> scrolledTo(QSize size, const char *heading) {
    Page p = page(size);
    p.root->setAttribute(Qt::WA_DontShowOnScreen);
    // Positions are final only once the window has been shown and laid out. The attribute set
    // before keeps it off the real screen.
    p.root->show();
    settle();
    auto *scroll = p.tab->findChild<QScrollArea *>(QString::fromLatin1(object_names::kSettingsScroll));
    auto *label = p.tab->findChild<QWidget *>(QString::fromLatin1(heading));
    // Fails loudly, as a picture of the wrong section would otherwise pass for the right one.
    if (!scroll || !label) {
        throw std::logic_error(std::string("the settings tab has no ") + heading);
    }
    // The heading's position is taken within the scrolled content, so it does not depend on where
    // the view stands now. The scroll bar limits the value to its range: a heading at 900 with a
    // maximum of 700 gives 700.
    scroll->verticalScrollBar()->setValue(label->mapTo(scroll->widget(), QPoint(0, 0)).y());
    settle();
    return std::move(p.root);
}

} // namespace

SettingsTab::Sources settingsTabSources() {
    AuthUiState account;
    account.firstName = QStringLiteral("Amelia");
    account.email = QStringLiteral("amelia.lindqvist@example.com");
    account.isLoggedIn = true;
    VpnUiState vpn;
    vpn.killSwitchEnabled = true;
    vpn.allowLocalNetwork = true;
    // Each with-call returns a changed copy, so the result of the whole chain is what has to be
    // kept.
    SettingsState settings = SettingsState{}.withVersion(QStringLiteral("1.4.2 (318)")).withTrayAvailable(true);

    SettingsTab::Sources s;
    // Each state sits in a holder as the tab expects, but nothing here emits again, so the tab
    // keeps showing these first values.
    s.account = std::make_shared<runtime::StateHolder<AuthUiState>>(account);
    s.vpn = std::make_shared<runtime::StateHolder<VpnUiState>>(vpn);
    s.toggleKillSwitch = [](bool) { return done(); };
    s.toggleAllowLocalNetwork = [](bool) { return done(); };
    s.setUseVelmorDns = [](bool) { return yes(); };
    s.settings = std::make_shared<runtime::StateHolder<SettingsState>>(settings);
    s.setKeepInTray = [](bool) { return done(); };
    s.setLocale = [](std::optional<QString>) { return done(); };
    s.autoConnect = [] { return true; };
    s.setAutoConnect = [](bool) { return yes(); };
    s.useVelmorDns = [] { return true; };
    // The holder's value is an optional bool: it holds a choice that was made, and that choice is
    // on.
    s.statistics = std::make_shared<runtime::StateHolder<std::optional<bool>>>(true);
    s.statisticsOffered = [] { return true; };
    s.setStatistics = [](bool) { return done(); };
    s.logOut = [] { return done(); };
    s.accountStillActive = [] { return true; };
    return s;
}

std::unique_ptr<QWidget> makeSettingsTabPage(QSize size) {
    return page(size).root;
}

std::unique_ptr<QWidget> makeSettingsTabAccount(QSize size) {
    return scrolledTo(size, object_names::kSettingsAccountHeading);
}

std::unique_ptr<QWidget> makeSettingsTabLanguage(QSize size) {
    return scrolledTo(size, object_names::kSettingsLanguageHeading);
}

std::unique_ptr<QWidget> makeSettingsTabAbout(QSize size) {
    return scrolledTo(size, object_names::kSettingsAboutHeading);
}

std::unique_ptr<QWidget> makeSettingsLanguagePanel(QSize size) {
    Page p = page(size);
    // Without the selector the page is returned with no panel over it; the search below is guarded
    // in the same way.
    if (auto *row = p.root->findChild<QAbstractButton *>(QString::fromLatin1(object_names::kLanguageSelector))) {
        row->click();
    }
    settle();
    // Looked up from the root and only after settling, since the panel appears in answer to the
    // click.
    if (auto *search = p.root->findChild<QLineEdit *>(QString::fromLatin1(object_names::kLanguageSearch))) {
        search->setText(QStringLiteral("ch"));
    }
    settle();
    return std::move(p.root);
}

std::unique_ptr<QWidget> makeSettingsAccountSecurity(QSize size) {
    Page p = page(size);
    AccountSecuritySources s;
    s.changePassword = [](QString, QString) { return done(); };
    s.twoFactor = [] { return false; };
    s.biometric = [] { return true; };
    s.setBiometric = [](bool) { return yes(); };
    s.devices = devices();
    (void)AccountSecurityModal::show(p.tab, std::move(s));
    settle();
    return std::move(p.root);
}

// Turning fingerprint sign-in on: the prompt while the reader waits for a finger.
std::unique_ptr<QWidget> makeSettingsAccountSecurityFingerprint(QSize size) {
    Page p = page(size);
    auto *pending = new PendingAnswer<bool>(false);
    // Stays in scope to the end of the function: the prompt is built, started and run forward on
    // this clock, and the answer it waits for belongs to the same one.
    const runtime::ScopedScheduler clock(pending->time);
    AccountSecuritySources s;
    s.changePassword = [](QString, QString) { return done(); };
    s.twoFactor = [] { return false; };
    // Off, so that the click below turns it on and thereby asks for a finger.
    s.biometric = [] { return false; };
    s.setBiometric = [](bool) { return yes(); };
    s.fingerprint = std::make_shared<BiometricPrompt>(std::make_shared<WaitingReader>(pending));
    s.devices = devices();
    (void)AccountSecurityModal::show(p.tab, std::move(s));
    // Shown here, so the prompt is laid out and brought into view as it appears.
    p.root->setAttribute(Qt::WA_DontShowOnScreen);
    p.root->show();
    settle();
    if (auto *toggle = p.root->findChild<QAbstractButton *>(QString::fromLatin1(object_names::kFingerprintSwitch))) {
        toggle->click();
    }
    // The click may leave work queued on the fixture's clock, which the event loop does not run.
    // It is run here first, and settling then brings the result to the widgets.
    pending->time.runReady();
    settle();
    // The root's last child, so it goes after the panel.
    pending->setParent(p.root.get());
    return std::move(p.root);
}

std::unique_ptr<QWidget> makeSettingsActiveSessions(QSize size) {
    Page p = page(size);
    (void)ActiveSessionsModal::show(p.tab, devices());
    // The rows come from an asynchronous listDevices, so the panel needs these rounds before it
    // shows them.
    settle();
    return std::move(p.root);
}

std::unique_ptr<QWidget> makeSettingsRemoveDevice(QSize size) {
    Page p = page(size);
    (void)ActiveSessionsModal::show(p.tab, devices());
    settle();
    // The button's name ends in the device's id, here that of the second listed device,
    // "Living-room TV". The id has to stay equal to the one in ListedDevices.
    if (auto *remove = p.root->findChild<QAbstractButton *>(QString::fromLatin1(object_names::kDeviceRemovePrefix) +
                                                            QStringLiteral("a3f9e1c07b2d44e8"))) {
        remove->click();
    }
    settle();
    return std::move(p.root);
}

} // namespace velmor::screenshots
