/*
 * Shows one page of a stack at a time, chosen by the body the model builds, and turns presses and
 * model signals into calls on the model's sources or into dialogs. rebuild() runs at the end of
 * construction and again on each changed signal: it asks for the body, hands the state to the
 * matching page and brings that page to the front. Four pages live as long as the tab, while the
 * stalled placeholder is made on demand and dropped when another body takes over. Dialogs run as
 * spawned tasks that may outlast the tab, so their callbacks check a QPointer first.
 */
#include "ui/dashboard/dashboard_tab.h"

#include "config/app_environment.h"
#include "design/metrics.h"
#include "design/theme.h"
#include "l10n/app_localizations.h"
#include "ui/common/global_utils.h"
#include "ui/common/kit_style.h"
#include "ui/common/open_link_alert.h"
#include "ui/common/placeholders.h"
#include "ui/common/platform_alert.h"
#include "ui/dashboard/confirm_dialogs.h"
#include "ui/dashboard/connection_dialogs.h"
#include "ui/dashboard/dashboard_page.h"
#include "ui/dashboard/dashboard_prompts.h"
#include "ui/main/main_tabs.h"
#include "ui/object_names.h"

#include <QEvent>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>

namespace velmor {

namespace {
QString name(const char *objectName) {
    return QString::fromLatin1(objectName);
}
} // namespace

DashboardTab::DashboardTab(DashboardSources sources, std::function<void()> showServers, QWidget *parent,
                           runtime::Duration watchdogInterval)
    : QWidget(parent),
      showServers_(std::move(showServers)) {
    // The sources are moved into the model, so from here on they must be read through it and not
    // from the parameter. The model has to come first, since the pages below take their readers
    // and actions from it.
    model_ = new DashboardTabModel(std::move(sources), watchdogInterval, this);
    const DashboardSources &s = model_->sources();
    // Shared by the browse prompt and the dashboard page. Without a showServers callback, browsing
    // does nothing.
    const auto browse = [this] {
        if (showServers_) {
            showServers_();
        }
    };

    // The one container assistive technology and tests know the tab's content by.
    screen_ = new QWidget(this);
    screen_->setObjectName(name(object_names::kDashboardScreen));
    refusal_ = new RefusalNotice([this](RefusalBanner::Action action) { onRefusal(action); }, screen_);
    stack_ = new QStackedWidget(screen_);
    loading_ = new DataLoadingWidget(stack_);
    // The error text comes from outside and can be long, so it is held to three lines. Its title
    // and texts are filled in by applyPromptTexts() before the page is shown.
    locationError_ = new DashboardPromptPage(
        {.cardName = object_names::kDashboardServerLoadError,
         .icon = design::Icon::cloudOff,
         .iconIsError = true,
         .actionName = object_names::kDashboardRetryLocations,
         .actionIcon = design::Icon::refresh,
         .textLines = 3},
        s.vpn, s.transport, [this] { model_->run(model_->sources().retryLocations, "locations retry"); }, stack_);
    browse_ = new DashboardPromptPage({.cardName = object_names::kDashboardBrowsePrompt,
                                       .icon = design::Icon::globe,
                                       .actionName = object_names::kDashboardBrowseServers,
                                       .actionIcon = design::Icon::globe,
                                       .badge = true},
                                      s.vpn, s.transport, browse, stack_);
    // The page's disconnect action calls the source directly, without a question; the question
    // belongs to mainAction, which goes through runMainAction(). The lambdas look the sources up
    // in the model when they run, except showStatistics, which is copied here.
    page_ = new DashboardPage({.mainAction = [this] { runMainAction(); },
                               .disconnect = [this] { model_->sources().disconnect(); },
                               .clearError = [this] { model_->sources().clearError(); },
                               .browseServers = browse,
                               .refusal = [this](RefusalBanner::Action action) { onRefusal(action); },
                               .showStatistics = s.showStatistics},
                              stack_);
    for (QWidget *page : {static_cast<QWidget *>(loading_), static_cast<QWidget *>(locationError_),
                          static_cast<QWidget *>(browse_), static_cast<QWidget *>(page_)}) {
        stack_->addWidget(page);
    }
    auto *column = new QVBoxLayout(screen_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *refusalRow = new QVBoxLayout;
    refusalRow->setContentsMargins(design::Spacing::l, design::Spacing::l, design::Spacing::l, 0);
    refusalRow->addWidget(refusal_);
    column->addLayout(refusalRow);
    column->addWidget(stack_, 1);
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->addWidget(screen_);

    // Connected once all pages exist, because the handlers use them. The rebuild() call at the end
    // shows the first state without waiting for a signal.
    connect(model_, &DashboardTabModel::changed, this, &DashboardTab::rebuild);
    connect(model_, &DashboardTabModel::alertRaised, this,
            [this](const QString &message) { (void)showPlatformAwareError(this, message); });
    connect(model_, &DashboardTabModel::permissionDeclined, this, &DashboardTab::openPermissionDeclined);
    connect(model_, &DashboardTabModel::conflictRaised, this, &DashboardTab::openConflict);
    connect(model_, &DashboardTabModel::deviceLimitRaised, this, &DashboardTab::openDeviceLimit);
    rebuild();
}

DashboardTab::~DashboardTab() = default;

QWidget *DashboardTab::currentPage() const {
    return stack_->currentWidget();
}

// Brings the stack in line with the model. Texts and state are handed over before a page becomes
// current, so it does not appear with old content.
void DashboardTab::rebuild() {
    const DashboardBody body = model_->build();
    const VpnUiState &vpn = model_->vpn();
    const ServersUiState &servers = model_->servers();
    // The dashboard page gets the whole VPN state and has a refusal notice of its own. Clearing
    // this one there keeps the same refusal from showing twice.
    refusal_->setRefusal(body == DashboardBody::dashboard ? std::nullopt : vpn.accountRefusal);
    switch (body) {
    case DashboardBody::loading:
        stack_->setCurrentWidget(loading_);
        break;
    case DashboardBody::stalled:
        showStalled(servers.errorMessage);
        break;
    case DashboardBody::locationError:
        applyPromptTexts();
        stack_->setCurrentWidget(locationError_);
        break;
    case DashboardBody::browse:
        applyPromptTexts();
        stack_->setCurrentWidget(browse_);
        break;
    case DashboardBody::dashboard: {
        // The transport reader is optional; without it the status is built for an unknown
        // connectivity.
        const ConnectivityState transport =
            model_->sources().transport ? model_->sources().transport() : ConnectivityState::unknown;
        page_->setState(vpn, StatusIndicatorState::forState(vpn, transport, design::isDarkApplied()));
        stack_->setCurrentWidget(page_);
        break;
    }
    }
    // Done after the switch, when another page is already current, so removing the placeholder
    // does not make the stack pick a page itself. removeWidget() does not delete the widget, and
    // deleteLater() lets an event it may be handling finish first.
    if (body != DashboardBody::stalled && stalled_) {
        stack_->removeWidget(stalled_);
        stalled_->deleteLater();
        stalled_ = nullptr;
    }
}

// Sets both prompts, whichever is showing, so a language change also reaches the hidden one. The
// error text is resolved from the stored message each time, which puts it in the current language
// too.
void DashboardTab::applyPromptTexts() {
    const AppLocalizations &t = *AppLocalizations::of();
    locationError_->setTexts(t.homeLocationsLoadErrorTitle(),
                             resolveLocalizedMessage(model_->servers().errorMessage.value_or(QString())),
                             t.homeRetryLocationsButton());
    browse_->setTexts(t.homeSelectServerToGetStarted(), t.homeBrowseServersPitch(), t.homeBrowseServersButton());
}

void DashboardTab::changeEvent(QEvent *event) {
    // Texts only: the pages stay, as Qt is still handing the change to them.
    if (kit::isLanguageChange(event)) {
        applyPromptTexts();
    }
    QWidget::changeEvent(event);
}

// The placeholder receives its error at construction, so a different error needs a new widget.
// Going from no error to "timeout" replaces it; a second rebuild with "timeout" keeps the same one
// and whatever state it holds.
void DashboardTab::showStalled(const std::optional<QString> &serverError) {
    if (stalled_ && serverError != stalledError_) {
        stack_->removeWidget(stalled_);
        stalled_->deleteLater();
        stalled_ = nullptr;
    }
    if (!stalled_) {
        stalledError_ = serverError;
        stalled_ = new LoadingStalledPlaceholder(std::nullopt, serverError, stack_);
        stack_->addWidget(stalled_);
    }
    stack_->setCurrentWidget(stalled_);
}

// The action follows the status at the moment of the press. Cancelling disconnects at once;
// disconnecting by confirmation starts a task and returns before the user has answered.
void DashboardTab::runMainAction() {
    const VpnUiState &vpn = model_->vpn();
    switch (dashboardMainAction(vpn.status)) {
    case DashboardMainAction::connect:
        model_->run(model_->sources().connect, "connect");
        break;
    case DashboardMainAction::cancel:
        model_->sources().disconnect();
        break;
    case DashboardMainAction::confirmDisconnect:
        runtime::spawn(confirmDisconnect(vpn.serverName.value_or(QStringLiteral("VPN"))),
                       QStringLiteral("disconnect question"));
        break;
    }
}

// The location is taken by value because the coroutine goes on after its caller has returned, when
// a reference could dangle.
runtime::Task<void> DashboardTab::confirmDisconnect(QString location) {
    const QPointer<DashboardTab> self(this);
    // Held here: the tab may be gone when the answer comes.
    const std::function<void()> disconnect = model_->sources().disconnect;
    const std::optional<bool> confirmed = co_await showDisconnectDialog(this, location);
    // The tab's members may not be touched after the wait until this check has passed. A missing
    // answer differs from true just as false does, so either one leaves the tunnel as it is.
    if (!self || confirmed != true) {
        co_return;
    }
    disconnect();
}

// Serves both the notice above the placeholders and the one on the dashboard page. Any action
// other than connect opens the support page.
void DashboardTab::onRefusal(RefusalBanner::Action action) {
    if (action == RefusalBanner::Action::connect) {
        model_->run(model_->sources().connect, "connect after refusal");
    } else {
        startOpeningLink(this, QUrl(constants::supportUrl()));
    }
}

// The callback may run after the tab is destroyed. The QPointer is null by then, and the retry is
// skipped instead of reaching a dead model.
void DashboardTab::openPermissionDeclined() {
    const QPointer<DashboardTab> self(this);
    runtime::spawn(showMessageDialog(this, makePermissionDeclinedDialog([self] {
                                         if (self) {
                                             self->model_->sources().retryVpnSetup();
                                         }
                                     })),
                   QStringLiteral("permission declined dialog"));
}

void DashboardTab::openConflict(const VpnConflict &conflict) {
    const QPointer<DashboardTab> self(this);
    runtime::spawn(showMessageDialog(this, makeVpnConflictDialog(conflict,
                                                                 [self] {
                                                                     if (self) {
                                                                         self->model_->sources().retryVpnSetup();
                                                                     }
                                                                 })),
                   QStringLiteral("VPN conflict dialog"));
}

// Offers two ways on: managing the devices, or connecting again. Both callbacks do nothing once
// the tab is gone.
void DashboardTab::openDeviceLimit(const QString &message) {
    const QPointer<DashboardTab> self(this);
    runtime::spawn(showMessageDialog(this, makeDeviceLimitDialog(
                                               message,
                                               [self] {
                                                   // manageDevices is an optional source, so it is
                                                   // tested before the call; the tab is passed along to
                                                   // it.
                                                   if (self && self->model_->sources().manageDevices) {
                                                       self->model_->sources().manageDevices(self);
                                                   }
                                               },
                                               [self] {
                                                   if (self) {
                                                       self->model_->run(self->model_->sources().connect,
                                                                         "connect after device limit");
                                                   }
                                               })),
                   QStringLiteral("device limit dialog"));
}

// Takes the sources from the parent, which also owns the new tab through Qt's parent and child
// rule.
QWidget *makeDashboardTab(const DashboardTabHooks &hooks, QWidget *parent) {
    auto *tab = new DashboardTab(DashboardSources::of(parent), hooks.showServers, parent);
    tab->setObjectName(name(object_names::kDashboardTab));
    return tab;
}

} // namespace velmor
