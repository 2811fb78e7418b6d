/*
 * Builds dashboard widgets over hand-made view-model states and registers each one under a fixture
 * name. The registered lambdas all go through page(), which puts a DashboardTab and an OverlayHost
 * into a fresh root widget; state() wraps it for altered connections and withDialog() for dialogs
 * over the connected dashboard. dashboardConnection() supplies the connection, and
 * dashboardSources() puts the states into holders beside commands that do nothing. Only the root
 * leaves a factory. Fixtures whose look depends on queued events or a timer run settle() before
 * they return.
 */
#include "dashboard_pages.h"

#include "fixture_registry.h"

#include "navigation/overlay_host.h"
#include "runtime/async.h"
#include "runtime/state_holder.h"
#include "ui/dashboard/confirm_dialogs.h"
#include "ui/dashboard/connection_dialogs.h"
#include "ui/dashboard/dashboard_tab.h"
#include "ui/dashboard/dialog_button.h"
#include "ui/object_names.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QVBoxLayout>

namespace velmor::screenshots {

namespace {

// Fills the commands that have to return a task. It ends without awaiting anything, so a caller
// that awaits it is not held up.
runtime::Task<void> nothing() {
    co_return;
}

} // namespace

VpnUiState dashboardConnection(VpnConnectionStatus status) {
    VpnUiState state;
    state.serverName = QStringLiteral("Germany");
    state.selectedServerId = QStringLiteral("de-frankfurt");
    state.country = QStringLiteral("Germany");
    state.city = QStringLiteral("Frankfurt");
    state.countryCode = QStringLiteral("de");
    state.ping = 24;
    state.status = status;
    // Addresses, start time, speeds and totals belong to a connected tunnel only. In any other
    // status, disconnecting included, these fields keep their VpnUiState defaults.
    if (status == VpnConnectionStatus::connected) {
        state.connectedServerId = state.selectedServerId;
        state.endpointIp = QStringLiteral("203.0.113.9");
        state.publicIp = QStringLiteral("198.51.100.7");
        // An hour, two minutes and five seconds ago.
        state.connectedSince = localDateTimeText(QDateTime::currentDateTime().addSecs(-3725));
        state.downloadSpeed = QStringLiteral("12.4 Mbps");
        state.uploadSpeed = QStringLiteral("1.6 Mbps");
        state.downloaded = QStringLiteral("248.3 MB");
        state.uploaded = QStringLiteral("12.9 MB");
    }
    return state;
}

// Each state is moved into a new holder of its own, so two fixtures never share or change each
// other's state.
DashboardSources dashboardSources(VpnUiState vpn, ServersUiState servers, WireGuardCubitState engine) {
    DashboardSources sources;
    sources.vpn = std::make_shared<runtime::StateHolder<VpnUiState>>(std::move(vpn));
    sources.servers = std::make_shared<runtime::StateHolder<ServersUiState>>(std::move(servers));
    sources.engine = std::make_shared<runtime::StateHolder<WireGuardCubitState>>(std::move(engine));
    // Fixed to Wi-Fi, so the page does not vary with the network of the machine that renders it.
    sources.transport = [] { return ConnectivityState::wifi; };
    sources.connect = nothing;
    sources.disconnect = [] {};
    sources.clearError = [] {};
    sources.retryVpnSetup = [] {};
    sources.reloadServers = nothing;
    sources.retryLocations = nothing;
    sources.manageDevices = [](QWidget *) {};
    return sources;
}

namespace {

VpnUiState located(VpnConnectionStatus status) {
    return dashboardConnection(status);
}

VpnUiState connected() {
    return dashboardConnection(VpnConnectionStatus::connected);
}

// The single row is built from the same "de-frankfurt" that dashboardConnection() selects; if one
// changes, the other has to follow.
ServersUiState loaded() {
    ServersUiState state;
    state.servers = {std::make_shared<const VpnServer>(VpnServer{QStringLiteral("de-frankfurt")})};
    return state;
}

// The root owns the tab through Qt's parent link. `tab` is a plain pointer for use while the
// fixture is being prepared, and it is valid only as long as the root lives.
struct Page {
    std::unique_ptr<QWidget> root;
    DashboardTab *tab;
};

Page page(QSize size, VpnUiState vpn, ServersUiState servers = loaded(),
          runtime::Duration watchdog = dashboard::kLoadingWatchdog) {
    DashboardSources sources = dashboardSources(std::move(vpn), std::move(servers), WireGuardCubitState{});
    Page p{std::make_unique<QWidget>(), nullptr};
    p.root->resize(size);
    auto *layout = new QVBoxLayout(p.root.get());
    layout->setContentsMargins(0, 0, 0, 0);
    p.tab = new DashboardTab(
        std::move(sources), [] {}, p.root.get(), watchdog);
    layout->addWidget(p.tab);
    // The pointer is not kept: the host is given the root as parent, and withDialog() finds it
    // again through OverlayHost::of().
    new OverlayHost(p.root.get());
    return p;
}

// Without a condition this runs one round of events. With one it repeats until the condition holds
// or 2000 ms have passed; a timeout is not reported, so the caller goes on with the page as it
// then stands.
void settle(const std::function<bool()> &until = {}) {
    QElapsedTimer waited;
    waited.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents();
    } while (until && !until() && waited.elapsed() < 2000);
}

// The connected dashboard with a dialog over it.
std::unique_ptr<QWidget> withDialog(QSize size, const std::function<void(OverlayHost &)> &open) {
    Page p = page(size, connected());
    // Relies on page() having already made a host for this root.
    open(*OverlayHost::of(p.tab));
    settle();
    // The explicit move is needed because `root` is a member of a local: a plain return would try
    // to copy the unique_ptr.
    return std::move(p.root);
}

// `change` gets a disconnected Frankfurt connection and alters only what its fixture is about. No
// settle() here, since renderFixture() runs the event loop once the widget is shown.
std::unique_ptr<QWidget> state(QSize size, const std::function<void(VpnUiState &)> &change) {
    VpnUiState vpn = located(VpnConnectionStatus::disconnected);
    change(vpn);
    return page(size, std::move(vpn)).root;
}

} // namespace

void registerDashboardFixtures(FixtureRegistry &registry) {
    registry.add(QStringLiteral("dashboard-disconnected"), [](QSize size) { return state(size, [](VpnUiState &) {}); });
    registry.add(QStringLiteral("dashboard-connecting"), [](QSize size) {
        return state(size, [](VpnUiState &s) { s.status = VpnConnectionStatus::connecting; });
    });
    registry.add(QStringLiteral("dashboard-connected"), [](QSize size) { return page(size, connected()).root; });
    registry.add(QStringLiteral("dashboard-disconnecting"), [](QSize size) {
        return state(size, [](VpnUiState &s) { s.status = VpnConnectionStatus::disconnecting; });
    });
    // The status stays disconnected; the three flags alone turn this into the blocked page.
    registry.add(QStringLiteral("dashboard-blocked"), [](QSize size) {
        return state(size, [](VpnUiState &s) {
            s.killSwitchBlocking = true;
            s.killSwitchEnabled = true;
            s.notProtected = true;
        });
    });
    registry.add(QStringLiteral("dashboard-error-refusal"), [](QSize size) {
        return state(size, [](VpnUiState &s) {
            s.error = QStringLiteral("@apiNoConnection");
            s.accountRefusal = AccountRefusal::deviceClockWrong;
        });
    });
    registry.add(QStringLiteral("dashboard-browse"), [](QSize size) {
        return state(size, [](VpnUiState &s) {
            // Drops the Frankfurt selection along with everything else. The refusal has to be set
            // after this line, or the reset would wipe it.
            s = VpnUiState{};
            s.accountRefusal = AccountRefusal::accountInactive;
        });
    });
    registry.add(QStringLiteral("dashboard-locations-error"), [](QSize size) {
        // Passed in place of page()'s default loaded() list, so the error stands with no servers
        // beside it.
        ServersUiState failed;
        failed.errorMessage = QStringLiteral("@apiNoConnection");
        return page(size, located(VpnConnectionStatus::disconnected), failed).root;
    });
    registry.add(QStringLiteral("dashboard-loading"), [](QSize size) {
        ServersUiState loading;
        loading.loading = true;
        return page(size, located(VpnConnectionStatus::disconnected), loading).root;
    });
    registry.add(QStringLiteral("dashboard-stalled"), [](QSize size) {
        ServersUiState loading;
        loading.loading = true;
        loading.errorMessage = QStringLiteral("@apiNoConnection");
        // The watchdog is cut to a single tick so that the stalled body comes up at once and not
        // after kLoadingWatchdog.
        Page p = page(size, located(VpnConnectionStatus::disconnected), loading, runtime::Duration{1});
        // Waits for the switch itself, because a single round of events could still leave the
        // loading body in place. The captured tab pointer stays good as `p` still holds the root.
        settle([tab = p.tab] { return tab->body() == DashboardBody::stalled; });
        return std::move(p.root);
    });
    // The dialogs are opened over the host without anyone awaiting them: the fixture ends with
    // them still open.
    registry.add(QStringLiteral("dashboard-disconnect-dialog"), [](QSize size) {
        return withDialog(size,
                          [](OverlayHost &host) { (void)host.open(makeDisconnectDialog(QStringLiteral("Germany"))); });
    });
    registry.add(QStringLiteral("dashboard-permission-declined"), [](QSize size) {
        return withDialog(size, [](OverlayHost &host) { (void)host.open(makePermissionDeclinedDialog([] {})); });
    });
    registry.add(QStringLiteral("dashboard-vpn-conflict"), [](QSize size) {
        return withDialog(size, [](OverlayHost &host) {
            // Names another VPN app and sets lockdown as well, so the dialog has both causes to
            // present.
            VpnConflict conflict;
            conflict.otherVpnApps = {VpnApp{QStringLiteral("com.example.bolt"), QStringLiteral("Bolt VPN")}};
            conflict.lockdown = true;
            (void)host.open(makeVpnConflictDialog(conflict, [] {}));
        });
    });
    registry.add(QStringLiteral("dashboard-device-limit"), [](QSize size) {
        return withDialog(size, [](OverlayHost &host) {
            (void)host.open(makeDeviceLimitDialog(
                QStringLiteral("@vpnErrorDeviceLimitExceeded"), [] {}, [] {}));
        });
    });
    registry.add(QStringLiteral("dashboard-double-vpn"), [](QSize size) {
        return withDialog(size, [](OverlayHost &host) {
            (void)host.open(new DoubleVpnDialog(QStringLiteral("Frankfurt"), true, {}));
        });
    });
    registry.add(QStringLiteral("dashboard-double-vpn-help"), [](QSize size) {
        return withDialog(size, [](OverlayHost &host) {
            // The link opener passed here answers false and opens nothing, so rendering never
            // starts a browser.
            auto *dialog =
                new DoubleVpnDialog(std::nullopt, false, [](QUrl) -> runtime::Task<bool> { co_return false; });
            (void)host.open(dialog);
            // Lets the events queued by opening the dialog run before the click. withDialog()
            // settles again after this callback, which covers whatever the click queues.
            settle();
            dialog->bypassButton()->click();
        });
    });
}

} // namespace velmor::screenshots
