/*
 * Reports once a day that the application is in use, with a small JSON event posted to an
 * analytics host. start() resolves the channel, loads the stored choice and notice flag, reads the
 * device and begins listening; window focus, a resumed lifecycle, a seen notice and a switched-on
 * choice then lead to sendActiveDay(). That method checks the shared state and the day already
 * recorded, and send() makes the request in up to three attempts. The outcome decides whether the
 * day is closed or stays open for the next trigger.
 */
#include "services/analytics/analytics.h"

#include "api/core/qt_http_adapter.h"
#include "config/app_environment.h"
#include "config/settings.h"
#include "runtime/errors.h"
#include "services/connectivity_service.h"
#include "services/main_logic_config.h"
#include "util/log.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>
#include <QSysInfo>

namespace velmor {

using runtime::Task;

namespace {

const QString kTag = QStringLiteral("Analytics");
// Has no end anchor, so whatever follows the third number is dropped; "1.2.beta" gives "1.2",
// while "v1.2" does not match at all.
const QRegularExpression kShortVersion(QStringLiteral("^\\d+(\\.\\d+){0,2}"));
// \z accepts only the very end of the text, where $ would also match before a final newline.
const QRegularExpression kCountryCode(QStringLiteral("^[A-Z]{2}\\z"));

// A text as a JSON string, escapes in place.
QByteArray jsonText(const QString &text) {
    // QJsonDocument writes only arrays and objects, so the text is wrapped in a one-element array
    // and the two brackets are cut off again.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// A JSON object whose members (already JSON) keep the given order; QJsonObject would sort them.
QByteArray orderedObject(const QList<QPair<QString, QByteArray>> &members) {
    QByteArray text = "{";
    for (const auto &[name, value] : members) {
        // A size of 1 means only the opening brace is there, so the first member gets no comma
        // before it.
        if (text.size() > 1) {
            text += ',';
        }
        text += jsonText(name) + ':' + value;
    }
    return text + '}';
}

// Prefers the file's birth time and falls back to the status change time where the file system
// records no birth time. With neither, or without the file, the result is empty and eventBody()
// leaves the age bucket out.
std::optional<QDateTime> installTimeOf(const QString &file) {
    const QFileInfo info(file);
    if (!info.exists()) {
        return std::nullopt;
    }
    // Installing writes the file anew; its modification time is the package's, not the install's.
    for (const QDateTime &time : {info.birthTime(), info.metadataChangeTime()}) {
        if (time.isValid()) {
            return time;
        }
    }
    return std::nullopt;
}

bool buildIsProduction() {
    try {
        return AppEnvironment::resolve() == AppEnvironment::production();
    } catch (...) {
        // An environment that cannot be resolved counts as not production, so active() stays false
        // and nothing is sent.
        return false;
    }
}

// Rethrows the stored exception to pick a name by its type; `error` must not be null. HTTP
// failures are reduced to their kind, so the log line carries no request details.
QString failureName(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const HttpClientError &failure) {
        return QStringLiteral("HttpClientError(") + httpErrorKindName(failure.kind()) + QLatin1Char(')');
    } catch (const runtime::TimeoutError &) {
        return QStringLiteral("TimeoutError");
    } catch (...) {
        return runtime::describeException(std::current_exception());
    }
}

} // namespace

std::optional<AnalyticsChannelSettings> AnalyticsChannelSettings::resolve(AnalyticsChannel channel) {
    switch (channel) {
    case AnalyticsChannel::desktop: {
        const QString website = QString::fromUtf8(main_logic_config::kAnalyticsWebsiteId).trimmed();
        if (website.isEmpty()) {
            return std::nullopt;
        }
        return AnalyticsChannelSettings{website, QString::fromUtf8(main_logic_config::kAnalyticsAppHost)};
    }
    }
    return std::nullopt;
}

std::optional<QString> analyticsAppVersion(const std::optional<QString> &version) {
    if (!version) {
        return std::nullopt;
    }
    const auto found = kShortVersion.match(version->trimmed());
    if (!found.hasMatch()) {
        return std::nullopt;
    }
    return found.captured(0);
}

// The architecture is the one Qt was built for, as in "Mozilla/5.0 (X11; Linux x86_64)
// VVPNApp/1.4.2". Shortening a version that is already short changes nothing, so read() may pass
// its own result.
QString analyticsUserAgent(const std::optional<QString> &version) {
    return QStringLiteral("Mozilla/5.0 (X11; Linux ") + QSysInfo::buildCpuArchitecture() +
           QStringLiteral(") VVPNApp/") + analyticsAppVersion(version).value_or(QStringLiteral("0"));
}

std::optional<QString> countryCodeOrNull(const std::optional<QString> &code) {
    if (!code) {
        return std::nullopt;
    }
    static const QHash<QString, QString> successors{
        {QStringLiteral("BU"), QStringLiteral("MM")}, {QStringLiteral("DD"), QStringLiteral("DE")},
        {QStringLiteral("FX"), QStringLiteral("FR")}, {QStringLiteral("TP"), QStringLiteral("TL")},
        {QStringLiteral("YD"), QStringLiteral("YE")}, {QStringLiteral("ZR"), QStringLiteral("CD")},
    };
    // Upper case comes before the lookup because the table's keys are capitals: " tp " becomes
    // "TP" and then "TL". A code without a successor is kept, and the pattern then rejects
    // anything but two letters, such as "419".
    QString text = code->trimmed().toUpper();
    text = successors.value(text, text);
    if (!kCountryCode.match(text).hasMatch()) {
        return std::nullopt;
    }
    return text;
}

// The upper bounds are inclusive: 7 days give "1-7d", 8 give "8-30d", 90 give "31-90d" and 91 give
// "90d+". An install date after today, as when the clock was set back, falls into "0d".
QString installAgeBucket(QDate installed, QDate today) {
    const qint64 days = installed.daysTo(today);
    if (days <= 0) {
        return QStringLiteral("0d");
    }
    if (days <= 7) {
        return QStringLiteral("1-7d");
    }
    if (days <= 30) {
        return QStringLiteral("8-30d");
    }
    if (days <= 90) {
        return QStringLiteral("31-90d");
    }
    return QStringLiteral("90d+");
}

// Needs the application object, since applicationFilePath() depends on it. A missing version is
// sent as "0", whereas an unusable region or install time stays empty and is left out of the
// request.
AnalyticsDevice AnalyticsDevice::read() {
    const QString applicationVersion = QCoreApplication::applicationVersion();
    const auto version =
        analyticsAppVersion(applicationVersion.isEmpty() ? std::nullopt : std::optional<QString>(applicationVersion));
    AnalyticsDevice device;
    device.userAgent = analyticsUserAgent(version);
    device.appVersion = version.value_or(QStringLiteral("0"));
    device.osFamily = QStringLiteral("linux");
    device.region = countryCodeOrNull(QLocale::territoryToCode(QLocale::system().territory()));
    device.installTime = installTimeOf(QCoreApplication::applicationFilePath());
    return device;
}

Analytics &Analytics::instance() {
    // Kept to the end of the process: its client and observers never outlive the application object
    // in a static destructor.
    static Analytics *const analytics = new Analytics(Dependencies{});
    return *analytics;
}

QString Analytics::analyticsEndpoint() {
    return QStringLiteral("https://") + QString::fromUtf8(main_logic_config::kAnalyticsHost) +
           QStringLiteral("/a/app/e");
}

// Fills in only the members the caller left empty, so each one can be replaced on its own. `d`
// refers to the stored member; the parameter has been moved from by then.
Analytics::Analytics(Dependencies dependencies) : dependencies_(std::move(dependencies)) {
    auto &d = dependencies_;
    if (d.endpoint.isEmpty()) {
        d.endpoint = analyticsEndpoint();
    }
    if (!d.resolveChannel) {
        // A lambda is needed because resolve() takes a defaulted argument, which a plain function
        // pointer could not supply.
        d.resolveChannel = [] { return AnalyticsChannelSettings::resolve(); };
    }
    if (!d.isProduction) {
        d.isProduction = &buildIsProduction;
    }
    if (!d.isOffline) {
        d.isOffline = [] { return ConnectivityService::instance().state() == ConnectivityState::none; };
    }
    if (!d.readDevice) {
        d.readDevice = &AnalyticsDevice::read;
    }
    if (!d.lifecycle) {
        d.lifecycle = systemAppLifecycle();
    }
    if (!d.window) {
        d.window = WindowManagerAdapter::forApplication();
    }
    if (!d.http) {
        // A plain client of its own, kept for the process: none of the backend's steps apply.
        d.http = std::make_shared<QtHttpAdapter>();
    }
}

Analytics::~Analytics() {
    // Revoking first turns the guards held by suspended coroutines and by the lifecycle callback
    // false, so they stop using this object.
    liveness_.revoke();
    if (windowListening_) {
        dependencies_.window->removeListener(this);
    }
}

Task<void> Analytics::start() {
    if (!started_) {
        started_ = runtime::toFuture(runStart());
    }
    // The local copy keeps the future in this coroutine's frame, so the wait does not read the
    // member again.
    const auto started = *started_;
    co_await started;
}

Task<void> Analytics::runStart() {
    const runtime::LivenessGuard alive = liveness_.guard();
    try {
        // channel_ is set before device_, so a device that is present implies a channel. active()
        // tests only the device, and eventBody() relies on this order when it dereferences both.
        channel_ = dependencies_.resolveChannel();
        if (!channel_) {
            stopped_ = true;
            co_return;
        }
        const auto settings = Settings::of();
        choice_.set(settings->getUsageStatisticsEnabled());
        noticeSeen_ = settings->hasSeenUsageStatisticsNotice();
        device_ = dependencies_.readDevice();
        lifecycleSubscription_ = dependencies_.lifecycle->listen([this, alive](AppLifecycleState state) {
            if (alive) {
                didChangeAppLifecycleState(state);
            }
        });
        dependencies_.window->addListener(this);
        // Set only after addListener() has returned, so the destructor removes this object only if
        // it was registered.
        windowListening_ = true;
    } catch (...) {
        log::l(kTag, QStringLiteral("start failed; nothing is sent this launch"),
               runtime::describeException(std::current_exception()));
        stopped_ = true;
        co_return;
    }
    co_await sendActiveDay();
}

Task<bool> Analytics::shouldShowNotice() {
    co_await start();
    // active() requires the choice to be on, so a user who has switched statistics off is not
    // shown the notice.
    const bool show = active() && !noticeSeen_;
    co_return show;
}

Task<void> Analytics::markNoticeSeen() {
    const runtime::LivenessGuard alive = liveness_.guard();
    // Set in memory before the write, so a failed write is logged but does not hold back the day's
    // event in this process.
    noticeSeen_ = true;
    try {
        if (!co_await Settings::of()->setUsageStatisticsNoticeSeen()) {
            log::l(kTag, QStringLiteral("could not store that the notice was seen"));
        }
    } catch (...) {
        log::l(kTag, QStringLiteral("could not store that the notice was seen"),
               runtime::describeException(std::current_exception()));
    }
    if (alive) {
        co_await sendActiveDay();
    }
}

Task<void> Analytics::setEnabled(bool enabled) {
    const runtime::LivenessGuard alive = liveness_.guard();
    // Takes effect before the write is awaited: a send that is waiting between attempts sees the
    // new choice in active() and gives up.
    choice_.set(enabled);
    try {
        if (!co_await Settings::of()->setUsageStatisticsEnabled(enabled)) {
            log::l(kTag, QStringLiteral("could not store the choice"));
        }
    } catch (...) {
        log::l(kTag, QStringLiteral("could not store the choice"),
               runtime::describeException(std::current_exception()));
    }
    if (alive && enabled) {
        co_await sendActiveDay();
    }
}

// Asks only that a choice is loaded, not that it is on; otherwise the switch would vanish once
// turned off and could not be turned on again.
bool Analytics::offeredHere() const {
    return choice_.state().has_value() && dependencies_.isProduction();
}

runtime::Subscription Analytics::listenChoice(std::function<void(const std::optional<bool> &)> listener) {
    return choice_.listen(std::move(listener));
}

void Analytics::didChangeAppLifecycleState(AppLifecycleState state) {
    // Stored before the spawn because foreground() reads it on the way to sending.
    lifecycleState_ = state;
    if (state == AppLifecycleState::resumed) {
        runtime::spawn(sendActiveDay(), QStringLiteral("usage ping"));
    }
}

// Leaves lifecycleState_ alone, so focus gained while the last reported state is paused or hidden
// sends nothing until a resumed state arrives.
void Analytics::onWindowFocus() {
    runtime::spawn(sendActiveDay(), QStringLiteral("usage ping"));
}

bool Analytics::active() const {
    // An empty choice compares unequal to true, so nothing counts as active before the choice is
    // loaded.
    return !stopped_ && device_.has_value() && choice_.state() == true && dependencies_.isProduction();
}

bool Analytics::foreground() {
    // No state reported yet does not count as background, because the lifecycle delivers only
    // changes; the window's visibility decides alone then.
    if (lifecycleState_ && *lifecycleState_ != AppLifecycleState::resumed) {
        return false;
    }
    try {
        return dependencies_.window->isVisible();
    } catch (...) {
        log::l(kTag, QStringLiteral("could not read the window state"));
        return false;
    }
}

QString Analytics::today() const {
    return QDateTime::fromMSecsSinceEpoch(runtime::Scheduler::instance().nowMs()).date().toString(Qt::ISODate);
}

Task<void> Analytics::sendActiveDay() {
    // Fixed once at the start, so an event that is still being sent across midnight is recorded
    // under the day it was begun.
    const QString day = today();
    if (sending_ || !active() || !noticeSeen_ || dependencies_.isOffline() || lastDay_ == day) {
        co_return;
    }
    const runtime::LivenessGuard alive = liveness_.guard();
    // Set before the first co_await, so a focus and a resume that arrive together start one send;
    // the second call returns at the check above.
    sending_ = true;
    try {
        if (foreground()) {
            const auto settings = Settings::of();
            // lastDay_ is empty after a restart, so the stored day is what stops a second event on
            // the same day.
            if (settings->getUsageStatisticsActiveDay() == day) {
                lastDay_ = day;
            } else {
                const Outcome outcome = co_await send();
                // A refusal closes the day just as a counted event does, since repeating it would
                // bring the same answer. Only a failure leaves the day open for the next trigger.
                if (alive && outcome != Outcome::failed) {
                    lastDay_ = day;
                    if (!co_await settings->setUsageStatisticsActiveDay(day)) {
                        log::l(kTag, QStringLiteral("could not record the active day"));
                    }
                }
            }
        }
    } catch (...) {
        log::l(kTag, QStringLiteral("could not record the active day"),
               runtime::describeException(std::current_exception()));
    }
    if (alive) {
        sending_ = false;
    }
}

// Needs channel_ and device_, which the active() check in sendActiveDay() ensures. The region is
// not part of the body; send() puts it in a header.
QByteArray Analytics::eventBody() const {
    QList<QPair<QString, QByteArray>> data{{QStringLiteral("app_version"), jsonText(device_->appVersion)}};
    if (device_->osFamily) {
        data.append({QStringLiteral("os_family"), jsonText(*device_->osFamily)});
    }
    if (device_->installTime) {
        const QDate installed = device_->installTime->toLocalTime().date();
        const QDate now = QDateTime::fromMSecsSinceEpoch(runtime::Scheduler::instance().nowMs()).date();
        data.append({QStringLiteral("install_age_bucket"), jsonText(installAgeBucket(installed, now))});
    }
    const QByteArray payload = orderedObject({
        {QStringLiteral("website"), jsonText(channel_->websiteId)},
        {QStringLiteral("hostname"), jsonText(channel_->hostName)},
        {QStringLiteral("url"), jsonText(QStringLiteral("/app"))},
        {QStringLiteral("name"), jsonText(QStringLiteral("app-active-day"))},
        {QStringLiteral("data"), orderedObject(data)},
    });
    return orderedObject(
        {{QStringLiteral("type"), jsonText(QStringLiteral("event"))}, {QStringLiteral("payload"), payload}});
}

Task<Analytics::Outcome> Analytics::send() {
    const runtime::LivenessGuard alive = liveness_.guard();
    RequestOptions request;
    request.method = "POST";
    request.path = dependencies_.endpoint;
    request.body = eventBody();
    request.responseType = ResponseType::plain;
    request.headers.set(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    request.headers.set(QStringLiteral("User-Agent"), device_->userAgent);
    if (device_->region) {
        request.headers.set(QStringLiteral("X-Velmor-Region"), *device_->region);
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (attempt > 0) {
            // The pause grows with the attempt: none before the first, one unit before the second
            // and two before the third.
            co_await runtime::Scheduler::instance().sleep(kPauseUnit * attempt);
            if (!alive) {
                co_return Outcome::failed;
            }
        }
        // Checked anew for each attempt, because the choice, the connection or the window may have
        // changed during the pause.
        if (!active() || !dependencies_.isProduction() || dependencies_.isOffline() || !foreground()) {
            co_return Outcome::failed;
        }
        RequestOptions options = request;
        // Each attempt gets its own token, since a failed one is cancelled below. The extra
        // pointer is kept because `options` is moved into the request.
        options.cancelToken = std::make_shared<CancelToken>();
        const auto token = options.cancelToken;
        try {
            const HttpResponse response =
                co_await runtime::withTimeout(dependencies_.http->fetch(std::move(options)), kRequestLimit);
            if (!alive) {
                co_return Outcome::failed;
            }
            const int status = response.statusCode;
            if (status >= 200 && status < 300) {
                const QJsonDocument body = QJsonDocument::fromJson(response.body);
                // A success status with this member in the body means the event was not taken, so
                // it is not treated as counted. A body that is not a JSON object passes as
                // counted.
                if (body.isObject() && body.object().value(QStringLiteral("beep")) == QStringLiteral("boop")) {
                    log::l(kTag, QStringLiteral("analytics event refused"));
                    co_return Outcome::refused;
                }
                co_return Outcome::counted;
            }
            // For example, 400 and 404 end the attempts as refused, while 429 and 503 fall through
            // to the next attempt.
            if (status < 500 && status != 429) {
                log::l(kTag, QStringLiteral("analytics event refused"), status);
                co_return Outcome::refused;
            }
        } catch (...) {
            // Running out of time ends only the wait; cancelling the token tells the request
            // itself to stop.
            token->cancel(QStringLiteral("time limit"));
            log::l(kTag, QStringLiteral("send failed"), failureName(std::current_exception()));
        }
    }
    co_return Outcome::failed;
}

} // namespace velmor
