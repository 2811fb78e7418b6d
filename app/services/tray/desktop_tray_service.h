#pragma once

#include "runtime/async.h"
#include "runtime/serial_chain.h"
#include "services/tray/tray_adapters.h"
#include "services/tray/tray_content.h"

#include <functional>
#include <memory>
#include <optional>

namespace velmor {

// The tray icon with its menu and the window's behaviour while it is shown: closing or
// minimising the window then only hides it, the menu connects or disconnects, shows the window
// and quits, and quitting stops the VPN first. Every change to the icon or the window runs on one
// process-wide chain, so a quit, a content change and an enable request never interleave.
class DesktopTrayService final : public TrayListener,
                                 public WindowListener,
                                 public std::enable_shared_from_this<DesktopTrayService> {
public:
    // Starts a connection.
    using Connect = std::function<runtime::Task<void>()>;
    // Stops the VPN; completes when the stop has ended.
    using Disconnect = std::function<runtime::Task<void>()>;
    // Whether the VPN is down and the kill switch does not block traffic.
    using VpnStopped = std::function<bool()>;

    static constexpr runtime::Duration kQuitDisconnectLimit{10000};

    // The menu's item keys.
    static constexpr const char *kStatusItem = "status";
    static constexpr const char *kVpnActionItem = "vpn_action";
    static constexpr const char *kOpenItem = "open";
    static constexpr const char *kQuitItem = "quit";

    // Listens to both adapters from the start.
    static std::shared_ptr<DesktopTrayService> create(Connect connect, Disconnect disconnect,
                                                      std::shared_ptr<TrayManagerAdapter> trayAdapter,
                                                      VpnStopped vpnStopped,
                                                      std::shared_ptr<WindowManagerAdapter> windowAdapter);
    ~DesktopTrayService() override;
    DesktopTrayService(const DesktopTrayService &) = delete;
    DesktopTrayService &operator=(const DesktopTrayService &) = delete;

    // Whether the icon should be shown; the chain makes it so.
    runtime::Task<void> setEnabled(bool enabled);
    // Keeps `content` and applies it while the icon is shown; content equal to the last is ignored.
    runtime::Task<void> setContent(TrayContent content);
    // Removes the icon, allows closing the window again and stops listening. Once.
    runtime::Task<void> dispose();

    bool iconShown() const { return iconShown_; }
    bool isDisposed() const { return disposed_; }

    // The menu for `content`, in its order.
    static QList<TrayMenuItem> menuFor(const TrayContent &content);

    // The one chain of every tray and window change of the process.
    static runtime::SerialChain &operations();

    void onTrayIconMouseDown() override;
    void onTrayIconRightMouseDown() override;
    void onTrayMenuItemClick(const QString &key) override;
    void onWindowClose() override;
    void onWindowMinimize() override;

private:
    DesktopTrayService(Connect connect, Disconnect disconnect, std::shared_ptr<TrayManagerAdapter> trayAdapter,
                       VpnStopped vpnStopped, std::shared_ptr<WindowManagerAdapter> windowAdapter);

    // Queues `operation`; its failure is printed and never breaks the chain. The returned task
    // completes once the operation has ended, whatever its outcome.
    runtime::Task<void> run(std::function<runtime::Task<void>()> operation);
    runtime::Task<void> reconcile();
    void applyContent();
    void quit();
    runtime::Task<void> finishQuit();
    void endProgram();
    runtime::Task<void> hideWindow();

    Connect connect_;
    Disconnect disconnect_;
    std::shared_ptr<TrayManagerAdapter> trayAdapter_;
    VpnStopped vpnStopped_;
    std::shared_ptr<WindowManagerAdapter> windowAdapter_;
    bool wantIcon_ = false;
    bool iconShown_ = false;
    bool disposed_ = false;
    bool listening_ = false;
    std::optional<TrayContent> content_;
};

} // namespace velmor
