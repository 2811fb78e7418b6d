#pragma once

// Thin fronts of the desktop's tray icon and of the program's window, as the tray service and
// the usage ping use them. The product's are over QSystemTrayIcon (XEmbed or StatusNotifierItem,
// whichever the desktop offers) and the top-level window; tests give their own.

#include <QList>
#include <QString>

#include <functional>
#include <memory>

class QWidget;

namespace velmor {

// One entry of the tray menu: an item with a key, or a separator.
struct TrayMenuItem {
    QString key;
    QString label;
    bool disabled = false;
    bool separator = false;

    static TrayMenuItem item(QString key, QString label, bool disabled = false) {
        return TrayMenuItem{std::move(key), std::move(label), disabled, false};
    }
    static TrayMenuItem separatorItem() { return TrayMenuItem{QString(), QString(), false, true}; }

    friend bool operator==(const TrayMenuItem &, const TrayMenuItem &) = default;
};

class TrayListener {
public:
    virtual ~TrayListener() = default;
    virtual void onTrayIconMouseDown() {}
    virtual void onTrayIconRightMouseDown() {}
    virtual void onTrayMenuItemClick(const QString &key) { (void)key; }
};

class TrayManagerAdapter {
public:
    virtual ~TrayManagerAdapter() = default;

    // Shows our icon for the desktop's colour scheme (and follows the scheme). Throws when the
    // desktop has no tray right now or the icon cannot be drawn: an icon nobody can see must
    // never count as shown.
    virtual void setIcon() = 0;
    virtual void setToolTip(const QString &text) = 0;
    virtual void setContextMenu(const QList<TrayMenuItem> &menu) = 0;
    // Opens the menu where the pointer is, where the desktop allows it; nothing when it is open.
    virtual void popUpContextMenu() = 0;
    // Removes the icon and its menu.
    virtual void destroy() = 0;
    // Whether the desktop offers a tray now; asked afresh on every call.
    virtual bool isTrayAvailable() const = 0;
    virtual void addListener(TrayListener *listener) = 0;
    virtual void removeListener(TrayListener *listener) = 0;

    // A new adapter over the desktop's tray.
    static std::shared_ptr<TrayManagerAdapter> system();
    // Whether the desktop offers a tray now (false without a GUI application).
    static bool systemTrayAvailable();
    // Calls `changed` whenever the desktop's tray may have come or gone: the owner of
    // org.kde.StatusNotifierWatcher on the session bus changed, or the owner of the XEmbed tray
    // selection (_NET_SYSTEM_TRAY_S<screen>). Ask systemTrayAvailable() then. Watching ends when
    // the handle is released.
    static std::shared_ptr<void> watchSystemTray(std::function<void()> changed);
};

class WindowListener {
public:
    virtual ~WindowListener() = default;
    // The user asked to close the window while closing is prevented.
    virtual void onWindowClose() {}
    virtual void onWindowMinimize() {}
    virtual void onWindowFocus() {}
};

class WindowManagerAdapter {
public:
    virtual ~WindowManagerAdapter() = default;

    // Closes the window and with it the program.
    virtual void destroy() = 0;
    // Shows the window, restores it when minimised, raises it and gives it the focus.
    virtual void showAndFocus() = 0;
    // While set, a request to close the window is refused and reported to the listeners.
    virtual void setPreventClose(bool prevent) = 0;
    virtual void hide() = 0;
    // Shown and not minimised. Throws when there is no window to ask.
    virtual bool isVisible() const = 0;
    virtual void addListener(WindowListener *listener) = 0;
    virtual void removeListener(WindowListener *listener) = 0;

    // The top-level window `widget` is in (looked up again on every call).
    static std::shared_ptr<WindowManagerAdapter> forWidget(QWidget *widget);
    // The application's main window: its first top-level main window.
    static std::shared_ptr<WindowManagerAdapter> forApplication();
};

} // namespace velmor
