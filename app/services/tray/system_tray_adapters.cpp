// The desktop's tray icon (QSystemTrayIcon: a StatusNotifierItem where a watcher runs, else an
// XEmbed icon in the panel's tray) and the program's top-level window.

#include "services/tray/tray_adapters.h"

#include "design/system_color_scheme.h"
#include "design/theme.h"
#include "runtime/errors.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <vector>

namespace velmor {

namespace {

// Calls the listeners registered when the round began, skipping those removed before their turn.
// With A, B and C registered, if A removes B then only A and C are told; one added meanwhile waits
// for the next event. The list is taken by reference so that each check sees such changes.
template<typename Listener, typename Call>
void notify(const std::vector<Listener *> &listeners, Call call) {
    // A listener may remove itself (or another) while it is told.
    const auto snapshot = listeners;
    for (Listener *listener : snapshot) {
        // Compares pointers only, so a listener that was removed and deleted is never touched.
        if (std::find(listeners.begin(), listeners.end(), listener) != listeners.end()) {
            call(*listener);
        }
    }
}

// Menu texts are plain: an ampersand is shown, never taken as a shortcut marker.
QString plainMenuText(QString text) {
    // "A & B" becomes "A && B", which the menu draws as "A & B".
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// Owns a parentless icon and menu, both made on first need and given up in destroy. The adapter
// can be used again after destroy, because ensureIcon and setContextMenu make new ones.
class SystemTrayManagerAdapter final : public TrayManagerAdapter {
public:
    // The connected lambdas capture this, so they must be cut off before the adapter goes.
    ~SystemTrayManagerAdapter() override { destroy(); }

    void setIcon() override {
        if (!systemTrayAvailable()) {
            throw runtime::StateError(QStringLiteral("the desktop has no system tray"));
        }
        const bool dark = design::SystemColorScheme::instance().prefersDark();
        // The tray and the drawing are both checked before ensureIcon, so a throw creates no icon
        // object.
        const QIcon icon = design::trayIcon(dark);
        if (icon.isNull()) {
            throw runtime::StateError(QStringLiteral("the tray icon could not be drawn"));
        }
        ensureIcon();
        icon_->setIcon(icon);
        icon_->show();
    }

    void setToolTip(const QString &text) override {
        ensureIcon();
        icon_->setToolTip(text);
    }

    void setContextMenu(const QList<TrayMenuItem> &items) override {
        ensureIcon();
        if (!menu_) {
            menu_ = new QMenu();
            menu_->setObjectName(QStringLiteral("velmorTrayMenu"));
        }
        // The same QMenu is refilled on each update, so the icon keeps its menu and only the
        // actions are replaced.
        menu_->clear();
        for (const TrayMenuItem &item : items) {
            if (item.separator) {
                menu_->addSeparator();
                continue;
            }
            QAction *action = menu_->addAction(plainMenuText(item.label));
            action->setObjectName(item.key);
            action->setEnabled(!item.disabled);
            // Copied because the lambda outlives the items passed in.
            const QString key = item.key;
            QObject::connect(action, &QAction::triggered, menu_, [this, key] {
                notify(listeners_, [&key](TrayListener &listener) { listener.onTrayMenuItemClick(key); });
            });
        }
        // The icon does not take ownership of the menu, which is why destroy deletes it
        // separately.
        if (icon_->contextMenu() != menu_) {
            icon_->setContextMenu(menu_);
        }
    }

    void popUpContextMenu() override {
        // Before the first setContextMenu, and after destroy, there is no menu and the click does
        // nothing.
        if (menu_ && !menu_->isVisible()) {
            menu_->popup(QCursor::pos());
        }
    }

    void destroy() override {
        // The icon is this connection's context and lives on until its deferred deletion; without
        // this, a scheme change could still reach the lambda in between.
        QObject::disconnect(schemeConnection_);
        // Nothing of a removed icon reaches the listeners any more.
        if (icon_) {
            QObject::disconnect(icon_, nullptr, nullptr, nullptr);
            icon_->hide();
            // Deferred because destroy may be called by a listener while a signal of this very
            // icon is being delivered. The pointer is cleared at once, so a later ensureIcon
            // builds a new icon and does not pick up the dying one.
            icon_->deleteLater();
            icon_.clear();
        }
        if (menu_) {
            menu_->clear();
            menu_->hide();
            menu_->deleteLater();
            menu_.clear();
        }
    }

    bool isTrayAvailable() const override { return systemTrayAvailable(); }

    // Held as a bare pointer, so a listener must remove itself before it is destroyed. One added
    // twice is told twice, and a single removal drops both entries.
    void addListener(TrayListener *listener) override { listeners_.push_back(listener); }
    void removeListener(TrayListener *listener) override { std::erase(listeners_, listener); }

private:
    void ensureIcon() {
        if (icon_) {
            return;
        }
        icon_ = new QSystemTrayIcon();
        QObject::connect(icon_, &QSystemTrayIcon::activated, icon_, [this](QSystemTrayIcon::ActivationReason reason) {
            // Trigger is a plain click and Context a request for the menu; other reasons, such as
            // a double or middle click, are ignored.
            if (reason == QSystemTrayIcon::Trigger) {
                notify(listeners_, [](TrayListener &listener) { listener.onTrayIconMouseDown(); });
            } else if (reason == QSystemTrayIcon::Context) {
                notify(listeners_, [](TrayListener &listener) { listener.onTrayIconRightMouseDown(); });
            }
        });
        // Panels do not tint icons: the mark follows the desktop's scheme.
        schemeConnection_ = QObject::connect(&design::SystemColorScheme::instance(),
                                             &design::SystemColorScheme::changed, icon_, [this](bool dark) {
                                                 const QIcon icon = design::trayIcon(dark);
                                                 // If the mark cannot be drawn for the new scheme,
                                                 // the old one stays.
                                                 if (icon_ && !icon.isNull()) {
                                                     icon_->setIcon(icon);
                                                 }
                                             });
    }

    QPointer<QSystemTrayIcon> icon_;
    QPointer<QMenu> menu_;
    QMetaObject::Connection schemeConnection_;
    std::vector<TrayListener *> listeners_;
};

// Hears of trays coming and going. Qt's xcb platform follows the XEmbed selection's owner (once
// availability has been asked) and tells its native interface; the StatusNotifierWatcher is
// followed on the session bus here.
class SystemTrayWatch final : public QObject {
    Q_OBJECT
public:
    explicit SystemTrayWatch(std::function<void()> changed) : changed_(std::move(changed)) {
        // Without a session bus only the XEmbed side is followed.
        if (QDBusConnection bus = QDBusConnection::sessionBus(); bus.isConnected()) {
            // A child of this object, so it ends with the handle. An owner change covers the
            // watcher appearing, vanishing and being replaced.
            auto *watcher = new QDBusServiceWatcher(QStringLiteral("org.kde.StatusNotifierWatcher"), bus,
                                                    QDBusServiceWatcher::WatchForOwnerChange, this);
            connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, &SystemTrayWatch::trayChanged);
        }
        if (qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
            // QPlatformNativeInterface's header is private; it is a QObject and nothing else.
            auto *native = reinterpret_cast<QObject *>(QGuiApplication::platformNativeInterface());
            // The cast goes through an incomplete type, so the class name is checked at run time
            // before anything is connected.
            if (native && native->inherits("QPlatformNativeInterface")) {
                // Connected by name, because the signal's class is not declared here for a typed
                // connect.
                connect(native, SIGNAL(systemTrayWindowChanged(QScreen *)), this, SLOT(trayChanged()));
            }
        }
    }

private Q_SLOTS:
    // Takes no arguments, so both signals can end here although they carry different ones.
    void trayChanged() { changed_(); }

private:
    std::function<void()> changed_;
};

// Looks the window up afresh for each use and keeps an event filter on the one found, so it can
// refuse a close and report minimising. filtered_ is both the filter's current holder and the
// fallback when the finder returns nothing.
class QtWindowManagerAdapter final : public QObject, public WindowManagerAdapter {
public:
    explicit QtWindowManagerAdapter(std::function<QWidget *()> findWindow) : findWindow_(std::move(findWindow)) {}
    ~QtWindowManagerAdapter() override {
        if (filtered_) {
            filtered_->removeEventFilter(this);
        }
    }

    void destroy() override {
        QWidget *window = requireWindow();
        // Must come before close(), or the event filter would refuse the close and report it to
        // the listeners.
        preventClose_ = false;
        window->close();
        // Whatever else is open (a dialog, the tray's own widget), the program ends here.
        QCoreApplication::quit();
    }

    void showAndFocus() override {
        QWidget *window = requireWindow();
        if (window->isMinimized()) {
            // Clears only the minimised bit, so a window that was maximised before comes back
            // maximised.
            window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
        }
        window->show();
        window->raise();
        window->activateWindow();
    }

    void setPreventClose(bool prevent) override {
        // Allowing a window that is gone to close needs nothing.
        if (prevent) {
            // Throws without a window, and also moves the filter to the current one; without the
            // filter the flag would have no effect.
            requireWindow();
        }
        preventClose_ = prevent;
    }

    void hide() override { requireWindow()->hide(); }

    bool isVisible() const override {
        // Uses current() because this method is const and must not move the event filter.
        QWidget *window = current();
        if (!window) {
            throw runtime::StateError(QStringLiteral("there is no window"));
        }
        return window->isVisible() && !window->isMinimized();
    }

    void addListener(WindowListener *listener) override {
        listeners_.push_back(listener);
        // There may be no window yet; a later call that requires one installs the filter then.
        watch();
        // One connection serves all listeners. If there is no GUI application yet, the next
        // addListener tries again.
        if (!focusConnection_ && qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
            focusConnection_ =
                QObject::connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow *focused) {
                    const QWidget *window = current();
                    // Focus leaving the program is reported as null, and a widget not yet shown
                    // may have no window handle; without the first check those two nulls would
                    // match.
                    if (focused && window && window->windowHandle() == focused) {
                        notify(listeners_, [](WindowListener &listener) { listener.onWindowFocus(); });
                    }
                });
        }
    }

    void removeListener(WindowListener *listener) override { std::erase(listeners_, listener); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (watched != filtered_) {
            return false;
        }
        if (event->type() == QEvent::Close && preventClose_) {
            // Ignoring the event keeps the window open, and returning true stops it from reaching
            // the window's own close handling.
            event->ignore();
            notify(listeners_, [](WindowListener &listener) { listener.onWindowClose(); });
            return true;
        }
        // Qt sends this event after the change, so isMinimized already tells the new state. The
        // event is only observed and still goes on to the window.
        if (event->type() == QEvent::WindowStateChange && filtered_->isMinimized()) {
            notify(listeners_, [](WindowListener &listener) { listener.onWindowMinimize(); });
        }
        return false;
    }

private:
    // The window found now, else the one found last (its finder may have gone before it).
    QWidget *current() const {
        QWidget *window = findWindow_ ? findWindow_() : nullptr;
        return window ? window : filtered_.data();
    }

    QWidget *requireWindow() {
        QWidget *window = current();
        if (!window) {
            throw runtime::StateError(QStringLiteral("there is no window"));
        }
        watch();
        return window;
    }

    // Close and minimise requests reach us through a filter on whichever window is ours now.
    void watch() {
        QWidget *window = current();
        // Also ends here when both are null. Otherwise the filter leaves the old window before it
        // goes to the new one, so only one window at a time is watched.
        if (window == filtered_) {
            return;
        }
        if (filtered_) {
            filtered_->removeEventFilter(this);
        }
        filtered_ = window;
        if (filtered_) {
            filtered_->installEventFilter(this);
        }
    }

    std::function<QWidget *()> findWindow_;
    // Becomes null by itself when the window is deleted, so the fallback in current() never
    // returns a dead one.
    QPointer<QWidget> filtered_;
    bool preventClose_ = false;
    QMetaObject::Connection focusConnection_;
    std::vector<WindowListener *> listeners_;
};

} // namespace

std::shared_ptr<TrayManagerAdapter> TrayManagerAdapter::system() {
    return std::make_shared<SystemTrayManagerAdapter>();
}

bool TrayManagerAdapter::systemTrayAvailable() {
    // Without a GUI application there is no tray to put an icon in.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        return false;
    }
    return QSystemTrayIcon::isSystemTrayAvailable();
}

std::shared_ptr<void> TrayManagerAdapter::watchSystemTray(std::function<void()> changed) {
    // The handle is a shared_ptr to void but remembers the real type, so releasing the last copy
    // destroys the watch and its connections.
    return std::make_shared<SystemTrayWatch>(std::move(changed));
}

std::shared_ptr<WindowManagerAdapter> WindowManagerAdapter::forWidget(QWidget *widget) {
    // Turns null when the widget is deleted; the finder then returns nothing and the adapter falls
    // back to the window it last filtered.
    QPointer<QWidget> anchor(widget);
    return std::make_shared<QtWindowManagerAdapter>([anchor]() -> QWidget * {
        if (!anchor) {
            return nullptr;
        }
        // Asked on each call, so a widget moved into another window is followed there.
        return anchor->window();
    });
}

std::shared_ptr<WindowManagerAdapter> WindowManagerAdapter::forApplication() {
    return std::make_shared<QtWindowManagerAdapter>([]() -> QWidget * {
        // Top-level widgets exist only with a QApplication; a plain QGuiApplication is not enough.
        if (!qobject_cast<QApplication *>(QCoreApplication::instance())) {
            return nullptr;
        }
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            // Passes over other top-level widgets, such as dialogs or the parentless tray menu.
            if (qobject_cast<QMainWindow *>(widget)) {
                return widget;
            }
        }
        return nullptr;
    });
}

} // namespace velmor

#include "system_tray_adapters.moc"
