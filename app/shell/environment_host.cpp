/*
 * Switches the client's content between the view of the current environment session and a status
 * page, which shows either a spinner or an error with a retry button. The controller reports
 * changes through a listener and commits through a callback; a commit clears what belonged to the
 * old session and launches the security start-up beside it. Controller changes and a failed
 * security start-up both lead to rebuild(), which picks the page from the controller's state, the
 * security flag and the current session.
 */
#include "shell/environment_host.h"

#include "api/core/api_client.h"
#include "blocs/servers/servers_cubit.h"
#include "config/environment_session.h"
#include "design/icons.h"
#include "design/metrics.h"
#include "design/theme.h"
#include "l10n/app_localizations.h"
#include "l10n/message_code.h"
#include "shell/app_initializer.h"
#include "shell/session_view.h"
#include "ui/common/busy_indicator.h"
#include "ui/common/global_utils.h"
#include "ui/common/localization_root.h"
#include "ui/common/route_pages.h"
#include "ui/object_names.h"

#include <QEvent>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace velmor {

namespace {

runtime::Task<void> nothingToDo() {
    co_return;
}

runtime::Task<void> initializeCurrentSecurity() {
    co_await AppInitializer::instance()->initialize();
}

} // namespace

EnvironmentHost::SessionBuilder EnvironmentHost::defaultBuilder() {
    return [](EnvironmentController &controller, LocalizationRoot &localization, QWidget *parent) {
        const auto session = EnvironmentSession::current();
        return new SessionView(session, SessionScope::Factories::defaults(session),
                               SessionView::Options{.controller = &controller, .localization = &localization}, parent);
    };
}

EnvironmentHost::EnvironmentHost(SessionBuilder builder, Dependencies dependencies, QWidget *parent)
    : QWidget(parent),
      builder_(std::move(builder)),
      dependencies_(std::move(dependencies)),
      localization_(std::make_unique<LocalizationRoot>()),
      stack_(new QStackedWidget(this)),
      statusPage_(new QWidget(this)),
      message_(new QLabel(statusPage_)),
      retry_(new QPushButton(statusPage_)) {
    if (!dependencies_.makeController) {
        dependencies_.makeController = [] { return std::make_unique<EnvironmentController>(); };
    }
    if (!dependencies_.securityStartUp) {
        dependencies_.securityStartUp = &initializeCurrentSecurity;
    }

    spinner_ = makeBusyIndicator(QString::fromLatin1(object_names::kEnvironmentSpinner), statusPage_);
    message_->setObjectName(QString::fromLatin1(object_names::kEnvironmentError));
    message_->setTextFormat(Qt::PlainText);
    message_->setAlignment(Qt::AlignCenter);
    message_->setWordWrap(true);
    retry_->setObjectName(QString::fromLatin1(object_names::kEnvironmentRetry));
    design::setButtonRole(*retry_, design::ButtonRole::primary);
    retry_->setAutoDefault(true);
    auto *column = new QVBoxLayout(statusPage_);
    column->setContentsMargins(design::Spacing::l, design::Spacing::l, design::Spacing::l, design::Spacing::l);
    column->addStretch(1);
    column->addWidget(spinner_, 0, Qt::AlignCenter);
    // The whole width, so that a wrapped message gets the height of all its lines.
    column->addWidget(message_);
    column->addSpacing(design::Spacing::l);
    column->addWidget(retry_, 0, Qt::AlignCenter);
    column->addStretch(1);
    stack_->addWidget(statusPage_);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(stack_);

    // Comes after the widgets because the listener, retranslate() and rebuild() use both. The two
    // callbacks are registered before initialize() is spawned, so they are in place for the first
    // commit.
    controller_ = dependencies_.makeController();
    // Captured by value next to `this`, so a callback that runs after the destructor revoked the
    // guard does not touch the host.
    const runtime::LivenessGuard alive = liveness_.guard();
    controller_->setOnCommitted([this, alive]() -> runtime::Task<void> {
        if (!alive) {
            return nothingToDo();
        }
        return onCommitted();
    });
    controllerSubscription_ = controller_->addListener([this, alive] {
        if (alive) {
            onControllerChanged();
        }
    });
    connect(retry_, &QPushButton::clicked, this, [this] {
        if (!controller_->busy()) {
            runtime::spawn(controller_->initialize(), QStringLiteral("environment retry"));
        }
    });
    retranslate();
    rebuild();
    runtime::spawn(controller_->initialize(), QStringLiteral("environment start"));
}

// Late callbacks are switched off first. The view is then disposed while the controller and the
// localization it was given still exist; members are destroyed only after this body.
EnvironmentHost::~EnvironmentHost() {
    liveness_.revoke();
    controllerSubscription_.cancel();
    dropSessionView();
}

EnvironmentController *EnvironmentHost::controllerOf(const QWidget *context) {
    for (const QWidget *at = context; at; at = at->parentWidget()) {
        if (auto *host = qobject_cast<const EnvironmentHost *>(at)) {
            return host->controller_.get();
        }
    }
    return nullptr;
}

SessionView *EnvironmentHost::sessionView() const {
    return view_.data();
}

// A controller error takes precedence over a security failure; with neither, the status page shows
// the spinner.
std::optional<QString> EnvironmentHost::shownMessage() const {
    if (controller_->errorToken()) {
        return controller_->errorToken();
    }
    if (securityFailed_) {
        return messageToken(MessageCode::environmentInitFailed);
    }
    return std::nullopt;
}

runtime::Task<void> EnvironmentHost::onCommitted() {
    // The old session's HTTP client and pending server list go with it.
    ApiClient::reset();
    ServersCubit::clearPrefetch();
    securityFailed_ = false;
    // Spawned, not awaited, so that the commit does not wait for the start-up; a failure comes
    // back through securityFailed_.
    runtime::spawn(runSecurityStartUp(EnvironmentSession::current()), QStringLiteral("security start-up"));
    co_return;
}

// The host may be destroyed and the session may end during the wait. The callable is copied into
// the frame for that reason, `alive` is tested before members are touched, and the failure of an
// ended session is dropped so that it does not mark its successor.
runtime::Task<void> EnvironmentHost::runSecurityStartUp(std::shared_ptr<EnvironmentSession> session) {
    const runtime::LivenessGuard alive = liveness_.guard();
    auto startUp = dependencies_.securityStartUp;
    try {
        co_await startUp();
    } catch (...) {
        if (alive && session->isActive()) {
            securityFailed_ = true;
            rebuild();
        }
    }
}

// onEnvironmentReady fires on the change from busy to idle: with the controller ready, the reports
// busy, idle, idle call it once, at the first idle.
void EnvironmentHost::onControllerChanged() {
    const bool busy = controller_->busy();
    if (wasBusy_ && !busy && controller_->ready() && dependencies_.onEnvironmentReady) {
        dependencies_.onEnvironmentReady();
    }
    wasBusy_ = busy;
    rebuild();
}

void EnvironmentHost::rebuild() {
    if (controller_->ready() && !securityFailed_) {
        const auto session = EnvironmentSession::current();
        // The same session keeps its view across repeated calls; a new session gets a new view
        // even if ready() stayed true in between.
        if (!view_ || viewSession_ != session) {
            dropSessionView();
            viewSession_ = session;
            view_ = builder_(*controller_, *localization_, stack_);
            stack_->addWidget(view_);
        }
        stack_->setCurrentWidget(view_);
        return;
    }
    dropSessionView();
    const std::optional<QString> message = shownMessage();
    // No message means the wait is still on, so the spinner shows alone. With one, the text and
    // the retry button replace it, and the button is disabled while the controller is busy.
    spinner_->setVisible(!message);
    message_->setVisible(message.has_value());
    retry_->setVisible(message.has_value());
    retry_->setEnabled(!controller_->busy());
    if (message) {
        const QString text = resolveLocalizedMessage(*message);
        message_->setText(text);
        message_->setAccessibleName(text);
    }
    stack_->setCurrentWidget(statusPage_);
}

void EnvironmentHost::dropSessionView() {
    if (SessionView *view = view_.data()) {
        // Cleared before dispose(), so code that runs during it already finds no session view.
        view_.clear();
        // Everything of the old session goes now; the widgets once their events are done.
        view->dispose();
        // Qt leaves a removed widget as a child of the stack, hence the explicit hide and
        // deletion.
        stack_->removeWidget(view);
        view->hide();
        view->deleteLater();
        // Back to the device's languages until the next application chooses.
        localization_->setOverride(std::nullopt);
    }
    viewSession_.reset();
}

void EnvironmentHost::changeEvent(QEvent *event) {
    // The palette counts too, because the retry icon is drawn in a theme colour.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

void EnvironmentHost::retranslate() {
    const auto catalogue = AppLocalizations::of();
    // The icon in the button's text colour of the look in place.
    retry_->setIcon(design::icon(design::Icon::refresh, design::VelmorTheme::current().colors.onPrimaryButton));
    retry_->setText(catalogue->commonRetryButton());
    retry_->setAccessibleName(catalogue->commonRetryButton());
    spinner_->setAccessibleName(catalogue->appTitle());
    // isHidden() tells the label's own setting; isVisible() would also be false while the host is
    // not shown, and the old language would stay in place.
    if (const std::optional<QString> message = shownMessage(); message && !message_->isHidden()) {
        const QString text = resolveLocalizedMessage(*message);
        message_->setText(text);
        message_->setAccessibleName(text);
    }
}

} // namespace velmor
