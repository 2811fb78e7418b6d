#pragma once

#include "api/core/http_types.h"
#include "runtime/async.h"
#include "runtime/completer.h"
#include "runtime/liveness.h"
#include "runtime/scheduler.h"
#include "runtime/state_holder.h"
#include "services/app_lifecycle.h"
#include "services/tray/tray_adapters.h"

#include <QDate>
#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace velmor {

// Where usage events come from; the desktop is the only place here.
enum class AnalyticsChannel { desktop };

// What every event of a channel names: the analytics site and the host name reported.
struct AnalyticsChannelSettings {
    QString websiteId;
    QString hostName;

    // The build's settings for `channel`; none when the build names no analytics site.
    static std::optional<AnalyticsChannelSettings> resolve(AnalyticsChannel channel = AnalyticsChannel::desktop);
};

// The installation as events describe it, read once per process.
struct AnalyticsDevice {
    QString userAgent;
    QString appVersion;
    std::optional<QString> osFamily;
    // Two capital letters.
    std::optional<QString> region;
    std::optional<QDateTime> installTime;

    // This program: its version, "linux", the system locale's region, and the time the program
    // file was installed.
    static AnalyticsDevice read();
};

// "1.4.2+17" gives "1.4.2", "1.2.3.4" gives "1.2.3"; none without leading digits.
std::optional<QString> analyticsAppVersion(const std::optional<QString> &version);
// A Linux browser's agent text followed by "VVPNApp/" and the short version ("0" without one).
QString analyticsUserAgent(const std::optional<QString> &version);
// Two capital letters (withdrawn codes replaced by their successors), else none.
std::optional<QString> countryCodeOrNull(const std::optional<QString> &code);
// "0d", "1-7d", "8-30d", "31-90d" or "90d+" for the calendar days from `installed` to `today`.
QString installAgeBucket(QDate installed, QDate today);

// At most one "app-active-day" event per local calendar day to the product's website analytics,
// naming only the application version, the system family, an install-age bucket and the
// country. Nothing is sent outside production, when the user turned statistics off, before the
// usage notice has been seen, while offline, or while the window is not in front of the user.
class Analytics final : public WindowListener {
public:
    static constexpr runtime::Duration kRequestLimit{5000};
    static constexpr runtime::Duration kPauseUnit{1000};
    static constexpr int kAttempts = 3;

    // What the usage ping works with; the platform's for every member left empty.
    struct Dependencies {
        QString endpoint;
        std::function<std::optional<AnalyticsChannelSettings>()> resolveChannel;
        std::function<bool()> isProduction;
        std::function<bool()> isOffline;
        std::function<AnalyticsDevice()> readDevice;
        std::shared_ptr<AppLifecycle> lifecycle;
        std::shared_ptr<WindowManagerAdapter> window;
        std::shared_ptr<HttpAdapter> http;
    };

    // The process's, over the platform. Never disposed.
    static Analytics &instance();
    // "https://" + the website's host (a build setting) + "/a/app/e".
    static QString analyticsEndpoint();

    explicit Analytics(Dependencies dependencies);
    ~Analytics() override;
    Analytics(const Analytics &) = delete;
    Analytics &operator=(const Analytics &) = delete;

    // Loads the choice and the notice flag, starts observing and tries the day's event. The
    // same operation for every call; completes when that first attempt has ended.
    runtime::Task<void> start();
    // Once started: whether statistics are on and the notice has not been seen yet.
    runtime::Task<bool> shouldShowNotice();
    // Records that the notice was seen, then tries the day's event.
    runtime::Task<void> markNoticeSeen();
    // Records the user's choice; switched on, tries the day's event.
    runtime::Task<void> setEnabled(bool enabled);
    // The choice has been loaded and this is a production build: screens offer the switch.
    bool offeredHere() const;

    // None until start() has loaded it; true = statistics on.
    std::optional<bool> choice() const { return choice_.state(); }
    runtime::Subscription listenChoice(std::function<void(const std::optional<bool> &)> listener);

    void didChangeAppLifecycleState(AppLifecycleState state);
    void onWindowFocus() override;

private:
    enum class Outcome { counted, refused, failed };

    class Choice : public runtime::StateHolder<std::optional<bool>> {
    public:
        Choice() : StateHolder(std::nullopt) {}
        void set(bool value) { emit(value); }
    };

    runtime::Task<void> runStart();
    bool active() const;
    bool foreground();
    runtime::Task<void> sendActiveDay();
    runtime::Task<Outcome> send();
    QString today() const;
    QByteArray eventBody() const;

    Dependencies dependencies_;
    Choice choice_;
    std::optional<AnalyticsChannelSettings> channel_;
    std::optional<AnalyticsDevice> device_;
    std::optional<AppLifecycleState> lifecycleState_;
    bool noticeSeen_ = false;
    bool stopped_ = false;
    bool sending_ = false;
    bool windowListening_ = false;
    std::optional<QString> lastDay_;
    std::optional<runtime::Future<void>> started_;
    runtime::Subscription lifecycleSubscription_;
    runtime::Liveness liveness_;
};

} // namespace velmor
