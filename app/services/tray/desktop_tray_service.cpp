/*
 * Keeps the tray icon, its menu and the window's close behaviour in step with what callers ask
 * for. Public calls and listener callbacks record the wish in flags, then queue a step on the
 * shared chain, and the step reads the flags again when it runs. wantIcon_ is the wish and
 * iconShown_ the result; reconcile moves the second towards the first. Connecting and
 * disconnecting from the menu run outside the chain. Quitting passes through finishQuit, which
 * ends the program only once vpnStopped_ agrees.
 */
#include "services/tray/desktop_tray_service.h"

#include "runtime/errors.h"

#include <QDebug>

namespace velmor {

using runtime::Task;

namespace {

void print(const QString &line) {
    qDebug().noquote() << line;
}

QString failureText() {
    // Must be called inside a catch block, because current_exception holds nothing elsewhere.
    return runtime::describeException(std::current_exception());
}

// A menu action runs beside the chain; its failure is printed like the chain's.
Task<void> unchained(std::function<Task<void>()> action) {
    try {
        // The action is a by-value parameter, so the coroutine frame keeps it, and whatever a
        // lambda in it captured, alive until the await ends.
        co_await action();
    } catch (...) {
        print(QStringLiteral("Desktop tray: ") + failureText());
    }
}

} // namespace

std::shared_ptr<DesktopTrayService> DesktopTrayService::create(Connect connect, Disconnect disconnect,
                                                               std::shared_ptr<TrayManagerAdapter> trayAdapter,
                                                               VpnStopped vpnStopped,
                                                               std::shared_ptr<WindowManagerAdapter> windowAdapter) {
    // The listeners are added only after the shared_ptr exists, because the callbacks use
    // shared_from_this.
    std::shared_ptr<DesktopTrayService> service(new DesktopTrayService(std::move(connect), std::move(disconnect),
                                                                       std::move(trayAdapter), std::move(vpnStopped),
                                                                       std::move(windowAdapter)));
    service->trayAdapter_->addListener(service.get());
    service->windowAdapter_->addListener(service.get());
    service->listening_ = true;
    return service;
}

DesktopTrayService::DesktopTrayService(Connect connect, Disconnect disconnect,
                                       std::shared_ptr<TrayManagerAdapter> trayAdapter, VpnStopped vpnStopped,
                                       std::shared_ptr<WindowManagerAdapter> windowAdapter)
    : connect_(std::move(connect)),
      disconnect_(std::move(disconnect)),
      trayAdapter_(std::move(trayAdapter)),
      vpnStopped_(std::move(vpnStopped)),
      windowAdapter_(std::move(windowAdapter)) {}

DesktopTrayService::~DesktopTrayService() {
    // The adapters hold bare pointers to this object, so they must let go before it does. After
    // dispose the flag is false and nothing is left to remove.
    if (listening_) {
        trayAdapter_->removeListener(this);
        windowAdapter_->removeListener(this);
    }
}

runtime::SerialChain &DesktopTrayService::operations() {
    // Shared by all instances, so a new service's first step waits for the steps an earlier one
    // queued, such as removing its icon.
    static runtime::SerialChain chain;
    return chain;
}

Task<void> DesktopTrayService::run(std::function<Task<void>()> operation) {
    try {
        auto step = operations().run(std::move(operation));
        co_await std::move(step);
    } catch (...) {
        print(QStringLiteral("Desktop tray: ") + failureText());
    }
}

Task<void> DesktopTrayService::setEnabled(bool enabled) {
    if (disposed_) {
        co_return;
    }
    // Set before queueing, so a step acts on the latest wish. If true is followed by false before
    // the first step starts, both steps find wish and result equal and do nothing.
    wantIcon_ = enabled;
    auto self = shared_from_this();
    auto step = run([self] { return self->reconcile(); });
    co_await std::move(step);
}

Task<void> DesktopTrayService::setContent(TrayContent content) {
    if (disposed_ || content_ == content) {
        co_return;
    }
    content_ = std::move(content);
    auto self = shared_from_this();
    auto step = run([self]() -> Task<void> {
        // While the icon is hidden the content is only kept; reconcile applies it when the icon is
        // next shown. The step reads content_ when it runs, so it applies the newest one.
        if (self->iconShown_) {
            self->applyContent();
        }
        co_return;
    });
    co_await std::move(step);
}

Task<void> DesktopTrayService::dispose() {
    if (disposed_) {
        co_return;
    }
    disposed_ = true;
    wantIcon_ = false;
    if (listening_) {
        listening_ = false;
        trayAdapter_->removeListener(this);
        windowAdapter_->removeListener(this);
    }
    // The captured pointer keeps the service alive until its queued step has run, even if the
    // owner lets go at once.
    auto self = shared_from_this();
    auto step = run([self] { return self->reconcile(); });
    co_await std::move(step);
}

Task<void> DesktopTrayService::reconcile() {
    if (wantIcon_ == iconShown_) {
        co_return;
    }
    if (wantIcon_) {
        try {
            // The icon comes first because setIcon throws without a tray; closing is prevented
            // only after it, so a failure here leaves the window closable.
            trayAdapter_->setIcon();
            applyContent();
        } catch (...) {
            // A half-made icon goes; the flags say not shown, so the next reconcile tries again.
            try {
                // A failure of the cleanup is swallowed so that the throw below passes on the
                // first error, the one that explains why no icon is shown.
                trayAdapter_->destroy();
            } catch (...) {
            }
            throw;
        }
        windowAdapter_->setPreventClose(true);
        iconShown_ = true;
        co_return;
    }
    // Cleared before the adapter calls, so a close or minimise arriving from now on queues no
    // hide.
    iconShown_ = false;
    windowAdapter_->setPreventClose(false);
    trayAdapter_->destroy();
    // The icon went with the desktop's tray: a window hidden there would have no way back.
    if (!trayAdapter_->isTrayAvailable()) {
        try {
            // Also false for a minimised window, so that one is restored too.
            if (!windowAdapter_->isVisible()) {
                windowAdapter_->showAndFocus();
            }
        } catch (const runtime::StateError &) {
            // No window any more: nothing to bring back.
        }
    }
}

QList<TrayMenuItem> DesktopTrayService::menuFor(const TrayContent &content) {
    QList<TrayMenuItem> menu;
    // Disabled: it is there to be read, and onTrayMenuItemClick has no case for its key.
    menu << TrayMenuItem::item(QString::fromLatin1(kStatusItem), content.statusText, true);
    menu << TrayMenuItem::separatorItem();
    if (content.actionLabel) {
        menu << TrayMenuItem::item(QString::fromLatin1(kVpnActionItem), *content.actionLabel);
    }
    menu << TrayMenuItem::item(QString::fromLatin1(kOpenItem), content.openLabel);
    menu << TrayMenuItem::separatorItem();
    menu << TrayMenuItem::item(QString::fromLatin1(kQuitItem), content.quitLabel);
    return menu;
}

void DesktopTrayService::applyContent() {
    // An icon shown before the first setContent has neither menu nor tooltip until content
    // arrives.
    if (!content_) {
        return;
    }
    trayAdapter_->setContextMenu(menuFor(*content_));
    trayAdapter_->setToolTip(content_->tooltip);
}

void DesktopTrayService::onTrayIconMouseDown() {
    trayAdapter_->popUpContextMenu();
}

void DesktopTrayService::onTrayIconRightMouseDown() {
    trayAdapter_->popUpContextMenu();
}

void DesktopTrayService::onTrayMenuItemClick(const QString &key) {
    if (key == QLatin1String(kVpnActionItem)) {
        // Decided at the click from the current content, not when the menu was built; without
        // content it connects.
        const bool disconnects = content_ && content_->action == TrayVpnAction::disconnect;
        // Kept off the chain so that a slow connection attempt does not hold up opening the window
        // or quitting.
        runtime::spawn(unchained(disconnects ? disconnect_ : connect_), QStringLiteral("tray VPN action"));
    } else if (key == QLatin1String(kOpenItem)) {
        auto self = shared_from_this();
        runtime::spawn(run([self]() -> Task<void> {
                           self->windowAdapter_->showAndFocus();
                           co_return;
                       }),
                       QStringLiteral("tray open"));
    } else if (key == QLatin1String(kQuitItem)) {
        quit();
    }
}

void DesktopTrayService::quit() {
    if (disposed_) {
        return;
    }
    // Blocks a second quit, and makes setEnabled and setContent return early, while the disconnect
    // is under way; finishQuit lifts it if the program stays.
    disposed_ = true;
    auto self = shared_from_this();
    runtime::spawn(run([self] { return self->finishQuit(); }), QStringLiteral("tray quit"));
}

Task<void> DesktopTrayService::finishQuit() {
    // Both must agree to skip the disconnect: if vpnStopped_ says true while the content shows
    // another status, disconnect_ still runs first.
    if (vpnStopped_() && (!content_ || content_->status == VpnConnectionStatus::disconnected)) {
        endProgram();
        co_return;
    }
    try {
        co_await runtime::withTimeout(disconnect_(), kQuitDisconnectLimit);
    } catch (...) {
        print(QStringLiteral("Desktop tray: disconnect before quit failed: ") + failureText());
    }
    // This answer decides, not the outcome of the disconnect: a timeout or an error is only
    // printed, and the program still ends if the VPN is down.
    if (vpnStopped_()) {
        endProgram();
        co_return;
    }
    // The VPN still runs (or still blocks): the program stays, and the window shows why.
    disposed_ = false;
    windowAdapter_->showAndFocus();
}

void DesktopTrayService::endProgram() {
    iconShown_ = false;
    try {
        trayAdapter_->destroy();
    } catch (...) {
        // The program ends all the same: a quit that the icon could stop would be no quit.
        print(QStringLiteral("Desktop tray: ") + failureText());
    }
    windowAdapter_->destroy();
}

void DesktopTrayService::onWindowClose() {
    if (iconShown_) {
        auto self = shared_from_this();
        runtime::spawn(run([self] { return self->hideWindow(); }), QStringLiteral("tray hide"));
    }
}

void DesktopTrayService::onWindowMinimize() {
    onWindowClose();
}

Task<void> DesktopTrayService::hideWindow() {
    // Checked again because an earlier step on the chain may have removed the icon after
    // onWindowClose looked.
    if (!iconShown_) {
        co_return;
    }
    if (!trayAdapter_->isTrayAvailable()) {
        // The tray went away under the icon: hiding now would leave no way back to the window.
        // The icon counts as gone (the next reconcile shows it again once a tray is back) and
        // closing works again.
        print(QStringLiteral("Desktop tray: the desktop's tray is gone; the window stays"));
        iconShown_ = false;
        windowAdapter_->setPreventClose(false);
        trayAdapter_->destroy();
        co_return;
    }
    windowAdapter_->hide();
}

} // namespace velmor
